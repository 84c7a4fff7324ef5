/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "proc.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "files.h"

namespace tbtest {

// Reads figures of a process from its /proc directory, by counting entries or searching a file's
// text.
int open_fds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return -1;
  int n = 0;
  // Skips "." and ".."; a process counting itself also counts the descriptor that opendir holds.
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      ++n;
  closedir(d);
  return n;
}

long status_kib(pid_t pid, const char *field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // With the colon, "VmRSS" matches "VmRSS:"; strtol then skips blanks and stops at the unit.
  const size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos
             ? -1
             : std::strtol(status.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

bool uses_asan(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

} // namespace tbtest
