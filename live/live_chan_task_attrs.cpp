// The live task's init attributes and the values every live task shares.
#include <atomic>
#include <cstring>

#include "engine/client_context.h"
#include "live/live_chan_task.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"

namespace {

// The last "cid" any live task saw, the account ("aid") and the user account ("psn"):
// written by starts under the engine lock, read on the main reactor thread.
uint64_t s_connectId = 0;
// Owned heap text shared by all live tasks; null until the first "aid" arrives.
char* s_accountId = nullptr;
// Counts the terminator as well: for "abc" it is 4.
uint16_t s_aidLen = 0;
char* s_userAccountId = nullptr;
uint16_t s_userAidLen = 0;
// Written by the setting call on any thread.
std::atomic<int> g_swichStreamProcType{1};

// Only kIgnored changes what loadInitParams does. Both other kinds go to update_config, which
// passes the context's ids on by its own switch.
enum class Owner { kTask, kContext, kIgnored };

// The id must match a case in update_config; an id without one is dropped there silently.
struct InitAttr {
  const char* key;
  int id;
  Owner owner;
};

// Looked up in this order; the client context applies its ids itself.
constexpr InitAttr kInitAttrs[] = {
    {"cid", 1, Owner::kTask},         {"aid", 2, Owner::kTask},      {"psn", 3, Owner::kTask},
    {"rid", 22, Owner::kTask},        {"tkn", 5, Owner::kTask},      {"qel", 6, Owner::kTask},
    {"fecOn", 9, Owner::kIgnored},    {"cgid", 23, Owner::kTask},    {"msid", 24, Owner::kTask},
    {"appver", 25, Owner::kTask},     {"rname", 26, Owner::kTask},   {"tacker_group", 8, Owner::kIgnored},
    {"localip", 4, Owner::kContext},  {"randP", 7, Owner::kContext}, {"tkbt", 11, Owner::kContext},
    {"ssctype", 10, Owner::kContext}, {"dcp", 28, Owner::kTask},     {"soluty", 29, Owner::kIgnored},
    {"soluba", 30, Owner::kIgnored},
};

// The client context hands the "ssctype" setting to the live tasks.
struct Registration {
  Registration() {
    ClientContextHooks hooks;
    hooks.set_swichStreamProcType = set_swichStreamProcType;
    CClientContext::add_hooks(hooks);
  }
};
// Nothing reads this object. It exists for its constructor, which installs the hook during static
// initialization.
const Registration g_registration;

uint16_t text_len(const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // The cap of 65520 leaves headroom in 16 bits, so adding setText's extra of 1 gives 65521 and
  // does not wrap to 0.
  return n > 0xFFF0 ? 0xFFF0 : static_cast<uint16_t>(n);
}

}  // namespace

void set_swichStreamProcType(int type) { g_swichStreamProcType.store(type); }
int get_swichStreamProcType() { return g_swichStreamProcType.load(); }

// Frees the shared texts, so pointers obtained earlier from getAccountId or getUserAccountId are
// invalid afterwards.
void CLiveChanTask::resetSharedValues() {
  s_connectId = 0;
  free_ex(s_accountId);
  s_accountId = nullptr;
  s_aidLen = 0;
  free_ex(s_userAccountId);
  s_userAccountId = nullptr;
  s_userAidLen = 0;
  g_swichStreamProcType.store(1);
}

uint64_t CLiveChanTask::sharedConnectId() { return s_connectId; }

// Replaces an owned text with a copy and sets its length. An extra of 1 counts the terminator:
// "abc" gives 4, with an extra of 0 it gives 3.
void CLiveChanTask::setText(char*& field, uint16_t* length, const char* value, uint16_t extra) {
  // The old text is freed before the new one is copied, so value must not point into the field
  // itself.
  free_ex(field);
  field = StringUtils::strdup(value != nullptr ? value : "");
  // If the copy fails the field is null, and the length 0 keeps the pair consistent.
  if (length != nullptr) *length = field != nullptr ? static_cast<uint16_t>(text_len(field) + extra) : 0;
}

void CLiveChanTask::update_config(int id, const char* text) {
  if (text == nullptr) return;
  switch (id) {
    case 1:
      m_connectId = static_cast<uint64_t>(StringUtils::strtoul64(text, 0));
      // Kept for the whole process as well, so tasks constructed later begin with this id.
      s_connectId = m_connectId;
      break;
    case 2:
      // Replaces the account for every live task, not just this one, and the log service is given
      // the new text at once.
      setText(s_accountId, &s_aidLen, text, 1);
      CSysLogSync::static_config_account(s_accountId, s_aidLen);
      break;
    case 3:
      // An empty value keeps the previous account.
      if (*text != '\0') setText(s_userAccountId, &s_userAidLen, text, 1);
      break;
    case 22:
      setText(m_releaseId, &m_releaseIdLen, text, 1);
      break;
    case 5:
      // The length leaves the terminator out here, unlike those of "aid", "psn", "rid" and "msid".
      setText(m_sysAttr, &m_sysAttrLen, text, 0);
      break;
    case 6:
      // Cut to 8 bits: 256 would be stored as 0.
      m_attribute = static_cast<uint8_t>(StringUtils::strtol(text, 0));
      break;
    case 23:
      m_cgid = static_cast<uint32_t>(StringUtils::strtol(text, 0));
      break;
    case 24:
      // An empty value removes the id, so getMsId gives null and 0; setText would have left an
      // empty text with length 1.
      if (*text == '\0') {
        free_ex(m_msId);
        m_msId = nullptr;
        m_msIdLen = 0;
      } else {
        setText(m_msId, &m_msIdLen, text, 1);
      }
      break;
    case 25:
      setText(m_appVer, nullptr, text, 0);
      break;
    case 26:
      setText(m_rname, nullptr, text, 0);
      break;
    case 28:
      QZ_LOG_LEVEL_RECORD(3, "disCommonPeer=%s!", text);
      m_dcp = static_cast<uint8_t>(StringUtils::strtol(text, 0));
      break;
    case 4:
    case 7:
    case 10:
    case 11:
      // The client context owns these. For id 10 the value comes back through the registered hook
      // into set_swichStreamProcType.
      qz_singleton<CClientContext>::instance()->update_config(id, text);
      break;
    default:
      break;  // 8, 9, 29, 30: read elsewhere or not at all
  }
}

int CLiveChanTask::loadInitParams(const char* text) {
  if (text == nullptr) return 0;
  url_parser params(nullptr, kStartTextBuffer);
  // Nothing is applied from a text that fails to parse. Once it parses the result is 1, even if it
  // holds none of the known keys.
  if (params.parse(text) <= 0) return 0;
  // The table sets the order, not the text. A key that is absent keeps its earlier value.
  for (const InitAttr& a : kInitAttrs) {
    if (a.owner == Owner::kIgnored) continue;
    const char* value = params.attribute(a.key);
    if (value != nullptr) update_config(a.id, value);
  }
  return 1;
}

unsigned char* CLiveChanTask::getAccountId(uint16_t* length) {
  if (length != nullptr) *length = s_aidLen;
  return reinterpret_cast<unsigned char*>(s_accountId);
}

const char* CLiveChanTask::getUserAccountId(uint16_t* length) {
  if (length != nullptr) *length = s_userAidLen;
  // Never null, because build_logsrv_log prints it with %s. The length is 0 as long as no account
  // was set.
  return s_userAccountId != nullptr ? s_userAccountId : "";
}

unsigned char* CLiveChanTask::get_system_attr(uint16_t* length) {
  if (length != nullptr) *length = m_sysAttrLen;
  return reinterpret_cast<unsigned char*>(m_sysAttr);
}

unsigned char* CLiveChanTask::getReleaseId(uint16_t* length) {
  if (length != nullptr) *length = m_releaseIdLen;
  // Still owned by the task: the pointer holds until the next "rid" or the task's destruction, and
  // is null before the first.
  return reinterpret_cast<unsigned char*>(m_releaseId);
}

unsigned char* CLiveChanTask::getMsId(uint16_t* length) {
  if (length != nullptr) *length = m_msIdLen;
  return reinterpret_cast<unsigned char*>(m_msId);
}
