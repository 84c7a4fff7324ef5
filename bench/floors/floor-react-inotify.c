/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reaction floor on raw inotify: watches the directory of PATH and prints,
 * for every event that names PATH's base name, the CLOCK_MONOTONIC time in
 * microseconds at which it was read:
 *   "renamed <us>"   a file was moved onto PATH (IN_MOVED_TO)
 *   "rewritten <us>" PATH was closed after writing (IN_CLOSE_WRITE)
 * Prints "watching" once the watch is in place; runs until a signal ends it. */
#define _GNU_SOURCE
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  char *dir_copy = strdup(argv[1]);
  char *base_copy = strdup(argv[1]);
  const char *dir = dirname(dir_copy);
  const char *base = basename(base_copy);

  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir, IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    perror("inotify");
    return 1;
  }
  printf("watching\n");
  fflush(stdout);

  char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    long long t = now_us();
    for (char *p = buffer; p < buffer + n;) {
      const struct inotify_event *event = (const struct inotify_event *)p;
      if (event->len && strcmp(event->name, base) == 0) {
        if (event->mask & IN_MOVED_TO)
          printf("renamed %lld\n", t);
        else if (event->mask & IN_CLOSE_WRITE)
          printf("rewritten %lld\n", t);
      }
      p += sizeof *event + event->len;
    }
    fflush(stdout);
  }
  close(fd);
  free(dir_copy);
  free(base_copy);
  return 0;
}
