// The descriptor of one decoder or encoder, as the registry links it and the
// session calls drive it.
#pragma once

#include <cstdint>

#include "util/common.h"

struct CodecSession;

struct CodecCapability {
    enum : uint32_t {
        // Holds frames back: calls without input reach the codec so it can drain.
        DelayedOutput = 0x20,
        // Audio encoder that takes a last frame shorter than samples_per_frame.
        SmallLastFrame = 0x40,
        // A zero-length packet is a frame of its own (Theora's repeat of the
        // frame before): such packets reach the decoder. Calls without data,
        // which drain, still do not.
        EmptyPackets = 0x80,
    };
};

// Constant data apart from next, which the registry owns. A decoder has decode
// set and encode null; an encoder has encode set.
struct Codec {
    const char *name;                    // unique, compared exactly
    int32_t media_type;                  // MediaType
    int32_t id;                          // CodecIdentifier
    int32_t private_size;                // bytes zero-allocated into private_state on open; none when <= 0
    int (*init)(CodecSession *session);  // negative fails the open
    // in: interleaved 16-bit samples, a Picture or a Subtitle. Bytes written or negative.
    int (*encode)(CodecSession *session, uint8_t *out, int out_size, const void *in);
    int (*close)(CodecSession *session);  // result ignored
    // got_or_size: got-picture word, or audio room in / bytes produced out.
    // Bytes of input consumed or negative.
    int (*decode)(CodecSession *session, void *out, int *got_or_size, const uint8_t *in, int in_size);
    uint32_t capabilities;  // CodecCapability
    Codec *next;
    void (*flush)(CodecSession *session);
    const Ratio *frame_rates;      // ends with a zero denominator; null = any
    const int32_t *pixel_layouts;  // PixelLayout list ending with -1; null = any
};
