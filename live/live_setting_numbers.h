// The number lists of the live settings ("res", "twc"): numbers (decimal, or hexadecimal
// after "0x", blanks and tabs before each) separated by ','.
#pragma once

// Reads up to `max` positions into values; stops at the first position not followed by
// ','. A last position left empty by a trailing ',' is flagged in `empty` (its value 0);
// any other text that is not a number reads as 0. Returns the positions read.
int live_setting_numbers(const char* text, long* values, bool* empty, int max);
