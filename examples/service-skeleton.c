/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The shape of a service on supermain: a clock service that checks its
 * settings with the library's validator and keeps a status file. */
#include <tamberlo.h>

GstDebugCategory *GST_CAT_DEFAULT = NULL;

static gboolean start(SuperContext *ctx) {
  create_status_path(ctx, ctx->name);
  json_t *status = json_pack("{s:s}", "State", "started");
  write_status_file(ctx, status);
  json_decref(status);
  return TRUE;
}

static gboolean apply(SuperContext *ctx, json_t *new_settings) {
  (void)ctx;
  (void)new_settings;
  return FALSE; /* not at run time: end with 75 and be started again */
}

int main(int argc, char **argv) {
  SuperContext ctx = {
      .name = "netclock",
      .validate = validate_netclk_conf,
      .start = start,
      .apply = apply,
  };
  int code = supermain(&ctx, argc, argv);
  super_context_destroy(&ctx);
  return code;
}
