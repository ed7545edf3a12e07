// AAC decoder over FAAD2: configured from the session's AudioSpecificConfig
// (MP4, Matroska) or from the first ADTS header, one frame per call. ADTS
// frames are gathered in the wrapper's own buffer across packets of any
// size, and every frame reaches the library from that buffer with zeros
// behind it, so the library never reads past what it was given.
// Output: interleaved 16-bit samples, or 32-bit ones (SampleKind::S32) for
// sessions asking 24 or 32 bits per sample; more than two channels in the
// WAV order (front left, right, centre, LFE, back left, right ...).
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

// An ADTS frame length has 13 bits.
inline constexpr int AAC_WRAPPER_MAX_FRAME_SIZE = 8191;
inline constexpr int AAC_WRAPPER_READ_MARGIN = 64;

struct AacDecoderWrapperState {
    void *decoder;              // FAAD2 handle
    int32_t bytes_per_sample;   // of our output: 2, or 4 for 24- and 32-bit sessions
    int32_t initialised;        // the library took a configuration
    int32_t library_format;     // FAAD_FMT_16BIT, _24BIT or _32BIT
    int32_t adts;               // frames come with ADTS headers (no configuration given)
    int32_t held;               // bytes of an ADTS frame gathered in frame_buffer
    int32_t frame_size;         // its length from its header; 0 while searching
    int32_t mix_down;           // the session asked for one or two channels at open: the library mixes to stereo
    uint8_t frame_buffer[AAC_WRAPPER_MAX_FRAME_SIZE + AAC_WRAPPER_READ_MARGIN];
    struct {
        void *(*open)();
        void *(*get_configuration)(void *decoder);
        unsigned char (*set_configuration)(void *decoder, void *configuration);
        long (*init)(void *decoder, unsigned char *data, unsigned long size, unsigned long *rate, unsigned char *channels);
        char (*init2)(void *decoder, unsigned char *data, unsigned long size, unsigned long *rate,
                      unsigned char *channels);
        void *(*decode)(void *decoder, void *info, unsigned char *data, unsigned long size);
        char *(*error_message)(unsigned char code);
        void (*close)(void *decoder);
    } entry_points;
};

int aac_decoder_wrapper_init(CodecSession *s);
int aac_decoder_wrapper_close(CodecSession *s);
// Bytes of in consumed or -1; *out_size: room on entry, bytes written on return.
int aac_decoder_wrapper_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size);
// Drops an ADTS frame being gathered.
void aac_decoder_wrapper_flush(CodecSession *s);

extern Codec aac_decoder;
