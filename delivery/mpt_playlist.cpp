/*
 * Reads MPT and MPQ index texts into a summary and builds slice URLs from it. Each parse takes
 * trimmed lines from IndexLines, lets the first tag line open the header, and hands the general
 * tags to parseCommonTag. Short values are copied into fixed arrays of the summary, while values
 * of open length go to the reader's pool, so those pointers live only as long as the reader.
 * getCompletePmUrl works from the slice numbers and URL parts in the summary, so it needs a parse
 * first.
 */
#include "delivery/mpt_playlist.h"

#include <cstdlib>
#include <cstring>

#include "delivery/index_lines.h"
#include "runtime/log.h"
#include "runtime/string_builder.h"
#include "runtime/string_utils.h"

namespace {
constexpr uint32_t kBlockSize = 5120;
constexpr uint32_t kBlockSlots = 16;
constexpr uint32_t kBlockGrow = 16;
constexpr uint32_t kMaxBlocks = 65535;
// Characters kept of the slice size field; its buffer has one more for the NUL.
constexpr unsigned kSliceFieldMax = 15;
}  // namespace

MptSummary::MptSummary()
    : protocol{},
      version(kVersionUnset),
      size(0),
      source{},
      extra{},
      trackerServer(nullptr),
      pmServer(nullptr),
      md5{},
      sha1{},
      aliasUrl(nullptr),
      cloudInfo(nullptr),
      urlBuilder(nullptr),
      sliceSize(0),
      lastSliceSize(0),
      sliceCount(0) {}

MptReaderBase::MptReaderBase() {
  qz_pool_initialize(&pool, kBlockSize, nullptr, "mpt", kBlockSlots, kBlockGrow, kMaxBlocks, nullptr);
}

// The URL builder comes from new and needs its own delete; the pooled strings go with the pool.
MptReaderBase::~MptReaderBase() {
  delete summary.urlBuilder;
  qz_pool_release(&pool);
}

bool MptReaderBase::checkFirstLine(const char* line, const char* end) {
  return IndexLines::starts(line, end, MptConstants::EX_PREFIX);
}

// Cuts silently to fit: a size of 8 keeps 7 characters and the NUL. A line without a colon gives
// an empty string, since after() then answers the line's end.
void MptReaderBase::parseStringTag(char* dst, unsigned size, const char* line, const char* end) {
  if (size == 0) return;
  const char* v = IndexLines::after(line, end, ':');
  unsigned n = 0;
  while (v + n < end && v[n] != '\r' && n + 1 < size) ++n;
  std::memcpy(dst, v, n);
  dst[n] = '\0';
}

// Null only when the pool gives no memory. A tag without a value yields an empty string, which
// still counts as set when parseCommonTag looks for repeats.
char* MptReaderBase::arenaValue(const char* line, const char* end) {
  const char* v = IndexLines::after(line, end, ':');
  size_t n = 0;
  while (v + n < end && v[n] != '\r') ++n;
  char* t = static_cast<char*>(qz_pool_alloc(&pool, uint32_t(n + 1)));
  if (t == nullptr) return nullptr;
  std::memcpy(t, v, n);
  t[n] = '\0';
  return t;
}

// A missing value gives 0 and a scale of 0 counts as 1. Results past 32 bits are held at the
// maximum: 5000000 with scale 1000 gives 0xFFFFFFFF, not a wrapped number.
uint32_t MptReaderBase::parseNumberTag(const char* line, const char* end, unsigned scale) {
  const char* v = IndexLines::after(line, end, ':');
  if (v >= end) return 0;
  unsigned long n = static_cast<unsigned long>(StringUtils::strtol(v, 0, nullptr, 0));
  uint64_t r = uint64_t(n) * (scale ? scale : 1);
  return r > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(r);
}

// Tells two cases apart: all bits set when the line has no colon, 0 when nothing follows the
// colon.
uint64_t MptReaderBase::parseSizeTag(const char* line, const char* end) {
  const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(end - line)));
  if (colon == nullptr) return ~uint64_t(0);
  if (colon + 1 >= end) return 0;
  return uint64_t(StringUtils::strtoul64(colon + 1, 0, nullptr, 0));
}

// Searches from the back, so the number after the last underscore counts: "a_1_27" gives 27.
// Without an underscore, or for an empty URI, the answer is -1.
int64_t MptReaderBase::getSliceIdxFromUri(const char* uri, const char* end) {
  for (const char* p = end - 1; p >= uri; --p) {
    if (*p == '_') return int64_t(static_cast<unsigned long>(StringUtils::strtol(p + 1, 0, nullptr, 0)));
  }
  return -1;
}

// The text belongs to the summary's builder and is valid until the next call on this reader or the
// reader's end. Null for an index at or past sliceCount.
const char* MptReaderBase::getCompletePmUrl(unsigned idx) {
  if (idx >= summary.sliceCount) return nullptr;
  delete summary.urlBuilder;
  summary.urlBuilder = new StringBuilder();
  StringBuilder& b = *summary.urlBuilder;
  // Offsets are 64-bit: items pass 4 GiB.
  const uint64_t first = uint64_t(idx) * summary.sliceSize;
  // Only the last slice may be shorter; a lastSliceSize of 0 means it is a full one.
  const uint64_t span = idx + 1 == summary.sliceCount && summary.lastSliceSize ? summary.lastSliceSize : summary.sliceSize;
  // The end is inclusive. With slices of 1000 bytes, index 2 gives 2000 to 2999 and "seg-3"; as
  // the last slice with 500 bytes it gives 2000 to 2499. A span of 0 must not wrap below first.
  const uint64_t last = span ? first + span - 1 : first;
  if (summary.aliasUrl == nullptr) return b;
  b << summary.aliasUrl << "/" << first << "/" << last << "/seg-" << uint64_t(idx + 1ull) << "-v1-a1.pdf.pdf?";
  if (summary.cloudInfo) b << summary.cloudInfo;
  return b;
}

// Answers 1 for a tag it knows, 0 for an unknown one and -1 for a repeat of a tag allowed once, on
// which both parsers stop. The end-of-list tag stores nothing and does not stop the reading. Tags
// held in fixed arrays may repeat; the later value replaces the earlier.
int MptReaderBase::parseCommonTag(const char* line, const char* end) {
  using C = MptConstants;
  MptSummary& s = summary;
  if (IndexLines::starts(line, end, C::EXT_X_ENDLIST)) return 1;
  if (IndexLines::starts(line, end, C::EXT_PROTOCOL)) {
    parseStringTag(s.protocol, sizeof s.protocol, line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_VERSION)) {
    if (s.version != MptSummary::kVersionUnset) return -1;
    uint32_t v = parseNumberTag(line, end, 1);
    // Held at the field's maximum: 70000 becomes 65535 instead of wrapping to 4464.
    s.version = uint16_t(v > 0xFFFF ? 0xFFFF : v);
  } else if (IndexLines::starts(line, end, C::EXT_X_SIZE)) {
    if (s.size != 0) return -1;
    s.size = parseSizeTag(line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_SOURCE)) {
    parseStringTag(s.source, sizeof s.source, line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_EXTRA)) {
    parseStringTag(s.extra, sizeof s.extra, line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_SERVER_TRACKER)) {
    if (s.trackerServer) return -1;
    s.trackerServer = arenaValue(line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_SERVER_PM)) {
    if (s.pmServer) return -1;
    s.pmServer = arenaValue(line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_MD5)) {
    parseStringTag(s.md5, sizeof s.md5, line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_SHA1)) {
    parseStringTag(s.sha1, sizeof s.sha1, line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_ALIAS_URL)) {
    if (s.aliasUrl) return -1;
    s.aliasUrl = arenaValue(line, end);
  } else if (IndexLines::starts(line, end, C::EXT_X_CLOUD_INFO)) {
    if (s.cloudInfo) return -1;
    s.cloudInfo = arenaValue(line, end);
  } else {
    return 0;
  }
  return 1;
}

void MptPlaylist::parseExtInf(const char* line, const char* end) {
  MptSummary& s = summary;
  if (s.sliceSize == 0) {
    const char* v = IndexLines::after(line, end, ':');
    char field[kSliceFieldMax + 1];
    unsigned n = 0;
    // The size ends at the comma: "1048576,name" gives 1048576.
    while (v + n < end && v[n] != ',' && n < kSliceFieldMax) {
      field[n] = v[n];
      ++n;
    }
    field[n] = '\0';
    // An empty or unusable field leaves the slice size 0, so the next EXTINF line is tried; once
    // set, it stays.
    if (n > 0) {
      // A slice size must be a positive number of bytes.
      long value = std::strtol(field, nullptr, 10);
      if (value > 0 && value <= long(0xFFFFFFFFl)) s.sliceSize = uint32_t(value);
    }
  }
  if (s.size == 0) {
    s.size = s.sliceSize;
    if (s.sliceSize != 0) {
      s.lastSliceSize = uint32_t(s.size % s.sliceSize);
      s.sliceCount = uint32_t((s.size + s.sliceSize - 1) / s.sliceSize);
    }
  }
}

bool MptPlaylist::parse(const char* text, unsigned len) {
  if (text == nullptr) return false;
  bool header = false;
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, MptConstants::EX_PREFIX)) {
      if (!header) {
        header = checkFirstLine(line, end);
        continue;
      }
      // Must come before the EXTINF test, whose prefix these lines share, or a hash would be read
      // as a slice size.
      if (IndexLines::starts(line, end, MptConstants::EXTINF_HASH)) continue;
      if (IndexLines::starts(line, end, MptConstants::EXTINF)) {
        parseExtInf(line, end);
        continue;
      }
      int r = parseCommonTag(line, end);
      // A repeated tag ends the reading, but what was gathered so far is kept and counts as
      // success.
      if (r < 0) return true;
      if (r == 0) QZ_LOG_LEVEL_ERR(1, "MPT Unknown:line!%d", int(lines.lineNo()));
      continue;
    }
    if (IndexLines::starts(line, end, MptConstants::COMMENT_PREFIX)) continue;
    return header;  // the first URI line ends the reading
  }
  return true;
}

// Unlike MPT, this reads past the URI lines and counts each as one slice: a header and three URIs
// give a sliceCount of 3. The count is stored only on success.
bool MpqPlaylist::parse(const char* text, unsigned len) {
  if (text == nullptr) return false;
  bool header = false;
  uint32_t slices = 0;
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, MpqConstants::EX_PREFIX)) {
      if (!header) {
        header = checkFirstLine(line, end);
        continue;
      }
      if (IndexLines::starts(line, end, MpqConstants::EXTINF)) continue;  // covers #EXTINF-HASH
      int r = parseCommonTag(line, end);
      if (r < 0) {
        // The URIs counted before the repeated tag still make up the slice count.
        summary.sliceCount = slices;
        return true;
      }
      // These four tags are expected here but their values are not kept; the test only spares them
      // the log line.
      if (r == 0 && !IndexLines::starts(line, end, MpqConstants::EXT_X_VIDEO_INF) &&
          !IndexLines::starts(line, end, MpqConstants::EXT_X_AUDIO_INF) &&
          !IndexLines::starts(line, end, MpqConstants::EXT_X_MEDIA_SEQUENCE) &&
          !IndexLines::starts(line, end, MpqConstants::EXT_X_TARGETDURATION)) {
        QZ_LOG_LEVEL_ERR(1, "MPQ Unknown:line!%d", int(lines.lineNo()));
      }
      continue;
    }
    if (IndexLines::starts(line, end, MpqConstants::COMMENT_PREFIX)) continue;
    // A URI ahead of the header rejects the text and leaves sliceCount as it was.
    if (!header) return false;
    ++slices;
  }
  summary.sliceCount = slices;
  return true;
}
