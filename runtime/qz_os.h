// Thin wrappers over files, directories, sockets and name lookup.
//
// qz_sock_addr keeps port and address in host order in engine code; the raw socket
// functions here take and give network order unless said otherwise. Descriptor 0 means
// "no socket" throughout, so no wrapper ever hands it out.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/qz_time.h"

struct qz_sock_addr {
  uint16_t family;  // 2 where set; never compared
  uint16_t port;
  uint32_t ip;
};

// Files. A handle is passed by reference so that closing clears the caller's variable.
FILE* qz_file_open(const char* path, const char* mode);
// 0 without a file; otherwise fclose's result. The variable is always cleared.
int qz_file_close(FILE*& file);
int qz_file_remove(const char* path);
// 1 when the path exists.
int qz_file_exist(const char* path);
// The buffered-file operations; -1 without a file.
int qz_file_seek(FILE*& file, int64_t offset, int whence);
int64_t qz_file_tell(FILE*& file);
int qz_file_flush(FILE*& file);
int qz_file_eof(FILE*& file);
// Whole items read; -1 without a file.
int64_t qz_file_read(void* buffer, size_t size, size_t count, FILE*& file);
// Writes and flushes: size * items written; -1 without a file.
int64_t qz_file_write(const void* data, size_t size, size_t count, FILE*& file);
// The file's bytes (at most `limit` when non-zero, at most *length when that is non-zero)
// and a NUL, for the caller to free with free_ex; *length gets the count read. Null when
// the file cannot be read, is empty or is too big for one allocation.
char* qz_file_load(const char* path, uint32_t* length, uint32_t limit);
// The file size, or -1 when the path cannot be examined; the modification time in seconds.
int64_t qz_file_attribe(const char* path, int64_t* modification_time);
// 1 when the directory exists or was made (mode 0755).
int qz_dir_create(const char* path);

// Directory listings.
typedef DIR* qz_find_t;
struct qz_find_entry {
  DIR* dir;
  struct dirent* ent;
};
// The listing with its first entry in `entry`; null when the path cannot be examined, is
// not a directory while `directories_only` is set, or cannot be opened (or is empty).
qz_find_t qz_file_find_first(const char* path, qz_find_entry& entry, int directories_only);
// 1 with the next entry, 0 at the end or without a listing.
int qz_file_find_next(qz_find_t& listing, qz_find_entry& entry);
const char* qz_file_find_get_name(qz_find_entry& entry);
// 1 for a directory (asked of the file system when the listing does not say); symbolic
// links are not followed.
int qz_file_find_is_dir(qz_find_entry& entry);
int qz_file_find_close(qz_find_t& listing);
// Deletes the files directly in `path` (subdirectories stay), then the directory itself
// when asked. Entries whose joined path would not fit 256 bytes are left alone rather than
// cut short. 0 when everything asked for went, else -1.
int qz_dir_remove(const char* path, int remove_directory);

// Sockets.
// An IPv4 UDP (true) or TCP (false) socket, never descriptor 0; -1 on failure.
int qz_sock_socket(bool udp);
int qz_sock_close(int fd);
int qz_sock_shutdown(int fd, int how);
int qz_sock_listen(int fd, int backlog);
int qz_sock_setopt(int fd, int level, int option, const void* value, socklen_t length);
int qz_sock_getopt(int fd, int level, int option, void* value, socklen_t* length);
// Port and address in network order; 0 or -1.
int qz_sock_bind(int fd, uint16_t port, uint32_t address);
// Clears (true) or sets (false) the non-blocking flag; 0.
int qz_sock_set_block(int fd, bool blocking);
int set_socketblock(int fd, bool blocking);
int qz_sock_set_keepalive(int fd, int idle, int interval, int count);
// 0, or -4 (logged) when SO_RCVBUF cannot be set.
int qz_sock_set_recv_size(int fd, int size);
// -1 when the pending error cannot be read or one is pending, else 0.
int qz_sock_checkerror(int fd, int* error);
int qz_sock_geterror();
int qz_get_native_netos_error();
// Address in network order: 0 connected, 1 in progress, -1 failed.
int qz_sock_connect(int fd, const qz_sock_addr* address);
// 1 ready, 0 not yet, -1 failed.
int qz_sock_check_connect(int fd, int timeout_ms);
// Bytes received; 0 when nothing is there; -1 on error or when the peer closed.
int qz_sock_recv(int fd, void* buffer, int size);
// Reads and discards what is waiting: 0, or a negative poll or receive result.
int qz_sock_clear_recv_buffer(int fd, void* buffer, int size);
// Sends until all went out or the socket would block: the bytes sent; -1 (logged) on an
// error. Never raises SIGPIPE.
int qz_sock_send(int fd, const void* data, uint32_t length);
// The new descriptor, with the peer's port and address in host order; 0 on failure.
int qz_sock_accept(int fd, qz_sock_addr& address);
// One datagram to an address in network order; never raises SIGPIPE.
int qz_sock_sendto(int fd, const void* data, int length, const qz_sock_addr* address);
// One datagram; on a positive result the sender's port and address in network order.
int qz_sock_recvfrom(int fd, void* buffer, int size, qz_sock_addr& address);
// select with a {seconds, milliseconds} time-out (null waits without limit). Descriptors
// at or above FD_SETSIZE never go into an fd_set: callers check with qz_sock_fits_select.
int qz_sock_select(int count, fd_set* read, fd_set* write, fd_set* except, const qz_time_val* timeout);
bool qz_sock_fits_select(int fd);
int qz_sock_poll(struct pollfd* descriptors, int count, int timeout_ms);

// The IPv4 addresses of the interfaces (host order), 127.0.0.1 left out; the count stored.
int get_local_ipList(uint32_t* addresses, int maximum);
// First IPv4 address of a host name into address.ip (host order); port untouched. 1 or 0.
int qz_domain_to_ip(const char* name, qz_sock_addr& address);
bool isSameSockAddr(const qz_sock_addr* a, const qz_sock_addr* b);
// "a.b.c.d:port" of a host-order address, in a per-thread buffer.
const char* addr_to_str(const qz_sock_addr* address);
bool isValidAddr(const void* pointer);

// Seeds the random generator; 0.
int qz_os_init();
const char* qz_get_env(const char* name);
// "name=value"; 0 or -1.
int qz_set_env(const char* text);
