/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small service on supermain for the reliability tests: it validates its
 * settings with the reader named by TAMBERLO_TEST_READER (netrecv, netsend
 * or netclock), applies every valid change at run time and says so. Like a
 * real receiver it logs its settings and converts its SRTP keys. */
#include <tamberlo.h>

GstDebugCategory *GST_CAT_DEFAULT = NULL;

/* What a receiver does with its keys: turn each into a key buffer. */
static void convert_keys(json_t *settings) {
  NetrecvConf *conf = g_new0(NetrecvConf, 1);
  json_t *error = netrecv_conf_read_json(settings, conf);
  for (guint32 i = 0; !error && i < conf->n_sources; ++i) {
    if (conf->sources[i].srtp_key) {
      GstBuffer *key = parse_srtp_string_to_buffer(conf->sources[i].srtp_key);
      if (key)
        gst_buffer_unref(key);
    }
  }
  json_decref(error);
  netrecv_conf_destroy(conf);
}

static gboolean start_service(SuperContext *ctx) {
  GST_CAT_DEFAULT = tamberlo;
  json_debug("settings", ctx->settings);
  if (g_strcmp0(ctx->name, "netrecv") == 0 && ctx->settings)
    convert_keys(ctx->settings);
  GST_INFO("test service started");
  return TRUE;
}

static gboolean apply_settings(SuperContext *ctx, json_t *settings) {
  json_debug("new settings", settings);
  if (g_strcmp0(ctx->name, "netrecv") == 0)
    convert_keys(settings);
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
