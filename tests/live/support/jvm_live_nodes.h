// Live viewers as an application runs them: JVM hosts (the JNI test host, whose RsaHelper
// unlocks the tracker's tokens so that the engines link to common peers) in namespaces
// 1..n of a lab, each playing the origin's channel and writing every segment it was handed
// whole into a folder of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qztest {

class LiveOriginProc;
class NetnsLab;

struct JvmLiveNode {
  std::string dir;  // the segments it was handed, name_N.ts
  std::string log;  // its standard output and error
  bool ok = false;  // the host ran to its end
};

// Routes namespaces 1..n through the hub (namespace 0), which forwards between the links
// and holds `hubHost` on its loopback, and starts the whole origin there in peer mode with
// a token-signing tracker, keeping ffmpeg's segments. Null, with the reason, on failure.
std::unique_ptr<LiveOriginProc> start_peer_origin(NetnsLab& lab, int n, const std::string& hubHost,
                                                  std::string& error);
// Empty when java and the JNI test host are there, else what is missing.
std::string jvm_live_missing();
// Runs n hosts at once for `seconds`, in namespaces 1..n, under `root`; connect ids
// cidBase + i.
std::vector<JvmLiveNode> run_jvm_live_nodes(NetnsLab& lab, int n, const LiveOriginProc& origin, int seconds,
                                            const std::string& root, uint64_t cidBase);
// The segment numbers of the name_N.ts files in a folder.
std::set<uint32_t> segments_in(const std::string& dir);
// The words of the host's "summary" line (segments, stalls, stall_ms, ...), empty without one.
std::string summary_of(const JvmLiveNode& node);

}  // namespace qztest
