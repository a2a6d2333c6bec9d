/*
 * Turns cache items into files and back. A record becomes one line of name=value text, passes
 * through the cipher and reaches its final name by way of a temporary file and a rename; reading
 * undoes this and checks hash and geometry before the item is accepted. At start-up analyseDir
 * joins these steps for one directory: name, record, age, then the block files, whose number and
 * sizes replace what the record claimed. The functions keep no state between calls; paths are
 * built in buffers of kPathSize bytes that the caller provides.
 */
#include "vod/vod_cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_aes.h"
#include "runtime/qz_os.h"
#include "runtime/qz_thread.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"
#include "vod/mfile_res_node.h"

namespace {

constexpr uint32_t kParseArea = 16384;
// Leaves room for kTempSuffix after the longest path: 255 characters, 4 for the suffix and the NUL
// make 260 of the 264 bytes.
constexpr uint32_t kTempPathSize = CVodCacheFiles::kPathSize + 8;
// Enough of the rejected record for the remote log's line (its format limit is 792).
constexpr uint32_t kRejectShownBytes = 450;
// The start-up scan pauses 5 ms after each 100 accepted blocks, so an item with 1,000 blocks
// pauses ten times, about 50 ms in all.
constexpr uint32_t kSleepEvery = 100;
constexpr uint32_t kSleepMs = 5;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Stricter than is_hex: analyseDir uses it so that a directory with a lower-case name is left
// alone.
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; others give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ends_with(const char* text, const char* tail) {
  // Without the length test, text + n - m would point before the start of a shorter text.
  size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// The bounded "%s%s..." path join: false when the result would not fit.
bool join(char* buf, uint32_t size, const char* a, const char* b, const char* c, const char* d, const char* e) {
  int n = std::snprintf(buf, size, "%s%s%s%s%s", a, b, c, d, e);
  // snprintf returns the length the whole text needs without its NUL, so 256 characters already
  // fail in a 256-byte buffer. The buffer is emptied because a cut path could name some other
  // file.
  if (n < 0 || static_cast<uint32_t>(n) >= size) {
    buf[0] = '\0';
    return false;
  }
  return true;
}

// Sends the rejected record to the remote log: its length and the enciphered bytes in
// URL-safe base64, cut to what the line holds.
void report_rejected(const uint8_t* data, uint32_t len) {
  // 450 bytes become 600 base64 characters, which leaves the rest of the line for the words around
  // them.
  uint32_t shown = len < kRejectShownBytes ? len : kRejectShownBytes;
  std::unique_ptr<char[]> text(new char[P2PUtils::base64_calc_len(shown, true)]);
  P2PUtils::base64_encode(data, shown, text.get());
  P2PUtils::base64_safe_replace(text.get());
  CSysLogSync::static_syslog_to_server(1, "[vod] parse res info, wrong data, len:%u, data:%s", len, text.get());
}

void log_accepted(const uint8_t* data, uint32_t len) {
  uint32_t shown = len < kRejectShownBytes ? len : kRejectShownBytes;
  std::unique_ptr<char[]> text(new char[P2PUtils::base64_calc_len(shown, true)]);
  P2PUtils::base64_encode(data, shown, text.get());
  P2PUtils::base64_safe_replace(text.get());
  QZ_LOG_LEVEL_ERR(6, "parse res file, len:%u", len);
  QZ_LOG_LEVEL_ERR(6, "parse res file, len:%u, content:%s", len, text.get());
}

void copy_cut(char* dst, uint32_t room, const char* src) {
  // room counts the NUL.
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  size_t n = std::strlen(src);
  // A room of 129 keeps at most 128 characters; longer texts are cut, not refused.
  if (n >= room) n = room - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

bool CVodCacheFiles::parseHashText(const char* text, char out[41]) {
  if (text == nullptr) return false;
  for (uint32_t i = 0; i < kHashTextLen; ++i) {
    if (!is_hex(text[i])) return false;  // also stops at a NUL
  }
  // Index 40 is read only after 40 digits have been seen, so it is at worst the NUL. A 41st
  // character refuses the text.
  if (text[kHashTextLen] != '\0') return false;
  // The output is written only once the whole text has passed, so a refused text leaves it
  // untouched.
  for (uint32_t i = 0; i < kHashTextLen; ++i) {
    char c = text[i];
    out[i] = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[kHashTextLen] = '\0';
  return true;
}

void CVodCacheFiles::hashToText(const uint8_t hash[20], char out[41]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    // The high half of the byte comes first: 0x3C gives "3C".
    out[2 * i] = kDigits[hash[i] >> 4];
    out[2 * i + 1] = kDigits[hash[i] & 15];
  }
  out[40] = '\0';
}

bool CVodCacheFiles::hashFromText(const char* text, uint8_t hash[20]) {
  char upper[41];
  if (!parseHashText(text, upper)) return false;
  // Inverse of hashToText: "3C" gives 3 << 4 | 12, which is 60. The upper-case copy comes from
  // parseHashText, so either case of input works.
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(hex_value(upper[2 * i]) << 4 | hex_value(upper[2 * i + 1]));
  return true;
}

bool CVodCacheFiles::resourceDir(char* buf, const char* root, const char* hashText) {
  if (root == nullptr || root[0] == '\0' || hashText == nullptr) {
    buf[0] = '\0';
    return false;
  }
  // Nothing is put between the two parts, so root must already end with a slash.
  return join(buf, kPathSize, root, hashText, "", "", "");
}

bool CVodCacheFiles::filePath(char* buf, const char* root, const char* hashText, const char* suffix) {
  if (root == nullptr || root[0] == '\0' || hashText == nullptr) {
    buf[0] = '\0';
    return false;
  }
  return join(buf, kPathSize, root, hashText, "/", hashText, suffix);
}


bool CVodCacheFiles::blockPath(char* buf, const char* root, const uint8_t hash[20], uint32_t n) {
  char hex[41];
  hashToText(hash, hex);
  // Exactly fits the largest number: "_4294967295.dat" is 15 characters, plus the NUL.
  char tail[16];
  std::snprintf(tail, sizeof tail, "_%u.dat", n);
  return filePath(buf, root, hex, tail);
}

int CVodCacheFiles::makeDir(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  // Creates one level only, so the parent must exist already.
  if (::mkdir(path, 0700) == 0) return 1;
  struct stat st;
  // EEXIST is also given when a plain file has the name, so stat must confirm that it is a
  // directory.
  return (errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

int CVodCacheFiles::removeDir(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  return qz_dir_remove(path, 1);
}

int CVodCacheFiles::writeFileAtomic(const char* path, const void* data, uint32_t len, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (path == nullptr || (data == nullptr && len != 0)) return -1;
  char tmp[kTempPathSize];
  // The temporary file lies beside the final one, hence on the same file system, where rename can
  // replace the old file in one step.
  if (!join(tmp, sizeof tmp, path, kTempSuffix, "", "", "")) return -1;
  // O_TRUNC drops the bytes an interrupted run left, and O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // A temporary file left by an earlier run may carry wider rights.
  (void)::fchmod(fd, 0600);
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, p + done, len - done);
    // A signal before any byte went out is no failure, so the same range is tried again. A result
    // of 0 ends the loop below, which could otherwise spin for ever.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<uint32_t>(w);
  }
  // Set on a short write too: with -2 it tells how far the write got, although none of those bytes
  // are kept.
  if (written != nullptr) *written = done;
  // The final name only ever names a whole file: a short write or a failed close (space
  // that ran out on flushing) leaves the old file as it was.
  bool ok = done == len;
  // Closing comes before the rename, because a close that fails must still be able to stop it.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp, path) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp);
    return -2;
  }
  return 0;
}

uint32_t CVodCacheFiles::formatRecord(const MFileResNode& node, char* buf, uint32_t size) {
  char hex[41];
  hashToText(node.resHash, hex);
  // The names must match those parseRecord asks for. readyBlocks and the block bits are not
  // written, since analyseDir counts them again from the files.
  int n = std::snprintf(
      buf, size,
      "resHash=%s&resTtNum=%s&resNetDisk=%s&cacheType=%u&hashV=%u&blockSize=%u&blockCount=%d&areaNums=%d&"
      "minAreaBks=%d&lastVisit=%u&totalLen=%llu&downLen=%llu&resVodType=%d&solution=%d&ver=%d",
      hex, node.resTtNum, node.resNetDisk, static_cast<unsigned>(node.cacheType), node.hashV, node.blockSize,
      static_cast<int>(node.blockCount), static_cast<int>(node.areaNums), static_cast<int>(node.minAreaBks),
      node.lastVisit, static_cast<unsigned long long>(node.totalLen), static_cast<unsigned long long>(node.downLen),
      static_cast<int>(node.resVodType), static_cast<int>(node.solution), static_cast<int>(kRecordVersion));
  // A cut line counts as failure. As ver stands last, a shortened record could otherwise be read
  // back as version 1.
  if (n < 0 || static_cast<uint32_t>(n) >= size) return 0;
  return static_cast<uint32_t>(n);
}

// A false result can leave node partly filled, so the caller must discard it, as analyseDir does.
bool CVodCacheFiles::parseRecord(const uint8_t* data, uint32_t len, MFileResNode& node) {
  if (data == nullptr || len == 0) return false;
  std::unique_ptr<char[]> plain(new char[len + 1]);
  // In counter mode enciphering and deciphering are the same operation and keep the length, so
  // this is the call writeRecord makes, with len bytes in and out.
  qz_aes_ctr_crypt(data, len, reinterpret_cast<uint8_t*>(plain.get()), nullptr, nullptr);
  plain[len] = '\0';
  // The cipher reports no error on damaged bytes; the fixed first name and the least length are
  // what tell a record from noise.
  if (len < kRecordMinLen || strncasecmp(plain.get(), "resHash=", 8) != 0) {
    report_rejected(data, len);
    return false;
  }
  log_accepted(data, len);
  std::unique_ptr<char[]> area(new char[kParseArea]);
  url_parser parser(area.get(), kParseArea);
  parser.parse(plain.get(), '&', '=', 1);
  // The record's own name must be a whole hash: it becomes the item's directory name.
  if (!hashFromText(parser.attribute("resHash"), node.resHash)) {
    QZ_LOG_LEVEL_ERR(1, "get res hash failed!");
    return false;
  }
  uint32_t ver = parser.attribute_u32("ver", 1);
  node.hashV = parser.attribute_u32("hashV", 0);
  // A missing or zero hashV is worked out from the hash instead of failing the record.
  if (node.hashV == 0) node.hashV = P2PUtils::calHaskV(node.resHash, 20, 0);
  node.solution = static_cast<uint8_t>(parser.attribute_u32("solution", 1));
  node.blockSize = parser.attribute_u32("blockSize", 0);
  node.totalLen = static_cast<uint64_t>(parser.attribute_i64("totalLen", 0));
  // A version 1 record with neither length nor block size is taken as MPQ whatever its solution
  // says. Since solution defaults to 1, the MPT checks below would otherwise refuse it.
  if (ver == 1 && node.totalLen == 0 && node.blockSize == 0) node.solution = 2;
  if (node.isMpt() && node.blockSize == 0) {
    QZ_LOG_LEVEL_ERR(1, "get res bs failed!");
    return false;
  }
  node.blockCount = static_cast<uint16_t>(parser.attribute_u32("blockCount", 0));
  // The block bitmaps are sized by this count, so no item can do without it.
  if (node.blockCount == 0) {
    QZ_LOG_LEVEL_ERR(1, "get res bc failed!");
    return false;
  }
  node.areaNums = static_cast<uint16_t>(parser.attribute_u32("areaNums", 0));
  node.minAreaBks = static_cast<uint16_t>(parser.attribute_u32("minAreaBks", 0));
  node.lastVisit = parser.attribute_u32("lastVisit", 0);
  // Only MPT needs a total length; an MPQ record with 0 here is accepted.
  if (node.isMpt() && node.totalLen == 0) {
    QZ_LOG_LEVEL_ERR(1, "get res tl failed!");
    return false;
  }
  // Blocks of an MPT item are checked by size against this geometry; one that does not
  // add up would have its last block refused for ever.
  if (node.isMpt() && !mptGeometryOk(node.blockSize, node.blockCount, node.totalLen)) {
    QZ_LOG_LEVEL_ERR(1, "get res tl failed!");
    return false;
  }
  // A claim only: analyseDir resets it and adds up the sizes of the files it accepts.
  node.downLen = static_cast<uint64_t>(parser.attribute_i64("downLen", 0));
  node.cacheType = static_cast<uint8_t>(parser.attribute_u32("cacheType", 0));
  copy_cut(node.resTtNum, sizeof node.resTtNum, parser.attribute("resTtNum"));
  copy_cut(node.resNetDisk, sizeof node.resNetDisk, parser.attribute("resNetDisk"));
  node.resVodType = static_cast<uint8_t>(parser.attribute_u32("resVodType", 0));
  return true;
}

// Does not create the item's directory; without it the temporary file cannot be opened and the
// result is -1.
int CVodCacheFiles::writeRecord(const char* root, const MFileResNode& node) {
  if (root == nullptr || root[0] == '\0') return -1;
  char line[kRecordBuffer];
  uint32_t n = formatRecord(node, line, sizeof line);
  if (n == 0) return -1;
  uint8_t cipher[kRecordBuffer];
  qz_aes_ctr_crypt(reinterpret_cast<const uint8_t*>(line), n, cipher, nullptr, nullptr);
  char hex[41];
  hashToText(node.resHash, hex);
  char path[kPathSize];
  if (!filePath(path, root, hex, ".inf")) return -1;
  // Both failures of writeFileAtomic, not opened and not completed, become -1 here.
  return writeFileAtomic(path, cipher, n, nullptr) == 0 ? 0 : -1;
}

bool CVodCacheFiles::readRecord(const char* root, const char* hashText, MFileResNode& node) {
  char path[kPathSize];
  if (!filePath(path, root, hashText, ".inf")) return false;
  uint32_t len = 0;
  char* data = qz_file_load(path, &len, kRecordLoadLimit);
  if (data == nullptr) return false;
  // An empty file counts as unreadable, and the loaded buffer is freed on either outcome.
  bool ok = len != 0 && parseRecord(reinterpret_cast<const uint8_t*>(data), len, node);
  free_ex(data);
  return ok;
}

int CVodCacheFiles::saveEnciphered(const char* root, const char* hashText, const char* data, uint32_t len,
                                   const char* ext) {
  char hex[41];
  if (hashText == nullptr || data == nullptr || ext == nullptr || root == nullptr || root[0] == '\0' ||
      !parseHashText(hashText, hex)) {
    QZ_LOG_LEVEL_ERR(1, "save data, params is null");
    return -1;
  }
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "save data, len is 0");
    return -1;
  }
  auto* cipher = static_cast<uint8_t*>(QZ_MALLOC(static_cast<uint64_t>(len) + 1));
  // The sum is made in 64 bits: with len at 4,294,967,295, adding 1 in 32 bits would wrap to 0.
  if (cipher == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "save m3u8, out of memory");
    return -1;
  }
  qz_aes_ctr_crypt(reinterpret_cast<const uint8_t*>(data), len, cipher, nullptr, nullptr);
  char dir[kPathSize], path[kPathSize];
  std::string suffix = std::string(".") + ext;
  int result = -1;
  // The order matters: both paths are built before anything touches the disk, and the directory
  // must exist before the file can be opened in it. The first step that fails leaves the result at
  // -1.
  if (resourceDir(dir, root, hex) && filePath(path, root, hex, suffix.c_str()) && makeDir(dir) == 1 &&
      writeFileAtomic(path, cipher, len, nullptr) == 0) {
    result = 1;
  }
  free_ex(cipher);
  return result;
}

// On a null result *len is not set; *outOfMemory then tells whether the file was missing or empty,
// or memory ran out.
char* CVodCacheFiles::loadEnciphered(const char* path, uint32_t* len, bool* outOfMemory) {
  if (outOfMemory != nullptr) *outOfMemory = false;
  uint32_t n = 0;
  char* data = qz_file_load(path, &n, 0);
  if (data == nullptr || n == 0) {
    free_ex(data);
    return nullptr;
  }
  auto* plain = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(n) + 1));
  if (plain == nullptr) {
    free_ex(data);
    if (outOfMemory != nullptr) *outOfMemory = true;
    return nullptr;
  }
  qz_aes_ctr_crypt(reinterpret_cast<const uint8_t*>(data), n, reinterpret_cast<uint8_t*>(plain), nullptr, nullptr);
  // Uses the extra byte of the allocation, so the text can be read as a C string; *len does not
  // count it.
  plain[n] = '\0';
  free_ex(data);
  if (len != nullptr) *len = n;
  return plain;
}

// With a block size of 1,000, 3 blocks and a total of 2,500, blocks 0 and 1 must have 1,000 bytes
// and block 2 has 500. A total of 3,500 would leave 1,500 for the last block, more than one block
// holds, so the answer is 0.
uint64_t CVodCacheFiles::mptBlockLen(uint32_t blockSize, uint32_t blockCount, uint64_t totalLen, uint32_t n) {
  if (blockSize == 0 || n >= blockCount) return 0;
  if (n + 1 < blockCount) return blockSize;
  // Widened before multiplying, because the offset of a late block can pass 32 bits.
  uint64_t before = static_cast<uint64_t>(n) * blockSize;
  if (totalLen <= before || totalLen - before > blockSize) return 0;
  return totalLen - before;
}

bool CVodCacheFiles::mptGeometryOk(uint32_t blockSize, uint32_t blockCount, uint64_t totalLen) {
  if (blockSize == 0 || blockCount == 0 || totalLen == 0) return false;
  // Rounds up: (2,500 + 999) / 1,000 is 3, so only a count of 3 agrees with that total.
  return (totalLen + blockSize - 1) / blockSize == blockCount;
}

CVodCacheFiles::Analysis CVodCacheFiles::analyseDir(const char* root, const char* name, uint32_t catchUpDays,
                                                    uint32_t nowSec, MFileResNode** out, bool inUse) {
  *out = nullptr;
  // Only names the cache itself makes are ever read or removed: 40 upper-case hex digits.
  if (root == nullptr || name == nullptr || std::strlen(name) != kHashTextLen) return kNotOurs;
  for (uint32_t i = 0; i < kHashTextLen; ++i)
    if (!is_upper_hex(name[i])) return kNotOurs;
  char dir[kPathSize];
  if (!resourceDir(dir, root, name)) return kNotOurs;

  // Held by a unique_ptr, so every early return frees the record; only kTaken hands it to the
  // caller.
  std::unique_ptr<MFileResNode> node(new MFileResNode());
  bool ok = readRecord(root, name, *node);
  if (ok) {
    char hex[41];
    hashToText(node->resHash, hex);
    // A record copied from another item would name blocks that are not its own.
    ok = std::strcmp(hex, name) == 0;
  }
  // A channel that started before the analysis reached its item writes the record with
  // its first block: its directory is not a leftover.
  if (!ok && inUse) return kNoBlocks;
  // The whole directory goes, blocks included: without a valid record they cannot be assigned to
  // an item.
  if (!ok) {
    QZ_LOG_LEVEL_ERR(1, "parse res inf file failed,remove,type:%d", 1);
    removeDir(dir);
    return kRemoved;
  }
  node->readOps += 1;
  if (node->resVodType == MFileResNode::kCatchUpItem) {
    // A last visit later than now, as after the clock was set back, counts as age 0 instead of
    // wrapping to a huge one.
    uint32_t age = nowSec > node->lastVisit ? nowSec - node->lastVisit : 0;
    // The product is 64-bit, since 50,000 days already pass 32 bits in seconds. With catchUpDays
    // at 0 each catch-up item expires here.
    if (static_cast<uint64_t>(age) >= static_cast<uint64_t>(catchUpDays) * 86400u) {
      QZ_LOG_LEVEL_ERR(6, "catch up:%s expired:%d, remove", name, static_cast<int>(age));
      removeDir(dir);
      return kExpired;
    }
  }
  if (!node->blockSet.init(node->blockCount, false) || !node->pendingSet.init(node->blockCount, false)) {
    return kNoBlocks;
  }
  // Only files found below count, so both totals start from zero whatever the record said.
  node->downLen = 0;
  node->readyBlocks = 0;
  // Owner-only, as the cache makes its directories now.
  (void)::chmod(dir, 0700);

  DIR* d = ::opendir(dir);
  if (d == nullptr) return kNoBlocks;
  uint32_t accepted = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* fn = e->d_name;
    if (fn[0] == '.') continue;
    char path[kPathSize];
    if (!join(path, sizeof path, dir, "/", fn, "", "")) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link is not a regular file and is passed over.
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::strncmp(fn, name, kHashTextLen) != 0) continue;
    // What an interrupted write left behind is never a stored file.
    if (ends_with(fn, kTempSuffix)) {
      ::unlink(path);
      continue;
    }
    // Passes over the item's other files, such as {HASH}.inf, which have a dot in this place.
    if (fn[kHashTextLen] != '_') continue;
    const char* end = nullptr;
    long n = StringUtils::strtol(fn + kHashTextLen + 1, 0, &end, 0);
    if (end == nullptr || n < 0 || static_cast<uint64_t>(n) >= node->blockCount || std::strcmp(end, ".dat") != 0)
      continue;
    uint32_t b = static_cast<uint32_t>(n);
    if (node->blockSet.get_bit(b)) continue;  // an alias of a block already counted
    // Loads open the canonical name only: an alias takes it, or stays unused.
    char canonical[kPathSize];
    if (!blockPath(canonical, root, node->resHash, b)) continue;
    if (std::strcmp(canonical, path) != 0) {
      // rename would silently replace an existing canonical file, so its absence is tested first.
      // Should readdir then list the new name too, the bit set below makes the loop skip it.
      if (qz_file_exist(canonical) || ::rename(path, canonical) != 0) continue;
    }
    // Other solutions are not measured against a geometry, so their block files count at any size.
    if (node->isMpt()) {
      uint64_t want = mptBlockLen(node->blockSize, node->blockCount, node->totalLen, b);
      if (static_cast<uint64_t>(st.st_size) != want) {
        QZ_LOG_LEVEL_ERR(1, "parse res file size failed,remove");
        ::unlink(canonical);
        continue;
      }
    }
    node->blockSet.set_bit(b);
    node->downLen += static_cast<uint64_t>(st.st_size);
    node->readyBlocks = static_cast<uint16_t>(node->readyBlocks + 1);
    if (++accepted % kSleepEvery == 0) qz_thread_sleep(kSleepMs);
  }
  ::closedir(d);
  // The directory and its record stay on disk; only no record is handed out.
  if (accepted == 0) return kNoBlocks;
  node->state = MFileResNode::kSharing;
  // Blocks found on disk start out as already pushed.
  node->pushedBlocks = node->readyBlocks;
  node->recordSaved = 1;
  *out = node.release();
  return kTaken;
}
