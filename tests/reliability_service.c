/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small service on supermain for the reliability tests: it validates its
 * settings with the reader named by TAMBERLO_TEST_READER (netrecv, netsend
 * or netclock), applies every valid change at run time and says so. */
#include <tamberlo.h>

GstDebugCategory *GST_CAT_DEFAULT = NULL;

static gboolean start_service(SuperContext *ctx) {
  (void)ctx;
  GST_CAT_DEFAULT = tamberlo;
  GST_INFO("test service started");
  return TRUE;
}

static gboolean apply_settings(SuperContext *ctx, json_t *settings) {
  (void)ctx;
  (void)settings;
  GST_INFO("test service applied new settings");
  return TRUE;
}

int main(int argc, char **argv) {
  const gchar *reader = g_getenv("TAMBERLO_TEST_READER");
  SuperValidateFunc validate = NULL;
  if (g_strcmp0(reader, "netrecv") == 0)
    validate = validate_netrecv_conf;
  else if (g_strcmp0(reader, "netsend") == 0)
    validate = validate_netsend_conf;
  else if (g_strcmp0(reader, "netclock") == 0)
    validate = validate_netclk_conf;
  else
    return 2;

  SuperContext *ctx = g_new0(SuperContext, 1);
  ctx->name = reader;
  ctx->validate = validate;
  ctx->start = start_service;
  ctx->apply = apply_settings;
  int code = supermain(ctx, argc, argv);
  super_context_destroy(ctx);
  g_free(ctx);
  return code;
}
