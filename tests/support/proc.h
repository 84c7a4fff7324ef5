/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Figures of a running process from /proc, for tests that watch a
 * service's descriptors and memory. */
#ifndef TAMBERLO_TESTS_SUPPORT_PROC_H
#define TAMBERLO_TESTS_SUPPORT_PROC_H

#include <sys/types.h>

namespace tbtest {

/* Open descriptors; -1 when the process is gone. */
int open_fds(pid_t pid);
/* A "Vm..." figure of the process's status in KiB (VmRSS, VmHWM); -1
 * when absent. */
long status_kib(pid_t pid, const char *field);
/* AddressSanitizer keeps freed memory in quarantine and adds its shadow:
 * the memory figures of such a build say nothing about leaks. */
bool uses_asan(pid_t pid);

} // namespace tbtest

#endif
