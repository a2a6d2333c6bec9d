/*
 * Prepares a lab of network namespaces, runs a JVM viewer in each and reads back what the viewers
 * left on disk. start_peer_origin comes first, because the viewers need its routes and take their
 * init and start strings from the origin it returns. run_jvm_live_nodes then blocks until the
 * hosts have ended. After that, segments_in and summary_of read a node's folder and log.
 */
#include "tests/live/support/jvm_live_nodes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_test_segment.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/run_command.h"

namespace qztest {

namespace {

std::string java_dir() { return std::string(QZ_BINARY_DIR) + "/tests/java"; }

}  // namespace

std::unique_ptr<LiveOriginProc> start_peer_origin(NetnsLab& lab, int n, const std::string& hubHost,
                                                  std::string& error) {
  // The chain and the loop condition stop at the first command that fails, so routed ends true
  // only if each step worked.
  bool routed = lab.exec(0, "sysctl -qw net.ipv4.ip_forward=1") && lab.exec(0, "ip addr add " + hubHost + "/32 dev lo");
  for (int i = 1; routed && i <= n; ++i) routed = lab.exec(i, "ip route add default via " + ip_text(lab.hubIp(i)));
  if (!routed) {
    error = "the hub's routes could not be set";
    return nullptr;
  }
  std::unique_ptr<LiveOriginProc> origin;
  // The origin is built inside enter so that it starts in namespace 0, where hubHost was just
  // added.
  lab.enter(0, [&] {
    origin.reset(
        new LiveOriginProc({"--host", hubHost, "--mode", "peer", "--keep-segments", "--tracker-token", "good"}));
  });
  if (origin == nullptr || !origin->ok()) {
    error = origin != nullptr ? origin->error() : "the origin did not start";
    return nullptr;
  }
  return origin;
}

std::string jvm_live_missing() {
  // command -v prints nothing when java is not on the path, and tr drops the newline, so the same
  // text can be tested for empty here and put into a command line below.
  if (run_command("command -v java | tr -d '\\n'").empty()) return "java is needed";
  if (access((java_dir() + "/libqz_jni_testhost.so").c_str(), R_OK) != 0) return "the JNI test host library is missing";
  return "";
}

std::vector<JvmLiveNode> run_jvm_live_nodes(NetnsLab& lab, int n, const LiveOriginProc& origin, int seconds,
                                            const std::string& root, uint64_t cidBase) {
  const std::string java = run_command("command -v java | tr -d '\\n'");
  const std::string jd = java_dir();
  const std::string classes = jd + "/classes/core:" + jd + "/classes/rsa:" + jd + "/classes/android";
  // The vector gets its full size before any thread starts, since each thread keeps a reference to
  // its own element and growth would break it. A negative n gives an empty vector.
  std::vector<JvmLiveNode> nodes(size_t(n > 0 ? n : 0));
  std::vector<std::thread> runs;
  for (int i = 1; i <= n; ++i) {
    JvmLiveNode& node = nodes[size_t(i - 1)];
    node.dir = root + "/node" + std::to_string(i);
    node.log = node.dir + ".log";
    // A node without a folder is skipped and keeps ok false; the result still has n entries.
    if (std::system(("mkdir -p '" + node.dir + "'").c_str()) != 0) continue;
    // The init and start strings stand in single quotes, because the shell would otherwise end the
    // command at an ampersand.
    const std::string cmd =
        "env QZ_LOG_QUIET=1 " + std::string(QZ_SOURCE_DIR) + "/tests/java/run_jvm.sh " + java + " " + jd +
        " qz_jni_testhost " + classes + " '' livenode '-Dqel.init=" + origin.init(cidBase + uint64_t(i)) +
        "' '-Dqel.start=" + origin.start("&port-b=41000&port-r=100") + "' -Dqel.out=" + node.dir +
        " -Dqel.seconds=" + std::to_string(seconds) + " > '" + node.log + "' 2>&1";
    // Through a script: the lab sends what a command prints to /dev/null.
    const std::string script = node.dir + ".sh";
    std::ofstream(script) << cmd << "\n";
    // i and script are copied because they end with this pass of the loop; lab and node outlive
    // the threads, which are joined below.
    runs.emplace_back([&lab, &node, i, script] { node.ok = lab.exec(i, "sh '" + script + "'"); });
  }
  for (auto& t : runs) t.join();
  return nodes;
}

// strtoul stops at the first character that is no digit, so name_12.ts gives 12. The shortest full
// name, name_7.ts, has 9 characters, hence the size test. A folder that cannot be opened gives an
// empty set.
std::set<uint32_t> segments_in(const std::string& dir) {
  std::set<uint32_t> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, 5, "name_") == 0 && name.size() > 8)
        out.insert(uint32_t(std::strtoul(name.c_str() + 5, nullptr, 10)));
    }
    closedir(d);
  }
  return out;
}

// The first matching line wins, and the 8 characters cut off are the word and its space. A log
// that cannot be opened also gives an empty text.
std::string summary_of(const JvmLiveNode& node) {
  std::ifstream in(node.log);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 8, "summary ") == 0) return line.substr(8);
  return "";
}

}  // namespace qztest
