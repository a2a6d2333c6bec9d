// ctest-labels: tsan
#include "runtime/select_reactor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_time.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::LoopbackUdp;
using qztest::wait_until;
using std::chrono::milliseconds;

// Milliseconds of the injected clock. Atomic, because the test thread moves it while the loop's
// thread reads it.
std::atomic<uint64_t> g_clock{1000};
uint64_t fake_clock() { return g_clock.load(); }

// Drains its socket on every readable event and counts the datagrams per handler.
struct UdpCounter : qz_event_handler {
  std::atomic<int> datagrams{0};
  std::atomic<int> inputs{0};
  std::atomic<int> closes{0};
  // Returned by each handle_input call. It is not atomic, so a test sets it before the loop
  // starts.
  int input_result = 0;
  int handle_input(long fd) override {
    inputs.fetch_add(1);
    // Reads until recv has no more data, which needs a non-blocking socket: a blocking one would
    // hold the loop's thread here. An empty datagram also ends the reading, uncounted.
    char buf[2048];
    while (::recv(int(fd), buf, sizeof(buf), 0) > 0) datagrams.fetch_add(1);
    return input_result;
  }
  int handle_close(int, unsigned type) override {
    // Only closes of type 1 count, the type expected after a negative input result.
    if (type == 1) closes.fetch_add(1);
    return 0;
  }
};

struct TimerCounter : qz_event_handler {
  std::atomic<int> fired{0};
  std::atomic<int> result{0};
  // Written on the loop's thread without a lock of its own, so tests read it under the engine
  // lock.
  std::string last_name;
  bool throw_once = false;
  int handle_timeout(void* name) override {
    fired.fetch_add(1);
    last_name = static_cast<const char*>(name);
    // The firing is counted before the throw, and the flag is cleared first, so the next firing
    // returns normally.
    if (throw_once) {
      throw_once = false;
      throw std::runtime_error("timer failure");
    }
    return result.load();
  }
};

// Keeps the order in which callbacks ran, across handlers.
struct Trace {
  // Guards the list, which the loop's thread extends while the test thread polls it.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(s);
  }
  // Returns a copy, so that the caller can compare it without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

// Adds its tag to the trace each time the reactor runs its event callback.
struct EventRecorder : qz_event_handler {
  Trace* trace;
  std::string tag;
  EventRecorder(Trace* t, std::string n) : trace(t), tag(std::move(n)) {}
  int handle_event() override {
    trace->add(tag);
    return 0;
  }
};

struct TracingInput : qz_event_handler {
  Trace* trace;
  std::string tag;
  qz_event_handler* callback = nullptr;
  TracingInput(Trace* t, std::string n) : trace(t), tag(std::move(n)) {}
  int handle_input(long fd) override {
    char buf[64];
    while (::recv(int(fd), buf, sizeof(buf), 0) > 0) {
    }
    trace->add(tag);
    // The request is made from inside an input callback, on the loop's thread. reactor() must have
    // been set before, which the test does with set_reactor.
    if (callback != nullptr) reactor()->registerEventCallBack(callback);
    return 0;
  }
};

// Asks for the same event callback several times within one firing. The result 1 then removes the
// timer, so it happens only once.
struct RegisteringTimer : qz_event_handler {
  qz_event_handler* callback;
  int times;
  RegisteringTimer(qz_event_handler* cb, int n) : callback(cb), times(n) {}
  int handle_timeout(void*) override {
    for (int i = 0; i < times; ++i) reactor()->registerEventCallBack(callback);
    return 1;
  }
};

// Opens a reactor with 20 socket slots for each test and runs its loop on a second thread when the
// test calls start(). The loop makes its passes under engine_lock, so a test changes timers and
// handlers through locked() while the loop runs.
class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(reactor.open(400, 20, "main", &engine_lock), 0); }
  // Also covers tests that stopped the loop themselves: stop() returns at once when the thread is
  // no longer joinable.
  void TearDown() override { stop(); }
  // Stops the loop when it goes out of scope: declared after the handlers, it ends before them.
  struct Running {
    ReactorTest* test;
    ~Running() { test->stop(); }
  };
  // The returned guard must be kept in a variable; dropped at once, it would stop the loop before
  // the test had used it.
  [[nodiscard]] Running start() {
    loop = std::thread([this] { loop_result = reactor.run_reactor_event_loop(nullptr, nullptr); });
    return Running{this};
  }
  void stop() {
    if (!loop.joinable()) return;
    reactor.end_reactor_event_loop();
    // The join comes before the result is read, as the loop's thread writes loop_result when the
    // loop returns.
    loop.join();
    EXPECT_EQ(loop_result, 0);
  }
  // Runs `fn` while holding the engine lock, so it never overlaps a pass.
  template <class F>
  void locked(F&& fn) {
    // An ASSERT that fails inside fn leaves only fn: the unlock still runs, and the test goes on
    // after the call.
    engine_lock.lock();
    fn();
    engine_lock.unlock();
  }

  // Declared before the reactor, which is given its address, so that it is destroyed after the
  // reactor.
  critical_section engine_lock;
  qz_select_reactor reactor;
  std::thread loop;
  // Differs from the loop's own results 0 and -1, so a value that was never written shows up.
  int loop_result = -99;
  qztest::LogCapture cap;
};

// Works on the table without a running loop, so no lock is needed. The returned numbers are slot
// indexes, which lets the test follow how entries move.
TEST_F(ReactorTest, SocketTableRegistrationRules) {
  std::vector<std::unique_ptr<LoopbackUdp>> socks;
  UdpCounter a, b;
  for (int i = 0; i < 21; ++i) socks.push_back(std::make_unique<LoopbackUdp>());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reactor.register_handler(socks[i]->fd(), &a, QZ_EVENT_INPUT), i);
  cap.clear();
  // All 20 slots are taken by now, so the 21st socket is refused. Registering a known descriptor
  // still works, since it takes over its old slot.
  EXPECT_EQ(reactor.register_handler(socks[20]->fd(), &a, QZ_EVENT_INPUT), -1);
  EXPECT_TRUE(cap.contains("j_select_reactor::register_handler failure full"));
  EXPECT_EQ(reactor.register_handler(socks[3]->fd(), &b, QZ_EVENT_INPUT), 3) << "same fd keeps its slot";
  EXPECT_EQ(reactor.get_handler_count(), 20);

  struct Bad {
    long fd;
    qz_event_handler* handler;
    uint16_t mask;
    const char* log;
  };
  // Every row must fail and log its reason. select can't hold descriptors from FD_SETSIZE upwards,
  // so FD_SETSIZE itself is the first number beyond the limit.
  const Bad bad[] = {
      {-1, &a, QZ_EVENT_INPUT, "j_select_reactor::register_handler failure fd"},
      {socks[20]->fd(), &a, 0, "j_select_reactor::register_handler failure fd"},
      {socks[20]->fd(), nullptr, QZ_EVENT_INPUT, "j_select_reactor::register_handler failure fd"},
      {FD_SETSIZE, &a, QZ_EVENT_INPUT, "beyond select limit"},
      {5000, &a, QZ_EVENT_INPUT, "beyond select limit"},
  };
  for (const Bad& c : bad) {
    cap.clear();
    EXPECT_EQ(reactor.register_handler(c.fd, c.handler, c.mask), -1) << c.fd;
    EXPECT_TRUE(cap.contains(c.log)) << c.fd;
  }

  // The results tell two failures apart: -1 for a descriptor that is not accepted, 0 included, and
  // -2 for one that is not in the table.
  EXPECT_EQ(reactor.remove_handler(0, &a), -1);
  EXPECT_EQ(reactor.remove_handler(-5, &a), -1);
  cap.clear();
  EXPECT_EQ(reactor.remove_handler(socks[20]->fd(), &a), -2);
  EXPECT_TRUE(cap.contains("fail to remove socket(2),sock:" + std::to_string(socks[20]->fd())));
  EXPECT_EQ(reactor.remove_handler(socks[5]->fd(), &b), 5) << "the handler is not compared";
  EXPECT_EQ(reactor.get_handler_count(), 19);
  // Slot 5 was removed, so the entries behind it moved down by one and socket 10 is now in slot 9.
  // That leaves slot 19 for the next new socket.
  EXPECT_EQ(reactor.register_handler(socks[10]->fd(), &a, QZ_EVENT_INPUT), 9) << "later slots moved down";
  EXPECT_EQ(reactor.register_handler(socks[20]->fd(), &a, QZ_EVENT_INPUT), 19) << "the freed slot is reused";
}

// No datagram may be lost or counted twice while half of the sockets change handlers between
// rounds.
TEST_F(ReactorTest, TwentySocketsServedWhileHandlersComeAndGo) {
  std::vector<std::unique_ptr<LoopbackUdp>> socks;
  UdpCounter first, second;
  for (int i = 0; i < 20; ++i) {
    socks.push_back(std::make_unique<LoopbackUdp>());
    ASSERT_GE(reactor.register_handler(socks[i]->fd(), &first, QZ_EVENT_INPUT), 0);
  }
  LoopbackUdp sender;
  Running running = start();
  int sent = 0;
  for (int round = 0; round < 30; ++round) {
    for (auto& s : socks) ASSERT_TRUE(sender.send_to(s->port(), "round"));
    sent += 20;
    // Waits for the whole round before any socket moves, so a shortfall can be blamed on this
    // round.
    ASSERT_TRUE(wait_until([&] { return first.datagrams.load() + second.datagrams.load() == sent; }))
        << "round " << round << ": " << first.datagrams.load() + second.datagrams.load() << " of " << sent;
    // Move half of the sockets to the other handler, or take them out and put them back.
    locked([&] {
      // Sockets 10 to 19 go to the second handler after even rounds and back to the first after
      // odd ones; sockets 0 to 9 stay where they are.
      UdpCounter* next = round % 2 == 0 ? &second : &first;
      for (int i = 10; i < 20; ++i) {
        ASSERT_GE(reactor.remove_handler(socks[i]->fd(), nullptr), 0);
        ASSERT_GE(reactor.register_handler(socks[i]->fd(), next, QZ_EVENT_INPUT), 0);
      }
      EXPECT_EQ(reactor.get_handler_count(), 20);
    });
  }
  // Datagrams that arrive while a socket is out of the table wait for it.
  locked([&] {
    // Taken out and sent to under one hold of the lock, so no pass can read the datagram in
    // between. It stays in the socket's receive buffer.
    ASSERT_GE(reactor.remove_handler(socks[0]->fd(), nullptr), 0);
    ASSERT_TRUE(sender.send_to(socks[0]->port(), "parked"));
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(first.datagrams.load() + second.datagrams.load(), sent);
  locked([&] { ASSERT_GE(reactor.register_handler(socks[0]->fd(), &second, QZ_EVENT_INPUT), 0); });
  EXPECT_TRUE(wait_until([&] { return first.datagrams.load() + second.datagrams.load() == sent + 1; }));
  EXPECT_GT(second.datagrams.load(), 0);
}

// The timer is added at 1000 with a period of 100, so it is first due at 1100. At 1350 the times
// 1200 and 1300 have both passed, but it fires once and keeps its grid: nothing at 1399, then
// again at 1400.
TEST_F(ReactorTest, TimerFiresOnePeriodAfterItIsAddedAndKeepsPhase) {
  reactor.set_clock(fake_clock);
  g_clock = 1000;
  TimerCounter t;
  Running running = start();
  locked([&] { ASSERT_NE(reactor.schedule_timer(&t, "phase", 100), 0u); });
  // (clock, firings expected once the loop has seen it)
  const std::pair<uint64_t, int> steps[] = {{1099, 0}, {1100, 1}, {1350, 2}, {1399, 2}, {1400, 3}, {1850, 4}};
  for (const auto& s : steps) {
    g_clock = s.first;
    // Waits only when a new firing is due. The sleep below then gives a surplus firing time to
    // show itself.
    if (t.fired.load() < s.second) {
      EXPECT_TRUE(wait_until([&] { return t.fired.load() >= s.second; })) << "clock " << s.first;
    }
    std::this_thread::sleep_for(milliseconds(20));  // many passes at this clock value
    EXPECT_EQ(t.fired.load(), s.second) << "clock " << s.first;
  }
  locked([&] { EXPECT_EQ(t.last_name, "phase"); });
}

// A callback that returns 1 loses its timer, while one that returns 0 keeps it.
TEST_F(ReactorTest, NonZeroResultRemovesTheTimer) {
  reactor.set_clock(fake_clock);
  g_clock = 5000;
  TimerCounter once, keeps;
  once.result = 1;
  locked([&] {
    reactor.schedule_timer(&once, "once", 10);
    reactor.schedule_timer(&keeps, "keeps", 10);
  });
  Running running = start();
  for (uint64_t t = 5010; t <= 5050; t += 10) {
    g_clock = t;
    // Each step waits for its firing before the clock moves on, since a late timer would merge
    // missed periods into one. At 5030 the count must be 3.
    ASSERT_TRUE(wait_until([&] { return keeps.fired.load() == int(t - 5000) / 10; }));
  }
  EXPECT_EQ(once.fired.load(), 1);
  locked([&] {
    // An answer of 0 means that the handler has no timer.
    EXPECT_EQ(reactor.timer_queue().get_timer(&once), 0u);
    EXPECT_NE(reactor.timer_queue().get_timer(&keeps), 0u);
  });
}

TEST_F(ReactorTest, PassRunsOnlyWithTheEngineLock) {
  TimerCounter t;
  UdpCounter u;
  LoopbackUdp sock, sender;
  reactor.schedule_timer(&t, "tick", 1);
  reactor.register_handler(sock.fd(), &u, QZ_EVENT_INPUT);
  Running running = start();
  ASSERT_TRUE(wait_until([&] { return t.fired.load() > 5; }));
  // From here no pass can run, so the count read next can't change until the unlock.
  engine_lock.lock();
  int before = t.fired.load();
  ASSERT_TRUE(sender.send_to(sock.port(), "held"));
  // Long enough for many firings of the 1 ms timer, and for the datagram to be read, if the loop
  // ignored the lock.
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(t.fired.load(), before) << "no timer while another thread holds the engine lock";
  EXPECT_EQ(u.datagrams.load(), 0) << "no input either";
  engine_lock.unlock();
  EXPECT_TRUE(wait_until([&] { return t.fired.load() > before && u.datagrams.load() == 1; }));
}

// Both timers are due at 2050. The second must still fire in spite of the first one's exception,
// and the first must fire again one period later.
TEST_F(ReactorTest, ThrowingTimerIsLoggedAndThePassGoesOn) {
  reactor.set_clock(fake_clock);
  g_clock = 2000;
  TimerCounter thrower, next;
  thrower.throw_once = true;
  reactor.schedule_timer(&thrower, "thrower", 50);
  reactor.schedule_timer(&next, "next", 50);
  Running running = start();
  g_clock = 2050;
  ASSERT_TRUE(wait_until([&] { return next.fired.load() == 1; }));
  EXPECT_EQ(thrower.fired.load(), 1);
  EXPECT_TRUE(cap.contains("select_reactor::runloop,catch exception!"));
  g_clock = 2100;
  ASSERT_TRUE(wait_until([&] { return thrower.fired.load() == 2; })) << "the thrower keeps its timer";
}

// A result of -1 leads to handle_close with type 1 but does not unregister the socket, so the
// second datagram is read and closed in the same way.
TEST_F(ReactorTest, NegativeInputResultClosesButKeepsTheSlot) {
  UdpCounter u;
  u.input_result = -1;
  LoopbackUdp sock, sender;
  reactor.register_handler(sock.fd(), &u, QZ_EVENT_INPUT);
  Running running = start();
  ASSERT_TRUE(sender.send_to(sock.port(), "one"));
  ASSERT_TRUE(wait_until([&] { return u.closes.load() == 1; }));
  ASSERT_TRUE(sender.send_to(sock.port(), "two"));
  ASSERT_TRUE(wait_until([&] { return u.datagrams.load() == 2 && u.closes.load() == 2; }));
  locked([&] { EXPECT_EQ(reactor.get_handler_count(), 1); });
}

TEST_F(ReactorTest, EventCallbackRunsRightAfterTheInputThatAskedForIt) {
  Trace trace;
  EventRecorder event(&trace, "event");
  TracingInput a(&trace, "a"), b(&trace, "b");
  a.set_reactor(&reactor);
  a.callback = &event;
  LoopbackUdp sa, sb, sender;
  reactor.register_handler(sa.fd(), &a, QZ_EVENT_INPUT);
  reactor.register_handler(sb.fd(), &b, QZ_EVENT_INPUT);
  Running running = start();
  // Holding the lock keeps the loop from reading the first datagram before the second has arrived.
  // With both sockets readable in one pass, the trace shows that the event runs between the two
  // inputs and not after them.
  locked([&] {
    ASSERT_TRUE(sender.send_to(sa.port(), "x"));
    ASSERT_TRUE(sender.send_to(sb.port(), "y"));
    std::this_thread::sleep_for(milliseconds(20));  // both readable before the next select
  });
  ASSERT_TRUE(wait_until([&] { return trace.get().size() == 3; }));
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "event", "b"}));
}

TEST_F(ReactorTest, EventCallbacksOfOnePassAllRunOnce) {
  Trace trace;
  EventRecorder e1(&trace, "e1"), e2(&trace, "e2");
  // The first timer asks three times for e1, and the expected trace holds e1 once: repeated
  // requests within a pass count as one.
  RegisteringTimer t1(&e1, 3), t2(&e2, 1);
  t1.set_reactor(&reactor);
  t2.set_reactor(&reactor);
  reactor.set_clock(fake_clock);
  g_clock = 3000;
  reactor.schedule_timer(&t1, "t1", 10);
  reactor.schedule_timer(&t2, "t2", 10);
  Running running = start();
  g_clock = 3010;
  ASSERT_TRUE(wait_until([&] { return trace.get().size() >= 2; }));
  // Time for a surplus callback to appear before the trace is compared.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"e1", "e2"}));

  // A cancelled handler's pending callback is dropped.
  EventRecorder e3(&trace, "e3");
  // Requested and cancelled under one hold of the lock, so no pass can run the callback first. The
  // handler has no timer called "none", yet the cancel still drops its callback.
  locked([&] {
    reactor.registerEventCallBack(&e3);
    reactor.cancel_timer(&e3, "none");
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(trace.get().size(), 2u);
}

TEST_F(ReactorTest, ClosedDescriptorIsMarkedBadAndOthersStillServed) {
  UdpCounter dead, live;
  auto gone = std::make_unique<LoopbackUdp>();
  LoopbackUdp sock, sender;
  // Kept because the number is needed after the socket is gone, for the log line and for the
  // comparison with the new socket.
  int gone_fd = gone->fd();
  reactor.register_handler(gone_fd, &dead, QZ_EVENT_INPUT);
  reactor.register_handler(sock.fd(), &live, QZ_EVENT_INPUT);
  ::close(gone_fd);
  gone->release();
  Running running = start();
  // Error 9 is EBADF on Linux, the error for a descriptor that is not open.
  std::string line = "j_select_reactor::_check_not_sock failure invalid sock:" + std::to_string(gone_fd) + ", error:9";
  ASSERT_TRUE(wait_until([&] { return cap.contains(line); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.send_to(sock.port(), "alive"));
  EXPECT_TRUE(wait_until([&] { return live.datagrams.load() == 5; }));
  // With tries every 256 ms, 600 ms cover two of them, and the bad count must still be 1
  // afterwards.
  std::this_thread::sleep_for(milliseconds(600));  // beyond the bad slot's next tries (every 256 ms)
  locked([&] {
    EXPECT_EQ(reactor.get_bad_count(), 1u) << "a bad slot is not checked again";
    EXPECT_EQ(reactor.get_handler_count(), 2) << "it stays registered";
  });
  // The number comes back with a new socket (made under the engine lock, as an owner on
  // another thread would): the slot takes part again at its next try.
  std::unique_ptr<LoopbackUdp> reborn;
  locked([&] { reborn = std::make_unique<LoopbackUdp>(); });
  EXPECT_EQ(reborn->fd(), gone_fd) << "the lowest free number is taken again";
  // The rest makes sense only if the new socket got the old number, as the table still knows the
  // slot by that number.
  if (reborn->fd() == gone_fd) {
    ASSERT_TRUE(sender.send_to(reborn->port(), "back"));
    EXPECT_TRUE(wait_until([&] { return dead.datagrams.load() == 1; }));
  }
  stop();  // before the new socket closes under the loop
}

// A bad slot sits out and takes part again every kBadRetryMs; the loop's sleep ends for
// that try (injected clock).
TEST_F(ReactorTest, BadSlotIsTriedAgainOnItsRetryTime) {
  reactor.set_clock(fake_clock);
  g_clock = 1000;
  UdpCounter dead;
  auto gone = std::make_unique<LoopbackUdp>();
  int gone_fd = gone->fd();
  reactor.register_handler(gone_fd, &dead, QZ_EVENT_INPUT);
  ::close(gone_fd);
  gone->release();
  Running running = start();
  const int64_t retry = int64_t(qz_select_reactor::kBadRetryMs);
  const std::string line = "j_select_reactor::_check_not_sock failure invalid sock:" + std::to_string(gone_fd);
  ASSERT_TRUE(wait_until([&] { return cap.contains(line) && reactor.last_wait_ms() == retry; }))
      << "marked bad at 1000: tried again at 1256";
  g_clock = 1200;
  EXPECT_TRUE(wait_until([&] { return reactor.last_wait_ms() == retry - 200; }));
  g_clock = 1000 + uint64_t(retry);
  EXPECT_TRUE(wait_until([&] { return reactor.last_wait_ms() == retry; })) << "tried, and the next try set";
  locked([&] { EXPECT_EQ(reactor.get_bad_count(), 1u) << "a slot already bad is not checked again"; });
  stop();
}

TEST_F(ReactorTest, WatchdogCountsDownOncePerSecond) {
  reactor.set_clock(fake_clock);
  // Starts in the middle of a second, so a countdown before the clock moves would be a mistake and
  // not a second that happened to end.
  g_clock = 10500;
  Trace trace;
  EventRecorder pass_mark(&trace, "pass");
  Running running = start();
  // Two event callbacks, one after the other: the pass that ran the first has ended.
  for (size_t n = 1; n <= 2; ++n) {
    locked([&] { reactor.registerEventCallBack(&pass_mark); });
    ASSERT_TRUE(wait_until([&] { return trace.get().size() == n; }));
  }
  EXPECT_EQ(reactor.get_soft_dog(), 0u);
  // The result 1 says that the loop is running; the same call answers 0 once it has ended.
  EXPECT_EQ(reactor.clear_soft_dog(4), 1);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(reactor.get_soft_dog(), 4u) << "same second: no countdown";
  // Runs for 3, 2, 1 and 0. The next decrement wraps the unsigned value to its maximum, and adding
  // 1 then gives 0, which ends the loop.
  for (uint32_t expect = 3; expect + 1 > 0; --expect) {
    g_clock = g_clock.load() + 1000;
    ASSERT_TRUE(wait_until([&] { return reactor.get_soft_dog() == expect; })) << expect;
  }
  // One more second after 0 must not wrap the counter round.
  g_clock = g_clock.load() + 1000;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(reactor.get_soft_dog(), 0u) << "stops at 0";
  stop();
  EXPECT_EQ(reactor.clear_soft_dog(4), 0) << "the loop has ended";
}

// Collects the bits of all calls, so the signals 1 and 4 add up to 5, and counts the calls
// separately.
struct AsyncRecorder : qz_event_handler {
  std::atomic<unsigned> bits{0};
  std::atomic<int> calls{0};
  void handle_async_event(unsigned b) override {
    bits.fetch_or(b);
    calls.fetch_add(1);
  }
};

TEST_F(ReactorTest, AsyncEventsReachTheirHandlerWithTheBitsSet) {
  AsyncRecorder h, other;
  qz_async_token* token = reactor.register_async_event(&h, "probe");
  EXPECT_TRUE(cap.contains("asyncevent,success to register!probe"));
  EXPECT_EQ(reactor.set_async_event(token, 1, &other), 0) << "only its own handler may signal it";
  Running running = start();
  // Signalled from a third thread without the engine lock, unlike timer and socket changes made
  // while the loop runs.
  std::thread signaller([&] { EXPECT_EQ(reactor.set_async_event(token, 1, &h), 1); });
  signaller.join();
  // Waits for the first delivery before the second signal is sent. Sent together, the two could
  // arrive in one call, and the count of 2 below relies on two.
  ASSERT_TRUE(wait_until([&] { return h.bits.load() == 1u; }));
  EXPECT_EQ(reactor.set_async_event(token, 4, &h), 1);
  ASSERT_TRUE(wait_until([&] { return h.bits.load() == 5u; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(h.calls.load(), 2) << "each signal is delivered once";
  EXPECT_EQ(other.calls.load(), 0);
  reactor.remove_async_event(token, &h);
  EXPECT_TRUE(cap.contains("asyncevent,success to unregister!probe"));
}

// The loop sleeps exactly until its next due timer, or the next second (its watchdog
// countdown), whichever comes first: on the injected clock, the wait each pass chose.
TEST_F(ReactorTest, IdleLoopWaitsForItsNextTimerOrSecond) {
  reactor.set_clock(fake_clock);
  g_clock = 1000;
  TimerCounter t;
  reactor.schedule_timer(&t, "grid", 300);  // due 1300, 1600, ...
  Running running = start();
  // (clock, firings by then, wait the pass at that clock chose)
  const std::tuple<uint64_t, int, int64_t> steps[] = {
      {1000, 0, 300}, {1250, 0, 50},
      {1300, 1, 300},                   // fired on its grid
      {1900, 2, 100},                   // late: fired once, next at 2200; the second ends first
      {1990, 2, 10},  {2000, 2, 200},   // the watchdog's second passed; the timer is next
  };
  for (const auto& [clock, fired, wait] : steps) {
    g_clock = clock;
    EXPECT_TRUE(wait_until([&] { return t.fired.load() == fired && reactor.last_wait_ms() == wait; }))
        << "clock " << clock << ": fired " << t.fired.load() << ", wait " << reactor.last_wait_ms();
  }
  // Without the timer only the watchdog's second is left: from 2100 to 3000 is 900.
  locked([&] { reactor.cancel_timer(&t, "grid"); });
  g_clock = 2100;
  EXPECT_TRUE(wait_until([&] { return reactor.last_wait_ms() == 900; })) << "no timer: the next second";
}

// Waits until a pass has just chosen to sleep at least `ms` (real clock).
bool just_chose_to_sleep(qz_select_reactor& reactor, int64_t ms) {
  // Asks for a pass newer than this one, because the wait of an older pass may be nearly over and
  // says little about how long the loop will still sleep.
  uint64_t seen = reactor.passes();
  return wait_until([&] {
    if (reactor.passes() == seen) return false;
    seen = reactor.passes();
    return reactor.last_wait_ms() >= ms;
  });
}

int64_t ms_taken(const std::function<bool()>& done) {
  auto t0 = std::chrono::steady_clock::now();
  // The result is -1 when the condition was not met in time. Callers check for that first, since
  // -1 would pass their upper bound.
  if (!wait_until(done)) return -1;
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Counts passes in real time, first with only a silent socket and then with a 100 ms timer, to
// show that the loop sleeps between due times instead of polling.
TEST_F(ReactorTest, IdleLoopMakesAPassOnlyWhenSomethingIsDue) {
  UdpCounter u;
  LoopbackUdp quiet;
  TimerCounter t;  // before the loop, which must end before it goes
  reactor.register_handler(quiet.fd(), &u, QZ_EVENT_INPUT);
  Running running = start();
  ASSERT_TRUE(wait_until([&] { return reactor.passes() > 0; }));
  uint64_t before = reactor.passes();
  std::this_thread::sleep_for(milliseconds(1500));
  // A pass per second for the watchdog (and the first); a loop that looked every
  // millisecond would have made 1,500.
  EXPECT_LE(reactor.passes() - before, 5u);
  locked([&] { reactor.schedule_timer(&t, "tenth", 100); });
  before = reactor.passes();
  std::this_thread::sleep_for(milliseconds(1500));
  // About 15 periods of 100 ms fit into 1,500 ms; asking for 10 leaves room for a loaded machine.
  EXPECT_GE(t.fired.load(), 10);
  EXPECT_LE(reactor.passes() - before, uint64_t(t.fired.load()) + 6) << "one pass per firing, and the seconds";
}

TEST_F(ReactorTest, InputWakesTheSleepingLoopAtOnce) {
  UdpCounter u;
  LoopbackUdp sock, sender;
  reactor.register_handler(sock.fd(), &u, QZ_EVENT_INPUT);
  Running running = start();
  for (int round = 1; round <= 3; ++round) {
    // Right after a pass that chose to sleep half a second or more.
    ASSERT_TRUE(just_chose_to_sleep(reactor, 500)) << round;
    ASSERT_TRUE(sender.send_to(sock.port(), "now"));
    int64_t taken = ms_taken([&] { return u.datagrams.load() == round; });
    ASSERT_GE(taken, 0) << round;
    // The loop had just chosen to sleep at least 500 ms, so a datagram read in under 250 ms can
    // only mean that the sleep was cut short.
    EXPECT_LT(taken, 250) << "round " << round << ": the datagram waited for the loop's next due time";
  }
}

// Work handed over by another thread (under the engine lock, as API calls do) ends the
// loop's sleep: each kind is done right after a pass that chose to sleep at least 500 ms,
// and must take effect well before that time.
TEST_F(ReactorTest, WorkFromAnotherThreadWakesTheSleepingLoop) {
  TimerCounter timer;
  timer.result = 1;  // once, so the loop goes back to sleep
  Trace trace;
  EventRecorder event(&trace, "event");
  UdpCounter late_socket;
  LoopbackUdp added, sender;
  // Sent before the socket is registered, so no arrival can wake the loop later. The registration
  // itself has to, as a select already under way does not watch this socket.
  ASSERT_TRUE(sender.send_to(added.port(), "waiting"));
  struct Case {
    const char* what;
    std::function<void()> hand_over;
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"a 20 ms timer", [&] { reactor.schedule_timer(&timer, "soon", 20); }, [&] { return timer.fired.load() > 0; }},
      {"an event callback", [&] { reactor.registerEventCallBack(&event); }, [&] { return trace.get().size() == 1; }},
      {"a socket with a datagram waiting",
       [&] { reactor.register_handler(added.fd(), &late_socket, QZ_EVENT_INPUT); },
       [&] { return late_socket.datagrams.load() == 1; }},
  };
  Running running = start();
  // The cases run in turn on one loop, which must be back in a long sleep before the next piece of
  // work is handed over.
  for (const Case& c : cases) {
    ASSERT_TRUE(just_chose_to_sleep(reactor, 500)) << c.what;
    locked(c.hand_over);
    int64_t taken = ms_taken(c.done);
    ASSERT_GE(taken, 0) << c.what;
    EXPECT_LT(taken, 250) << c.what;
  }
  ASSERT_TRUE(just_chose_to_sleep(reactor, 500));
  int64_t taken = ms_taken([&] {
    // Ends the loop without holding the engine lock. The join belongs to the measured time, so it
    // covers the loop's whole way out.
    reactor.end_reactor_event_loop();
    loop.join();
    return true;
  });
  EXPECT_LT(taken, 250) << "quit";
  // Checked here because stop() returns early for a thread that is already joined and would skip
  // its own check.
  EXPECT_EQ(loop_result, 0);
}

// Real time: a 10 ms timer fires on its grid, late by about a millisecond (the bound is
// about 2 ms; a loaded machine may delay single firings, not the middle one).
TEST_F(ReactorTest, TimersStayOnTheirGridInRealTime) {
  struct Stamps : qz_event_handler {
    std::mutex mu;
    std::vector<uint64_t> at;
    int handle_timeout(void*) override {
      std::lock_guard<std::mutex> g(mu);
      // Records the time of the call itself; lateness is worked out after the timer is cancelled.
      at.push_back(qz_clock());
      return 0;
    }
  } stamps;
  Running running = start();
  uint64_t added = 0;
  locked([&] {
    // Read under the same hold of the lock and just before the timer is added, so it marks the
    // start of the timer's grid.
    added = qz_clock();
    reactor.schedule_timer(&stamps, "grid", 10);
  });
  std::this_thread::sleep_for(milliseconds(800));
  // Cancelled under the lock, so no callback is running or can follow, and the stamps can then be
  // read without their mutex.
  locked([&] { reactor.cancel_timer(&stamps, "grid"); });
  std::vector<uint64_t> late;
  // The distance past the last grid point: a firing 43 ms after the start counts as 3 ms late. A
  // delay of a full period would wrap back to 0.
  for (uint64_t t : stamps.at) late.push_back((t - added) % 10);
  // About 80 firings fit into 800 ms; 20 are enough for a useful median.
  ASSERT_GE(late.size(), 20u);
  std::sort(late.begin(), late.end());
  EXPECT_LE(late[late.size() / 2], 2u) << "median lateness";
}

// Works without the fixture, because it needs a reactor that was never opened and one that was
// opened without a lock.
TEST(ReactorLifecycle, UnopenedLoopRefusesAndQuitEndsIt) {
  qz_select_reactor closed;
  EXPECT_EQ(closed.run_reactor_event_loop(nullptr, nullptr), -1);
  qz_select_reactor r;
  ASSERT_EQ(r.open(4, 0, "a-long-reactor-name", nullptr), 0);
  // The name is cut to its first 15 characters.
  EXPECT_STREQ(r.get_name(), "a-long-reactor-");
  EXPECT_TRUE(r.try_lock(0)) << "no lock: always taken";
  UdpCounter a;
  LoopbackUdp s1, s2;
  EXPECT_EQ(r.register_handler(s1.fd(), &a, QZ_EVENT_INPUT), 0);
  EXPECT_EQ(r.register_handler(s2.fd(), &a, QZ_EVENT_INPUT), -1) << "0 socket slots means 1";
  std::thread t([&] { EXPECT_EQ(r.run_reactor_event_loop(nullptr, nullptr), 0); });
  // Gives the thread time to enter the loop, so that the quit reaches a loop that is already
  // running.
  std::this_thread::sleep_for(milliseconds(20));
  r.end_reactor_event_loop();
  t.join();
}

}  // namespace
