/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs a program with a syslog receiver of the test's own at /dev/log: in
 * a private mount namespace, /dev becomes a small tmpfs holding the usual
 * device nodes and, as /dev/log, the datagram socket the test bound.
 * Nothing outside the namespace sees the new /dev, and nothing the program
 * logs reaches the machine's logger.
 *
 *   devlog-run --socket PATH -- PROGRAM [ARGS...]
 *   devlog-run --check
 *
 * The program is exec'd in place: it keeps this process's pid (signals,
 * WATCHDOG_PID and exit status are its own). --check exits 0 when the
 * namespace can be made here. Exit 77 with "SKIP: reason" on stderr when
 * it cannot (not root, no permission); 125 when setting up failed. */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kExitSkip = 77;
constexpr int kExitSetup = 125;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "devlog-run: %s: %s\n", what, std::strerror(errno));
  std::exit(kExitSetup);
}

[[noreturn]] void skip(const char *why) {
  std::fprintf(stderr, "SKIP: %s\n", why);
  std::exit(kExitSkip);
}

void private_mounts() {
  if (geteuid() != 0)
    skip("not root: a private /dev/log needs a mount namespace of its own");
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno == EPERM)
      skip("no permission for a private mount namespace (unshare: EPERM)");
    fail("unshare(CLONE_NEWNS)");
  }
  /* Nothing mounted from here on may propagate back to the host. */
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("making / private");
}

/* What programs commonly need of /dev, carried over onto the new tmpfs by
 * bind mounts from descriptors opened before it hides the old /dev (the old
 * one may be a read-only bind where no /dev/log can be created). */
struct Kept {
  const char *name;
  bool directory;
  int fd;
};
Kept kept[] = {{"null", false, -1},   {"zero", false, -1},    {"full", false, -1},
               {"random", false, -1}, {"urandom", false, -1}, {"tty", false, -1},
               {"pts", true, -1},     {"shm", true, -1}};
const char *const links[][2] = {{"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"},
                                {"ptmx", "pts/ptmx"}};

void private_dev(const char *socket_path) {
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
  /* A socket is bound onto a plain file like any other inode. */
  if (mknod("/dev/log", S_IFREG | 0666, 0) != 0)
    fail("/dev/log");
  if (mount(socket_path, "/dev/log", nullptr, MS_BIND, nullptr) != 0)
    fail(socket_path);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
    private_mounts();
    return 0;
  }
  if (argc < 5 || std::strcmp(argv[1], "--socket") != 0 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: %s --socket PATH -- PROGRAM [ARGS...]\n       %s --check\n",
                 argv[0], argv[0]);
    return kExitSetup;
  }
  struct stat st;
  if (stat(argv[2], &st) != 0)
    fail(argv[2]);
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    fail(argv[2]);
  }
  private_mounts();
  private_dev(argv[2]);
  execvp(argv[4], argv + 4);
  std::fprintf(stderr, "devlog-run: cannot run %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
