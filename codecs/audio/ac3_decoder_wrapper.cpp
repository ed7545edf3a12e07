#include "codecs/audio/ac3_decoder_wrapper.h"

#include <bit>
#include <cstring>
#include <utility>
#include <type_traits>

extern "C" {
#include <a52dec/a52.h>
}

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"

// The conversion reads the library's samples as 32-bit IEEE patterns.
static_assert(std::is_same_v<sample_t, float> && sizeof(float) == 4);

namespace {

constexpr int HEADER_SIZE = 7;
constexpr int BLOCKS = 6;
constexpr int BLOCK_PERIODS = 256;

Ac3DecoderWrapperState *state_of(CodecSession *s) { return static_cast<Ac3DecoderWrapperState *>(s->private_state); }

// Full-bandwidth channels of each audio coding mode (1+1 counts two).
constexpr int MODE_CHANNELS[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// The library gives the LFE first, then the channels of the coding mode
// (L C R, then the surrounds); outputs want the WAV order L R C LFE and the
// surrounds. plane[k] is the library plane of output channel k.
void wav_order(int stream_flags, int *plane) {
    // Ranks in the WAV order: L R C LFE S SL SR (S: a single surround).
    enum { L, R, C, LFE, S, SL, SR, ONE, TWO };
    static constexpr int mode_channels[8][5] = {
        {ONE, TWO}, {C}, {L, R}, {L, C, R}, {L, R, S}, {L, C, R, S}, {L, R, SL, SR}, {L, C, R, SL, SR},
    };
    int rank[6], count = 0;
    if (stream_flags & A52_LFE) rank[count++] = LFE;
    for (int i = 0; i < MODE_CHANNELS[stream_flags & 7]; i++) rank[count++] = mode_channels[stream_flags & 7][i];
    for (int k = 0; k < count; k++) plane[k] = k;
    // Few entries: order the planes by their rank.
    for (int i = 1; i < count; i++)
        for (int j = i; j > 0 && rank[plane[j]] < rank[plane[j - 1]]; j--) std::swap(plane[j], plane[j - 1]);
}

void reset_frame(Ac3DecoderWrapperState *st) {
    const int held = int(st->fill_pointer - st->frame_buffer);
    if (held > st->dirty_end) st->dirty_end = held;
    st->fill_pointer = st->frame_buffer;
    st->frame_size = 0;
}

// Decodes the gathered frame into out; false when the library refuses it.
bool decode_frame(Ac3DecoderWrapperState *st, int16_t *out) {
    // Whatever the previous frame left behind it goes back to zero, so the
    // library's reading past a short frame sees the same bytes every time.
    if (st->dirty_end > st->frame_size) {
        std::memset(st->frame_buffer + st->frame_size, 0, size_t(st->dirty_end - st->frame_size));
    }
    st->dirty_end = st->frame_size;

    const int channels = st->output_channels;
    int flags = channels == 1 ? A52_MONO : channels == 2 ? A52_STEREO : (st->stream_flags | A52_ADJUST_LEVEL);
    float level = 1.0f;
    if (st->entry_points.frame(st->decoder, st->frame_buffer, &flags, &level, 384.0f) != 0) return false;
    // The stream's own layout goes out in the WAV order; a downmix is already
    // in it, and a cut to fewer planes keeps the library's.
    int plane[6] = {0, 1, 2, 3, 4, 5};
    if (channels > 2 && channels == st->stream_channels) wav_order(st->stream_flags, plane);
    for (int block = 0; block < BLOCKS; ++block) {
        if (st->entry_points.block(st->decoder) != 0) return false;
        ac3_decoder_wrapper_convert_block(st->samples, out + block * BLOCK_PERIODS * channels, channels, plane);
    }
    return true;
}

// Adaptors from the stored entry points to the library's own types.
void *library_init(uint32_t acceleration) { return a52_init(acceleration); }
float *library_samples(void *state) { return a52_samples(static_cast<a52_state_t *>(state)); }
int library_frame(void *state, uint8_t *buffer, int *flags, float *level, float bias) {
    return a52_frame(static_cast<a52_state_t *>(state), buffer, flags, level, bias);
}
int library_block(void *state) { return a52_block(static_cast<a52_state_t *>(state)); }
void library_free(void *state) { a52_free(static_cast<a52_state_t *>(state)); }

}  // namespace

void ac3_decoder_wrapper_convert_block(const float *planes, int16_t *out, int channels, const int *plane_of) {
    for (int i = 0; i < BLOCK_PERIODS; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            // With bias 384 a sample s of -1..1 is 384 + s, where floats step
            // by 2^-15: the pattern's low bits are s * 32768 as the library
            // rounded it; beyond 384 +- 1 it clips.
            const int32_t p = std::bit_cast<int32_t>(planes[plane_of[ch] * BLOCK_PERIODS + i]);
            out[i * channels + ch] = p > 0x43C07FFF ? int16_t(32767) : p < 0x43BF8000 ? int16_t(-32768)
                                                                                     : int16_t(p - 0x43C00000);
        }
    }
}

int ac3_decoder_wrapper_init(CodecSession *s) {
    Ac3DecoderWrapperState *st = state_of(s);
    st->entry_points.init = library_init;
    st->entry_points.samples = library_samples;
    st->entry_points.syncinfo = a52_syncinfo;
    st->entry_points.frame = library_frame;
    st->entry_points.block = library_block;
    st->entry_points.release = library_free;
    st->decoder = st->entry_points.init(0);
    if (!st->decoder) {
        log_message(s, LogLevel::Error, "liba52 could not set up a decoder\n");
        return -1;
    }
    st->samples = st->entry_points.samples(st->decoder);
    st->fill_pointer = st->frame_buffer;
    st->frame_size = 0;
    return 0;
}

int ac3_decoder_wrapper_close(CodecSession *s) {
    Ac3DecoderWrapperState *st = state_of(s);
    if (st->decoder) st->entry_points.release(st->decoder);
    st->decoder = nullptr;
    return 0;
}

void ac3_decoder_wrapper_flush(CodecSession *s) { reset_frame(state_of(s)); }

int ac3_decoder_wrapper_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size) {
    Ac3DecoderWrapperState *st = state_of(s);
    const int room = *out_size;
    *out_size = 0;
    if (st->output_channels > 0) s->channels = st->output_channels;
    if (!in || in_size <= 0) return 0;
    int consumed = 0;
    while (in_size > 0) {
        const int have = int(st->fill_pointer - st->frame_buffer);
        if (st->frame_size == 0) {
            const int take = HEADER_SIZE - have < in_size ? HEADER_SIZE - have : in_size;
            std::memcpy(st->fill_pointer, in, size_t(take));
            st->fill_pointer += take;
            in += take;
            in_size -= take;
            consumed += take;
            if (have + take < HEADER_SIZE) break;
            int rate = 0, bit_rate = 0;
            const int n = st->entry_points.syncinfo(st->frame_buffer, &st->stream_flags, &rate, &bit_rate);
            if (n <= 0 || n > AC3_WRAPPER_MAX_FRAME_SIZE) {
                // No syncframe starts here: slide on by one byte.
                std::memmove(st->frame_buffer, st->frame_buffer + 1, HEADER_SIZE - 1);
                st->fill_pointer--;
                continue;
            }
            st->frame_size = n;
            s->sample_rate = rate;
            st->stream_channels = MODE_CHANNELS[st->stream_flags & 7] + ((st->stream_flags & A52_LFE) ? 1 : 0);
            if (st->output_channels <= 0) st->output_channels = s->channels > 0 ? s->channels : st->stream_channels;
            if (st->stream_channels < st->output_channels) {
                log_message(s, LogLevel::Error, "AC-3 stream has %d channels, fewer than asked for (frame of %d bytes)\n",
                            st->stream_channels, n);
                st->output_channels = st->stream_channels;
            }
            s->channels = st->output_channels;
            s->bit_rate = bit_rate;
        } else if (have < st->frame_size) {
            const int take = st->frame_size - have < in_size ? st->frame_size - have : in_size;
            std::memcpy(st->fill_pointer, in, size_t(take));
            st->fill_pointer += take;
            in += take;
            in_size -= take;
            consumed += take;
        }
        if (st->frame_size == 0 || st->fill_pointer - st->frame_buffer < st->frame_size) continue;

        // The frame is complete: decode it now, so a frame ending a packet
        // (or the stream) is never held back for input that may not come.
        const int bytes = BLOCKS * BLOCK_PERIODS * 2 * st->output_channels;
        if (room < bytes) {
            log_message(s, LogLevel::Error, "audio output buffer of %d bytes is too small for an AC-3 frame\n", room);
            reset_frame(st);
            return -1;
        }
        const bool ok = decode_frame(st, static_cast<int16_t *>(out));
        reset_frame(st);
        if (ok) {
            s->channels = st->output_channels;
            *out_size = bytes;
            return consumed;
        }
        log_message(s, LogLevel::Error, "liba52 refused an AC-3 frame\n");
    }
    return consumed;
}

Codec ac3_decoder = {
    .name = "ac3",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Ac3,
    .private_size = (int32_t)sizeof(Ac3DecoderWrapperState),
    .init = ac3_decoder_wrapper_init,
    .encode = nullptr,
    .close = ac3_decoder_wrapper_close,
    .decode = ac3_decoder_wrapper_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = ac3_decoder_wrapper_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
