/*
 * Starts a Python origin program as a child and talks to it over two channels: a pipe that carries
 * its one ready line, and a TCP control connection for commands. The constructor forks, waits for
 * the ready line, connects, and sets port_ last, so ok() stays false if any step fails. What the
 * program did is learned from its log file, which is parsed afresh on each query. The destructor
 * asks it to quit and then escalates to signals.
 */
#include "tests/p2p/support/origin_proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qztest {

// A missing key reads as 0, the same as a logged 0; use get() to tell them apart.
uint64_t OriginLogEntry::num(const std::string& k) const {
  std::string v = get(k);
  return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
}

std::string OriginLogEntry::on_ip() const {
  std::string v = get("on");
  return v.substr(0, v.find(':'));
}

OriginProc::OriginProc(const std::string& script, const std::vector<std::string>& listen,
                       const std::vector<std::string>& args, const OriginPlace& place)
    : listen_(listen), log_(dir_.file("origin.log")) {
  std::string listenArg;
  for (const auto& a : listen) listenArg += (listenArg.empty() ? "" : ",") + a;
  std::vector<std::string> argv;
  if (!place.netns.empty()) argv = {"ip", "netns", "exec", place.netns};
  std::vector<std::string> own = {"python3", std::string(QZ_SOURCE_DIR) + "/tests/origin/" + script, "--listen",
                                  listenArg, "--log", log_, "--workdir", dir_.path()};
  argv.insert(argv.end(), own.begin(), own.end());
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies without its destructors (an abort, a sanitizer report, ctest's
    // kill on time-out) takes the program with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no signal would ever come;
    // a changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> v;
    for (auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  // With the parent's writing end closed, a child that dies early ends the read loop below instead
  // of hanging it.
  close(out[1]);
  // "ready port=P control=C ..." once every socket is bound and its files exist.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  unsigned port = 0, control = 0;
  // Both numbers are required. An exec that failed leaves the line empty and ends up here too.
  if (std::sscanf(line.c_str(), "ready port=%u control=%u", &port, &control) != 2) {
    error_ = script + " did not start (python3 and openssl are needed): " + line;
    return;
  }
  auto connectCtl = [&] {
    ctl_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(control));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(ctl_);
      ctl_ = -1;
    }
  };
  // Loopback is separate in each namespace, so the socket must be made inside the program's own.
  // If enter cannot switch and never runs the lambda, ctl_ stays -1 and is reported below.
  if (place.enter)
    place.enter(connectCtl);
  else
    connectCtl();
  if (ctl_ < 0) {
    error_ = "control channel refused";
    return;
  }
  port_ = static_cast<uint16_t>(port);
}

OriginProc::~OriginProc() {
  if (ctl_ >= 0) {
    if (port_) command("quit");
    close(ctl_);
  }
  if (pid_ <= 0) return;
  // Up to 300 polls of 10 ms: about one second to quit by itself, SIGTERM at poll 100, and SIGKILL
  // after about three seconds. Each path waits for the child, so no zombie is left.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    if (i == 100) kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string OriginProc::addr(size_t i) const { return listen_.at(i) + ":" + std::to_string(port_); }

std::string OriginProc::command(const std::string& line) {
  if (ctl_ < 0) return "err not started";
  std::string out = line + "\n";
  // MSG_NOSIGNAL turns a program that has gone into an "err send" answer, where SIGPIPE would kill
  // the test.
  if (send(ctl_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "err send";
  std::string answer;
  // Blocks until a newline or the end of the connection, so a program that closes without
  // answering gives an empty string. Answers carry no id, so commands must be sent one at a time.
  char c;
  while (recv(ctl_, &c, 1, 0) == 1 && c != '\n') answer += c;
  return answer;
}

std::vector<OriginLogEntry> OriginProc::log() const { return read_log(log_); }

std::vector<OriginLogEntry> OriginProc::read_log(const std::string& path) {
  std::vector<OriginLogEntry> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    OriginLogEntry e;
    words >> e.dir;
    std::string w;
    while (words >> w) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) e.f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(e);
  }
  return out;
}

std::vector<OriginLogEntry> OriginProc::entries(const std::string& dir, uint32_t type) const {
  return select(log(), dir, type);
}

std::vector<OriginLogEntry> OriginProc::select(const std::vector<OriginLogEntry>& all, const std::string& dir,
                                               uint32_t type) {
  std::vector<OriginLogEntry> out;
  for (auto& e : all) {
    // Entries without a type field count as type 0, so only the wildcard finds them.
    if (e.dir == dir && (type == 0 || e.type() == type)) out.push_back(e);
  }
  return out;
}

bool OriginProc::wait_for(const std::string& dir, uint32_t type, size_t count, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The log is read before the clock is checked, so even a zero limit gets one look, and a count
  // of 0 succeeds at once.
  while (entries(dir, type).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qztest
