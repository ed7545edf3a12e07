// AAC encoding through the libfaac interface (codecs/audio/faac_layer.h):
// one 1024-sample frame per call, ADTS frames, or raw frames with the
// AudioSpecificConfig in the extra data under CodecFlag::GlobalHeader.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

struct FaacWrapperState {
    void *handle;  // faacEncHandle
};

int aac_wrapper_setup(CodecSession *session);
int aac_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int aac_wrapper_release(CodecSession *session);

extern Codec aac_encoder;      // aac
extern Codec libfaac_encoder;  // libfaac: the same encoder under the library's name
