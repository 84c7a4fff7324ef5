/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs a program with a syslog receiver of its own at /dev/log, inside a
 * private mount namespace, and stores every record the program's C library
 * sends there. Nothing outside the namespace sees the new /dev.
 *
 *   syslog_namespace_run --records FILE [--timeout-ms N] -- PROGRAM [ARGS...]
 *
 * FILE receives the raw records, each ended by a NUL byte, as they arrive.
 * Exit status: the program's own; 128 + signal when it was killed; 124 when
 * the timeout ended it; 77 (with "SKIP: reason" on stderr) when no private
 * namespace can be had here; 125 when setting up failed. */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kExitSkip = 77;
constexpr int kExitSetup = 125;
constexpr int kExitTimeout = 124;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "syslog_namespace_run: %s: %s\n", what, std::strerror(errno));
  std::exit(kExitSetup);
}

[[noreturn]] void skip(const char *why) {
  std::fprintf(stderr, "SKIP: %s\n", why);
  std::exit(kExitSkip);
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* What programs commonly need of /dev, carried over onto the new tmpfs by
 * bind mounts from descriptors opened before it hides the old /dev (the old
 * one may be a read-only bind where no /dev/log can be created). */
struct Kept {
  const char *name;
  bool directory;
  int fd;
};
Kept kept[] = {{"null", false, -1},   {"zero", false, -1}, {"full", false, -1},
               {"random", false, -1}, {"urandom", false, -1}, {"tty", false, -1},
               {"pts", true, -1},     {"shm", true, -1}};
const char *const links[][2] = {{"fd", "/proc/self/fd"},         {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},   {"stderr", "/proc/self/fd/2"},
                                {"ptmx", "pts/ptmx"}};

void private_dev() {
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno == EPERM)
      skip("no permission for a private mount namespace (unshare: EPERM)");
    fail("unshare(CLONE_NEWNS)");
  }
  /* Nothing mounted from here on may propagate back to the host. */
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("making / private");

  for (Kept &k : kept) {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/%s", k.name);
    k.fd = open(path, O_PATH | O_CLOEXEC);
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
    fail("mounting a tmpfs on /dev");
  for (const Kept &k : kept) {
    if (k.fd < 0)
      continue;
    char path[64], source[64];
    std::snprintf(path, sizeof path, "/dev/%s", k.name);
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", k.fd);
    if (k.directory ? mkdir(path, 0755) != 0 : mknod(path, S_IFREG | 0666, 0) != 0)
      fail(path);
    if (mount(source, path, nullptr, MS_BIND | (k.directory ? MS_REC : 0), nullptr) != 0)
      fail(path);
    close(k.fd);
  }
  for (const auto &l : links) {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/%s", l[0]);
    if (symlink(l[1], path) != 0)
      fail(path);
  }
}

int bind_dev_log() {
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0)
    fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    fail("binding /dev/log");
  if (chmod("/dev/log", 0666) != 0)
    fail("chmod /dev/log");
  /* Room for bursts: the C library blocks when the queue is full. */
  int size = 1 << 20;
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return sock;
}

void drain(int sock, int out) {
  static char record[65536];
  for (;;) {
    ssize_t n = recv(sock, record, sizeof record - 1, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      fail("recv");
    }
    record[n] = '\0';
    if (write(out, record, static_cast<size_t>(n) + 1) != n + 1)
      fail("writing records");
  }
}

} // namespace

int main(int argc, char **argv) {
  const char *records = nullptr;
  long timeout_ms = 20000;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc)
      records = argv[++i];
    else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc)
      timeout_ms = std::strtol(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--") == 0)
      break;
    else
      break;
  }
  if (!records || i + 1 >= argc || std::strcmp(argv[i], "--") != 0) {
    std::fprintf(stderr,
                 "usage: %s --records FILE [--timeout-ms N] -- PROGRAM [ARGS...]\n", argv[0]);
    return kExitSetup;
  }
  char **program = argv + i + 1;

  if (geteuid() != 0)
    skip("not root: a private /dev/log needs a mount namespace of its own");

  int out = open(records, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0)
    fail(records);
  private_dev();
  int sock = bind_dev_log();

  pid_t pid = fork();
  if (pid < 0)
    fail("fork");
  if (pid == 0) {
    execvp(program[0], program);
    std::fprintf(stderr, "syslog_namespace_run: cannot run %s: %s\n", program[0],
                 std::strerror(errno));
    _exit(127);
  }

  const long long deadline = now_ms() + timeout_ms;
  bool timed_out = false;
  int status = 0;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    (void)poll(&p, 1, 20);
    drain(sock, out);
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      fail("waitpid");
    if (!timed_out && now_ms() > deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
    }
  }
  drain(sock, out);
  close(out);

  if (timed_out)
    return kExitTimeout;
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
