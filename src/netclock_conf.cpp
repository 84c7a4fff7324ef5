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

extern "C" {

TAMBERLO_API GstClock *netclock_setup_gstclock(const Netclock *) {
  TB_LOG_CAT(GST_CAT_DEFAULT, GST_LEVEL_ERROR, "Unsupported clock-type");
  return nullptr;
}

} // extern "C"
