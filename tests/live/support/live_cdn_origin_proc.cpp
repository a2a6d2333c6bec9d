/*
 * Runs a Python origin script as a child process and talks to it over two pipes. The constructor
 * blocks until the script's first line, whose words give the folder, the index URL, the access log
 * and the port. The port stays 0 unless that line was good, so it doubles as the sign of a
 * successful start. Commands go over the same pipes, one line each way, while requests and the
 * index text are read from files.
 */
#include "tests/live/support/live_cdn_origin_proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qztest {

namespace {

// The leading space keeps a key from matching the tail of a longer one. In "ready port=80 root=R"
// the key port is found at 5, so its value starts at 5 + 4 + 2 = 11 and ends before the next
// space. For the last word, find gives npos and substr takes the rest of the line.
std::string word_after(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Reading byte by byte leaves what follows the newline in the pipe for the next call. A closed
// pipe or an error ends the line too, so an empty result can mean that the child has gone.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

// Nine characters are the least that leave room for a digit, as in name_7.ts; a path ending in
// /name_12.ts gives 12.
uint32_t OriginRequest::segment() const {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.compare(0, 5, "name_") != 0 || name.size() < 9 || name.compare(name.size() - 3, 3, ".ts") != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(name.c_str() + 5, nullptr, 10));
}

LiveCdnOriginProc::LiveCdnOriginProc(const std::vector<std::string>& args, const std::string& script) {
  std::vector<std::string> argv = {"python3", std::string(QZ_SOURCE_DIR) + "/tests/origin/" + script, "--workdir",
                                   work_.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its copy of this write end, or its own input would stay open after the
    // parent closes in_.
    close(to_child[1]);
    close(from_child[0]);
    std::vector<char*> v;
    for (auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execvp("python3", v.data());
    // Unlike exit, _exit skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // Without its own copy of the write end, the parent sees the end of the pipe once the child's
  // side is closed, instead of waiting forever.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // "ready port=P root=R dir=D index=URL access=LOG pid=N" once the first index is out.
  const std::string line = read_line(out_);
  if (line.compare(0, 6, "ready ") != 0) {
    error_ = "the live CDN origin did not start (python3, ffmpeg and nginx are needed): " + line;
    return;
  }
  readyLine_ = line;
  dir_ = word_after(line, "dir");
  index_ = word_after(line, "index");
  access_ = word_after(line, "access");
  port_ = static_cast<uint16_t>(std::atoi(word_after(line, "port").c_str()));
}

LiveCdnOriginProc::~LiveCdnOriginProc() {
  if (in_ >= 0) close(in_);  // the end of its input stops it
  if (out_ >= 0) close(out_);
  if (pid_ <= 0) return;
  // The child has about 10 s to end: 1,000 rounds of 10 ms, with SIGTERM in round 500, about 5 s
  // in. SIGKILL follows the last round, and the final waitpid collects the child.
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    if (i == 500) kill(pid_, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// This blocks until the answer line comes, and answers are matched to commands by order alone, so
// one caller at a time may use it.
std::string LiveCdnOriginProc::command(const std::string& line) {
  if (in_ < 0 || port_ == 0) return "err not started";
  const std::string out = line + "\n";
  if (write(in_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "err write";
  return read_line(out_);
}

std::vector<OriginRequest> LiveCdnOriginProc::requests() const {
  std::vector<OriginRequest> out;
  std::ifstream in(access_);
  std::string line;
  // $msec $connection "$request" $status $body_bytes_sent
  while (std::getline(in, line)) {
    // The first and last quotes enclose the request; a line without two of them is skipped.
    const size_t q1 = line.find('"'), q2 = line.rfind('"');
    if (q1 == std::string::npos || q2 <= q1) continue;
    OriginRequest r;
    r.time = std::atof(line.c_str());
    std::istringstream req(line.substr(q1 + 1, q2 - q1 - 1));
    std::string target;
    req >> r.method >> target;
    const size_t q = target.find('?');
    // Without a query q is npos, and substr then returns the whole target.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    std::istringstream tail(line.substr(q2 + 1));
    tail >> r.status >> r.bytes;
    out.push_back(r);
  }
  return out;
}

std::string LiveCdnOriginProc::ready(const std::string& key) const { return word_after(readyLine_, key); }

std::string LiveCdnOriginProc::index_text() const {
  std::ifstream in(dir_ + "/chunks.m3u8");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qztest
