// VOD items played by Java hosts (tests/java's "vodnode", one JVM per engine, whose
// RsaHelper unlocks the tracker's signed token): the host asks the test tracker for the
// play information, which names nginx as the CDN, starts the item with the answer and reads
// it from its engine's local HTTP server. ffprobe reads the source's duration there and the
// item's SHA-1 equals the source's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_jvm_origin.h"

namespace {

using qztest::VodJvmNode;
using qztest::VodJvmOrigin;

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(VodJvmHost, FfprobeReadsAnMptItemFromTheLocalServerAndItsSha1IsTheSources) {
  const std::string why = VodJvmNode::javaMissing();
  ASSERT_TRUE(why.empty()) << why;
  VodJvmOrigin origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  qztest::TempDir tmp;
  VodJvmNode node(tmp.file("viewer"), {"qel.vodinit=" + origin.vodInit(qztest::free_port(), 8801), "qel.info=" + origin.info(),
                                       "qel.size=" + std::to_string(origin.size()), "qel.ffprobe=1"});
  node.start();
  node.stop();
  EXPECT_EQ(node.status, 0) << node.logTail();
  EXPECT_EQ(first_line(node.file(".sha1")), origin.sha1()) << node.logTail();
  const std::string probe = node.file(".probe");
  EXPECT_NEAR(std::atof(probe.c_str()), 8.0, 0.2) << probe;
  EXPECT_FALSE(origin.blockRequests().empty()) << "nginx served no block";
  if (::testing::Test::HasFailure())
    std::printf("%s\n", qztest::run_command("cat '" + origin.accessLog() + "'").c_str());
}

}  // namespace
