/*
 * Keeps the client's identity, local address and network conditions, and turns numbered text
 * settings into changes of that state or into hook calls. The constructor draws a random id and
 * passes it through update_guid, which fills the GUID and refreshes its hash. update_config parses
 * one setting, then tries to fill in a local IP that is still 0. The forbid checks work out their
 * answer from the current state at each call, and the key and token calls are passed on to the RSA
 * helper.
 */
#include "engine/client_context.h"

#include <cstring>

#include "engine/rsa_bridge.h"
#include "runtime/data_utils.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_os.h"
#include "runtime/qz_random.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace {

// Each hook is read by any thread at any time; installed once at start-up.
struct AtomicHooks {
  std::atomic<void (*)(int)> switchStream{nullptr};
  std::atomic<void (*)(int)> trackerHeart{nullptr};
  std::atomic<void (*)(int)> trackerReportRes{nullptr};
};

// The table is built on first use, so a hook can be installed from another object's static
// initialiser without depending on the order of start-up.
AtomicHooks& hooks() {
  static AtomicHooks h;
  return h;
}

int read_number(const char* text) {
  return static_cast<int>(StringUtils::strtol(text, 0));
}

}  // namespace

// Stores null members too, so a hook absent from h is removed here, while add_hooks would keep it.
void CClientContext::install_hooks(const ClientContextHooks& h) {
  hooks().switchStream.store(h.set_swichStreamProcType);
  hooks().trackerHeart.store(h.set_tracker_heart);
  hooks().trackerReportRes.store(h.set_tracker_report_res_inteval);
}

void CClientContext::add_hooks(const ClientContextHooks& h) {
  if (h.set_swichStreamProcType) hooks().switchStream.store(h.set_swichStreamProcType);
  if (h.set_tracker_heart) hooks().trackerHeart.store(h.set_tracker_heart);
  if (h.set_tracker_report_res_inteval) hooks().trackerReportRes.store(h.set_tracker_report_res_inteval);
}

CClientContext::CClientContext()
    : m_startSec(0), m_localIp(0), m_guidHash(0), m_peerNotifyFlag(0), m_trackerGroupFlag(0),
      m_netState(0), m_runningMode(0) {
  std::memset(m_guid, 0, sizeof(m_guid));
  // Must be zero before update_guid runs below, because the hash also covers the first six of
  // these bytes.
  std::memset(m_reserved, 0, sizeof(m_reserved));
  // 36 upper-case hexadecimal digits, as the identity has always been drawn,
  // but from the CSPRNG instead of the time-seeded generator.
  unsigned char raw[18];
  if (!qz_secure_random(raw, sizeof(raw))) {
    QZ_LOG_LEVEL_FATERR(0, "client context, no random source for the client id");
    std::memset(raw, 0, sizeof(raw));
  }
  static const char kHex[] = "0123456789ABCDEF";
  char text[37];
  for (size_t i = 0; i < sizeof(raw); ++i) {
    // High digit first: the byte 0xA7 becomes the characters A and 7.
    text[2 * i] = kHex[raw[i] >> 4];
    text[2 * i + 1] = kHex[raw[i] & 15];
  }
  text[36] = 0;
  update_guid(text);
  m_peerNotifyFlag = 1;
  m_startSec = static_cast<uint32_t>(qz_time_sec());
}

void CClientContext::update_guid(const char* text) {
  unsigned char bytes[20];
  // Zeroed first, so a text shorter than 16 bytes leaves the rest of the GUID zero. The
  // constructor's 36 digits decode to 18 bytes, of which the last two are dropped.
  std::memset(bytes, 0, sizeof(bytes));
  CDataUtils::hexStringToBytes(text, bytes, sizeof(bytes));
  std::memcpy(m_guid, bytes, sizeof(m_guid));
  update_guid_hash();
}

void CClientContext::update_guid_hash() {
  uint32_t h = P2PUtils::calHaskV(m_guid, sizeof(m_guid), 0);
  // The first hash seeds the second, so the result depends on both fields.
  h = P2PUtils::calHaskV(m_reserved, 6, h);
  m_guidHash = qz_htonl(h);
}

void CClientContext::update_config(int id, const char* text) {
  if (!text) text = "";
  switch (id) {
    case kLocalIp:
      m_localIp.store(StringUtils::StrtoIP(text));
      break;
    case kProtocolRand: {
      // "a:b": the scramble type and value of every datagram; nothing without the colon.
      const char* colon = std::strchr(text, ':');
      if (colon && colon != text) {
        set_protocol_rand(static_cast<uint32_t>(read_number(text)),
                          static_cast<uint32_t>(StringUtils::strtol(colon + 1, 0)));
      }
      break;
    }
    case kTrackerGroup:
      m_trackerGroupFlag.store(text[0] == 's' ? 0 : 1);
      break;
    case kSwitchStreamType:
      // Loaded once into fn, so the null test and the call use the same pointer even if another
      // thread replaces the hook in between.
      if (auto fn = hooks().switchStream.load()) fn(read_number(text));
      break;
    case kTrackerHeart:
      if (auto fn = hooks().trackerHeart.load()) fn(read_number(text));
      break;
    case kNetState:
      // Only the low eight bits are kept: 258 is stored as 2, the state that both forbid checks
      // look for.
      m_netState.store(static_cast<uint16_t>(read_number(text) & 0xff));
      break;
    case kPlatform:
      set_app_platform(read_number(text));
      break;
    case kTrackerReportRes:
      if (auto fn = hooks().trackerReportRes.load()) fn(read_number(text));
      break;
    // An id without a case changes no setting, yet the local IP is still filled in below.
    default:
      break;
  }
  fill_local_ip();
}

void CClientContext::fill_local_ip() {
  if (m_localIp.load() != 0) return;
  uint32_t list[kMaxLocalIps];
  int count = get_local_ipList(list, kMaxLocalIps);
  if (count > kMaxLocalIps) count = kMaxLocalIps;
  for (int i = 0; i < count; ++i) {
    // There is no early exit, so the last non-zero address in the list is the one kept.
    if (list[i] != 0) m_localIp.store(list[i]);
  }
}

bool CClientContext::forbidConnectCommonPeer() const { return net_state() == 2; }

bool CClientContext::forbidShareToPeer() const {
  if (net_state() == 2) return true;
  // Outside network state 2, sharing stops only in running mode 1, and platform 1 is exempt even
  // then.
  return get_app_platform() != 1 && running_mode() == 1;
}

int CClientContext::set_pubkey(const unsigned char* key, uint32_t length) {
  if (length == 0 || !key) {
    QZ_LOG_LEVEL_ERR(1, "set pub key failed, len:%u", length);
    return -1;
  }
  return rsa_setPublicKey(key, length);
}

int CClientContext::parse_token2(const unsigned char* data, uint32_t length, unsigned char* out,
                                 uint32_t* outLength) {
  return rsa_decryptByPublicKey_1(data, length, out, outLength);
}

uint32_t CClientContext::judge_localIP(uint32_t ip) {
  uint32_t list[kMaxLocalIps];
  int count = get_local_ipList(list, kMaxLocalIps);
  if (count > kMaxLocalIps) count = kMaxLocalIps;
  // Read before any store below, since a refused ip must return the earlier value. With 0 stored
  // and an unlisted ip, the first interface address is stored but 0 is returned.
  uint32_t previous = m_localIp.load();
  bool listed = false;
  for (int i = 0; i < count; ++i) listed = listed || (list[i] == ip);
  bool accepted = false;
  if (ip != 0 && !listed) {
    char text[16];
    StringUtils::IPtoStr(ip, text);
    QZ_LOG_LEVEL_ERR(1, "input error ip:%s", text);
  } else if (ip != 0) {
    m_localIp.store(ip);
    accepted = true;
  }
  if (m_localIp.load() == 0 && count > 0) m_localIp.store(list[0]);
  return accepted ? ip : previous;
}
