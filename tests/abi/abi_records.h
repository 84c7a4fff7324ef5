/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Every public record and member, expanded once by the C11 translation
 * unit and once by C++ so that both compilers' layouts can be compared. */
#ifndef TAMBERLO_TESTS_ABI_RECORDS_H
#define TAMBERLO_TESTS_ABI_RECORDS_H

#include <stddef.h>

/* Lists the layout-relevant names once and leaves their meaning to the caller, which passes one
   macro for R and one for M. In the C11 table both turn into brace initialisers that end in their
   own comma, so the list holds no separators and the caller appends the closing NULL row. Rows
   come out in list order, each record ahead of its members, so two tables built from it can be
   walked in step. A member left out gets no row of its own, and a bit-field cannot be listed
   because offsetof and sizeof reject it. */
#define TAMBERLO_ABI_RECORDS(R, M)                                                        \
  R(SuperContext)                                                                          \
  M(SuperContext, loop) M(SuperContext, settings_monitor) M(SuperContext, settings)        \
  M(SuperContext, exit_code) M(SuperContext, settings_file) M(SuperContext, reserved)      \
  M(SuperContext, validate) M(SuperContext, start) M(SuperContext, apply)                  \
  M(SuperContext, sig_usr_2) M(SuperContext, status_path) M(SuperContext, activate_path)   \
  M(SuperContext, signals) M(SuperContext, watchdog_id) M(SuperContext, name)              \
  M(SuperContext, defaults_timeout_id)                                                     \
  R(SignalEntry)                                                                           \
  M(SignalEntry, signum) M(SignalEntry, handler)                                           \
  R(Netclock)                                                                              \
  M(Netclock, type) M(Netclock, address) M(Netclock, domain) M(Netclock, port)             \
  M(Netclock, qos)                                                                         \
  R(NetclockConf)                                                                          \
  M(NetclockConf, type) M(NetclockConf, service_data) M(NetclockConf, qos)                 \
  R(NetsrcSettings)                                                                        \
  M(NetsrcSettings, port) M(NetsrcSettings, name) M(NetsrcSettings, multicast)             \
  M(NetsrcSettings, multicast_iface) M(NetsrcSettings, prio)                               \
  M(NetsrcSettings, validate_src_id) M(NetsrcSettings, expect_rtcp)                        \
  M(NetsrcSettings, send_rtcp) M(NetsrcSettings, do_time_sync) M(NetsrcSettings, caps_type) \
  M(NetsrcSettings, media) M(NetsrcSettings, payload) M(NetsrcSettings, encoding_name)      \
  M(NetsrcSettings, clock_rate) M(NetsrcSettings, channels) M(NetsrcSettings, sync_audio)   \
  M(NetsrcSettings, jitterbuffer_latency) M(NetsrcSettings, service_data)                  \
  M(NetsrcSettings, pipeline_latency) M(NetsrcSettings, details) M(NetsrcSettings, volume)  \
  M(NetsrcSettings, mute) M(NetsrcSettings, enabled) M(NetsrcSettings, is_local)            \
  M(NetsrcSettings, alsa_device) M(NetsrcSettings, sound_profile)                          \
  M(NetsrcSettings, srtp_key) M(NetsrcSettings, sink_device) M(NetsrcSettings, clock)       \
  M(NetsrcSettings, clock_id)                                                              \
  R(NetrecvConf)                                                                           \
  M(NetrecvConf, sink_device) M(NetrecvConf, sources) M(NetrecvConf, n_sources)            \
  M(NetrecvConf, clocks)                                                                   \
  R(NetsendConf)                                                                           \
  M(NetsendConf, service_text) M(NetsendConf, alsa_device)                                 \
  M(NetsendConf, alsasrc_period_time) M(NetsendConf, alsasrc_buffer_time)                  \
  M(NetsendConf, audio_caps) M(NetsendConf, clock) M(NetsendConf, sinks) M(NetsendConf, qos) \
  M(NetsendConf, payload_type) M(NetsendConf, caps_type) M(NetsendConf, media)             \
  M(NetsendConf, encoding_name) M(NetsendConf, clock_rate) M(NetsendConf, channels)         \
  M(NetsendConf, rtp_packet_size) M(NetsendConf, enabled) M(NetsendConf, enabled_by_action) \
  M(NetsendConf, details) M(NetsendConf, srtp_key) M(NetsendConf, has_sinks)

/* One row per record (member NULL: size and alignment of the record) and
 * per member (offset and size). */
typedef struct {
  /* Text made from the type name by the # operator, so it has static lifetime and must not be
     freed. A loop over the table has to stop on this field, since member is also NULL in ordinary
     record rows. */
  const char *record;
  /* Tells a reader which meaning the next two numbers have, so test it before using them. */
  const char *member;
  /* On a common 64-bit target, a struct of an int followed by a pointer gives 16 here in its
     record row, 0 for the int and 8 for the pointer. */
  size_t offset_or_size;
  /* In that same struct the values are 8, 4 and 8. The member size catches changes that padding
     hides: widening the int to eight bytes leaves the pointer at 8 and the total at 16, and only
     this number moves. Types of equal size, such as int and unsigned, look the same here. */
  size_t size_or_align;
} TamberloAbiRow;

#ifdef __cplusplus
extern "C" {
#endif
/* The table as the C11 compiler lays the records out; ends with a row whose
 * record is NULL. */
const TamberloAbiRow *tamberlo_abi_c11_rows(void);
#ifdef __cplusplus
}
#endif

#endif
