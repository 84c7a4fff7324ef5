/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Low-level JSON helpers: error objects, key masking, the flat-object
 * unpacker and the text of load errors. Below the readers and the defaults
 * database; calls only the logging core. */
#include "tamberlo.h"

#include <cstdarg>
#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

/* The subsystem's tag: these helpers were born with the defaults database. */
constexpr char kLogFile[] = "src/audio-json-util";
constexpr char kMask[] = "********";

bool holds_srtp_key(const json_t *value) noexcept {
  const char *key;
  json_t *member;
  size_t index;
  if (json_is_object(value)) {
    json_object_foreach(const_cast<json_t *>(value), key, member) {
      if ((std::strcmp(key, "SRTPKey") == 0 && json_is_string(member)) || holds_srtp_key(member))
        return true;
    }
  } else if (json_is_array(value)) {
    json_array_foreach(value, index, member) {
      if (holds_srtp_key(member))
        return true;
    }
  }
  return false;
}

void mask_srtp_keys(json_t *value) noexcept {
  const char *key;
  json_t *member;
  size_t index;
  if (json_is_object(value)) {
    json_object_foreach(value, key, member) {
      if (std::strcmp(key, "SRTPKey") == 0 && json_is_string(member))
        (void)json_string_set(member, kMask);
      else
        mask_srtp_keys(member);
    }
  } else if (json_is_array(value)) {
    json_array_foreach(value, index, member) { mask_srtp_keys(member); }
  }
}

/* Result of read_flat_object for a format it does not handle. */
constexpr int kUnhandledFormat = 1;

/* jansson's tokeniser skips these between tokens. */
const char *next_token(const char *p) noexcept {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == ',' || *p == ':')
    ++p;
  return p;
}

/* Reads a flat object format as jansson's unpack does: members in order,
 * each output written as soon as its member passed, stopping at the first
 * failure. 0, -1, or kUnhandledFormat before anything is misread. */
int read_flat_object(json_t *root, const char *format, va_list ap) noexcept {
  const char *p = next_token(format);
  if (*p != '{')
    return kUnhandledFormat;
  if (!json_is_object(root))
    return -1;
  for (p = next_token(p + 1); *p != '}'; p = next_token(p + 1)) {
    if (*p != 's')
      return kUnhandledFormat;
    const char *key = va_arg(ap, const char *);
    p = next_token(p + 1);
    const bool optional = *p == '?';
    if (optional)
      p = next_token(p + 1);
    json_t *value = key ? json_object_get(root, key) : nullptr;
    if (!key || (!value && !optional))
      return -1;
    switch (*p) {
    case 's': {
      auto *out = va_arg(ap, const char **);
      if (value && !json_is_string(value))
        return -1;
      if (value)
        *out = json_string_value(value);
      break;
    }
    case 'i': {
      auto *out = va_arg(ap, int *);
      if (value && !json_is_integer(value))
        return -1;
      if (value)
        *out = static_cast<int>(json_integer_value(value));
      break;
    }
    case 'I': {
      auto *out = va_arg(ap, json_int_t *);
      if (value && !json_is_integer(value))
        return -1;
      if (value)
        *out = json_integer_value(value);
      break;
    }
    case 'f': {
      auto *out = va_arg(ap, double *);
      if (value && !json_is_real(value))
        return -1;
      if (value)
        *out = json_real_value(value);
      break;
    }
    case 'b': {
      auto *out = va_arg(ap, int *);
      if (value && !json_is_boolean(value))
        return -1;
      if (value)
        *out = json_is_true(value);
      break;
    }
    case 'o': {
      auto *out = va_arg(ap, json_t **);
      if (value)
        *out = value;
      break;
    }
    default:
      return kUnhandledFormat;
    }
  }
  return *next_token(p + 1) == '\0' ? 0 : kUnhandledFormat;
}

} // namespace

namespace tb {

int unpack_ex(json_t *root, json_error_t *error, const char *format, ...) noexcept {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int result = read_flat_object(root, format, ap);
  /* jansson writes the same outputs again and fails at the same member,
   * so the caller sees one reading either way. */
  if (result == kUnhandledFormat || (result != 0 && error))
    result = json_vunpack_ex(root, error, 0, format, again);
  va_end(again);
  va_end(ap);
  return result == 0 ? 0 : -1;
}

Beyond32Bits beyond_32_bits(const json_t *object,
                            std::initializer_list<const char *> keys) noexcept {
  for (const char *key : keys) {
    const json_t *member = json_object_get(object, key);
    if (!json_is_integer(member))
      continue;
    const json_int_t value = json_integer_value(member);
    if (value < G_MININT32 || value > G_MAXINT32)
      return {key, value};
  }
  return {};
}

json_t *error_printf(const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  GCharPtr message(g_strdup_vprintf(format, ap));
  va_end(ap);
  return json_object_with_error(message.get());
}

gchar *load_error_reason(const json_error_t &error, gboolean *ret_quoted) noexcept {
  /* The first one: the quoted input may itself hold " near '". */
  const char *quoted = strstr(error.text, " near '");
  if (ret_quoted)
    *ret_quoted = quoted != nullptr;
  if (!quoted)
    return g_strdup(error.text);
  return g_strndup(error.text, static_cast<gsize>(quoted - error.text));
}

gchar *load_error_text(const json_error_t &error) noexcept {
  gboolean quoted = FALSE;
  GCharPtr reason(load_error_reason(error, &quoted));
  if (!quoted)
    return reason.release();
  return g_strdup_printf("%s at line %d, column %d", reason.get(), error.line, error.column);
}

char *dump_masked(const json_t *value, size_t flags) noexcept {
  if (!holds_srtp_key(value))
    return json_dumps(value, flags);
  JsonPtr copy(json_deep_copy(value));
  mask_srtp_keys(copy.get());
  return json_dumps(copy.get(), flags);
}

} // namespace tb

extern "C" {

TAMBERLO_API json_t *json_object_with_error(const char *message) {
  json_t *error = json_object();
  json_t *text = json_string(message ? message : "");
  if (!text) {
    /* A message quoting outside input may not be valid UTF-8; an error
     * object must carry its member all the same. */
    tb::GCharPtr valid(g_utf8_make_valid(message, -1));
    text = json_string(valid.get());
  }
  (void)json_object_set_new(error, "error", text);
  return error;
}

TAMBERLO_API json_t *read_json_file_or_error(const char *path) {
  json_error_t error;
  json_t *document = json_load_file(path, 0, &error);
  if (document)
    return document;
  tb::GCharPtr text(tb::load_error_text(error));
  return json_object_with_error(text.get());
}

TAMBERLO_API void json_debug(const char *label, json_t *value) {
  TB_RETURN_IF_NULL(label);
  if (GST_LEVEL_INFO > _gst_debug_min)
    return; /* nothing would be written: do not serialise */
  tb::JsonText text(tb::dump_masked(value, JSON_INDENT(2)));
  TB_INFO("%s: %s", label, text ? text.get() : "(null)");
}

} // extern "C"
