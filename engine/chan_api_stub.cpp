// NOT YET WIRED: the channel API comes with the live and VOD channels. Until
// then every function answers as the API does when no channel can start or
// exists: starts -1, requests -1, texts null, stops and buffer closes 0.
#include "engine/chan_api.h"

extern "C" {
int startLiveChannel(const char*, const char*, const char*, int, CFrontReceiver*) { return -1; }
int startVodChannel(const char*, const char*, int, CFrontReceiver*) { return -1; }
int requestVodInfoToPlay(const char*, const char*, int, CFrontReceiver*) { return -1; }
int stopChannel(int) { return 0; }
int updateChannel(int, const char*) { return -1; }
int setChannelState(const char* hash, int, int) { return hash == nullptr ? -1 : 0; }
char* getLocalChannels() { return nullptr; }
char* getChannelM3u8(const char*) { return nullptr; }
int requestDataByBlockName(int, const char*) { return -1; }
int requestDataFromBlockName(int, const char*) { return -1; }
int requestDataFromBlockId(int, uint32_t) { return -1; }
int isBlockCached(int, int) { return 0; }
}
