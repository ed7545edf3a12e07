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

// Enumerations and bit sets are written as a struct holding an unscoped enum,
// so that a value reads qualified (ResultCode::Io, MediaType::Video) and still
// converts to the plain 32-bit integer fields and results that records and
// descriptor slots use. Fields hold int32_t / uint32_t and name the enumeration
// in a comment.

// Results of the container layer, protocols and codecs: 0 or a count on
// success, a negated system error number on failure.
struct ResultCode {
    enum : int32_t {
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
};
