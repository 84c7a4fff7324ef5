/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Full start-up floor, and kept running the memory floor: what a service
 * that loads its defaults and settings, watches both files, handles four
 * signals and feeds the watchdog cannot do without, written straight on
 * GStreamer, GIO, jansson and libsystemd.
 *
 * Usage: floor-start-full SETTINGS (defaults from TAMBERLO_DEFAULTS_FILE).
 * Runs until SIGINT or SIGTERM. */
#include <glib-unix.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <jansson.h>
#include <signal.h>
#include <stdio.h>
#include <systemd/sd-daemon.h>

/* Parses two JSON files, puts a file monitor on each and then waits in a GLib main loop until a
   signal stops it. The parsed values are never read; they are held to the end, so they count
   towards memory use. Changes to the files and SIGUSR1 or SIGUSR2 wake the loop and have no other
   effect. Readiness is reported after the files, monitors, signals and watchdog timer are set up,
   just before the loop runs. */
static gboolean on_quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

static gboolean on_usr(gpointer unused) {
  (void)unused;
  return G_SOURCE_CONTINUE;
}

static gboolean on_watchdog(gpointer unused) {
  (void)unused;
  (void)sd_notify(0, "WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

static void on_changed(GFileMonitor *monitor, GFile *file, GFile *other, GFileMonitorEvent event,
                       gpointer loop) {
  (void)monitor;
  (void)file;
  (void)other;
  (void)event;
  (void)loop;
}

/* Returns a monitor that the caller owns, or NULL once the reason has been printed. The loop is
   only borrowed, as the handler's user data. */
static GFileMonitor *watch(const char *path, GMainLoop *loop) {
  GFile *file = g_file_new_for_path(path);
  GError *error = NULL;
  GFileMonitor *monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, NULL, &error);
  g_object_unref(file);
  if (!monitor) {
    fprintf(stderr, "cannot watch %s: %s\n", path, error->message);
    g_error_free(error);
    return NULL;
  }
  g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), loop);
  return monitor;
}

int main(int argc, char **argv) {
  /* Runs before argc is checked, because gst_init takes its own options out of the arguments. */
  gst_init(&argc, &argv);
  const char *defaults_path = g_getenv("TAMBERLO_DEFAULTS_FILE");
  if (argc < 2 || !defaults_path) {
    fprintf(stderr, "usage: TAMBERLO_DEFAULTS_FILE=DEFAULTS %s SETTINGS\n", argv[0]);
    return 2;
  }

  json_error_t jerror;
  json_t *defaults = json_load_file(defaults_path, JSON_DECODE_ANY, &jerror);
  json_t *settings = json_load_file(argv[1], JSON_DECODE_ANY, &jerror);
  if (!defaults || !settings) {
    fprintf(stderr, "cannot load: %s\n", jerror.text);
    return 1;
  }

  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GFileMonitor *defaults_monitor = watch(defaults_path, loop);
  GFileMonitor *settings_monitor = watch(argv[1], loop);
  if (!defaults_monitor || !settings_monitor)
    return 1;

  /* The ids are kept for the removal after the loop. The handlers return G_SOURCE_CONTINUE, so
     each source still exists by then. */
  guint signals[] = {
      g_unix_signal_add(SIGINT, on_quit, loop),
      g_unix_signal_add(SIGTERM, on_quit, loop),
      g_unix_signal_add(SIGUSR1, on_usr, NULL),
      g_unix_signal_add(SIGUSR2, on_usr, NULL),
  };

  guint watchdog = 0;
  uint64_t usec = 0;
  /* A positive result means the service manager expects keep-alives, and usec then holds the
     limit. Half of it is the interval: 30000000 gives 15 seconds. */
  if (sd_watchdog_enabled(0, &usec) > 0)
    watchdog = g_timeout_add_seconds_full(G_PRIORITY_HIGH, (guint)(usec / G_USEC_PER_SEC / 2),
                                          on_watchdog, NULL, NULL);

  (void)sd_notify(0, "READY=1");
  g_main_loop_run(loop);

  if (watchdog)
    g_source_remove(watchdog);
  for (size_t i = 0; i < G_N_ELEMENTS(signals); i++)
    g_source_remove(signals[i]);
  g_object_unref(settings_monitor);
  g_object_unref(defaults_monitor);
  g_main_loop_unref(loop);
  json_decref(settings);
  json_decref(defaults);
  return 0;
}
