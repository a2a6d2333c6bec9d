// The engine's only HTTP requester: HTTP/1.1 GET tasks run one after another on the client's
// own thread, with one kept-open connection reused by the next task to the same host[:port].
// Users see only the http_client_ functions and an opaque task handle; results come through
// their httpRecieve.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "runtime/http_recieve.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_thread.h"

class CHttpBodyInflater;

// Failure codes given to onFinished in place of an HTTP status.
constexpr uint16_t kHttpTimeout = 901;
constexpr uint16_t kHttpSocketError = 902;
constexpr uint16_t kHttpBadResponse = 905;

// Task states.
enum : uint8_t {
  kTaskCreated = 1,
  kTaskQueued = 2,
  kTaskSending = 3,
  kTaskReceiving = 5,
  kTaskFinished = 6,
  kTaskDone = 7,
};

// Connection states.
enum : uint8_t {
  kConnNone = 0,
  kConnFailed = 1,
  kConnPending = 2,
  kConnReady = 3,
};

// How the end of a response body is known.
enum : uint8_t {
  kBodyNone = 0,     // no body
  kBodyLength = 1,   // Content-Length
  kBodyChunked = 2,  // chunked transfer coding
  kBodyClose = 3,    // read until the server closes
};

// The request head of a task: the text to send and where its Host value lies.
struct httpRequestHead {
  uint8_t connect_timeout = 0;  // seconds
  uint16_t host_start = 0;      // the Host value (the URL's host[:port]) in `text`
  uint16_t host_end = 0;
  uint8_t given = 0;            // bit 0: the user gave Accept; bit 1: Accept-Encoding
  std::string text;
  bool text_sent = false;
  uint32_t body_sent = 0;
  uint32_t body_len = 0;
  const void* body = nullptr;   // lent by the user, handed back through onSended
};

struct clientTask {
  httpRecieve* receiver = nullptr;  // null once the receiver is released
  void* user = nullptr;             // passed back in every callback, never freed here
  std::unique_ptr<httpRequestHead> request;
  int socket = 0;                   // 0 while none
  uint32_t taskId = 0;
  uint64_t created = 0;             // seconds on the monotonic clock; both deadlines count from it
  uint16_t status = 0;
  uint16_t recv_timeout = 0;        // seconds
  uint8_t state = kTaskCreated;
  std::atomic<uint8_t> abandoned{0};  // written by the user's thread
  uint8_t conn_state = kConnNone;
  uint32_t expected = 0;            // Content-Length, or the size of the current chunk
  uint32_t received = 0;            // bytes of the body, or of the current chunk, delivered
  uint8_t chunked = 0;
  uint8_t head_expected = 0;        // the next bytes are a status line and header block
  uint8_t end_pending = 0;          // a chunk's closing CRLF, or the body's last line, is to come

  // Response framing and connection reuse.
  bool queued = false;              // sits in the pending or worker list
  uint8_t body_mode = kBodyNone;
  bool last_chunk = false;          // the zero-size chunk was read
  bool reusable = false;            // the connection may carry another request afterwards
  bool reused = false;              // the socket came from the cache
  bool retried = false;             // already resent once on a fresh connection
  bool response_started = false;    // bytes of the response arrived
  uint32_t delivered = 0;           // body bytes handed to the user (decoded or close-delimited)
  std::unique_ptr<CHttpBodyInflater> inflater;  // a gzip- or deflate-coded body
  std::string carry;                // unparsed bytes (a partial head or size line)

  clientTask();
  ~clientTask();
};

class CThinHttpClient {
 public:
  // One receive fills at most kRecvBufferSize bytes (a size chosen for speed: nothing outside
  // sees it); a head or chunk-size line still unparsed after kMaxUnparsed bytes fails (902).
  static constexpr uint32_t kRecvBufferSize = 256u * 1024u;
  static constexpr uint32_t kMaxUnparsed = 10240;
  static constexpr uint32_t kHostTextMax = 127;     // longest cached host[:port] text
  static constexpr uint32_t kMaxHeadItems = 64;
  static constexpr uint32_t kReadBudget = 4u << 20;  // bytes one task may read in one pass
  static constexpr uint32_t kIdleSocketSeconds = 10;

  // Creates the instance once; with ownThread 1 starts the client thread.
  static void initialize(uint8_t ownThread);
  static CThinHttpClient* getInstance();

  // Queues a task (state 2); a task already in a list is not queued again.
  void pushTask(clientTask* task);
  // Asks the client thread to detach `recv` from every task; its onReciverReleased follows
  // once no callback can reach it any more.
  void cancelReciever(httpRecieve* recv);
  // One pass on the caller's thread, only when the client has no own thread.
  void checkTimer();
  // Stops and joins the client thread.
  void stopWork();
  // The engine's shut-down: stops the thread and frees the client. Tasks still queued are
  // freed without onFinished (a lent body still comes back through onSended), receivers
  // waiting for their release hear onReciverReleased, the kept connection is closed. A
  // later initialize starts afresh. The client's users stop before this.
  static void shutdown();
  bool hasOwnThread() const { return own_thread_ != 0; }

  // Response parser: consumes `n` received bytes of a task (NUL-terminated by the caller)
  // and returns how many it used; the rest is a partial head or size line to keep.
  static uint32_t parseTaskData(clientTask* task, char* data, uint32_t n);
  static uint32_t parseTaskHead(clientTask* task, char* data, uint32_t n);
  static uint32_t parseTaskHead_Chunked(clientTask* task, const char* data, uint32_t n);
  static uint32_t parseTaskContent(clientTask* task, const char* data, uint32_t n);
  static void judgeTaskEnd(clientTask* task);
  static bool maybeNormalHead(const char* data, uint32_t n);
  static bool maybeChunkedHead(const char* data, uint32_t n);
  // Ends a close-delimited body when the server closed the connection: true when it did.
  static bool finishOnClose(clientTask* task);

  // Frees a task that was never queued.
  static void freeUnqueued(clientTask* task);
  // Any thread: the client thread's wait ends at once (a task queued, closed or released).
  void wake();

 private:
  CThinHttpClient() = default;
  ~CThinHttpClient();
  void startWork(uint8_t ownThread);
  static void* main_thread_func(void* arg);
  void main_loop();
  // One pass over every task; true when there were tasks, `progress` when data moved.
  bool do_check_tasks(bool& progress);
  void drainReleased(std::vector<httpRecieve*>& out);

  void doTaskConnect(clientTask* task);
  void doTaskCheckConnect(clientTask* task);
  void doTaskSendRequest(clientTask* task);
  // Reads while data is there, up to kReadBudget; waits up to `wait_ms` for the first
  // bytes. True when bytes arrived.
  bool doTaskRead(clientTask* task, int wait_ms);
  // Between passes that moved no data: waits up to `wait_ms` until a task's socket is
  // readable, a connect completes or a task is queued or a receiver released; returns at
  // once when a task has work to do without waiting.
  void waitForWork(int wait_ms);
  // How long a pass that moved no data may wait (-1: until woken).
  int idleWaitMs(bool had_tasks) const;
  bool retryOnFreshConnection(clientTask* task);
  void failTask(clientTask* task, uint16_t status);
  void freeTask(clientTask* task);
  static void freeUserData(clientTask* task);
  void notifyTaskFinished(clientTask* task);
  void closeTask(clientTask* task);
  void closeSocket(int fd);
  void dropCachedSocket();

  static std::atomic<CThinHttpClient*> instance_;

  qz_mutex lock_;
  std::deque<clientTask*> pending_;           // under lock_
  std::vector<httpRecieve*> release_;         // receivers whose release is pending; under lock_
  std::list<clientTask*> workers_;            // the client thread's only
  uint8_t own_thread_ = 0;
  qz_thread_t thread_ = 0;
  std::atomic<bool> stop_{false};
  bool in_pass_ = false;                      // a timer-mode pass is running
  bool cached_in_use_ = false;
  uint64_t released_at_ = 0;                  // seconds
  int cached_socket_ = 0;
  std::string cached_endpoint_;
  int wake_fds_[2] = {-1, -1};                // read and write ends, with an own thread
  std::vector<pollfd> poll_fds_;              // waitForWork's, kept between passes
  char recv_buffer_[kRecvBufferSize + 1];
};

// Creates the client once (ownThread 1: with its own thread).
void http_client_initialze(uint8_t ownThread);
// Stops and frees the client (CThinHttpClient::shutdown); http_client_initialze starts it again.
void http_client_uninitialze();
// A new GET task for an "http://" URL, or null.
void* http_client_create_task(httpRecieve* recv, void* user, const char* url, uint32_t taskId, uint16_t bufHint);
// Appends a header "name: value" (created tasks only); refuses User-Agent, Host,
// Content-Length, Transfer-Encoding and any text holding CR, LF or another control character.
int http_client_set_param(void* task, const char* name, const char* value, uint16_t len);
// Lends a request body (created tasks only, once).
int http_client_set_data(void* task, const void* body, uint32_t len);
// Receive time-out in seconds (created tasks only).
int http_client_set_timeout(void* task, uint16_t seconds);
// Appends header lines given as one text, several separated by CRLF; each must be
// acceptable (http_client_header_acceptable), else nothing is appended.
int http_client_set_header(void* task, const char* line);
// Whether `len` bytes at `line` are one header line that set_header accepts: a token name,
// a colon and a value without CR, LF or other control characters (tab allowed), and not a
// header the client writes itself (Host, Content-Length, Transfer-Encoding).
bool http_client_header_acceptable(const char* line, size_t len);
// Finishes the request head and queues the task; connectTimeout 0 means 4 seconds.
int http_client_do_task(void* task, uint8_t connectTimeout);
// Abandons a task: no callback follows. Null is ignored.
void http_client_close_task(void* task);
// Detaches a receiver; its onReciverReleased says when it may be destroyed.
void http_client_release_recver(httpRecieve* recv);
// One pass on the caller's thread when the client runs without its own thread.
void http_client_timercheck();
