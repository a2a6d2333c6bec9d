/*
 * Runs GET requests over plain HTTP without blocking the caller. The http_client_ functions build
 * a task's request text and queue it in pending_; a pass of do_check_tasks, run by the client's
 * own thread or by http_client_timercheck, moves it to workers_ and takes it through connect, send
 * and receive. lock_ guards only pending_ and release_, while workers_, the receive buffer and the
 * one kept connection belong to the pass. A failure is only marked where it happens and reported
 * by a later pass. Closing a queued task likewise marks it, and a pass frees it.
 */
#include "runtime/thin_http_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <strings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/http_body_inflater.h"
#include "runtime/http_utils.h"
#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_time.h"

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/92.0.4515.131 Safari/537.36";
constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
constexpr const char* kAcceptEncoding = "gzip, deflate";
constexpr uint8_t kDefaultConnectTimeout = 4;

// Deadlines count in whole seconds of the monotonic clock.
uint64_t now_sec() { return qz_clock() / 1000; }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// An RFC 9110 token character (header names).
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of the list, so a zero character has to be refused
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// One header line "name: value": a token name and a value free of control characters
// (tab allowed).
bool valid_header_line(const char* s, size_t n) {
  size_t i = 0;
  while (i < n && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
  // The colon must follow the name directly: "Accept: x" passes, while "Accept : x" and ": x" do
  // not.
  if (i == 0 || i >= n || s[i] != ':') return false;
  for (++i; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Refusing CR and LF here is what keeps a value from starting a header line of its own.
    if (is_control(c) && c != '\t') return false;
  }
  return true;
}

// Headers the client writes itself or that frame the message: a user's copy would name
// another host or split the request.
bool framing_header(const char* line) {
  const uint8_t type = CHttpUtils::headStrToType(line, 0);
  return type == kHttpHeadHost || type == kHttpHeadContentLength || type == kHttpHeadTransferEncoding;
}

clientTask* as_task(void* t) { return static_cast<clientTask*>(t); }

// The port of a "host:port" text (80 without one); 0 when it is not 1..65535.
uint16_t port_of(const std::string& host, std::string& name) {
  // "example.com:8080" gives the name "example.com" and port 8080; "example.com:" and
  // "example.com:8x" give 0, which callers treat as a bad host.
  const size_t colon = host.find(':');
  name = host.substr(0, colon);
  if (colon == std::string::npos) return 80;
  uint32_t port = 0;
  if (colon + 1 == host.size()) return 0;
  for (size_t i = colon + 1; i < host.size(); ++i) {
    if (host[i] < '0' || host[i] > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(host[i] - '0');
    // Tested after every digit, so port stays far below the 32-bit limit however many digits
    // follow.
    if (port > 65535) return 0;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

std::atomic<CThinHttpClient*> CThinHttpClient::instance_{nullptr};

namespace {
std::mutex g_create;  // creation and shut-down of the instance
}  // namespace

void CThinHttpClient::initialize(uint8_t ownThread) {
  std::lock_guard<std::mutex> g(g_create);
  if (instance_.load(std::memory_order_acquire)) return;
  CThinHttpClient* c = new CThinHttpClient();
  c->startWork(ownThread);
  // Published only after startWork, so getInstance does not hand out a client whose lock is not
  // yet set up. A later call finds the instance and returns, whatever its ownThread says.
  instance_.store(c, std::memory_order_release);
}

CThinHttpClient* CThinHttpClient::getInstance() { return instance_.load(std::memory_order_acquire); }

void CThinHttpClient::startWork(uint8_t ownThread) {
  own_thread_ = ownThread;
  lock_.initialize(nullptr);
  if (ownThread == 1) {
    // Wakes the client thread when a task is queued or a receiver released, so neither
    // waits out a pass's pause.
    if (::pipe2(wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
    // The thread gets this as its argument because the instance is not published yet when it
    // starts. lock_ must be ready by now, since the first pass takes it.
    thread_ = qz_thread_create(&CThinHttpClient::main_thread_func, 0, 0, 0, 0, this);
    if (thread_ == 0) QZ_LOG_LEVEL_ERR(1, "http-client,failed to start thread!");
  }
}

CThinHttpClient::~CThinHttpClient() {
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void CThinHttpClient::wake() {
  if (wake_fds_[1] < 0) return;
  const char one = 1;
  // A full pipe already holds a wake-up.
  if (::write(wake_fds_[1], &one, 1) < 0) return;
}

void CThinHttpClient::stopWork() {
  if (thread_ == 0) return;
  // Set before the wake, so that the loop finds the flag when it comes out of its poll.
  stop_.store(true);
  wake();
  qz_thread_join(thread_);
  thread_ = 0;
  own_thread_ = 0;
}

// Taking the instance out first makes getInstance return null to later callers. The thread is
// joined before workers_ is touched, because the pass uses that list without a lock. Tasks are
// freed before the receivers are released, as freeTask may still call a receiver's onSended.
void CThinHttpClient::shutdown() {
  std::lock_guard<std::mutex> g(g_create);
  CThinHttpClient* c = instance_.exchange(nullptr, std::memory_order_acq_rel);
  if (c == nullptr) return;
  c->stopWork();
  std::vector<httpRecieve*> released;
  c->lock_.lock();
  for (clientTask* t : c->pending_) c->workers_.push_back(t);
  c->pending_.clear();
  released.swap(c->release_);
  c->lock_.unlock();
  for (clientTask* t : c->workers_) c->freeTask(t);
  c->workers_.clear();
  for (httpRecieve* r : released) r->onReciverReleased();
  c->dropCachedSocket();
  delete c;
}

void* CThinHttpClient::main_thread_func(void* arg) {
  CHttpUtils::initializeHttpUtils();
  static_cast<CThinHttpClient*>(arg)->main_loop();
  return nullptr;
}

void CThinHttpClient::main_loop() {
  while (!stop_.load(std::memory_order_relaxed)) {
    bool progress = false;
    const bool had_tasks = do_check_tasks(progress);
    // While data flows the next pass follows at once; otherwise it waits for what the pass
    // would act on: a socket, a wake, or the next time-out.
    if (!progress) waitForWork(idleWaitMs(had_tasks));
  }
}

// Gives the longest pause in milliseconds before some time-out could end; -1 means to wait for a
// wake without limit.
int CThinHttpClient::idleWaitMs(bool had_tasks) const {
  // At 5300 ms the next whole second is 700 ms away, so a pause with tasks at hand lasts at most
  // 700 ms.
  const uint64_t now = qz_clock();
  // Time-outs are counted in whole seconds: the next second is the next one that can end.
  const int to_second = int(1000 - now % 1000);
  if (had_tasks) return to_second;
  if (cached_socket_ && !cached_in_use_) {
    // The pass drops the socket when its age is more than kIdleSocketSeconds, which in whole
    // seconds first holds one second later; hence the + 1.
    const uint64_t drop_at = (released_at_ + kIdleSocketSeconds + 1) * 1000;
    return drop_at > now ? int(drop_at - now) : 0;
  }
  return -1;
}

void CThinHttpClient::waitForWork(int wait_ms) {
  if (wake_fds_[0] < 0) {
    // Nobody can wake it: the old pause.
    qz_thread_sleep(wait_ms < 0 || wait_ms > 20 ? 20 : unsigned(wait_ms));
    return;
  }
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  fds.push_back(pollfd{wake_fds_[0], POLLIN, 0});
  for (clientTask* t : workers_) {
    // Returning without a poll lets the next pass follow at once for work that no socket event
    // would announce.
    if (t->abandoned.load(std::memory_order_acquire) || t->state == kTaskDone || t->conn_state == kConnFailed)
      return;  // to be freed or reported at once
    if (t->state == kTaskFinished) continue;  // waits for its user's close
    if (t->state == kTaskReceiving)
      fds.push_back(pollfd{t->socket, POLLIN, 0});
    else if (t->conn_state == kConnPending)
      fds.push_back(pollfd{t->socket, POLLOUT, 0});
    else
      return;  // a connect or a send to make now
  }
  if (qz_sock_poll(fds.data(), static_cast<int>(fds.size()), wait_ms) > 0 && (fds[0].revents & POLLIN)) {
    char drain[64];
    // Emptied completely, or old wake-ups would end the next poll at once. A wake that arrives
    // between a pass and the poll is not lost, because its byte waits in the pipe.
    while (::read(wake_fds_[0], drain, sizeof(drain)) > 0) {
    }
  }
}

// From here on the task belongs to the pass: the setters refuse a queued task, and the user can
// only close it. A second push of the same task does nothing.
void CThinHttpClient::pushTask(clientTask* task) {
  if (task->queued) return;
  lock_.lock();
  task->queued = true;
  // Pushed to the front, so tasks queued between two passes are taken up newest first.
  pending_.push_front(task);
  lock_.unlock();
  wake();
}

// Only queues the request. recv must stay alive until onReciverReleased, which a pass calls once
// the receiver's tasks are freed. In timer mode that pass is tried right here.
void CThinHttpClient::cancelReciever(httpRecieve* recv) {
  lock_.lock();
  release_.push_back(recv);
  lock_.unlock();
  wake();
  if (!own_thread_) checkTimer();
}

void CThinHttpClient::checkTimer() {
  // A callback of a timer-mode pass may get here again: that pass, or the next, goes on.
  if (own_thread_ || in_pass_) return;
  in_pass_ = true;
  bool progress = false;
  do_check_tasks(progress);
  in_pass_ = false;
}

// One pass over the tasks. It returns whether there were tasks at its start and sets progress when
// data was read; main_loop uses both to choose its pause.
bool CThinHttpClient::do_check_tasks(bool& progress) {
  std::vector<httpRecieve*> released;
  lock_.lock();
  for (clientTask* t : pending_) workers_.push_back(t);
  pending_.clear();
  // Swapped out under the lock so that the callbacks run without it and may queue tasks or release
  // receivers themselves.
  released.swap(release_);
  lock_.unlock();

  auto is_released = [&released](httpRecieve* r) {
    for (httpRecieve* x : released)
      if (x == r) return true;
    return false;
  };

  if (workers_.empty()) {
    if (cached_socket_ && !cached_in_use_ && now_sec() - released_at_ > kIdleSocketSeconds) dropCachedSocket();
    for (httpRecieve* r : released) r->onReciverReleased();
    return false;
  }

  // Callbacks cannot change workers_ during the loop: new tasks go to pending_, and checkTimer
  // does not start a pass inside another.
  for (auto it = workers_.begin(); it != workers_.end();) {
    clientTask* t = *it;
    if (t->receiver == nullptr || is_released(t->receiver)) {
      // Cleared first, so that freeing the task makes no further call to the released receiver.
      t->receiver = nullptr;
      it = workers_.erase(it);
      freeTask(t);
      continue;
    }
    if (t->abandoned.load(std::memory_order_acquire) || t->state == kTaskDone) {
      it = workers_.erase(it);
      freeTask(t);
      continue;
    }
    ++it;
    // A finished task keeps its place and its socket until the user closes it.
    if (t->state == kTaskFinished) continue;
    // A failure marked by failTask is reported here: an unsent body goes back first, then
    // onFinished is called. The task is then kTaskDone, and the next pass frees it.
    if (t->conn_state == kConnFailed) {
      freeUserData(t);
      notifyTaskFinished(t);
      continue;
    }
    if (t->socket == 0 || t->conn_state == kConnNone) {
      doTaskConnect(t);
      if (t->conn_state != kConnReady) continue;
    } else if (t->conn_state == kConnPending) {
      doTaskCheckConnect(t);
      if (t->conn_state != kConnReady) continue;
    }
    if (t->state == kTaskSending) {
      doTaskSendRequest(t);
    } else if (t->state == kTaskReceiving) {
      // The time runs from the task's creation, not from the last data. With created at 100 and a
      // limit of 10, second 110 still passes and 111 is too late.
      if (t->created + t->recv_timeout < now_sec()) {
        failTask(t, kHttpTimeout);
        QZ_LOG_LEVEL_ERR(1, "http-client,fail to recv data(%u), timeout:%d, task:%u",
                         static_cast<unsigned>(t->socket), t->recv_timeout, t->taskId);
      } else if (doTaskRead(t, own_thread_ || progress ? 0 : 10)) {
        progress = true;
      }
    }
  }
  // Last, because a receiver may be gone after this call; the tasks in workers_ that named it have
  // been freed above.
  for (httpRecieve* r : released) r->onReciverReleased();
  return true;
}

// Makes no callback; the next pass sees kConnFailed and reports the status. Clearing reusable
// keeps closeTask from holding the connection open.
void CThinHttpClient::failTask(clientTask* task, uint16_t status) {
  task->status = status;
  task->conn_state = kConnFailed;
  task->reusable = false;
}

void CThinHttpClient::doTaskConnect(clientTask* task) {
  httpRequestHead* rq = task->request.get();
  if (rq == nullptr) {
    failTask(task, kHttpSocketError);
    return;
  }
  // Cut out of the Host header, so the request text must stay intact until an answer begins; a
  // retry reads it again.
  const std::string host = rq->text.substr(rq->host_start, rq->host_end - rq->host_start);
  task->reused = false;
  // The kept connection is matched by the exact host text, so "example.com" and "example.com:80"
  // do not share one.
  if (cached_socket_ && !cached_in_use_ && cached_endpoint_ == host) {
    // A connection the server has closed (or is closing) is not taken.
    pollfd pfd{cached_socket_, POLLRDHUP, 0};
    const bool closing = qz_sock_poll(&pfd, 1, 0) != 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    // Leftover bytes are cleared first, as they would be read as the start of the next response.
    if (!closing && qz_sock_clear_recv_buffer(cached_socket_, recv_buffer_, kRecvBufferSize) >= 0) {
      task->socket = cached_socket_;
      cached_in_use_ = true;
      task->reused = true;
      task->conn_state = kConnReady;
      task->state = kTaskSending;
      return;
    }
    dropCachedSocket();
  }

  std::string name;
  const uint16_t port = port_of(host, name);
  const int fd = qz_sock_socket(false);
  // Zero stands for "no socket" in the task and cache fields, so descriptor 0 counts as a failure
  // too.
  if (fd < 1) {
    QZ_LOG_LEVEL_ERR(1, "http-client,failed to open socket!(%d,%d)", errno, fd);
    failTask(task, kHttpSocketError);
    return;
  }
  qz_sock_set_block(fd, false);
  const uint64_t started = qz_clock();
  qz_sock_addr addr{};
  // A bad port skips the look-up and ends in the error branch below. The look-up runs inside the
  // pass, so the other tasks wait until it returns.
  const int resolved = port ? qz_domain_to_ip(name.c_str(), addr) : 0;
  addr.port = port;
  QZ_LOG_LEVEL_ERR(6, "http-client,dns(%s) used %u(ms),%s,task:%u", host.c_str(),
                   static_cast<unsigned>(static_cast<uint16_t>(qz_clock() - started)), addr_to_str(&addr),
                   task->taskId);
  if (!resolved || addr.ip == 0 || addr.port == 0) {
    QZ_LOG_LEVEL_ERR(1, "http-client,dns(%s) error addr!task:%u", host.c_str(), task->taskId);
    closeSocket(fd);
    failTask(task, kHttpSocketError);
    return;
  }
  // addr holds host order, while connect needs network order.
  qz_sock_addr net{addr.family, qz_htons(addr.port), qz_htonl(addr.ip)};
  const int r = qz_sock_connect(fd, &net);
  if (r < 0) {
    QZ_LOG_LEVEL_ERR(1, "http-client,dns(%s),fail to connect dns(%u),task:%u", host.c_str(),
                     static_cast<unsigned>(fd), task->taskId);
    closeSocket(fd);
    failTask(task, kHttpSocketError);
    return;
  }
  // The newest connection becomes the one kept for reuse.
  if (cached_socket_ && !cached_in_use_) dropCachedSocket();
  // If another task still uses the earlier connection, only the record of it is replaced. That
  // socket then no longer equals cached_socket_, so closeTask closes it with its task.
  cached_socket_ = fd;
  cached_in_use_ = true;
  cached_endpoint_ = host;
  task->socket = fd;
  task->conn_state = r == 0 ? kConnReady : kConnPending;
  task->state = kTaskSending;
}

void CThinHttpClient::doTaskCheckConnect(clientTask* task) {
  // Negative is a failure, positive a finished connect, and zero still pending. Only the last is
  // tested against the connect time-out, which also runs from the task's creation.
  const int r = qz_sock_check_connect(task->socket, 5);
  if (r < 0) {
    failTask(task, kHttpSocketError);
    QZ_LOG_LEVEL_ERR(1, "http-client,fail to check connect(%u), task:%u", static_cast<unsigned>(task->socket),
                     task->taskId);
  } else if (r > 0) {
    task->conn_state = kConnReady;
    QZ_LOG_LEVEL_ERR(6, "http-client,success to wait connect(%u), task:%u", static_cast<unsigned>(task->socket),
                     task->taskId);
  } else if (task->created + task->request->connect_timeout < now_sec()) {
    failTask(task, kHttpTimeout);
    QZ_LOG_LEVEL_ERR(1, "http-client,fail to wait connect(%u), task:%u", static_cast<unsigned>(task->socket),
                     task->taskId);
  }
}

// Sends the whole request text within one pass, but the body with a single send per pass.
// text_sent and body_sent keep the place, so a later pass goes on where this one stopped.
void CThinHttpClient::doTaskSendRequest(clientTask* task) {
  httpRequestHead* rq = task->request.get();
  if (!rq->text_sent) {
    uint32_t sent = 0;
    const uint32_t len = static_cast<uint32_t>(rq->text.size());
    // The longer of the two time-outs bounds this loop, which holds up the pass while the peer
    // takes data slowly.
    const uint64_t give_up = task->created + std::max<uint32_t>(task->recv_timeout, rq->connect_timeout);
    while (sent < len) {
      const int n = qz_sock_send(task->socket, rq->text.data() + sent, len - sent);
      if (n < 0) {
        // True means the task was set back to connect again, so it must not be marked as failed.
        if (retryOnFreshConnection(task)) return;
        failTask(task, kHttpSocketError);
        QZ_LOG_LEVEL_ERR(1, "http-client,fail to send to request head(%u), task:%u",
                         static_cast<unsigned>(task->socket), task->taskId);
        return;
      }
      sent += static_cast<uint32_t>(n);
      if (sent < len) {
        if (give_up < now_sec()) {
          failTask(task, kHttpTimeout);
          return;
        }
        qz_thread_sleep(10);
      }
    }
    rq->text_sent = true;
  }
  if (rq->body && rq->body_sent < rq->body_len) {
    const int n = qz_sock_send(task->socket, static_cast<const char*>(rq->body) + rq->body_sent,
                               rq->body_len - rq->body_sent);
    if (n < 0) {
      failTask(task, kHttpSocketError);
      QZ_LOG_LEVEL_ERR(1, "http-client,fail to send to request data(%u),task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return;
    }
    rq->body_sent += static_cast<uint32_t>(n);
    // The state stays kTaskSending, so the next pass sends the next part of the body.
    if (rq->body_sent < rq->body_len) return;
    freeUserData(task);
  }
  task->state = kTaskReceiving;
  // The first bytes to arrive are to be parsed as a response head.
  task->head_expected = 1;
  QZ_LOG_LEVEL_ERR(6, "http-client,success to send request(%u), task:%u", static_cast<unsigned>(task->socket),
                   task->taskId);
}

bool CThinHttpClient::retryOnFreshConnection(clientTask* task) {
  // A kept-open connection the server closed meanwhile: send once more on a new one.
  if (!task->reused || task->retried || task->response_started || task->request == nullptr ||
      task->request->body != nullptr)
    return false;
  QZ_LOG_LEVEL_ERR(6, "http-client,kept connection closed, reconnect(%u), task:%u",
                   static_cast<unsigned>(task->socket), task->taskId);
  // The cache must forget this descriptor before it is closed, or a later task could take a closed
  // socket.
  if (task->socket == cached_socket_) {
    cached_socket_ = 0;
    cached_in_use_ = false;
    cached_endpoint_.clear();
  }
  closeSocket(task->socket);
  task->socket = 0;
  // Allows one retry per task. created is left alone, so the time-outs keep running across the
  // second attempt.
  task->retried = true;
  task->reused = false;
  task->conn_state = kConnNone;
  task->state = kTaskQueued;
  task->request->text_sent = false;
  task->carry.clear();
  return true;
}

// Reads and parses until the socket is empty, the budget is spent or the task ends. Unparsed bytes
// wait in the task's carry between passes, because recv_buffer_ is shared by the tasks. wait_ms
// lets timer mode wait once for data; the client's own thread passes 0, as it waits in
// waitForWork. The result says whether the pass made progress.
bool CThinHttpClient::doTaskRead(clientTask* task, int wait_ms) {
  uint32_t held = static_cast<uint32_t>(task->carry.size());
  if (held) std::memcpy(recv_buffer_, task->carry.data(), held);
  task->carry.clear();
  uint32_t total = 0;
  bool first = true;
  for (;;) {
    if (task->abandoned.load(std::memory_order_acquire)) {
      task->state = kTaskDone;
      QZ_LOG_LEVEL_ERR(6, "http-client,recive user quit(%u), task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return total > 0;
    }
    if (task->created + task->recv_timeout < now_sec()) {
      failTask(task, kHttpTimeout);
      QZ_LOG_LEVEL_ERR(1, "http-client,fail to recv data(%u), timeout:%d, task:%u",
                       static_cast<unsigned>(task->socket), task->recv_timeout, task->taskId);
      return total > 0;
    }
    if (held >= kMaxUnparsed) {
      // A head or size line too long to be held.
      failTask(task, kHttpSocketError);
      QZ_LOG_LEVEL_ERR(1, "http-client,fail to read socket(%u), task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return total > 0;
    }
    // The platform call itself: an orderly close must be told apart from an error, since
    // it ends a close-delimited body.
    // A head must complete within kMaxUnparsed bytes, however much the buffer could take.
    const uint32_t room = (task->head_expected ? kMaxUnparsed : kRecvBufferSize) - held;
    const ssize_t n = ::recv(task->socket, recv_buffer_ + held, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Only the first empty read may wait, and only once; after data has arrived, an empty socket
      // ends the loop.
      if (!first || wait_ms == 0) break;
      first = false;
      pollfd pfd{task->socket, POLLIN, 0};
      const int r = qz_sock_poll(&pfd, 1, wait_ms);
      if (r < 0) {
        failTask(task, kHttpSocketError);
        QZ_LOG_LEVEL_ERR(1, "http-client,fail to poll socket(%u), task:%u", static_cast<unsigned>(task->socket),
                         task->taskId);
        return total > 0;
      }
      if (r == 0) break;
      continue;
    }
    if (n <= 0) {
      // A close counts as a normal end only with no unparsed bytes left and when finishOnClose
      // accepts it. Otherwise a new connection is tried, and failing that the task fails.
      if (n == 0 && held == 0 && finishOnClose(task)) return true;
      if (retryOnFreshConnection(task)) return total > 0;
      failTask(task, kHttpSocketError);
      QZ_LOG_LEVEL_ERR(1, "http-client,fail to read socket(%u), task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return total > 0;
    }
    first = false;
    if (!task->response_started) {
      task->response_started = true;
      // Once an answer has begun the request is not sent again, so its text can go. host_start and
      // host_end mean nothing after this.
      task->request->text.clear();
      task->request->text.shrink_to_fit();
    }
    total += static_cast<uint32_t>(n);
    if (task->abandoned.load(std::memory_order_acquire)) {
      task->state = kTaskDone;
      QZ_LOG_LEVEL_ERR(6, "http-client,recive user quit-1(%u), task:%u", static_cast<unsigned>(task->socket),
                       task->taskId);
      return true;
    }
    const uint32_t avail = held + static_cast<uint32_t>(n);
    // avail can reach kRecvBufferSize, so the buffer needs one byte beyond that size.
    recv_buffer_[avail] = '\0';
    const uint32_t used = parseTaskData(task, recv_buffer_, avail);
    if (task->conn_state == kConnFailed || task->state != kTaskReceiving) return true;
    held = avail - used;
    // If 900 of 1000 bytes were used, the last 100 move to the front and the next recv appends at
    // offset 100.
    if (held && used) std::memmove(recv_buffer_, recv_buffer_ + used, held);
    // Limits what one task reads in a pass, so that a fast download does not keep the others
    // waiting.
    if (total >= kReadBudget) break;
  }
  if (held) task->carry.assign(recv_buffer_, held);
  return total > 0;
}

void CThinHttpClient::freeUserData(clientTask* task) {
  httpRequestHead* rq = task->request.get();
  if (task->receiver && rq && rq->body) {
    const void* body = rq->body;
    // Cleared before the callback, so the body is handed back only once however often this method
    // is called.
    rq->body = nullptr;
    task->receiver->onSended(task->taskId, body, task->user);
  }
}

void CThinHttpClient::notifyTaskFinished(clientTask* task) {
  if (task->receiver && !task->abandoned.load(std::memory_order_acquire))
    task->receiver->onFinished(task->taskId, task->status, task->user);
  // Marks the task for the next pass to free; it is not deleted here because the loop still holds
  // it in workers_.
  task->state = kTaskDone;
}

// The caller must take the task out of workers_ itself. The body goes back before closeTask, which
// destroys the request that holds its pointer.
void CThinHttpClient::freeTask(clientTask* task) {
  QZ_LOG_LEVEL_ERR(6, "http-client,free task!(%u,%u)", static_cast<unsigned>(task->socket), task->taskId);
  if (!task->abandoned.load(std::memory_order_acquire)) freeUserData(task);
  closeTask(task);
  delete task;
}

void CThinHttpClient::closeTask(clientTask* task) {
  task->request.reset();
  if (task->socket && task->socket == cached_socket_) {
    // Kept open only after a whole response that lets the connection carry another.
    if (task->conn_state == kConnReady && task->state == kTaskFinished && task->reusable && task->carry.empty()) {
      // Zeroing the task's copy keeps the socket open past the close below. The idle time counts
      // from here.
      task->socket = 0;
      released_at_ = now_sec();
    } else {
      // The cache forgets a connection that cannot be reused, and the code below closes it.
      cached_socket_ = 0;
      cached_endpoint_.clear();
    }
    cached_in_use_ = false;
  }
  if (task->socket) {
    closeSocket(task->socket);
    task->socket = 0;
  }
}

void CThinHttpClient::closeSocket(int fd) {
  qz_sock_shutdown(fd, SHUT_RDWR);
  qz_sock_close(fd);
}

void CThinHttpClient::dropCachedSocket() {
  if (cached_socket_) closeSocket(cached_socket_);
  cached_socket_ = 0;
  cached_in_use_ = false;
  cached_endpoint_.clear();
}

void CThinHttpClient::freeUnqueued(clientTask* task) { delete task; }

// ---- the http_client_ functions ----

bool http_client_header_acceptable(const char* line, size_t len) {
  // headStrToType reads the name only, which ends before any CR.
  return line != nullptr && valid_header_line(line, len) && !framing_header(line);
}

void http_client_initialze(uint8_t ownThread) {
  CHttpUtils::initializeHttpUtils();
  CThinHttpClient::initialize(ownThread);
}

void http_client_uninitialze() { CThinHttpClient::shutdown(); }

void* http_client_create_task(httpRecieve* recv, void* user, const char* url, uint32_t taskId, uint16_t bufHint) {
  (void)bufHint;  // the request text grows as needed
  if (recv == nullptr || url == nullptr || CThinHttpClient::getInstance() == nullptr) return nullptr;
  URL_OFFSET o;
  const uint32_t len = CHttpUtils::scanUrlOffsets(url, o);
  if (len == 0) return nullptr;
  if (strncasecmp(url + o.scheme, "http:", 5) != 0 || o.host != o.scheme + 7) return nullptr;
  // Nothing from outside may bend the request: no blank or control character in the URL.
  if (url[len] != '\0') return nullptr;
  for (uint32_t i = o.scheme; i < len; ++i)
    if (is_control(static_cast<unsigned char>(url[i])) || url[i] == ' ') return nullptr;
  const std::string host(url + o.host, o.path - o.host);
  if (host.empty() || host.size() > CThinHttpClient::kHostTextMax || host[0] == ':') return nullptr;
  std::string name;
  // A bad port is refused here, so the caller learns of it at once and not through a failed
  // connect.
  if (port_of(host, name) == 0) return nullptr;
  // The fragment is never sent; a URL without a path asks for "/".
  const uint32_t target_end = o.fragment ? o.fragment - 1u : len;
  std::string target(url + o.path, target_end - o.path);
  if (target.empty()) target = "/";

  clientTask* t = new (std::nothrow) clientTask();
  if (t == nullptr) return nullptr;
  t->request.reset(new (std::nothrow) httpRequestHead());
  if (!t->request) {
    delete t;
    return nullptr;
  }
  std::string& text = t->request->text;
  text.reserve(target.size() + host.size() + 512);
  text.append("GET ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: ");
  // These offsets let doTaskConnect find the host again, so later code may append to the text but
  // must not insert anything before this point.
  t->request->host_start = static_cast<uint16_t>(text.size());
  text.append(host);
  t->request->host_end = static_cast<uint16_t>(text.size());
  text.append("\r\n");
  text.append("User-Agent: ").append(kUserAgent).append("\r\n");
  t->receiver = recv;
  t->user = user;
  t->taskId = taskId;
  // The time-outs start here, so time spent before http_client_do_task counts as well.
  t->created = now_sec();
  t->state = kTaskCreated;
  return t;
}

int http_client_set_param(void* task, const char* name, const char* value, uint16_t len) {
  clientTask* t = as_task(task);
  if (t == nullptr || t->queued || t->state != kTaskCreated || value == nullptr || !t->request) return -1;
  // A len of 0 takes the whole value and a larger one is cut to the string's length, so value must
  // be NUL-terminated in either case.
  const size_t vlen = len ? std::min<size_t>(len, std::strlen(value)) : std::strlen(value);
  std::string line;
  if (name) {
    const uint8_t type = CHttpUtils::headStrToType(name, 0);
    // User-Agent is refused because http_client_create_task has already written it.
    if (type == kHttpHeadUserAgent || framing_header(name)) return -1;
    line.append(name).append(": ").append(value, vlen);
    if (!valid_header_line(line.data(), line.size())) return -1;
    // The bits in given stop http_client_do_task from adding its default for a header the user has
    // set.
    if (type == kHttpHeadAccept) t->request->given |= 1;
    if (type == kHttpHeadAcceptEncoding) t->request->given |= 2;
  } else {
    line.assign(value, vlen);
    if (!valid_header_line(line.data(), line.size()) || framing_header(line.c_str())) return -1;
  }
  t->request->text.append(line).append("\r\n");
  return 0;
}

// Keeps only the pointer, so the body must stay valid until it is handed back through onSended. A
// second body is refused.
int http_client_set_data(void* task, const void* body, uint32_t len) {
  clientTask* t = as_task(task);
  if (t == nullptr || t->queued || t->state != kTaskCreated || !t->request || t->request->body) return -1;
  t->request->body = body;
  t->request->body_len = body ? len : 0;
  return 0;
}

int http_client_set_timeout(void* task, uint16_t seconds) {
  clientTask* t = as_task(task);
  if (t == nullptr || t->queued || t->state != kTaskCreated || !t->request) return -1;
  t->recv_timeout = seconds;
  return 0;
}

int http_client_set_header(void* task, const char* line) {
  clientTask* t = as_task(task);
  if (t == nullptr || t->queued || t->state != kTaskCreated || !t->request || line == nullptr || *line == '\0')
    return -1;
  // Several header lines may come separated by CRLF; each must be one well-formed header.
  std::string out;
  const char* p = line;
  while (*p) {
    const char* e = std::strstr(p, "\r\n");
    const size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
    if (n > 0) {
      // Lines are collected in out first, so one bad line rejects the call and leaves the request
      // unchanged. "A: 1\r\nB: 2" yields two lines, each ended with CRLF.
      if (!http_client_header_acceptable(p, n)) return -1;
      out.append(p, n).append("\r\n");
    } else if (!e) {
      break;
    }
    p += n + (e ? 2 : 0);
  }
  if (out.empty()) return -1;
  t->request->text.append(out);
  return 0;
}

int http_client_do_task(void* task, uint8_t connectTimeout) {
  clientTask* t = as_task(task);
  CThinHttpClient* c = CThinHttpClient::getInstance();
  if (t == nullptr || c == nullptr || t->queued || t->state != kTaskCreated || !t->request) return -1;
  httpRequestHead* rq = t->request.get();
  rq->connect_timeout = connectTimeout ? connectTimeout : kDefaultConnectTimeout;
  const uint8_t given = rq->given;
  if (!(given & 1)) rq->text.append("Accept: ").append(kAccept).append("\r\n");
  if (!(given & 2)) rq->text.append("Accept-Encoding: ").append(kAcceptEncoding).append("\r\n");
  if (rq->body) rq->text.append("Content-Length: ").append(std::to_string(rq->body_len)).append("\r\n");
  // The empty line ends the head, so no header can be added after this.
  rq->text.append("\r\n");
  // Set before the push, because the client thread may pick the task up at once.
  t->state = kTaskQueued;
  c->pushTask(t);
  return 0;
}

void http_client_close_task(void* task) {
  clientTask* t = as_task(task);
  if (t == nullptr) return;
  // Never queued: nobody else knows the task.
  if (!t->queued) {
    CThinHttpClient::freeUnqueued(t);
    return;
  }
  // The user must not touch the task after this store, as a pass may delete it at any moment.
  t->abandoned.store(1, std::memory_order_release);
  // The client thread frees it now rather than at its next time-out.
  if (CThinHttpClient* c = CThinHttpClient::getInstance()) c->wake();
}

void http_client_release_recver(httpRecieve* recv) {
  if (recv == nullptr) return;
  CThinHttpClient* c = CThinHttpClient::getInstance();
  if (c == nullptr) {
    // Without a client no pass would ever answer, so the receiver is released directly.
    recv->onReciverReleased();
    return;
  }
  c->cancelReciever(recv);
}

void http_client_timercheck() {
  CThinHttpClient* c = CThinHttpClient::getInstance();
  if (c) c->checkTimer();
}
