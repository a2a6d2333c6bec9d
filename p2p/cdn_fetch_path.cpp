/*
 * Turns a configured CDN address into index and block requests, and turns their answers into
 * stored blocks, a new fetch interval or a failure report. The timer starts index fetches and the
 * download engines ask for blocks; both build a URL, check its host against the configured one and
 * hand it to the fetcher. Finished downloads come back through onFinishedFromHttp, which sorts
 * them by resource type. The index interval, the busy flag and the time of the last data are
 * shared by both directions, so a change to one path affects the timer's decisions. initialize
 * must run first, since without a fetcher or task the requests do nothing.
 */
#include "p2p/cdn_fetch_path.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <strings.h>

#include "engine/i_chan_task.h"
#include "engine/i_tracker.h"
#include "engine/object_value.h"
#include "p2p/chan_http_client.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/thin_http_client.h"

constexpr uint16_t CCdnFetchPath::kIntervals[];

namespace {

constexpr uint16_t kDefaultBlockTimeoutSec = 5;
constexpr uint16_t kBlockTtlSec = 9;
constexpr uint8_t kSourceCdn = 2;
constexpr size_t kMaxUriLength = 2048;
// An interval above this limit is not cut to it but replaced by the shorter fallback below.
constexpr uint32_t kMaxIntervalMs = 4000;
constexpr uint32_t kFallbackIntervalMs = 2000;
constexpr int kReleaseWaitMs = 5000;

// Covers the space, everything below it and DEL. Bytes of 0x80 and above pass.
bool is_blank_or_control(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// A mallocEx copy of `text` (null for null); `ok` false when memory ran out.
char* copy_text(const char* text, size_t n, bool& ok) {
  ok = true;
  if (text == nullptr) return nullptr;
  // n may be shorter than the text, which is how configCdnAddr cuts out the prefix; the terminator
  // is added here.
  char* p = static_cast<char*>(QZ_MALLOC(n + 1));
  if (p == nullptr) {
    ok = false;
    return nullptr;
  }
  std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

// Takes ownership of value and frees the old text first, so value must be a separate copy and
// never point into the field.
void replace_text(char*& field, char* value) {
  free_ex(field);
  field = value;
}

// "host:port" of a bare authority text, host in lower case and port 80 when none is
// given; empty when the text is not a plain host[:port] (user information, a path, a
// blank or a control character included).
std::string normal_authority(const char* text, size_t n) {
  if (n == 0) return std::string();
  std::string host;
  uint32_t port = 80;
  size_t i = 0;
  for (; i < n && text[i] != ':'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_blank_or_control(c) || std::strchr("/?#@\\[]", c) != nullptr) return std::string();
    // Lower case and an explicit port let two authorities be compared as plain strings:
    // "Example.COM" and "example.com:0080" both become "example.com:80".
    host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  if (host.empty()) return std::string();
  if (i < n) {
    if (i + 1 == n) return std::string();
    port = 0;
    for (++i; i < n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::string();
      port = port * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after each digit, so port is at most 65535 before the next multiplication and
      // cannot overflow however long the digits run.
      if (port > 65535) return std::string();
    }
    if (port == 0) return std::string();
  }
  return host + ":" + std::to_string(port);
}

// Where the authority of an "http://" URL lies; false for any other text.
bool authority_span(const std::string& url, size_t& start, size_t& end) {
  if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return false;
  start = 7;
  end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  return true;
}

std::string url_authority(const std::string& url) {
  size_t start, end;
  if (!authority_span(url, start, end)) return std::string();
  return normal_authority(url.c_str() + start, end - start);
}

// A URL the client may send: no blank or control character anywhere.
bool plain_url(const std::string& url) {
  for (unsigned char c : url)
    if (is_blank_or_control(c)) return false;
  return true;
}

// A segment name from an index: a relative reference that cannot name another host.
bool acceptable_uri(const char* uri) {
  if (uri == nullptr || *uri == '\0') return false;
  const size_t n = std::strlen(uri);
  if (n > kMaxUriLength) return false;
  for (size_t i = 0; i < n; ++i)
    if (is_blank_or_control(static_cast<unsigned char>(uri[i])) || uri[i] == '\\') return false;
  if (uri[0] == '/' && uri[1] == '/') return false;  // "//host/..."
  // A colon counts as a scheme only when it comes before any slash, question mark or hash: "a:b"
  // is refused, "a/b:c" is accepted. With none of them present, first lands on the terminator and
  // the name passes.
  const size_t first = std::strcspn(uri, ":/?#");
  return uri[first] != ':';  // "scheme:..."
}

// "k=***&..." for a query text: every value masked.
std::string masked_query(const std::string& q) {
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    if (q[i] == '?' || q[i] == '&') {
      out.push_back(q[i++]);
      continue;
    }
    const size_t end = std::min(q.find('&', i), q.size());
    const size_t eq = q.find('=', i);
    // The name is kept only when its '=' lies before the next '&'; a part without one is masked
    // whole. "?token=abc&x" becomes "?token=***&***".
    if (eq != std::string::npos && eq < end) out.append(q, i, eq + 1 - i);
    out.append("***");
    i = end;
  }
  return out;
}

std::string text_of(const unsigned char* p, uint16_t len) {
  if (p == nullptr) return std::string();
  const char* s = reinterpret_cast<const char*>(p);
  // A length of 0 means the text ends at its terminator; otherwise len is an upper bound and an
  // earlier terminator still ends the text.
  return len ? std::string(s, strnlen(s, len)) : std::string(s);
}

uint16_t used_ms_since(uint64_t startMs) {
  const uint64_t now = qz_clock();
  // A clock reading before the start counts as 0, and times over 65,535 ms stay at that value
  // instead of wrapping to a small one in the cast.
  return static_cast<uint16_t>(std::min<uint64_t>(now > startMs ? now - startMs : 0, 0xFFFF));
}

}  // namespace

CCdnFetchPath::CCdnFetchPath()
    : httpClient(nullptr),
      backoffStep(0),
      indexIntervalMs(1),
      cdnPrefix(nullptr),
      cdnAddr(nullptr),
      cdnQuery(nullptr),
      cdnHeader(nullptr),
      fullUrlMode(0),
      indexPolling(0),
      httpBusy(0),
      pauseChecked(1),
      indexRequests(0),
      indexOk(0),
      indexUsedMs(0),
      blockRequests(0),
      blockOk(0),
      blockUsedMs(0),
      task_(nullptr),
      owner_(nullptr) {}

CCdnFetchPath::~CCdnFetchPath() {
  if (httpClient) {
    // Stopping comes before the wait, because the fetcher can be released only once its work is
    // cancelled. The wait sleeps 1 ms at a time, for up to 5000 rounds.
    httpClient->stopWork();
    // The HTTP thread may still be inside a callback of a cancelled task until it releases
    // the fetcher.
    for (int waited = 0; !httpClient->canUnload() && waited < kReleaseWaitMs; ++waited) qz_thread_sleep(1);
    // A fetcher that is still in use is left allocated: deleting it would pull the object from
    // under the HTTP thread.
    if (httpClient->canUnload()) {
      delete httpClient;
    } else {
      QZ_LOG_LEVEL_ERR(1, "trans base, http fetcher not released, kept");
    }
    httpClient = nullptr;
  }
  free_ex(cdnPrefix);
  free_ex(cdnAddr);
  free_ex(cdnQuery);
  free_ex(cdnHeader);
}

int CCdnFetchPath::initialize(IChanTask* task, ICdnFetchOwner* owner) {
  task_ = task;
  owner_ = owner;
  // A second call replaces the task and owner but keeps the running fetcher.
  if (httpClient == nullptr) {
    httpClient = new (std::nothrow) CChanHttpClient();
    if (httpClient == nullptr) return -1;
    httpClient->setOwner(this);
    httpClient->startWork();
  }
  return 0;
}

void CCdnFetchPath::configCdnAddr(const char* addr) {
  const char* name = task_ ? task_->m_shortName : "";
  if (addr == nullptr || *addr == '\0') {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, config addr, addr is null", name);
    return;
  }
  const size_t n = std::strlen(addr);
  const char* q = std::strchr(addr, '?');
  const size_t before_query = q ? static_cast<size_t>(q - addr) : n;
  const char* slash = nullptr;
  for (size_t i = before_query; i-- > 0;)
    if (addr[i] == '/') {
      slash = addr + i;
      break;
    }
  bool ok_addr, ok_query, ok_prefix;
  char* a = copy_text(addr, n, ok_addr);
  char* query = q ? copy_text(q, n - before_query, ok_query) : (ok_query = true, nullptr);
  char* prefix = slash ? copy_text(addr, static_cast<size_t>(slash - addr), ok_prefix) : (ok_prefix = true, nullptr);
  // All three copies are made before any field changes, so running out of memory leaves the old
  // address, query and prefix still matching each other.
  if (!ok_addr || !ok_query || !ok_prefix) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, config addr, out of memory", name);
    free_ex(a);
    free_ex(query);
    free_ex(prefix);
    return;
  }
  replace_text(cdnAddr, a);
  replace_text(cdnQuery, query);
  replace_text(cdnPrefix, prefix);
}

bool CCdnFetchPath::setCdnHost(const char* host) {
  // The normal form serves only as a test; the host is stored as given, and cdnAuthority
  // normalises it again when URLs are compared.
  if (host == nullptr || normal_authority(host, std::strlen(host)).empty()) return false;
  bool ok;
  char* copy = copy_text(host, std::strlen(host), ok);
  if (!ok) return false;
  replace_text(cdnPrefix, copy);
  return true;
}

void CCdnFetchPath::setCdnQuery(const char* query) {
  bool ok;
  // The text is stored unchanged and host mode appends it directly after the file name, so it has
  // to bring its own leading '?'.
  replace_text(cdnQuery, query && *query ? copy_text(query, std::strlen(query), ok) : nullptr);
}

bool CCdnFetchPath::setCdnHeader(const char* line) {
  if (line == nullptr || *line == '\0') {
    replace_text(cdnHeader, nullptr);
    return true;
  }
  const size_t n = std::strlen(line);
  if (!http_client_header_acceptable(line, n)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, cdn header refused", task_ ? task_->m_shortName : "");
    // A refused line also removes the previous header, so later requests go out with none rather
    // than with an outdated one.
    replace_text(cdnHeader, nullptr);
    return false;
  }
  bool ok;
  char* copy = copy_text(line, n, ok);
  replace_text(cdnHeader, copy);
  return ok;
}

std::string CCdnFetchPath::cdnAuthority() const {
  if (fullUrlMode) return cdnAddr ? url_authority(cdnAddr) : std::string();
  return cdnPrefix ? normal_authority(cdnPrefix, std::strlen(cdnPrefix)) : std::string();
}

bool CCdnFetchPath::buildIndexUrl(std::string& url) const {
  url.clear();
  const std::string authority = cdnAuthority();
  if (authority.empty()) return false;
  if (fullUrlMode) {
    url = cdnAddr;
  } else {
    uint16_t len = 0;
    const unsigned char* release = task_ ? task_->getReleaseId(&len) : nullptr;
    const char* chan = task_ ? task_->getUrlChannelId() : nullptr;
    url.append("http://").append(cdnPrefix).append("/").append(text_of(release, len)).append("/");
    url.append(chan ? chan : "").append("/chunks.m3u8");
    if (cdnQuery) url.append(cdnQuery);
  }
  // The finished text is checked again because the release and channel texts were not examined on
  // their own; a blank in either makes the build fail here.
  if (plain_url(url) && url_authority(url) == authority) return true;
  url.clear();
  return false;
}

bool CCdnFetchPath::buildBlockUrl(const char* uri, std::string& url) const {
  url.clear();
  if (!acceptable_uri(uri)) return false;
  const std::string authority = cdnAuthority();
  if (authority.empty() || cdnPrefix == nullptr) return false;
  if (fullUrlMode) {
    // The prefix must hold the whole host, or a name would become it.
    size_t start, end;
    if (!authority_span(cdnAddr, start, end) || std::strlen(cdnPrefix) < end) return false;
    url.append(cdnPrefix).append("/").append(uri);
  } else {
    uint16_t len = 0;
    const unsigned char* release = task_ ? task_->getReleaseId(&len) : nullptr;
    const char* chan = task_ ? task_->getUrlChannelId() : nullptr;
    url.append("http://").append(cdnPrefix).append("/").append(text_of(release, len)).append("/");
    url.append(chan ? chan : "").append("/").append(uri);
  }
  if (cdnQuery) {
    // A name with its own query takes the token as a further parameter: "a.ts?k=1" with "?t=2"
    // ends as "a.ts?k=1&t=2".
    if (std::strchr(uri, '?') && cdnQuery[0] == '?')
      url.append("&").append(cdnQuery + 1);
    else
      url.append(cdnQuery);
  }
  // The token query goes only to the CDN's own host.
  if (plain_url(url) && url_authority(url) == authority) return true;
  url.clear();
  return false;
}

std::string CCdnFetchPath::logUrl(const std::string& url) const {
  std::string text = url;
  if (cdnQuery && cdnQuery[0]) {
    // The token query, whatever its names, and its "&" form after a name's own query.
    const std::string q = cdnQuery;
    // The token is looked for exactly as configured, then in the joined form that buildBlockUrl
    // writes; the general redaction below runs over the result in either case.
    size_t at = text.find(q);
    if (at != std::string::npos) {
      text.replace(at, q.size(), masked_query(q));
    } else if (q[0] == '?' && (at = text.find("&" + q.substr(1))) != std::string::npos) {
      text.replace(at, q.size(), masked_query("&" + q.substr(1)));
    }
  }
  return qz_redact_secrets(text.c_str());
}

void CCdnFetchPath::busyRule() {
  const uint32_t running = httpClient ? httpClient->getDownTaskNum(nullptr, 0) : 0;
  // The silence clock restarts only when downloads go from idle to running. Without this, a long
  // idle time would count as CDN silence as soon as a request starts; restarting on each request
  // would hide a CDN that never answers.
  if (!httpBusy && running) cdnDataTimeout.reset();
  httpBusy = running != 0;
}

void CCdnFetchPath::downIndexFromCdn() {
  if (httpClient == nullptr || task_ == nullptr) return;
  // onFinishedFromHttp recognises an index answer by the values 1, 3 and 5, so a value added here
  // must be added there too, or the answer would be handled as a block.
  uint8_t resType = 1;
  switch (task_->m_solutionType) {
    case 4:
    case 5:
    case 7:
    case 8:
      resType = 3;
      break;
    case 6:
      resType = 5;
      break;
    default:
      break;
  }
  std::string url;
  if (!buildIndexUrl(url)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, download index, no usable cdn addr", task_->m_shortName);
    // Reported as a failed download instead of just returning, so that a missing address takes the
    // same route as a failed request.
    httpClient->pushRefused(0, 0, resType, kHttpSocketError);
    return;
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] trans base, download index,cdn addr=%s", task_->m_shortName, logUrl(url).c_str());
  if (httpClient->downloadIndex(url.c_str(), 0, resType, cdnHeader) != 0)
    httpClient->pushRefused(0, 0, resType, kHttpSocketError);
  busyRule();
}

int CCdnFetchPath::downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                        uint8_t resType) {
  if (httpClient == nullptr || task_ == nullptr) return 0;
  if (!task_->m_cdnMode) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PeerTransBase, start down, not cdn mode, ts:%u, uri:%s", task_->m_shortName, block,
                     qz_redact_secrets(uri).c_str());
    return 0;
  }
  std::string url;
  if (!buildBlockUrl(uri, url)) {
    // Never asked of any server; the download engine hears of it as a failed download.
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, download block refused, block:%u", task_->m_shortName, block);
    httpClient->pushRefused(block, value, resType, kHttpBadResponse);
    return 0;
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] trans base, download block,cdn addr=%s", task_->m_shortName, logUrl(url).c_str());
  const uint16_t timeout = timeoutSec ? timeoutSec : kDefaultBlockTimeoutSec;
  // A request that the fetcher turns down still counts and returns 1; its failure reaches the
  // engine through pushRefused, not through the return value.
  if (httpClient->downloadBlock(url.c_str(), block, value, timeout, resType, cdnHeader) != 0)
    httpClient->pushRefused(block, value, resType, kHttpSocketError);
  busyRule();
  ++blockRequests;
  return 1;
}

void CCdnFetchPath::changeHttpDownMode(uint8_t on) {
  if (httpClient == nullptr) return;
  if (on)
    httpClient->resumeWork();
  else
    httpClient->pauseWork();
}

uint32_t CCdnFetchPath::getHttpTaskNum(uint32_t* out, uint32_t max) {
  return httpClient ? httpClient->getDownTaskNum(out, max) : 0;
}

void CCdnFetchPath::clearHttpTask(const uint32_t* keep, uint32_t keepCount) {
  if (httpClient) httpClient->clearDownTask(keep, keepCount);
}

void CCdnFetchPath::updateGetCdnDataTime() { cdnDataTimeout.reset(); }

int CCdnFetchPath::isDowningTs(uint32_t n) { return httpClient ? httpClient->isDowningTs(n) : 0; }

void CCdnFetchPath::onFinishedFromHttp(HttpDownNode* node) {
  const uint16_t usedMs = used_ms_since(node->startMs);
  // The body goes on by reference, so a handler that keeps the buffer can clear the node's
  // pointer.
  if (node->resType == 1 || node->resType == 3 || node->resType == 5)
    procIndexFromCdn(node->body, node->length, node->status, usedMs, node->resType, node->location);
  else
    procBlockFromCdn(node->body, node->length, node->block, node->value, node->status, usedMs, node->resType);
}

void CCdnFetchPath::procIndexFromCdn(unsigned char*& body, uint32_t length, uint16_t status, uint16_t usedMs,
                                     uint8_t resType, const char* location) {
  const char* name = task_ ? task_->m_shortName : "";
  // The interval is not set on this path: it stays at the 2000 ms that onTimer put in place until
  // updateCdnM3u8Inteval is called.
  if (body && length && status == 200) {
    ++indexOk;
    indexUsedMs += usedMs;
    cdnDataTimeout.reset();
    // Recounted after the data arrived, so the silence watch stops once no download is left
    // running.
    httpBusy = httpClient && httpClient->getDownTaskNum(nullptr, 0) != 0;
    if (owner_) owner_->procIndexFromCdn(body, length, usedMs, resType);
    return;
  }
  // Only 301 is followed; other redirect codes fall through to the failure branch and back off.
  if (status == 301) {
    if (location == nullptr || *location == '\0') {
      QZ_LOG_LEVEL_ERR(1, "[%s] trans base, redirectAddr is null, result:%d, use:%d, len:%u", name, status, usedMs,
                       length);
      // The interval is left alone, so the next attempt comes with the pending period.
      return;
    }
    followRedirect(location, usedMs, length);
    return;
  }
  QZ_LOG_LEVEL_ERR(1, "[%s] trans base, download index from cdn failed:%d, use:%d, len:%u", name, status, usedMs,
                   length);
  updateCdnM3u8Inteval(200, status, usedMs);
}

void CCdnFetchPath::followRedirect(const char* location, uint16_t usedMs, uint32_t length) {
  std::string target = location;
  if (target[0] == '/' && (target.size() == 1 || target[1] != '/')) {
    // A path on the same origin.
    std::string current;
    size_t start, end;
    buildIndexUrl(current);
    if (authority_span(current, start, end)) target = current.substr(0, end) + target;
  }
  const std::string authority = cdnAuthority();
  // The empty test matters: a target that is not http also has an empty authority, and two empty
  // strings would compare as equal.
  if (!plain_url(target) || authority.empty() || url_authority(target) != authority) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, redirect to another host refused, use:%d, len:%u",
                     task_ ? task_->m_shortName : "", usedMs, length);
    updateCdnM3u8Inteval(200, 301, usedMs);
    return;
  }
  // This replaces the query as well: the new one is whatever the target carries, or null when it
  // has none.
  configCdnAddr(target.c_str());
  // The target is a whole URL: building an index URL around it as a host would break it.
  fullUrlMode = 1;
  // Code 0 with value 1 gives an interval of 1 ms whatever the fetch time and clears the backoff,
  // so the new address is asked on the next active tick.
  updateCdnM3u8Inteval(1, 0, usedMs);
  if (owner_) owner_->saveNewCdnAddr();
}

void CCdnFetchPath::procBlockFromCdn(unsigned char*& body, uint32_t length, uint32_t block, uint32_t value,
                                     uint16_t status, uint16_t usedMs, uint8_t resType) {
  if (task_ == nullptr) return;
  const char* name = task_->m_shortName;
  // An empty 200 is no block.
  if (status != 200 || body == nullptr || length == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, get block from cdn failed, block:%u, result:%d, use:%d, resType:%d, len:%u",
                     name, block, status, usedMs, resType, length);
    // A 200 without content is passed on as a bad response, since the status alone would not read
    // as a failure.
    task_->notifyFailed(block, status == 200 ? kHttpBadResponse : status, resType);
    return;
  }
  cdnDataTimeout.reset();
  httpBusy = httpClient && httpClient->getDownTaskNum(nullptr, 0) != 0;
  task_->notify_have_data();
  uint8_t resHash[20] = {};
  // The key is the block number as decimal text, at most 10 digits and a terminator, with the rest
  // of the 20 bytes zero.
  std::snprintf(reinterpret_cast<char*>(resHash), sizeof(resHash), "%u", block);
  StorageObject* obj = create_storage_object(task_->m_chanHash, resHash, kStorageOwnerCreator, kBlockTtlSec);
  CObjectValue* data = obj ? new (std::nothrow) CObjectValue(body, length) : nullptr;
  // data is also null when the storage object could not be made, so this one test covers both
  // allocations. The body is then still the caller's.
  if (data == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] trans base, get block from cdn, out of memory, block:%u", name, block);
    if (obj) free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
    task_->notifyFailed(block, kHttpBadResponse, resType);
    return;
  }
  // Clears the caller's own pointer through the reference, so the buffer is not freed a second
  // time along with the node.
  body = nullptr;  // the object's now
  obj->data = data;
  obj->flag = 1;
  obj->resType = resType;
  obj->source = kSourceCdn;
  obj->tsIdx = block;
  obj->duration = value;
  if (owner_) owner_->countCdnBlock(usedMs);
  ++blockOk;
  blockUsedMs += usedMs;
  QZ_LOG_LEVEL_ERR(4, "[%s] CPeerTransBase download cdn block:%u OK,len:%u,time:[%u,%u]", name, block, length,
                   indexIntervalMs, usedMs);
  // Read before the hand-over, so the hash for the release below does not have to be taken from
  // the object after the task has handled it.
  const uint32_t hashV = obj->hashV;
  task_->notifyRecvResult(obj, 0, 0, 0, 0);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
}

void CCdnFetchPath::updateCdnM3u8Inteval(uint32_t value, uint32_t code, uint32_t usedMs) {
  // Callers report a good read as 0 or as its HTTP status 200; only other codes back off.
  if (code != 0 && code != 200) {
    // Failures in a row give 1, 100, 500, 1000, 2000 and 3000 ms; the step then stays on the last
    // entry.
    indexIntervalMs = kIntervals[backoffStep];
    if (backoffStep + 1u < sizeof(kIntervals) / sizeof(kIntervals[0])) ++backoffStep;
  } else {
    backoffStep = 0;
    // A value of 1000 with a 400 ms fetch gives 800. A fetch as long as the value or longer leaves
    // the value whole, and a value of 0 becomes 1, because 0 would make onTimer fetch on every
    // tick.
    indexIntervalMs = value > usedMs ? value - usedMs / 2 : (value ? value : 1);
  }
  // A value of 10000 with a 1000 ms fetch gives 9500, which is over the limit and becomes 2000.
  if (indexIntervalMs > kMaxIntervalMs) indexIntervalMs = kFallbackIntervalMs;
}

void CCdnFetchPath::onTimer() {
  if (httpClient == nullptr || task_ == nullptr) return;
  const int64_t now = static_cast<int64_t>(qz_clock());
  httpClient->checkTimer();
  if (task_->m_cdnMode) {
    if (indexPolling && task_->m_active.load()) {
      bool fetch = false;
      if (indexIntervalMs == 0) {
        indexTimeout.start = now;
        fetch = true;
      } else if (now >= indexTimeout.start + indexIntervalMs) {
        indexTimeout.rearm(indexIntervalMs, now);
        fetch = true;
      }
      // The pending period is set before the request starts, so that it cannot overwrite an
      // interval set by the answer.
      if (fetch) {
        // While the answer is out another fetch starts every 2 s; the answer sets the period.
        indexIntervalMs = kPendingIndexMs;
        downIndexFromCdn();
        // Counts attempts, including those for which no URL could be built.
        ++indexRequests;
      }
    }
    if (httpBusy && now >= cdnDataTimeout.start + kSilenceMs) {
      // Rearming first makes the report repeat about every 20 s while the silence lasts, instead
      // of on each tick.
      cdnDataTimeout.rearm(kSilenceMs, now);
      // Downloads wait and the CDN has delivered nothing for 20 s.
      if (ITracker* tracker = task_->getTrackerCtrl())
        tracker->updateServerStatus(task_->getChannelGroupId(), task_->m_chanHash, 1);
    }
  }
  // A one-shot check, run 3 s after the stamp once a handler has cleared the flag. The mode is
  // read only now, so a channel that is back in CDN mode by then keeps its fetcher running.
  if (!pauseChecked && now >= pauseCheckTimeout.start + kPauseCheckMs) {
    pauseChecked = 1;
    pauseCheckTimeout.rearm(kPauseCheckMs, now);
    if (!task_->m_cdnMode) httpClient->pauseWork();
  }
}

void CCdnFetchPath::stopFetcher() {
  // Returns without waiting; the caller polls canUnload before it destroys the object, or the
  // destructor does the waiting.
  if (httpClient) httpClient->stopWork();
}

// With no fetcher there is nothing to wait for, so a failed or skipped initialize does not block
// unloading.
bool CCdnFetchPath::canUnload() const { return httpClient == nullptr || httpClient->canUnload(); }
