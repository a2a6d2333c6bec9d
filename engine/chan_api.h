// The channel part of the flat engine API (live and VOD starts, channel
// control, data requests, player buffers). The JNI exports convert their
// arguments and call these.
#pragma once

#include <cstdint>

class CFrontReceiver;

extern "C" {
int startLiveChannel(const char* initAttr, const char* startParams, const char* unused, int recvType,
                     CFrontReceiver* front);
int startVodChannel(const char* params, const char* unused, int recvType, CFrontReceiver* front);
int requestVodInfoToPlay(const char* params, const char* unused, int recvType, CFrontReceiver* front);
int stopChannel(int chan);
int updateChannel(int chan, const char* attributes);
int setChannelState(const char* hash, int state, int value);
char* getLocalChannels();
char* getChannelM3u8(const char* hash);
int requestData(int chan, uint64_t offset);
int requestDataByBlockName(int chan, const char* name);
int requestDataFromBlockName(int chan, const char* name);
int requestDataFromBlockId(int chan, uint32_t block);
int isBlockCached(int chan, int block);
// The MPQ channel's standard playlist: a copy taken under the map's lock, held for the
// calling thread until its next call (the caller does not free it); null when none.
const char* getStandardM3u8(int chan, uint32_t& length);
// The same copy handed over: a mallocEx text the caller frees with free_ex (not exported).
char* copyStandardM3u8(int chan, uint32_t& length);
int apiBufferInitChan(int chan, uint32_t blockLength, uint64_t size, uint8_t solution, uint8_t brand,
                      const char* link, uint8_t blockMap);
int apiBufferCloseChan(int chan);
void setApiBufferAesKey(int chan, const char* key);
int apiSetGetHttpPort(int port);
}
