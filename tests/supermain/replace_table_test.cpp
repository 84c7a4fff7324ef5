/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The administrator's table: every way of changing a running service's
 * settings file and the defaults file, done with the real tools (cp, mv,
 * install, sed, rsync, vim, nano, git, ln, touch, chmod, truncate, rm) or,
 * for an editor that is not installed here, with the system calls it makes,
 * each row ten times over, checking what the service then holds or how it
 * ended. Rows run side by side, each in a tree of its own. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "env.h"
#include "files.h"
#include "json.h"

namespace {

using tbtest::Child;
using tbtest::ChildOptions;
using tbtest::Clock;
using tbtest::compact;
using tbtest::count;
using tbtest::read_file;
using std::chrono::milliseconds;

// Shadows the helper of the same name, which is why no using declaration brings that one in; its
// result is reduced to success or failure and any message is dropped.
bool write_file(const std::string &path, const std::string &text) {
  return static_cast<bool>(tbtest::write_file(path, text));
}

void remove_tree(const std::string &path) {
  struct stat st;
  // lstat looks at the name itself, so a link is unlinked and whatever it points to stays. A name
  // that does not exist is left alone without an error.
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode))
    (void)Child::run({"rm", "-rf", path});
  else
    (void)unlink(path.c_str());
}

bool have_program(const char *name) {
  gchar *path = g_find_program_in_path(name);
  const bool found = path != nullptr;
  // The path found is allocated for the caller, and g_free accepts the null of a program that was
  // not found.
  g_free(path);
  return found;
}

// The file that a job changes. The other one stays a plain file with its serial 0 content for the
// life of the fixture.
enum class Target { kSettings, kDefaults };
enum class Layout {
  kPlain,    /* the file itself at the path */
  kFileLink, /* the path is a link to real/NAME */
  kDataDir,  /* NAME -> ..data/NAME, ..data -> ..vN: how container platforms publish */
};
enum class Outcome {
  kApplied, /* the service runs on the new settings */
  kKept,    /* the service runs on, on the settings it had */
  kExit0,   /* stopped for good: the file is gone */
  kExit1,   /* refused: a configuration error */
  kExit75,  /* started again: systemd restarts it on the new file */
};

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an outcome is added.
const char *outcome_name(Outcome o) {
  switch (o) {
  case Outcome::kApplied:
    return "applied";
  case Outcome::kKept:
    return "kept";
  case Outcome::kExit0:
    return "exit 0";
  case Outcome::kExit1:
    return "exit 1";
  case Outcome::kExit75:
    return "exit 75";
  }
  return "?";
}

/* One row's files: the settings in conf/, the defaults in defaults/, each
 * in a directory of its own so that a change to one is no event for the
 * other's monitor; staging/ for new files on the same file system. */
class Fixture {
public:
  // The temporary tree and the generation counter have initializers in the class, so both are
  // ready before this body makes directories and calls build().
  Fixture(const std::string &row, Target target, Layout layout)
      : row_(row), target_(target), layout_(layout) {
    conf_ = tree_.mkdir("conf");
    defaults_dir_ = tree_.mkdir("defaults");
    staging_ = tree_.mkdir("staging");
    status_ = tree_.mkdir("status");
    settings_ = conf_ + "/settings.json";
    defaults_ = defaults_dir_ + "/defaults.json";
    // Only the changed file gets the row's layout. At most one of these two calls therefore
    // advances the generation counter, and the ..vN numbers belong to a single directory.
    build(settings_, target == Target::kSettings ? layout : Layout::kPlain, content(Target::kSettings, 0));
    build(defaults_, target == Target::kDefaults ? layout : Layout::kPlain, content(Target::kDefaults, 0));
  }

  // The file the row changes, which is the settings file only for that target; settings() is the
  // one handed to the service in either case.
  const std::string &path() const { return target_ == Target::kSettings ? settings_ : defaults_; }
  std::string dir() const { return target_ == Target::kSettings ? conf_ : defaults_dir_; }
  const std::string &settings() const { return settings_; }
  const std::string &staging() const { return staging_; }
  const tbtest::TempDir &tree() const { return tree_; }
  Target target() const { return target_; }
  Layout layout() const { return layout_; }
  int generation() const { return generation_; }

  /* The content of the changed file for a repetition; a "Serial" member
   * makes each one new (and gives sed something to change). */
  std::string content(int serial) const { return content(target_, serial); }
  // The text is one line with no newline at its end, and "Serial" is followed by a colon, one
  // space and digits: the sed row matches exactly that, and the nano row cuts and types a single
  // line. The row's name goes in unescaped, so a name with a double quote or a backslash would
  // give invalid JSON.
  std::string content(Target which, int serial) const {
    if (which == Target::kSettings)
      return "{\"Row\": \"" + row_ + "\", \"Serial\": " + std::to_string(serial) + "}";
    return "{\"Serial\": " + std::to_string(serial) +
           ", \"shared\": {}, \"services\": {\"netsend\": {\"profiles\": {}, \"defaults\": {}}, "
           "\"netrecv\": {\"profiles\": {}, \"defaults\": {}}, "
           "\"netclock\": {\"defaults\": {\"Type\": \"gstnet\"}}}}";
  }

  // Each call overwrites the file of that name in staging/, so a change that needs two texts at
  // once has to give them different names. The directory is not the one being changed, so staging
  // a text is not itself a change beside the watched file.
  std::string stage(const std::string &text, const std::string &name = "new.json") const {
    const std::string p = staging_ + "/" + name;
    write_file(p, text);
    return p;
  }

  /* Puts the changed file back in its layout with valid content after a
   * row left it gone, empty, or something else than a file. */
  void restore(int serial) {
    struct stat st;
    // stat follows links, so both link layouts pass when their target is a regular file. The type
    // is tested before reading because reading a FIFO that has no writer would block.
    if (stat(path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      json_error_t error;
      json_t *doc = json_loads(read_file(path()).c_str(), JSON_DECODE_ANY, &error);
      // A failed parse leaves null, which json_decref accepts. After this the pointer is only
      // compared with null, not followed; an empty file gives null and goes on to be rebuilt.
      json_decref(doc);
      if (doc)
        return;
    }
    // A directory or a FIFO may be at the path, and symlink() in build() does not replace an
    // existing name, so the name is freed first.
    remove_tree(path());
    if (layout_ == Layout::kPlain) {
      write_file(path(), content(serial));
    } else {
      build(path(), layout_, content(serial));
    }
  }

  /* For the ..data layout: a new directory holding the file, switched to. */
  std::string new_generation_dir() {
    // Only counts and names; the caller makes the directory. The constructor has already used
    // ..v1, so the first call gives ..v2.
    generation_++;
    return dir() + "/..v" + std::to_string(generation_);
  }

  // Every path handed to the service lies in this fixture's own tree, the GStreamer registry and
  // HOME included, so services running side by side do not share files.
  ChildOptions service_options() const {
    ChildOptions options;
    options.env = {{"TAMBERLO_DEFAULTS_FILE", defaults_}, {"STATUS_DIR", status_},
                   {"TAMBERLO_GSTDEBUG_FILE", tree_.file("gstdebug")},
                   {"GST_REGISTRY", tree_.file("registry.bin")}, {"HOME", tree_.path()},
                   {"TB_TEST_APPLY", "true"}, {"GST_DEBUG", "tbtestsvc:5"}};
    return options;
  }

private:
  // Creates the file at p and the links that lead to it. The link targets are relative to the
  // directory of p. Results of mkdir are ignored because the directory may be left from an earlier
  // build.
  void build(const std::string &p, Layout layout, const std::string &text) {
    const std::string d = p.substr(0, p.rfind('/'));
    const std::string name = p.substr(p.rfind('/') + 1);
    switch (layout) {
    case Layout::kPlain:
      write_file(p, text);
      break;
    case Layout::kFileLink:
      (void)mkdir((d + "/real").c_str(), 0755);
      write_file(d + "/real/" + name, text);
      (void)symlink(("real/" + name).c_str(), p.c_str());
      break;
    case Layout::kDataDir: {
      // The first build for conf/settings.json gives conf/..v1/settings.json, the link conf/..data
      // to ..v1, and the link conf/settings.json to ..data/settings.json. A later switch then has
      // to replace only ..data.
      const std::string gen = "..v" + std::to_string(++generation_);
      (void)mkdir((d + "/" + gen).c_str(), 0755);
      write_file(d + "/" + gen + "/" + name, text);
      // symlink() fails on an existing name, so an old ..data would go on pointing to the previous
      // generation. Only the link is removed, not the directory behind it.
      remove_tree(d + "/..data");
      (void)symlink(gen.c_str(), (d + "/..data").c_str());
      (void)symlink(("..data/" + name).c_str(), p.c_str());
      break;
    }
    }
  }

  std::string row_;
  Target target_;
  Layout layout_;
  tbtest::TempDir tree_{"table"};
  std::string conf_, defaults_dir_, staging_, status_, settings_, defaults_;
  // The number of the newest ..vN directory; it stays 0 in the other layouts.
  int generation_ = 0;
};

/* Performs one change with the text given; returns what went wrong. */
using Change = std::function<std::string(Fixture &, const std::string &text, int serial)>;

// One way of changing a file, used for two jobs: settings and defaults are the outcomes expected
// when the change is made to that file. prepare runs once per job, before the service is first
// started.
struct Row {
  const char *name;
  const char *tool; /* the program the row needs, or null */
  Layout layout;
  Change change;
  Outcome settings;
  Outcome defaults;
  int cost; /* rough seconds for ten repetitions: the longest rows start first */
  std::function<std::string(Fixture &)> prepare = nullptr;
};

// Runs a program directly, without a shell, so paths need no quoting. An empty string means exit
// code 0; another code, or an end that was not a normal exit, gives a message with the command
// line.
std::string command(const std::vector<std::string> &argv, const tbtest::Env &env = {}) {
  ChildOptions options;
  options.env = env;
  const tbtest::ChildResult r = Child::run(argv, options);
  if (!r.exited || r.exit_code != 0) {
    std::string text;
    for (const auto &a : argv)
      text += a + " ";
    return "command failed: " + text + r.describe();
  }
  return "";
}

std::string sh(const std::string &script, const std::vector<std::string> &args) {
  // The second "sh" becomes $0 of the script, so the first element of args is $1. Passing paths
  // this way keeps them out of the script text.
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return command(argv);
}

std::string vim_save(const Fixture &f, const std::string &text, const std::string &options) {
  // Vim reads the staged file into its buffer and saves with :wq, so the options given decide how
  // the file on disk is replaced. -u NONE and -i NONE keep out the user's vimrc and viminfo. The
  // staged path stands in single quotes in a Vim expression and must not contain one.
  const std::string staged = f.stage(text);
  /* backupskip is cleared: its default skips /tmp, where these trees are,
   * and an administrator's /etc gets its backups. */
  return command({"vim", "-u", "NONE", "-i", "NONE", "-N", "-es", "-c", "set backupskip=", "-c",
                  "set " + options, "-c", "%d", "-c", "call setline(1, readfile('" + staged + "'))",
                  "-c", "wq", f.path()},
                 {{"HOME", f.tree().path()}});
}

std::string nano_save(const Fixture &f, const std::string &text, const std::vector<std::string> &options) {
  // -I makes nano ignore its nanorc files, so only the options passed in decide how it saves. The
  // control bytes sent below are Ctrl-K to cut the line, Ctrl-O to write out and Ctrl-X to leave,
  // each sent once the text paired with it has appeared.
  std::vector<std::string> argv = {"nano", "-I"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(f.path());
  /* The file is one line: cut it, type the new one, write out, leave. */
  const auto saved = tbtest::run_on_terminal(
      argv, {{"Exit", "\x0b" + text + "\x0f"}, {"File Name to Write", "\r"}, {"Wrote", "\x18"}},
      {{"HOME", f.tree().path()}});
  return saved ? "" : std::string("nano: ") + saved.message();
}

/* Emacs's first save of a file in a session, as its system calls go: a
 * lock link beside the file, the file renamed to its backup, a new file
 * written and flushed, the old mode put on it, the lock removed. */
std::string emacs_save(const Fixture &f, const std::string &text) {
  const std::string p = f.path();
  const std::string d = p.substr(0, p.rfind('/'));
  // For conf/settings.json this is conf/.#settings.json. The link points to no existing file and
  // comes and goes in the same directory as the settings, so the service sees events for a name
  // that is not its own.
  const std::string lock = d + "/.#" + p.substr(p.rfind('/') + 1);
  struct stat st;
  // The mode has to be read before the rename, while the old file is still at the path.
  if (stat(p.c_str(), &st) != 0)
    return "no file to save over";
  if (symlink(("root@localhost." + std::to_string(getpid()) + ":1700000000").c_str(), lock.c_str()) != 0)
    return std::string("lock: ") + strerror(errno);
  // From here until the open below nothing exists at the path. The table still expects a change
  // and not a deletion, so this gap must not be taken for the end of the file.
  if (rename(p.c_str(), (p + "~").c_str()) != 0)
    return std::string("backup: ") + strerror(errno);
  // 0666 with the bits of 022 cleared is 0644; the file's earlier mode is put back only after the
  // content is written.
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 & ~022);
  if (fd < 0)
    return std::string("create: ") + strerror(errno);
  // A short write counts as a failure, and fsync runs only after a complete one.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(fd) == 0;
  close(fd);
  // The mask drops the file type bits of st_mode and keeps the permission bits. The chmod is one
  // more event on a file whose content is already complete.
  if (!written || chmod(p.c_str(), st.st_mode & 07777) != 0)
    return "write failed";
  unlink(lock.c_str());
  return "";
}

std::string cross_fs_move(Fixture &f, const std::string &text) {
  // rename() cannot cross file systems, so mv has to copy the data and then delete its source.
  // That is the behaviour this row is after.
  const std::string other = tbtest::other_file_system(f.tree().path());
  if (!other.empty()) {
    // The directory is outside the fixture's tree and shared by the jobs. The process number and
    // the fixture's address keep the names apart, since fixtures alive at the same time have
    // different addresses.
    const std::string staged = other + "/tbtest-table-" + std::to_string(getpid()) + "-" +
                               std::to_string(reinterpret_cast<uintptr_t>(&f));
    write_file(staged, text);
    return command({"mv", staged, f.path()});
  }
  /* A tmpfs in a private mount namespace is another file system. */
  const std::string mnt = f.tree().file("mnt");
  (void)mkdir(mnt.c_str(), 0755);
  // The mount exists only in the namespace that unshare makes and goes away with the shell, so
  // nothing has to be unmounted. Mounting needs root, so the test leaves this row out for other
  // users when there is no second file system.
  return command({"unshare", "-m", "sh", "-c",
                  "mount -t tmpfs tmpfs \"$1\" && cp \"$2\" \"$1/new.json\" && "
                  "mv \"$1/new.json\" \"$3\"",
                  "sh", mnt, f.stage(text), f.path()});
}

/* Repetitions of every row; the git row commits one version for each. */
int table_repetitions = 10;

// Builds the history before the service starts: with 3 repetitions it commits serials 0 to 3 and
// tags them s0 to s3, then checks out s0. Repetition 2 later only has to check out s2.
std::string git_prepare(Fixture &f) {
  const std::string d = f.dir();
  const std::string name = f.path().substr(f.path().rfind('/') + 1);
  // The system's and the user's git configuration are kept out, so the identity a commit needs is
  // given with -c instead.
  const tbtest::Env env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", f.tree().path()}};
  const std::vector<std::string> git = {"git", "-C", d, "-c", "user.name=admin", "-c",
                                        "user.email=admin@example.org"};
  auto g = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), args.begin(), args.end());
    return command(argv, env);
  };
  std::string err = g({"init", "-q"});
  // Serial 0 is the state the service starts on and each repetition needs a tag of its own, hence
  // one commit more than there are repetitions. The first error ends the loop.
  for (int serial = 0; err.empty() && serial <= table_repetitions; ++serial) {
    write_file(f.path(), f.content(serial));
    err = g({"add", name});
    if (err.empty())
      err = g({"commit", "-q", "-m", "serial " + std::to_string(serial)});
    if (err.empty())
      err = g({"tag", "s" + std::to_string(serial)});
  }
  if (err.empty())
    err = g({"checkout", "-q", "s0"});
  return err;
}

// In each row the outcome for the settings comes before the one for the defaults. New valid
// settings are applied while the service runs, but new defaults make it exit with 75 to be started
// again. Removing the settings usually gives exit 0, removing the defaults exit 1.
std::vector<Row> table() {
  using R = Fixture;
  const Outcome A = Outcome::kApplied, K = Outcome::kKept, E0 = Outcome::kExit0,
                E1 = Outcome::kExit1, E75 = Outcome::kExit75;
  return {
      {"cat > (written in place)", "cat", Layout::kPlain,
       [](R &f, const std::string &t, int) { return sh("cat \"$1\" > \"$2\"", {f.stage(t), f.path()}); },
       A, E75, 3},
      {"two in-place writes back to back", nullptr, Layout::kPlain,
       [](R &f, const std::string &t, int serial) {
         // In repetition 3 the file gets serial 1003 and at once serial 3. The check looks only
         // for the second text, so it does not matter whether the first is also applied, but the
         // service must not stop at it.
         const std::string first = f.stage(f.content(1000 + serial), "first.json");
         return sh("cat \"$1\" > \"$3\"; cat \"$2\" > \"$3\"", {first, f.stage(t), f.path()});
       },
       A, E75, 3},
      {"a slow writer pausing 3 s halfway", nullptr, Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // The first half of a JSON object is not valid JSON, and it lies at the path for three
         // seconds. The redirection covers the whole group, so the file stays open for writing all
         // that time. The service has to wait for the rest and not refuse the half.
         const std::string a = f.stage(t.substr(0, t.size() / 2), "a.json");
         const std::string b = f.stage(t.substr(t.size() / 2), "b.json");
         return sh("{ cat \"$1\"; sleep 3; cat \"$2\"; } > \"$3\"", {a, b, f.path()});
       },
       A, E75, 36},
      {"cp", "cp", Layout::kPlain,
       [](R &f, const std::string &t, int) { return command({"cp", f.stage(t), f.path()}); }, A, E75, 3},
      {"cp --remove-destination", "cp", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // This unlinks the old file and creates another, while plain cp truncates and rewrites
         // the existing one.
         return command({"cp", "--remove-destination", f.stage(t), f.path()});
       },
       A, E75, 3},
      {"install -m 0644", "install", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         return command({"install", "-m", "0644", f.stage(t), f.path()});
       },
       A, E75, 3},
      {"mv within the directory", "mv", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // The new file is first written in the watched directory itself, so the service sees it
         // appear under another name before the rename brings it to the path.
         const std::string tmp = f.dir() + "/.new.json";
         write_file(tmp, t);
         return command({"mv", tmp, f.path()});
       },
       A, E75, 4},
      {"mv away, renamed in its directory", "mv", Layout::kPlain,
       [](R &f, const std::string &, int) { return command({"mv", f.path(), f.path() + ".bak"}); },
       E0, E1, 8},
      {"mv away, to another directory", "mv", Layout::kPlain,
       [](R &f, const std::string &, int) { return command({"mv", f.path(), f.staging()}); }, E75, E1,
       8},
      {"mv from another directory", "mv", Layout::kPlain,
       [](R &f, const std::string &t, int) { return command({"mv", f.stage(t), f.path()}); }, A, E75, 3},
      {"mv from another file system", "mv", Layout::kPlain,
       [](R &f, const std::string &t, int) { return cross_fs_move(f, t); }, A, E75, 3},
      {"sed -i", "sed", Layout::kPlain,
       [](R &f, const std::string &, int serial) {
         // The text argument is not used: the edit has to arrive at the same document by itself.
         // It does, because the contents of two repetitions differ only in the serial.
         return command({"sed", "-i", "-e",
                         "s/\"Serial\": [0-9]*/\"Serial\": " + std::to_string(serial) + "/", f.path()});
       },
       A, E75, 3},
      {"rsync", "rsync", Layout::kPlain,
       [](R &f, const std::string &t, int) { return command({"rsync", "-I", f.stage(t), f.path()}); },
       A, E75, 4},
      {"rsync --inplace", "rsync", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // Without -I rsync skips a file whose size and time both match, and serials 1 and 2 give
         // files of equal size. --inplace writes into the existing file instead of renaming a
         // temporary one over it.
         return command({"rsync", "-I", "--inplace", f.stage(t), f.path()});
       },
       A, E75, 4},
      {"vim, backupcopy=yes, backup kept", "vim", Layout::kPlain,
       [](R &f, const std::string &t, int) { return vim_save(f, t, "backupcopy=yes backup"); }, A, E75, 5},
      {"vim, backupcopy=no, backup kept", "vim", Layout::kPlain,
       [](R &f, const std::string &t, int) { return vim_save(f, t, "backupcopy=no backup"); }, A, E75, 5},
      {"vim, backupcopy=no, backup removed after writing", "vim", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // The backup exists only while Vim writes, so the directory also sees it deleted after
         // the new file is complete.
         return vim_save(f, t, "backupcopy=no nobackup writebackup");
       },
       A, E75, 5},
      {"vim, no backup at all", "vim", Layout::kPlain,
       [](R &f, const std::string &t, int) { return vim_save(f, t, "nobackup nowritebackup"); }, A, E75, 5},
      {"nano", "nano", Layout::kPlain,
       [](R &f, const std::string &t, int) { return nano_save(f, t, {}); }, A, E75, 6},
      {"nano --backup", "nano", Layout::kPlain,
       [](R &f, const std::string &t, int) { return nano_save(f, t, {"--backup"}); }, A, E75, 6},
      {"an emacs-style save (backup by rename, new file)", nullptr, Layout::kPlain,
       [](R &f, const std::string &t, int) { return emacs_save(f, t); }, A, E75, 3},
      {"ln -sfn switch of a ..data directory", "ln", Layout::kDataDir,
       [](R &f, const std::string &t, int) {
         // Taken before new_generation_dir() advances the counter. In the first repetition old is
         // 1 and the new directory is ..v2.
         const int old = f.generation();
         const std::string gen = f.new_generation_dir();
         (void)mkdir(gen.c_str(), 0755);
         const std::string name = f.path().substr(f.path().rfind('/') + 1);
         // The file is complete before ..data is switched, so the link does not lead to a missing
         // or partial file. The old directory is removed only after the switch.
         write_file(gen + "/" + name, t);
         // -n makes ln treat the existing ..data as a plain name; otherwise it would follow the
         // link and put the new one inside the old directory.
         std::string err = command({"ln", "-sfn", gen.substr(gen.rfind('/') + 1), f.dir() + "/..data"});
         if (err.empty())
           err = command({"rm", "-rf", f.dir() + "/..v" + std::to_string(old)});
         return err;
       },
       A, E75, 3},
      {"rewrite of a symlink's target", "cat", Layout::kFileLink,
       [](R &f, const std::string &t, int) {
         // The link at the path is not touched; the write happens in real/, a different directory
         // from the one that holds the link.
         const std::string name = f.path().substr(f.path().rfind('/') + 1);
         return sh("cat \"$1\" > \"$2\"", {f.stage(t), f.dir() + "/real/" + name});
       },
       A, E75, 3},
      {"git checkout in a configuration repository", "git", Layout::kPlain,
       [](R &f, const std::string &, int serial) {
         // restore() leaves a valid file alone, so on a restart the working tree stays as git left
         // it and the next checkout finds no local change.
         return command({"git", "-C", f.dir(), "checkout", "-q", "s" + std::to_string(serial)},
                        {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", f.tree().path()}});
       },
       A, E75, 4, git_prepare},
      {"touch", "touch", Layout::kPlain,
       [](R &f, const std::string &, int) { return command({"touch", f.path()}); }, K, K, 10},
      {"chmod", "chmod", Layout::kPlain,
       [](R &f, const std::string &, int serial) {
         // The two modes alternate, 0640 in repetition 1 and 0644 in repetition 2, so successive
         // repetitions really change the mode.
         return command({"chmod", serial % 2 ? "0640" : "0644", f.path()});
       },
       K, K, 10},
      {"truncate -s 0", "truncate", Layout::kPlain,
       [](R &f, const std::string &, int) { return command({"truncate", "-s", "0", f.path()}); }, E1,
       E75, 25},
      {"rm", "rm", Layout::kPlain,
       [](R &f, const std::string &, int) { return command({"rm", f.path()}); }, E0, E1, 8},
      {"rm, then a new file 1 s later", "rm", Layout::kPlain,
       [](R &f, const std::string &t, int) {
         // The outcomes are those of a plain rm: the new file comes after the grace period is
         // over. By the next repetition it is valid, so the service is started again on it.
         return sh("rm \"$1\" && sleep 1 && cat \"$2\" > \"$1\"", {f.path(), f.stage(t)});
       },
       E0, E1, 14},
      {"a FIFO moved onto the path", "mkfifo", Layout::kPlain,
       [](R &f, const std::string &, int) {
         // The FIFO is made in the same directory, so the mv is a single rename over the old file.
         const std::string fifo = f.dir() + "/fifo";
         return sh("mkfifo \"$1\" && mv \"$1\" \"$2\"", {fifo, f.path()});
       },
       E1, E75, 4},
      {"a directory at the path (rm, mkdir)", "mkdir", Layout::kPlain,
       [](R &f, const std::string &, int) { return sh("rm \"$1\" && mkdir \"$1\"", {f.path()}); }, E1,
       E75, 4},
  };
}

// The row pointer leads into the test's table, which must outlive the jobs and not be resized.
struct Job {
  const Row *row;
  Target target;
};

struct JobResult {
  std::string name;
  std::vector<std::string> failures;
  double seconds = 0;
  // Written by the one worker that has the job. It counts the repetitions whose change was carried
  // out, so a job that stopped early shows a smaller number.
  int repetitions = 0;
};

/* Starts the service and waits for its first idle re-read. */
std::string start_service(std::unique_ptr<Child> &service, const Fixture &f) {
  // Replacing the Child drops the previous one with its output, so the counts of log lines start
  // from zero for each run of the service.
  service = std::make_unique<Child>();
  if (auto started = service->start({tbtest::env_or_empty("TB_TEST_SERVICE"), f.settings()},
                                    f.service_options());
      !started)
    return started.message();
  // A change made before this point could be read as part of the start and would then not show up
  // as a change at run time.
  if (!service->wait_until([&] { return count(service->output(), "No difference in json files") > 0; },
                           20000))
    return "the service did not come up:\n" + service->describe();
  return "";
}

std::string tail(const Child &service) {
  const std::string all = service.output();
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

void run_job_body(const Job &job, int repetitions, JobResult *result);

// The timing is kept apart from the body, so the body can return at any failure and the seconds
// are still recorded.
void run_job(const Job &job, int repetitions, JobResult *result) {
  const auto started = Clock::now();
  run_job_body(job, repetitions, result);
  result->seconds = std::chrono::duration<double>(Clock::now() - started).count();
}

void run_job_body(const Job &job, int repetitions, JobResult *result) {
  const Row &row = *job.row;
  const Outcome expected = job.target == Target::kSettings ? row.settings : row.defaults;
  result->name = std::string(job.target == Target::kSettings ? "settings" : "defaults") + ": " +
                 row.name + " -> " + outcome_name(expected);
  Fixture f(row.name, job.target, row.layout);
  if (row.prepare) {
    const std::string err = row.prepare(f);
    if (!err.empty()) {
      result->failures.push_back("prepare: " + err);
      return;
    }
  }
  // Declared after the fixture, so on every return the service object is destroyed before the tree
  // its files are in.
  std::unique_ptr<Child> service;
  std::string held;
  bool running = false;
  for (int serial = 1; serial <= repetitions; ++serial) {
    const std::string where = "repetition " + std::to_string(serial) + ": ";
    if (!running) {
      // Before repetition 2 this puts back serial 1 if the file is gone or unusable, and the
      // change then brings serial 2, so old and new content differ. A file that is still valid is
      // kept as the last change left it.
      f.restore(serial - 1);
      const std::string err = start_service(service, f);
      if (!err.empty()) {
        result->failures.push_back(where + err);
        return;
      }
      // Read from the settings file in either case, since that is what a status shows, even when
      // the job changes the defaults.
      held = compact(read_file(f.settings()));
      running = true;
    }
    const std::string text = f.content(serial);
    const std::string err = row.change(f, text, serial);
    if (!err.empty()) {
      result->failures.push_back(where + err);
      return;
    }
    result->repetitions = serial;

    switch (expected) {
    case Outcome::kApplied: {
      // The line contains the serial, so one match anywhere in the output belongs to this
      // repetition and earlier lines need not be counted.
      const std::string line = "test-service: apply true " + compact(text);
      if (!service->wait_until([&] { return count(service->output(), line) > 0; })) {
        result->failures.push_back(where + "not applied:\n" + tail(*service));
        return;
      }
      held = compact(text);
      break;
    }
    case Outcome::kKept: {
      /* Longer than the grace period: a change taken for a deletion would
       * have ended the service by now. */
      (void)service->wait_until([&] { return service->exited(); }, 800);
      // Counted before the signal, so the wait below ends on the answer to this signal and not on
      // a status printed in an earlier repetition.
      const int before = count(service->output(), "test-service: status ");
      (void)service->signal(SIGUSR2);
      // Three things must hold: a new status arrived, which a service that has ended cannot give;
      // the settings held appear in a status; and nothing has been applied since the service
      // started.
      if (!service->wait_until(
              [&] { return count(service->output(), "test-service: status ") > before; }) ||
          count(service->output(), "test-service: status " + held) < 1 ||
          count(service->output(), "test-service: apply") > 0) {
        result->failures.push_back(where + "not kept (held " + held + "):\n" + tail(*service));
        return;
      }
      break;
    }
    default: {
      // The service has to end by itself here; no signal is sent. Any other exit code fails the
      // job with both numbers and the last output.
      const int want = expected == Outcome::kExit0 ? 0 : expected == Outcome::kExit1 ? 1 : 75;
      const int code = service->wait_exit();
      if (code != want) {
        result->failures.push_back(where + "exit " + std::to_string(code) + ", not " +
                                   std::to_string(want) + ":\n" + tail(*service));
        return;
      }
      // Makes the next repetition restore the file and start a new service.
      running = false;
      break;
    }
    }
  }
  // Reached with a live service only in the applied and kept rows. It must still be running after
  // the last change and exit with 0 on SIGTERM.
  if (running) {
    if (service->exited()) {
      result->failures.push_back("the service ended:\n" + tail(*service));
    } else {
      (void)service->signal(SIGTERM);
      const int code = service->wait_exit();
      if (code != 0)
        result->failures.push_back("SIGTERM gave " + std::to_string(code) + ":\n" + tail(*service));
    }
  }
}

TEST(AdministratorsTable, EveryWayOfReplacingTheSettingsAndTheDefaults) {
  if (g_getenv("TAMBERLO_UNDER_VALGRIND"))
    GTEST_SKIP() << "the services run outside valgrind; nothing of this process to check";
  ASSERT_FALSE(tbtest::env_or_empty("TB_TEST_SERVICE").empty());
  /* Ten repetitions catch the races; a sanitizer build is slower. */
  table_repetitions = tbtest::sanitizer_build() ? 3 : 10;
  // The variable overrides both defaults. Text that is not a number gives 0 from atoi, and that,
  // like a negative value, becomes 1.
  if (g_getenv("TB_TABLE_REPETITIONS"))
    table_repetitions = std::max(1, std::atoi(g_getenv("TB_TABLE_REPETITIONS")));
  // The jobs get this copy while git_prepare reads the global. Both must agree or tags would be
  // missing, so the global is not changed once the threads run.
  const int repetitions = table_repetitions;

  static const std::vector<Row> rows = table();
  std::vector<Job> jobs;
  for (const Row &row : rows) {
    // A row without a tool is not skipped here; it needs only the shell or system calls.
    if (row.tool && !have_program(row.tool)) {
      std::printf("skipped: %s (%s is not installed)\n", row.name, row.tool);
      continue;
    }
    // This text must equal the row's name in table(), or the row would run where it cannot
    // succeed.
    if (std::string(row.name) == "mv from another file system" &&
        tbtest::other_file_system(g_get_tmp_dir()).empty() && geteuid() != 0) {
      std::printf("skipped: %s (no second file system here without root)\n", row.name);
      continue;
    }
    jobs.push_back({&row, Target::kSettings});
    jobs.push_back({&row, Target::kDefaults});
  }
  // With the costs falling, the slow writer's 36 seconds start first and do not hold up the end
  // alone. Rows of equal cost keep the order of the table.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job &a, const Job &b) { return a.row->cost > b.row->cost; });

  // Full size from the start, so each worker writes to its own element without a lock and no
  // element moves.
  std::vector<JobResult> results(jobs.size());
  std::atomic<size_t> next{0};
  // hardware_concurrency() may return 0, which gives 2 workers here; 4 gives 4 and 64 gives 8.
  const unsigned workers =
      std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      // The atomic increment hands each index to one worker. A worker stops when it draws an index
      // past the end.
      for (size_t i = next++; i < jobs.size(); i = next++)
        run_job(jobs[i], repetitions, &results[i]);
    });
  // The results may be read only after all the workers have ended. The expectations on them are
  // therefore made here, on the test's own thread.
  for (auto &t : threads)
    t.join();

  for (const JobResult &r : results) {
    SCOPED_TRACE(r.name);
    std::string text;
    for (const auto &f : r.failures)
      text += f + "\n";
    EXPECT_TRUE(r.failures.empty()) << text;
    // Catches a job that returned early, for example 0 repetitions after a failed prepare.
    EXPECT_EQ(r.repetitions, repetitions);
    std::printf("%-70s %2d x, %5.1f s\n", r.name.c_str(), r.repetitions, r.seconds);
  }
}

} // namespace
