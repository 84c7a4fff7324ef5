/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Bare start-up floor: what any service on GStreamer and systemd pays
 * before it can say it is ready, and nothing more. */
#include <gst/gst.h>
#include <systemd/sd-daemon.h>

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  (void)sd_notify(0, "READY=1");
  g_main_loop_unref(loop);
  return 0;
}
