/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Error objects, reading JSON files with an error object as the failure
 * result, and JSON debug lines. */
#include "tamberlo.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <string>

#include "log_capture.h"

namespace {

class TempDir {
public:
  TempDir() : path_(g_dir_make_tmp("tamberlo-json-XXXXXX", nullptr)) {}
  ~TempDir() {
    GDir *dir = g_dir_open(path_, 0, nullptr);
    if (dir) {
      while (const gchar *name = g_dir_read_name(dir)) {
        gchar *file = g_build_filename(path_, name, nullptr);
        g_remove(file);
        g_free(file);
      }
      g_dir_close(dir);
    }
    g_rmdir(path_);
    g_free(path_);
  }
  std::string write(const char *name, const std::string &contents) const {
    gchar *file = g_build_filename(path_, name, nullptr);
    std::string out = file;
    g_free(file);
    EXPECT_TRUE(g_file_set_contents(out.c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr));
    return out;
  }
  std::string path(const char *name) const {
    gchar *file = g_build_filename(path_, name, nullptr);
    std::string out = file;
    g_free(file);
    return out;
  }

private:
  gchar *path_;
};

std::string error_text(json_t *obj) {
  const char *text = nullptr;
  if (json_unpack(obj, "{s:s}", "error", &text) != 0)
    return "<no error member>";
  return text;
}

TEST(JsonObjectWithError, HoldsExactlyTheCopiedMessage) {
  const char *messages[] = {"invalid Clock.Type. Valid are: gstnet, system, ntp, ptp.", "",
                            "quote \" backslash \\ newline \n tab \t", "100% %s %n"};
  for (const char *m : messages) {
    SCOPED_TRACE(m);
    gchar *buffer = g_strdup(m);
    json_t *obj = json_object_with_error(buffer);
    /* The object must not depend on the caller's buffer. */
    memset(buffer, 'X', strlen(buffer));
    g_free(buffer);
    ASSERT_TRUE(json_is_object(obj));
    EXPECT_EQ(json_object_size(obj), 1u);
    EXPECT_EQ(error_text(obj), m);
    EXPECT_EQ(obj->refcount, 1u);
    EXPECT_EQ(json_object_get(obj, "error")->refcount, 1u);
    json_decref(obj);
  }
}

/* Messages may quote outside input; an error object carries its member
 * even when that text is not valid UTF-8. */
TEST(JsonObjectWithError, InvalidUtf8AndNullStillGiveAnErrorMember) {
  json_t *obj = json_object_with_error("bad \xff byte");
  ASSERT_NE(json_object_get(obj, "error"), nullptr);
  const std::string text = error_text(obj);
  EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr));
  EXPECT_EQ(text.rfind("bad ", 0), 0u);
  EXPECT_NE(text.find(" byte"), std::string::npos);
  json_decref(obj);

  obj = json_object_with_error(nullptr);
  EXPECT_EQ(error_text(obj), "");
  json_decref(obj);
}

TEST(ReadJsonFileOrError, DocumentsAndFailures) {
  TempDir dir;
  const struct {
    const char *name;
    const char *contents; /* nullptr: the file does not exist */
    const char *document; /* expected document; nullptr: an error object */
  } cases[] = {
      {"object.json", "{\"a\": 1, \"b\": [true, null]}", "{\"a\": 1, \"b\": [true, null]}"},
      {"array.json", "[1, 2, {\"error\": 3}]", "[1, 2, {\"error\": 3}]"},
      {"dup.json", "{\"a\": 1, \"a\": 2}", "{\"a\": 2}"},
      {"number.json", "42", nullptr},
      {"string.json", "\"text\"", nullptr},
      {"empty.json", "", nullptr},
      {"syntax.json", "{\"a\": }", nullptr},
      {"trailing.json", "{} {}", nullptr},
      {"missing.json", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.contents ? dir.write(c.name, c.contents) : dir.path(c.name);
    json_t *result = read_json_file_or_error(path.c_str());
    ASSERT_NE(result, nullptr);
    if (c.document) {
      json_t *expected = json_loads(c.document, 0, nullptr);
      EXPECT_TRUE(json_equal(result, expected));
      EXPECT_EQ(result->refcount, 1u);
      json_decref(expected);
    } else {
      /* The message is jansson's own text for the failure, except that
       * the piece of input it quotes gives way to the line and column. */
      json_error_t error;
      EXPECT_EQ(json_load_file(path.c_str(), 0, &error), nullptr);
      EXPECT_EQ(json_object_size(result), 1u);
      std::string expected = error.text;
      const std::string::size_type quoted = expected.rfind(" near '");
      if (quoted != std::string::npos)
        expected = expected.substr(0, quoted) + " at line " + std::to_string(error.line) +
                   ", column " + std::to_string(error.column);
      EXPECT_EQ(error_text(result), expected);
      EXPECT_FALSE(expected.empty());
    }
    json_decref(result);
  }
}

/* A syntax error inside a key text must not put the key into the message,
 * which services log. */
TEST(ReadJsonFileOrError, SyntaxErrorMessageQuotesNoInput) {
  TempDir dir;
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
  const struct {
    const char *name;
    std::string contents;
  } cases[] = {
      {"unterminated.json", "{\"SRTP\": {\"SRTPKey\": \"" + key.substr(0, 15) + "\n"},
      {"bare.json", "{\"SRTP\": {\"SRTPKey\": " + key.substr(0, 12) + "}}"},
      {"control.json", "{\"SRTPKey\": \"" + key.substr(0, 10) + "\t" + "\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json_t *result = read_json_file_or_error(dir.write(c.name, c.contents.c_str()).c_str());
    const std::string message = error_text(result);
    EXPECT_NE(message.find("at line 1, column"), std::string::npos) << message;
    for (size_t i = 0; i + 4 <= key.size(); i++)
      ASSERT_EQ(message.find(key.substr(i, 4)), std::string::npos) << message;
    json_decref(result);
  }
}

TEST(ReadJsonFileOrError, NullPathGivesAnErrorObject) {
  json_t *result = read_json_file_or_error(nullptr);
  EXPECT_NE(json_object_get(result, "error"), nullptr);
  json_decref(result);
}

TEST(ReadJsonFileOrError, LogsNothing) {
  TempDir dir;
  tbtest::LogCapture capture;
  json_decref(read_json_file_or_error(dir.path("missing.json").c_str()));
  json_decref(read_json_file_or_error(dir.write("bad.json", "{").c_str()));
  EXPECT_TRUE(capture.lines().empty());
}

class JsonDebugTest : public ::testing::Test {
protected:
  tbtest::LogCapture capture_;
};

TEST_F(JsonDebugTest, LogsLabelAndIndentedValueAtInfo) {
  json_t *value = json_pack("{s:i, s:[s]}", "Port", 5004, "Sinks", "a");
  json_debug("settings", value);
  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, GST_LEVEL_INFO);
  EXPECT_EQ(lines[0].file, "src/audio-json-util");
  EXPECT_EQ(lines[0].function, "json_debug");
  EXPECT_GT(lines[0].line, 0);
  EXPECT_EQ(lines[0].message, "settings: {\n  \"Port\": 5004,\n  \"Sinks\": [\n    \"a\"\n  ]\n}");
  json_decref(value);
}

TEST_F(JsonDebugTest, LinesGoToTheLibraryCategory) {
  GstDebugCategory *saved = tamberlo;
  tamberlo = _gst_debug_category_new("tamberlo-json-test", 0, "test");
  json_t *value = json_object();
  json_debug("x", value);
  json_decref(value);
  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, tamberlo);
  EXPECT_EQ(lines[0].message, "x: {}");
  tamberlo = saved;
}

/* Settings may carry SRTP keys: every "SRTPKey" string, at any depth, is
 * masked in the line, and the caller's value stays as it was. */
TEST_F(JsonDebugTest, MasksEverySrtpKeyString) {
  const char *key60 = "00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
  json_t *value = json_pack(
      "{s:s, s:{s:s, s:i}, s:[{s:s}, {s:{s:s}}], s:i, s:{s:[s]}}", "SRTPKey", key60,
      "SRTP", "SRTPKey", key60, "Other", 1, "Sources", "SRTPKey", key60, "Nested", "SRTPKey",
      key60, "Plain", 3, "Odd", "SRTPKey", "not a member");
  json_object_set_new(value, "NumberKey", json_pack("{s:i}", "SRTPKey", 7));
  json_t *before = json_deep_copy(value);

  json_debug("cfg", value);
  EXPECT_TRUE(json_equal(value, before)) << "the caller's value was changed";

  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &m = lines[0].message;
  ASSERT_EQ(m.rfind("cfg: ", 0), 0u);
  json_t *shown = json_loads(m.c_str() + 5, 0, nullptr);
  ASSERT_NE(shown, nullptr) << m;
  EXPECT_STREQ(json_string_value(json_object_get(shown, "SRTPKey")), "********");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(shown, "SRTP"), "SRTPKey")),
               "********");
  json_t *sources = json_object_get(shown, "Sources");
  EXPECT_STREQ(json_string_value(json_object_get(json_array_get(sources, 0), "SRTPKey")),
               "********");
  EXPECT_STREQ(json_string_value(json_object_get(
                   json_object_get(json_array_get(sources, 1), "Nested"), "SRTPKey")),
               "********");
  /* Only members named SRTPKey hold keys; an array under that name is not a key text. */
  EXPECT_TRUE(json_equal(json_object_get(json_object_get(shown, "Odd"), "SRTPKey"),
                         json_object_get(json_object_get(before, "Odd"), "SRTPKey")));
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(shown, "NumberKey"), "SRTPKey")),
            7);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(shown, "SRTP"), "Other")), 1);
  EXPECT_EQ(m.find("0011223344"), std::string::npos);
  json_decref(shown);
  json_decref(before);
  json_decref(value);
}

TEST_F(JsonDebugTest, WritesNothingBelowInfo) {
  json_t *value = json_pack("{s:s}", "SRTPKey", "00");
  for (GstDebugLevel level : {GST_LEVEL_NONE, GST_LEVEL_ERROR, GST_LEVEL_WARNING, GST_LEVEL_FIXME}) {
    SCOPED_TRACE(level);
    capture_.set_min_level(level);
    json_debug("quiet", value);
    EXPECT_TRUE(capture_.lines().empty());
  }
  capture_.set_min_level(GST_LEVEL_INFO);
  json_debug("loud", value);
  EXPECT_EQ(capture_.lines().size(), 1u);
  json_decref(value);
}

TEST_F(JsonDebugTest, ValuesWithoutTextDoNotCrash) {
  json_debug("null", nullptr);
  json_t *number = json_integer(3);
  json_debug("number", number);
  json_decref(number);
  EXPECT_EQ(capture_.messages(), (std::vector<std::string>{"null: (null)", "number: (null)"}));
}

} // namespace
