/*
 * Rewrites an HLS playlist so that it begins at a given segment. The text is cut into lines that
 * point into the caller's buffer, a first pass marks the leading old segments and their tags, and
 * a second pass copies the rest while raising the media sequence by the number dropped. With
 * sequence 100, segments 5, 6, 7 and firstTs 7, two segments go and the sequence becomes 102.
 */
#include "live/live_player_index.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "delivery/index_lines.h"
#include "delivery/playlist.h"
#include "runtime/p2p_utils.h"

namespace {

struct RawLine {
  const char* begin;  // the raw line, line feed included
  const char* end;
  const char* tag;  // trimmed
  const char* tagEnd;
};

// The name must be followed by the end of the line or a colon, so a longer tag that merely starts
// with the same letters does not match.
bool is_tag(const RawLine& l, const char* name) {
  const size_t n = std::strlen(name);
  if (size_t(l.tagEnd - l.tag) < n || std::memcmp(l.tag, name, n) != 0) return false;
  return l.tag + n == l.tagEnd || l.tag[n] == ':';
}

// The tags that describe the segment after them and leave with it.
bool segment_tag(const RawLine& l) {
  for (const char* name : {M3uConstants::EXTINF, "#EXT-X-BYTERANGE", M3uConstants::EXT_X_PROGRAM_DATE_TIME,
                           M3uConstants::EXT_X_DISCONTINUITY, "#EXT-X-GAP"})
    if (is_tag(l, name)) return true;
  return false;
}

// The lines hold pointers into text, not copies, so text must outlive them. A last line without a
// line feed is kept too.
std::vector<RawLine> cut(const char* text, uint32_t len) {
  std::vector<RawLine> lines;
  const char* p = text;
  const char* stop = text + len;
  while (p < stop) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(stop - p)));
    const char* e = nl != nullptr ? nl + 1 : stop;
    const char* t = p;
    const char* te = e;
    while (t < te && (*t == ' ' || *t == '\t')) ++t;
    while (te > t && (te[-1] == '\n' || te[-1] == '\r' || te[-1] == ' ' || te[-1] == '\t')) --te;
    lines.push_back(RawLine{p, e, t, te});
    p = e;
  }
  return lines;
}

}  // namespace

bool livePlayerIndex(const char* text, uint32_t len, uint32_t firstTs, std::string& out) {
  if (text == nullptr || len == 0 || firstTs == 0) return false;
  const std::vector<RawLine> lines = cut(text, len);
  std::vector<bool> drop(lines.size(), false);
  // Segment tags wait here until their URI line decides about them. Those still waiting when the
  // loop stops belong to a segment that stays, so they are kept.
  std::vector<size_t> pending;
  uint32_t dropped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RawLine& l = lines[i];
    if (l.tag == l.tagEnd) continue;
    if (*l.tag == '#') {
      if (segment_tag(l)) pending.push_back(i);
      continue;
    }
    const uint32_t ts = Playlist::get_ts_idx_from_uri(l.tag, l.tagEnd);
    // The first segment to keep ends the search, so an older one listed further down stays in the
    // text.
    if (ts == 0 || P2PUtils::isOldTs(ts, firstTs) == 0) break;
    for (size_t k : pending) drop[k] = true;
    pending.clear();
    drop[i] = true;
    ++dropped;
  }
  if (dropped == 0) return false;

  std::string shown;
  shown.reserve(len + 32);
  bool sequence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const RawLine& l = lines[i];
    if (drop[i]) continue;
    // Just the first sequence tag is rewritten; it must rise by the number dropped, or the player
    // would give the remaining segments wrong numbers.
    if (!sequence && is_tag(l, M3uConstants::EXT_X_MEDIA_SEQUENCE)) {
      const char* colon = IndexLines::after(l.tag, l.tagEnd, ':');
      const std::string number(colon, l.tagEnd);
      const unsigned long long n = std::strtoull(number.c_str(), nullptr, 10);
      shown += M3uConstants::EXT_X_MEDIA_SEQUENCE;
      shown += ':';
      shown += std::to_string(n + dropped);
      shown += '\n';
      sequence = true;
      continue;
    }
    shown.append(l.begin, l.end);
  }
  if (!sequence) {
    // Without the tag the sequence starts at 0: the first line (#EXTM3U) takes it after it.
    const size_t first = shown.find('\n');
    const std::string tag = std::string(M3uConstants::EXT_X_MEDIA_SEQUENCE) + ":" + std::to_string(dropped) + "\n";
    // If no line feed was found, the tag goes to the end of the text.
    shown.insert(first == std::string::npos ? shown.size() : first + 1, tag);
  }
  out.swap(shown);
  return true;
}
