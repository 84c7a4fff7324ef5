/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The smallest receiver-shaped service on the library: receiver settings
 * validated by the library's own reader, a start that always succeeds and
 * an apply that accepts every change. Each applied change prints
 * "applied <us>", the CLOCK_MONOTONIC time in microseconds at which the
 * apply callback ran, so that a benchmark can time the reaction from the
 * outside without a pipe's latency in the figure.
 *
 * Usage: minimal-service SETTINGS (defaults from TAMBERLO_DEFAULTS_FILE). */
#include <stdio.h>

#include "tamberlo.h"

/* The category the clock set-up logs through; every service defines it. */
GstDebugCategory *GST_CAT_DEFAULT = NULL;

static gboolean minimal_start(SuperContext *ctx) {
  (void)ctx;
  return TRUE;
}

static gboolean minimal_apply(SuperContext *ctx, json_t *new_settings) {
  (void)ctx;
  (void)new_settings;
  printf("applied %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
  fflush(stdout);
  return TRUE;
}

int main(int argc, char **argv) {
  SuperContext ctx = {0};
  ctx.name = "minimal";
  ctx.validate = validate_netrecv_conf;
  ctx.start = minimal_start;
  ctx.apply = minimal_apply;
  const int code = supermain(&ctx, argc, argv);
  super_context_destroy(&ctx);
  return code;
}
