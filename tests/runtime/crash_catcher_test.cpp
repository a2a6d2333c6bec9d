// The crash catcher in forked children: a segmentation fault on an engine
// thread is reported (log lines, a backtrace whose first frame addr2line maps
// to the crashing function, one crash report to a remote-log receiver), then
// the previous handler runs; broken pipes are no crash.
#include "runtime/crash_catcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <qz_platform/log_capture.h>

#include "runtime/engine_version.h"
#include "runtime/qz_os.h"
#include "runtime/qz_system.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/sys_log_sync.h"

namespace {

int g_log_fd = -1;

// Log lines of the child, one per line on a pipe ("tag|text").
void pipe_sink(int, const char* tag, const char* text, void*) {
  std::string line = std::string(tag) + "|" + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  ssize_t n = write(g_log_fd, line.data(), line.size());
  (void)n;
}

__attribute__((noinline)) void qz_test_crash_here(volatile int* p) {
  *p = 1;  // the fault
  asm volatile("" ::: "memory");
}

// A page that faults on any access (a null pointer would be caught by UBSan first).
void* crashing_thread(void*) {
  register_thread_info(qz_thread_this(), "crasher");
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  qz_test_crash_here(static_cast<volatile int*>(page));
  return nullptr;
}

void old_handler(int, siginfo_t*, void*) {
  const char msg[] = "test|previous handler ran\n";
  ssize_t n = write(g_log_fd, msg, sizeof(msg) - 1);
  (void)n;
  _exit(42);
}

struct Child {
  int status = 0;
  std::vector<std::string> lines;
  std::vector<std::string> datagrams;
};

// Forks `body` with its log lines on a pipe and a UDP receiver standing in
// for the remote-log server.
Child run_child(void (*body)(uint16_t log_port)) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_log_fd = fds[1];
    qz_platform_set_log_sink(pipe_sink, nullptr);
    body(port);
    _exit(0);
  }
  close(fds[1]);
  Child c;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) all.append(buf, n);
  close(fds[0]);
  waitpid(pid, &c.status, 0);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) c.lines.push_back(line);
  pollfd p{udp, POLLIN, 0};
  while (poll(&p, 1, 500) > 0) {
    n = recv(udp, buf, sizeof(buf), 0);
    if (n <= 0) break;
    c.datagrams.emplace_back(buf, n);
  }
  close(udp);
  return c;
}

void start_log_sender(uint16_t port) {
  zik_set_work_mod(1);  // remote-log datagrams exist only in a work mode
  std::string server = "2:127.0.0.1:" + std::to_string(port);
  set_syslog_addr_param(server.c_str());
  qz_singleton<CSysLogSync>::instance()->start_work(31000);
}

void crash_on_engine_thread(uint16_t port, bool with_previous) {
  start_log_sender(port);
  // Whatever the sanitizers installed is not the host's handler.
  signal(SIGSEGV, SIG_DFL);
  if (with_previous) {
    struct sigaction act;
    std::memset(&act, 0, sizeof(act));
    act.sa_sigaction = old_handler;
    act.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &act, nullptr);
  }
  engine_register_catch_crash_android();
  qz_thread_t t = qz_thread_create(crashing_thread, nullptr);
  qz_thread_join(t);
}

std::string own_binary() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  path[n > 0 ? n : 0] = 0;
  return path;
}

std::string addr2line(const std::string& offset) {
  std::string cmd = "addr2line -f -e " + own_binary() + " " + offset;
  FILE* f = popen(cmd.c_str(), "r");
  char line[1024] = {0};
  if (f) {
    if (!fgets(line, sizeof(line), f)) line[0] = 0;
    pclose(f);
  }
  return line;
}

bool has_line(const Child& c, const std::string& needle) {
  for (const auto& l : c.lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

TEST(CrashCatcher, SegfaultOnAnEngineThreadIsReportedThenThePreviousHandlerRuns) {
  Child c = run_child([](uint16_t port) { crash_on_engine_thread(port, true); });
  ASSERT_TRUE(WIFEXITED(c.status)) << "child status " << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 42);  // the host's handler had the last word
  EXPECT_TRUE(has_line(c, "EngineJni|reg signal: 11,SIGSEGV ok"));
  EXPECT_FALSE(has_line(c, "SIGPIPE"));
  EXPECT_TRUE(has_line(c, "EngineJni|call the function of old-crash!11"));
  EXPECT_TRUE(has_line(c, "test|previous handler ran"));

  std::string begin, report;
  std::vector<std::string> frames;
  for (const auto& l : c.lines) {
    if (l.find("begin to print crash stack,sig:11,frame[") != std::string::npos) begin = l;
    if (l.rfind("EngineJni|, #", 0) == 0) frames.push_back(l);
    if (l.find("^^^^ engine-catch-crash--->sig:11,") != std::string::npos) report = l;
  }
  ASSERT_FALSE(begin.empty());
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 30u);
  const std::string lead = "EngineJni|, #00:  ";
  ASSERT_EQ(frames[0].compare(0, lead.size(), lead), 0) << frames[0];
  std::string offset = frames[0].substr(lead.size());
  offset = offset.substr(0, offset.find(' '));
  ASSERT_EQ(offset.compare(0, 2, "0x"), 0) << frames[0];
  EXPECT_NE(addr2line(offset).find("qz_test_crash_here"), std::string::npos) << report;
  EXPECT_NE(report.find("VER-2.8T14, #00:  " + offset), std::string::npos) << report;

  // One report reaches the log server (sent as two identical datagrams at once).
  ASSERT_FALSE(c.datagrams.empty());
  for (const auto& d : c.datagrams)
    EXPECT_NE(d.find("engine-catch-crash--->sig:11"), std::string::npos);
  EXPECT_LE(c.datagrams.size(), 2u);
}

char g_work[64];

TEST(CrashCatcher, WithoutAPreviousHandlerTheProcessDiesOfTheSignalAndLeavesItsRecord) {
  std::strcpy(g_work, "/tmp/qz_crash_XXXXXX");
  ASSERT_NE(mkdtemp(g_work), nullptr);
  Child c = run_child([](uint16_t port) {
    qz_system_init(g_work, nullptr, nullptr);  // the work path the record goes to
    crash_on_engine_thread(port, false);
  });
  ASSERT_TRUE(WIFSIGNALED(c.status)) << "child status " << c.status;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  EXPECT_TRUE(has_line(c, "begin to print crash stack,sig:11"));
  EXPECT_FALSE(has_line(c, "call the function of old-crash"));

  // The record the next start reads, decoded by Python from the file's layout.
  std::string cmd = std::string("python3 -c \"import struct,sys,time; a,t,r,n=struct.unpack('<QIi16s', "
                                "open(sys.argv[1],'rb').read()); "
                                "print(a!=0, abs(t-time.time())<60, 0<=r<60, n.rstrip(b'\\\\0').decode())\" ") +
                    g_work + "/crash_time.log";
  FILE* f = popen(cmd.c_str(), "r");
  char line[256] = {0};
  ASSERT_NE(f, nullptr);
  if (!fgets(line, sizeof(line), f)) line[0] = 0;
  pclose(f);
  EXPECT_STREQ(line, "True True True crasher\n");
  std::system((std::string("rm -rf ") + g_work).c_str());
}

TEST(CrashCatcher, BrokenPipesAreNoCrash) {
  Child c = run_child([](uint16_t port) {
    start_log_sender(port);
    engine_register_catch_crash_android();
    for (int round = 0; round < 2; ++round) {
      if (round == 1) signal(SIGPIPE, SIG_IGN);  // as a Java runtime sets it
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      close(sv[1]);
      for (int i = 0; i < 3; ++i) {
        if (round == 0)
          qz_sock_send(sv[0], "x", 1);
        else if (write(sv[0], "x", 1) >= 0)
          _exit(3);
      }
      close(sv[0]);
    }
    const char msg[] = "test|still running\n";
    ssize_t n = write(g_log_fd, msg, sizeof(msg) - 1);
    (void)n;
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << "child status " << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_TRUE(has_line(c, "test|still running"));
  EXPECT_FALSE(has_line(c, "begin to print crash stack"));
  EXPECT_TRUE(c.datagrams.empty());
}

TEST(CrashCatcher, BacktraceKeepsDistinctFramesUpToThirty) {
  BacktraceState s;
  BacktraceState_Init(&s, nullptr);
  EXPECT_EQ(s.skip, 3u);
  EXPECT_EQ(BacktraceState_AddAddress(&s, 0), 1);  // the first frame is always kept
  EXPECT_EQ(BacktraceState_AddAddress(&s, 0), 1);  // a null pc later is not
  EXPECT_EQ(BacktraceState_AddAddress(&s, 0x10), 1);
  EXPECT_EQ(BacktraceState_AddAddress(&s, 0x10), 1);  // a repeat is listed once
  EXPECT_EQ(s.count, 2u);
  int accepted = 1;
  for (uintptr_t pc = 0x20; accepted; pc += 0x10) accepted = BacktraceState_AddAddress(&s, pc);
  EXPECT_EQ(s.count, 30u);
  EXPECT_EQ(BacktraceState_AddAddress(&s, 0x9999), 0);
  EXPECT_EQ(s.count, 30u);
}

TEST(CrashCatcher, ReportIsCutAtItsBufferAndStaysTerminated) {
  BacktraceState s;
  BacktraceState_Init(&s, nullptr);
  // Frames inside a shared library's exported function carry its demangled
  // name, so thirty of them outgrow the 1,024-byte report.
  auto pc = reinterpret_cast<uintptr_t>(&std::__throw_length_error);
  for (int i = 0; i < 30; ++i) BacktraceState_AddAddress(&s, pc + i);
  char report[kCrashReportSize + 16];
  std::memset(report, 'Z', sizeof(report));
  size_t length = PrintBacktrace(&s, SIGSEGV, report);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, kCrashReportSize);
  EXPECT_EQ(report[length], 0);
  EXPECT_EQ(std::strlen(report), length);
  EXPECT_EQ(report[kCrashReportSize], 'Z');  // nothing written past the buffer
  BacktraceState empty;
  BacktraceState_Init(&empty, nullptr);
  EXPECT_EQ(PrintBacktrace(&empty, SIGSEGV, report), 0u);
}

}  // namespace
