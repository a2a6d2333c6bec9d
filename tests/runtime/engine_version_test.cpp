// ctest-labels: tsan
#include "runtime/engine_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One test: the values are process-wide and the order of first use is the point.
TEST(EngineVersion, InfoTextIsEmptyUntilInitThenStable) {
  EXPECT_STREQ(getEngineVer(), "VER-2.8T14");
  EXPECT_EQ(getEngineVerU16(), 20814);
  EXPECT_EQ(zik_get_work_mod(), 0) << "no mode before the first switch";

  int length = -1;
  EXPECT_STREQ(getEngineCompileInfo(length), "");
  EXPECT_EQ(length, 0);

  // Many threads reading while one fills it: the text is made once, never torn.
  std::vector<std::thread> readers;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[size_t(i)] = getVersion(); });
  for (auto& t : readers) t.join();
  std::string text = getVersion();
  for (const auto& s : seen) EXPECT_EQ(s, text);

  const std::string prefix = "VER-2.8T14 compile:";
  ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  // The compiler's date and time texts, "Mmm dd yyyy" and "hh:mm:ss".
  std::tm tm{};
  std::istringstream when(text.substr(prefix.size()));
  when >> std::get_time(&tm, "%b %d %Y %H:%M:%S");
  EXPECT_FALSE(when.fail()) << text;
  EXPECT_EQ(when.peek(), std::char_traits<char>::eof()) << text;
  EXPECT_GE(tm.tm_year + 1900, 2024);

  getEngineCompileInfo(length);
  EXPECT_EQ(length, 0) << "getVersion leaves the length alone";

  qz_fill_engine_info();
  const char* info = getEngineCompileInfo(length);
  EXPECT_EQ(std::string(info), text);
  EXPECT_EQ(length, int(std::strlen(info)) + 1) << "the length counts the terminator";
  EXPECT_EQ(info, getVersion()) << "one static text, not to be freed";
  EXPECT_LT(length, kQzEngineInfoSize + 1);

  for (uint8_t mode : {1, 2, 0}) {
    zik_set_work_mod(mode);
    EXPECT_EQ(zik_get_work_mod(), mode);
  }
}

}  // namespace
