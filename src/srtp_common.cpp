/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SRTP key texts, cipher types and key buffers. */
#include "tamberlo.h"

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/srtp_common";
} // namespace

extern "C" {

TAMBERLO_API gint cipher_type(const gchar *) { return 0; }

TAMBERLO_API const gchar *parse_srtp_obj_to_string(json_t *) { return nullptr; }

TAMBERLO_API GstBuffer *parse_srtp_string_to_buffer(const gchar *) { return nullptr; }

} // extern "C"
