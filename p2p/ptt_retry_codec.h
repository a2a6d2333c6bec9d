// Piece-retry bitmap code: the receiver's missing pieces as areas of 32-piece
// words, a word with several missing pieces as a group mask, a lone missing
// piece as a 16-bit offset inside a run, each area with its own base.
#pragma once

#include <cstdint>

#include "p2p/vs_stack.h"

class CBitSet;

// Codes the clear bits of `bits` from the word holding `start` up to `end`
// (0 or past the set: the set's size) into out. len: in, the room; out, the bytes written.
// nums: in, the most pieces to code (null or 0: no limit); out, the pieces
// coded. Returns where to resume (end when everything was coded).
uint32_t ptt_retry_packet_code(const CBitSet& bits, uint8_t* out, uint32_t& len, uint32_t start, uint32_t* nums,
                               uint32_t end);
// Appends the piece numbers below end found in the code; returns the bytes
// consumed (len for a clean end, less where a structural error stopped it).
uint32_t ptt_retry_packet_decode(const uint8_t* data, uint32_t len, uint32_t end, vs_stack<unsigned int>& stack);
// Adds base to every unread entry.
void ptt_retry_decode_offset_base(vs_stack<unsigned int>& stack, uint32_t base);
// A plain list of 16-bit piece numbers: every second value of each chunk of
// 64, while below end. Returns the entries stored.
uint32_t ptt_retry_packet_decode_normal16(const uint8_t* data, uint32_t n, uint32_t end,
                                          vs_stack<unsigned int>& stack);
