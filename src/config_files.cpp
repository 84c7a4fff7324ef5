/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Reading and watching the configuration files: a bounded read that takes
 * only regular files, the resolution of the symbolic links on a path, and
 * the watch of those links and of the file they lead to. Reports, never
 * logs: the runtime and the defaults database decide what a failure means. */
#include "tamberlo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

/* Links followed on one path before giving up, as the kernel does. */
constexpr int kMaxLinks = 40;

const char *kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  return "not a regular file";
}

bool lacks_resources(int error_number) noexcept {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

tb::ConfigStatus open_failure(int error_number) noexcept {
  if (error_number == ENOENT || error_number == ENOTDIR)
    return tb::ConfigStatus::kGone;
  if (lacks_resources(error_number))
    return tb::ConfigStatus::kTemporary;
  return tb::ConfigStatus::kUnreadable;
}

tb::ConfigRead failure(tb::ConfigStatus status, gchar *message) noexcept {
  tb::ConfigRead result;
  result.status = status;
  result.message.reset(message);
  return result;
}

/* Puts the components of text, in order, before the components still to
 * walk, leaving out empty ones and ".". */
void push_front_components(GQueue *queue, const gchar *text) noexcept {
  gchar **parts = g_strsplit(text, "/", -1);
  for (gint i = static_cast<gint>(g_strv_length(parts)) - 1; i >= 0; --i) {
    if (parts[i][0] == '\0' || strcmp(parts[i], ".") == 0)
      continue;
    g_queue_push_head(queue, g_strdup(parts[i]));
  }
  g_strfreev(parts);
}

gchar *join(const gchar *dir, const gchar *name) noexcept {
  return strcmp(dir, "/") == 0 ? g_strconcat("/", name, nullptr)
                               : g_strconcat(dir, "/", name, nullptr);
}

gchar *parent_of(const gchar *path) noexcept {
  const gchar *slash = strrchr(path, '/');
  if (!slash || slash == path)
    return g_strdup("/");
  return g_strndup(path, static_cast<gsize>(slash - path));
}

} // namespace

namespace tb {

ConfigRead read_config_file(const gchar *path) noexcept {
  /* O_NONBLOCK: a FIFO or a device put at the path must not stall the
   * loop; O_NOCTTY: nor become the service's terminal. */
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error_number = errno;
    struct stat st;
    /* A socket cannot be opened at all; still name what is there. */
    if (error_number == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode))
      return failure(ConfigStatus::kNotRegular,
                     g_strdup_printf("%s is %s, not a regular file", path, kind_of(st.st_mode)));
    /* jansson's own wording, which the logs have always shown. */
    return failure(open_failure(error_number),
                   g_strdup_printf("unable to open %s: %s", path, g_strerror(error_number)));
  }

  ConfigRead result;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error_number = errno;
    close(fd);
    return failure(lacks_resources(error_number) ? ConfigStatus::kTemporary
                                                 : ConfigStatus::kUnreadable,
                   g_strdup_printf("unable to open %s: %s", path, g_strerror(error_number)));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return failure(ConfigStatus::kNotRegular,
                   g_strdup_printf("%s is %s, not a regular file", path, kind_of(st.st_mode)));
  }
  if (st.st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
    close(fd);
    return failure(ConfigStatus::kTooLarge,
                   g_strdup_printf("%s is %" G_GINT64_FORMAT " bytes, larger than the bound of %"
                                   G_GSIZE_FORMAT " bytes",
                                   path, static_cast<gint64>(st.st_size), kMaxSettingsFileSize));
  }

  /* One byte more than the size seen, so that a file still growing is
   * noticed; the buffer grows up to one byte past the bound. */
  gsize capacity = static_cast<gsize>(st.st_size) + 1;
  gsize length = 0;
  gchar *buffer = static_cast<gchar *>(g_try_malloc(capacity));
  int read_error = buffer ? 0 : ENOMEM;
  while (read_error == 0) {
    if (length == capacity) {
      if (capacity > kMaxSettingsFileSize)
        break;
      const gsize grown = MIN(capacity * 2, kMaxSettingsFileSize + 1);
      gchar *bigger = static_cast<gchar *>(g_try_realloc(buffer, grown));
      if (!bigger) {
        read_error = ENOMEM;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    const ssize_t n = read(fd, buffer + length, capacity - length);
    if (n > 0)
      length += static_cast<gsize>(n);
    else if (n == 0)
      break;
    else if (errno != EINTR)
      read_error = errno;
  }
  close(fd);
  if (read_error != 0) {
    g_free(buffer);
    return failure(lacks_resources(read_error) ? ConfigStatus::kTemporary
                                               : ConfigStatus::kUnreadable,
                   g_strdup_printf("unable to read %s: %s", path, g_strerror(read_error)));
  }
  if (length > kMaxSettingsFileSize) {
    g_free(buffer);
    return failure(ConfigStatus::kTooLarge,
                   g_strdup_printf("%s is more than %" G_GSIZE_FORMAT
                                   " bytes, larger than the bound of %" G_GSIZE_FORMAT " bytes",
                                   path, kMaxSettingsFileSize, kMaxSettingsFileSize));
  }

  json_error_t error;
  result.document.reset(json_loadb(buffer, length, JSON_DECODE_ANY, &error));
  g_free(buffer);
  if (!result.document) {
    if (json_error_code(&error) == json_error_out_of_memory)
      return failure(ConfigStatus::kTemporary,
                     g_strdup_printf("out of memory reading %s", path));
    return failure(ConfigStatus::kUnparsable, load_error_text(error));
  }
  result.status = ConfigStatus::kOk;
  result.identity = st;
  return result;
}

/* ---- symbolic links on a path ----------------------------------------- */

void path_resolution_clear(PathResolution *resolution) noexcept {
  if (resolution->links)
    g_ptr_array_unref(resolution->links);
  resolution->links = nullptr;
  g_free(resolution->target);
  resolution->target = nullptr;
}

/* Walks the path component by component as the kernel would, recording
 * every link met (under its own parent, itself resolved) and the file the
 * path leads to. Components that do not exist are taken as they stand. */
PathResolution resolve_path(const gchar *path) noexcept {
  PathResolution resolution;
  resolution.links = g_ptr_array_new_with_free_func(g_free);

  GQueue pending = G_QUEUE_INIT;
  if (!g_path_is_absolute(path)) {
    GCharPtr cwd(g_get_current_dir());
    push_front_components(&pending, path);
    push_front_components(&pending, cwd.get());
  } else {
    push_front_components(&pending, path);
  }

  gchar *current = g_strdup("/");
  int links_followed = 0;
  bool missing = false;
  while (gchar *component = static_cast<gchar *>(g_queue_pop_head(&pending))) {
    if (strcmp(component, "..") == 0) {
      gchar *up = parent_of(current);
      g_free(current);
      current = up;
      g_free(component);
      continue;
    }
    gchar *candidate = join(current, component);
    g_free(component);
    struct stat st;
    if (!missing) {
      /* Past a missing component nothing more can be a link. */
      if (lstat(candidate, &st) != 0) {
        missing = true;
      } else if (S_ISLNK(st.st_mode) && links_followed < kMaxLinks) {
        GCharPtr target(g_file_read_link(candidate, nullptr));
        if (target) {
          links_followed++;
          g_ptr_array_add(resolution.links, candidate);
          push_front_components(&pending, target.get());
          if (g_path_is_absolute(target.get())) {
            g_free(current);
            current = g_strdup("/");
          }
          continue;
        }
      }
    }
    g_free(current);
    current = candidate;
  }
  resolution.target = current;
  return resolution;
}

bool path_resolution_equal(const PathResolution &a, const PathResolution &b) noexcept {
  if (g_strcmp0(a.target, b.target) != 0)
    return false;
  const guint na = a.links ? a.links->len : 0;
  const guint nb = b.links ? b.links->len : 0;
  if (na != nb)
    return false;
  for (guint i = 0; i < na; ++i)
    if (strcmp(static_cast<const gchar *>(g_ptr_array_index(a.links, i)),
               static_cast<const gchar *>(g_ptr_array_index(b.links, i))) != 0)
      return false;
  return true;
}

gchar *resolve_parent(const gchar *path) noexcept {
  GCharPtr base(g_path_get_basename(path));
  GCharPtr dir(g_path_get_dirname(path));
  PathResolution parent = resolve_path(dir.get());
  gchar *entry = join(parent.target, base.get());
  path_resolution_clear(&parent);
  return entry;
}

/* ---- the watch of the links and their target --------------------------- */

namespace {

enum class NodeRole { kLink, kTarget };

struct WatchNode {
  LinkWatch *owner;
  NodeRole role;
  GFile *file;
  GFileMonitor *monitor;
  gulong handler_id;
};

} // namespace

struct LinkWatch {
  GFile *path_file;
  FileChangedFunc handler;
  gpointer user_data;
  PathResolution resolution;
  GPtrArray *nodes; /* WatchNode */
};

namespace {

bool same_file(GFile *a, GFile *b) noexcept { return a && b && g_file_equal(a, b); }

/* Events on a link or on the target, told to the handler as events on the
 * watched path: a link switched is a file put at the path, a link removed
 * is the file removed, and the target's own events are the path's. */
void on_node_changed(GFileMonitor *monitor, GFile *file, GFile *other_file,
                     GFileMonitorEvent event, gpointer user_data) noexcept {
  auto *node = static_cast<WatchNode *>(user_data);
  LinkWatch *watch = node->owner;
  GFile *path = watch->path_file;
  const bool away = same_file(file, node->file);
  const bool onto = same_file(other_file, node->file);

  if (node->role == NodeRole::kTarget) {
    switch (event) {
    case G_FILE_MONITOR_EVENT_RENAMED:
      if (onto)
        watch->handler(monitor, file, path, event, watch->user_data);
      else
        watch->handler(monitor, path, other_file, event, watch->user_data);
      return;
    default:
      watch->handler(monitor, path, other_file, event, watch->user_data);
      return;
    }
  }

  switch (event) {
  case G_FILE_MONITOR_EVENT_CREATED:
  case G_FILE_MONITOR_EVENT_MOVED_IN:
    watch->handler(monitor, node->file, path, G_FILE_MONITOR_EVENT_RENAMED, watch->user_data);
    return;
  case G_FILE_MONITOR_EVENT_RENAMED:
    if (onto)
      watch->handler(monitor, file, path, G_FILE_MONITOR_EVENT_RENAMED, watch->user_data);
    else if (away)
      watch->handler(monitor, path, nullptr, G_FILE_MONITOR_EVENT_DELETED, watch->user_data);
    return;
  case G_FILE_MONITOR_EVENT_DELETED:
  case G_FILE_MONITOR_EVENT_MOVED_OUT:
    watch->handler(monitor, path, nullptr, G_FILE_MONITOR_EVENT_DELETED, watch->user_data);
    return;
  case G_FILE_MONITOR_EVENT_PRE_UNMOUNT:
  case G_FILE_MONITOR_EVENT_UNMOUNTED:
    watch->handler(monitor, path, nullptr, event, watch->user_data);
    return;
  default:
    /* A link is never written to; its attributes say nothing. */
    return;
  }
}

void free_node(gpointer data) noexcept {
  auto *node = static_cast<WatchNode *>(data);
  if (node->monitor) {
    g_signal_handler_disconnect(node->monitor, node->handler_id);
    g_file_monitor_cancel(node->monitor);
    g_object_unref(node->monitor);
  }
  g_object_unref(node->file);
  g_free(node);
}

bool add_node(LinkWatch *watch, const gchar *node_path, NodeRole role) noexcept {
  GFile *file = g_file_new_for_path(node_path);
  if (g_file_equal(file, watch->path_file)) {
    /* The path itself: its own monitor sees it. */
    g_object_unref(file);
    return true;
  }
  for (guint i = 0; i < watch->nodes->len; ++i) {
    if (g_file_equal(static_cast<WatchNode *>(g_ptr_array_index(watch->nodes, i))->file, file)) {
      g_object_unref(file);
      return true;
    }
  }
  GFileMonitor *monitor =
      g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  if (!monitor) {
    g_object_unref(file);
    return false;
  }
  auto *node = g_new0(WatchNode, 1);
  node->owner = watch;
  node->role = role;
  node->file = file;
  node->monitor = monitor;
  node->handler_id = g_signal_connect(monitor, "changed", G_CALLBACK(on_node_changed), node);
  g_ptr_array_add(watch->nodes, node);
  return true;
}

} // namespace

LinkWatch *link_watch_new(const gchar *path, FileChangedFunc handler, gpointer user_data,
                          bool *ret_failed) noexcept {
  *ret_failed = false;
  PathResolution resolution = resolve_path(path);
  if (resolution.links->len == 0) {
    path_resolution_clear(&resolution);
    return nullptr;
  }
  auto *watch = g_new0(LinkWatch, 1);
  watch->path_file = g_file_new_for_path(path);
  watch->handler = handler;
  watch->user_data = user_data;
  watch->resolution = resolution;
  watch->nodes = g_ptr_array_new_with_free_func(free_node);
  bool ok = true;
  for (guint i = 0; ok && i < resolution.links->len; ++i)
    ok = add_node(watch, static_cast<const gchar *>(g_ptr_array_index(resolution.links, i)),
                  NodeRole::kLink);
  if (ok)
    ok = add_node(watch, resolution.target, NodeRole::kTarget);
  if (!ok) {
    link_watch_free(watch);
    *ret_failed = true;
    return nullptr;
  }
  return watch;
}

void link_watch_free(LinkWatch *watch) noexcept {
  if (!watch)
    return;
  g_ptr_array_unref(watch->nodes);
  path_resolution_clear(&watch->resolution);
  g_object_unref(watch->path_file);
  g_free(watch);
}

bool link_watch_is_current(const LinkWatch *watch, const gchar *path) noexcept {
  PathResolution now = resolve_path(path);
  const bool current = watch ? path_resolution_equal(watch->resolution, now)
                             : now.links->len == 0;
  path_resolution_clear(&now);
  return current;
}

} // namespace tb
