/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reaction floor through a bare GIO file monitor on PATH (the flags a
 * service's settings watch uses). Prints the CLOCK_MONOTONIC time in
 * microseconds at which each event that ends a change reached the main
 * loop: "renamed <us>" for RENAMED and MOVED_IN, "rewritten <us>" for
 * CHANGES_DONE_HINT. Prints "watching" once the monitor exists. */
#include <glib-unix.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>

static void on_changed(GFileMonitor *monitor, GFile *file, GFile *other, GFileMonitorEvent event,
                       gpointer unused) {
  (void)monitor;
  (void)file;
  (void)other;
  (void)unused;
  const gint64 t = g_get_monotonic_time();
  if (event == G_FILE_MONITOR_EVENT_RENAMED || event == G_FILE_MONITOR_EVENT_MOVED_IN)
    printf("renamed %" G_GINT64_FORMAT "\n", t);
  else if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT)
    printf("rewritten %" G_GINT64_FORMAT "\n", t);
  else
    return;
  fflush(stdout);
}

static gboolean on_quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GFile *file = g_file_new_for_path(argv[1]);
  GError *error = NULL;
  GFileMonitor *monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, NULL, &error);
  g_object_unref(file);
  if (!monitor) {
    fprintf(stderr, "cannot watch %s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), NULL);
  guint term = g_unix_signal_add(SIGTERM, on_quit, loop);
  guint intr = g_unix_signal_add(SIGINT, on_quit, loop);
  printf("watching\n");
  fflush(stdout);
  g_main_loop_run(loop);
  g_source_remove(term);
  g_source_remove(intr);
  g_object_unref(monitor);
  g_main_loop_unref(loop);
  return 0;
}
