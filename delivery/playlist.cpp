/*
 * Reads an HLS media playlist in one pass into a summary and a list of elements. One element is in
 * progress at a time: #EXTINF fills it, the next URI line completes and lists it, and a new one
 * takes its place. A URI that yields no TS index is not listed. Elements and URI texts come from
 * the playlist's pool, so they are not freed singly and pointers to them are good only while the
 * playlist lives.
 */
#include "delivery/playlist.h"

#include <cstring>
#include <ctime>
#include <new>

#include "delivery/index_lines.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"

namespace {
constexpr uint32_t kBlockSize = 5120;
constexpr uint32_t kBlockSlots = 16;
constexpr uint32_t kBlockGrow = 16;
constexpr uint32_t kMaxBlocks = 65535;

// Tenths of a decimal value, truncated, clamped to the field's range.
uint32_t tenths(double v) {
  double t = v * 10.0;
  // The test is negated so that a NaN also ends here; 429496729.5 and above give the largest
  // value.
  if (!(t < 4294967295.0)) return 0xFFFFFFFFu;
  return t < 0 ? 0 : uint32_t(t);
}

uint32_t clamp_u32(long v) {
  unsigned long u = static_cast<unsigned long>(v);
  return u > 0xFFFFFFFFul ? 0xFFFFFFFFu : uint32_t(u);
}

// Reads exactly `n` digits at p (within end).
bool digits(const char*& p, const char* end, int n, int& out) {
  // On failure p stays where the reading stopped, so callers give up instead of trying again from
  // it.
  out = 0;
  for (int i = 0; i < n; ++i, ++p) {
    if (p >= end || *p < '0' || *p > '9') return false;
    out = out * 10 + (*p - '0');
  }
  return true;
}

// A date-time with a zone ("2026-12-21T10:00:00.000+0000", "...Z", "...+05:30") as epoch
// seconds; false when the text has no zone or is malformed.
bool zoned_time(const char* p, const char* end, int64_t& out) {
  int y, mo, d, h, mi, s;
  if (!digits(p, end, 4, y) || p >= end || *p++ != '-' || !digits(p, end, 2, mo) || p >= end || *p++ != '-' ||
      !digits(p, end, 2, d) || p >= end || (*p != 'T' && *p != 't' && *p != ' ')) {
    return false;
  }
  ++p;
  if (!digits(p, end, 2, h) || p >= end || *p++ != ':' || !digits(p, end, 2, mi) || p >= end || *p++ != ':' ||
      !digits(p, end, 2, s)) {
    return false;
  }
  // A fraction of a second is skipped, not rounded.
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
  }
  if (p >= end) return false;
  int offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int sign = *p++ == '-' ? -1 : 1, oh, om = 0;
    if (!digits(p, end, 2, oh)) return false;
    if (p < end && *p == ':') ++p;
    // The minutes may be absent: "+0530" and "+05:30" both give 19800 seconds, "+05" gives 18000.
    if (p < end && !digits(p, end, 2, om)) return false;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  // The whole text must be used up. Second 60 is let through for leap seconds, and timegm carries
  // it into the next minute.
  if (p != end || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the zone's lead is taken off: 10:00 at +05:30 is 04:30 UTC.
  out = int64_t(timegm(&tm)) - offset;
  return true;
}
}  // namespace

// Makes a record ready for filling, both when it is new and when its URI was not listed. It clears
// the links without unlinking, so it must not be called on an element that is in a list.
void Element::reset() {
  Playlist* o = owner;
  prev = next = nullptr;
  uri = nullptr;
  duration = 0;
  tsIdx = 0;
  owner = o;
}

Summary::Summary()
    : mediaSequence(kUnset), targetDuration(kUnset), programDateTime(0), extraStreamId(0), extraTimestamp(0) {}

Playlist::Playlist() : current(nullptr) {
  qz_pool_initialize(&pool, kBlockSize, nullptr, "playlist", kBlockSlots, kBlockGrow, kMaxBlocks, nullptr);
}

Playlist::~Playlist() { qz_pool_release(&pool); }

Element* Playlist::newElement() {
  void* mem = qz_pool_zalloc(&pool, sizeof(Element));
  if (mem == nullptr) return nullptr;
  Element* e = new (mem) Element();
  e->reset();
  e->owner = this;
  return e;
}

bool Playlist::checkFirstLine(const char* line, const char* end) {
  return IndexLines::starts(line, end, M3uConstants::EX_PREFIX);
}

uint32_t Playlist::parseNumberTag(const char* line, const char* end, unsigned scale) {
  const char* v = IndexLines::after(line, end, ':');
  if (v >= end) return 0;
  if (scale == 1) return clamp_u32(StringUtils::strtol(v, 0, nullptr, 0));
  // A scale other than 1 gives tenths, whatever its value: "#EXT-X-TARGETDURATION:9.5" gives 95.
  return tenths(StringUtils::strtodouble(v, nullptr));
}

uint32_t Playlist::parseDate(const char* line, const char* end) {
  const char* v = IndexLines::after(line, end, ':');
  if (v >= end) return 0;
  const char* stop = nullptr;
  long n = StringUtils::strtol(v, 0, &stop, 0);
  // A '-' right after the first number marks a date, as in "2026-12-21"; otherwise the number
  // itself is the result.
  if (stop == nullptr || stop >= end || *stop != '-') return clamp_u32(n);
  while (v < end && (*v == ' ' || *v == '\t')) ++v;
  // A date with a zone is read in that zone; only a date without one is local time.
  int64_t t;
  // A time before 1970 or beyond 32 bits gives 0, the value programDateTime starts with.
  if (zoned_time(v, end, t)) return t < 0 || t > 0xFFFFFFFFll ? 0 : uint32_t(t);
  return StringUtils::datetime_strtol(v);
}

void Playlist::parseStream(const char* line, const char* end, uint32_t& timestamp, uint32_t& streamId) {
  timestamp = 0;
  streamId = 0;
  // The numbers are found by their '=' signs alone and the names before them are not looked at, so
  // their order matters: "a=5,b=7" gives timestamp 5 and stream id 7. A missing second number
  // leaves the id 0.
  const char* v = IndexLines::after(line, end, '=');
  if (v >= end) return;
  timestamp = clamp_u32(StringUtils::strtol(v, 0, nullptr, 0));
  v = IndexLines::after(v, end, '=');
  if (v >= end) return;
  streamId = clamp_u32(StringUtils::strtol(v, 0, nullptr, 0));
}

// Writes to the current element, so one must exist; parse makes it before reading lines.
// "#EXTINF:9.96,1,37,x" sets duration 99 and index 37. With fewer than four fields the index stays
// 0, and parse then looks for it in the URI.
void Playlist::parseExtInf(const char* line, const char* end) {
  const char* v = IndexLines::after(line, end, ':');
  if (v >= end) return;
  int starts[4], lens[4], count = 0;
  StringUtils::split_string(v, ',', starts, lens, 4, &count, int(end - v), '\n');
  if (count >= 1 && lens[0] > 0) current->duration = tenths(StringUtils::strtodouble(v + starts[0], nullptr));
  if (count >= 4 && lens[2] > 0) current->tsIdx = clamp_u32(StringUtils::strtol(v + starts[2], 0, nullptr, 0));
}

uint32_t Playlist::get_ts_idx_from_uri(const char* line, const char* end) {
  const char* ts = nullptr;
  // Both searches run backwards, so the last match counts: in "v_3_120.ts?k=1" the "ts" after the
  // dot is found first, then the '_' before 120, giving 120.
  for (const char* p = end - 2; p >= line; --p) {
    if (p[0] == 't' && p[1] == 's') {
      ts = p;
      break;
    }
  }
  if (ts == nullptr) return 0;
  for (const char* p = ts - 1; p >= line; --p) {
    if (*p == '_') return clamp_u32(StringUtils::strtol(p + 1, 0, nullptr, 0));
  }
  return 0;
}

bool Playlist::parse(const char* text, unsigned len) {
  current = newElement();
  if (current == nullptr) return false;
  if (text == nullptr) return false;
  bool header = false;
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, M3uConstants::EX_PREFIX)) {
      // The first "#EXT" line is accepted as the header whichever tag it is, and its value is not
      // read; an #EXTINF standing there would have no effect.
      if (!header) {
        header = checkFirstLine(line, end);
        continue;
      }
      if (IndexLines::starts(line, end, M3uConstants::EXTINF)) {
        parseExtInf(line, end);
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_ENDLIST)) {
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_TARGET_DURATION)) {
        if (summary.targetDuration != Summary::kUnset) return true;
        summary.targetDuration = parseNumberTag(line, end, 10);
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_MEDIA_SEQUENCE)) {
        if (summary.mediaSequence != Summary::kUnset) return true;
        summary.mediaSequence = parseNumberTag(line, end, 1);
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_DISCONTINUITY)) {
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_PROGRAM_DATE_TIME)) {
        summary.programDateTime = parseDate(line, end);
      } else if (IndexLines::starts(line, end, M3uConstants::EXT_X_KEY) ||
                 IndexLines::starts(line, end, M3uConstants::EXT_X_VERSION) ||
                 IndexLines::starts(line, end, M3uConstants::EXT_X_MAP)) {
      } else {
        QZ_LOG_LEVEL_ERR(1, "M3u8 Unknown:line!%d", int(lines.lineNo()));
      }
      continue;
    }
    // This tag does not begin with "#EXT", so it gets past the block above and must be tested
    // before the general '#' test, which would skip it as a comment.
    if (IndexLines::starts(line, end, M3uConstants::X_EXTRA)) {
      parseStream(line, end, summary.extraTimestamp, summary.extraStreamId);
      continue;
    }
    if (IndexLines::starts(line, end, M3uConstants::COMMENT_PREFIX)) continue;
    if (!header) return false;
    const size_t n = size_t(end - line);
    char* uri = static_cast<char*>(qz_pool_alloc(&pool, uint32_t(n + 1)));
    if (uri == nullptr) return false;
    std::memcpy(uri, line, n);
    uri[n] = '\0';
    current->uri = uri;
    // An index given by #EXTINF wins over the one in the URI. As 0 means none, a URI ending in
    // "_0.ts" with no other index is not listed.
    if (current->tsIdx == 0) current->tsIdx = get_ts_idx_from_uri(line, end);
    if (current->tsIdx == 0) {
      current->reset();  // not listed: its #EXTINF values are dropped with it
      continue;
    }
    elements.push_back(current);
    current = newElement();
    if (current == nullptr) return false;
  }
  return true;
}
