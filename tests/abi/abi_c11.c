/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Built as strict C11: the public header must compile as a C service
 * includes it, and this table gives the C layout of every record. */
#include "tamberlo.h"

#include <stdalign.h>

#include "abi_records.h"

#define ROW_RECORD(type) {#type, NULL, sizeof(type), alignof(type)},
#define ROW_MEMBER(type, member)                                                          \
  {#type, #member, offsetof(type, member), sizeof(((type *)0)->member)},

static const TamberloAbiRow rows[] = {TAMBERLO_ABI_RECORDS(ROW_RECORD, ROW_MEMBER){NULL, NULL, 0, 0}};

const TamberloAbiRow *tamberlo_abi_c11_rows(void) { return rows; }

/* The callback types must take the functions a C service writes. */
static json_t *validate_cb(json_t *settings) { return settings ? NULL : json_object_with_error("x"); }
static gboolean start_cb(SuperContext *ctx) { return ctx != NULL; }
static gboolean apply_cb(SuperContext *ctx, json_t *settings) { return ctx && settings; }
static void usr2_cb(SuperContext *ctx) { (void)ctx; }
static void changed_cb(GFileMonitor *m, GFile *f, GFile *o, GFileMonitorEvent e, gpointer d) {
  (void)m; (void)f; (void)o; (void)e; (void)d;
}

const SuperContext *tamberlo_abi_c11_context(void);
const SuperContext *tamberlo_abi_c11_context(void) {
  static const SuperContext ctx = {.name = "c11", .validate = validate_cb, .start = start_cb,
                                   .apply = apply_cb, .sig_usr_2 = usr2_cb};
  static FileChangedFunc changed = changed_cb;
  (void)changed;
  return &ctx;
}

/* The version macros are usable in C11 preprocessor and constant
 * expressions, and the check compares all three parts. */
#if !TAMBERLO_CHECK_VERSION(0, 0, 0)
#error "TAMBERLO_CHECK_VERSION fails for 0.0.0"
#endif
_Static_assert(TAMBERLO_CHECK_VERSION(TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR,
                                      TAMBERLO_VERSION_MICRO),
               "the current version passes its own check");
_Static_assert(!TAMBERLO_CHECK_VERSION(TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR,
                                       TAMBERLO_VERSION_MICRO + 1),
               "a later micro version fails");
_Static_assert(!TAMBERLO_CHECK_VERSION(TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR + 1, 0),
               "a later minor version fails");
_Static_assert(!TAMBERLO_CHECK_VERSION(TAMBERLO_VERSION_MAJOR + 1, 0, 0),
               "a later major version fails");
_Static_assert(TAMBERLO_VERSION_MINOR == 0 ||
                   TAMBERLO_CHECK_VERSION(TAMBERLO_VERSION_MAJOR, TAMBERLO_VERSION_MINOR - 1, 99),
               "an earlier minor version passes whatever its micro");

/* The clock types keep the integers that records and stored settings
 * readers have always held. */
_Static_assert(NETCLOCK_TYPE_UNKNOWN == -1 && NETCLOCK_TYPE_SYSTEM == 0 &&
                   NETCLOCK_TYPE_GSTNET == 1 && NETCLOCK_TYPE_NTP == 2 && NETCLOCK_TYPE_PTP == 3,
               "clock type values");
