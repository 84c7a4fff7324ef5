/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public records have the same layout in C11 and C++17, and the header
 * serves a C++ service as it is. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abi_records.h"

extern "C" const SuperContext *tamberlo_abi_c11_context(void);

namespace {

#define ROW_RECORD(type) {#type, nullptr, sizeof(type), alignof(type)},
#define ROW_MEMBER(type, member)                                                          \
  {#type, #member, offsetof(type, member), sizeof(((type *)nullptr)->member)},

const TamberloAbiRow kCxxRows[] = {TAMBERLO_ABI_RECORDS(ROW_RECORD, ROW_MEMBER){nullptr, nullptr, 0, 0}};

TEST(Abi, CAndCxxLayoutsAgree) {
  const TamberloAbiRow *c = tamberlo_abi_c11_rows();
  size_t i = 0;
  for (; kCxxRows[i].record && c[i].record; ++i) {
    const std::string what = std::string(kCxxRows[i].record) +
                             (kCxxRows[i].member ? std::string(".") + kCxxRows[i].member : "");
    SCOPED_TRACE(what);
    ASSERT_STREQ(c[i].record, kCxxRows[i].record);
    ASSERT_STREQ(c[i].member ? c[i].member : "", kCxxRows[i].member ? kCxxRows[i].member : "");
    EXPECT_EQ(c[i].offset_or_size, kCxxRows[i].offset_or_size);
    EXPECT_EQ(c[i].size_or_align, kCxxRows[i].size_or_align);
  }
  EXPECT_EQ(c[i].record, nullptr);
  EXPECT_EQ(kCxxRows[i].record, nullptr);
}

/* Members follow each other in declaration order, and the integer members
 * are 32 or 64 bits wide whatever the target. */
TEST(Abi, DeclarationOrderAndWidths) {
  const char *record = nullptr;
  size_t last_offset = 0;
  for (const TamberloAbiRow *r = kCxxRows; r->record; ++r) {
    if (!r->member) {
      record = r->record;
      last_offset = 0;
      continue;
    }
    SCOPED_TRACE(std::string(record) + "." + r->member);
    /* The union members of Netclock share their offset. */
    if (std::string(r->member) == "domain") {
      EXPECT_EQ(r->offset_or_size, offsetof(Netclock, address));
      continue;
    }
    EXPECT_GE(r->offset_or_size, last_offset);
    last_offset = r->offset_or_size;
  }
  EXPECT_EQ(sizeof(SuperContext::exit_code), 4u);
  EXPECT_EQ(sizeof(SuperContext::watchdog_id), 4u);
  EXPECT_EQ(sizeof(SuperContext::defaults_timeout_id), 4u);
  EXPECT_EQ(sizeof(SignalEntry::signum), 4u);
  EXPECT_EQ(sizeof(NetsrcSettings::pipeline_latency), 8u);
  EXPECT_EQ(sizeof(NetsendConf::rtp_packet_size), 8u);
  EXPECT_EQ(sizeof(NetsrcSettings::service_data), 4 * sizeof(gpointer));
  /* Every member of the service context is a pointer or a 32-bit integer. */
  EXPECT_LE(sizeof(SuperContext), 16 * sizeof(gpointer));
}

static_assert(NETCLOCK_TYPE_UNKNOWN == -1 && NETCLOCK_TYPE_SYSTEM == 0 &&
                  NETCLOCK_TYPE_GSTNET == 1 && NETCLOCK_TYPE_NTP == 2 && NETCLOCK_TYPE_PTP == 3,
              "clock type values");

TEST(Abi, CInitialisedContextReadsTheSameInCxx) {
  const SuperContext *ctx = tamberlo_abi_c11_context();
  EXPECT_STREQ(ctx->name, "c11");
  EXPECT_NE(ctx->start, nullptr);
  EXPECT_TRUE(ctx->start(const_cast<SuperContext *>(ctx)));
  json_t *error = ctx->validate(nullptr);
  EXPECT_NE(json_object_get(error, "error"), nullptr);
  json_decref(error);
  EXPECT_EQ(ctx->loop, nullptr);
  EXPECT_EQ(ctx->exit_code, 0);
  EXPECT_EQ(ctx->defaults_timeout_id, 0u);
}

} // namespace
