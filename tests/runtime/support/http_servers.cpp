/*
 * Starts real servers as child processes and stops them when their objects go away. Each
 * constructor forks, executes the server and sets the port only once the server has shown it is
 * up, so a zero port means failure. Each destructor ends and reaps its child through one shared
 * helper. The checksum functions run a shell tool and cut the digest from its output.
 */
#include "tests/runtime/support/http_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qztest {

namespace {

void stop_child(pid_t& pid) {
  // Zero means never started and -1 a failed fork; passed to kill, they would signal the caller's
  // process group or every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Allows about 2 seconds (200 polls of 10 ms) for a normal exit before SIGKILL. Reaping with
  // waitpid leaves no zombie.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

ScriptServer::ScriptServer(const std::string& script, const std::string& dir) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    // Reached only if python3 cannot be executed; _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, the read loop below would never see end of file from a
  // child that died early.
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  // Keeps programs executed later from inheriting the write end, which would hold the script's
  // standard input open after the destructor closes it.
  fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
  // "PORT <n>\n" once the files are written and the socket listens.
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  unsigned port = 0;
  // "PORT 40123" sets port_ to 40123; an empty or different line leaves it 0.
  if (std::sscanf(line.c_str(), "PORT %u", &port) == 1) port_ = static_cast<uint16_t>(port);
}

ScriptServer::~ScriptServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stop_child(pid_);
}

std::string ScriptServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

NginxServer::NginxServer(const std::string& work_dir, const std::string& root, const std::string& extra,
                         uint16_t port)
    : dir_(work_dir) {
  if (port == 0) port = free_port();
  const std::string conf = dir_ + "/nginx.conf";
  {
    std::ofstream f(conf);
    // With no daemon and no master process, nginx stays in the forked process, so pid_ is the one
    // to signal and reap.
    f << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
      << "events { worker_connections 128; }\n"
      << "http {\n"
      << "  log_format conn '$connection $connection_requests \"$request\" $status $body_bytes_sent $msec $server_port $host';\n"
      << "  access_log " << dir_ << "/access.log conn;\n"
      << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/scgi;\n"
      << "  types { text/plain txt; application/octet-stream bin; }\n"
      << "  sendfile on;\n  keepalive_timeout 60;\n  keepalive_requests 1000;\n"
      << "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 100;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n" << extra << "  }\n"
      << "}\n";
  }
  pid_ = fork();
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    const std::string err = dir_ + "/error.log";
    execlp("nginx", "nginx", "-e", err.c_str(), "-p", dir_.c_str(), "-c", conf.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // On a timeout port_ stays 0, yet pid_ is kept so the destructor still stops the child.
  if (wait_listening(port, 5000)) port_ = port;
}

NginxServer::~NginxServer() { stop_child(pid_); }

std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::access_log() const { return read_text(dir_ + "/access.log"); }

// Collects the first field of each log line in a set: lines starting with 7, 7 and 9 give 2.
int NginxServer::connections() const {
  std::istringstream in(access_log());
  std::set<std::string> ids;
  std::string line;
  while (std::getline(in, line)) ids.insert(line.substr(0, line.find(' ')));
  return static_cast<int>(ids.size());
}

std::string sha256_file(const std::string& path) {
  const std::string out = run_capture("sha256sum '" + path + "'");
  // The tool prints the digest, blanks, then the path; without output the result is empty.
  return out.substr(0, out.find(' '));
}

std::string sha256_bytes(const std::string& data) {
  char tmpl[] = "/tmp/qz_sha_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  size_t at = 0;
  // One write may take fewer bytes than asked, so the loop resumes after those taken.
  while (at < data.size()) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
  const std::string sum = sha256_file(tmpl);
  unlink(tmpl);
  return sum;
}

}  // namespace qztest
