// The setting table hands each known key's value to its setter, in the
// table's order whatever the text's order, "wkm" last.
#include "engine/setting_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine_api.h"
#include "runtime/builtin_keys.h"
#include "tests/runtime/support/log_capture.h"

namespace {

// The recorders are plain function pointers with no context argument, so they can only report
// through this file-level list. Its order is the order in which the setters were called.
std::vector<std::pair<std::string, std::string>> g_applied;

// A setter receives only the value, not the key. One instantiation per table index gives each key
// its own function, so record<0> logs under kSettingKeys[0].
template <int I>
void record(const char* value) {
  g_applied.emplace_back(kSettingKeys[I], value);
}

class SettingTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list must stay in step with kSettingCount. An extra recorder fails to compile, but a
    // longer table would leave null pointers in the last slots.
    setting_setter_fn recorders[kSettingCount] = {record<0>,  record<1>,  record<2>,  record<3>,  record<4>,
                                                  record<5>,  record<6>,  record<7>,  record<8>,  record<9>,
                                                  record<10>, record<11>, record<12>, record<13>};
    // Installing returns the setter that was there before, which TearDown needs to put back.
    for (int i = 0; i < kSettingCount; ++i) saved_[i] = install_setting_setter(kSettingKeys[i], recorders[i]);
    g_applied.clear();
  }
  void TearDown() override {
    // Later tests in the same process, such as SettingTablePmKey, need the real setters again.
    for (int i = 0; i < kSettingCount; ++i) install_setting_setter(kSettingKeys[i], saved_[i]);
  }
  setting_setter_fn saved_[kSettingCount];
};

using Applied = std::vector<std::pair<std::string, std::string>>;

TEST_F(SettingTable, KeysInTableOrder) {
  const std::vector<std::string> expected = {"idR",     "twc",      "tws",     "res",     "flow",
                                             "twc-vod", "pcon",     "vodInit", "loghost", "httpBind",
                                             "cacheKey", "cacheIv", "pmKey",   "wkm"};
  // The cases below are written for this exact order, so a mismatch ends the test here.
  ASSERT_EQ(std::vector<std::string>(kSettingKeys, kSettingKeys + kSettingCount), expected);

  struct Case {
    const char* text;
    Applied applied;
  } cases[] = {
      {"wkm=2&idR=5,6,7", {{"idR", "5,6,7"}, {"wkm", "2"}}},
      {"wkm=3&cacheIv=00112233445566778899aabbccddeeff&cacheKey=ffeeddccbbaa99887766554433221100",
       {{"cacheKey", "ffeeddccbbaa99887766554433221100"}, {"cacheIv", "00112233445566778899aabbccddeeff"}, {"wkm", "3"}}},
      {"wkm=1&pmKey=k&httpBind=0.0.0.0&loghost=2:127.0.0.1:40000&vodInit=a#b&pcon=3&twc-vod=x&flow=188,2&res=1,2&tws=9&"
       "twc=1,2,3,4,5,6&idR=1",
       {{"idR", "1"},
        {"twc", "1,2,3,4,5,6"},
        {"tws", "9"},
        {"res", "1,2"},
        {"flow", "188,2"},
        {"twc-vod", "x"},
        {"pcon", "3"},
        {"vodInit", "a#b"},
        {"loghost", "2:127.0.0.1:40000"},
        {"httpBind", "0.0.0.0"},
        {"pmKey", "k"},
        {"wkm", "1"}}},
      {"foo=1&loghost=1:10.0.0.1:4000&bar=2", {{"loghost", "1:10.0.0.1:4000"}}},
      {"idR=1&idR=2", {{"idR", "1"}}},  // the first occurrence wins
      {"flow=abc", {{"flow", "abc"}}},  // a malformed value is its setter's business
      {"unknown=1", {}},
  };
  for (const Case& c : cases) {
    g_applied.clear();
    // Keys missing from the text get no call at all: in the third case cacheKey and cacheIv are
    // absent, and twelve entries remain of fourteen.
    config_system(c.text);
    EXPECT_EQ(g_applied, c.applied) << c.text;
  }
}

TEST_F(SettingTable, UnparsableTextChangesNothingAndKeepsSecretsOutOfTheLog) {
  qztest::LogCapture log;
  // One item larger than the parse area: nothing can be parsed.
  std::string text = "tkn=SECRET-TOKEN-" + std::string(30000, 'x') + "&wkm=2";
  config_system(text.c_str());
  // The short wkm=2 at the end is not applied either: a failed parse applies nothing.
  EXPECT_TRUE(g_applied.empty());
  // Proves that the failure was logged, so the next check cannot pass merely because the log is
  // empty.
  EXPECT_TRUE(log.contains("config, parse uri fmt:"));
  EXPECT_FALSE(log.contains("SECRET-TOKEN"));
  config_system(nullptr);
  EXPECT_TRUE(g_applied.empty());
}

TEST_F(SettingTable, OnlyTableKeysTakeASetter) {
  EXPECT_EQ(install_setting_setter("nope", record<0>), nullptr);
  // Confirms that the refused recorder was not kept under the unknown key.
  config_system("nope=1");
  EXPECT_TRUE(g_applied.empty());
}

// The play-server login key is a setting whose default is the built-in key; the value
// never reaches the log.
TEST(SettingTablePmKey, ReplacesTheBuiltInKeyAndAnEmptyValueKeepsIt) {
  // Copied into a string because the key changes below and the last step needs the original text.
  const std::string builtIn = getConnectToPmAesKey();
  ASSERT_EQ(builtIn.size(), 24u);
  ASSERT_EQ(builtIn, qz_get_pm_aes_key());
  qztest::LogCapture log;
  config_system("pmKey=deployment-pm-key-0001");
  EXPECT_STREQ(getConnectToPmAesKey(), "deployment-pm-key-0001");
  config_system("pmKey=");
  // An empty value keeps the key currently in force, here the one just set, and does not go back
  // to the built-in one.
  EXPECT_STREQ(getConnectToPmAesKey(), "deployment-pm-key-0001");
  // A text too large to parse is logged, with the key's value masked.
  config_system(("pmKey=deployment-pm-key-0002" + std::string(30000, 'x')).c_str());
  EXPECT_TRUE(log.contains("config, parse uri fmt:"));
  EXPECT_FALSE(log.contains("deployment-pm-key"));
  EXPECT_STREQ(getConnectToPmAesKey(), "deployment-pm-key-0001");
  // The key outlives this test and no fixture restores it, so the test sets it back itself.
  config_system(("pmKey=" + builtIn).c_str());
  EXPECT_EQ(qz_get_pm_aes_key(), builtIn);
}

}  // namespace
