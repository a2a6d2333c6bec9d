// The far end of a host that plays from a play server: two network namespaces
// (play servers named by "ph" are never loopback addresses), the loopback
// tracker and the play-server stand-in (tests/origin's server peer serving a
// folder's files by name) in the first, the engine in the second. The tracker
// answers the play information with one type-3 group naming the play server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"

namespace qztest {

std::string dotted_ip(uint32_t hostOrder);
// Whether a start-parameter text holds `item` ("key=value") whole.
bool query_has_item(const std::string& query, const std::string& item);
// The SHA-1 of `text` in lower-case hex, by coreutils' sha1sum (the play-server stand-in logs
// the texts it opens by their SHA-1 only); empty when sha1sum fails.
std::string sha1_of_text(const std::string& text);

// `text`'s bytes in lower-case hex.
std::string hex_of_text(const std::string& text);
// No captured line holds any of `secrets`, as it stands or as hex (either case; the first
// 8 bytes suffice to tell).
void expect_logs_hide(const LogCapture& logs, const std::vector<std::string>& secrets);

// Prints the engine's last log lines at the end of a test that failed, for its reader.
struct LogTailOnFailure {
  LogCapture& logs;
  ~LogTailOnFailure();
};

class VodPlayServerLab {
 public:
  // `folder`: what the play server serves; `index`: the file it names as the
  // index; `loginNeeds`: the items a login text must hold; `groupExtra`: the
  // group's extra text (percent-encoded items, "{hash}" for the asked hash);
  // `trackerArgs`: the tracker's options.
  VodPlayServerLab(const std::string& folder, const std::string& pmKey, const std::string& index,
                   const std::string& loginNeeds, const std::string& groupExtra,
                   const std::vector<std::string>& trackerArgs);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  NetnsLab& lab() { return lab_; }
  TestTrackerProc& tracker() { return *tracker_; }
  OriginProc& server() { return *server_; }
  std::string engineIp() const { return dotted_ip(lab_.ip(1)); }
  // Runs `f` on a thread in the engine's namespace.
  bool inEngine(const std::function<void()>& f) { return lab_.enter(1, f); }

 private:
  NetnsLab lab_;
  std::unique_ptr<TestTrackerProc> tracker_;
  std::unique_ptr<OriginProc> server_;
  std::string error_;
};

}  // namespace qztest
