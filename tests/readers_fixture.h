/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the configuration reader tests share: a main that starts GStreamer
 * and captures the library's log lines, defaults databases written to a
 * temporary directory, and small JSON helpers. */
#ifndef TAMBERLO_TESTS_READERS_FIXTURE_H
#define TAMBERLO_TESTS_READERS_FIXTURE_H

#include "tamberlo.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "raii.h"

namespace tbtest {

inline std::string source_path(const std::string &relative) {
  const char *root = std::getenv("TAMBERLO_SOURCE_ROOT");
  return std::string(root ? root : ".") + "/" + relative;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* Parses text; a broken literal fails the test that wrote it. */
inline tb::JsonPtr parse(const std::string &text) {
  json_error_t error;
  tb::JsonPtr value(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
  EXPECT_TRUE(value) << "bad JSON in test: " << error.text << "\n" << text;
  return value;
}

inline tb::JsonPtr load(const std::string &relative) {
  return parse(read_file(source_path(relative)));
}

inline std::string dump(const json_t *value) {
  if (!value)
    return "(null)";
  tb::JsonText text(json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT | JSON_ENCODE_ANY));
  return text ? text.get() : "(unprintable)";
}

/* The message of an error object; "" for a null result, which the readers
 * use for success. Takes the result over. */
inline std::string message_of(json_t *result) {
  tb::JsonPtr owned(result);
  if (!owned)
    return "";
  const char *text = json_string_value(json_object_get(owned.get(), "error"));
  return text ? text : "(not an error object: " + dump(owned.get()) + ")";
}

/* Sets the member at a slash-separated path ("Sources/a/Port") to the JSON
 * text given, or removes it when the text is null. Missing objects on the
 * way are created. */
inline void set_path(json_t *document, const std::string &path, const char *json_text) {
  json_t *parent = document;
  std::string rest = path;
  for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    const std::string key = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    json_t *child = json_object_get(parent, key.c_str());
    if (!child) {
      child = json_object();
      json_object_set_new(parent, key.c_str(), child);
    }
    parent = child;
  }
  if (!json_text) {
    json_object_del(parent, rest.c_str());
    return;
  }
  tb::JsonPtr value = parse(json_text);
  json_object_set(parent, rest.c_str(), value.get());
}

/* A defaults database loaded from text written to a private temporary
 * directory, named by TAMBERLO_DEFAULTS_FILE for the fixture's lifetime. */
class DefaultsFile {
public:
  DefaultsFile() {
    char pattern[] = "/tmp/tamberlo-readers-XXXXXX";
    const char *dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : "/nonexistent";
    path_ = dir_ + "/defaults.json";
    setenv("TAMBERLO_DEFAULTS_FILE", path_.c_str(), 1);
    libtamberlo_json_destroy();
  }
  ~DefaultsFile() {
    libtamberlo_json_destroy();
    unsetenv("TAMBERLO_DEFAULTS_FILE");
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  DefaultsFile(const DefaultsFile &) = delete;
  DefaultsFile &operator=(const DefaultsFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }

  /* Writes text to the file in one rename, as an installer would. */
  void write(const std::string &text) const {
    const std::string temporary = path_ + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(rename(temporary.c_str(), path_.c_str()), 0);
  }

  /* Writes text and loads it afresh; the message of the load ("" when it
   * succeeded). */
  std::string load(const std::string &text) const {
    write(text);
    tb::GCharPtr message(libtamberlo_json_reload());
    return message ? message.get() : "";
  }

  /* The example defaults of the source tree. */
  void load_examples() const {
    ASSERT_EQ(load(read_file(source_path("examples/defaults.json"))), "");
  }

private:
  std::string dir_;
  std::string path_;
};

struct LogLine {
  GstDebugLevel level;
  std::string file;
  std::string function;
  std::string message;
};

/* Records every line the library logs while it lives, at any level down to
 * DEBUG. */
class LogCapture {
public:
  LogCapture() {
    gst_debug_set_threshold_for_name(gst_debug_category_get_name(tb::log_category()),
                                     GST_LEVEL_DEBUG);
    gst_debug_add_log_function(record, this, nullptr);
  }
  ~LogCapture() {
    gst_debug_remove_log_function_by_data(this);
    gst_debug_set_threshold_for_name(gst_debug_category_get_name(tb::log_category()),
                                     GST_LEVEL_NONE);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<LogLine> &lines() const { return lines_; }

  std::vector<std::string> messages(GstDebugLevel level) const {
    std::vector<std::string> out;
    for (const LogLine &line : lines_)
      if (line.level == level)
        out.push_back(line.message);
    return out;
  }

  bool mentions(const std::string &text) const {
    for (const LogLine &line : lines_)
      if (line.message.find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  static void record(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                     const gchar *function, gint, GObject *, GstDebugMessage *message,
                     gpointer self) {
    if (category != tb::log_category() || level > gst_debug_category_get_threshold(category))
      return;
    static_cast<LogCapture *>(self)->lines_.push_back(
        {level, file, function, gst_debug_message_get(message)});
  }

  std::vector<LogLine> lines_;
};

/* Starts GStreamer once, keeps library lines off stderr (tests read them
 * through LogCapture) and runs the tests. */
inline int run_tests(int argc, char **argv) {
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_set_threshold_for_name(gst_debug_category_get_name(tb::log_category()), GST_LEVEL_NONE);
  return RUN_ALL_TESTS();
}

} // namespace tbtest

#endif
