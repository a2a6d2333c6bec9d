// The gate in front of the RSA call of a Hello's token check: per sender address, for all
// senders together, and the verified tokens that cost no call.
#include "p2p/hello_token_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Counts {
  uint32_t checks = 0, known = 0, refused = 0;
};

// `senders` addresses (from 10.0.0.1 on) each sending `each` Hellos with `token` at `ms`.
Counts burst(HelloTokenGate& g, uint32_t senders, uint32_t each, const std::string& token, uint64_t ms) {
  Counts c;
  for (uint32_t s = 0; s < senders; ++s) {
    for (uint32_t i = 0; i < each; ++i) {
      uint64_t limit = 0;
      auto* t = reinterpret_cast<const uint8_t*>(token.data());
      switch (g.ask(0x0A000001 + s, t, uint32_t(token.size()), ms, ms / 1000, limit)) {
        case HelloTokenGate::CHECK:
          ++c.checks;
          break;
        case HelloTokenGate::KNOWN:
          ++c.known;
          break;
        case HelloTokenGate::REFUSED:
          ++c.refused;
          break;
      }
    }
  }
  return c;
}

TEST(HelloTokenGate, ChecksPerSenderAndForAllSendersTogether) {
  struct Case {
    const char* what;
    uint32_t senders, each;
    uint32_t checks, refused;
  };
  const Case cases[] = {
      {"control: a few senders, a few each", 5, 2, 10, 0},
      {"one sender over its allowance", 1, 10, 4, 6},
      {"forged rotating sources, one each", 200, 1, HelloTokenGate::kCallsPerWindowAll,
       200 - HelloTokenGate::kCallsPerWindowAll},
      {"many senders at their allowance", 20, 4, HelloTokenGate::kCallsPerWindowAll,
       80 - HelloTokenGate::kCallsPerWindowAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelloTokenGate g;
    Counts n = burst(g, c.senders, c.each, std::string(140, 'k'), 5000);
    EXPECT_EQ(n.checks, c.checks);
    EXPECT_EQ(n.refused, c.refused);
    EXPECT_EQ(g.refusals(), c.refused);
    // The next second brings a new allowance for all.
    Counts later = burst(g, 1, 1, std::string(140, 'k'), 6000);
    EXPECT_EQ(later.checks, 1u);
  }
}

TEST(HelloTokenGate, AVerifiedTokenCostsNoCallWhenTheBudgetIsSpent) {
  HelloTokenGate g;
  const std::string token(140, 'v');
  g.verified(0x0A000001, reinterpret_cast<const uint8_t*>(token.data()), uint32_t(token.size()), 100, 5000);
  Counts spent = burst(g, 200, 1, std::string(140, 'x'), 5000);
  EXPECT_EQ(spent.checks, HelloTokenGate::kCallsPerWindowAll);
  Counts again = burst(g, 1, 3, token, 5100);
  EXPECT_EQ(again.known, 3u);
  EXPECT_EQ(again.refused, 0u);
}

}  // namespace
