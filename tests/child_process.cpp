/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child_process.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <csignal>

namespace tbtest {

namespace {

// Runs a child with both output streams piped, waits on a private main loop and turns the outcome
// into a ChildResult. run_child() keeps one Wait on its stack and hands it to both callbacks, so
// neither may fire after it returns. communicated() stores the output and ends the loop, while
// deadline_passed() only kills the child.
struct Wait {
  GMainLoop *loop;
  GSubprocess *process;
  GBytes *out = nullptr;
  GBytes *err = nullptr;
  GError *error = nullptr;
  bool finished = false;
  bool timed_out = false;
};

void communicated(GObject *source, GAsyncResult *result, gpointer data) {
  auto *wait = static_cast<Wait *>(data);
  (void)g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &wait->out,
                                             &wait->err, &wait->error);
  wait->finished = true;
  g_main_loop_quit(wait->loop);
}

gboolean deadline_passed(gpointer data) {
  auto *wait = static_cast<Wait *>(data);
  wait->timed_out = true;
  // The loop is not quit here: once the pipes close, the pending read completes and communicated()
  // ends it, so output written before the kill is kept.
  g_subprocess_force_exit(wait->process);
  return G_SOURCE_REMOVE;
}

} // namespace

std::string ChildResult::describe() const {
  // The timeout is tested first, because a child killed for it would otherwise read as "signal 9".
  std::string how = timed_out ? "timed out" :
                    exited    ? "exit " + std::to_string(exit_code) :
                                "signal " + std::to_string(term_signal);
  return how + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

ChildResult run_child(const std::vector<std::string> &argv, const EnvChanges &env,
                      int timeout_ms) {
  ChildResult result;
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto &change : env) {
    if (change.second)
      g_subprocess_launcher_setenv(launcher, change.first.c_str(), change.second->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, change.first.c_str());
  }
  std::vector<const gchar *> args;
  for (const std::string &a : argv)
    args.push_back(a.c_str());
  // spawnv needs a null-terminated array; the pointers borrow from argv, which outlives the call.
  args.push_back(nullptr);

  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
  g_object_unref(launcher);
  if (!process) {
    result.err = error->message;
    g_error_free(error);
    return result;
  }

  /* A private context, so that the caller's main loop is not dispatched. */
  GMainContext *context = g_main_context_new();
  // The asynchronous call delivers its callback to the context that is the thread default when it
  // starts, so this must come before it.
  g_main_context_push_thread_default(context);
  Wait wait{g_main_loop_new(context, FALSE), process};
  g_subprocess_communicate_async(process, nullptr, nullptr, communicated, &wait);
  GSource *timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(timer, deadline_passed, &wait, nullptr);
  g_source_attach(timer, context);
  if (!wait.finished)
    g_main_loop_run(wait.loop);
  // Detaches the timer if it has not fired, so it cannot reach wait later.
  g_source_destroy(timer);
  g_source_unref(timer);
  (void)g_subprocess_wait(process, nullptr, nullptr);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  for (auto [bytes, text] : {std::pair{wait.out, &result.out}, std::pair{wait.err, &result.err}}) {
    if (!bytes)
      continue;
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    // An empty GBytes may hand back null data with size 0.
    text->assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (wait.error)
    result.err += std::string("\n[communicate: ") + wait.error->message + "]";
  if (wait.error)
    g_error_free(wait.error);
  result.timed_out = wait.timed_out;
  // Only valid once the child has been waited for. A signalled child keeps exited false and
  // exit_code -1.
  if (g_subprocess_get_if_exited(process)) {
    result.exited = true;
    result.exit_code = g_subprocess_get_exit_status(process);
  } else if (g_subprocess_get_if_signaled(process)) {
    result.term_signal = g_subprocess_get_term_sig(process);
  }
  g_object_unref(process);
  return result;
}

} // namespace tbtest
