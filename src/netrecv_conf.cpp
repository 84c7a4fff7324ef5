/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Receiver settings: sources, clocks and priorities. */
#include "tamberlo.h"

#include "internal.h"
#include "raii.h"

extern "C" {

TAMBERLO_API json_t *netrecv_conf_read_json(json_t *, NetrecvConf *) {
  return json_object_with_error("not built yet");
}

TAMBERLO_API json_t *validate_netrecv_conf(json_t *) { return json_object_with_error("not built yet"); }

TAMBERLO_API void netrecv_conf_destroy(NetrecvConf *conf) { g_free(conf); }

TAMBERLO_API void netsrc_settings_destroy(NetsrcSettings *) {}

} // extern "C"
