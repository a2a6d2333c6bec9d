// The "vodInit" setting: "#"-separated key=value items applied in a fixed key order, each
// to the VOD manager's own settings, a VOD component or the client context.
#include <algorithm>
#include <cstring>

#include "engine/client_context.h"
#include "engine/setting_table.h"
#include "p2p/tracker_mgr.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_peer_notify.h"
#include "vod/vod_ptp_client.h"
#include "vod/vod_tracker.h"
#include "vod/zik_vod_tasks.h"

namespace {

struct InitKey {
  const char* key;
  int id;
  bool manager;  // else the client context
};

// Table order is the order of application, whatever the order in the text: with "port" written
// before "cid", cid is still applied first. A key absent from this table is ignored.
const InitKey kInitKeys[] = {
    {"cid", 1, true},       {"aid", 2, true},         {"psn", 3, true},           {"tkn", 5, true},
    {"qel", 6, true},       {"fecOn", 9, true},       {"fdir", 13, true},         {"th", 14, true},
    {"loghost", 18, true},  {"port", 15, true},       {"maxFlashPer", 16, true},  {"minFreeFlash", 17, true},
    {"cuth", 31, true},     {"cued", 32, true},       {"dalbn", 34, true},        {"tacker_group", 8, true},
    {"ifms", 19, true},     {"localip", 4, false},    {"randP", 7, false},        {"tkbt", 11, false},
    {"ssctype", 10, false}, {"ntst", 20, false},      {"plfm", 21, false},        {"tkri", 27, false},
    {"fpbn", 33, true},     {"cvtm", 35, true},
};

void set_vod_init_param(const char* text) { qz_singleton<ZIKVodTasks>::instance()->parse_init_params(text); }

// The constructor registers both setters during static initialization, through the one object
// below. install_setting_setter must therefore work at that stage, when the order between source
// files is not defined.
struct Registration {
  Registration() {
    install_setting_setter("vodInit", set_vod_init_param);
    install_setting_setter("twc-vod", CVodPTPClient::set_vod_pttclient_param);
  }
};
const Registration g_registration;

}  // namespace


void ZIKVodTasks::parse_init_params(const char* text) {
  qz_singleton<CClientContext>::instance();
  url_parser p(nullptr, kAttrBuffer);
  if (text == nullptr || p.parse(text, '#', '=', -1) <= 0) {
    // The text may hold the token: only its length is logged.
    QZ_LOG_LEVEL_ERR(1, "vod tasks, parse init params:%s failed!", text == nullptr ? "(null)" : "(redacted)");
    return;
  }
  // The loop walks the table, not the text. A key that is missing leaves its setting as it was,
  // while a key with an empty value is still passed on and judged by the receiver.
  for (const InitKey& k : kInitKeys) {
    const char* value = p.attribute(k.key);
    if (value == nullptr) continue;
    if (k.manager)
      update_config(k.id, value);
    else
      qz_singleton<CClientContext>::instance()->update_config(k.id, value);
  }
}

void ZIKVodTasks::update_config(int id, const char* value) {
  if (value == nullptr) return;
  // Converted once for every id, though the text settings never look at it.
  const long number = StringUtils::strtol(value, 0);
  switch (id) {
    case 1:
      // The connect id is parsed again as unsigned 64-bit, because long may be only 32 bits wide.
      CVodChanTask::set_connect_id(static_cast<uint64_t>(StringUtils::strtoul64(value, 0)));
      break;
    case 2:
      m_aid = value;
      CSysLogSync::static_config_account(m_aid.c_str(), static_cast<int>(m_aid.size() + 1));
      break;
    case 3:
      // An empty value keeps the previous psn, whereas the account id and the token can be
      // emptied.
      if (*value != '\0') m_psn = value;
      break;
    case 5:
      m_token = value;
      break;
    case 6:
      CVodChanTask::set_allow_seeder(static_cast<uint8_t>(number & 0xff));
      break;
    case 13: {
      CVodFileStorage* storage = CVodFileStorage::instance();
      // Must be read before set_dir_root, which may fill the root. Work is started only on the
      // change from no root to an accepted one; replacing an existing root does not start it here.
      const bool idle = *storage->root() == '\0';
      // A root that comes after the VOD mode opened without one starts the cache now.
      if (storage->set_dir_root(value) == 1 && idle && switchState() == kSwitchNone && m_scheduled &&
          reactor() != nullptr)
        storage->start_work(reactor());
      break;
    }
    case 14:
    case 31: {
      // Both ids share this code and differ only in the string and flag they use. Sending the same
      // value again changes nothing; a new non-empty value clears the started flag.
      std::string& kept = id == 14 ? m_th : m_cuth;
      if (*value != '\0' && kept != value) {
        kept = value;
        (id == 14 ? m_thStarted : m_cuthStarted) = false;
      }
      break;
    }
    case 18:
      if (*value != '\0') {
        m_logServer = P2PUtils::hostToSocketAddr(value, ':', nullptr, 0);
        m_hasLogServer = true;
        init_syslog_addr_param(nullptr, value);
      }
      break;
    case 15:
      for (uint8_t kind = 1; kind <= 2; ++kind)
        if (CVodTracker* t = static_cast<CVodTracker*>(CTrackerMgr::instance()->getTracker(kind)))
          t->transport().set_local_port(value);
      break;
    case 16: {
      // A percentage: values above 100 are not taken modulo 256.
      const long pct = number < 0 ? 0 : (number > 100 ? 100 : number);
      CVodFileStorage::instance()->set_max_storage_size_percent(static_cast<uint8_t>(pct));
      break;
    }
    case 17:
      CVodFileStorage::instance()->set_min_free_storage_size(static_cast<uint32_t>(number));
      break;
    case 32:
      CVodFileStorage::instance()->setCatchUpExpiredDays(static_cast<uint16_t>(number & 0xffff));
      break;
    case 34: {
      uint32_t n = static_cast<uint32_t>(number);
      // Small non-zero values are raised to 20: 5 becomes 20, while 0 and 21 pass unchanged.
      if (n >= 1 && n <= 20) n = 20;
      CVodChanTask::setDownloadAheadLoadMaxBlockNum(n);
      QZ_LOG_LEVEL_RECORD(3, "set download ahead load:%u", n);
      break;
    }
    case 19:
      // Taken by the peer notify only above 1,000 ms.
      CVodPeerNotify::set_idle_free_link_timeout(number > 0 ? static_cast<uint32_t>(std::min<long>(number, 0xFFFFFFFF)) : 0);
      break;
    case 33:
      CVodFileStorage::setPreloadMaxBlockNum(static_cast<uint32_t>(number));
      QZ_LOG_LEVEL_RECORD(3, "preload num:%u", static_cast<uint32_t>(number));
      break;
    case 35: {
      // A negative number is turned into 0 before the unsigned cast, so it ends up at
      // kMinMasterCheckSec and not at a huge interval.
      uint32_t s = static_cast<uint32_t>(number < 0 ? 0 : number);
      if (s < kMinMasterCheckSec) s = kMinMasterCheckSec;
      m_masterCheckSec = s;
      QZ_LOG_LEVEL_RECORD(3, "check vod tr master time:%u secs!", s);
      break;
    }
    default:
      break;  // 8, 9 and unknown ids have no effect in VOD mode
  }
}

uint64_t ZIKVodTasks::getGlobalConnectId() { return CVodChanTask::getGlobalConnectId(); }

// The length counts the terminator, so a 5-character id reports 6; an empty id gives null and 0.
// The pointer leads into m_aid and is good only until that string is next changed.
unsigned char* ZIKVodTasks::getAccountId(uint16_t* length) {
  if (m_aid.empty()) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<uint16_t>(m_aid.size() + 1);
  return reinterpret_cast<unsigned char*>(&m_aid[0]);
}

// The result is not null even when psn is empty: the caller then gets an empty string and length
// 0. Otherwise the terminator is counted.
const char* ZIKVodTasks::getUserAccountId(uint16_t* length) {
  if (length != nullptr) *length = static_cast<uint16_t>(m_psn.empty() ? 0 : m_psn.size() + 1);
  return m_psn.c_str();
}

// The token's length leaves out the terminator, unlike the two account getters, so a 5-character
// token reports 5.
unsigned char* ZIKVodTasks::getSystemAttr(uint16_t* length) {
  if (m_token.empty()) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<uint16_t>(m_token.size());
  return reinterpret_cast<unsigned char*>(&m_token[0]);
}
