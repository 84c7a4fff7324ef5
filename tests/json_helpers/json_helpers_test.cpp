/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Error objects, reading JSON files with an error object as the failure
 * result, and JSON debug lines. */
#include "tamberlo.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "files.h"
#include "internal.h"
#include "json.h"
#include "log_capture.h"

namespace {

// The unpacked text is borrowed from the object. Returning a std::string copies it, so callers may
// release the object first. The marker text makes a missing or non-string member show up as a
// readable mismatch.
std::string error_text(json_t *obj) {
  const char *text = nullptr;
  if (json_unpack(obj, "{s:s}", "error", &text) != 0)
    return "<no error member>";
  return text;
}

// The messages include an empty one, characters that JSON escapes, and percent signs, which must
// come through as plain text and not be read as a format.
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
    // The member is owned by the object alone, so the single decref below frees both.
    EXPECT_EQ(json_object_get(obj, "error")->refcount, 1u);
    json_decref(obj);
  }
}

/* Messages may quote outside input; an error object carries its member
 * even when that text is not valid UTF-8. */
TEST(JsonObjectWithError, InvalidUtf8AndNullStillGiveAnErrorMember) {
  // The byte 0xff never occurs in valid UTF-8, and jansson's json_string returns null for such
  // text. Built the plain way, the object would have no "error" member.
  json_t *obj = json_object_with_error("bad \xff byte");
  ASSERT_NE(json_object_get(obj, "error"), nullptr);
  const std::string text = error_text(obj);
  // The replacement for the bad byte is left open. What counts is that the result is valid and the
  // text on both sides survives.
  EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr));
  EXPECT_EQ(text.rfind("bad ", 0), 0u);
  EXPECT_NE(text.find(" byte"), std::string::npos);
  json_decref(obj);

  // A null message becomes an empty one, so the member is still present.
  obj = json_object_with_error(nullptr);
  EXPECT_EQ(error_text(obj), "");
  json_decref(obj);
}

// Objects and arrays are accepted as the top level, while bare numbers and strings are errors.
// With a repeated key the last value wins, so "a" is 2 in dup.json. An array that contains an
// "error" member deeper down is still a document.
TEST(ReadJsonFileOrError, DocumentsAndFailures) {
  tbtest::TempDir dir("json");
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
    // For missing.json only the path is formed and nothing is written.
    const std::string path = c.contents ? dir.write(c.name, c.contents) : dir.file(c.name);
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
      // Loads the file again with the same flags to learn what jansson says about it.
      EXPECT_EQ(json_load_file(path.c_str(), 0, &error), nullptr);
      EXPECT_EQ(json_object_size(result), 1u);
      std::string expected = error.text;
      // The search includes the opening quote, so "near end of file" is left alone. For
      // number.json the text "'[' or '{' expected near '42'" loses its quoted part and gets the
      // line and column instead.
      const std::string::size_type quoted = expected.find(" near '");
      if (quoted != std::string::npos)
        expected = expected.substr(0, quoted) + " at line " + std::to_string(error.line) +
                   ", column " + std::to_string(error.column);
      EXPECT_EQ(error_text(result), expected);
      // Guards against two empty messages passing as equal.
      EXPECT_FALSE(expected.empty());
    }
    json_decref(result);
  }
}

/* A syntax error inside a key text must not put the key into the message,
 * which services log. */
TEST(ReadJsonFileOrError, SyntaxErrorMessageQuotesNoInput) {
  // Each document breaks off or goes wrong inside the key, which is where jansson would quote the
  // text read so far. In near.json the cut must be made at the first " near '": cutting at the
  // last one would leave the leading digits 0011 in the message.
  tbtest::TempDir dir("json");
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
  const struct {
    const char *name;
    std::string contents;
  } cases[] = {
      {"unterminated.json", "{\"SRTP\": {\"SRTPKey\": \"" + key.substr(0, 15) + "\n"},
      {"bare.json", "{\"SRTP\": {\"SRTPKey\": " + key.substr(0, 12) + "}}"},
      {"control.json", "{\"SRTPKey\": \"" + key.substr(0, 10) + "\t" + "\"}"},
      /* The quoted piece holds the words the quote starts with. */
      {"near.json", "{\"SRTPKey\": \"" + key.substr(0, 4) + " near '" + key.substr(4, 2) + "\t\"}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json_t *result = read_json_file_or_error(dir.write(c.name, c.contents.c_str()).c_str());
    const std::string message = error_text(result);
    // The position must still be there, since it is all that is left to help find the mistake.
    EXPECT_NE(message.find("at line 1, column"), std::string::npos) << message;
    // Slides a window of four characters over the 60-character key, 57 positions in all, so even a
    // short piece of it in the message fails the test.
    for (size_t i = 0; i + 4 <= key.size(); i++)
      ASSERT_EQ(message.find(key.substr(i, 4)), std::string::npos) << message;
    json_decref(result);
  }
}

// A null path takes the same way out as a bad file, so callers have one kind of failure to handle.
TEST(ReadJsonFileOrError, NullPathGivesAnErrorObject) {
  json_t *result = read_json_file_or_error(nullptr);
  EXPECT_NE(json_object_get(result, "error"), nullptr);
  json_decref(result);
}

// Reporting is left to the caller, who gets the message in the returned object. Both an unreadable
// file and a syntax error are tried.
TEST(ReadJsonFileOrError, LogsNothing) {
  tbtest::TempDir dir("json");
  tbtest::LogCapture capture;
  json_decref(read_json_file_or_error(dir.file("missing.json").c_str()));
  json_decref(read_json_file_or_error(dir.write("bad.json", "{").c_str()));
  EXPECT_TRUE(capture.lines().empty());
}

class JsonDebugTest : public ::testing::Test {
protected:
  // Built anew for each test, so no test sees the lines of another.
  tbtest::LogCapture capture_;
};

TEST_F(JsonDebugTest, LogsLabelAndIndentedValueAtInfo) {
  json_t *value = json_pack("{s:i, s:[s]}", "Port", 5004, "Sinks", "a");
  json_debug("settings", value);
  const std::vector<tbtest::LogLine> lines = capture_.lines();
  // Stops the test here if nothing was logged, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, GST_LEVEL_INFO);
  EXPECT_EQ(lines[0].file, "src/audio-json-util");
  EXPECT_EQ(lines[0].function, "json_debug");
  // Only asks for a real line number, so edits to the source do not break the test.
  EXPECT_GT(lines[0].line, 0);
  // The whole value goes into one log message, line breaks included, with an indent of two and the
  // members in the order they were added.
  EXPECT_EQ(lines[0].message, "settings: {\n  \"Port\": 5004,\n  \"Sinks\": [\n    \"a\"\n  ]\n}");
  json_decref(value);
}

TEST_F(JsonDebugTest, LinesGoToTheLibraryCategory) {
  // The category is a global of the library, so it is put back at the end for the tests that
  // follow.
  GstDebugCategory *saved = tamberlo;
  tamberlo = _gst_debug_category_new("tamberlo-json-test", 0, "test");
  json_t *value = json_object();
  json_debug("x", value);
  json_decref(value);
  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compares the pointer, so another category with the same name would not pass.
  EXPECT_EQ(lines[0].category, tamberlo);
  EXPECT_EQ(lines[0].message, "x: {}");
  tamberlo = saved;
}

/* Settings may carry SRTP keys: every "SRTPKey" string, at any depth, is
 * masked in the line, and the caller's value stays as it was. */
TEST_F(JsonDebugTest, MasksEverySrtpKeyString) {
  const char *key60 = "00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
  // Places the key at the top level, in an object, in an array element and in an object inside an
  // array element, so the masking has to descend through both kinds of container.
  json_t *value = json_pack(
      "{s:s, s:{s:s, s:i}, s:[{s:s}, {s:{s:s}}], s:i, s:{s:[s]}}", "SRTPKey", key60,
      "SRTP", "SRTPKey", key60, "Other", 1, "Sources", "SRTPKey", key60, "Nested", "SRTPKey",
      key60, "Plain", 3, "Odd", "SRTPKey", "not a member");
  json_object_set_new(value, "NumberKey", json_pack("{s:i}", "SRTPKey", 7));
  // A deep copy, because a second reference would change together with the value and hide masking
  // done in place.
  json_t *before = json_deep_copy(value);

  json_debug("cfg", value);
  EXPECT_TRUE(json_equal(value, before)) << "the caller's value was changed";

  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &m = lines[0].message;
  // Must hold before the parse below, which skips these five characters to reach the JSON.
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
  // A number under the same name is shown as it is, since only strings are masked.
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(shown, "NumberKey"), "SRTPKey")),
            7);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(shown, "SRTP"), "Other")), 1);
  // Searches the raw line as well, which catches a key left anywhere in the text and not just in
  // the members read above.
  EXPECT_EQ(m.find("0011223344"), std::string::npos);
  json_decref(shown);
  json_decref(before);
  json_decref(value);
}

// json_debug logs at INFO, so each of these lower thresholds has to suppress it.
TEST_F(JsonDebugTest, WritesNothingBelowInfo) {
  json_t *value = json_pack("{s:s}", "SRTPKey", "00");
  for (GstDebugLevel level : {GST_LEVEL_NONE, GST_LEVEL_ERROR, GST_LEVEL_WARNING, GST_LEVEL_FIXME}) {
    SCOPED_TRACE(level);
    capture_.set_min_level(level);
    json_debug("quiet", value);
    EXPECT_TRUE(capture_.lines().empty());
  }
  // The counterpart to the loop: the same value is logged once the threshold allows it, so the
  // silence came from the level.
  capture_.set_min_level(GST_LEVEL_INFO);
  json_debug("loud", value);
  EXPECT_EQ(capture_.lines().size(), 1u);
  json_decref(value);
}

// json_dumps gives no text for a null value or, without its encode-any flag, for a bare scalar.
// The line then says "(null)", even for the number 3.
TEST_F(JsonDebugTest, ValuesWithoutTextDoNotCrash) {
  json_debug("null", nullptr);
  json_t *number = json_integer(3);
  json_debug("number", number);
  json_decref(number);
  EXPECT_EQ(capture_.messages(), (std::vector<std::string>{"null: (null)", "number: (null)"}));
}

/* ---- members beyond 32 bits --------------------------------------------- */

/* What jansson's "i" would cut to its low bits is found, with its value
 * as written; what "i" reads unchanged, and what is not an integer, is not. */
TEST(Beyond32Bits, FindsTheFirstMemberOutsideTheSignedRange) {
  struct Case {
    const char *document;
    // Null also means that the result converts to false.
    const char *key; /* null: none found */
    json_int_t value;
  };
  // The first row holds both ends of the signed 32-bit range, which still fit, and the next two
  // lie one step outside. 4294967419 is 2^32 + 123, so its low 32 bits alone would pass for a
  // plausible 123. A string, a real, a null or an array under a listed key is skipped, and so is a
  // large integer under an unlisted key.
  const Case cases[] = {
      {R"({"A": 2147483647, "B": -2147483648})", nullptr, 0},
      {R"({"A": 2147483648})", "A", 2147483648LL},
      {R"({"A": -2147483649})", "A", -2147483649LL},
      {R"({"A": 4294967419})", "A", 4294967419LL},
      {R"({"A": 9223372036854775807})", "A", G_MAXINT64},
      {R"({"A": 1, "B": 4294967342, "C": 4294967297})", "B", 4294967342LL},
      {R"({"A": "4294967342", "B": 4294967342.0, "C": null, "D": [4294967342]})", nullptr, 0},
      {R"({"Other": 4294967342})", nullptr, 0},
      {"[4294967342]", nullptr, 0},
      {"4294967342", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.document);
    tb::JsonPtr document = tbtest::parse(c.document);
    const tb::Beyond32Bits found = tb::beyond_32_bits(document.get(), {"A", "B", "C", "D"});
    EXPECT_EQ(static_cast<bool>(found), c.key != nullptr);
    // EXPECT_STREQ treats two null pointers as equal, which covers the rows where nothing is
    // found.
    EXPECT_STREQ(found.key, c.key);
    EXPECT_EQ(found.value, c.value);
  }
  // A null document counts as having nothing out of range.
  EXPECT_FALSE(tb::beyond_32_bits(nullptr, {"A"}));
}

TEST(ErrorPrintf, FormatsTheMessageOfAnErrorObject) {
  // The cast matches JSON_INTEGER_FORMAT, which expects a json_int_t. The value lies beyond 32
  // bits, so a cut to int would show in the text.
  tb::JsonPtr error(tb::error_printf("%s value %" JSON_INTEGER_FORMAT " and %d%%", "Port",
                                     static_cast<json_int_t>(4294967419LL), 7));
  EXPECT_EQ(json_object_size(error.get()), 1u);
  EXPECT_EQ(error_text(error.get()), "Port value 4294967419 and 7%");
}

/* ---- unpacking as jansson does ------------------------------------------ */

/* Outputs of every kind, filled with markers so that a write shows. */
struct Outputs {
  // The markers are values that the documents below do not contain, so an output left alone can be
  // told from one that was written.
  const char *s1 = "unset", *s2 = "unset";
  int i1 = -7, i2 = -7, b1 = -7, b2 = -7;
  json_int_t big = -7;
  double f = -7.5;
  json_t *o1 = nullptr, *o2 = nullptr;
  // Strings are compared by content and objects by address. Both unpackers read the same document,
  // so a borrowed object must be the very same pointer.
  bool operator==(const Outputs &other) const {
    auto same = [](const char *a, const char *b) {
      return a == b || (a && b && !std::strcmp(a, b));
    };
    return same(s1, other.s1) && same(s2, other.s2) && i1 == other.i1 && i2 == other.i2 &&
           b1 == other.b1 && b2 == other.b2 && big == other.big && f == other.f && o1 == other.o1 &&
           o2 == other.o2;
  }
};

using Unpack = int (*)(json_t *, json_error_t *, const char *, ...);
// Gives json_vunpack_ex, which wants flags and a va_list, the same variadic signature as
// tb::unpack_ex, so that either fits the Unpack type.
int jansson_unpack(json_t *root, json_error_t *error, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int result = json_vunpack_ex(root, error, 0, format, ap);
  va_end(ap);
  return result;
}

struct UnpackFormat {
  const char *name;
  // The format and its output addresses are written once and the unpacker is passed in, so both
  // sides get identical arguments. The lambdas capture nothing and therefore convert to this plain
  // function pointer.
  int (*call)(Unpack unpack, json_t *root, json_error_t *error, Outputs &out);
};

// Together the formats use required and optional members and the codes s, i, I, f, b and o.
const UnpackFormat kUnpackFormats[] = {
    {"clock",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:s, s:i, s?:i}", "Address", &o.s1, "Port", &o.i1, "QoS", &o.i2);
     }},
    {"source",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s?:f, s?:b, s?:b, s?:s, s:s}", "Volume", &o.f, "Mute", &o.b1, "Enabled",
                &o.b2, "SoundProfile", &o.s1, "ClockId", &o.s2);
     }},
    {"details",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:o, s:b, s:i, s:I}", "rtp-caps", &o.o1, "sync-audio", &o.b1,
                "jitterbuffer-latency", &o.i1, "pipeline-latency", &o.big);
     }},
    {"sender",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:o, s?:b, s?:o, s:I}", "Source", &o.o1, "EnabledByAction", &o.b1, "SRTP",
                &o.o2, "PayloadType", &o.big);
     }},
    /* Outside the flat subset: jansson reads it all. */
    {"nested", [](Unpack u, json_t *r, json_error_t *e,
                  Outputs &o) { return u(r, e, "{s:{s:s}}", "Source", "Type", &o.s1); }},
};

// Each document runs against every format, not just the one it resembles, so most pairs exercise
// missing members or wrong types. Some differ in one detail: "Volume": 0 is an integer where "f"
// wants a real, and 5000000000 fits "I" but not a 32-bit int.
const char *const kUnpackDocuments[] = {
    R"({"Address": "192.0.2.1", "Port": 5004, "QoS": 46})",
    R"({"Address": "192.0.2.1", "Port": 5004})",
    R"({"Address": "192.0.2.1", "Port": 5004, "QoS": null})",
    R"({"Address": "192.0.2.1", "Port": 5004.0})",
    R"({"Address": 1, "Port": 5004})",
    R"({"Port": 5004})",
    R"({"Volume": -3.5, "Mute": true, "Enabled": false, "SoundProfile": "x", "ClockId": ""})",
    R"({"Volume": 0, "ClockId": ""})",
    R"({"Mute": 0, "ClockId": ""})",
    R"({"Mute": null, "ClockId": ""})",
    R"({"Volume": 1.0, "Enabled": true})",
    R"({"rtp-caps": {}, "sync-audio": true, "jitterbuffer-latency": 4, "pipeline-latency": 5000000000})",
    R"({"rtp-caps": 5, "sync-audio": "yes", "jitterbuffer-latency": 4})",
    R"({"Source": {"Type": "alsa"}, "EnabledByAction": true, "SRTP": null, "PayloadType": 96})",
    R"({"Source": {"Type": 5}, "PayloadType": 4294967392})",
    R"({"Source": [], "PayloadType": "96"})",
    "{}",
    "[]",
    "5",
    "null",
};

// Runs 5 formats on 20 documents, each with a null root as well, for 200 comparisons. Outputs must
// agree even after a failure. With "Port": 5004.0 the clock format has already stored the address
// when the port is refused, so s1 is changed while i1 keeps its marker.
TEST(UnpackLikeJansson, SameResultOutputsAndMessage) {
  for (const UnpackFormat &format : kUnpackFormats) {
    for (const char *text : kUnpackDocuments) {
      SCOPED_TRACE(std::string(format.name) + " on " + text);
      tb::JsonPtr document = tbtest::parse(text);
      for (json_t *root : {document.get(), static_cast<json_t *>(nullptr)}) {
        Outputs expected, got;
        // Zeroed, so the text is an empty string if an unpacker does not write it.
        json_error_t expected_error{}, got_error{};
        const int expected_result = format.call(jansson_unpack, root, &expected_error, expected);
        const int got_result = format.call(tb::unpack_ex, root, &got_error, got);
        EXPECT_EQ(got_result, expected_result);
        EXPECT_TRUE(got == expected);
        // The message is compared for failures only. After a success just the result and the
        // outputs count.
        if (expected_result != 0) {
          EXPECT_STREQ(got_error.text, expected_error.text);
        }

        // Callers may pass no error object. That must change neither the result nor the outputs,
        // partly written ones included.
        Outputs quiet;
        EXPECT_EQ(format.call(tb::unpack_ex, root, nullptr, quiet), expected_result);
        EXPECT_TRUE(quiet == expected);
      }
    }
  }
}

} // namespace
