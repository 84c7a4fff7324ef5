/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's defaults database loaded from a text of the test's, in a
 * temporary directory that TAMBERLO_DEFAULTS_FILE names for the object's
 * lifetime. Header-only: it calls the library, which each test links in
 * its own way (the shared library or the internal archive). */
#ifndef TAMBERLO_TESTS_SUPPORT_DEFAULTS_FILE_H
#define TAMBERLO_TESTS_SUPPORT_DEFAULTS_FILE_H

#include "tamberlo.h"

#include <string>

#include <gtest/gtest.h>

#include "env.h"
#include "files.h"
#include "json.h"
#include "raii.h"

namespace tbtest {

class DefaultsFile {
public:
  DefaultsFile() : dir_("defaults"), path_(dir_.file("defaults.json")), env_("TAMBERLO_DEFAULTS_FILE", path_) {
    libtamberlo_json_destroy();
  }
  ~DefaultsFile() { libtamberlo_json_destroy(); }
  DefaultsFile(const DefaultsFile &) = delete;
  DefaultsFile &operator=(const DefaultsFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_.path(); }

  /* Writes text to the file in one rename, as an installer would. */
  void write(const std::string &text) const { ASSERT_TRUE(replace_by_rename(path_, text)); }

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
  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

/* A reader's test on its example: the examples' defaults loaded and
 * examples/NAME.json parsed into settings_. */
class ExampleTest : public ::testing::Test {
protected:
  void load_example(const std::string &name) {
    defaults_.load_examples();
    settings_ = load("examples/" + name + ".json");
    ASSERT_TRUE(settings_);
  }
  DefaultsFile defaults_;
  tb::JsonPtr settings_;
};

/* What every reader does with documents of the wrong shape, the examples'
 * defaults loaded: null and an array refused with jansson's own texts, and
 * expect_every_member_retyped (json.h) on examples/NAME.json, the defaults
 * loaded afresh for each copy (the readers complete them in place). */
inline void expect_wrong_shapes_refused(const std::string &name, json_t *(*validate)(json_t *)) {
  DefaultsFile defaults;
  defaults.load_examples();
  EXPECT_EQ(message_of(validate(nullptr)), "NULL root value");
  EXPECT_EQ(message_of(validate(parse("[]").get())), "Expected object, got array");
  expect_every_member_retyped("examples/" + name + ".json", validate, [&] { defaults.load_examples(); });
}

} // namespace tbtest

#endif
