/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The settings checker's core: one settings text, checked as a service
 * would read it, with the library's readers and the services' own checks.
 * Used by tamberlo-check and by the readers benchmark. */
#ifndef TAMBERLO_CHECK_H
#define TAMBERLO_CHECK_H

#include <string>
#include <vector>

#include "raii.h"

namespace tbcheck {

enum class Service { kUnknown, kNetrecv, kNetsend, kNetclock };

const char *service_name(Service service) noexcept;
Service service_from_name(const char *name) noexcept;

enum class Severity { kError, kWarning };

/* One finding. Texts may hold names from the file (control characters
 * included): whoever shows them escapes them. Never key material. */
struct Diagnostic {
  Severity severity = Severity::kError;
  bool names_path = false;    /* the message itself says where (unknown keys) */
  bool in_defaults = false;   /* about the defaults file, not the settings */
  bool from_defaults = false; /* the value at path came from the defaults */
  std::string path;           /* JSON path of the value; empty: the whole file */
  std::string message;
  std::string hint; /* empty: none */
  int line = 0;     /* 0: no position */
  int column = 0;
};

struct Outcome {
  std::vector<Diagnostic> diagnostics;
  bool accepted = true; /* no error: the service would take the file */
  tb::GStringPtr text;  /* readable summary of what the service runs with */
  tb::JsonPtr summary;  /* the same as JSON; each only when asked for */

  size_t count(Severity severity) const noexcept;
};

enum class Summary { kNone, kText, kJson };

/* Checks a settings text (data, size bytes, any bytes) as settings of
 * service, against the loaded defaults database. The readers complete
 * what they read from the database and its profile entries gain inherited
 * keys, as in the service. The summary of a file the service would take
 * is built in the form asked for; kNone builds none. */
Outcome check_text(const char *data, size_t size, Service service, Summary summary);

} // namespace tbcheck

#endif
