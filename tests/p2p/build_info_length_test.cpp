// The build-info blob (a 4-byte word and the text, under 128 bytes) and the
// three builders that carry it: every length is checked without arithmetic
// that can wrap, so a length near 2^32 is refused instead of being copied into
// the 128-byte blob.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/tracker_msg_head.h"
#include "p2p/wire_craft.h"
#include "runtime/pkg_writer.h"

namespace {

struct Case {
  uint32_t n;
  bool fits;
};

// 0xFFFFFFFC..0xFFFFFFFF are the lengths whose "n + 4" wraps below 128.
const Case kCases[] = {
    {0, false},          {1, true},           {122, true},         {123, true},
    {124, false},        {200, false},        {0x7FFFFFFF, false}, {0xFFFFFF7C, false},
    {0xFFFFFFFB, false}, {0xFFFFFFFC, false}, {0xFFFFFFFD, false}, {0xFFFFFFFE, false},
    {0xFFFFFFFF, false},
};

// Exactly 123 bytes: a copy of more would read past them.
std::vector<char> text() { return std::vector<char>(qz_wire::kBuildInfoMax, 'b'); }

TEST(BuildInfoLength, TheBlobWriterRefusesWhatDoesNotFit) {
  std::vector<char> info = text();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    uint8_t out[512];
    qz_pkg_writer w(out, sizeof out);
    qz_wire::write_build_info(w, info.data(), c.n);
    EXPECT_EQ(w.error == 0, c.fits);
    EXPECT_EQ(w.length, c.fits ? 4 + 4 + c.n : 0u);
    EXPECT_EQ(qz_wire::build_info_fits(info.data(), c.n), c.fits);
  }
  qz_pkg_writer w(nullptr, 0);
  qz_wire::write_build_info(w, nullptr, 5);
  EXPECT_NE(w.error, 0) << "no text";
}

TEST(BuildInfoLength, TheBuildersRefuseWhatDoesNotFit) {
  std::vector<char> info = text();
  uint8_t hash[20] = {1};
  uint8_t token[8] = {2};
  CTrackerMsgHead::ServerEntry entry{};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> buf(4096);
    uint32_t quick = CP2PMsgHeader::MsgQuickConnect::craft(buf.data(), uint32_t(buf.size()), 1, 2, 3, 4, hash, token,
                                                           sizeof token, info.data(), c.n, "acct", 4, 1, 9, 7);
    uint32_t live = CTrackerMsgHead::CProtoTrackerMsgConnect::craft(buf.data(), uint32_t(buf.size()), 1, 2, 3, "a=1",
                                                                    1, 1, &entry, 0, info.data(), c.n);
    uint32_t vod = CTrackerMsgHead::CProtoTrackerMsgVodConnect::craft(buf.data(), uint32_t(buf.size()), 1, 2, 3,
                                                                      "a=1", 0, info.data(), c.n);
    if (c.fits) {
      EXPECT_EQ(quick, 101u + sizeof token + (c.n + 4) + 4);
      EXPECT_EQ(live, 51u + 4 + (c.n + 4) + 30);
      EXPECT_EQ(vod, 45u + 4 + (c.n + 4));
    } else {
      EXPECT_EQ(quick, 0u);
      EXPECT_EQ(live, 0u);
      EXPECT_EQ(vod, 0u);
    }
  }
}

}  // namespace
