/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* SRTP key buffers in GStreamer's SRTP elements: RTP audio encrypted by
 * srtpenc in a sender pipeline, decrypted by srtpdec in a receiver one,
 * both keyed from key texts. */
#include "tamberlo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include "main.h"
#include "raii.h"

namespace {

constexpr guint kPackets = 50;
constexpr guint32 kSsrc = 0x1a2b3c4d;
constexpr guint8 kPayloadType = 96;
constexpr guint kPayloadBytes = 1920; /* 10 ms of 48 kHz stereo L16 */
constexpr guint kAuthTagBytes = 10;   /* HMAC-SHA1-80 */
constexpr char kAuth[] = "hmac-sha1-80";

/* Master key and salt; mixed case on purpose, both are hexadecimal. */
constexpr char kKey128[] = "0123456789ABCDEFfedcba98765432100011223344556677889900AABBCC";
// Differs from kKey128 in its first digit, which lies in the master key.
constexpr char kOther128[] = "1123456789ABCDEFfedcba98765432100011223344556677889900AABBCC";
// 92 digits: 64 for a 32-byte master key, then 28 for a 14-byte salt. The 60-digit texts hold a
// 16-byte key before a salt of the same size.
constexpr char kKey256[] =
    "00112233445566778899aabbccddeeff0123456789ABCDEF0123456789abcdefF0E1D2C3B4A5968778695A4B3C2D";
// Differs from kKey256 in its last digit, which lies in the salt, so a mismatch there must keep
// the audio out as well.
constexpr char kOther256[] =
    "00112233445566778899aabbccddeeff0123456789ABCDEF0123456789abcdefF0E1D2C3B4A5968778695A4B3C2E";

using tb::GstBufferPtr;
using tb::GstCapsPtr;
using ElementPtr = tb::GstObjectPtr<GstElement>;

// Packet 0 starts 0, 7, 14 and packet 1 starts 13, 20, 27. The first byte differs between all
// kPackets packets, so a lost, repeated or swapped packet shows up in the final comparison.
std::vector<guint8> payload_of(guint index) {
  std::vector<guint8> payload(kPayloadBytes);
  for (guint i = 0; i < kPayloadBytes; ++i)
    payload[i] = static_cast<guint8>((i * 7 + index * 13) & 0xff);
  return payload;
}

// Builds a packet with no padding and no contributing sources, which makes its header 12 bytes
// long. A failed mapping gives null, which the test asserts against.
GstBufferPtr rtp_packet(guint index) {
  GstBufferPtr buffer(gst_rtp_buffer_new_allocate(kPayloadBytes, 0, 0));
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer.get(), GST_MAP_WRITE, &rtp))
    return nullptr;
  gst_rtp_buffer_set_ssrc(&rtp, kSsrc);
  gst_rtp_buffer_set_payload_type(&rtp, kPayloadType);
  gst_rtp_buffer_set_seq(&rtp, static_cast<guint16>(1000 + index));
  // 480 ticks of the 48 kHz clock are 10 ms, the step that the buffer's PTS takes too; 480 frames
  // of two 16-bit channels fill the 1920 payload bytes.
  gst_rtp_buffer_set_timestamp(&rtp, 480 * index);
  const std::vector<guint8> payload = payload_of(index);
  std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.data(), payload.size());
  gst_rtp_buffer_unmap(&rtp);
  GST_BUFFER_PTS(buffer.get()) = index * 10 * GST_MSECOND;
  return buffer;
}

std::vector<guint8> bytes_of(GstBuffer *buffer) {
  std::vector<guint8> bytes(gst_buffer_get_size(buffer));
  (void)gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

/* The nickname GStreamer's SRTP elements give a cipher value. */
std::string cipher_nick(gint cipher) {
  GstElement *made = gst_element_factory_make("srtpenc", nullptr);
  if (!made)
    return "";
  // A newly made element has a floating reference. Sinking it gives the smart pointer a reference
  // of its own to release.
  ElementPtr encoder(GST_ELEMENT(gst_object_ref_sink(made)));
  GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), "rtp-cipher");
  // The property's own enum class is asked, so the names come from the installed plugin. A value
  // it does not list gives null, returned as an empty string, as is a missing srtpenc.
  GEnumValue *value = g_enum_get_value(G_PARAM_SPEC_ENUM(property)->enum_class, cipher);
  return value ? value->value_nick : "";
}

/* appsrc ! element ! appsink: pushes the buffers, ends the stream and
 * collects what comes out until the end of the stream (bounded). */
class AppPipeline {
public:
  AppPipeline(const char *middle, GstCaps *caps) {
    // The three name= entries are what gst_bin_get_by_name looks up below. With sync=false the
    // sink hands buffers out as they come instead of waiting for their time on the clock.
    const std::string description =
        std::string("appsrc name=src format=time ! ") + middle + " name=middle ! appsink name=sink sync=false";
    GError *error = nullptr;
    pipeline_.reset(gst_parse_launch(description.c_str(), &error));
    // gst_parse_launch can set an error and still return a partly built pipeline. The error
    // therefore decides, and whatever was built is dropped, which makes ok() false.
    if (error) {
      error_ = error->message;
      g_error_free(error);
      pipeline_.reset();
      return;
    }
    src_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    middle_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "middle"));
    g_object_set(src_.get(), "caps", caps, nullptr);
  }
  ~AppPipeline() {
    // GStreamer requires an element to be in the NULL state before its last reference goes. This
    // body runs before the members release theirs.
    if (pipeline_)
      (void)gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  // To be asked before middle() or run(): after a failed construction the element pointers are
  // null.
  bool ok() const { return pipeline_ != nullptr; }
  const std::string &error() const { return error_; }
  GstElement *middle() const { return middle_.get(); }

  // Meant for one call per object, since it ends the stream and does not reset it. The input is
  // only copied from, so the caller can use the same packets again.
  std::vector<GstBufferPtr> run(const std::vector<GstBufferPtr> &input) {
    std::vector<GstBufferPtr> output;
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error_ = "cannot start the pipeline";
      return output;
    }
    /* Each packet in memory of its own, as from a socket: srtpdec 1.22
     * decrypts shared memory wrongly and drops a reference too many. */
    for (const GstBufferPtr &buffer : input)
      (void)gst_app_src_push_buffer(GST_APP_SRC(src_.get()), gst_buffer_copy_deep(buffer.get()));
    (void)gst_app_src_end_of_stream(GST_APP_SRC(src_.get()));

    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // The appsink counts as ended once the end of stream has arrived and its queue is empty, so no
    // sample is left behind. A null sample may be just the 100 ms timeout; the loop then goes
    // round again until the deadline.
    while (!gst_app_sink_is_eos(GST_APP_SINK(sink_.get())) && g_get_monotonic_time() < deadline) {
      GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), 100 * GST_MSECOND);
      if (!sample)
        continue;
      // The sample owns its buffer. The extra reference keeps the buffer alive after the sample is
      // released.
      output.emplace_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
      gst_sample_unref(sample);
    }
    // Tells a finished stream from one cut off by the deadline.
    eos_ = gst_app_sink_is_eos(GST_APP_SINK(sink_.get()));

    tb::GstObjectPtr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    // Takes a waiting error from the bus without blocking, so no main loop is needed. Without one,
    // error_ stays empty.
    GstMessage *message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
    if (message) {
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      error_ = error->message;
      g_error_free(error);
      gst_message_unref(message);
    }
    return output;
  }

  bool reached_eos() const { return eos_; }

private:
  ElementPtr pipeline_;
  ElementPtr src_;
  ElementPtr sink_;
  ElementPtr middle_;
  std::string error_;
  bool eos_ = false;
};

// Returns new caps that the caller owns. The guint8 payload type is promoted to int in the
// variable arguments, as G_TYPE_INT expects.
GstCaps *rtp_caps(const char *media_type) {
  return gst_caps_new_simple(media_type, "media", G_TYPE_STRING, "audio", "clock-rate", G_TYPE_INT,
                             48000, "encoding-name", G_TYPE_STRING, "L16", "channels", G_TYPE_INT,
                             2, "payload", G_TYPE_INT, kPayloadType, nullptr);
}

struct SrtpCase {
  const char *name;
  const char *sender_key;
  const char *receiver_key;
  gint cipher;
  const char *cipher_nick;
  bool delivered;
};

const SrtpCase kCases[] = {
    {"aes-128-icm, same key", kKey128, kKey128, 1, "aes-128-icm", true},
    {"aes-256-icm, same key", kKey256, kKey256, 2, "aes-256-icm", true},
    {"aes-128-icm, receiver with another key", kKey128, kOther128, 1, "aes-128-icm", false},
    {"aes-256-icm, receiver with another key", kKey256, kOther256, 2, "aes-256-icm", false},
};

TEST(SrtpPipelines, AudioCrossesEncryptedAndOnlyTheRightKeyDecryptsIt) {
  std::vector<GstBufferPtr> plain;
  for (guint i = 0; i < kPackets; ++i) {
    plain.push_back(rtp_packet(i));
    ASSERT_NE(plain.back(), nullptr);
  }

  for (const SrtpCase &c : kCases) {
    SCOPED_TRACE(c.name);
    /* The value cipher_type gives is the one GStreamer's elements take. */
    const gint cipher = cipher_type(c.sender_key);
    ASSERT_EQ(cipher, c.cipher);
    ASSERT_EQ(cipher_nick(cipher), c.cipher_nick);
    // The receiver's key must select the same cipher, because its caps name one cipher for both
    // cases.
    ASSERT_EQ(cipher_type(c.receiver_key), cipher);

    GstBufferPtr sender_key(parse_srtp_string_to_buffer(c.sender_key));
    GstBufferPtr receiver_key(parse_srtp_string_to_buffer(c.receiver_key));
    ASSERT_NE(sender_key, nullptr);
    ASSERT_NE(receiver_key, nullptr);

    GstCapsPtr plain_caps(rtp_caps("application/x-rtp"));
    AppPipeline sender("srtpenc", plain_caps.get());
    ASSERT_TRUE(sender.ok()) << sender.error();
    g_object_set(sender.middle(), "key", sender_key.get(), "rtp-cipher", cipher, "rtcp-cipher",
                 cipher, nullptr);
    // The authentication properties are enums; this helper sets them from the nickname, so the
    // text in kAuth serves here and in the receiver's caps.
    gst_util_set_object_arg(G_OBJECT(sender.middle()), "rtp-auth", kAuth);
    gst_util_set_object_arg(G_OBJECT(sender.middle()), "rtcp-auth", kAuth);
    const std::vector<GstBufferPtr> encrypted = sender.run(plain);
    EXPECT_TRUE(sender.reached_eos());
    EXPECT_EQ(sender.error(), "");
    // An assertion, because the loop below indexes encrypted by the plain packets' numbers.
    ASSERT_EQ(encrypted.size(), plain.size());
    for (guint i = 0; i < kPackets; ++i) {
      const std::vector<guint8> wire = bytes_of(encrypted[i].get());
      const std::vector<guint8> clear = bytes_of(plain[i].get());
      ASSERT_EQ(wire.size(), clear.size() + kAuthTagBytes) << "packet " << i;
      /* The header travels in the clear, the payload does not. */
      EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 12, wire.begin())) << "packet " << i;
      EXPECT_FALSE(std::equal(clear.begin() + 12, clear.end(), wire.begin() + 12)) << "packet " << i;
    }

    GstCapsPtr srtp_caps(rtp_caps("application/x-srtp"));
    // srtpdec takes its key and algorithms from the caps, where the sender had properties. The
    // SSRC must be the one written into the packets, since SRTP keeps its state per SSRC.
    gst_caps_set_simple(srtp_caps.get(), "ssrc", G_TYPE_UINT, kSsrc, "srtp-key", GST_TYPE_BUFFER,
                        receiver_key.get(), "srtp-cipher", G_TYPE_STRING, c.cipher_nick,
                        "srtp-auth", G_TYPE_STRING, kAuth, "srtcp-cipher", G_TYPE_STRING,
                        c.cipher_nick, "srtcp-auth", G_TYPE_STRING, kAuth, nullptr);
    AppPipeline receiver("srtpdec", srtp_caps.get());
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    const std::vector<GstBufferPtr> decrypted = receiver.run(encrypted);
    // This holds with the wrong key too: packets that fail authentication are dropped one by one,
    // and the stream still ends without an error.
    EXPECT_TRUE(receiver.reached_eos());
    EXPECT_EQ(receiver.error(), "");

    if (!c.delivered) {
      EXPECT_TRUE(decrypted.empty()) << decrypted.size() << " packets got through";
      continue;
    }
    ASSERT_EQ(decrypted.size(), plain.size());
    // Whole packets are compared, so the header must be intact and the authentication tag gone.
    for (guint i = 0; i < kPackets; ++i)
      EXPECT_EQ(bytes_of(decrypted[i].get()), bytes_of(plain[i].get())) << "packet " << i;
  }
}

} // namespace

int main(int argc, char **argv) { return tbtest::run_service_tests(argc, argv); }
