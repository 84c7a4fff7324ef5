/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A GStreamer network time provider serving the system clock on
 * 127.0.0.1, for the clock tests. Takes the first free UDP port from the
 * given one up to a last one, prints "READY <port>" and serves until
 * SIGTERM, SIGINT, the end of its standard input or a lifetime limit. */
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/net/net.h>

namespace {

/* Never outlive a test that died without stopping its peer. */
constexpr guint kLifetimeSeconds = 120;

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

gboolean stdin_closed(gint, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FIRST-PORT LAST-PORT\n", argv[0]);
    return 2;
  }
  const gint first = static_cast<gint>(g_ascii_strtoll(argv[1], nullptr, 10));
  const gint last = static_cast<gint>(g_ascii_strtoll(argv[2], nullptr, 10));
  if (first < 1 || last > 65535 || first > last) {
    std::fprintf(stderr, "bad port range %s..%s\n", argv[1], argv[2]);
    return 2;
  }

  GstClock *clock = gst_system_clock_obtain();
  GstNetTimeProvider *provider = nullptr;
  gint port = first;
  for (; port <= last && !provider; ++port)
    provider = gst_net_time_provider_new(clock, "127.0.0.1", port);
  if (!provider) {
    std::fprintf(stderr, "no free port in %d..%d\n", first, last);
    return 1;
  }
  std::printf("READY %d\n", port - 1);
  std::fflush(stdout);

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit_loop, loop);
  g_unix_signal_add(SIGINT, quit_loop, loop);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), stdin_closed, loop);
  g_timeout_add_seconds(kLifetimeSeconds, quit_loop, loop);
  g_main_loop_run(loop);

  g_main_loop_unref(loop);
  gst_object_unref(provider);
  gst_object_unref(clock);
  return 0;
}
