// The client context: identity, numbered settings, policy flags, and the
// local-IP fill read from real interfaces in a network namespace of our own.
#include "engine/client_context.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "tests/runtime/support/log_capture.h"

namespace {

uint32_t ip(int a, int b, int c, int d) {
  return (static_cast<uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}

// Runs `body` in a child in a fresh network namespace; the child's exit code
// is `body`'s result, 77 when the namespace could not be made.
int in_netns(int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int sh(const char* cmd) { return std::system(cmd) == 0 ? 0 : 1; }

// Two interfaces of our own: 10.0.0.2 first, then 192.168.1.5. Dummy links
// where the kernel has them, else tun devices (both stay inside the namespace).
int add_two_interfaces() {
  if (sh("ip link add d0 type dummy 2>/dev/null && ip link add d1 type dummy") == 0)
    return sh("ip addr add 10.0.0.2/24 dev d0 && ip link set d0 up && "
              "ip addr add 192.168.1.5/24 dev d1 && ip link set d1 up");
  return sh("ip tuntap add dev d0 mode tun && ip tuntap add dev d1 mode tun && "
            "ip addr add 10.0.0.2/24 dev d0 && ip link set d0 up && "
            "ip addr add 192.168.1.5/24 dev d1 && ip link set d1 up");
}

TEST(ClientContext, LocalIpFillTakesTheLastListedAddress) {
  // A missing tool fails the test; only what the machine forbids skips it.
  ASSERT_EQ(std::system("command -v ip >/dev/null 2>&1"), 0) << "the ip command (iproute2) is missing";
  int rc = in_netns([]() -> int {
    if (add_two_interfaces() != 0) return 78;
    struct Case {
      int id;
      const char* text;
      uint32_t want;
    } cases[] = {
        {CClientContext::kLocalIp, "not an address", ip(192, 168, 1, 5)},
        {CClientContext::kLocalIp, "", ip(192, 168, 1, 5)},
        {CClientContext::kToken, "secret", ip(192, 168, 1, 5)},  // any setting runs the fill
        {CClientContext::kLocalIp, "172.16.0.9", ip(172, 16, 0, 9)},  // a given address is kept
    };
    int row = 1;
    for (const Case& c : cases) {
      CClientContext ctx;
      if (ctx.local_ip() != 0) return 10 + row;
      ctx.update_config(c.id, c.text);
      if (ctx.local_ip() != c.want) return 20 + row;
      ++row;
    }
    // Once set, the fill leaves it alone.
    CClientContext ctx;
    ctx.update_config(CClientContext::kLocalIp, "172.16.0.9");
    ctx.update_config(CClientContext::kToken, "x");
    if (ctx.local_ip() != ip(172, 16, 0, 9)) return 30;
    // judge_localIP: a listed address is taken, an unlisted one refused.
    CClientContext judge;
    if (judge.judge_localIP(ip(10, 0, 0, 2)) != ip(10, 0, 0, 2)) return 31;
    if (judge.local_ip() != ip(10, 0, 0, 2)) return 32;
    if (judge.judge_localIP(ip(8, 8, 8, 8)) != ip(10, 0, 0, 2)) return 33;
    if (judge.local_ip() != ip(10, 0, 0, 2)) return 34;
    return 0;
  });
  if (rc == 77 || rc == 78) GTEST_SKIP() << "cannot create a network namespace with dummy interfaces here";
  EXPECT_EQ(rc, 0);
}

TEST(ClientContext, NoInterfacesLeavesTheLocalIpUnset) {
  int rc = in_netns([]() -> int {
    CClientContext ctx;  // only loopback, which the interface list skips
    ctx.update_config(CClientContext::kLocalIp, "junk");
    return ctx.local_ip() == 0 ? 0 : 1;
  });
  if (rc == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(rc, 0);
}

TEST(ClientContext, IdentityIsRandomAndHashed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    CClientContext ctx;
    seen.insert(std::string(reinterpret_cast<const char*>(ctx.guid()), 16));
    // The hash: h*33 + byte over the 16 GUID bytes, then over six zero bytes,
    // stored in network byte order.
    uint32_t h = 0;
    for (int b = 0; b < 16; ++b) h = h * 33 + ctx.guid()[b];
    for (int b = 0; b < 6; ++b) h = h * 33;
    uint32_t g = ctx.guid_hash();
    unsigned char be[4];
    std::memcpy(be, &g, 4);
    EXPECT_EQ(be[0], h >> 24);
    EXPECT_EQ(be[1], (h >> 16) & 0xff);
    EXPECT_EQ(be[2], (h >> 8) & 0xff);
    EXPECT_EQ(be[3], h & 0xff);
    EXPECT_EQ(ctx.peer_notify_flag(), 1);
    EXPECT_GT(ctx.start_sec(), 1700000000u);
  }
  EXPECT_EQ(seen.size(), 50u);  // no two clients share an identity
}

TEST(ClientContext, NumberedSettingsAndPolicy) {
  CClientContext ctx;
  // Tracker-group flag (setting 8): "s..." gives 0, anything else 1.
  ctx.update_config(CClientContext::kTrackerGroup, "single");
  EXPECT_EQ(ctx.tracker_group_flag(), 0);
  ctx.update_config(CClientContext::kTrackerGroup, "multi");
  EXPECT_EQ(ctx.tracker_group_flag(), 1);

  // Scramble words (setting 7): only "a:b" changes them.
  struct Rand {
    const char* text;
    uint32_t word;
  } rands[] = {{"0:77", 77}, {"5", 77}, {"0:1234", 1234}, {":9", 1234}, {"0:0", 0}};
  for (const Rand& r : rands) {
    ctx.update_config(CClientContext::kProtocolRand, r.text);
    EXPECT_EQ(P2PUtils::getProtolRand(), r.word) << r.text;
  }

  // Network state (setting 20, low byte) and running mode drive the policy.
  uint8_t platform = get_app_platform();
  struct Policy {
    const char* state;
    int platform;
    uint8_t mode;
    bool no_common, no_share;
  } policies[] = {
      {"2", 2, 0, true, true},      {"0", 2, 0, false, false}, {"0", 2, 1, false, true},
      {"0", 1, 1, false, false},    {"258", 2, 0, true, true},  // low byte 2
      {"1", 1, 0, false, false},
  };
  for (const Policy& p : policies) {
    ctx.update_config(CClientContext::kNetState, p.state);
    set_app_platform(p.platform);
    ctx.set_running_mode(p.mode);
    EXPECT_EQ(ctx.forbidConnectCommonPeer(), p.no_common) << p.state << "/" << p.platform << "/" << int(p.mode);
    EXPECT_EQ(ctx.forbidShareToPeer(), p.no_share) << p.state << "/" << p.platform << "/" << int(p.mode);
  }
  ctx.update_config(CClientContext::kPlatform, "3");
  EXPECT_EQ(get_app_platform(), 3);
  set_app_platform(platform);
}

int g_heart = -1, g_switch = -1, g_report = -1;

TEST(ClientContext, SettersOfTheUpperLayersAreReachedThroughHooks) {
  CClientContext ctx;
  ctx.update_config(CClientContext::kTrackerHeart, "3000");  // no hook yet: nothing happens
  ClientContextHooks hooks;
  hooks.set_tracker_heart = [](int v) { g_heart = v; };
  hooks.set_swichStreamProcType = [](int v) { g_switch = v; };
  hooks.set_tracker_report_res_inteval = [](int v) { g_report = v; };
  CClientContext::install_hooks(hooks);
  ctx.update_config(CClientContext::kTrackerHeart, "3000");
  ctx.update_config(CClientContext::kSwitchStreamType, "2");
  ctx.update_config(CClientContext::kTrackerReportRes, "junk");
  EXPECT_EQ(g_heart, 3000);
  EXPECT_EQ(g_switch, 2);
  EXPECT_EQ(g_report, 0);  // a malformed number reads as 0
  // Adding one layer's hook keeps the others.
  ClientContextHooks one;
  one.set_swichStreamProcType = [](int v) { g_switch = v + 100; };
  CClientContext::add_hooks(one);
  ctx.update_config(CClientContext::kSwitchStreamType, "3");
  ctx.update_config(CClientContext::kTrackerHeart, "4000");
  EXPECT_EQ(g_switch, 103);
  EXPECT_EQ(g_heart, 4000);
  CClientContext::install_hooks(ClientContextHooks());
}

TEST(ClientContext, PublicKeyAndTokenGoToTheHostsRsaHelper) {
  qztest::LogCapture log;
  CClientContext ctx;
  const unsigned char key[3] = {1, 2, 3};
  EXPECT_EQ(ctx.set_pubkey(key, 0), -1);
  EXPECT_TRUE(log.contains("set pub key failed, len:0"));
  // No Java VM in this process: the bridge answers "no usable environment".
  EXPECT_EQ(ctx.set_pubkey(key, 3), -1);
  unsigned char out[8];
  uint32_t outLen = sizeof(out);
  EXPECT_EQ(ctx.parse_token2(key, 3, out, &outLen), -1);
  EXPECT_EQ(outLen, 0u);
}

}  // namespace
