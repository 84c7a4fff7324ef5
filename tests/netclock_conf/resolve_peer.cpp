/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Builds a gstnet clock for a host name and reports what came of it, for
 * tests that run it in a network namespace with name servers and a hosts
 * file of their own:
 *   netclock-resolve-peer HOST PORT [--silent-dns]
 * --silent-dns holds UDP port 53 on 127.0.0.1 without ever answering, as
 * a name server that is down behind a filter does. Prints
 * "address ADDR" or "null", "elapsed MS" and one "error TEXT" per ERROR
 * line of the clock set-up. */
#include "tamberlo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

void print_errors(GstDebugCategory *, GstDebugLevel level, const gchar *file, const gchar *,
                  gint, GObject *, GstDebugMessage *message, gpointer) noexcept {
  if (level == GST_LEVEL_ERROR && g_strcmp0(file, "src/netclock_conf") == 0)
    std::printf("error %s\n", gst_debug_message_get(message));
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  if (argc < 3)
    return 2;
  if (argc > 3 && std::strcmp(argv[3], "--silent-dns") == 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      std::perror("bind 127.0.0.1:53");
      return 2;
    }
  }
  GST_CAT_DEFAULT = _gst_debug_category_new("tbresolve", 0, "resolution peer");
  gst_debug_set_threshold_for_name("tbresolve", GST_LEVEL_ERROR);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(print_errors, nullptr, nullptr);

  Netclock clock{};
  clock.type = 1;
  clock.address = g_strdup(argv[1]);
  clock.port = static_cast<gint32>(g_ascii_strtoll(argv[2], nullptr, 10));
  clock.qos = -1;
  const gint64 start = g_get_monotonic_time();
  GstClock *net = netclock_setup_gstclock(&clock);
  const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
  if (net) {
    gchar *address = nullptr;
    g_object_get(net, "address", &address, nullptr);
    std::printf("address %s\n", address);
    g_free(address);
    gst_object_unref(net);
  } else {
    std::printf("null\n");
  }
  std::printf("elapsed %" G_GINT64_FORMAT "\n", elapsed_ms);
  std::fflush(stdout);
  netclock_destroy(&clock);
  /* The lookup thread of a silent name server may still be waiting. */
  _exit(0);
}
