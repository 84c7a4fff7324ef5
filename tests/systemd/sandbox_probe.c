/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Tries, one by one, what each sandboxing option of a unit forbids, and
 * prints "NAME allowed" or "NAME denied" per line. The real-systemd test
 * runs it once as a plain unprivileged unit and once in the place of a
 * reference service under that service's own unit: an option is shown to
 * be in force when the first run is allowed what the second is denied.
 * "SoundDevices" is what a unit grants instead: the sound devices, which
 * a plain unit (without the audio group) may not open.
 *
 *   sandbox-probe IPC_NS UTS_NS MNT_NS   (the system's, as readlink gives them)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/netlink.h>

static void report(const char *name, int allowed) {
  printf("%s %s\n", name, allowed ? "allowed" : "denied");
}

static int exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static int same_namespace(const char *kind, const char *system) {
  char path[64], link[128];
  snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
  const ssize_t n = readlink(path, link, sizeof link - 1);
  if (n < 0)
    return 0;
  link[n] = '\0';
  return strcmp(link, system) == 0;
}

/* In a child, so that the probe itself stays where it is. */
static int can_unshare_user(void) {
  const pid_t pid = fork();
  if (pid == 0)
    _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

static int can_make_setuid_file(void) {
  const char *dir = getenv("RUNTIME_DIRECTORY");
  char path[256];
  snprintf(path, sizeof path, "%s/sandbox-probe-%d", dir ? dir : "/tmp", (int)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return -1;
  close(fd);
  const int ok = chmod(path, 04755) == 0;
  unlink(path);
  return ok;
}

static int can_map_writable_executable(void) {
  void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED)
    return 0;
  munmap(p, 4096);
  return 1;
}

static int can_open_netlink(void) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return 0;
  close(fd);
  return 1;
}

static int can_change_personality(void) {
  const int old = personality(0xffffffff);
  if (old < 0 || personality(PER_LINUX32) < 0)
    return 0;
  (void)personality((unsigned long)old);
  return 1;
}

/* Lowering one's own priority needs no privilege; ~@resources denies it. */
static int can_set_priority(void) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0)
    return 0;
  return setpriority(PRIO_PROCESS, 0, nice < 19 ? nice + 1 : 19) == 0;
}

/* In the world-writable directory the test makes in /var/lib: only a
 * read-only system keeps an unprivileged user out. */
static int can_write_system(void) {
  char path[64];
  snprintf(path, sizeof path, "/var/lib/sandbox-probe/%d", (int)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return 0;
  close(fd);
  unlink(path);
  return 1;
}

static int can_write(const char *dir) {
  char path[128];
  snprintf(path, sizeof path, "%s/sandbox-probe-%d", dir, (int)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return 0;
  close(fd);
  unlink(path);
  return 1;
}

/* A sound device node. The container has no sound card: its nodes lead
 * to a driver that is missing, which the open reports only once the
 * permissions and the device policy have let it through. */
static int can_open_sound_device(void) {
  const int fd = open("/dev/snd/controlC0", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  return errno == ENXIO || errno == ENODEV;
}

/* A new file readable by others: what a umask of 077 prevents. */
static int makes_shared_files(void) {
  const char *dir = getenv("RUNTIME_DIRECTORY");
  char path[256];
  snprintf(path, sizeof path, "%s/sandbox-probe-umask-%d", dir ? dir : "/tmp", (int)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return 0;
  struct stat st;
  const int shared = fstat(fd, &st) == 0 && (st.st_mode & 077) != 0;
  close(fd);
  unlink(path);
  return shared;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s IPC_NS UTS_NS MNT_NS\n", argv[0]);
    return 2;
  }
  report("ProtectSystem", can_write_system());
  report("ReadOnlyPaths", can_write("/run/lock"));
  report("TemporaryFileSystem", can_write("/dev/shm"));
  report("UMask", makes_shared_files());
  report("ProtectHome", exists("/home/.") && access("/home", R_OK | X_OK) == 0);
  report("PrivateTmp", exists("/tmp/sandbox-probe-marker"));
  report("PrivateDevices", exists("/dev/console"));
  report("SoundDevices", can_open_sound_device());
  report("ProtectProc", exists("/proc/1/comm"));
  report("ProcSubset", exists("/proc/sys/kernel"));
  {
    FILE *f = fopen("/proc/self/uid_map", "r");
    char line[128];
    int whole = 0;
    while (f && fgets(line, sizeof line, f))
      whole |= strstr(line, "4294967295") != NULL;
    if (f)
      fclose(f);
    report("PrivateUsers", whole);
  }
  report("PrivateIPC", same_namespace("ipc", argv[1]));
  report("ProtectHostname", same_namespace("uts", argv[2]));
  report("PrivateMounts", same_namespace("mnt", argv[3]));
  report("RestrictNamespaces", can_unshare_user());
  const int setuid = can_make_setuid_file();
  if (setuid >= 0)
    report("RestrictSUIDSGID", setuid);
  report("MemoryDenyWriteExecute", can_map_writable_executable());
  report("RestrictAddressFamilies", can_open_netlink());
  report("LockPersonality", can_change_personality());
  report("SystemCallFilter", can_set_priority());
  return 0;
}
