/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clock descriptions, the clock service's settings and GStreamer clocks. */
#include "tamberlo.h"

#include <initializer_list>

#include <gst/net/net.h>

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/netclock_conf";
} // namespace

/* ======================================================================
 * Clock configuration
 * ====================================================================== */

namespace {

enum ClockType : gint32 {
  kClockUnknown = -1,
  kClockSystem = 0,
  kClockGstnet = 1,
  kClockNtp = 2,
  kClockPtp = 3,
};

constexpr const char *kClockNames[] = {"system", "gstnet", "ntp", "ptp"};

constexpr char kInvalidType[] = "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp.";

gint32 clock_type_from_name(const char *name) noexcept {
  for (gsize i = 0; i < G_N_ELEMENTS(kClockNames); ++i)
    if (g_ascii_strcasecmp(name, kClockNames[i]) == 0)
      return static_cast<gint32>(i);
  return kClockUnknown;
}

/* jansson's "i" cuts a larger integer to its low 32 bits without a word,
 * so that a "Port" of 4294967419 would read as 123: such values are
 * refused instead. Null when every given member that is an integer fits. */
json_t *refuse_beyond_32_bits(json_t *object, std::initializer_list<const char *> keys) noexcept {
  for (const char *key : keys) {
    json_t *member = json_object_get(object, key);
    if (!json_is_integer(member))
      continue;
    const json_int_t value = json_integer_value(member);
    if (value < G_MININT32 || value > G_MAXINT32) {
      tb::GCharPtr message(g_strdup_printf("%s value %" JSON_INTEGER_FORMAT " does not fit in 32 bits",
                                           key, value));
      return json_object_with_error(message.get());
    }
  }
  return nullptr;
}

/* The object's own members win; the added values are shared with the
 * database. A non-object (or no database) is left alone. */
void merge_clock_defaults(json_t *object) noexcept {
  (void)json_object_update_missing(object, netclock_defaults);
}

} // namespace

namespace tb {

void netclock_free(gpointer clock) noexcept {
  if (!clock)
    return;
  netclock_destroy(static_cast<Netclock *>(clock));
  g_free(clock);
}

} // namespace tb

extern "C" {

TAMBERLO_API json_t *netclock_parse_json(json_t *clock_obj, Netclock *clock) {
  clock->qos = -1;
  merge_clock_defaults(clock_obj);

  json_error_t error;
  const char *type_name = nullptr;
  if (tb::unpack_ex(clock_obj, &error, "{s:s}", "Type", &type_name) != 0)
    return json_object_with_error(error.text);

  clock->type = clock_type_from_name(type_name);
  switch (clock->type) {
  case kClockSystem:
    return nullptr;
  case kClockPtp:
    clock->domain = 0;
    if (tb::unpack_ex(clock_obj, &error, "{s?:i}", "Domain", &clock->domain) != 0)
      return json_object_with_error(error.text);
    return refuse_beyond_32_bits(clock_obj, {"Domain"});
  case kClockGstnet:
  case kClockNtp: {
    /* The text belongs to the object until the whole unpack succeeded:
     * the record never holds a text it does not own. */
    const char *address = nullptr;
    if (tb::unpack_ex(clock_obj, &error, "{s:s, s:i, s?:i}", "Address", &address, "Port",
                       &clock->port, "QoS", &clock->qos) != 0)
      return json_object_with_error(error.text);
    if (json_t *refused = refuse_beyond_32_bits(clock_obj, {"Port", "QoS"}))
      return refused;
    clock->address = g_strdup(address);
    return nullptr;
  }
  default:
    return json_object_with_error(kInvalidType);
  }
}

TAMBERLO_API json_t *netclock_conf_parse_json(json_t *settings, NetclockConf *conf) {
  merge_clock_defaults(settings);
  conf->qos = -1;

  json_error_t error;
  const char *type_name = nullptr;
  if (tb::unpack_ex(settings, &error, "{s:s}", "Type", &type_name) != 0)
    return json_object_with_error(error.text);

  conf->type = clock_type_from_name(type_name);
  switch (conf->type) {
  case kClockGstnet:
    if (tb::unpack_ex(settings, &error, "{s?:i}", "QoS", &conf->qos) != 0)
      return json_object_with_error(error.text);
    return refuse_beyond_32_bits(settings, {"QoS"});
  case kClockSystem:
    return json_object_with_error("Clock.Type system invalid for service");
  case kClockNtp:
  case kClockPtp:
    return json_object_with_error("not implemented Clock.Type.");
  default:
    return json_object_with_error(kInvalidType);
  }
}

TAMBERLO_API json_t *validate_netclk_conf(json_t *settings) {
  NetclockConf *conf = g_new0(NetclockConf, 1);
  json_t *result = netclock_conf_parse_json(settings, conf);
  g_free(conf);
  return result;
}

TAMBERLO_API void netclock_destroy(Netclock *clock) {
  if (!clock)
    return;
  /* Only these two types keep a text in the union; for "ptp" it holds
   * the domain number. */
  if (clock->type == kClockGstnet || clock->type == kClockNtp) {
    g_free(clock->address);
    clock->address = nullptr;
  }
}

} // extern "C"

/* ======================================================================
 * GStreamer clock set-up
 * ====================================================================== */

extern "C" {

TAMBERLO_API GstClock *netclock_setup_gstclock(const Netclock *) {
  TB_LOG_CAT(GST_CAT_DEFAULT, GST_LEVEL_ERROR, "Unsupported clock-type");
  return nullptr;
}

} // extern "C"
