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
// success, a negated system error number on failure. Enumerations are unscoped
// with a fixed underlying type so they convert to the plain int results the
// descriptor slots return; they are always written qualified: ResultCode::Io.
enum ResultCode : int32_t {
    Ok = 0,
    Failure = -1,
    NotFound = -2,
    Io = -5,
    TryAgain = -11,
    NoMemory = -12,
    Invalid = -22,
    NotSeekable = -32,
    NoFramePattern = -33,
    NotSupported = -40,
    UnknownFormat = -42,
};
