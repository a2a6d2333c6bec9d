/*
 * Runs one listening socket and its clients on a single thread. getServer creates the one instance
 * and starts the thread, which opens the socket, builds the worker and then loops over select:
 * wake pipe, new connections, reads, sends. Other threads reach the loop through atomics and a
 * byte on the wake pipe, which ends a wait that could otherwise last ten seconds. The listening
 * socket and the worker are handled by the loop thread alone. A mutex serialises start_work and
 * stop_work, and the pipe is closed only after the thread has been joined.
 */
#include "delivery/thin_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "delivery/http_resource.h"
#include "delivery/thin_http_worker.h"
#include "engine/engine_os.h"
#include "runtime/alloc.h"
#include "runtime/http_utils.h"
#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

httpResource* CThinHttpServer::s_caller = nullptr;
std::atomic<CThinHttpServer*> CThinHttpServer::s_instance{nullptr};
std::atomic<uint32_t> CThinHttpServer::s_bindAddress{INADDR_LOOPBACK};

namespace {

// Serialises starting and stopping the thread (host threads and the engine's start-up).
std::mutex& lifecycle_mutex() {
  static std::mutex m;
  return m;
}

// Bounds one pass so that a burst of connections cannot hold up reads and sends; the ones left
// over make the next select return at once.
constexpr int kAcceptsPerPass = 16;

}  // namespace

CThinHttpServer::CThinHttpServer() : listenFd(0), worker(nullptr), stop(0), relisten(0), oldFd(0) {
  // -1 marks a pipe end that is not open, whereas 0 stands for no listening socket.
  wakeFds[0] = wakeFds[1] = -1;
}

CThinHttpServer::~CThinHttpServer() { stop_work(); }

CThinHttpServer* CThinHttpServer::getServer(httpResource* provider) {
  CThinHttpServer* server = s_instance.load(std::memory_order_acquire);
  if (server != nullptr || provider == nullptr) return server;
  system_lock();
  // Looked at again under the lock, because another thread may have created the server since the
  // first load.
  server = s_instance.load(std::memory_order_relaxed);
  if (server == nullptr) {
    s_caller = provider;
    server = new CThinHttpServer();
    // The release pairs with the acquire loads here and in peekServer: whoever sees the pointer
    // also sees s_caller and the finished object.
    s_instance.store(server, std::memory_order_release);
  }
  system_unlock();
  // Several threads may arrive here together; start_work lets one of them create the thread and
  // the others find it there.
  server->start_work();
  return server;
}

void CThinHttpServer::setBindAddress(uint32_t address) { s_bindAddress.store(address); }

uint32_t CThinHttpServer::getBindAddress() { return s_bindAddress.load(); }

bool CThinHttpServer::setBindAddressText(const char* text) {
  in_addr a{};
  // "0.0.0.0" (every interface) is a valid choice; a text that is not a dotted quad is not.
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  // inet_pton writes network order, while the setting is kept in host order until openListen
  // binds. A socket already listening is not changed until reset.
  setBindAddress(ntohl(a.s_addr));
  return true;
}

int CThinHttpServer::start_work() {
  std::lock_guard<std::mutex> guard(lifecycle_mutex());
  if (thread_.load() != 0) return 1;
  if (wakeFds[0] < 0 && pipe2(wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    wakeFds[0] = wakeFds[1] = -1;
    QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,failed to open wake pipe:%d", errno);
    return 0;
  }
  stop.store(0);
  // Set before the thread exists; afterwards it could undo the port that the new thread has
  // already reported.
  qz_set_http_listening(0, true);
  const qz_thread_t t = qz_thread_create(main_thread_func, this);
  thread_.store(t);
  if (t == 0) qz_set_http_listening(0, false);
  return t != 0 ? 1 : 0;
}

void CThinHttpServer::stop_work() {
  std::lock_guard<std::mutex> guard(lifecycle_mutex());
  const qz_thread_t t = thread_.load();
  if (t == 0) return;
  // Raised before the wake, so that a loop roused from select finds it set. This must not run on
  // the server thread, which would then join itself.
  stop.store(1);
  wake();
  qz_thread_join(t);
  thread_.store(0);
  // The loop selects on the read end until it exits, so the pipe is closed after the join.
  if (wakeFds[0] >= 0) close(wakeFds[0]);
  if (wakeFds[1] >= 0) close(wakeFds[1]);
  wakeFds[0] = wakeFds[1] = -1;
}

uint16_t CThinHttpServer::waitListening(uint32_t ms) const {
  // The port is polled every 5 ms, so the wait can run slightly past the deadline; with 0 ms the
  // port is read once.
  const uint64_t deadline = qz_clock() + ms;
  for (;;) {
    const uint16_t p = port_.load();
    if (p != 0 || qz_clock() >= deadline) return p;
    qz_thread_sleep(5);
  }
}

void CThinHttpServer::reset() {
  // The flag comes before the wake, so the roused loop sees it. Several resets before the loop
  // gets to them become one.
  relisten.store(1);
  wake();
}

void CThinHttpServer::wake() {
  if (wakeFds[1] < 0) return;
  const char b = 1;
  ssize_t n = write(wakeFds[1], &b, 1);
  (void)n;  // a full pipe already wakes the loop
}

void* CThinHttpServer::main_thread_func(void* argument) {
  CThinHttpServer* server = static_cast<CThinHttpServer*>(argument);
  CHttpUtils::initializeHttpUtils();
  server->main_loop();
  server->close_work();
  // The exchange fetches the last port for the log line while clearing it.
  const uint16_t port = server->port_.exchange(0);
  qz_set_http_listening(0, false);
  QZ_LOG_LEVEL_RECORD(3, "ThinHttpServer,exit mon-thread!:%u", port);
  return nullptr;
}

int CThinHttpServer::main_loop() {
  if (!initialize()) return 0;
  main_loop_helper();
  return 1;
}

int CThinHttpServer::openListen(uint8_t force, bool isReset, uint16_t prevPort) {
  uint8_t again = force;
  // A failed bind or listen goes on to another port. The other failures end the search, as a
  // different port would not cure them.
  for (int attempt = 0; attempt < kBindTries && stop.load() == 0; ++attempt) {
    const uint16_t port = s_caller->getListenPort(again);
    // A taken port makes the provider draw a new one for the next try.
    again = 1;
    int fd = qz_sock_socket(false);
    if (fd <= 0) {
      QZ_LOG_LEVEL_ERR(1,
                       isReset ? "ThinHttpServer,reset,failed to open socket!(%d,%d)"
                               : "ThinHttpServer,failed to open socket!(%d,%d)",
                       fd, errno);
      return 0;
    }
    int on = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    qz_sock_setopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
    if (!qz_sock_fits_select(fd)) {
      QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,socket beyond select range:%d", fd);
      qz_sock_close(fd);
      return 0;
    }
    if (qz_sock_bind(fd, qz_htons(port), qz_htonl(s_bindAddress.load())) != 0) {
      if (isReset)
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,reset,fail to bind port:%u,%d", port, errno);
      else
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,fail to bind port:%u", port);
      qz_sock_close(fd);
      continue;
    }
    // The loop accepts until nothing is waiting, and a blocking accept would then stall every
    // client.
    if (qz_sock_set_block(fd, false) != 0) {
      if (isReset)
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,rest,fail to set non-block:%u,%d", port, errno);
      else
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,fail to set non-block:%u", port);
      qz_sock_close(fd);
      return 0;
    }
    if (qz_sock_listen(fd, kBacklog) != 0) {
      if (isReset)
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,reset,fail to listen port:%u,%d", port, errno);
      else
        QZ_LOG_LEVEL_ERR(1, "ThinHttpServer,fail to listen port:%u", port);
      qz_sock_close(fd);
      continue;
    }
    char date[64];
    qz_get_http_gmtime(date);
    if (isReset)
      QZ_LOG_LEVEL_RECORD(3, "ThinHttpServer,reset,success to listen port:%u,prev port:%u,%s,sock:%d,%d", port,
                          prevPort, date, fd, oldFd);
    else
      QZ_LOG_LEVEL_RECORD(3, "ThinHttpServer,success to listen port:%u,%s,%d", port, date, fd);
    // Stored only once the socket listens, so a port returned by waitListening can be connected
    // to.
    port_.store(port);
    // The host is told the port listened on, not the one first drawn or set.
    qz_set_and_get_http_port(port, 1);
    qz_set_http_listening(port, false);
    return fd;
  }
  return 0;
}

bool CThinHttpServer::initialize() {
  stop.store(0);
  if (s_caller == nullptr) return false;
  listenFd = openListen(0, false, 0);
  if (listenFd <= 0) {
    listenFd = 0;
    return false;
  }
  // Built only after the socket listens; if that fails, close_work finds a null worker and skips
  // it.
  worker = new CThinHttpWorker(s_caller);
  return true;
}

void CThinHttpServer::relistenNow() {
  // Cleared first, so a reset arriving while the new socket is being opened leads to another round
  // instead of being lost. Connected clients are not touched.
  relisten.store(0);
  if (listenFd <= 0) return;
  oldFd = listenFd;
  qz_sock_close(listenFd);
  listenFd = 0;
  const uint16_t prev = port_.exchange(0);
  qz_set_http_listening(0, true);
  const int fd = openListen(1, true, prev);
  if (fd <= 0) qz_set_http_listening(0, false);
  if (fd > 0) listenFd = fd;
  oldFd = 0;
}

void CThinHttpServer::main_loop_helper() {
  uint8_t tick = 0;
  uint64_t lastStep = qz_clock();
  while (stop.load() == 0) {
    const uint64_t now = qz_clock();
    // The tick grows by one per pass at most, however long select slept: an idle wait of ten
    // seconds adds 1, not 10.
    if (now - lastStep >= 1000) {
      ++tick;
      lastStep = now;
    }
    if (relisten.load() != 0) relistenNow();
    // select overwrites the sets, so they are built anew on each pass.
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int maxFd = wakeFds[0];
    FD_SET(wakeFds[0], &rd);
    if (listenFd > 0) {
      FD_SET(listenFd, &rd);
      if (listenFd > maxFd) maxFd = listenFd;
    }
    maxFd = worker->fillSets(&rd, &wr, maxFd);
    // Data that becomes ready at the provider raises no socket event here, so with clients the
    // loop wakes every 50 ms to let doSend ask again.
    const uint32_t ms = worker->getClientCount() > 0 ? kSelectMsClients : kSelectMsIdle;
    qz_time_val timeout{static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms % 1000)};
    const int ready = qz_sock_select(maxFd + 1, &rd, &wr, nullptr, &timeout);
    if (stop.load() != 0) break;
    if (ready < 0) {
      if (errno != EINTR) qz_thread_sleep(1);
      continue;
    }
    if (ready > 0 && FD_ISSET(wakeFds[0], &rd)) {
      char drain[64];
      // Emptied completely, or the bytes left would end the next select at once. The pipe is
      // non-blocking, so the last read returns instead of waiting.
      while (read(wakeFds[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (ready > 0 && listenFd > 0 && FD_ISSET(listenFd, &rd)) {
      for (int i = 0; i < kAcceptsPerPass; ++i) {
        qz_sock_addr peer{};
        const int fd = qz_sock_accept(listenFd, peer);
        if (fd <= 0) break;
        // The worker owns the socket only when doAccept returns true; otherwise it is closed here.
        if (qz_sock_set_block(fd, false) != 0 || !worker->doAccept(fd, peer, tick)) qz_sock_close(fd);
      }
    }
    if (ready > 0) worker->doRead(&rd, tick);
    // Runs after a timeout too, since retries and the time limits are checked there.
    if (worker->getClientCount() > 0) worker->doSend(tick);
  }
}

void CThinHttpServer::close_work() {
  // This also runs when initialize failed, so the worker and the socket may be missing.
  if (worker != nullptr) {
    worker->closeAll();
    delete worker;
    worker = nullptr;
  }
  if (listenFd > 0) qz_sock_close(listenFd);
  listenFd = 0;
  stop.store(0);
}
