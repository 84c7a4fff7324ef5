/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Built outside the build tree from an installed copy, with nothing but
 * pkg-config's flags: prints where the library it runs with came from. */
#define _GNU_SOURCE
#include <tamberlo.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  gst_init(NULL, NULL);
  static const char key[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  if (cipher_type(key) != 1)
    return 10;
  GstBuffer *buffer = parse_srtp_string_to_buffer(key);
  if (!buffer || gst_buffer_get_size(buffer) != 30)
    return 11;
  gst_buffer_unref(buffer);

  json_t *error = json_object_with_error("installed");
  if (strcmp(json_string_value(json_object_get(error, "error")), "installed") != 0)
    return 12;
  json_decref(error);

  gchar *base = filename_no_ext("/etc/audio-conf/netsend.json");
  if (!base || strcmp(base, "netsend") != 0)
    return 13;
  g_free(base);

  Dl_info info;
  if (!dladdr((void *)cipher_type, &info) || !info.dli_fname)
    return 14;
  printf("library: %s\n", info.dli_fname);
  return 0;
}
