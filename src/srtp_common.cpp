/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SRTP key texts, cipher types and key buffers. */
#include "tamberlo.h"

#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

constexpr char kLogFile[] = "src/srtp_common";

/* The values of GStreamer's SRTP cipher enumeration. */
constexpr gint kCipherNull = 0;
constexpr gint kCipherAes128Icm = 1;
constexpr gint kCipherAes256Icm = 2;

} // namespace

namespace tb {

gchar *srtp_key_fault(const gchar *key) noexcept {
  /* An odd length fails at its last pair, whose second character is the
   * terminating zero. */
  for (gsize i = 0; key[i] != '\0'; i += 2) {
    if (!g_ascii_isxdigit(key[i]) || !g_ascii_isxdigit(key[i + 1])) {
      /* Positions only: the characters are key material. */
      return g_strdup_printf("Not a hex Value (characters %" G_GSIZE_FORMAT " and %" G_GSIZE_FORMAT
                             " )",
                             i + 1, i + 2);
    }
  }
  return nullptr;
}

} // namespace tb

extern "C" {

TAMBERLO_API gint cipher_type(const gchar *key) {
  TB_RETURN_IF_NULL(key, kCipherNull);
  switch (std::strlen(key)) {
  case tb::kAes128KeyChars:
    return kCipherAes128Icm;
  case tb::kAes256KeyChars:
    return kCipherAes256Icm;
  default:
    return kCipherNull;
  }
}

TAMBERLO_API const gchar *parse_srtp_obj_to_string(json_t *srtp_obj) {
  const char *key = nullptr;
  if (json_unpack(srtp_obj, "{s:s}", "SRTPKey", &key) != 0)
    return nullptr;
  if (cipher_type(key) == kCipherNull) {
    TB_ERROR("Incorrect hex value, must be either %u or %u characters long.",
             static_cast<guint>(tb::kAes128KeyChars), static_cast<guint>(tb::kAes256KeyChars));
    return nullptr;
  }
  return key;
}

TAMBERLO_API GstBuffer *parse_srtp_string_to_buffer(const gchar *key) {
  if (!key) {
    TB_ERROR("srtp key == NULL");
    return nullptr;
  }
  if (tb::GCharPtr fault{tb::srtp_key_fault(key)}) {
    TB_ERROR("%s", fault.get());
    return nullptr;
  }

  const gsize length = std::strlen(key);
  tb::GstBufferPtr buffer(gst_buffer_new_allocate(nullptr, length / 2, nullptr));
  if (!buffer)
    return nullptr;
  {
    tb::BufferMap map(buffer.get(), GST_MAP_WRITE);
    if (!map.ok())
      return nullptr;
    for (gsize i = 0; 2 * i < length; ++i)
      map.data()[i] = static_cast<guint8>(g_ascii_xdigit_value(key[2 * i]) * 16 +
                                          g_ascii_xdigit_value(key[2 * i + 1]));
  }
  return buffer.release();
}

} // extern "C"
