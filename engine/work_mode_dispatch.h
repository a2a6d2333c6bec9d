// Every channel operation of the flat API and the JNI layer goes through one
// of these functions, which hands it to the facade of the current work mode
// (1 live, 2 VOD) or answers with a fixed result where that mode lacks it.
// While no engine runs (before init, after uninit) every call answers as in mode 0.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/i_chan_task.h"
#include "runtime/qz_export.h"

// The "wkm" setting: a number (1 when malformed) whose low byte 1 or 2 switches
// the work mode; other values are ignored, and so is any value before init.
void set_workmode_param(const char* text);
void update_running_mode(int mode);
int update_localIP(const char* ip, int state);
// 1, 2, 6, 7 and 8 are downloaded as blocks (2); every other solution as segments (1).
int getDownloadTsType(int solution);
QZ_API void enterForeground();
QZ_API void enterBackground();

int start_chan(const char* initAttr, const char* startAttr);
int stop_chan(int chan, chan_reader_releaser releaser);
int update_chan(int chan, const char* attributes);
IChanTask* get_chan_byid(int chan);
// Runs `use` on the channel's task with the engine lock held across the lookup
// and the use, so a stop on another thread cannot free the task meanwhile.
// -1 when there is no such channel, else the callback's result.
int use_chan_byid(int chan, const std::function<int(IChanTask*)>& use);
int notify_chan_buffering(int chan, int count, int ms);
int send_front_log(int chan, const char* text);
int get_down_speed(int chan);
int notify_upnp_result(int chan, const char* text);
int change_chan_state(const char* hash, int state, int value);
int request_chan_data(int chan, uint64_t offset);
int request_chan_block(int chan, uint32_t block, int method);
int request_chan_isolated_block(int chan, uint32_t block, unsigned char resType);
int is_block_cached(int chan, uint32_t block);
int save_m3u8(const char* key, const char* text, int length);
char* get_m3u8(const char* key);
char* get_local_channels();
