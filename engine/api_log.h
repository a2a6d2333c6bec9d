// Log lines of the flat API layer: "L:<line> <function>() " before the message.
#pragma once

#include "runtime/log.h"

#define API_LOG(level, fmt, ...) QZ_LOG_LEVEL_RECORD(level, "L:%d %s() " fmt, __LINE__, __func__, ##__VA_ARGS__)
#define API_ERR(level, fmt, ...) QZ_LOG_LEVEL_ERR(level, "L:%d %s() " fmt, __LINE__, __func__, ##__VA_ARGS__)
#define API_FATERR(level, fmt, ...) QZ_LOG_LEVEL_FATERR(level, "L:%d %s() " fmt, __LINE__, __func__, ##__VA_ARGS__)
