/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs inside a network namespace of the clock tests, as a service would:
 * defines its own GST_CAT_DEFAULT, reads a "ptp" clock object and makes its
 * PTP clock for the master's domain and for other domains, and reports
 *   "synced <domain> after <ms> ms offset <ns> ns"   (against CLOCK_REALTIME)
 *   "not synced <domain>"
 *   "no clock <domain>"
 * Exit status 0 when the first domain synchronised within the limit and
 * none of the others did. */
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gst/gst.h>

#include "tamberlo.h"

GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

/* How long the other domains get after the first one synchronised. */
constexpr gint64 kGraceMs = 1000;

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  GST_CAT_DEFAULT = _gst_debug_category_new("tbptppeer", 0, "PTP clock test peer");
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TIMEOUT-MS DOMAIN OTHER-DOMAIN...\n", argv[0]);
    return 2;
  }
  const gint64 timeout_ms = g_ascii_strtoll(argv[1], nullptr, 10);

  std::vector<GstClock *> clocks;
  std::vector<gint32> domains;
  for (int i = 2; i < argc; ++i) {
    const gint32 domain = static_cast<gint32>(g_ascii_strtoll(argv[i], nullptr, 10));
    json_t *object = json_pack("{s:s, s:i}", "Type", "ptp", "Domain", domain);
    Netclock description{};
    json_t *error = netclock_parse_json(object, &description);
    json_decref(object);
    if (error) {
      std::printf("bad description %d: %s\n", domain, json_string_value(json_object_get(error, "error")));
      json_decref(error);
      return 1;
    }
    GstClock *clock = netclock_setup_gstclock(&description);
    netclock_destroy(&description);
    if (!clock) {
      std::printf("no clock %d\n", description.domain);
      return 1;
    }
    clocks.push_back(clock);
    domains.push_back(description.domain);
  }

  const gint64 start = g_get_monotonic_time();
  const gboolean synced = gst_clock_wait_for_sync(clocks[0], timeout_ms * GST_MSECOND);
  const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
  int status = 0;
  if (synced) {
    const GstClockTime ptp = gst_clock_get_time(clocks[0]);
    const gint64 real_ns = g_get_real_time() * 1000;
    std::printf("synced %d after %" G_GINT64_FORMAT " ms offset %" G_GINT64_FORMAT " ns\n",
                domains[0], elapsed_ms, static_cast<gint64>(ptp) - real_ns);
  } else {
    std::printf("not synced %d\n", domains[0]);
    status = 1;
  }

  for (std::size_t i = 1; i < clocks.size(); ++i) {
    const gboolean other = i == 1 ? gst_clock_wait_for_sync(clocks[i], kGraceMs * GST_MSECOND)
                                  : gst_clock_is_synced(clocks[i]);
    if (other) {
      std::printf("synced %d\n", domains[i]);
      status = 1;
    } else {
      std::printf("not synced %d\n", domains[i]);
    }
  }
  std::fflush(stdout);

  for (GstClock *clock : clocks)
    gst_object_unref(clock);
  return status;
}
