// ctest-labels: tsan
// The thin HTTP client on its own thread against real servers on loopback: the scripted
// Python server for the awkward cases and nginx for ranges, keep-alive and gzip. Bodies are
// compared by SHA-256 (sha256sum) with the server's own files.
#include "runtime/thin_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/support/http_servers.h"

namespace {

using namespace std::chrono_literals;

// One user of the client: records its callbacks in order (body pieces merged).
class Fetch final : public httpRecieve {
 public:
  // Takes the handle out under the lock and closes it after unlocking, so m_ is not held while
  // client code runs. The copy also matters for order: once waiters are woken, the test may start
  // the next task, and clearing task_ only then could wipe out the new handle.
  int onFinished(uint32_t, uint16_t status, void*) override {
    void* task;
    {
      std::lock_guard<std::mutex> g(m_);
      events_.push_back("finished:" + std::to_string(status));
      status_ = status;
      finished_ = true;
      task = task_;
      task_ = nullptr;
    }
    cv_.notify_all();
    http_client_close_task(task);
    return 0;
  }
  // Runs of body pieces become one "body" event, so the expected event strings don't depend on how
  // the network splits the data. The bytes themselves are appended in order.
  int onRecieve(uint32_t, const char* data, uint32_t, uint32_t len, uint32_t, void*) override {
    void* abandon = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      if (events_.empty() || events_.back() != "body") events_.push_back("body");
      body_.append(data, len);
      ++pieces_;
      // The handle is taken under the lock but closed after it, still inside the callback. A later
      // onFinished for this task would show up as an extra event.
      if (abandon_after_ && pieces_ == abandon_after_) {
        abandon = task_;
        task_ = nullptr;
        abandoned_ = true;
      }
    }
    if (abandon) {
      http_client_close_task(abandon);
      cv_.notify_all();
    }
    // Sleeps without the lock, so that events() and the wait functions are not held up by a slow
    // receiver.
    if (piece_sleep_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(piece_sleep_ms_));
    // Reports the whole piece as taken.
    return static_cast<int>(len);
  }
  // Compares addresses, not contents: the client has to hand back the very buffer it was lent.
  int onSended(uint32_t, const void* body, void*) override {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(body == lent_ ? "sended" : "sended-wrong-body");
    return 0;
  }
  void onReciverReleased() override {
    // Notified under the lock: the waiter may destroy this object as soon as it wakes.
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Just records the target. The client does not follow it; the task ends with the 301 or 302
  // status.
  int onRedirect(uint32_t, void*, const char* location) override {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::string("redirect:") + location);
    return 0;
  }

  // Creates and queues a task; false when the client refused it.
  bool start(const std::string& url, uint16_t timeout = 30, const char* header = nullptr,
             const std::string* body = nullptr) {
    {
      // released_ and abandoned_ are not reset. One Fetch can run many tasks in turn, but it can
      // wait for an abandon or a release meaningfully just once.
      std::lock_guard<std::mutex> g(m_);
      events_.clear();
      body_.clear();
      finished_ = false;
      status_ = 0;
      pieces_ = 0;
    }
    void* t = http_client_create_task(this, nullptr, url.c_str(), ++next_id_, 768);
    if (!t) return false;
    http_client_set_timeout(t, timeout);
    if (header) {
      EXPECT_EQ(http_client_set_header(t, header), 0);
    }
    if (body) {
      // The buffer is lent, so the caller's string has to stay alive and unchanged until onSended
      // has reported it.
      lent_ = body->data();
      EXPECT_EQ(http_client_set_data(t, body->data(), static_cast<uint32_t>(body->size())), 0);
    }
    {
      std::lock_guard<std::mutex> g(m_);
      // Stored before the task is queued, because the callbacks run on the client's thread and may
      // use task_ before http_client_do_task returns.
      task_ = t;
    }
    return http_client_do_task(t, 3) == 0;
  }
  bool wait_finished(std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> l(m_);
    // The predicate is tested before waiting, so a task that finished earlier is not missed, and
    // false means that the limit ran out.
    return cv_.wait_for(l, limit, [this] { return finished_; });
  }
  bool wait_abandoned(std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [this] { return abandoned_; });
  }
  // Detaches the receiver and waits until the client says no callback can come.
  bool release() {
    // Called without m_, since onReciverReleased takes that lock and would block if it ran on this
    // thread. A Fetch that has been used must pass through here before it is destroyed.
    http_client_release_recver(this);
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 30s, [this] { return released_; });
  }
  std::string events() {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    // Each event is followed by a blank, which is why the expected strings end in one.
    for (const std::string& e : events_) s += e + " ";
    return s;
  }
  std::string body() {
    std::lock_guard<std::mutex> g(m_);
    return body_;
  }
  uint16_t status() {
    std::lock_guard<std::mutex> g(m_);
    return status_;
  }
  // This setter and the next write without the lock, so they belong before start(), when the
  // client's thread does not yet read the values.
  void abandon_after(int pieces) { abandon_after_ = pieces; }
  void piece_sleep(int ms) { piece_sleep_ms_ = ms; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string body_;
  uint16_t status_ = 0;
  bool finished_ = false;
  bool released_ = false;
  bool abandoned_ = false;
  void* task_ = nullptr;
  const void* lent_ = nullptr;
  int pieces_ = 0;
  // 0 means that the task is never abandoned.
  int abandon_after_ = 0;
  int piece_sleep_ms_ = 0;
  uint32_t next_id_ = 0;
};

// The servers and the client, shared by every test of the binary.
struct World {
  // Declared first and therefore destroyed last: the servers are gone before the directory they
  // serve from is removed.
  qztest::TempDir dir;
  std::unique_ptr<qztest::ScriptServer> script;
  std::unique_ptr<qztest::NginxServer> nginx;
  std::string files;
};
World* g_world = nullptr;

class Env : public ::testing::Environment {
 public:
  // The directories must exist before the servers start, and the client comes last. A failed start
  // does not stop here; the fixture's SetUp reports it for each test.
  void SetUp() override {
    g_world = new World();
    g_world->files = g_world->dir.path() + "/files";
    ASSERT_EQ(system(("mkdir -p '" + g_world->files + "' '" + g_world->dir.path() + "/nginx'").c_str()), 0);
    g_world->script.reset(
        new qztest::ScriptServer(std::string(QZ_TEST_DATA_DIR) + "/http_script_server.py", g_world->files));
    g_world->nginx.reset(new qztest::NginxServer(g_world->dir.path() + "/nginx", g_world->files));
    http_client_initialze(1);
  }
  void TearDown() override {
    // Stops the client's thread before the servers it may still hold connections to go away.
    CThinHttpClient::getInstance()->stopWork();
    delete g_world;
    g_world = nullptr;
  }
};
// Registered while globals are initialised, so that SetUp runs before the first test. GoogleTest
// takes ownership of the object and deletes it.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::string file_sha(const std::string& name) { return qztest::sha256_file(g_world->files + "/" + name); }

// The count is fetched through the client itself, so asking can open a connection or reuse one,
// and leaves one behind for the next task. Tests therefore compare differences and have to allow
// for the request that does the counting.
int script_connections(Fetch& f) {
  EXPECT_TRUE(f.start(g_world->script->url("/count")));
  EXPECT_TRUE(f.wait_finished());
  return std::atoi(f.body().c_str());
}

class ThinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_world->script->ok()) << "the scripted server did not start";
    ASSERT_TRUE(g_world->nginx->ok()) << "nginx did not start";
  }
};

TEST_F(ThinHttpClient, ScriptedServerCases) {
  // The 9xx values are the client's own results in place of an HTTP status: 901 when no answer
  // came in time, 902 when the connection failed or the head was too large, and 905 for an answer
  // that is not HTTP.
  struct Case {
    const char* path;
    uint16_t timeout;
    const char* events;
    uint16_t status;
    const char* file;  // whose SHA-256 the body must have; null: an empty body
  } cases[] = {
      {"/len/small.bin", 30, "body finished:200 ", 200, "small.bin"},
      {"/len/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/chunked/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/bytewise/small.bin", 30, "body finished:200 ", 200, "small.bin"},
      {"/closehdr/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/close/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/lower/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/gzip/text.txt", 30, "body finished:200 ", 200, "text.txt"},
      {"/gzipchunked/text.txt", 30, "body finished:200 ", 200, "text.txt"},
      {"/r301/small.bin", 30, "redirect:/len/small.bin finished:301 ", 301, nullptr},
      {"/r302/small.bin", 30, "redirect:/len/small.bin finished:302 ", 302, nullptr},
      {"/both/medium.bin", 30, "body finished:200 ", 200, "medium.bin"},
      {"/len/missing.bin", 30, "finished:404 ", 404, nullptr},
      {"/silent", 2, "finished:901 ", 901, nullptr},
      {"/reset", 30, "finished:902 ", 902, nullptr},
      {"/garbage", 30, "finished:905 ", 905, nullptr},
      {"/len/big.bin", 120, "body finished:200 ", 200, "big.bin"},
      {"/len/small.bin?k=v#frag", 30, "body finished:200 ", 200, "small.bin"},
      // A head must fit 10,240 bytes, whatever the receive size.
      {"/head/10240", 30, "body finished:200 ", 200, "small.bin"},
      {"/head/10241", 30, "finished:902 ", 902, nullptr},
      {"/head/40000", 30, "finished:902 ", 902, nullptr},
  };
  // One receiver runs all cases in turn, so an event left over from one case would show up in the
  // next comparison.
  Fetch f;
  for (const Case& c : cases) {
    ASSERT_TRUE(f.start(g_world->script->url(c.path), c.timeout)) << c.path;
    ASSERT_TRUE(f.wait_finished()) << c.path;
    // Compares the full sequence, which also shows that the body is complete before onFinished and
    // that nothing follows twice.
    EXPECT_EQ(f.events(), c.events) << c.path;
    EXPECT_EQ(f.status(), c.status) << c.path;
    if (c.file) {
      EXPECT_EQ(qztest::sha256_bytes(f.body()), file_sha(c.file)) << c.path;
    } else {
      EXPECT_EQ(f.body(), "") << c.path;
    }
  }
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, RequestHeadOnTheWire) {
  Fetch f;
  // The fragment must not be sent, while the query and its %20 go out as given. The two extra
  // headers are passed as one text with a line break between them.
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin?k=v&x=%20#frag"), 30, "X-Token: abc\r\nX-Two: 2"));
  ASSERT_TRUE(f.wait_finished());
  // This path answers with the head of the request before it, so it has to be the very next
  // request to reach the server.
  ASSERT_TRUE(f.start(g_world->script->url("/seen")));
  ASSERT_TRUE(f.wait_finished());
  const std::string port = std::to_string(g_world->script->port());
  const std::string expected =
      "GET /len/small.bin?k=v&x=%20 HTTP/1.1\r\n"
      "Host: 127.0.0.1:" + port + "\r\n"
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/92.0.4515.131 Safari/537.36\r\n"
      "X-Token: abc\r\n"
      "X-Two: 2\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
      "application/signed-exchange;v=b3;q=0.9\r\n"
      "Accept-Encoding: gzip, deflate";
  EXPECT_EQ(f.body(), expected);
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, LentBodyIsHandedBackFirst) {
  Fetch f;
  const std::string body = "a request body";
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin"), 30, nullptr, &body));
  ASSERT_TRUE(f.wait_finished());
  // The buffer comes back before the response body is delivered, so the caller can reuse it from
  // then on.
  EXPECT_EQ(f.events(), "sended body finished:200 ");
  // A task that fails before sending still hands its body back, just before onFinished.
  ASSERT_TRUE(f.start("http://127.0.0.1:" + std::to_string(qztest::free_port()) + "/x", 30, nullptr, &body));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(f.events(), "sended finished:902 ");
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, RefusesWhatCannotBeSentSafely) {
  Fetch f;
  const std::string port = std::to_string(g_world->script->port());
  // Only the creation of a task is tried here and nothing goes on the wire. The scheme may be in
  // capitals and leading blanks are skipped, but https, a missing scheme, a port outside 1 to
  // 65535 and an empty or overlong host are refused. Blanks and line breaks are refused because
  // they would end the request target or start a header of their own.
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"HTTP://127.0.0.1:" + port + "/len/small.bin", true},
      {"  http://127.0.0.1:" + port + "/x", true},
      {"https://127.0.0.1:" + port + "/x", false},
      {"ftp://127.0.0.1/x", false},
      {"127.0.0.1:" + port + "/x", false},
      {"www.example.com/x", false},
      {"http://127.0.0.1:" + port + "/a b", false},
      {"http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", false},
      {"http://127.0.0.1:" + port + "/a\tb", false},
      {"http://127.0.0.1:0/x", false},
      {"http://127.0.0.1:70000/x", false},
      {"http://127.0.0.1:8x/x", false},
      {"http:///x", false},
      {"http://" + std::string(128, 'h') + "/x", false},
  };
  for (const Case& c : cases) {
    void* t = http_client_create_task(&f, nullptr, c.url.c_str(), 1, 0);
    EXPECT_EQ(t != nullptr, c.accepted) << c.url;
    // Refused addresses reach this call with a null task, so the loop relies on it accepting null.
    http_client_close_task(t);  // never queued: freed at once
  }
  void* t = http_client_create_task(&f, nullptr, ("http://127.0.0.1:" + port + "/x").c_str(), 1, 0);
  ASSERT_NE(t, nullptr);
  // A text may hold several headers separated by CR LF, and each line is judged on its own: one
  // bad line refuses the whole text. A bare CR or LF is not taken as a separator. Names are
  // compared without regard to case.
  struct Header {
    const char* line;
    int result;
  } headers[] = {
      {"X-Good: yes", 0},
      {"X-A: 1\r\nX-B: 2", 0},
      {"X-Bad: a\r\nGET /evil HTTP/1.1", -1},
      {"X-Bad: a\nX-Smuggled: b", -1},
      {"X-Bad: a\rb", -1},
      {"X-Bad: \x01", -1},
      {"No colon here", -1},
      {"Bad Name: x", -1},
      {"", -1},
      // Headers that name another host or frame the message are the client's own.
      {"Host: evil.example", -1},
      {"host: evil.example", -1},
      {"Content-Length: 5", -1},
      {"transfer-encoding: chunked", -1},
      {"X-A: 1\r\nHost: evil.example", -1},
      {"X-A: 1\r\nContent-Length: 0", -1},
  };
  for (const Header& h : headers) EXPECT_EQ(http_client_set_header(t, h.line), h.result) << h.line;
  EXPECT_EQ(http_client_set_param(t, "User-Agent", "x", 0), -1);
  EXPECT_EQ(http_client_set_param(t, "host", "x", 0), -1);
  EXPECT_EQ(http_client_set_param(t, "Content-Length", "1", 0), -1);
  EXPECT_EQ(http_client_set_param(t, "Transfer-Encoding", "chunked", 0), -1);
  // With a null name the value is a whole header line, and the same names are refused in that
  // form.
  EXPECT_EQ(http_client_set_param(t, nullptr, "Host: evil.example", 0), -1);
  EXPECT_EQ(http_client_set_param(t, nullptr, "transfer-encoding: chunked", 0), -1);
  EXPECT_EQ(http_client_set_param(t, nullptr, "X-Fine: 1", 0), 0);
  EXPECT_EQ(http_client_set_param(t, "X-V", "a\r\nb", 0), -1);
  EXPECT_EQ(http_client_set_param(t, "Accept", "*/*", 0), 0);
  http_client_close_task(t);
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, KeepAliveReuseAndItsLimits) {
  Fetch f;
  const std::string port = std::to_string(g_world->script->port());
  int before = script_connections(f);
  // Two finished tasks to the same host:port: one connection.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin")));
    ASSERT_TRUE(f.wait_finished());
    EXPECT_EQ(f.status(), 200);
  }
  EXPECT_EQ(script_connections(f) - before, 1);

  // The same server named otherwise ("localhost") never shares that connection.
  before = script_connections(f);
  ASSERT_TRUE(f.start("http://localhost:" + port + "/len/small.bin"));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(f.status(), 200);
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(script_connections(f) - before, 2);

  // "Connection: close" and a close-delimited body end their connections. (The first of
  // these goes over the connection the count came through.)
  before = script_connections(f);
  ASSERT_TRUE(f.start(g_world->script->url("/closehdr/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  ASSERT_TRUE(f.start(g_world->script->url("/close/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(f.events(), "body finished:200 ");
  // The first request uses the connection that carried the count, and its header ends it. /close
  // then opens one and /len another, which the final count reuses: two new ones.
  EXPECT_EQ(script_connections(f) - before, 2);

  // A task abandoned in the middle of its body (over the kept connection) leaves that
  // connection unusable: the next task needs a new one.
  Fetch quitter;
  // Closes the task from inside its first body callback, with most of the file still on its way.
  quitter.abandon_after(1);
  before = script_connections(f);
  ASSERT_TRUE(quitter.start(g_world->script->url("/slow/medium.bin")));
  ASSERT_TRUE(quitter.wait_abandoned());
  // Gives the client's thread time to deal with the closed task before the next one asks for a
  // connection.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(f.events(), "body finished:200 ");
  // Had the half-read connection been reused, leftover bytes of medium.bin would have ended up in
  // this answer.
  EXPECT_EQ(qztest::sha256_bytes(f.body()), file_sha("small.bin"));
  EXPECT_EQ(script_connections(f) - before, 1);
  EXPECT_EQ(quitter.events(), "body ");  // no onFinished after the abandon
  // Closing the task does not detach the receiver, so the release is still needed before quitter
  // is destroyed.
  EXPECT_TRUE(quitter.release());
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, ReleasingAReceiverWhileItsTransferRuns) {
  for (int round = 0; round < 3; ++round) {
    // On the heap so that it can be deleted the moment release() returns. A callback that came
    // later would touch freed memory.
    auto* slow = new Fetch();
    // The pause in each piece makes it likely that the client is inside a callback when the
    // release arrives.
    slow->piece_sleep(5);
    ASSERT_TRUE(slow->start(g_world->script->url("/slow/medium.bin")));
    // Waits of 60, 100 and 140 ms make the release hit the transfer at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + 40 * round));
    // The receiver goes away mid-transfer; once told, it is destroyed at once.
    ASSERT_TRUE(slow->release());
    const std::string seen = slow->events();
    // Without a "finished" event the transfer was really cut off, and not simply over before the
    // release.
    EXPECT_EQ(seen.find("finished"), std::string::npos);
    delete slow;
  }
  // The client carries on for the next user.
  Fetch f;
  ASSERT_TRUE(f.start(g_world->script->url("/len/small.bin")));
  ASSERT_TRUE(f.wait_finished());
  EXPECT_EQ(f.status(), 200);
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, NoReceiveTimeoutMeansTheNextSecond) {
  Fetch f;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.start(g_world->script->url("/silent"), 0));
  // Without a receive time-out the task cannot outlive the second after its creation.
  ASSERT_TRUE(f.wait_finished(10s));
  EXPECT_EQ(f.events(), "finished:901 ");
  // Leaves room above the one second for a loaded machine, yet is far below the default of 30
  // seconds that start() would set.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, NginxFilesRangesAndKeepAlive) {
  Fetch f;
  const int before = g_world->nginx->connections();
  struct Case {
    const char* path;
    const char* header;
    uint16_t status;
    const char* file;
    // Both ends of a range are included, so bytes=100-1099 is 1000 bytes from offset 100.
    // bytes=-4096 asks for the last 4096, which in the 48 MiB file start at 50327552.
    long from, count;  // the slice of `file` the body must be (count -1: all of it)
  } cases[] = {
      {"/small.bin", nullptr, 200, "small.bin", 0, -1},
      {"/medium.bin", nullptr, 200, "medium.bin", 0, -1},
      {"/medium.bin", "Range: bytes=100-1099", 206, "medium.bin", 100, 1000},
      {"/big.bin", "Range: bytes=-4096", 206, "big.bin", 48 * 1024 * 1024 - 4096, 4096},
      {"/text.txt", nullptr, 200, "text.txt", 0, -1},  // gzip-coded by nginx, chunked
      {"/big.bin", nullptr, 200, "big.bin", 0, -1},
      {"/none.bin", nullptr, 404, nullptr, 0, 0},
  };
  // Bodies are checked after the last request: hashing 48 MiB between two requests can take
  // longer than the client keeps an idle connection on a loaded machine.
  std::vector<std::string> bodies;
  for (const Case& c : cases) {
    ASSERT_TRUE(f.start(g_world->nginx->url(c.path), 120, c.header)) << c.path;
    ASSERT_TRUE(f.wait_finished()) << c.path;
    EXPECT_EQ(f.status(), c.status) << c.path;
    // For the missing file just the status is checked, since the server may send an error page
    // along with it.
    if (c.file) {
      EXPECT_EQ(f.events(), "body finished:" + std::to_string(c.status) + " ") << c.path;
    }
    bodies.push_back(f.body());
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    const Case& c = cases[i];
    if (!c.file) continue;
    if (c.count < 0) {
      EXPECT_EQ(qztest::sha256_bytes(bodies[i]), file_sha(c.file)) << c.path;
    } else {
      const std::string whole = qztest::read_text(g_world->files + "/" + c.file);
      EXPECT_EQ(qztest::sha256_bytes(bodies[i]),
                qztest::sha256_bytes(whole.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.count))))
          << c.path;
    }
  }
  // Every request went over one kept-open connection.
  EXPECT_EQ(g_world->nginx->connections() - before, 1) << g_world->nginx->access_log();
  EXPECT_NE(g_world->nginx->access_log().find("\"GET /text.txt HTTP/1.1\" 200"), std::string::npos);
  EXPECT_TRUE(f.release());
}

TEST_F(ThinHttpClient, ParallelTasks) {
  constexpr int kTasks = 4;
  // Held by pointer because the client keeps the address of each receiver and a Fetch with its
  // mutex cannot be moved when the vector grows.
  std::vector<std::unique_ptr<Fetch>> fs;
  for (int i = 0; i < kTasks; ++i) {
    fs.emplace_back(new Fetch());
    // Even tasks go to the scripted server and odd ones to nginx, two each. All four are started
    // before the first wait, so their transfers can overlap.
    const std::string url = i % 2 ? g_world->nginx->url("/medium.bin") : g_world->script->url("/chunked/medium.bin");
    ASSERT_TRUE(fs.back()->start(url));
  }
  for (auto& f : fs) {
    ASSERT_TRUE(f->wait_finished());
    EXPECT_EQ(f->status(), 200);
    EXPECT_EQ(qztest::sha256_bytes(f->body()), file_sha("medium.bin"));
    // Each receiver is detached before the vector destroys it.
    EXPECT_TRUE(f->release());
  }
}

}  // namespace
