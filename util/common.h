// Types and constants every library shares.
#pragma once

#include <cstddef>
#include <cstdint>

// "No timestamp" in every timestamp field.
inline constexpr int64_t TIMESTAMP_NONE = INT64_MIN;

// A fraction: time units, time bases, frame rates, aspect ratios.
struct Ratio {
    int32_t num;
    int32_t den;
};

// Results of the container layer, protocols and codecs: 0 or a count on
// success, a negated system error number on failure.
using ResultCode = int32_t;
namespace Result {
inline constexpr ResultCode Ok = 0;
inline constexpr ResultCode Failure = -1;
inline constexpr ResultCode NotFound = -2;
inline constexpr ResultCode Io = -5;
inline constexpr ResultCode TryAgain = -11;
inline constexpr ResultCode NoMemory = -12;
inline constexpr ResultCode Invalid = -22;
inline constexpr ResultCode NotSeekable = -32;
inline constexpr ResultCode NoFramePattern = -33;
inline constexpr ResultCode NotSupported = -40;
inline constexpr ResultCode UnknownFormat = -42;
}  // namespace Result
