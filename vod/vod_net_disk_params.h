// The net-disk parameters the DRM and MPT/MPQ kinds share: the file's ids, key and sizes,
// its storage (play source), title number and the net-disk account, read from the host's
// start parameters with one log line per refusal, checked before a request or a fall-back,
// sent in the play-information request and written into the play server's texts.
//
// The password and the file key are secrets: never logged, wiped when replaced or freed.
// Every text travels with a 16-bit length and the request must fit one send buffer, so a
// text past either bound is refused at the start.
#pragma once

#include <cstdint>
#include <string>

class CChanMetric;
class CVodChanTask;
class CVodLoginText;
class CVodTracker;
class url_parser;

class CVodNetDiskParams {
 public:
  static constexpr uint32_t kTextMax = 0xFFFF;
  static constexpr uint32_t kRequestFixed = 84;  // the request's bytes besides its texts
  static constexpr uint32_t kRequestMax = 2048;

  CVodNetDiskParams() = default;
  ~CVodNetDiskParams();
  CVodNetDiskParams(const CVodNetDiskParams&) = delete;
  CVodNetDiskParams& operator=(const CVodNetDiskParams&) = delete;

  // "fkey", required.
  bool readFileKey(url_parser& p, const char* name);
  // The account table in order; `serverIds` reads "trfid" and "trfsize" after "fid" and
  // "fsize" (their defaults). The first refusal ends the read (false).
  bool readAccount(url_parser& p, const char* name, bool serverIds);
  // Whether the request with this play type fits its lengths and one send buffer.
  bool fitsRequest(const std::string& playType, const char* name) const;
  // 0 with a whole account, else 1 no user name, 2 no password, 3 no login type.
  int missingAccount() const;
  // Before a request: the account present; false logs the missing part.
  bool requestChecks(const char* name) const;
  // Before the fall-back: the same, as remote-log lines naming the tracker.
  bool fallbackChecks(const char* name, const char* trackerAddr) const;
  // The play-information request; 1 when the tracker sent it.
  int sendRequest(CVodTracker* tracker, const unsigned char* hash, const std::string& playType, uint32_t seq);
  // "Proxy-AuthId" of an answer, required.
  bool readProxyAuthId(url_parser& attrs, const char* name);
  // "fileId=..&fileSize=..&fileKey=..&playSource=..&username=..&password=..&loginType=.."
  void fallbackNetStorage(CVodLoginText& t, const std::string& id, uint64_t size) const;
  // "Proxy-AuthId=.." and, with `withFile`, "&fileId=..&fileSize=..&playSource=..".
  void answerNetStorage(CVodLoginText& t, bool withFile, const std::string& id, uint64_t size) const;
  // The shared items of the event 8197 text.
  void addQueryItems(CVodChanTask& task) const;
  // A replaced text is wiped first.
  static void setText(std::string& field, const char* value, size_t len);
  static void setText(std::string& field, const char* value) {
    setText(field, value, value != nullptr ? std::char_traits<char>::length(value) : 0);
  }

  std::string fileId;
  std::string serverFileId;  // "trfid" (MPT/MPQ)
  std::string fileKey;
  std::string playSource;
  std::string userName;
  std::string password;
  std::string loginType;
  std::string ttNum;
  std::string proxyAuthId;
  uint64_t trackerFileSize = 0;  // "fsize"
  uint64_t serverFileSize = 0;   // "trfsize", default "fsize"
};
