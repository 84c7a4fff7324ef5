/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Captures every line handed to GStreamer's log functions in this process,
 * as a service's own log function would receive it. */
#ifndef TAMBERLO_TESTS_LOG_CAPTURE_H
#define TAMBERLO_TESTS_LOG_CAPTURE_H

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

namespace tbtest {

struct LogLine {
  GstDebugCategory *category;
  std::string category_name;
  GstDebugLevel level;
  std::string file;
  std::string function;
  gint line;
  std::string message;
};

/* While alive: GStreamer's standard-error writer is removed, every line is
 * recorded, and the categories whose names match the patterns (the
 * library's, by default, also those created later) let every level
 * through. Restores all three on destruction. */
class LogCapture {
public:
  explicit LogCapture(std::vector<std::string> patterns = {"tamberlo*"})
      : patterns_(std::move(patterns)) {
    gst_init(nullptr, nullptr);
    saved_min_ = _gst_debug_min;
    for (const std::string &p : patterns_)
      gst_debug_set_threshold_for_name(p.c_str(), GST_LEVEL_MEMDUMP);
    /* Raised by hand too: the pattern raises it only for categories that
     * exist already, and the library's may be made at its first line. */
    _gst_debug_min = GST_LEVEL_MEMDUMP;
    removed_default_ = gst_debug_remove_log_function(gst_debug_log_default) > 0;
    gst_debug_add_log_function(&LogCapture::record, this, nullptr);
  }
  ~LogCapture() {
    gst_debug_remove_log_function_by_data(this);
    if (removed_default_)
      gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    for (const std::string &p : patterns_)
      gst_debug_unset_threshold_for_name(p.c_str());
    _gst_debug_min = saved_min_;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  /* Sets GStreamer's global minimum level, which the library's log
   * statements test before they format anything. */
  void set_min_level(GstDebugLevel level) { _gst_debug_min = level; }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const LogLine &l : lines())
      out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

private:
  static void record(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                     const gchar *function, gint line, GObject *, GstDebugMessage *message,
                     gpointer self) noexcept {
    auto *capture = static_cast<LogCapture *>(self);
    const gchar *text = gst_debug_message_get(message);
    std::lock_guard<std::mutex> lock(capture->mutex_);
    capture->lines_.push_back({category, category ? gst_debug_category_get_name(category) : "",
                               level, file ? file : "", function ? function : "", line,
                               text ? text : ""});
  }

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::vector<std::string> patterns_;
  GstDebugLevel saved_min_;
  bool removed_default_ = false;
};

} // namespace tbtest

#endif
