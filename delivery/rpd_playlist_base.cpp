/*
 * Turns RPD playlist lines into heap records and back into text, and releases those records with
 * everything they own. A line reader gets the text after the tag, cuts it at ';' into records
 * where the line holds several, then walks "name=value" attributes and stores each value in a
 * freshly zeroed record, so an absent attribute stays zero or null. A value that cannot be read
 * usually ends its attribute list, while the fields read before it are kept. The INF readers
 * append to an init or segment, so parseInit or parseSegment has to run first. The format
 * functions print the same attribute names that the readers accept.
 */
#include "delivery/rpd_playlist_base.h"

#include <cstdio>
#include <cstring>

#include "delivery/index_lines.h"
#include "runtime/log.h"
#include "runtime/string_builder.h"
#include "runtime/string_utils.h"

namespace {

using C = RpdConstants;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

// The next `c` in [p, end) outside quoted text, or end.
const char* find_unquoted(const char* p, const char* end, char c) {
  while (p < end) {
    // Either quote character opens quoted text and only the same one closes it, so the comma in
    // CODECS="a,b" does not end the value. An unclosed quote swallows the rest and the search
    // answers end.
    if (*p == '"' || *p == '\'') {
      const char q = *p++;
      while (p < end && *p != q) ++p;
      if (p < end) ++p;
      continue;
    }
    if (*p == c) return p;
    ++p;
  }
  return end;
}

// An unsigned decimal, or hexadecimal after "0x", within [p, end); saturates at `max`.
// False when no digit is there.
bool read_uint(const char* p, const char* end, uint64_t max, uint64_t& value, const char*& stop) {
  value = 0;
  int radix = 10;
  // The length test needs at least one character after the prefix; a bare "0x" therefore reads as
  // decimal 0 and stops at the 'x'.
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p += 2;
  }
  const char* start = p;
  for (; p < end; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (radix == 16 && *p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (radix == 16 && *p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      break;
    }
    // The test comes before the multiplication, so nothing wraps. With max 65535, "70000" reaches
    // 7000, which exceeds 65535 / 10 = 6553, and the value becomes 65535; further digits keep it
    // there. max must be at least 15 for the subtraction to hold with hexadecimal digits.
    value = value > (max - uint64_t(d)) / uint64_t(radix) ? max : value * uint64_t(radix) + uint64_t(d);
  }
  // Set on failure too, so a caller may resume from stop even when no digit was found.
  stop = p;
  return p > start;
}

// Unsigned integer part, optional '.' and fraction.
bool read_double(const char* p, const char* end, double& value, const char*& stop) {
  uint64_t whole;
  if (!read_uint(p, end, ~uint64_t(0), whole, stop)) return false;
  value = double(whole);
  if (stop < end && *stop == '.') {
    double scale = 0.1;
    // Each digit weighs a tenth of the one before: "2.25" is 2 + 2 * 0.1 + 5 * 0.01. Signs and
    // exponents are not read, so "1e3" gives 1 and stops at the 'e'.
    for (++stop; stop < end && *stop >= '0' && *stop <= '9'; ++stop, scale /= 10) value += (*stop - '0') * scale;
  }
  return true;
}

// Copies n characters into a new terminated buffer that the caller owns. Zero characters give an
// empty text, not null; null means memory was short.
char* dup_text(const char* p, size_t n) {
  char* t = static_cast<char*>(QZ_MALLOC(n + 1));
  if (t == nullptr) return nullptr;
  std::memcpy(t, p, n);
  t[n] = '\0';
  return t;
}

// Steps over the single separator at stop, but not past end, so the result can be fed straight
// back into the attribute loop.
const char* after_value(const char* stop, const char* end) { return stop < end ? stop + 1 : end; }

// Reads an attribute list in [p, end): for each "name=value" whose name begins with one of
// `names` (first match wins), `on(index, value)` reads the value and answers where reading
// resumes, or null when the value is missing (the list ends). An unknown name resumes right
// after its '='.
template <class F>
void for_each_attr(const char* p, const char* end, const char* const* names, int n, F on) {
  while (p < end) {
    p = skip_blanks(p, end);
    const char* eq = find_unquoted(p, end, '=');
    if (eq >= end) return;
    int hit = -1;
    for (int i = 0; i < n && hit < 0; ++i) {
      size_t len = std::strlen(names[i]);
      // This is a prefix test: "ID" also matches "IDX=". When one name in a list begins another,
      // the longer one has to stand first.
      if (size_t(eq - p) >= len && std::memcmp(p, names[i], len) == 0) hit = i;
    }
    if (hit < 0) {
      p = eq + 1;
      continue;
    }
    // The handler gets the position after '=' and answers one at or beyond it, which is what moves
    // the loop forward.
    const char* next = on(hit, eq + 1);
    if (next == nullptr) return;
    p = next;
  }
}

// Calls `on(recordStart, recordEnd)` for each ';'-separated record that holds an attribute.
template <class F>
void for_each_record(const char* p, const char* end, F on) {
  while (p < end) {
    const char* e = find_unquoted(p, end, ';');
    // Skips pieces without an '=', such as a lone carriage return after the last ';', so they do
    // not become empty records.
    if (find_unquoted(p, e, '=') < e) on(p, e);
    p = e < end ? e + 1 : end;
  }
}

// A text value: up to the next ',' (outside quotes) or the end; null when empty.
const char* text_value(const char* v, const char* end, char*& out) {
  const char* e = find_unquoted(v, end, ',');
  const char* t = e;
  while (t > v && (t[-1] == '\r' || t[-1] == '\n')) --t;
  // An empty value ends the whole list: attributes written after it in the same record are not
  // read.
  if (t == v) return nullptr;
  // A repeated attribute replaces the earlier text instead of leaking it. Quotes around the value
  // are stored as part of it.
  free_ex(out);
  out = dup_text(v, size_t(t - v));
  return after_value(e, end);
}

// Values above 65535 are stored as 65535 rather than cut to their low bits.
const char* u16_value(const char* v, const char* end, uint16_t& out) {
  uint64_t x;
  const char* stop;
  if (!read_uint(v, end, 0xFFFF, x, stop)) return nullptr;
  out = uint16_t(x);
  return after_value(stop, end);
}

const char* u32_value(const char* v, const char* end, uint32_t& out) {
  uint64_t x;
  const char* stop;
  if (!read_uint(v, end, 0xFFFFFFFFu, x, stop)) return nullptr;
  out = uint32_t(x);
  return after_value(stop, end);
}

// "a<sep>b" with the value ending at the next ','; a missing second part reads `dflt`.
const char* pair_value(const char* v, const char* end, char sep, uint64_t max, uint64_t& a, uint64_t& b,
                       uint64_t dflt) {
  const char* stop;
  if (!read_uint(v, end, max, a, stop)) return nullptr;
  b = dflt;
  if (stop < end && *stop == sep) {
    const char* s2;
    // stop moves only when the second number is readable, so "25/" keeps dflt in b and reading
    // resumes just after the separator.
    if (read_uint(stop + 1, end, max, b, s2)) stop = s2;
  }
  return after_value(stop, end);
}

}  // namespace

RPDPlaylistBase::RPDPlaylistBase(unsigned char k)
    : version(0), targetDuration(0), sequence(0), streamHash(0), timestamp(0), isVod(0), kind(k) {}

// Only the tracks are released here. The derived part is already destroyed at this point, so a
// derived class has to free its own lists in its own destructor.
RPDPlaylistBase::~RPDPlaylistBase() { freeTracks(); }

void RPDPlaylistBase::freeTracks() {
  while (RPDTrack* t = tracks.pop_front()) free_mem_track(t);
}

// Neutral defaults: a kind that does not override one of these operations reads nothing, writes
// nothing and counts zero.
int RPDPlaylistBase::parse(const char*, int) { return 0; }
void RPDPlaylistBase::displayRPD() {}
void RPDPlaylistBase::displaySummary() {}
void RPDPlaylistBase::generateM3u8(unsigned char, char*) {}
void RPDPlaylistBase::generateDrmMpd(unsigned char, char*) {}
void RPDPlaylistBase::merge(RPDPlaylistBase*, unsigned char&, unsigned char) {}
uint32_t RPDPlaylistBase::getTotalSegmentNum() { return 0; }
uint32_t RPDPlaylistBase::getTotalBlockNum() { return 0; }
void RPDPlaylistBase::updateVodAllTsIdx() {}

void RPDPlaylistBase::parseHeader(const char* p, const char* end) {
  // Clears the earlier header first, so reading a refreshed one leaves no stale values for
  // attributes it omits. The tracks are not touched.
  version = targetDuration = 0;
  sequence = streamHash = timestamp = 0;
  isVod = 0;
  static const char* const names[] = {C::VERSION, C::TYPE, C::TARGET_DURATION, C::SEQUENCE, C::STREAM_HASH,
                                      C::TIMESTAMP};
  // The index passed in is the position in names, so the cases must follow that array's order. The
  // return type is spelled out because a lambda mixing nullptr and pointer returns cannot deduce
  // one.
  for_each_attr(p, end, names, 6, [&](int i, const char* v) -> const char* {
    switch (i) {
      case 0: return u16_value(v, end, version);
      case 1: {
        const char* e = find_unquoted(v, end, ',');
        // The length test keeps the comparison inside the value; anything not starting with "vod"
        // leaves the playlist live.
        isVod = e - v >= 3 && StringUtils::strncmp(v, "vod", 3, false) == 0 ? 1 : 0;
        return after_value(e, end);
      }
      case 2: return u16_value(v, end, targetDuration);
      case 3: return u32_value(v, end, sequence);
      case 4: return u32_value(v, end, streamHash);
      default: return u32_value(v, end, timestamp);
    }
  });
}

// Answers a new track that the caller owns, or null when memory is short. It is not linked into
// tracks here; parseTrackerInf does that.
RPDTrack* RPDPlaylistBase::parseTracker(const char* p, const char* end) {
  RPDTrack* t = rpd_new_record<RPDTrack>();
  if (t == nullptr) return nullptr;
  static const char* const names[] = {C::ID,         C::TYPE,     C::BANDWIDTH, C::CODECS,     C::RESOLUTION,
                                      C::FRAME_RATE, C::LANGUAGE, C::CHANNELS,  C::SAMPLE_RATE};
  for_each_attr(p, end, names, 9, [&](int i, const char* v) -> const char* {
    uint64_t a, b;
    switch (i) {
      case 0: return u16_value(v, end, t->id);
      case 1: {
        const char* e = find_unquoted(v, end, ',');
        // Any value not starting with "audio" counts as video. A track with no TYPE at all keeps
        // type 0.
        t->type = e - v >= 5 && std::memcmp(v, "audio", 5) == 0 ? 1 : 2;
        return after_value(e, end);
      }
      case 2: return u32_value(v, end, t->bandwidth);
      case 3: return text_value(v, end, t->codecs);
      case 4: {
        if (pair_value(v, end, 'x', 0xFFFF, a, b, 0) == nullptr) return nullptr;
        t->width = uint16_t(a);
        t->height = uint16_t(b);
        // Searches for the comma again from the start of the value, so trailing text is skipped:
        // "1920x1080p" still gives 1920 and 1080.
        return after_value(find_unquoted(v, end, ','), end);
      }
      case 5: {
        // A rate without a denominator is whole frames per second.
        if (pair_value(v, end, '/', 0xFFFF, a, b, 1) == nullptr) return nullptr;
        t->frameRateNum = uint16_t(a);
        // A written denominator of 0 also becomes 1, so "30/0" is stored as 30/1. When the
        // attribute is absent both parts stay 0, so test the denominator before dividing.
        t->frameRateDen = uint16_t(b ? b : 1);
        return after_value(find_unquoted(v, end, ','), end);
      }
      case 6: return text_value(v, end, t->language);
      case 7: return u16_value(v, end, t->channels);
      default: return u32_value(v, end, t->sampleRate);
    }
  });
  return t;
}

int RPDPlaylistBase::parseTrackerInf(const char* p, const char* end) {
  int added = 0;
  for_each_record(p, end, [&](const char* rs, const char* re) {
    RPDTrack* t = parseTracker(rs, re);
    if (t == nullptr) return;
    tracks.push_back(t);
    ++added;
  });
  return added;
}

// Shared by INIT-INF and SEGMENT-INF records. The result is unlinked and belongs to the caller
// until it is pushed onto a list.
RPDInf* RPDPlaylistBase::parseInf(const char* p, const char* end) {
  RPDInf* inf = rpd_new_record<RPDInf>();
  if (inf == nullptr) return nullptr;
  static const char* const names[] = {C::ID, C::RANGE, C::DURATION, C::STARTTIME, C::KEYFRAME};
  for_each_attr(p, end, names, 5, [&](int i, const char* v) -> const char* {
    uint64_t a, b;
    const char* stop;
    switch (i) {
      case 0: return u16_value(v, end, inf->id);
      case 1: {
        // The second number is a length, not an end offset: "1000-500" means 500 bytes starting at
        // byte 1000.
        const char* r = pair_value(v, end, '-', 0xFFFFFFFFu, a, b, 0);
        if (r == nullptr) return nullptr;
        inf->rangeStart = uint32_t(a);
        inf->rangeLen = uint32_t(b);
        return r;
      }
      case 2: {
        double d;
        if (!read_double(v, end, d, stop)) return nullptr;
        inf->duration = d;
        return after_value(find_unquoted(stop, end, ','), end);
      }
      case 3: {
        if (!read_uint(v, end, ~uint64_t(0), a, stop)) return nullptr;
        inf->startTime = a;
        return after_value(stop, end);
      }
      default: {
        const char* q = v;
        // Reads a '|' list: "0|50|100" appends three nodes in that order. A trailing '|' makes the
        // last read fail, which ends the loop and keeps the nodes already added.
        while (read_uint(q, end, 0xFFFFFFFFu, a, stop)) {
          RPDGopPos* g = rpd_new_record<RPDGopPos>();
          if (g != nullptr) {
            g->value = uint32_t(a);
            inf->keyFrames.push_back(g);
          }
          if (stop >= end || *stop != '|') break;
          q = stop + 1;
        }
        // Null only when the first value gave no node; otherwise the attributes after the key
        // frames are still read.
        if (q == v && inf->keyFrames.empty()) return nullptr;
        return after_value(stop, end);
      }
    }
  });
  return inf;
}

void RPDPlaylistBase::parseInitInf(RPDInit* init, const char* p, const char* end) {
  if (init == nullptr) return;
  for_each_record(p, end, [&](const char* rs, const char* re) {
    RPDInf* inf = parseInf(rs, re);
    if (inf != nullptr) init->infs.push_back(inf);
  });
}

void RPDPlaylistBase::parseSegmentInf(RPDSegment* segment, const char* p, const char* end) {
  if (segment == nullptr) return;
  for_each_record(p, end, [&](const char* rs, const char* re) {
    RPDInf* inf = parseInf(rs, re);
    if (inf != nullptr) segment->infs.push_back(inf);
  });
}

RPDInit* RPDPlaylistBase::parseInit(const char* p, const char* end) {
  RPDInit* init = rpd_new_record<RPDInit>();
  if (init == nullptr) return nullptr;
  // The line holds a single attribute, so everything after the '=' up to the line break is the
  // URI, commas and semicolons included.
  const char* v = IndexLines::after(p, end, '=');
  const char* e = end;
  while (e > v && (e[-1] == '\r' || e[-1] == '\n')) --e;
  init->uri = dup_text(v, size_t(e - v));
  init->uriLen = init->uri ? uint32_t(e - v) : 0;
  // Taken from the line rather than from the copy, so the index is right even if copying the URI
  // failed.
  init->tsIdx = getTsidx(v, e);
  return init;
}

RPDKey* RPDPlaylistBase::parseKey(const char* p, const char* end) {
  // RPDKey is a plain struct with no list node, so zeroed memory is enough and no constructor or
  // destructor runs. Other records go through rpd_new_record.
  RPDKey* key = static_cast<RPDKey*>(QZ_ZALLOC(sizeof(RPDKey)));
  if (key == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "rpd parse key, out of memory");
    return nullptr;
  }
  static const char* const names[] = {C::KEY_METHOD, C::KEYID, C::KEYIV, C::KEYWV};
  for_each_attr(p, end, names, 4, [&](int i, const char* v) -> const char* {
    // Unlike text_value, an empty value is kept as an empty text and does not end the list.
    const char* e = find_unquoted(v, end, ',');
    const size_t n = size_t(e - v);
    // Follows the order of names above; change both together.
    char** field = i == 0 ? &key->method : i == 1 ? &key->keyId : i == 2 ? &key->iv : &key->wv;
    free_ex(*field);
    if (i == 3) {
      // Percent-decoding turns three characters into one and so does not lengthen the text: n + 1
      // bytes hold the result and its terminator.
      char* buf = static_cast<char*>(QZ_MALLOC(n + 1));
      if (buf != nullptr && StringUtils::url_decode(v, int(n), buf, int(n + 1)) < 0) {
        std::memcpy(buf, v, n);  // a bad escape keeps the text as written
        buf[n] = '\0';
      }
      *field = buf;
    } else {
      *field = dup_text(v, n);
    }
    return after_value(e, end);
  });
  return key;
}

// Leaves key null and the ready flags at 0. A segment without a readable URI is still returned,
// with a null uri and tsIdx 0.
RPDSegment* RPDPlaylistBase::parseSegment(const char* p, const char* end) {
  RPDSegment* s = rpd_new_record<RPDSegment>();
  if (s == nullptr) return nullptr;
  static const char* const names[] = {C::URI, C::X};
  for_each_attr(p, end, names, 2, [&](int i, const char* v) -> const char* {
    if (i == 0) {
      const char* r = text_value(v, end, s->uri);
      if (r == nullptr) return nullptr;
      s->uriLen = s->uri ? uint32_t(std::strlen(s->uri)) : 0;
      s->tsIdx = s->uri ? getTsidx(s->uri, s->uri + s->uriLen) : 0;
      return r;
    }
    uint32_t x = 0;
    const char* r = u32_value(v, end, x);
    if (r == nullptr) return nullptr;
    s->x = uint8_t(x);
    QZ_LOG_LEVEL_RECORD(3, "parseSegment recv TAG X!");
    return r;
  });
  return s;
}

// "seg_3_120.ts" gives 120, and so does "120.ts". The answer is 0 when no digit follows, so 0 can
// mean either index zero or no index.
uint32_t RPDPlaylistBase::getTsidx(const char* uri, const char* end) {
  const char* num = uri;
  for (const char* p = uri; p < end; ++p)
    if (*p == '_') num = p + 1;
  uint64_t v;
  const char* stop;
  return read_uint(num, end, 0xFFFFFFFFu, v, stop) ? uint32_t(v) : 0;
}

// Gives the same number as getTsidx but stops at the first '_' met from the end, which saves
// walking a long path.
uint32_t RPDPlaylistBase::getTsIdxFromUri(const char* uri, const char* end) {
  const char* num = uri;
  for (const char* p = end; p > uri; --p) {
    if (p[-1] == '_') {
      num = p;
      break;
    }
  }
  uint64_t v;
  const char* stop;
  return read_uint(num, end, 0xFFFFFFFFu, v, stop) ? uint32_t(v) : 0;
}

// The copy is completed before dst is released, so a failure leaves the old key in place, and
// passing the same pointer as source and destination works. Texts that are null in the source stay
// null.
int RPDPlaylistBase::copyRpdKey(RPDKey*& dst, RPDKey*& src) {
  if (src == nullptr) return 0;
  RPDKey* k = static_cast<RPDKey*>(QZ_ZALLOC(sizeof(RPDKey)));
  bool ok = k != nullptr;
  if (ok) {
    const char* const from[] = {src->method, src->keyId, src->iv, src->wv};
    char** to[] = {&k->method, &k->keyId, &k->iv, &k->wv};
    for (int i = 0; i < 4 && ok; ++i) {
      if (from[i] == nullptr) continue;
      *to[i] = dup_text(from[i], std::strlen(from[i]));
      ok = *to[i] != nullptr;
    }
  }
  if (!ok) {
    // Handles both failures: k is null, or only some of its texts were copied.
    free_mem_key(k);
    QZ_LOG_LEVEL_ERR(1, "rpd copy key, out of memory");
    return 0;
  }
  free_mem_key(dst);
  dst = k;
  return 1;
}

// The track must be off its list before this call, as freeTracks does by popping it; otherwise its
// neighbours would point at freed memory. The same holds for the other list records below.
void RPDPlaylistBase::free_mem_track(RPDTrack*& track) {
  if (track == nullptr) return;
  free_ex(track->codecs);
  free_ex(track->language);
  // The record was built with placement new in raw memory, so its destructor is called by hand
  // before the memory is returned; delete would not match the allocator.
  track->~RPDTrack();
  free_ex(track);
  track = nullptr;
}

void RPDPlaylistBase::free_mem_gop_pos(RPDGopPos*& pos) {
  if (pos == nullptr) return;
  pos->~RPDGopPos();
  free_ex(pos);
  pos = nullptr;
}

void RPDPlaylistBase::free_mem_inf(RPDInf*& inf) {
  if (inf == nullptr) return;
  while (RPDGopPos* g = inf->keyFrames.pop_front()) free_mem_gop_pos(g);
  inf->~RPDInf();
  free_ex(inf);
  inf = nullptr;
}

void RPDPlaylistBase::free_mem_key(RPDKey*& key) {
  if (key == nullptr) return;
  free_ex(key->method);
  free_ex(key->keyId);
  free_ex(key->iv);
  free_ex(key->wv);
  free_ex(key);
  key = nullptr;
}

void RPDPlaylistBase::free_mem_segment(RPDSegment*& segment) {
  if (segment == nullptr) return;
  // Each segment owns its key alone. One KEY line that covers several segments has to be
  // duplicated with copyRpdKey, since a shared pointer would be freed twice.
  free_mem_key(segment->key);
  free_ex(segment->uri);
  while (RPDInf* i = segment->infs.pop_front()) free_mem_inf(i);
  segment->~RPDSegment();
  free_ex(segment);
  segment = nullptr;
}

// Releases the whole subtree: the init's own ranges, then its segments with their keys, ranges and
// key frames. Pointers to those segments dangle afterwards.
void RPDPlaylistBase::free_mem_init(RPDInit*& init) {
  if (init == nullptr) return;
  free_ex(init->uri);
  while (RPDInf* i = init->infs.pop_front()) free_mem_inf(i);
  while (RPDSegment* s = init->segments.pop_front()) free_mem_segment(s);
  init->~RPDInit();
  free_ex(init);
  init = nullptr;
}

void RPDPlaylistBase::formatHeader(StringBuilder& out) const {
  // Holds only numbers and fixed words. Codecs and language have no length limit and go straight
  // to out, so they are not truncated.
  char line[256];
  std::snprintf(line, sizeof line, "HEADER:VERSION=%d,TARGETDURATION=%d,SEQUENCE=%d,TS=%u,SH=%u%s\n", int(version),
                int(targetDuration), int(sequence), timestamp, streamHash, isVod ? ",TYPE=vod" : "");
  out << line;
  if (tracks.empty()) return;
  out << "TRACK-INF:";
  for (RPDTrack* t = const_cast<Qz_List<RPDTrack>&>(tracks).front(); t;
       t = const_cast<Qz_List<RPDTrack>&>(tracks).next(t)) {
    // Any type other than 1 is printed as video, including the 3 of a plain playlist, and gets the
    // resolution and frame-rate fields.
    std::snprintf(line, sizeof line, "ID=%d,TYPE=%s,CODECS=", int(t->id), t->type == 1 ? "audio" : "video");
    out << line << (t->codecs ? t->codecs : "");
    if (t->type == 1) {
      std::snprintf(line, sizeof line, ",BANDWIDTH=%u,LANGUAGE=", t->bandwidth);
      out << line << (t->language ? t->language : "");
      std::snprintf(line, sizeof line, ",CHANNELS=%d,SAMPLE-RATE=%u;", int(t->channels), t->sampleRate);
    } else {
      std::snprintf(line, sizeof line, ",BANDWIDTH=%u,RESOLUTION=%dx%d,FRAME-RATE=%u/%u;", t->bandwidth,
                    int(t->width), int(t->height), unsigned(t->frameRateNum), unsigned(t->frameRateDen));
    }
    out << line;
  }
  out << "\n";
}

// Writes the SEGMENT and SEGMENT-INF lines only; the segment's key is not printed, so a caller
// that needs the KEY line writes it first.
void RPDPlaylistBase::formatSegment(StringBuilder& out, RPDSegment* s) const {
  char line[256];
  out << "SEGMENT:URI=" << (s->uri ? s->uri : "");
  if (s->x) {
    std::snprintf(line, sizeof line, ",X=%u", unsigned(s->x));
    out << line;
  }
  out << "\nSEGMENT-INF:";
  for (RPDInf* i = s->infs.front(); i; i = s->infs.next(i)) {
    // Durations are rounded to milliseconds, so 2.0004 comes back as 2.000 when the text is parsed
    // again. The cast matches %llu, because the type behind uint64_t differs between platforms.
    std::snprintf(line, sizeof line, "ID=%d,DURATION=%0.3f,RANGE=%u-%u,STARTTIME=%llu", int(i->id), i->duration,
                  i->rangeStart, i->rangeLen, static_cast<unsigned long long>(i->startTime));
    out << line;
    if (!i->keyFrames.empty()) {
      out << ",KEYFRAME=";
      for (RPDGopPos* g = i->keyFrames.front(); g; g = i->keyFrames.next(g)) {
        out << uint32_t(g->value);
        // Written between values only, so the list does not end in '|'.
        if (i->keyFrames.next(g)) out << "|";
      }
    }
    out << ";";
  }
  out << "\n";
}
