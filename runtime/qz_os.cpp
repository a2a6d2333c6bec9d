/*
 * Wraps stdio, directory, socket and resolver calls behind plain integer results, mostly turning a
 * null handle or path into an error value. The meaning of 0 varies: success for many calls,
 * failure for qz_dir_create, qz_sock_accept and qz_domain_to_ip, and "nothing yet" for
 * qz_sock_recv and qz_sock_check_connect. A non-blocking connection goes through qz_sock_socket,
 * qz_sock_set_block and qz_sock_connect, then qz_sock_check_connect until it is ready. Directory
 * walks start with qz_file_find_first, which already delivers an entry, and end with
 * qz_file_find_close.
 */
#include "runtime/qz_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"

namespace {

// Counts the closing NUL, so the longest joined path has 255 characters.
constexpr size_t kJoinedPathSize = 256;

// Port and address are copied without conversion, so both must already be in network order.
sockaddr_in to_sockaddr(const qz_sock_addr* a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = a->port;
  sa.sin_addr.s_addr = a->ip;
  return sa;
}

// Moves a descriptor off 0, which the engine reads as "no socket".
int off_zero(int fd) {
  if (fd != 0) return fd;
  // Takes the lowest free descriptor from 1 up, and must come before the close, since it
  // duplicates 0. If it fails, 0 is closed all the same and the caller gets -1.
  int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
  close(0);
  return moved;
}

}  // namespace

FILE* qz_file_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(path, mode);
}

int qz_file_close(FILE*& file) {
  if (file == nullptr) return 0;
  int rc = std::fclose(file);
  // fclose ends the stream even when it reports an error, so the handle is cleared either way and
  // a second close returns 0.
  file = nullptr;
  return rc;
}

int qz_file_remove(const char* path) { return path != nullptr ? std::remove(path) : -1; }

int qz_file_exist(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

int qz_file_seek(FILE*& file, int64_t offset, int whence) {
  if (file == nullptr) return -1;
  return fseeko(file, static_cast<off_t>(offset), whence);
}

int64_t qz_file_tell(FILE*& file) {
  if (file == nullptr) return -1;
  return static_cast<int64_t>(ftello(file));
}

int qz_file_flush(FILE*& file) { return file != nullptr ? std::fflush(file) : -1; }

// Turns non-zero after a read has run into the end, not when the position merely reaches it.
int qz_file_eof(FILE*& file) { return file != nullptr ? std::feof(file) : -1; }

int64_t qz_file_read(void* buffer, size_t size, size_t count, FILE*& file) {
  if (file == nullptr) return -1;
  // Counts items, while qz_file_write counts bytes: with 22 bytes left, size 4 and count 10 this
  // returns 5, whereas writing 5 such items returns 20.
  return static_cast<int64_t>(std::fread(buffer, size, count, file));
}

int64_t qz_file_write(const void* data, size_t size, size_t count, FILE*& file) {
  if (file == nullptr) return -1;
  size_t items = std::fwrite(data, size, count, file);
  std::fflush(file);
  return static_cast<int64_t>(size * items);
}

char* qz_file_load(const char* path, uint32_t* length, uint32_t limit) {
  FILE* f = qz_file_open(path, "rb");
  if (f == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
    qz_file_close(f);
    return nullptr;
  }
  uint64_t n = static_cast<uint64_t>(st.st_size);
  if (limit != 0 && limit < n) n = limit;
  // *length is an input too, so a caller without a cap must set it to 0. A file of 1000 bytes with
  // limit 600 and *length 200 gives n = 200 and a buffer of 201 bytes.
  if (length != nullptr && *length != 0 && *length < n) n = *length;
  // One more byte for the NUL; mallocEx refuses what exceeds its limit.
  auto* buf = static_cast<char*>(mallocEx(n + 1, "alloc", 4, 1));
  if (buf == nullptr) {
    qz_file_close(f);
    return nullptr;
  }
  size_t got = std::fread(buf, 1, static_cast<size_t>(n), f);
  // The file may have shrunk since fstat, so the NUL and the reported length follow the bytes
  // really read.
  buf[got] = '\0';
  if (length != nullptr) *length = static_cast<uint32_t>(got);
  qz_file_close(f);
  return buf;
}

int64_t qz_file_attribe(const char* path, int64_t* modification_time) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  if (modification_time != nullptr) *modification_time = static_cast<int64_t>(st.st_mtime);
  return static_cast<int64_t>(st.st_size);
}

int qz_dir_create(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 1 : 0;
  // Makes the last path component alone; the parent must exist.
  if (mkdir(path, 0755) == 0) return 1;
  // EEXIST means that something created the path after the first stat, so it is looked at again: a
  // directory counts as success, a file does not.
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

qz_find_t qz_file_find_first(const char* path, qz_find_entry& entry, int directories_only) {
  entry.dir = nullptr;
  entry.ent = nullptr;
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return nullptr;
  if (directories_only && !S_ISDIR(st.st_mode)) return nullptr;
  DIR* d = opendir(path);
  if (d == nullptr) return nullptr;
  entry.dir = d;
  // The entry belongs to the listing, and a later readdir on it may overwrite it. "." and ".." are
  // delivered like other names.
  entry.ent = readdir(d);
  if (entry.ent == nullptr) {
    // The caller gets null here and so has nothing to close.
    closedir(d);
    entry.dir = nullptr;
    return nullptr;
  }
  return d;
}

int qz_file_find_next(qz_find_t& listing, qz_find_entry& entry) {
  if (listing == nullptr) return 0;
  entry.dir = listing;
  entry.ent = readdir(listing);
  return entry.ent != nullptr ? 1 : 0;
}

// The name points into the current entry; copy it if it is needed after the next step or the
// close.
const char* qz_file_find_get_name(qz_find_entry& entry) {
  return entry.ent != nullptr ? entry.ent->d_name : "";
}

int qz_file_find_is_dir(qz_find_entry& entry) {
  if (entry.ent == nullptr) return 0;
  if (entry.ent->d_type == DT_DIR) return 1;
  // A symbolic link has its own type and ends here with 0, even if it leads to a directory.
  if (entry.ent->d_type != DT_UNKNOWN || entry.dir == nullptr) return 0;
  // Some file systems leave the type out of the listing.
  struct stat st;
  // The name is resolved against the open directory, so no joined path is needed. Not following
  // links keeps the answer the same as for listings that do give the type.
  if (fstatat(dirfd(entry.dir), entry.ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int qz_file_find_close(qz_find_t& listing) {
  if (listing == nullptr) return 0;
  int rc = closedir(listing);
  listing = nullptr;
  return rc;
}

int qz_dir_remove(const char* path, int remove_directory) {
  if (path == nullptr || path[0] == '\0') return -1;
  size_t base_len = std::strlen(path);
  // The check above rules out an empty path, so base_len - 1 is valid. Both "cache" and "cache/"
  // lead to "cache/a".
  bool has_sep = path[base_len - 1] == '/';
  int result = 0;
  qz_find_entry entry;
  qz_find_t listing = qz_file_find_first(path, entry, 1);
  if (listing == nullptr) return -1;
  do {
    const char* name = qz_file_find_get_name(entry);
    // continue in a do-while jumps to the condition, so the next entry is still fetched.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (qz_file_find_is_dir(entry)) continue;
    char joined[kJoinedPathSize];
    int n = std::snprintf(joined, sizeof joined, "%s%s%s", path, has_sep ? "" : "/", name);
    // A cut path could name a different file: skip it instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined) {
      result = -1;
      continue;
    }
    if (unlink(joined) != 0) result = -1;
  } while (qz_file_find_next(listing, entry));
  qz_file_find_close(listing);
  // rmdir refuses a directory that is not empty, so a remaining subdirectory or skipped file gives
  // -1 here.
  if (remove_directory && rmdir(path) != 0) result = -1;
  return result;
}

int qz_sock_socket(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  // The system hands out 0 when the process has closed its standard input.
  if (fd == 0) {
    QZ_LOG_LEVEL_RECORD(6, "sock return 0");
    fd = off_zero(fd);
  }
  return fd;
}

int qz_sock_close(int fd) { return close(fd); }

int qz_sock_shutdown(int fd, int how) { return shutdown(fd, how); }

int qz_sock_listen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 0 : -1; }

int qz_sock_setopt(int fd, int level, int option, const void* value, socklen_t length) {
  return setsockopt(fd, level, option, value, length);
}

int qz_sock_getopt(int fd, int level, int option, void* value, socklen_t* length) {
  return getsockopt(fd, level, option, value, length);
}

int qz_sock_bind(int fd, uint16_t port, uint32_t address) {
  qz_sock_addr a{2, port, address};
  sockaddr_in sa = to_sockaddr(&a);
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int qz_sock_set_block(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return 0;
  // The other status flags are read first and written back unchanged.
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
  return 0;
}

int set_socketblock(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    QZ_LOG_LEVEL_ERR(1, "ioctl fail, errno: %d!", errno);
    return 0;
  }
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
  return 0;
}

// idle and interval are in seconds. With 60, 10 and 3, a silent peer is given up about 60 + 3 * 10
// = 90 seconds after the last traffic. Options set before a failing one stay set.
int qz_sock_set_keepalive(int fd, int idle, int interval, int count) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
  return 0;
}

int qz_sock_set_recv_size(int fd, int size) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    QZ_LOG_LEVEL_ERR(1, "CCommBase failed to set RCVBUF!(%d)", size);
    return -4;
  }
  return 0;
}

int qz_sock_checkerror(int fd, int* error) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call no longer sees the same error; take it from
  // *error now. *error is left alone when the read itself fails.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (error != nullptr) *error = err;
  return err != 0 ? -1 : 0;
}

// Call this straight after the failing function, on the same thread, before another call changes
// errno.
int qz_sock_geterror() { return errno; }

int qz_get_native_netos_error() { return errno; }

int qz_sock_connect(int fd, const qz_sock_addr* address) {
  sockaddr_in sa = to_sockaddr(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // These codes mean the attempt goes on in the background; qz_sock_check_connect tells how it
  // ends.
  return errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EALREADY ? 1 : -1;
}

int qz_sock_check_connect(int fd, int timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN | POLLOUT;
  p.revents = 0;
  // A time-out of 0 asks without waiting, and a negative one waits without limit.
  int rc = poll(&p, 1, timeout_ms);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  // A failed connection can also make the socket writable, so readiness alone does not prove
  // success. This check uses up the pending error.
  if (qz_sock_checkerror(fd, nullptr) != 0) return -1;
  return 1;
}

int qz_sock_recv(int fd, void* buffer, int size) {
  // recv with size 0 could return 0, which would be taken below for a closed peer.
  if (size <= 0) return 0;
  ssize_t n = recv(fd, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;  // an error, or the peer closed (n == 0)
}

int qz_sock_clear_recv_buffer(int fd, void* buffer, int size) {
  for (;;) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // Asking before each recv keeps a blocking socket from hanging once it is drained.
    int rc = poll(&p, 1, 0);
    if (rc < 0) return rc;
    if (rc == 0) return 0;
    ssize_t n = recv(fd, buffer, static_cast<size_t>(size), 0);
    if (n < 0) return static_cast<int>(n);
    // The peer has closed. That still counts as drained, and a later qz_sock_recv reports the
    // close.
    if (n == 0) return 0;
  }
}

int qz_sock_send(int fd, const void* data, uint32_t length) {
  const auto* p = static_cast<const char*>(data);
  uint32_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, p + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) return static_cast<int>(sent);
    // If 600 of 1000 bytes went out before the socket filled up, the result is 600 and the caller
    // goes on from data + 600.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return static_cast<int>(sent);
    // Saved before logging, which could change errno. The -1 also hides bytes sent earlier in this
    // call, so the caller cannot tell where to resume the stream.
    int err = errno;
    QZ_LOG_LEVEL_ERR(1, "sock send:%d,err:%d,%s,len:%u", fd, err, std::strerror(err), length);
    return -1;
  }
  return static_cast<int>(sent);
}

int qz_sock_accept(int fd, qz_sock_addr& address) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  int c = accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Having no connection waiting on a non-blocking socket ends here too. address is left unchanged
  // on failure.
  if (c < 0) return 0;
  c = off_zero(c);
  if (c < 0) return 0;
  address.family = 2;
  address.port = ntohs(sa.sin_port);
  address.ip = ntohl(sa.sin_addr.s_addr);
  return c;
}

int qz_sock_sendto(int fd, const void* data, int length, const qz_sock_addr* address) {
  // A negative length would become a huge size_t in the cast.
  if (length < 0) return -1;
  sockaddr_in sa = to_sockaddr(address);
  return static_cast<int>(sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int qz_sock_recvfrom(int fd, void* buffer, int size, qz_sock_addr& address) {
  if (size < 0) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  // The address stays in network order, so it can go straight to qz_sock_sendto, unlike the one
  // from qz_sock_accept. addr_to_str needs it converted first.
  if (n > 0) {
    address.family = 2;
    address.port = sa.sin_port;
    address.ip = sa.sin_addr.s_addr;
  }
  return static_cast<int>(n);
}

int qz_sock_select(int count, fd_set* read, fd_set* write, fd_set* except, const qz_time_val* timeout) {
  // count is the highest descriptor in the sets plus one, as select expects.
  if (timeout == nullptr) return select(count, read, write, except, nullptr);
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeout->sec);
  tv.tv_usec = static_cast<suseconds_t>(timeout->msec * 1000);
  // tv_usec must stay below one million: {1, 2500} starts as 1 s and 2500000 us and ends as 3 s
  // and 500000 us.
  while (tv.tv_usec >= 1000000) {
    tv.tv_usec -= 1000000;
    ++tv.tv_sec;
  }
  return select(count, read, write, except, &tv);
}

// FD_SET on a larger descriptor would write outside the set. With the common FD_SETSIZE of 1024,
// 1023 fits and 1024 does not; qz_sock_poll has no such bound.
bool qz_sock_fits_select(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

int qz_sock_poll(struct pollfd* descriptors, int count, int timeout_ms) {
  return poll(descriptors, static_cast<nfds_t>(count), timeout_ms);
}

int get_local_ipList(uint32_t* addresses, int maximum) {
  // Every interface is listed (not a fixed-size snapshot that misses the later ones).
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    QZ_LOG_LEVEL_ERR(1, "get_local_ipList,error socket!");
    return 0;
  }
  int count = 0;
  for (struct ifaddrs* it = list; it != nullptr && count < maximum; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr. One with several IPv4 addresses has an
    // entry for each.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (ip == 0x7f000001u) continue;
    addresses[count++] = ip;
  }
  freeifaddrs(list);
  return count;
}

int qz_domain_to_ip(const char* name, qz_sock_addr& address) {
  if (name == nullptr || name[0] == '\0') return 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  int ok = 0;
  for (struct addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addr != nullptr) {
      // Convert with htonl before passing it to qz_sock_connect, which takes network order.
      address.ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr.s_addr);
      ok = 1;
      break;
    }
  }
  freeaddrinfo(res);
  return ok;
}

bool isSameSockAddr(const qz_sock_addr* a, const qz_sock_addr* b) {
  // Two null pointers count as the same. Otherwise both addresses must use the same byte order for
  // the comparison to mean anything.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->port == b->port && a->ip == b->ip;
}

const char* addr_to_str(const qz_sock_addr* address) {
  thread_local char text[32];
  if (address == nullptr) {
    text[0] = '\0';
    return text;
  }
  uint32_t ip = address->ip;
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (ip >> 24) & 0xffu, (ip >> 16) & 0xffu,
                (ip >> 8) & 0xffu, ip & 0xffu, address->port);
  return text;
}

// A range test that does not touch memory: null and values up to 4096 fail, and a larger value
// passes whether or not it is mapped.
bool isValidAddr(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer) > 4096; }

int qz_os_init() {
  init_srand();
  return 0;
}

// The text belongs to the environment and a later qz_set_env may invalidate it, so copy it to keep
// it.
const char* qz_get_env(const char* name) { return name != nullptr ? std::getenv(name) : nullptr; }

int qz_set_env(const char* text) {
  if (text == nullptr) return -1;
  const char* eq = std::strchr(text, '=');
  // The first '=' splits the text: "A=b=c" sets A to "b=c", "A=" sets an empty value, and "=x" is
  // refused for its empty name.
  if (eq == nullptr || eq == text) return -1;
  std::string name(text, static_cast<size_t>(eq - text));
  return setenv(name.c_str(), eq + 1, 1) == 0 ? 0 : -1;
}
