// The index text a live channel's player is shown. The channel starts a few segments
// behind the newest one; those listed before its first segment never reach the player's
// buffer, and a player asking for one would wait for ever, so they leave the text.
#pragma once

#include <cstdint>
#include <string>

// `text` (`len` bytes of an HLS media playlist) without the segments before `firstTs`,
// the first segment the channel fetched, and with its media sequence moved on by as many.
// Only a leading run goes: it ends at the first segment that is not older or whose URI
// gives no TS index. False, and `out` untouched, when nothing is dropped.
bool livePlayerIndex(const char* text, uint32_t len, uint32_t firstTs, std::string& out);
