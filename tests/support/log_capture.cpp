/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "log_capture.h"

namespace tbtest {

LogCapture::LogCapture(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
  // Categories and log functions need an initialised GStreamer; repeated calls do nothing.
  gst_init(nullptr, nullptr);
  saved_min_ = _gst_debug_min;
  // Thresholds are saved before the patterns raise them. The list is the caller's to free, the
  // categories in it are not.
  GSList *all = gst_debug_get_all_categories();
  for (GSList *l = all; l; l = l->next) {
    auto *category = static_cast<GstDebugCategory *>(l->data);
    saved_thresholds_.emplace_back(category, gst_debug_category_get_threshold(category));
  }
  g_slist_free(all);
  for (const std::string &p : patterns_)
    gst_debug_set_threshold_for_name(p.c_str(), GST_LEVEL_MEMDUMP);
  /* Raised by hand too: a pattern raises the minimum only for categories
   * that exist already, and the library's may be made at its first line. */
  _gst_debug_min = GST_LEVEL_MEMDUMP;
  // Remembers whether the default writer was installed, so that the destructor does not add one
  // that was absent before.
  removed_default_ = gst_debug_remove_log_function(gst_debug_log_default) > 0;
  // this comes back as self in record and is also the key by which the destructor removes the
  // function.
  gst_debug_add_log_function(&LogCapture::record, this, nullptr);
}

LogCapture::~LogCapture() {
  // Recording stops first, so no line reaches this object while the rest is undone.
  gst_debug_remove_log_function_by_data(this);
  if (removed_default_)
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  for (const std::string &p : patterns_)
    gst_debug_unset_threshold_for_name(p.c_str());
  // Follows the unsetting of the patterns, which itself changes thresholds; the global minimum
  // comes last because pattern changes can move it too.
  for (const auto &[category, level] : saved_thresholds_)
    gst_debug_category_set_threshold(category, level);
  _gst_debug_min = saved_min_;
}

void LogCapture::set_min_level(GstDebugLevel level) { _gst_debug_min = level; }

// Runs on whichever thread logs, hence the mutex around lines_. A higher level is more verbose: a
// DEBUG line (5) is dropped when its category's threshold is WARNING (2).
void LogCapture::record(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                        const gchar *function, gint line, GObject *, GstDebugMessage *message,
                        gpointer self) noexcept {
  /* As GStreamer's own writer: the library tests only the global minimum
   * before it calls the log functions. */
  if (category && level > gst_debug_category_get_threshold(category))
    return;
  auto *capture = static_cast<LogCapture *>(self);
  const gchar *text = gst_debug_message_get(message);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.push_back({category, category ? gst_debug_category_get_name(category) : "",
                             level, file ? file : "", function ? function : "", line,
                             text ? text : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  // Returns a copy, so messages and mentions walk their lines without holding the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const LogLine &l : lines())
    out.push_back(l.message);
  return out;
}

std::vector<std::string> LogCapture::messages(GstDebugLevel level) const {
  std::vector<std::string> out;
  for (const LogLine &l : lines())
    if (l.level == level)
      out.push_back(l.message);
  return out;
}

bool LogCapture::mentions(const std::string &text) const {
  for (const LogLine &l : lines())
    if (l.message.find(text) != std::string::npos)
      return true;
  return false;
}

std::vector<LogLine> LogCapture::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogLine> out;
  // Swapped under one lock, so a line logged meanwhile lands either in this result or in the next,
  // never in neither.
  out.swap(lines_);
  return out;
}

} // namespace tbtest
