// Marks the symbols the engine library exports; everything else is hidden.
#pragma once

#define QZ_API __attribute__((visibility("default")))
