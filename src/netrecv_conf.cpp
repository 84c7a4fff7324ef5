/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Receiver settings: sources, clocks and priorities. */
#include "tamberlo.h"

#include <syslog.h>

#include "internal.h"
#include "raii.h"

namespace {

// Turns the receiver's JSON settings into a NetrecvConf. The clocks go into a hash table first,
// because every source then looks its clock up there while its record is filled. A null result
// means success; otherwise the caller owns a JSON error object, and the partly filled conf still
// needs netrecv_conf_destroy. Texts taken from the JSON are borrowed, not copied, so the settings
// must outlive the conf. Reading also merges defaults into the caller's settings, even when they
// are just being validated.
constexpr char kLogFile[] = "src/netrecv_conf";

/* Reads one clock object into a new record and files it under id. */
json_t *read_clock(GHashTable *clocks, const char *id, json_t *clock_obj) noexcept {
  Netclock *clock = g_new0(Netclock, 1);
  json_t *result = netclock_parse_json(clock_obj, clock);
  // Failure shows as an "error" member, not as a non-null result. The failed clock never reached
  // the table, so nothing else would free it.
  if (json_object_get(result, "error")) {
    tb::netclock_free(clock);
    return result;
  }
  json_decref(result);
  /* An existing id keeps its key; the replaced record and the new copy of
   * the key are released by the table. */
  g_hash_table_insert(clocks, g_strdup(id), clock);
  return nullptr;
}

/* Profile keys are not required: what is missing stays zero. */
void read_profile_details(NetsrcSettings *src) noexcept {
  json_t *caps = nullptr;
  json_int_t pipeline_latency = 0;
  (void)tb::unpack_ex(src->details, nullptr, "{s:o, s:b, s:i, s:I}", "rtp-caps", &caps,
                      "sync-audio", &src->sync_audio, "jitterbuffer-latency",
                      &src->jitterbuffer_latency, "pipeline-latency", &pipeline_latency);
  src->pipeline_latency = pipeline_latency;
  (void)tb::unpack_ex(caps, nullptr, "{s:s, s:s, s:i, s:s, s:i, s:i}", "type", &src->caps_type,
                      "media", &src->media, "payload", &src->payload, "encoding-name",
                      &src->encoding_name, "clock-rate", &src->clock_rate, "channels",
                      &src->channels);
}

json_t *read_source(NetsrcSettings *src, const char *name, json_t *source, const NetrecvConf *conf,
                    const tb::PrioTable &prio) noexcept {
  src->name = name;
  // Volume and Mute are optional keys below; where they are absent, these presets remain.
  src->volume = 0.0;
  src->mute = FALSE;
  src->sink_device = conf->sink_device;

  // Keys already present win, and keys required further down, such as ClockId, may come from the
  // defaults. The merge also fails for a source that is not an object.
  if (json_object_update_missing(source, netrecv_defaults) != 0)
    return json_object_with_error("Failed to add default values to source");

  json_error_t error;
  if (tb::unpack_ex(source, &error, "{s?:f, s?:b, s?:b, s?:s, s:s}", "Volume", &src->volume, "Mute",
                    &src->mute, "Enabled", &src->enabled, "SoundProfile", &src->sound_profile,
                    "ClockId", &src->clock_id) != 0)
    return json_object_with_error(error.text);

  if (src->volume > tb::kVolumeMaxDb)
    src->volume = tb::kVolumeMaxDb;
  else if (src->volume < tb::kVolumeMinDb)
    src->volume = tb::kVolumeMinDb;

  // The record owns this object until netsrc_settings_destroy; the caps texts read from it are
  // borrowed and go with it.
  src->details = calc_details(source, netrecv_profiles);
  if (!src->details)
    return json_object_with_error("profile unknown");
  read_profile_details(src);

  // Receives the low 32 bits of the number: 4294972300, which is 2^32 + 5004, would arrive here as
  // 5004.
  gint32 port = 0;
  json_t *srtp = nullptr;
  if (tb::unpack_ex(source, nullptr, "{s:i}", "Port", &port) != 0) {
    // Without an integer Port the source is local. The network keys, SRTP among them, are not read
    // on this branch.
    src->is_local = TRUE;
    src->alsa_device = "default";
    if (tb::unpack_ex(source, &error, "{s?:s}", "AlsaDevice", &src->alsa_device) != 0)
      return json_object_with_error(error.text);
  } else {
    /* The range test sees the number as written, not a truncated one that
     * happens to land inside the range. */
    if (const tb::Beyond32Bits beyond = tb::beyond_32_bits(source, {"Port"}))
      return tb::error_printf("Port value %" JSON_INTEGER_FORMAT " is out of range(%d to %d)",
                              beyond.value, tb::kPortMin, tb::kPortMax);
    if (port < tb::kPortMin || port > tb::kPortMax)
      return tb::error_printf("Port value %d is out of range(%d to %d)", port, tb::kPortMin,
                              tb::kPortMax);
    src->port = port;
    src->is_local = FALSE;
    // The multicast keys and SRTP may be missing and then leave their zeroed values; the four
    // flags must be in the source or the merged defaults.
    if (tb::unpack_ex(source, &error, "{s?:s, s?:s, s:b, s:b, s:b, s:b, s?:o}", "Multicast",
                      &src->multicast, "MulticastIface", &src->multicast_iface, "ValidateSrcId",
                      &src->validate_src_id, "ExpectRTCP", &src->expect_rtcp, "SendRTCP",
                      &src->send_rtcp, "DoTimeSync", &src->do_time_sync, "SRTP", &srtp) != 0)
      return json_object_with_error(error.text);
  }

  if (srtp) {
    src->srtp_key = parse_srtp_obj_to_string(srtp);
    if (!src->srtp_key)
      return json_object_with_error("Wrong config for srtp in netrecv ");
  }

  src->prio = prio.lookup(name);

  // The pointer is borrowed from the table. An unknown id is logged but does not fail the read, so
  // users of the record must expect a null clock.
  src->clock = static_cast<Netclock *>(g_hash_table_lookup(conf->clocks, src->clock_id));
  if (!src->clock)
    syslog(LOG_ERR, "Clock %s does not exist.", src->clock_id);
  return nullptr;
}

} // namespace

extern "C" {

// Expects a zeroed conf: a return before the table is made leaves clocks and n_sources as they
// were, and netrecv_conf_destroy acts on both.
TAMBERLO_API json_t *netrecv_conf_read_json(json_t *settings, NetrecvConf *conf) {
  TB_RETURN_ERROR_IF_NULL(conf);
  conf->sources = nullptr;

  json_t *sink = nullptr, *sources = nullptr, *clock = nullptr, *clocks = nullptr, *prio = nullptr;
  json_error_t error;
  if (tb::unpack_ex(settings, &error, "{s:o, s:o, s:o, s?:o, s:o}", "Sink", &sink, "Sources",
                    &sources, "Clock", &clock, "Clocks", &clocks, "Prio", &prio) != 0)
    return json_object_with_error(error.text);

  if (tb::unpack_ex(sink, &error, "{s:s}", "AlsaDevice", &conf->sink_device) != 0)
    return json_object_with_error(error.text);

  // A "Sources" value that is not an object counts as 0 members, which leaves the array null and
  // the loop below without a turn.
  conf->n_sources = static_cast<guint32>(json_object_size(sources));
  if (conf->n_sources > 0)
    conf->sources = g_new0(NetsrcSettings, conf->n_sources);
  conf->clocks = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, tb::netclock_free);

  const char *id;
  json_t *value;
  json_object_foreach(clocks, id, value) {
    if (json_t *result = read_clock(conf->clocks, id, value))
      return result;
  }
  /* Last, so that it replaces a member of "Clocks" named "". */
  if (json_t *result = read_clock(conf->clocks, "", clock))
    return result;

  const tb::PrioTable prio_table(conf->n_sources > 0 ? prio : nullptr);
  NetsrcSettings *src = conf->sources;
  const char *name;
  json_object_foreach(sources, name, value) {
    // Adding defaults changes the member's own object, not "Sources", so the iteration stays valid
    // and src stays within n_sources. After a failure the remaining records are still zero, which
    // the destroy loop accepts.
    if (json_t *result = read_source(src++, name, value, conf, prio_table))
      return result;
  }
  return nullptr;
}

TAMBERLO_API json_t *validate_netrecv_conf(json_t *settings) {
  NetrecvConf *conf = g_new0(NetrecvConf, 1);
  json_t *result = netrecv_conf_read_json(settings, conf);
  netrecv_conf_destroy(conf);
  return result;
}

TAMBERLO_API void netrecv_conf_destroy(NetrecvConf *conf) {
  if (!conf)
    return;
  // This leaves the sources' clock pointers dangling, which is harmless here because
  // netsrc_settings_destroy touches nothing but details.
  if (conf->clocks)
    g_hash_table_destroy(conf->clocks);
  for (guint32 i = 0; i < conf->n_sources && conf->sources; ++i)
    netsrc_settings_destroy(&conf->sources[i]);
  g_free(conf->sources);
  g_free(conf);
}

TAMBERLO_API void netsrc_settings_destroy(NetsrcSettings *src) {
  if (!src)
    return;
  json_decref(src->details);
  src->details = nullptr;
}

} // extern "C"
