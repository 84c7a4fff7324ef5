/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Captures the lines handed to GStreamer's log functions in this process,
 * as a service's own log function receives them.
 *
 * The contract: while alive, GStreamer's standard-error writer is removed,
 * the categories whose names match the patterns (the library's by
 * default, also those made later) let every level through, and every line
 * within its category's threshold is recorded. On destruction everything
 * it changed is as it was: the log functions, GStreamer's global minimum
 * level, and the thresholds of the categories that existed before;
 * categories made meanwhile get the thresholds GStreamer gives them. */
#ifndef TAMBERLO_TESTS_SUPPORT_LOG_CAPTURE_H
#define TAMBERLO_TESTS_SUPPORT_LOG_CAPTURE_H

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tbtest {

struct LogLine {
  GstDebugCategory *category;
  std::string category_name;
  GstDebugLevel level;
  std::string file; /* the library's tag, "src/netrecv_conf" */
  std::string function;
  gint line;
  std::string message;
};

class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> patterns = {"tamberlo*"});
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  /* GStreamer's global minimum level, which the library's log statements
   * test before they format anything. */
  void set_min_level(GstDebugLevel level);

  std::vector<LogLine> lines() const;
  /* The messages, all or of one level. */
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(GstDebugLevel level) const;
  /* Whether a message holds text. */
  bool mentions(const std::string &text) const;
  /* The lines so far, forgotten here. */
  std::vector<LogLine> take();
  void clear() { (void)take(); }

private:
  static void record(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                     const gchar *function, gint line, GObject *object,
                     GstDebugMessage *message, gpointer self) noexcept;

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<std::string> patterns_;
  std::vector<std::pair<GstDebugCategory *, GstDebugLevel>> saved_thresholds_;
  GstDebugLevel saved_min_;
  bool removed_default_ = false;
};

} // namespace tbtest

#endif
