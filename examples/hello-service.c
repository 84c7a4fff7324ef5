/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A tiny service-like program built against the installed library: it
 * reads an SRTP object as a sender's settings would hold it, computes its
 * status paths and publishes a status file. */
#include <tamberlo.h>

#include <stdio.h>

/* Every service defines the category the clock set-up logs through. */
GstDebugCategory *GST_CAT_DEFAULT = NULL;

static const char settings_text[] =
    "{\"Name\": \"hello\", \"SRTP\": {\"SRTPKey\": "
    "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d\"}}";

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  GST_CAT_DEFAULT = _gst_debug_category_new("hello-service", 0, "hello service");

  SuperContext ctx = {.name = "hello-service"};
  int code = 0;

  json_error_t error;
  json_t *settings = json_loads(settings_text, 0, &error);
  if (!settings) {
    fprintf(stderr, "settings: %s\n", error.text);
    return 1;
  }

  /* The key text itself is never printed. */
  const gchar *key = parse_srtp_obj_to_string(json_object_get(settings, "SRTP"));
  GstBuffer *key_buffer = parse_srtp_string_to_buffer(key);
  if (!key || !key_buffer) {
    fprintf(stderr, "no usable SRTP key\n");
    code = 1;
    goto out;
  }
  printf("cipher type: %d (%zu key bytes)\n", cipher_type(key), gst_buffer_get_size(key_buffer));
  gst_buffer_unref(key_buffer);

  create_status_path(&ctx, ctx.name);
  printf("status file: %s\nactivation file: %s\n", ctx.status_path, ctx.activate_path);

  json_t *status = json_pack("{s:s, s:f, s:i}", "State", "running", "Load", 0.123456,
                             "Cipher", cipher_type(key));
  write_status_file(&ctx, status);
  json_decref(status);

  gchar *written = NULL;
  if (!g_file_get_contents(ctx.status_path, &written, NULL, NULL)) {
    fprintf(stderr, "status file was not written\n");
    code = 1;
  } else {
    printf("status:\n%s\n", written);
    g_free(written);
  }

out:
  super_context_destroy(&ctx);
  g_free(ctx.status_path);
  g_free(ctx.activate_path);
  json_decref(settings);
  return code;
}
