// Process-wide facts every layer reads without the engine object: the engine's version
// (text, number and build information) and the work mode (0 none yet, 1 live, 2 VOD).
#pragma once

#include <cstdint>

#include "runtime/qz_export.h"

constexpr const char* kQzEngineVersion = "VER-2.8T14";
constexpr uint16_t kQzEngineVersionU16 = 20814;
constexpr int kQzEngineInfoSize = 64;

QZ_API const char* getEngineVer();
QZ_API uint16_t getEngineVerU16();
// The build information text ("VER-2.8T14 compile:<date> <time>") and, in `length`, its
// length with the terminator: 0 and an empty text until the flat API's init filled it.
QZ_API const char* getEngineCompileInfo(int& length);
// Formats the build information text and sets its length (the flat API's init).
void qz_fill_engine_info();

extern "C" {
// The build information text, formatted first when still empty (the length stays as it is).
QZ_API const char* getVersion();
}

// Work mode: read without a lock anywhere; written only by the engine's mode switch,
// under the engine lock.
uint8_t zik_get_work_mod();
void zik_set_work_mod(uint8_t mode);
