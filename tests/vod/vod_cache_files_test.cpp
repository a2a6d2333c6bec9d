// The files of the VOD disk cache: the record codec and its acceptance rules, the names
// the analysis takes, owner-only crash-safe writes, hash texts refused before any file
// call, and the cipher checked against the openssl command line both ways.
#include "vod/vod_cache_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/setting_table.h"
#include "runtime/alloc.h"
#include "runtime/builtin_keys.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_aes.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_file_storage.h"

namespace {

using qztest::item_hex;

// Counter mode is its own inverse, so this one helper both enciphers made-up records and deciphers
// files the cache wrote. No key or IV is passed, which leaves the choice to the cipher function,
// as for the cache's files.
std::string cipher(const std::string& plain) {
  std::string out(plain.size(), '\0');
  qz_aes_ctr_crypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                   reinterpret_cast<uint8_t*>(&out[0]), nullptr, nullptr);
  return out;
}

// Enciphers the text first, because parseRecord takes the bytes as they stand in a file. No file
// is involved.
bool parse(const std::string& plain, MFileResNode& node) {
  std::string c = cipher(plain);
  return CVodCacheFiles::parseRecord(reinterpret_cast<const uint8_t*>(c.data()), static_cast<uint32_t>(c.size()),
                                     node);
}

// A missing tool is a failure and not a skip, so the cipher comparison cannot drop out unnoticed.
void require_openssl() {
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "openssl is missing: install the openssl package";
}

// A cache root with one item directory and its record.
struct ItemDir {
  // The order of these members matters: `root` is built from `tmp`, and `dir` from `root` and
  // `hex`.
  qztest::TempDir tmp;
  std::string root = tmp.path() + "/";
  std::string hex;
  std::string dir;
  explicit ItemDir(uint32_t seed) : hex(item_hex(seed)), dir(root + hex) { ::mkdir(dir.c_str(), 0700); }
  std::string file(const std::string& tail) const { return dir + "/" + hex + tail; }
  void record(const std::string& plain) const { qztest::write_bytes(file(".inf"), cipher(plain)); }
};

// An MPQ record that the parser accepts, with no block size or total length. lastVisit is fixed at
// 100, the point from which the age cases further down count.
std::string mpq_record(const std::string& hex, int blockCount) {
  return "resHash=" + hex + "&resTtNum=tt&resNetDisk=nd&cacheType=0&hashV=0&blockSize=0&blockCount=" +
         std::to_string(blockCount) + "&areaNums=1&minAreaBks=0&lastVisit=100&totalLen=0&downLen=0&resVodType=0&solution=2&ver=2";
}

TEST(VodCacheFiles, HashTextsAreExactlyFortyHexDigits) {
  const std::string good = item_hex(1);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // The two path-like texts and the ones with "g" or a space are 40 characters long, so it is
  // their characters and not their length that must get them refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {lower, true},
      {good.substr(0, 39), false},
      {good + "0", false},
      {"../" + good.substr(0, 37), false},
      {good.substr(0, 38) + "/.", false},
      {good.substr(0, 39) + "g", false},
      {good.substr(0, 20) + " " + good.substr(21), false},
      {"", false},
  };
  for (const Case& c : cases) {
    char out[41] = {0};
    EXPECT_EQ(CVodCacheFiles::parseHashText(c.text.c_str(), out), c.ok) << c.text;
    if (c.ok) {
      // Lower-case input comes out in the same form as item_hex gives, so one item has one
      // spelling on disk.
      EXPECT_EQ(std::string(out), good);
    }
  }
  char out[41];
  EXPECT_FALSE(CVodCacheFiles::parseHashText(nullptr, out));
}

// Each call must refuse the text by itself. The directory listings at the end show that no file or
// directory was made, either under the root or beside it.
TEST(VodCacheFiles, RefusedHashTextsMakeNoFileCall) {
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/cache/";
  CVodFileStorage fs;
  ASSERT_EQ(fs.set_dir_root(root.c_str()), 1);
  const char* bad[] = {"../../../../../../../../../../../../../etc", "..", "/etc/passwd",
                       "0123456789ABCDEF0123456789ABCDEF0123456", "0123456789ABCDEF0123456789ABCDEF012345678",
                       "0123456789ABCDEF0123456789ABCDEF0123456Z", "0123456789ABCDEF0123456789ABCDEF01234/..",
                       nullptr};
  for (const char* h : bad) {
    EXPECT_EQ(fs.saveM3u8(h, "#EXTM3U\n", 8), -1) << (h ? h : "null");
    EXPECT_EQ(fs.getM3u8(h), nullptr);
    EXPECT_EQ(fs.saveCdnAddr(h, "http://cdn/a", "tok"), -1);
    char* a = nullptr;
    char* t = nullptr;
    // A refused lookup returns 0 and leaves the address pointer as it was, null, so there is
    // nothing to free.
    EXPECT_EQ(fs.getCdnAddr(h, &a, &t), 0);
    EXPECT_EQ(a, nullptr);
  }
  EXPECT_TRUE(qztest::dir_names(root).empty());
  // The root is the sole entry in its parent, so no text with ".." made something one level up.
  EXPECT_EQ(qztest::dir_names(tmp.path()), std::vector<std::string>{"cache"});
}

// Tries the longest root that fits and the next longer one. `fits` has 163 characters and 164 with
// its slash; `over` would need 165.
TEST(VodCacheFiles, RootsTooLongForThePathBuffersAreRefused) {
  qztest::TempDir tmp;
  CVodFileStorage fs;
  std::string base = tmp.path() + "/";
  // With its final "/" the root may have 164 characters.
  std::string fits = base + std::string(163 - base.size(), 'r');
  std::string over = fits + "s";
  EXPECT_EQ(fs.set_dir_root(over.c_str()), 0);
  EXPECT_EQ(qztest::file_mode(over), -1) << "a refused root is not created";
  ASSERT_EQ(fs.set_dir_root(fits.c_str()), 1);
  EXPECT_EQ(std::string(fs.root()), fits + "/");
  // The longest file name still fits: a CDN header is written and read back.
  const std::string hex = item_hex(7);
  // With the longest root the header's path has 164 + 40 + 1 + 40 + 10 = 255 characters, before
  // any temporary suffix is added.
  ASSERT_EQ(fs.saveCdnAddr(hex.c_str(), "http://cdn.example/x", "hdr"), 1);
  char* a = nullptr;
  char* t = nullptr;
  // The result is 2 when both the address and the header come back; both buffers then belong to
  // the caller, who frees them with free_ex.
  ASSERT_EQ(fs.getCdnAddr(hex.c_str(), &a, &t), 2);
  EXPECT_STREQ(t, "hdr");
  free_ex(a);
  free_ex(t);
  EXPECT_EQ(fs.set_dir_root(""), 0);
  EXPECT_EQ(fs.set_dir_root(nullptr), 0);
}

// First writes a node and reads it back field by field, then looks at the plain text of the file,
// and last feeds hand-made texts to the parser to pin each acceptance rule.
TEST(VodCacheFiles, RecordRoundTripsAndOnlyTheRulesAcceptIt) {
  const std::string hex = item_hex(3);
  ItemDir d(3);
  MFileResNode in;
  ASSERT_TRUE(CVodCacheFiles::hashFromText(hex.c_str(), in.resHash));
  std::strcpy(in.resTtNum, "title-7");
  std::strcpy(in.resNetDisk, "disk-b");
  // The values differ from field to field where they can, so a swapped or dropped field shows.
  // They must also satisfy the MPT rule: 10000 bytes in blocks of 4096 make the 3 blocks given.
  in.cacheType = 1;
  in.hashV = P2PUtils::calHaskV(in.resHash, 20, 0);
  in.blockSize = 4096;
  in.blockCount = 3;
  in.areaNums = 2;
  in.minAreaBks = 9;
  in.lastVisit = 1700000000;
  in.totalLen = 10000;
  in.downLen = 5904;
  in.resVodType = 1;
  in.solution = 1;
  ASSERT_EQ(CVodCacheFiles::writeRecord(d.root.c_str(), in), 0);
  MFileResNode out;
  ASSERT_TRUE(CVodCacheFiles::readRecord(d.root.c_str(), hex.c_str(), out));
  EXPECT_EQ(std::memcmp(out.resHash, in.resHash, 20), 0);
  EXPECT_STREQ(out.resTtNum, "title-7");
  EXPECT_STREQ(out.resNetDisk, "disk-b");
  EXPECT_EQ(out.cacheType, 1);
  EXPECT_EQ(out.hashV, in.hashV);
  EXPECT_EQ(out.blockSize, 4096u);
  EXPECT_EQ(out.blockCount, 3);
  EXPECT_EQ(out.areaNums, 2);
  EXPECT_EQ(out.minAreaBks, 9);
  EXPECT_EQ(out.lastVisit, 1700000000u);
  EXPECT_EQ(out.totalLen, 10000u);
  EXPECT_EQ(out.downLen, 5904u);
  EXPECT_EQ(out.resVodType, 1);
  EXPECT_EQ(out.solution, 1);
  // Exactly the plain line, enciphered, no NUL, no padding.
  const std::string plain = cipher(qztest::read_text(d.file(".inf")));
  EXPECT_EQ(plain.rfind("resHash=" + hex + "&resTtNum=title-7&resNetDisk=disk-b&cacheType=1&", 0), 0u) << plain;
  // The line ends with the version item, so padding or a terminator after it would show here.
  EXPECT_EQ(plain.substr(plain.size() - 6), "&ver=2");
  EXPECT_EQ(plain.find('\0'), std::string::npos);

  struct Case {
    std::string what;
    std::string plain;
    bool ok;
    uint8_t solution;
  };
  const std::string tail = "&blockCount=5&lastVisit=1&resTtNum=a&resNetDisk=b";
  // The two texts are filled up to exactly 89 and 90 bytes with an unknown item. They differ
  // besides only in the case of the first key, so the pair shows the minimum length and that the
  // key's case does not matter.
  std::string p89 = "resHash=" + hex + "&blockCount=5&solution=2&ver=2&x=";
  p89 += std::string(89 - p89.size(), 'x');
  std::string p90 = "RESHASH=" + hex + "&blockCount=5&solution=2&ver=2&x=";
  p90 += std::string(90 - p90.size(), 'x');
  // The runs of "&" lift short texts over the 90-byte minimum, so that a refusal comes from the
  // rule named in the case. 8192 bytes in blocks of 4096 make 2 blocks, not 5; 10000 in blocks of
  // 2048 make 4.88, rounded up to 5.
  std::vector<Case> cases = {
      {"89 bytes", p89, false, 0},
      {"90 bytes, prefix in capitals", p90, true, 2},
      {"version 1 without lengths is MPQ", "resHash=" + hex + "&solution=1&ver=1" + tail + std::string(40, '&'), true, 2},
      {"version 2 MPT without a block size", "resHash=" + hex + "&solution=1&ver=2&totalLen=9" + tail + std::string(40, '&'),
       false, 0},
      {"MPT without a total length", "resHash=" + hex + "&solution=1&blockSize=4096" + tail + std::string(40, '&'), false, 0},
      {"MPT whose count does not add up", "resHash=" + hex + "&solution=1&blockSize=4096&totalLen=8192" + tail, false, 0},
      {"MPT whose count adds up", "resHash=" + hex + "&solution=1&blockSize=2048&totalLen=10000" + tail, true, 1},
      {"no block count", "resHash=" + hex + "&solution=2&resTtNum=a&resNetDisk=b&lastVisit=1" + std::string(40, '&'), false, 0},
      {"hash of 39 digits", "resHash=" + hex.substr(1) + tail + std::string(40, '&'), false, 0},
      {"another prefix", "resHosh=" + hex + tail + std::string(40, '&'), false, 0},
  };
  for (const Case& c : cases) {
    MFileResNode n;
    EXPECT_EQ(parse(c.plain, n), c.ok) << c.what;
    if (c.ok) {
      // The solution is checked on its own because the parser may change it: the version 1 record
      // says 1 and comes out as 2.
      EXPECT_EQ(n.solution, c.solution) << c.what;
    }
  }

  MFileResNode computed, kept;
  ASSERT_TRUE(parse(mpq_record(hex, 4), computed));
  EXPECT_EQ(computed.hashV, P2PUtils::calHaskV(computed.resHash, 20, 0)) << "hashV 0 is computed";
  std::string withV = mpq_record(hex, 4);
  // A stored value other than 0 is kept as it is, although it differs from the one that would be
  // computed.
  withV.replace(withV.find("hashV=0"), 7, "hashV=77");
  ASSERT_TRUE(parse(withV, kept));
  EXPECT_EQ(kept.hashV, 77u);
}

TEST(VodCacheFiles, ARecordIsReadOnlyUpToItsLimit) {
  ItemDir d(4);
  std::string plain = mpq_record(d.hex, 6);
  // The padding follows the complete record, so cutting the file at the limit costs nothing that
  // is needed.
  std::string big = plain + "&pad=" + std::string(6000, 'p');
  d.record(big);
  MFileResNode n;
  EXPECT_TRUE(CVodCacheFiles::readRecord(d.root.c_str(), d.hex.c_str(), n)) << "the first 5,120 bytes hold the record";
  EXPECT_EQ(n.blockCount, 6);
  // Items beyond the limit are not seen.
  std::string late = "resHash=" + d.hex + "&pad=" + std::string(5200, 'p') + "&blockCount=6";
  // Here 5200 bytes of padding push the block count past byte 5120. What is left is a record
  // without a count, which the parser refuses.
  d.record(late);
  EXPECT_FALSE(CVodCacheFiles::readRecord(d.root.c_str(), d.hex.c_str(), n));
}

TEST(VodCacheFiles, AnalysisTakesOnlyTheCanonicalBlockNames) {
  struct Case {
    std::string file;
    std::string bytes;
    int block;  // -1: not taken
    bool kept;  // still on disk afterwards
  };
  ItemDir d(5);
  // Seven blocks make 0 to 6 the valid numbers, so the file named for block 7 is out of range: it
  // is not counted, but stays on disk.
  d.record(mpq_record(d.hex, 7));
  // Names count as block numbers only when they are decimal, with an empty number read as 0.
  // "_03.dat" finds no "_3.dat" and takes that name, while "_05.dat" stays an alias because
  // "_5.dat" exists. Temporary files are deleted, even one for a valid block.
  const std::vector<Case> cases = {
      {"_7.dat", "seven", -1, true},       {"_3.dat.tmp", "partial", -1, false}, {"_03x.dat", "x", -1, true},
      {"_03.dat", "three", 3, true},       {"_0x1F.dat", "big", -1, true},       {"_.dat", "zero", 0, true},
      {"_5.dat", "five", 5, true},         {"_05.dat", "alias", -1, true},       {".inf.tmp", "old", -1, false},
  };
  for (const Case& c : cases) qztest::write_bytes(d.file(c.file), c.bytes);
  // A file that does not begin with the item's hash must come through the analysis untouched.
  qztest::write_bytes(d.dir + "/other.dat", "not ours");
  MFileResNode* node = nullptr;
  // The last two numbers are the days an item is kept and the current time. On kTaken the caller
  // owns the node that is handed back.
  ASSERT_EQ(CVodCacheFiles::analyseDir(d.root.c_str(), d.hex.c_str(), 7, 1000, &node), CVodCacheFiles::kTaken);
  std::unique_ptr<MFileResNode> owned(node);
  std::vector<int> taken;
  for (uint32_t b = 0; b < 7; ++b)
    if (node->blockSet.get_bit(b)) taken.push_back(static_cast<int>(b));
  EXPECT_EQ(taken, (std::vector<int>{0, 3, 5}));
  EXPECT_EQ(node->readyBlocks, 3) << "an alias of a counted block is counted once";
  // 4 + 5 + 4 = 13 bytes: the alias of block 5 and the file out of range add nothing.
  EXPECT_EQ(node->downLen, std::string("zero").size() + std::string("three").size() + std::string("five").size());
  EXPECT_EQ(node->state, MFileResNode::kSharing);
  EXPECT_EQ(node->pushedBlocks, 3);
  for (const Case& c : cases) {
    bool present = qztest::file_mode(d.file(c.file)) >= 0;
    // An alias that named a block without a canonical file took the canonical name.
    if (c.block > 0 && c.file != "_" + std::to_string(c.block) + ".dat") {
      // The renamed file must be gone under its old name and hold the same bytes under the new
      // one.
      EXPECT_FALSE(present) << c.file;
      EXPECT_EQ(qztest::read_text(d.file("_" + std::to_string(c.block) + ".dat")), c.bytes) << c.file;
    } else if (c.block == 0) {
      EXPECT_EQ(qztest::read_text(d.file("_0.dat")), c.bytes);
    } else {
      EXPECT_EQ(present, c.kept) << c.file;
    }
  }
  EXPECT_EQ(qztest::read_text(d.dir + "/other.dat"), "not ours");
}

TEST(VodCacheFiles, AnalysisChecksMptSizesAndDropsWhatIsNotAnItem) {
  {
    // 10,000 bytes in blocks of 4,096: the last of 3 blocks is 1,808 bytes.
    ItemDir d(6);
    d.record("resHash=" + d.hex + "&resTtNum=t&resNetDisk=n&blockSize=4096&blockCount=3&totalLen=10000&solution=1&ver=2");
    qztest::write_bytes(d.file("_0.dat"), std::string(4096, 'a'));
    // One byte short of a full block, which is enough for it to be refused and deleted.
    qztest::write_bytes(d.file("_1.dat"), std::string(4095, 'b'));
    qztest::write_bytes(d.file("_2.dat"), std::string(1808, 'c'));
    MFileResNode* node = nullptr;
    ASSERT_EQ(CVodCacheFiles::analyseDir(d.root.c_str(), d.hex.c_str(), 7, 1000, &node), CVodCacheFiles::kTaken);
    std::unique_ptr<MFileResNode> owned(node);
    EXPECT_EQ(node->blockSet.get_bit(0), 1);
    EXPECT_EQ(node->blockSet.get_bit(1), 0);
    EXPECT_EQ(node->blockSet.get_bit(2), 1);
    // The total is summed from the accepted files, 4096 + 1808 = 5904, so the refused block adds
    // nothing.
    EXPECT_EQ(node->downLen, 4096u + 1808u);
    EXPECT_EQ(qztest::file_mode(d.file("_1.dat")), -1) << "a block of the wrong size is deleted alone";
    EXPECT_EQ(CVodCacheFiles::mptBlockLen(4096, 3, 10000, 2), 1808u);
    // An index past the last block has length 0, not a wrapped-round remainder.
    EXPECT_EQ(CVodCacheFiles::mptBlockLen(4096, 3, 10000, 3), 0u);
  }
  struct Case {
    std::string what;
    std::string plain;  // empty: no record file
    uint32_t now;
    CVodCacheFiles::Analysis result;
    bool dirStays;
  };
  const std::string h = item_hex(8);
  // The age is counted from lastVisit 100. At 100 + 604800 the item is exactly 7 days old and
  // expires; one second earlier it stays. A clock that stands before the last visit must not count
  // as a huge age, as a plain unsigned subtraction would make it.
  const std::vector<Case> cases = {
      {"no record", "", 1000, CVodCacheFiles::kRemoved, false},
      {"record of another item", mpq_record(item_hex(9), 3), 1000, CVodCacheFiles::kRemoved, false},
      {"catch-up item 7 days old", mpq_record(h, 3).replace(mpq_record(h, 3).find("resVodType=0"), 12, "resVodType=1"),
       100 + 7 * 86400, CVodCacheFiles::kExpired, false},
      {"catch-up item a second short of 7 days",
       mpq_record(h, 3).replace(mpq_record(h, 3).find("resVodType=0"), 12, "resVodType=1"), 99 + 7 * 86400,
       CVodCacheFiles::kTaken, true},
      {"catch-up item visited in the future",
       mpq_record(h, 3).replace(mpq_record(h, 3).find("resVodType=0"), 12, "resVodType=1"), 50,
       CVodCacheFiles::kTaken, true},
  };
  for (const Case& c : cases) {
    qztest::TempDir tmp;
    const std::string root = tmp.path() + "/";
    const std::string dir = root + h;
    ::mkdir(dir.c_str(), 0755);
    // An empty text means that no record file is written, which leaves a directory with a block
    // but no record.
    if (!c.plain.empty()) qztest::write_bytes(dir + "/" + h + ".inf", cipher(c.plain));
    qztest::write_bytes(dir + "/" + h + "_1.dat", "one");
    MFileResNode* node = nullptr;
    EXPECT_EQ(CVodCacheFiles::analyseDir(root.c_str(), h.c_str(), 7, c.now, &node), c.result) << c.what;
    // The node is null unless the directory was taken, and deleting null does nothing.
    delete node;
    EXPECT_EQ(qztest::file_mode(dir) >= 0, c.dirStays) << c.what;
    if (c.dirStays) {
      // The directory was made with mode 0755, so 0700 shows that the analysis itself changed it.
      EXPECT_EQ(qztest::file_mode(dir), 0700) << "an item directory is narrowed to its owner";
    }
  }
  // Names the cache never makes are left alone, whatever they hold.
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/";
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // The lower-case name is a hash text that parseHashText would accept, yet as a directory name it
  // is not the cache's own. The other two have a wrong character and a missing digit.
  for (const std::string& name : {lower, std::string(40, 'z'), h.substr(1)}) {
    ::mkdir((root + name).c_str(), 0755);
    qztest::write_bytes(root + name + "/keep", "mine");
    MFileResNode* node = nullptr;
    // kNotOurs has to differ from kRemoved, since here the directory and its contents must stay.
    EXPECT_EQ(CVodCacheFiles::analyseDir(root.c_str(), name.c_str(), 7, 1000, &node), CVodCacheFiles::kNotOurs) << name;
    EXPECT_EQ(qztest::read_text(root + name + "/keep"), "mine") << name;
  }
}

// Checks the modes of the root, the item directory and its files, then makes a replacement fail to
// show that the previous index is still whole.
TEST(VodCacheFiles, FilesAreOwnerOnlyAndReplacedWhole) {
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/c/";
  CVodFileStorage fs;
  ASSERT_EQ(fs.set_dir_root(root.c_str()), 1);
  const std::string hex = item_hex(10);
  ASSERT_EQ(fs.saveM3u8(hex.c_str(), "#EXTM3U\n#first\n", 15), 1);
  ASSERT_EQ(fs.saveCdnAddr(hex.c_str(), "http://cdn.example/v?token=abc", "X-Token: secret"), 1);
  const std::string dir = root + hex;
  EXPECT_EQ(qztest::file_mode(root), 0700);
  EXPECT_EQ(qztest::file_mode(dir), 0700);
  for (const char* ext : {".idx", ".cdnAddr", ".cdnHeader"}) EXPECT_EQ(qztest::file_mode(dir + "/" + hex + ext), 0600) << ext;
  // A file that cannot be replaced (its temporary name is taken by a directory) keeps
  // its old content, and the save says so.
  ::mkdir((dir + "/" + hex + ".idx.tmp").c_str(), 0700);
  // New content goes to the temporary name first. With a directory in that place the write fails
  // before the real file is touched.
  EXPECT_EQ(fs.saveM3u8(hex.c_str(), "#EXTM3U\n#second\n", 16), -1);
  char* text = fs.getM3u8(hex.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "#EXTM3U\n#first\n");
  free_ex(text);
  // An empty or null index is refused too, so neither can replace a good one.
  EXPECT_EQ(fs.saveM3u8(hex.c_str(), "", 0), -1);
  EXPECT_EQ(fs.saveM3u8(hex.c_str(), nullptr, 3), -1);
}

// Runs both directions for two keys: the cache writes and openssl deciphers, then openssl
// enciphers and the cache reads. A cipher with a private deviation would still agree with itself,
// but not with openssl.
TEST(VodCacheFiles, OpensslDeciphersWhatTheCacheWroteAndTheCacheReadsWhatOpensslWrote) {
  require_openssl();
  struct KeySet {
    const char* what;
    const char* setting;  // empty: the built-in values
  } sets[] = {{"built-in key", ""},
              {"key from the settings",
               "cacheKey=000102030405060708090a0b0c0d0e0f&cacheIv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"}};
  // The key and IV are process-wide, so they are saved here and put back at the end; otherwise
  // later tests would run under the key of the second set.
  uint8_t savedKey[16], savedIv[16];
  qz_get_cache_aes_key(savedKey);
  qz_get_cache_aes_iv(savedIv);
  for (const KeySet& k : sets) {
    SCOPED_TRACE(k.what);
    // The first set changes nothing and so must come before the one that installs a key.
    if (k.setting[0] != '\0') config_system(k.setting);
    qztest::TempDir tmp;
    const std::string root = tmp.path() + "/";
    CVodFileStorage fs;
    ASSERT_EQ(fs.set_dir_root(root.c_str()), 1);
    const std::string hex = item_hex(11);
    uint8_t hash[20];
    ASSERT_TRUE(CVodCacheFiles::hashFromText(hex.c_str(), hash));
    // Longer than two cipher blocks, so the counter's step is checked too.
    std::string index = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int i = 0; i < 40; ++i) index += "#EXTINF:10,\nseg_" + std::to_string(i) + ".ts\n";
    ASSERT_EQ(fs.saveM3u8(hex.c_str(), index.c_str(), static_cast<uint32_t>(index.size())), 1);
    const std::string addr = "http://cdn.example:8080/vod/item/index.m3u8?token=0123456789abcdef";
    ASSERT_EQ(fs.saveCdnAddr(hex.c_str(), addr.c_str(), "Authorization: Bearer abc"), 1);
    // The storage keeps the node it returns; the test only borrows it to write and format the
    // record.
    MFileResNode* r = fs.create_resource(hash, 12, 0, 0, "tt-12&x=1", "disk", 2);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(CVodCacheFiles::writeRecord(root.c_str(), *r), 0);
    char line[CVodCacheFiles::kRecordBuffer];
    // The length leaves out the terminator. The file must have exactly this many bytes, as counter
    // mode keeps the length of its input.
    uint32_t n = CVodCacheFiles::formatRecord(*r, line, sizeof line);
    ASSERT_GT(n, 90u);

    const std::string dir = root + hex + "/" + hex;
    bool ok = false;
    EXPECT_EQ(qztest::openssl_ctr_decipher_file(dir + ".idx", &ok), index);
    EXPECT_TRUE(ok);
    EXPECT_EQ(qztest::openssl_ctr_decipher_file(dir + ".cdnAddr", &ok), addr);
    EXPECT_EQ(qztest::openssl_ctr_decipher_file(dir + ".cdnHeader", &ok), "Authorization: Bearer abc");
    // The expected text comes from formatRecord on the same node, so this compares the cipher and
    // the file, whatever the formatter makes of the "&" in the title.
    EXPECT_EQ(qztest::openssl_ctr_decipher_file(dir + ".inf", &ok), std::string(line, n));
    EXPECT_EQ(qztest::read_file(dir + ".inf").size(), n) << "no length, padding or NUL is added";

    // A record and index that openssl enciphered, in a directory made by hand.
    const std::string other = item_hex(12);
    const std::string odir = root + other;
    ASSERT_EQ(::mkdir(odir.c_str(), 0700), 0);
    // The numbers must satisfy the MPT rule: 2500 bytes in blocks of 1000 make 3 blocks, the last
    // one of 500, which is the size of the block file written below.
    const std::string plain = "resHash=" + other +
                              "&resTtNum=from-openssl&resNetDisk=nd&cacheType=1&hashV=0&blockSize=1000&blockCount=3&"
                              "areaNums=1&minAreaBks=0&lastVisit=5&totalLen=2500&downLen=0&resVodType=0&solution=1&ver=2";
    ASSERT_TRUE(qztest::openssl_ctr_encipher_to_file(plain, odir + "/" + other + ".inf"));
    ASSERT_TRUE(qztest::openssl_ctr_encipher_to_file(index, odir + "/" + other + ".idx"));
    qztest::write_bytes(odir + "/" + other + "_2.dat", std::string(500, 'z'));
    MFileResNode* node = nullptr;
    ASSERT_EQ(CVodCacheFiles::analyseDir(root.c_str(), other.c_str(), 7, 1000, &node), CVodCacheFiles::kTaken);
    std::unique_ptr<MFileResNode> owned(node);
    EXPECT_STREQ(node->resTtNum, "from-openssl");
    EXPECT_EQ(node->cacheType, 1);
    EXPECT_EQ(node->totalLen, 2500u);
    EXPECT_EQ(node->blockSet.get_bit(2), 1);
    // This storage did not create the item, so the index can only come from the file that openssl
    // wrote.
    char* text = fs.getM3u8(other.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), index);
    free_ex(text);
  }
  qz_set_cache_aes_key(savedKey);
  qz_set_cache_aes_iv(savedIv);
}

}  // namespace
