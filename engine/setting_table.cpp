#include "engine/setting_table.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "engine/cache_cipher_setting.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/builtin_keys.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_redact.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"

const char* const kSettingKeys[kSettingCount] = {"idR",     "twc",      "tws",     "res",   "flow",
                                                 "twc-vod", "pcon",     "vodInit", "loghost", "httpBind",
                                                 "cacheKey", "cacheIv", "pmKey",   "wkm"};

namespace {

constexpr int kParseArea = 20480;
constexpr size_t kShownMax = 256;

// "pmKey": the key text the VOD kinds encipher their play-server login texts
// with; the built-in one stays until a host sets another (an empty value keeps it).
void set_pm_key_param(const char* value) { qz_set_pm_aes_key(value); }

// One slot per key; "idR", "loghost", "cacheKey", "cacheIv", "pmKey" and "wkm" belong to
// the layers below and are set from the start, the others wait for their subsystem
// ("httpBind", the local HTTP server's bind address, for the delivery layer).
std::atomic<setting_setter_fn>* setters() {
  static std::atomic<setting_setter_fn> table[kSettingCount] = {
      {set_tsidxrange_param},  {nullptr}, {nullptr},             {nullptr},            {nullptr},
      {nullptr},               {nullptr}, {nullptr},             {set_syslog_addr_param}, {nullptr},
      {set_cache_key_param},   {set_cache_iv_param}, {set_pm_key_param}, {set_workmode_param}};
  return table;
}

int key_index(const char* key) {
  for (int i = 0; key && i < kSettingCount; ++i)
    if (std::strcmp(kSettingKeys[i], key) == 0) return i;
  return -1;
}

}  // namespace

setting_setter_fn install_setting_setter(const char* key, setting_setter_fn setter) {
  int i = key_index(key);
  if (i < 0) return nullptr;
  return setters()[i].exchange(setter);
}

void config_system(const char* text) {
  if (!text) return;
  std::unique_ptr<char[]> area(new char[kParseArea]);
  url_parser parser(area.get(), kParseArea);
  if (parser.parse(text, '&', '=', 1) <= 0) {
    // The text may carry tokens: only its redacted head is logged.
    std::string shown = qz_redact_secrets(text);
    if (shown.size() > kShownMax) shown.resize(kShownMax);
    QZ_LOG_LEVEL_ERR(1, "config, parse uri fmt:%s failed!", shown.c_str());
    return;
  }
  for (int i = 0; i < kSettingCount; ++i) {
    const char* value = parser.attribute(kSettingKeys[i], nullptr);
    if (!value) continue;
    if (setting_setter_fn setter = setters()[i].load()) setter(value);
  }
}
