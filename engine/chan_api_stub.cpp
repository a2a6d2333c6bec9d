// NOT YET WIRED: the VOD part of the channel API comes with the VOD channels. Until
// then every function answers as the API does when no channel can start or
// exists: starts -1, requests -1.
#include "engine/chan_api.h"

extern "C" {
int startVodChannel(const char*, const char*, int, CFrontReceiver*) { return -1; }
int requestVodInfoToPlay(const char*, const char*, int, CFrontReceiver*) { return -1; }
int requestDataByBlockName(int, const char*) { return -1; }
int requestDataFromBlockName(int, const char*) { return -1; }
int requestDataFromBlockId(int, uint32_t) { return -1; }
int isBlockCached(int, int) { return 0; }
}
