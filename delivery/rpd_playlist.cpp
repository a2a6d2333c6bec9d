/*
 * Parses index text into inits with their segments and keeps that tree current as later indexes
 * arrive. A newly parsed playlist is handed to merge, which moves its new nodes into the kept one
 * and trims that to the live window; reports of ready and failed blocks can drop further segments.
 * A segment without a key uses the last key before it, so whoever removes a segment must pass its
 * key on to the next. sequence and failedTsIdx decide which segments a later merge still takes.
 * Nothing here locks, so callers must keep calls on one playlist from overlapping.
 */
#include "delivery/rpd_playlist.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "delivery/index_lines.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/string_builder.h"

namespace {
// A missing key or key id never matches, so merge keeps a key it cannot compare.
bool same_key_id(const RPDKey* a, const RPDKey* b) {
  return a != nullptr && b != nullptr && a->keyId != nullptr && b->keyId != nullptr &&
         std::strcmp(a->keyId, b->keyId) == 0;
}
}  // namespace

RPDPlaylist::RPDPlaylist(unsigned char k)
    : RPDPlaylistBase(k), pendingDiscontinuity(0), failedTsIdx(0), mpd(nullptr), m3u8(nullptr), firstReadySeen(0) {}

// mpd is still null here if no manifest was ever generated.
RPDPlaylist::~RPDPlaylist() {
  freeInits();
  free_drm_mpd_cache(mpd);
  free_drm_m3u8_cache(m3u8);
}

void RPDPlaylist::freeInits() {
  while (RPDInit* i = inits.pop_front()) free_mem_init(i);
}

// Walks the lines once, with init and segment as the targets of the lines that follow. Only a null
// or empty text returns 0; lines that cannot be used are passed over and the result is still 1. A
// key line followed by two segments gives the key to the first alone, and the second inherits it.
int RPDPlaylist::parse(const char* text, int len) {
  if (text == nullptr || *text == '\0') return 0;
  using C = RpdConstants;
  RPDInit* init = nullptr;
  RPDSegment* segment = nullptr;
  RPDKey* lastKey = nullptr;
  RPDKey* pendingKey = nullptr;
  bool orphanLogged = false;
  IndexLines lines(text, len > 0 ? unsigned(len) : 0);
  const char* line;
  const char* end;
  while (lines.next(line, end)) {
    // Every tag ends with the line's first ':'.
    const char* body = IndexLines::after(line, end, ':');
    if (IndexLines::starts(line, end, C::HEADER)) {
      parseHeader(body, end);
    } else if (IndexLines::starts(line, end, C::TRACK_INF)) {
      // Only the first track line that yields tracks counts; later ones are ignored.
      if (tracks.empty()) parseTrackerInf(body, end);
    } else if (IndexLines::starts(line, end, C::INIT)) {
      RPDInit* i = parseInit(body, end);
      if (i != nullptr) {
        inits.push_back(i);
        init = i;
      }
      // Repeats the key in force for the first segment of the new init, so that this init does not
      // depend on the one before it.
      if (lastKey != nullptr) copyRpdKey(pendingKey, lastKey);
    } else if (IndexLines::starts(line, end, C::INIT_INF)) {
      parseInitInf(init, body, end);
    } else if (IndexLines::starts(line, end, C::KEY)) {
      RPDKey* k = parseKey(body, end);
      if (k != nullptr) {
        free_mem_key(lastKey);
        // lastKey stays with the parser and segments get copies of it, so the key can be handed
        // out again at the next init.
        lastKey = k;
        copyRpdKey(pendingKey, lastKey);
      }
    } else if (IndexLines::starts(line, end, C::SEGMENT)) {
      if (init == nullptr) {
        // Once per text, and only the offending line: the text holds key ids and tokens and
        // need not end with a NUL.
        if (!orphanLogged) {
          orphanLogged = true;
          QZ_LOG_LEVEL_ERR(1, "rpd parse, segment appear in front of init\n%s",
                           IndexLines::excerpt(lines.lineNo(), line, end).c_str());
        }
        continue;
      }
      RPDSegment* s = parseSegment(body, end);
      if (s == nullptr) continue;
      s->key = pendingKey;
      // The segment owns the key now; without this reset the next segment would share it, and the
      // cleanup at the end would free it too.
      pendingKey = nullptr;
      init->segments.push_back(s);
      segment = s;
    } else if (IndexLines::starts(line, end, C::SEGMENT_INF)) {
      parseSegmentInf(segment, body, end);
    }
  }
  // A key line with no segment after it leaves its copy here.
  free_mem_key(pendingKey);
  free_mem_key(lastKey);
  return 1;
}

uint32_t RPDPlaylist::getTotalSegmentNum() {
  uint32_t n = 0;
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) n += uint32_t(i->segments.count);
  return n;
}

// Each init is a block as well: two inits with three and two segments make 7 blocks.
uint32_t RPDPlaylist::getTotalBlockNum() {
  uint32_t n = 0;
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) n += uint32_t(i->segments.count) + 1;
  return n;
}

// Numbers an init and then its segments, on through all inits: with three and two segments the
// inits become 0 and 4, the segments 1 to 3 and 5 to 6. A live playlist keeps the ids it has.
void RPDPlaylist::updateVodAllTsIdx() {
  if (!isVod) return;
  uint32_t n = 0;
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) {
    i->tsIdx = n++;
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) s->tsIdx = n++;
  }
  QZ_LOG_LEVEL_RECORD(3, "rpd play list, update vod ts id");
}

// The list belongs to the init and must not be used after the init is freed.
Qz_List<RPDInf>* RPDPlaylist::getInitInf(uint32_t id) {
  for (RPDInit* i = inits.front(); i; i = inits.next(i))
    if (i->tsIdx == id) return &i->infs;
  return nullptr;
}

const char* RPDPlaylist::getInitUri(uint32_t id) {
  for (RPDInit* i = inits.front(); i; i = inits.next(i))
    if (i->tsIdx == id) return i->uri;
  return nullptr;
}

// A linear search through all inits; the first segment with the id wins.
RPDSegment* RPDPlaylist::getSegment(uint32_t id) {
  for (RPDInit* i = inits.front(); i; i = inits.next(i))
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s))
      if (s->tsIdx == id) return s;
  return nullptr;
}

Qz_List<RPDInf>* RPDPlaylist::getSegmentInf(uint32_t id) {
  RPDSegment* s = getSegment(id);
  return s ? &s->infs : nullptr;
}

const char* RPDPlaylist::getSegmentUri(uint32_t id) {
  RPDSegment* s = getSegment(id);
  return s ? s->uri : nullptr;
}

// Looks only into the first init with this id: when the segment is not there the answer is null,
// even if another init holds it.
Qz_List<RPDInf>* RPDPlaylist::getSegmentInf(uint32_t initId, uint32_t segId) {
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) {
    if (i->tsIdx != initId) continue;
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s))
      if (s->tsIdx == segId) return &s->infs;
    return nullptr;
  }
  return nullptr;
}

// Takes the number from the first segment's URI and not from its tsIdx. With no segment left,
// sequence keeps its old value.
void RPDPlaylist::updateHeadSequence() {
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) {
    RPDSegment* s = i->segments.front();
    if (s == nullptr) continue;
    sequence = s->uri ? getTsIdxFromUri(s->uri, s->uri + s->uriLen) : 0;
    return;
  }
}

// The caller owns the segment and its key. An init that loses its last segment is freed here, so a
// pointer to it must not be kept across the call; inits that were already empty are passed over
// and stay.
RPDSegment* RPDPlaylist::popFrontSegment() {
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) {
    RPDSegment* s = i->segments.pop_front();
    if (s == nullptr) continue;
    if (i->segments.empty()) {
      inits.erase(i);
      free_mem_init(i);
    }
    return s;
  }
  return nullptr;
}

// Moves nodes out of base instead of copying them, so base is left with only what was not taken.
// changed is set to 1 or left alone, never cleared.
void RPDPlaylist::merge(RPDPlaylistBase* base, unsigned char& changed, unsigned char force) {
  // The kind is tested before the cast, since a base of another kind is no RPDPlaylist.
  RPDPlaylist* src = base != nullptr && base->kind == kKindDrm ? static_cast<RPDPlaylist*>(base) : nullptr;
  if (src == nullptr || src->getTotalSegmentNum() == 0) {
    QZ_LOG_LEVEL_ERR(1, "rpd merge, src playlist is not correct");
    return;
  }
  // A new stream or new tracks: everything kept is replaced.
  if (tracks.count != src->tracks.count || force || streamHash != src->streamHash) {
    QZ_LOG_LEVEL_RECORD(3, "rpd merge, %s, streamId:[%u,%u] track:[%u,%u], seq:[%u,%u], time:[%u,%u]",
                        streamHash != src->streamHash ? "stream id change" : "track is not same", streamHash,
                        src->streamHash, unsigned(tracks.count), unsigned(src->tracks.count), sequence, src->sequence,
                        timestamp, src->timestamp);
    timestamp = src->timestamp;
    version = src->version;
    targetDuration = src->targetDuration;
    sequence = src->sequence;
    streamHash = src->streamHash;
    // Must run before freeTracks, which empties the count it reads. Filling an empty playlist, or
    // a new stream hash with as many tracks as before, does not count as a change unless force is
    // set.
    if ((tracks.count > 0 && tracks.count != src->tracks.count) || force) changed = 1;
    freeTracks();
    // With no kept init left, nothing below matches at first and the source inits move over whole.
    freeInits();
    QZ_LOG_LEVEL_RECORD(3, "rpd merge, clear local rpd, use new rpd");
    while (RPDTrack* t = src->tracks.pop_front()) tracks.push_back(t);
    if (m3u8 != nullptr) {
      free_ex(m3u8->masterText);
      m3u8->masterText = nullptr;
      m3u8->masterLen = 0;
    }
  }

  // Lookups by TS index, so that a long refresh costs its length and not its square: the
  // first kept init of each index, and per kept init that a source init matches, its
  // segments with the key in force at each.
  struct KeptSegments {
    std::unordered_map<uint32_t, RPDKey*> keyAt;  // first segment of an index: the key in force there
    RPDKey* lastKey = nullptr;                    // the last key of the init's segments
  };
  std::unordered_map<uint32_t, RPDInit*> keptInits;
  keptInits.reserve(size_t(inits.count) + size_t(src->inits.count));
  // emplace does not overwrite, so of two inits with the same index the first stays the match, as
  // in a search from the front.
  for (RPDInit* d = inits.front(); d; d = inits.next(d)) keptInits.emplace(d->tsIdx, d);
  std::unordered_map<RPDInit*, KeptSegments> keptSegments;

  RPDKey* srcKey = nullptr;  // the key in force on the source side
  for (RPDInit* I = src->inits.front(); I;) {
    // Read before the init is unlinked, because moving it to the other list changes its links.
    RPDInit* nextI = src->inits.next(I);
    auto match = keptInits.find(I->tsIdx);
    RPDInit* D = match != keptInits.end() ? match->second : nullptr;
    if (D == nullptr) {
      // The keys of an init that moves whole are still walked, so that srcKey is right for the
      // inits after it.
      for (RPDSegment* s = I->segments.front(); s; s = I->segments.next(s))
        if (s->key) srcKey = s->key;
      src->inits.erase(I);
      inits.push_back(I);
      // A later source init with the same index then merges into this one.
      keptInits.emplace(I->tsIdx, I);
      // The segment after a removed one has to be marked; an empty init has none, so the flag
      // waits.
      if (pendingDiscontinuity && !I->segments.empty()) {
        I->segments.front()->discontinuity = 1;
        pendingDiscontinuity = 0;
      }
      I = nextI;
      continue;
    }
    // Built once per kept init, on its first match, and then extended with each segment that is
    // appended.
    auto built = keptSegments.find(D);
    if (built == keptSegments.end()) {
      built = keptSegments.emplace(D, KeptSegments()).first;
      KeptSegments& k = built->second;
      for (RPDSegment* d = D->segments.front(); d; d = D->segments.next(d)) {
        if (d->key) k.lastKey = d->key;
        // Kept segments 5 with key A, 6 without one and 7 with key B give 5 to A, 6 to A, 7 to B,
        // and B as lastKey.
        k.keyAt.emplace(d->tsIdx, k.lastKey);
      }
    }
    KeptSegments& kept = built->second;
    for (RPDSegment* S = I->segments.front(); S;) {
      RPDSegment* nextS = I->segments.next(S);
      if (S->key) srcKey = S->key;
      auto at = kept.keyAt.find(S->tsIdx);
      const bool found = at != kept.keyAt.end();
      // A segment not yet kept would go to the end of the init, so the key it would inherit is the
      // last one.
      RPDKey* destKey = found ? at->second : kept.lastKey;
      if (srcKey == nullptr) {
        QZ_LOG_LEVEL_RECORD(3, "rpd merge, src key is null, seg size:%u,found:%d, src init:[%u,%u], dest seq:%u",
                            unsigned(I->segments.count), int(found), I->tsIdx, S->tsIdx, sequence);
      }
      if (destKey == nullptr) {
        QZ_LOG_LEVEL_RECORD(3, "rpd merge, dest key is null, seg size:%u,found:%d, dest init:%u, dest seq:%u",
                            unsigned(D->segments.count), int(found), D->tsIdx, sequence);
      }
      // Takes a segment only if it is not kept yet and is newer than both the head and the last
      // failed one; otherwise the next refresh would bring a removed segment back.
      if (!found && S->tsIdx != sequence && P2PUtils::isNewTs(S->tsIdx, sequence, nullptr) &&
          P2PUtils::isNewTs(S->tsIdx, failedTsIdx, nullptr)) {
        if (same_key_id(srcKey, destKey)) {
          // Must come before the key is freed, or srcKey would point to freed memory for the
          // segments that follow.
          if (srcKey == S->key) srcKey = destKey;  // the same key, held by the kept side
          free_mem_key(S->key);
        }
        // Unlinked first, as a node carries the links of one list at a time.
        I->segments.erase(S);
        D->segments.push_back(S);
        // A key the segment brings along is the one in force for those appended after it.
        if (S->key) kept.lastKey = S->key;
        kept.keyAt.emplace(S->tsIdx, kept.lastKey);
        if (pendingDiscontinuity) {
          S->discontinuity = 1;
          pendingDiscontinuity = 0;
        }
      }
      S = nextS;
    }
    I = nextI;
  }

  // The live window: the newest segments only; a removed segment's key moves forward. One
  // pass from the front, as many removals of the first segment would do.
  RPDKey* carried = nullptr;
  bool trimmed = false;
  uint32_t total = getTotalSegmentNum();
  for (RPDInit* i = inits.front(); i && total > kLiveWindow;) {
    RPDSegment* s = i->segments.pop_front();
    // Read before i can be freed below.
    RPDInit* nextI = inits.next(i);
    if (s == nullptr) {
      i = nextI;
      continue;
    }
    if (i->segments.empty()) {
      inits.erase(i);
      free_mem_init(i);
      i = nextI;
    }
    --total;
    trimmed = true;
    if (s->key) {
      // Only the newest removed key matters: dropping 5 with key A and 6 with key B frees A and
      // carries B.
      free_mem_key(carried);
      carried = s->key;
      // Cleared so that carried alone owns the key when the segment is freed.
      s->key = nullptr;
    }
    // Once a segment newer than the failed one has left the window, the failed index is forgotten.
    if (P2PUtils::isNewTs(s->tsIdx, failedTsIdx, nullptr)) failedTsIdx = 0;
    free_mem_segment(s);
  }
  if (trimmed) {
    RPDSegment* first = nullptr;
    for (RPDInit* i = inits.front(); i && !first; i = inits.next(i)) first = i->segments.front();
    // The new first segment has nothing before it to inherit from. If it has its own key, the
    // carried one is out of force and freed.
    if (first != nullptr && first->key == nullptr) {
      first->key = carried;
      carried = nullptr;
    }
    free_mem_key(carried);
    // The head has moved, and the next merge measures new segments against sequence.
    updateHeadSequence();
  }
}

void RPDPlaylist::setInitBlockReady(uint32_t id) {
  for (RPDInit* i = inits.front(); i; i = inits.next(i))
    if (i->tsIdx == id) i->ready = 1;
}

// Marks the segment only; the trimming of a live playlist waits for a whole ready block.
void RPDPlaylist::setSegmentFirstKeyFrameReady(uint32_t id) {
  if (RPDSegment* s = getSegment(id)) s->firstKeyFrameReady = 1;
}

void RPDPlaylist::setSegmentBlockReady(uint32_t id) {
  RPDSegment* s = getSegment(id);
  if (s == nullptr) return;
  // A whole block includes its first key frame. Both marks must be set before the loop below,
  // which stops at this segment at the latest.
  s->firstKeyFrameReady = 1;
  s->blockReady = 1;
  // The trimming happens once in the playlist's life; later ready blocks only set their marks.
  if (firstReadySeen) return;
  QZ_LOG_LEVEL_RECORD(3, "rpd first ready segment:%u", id);
  firstReadySeen = 1;
  if (isVod) return;
  // A live playlist starts at its first ready segment.
  RPDKey* carried = nullptr;
  // With 10, 11 and 12 kept and 12 the first ready one, 10 and 11 go; 12 then takes the latest key
  // they held, unless it has its own.
  for (;;) {
    RPDSegment* front = nullptr;
    for (RPDInit* i = inits.front(); i && !front; i = inits.next(i)) front = i->segments.front();
    if (front == nullptr || front->blockReady || front->firstKeyFrameReady) {
      if (front != nullptr && front->key == nullptr) {
        front->key = carried;
        carried = nullptr;
      }
      break;
    }
    QZ_LOG_LEVEL_RECORD(3, "remove not ready segment:%u before first ready segment:%u", front->tsIdx, id);
    // Skips empty inits just as the search above does, so it returns the segment in front, with
    // its key still attached.
    RPDSegment* r = popFrontSegment();
    if (r->key) {
      free_mem_key(carried);
      carried = r->key;
      r->key = nullptr;
    }
    free_mem_segment(r);
  }
  free_mem_key(carried);
}

// Removes the segment and gives its key and a discontinuity mark to the next one, also across
// inits. Of 5 with key A, 6 and 7, a failed 5 leaves 6 with key A and the mark. After a failed 7
// the flag stays set, and merge marks the next segment it adds.
void RPDPlaylist::removeFailedSegment(uint32_t id) {
  pendingDiscontinuity = 0;
  RPDKey* carried = nullptr;
  for (RPDInit* i = inits.front(); i;) {
    RPDInit* nextI = inits.next(i);
    bool removed = false;
    for (RPDSegment* s = i->segments.front(); s;) {
      RPDSegment* nextS = i->segments.next(s);
      // Stands before the id test, so that it acts on the segment after the removed one and not on
      // the removed one itself.
      if (pendingDiscontinuity) {
        if (s->key == nullptr) {
          s->key = carried;
        } else {
          // The segment brings its own key, which ends the reach of the carried one.
          free_mem_key(carried);
        }
        carried = nullptr;
        s->discontinuity = 1;
        pendingDiscontinuity = 0;
      }
      if (s->tsIdx == id) {
        pendingDiscontinuity = 1;
        // Keeps the newest failed id, which merge uses to refuse that segment and older ones.
        if (P2PUtils::isNewTs(id, failedTsIdx, nullptr)) failedTsIdx = id;
        free_mem_key(carried);
        carried = s->key;
        s->key = nullptr;
        i->segments.erase(s);
        free_mem_segment(s);
        removed = true;
      }
      s = nextS;
    }
    // Drops only an init emptied by this call; one that was empty before stays.
    if (removed && i->segments.empty()) {
      inits.erase(i);
      free_mem_init(i);
    }
    i = nextI;
  }
  // Still set when the last segment was removed and no other was there to take the key.
  free_mem_key(carried);
  if (sequence == id) updateHeadSequence();
}

// Writes null texts as empty. A key line appears only before a segment that holds a key of its
// own, so inherited keys are not repeated.
void RPDPlaylist::formatRPD(StringBuilder& out) {
  formatHeader(out);
  for (RPDInit* i = inits.front(); i; i = inits.next(i)) {
    out << "INIT:URI=" << (i->uri ? i->uri : "") << "\nINIT-INF:";
    char line[128];
    for (RPDInf* f = i->infs.front(); f; f = i->infs.next(f)) {
      // The second number is the length and not the end: start 100 with length 800 gives
      // RANGE=100-800.
      std::snprintf(line, sizeof line, "ID=%d,RANGE=%u-%u;", int(f->id), f->rangeStart, f->rangeLen);
      out << line;
    }
    out << "\n";
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) {
      if (s->key) {
        out << "KEY:METHOD=" << (s->key->method ? s->key->method : "") << ",KEYID="
            << (s->key->keyId ? s->key->keyId : "") << ",IV=" << (s->key->iv ? s->key->iv : "")
            << ",WV=" << (s->key->wv ? s->key->wv : "") << "\n";
      }
      formatSegment(out, s);
    }
  }
}

void RPDPlaylist::displayRPD() {
  StringBuilder scratch;
  formatRPD(scratch);
}

void RPDPlaylist::displaySummary() {
  uint32_t n = 0;
  for (RPDInit* i = inits.front(); i; i = inits.next(i))
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) ++n;
  (void)n;
}
