// The flat API's VOD start: decides the item's solution, reads and parses its cached index,
// appends what the index tells (block count, slice size, title and catch-up window) to the
// start text the VOD manager reads, starts the channel through the work-mode dispatch and
// fills the name maps that turn the player's file names into block ids.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "delivery/buffer_receiver.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/mpt_playlist.h"
#include "delivery/plain_rpd_playlist.h"
#include "delivery/rpd_playlist.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/api_log.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/vod_start_params.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/alloc.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/url_parser.h"

namespace {

constexpr uint32_t kParseBuffer = 20480;
constexpr uint32_t kMaxCloudInfo = 599;
constexpr int kCloudTooLong = -90;
constexpr uint32_t kMaxBlocks = 0xFFFFFFFEu;

struct FreeEx {
  void operator()(char* p) const { free_ex(p); }
};

std::string text_of(const url_parser& p, const char* key) {
  const char* v = p.attribute(key);
  return v != nullptr ? v : "";
}

// Removes every "key=value" item of `key` (any case) from the "&"-separated text, so that
// what the engine appends is the value the VOD manager reads (the first occurrence wins).
void drop_key(std::string& text, const char* key) {
  const size_t keyLen = std::strlen(key);
  std::string out;
  bool first = true;
  size_t start = 0;
  // The bound is inclusive so that the empty item after a trailing '&' is visited too: "a=1&"
  // gives "a=1" and "". The last item sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t b = item.find_first_not_of(' ');
    // Blanks may stand before the key and between the key and '='. For key "bt" and item " BT =
    // 5", b is 1 and e is 4, where the '=' is, so the item goes; in "btx=5" e lands on 'x' and the
    // item stays.
    const size_t e = b == std::string::npos ? b : item.find_first_not_of(' ', b + keyLen);
    const bool match = b != std::string::npos && item.size() > b + keyLen &&
                       strncasecmp(item.c_str() + b, key, keyLen) == 0 && e != std::string::npos && item[e] == '=';
    if (!match) {
      if (!first) out += '&';
      out += item;
      first = false;
    }
    start = end + 1;
  }
  text.swap(out);
}

void append_key(std::string& text, const char* key, const std::string& value) {
  drop_key(text, key);
  text += '&';
  text += key;
  text += '=';
  text += value;
}

// The catch-up window keys: only with a programme id that cannot add items of its own and a
// window of non-negative numbers.
void append_catchup(std::string& text, const url_parser& p) {
  const char* epg = p.attribute("epgId");
  // A missing start or duration reads as -1 and fails the check below, which leaves the text
  // untouched, with any resTtNum the caller sent.
  const int64_t start = p.attribute_i64("start", -1);
  const int64_t duration = p.attribute_i64("duration", -1);
  if (epg == nullptr || start < 0 || duration < 0 || std::strchr(epg, '#') != nullptr) return;
  char window[64];
  // For epgId 77, start 1000 and duration 60 the value is "77#S1000#E60": the number after #E is
  // the duration as given, not an end time. Two 19-digit numbers, the longest an int64_t holds,
  // make 42 characters, so 64 bytes are enough.
  std::snprintf(window, sizeof(window), "#S%llu#E%llu", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(duration));
  append_key(text, "resTtNum", std::string(epg) + window);
  append_key(text, "resNetDisk", "CRT");
}

// Both keys are written even when tt or ndisk is missing, then with an empty value, and they
// replace a resTtNum or resNetDisk the caller sent.
void append_title(std::string& text, const url_parser& p) {
  append_key(text, "resTtNum", text_of(p, "tt"));
  append_key(text, "resNetDisk", text_of(p, "ndisk"));
}

int start_vod(const char* params, int recvType, CFrontReceiver* front) {
  API_LOG(3, "<-- engine startVodChannel");
  if (params == nullptr) {
    API_ERR(0, "tool.parse chan params failed!");
    return -1;
  }
  // Only this copy is edited and passed on. The attributes below come from p, parsed from the
  // caller's text, so keys appended here do not show up in them.
  std::string work(params);
  url_parser p(nullptr, kParseBuffer);
  if (p.parse(params) <= 0) {
    API_ERR(0, "tool.parse chan params failed!");
    return -1;
  }
  const char* pt = p.attribute("pt");
  const uint8_t solution = vod_solution_type(pt, p.attribute_u32("soluty", 0));
  if (solution == 0) {
    API_ERR(0, "tool.parse chan solution:%d is wrong!", int(solution));
    return -1;
  }
  const char* chan = p.attribute("chan");
  if (chan == nullptr) {
    API_ERR(0, "chan hash can not be null! solution:%d", int(solution));
    return -1;
  }
  // Only the low byte counts: rqxinfo=256 becomes 0 and takes the path that may read the index.
  const uint8_t rqxinfo = static_cast<uint8_t>(p.attribute_u32("rqxinfo", 0) & 0xff);
  const uint8_t cdn = static_cast<uint8_t>(p.attribute_u32("cdn", 0) & 0xff);
  const std::string playType = pt != nullptr ? pt : "MPT";
  API_LOG(3, "<-- startVodChannel playType:%s, solution:%d, rqxinfo:%d, cdn:%d", playType.c_str(), int(solution),
          int(rqxinfo), int(cdn));
  if (p.attribute("th") == nullptr) API_LOG(3, "tracker is null!");
  if (p.attribute("ph") == nullptr) API_LOG(3, "pm host is null!");
  const bool catchUp = strncasecmp(playType.c_str(), "CATCHUP-DRM", 11) == 0 ||
                       strncasecmp(playType.c_str(), "CATCHUP-PRPD", 12) == 0 ||
                       (p.attribute("crt") != nullptr && p.attribute_u32("crt", 0) != 0);
  const uint8_t ucache = static_cast<uint8_t>(StringUtils::strtol(text_of(p, "ucache").c_str(), 0, nullptr, 10) & 0xff);
  const bool rpd = solution >= 6 && solution <= 8;

  // Owns the text from get_m3u8 and releases it with free_ex on each return. It has to outlive the
  // channel start, because the name maps are filled from it once the id is known.
  std::unique_ptr<char, FreeEx> index;
  std::unique_ptr<RPDPlaylistBase> rpdList;
  uint32_t blockCount = 0;
  uint32_t parseMs = 0;
  bool readIndex = false;
  // With rqxinfo set the index is not read: the start text gets title or window keys at most,
  // blockCount stays 0 and the name maps at the end are skipped.
  if (rqxinfo != 0) {
    if (solution == 1 || solution == 2 || (rpd && !catchUp))
      append_title(work, p);
    else if (rpd && catchUp)
      append_catchup(work, p);
  } else {
    const bool cached = ucache != 0;
    // A non-zero ucache skips the index, except for solution 2, which reads it either way. When it
    // is skipped, work goes to the engine as the caller wrote it.
    readIndex = !cached || solution == 2;
    if (readIndex) {
      index.reset(get_m3u8(chan));
      if (!index) {
        if (cached)
          API_ERR(1, "get index failed, ! solution:%d, rqxinfo:%d, cdn:%d, cache:%d", int(solution), int(rqxinfo),
                  int(cdn), int(ucache));
        else
          API_ERR(1, "get index failed! solution:%d, rqxinfo:%d, cdn:%d", int(solution), int(rqxinfo), int(cdn));
        return -1;
      }
    }
    const uint32_t len = index ? static_cast<uint32_t>(std::strlen(index.get())) : 0;
    if (readIndex && solution == 1) {
      if (len == 0) {
        API_ERR(1, "index length is 0, solution:%d", int(solution));
        return -1;
      }
      MptPlaylist mpt;
      if (!mpt.parse(index.get(), len)) {
        API_ERR(0, "Playlist.parse failed! solution:%d", int(solution));
        return -1;
      }
      if (mpt.summary.cloudInfo != nullptr && std::strlen(mpt.summary.cloudInfo) > kMaxCloudInfo) {
        API_ERR(0, "Playlist.parse mpt cloud info too long! solution:%d", int(solution));
        return kCloudTooLong;
      }
      const int64_t fsize = p.attribute_i64("fsize", 0);
      const uint32_t slice = mpt.summary.sliceSize;
      if (slice != 0 && fsize > 0) {
        // Rounds up, so that a short last slice counts as a block: fsize 1000 with slice 300 gives
        // 1299 / 300 = 4. The sum is made in 64 bits and checked before it is narrowed. Without a
        // slice size or fsize, blockCount stays 0 and the start goes on.
        const uint64_t count = (static_cast<uint64_t>(fsize) + slice - 1) / slice;
        if (count > kMaxBlocks) return -1;
        blockCount = static_cast<uint32_t>(count);
      }
      append_key(work, "usize", std::to_string(slice));
      append_title(work, p);
    } else if (readIndex && solution == 2) {
      if (!cached) {
        for (const char* key : {"md5", "resTtNum", "resNetDisk"}) {
          if (p.attribute(key) != nullptr) continue;
          if (std::strcmp(key, "md5") == 0) API_ERR(0, "chan md5 is null! solution:%d", int(solution));
          else if (std::strcmp(key, "resTtNum") == 0) API_ERR(0, "chan tt is null! solution:%d", int(solution));
          else API_ERR(0, "chan netdisk is null! solution:%d", int(solution));
          return -1;
        }
      }
      if (len == 0) {
        API_ERR(1, "index length is 0, solution:%d", int(solution));
        return -1;
      }
      MpqPlaylist mpq;
      if (!mpq.parse(index.get(), len)) {
        API_ERR(0, "Playlist.parse failed! solution:%d", int(solution));
        return -1;
      }
      blockCount = mpq.summary.sliceCount;
      if (blockCount == 0) {
        API_ERR(0, "bt:%u is wrong! solution:%d", blockCount, int(solution));
        return -1;
      }
      append_key(work, "bt", std::to_string(blockCount));
    } else if (readIndex && rpd) {
      if (catchUp) append_catchup(work, p);
      const uint64_t t0 = qz_clock();
      // The cast for solution 6 near the end relies on the type chosen here; 7 and 8 share the DRM
      // list.
      if (solution == 6)
        rpdList.reset(new PlainRPDPlaylist(RPDPlaylistBase::kKindPlain));
      else
        rpdList.reset(new RPDPlaylist(RPDPlaylistBase::kKindDrm));
      if (len == 0 || rpdList->parse(index.get(), static_cast<int>(len)) == 0) {
        if (solution == 6)
          API_ERR(1, "parse plain rpd failed! solution:%d", int(solution));
        else
          API_ERR(1, "parse drm rpd failed! solution:%d", int(solution));
        return -1;
      }
      blockCount = rpdList->getTotalBlockNum();
      parseMs = static_cast<uint32_t>(qz_clock() - t0);
      append_key(work, "bt", std::to_string(blockCount));
    }
  }

  const int counter = engine_start_counter_next();
  API_LOG(3, "--> proc_start_chan_cmd(%d),rpd cost:%ums", counter, parseMs);
  const int id = proc_start_chan_cmd(nullptr, work.c_str());
  API_LOG(3, "<-- proc_start_chan_cmd completed:%d", id);
  // The lookup and the registration hold the engine lock together.
  const int found = id < 1 ? -1 : use_chan_byid(id, [recvType, front](IChanTask* task) {
    if (recvType == 1) {
      ChanReciever* receiver = new CVodBufferReceiver(front);
      // A result of 0 leaves the receiver with this function, which has to free it; after any
      // other result it must not be deleted here.
      if (task->register_reader(receiver) == 0) delete receiver;
    }
    return 1;
  });
  if (found < 1) {
    API_ERR(1, "channMng get Vod Channel failed. solution:%d", int(solution));
    return -1;
  }
  // The maps are keyed by the channel id, so they can be filled only after the start. When the
  // index was not read there is nothing to fill them from.
  if (index) {
    CIndexFilenameIdMap* names = qz_singleton<CIndexFilenameIdMap>::instance();
    if (solution == 1) {
      names->init(id, RES_TYPE_MPT_MPQ, 1, blockCount);
      names->addFromIndex(id, index.get(), 0);
    } else if (solution == 2) {
      // The block map is filled only on request, by a useBlockIdMap above 0; the file name map
      // below is filled either way.
      if (StringUtils::strtol(text_of(p, "useBlockIdMap").c_str(), 0, nullptr, 10) > 0) {
        CVodMpqTsBlockMap* blocks = qz_singleton<CVodMpqTsBlockMap>::instance();
        blocks->init(id, RES_TYPE_MPT_MPQ);
        blocks->addBlockIdFromMpqM3u8(id, index.get(), 0);
      }
      names->init(id, RES_TYPE_MPT_MPQ, 2, blockCount);
      names->addFromIndex(id, index.get(), 0);
    } else if (solution == 6 && rpdList) {
      PlainRPDPlaylist* plain = static_cast<PlainRPDPlaylist*>(rpdList.get());
      // The names come from the playlist generated here, not from the cached index, so this call
      // has to precede the reads of hlsText. The map is sized by segments, while the bt key
      // carried the block count.
      plain->generateM3u8(0, nullptr);
      names->init(id, RES_TYPE_PLAIN_RPD, 6, plain->getTotalSegmentNum());
      if (plain->hlsText != nullptr) names->addFromIndex(id, plain->hlsText, plain->hlsLen);
    } else if ((solution == 7 || solution == 8) && rpdList) {
      // Init and segment lines are numbered together: the map holds every block.
      names->init(id, RES_TYPE_DRM_RPD, solution, rpdList->getTotalBlockNum());
      names->addFromIndex(id, index.get(), 0);
    }
  }
  API_LOG(3, "<--engine startVodChannel completed");
  return id;
}

}  // namespace

extern "C" {

// The second parameter is ignored. Success returns the channel id, at least 1; failure returns -1,
// or kCloudTooLong for an oversized cloud info.
int startVodChannel(const char* params, const char*, int recvType, CFrontReceiver* front) {
  return start_vod(params, recvType, front);
}

int requestVodInfoToPlay(const char* params, const char* unused, int recvType, CFrontReceiver* front) {
  return startVodChannel(params, unused, recvType, front);
}

}  // extern "C"
