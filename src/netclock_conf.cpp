/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clock descriptions, the clock service's settings and GStreamer clocks. */
#include "tamberlo.h"

#include <gst/net/net.h>

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/netclock_conf";
} // namespace

/* ======================================================================
 * Clock configuration
 * ====================================================================== */

namespace tb {

void netclock_free(gpointer clock) noexcept {
  if (!clock)
    return;
  netclock_destroy(static_cast<Netclock *>(clock));
  g_free(clock);
}

} // namespace tb

extern "C" {

TAMBERLO_API json_t *netclock_parse_json(json_t *, Netclock *) {
  return json_object_with_error("not built yet");
}

TAMBERLO_API json_t *netclock_conf_parse_json(json_t *, NetclockConf *) {
  return json_object_with_error("not built yet");
}

TAMBERLO_API json_t *validate_netclk_conf(json_t *) { return json_object_with_error("not built yet"); }

TAMBERLO_API void netclock_destroy(Netclock *) {}

} // extern "C"

/* ======================================================================
 * GStreamer clock set-up
 * ====================================================================== */

namespace {

/* The values of Netclock.type this section builds clocks for. */
enum SetupClockType : gint32 {
  kSetupSystem = 0,
  kSetupGstnet = 1,
  kSetupNtp = 2,
  kSetupPtp = 3,
};

constexpr char kNetClockName[] = "net-clock";
constexpr GstClockTime kNetClockBaseTime = 0;
constexpr GstClockTime kRoundTripLimit = 200 * GST_MSECOND;

/* GStreamer's constructors take these ranges as preconditions (criticals,
 * fatal once supermain runs), or as a property range for the DSCP value. */
constexpr gint32 kPortMin = 1;
constexpr gint32 kPortMax = 65535;
constexpr gint32 kPtpDomainMax = 255;
constexpr gint32 kDscpMax = 63;

/* The service's category; the library's own until the service has made
 * its, since a null category is a critical in gst_debug_log. */
GstDebugCategory *setup_category() noexcept {
  return G_LIKELY(GST_CAT_DEFAULT != nullptr) ? GST_CAT_DEFAULT : tb::log_category();
}

/* The net library hands out clocks already sunk; a floating one is sunk
 * here so that the caller always ends up with exactly one reference. */
GstClock *take_clock(GstClock *clock) noexcept {
  if (clock && g_object_is_floating(clock))
    (void)gst_object_ref_sink(clock);
  return clock;
}

} // namespace

extern "C" {

TAMBERLO_API GstClock *netclock_setup_gstclock(const Netclock *clock) {
  if (!clock) {
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock description missing");
    return nullptr;
  }

  switch (clock->type) {
  case kSetupSystem:
    return gst_system_clock_obtain();

  case kSetupGstnet:
  case kSetupNtp: {
    /* Everything is checked before a clock exists: a refused DSCP value
     * must not leave a clock polling its server. */
    if (!clock->address) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock address missing");
      return nullptr;
    }
    if (clock->port < kPortMin || clock->port > kPortMax) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock port %d out of range %d to %d",
                 clock->port, kPortMin, kPortMax);
      return nullptr;
    }
    if (clock->qos > kDscpMax) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "clock QoS dscp %d out of range 0 to %d",
                 clock->qos, kDscpMax);
      return nullptr;
    }

    const bool gstnet = clock->type == kSetupGstnet;
    if (gstnet)
      TB_LOG_CAT(setup_category(), GST_LEVEL_INFO, "clock: %s port:%d", clock->address,
                 clock->port);
    tb::GstObjectPtr<GstClock> net(take_clock(
        gstnet ? gst_net_client_clock_new(kNetClockName, clock->address, clock->port,
                                          kNetClockBaseTime)
               : gst_ntp_clock_new(kNetClockName, clock->address, clock->port,
                                   kNetClockBaseTime)));
    if (!net) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "could not create the %s clock for %s port:%d",
                 gstnet ? "gstnet" : "ntp", clock->address, clock->port);
      return nullptr;
    }
    if (gstnet)
      g_object_set(net.get(), "round-trip-limit", kRoundTripLimit, nullptr);
    if (clock->qos >= 0) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_INFO, "clock QoS dscp: %d", clock->qos);
      g_object_set(net.get(), "qos-dscp", static_cast<gint>(clock->qos), nullptr);
    }
    return net.release();
  }

  case kSetupPtp:
    if (clock->domain < 0 || clock->domain > kPtpDomainMax) {
      TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "PTP domain %d out of range 0 to %d",
                 clock->domain, kPtpDomainMax);
      return nullptr;
    }
    /* Starts GStreamer's PTP subsystem (and its privileged helper) on
     * first use; a failure there gives null. */
    return take_clock(gst_ptp_clock_new(kNetClockName, static_cast<guint>(clock->domain)));

  default:
    TB_LOG_CAT(setup_category(), GST_LEVEL_ERROR, "Unsupported clock-type");
    return nullptr;
  }
}

} // extern "C"
