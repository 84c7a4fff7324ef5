/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Sender settings: source, sinks, clock, SRTP and profile. */
#include "tamberlo.h"

#include "internal.h"
#include "raii.h"

extern "C" {

TAMBERLO_API json_t *netsend_conf_read_json(json_t *, NetsendConf *) {
  return json_object_with_error("not built yet");
}

TAMBERLO_API json_t *validate_netsend_conf(json_t *) { return json_object_with_error("not built yet"); }

TAMBERLO_API void netsend_conf_destroy(NetsendConf *) {}

} // extern "C"
