/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SRTP key texts: cipher by length, key text from SRTP objects, key buffers. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// The same n and seed give the same bytes on each run, so a failing case can be repeated. The
// distribution works in int because the standard does not offer it for character-sized types; the
// cast back loses nothing within 0 to 255.
std::vector<guint8> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  std::vector<guint8> out(n);
  for (guint8 &b : out)
    b = static_cast<guint8>(dist(gen));
  return out;
}

/* Alternates the case of the letter digits, so that both cases are read. */
std::string to_hex(const std::vector<guint8> &bytes) {
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The case changes per byte, not per digit: the bytes 0xAB and 0xCD at indexes 0 and 1 give
    // "abCD". The high nibble goes first.
    const char *digits = (i % 2) ? upper : lower;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

std::vector<guint8> buffer_bytes(GstBuffer *buffer) {
  std::vector<guint8> out(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, out.data(), out.size());
  return out;
}

/* Every key text a test handed to the library, so that the fixture can
 * prove that no log line carries a piece of one. */
class SrtpTest : public ::testing::Test {
protected:
  void TearDown() override {
    for (const tbtest::LogLine &line : capture_.lines()) {
      for (const std::string &key : keys_) {
        // A window of three characters slides over each key text. Written as i + 3 <= size, the
        // condition gives a shorter text no window instead of wrapping the unsigned size. Two
        // characters would be too few, since the positions in messages such as "characters 61 and
        // 62" are digits themselves.
        for (size_t i = 0; i + 3 <= key.size(); ++i) {
          const std::string piece = key.substr(i, 3);
          // Windows over a character that is no hex digit are skipped, such as those over a "g"
          // planted in a key text.
          if (piece.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
          EXPECT_EQ(line.message.find(piece), std::string::npos)
              << "key material \"" << piece << "\" in log line: " << line.message;
        }
      }
    }
  }

  // Keeps the text for TearDown and returns a pointer into the kept copy. A later call can grow
  // the vector and move its strings, so the pointer must be used before the next call, as the
  // tests here do.
  const char *key(std::string text) {
    keys_.push_back(std::move(text));
    return keys_.back().c_str();
  }

  // Collects the messages in the order they were captured and, on the way, expects each line to be
  // an error from src/srtp_common. An empty result therefore means that nothing at all was
  // captured.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const tbtest::LogLine &l : capture_.lines()) {
      EXPECT_EQ(l.level, GST_LEVEL_ERROR);
      EXPECT_EQ(l.file, "src/srtp_common");
      out.push_back(l.message);
    }
    return out;
  }

  tbtest::LogCapture capture_;
  std::vector<std::string> keys_;
};

TEST_F(SrtpTest, CipherTypeDependsOnLengthAlone) {
  // Only 60 and 92 characters select a cipher, 1 and 2; their neighbours 59, 61, 91 and 93 give 0.
  // The rows filled with 'g' and with a space still expect a cipher, because the characters are
  // not looked at here.
  const struct {
    size_t length;
    char fill;
    gint expected;
  } cases[] = {
      {0, 'a', 0},  {2, '0', 0},  {59, '1', 0}, {60, '1', 1}, {60, 'g', 1}, {61, 'f', 0},
      {91, 'A', 0}, {92, 'A', 2}, {92, ' ', 2}, {93, '0', 0}, {120, '0', 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " x '" + c.fill + "'");
    EXPECT_EQ(cipher_type(std::string(c.length, c.fill).c_str()), c.expected);
  }
  EXPECT_TRUE(errors().empty());
  /* No text at all is the caller's fault: said, and no cipher. */
  EXPECT_EQ(cipher_type(nullptr), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{"cipher_type: key must not be NULL"});
}

TEST_F(SrtpTest, KeyTextConvertsToTheBytesItSpells) {
  // 30 and 46 bytes spell the 60 and 92 digits that cipher_type knows; 5 and 1 show that the
  // conversion itself does not insist on those lengths.
  for (size_t n : {size_t{30}, size_t{46}, size_t{5}, size_t{1}}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    const std::vector<guint8> bytes = random_bytes(n, static_cast<unsigned>(n));
    GstBuffer *buffer = parse_srtp_string_to_buffer(key(to_hex(bytes)));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer_bytes(buffer), bytes);
    // The caller receives the one and only reference, so the unref below frees the buffer.
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), 1);
    gst_buffer_unref(buffer);
  }
  EXPECT_EQ(cipher_type(to_hex(random_bytes(30, 1)).c_str()), 1);
  EXPECT_EQ(cipher_type(to_hex(random_bytes(46, 1)).c_str()), 2);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SrtpTest, EveryByteValueInBothCases) {
  for (int v = 0; v < 256; ++v) {
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    for (const char *digits : {lower, upper}) {
      // The value 171 splits into 10 and 11 and is tried as "ab" and as "AB". Two digits are below
      // TearDown's three-character window, so the text is not registered with key().
      const char text[] = {digits[v >> 4], digits[v & 0xf], '\0'};
      SCOPED_TRACE(text);
      GstBuffer *buffer = parse_srtp_string_to_buffer(text);
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(buffer_bytes(buffer), std::vector<guint8>{static_cast<guint8>(v)});
      gst_buffer_unref(buffer);
    }
  }
  // Here the expected values are written out rather than computed by shifts: "0f" is 15 and "f0"
  // is 240, which pins the first digit as the high one.
  for (const auto &c : {std::pair<const char *, guint8>{"0f", 15}, {"F0", 240}, {"0F", 15}, {"f0", 240}}) {
    GstBuffer *buffer = parse_srtp_string_to_buffer(c.first);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer_bytes(buffer), std::vector<guint8>{c.second}) << c.first;
    gst_buffer_unref(buffer);
  }
}

TEST_F(SrtpTest, EmptyTextGivesEmptyBuffer) {
  GstBuffer *buffer = parse_srtp_string_to_buffer("");
  // An empty text counts as a valid one with no pairs. The result is a real buffer of size 0,
  // which the caller still has to unref, and not the null that stands for a refusal.
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(gst_buffer_get_size(buffer), 0u);
  gst_buffer_unref(buffer);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SrtpTest, NullTextIsRefused) {
  EXPECT_EQ(parse_srtp_string_to_buffer(nullptr), nullptr);
  EXPECT_EQ(errors(), std::vector<std::string>{"srtp key == NULL"});
}

/* A bad pair is named by its 1-based character positions, never by its
 * characters: those are key material. */
TEST_F(SrtpTest, BadPairIsReportedByPosition) {
  const std::string good = to_hex(random_bytes(30, 7)); /* 60 digits */
  // A pair starting at offset i is reported as i + 1 and i + 2, so a space at offset 20 gives 21
  // and 22. A bad first or second digit names the same pair. With 61 digits, 30 pairs convert and
  // the lone last digit fails as 61 and 62. The two bytes of the UTF-8 letter fill exactly the
  // pair at offset 40.
  const struct {
    std::string text;
    const char *message;
  } cases[] = {
      {good + "7", "Not a hex Value (characters 61 and 62 )"},
      {good.substr(0, 59), "Not a hex Value (characters 59 and 60 )"},
      {"g" + good.substr(1), "Not a hex Value (characters 1 and 2 )"},
      {good.substr(0, 1) + "g" + good.substr(2), "Not a hex Value (characters 1 and 2 )"},
      {good.substr(0, 59) + "G", "Not a hex Value (characters 59 and 60 )"},
      {good.substr(0, 20) + " " + good.substr(21), "Not a hex Value (characters 21 and 22 )"},
      {good.substr(0, 30) + "-" + good.substr(31), "Not a hex Value (characters 31 and 32 )"},
      {good.substr(0, 40) + "\xc3\xa9" + good.substr(42), "Not a hex Value (characters 41 and 42 )"},
      {"0x" + good.substr(2), "Not a hex Value (characters 1 and 2 )"},
      {"7", "Not a hex Value (characters 1 and 2 )"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // Emptied per case, so that the count of one below speaks of this text alone.
    capture_.clear();
    EXPECT_EQ(parse_srtp_string_to_buffer(key(c.text)), nullptr);
    const std::vector<tbtest::LogLine> lines = capture_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
    EXPECT_EQ(lines[0].file, "src/srtp_common");
    EXPECT_EQ(lines[0].function, "parse_srtp_string_to_buffer");
  }
}

TEST_F(SrtpTest, KeyTextFromSrtpObjectIsBorrowed) {
  for (size_t n : {size_t{30}, size_t{46}}) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    json_t *obj = json_pack("{s:s, s:i}", "SRTPKey", key(to_hex(random_bytes(n, 3))), "Other", 1);
    const gchar *text = parse_srtp_obj_to_string(obj);
    // For two char pointers this compares addresses, not text: the result is the object's own
    // string, to be neither freed nor used after the json_decref below.
    EXPECT_EQ(text, json_string_value(json_object_get(obj, "SRTPKey")));
    json_decref(obj);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(SrtpTest, SrtpObjectWithoutKeyTextGivesNullSilently) {
  const char *cases[] = {"{\"SRTPKey\": 5}", "{}", "{\"srtpkey\": \"00\"}", "[\"SRTPKey\"]",
                         "{\"SRTPKey\": null}", "{\"SRTPKey\": [\"00\"]}"};
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    json_t *obj = json_loads(c, 0, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(parse_srtp_obj_to_string(obj), nullptr);
    json_decref(obj);
  }
  // A bare string is built directly because json_loads with flags 0 takes only an array or an
  // object at the top level.
  json_t *text = json_string("SRTPKey");
  EXPECT_EQ(parse_srtp_obj_to_string(text), nullptr);
  json_decref(text);
  EXPECT_EQ(parse_srtp_obj_to_string(nullptr), nullptr);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SrtpTest, SrtpObjectKeyOfWrongLengthIsRefused) {
  for (size_t length : {size_t{0}, size_t{10}, size_t{59}, size_t{61}, size_t{91}, size_t{93}}) {
    SCOPED_TRACE(length);
    capture_.clear();
    // 'c' is a hex digit, so nothing but the length can be the cause of the refusal.
    json_t *obj = json_pack("{s:s}", "SRTPKey", key(std::string(length, 'c')));
    EXPECT_EQ(parse_srtp_obj_to_string(obj), nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Incorrect hex value, must be either 60 or 92 characters long."});
    json_decref(obj);
  }
}

/* Only the length is tested when the key is taken from its object; the
 * digits are checked when it is converted. */
TEST_F(SrtpTest, ObjectAcceptsWhatConversionRefuses) {
  std::string text = to_hex(random_bytes(30, 11));
  // Offset 33 is the 34th character, the second digit of the pair reported below as 33 and 34. The
  // length stays 60.
  text[33] = 'g';
  json_t *obj = json_pack("{s:s}", "SRTPKey", key(text));
  const gchar *borrowed = parse_srtp_obj_to_string(obj);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(cipher_type(borrowed), 1);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(parse_srtp_string_to_buffer(borrowed), nullptr);
  EXPECT_EQ(errors(), std::vector<std::string>{"Not a hex Value (characters 33 and 34 )"});
  json_decref(obj);
}

} // namespace
