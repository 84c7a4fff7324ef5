/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a service runs with, from the records its reader filled: as text
 * for a person or as JSON. */
#ifndef TAMBERLO_CHECK_SUMMARY_H
#define TAMBERLO_CHECK_SUMMARY_H

#include "check.h"

namespace tbcheck {

/* Texts from settings files reach a terminal: control characters are shown
 * as escapes so that no name can forge an output line. */
void append_text(GString *out, const char *text) noexcept;

void summarize_netrecv(json_t *settings, const NetrecvConf *conf, Outcome &outcome,
                       Summary summary);
void summarize_netsend(json_t *settings, const NetsendConf *conf, Outcome &outcome,
                       Summary summary);
void summarize_netclock(json_t *settings, const NetclockConf *conf, Outcome &outcome,
                        Summary summary);

} // namespace tbcheck

#endif
