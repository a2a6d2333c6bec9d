/*
 * Sets up a complete VOD source from real programs and runs Java viewers against it. The origin's
 * constructor encodes an MP4, slices it, serves the slices and index through nginx, then starts
 * the tracker and tells it to answer play-information requests with that nginx. The text builders
 * produce what the tracker and the viewers are given, so hash, port and header must agree between
 * them and the nginx configuration. A node wraps one JVM command on its own thread and talks to it
 * through files that share a path prefix.
 */
#include "tests/vod/support/vod_jvm_origin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/loopback_ports.h"

namespace qztest {

const char* const VodJvmOrigin::kHash = "5E1D2A49C0B1E5F7A3C4D5E6F708192A3B4C5D6E";
// The play-information request is an item of its own, whose answer names the item.
const char* const VodJvmOrigin::kRequestHash = "9E1D2A49C0B1E5F7A3C4D5E6F708192A3B4C5D6E";

namespace {

std::string slice(uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "slice_%04u", n);
  return b;
}

std::string java_dir() { return std::string(QZ_BINARY_DIR) + "/tests/java"; }

}  // namespace

// Each failing step stores a text in error_ and returns, leaving later members unset. Check ok()
// first: tracker() dereferences a pointer that is still null after an early failure.
VodJvmOrigin::VodJvmOrigin(const std::string& host, const std::string& slicesOnlyTo, int seconds, int sliceKbPerSec)
    : host_(host) {
  if (!have_encoder("libx264")) {
    error_ = "ffmpeg with libx264 is needed";
    return;
  }
  mp4_ = make_media(tmp_.path(), "item.mp4",
                    "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t " + std::to_string(seconds) +
                        " -c:v libx264 -preset veryfast -b:v 900k -maxrate 900k -bufsize 900k -c:a aac -b:a 64k");
  if (mp4_.empty()) {
    error_ = "ffmpeg failed to make the MP4";
    return;
  }
  std::ifstream in(mp4_, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so tellg gives the file size.
  size_ = static_cast<uint64_t>(in.tellg());
  blocks_ = static_cast<uint32_t>((size_ + kBlock - 1) / kBlock);
  const std::string slices = tmp_.path() + "/root/vod/" + kHash;
  // Creates nginx's working directory as well, before NginxServer is given it.
  if (std::system(("mkdir -p '" + slices + "' '" + tmp_.path() + "/nginx' && cd '" + slices + "' && split -b " +
                   std::to_string(kBlock) + " -d -a 4 '" + mp4_ + "' slice_")
                      .c_str()) != 0) {
    error_ = "split (coreutils) is needed";
    return;
  }
  std::string index =
      "#EXTMPT\n#EXT-X-SIZE:" + std::to_string(size_) + "\n#EXTINF:" + std::to_string(kBlock) + "\n";
  for (uint32_t i = 0; i < blocks_; ++i) index += slice(i) + "\n";
  std::ofstream(slices + "/index.mpt") << index;
  const uint16_t port = free_port();
  const std::string extra = (host == "127.0.0.1" ? std::string() : "    listen " + host + ":" + std::to_string(port) + ";\n") +
                            "    location /vod/ {\n      if ($http_x_test != \"1\") { return 403; }\n" +
                            (sliceKbPerSec > 0 ? "      limit_rate " + std::to_string(sliceKbPerSec) + "k;\n" : "") +
                            (slicesOnlyTo.empty() ? std::string()
                                                  : "      location ~ /slice_ { allow " + slicesOnlyTo +
                                                        "; deny all; if ($http_x_test != \"1\") { return 403; } }\n") +
                            "    }\n";
  nginx_.reset(new NginxServer(tmp_.path() + "/nginx", tmp_.path() + "/root", extra, port));
  if (!nginx_->ok()) {
    error_ = "nginx is needed (apt-get install nginx)";
    return;
  }
  log_ = tmp_.path() + "/nginx/access.log";
  tracker_.reset(new TestTrackerProc({host}, {"--token", "good"}));
  if (!tracker_->ok()) {
    error_ = "the test tracker did not start: " + tracker_->error();
    return;
  }
  // Must be set before cdnGroup() below, which puts the port into the server URL.
  nginxPort_ = port;
  tracker_->command("set peers auto");
  tracker_->command("set playinfo groups=" + cdnGroup());
}

// Percent-encoded because it is embedded in a group's value; it decodes to
// cliStreamHash={hash}&mediaId=...&hlsIndex=index.mpt&fileKey=FK1&playType=mpt, with {hash} left
// literally in place.
std::string VodJvmOrigin::noticeTexts() const {
  return std::string("cliStreamHash%3D{hash}%26mediaId%3D") + kHash +
         "%26hlsIndex%3Dindex.mpt%26fileKey%3DFK1%26playType%3Dmpt";
}

// The header value decodes to "X-Test: 1", which the nginx location demands; change one and the
// other must follow.
std::string VodJvmOrigin::cdnGroup() const {
  return "4:gid=9,value=3,desc=edge,server=http%3A//" + host_ + "%3A" + std::to_string(nginxPort_) + "/vod/" + kHash +
         ",token=" + noticeTexts() + ",header=X-Test%3A%201";
}

std::string VodJvmOrigin::peerGroup(const std::string& serverAddr) const {
  return "3:gid=11,value=1,desc=ps,kind=1,addrs=" + serverAddr + ",extra=" + noticeTexts() + "%26Proxy-AuthId%3Dp1";
}

std::string VodJvmOrigin::sha1() const {
  std::string s = run_command("sha1sum < '" + mp4_ + "'");
  // sha1sum prints the 40 hex digits followed by a file mark, which is cut off.
  return s.substr(0, 40);
}

// Port 5000 and cid 7 give "cid=7#th=<tracker address>#port=5000:20".
std::string VodJvmOrigin::vodInit(uint16_t port, uint64_t cid) const {
  return "cid=" + std::to_string(cid) + "#th=" + tracker_->addr(0) + "#port=" + std::to_string(port) + ":20";
}

std::string VodJvmOrigin::info() const {
  return std::string("chan=") + kRequestHash + "&pt=MPT&usize=" + std::to_string(kBlock) + "&fsize=" + std::to_string(size_) +
         "&tt=T1&ndisk=D1&fkey=K1&fid=F1&nduser=u1&ndpwd=p1&ndlgtyp=pwd";
}

std::vector<std::string> VodJvmOrigin::blockRequests(int status) const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  std::string line;
  // In the access log the status follows the closing quote of the request, so matching from that
  // quote keeps a byte count of 200 from passing as a status.
  const std::string mark = "\" " + std::to_string(status) + " ";
  while (std::getline(in, line))
    if (line.find("slice_") != std::string::npos && line.find(mark) != std::string::npos) out.push_back(line);
  return out;
}

VodJvmNode::VodJvmNode(const std::string& outPath, const std::vector<std::string>& props) : out(outPath) {
  const std::string jd = java_dir();
  const std::string java = run_command("command -v java | tr -d '\\n'");
  const std::string classes = jd + "/classes/core:" + jd + "/classes/rsa:" + jd + "/classes/android";
  // QZ_VOD_NODE_LOG=1 keeps the engines' log lines in the nodes' logs.
  const char* keep = std::getenv("QZ_VOD_NODE_LOG");
  // The variable is removed explicitly, since one inherited from the test's own environment would
  // still silence the engines.
  command = std::string(keep != nullptr && *keep == '1' ? "env -u QZ_LOG_QUIET " : "env QZ_LOG_QUIET=1 ") + std::string(QZ_SOURCE_DIR) + "/tests/java/run_jvm.sh " + java + " " + jd +
            " qz_jni_testhost " + classes + " '' vodnode -Dqel.out=" + out;
  for (const auto& p : props) command += " '-D" + p + "'";
  command += " > '" + out + ".log' 2>&1";
}

VodJvmNode::~VodJvmNode() { stop(); }

// `exec` is copied into the thread, which outlives this call. The thread also uses this object, so
// the node must stay in place until stop(), and `status` is settled only after that join.
void VodJvmNode::start(const std::function<bool(const std::string&)>& exec) {
  run = std::thread([this, exec] {
    if (exec)
      status = exec(command) ? 0 : 1;
    else
      status = std::system(command.c_str()) == 0 ? 0 : 1;
  });
}

void VodJvmNode::stop() {
  if (!run.joinable()) return;
  // Written before the join, which lasts until the JVM exits; without the file a viewer that waits
  // for it would block the test. The stream closes here, so the text is on disk by then.
  std::ofstream(out + ".stop") << "stop\n";
  run.join();
}

bool VodJvmNode::done() const { return access((out + ".done").c_str(), R_OK) == 0; }

std::string VodJvmNode::file(const std::string& ext) const {
  std::ifstream in(out + ext);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shell expands the variable, so QZ_VOD_NODE_TAIL=200 shows 200 lines and leaving it unset
// shows 30.
std::string VodJvmNode::logTail() const { return run_command("tail -${QZ_VOD_NODE_TAIL:-30} '" + out + ".log'"); }

std::string VodJvmNode::javaMissing() {
  if (run_command("command -v java").empty()) return "java is needed";
  if (access((java_dir() + "/libqz_jni_testhost.so").c_str(), R_OK) != 0) return "the JNI test host library is missing";
  return "";
}

}  // namespace qztest
