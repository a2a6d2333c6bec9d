// The host's run-time settings: `config_system` parses a key=value text and
// hands each known key's value to its setter, always in the table's order
// ("wkm" last), whatever the order in the text.
#pragma once

typedef void (*setting_setter_fn)(const char* value);

// The table's keys in order.
constexpr int kSettingCount = 14;
extern const char* const kSettingKeys[kSettingCount];

// Applies a setting text ("&" between pairs, "=" between key and value).
// Unknown keys are ignored; a text that cannot be parsed changes nothing.
void config_system(const char* text);

// Installs the setter of `key` (one of kSettingKeys); the layers above the
// engine core install theirs at start-up. Returns the previous setter (null
// for an unknown key, which installs nothing).
setting_setter_fn install_setting_setter(const char* key, setting_setter_fn setter);
