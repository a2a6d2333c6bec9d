// ctest-labels: tsan
#include "runtime/qz_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_gone{0};

class Counted {
 public:
  int value;

 private:
  friend class qz_singleton<Counted>;
  Counted() : value(42) {
    // Widen the window in which a second creator could slip in.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++g_made;
  }
  ~Counted() { ++g_gone; }
};

TEST(Singleton, CreatedOnceUnderContention) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Counted*> seen(kThreads, nullptr);
  std::vector<int> values(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      seen[i] = qz_singleton<Counted>::instance();
      values[i] = seen[i]->value;  // the fields are visible to every reader
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_made.load(), 1);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(values[i], 42);
  }
  EXPECT_EQ(qz_singleton<Counted>::peek(), seen[0]);

  qz_singleton<Counted>::destroy();
  EXPECT_EQ(g_gone.load(), 1);
  EXPECT_EQ(qz_singleton<Counted>::peek(), nullptr);
  qz_singleton<Counted>::destroy();  // nothing left to delete
  EXPECT_EQ(g_gone.load(), 1);
  ASSERT_NE(qz_singleton<Counted>::instance(), nullptr);  // a later use creates it again
  EXPECT_EQ(g_made.load(), 2);
  qz_singleton<Counted>::destroy();
}

struct Nested {
  // Creating one singleton from another's constructor re-enters the system lock.
  Nested() : inner(qz_singleton<std::vector<int>>::instance()) {}
  std::vector<int>* inner;
};

TEST(Singleton, ConstructorMayUseAnotherSingleton) {
  Nested* n = qz_singleton<Nested>::instance();
  EXPECT_EQ(n->inner, qz_singleton<std::vector<int>>::instance());
  qz_singleton<Nested>::destroy();
  qz_singleton<std::vector<int>>::destroy();
}

}  // namespace
