#pragma once

#include "support/ScopedTimeZone.h"

#include <ctime>

// The keys and the moment the wire tests sign with, so that every request they
// check carries the same, known Date line.
inline constexpr const char* KeyId = "demokey";
inline constexpr const char* Secret = "demosecret";
inline constexpr const char* FixedDate = "Tue, 4 Mar 2008 09:05:03 +0100";

inline std::time_t fixedClock() {
    return utcTime(2008, 3, 4, 8, 5, 3);
}
