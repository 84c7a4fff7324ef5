/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "env.h"

#include <glib.h>

namespace tbtest {

std::string env_or_empty(const char *name) {
  const char *value = g_getenv(name);
  return value ? value : "";
}

// Falls back to the working directory when the variable is unset: "examples/a.json" becomes
// "./examples/a.json".
std::string source_path(const std::string &relative) {
  const char *root = g_getenv("TAMBERLO_SOURCE_ROOT");
  return std::string(root ? root : ".") + "/" + relative;
}

std::string build_path(const std::string &relative) {
  const char *root = g_getenv("TAMBERLO_BUILD_ROOT");
  return std::string(root ? root : ".") + "/" + relative;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer g_getenv returned. An unset
  // variable leaves old_ empty, unlike one set to "", so the destructor can tell whether to set or
  // unset.
  if (const char *old = g_getenv(name_.c_str()))
    old_ = old;
  if (value)
    g_setenv(name_.c_str(), value->c_str(), TRUE);
  else
    g_unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    g_setenv(name_.c_str(), old_->c_str(), TRUE);
  else
    g_unsetenv(name_.c_str());
}

bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__)
  // GCC defines this macro; Clang answers through __has_feature instead.
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

} // namespace tbtest
