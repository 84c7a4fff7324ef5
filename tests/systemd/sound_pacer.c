/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The pace of a sound card for the null ALSA devices of the real-systemd
 * container, which has none. ALSA's file plugin reads its input file once
 * per period it captures and writes what is played to its output file;
 * with a FIFO behind each, this program sets how fast they go:
 *
 *   sound-pacer capture FIFO PERIOD_US      one byte every PERIOD_US: one
 *                                           period captured per byte
 *   sound-pacer playback FIFO BYTES_PER_S   drains what is played at that
 *                                           rate, through a one-page pipe
 *
 * When the service on the other side closes the FIFO, the pacer opens it
 * again and waits for the next one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define TICK_NS 5000000L

static void advance(struct timespec *t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

/* Blocks until the other side opens the FIFO too. */
static int open_fifo(const char *path, int flags) {
  for (;;) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR)
      return fd;
  }
}

static int capture(const char *path, long period_us) {
  for (;;) {
    const int fd = open_fifo(path, O_WRONLY);
    if (fd < 0) {
      perror(path);
      return 1;
    }
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    /* A full pipe (a reader that stopped reading) blocks the write: no
     * burst when it reads again, since one read takes every byte. */
    while (write(fd, "", 1) == 1 || errno == EINTR) {
      advance(&next, period_us * 1000L);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
      }
    }
    close(fd);
  }
}

static int playback(const char *path, long bytes_per_second) {
  static char buffer[65536];
  const long per_tick = bytes_per_second * (TICK_NS / 1000L) / 1000000L;
  for (;;) {
    const int fd = open_fifo(path, O_RDONLY);
    if (fd < 0) {
      perror(path);
      return 1;
    }
    /* One page between the writer and the pace: what the writer may be
     * ahead of it. */
    (void)fcntl(fd, F_SETPIPE_SZ, 4096);
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long credit = 0;
    for (int open_end = 1; open_end;) {
      advance(&next, TICK_NS);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
      }
      /* Time the writer let pass is not made up later. */
      credit = credit + per_tick > 2 * per_tick ? 2 * per_tick : credit + per_tick;
      while (credit > 0) {
        const long want = credit < (long)sizeof buffer ? credit : (long)sizeof buffer;
        const ssize_t n = read(fd, buffer, (size_t)want);
        if (n > 0) {
          credit -= n;
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
          open_end = 0; /* the writer is gone */
        break;
      }
    }
    close(fd);
  }
}

int main(int argc, char **argv) {
  const long value = argc == 4 ? strtol(argv[3], NULL, 10) : 0;
  /* A reader that goes makes the write fail with EPIPE instead. */
  signal(SIGPIPE, SIG_IGN);
  if (value > 0 && strcmp(argv[1], "capture") == 0)
    return capture(argv[2], value);
  if (value > 0 && strcmp(argv[1], "playback") == 0)
    return playback(argv[2], value);
  fprintf(stderr, "usage: %s capture FIFO PERIOD_US | playback FIFO BYTES_PER_S\n", argv[0]);
  return 2;
}
