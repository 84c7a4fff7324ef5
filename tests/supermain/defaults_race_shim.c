/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preloaded into a service: when the library asks GIO for a monitor on
 * the file named by TB_DEFAULTS_RACE_FILE, the file is first appended to,
 * once. This is the moment between the defaults' load and their watch,
 * which no outside writer can hit on purpose. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gio/gio.h>

typedef GFileMonitor *(*MonitorFileFunc)(GFile *, GFileMonitorFlags, GCancellable *, GError **);

static int changed;

GFileMonitor *g_file_monitor_file(GFile *file, GFileMonitorFlags flags, GCancellable *cancellable,
                                  GError **error) {
  MonitorFileFunc real = (MonitorFileFunc)dlsym(RTLD_NEXT, "g_file_monitor_file");
  const char *target = getenv("TB_DEFAULTS_RACE_FILE");
  char *path = g_file_get_path(file);
  if (!changed && target && path && strcmp(path, target) == 0) {
    FILE *f = fopen(target, "a");
    if (f) {
      fputs("\n", f);
      fclose(f);
    }
    changed = 1;
  }
  g_free(path);
  return real(file, flags, cancellable, error);
}
