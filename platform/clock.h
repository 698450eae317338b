// A monotonic clock for the elapsed time that the calls report.
#pragma once

#include <cstdint>

namespace kt::platform {

// Milliseconds since some fixed moment; never goes back.
std::int64_t monotonic_milliseconds();

// Microseconds since some fixed moment; never goes back.  For measuring
// waits of a millisecond or so.
std::int64_t monotonic_microseconds();

}  // namespace kt::platform
