// The process-wide record of who this client is and in what conditions it
// runs: start time, local IPv4 address, random identity, network state,
// running mode and the policy flags derived from them.
#pragma once

#include <atomic>
#include <cstdint>

// Setters that live above the engine core (the tracker client, the live
// channels); their owners install them at start-up. A hook left null makes its
// setting do nothing.
struct ClientContextHooks {
  void (*set_swichStreamProcType)(int type) = nullptr;
  void (*set_tracker_heart)(int ms) = nullptr;
  void (*set_tracker_report_res_inteval)(int ms) = nullptr;
};

class CClientContext {
 public:
  // Numbered settings of update_config.
  enum : int {
    kLocalIp = 4,
    kToken = 5,
    kProtocolRand = 7,
    kTrackerGroup = 8,
    kSwitchStreamType = 10,
    kTrackerHeart = 11,
    kNetState = 20,
    kPlatform = 21,
    kTrackerReportRes = 27,
  };
  static constexpr int kMaxLocalIps = 5;

  // Identity from the system's CSPRNG, so two clients started in the same
  // second never share it.
  CClientContext();
  CClientContext(const CClientContext&) = delete;
  CClientContext& operator=(const CClientContext&) = delete;

  // Installs the setters owned by the upper layers (copied; call before start-up).
  static void install_hooks(const ClientContextHooks& hooks);
  // Installs the setters `hooks` holds and keeps the installed ones it leaves null: each
  // layer installs its own, in whatever order the library's objects start.
  static void add_hooks(const ClientContextHooks& hooks);

  // Decodes up to 20 bytes of hexadecimal `text`; the first 16 become the GUID.
  void update_guid(const char* text);
  void update_guid_hash();
  // Applies one numbered setting, then fills the local IP from the interface
  // list while it is 0.
  void update_config(int id, const char* text);
  bool forbidConnectCommonPeer() const;
  bool forbidShareToPeer() const;
  // Hands the tracker's public key to the host's RSA helper; -1 for an empty key.
  int set_pubkey(const unsigned char* key, uint32_t length);
  // Decrypts `data` with that key into `out` (`outLength`: capacity in, bytes out).
  int parse_token2(const unsigned char* data, uint32_t length, unsigned char* out, uint32_t* outLength);
  // Takes `ip` as the local IP when an interface carries it; returns the
  // accepted IP, else the previous local IP.
  uint32_t judge_localIP(uint32_t ip);

  uint32_t start_sec() const { return m_startSec; }
  uint32_t local_ip() const { return m_localIp.load(std::memory_order_relaxed); }
  const unsigned char* guid() const { return m_guid; }
  uint32_t guid_hash() const { return m_guidHash; }  // network byte order
  uint8_t peer_notify_flag() const { return m_peerNotifyFlag; }
  uint8_t tracker_group_flag() const { return m_trackerGroupFlag.load(std::memory_order_relaxed); }
  uint16_t net_state() const { return m_netState.load(std::memory_order_relaxed); }
  void set_net_state(uint16_t state) { m_netState.store(state, std::memory_order_relaxed); }
  uint8_t running_mode() const { return m_runningMode.load(std::memory_order_relaxed); }
  void set_running_mode(uint8_t mode) { m_runningMode.store(mode, std::memory_order_relaxed); }

 private:
  void fill_local_ip();

  uint32_t m_startSec;
  std::atomic<uint32_t> m_localIp;  // host byte order
  unsigned char m_guid[16];
  uint32_t m_guidHash;
  unsigned char m_reserved[8];
  uint8_t m_peerNotifyFlag;
  std::atomic<uint8_t> m_trackerGroupFlag;
  std::atomic<uint16_t> m_netState;
  std::atomic<uint8_t> m_runningMode;
};
