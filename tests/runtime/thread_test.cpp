// ctest-labels: tsan
#include "runtime/qz_thread.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The new thread fills this in and the test reads it only after joining, so the join orders the
// accesses to the plain fields self and altstack.
struct Seen {
  std::atomic<int> runs{0};
  qz_thread_t self = 0;
  stack_t altstack{};
};

void* record(void* p) {
  auto* seen = static_cast<Seen*>(p);
  seen->self = qz_thread_this();
  // With a null first argument sigaltstack changes nothing and just reports the stack in force. It
  // has to be asked on the new thread, since each thread has its own alternate stack.
  sigaltstack(nullptr, &seen->altstack);
  ++seen->runs;
  return p;
}

TEST(Thread, CreateRunsTheEntryOnItsOwnAlternateStack) {
  for (int form = 0; form < 2; ++form) {
    Seen seen;
    // The two overloads must behave alike: form 0 is the long argument list with its four extra
    // values at 0, form 1 takes just the entry and its argument.
    qz_thread_t h = form == 0 ? qz_thread_create(record, 0, 0, 0, 0, &seen)
                              : qz_thread_create(record, &seen);
    ASSERT_NE(h, 0u) << form;
    // Resume hands back the handle it was given and must not start the entry a second time, which
    // the run count of 1 after the join confirms.
    EXPECT_EQ(qz_thread_resume(h), h);
    EXPECT_EQ(qz_thread_join(h), 0);
    EXPECT_EQ(seen.runs.load(), 1);
    EXPECT_EQ(seen.self, h);
    EXPECT_NE(seen.altstack.ss_sp, nullptr) << form;
    // A thread with no alternate stack reports SS_DISABLE here, so the pointer, the flag and the
    // size are checked together.
    EXPECT_EQ(seen.altstack.ss_flags & SS_DISABLE, 0) << form;
    EXPECT_GE(seen.altstack.ss_size, 16u * 1024u) << form;
  }
}

TEST(Thread, JoinOfNoThreadReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // Handle 0 is also what a refused create returns, as the null entry below shows, so joining the
  // result of a failed create comes back at once with 0.
  EXPECT_EQ(qz_thread_join(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(qz_thread_create(nullptr, nullptr), 0u);
}

TEST(Thread, IdentitiesOfTheCaller) {
  EXPECT_EQ(qz_thread_get_pid(), static_cast<int>(getpid()));
  EXPECT_EQ(qz_thread_this(), qz_get_current_tid());
  EXPECT_NE(qz_thread_this(), 0u);
}

TEST(Thread, SleepsAboutTheTimeAsked) {
  using C = std::chrono::steady_clock;
  auto start = C::now();
  qz_thread_sleep(30);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(C::now() - start).count();
  // The cast drops part of a millisecond, so one unit of slack is allowed below the 30 asked. The
  // upper bound is wide because a loaded machine may wake the thread late.
  EXPECT_GE(ms, 29);
  EXPECT_LT(ms, 3000);
  start = C::now();
  qz_thread_usleep(20000);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(C::now() - start).count();
  EXPECT_GE(us, 19000);
  EXPECT_LT(us, 3000000);
}

TEST(Thread, ByteSwapsMatchTheCLibrary) {
  const uint32_t values[] = {0u, 1u, 0x12345678u, 0xffffffffu, 0x80000001u};
  for (uint32_t v : values) {
    EXPECT_EQ(qz_htonl(v), htonl(v));
    EXPECT_EQ(qz_ntohl(v), ntohl(v));
    // The cast keeps the low half of each value: 0x12345678 is tested as 0x5678 and 0x80000001 as
    // 1.
    EXPECT_EQ(qz_htons(static_cast<uint16_t>(v)), htons(static_cast<uint16_t>(v)));
    EXPECT_EQ(qz_ntohs(static_cast<uint16_t>(v)), ntohs(static_cast<uint16_t>(v)));
  }
  uint32_t n = qz_htonl(0x0a0b0c0du);
  unsigned char bytes[4];
  std::memcpy(bytes, &n, 4);
  // Network order puts the top byte first in memory on a host of either byte order, so this holds
  // without comparing against htonl.
  EXPECT_EQ(bytes[0], 0x0a);
  EXPECT_EQ(bytes[3], 0x0d);
}

TEST(Thread, RandStaysInRange) {
  init_srand();
  for (int i = 0; i < 1000; ++i) {
    int v = qz_rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 2147483647);
  }
}

// The table is process-wide, so this is the only test that registers names.
TEST(Thread, NameTableKeepsTwentyAndFreesPlaces) {
  // Static storage keeps the pointers from c_str() valid for the whole process, longer than any
  // entry made here stays in the table.
  static std::string names[25];
  for (int i = 0; i < 25; ++i) {
    names[i] = "t" + std::to_string(i);
    register_thread_info(static_cast<qz_thread_t>(1000 + i), names[i].c_str());
  }
  for (int i = 0; i < 20; ++i) {
    const char* n = qz_get_thread_name(static_cast<qz_thread_t>(1000 + i));
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(std::string(n), names[i]);
  }
  // Identities 1020 to 1024 arrived when all twenty places were taken. They are turned away
  // without pushing out an earlier name, and a lookup gives null.
  for (int i = 20; i < 25; ++i) EXPECT_EQ(qz_get_thread_name(static_cast<qz_thread_t>(1000 + i)), nullptr);
  EXPECT_EQ(qz_get_thread_name(12345), nullptr);

  // A thread that ends gives its place back; an identity seen again takes the new name.
  unregister_thread_info(static_cast<qz_thread_t>(1003));
  EXPECT_EQ(qz_get_thread_name(static_cast<qz_thread_t>(1003)), nullptr);
  EXPECT_EQ(std::string(qz_get_thread_name(static_cast<qz_thread_t>(1019))), names[19]);
  // 1020 was refused above and now fits into the place that 1003 gave up, which fills the table
  // again.
  register_thread_info(static_cast<qz_thread_t>(1020), names[20].c_str());
  EXPECT_EQ(std::string(qz_get_thread_name(static_cast<qz_thread_t>(1020))), names[20]);
  // 1005 is still registered and the table is full, so this can succeed only by replacing t5 with
  // t24 in the same entry.
  register_thread_info(static_cast<qz_thread_t>(1005), names[24].c_str());
  EXPECT_EQ(std::string(qz_get_thread_name(static_cast<qz_thread_t>(1005))), names[24]);
  // Some of these identities, such as 1003 and 1021, are not in the table, so unregistering an
  // unknown one must do no harm.
  for (int i = 0; i < 25; ++i) unregister_thread_info(static_cast<qz_thread_t>(1000 + i));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(qz_get_thread_name(static_cast<qz_thread_t>(1000 + i)), nullptr);
}

// Threads started by qz_thread_create are the engine's; others are not.
TEST(Thread, EngineThreadsAreKnown) {
  EXPECT_FALSE(qz_thread_is_engine_thread());
  // A lambda converts to the plain function pointer that create takes only if it captures nothing,
  // so the result has to go through a static.
  static bool seen = false;
  qz_thread_t t = qz_thread_create([](void*) -> void* {
    seen = qz_thread_is_engine_thread();
    return nullptr;
  }, nullptr);
  ASSERT_NE(t, 0u);
  qz_thread_join(t);
  EXPECT_TRUE(seen);
  // Starts as true so that the check below passes only if the thread really ran and wrote false.
  bool other = true;
  std::thread([&] { other = qz_thread_is_engine_thread(); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
