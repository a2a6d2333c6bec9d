#include "tests/vod/support/vod_play_server_lab.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qztest {

std::string dotted_ip(uint32_t h) {
  return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) + "." +
         std::to_string(h & 255);
}

LogTailOnFailure::~LogTailOnFailure() {
  if (!::testing::Test::HasFailure()) return;
  const auto lines = logs.lines();
  for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
}

bool query_has_item(const std::string& query, const std::string& item) {
  return ("&" + query + "&").find("&" + item + "&") != std::string::npos;
}

VodPlayServerLab::VodPlayServerLab(const std::string& folder, const std::string& pmKey, const std::string& index,
                                   const std::string& loginNeeds, const std::string& groupExtra,
                                   const std::vector<std::string>& trackerArgs)
    : lab_(2) {
  if (!lab_.ok()) {
    error_ = lab_.reason();
    return;
  }
  NetnsLab* l = &lab_;
  const OriginPlace place{lab_.name(0), [l](const std::function<void()>& f) { return l->enter(0, f); }};
  const std::string hub = dotted_ip(lab_.hubIp(1));
  tracker_.reset(new TestTrackerProc({hub}, trackerArgs, place));
  if (!tracker_->ok()) {
    error_ = "tracker: " + tracker_->error();
    return;
  }
  server_.reset(new OriginProc(
      "test_server_peer.py", {hub},
      {"--vod", folder, "--pm-key", pmKey, "--login-needs", loginNeeds, "--index", index, "--mask", "none"}, place));
  if (!server_->ok()) {
    error_ = "play server: " + server_->error();
    return;
  }
  const std::string r = tracker_->command("set playinfo groups=3:gid=21,value=5,desc=pm1,addrs=" + server_->addr(0) +
                                          ",extra=" + groupExtra);
  if (r.substr(0, 2) != "ok") error_ = "set playinfo: " + r;
}

}  // namespace qztest
