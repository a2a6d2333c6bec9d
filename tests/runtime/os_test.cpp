/*
 * Runs the file, directory, socket and name wrappers against the real system, with temporary
 * directories, loopback sockets and the ip command as references. File and directory tests build
 * their own tree in a TempDir and check it through the wrappers or with a direct stat. Most socket
 * tests start from the fixture's connected pair, which the test itself has to close. A LogCapture
 * must exist before the call whose message it checks. Byte order differs by call: bind, connect,
 * sendto and recvfrom use network order, while accept and the name lookup report host order.
 */
#include "runtime/qz_os.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::TempDir;

void write_file(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
  // file.
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

TEST(OsFile, OpenWriteReadSeekClose) {
  TempDir dir;
  std::string p = dir.file("a.bin");
  FILE* f = qz_file_open(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The result of a write is in bytes, 2 * 4 = 8, whereas the read further down reports whole
  // items.
  EXPECT_EQ(qz_file_write("abcdefgh", 2, 4, f), 8);
  EXPECT_EQ(qz_file_tell(f), 8);
  EXPECT_EQ(qz_file_close(f), 0);
  // Closing also sets the caller's pointer to null, which is why a second close of the same
  // variable has nothing to do and still returns 0.
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(qz_file_close(f), 0);  // nothing left to close
  EXPECT_EQ(f, nullptr);

  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);  // written and flushed

  f = qz_file_open(p.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qz_file_seek(f, 2, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(qz_file_read(buf, 3, 2, f), 2);  // two whole items of 3
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
  // The read before took exactly the last 6 bytes, which does not yet set the end mark; it takes
  // this read past the end to set it.
  EXPECT_EQ(qz_file_read(buf, 1, 1, f), 0);
  EXPECT_NE(qz_file_eof(f), 0);
  qz_file_close(f);

  FILE* none = nullptr;
  EXPECT_EQ(qz_file_seek(none, 0, SEEK_SET), -1);
  EXPECT_EQ(qz_file_tell(none), -1);
  EXPECT_EQ(qz_file_flush(none), -1);
  // The -1 for a null stream is not zero, so a caller that tests the result as a yes or no takes a
  // null stream for one at its end.
  EXPECT_EQ(qz_file_eof(none), -1);
  EXPECT_EQ(qz_file_read(buf, 1, 1, none), -1);
  EXPECT_EQ(qz_file_write(buf, 1, 1, none), -1);
  EXPECT_EQ(qz_file_open(dir.file("missing/x").c_str(), "rb"), nullptr);
}

TEST(OsFile, ExistAttribeRemove) {
  TempDir dir;
  std::string p = dir.file("f.txt");
  write_file(p, std::string(1234, 'x'));
  EXPECT_EQ(qz_file_exist(p.c_str()), 1);
  int64_t mtime = 0;
  EXPECT_EQ(qz_file_attribe(p.c_str(), &mtime), 1234);
  struct stat st;
  stat(p.c_str(), &st);
  EXPECT_EQ(mtime, static_cast<int64_t>(st.st_mtime));
  EXPECT_EQ(qz_file_attribe(p.c_str(), nullptr), 1234);
  EXPECT_EQ(qz_file_remove(p.c_str()), 0);
  EXPECT_EQ(qz_file_exist(p.c_str()), 0);
  EXPECT_EQ(qz_file_attribe(p.c_str(), &mtime), -1);
}

TEST(OsFile, LoadHonoursLimitAndLength) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>('A' + i % 26);
  std::string p = dir.file("load.txt");
  write_file(p, data);
  // A limit or length of 0 sets no bound; otherwise the smallest of file size, limit and length
  // decides. So {10, 4} and {4, 10} both load 4 bytes, and {500, 0} stops at the 100 the file has.
  struct Case {
    uint32_t limit;
    uint32_t length_in;  // 0: a length variable holding 0; ~0u: no variable
    uint32_t want;
  } cases[] = {{0, ~0u, 100}, {0, 0, 100}, {10, 0, 10}, {0, 4, 4}, {10, 4, 4}, {4, 10, 4}, {500, 0, 100}};
  for (const Case& c : cases) {
    uint32_t len = c.length_in;
    char* buf = qz_file_load(p.c_str(), c.length_in == ~0u ? nullptr : &len, c.limit);
    ASSERT_NE(buf, nullptr);
    // The file holds no NUL, so strlen finds the right count because the loader puts a NUL after
    // the data, also when it cuts the file short.
    EXPECT_EQ(std::strlen(buf), c.want) << c.limit << "/" << c.length_in;
    EXPECT_EQ(std::string(buf, c.want), data.substr(0, c.want));
    if (c.length_in != ~0u) {
      EXPECT_EQ(len, c.want);
    }
    // The loaded buffer belongs to the caller and goes back through free_ex.
    free_ex(buf);
  }
  write_file(dir.file("empty"), "");
  // An empty file gives null just like a missing one, so the result alone does not tell them
  // apart.
  EXPECT_EQ(qz_file_load(dir.file("empty").c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(qz_file_load(dir.file("missing").c_str(), nullptr, 0), nullptr);
}

TEST(OsDir, CreateListAndRemoveFilesOnly) {
  TempDir dir;
  std::string d = dir.file("cache");
  EXPECT_EQ(qz_dir_create(d.c_str()), 1);
  EXPECT_EQ(qz_dir_create(d.c_str()), 1);  // already there
  write_file(d + "/one", "1");
  write_file(d + "/two", "22");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  write_file(d + "/sub/keep", "k");
  // The link points at a directory with a file in it: if the removal followed links, sub/keep
  // would be lost.
  ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/link").c_str()), 0);
  write_file(dir.file("plain"), "p");
  EXPECT_EQ(qz_dir_create(dir.file("plain").c_str()), 0);  // a file is no directory
  EXPECT_EQ(qz_dir_create(dir.file("no/such/parent").c_str()), 0);

  std::set<std::string> names, dirs;
  qz_find_entry e;
  qz_find_t l = qz_file_find_first(d.c_str(), e, 1);
  ASSERT_NE(l, nullptr);
  // find_first has already filled the entry, so the body runs before the first find_next; a plain
  // while loop would lose one name.
  do {
    names.insert(qz_file_find_get_name(e));
    if (qz_file_find_is_dir(e)) dirs.insert(qz_file_find_get_name(e));
  } while (qz_file_find_next(l, e));
  EXPECT_EQ(qz_file_find_next(l, e), 0);
  EXPECT_EQ(qz_file_find_close(l), 0);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two", "sub", "link"}));
  EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "sub"}));  // the link is not followed
  EXPECT_EQ(qz_file_find_first(dir.file("plain").c_str(), e, 1), nullptr);
  EXPECT_EQ(qz_file_find_first(dir.file("missing").c_str(), e, 0), nullptr);
  qz_find_t none = nullptr;
  EXPECT_EQ(qz_file_find_next(none, e), 0);

  // The path is given with its closing slash. With 0 as the second argument the directory itself
  // stays, while the long-name test passes 1 and rmdir is tried as well.
  EXPECT_EQ(qz_dir_remove((d + "/").c_str(), 0), 0);
  EXPECT_EQ(qz_file_exist((d + "/one").c_str()), 0);
  EXPECT_EQ(qz_file_exist((d + "/two").c_str()), 0);
  EXPECT_EQ(qz_file_exist((d + "/link").c_str()), 0);
  EXPECT_EQ(qz_file_exist((d + "/sub/keep").c_str()), 1);  // subdirectories stay whole
  EXPECT_EQ(qz_file_exist(d.c_str()), 1);
}

TEST(OsDir, RemoveSkipsNamesThatDoNotFitInsteadOfCuttingThem) {
  TempDir dir;
  std::string d = dir.file("deep");
  while (d.size() < 200) d += "/dddddddddddddddddddd";
  // The shell's mkdir -p is needed because qz_dir_create does not make missing parents.
  ASSERT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0);
  // From a start below 200, d ends at 200 to 220 bytes, so this name has 70 to 90 and stays within
  // the usual 255-byte limit for one name; just the joined path is too long.
  std::string longname(290 - d.size(), 'n');  // joined path of 291 bytes
  write_file(d + "/" + longname, "x");
  // The 256-byte cut of the long name: a file that must survive.
  std::string cut = (d + "/" + longname).substr(0, 255);
  write_file(cut, "victim");
  EXPECT_EQ(qz_dir_remove((d + "/").c_str(), 1), -1);
  EXPECT_EQ(qz_file_exist((d + "/" + longname).c_str()), 1);
  EXPECT_EQ(qz_file_exist(cut.c_str()), 0);  // its own name fits, so it went
  EXPECT_EQ(qz_file_exist(d.c_str()), 1);    // not empty: rmdir failed
}

class OsSock : public ::testing::Test {
 protected:
  // The signal's action belongs to the whole process, so it is set again before each test; if
  // SIGPIPE were ignored, the closed-peer test would pass without proving anything.
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }  // a raised SIGPIPE would kill the test

  // A connected TCP pair on loopback: {client, accepted}.
  std::pair<int, int> tcp_pair() {
    int ls = qz_sock_socket(false);
    int one = 1;
    qz_sock_setopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, and getsockname below finds out which one, so
    // parallel runs do not collide.
    EXPECT_EQ(qz_sock_bind(ls, 0, htonl(INADDR_LOOPBACK)), 0);
    EXPECT_EQ(qz_sock_listen(ls, 4), 0);
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    int c = qz_sock_socket(false);
    qz_sock_set_block(c, false);
    qz_sock_addr to{2, sa.sin_port, htonl(INADDR_LOOPBACK)};
    int rc = qz_sock_connect(c, &to);
    // The client does not block, so connect may be finished (0) or still under way (1);
    // check_connect then waits for the outcome in both cases.
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    EXPECT_EQ(qz_sock_check_connect(c, 2000), 1);
    qz_sock_addr peer{};
    // The kernel completes the handshake from the listen queue, so the client can be connected
    // before accept is called.
    int a = qz_sock_accept(ls, peer);
    EXPECT_GT(a, 0);
    EXPECT_EQ(peer.ip, INADDR_LOOPBACK);  // host order
    sockaddr_in mine;
    len = sizeof mine;
    getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(peer.port, ntohs(mine.sin_port));
    // Closing the listener does not touch the accepted connection; both returned descriptors now
    // belong to the test.
    qz_sock_close(ls);
    return {c, a};
  }
};

TEST_F(OsSock, NeverHandsOutDescriptorZero) {
  int saved = dup(0);
  // A new descriptor gets the lowest free number, so with 0 closed the next socket would be 0. The
  // copy in saved puts standard input back at the end for the tests that follow.
  close(0);
  qztest::LogCapture cap;
  int fd = qz_sock_socket(true);
  EXPECT_GT(fd, 0);
  EXPECT_TRUE(cap.contains("sock return 0"));
  EXPECT_EQ(fcntl(0, F_GETFD), -1);  // descriptor 0 was not left open
  qz_sock_close(fd);
  dup2(saved, 0);
  close(saved);
}

TEST_F(OsSock, TcpRecvSendAndPeerClose) {
  auto [c, a] = tcp_pair();
  // Without this the first recv would wait for data that has not been sent. Blocking is turned on
  // again below so that the next recv waits for the five bytes to arrive.
  qz_sock_set_block(a, false);
  char buf[64];
  EXPECT_EQ(qz_sock_recv(a, buf, sizeof buf), 0);  // nothing there yet
  EXPECT_EQ(qz_sock_send(c, "hello", 5), 5);
  qz_sock_set_block(a, true);
  EXPECT_EQ(qz_sock_recv(a, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  qz_sock_close(c);
  // The wrapper returns -1 for a closed peer and 0 for nothing there yet, unlike plain recv, where
  // 0 means closed.
  EXPECT_EQ(qz_sock_recv(a, buf, sizeof buf), -1);  // the peer closed
  qz_sock_close(a);
}

TEST_F(OsSock, SendToAClosedPeerRaisesNoSigpipe) {
  auto [c, a] = tcp_pair();
  qz_sock_close(a);
  qztest::LogCapture cap;
  std::vector<char> data(65536, 'x');
  int rc = 0;
  // The first send can still succeed, as the kernel takes the data before it learns that the peer
  // is gone; repeating it brings the error out.
  for (int i = 0; i < 50 && rc >= 0; ++i) rc = qz_sock_send(c, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(rc, -1);  // still alive: the broken pipe came back as an error
  EXPECT_TRUE(cap.contains("sock send:" + std::to_string(c) + ",err:"));
  qz_sock_close(c);
}

TEST_F(OsSock, SendStopsWhenTheSocketWouldBlock) {
  auto [c, a] = tcp_pair();
  qz_sock_set_block(c, false);
  // Nobody reads the other end, and 64 MiB is meant to be far more than both socket buffers take,
  // so the send has to stop part of the way.
  std::vector<char> data(64 * 1024 * 1024, 'y');
  int rc = qz_sock_send(c, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_GT(rc, 0);
  EXPECT_LT(static_cast<size_t>(rc), data.size());  // only what fitted went out
  char sink[4096];
  qz_sock_set_block(a, false);
  EXPECT_EQ(qz_sock_clear_recv_buffer(a, sink, sizeof sink), 0);
  qz_sock_close(c);
  qz_sock_close(a);
}

TEST_F(OsSock, ConnectToAClosedPortFails) {
  int probe = qz_sock_socket(false);
  qz_sock_bind(probe, 0, htonl(INADDR_LOOPBACK));
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  qz_sock_close(probe);  // the port is now closed
  int c = qz_sock_socket(false);
  qz_sock_set_block(c, false);
  qz_sock_addr to{2, sa.sin_port, htonl(INADDR_LOOPBACK)};
  int rc = qz_sock_connect(c, &to);
  // The refusal can show in connect itself or only after waiting, and both ways must end in -1.
  if (rc == 1) rc = qz_sock_check_connect(c, 2000);
  EXPECT_EQ(rc, -1);
  int err = 0;
  qz_sock_checkerror(c, &err);
  qz_sock_close(c);
}

TEST_F(OsSock, UdpDatagramsCarryNetworkOrderAddresses) {
  int r = qz_sock_socket(true);
  int s = qz_sock_socket(true);
  ASSERT_EQ(qz_sock_bind(r, 0, htonl(INADDR_LOOPBACK)), 0);
  // The sender is bound too, so that its port is known and can be compared with the one recvfrom
  // reports.
  ASSERT_EQ(qz_sock_bind(s, 0, htonl(INADDR_LOOPBACK)), 0);
  sockaddr_in ra, sa;
  socklen_t len = sizeof ra;
  getsockname(r, reinterpret_cast<sockaddr*>(&ra), &len);
  len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  qz_sock_addr to{2, ra.sin_port, htonl(INADDR_LOOPBACK)};
  EXPECT_EQ(qz_sock_sendto(s, "dgram", 5, &to), 5);
  fd_set rd;
  FD_ZERO(&rd);
  // FD_SET with a descriptor of FD_SETSIZE or more writes outside the set, so this check has to
  // come first.
  ASSERT_TRUE(qz_sock_fits_select(r));
  FD_SET(r, &rd);
  qz_time_val tv{2, 500};
  EXPECT_EQ(qz_sock_select(r + 1, &rd, nullptr, nullptr, &tv), 1);
  char buf[16];
  qz_sock_addr from{};
  EXPECT_EQ(qz_sock_recvfrom(r, buf, sizeof buf, from), 5);
  EXPECT_EQ(std::string(buf, 5), "dgram");
  EXPECT_EQ(from.port, sa.sin_port);
  EXPECT_EQ(from.ip, htonl(INADDR_LOOPBACK));
  struct pollfd p{r, POLLIN, 0};
  // The one datagram has been read, so a poll that does not wait finds nothing.
  EXPECT_EQ(qz_sock_poll(&p, 1, 0), 0);
  EXPECT_FALSE(qz_sock_fits_select(FD_SETSIZE));
  EXPECT_FALSE(qz_sock_fits_select(-1));
  qz_sock_close(r);
  qz_sock_close(s);
}

TEST_F(OsSock, OptionsAndKeepAlive) {
  int t = qz_sock_socket(false);
  EXPECT_EQ(qz_sock_set_keepalive(t, 30, 5, 3), 0);
  int on = 0;
  socklen_t len = sizeof on;
  EXPECT_EQ(qz_sock_getopt(t, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(qz_sock_set_recv_size(t, 65536), 0);
  EXPECT_EQ(set_socketblock(t, false), 0);
  EXPECT_NE(fcntl(t, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(qz_sock_set_block(t, true), 0);
  EXPECT_EQ(fcntl(t, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(qz_sock_checkerror(t, nullptr), 0);
  qz_sock_close(t);
  qztest::LogCapture cap;
  EXPECT_EQ(qz_sock_set_recv_size(t, 1), -4);  // closed descriptor
  EXPECT_TRUE(cap.contains("CCommBase failed to set RCVBUF!(1)"));
  // The return value is 0 although the descriptor is closed, so the log line is the one sign of
  // failure here; errno 9 is EBADF.
  EXPECT_EQ(set_socketblock(t, true), 0);
  EXPECT_TRUE(cap.contains("ioctl fail, errno: 9!"));
}

TEST(OsNames, ResolveAddressTextsAndCompare) {
  qz_sock_addr a{2, 8080, 0};
  EXPECT_EQ(qz_domain_to_ip("localhost", a), 1);
  EXPECT_EQ(a.ip, 0x7f000001u);
  EXPECT_EQ(a.port, 8080);
  EXPECT_EQ(qz_domain_to_ip("10.1.2.3", a), 1);
  EXPECT_EQ(a.ip, 0x0a010203u);
  EXPECT_EQ(qz_domain_to_ip("", a), 0);
  EXPECT_EQ(qz_domain_to_ip("no-such-host.invalid", a), 0);
  EXPECT_STREQ(addr_to_str(&a), "10.1.2.3:8080");
  qz_sock_addr b{0, 8080, 0x0a010203u};
  EXPECT_TRUE(isSameSockAddr(&a, &b));  // the family is never compared
  b.port = 8081;
  EXPECT_FALSE(isSameSockAddr(&a, &b));
  EXPECT_TRUE(isSameSockAddr(&a, &a));
  EXPECT_FALSE(isValidAddr(reinterpret_cast<void*>(4096)));
  EXPECT_TRUE(isValidAddr(&a));
  EXPECT_EQ(qz_os_init(), 0);
  // The text is split at its first equals sign, so the value may contain another one.
  EXPECT_EQ(qz_set_env("QZ_OS_TEST=on=1"), 0);
  EXPECT_STREQ(qz_get_env("QZ_OS_TEST"), "on=1");
  EXPECT_EQ(qz_set_env("novalue"), -1);
}

TEST(OsNames, LocalAddressesMatchTheIpTool) {
  FILE* p = popen("ip -4 -o addr show 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::vector<uint32_t> want;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char* inet = std::strstr(line, " inet ");
    if (inet == nullptr) continue;
    unsigned a, b, c, d;
    if (std::sscanf(inet, " inet %u.%u.%u.%u", &a, &b, &c, &d) != 4) continue;
    uint32_t ip = (a << 24) | (b << 16) | (c << 8) | d;
    if (ip != 0x7f000001u) want.push_back(ip);
  }
  ASSERT_EQ(pclose(p), 0) << "the ip command (iproute2) is missing or failed";
  uint32_t got[64];
  int n = get_local_ipList(got, 64);
  std::vector<uint32_t> have(got, got + n);
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);
  // A maximum of 1 can cut the list short only when there is more than one address.
  if (n > 1) {
    EXPECT_EQ(get_local_ipList(got, 1), 1);  // stops at the maximum
  }
}

}  // namespace
