/*
 * Turns plain RPD text into header fields, tracks and one flat list of segments, and can write the
 * header and segments back as text. The parser picks an inherited reader by the line's prefix and
 * hands it the part after the first ':'. The list owns its segments, which are freed with the
 * playlist.
 */
#include "delivery/plain_rpd_playlist.h"

#include "delivery/index_lines.h"
#include "runtime/alloc.h"
#include "runtime/string_builder.h"

PlainRPDPlaylist::PlainRPDPlaylist(unsigned char k) : RPDPlaylistBase(k), hlsText(nullptr), hlsLen(0) {}

PlainRPDPlaylist::~PlainRPDPlaylist() {
  while (RPDSegment* s = segments.pop_front()) free_mem_segment(s);
  free_ex(hlsText);
}

// A plain segment is a single block, so both totals are the list's count.
uint32_t PlainRPDPlaylist::getTotalSegmentNum() { return uint32_t(segments.count); }
uint32_t PlainRPDPlaylist::getTotalBlockNum() { return uint32_t(segments.count); }

int PlainRPDPlaylist::parse(const char* text, int len) {
  if (text == nullptr || *text == '\0') return 0;
  using C = RpdConstants;
  // The last segment that was read; segment info lines are added to it. It is null before the
  // first one, and stays on the earlier segment when parseSegment returns null.
  RPDSegment* current = nullptr;
  IndexLines lines(text, len > 0 ? unsigned(len) : 0);
  const char* line;
  const char* end;
  // Every tag ends with the line's first ':'.
  auto body = [&](const char*) { return IndexLines::after(line, end, ':'); };
  while (lines.next(line, end)) {
    if (IndexLines::starts(line, end, C::HEADER)) {
      parseHeader(body(C::HEADER), end);
    } else if (IndexLines::starts(line, end, C::TRACK_INF)) {
      parseTrackerInf(body(C::TRACK_INF), end);
      // The track reader's result is not used here, so the whole list is walked after a track
      // line; tracks already marked just get 3 again.
      for (RPDTrack* t = tracks.front(); t; t = tracks.next(t)) t->type = 3;
    } else if (IndexLines::starts(line, end, C::SEGMENT)) {
      RPDSegment* s = parseSegment(body(C::SEGMENT), end);
      if (s != nullptr) {
        segments.push_back(s);
        current = s;
      }
    } else if (IndexLines::starts(line, end, C::SEGMENT_INF)) {
      parseSegmentInf(current, body(C::SEGMENT_INF), end);
    }
  }
  return 1;
}

void PlainRPDPlaylist::formatRPD(StringBuilder& out) {
  formatHeader(out);
  for (RPDSegment* s = segments.front(); s; s = segments.next(s)) formatSegment(out, s);
}

void PlainRPDPlaylist::displayRPD() {
  StringBuilder scratch;
  formatRPD(scratch);
}
