// The CDN side of a channel's transfer coordinator: the CDN address and the URLs built
// from it, the periodic index fetch with its interval rule, the block fetch that the
// download engines ask for, what a finished download becomes, and the watch that CDN data
// keeps arriving. CPeerTransBase owns one (its CDN fields and operations live here) and
// implements ICdnFetchOwner for it. Main reactor thread only; the downloads themselves run
// in CChanHttpClient on the HTTP client thread.
//
// Text from outside never bends a request: a segment name that holds a control character
// or a blank, or that names a host, is refused; a built URL must name the CDN's own host;
// the extra header must be one plain "Name: value" line; an index redirect is followed
// only to the same host; URLs are logged with their secrets masked.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/timeout.h"

class CChanHttpClient;
class ICdnFetchOwner;
class IChanTask;
struct HttpDownNode;

class CCdnFetchPath {
 public:
  CCdnFetchPath();
  // Stops the fetcher and waits for the HTTP client to release it before freeing it.
  ~CCdnFetchPath();
  CCdnFetchPath(const CCdnFetchPath&) = delete;
  CCdnFetchPath& operator=(const CCdnFetchPath&) = delete;

  // From the coordinator's initialize_base: creates and starts the fetcher. 0, or -1 when it
  // cannot be made.
  int initialize(IChanTask* task, ICdnFetchOwner* owner);

  // The configured address as a whole (full-URL mode), with its query and prefix.
  void configCdnAddr(const char* addr);
  // A bare CDN host[:port] (host mode); false, keeping the old one, when it is not one.
  bool setCdnHost(const char* host);
  // The token query of host mode ("?token=..."); null or empty clears it.
  void setCdnQuery(const char* query);
  // The extra request header: one "Name: value" line; false (and no header) for anything
  // else, including lines the client writes itself (Host, Content-Length,
  // Transfer-Encoding). Null or empty clears it.
  bool setCdnHeader(const char* line);

  // Starts one index download.
  void downIndexFromCdn();
  // Starts one block download; 1 when asked of the CDN, 0 when refused (outside CDN mode,
  // or a name that cannot be fetched safely, which is then reported as failed).
  int downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec, uint8_t resType);
  // The fetcher's resumeWork when on, else pauseWork.
  void changeHttpDownMode(uint8_t on);
  uint32_t getHttpTaskNum(uint32_t* out, uint32_t max);
  // Cancels the running downloads, but those of the `keep` blocks.
  void clearHttpTask(const uint32_t* keep = nullptr, uint32_t keepCount = 0);
  // CDN data arrived (the VOD download engine calls it).
  void updateGetCdnDataTime();
  // 1 when a CDN download of block n runs (the coordinator asks the piece client outside
  // CDN mode).
  int isDowningTs(uint32_t n);

  // The fetcher hands each finished download here, on the main thread.
  void onFinishedFromHttp(HttpDownNode* node);
  void procIndexFromCdn(unsigned char*& body, uint32_t length, uint16_t status, uint16_t usedMs, uint8_t resType,
                        const char* location);
  void procBlockFromCdn(unsigned char*& body, uint32_t length, uint32_t block, uint32_t value, uint16_t status,
                        uint16_t usedMs, uint8_t resType);
  // The next index period after a fetch: a failure (a code other than 0 or 200) backs off
  // along the interval table, a success takes `value` less half the fetch time.
  void updateCdnM3u8Inteval(uint32_t value, uint32_t code, uint32_t usedMs);

  // The CDN work of the coordinator's 100 ms tick.
  void onTimer();
  // The coordinator's stop_work and PreClose: stop the fetcher; canUnload() once it is
  // released.
  void stopFetcher();
  bool canUnload() const;
  CChanHttpClient* getHttpClient() const { return httpClient; }

  // The URLs of the current address; false (and `url` empty) when none can be built safely.
  bool buildIndexUrl(std::string& url) const;
  bool buildBlockUrl(const char* uri, std::string& url) const;
  // A URL for a log line: secrets and the token query masked.
  std::string logUrl(const std::string& url) const;

  // Interval table (ms) indexed by backoffStep.
  static constexpr uint16_t kIntervals[] = {1, 100, 500, 1000, 2000, 3000};
  static constexpr uint32_t kSilenceMs = 20000;
  static constexpr uint32_t kPauseCheckMs = 3000;
  static constexpr uint32_t kPendingIndexMs = 2000;

  // Fields of the coordinator's CDN path, in its order. The live and VOD coordinators set
  // the mode flags and stamps from address notices; the texts go through the setters.
  CChanHttpClient* httpClient;  // owned
  CTimeout indexTimeout;        // phase of the index period
  uint8_t backoffStep;
  uint32_t indexIntervalMs;     // 1 at construction; 0 fetches at once
  char* cdnPrefix;              // a host (host mode) or the address up to its last '/'
  char* cdnAddr;                // the whole configured address (full-URL mode)
  char* cdnQuery;               // from the address's '?', or null
  char* cdnHeader;              // one extra request header line, or null
  uint8_t fullUrlMode;
  uint8_t indexPolling;
  uint8_t httpBusy;
  CTimeout cdnDataTimeout;      // when CDN data last arrived
  uint8_t pauseChecked;         // cleared by the address-notice handlers to arm the pause check
  CTimeout pauseCheckTimeout;
  uint32_t indexRequests, indexOk, indexUsedMs, blockRequests, blockOk, blockUsedMs;

 private:
  void busyRule();
  // host[:port] that every URL must name: of cdnAddr in full-URL mode, else cdnPrefix.
  std::string cdnAuthority() const;
  void followRedirect(const char* location, uint16_t usedMs, uint32_t length);

  IChanTask* task_;
  ICdnFetchOwner* owner_;
};
