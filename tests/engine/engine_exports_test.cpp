// The shared library exports exactly the flat API, the JNI entry points and
// free_ex: nothing of the engine's inside leaks into a host's symbol space.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The flat API built so far (lifecycle, versions, settings, device state, live channels).
const std::set<std::string> kRequired = {
    "init", "isInit", "uninit", "getVersion", "setParam", "setNetworkState", "setRunningMode",
    "setTransMask", "setLog", "flushLog", "getRand", "setUpnpResult", "notifyBuffering",
    "sendFrontLog", "getDownSpeed", "free_ex", "getEngineVer()", "getEngineVerU16()",
    "getEngineCompileInfo(int&)", "enterForeground()", "enterBackground()",
    "startLiveChannel", "stopChannel", "updateChannel", "setChannelState", "getLocalChannels",
    "getChannelM3u8",
};

// The channel, data-request and player-buffer functions of the flat API.
const std::set<std::string> kChannelApi = {
    "startLiveChannel", "stopChannel", "updateChannel", "setChannelState", "getLocalChannels",
    "getChannelM3u8", "startVodChannel", "requestVodInfoToPlay", "requestData",
    "requestDataByBlockName", "requestDataFromBlockName", "requestDataFromTsName",
    "requestDataFromBlockId", "requestIsolatedTsFile", "isBlockCached", "getStandardM3u8",
    "apiBufferInitChan", "apiBufferPop", "apiIsBlockExists", "apiBufferClearChan",
    "apiBufferCloseChan", "setApiBufferAesKey", "apiSetGetHttpPort",
};

const std::set<std::string> kJniMethods = {
    "init", "uninit", "updateChannel", "startChannel", "setChannelState", "startVodChannel",
    "requestVodInfoToPlay", "getLocalChannels", "getChannelM3u8", "requestData",
    "requestDataByBlockName", "requestDataFromBlockName", "requestDataFromBlockId", "stopChannel",
    "setParam", "setNetworkState", "setRunningMode", "setTransMask", "setUpnpResult", "setLog",
    "notifyBuffering", "flushLog", "getRand", "isBlockCached", "getVersion", "sendFrontLog",
    "getDownSpeed", "encryptByPrivateKey", "decryptByPrivateKey", "encryptByPublicKey",
    "decryptByPublicKey", "qelEngineInit", "setAndGetPort", "getStandardM3u8",
    "initEngineProxyBuffer", "setBlockDecryptKey", "closeEngineProxyBuffer",
};

std::set<std::string> exported() {
  std::string cmd = std::string("nm -D --defined-only -C ") + QZ_BINARY_DIR + "/libqelengine.so";
  std::set<std::string> names;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return names;
  char line[2048];
  while (fgets(line, sizeof(line), f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // "<address> <type> <name>": the name may hold blanks once demangled.
    size_t first = l.find(' ');
    size_t second = first == std::string::npos ? first : l.find(' ', first + 1);
    if (second == std::string::npos) continue;
    std::string name = l.substr(second + 1);
    size_t at = name.find('@');  // version tags
    if (at != std::string::npos) name = name.substr(0, at);
    names.insert(name);
  }
  pclose(f);
  return names;
}

TEST(EngineExports, ExactlyTheFlatApiAndTheJniEntryPoints) {
  std::set<std::string> names = exported();
  ASSERT_FALSE(names.empty()) << "nm found nothing in libqelengine.so";
  for (const std::string& want : kRequired) EXPECT_EQ(names.count(want), 1u) << "missing export " << want;
  // Every channel, data-request and player-buffer function is there under its plain name.
  for (const std::string& want : kChannelApi) EXPECT_EQ(names.count(want), 1u) << "missing export " << want;
  for (const std::string& want : kJniMethods)
    EXPECT_EQ(names.count("Java_com_stream_qel_JniApi_" + want), 1u) << "missing JNI export " << want;
  for (const char* want : {"typeinfo for CFrontReceiver", "vtable for CFrontReceiver",
                           "CFrontReceiver::onEvent(int, int, char const*, char const*)"})
    EXPECT_EQ(names.count(want), 1u) << "missing export " << want;
  for (const std::string& name : names) {
    // The host callback class: its members, vtable and type information.
    const bool frontReceiver = name.find("CFrontReceiver") != std::string::npos;
    bool allowed = kRequired.count(name) || kChannelApi.count(name) || frontReceiver || name == "JNI_OnLoad" ||
                   name == "JNI_OnUnload" ||
                   (name.rfind("Java_com_stream_qel_JniApi_", 0) == 0 &&
                    kJniMethods.count(name.substr(std::string("Java_com_stream_qel_JniApi_").size())));
    EXPECT_TRUE(allowed) << "unexpected export " << name;
  }
}

}  // namespace
