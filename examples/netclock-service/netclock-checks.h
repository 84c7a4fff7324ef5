/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the reference clock service's start needs of its settings beyond
 * what validate_netclk_conf reads. The service's validate callback and its
 * start use these, and tamberlo-check compiles them in, so that a file the
 * start would refuse is refused as a settings change and by the check. */
#ifndef NETCLOCK_CHECKS_H
#define NETCLOCK_CHECKS_H

#include <tamberlo.h>

G_BEGIN_DECLS

/* The UDP port served when neither the settings nor the clock defaults
 * give "Port". */
#define NETCLOCK_SERVICE_FALLBACK_PORT 8554

/* settings: a document that validate_netclk_conf accepted, and so completed
 * from the clock defaults; borrowed. Result: NULL when the service's start
 * accepts it, else a new object {"error": message, "path": JSON path of the
 * offending value}, owned by the caller. */
json_t *netclock_service_check(json_t *settings);

/* The UDP port the service serves for settings that passed the check:
 * "Port" of the settings, else of the clock defaults (merged into the
 * settings by validate_netclk_conf), else the fallback. */
gint netclock_service_port(json_t *settings);

G_END_DECLS

#endif
