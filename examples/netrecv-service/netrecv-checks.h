/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the receiver service refuses beyond the library's validator. */
#ifndef NETRECV_CHECKS_H
#define NETRECV_CHECKS_H

#include <tamberlo.h>

G_BEGIN_DECLS

/* settings: a document that validate_netrecv_conf accepted (completed from
 * the defaults), borrowed. NULL when the receiver would start with it,
 * else a new object {"error": message, "path": JSON path of the value}. */
json_t *netrecv_service_check(json_t *settings);

G_END_DECLS

#endif
