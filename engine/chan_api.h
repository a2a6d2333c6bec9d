// The channel part of the flat engine API (live and VOD starts, channel
// control, data requests, player buffers). The JNI exports convert their
// arguments and call these.
#pragma once

#include <cstdint>

#include "runtime/qz_export.h"

class CFrontReceiver;

extern "C" {
// Starts a live channel: the channel id (> 0) or -1. recvType 1 gives the channel a buffer
// receiver around `front` (a C++ host in proxy mode); the JNI layer passes 0 or 2 and
// attaches its own receiver afterwards.
QZ_API int startLiveChannel(const char* initAttr, const char* startParams, const char* unused, int recvType,
                            CFrontReceiver* front);
// Starts a VOD item (work mode 2): the channel id (> 0), -1, or -90 when the MPT index's
// cloud information is too long. recvType 1 gives the channel a buffer receiver around
// `front`. A play-information request ("rqxinfo") goes the same way.
QZ_API int startVodChannel(const char* params, const char* unused, int recvType, CFrontReceiver* front);
QZ_API int requestVodInfoToPlay(const char* params, const char* unused, int recvType, CFrontReceiver* front);
// Stops a channel (its receivers are released when its publisher closes) and forgets its
// index-map entries; 0.
QZ_API int stopChannel(int chan);
QZ_API int updateChannel(int chan, const char* attributes);
// VOD only: -1 in live mode and for a null hash.
QZ_API int setChannelState(const char* hash, int state, int value);
// The VOD disk cache's resources as JSON (free_ex), or null.
QZ_API char* getLocalChannels();
// The index text the VOD cache stored under `hash` (free_ex), or null.
QZ_API char* getChannelM3u8(const char* hash);
// VOD data from a byte offset of the item: the request id, or -1.
QZ_API int requestData(int chan, uint64_t offset);
// A block by a name holding its number (pulled), by its file name in the channel's maps
// (pushed), or by its id (pushed): the request id, or -1.
QZ_API int requestDataByBlockName(int chan, const char* name);
QZ_API int requestDataFromBlockName(int chan, const char* name);
QZ_API int requestDataFromBlockId(int chan, uint32_t block);
// VOD data from the first block of the segment a playlist named: the request id, or -1.
QZ_API int requestDataFromTsName(int chan, const char* name);
// The blocks of one named segment outside the play order: 1 when the player buffer holds
// it already, else the request's result; -1 when refused.
QZ_API int requestIsolatedTsFile(int chan, const char* name, uint8_t resType);
// 1 when the block lies in the VOD disk cache, else 0.
QZ_API int isBlockCached(int chan, int block);
// The MPQ channel's standard playlist: a copy taken under the map's lock, held for the
// calling thread until its next call (the caller does not free it); null when none.
QZ_API const char* getStandardM3u8(int chan, uint32_t& length);
// The same copy handed over: a mallocEx text the caller frees with free_ex (not exported).
char* copyStandardM3u8(int chan, uint32_t& length);

// Player buffers (proxy mode).
// Creates the channel's player buffer; with a VOD layer installed, its result once the
// channel's item was handed to the buffer (see qz_buffer_opened_fn), else the manager's.
QZ_API int apiBufferInitChan(int chan, uint32_t blockLength, uint64_t size, uint8_t solution, uint8_t brand,
                             const char* link, uint8_t blockMap);
// Index text (pop type 1), segment (2) or init (3) data of the channel's buffer, or null.
// The data stays valid until the next apiBufferPop of the channel or its close.
QZ_API const unsigned char* apiBufferPop(int chan, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                                         uint32_t* offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx,
                                         uint32_t& tsLen, uint64_t& total, int& requestId);
QZ_API uint8_t apiIsBlockExists(int chan, uint16_t track, uint32_t block, uint8_t resType);
// A new player request (a seek): the VOD buffers drop what they hold.
QZ_API void apiBufferClearChan(int chan, int requestId);
QZ_API int apiBufferCloseChan(int chan);
QZ_API void setApiBufferAesKey(int chan, const char* key);
// The local HTTP server's port: before the server listens the first call fixes it; later
// calls return the port in use and change nothing.
QZ_API int apiSetGetHttpPort(int port);
}

class ChanReciever;
// The start command shared by the live and VOD starts: the channel id, 0 (no work mode
// takes channels), -1, -2, or -89 without "chan".
int proc_start_chan_cmd(const char* initAttr, const char* startParams);
// The receiver releaser stopChannel hands to a channel: deletes the receiver.
void delete_receiver(ChanReciever* reader);
// What a C++ host's live channel (receiver type 1) is given; installed by the live layer.
typedef ChanReciever* (*qz_front_receiver_maker)(CFrontReceiver* front);
void qz_set_live_front_receiver_maker(qz_front_receiver_maker maker);
