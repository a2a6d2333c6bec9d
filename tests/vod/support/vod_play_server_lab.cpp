/*
 * Builds the far end of a playback test and offers checks on texts and logs. The lab constructor
 * goes step by step: namespaces, tracker, play server, then the play information, which comes last
 * because it names the running server's address. The first step that fails leaves its reason in
 * the error text and ends the work, so the tracker and server may be used only when ok() holds.
 */
#include "tests/vod/support/vod_play_server_lab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace qztest {

// Takes the highest byte first: 0x0A010203 gives 10.1.2.3.
std::string dotted_ip(uint32_t h) {
  return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) + "." +
         std::to_string(h & 255);
}

// The failure state is read when the scope ends, so checks made before then count. The capture is
// held by reference and must outlive this object.
LogTailOnFailure::~LogTailOnFailure() {
  if (!::testing::Test::HasFailure()) return;
  const auto lines = logs.lines();
  // The size is unsigned, so 300 is subtracted only when there are more lines than that: 450 lines
  // start at 150, and 20 lines start at 0.
  for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
}

std::string hex_of_text(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : text) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

void expect_logs_hide(const LogCapture& logs, const std::vector<std::string>& secrets) {
  std::vector<std::string> hexes;
  // Eight bytes become 16 hex digits, and a shorter secret is used whole. Secrets must not be
  // empty, since an empty text is found in every line.
  for (const std::string& s : secrets) hexes.push_back(hex_of_text(s.substr(0, 8)));
  for (const auto& line : logs.lines()) {
    std::string lower = line.text;
    // Lowering the line lets one search match hex digits of either case. The inner cast is needed
    // because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < secrets.size(); ++i) {
      EXPECT_EQ(line.text.find(secrets[i]), std::string::npos) << line.text;
      EXPECT_EQ(lower.find(hexes[i]), std::string::npos) << secrets[i] << " as hex: " << line.text;
    }
  }
}

bool query_has_item(const std::string& query, const std::string& item) {
  // The added separators force a whole match: "a=1" is not found in "a=10&b=2", because "&a=1&"
  // does not occur in "&a=10&b=2&".
  return ("&" + query + "&").find("&" + item + "&") != std::string::npos;
}

std::string sha1_of_text(const std::string& text) {
  TempDir dir;
  const std::string path = dir.file("text");
  {
    // The inner scope closes the file, so the text is flushed before sha1sum opens it.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) return std::string();
  }
  bool ok = false;
  const std::string sum = run_command("sha1sum < '" + path + "'", &ok);
  // sha1sum prints the 40 digits first and a file mark after them, which is cut off.
  return ok && sum.size() >= 40 ? sum.substr(0, 40) : std::string();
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
