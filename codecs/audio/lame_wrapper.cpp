// MP3 encoder over LAME.
#include "codecs/audio/lame_wrapper.h"

#include <lame/lame.h>

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// kbit/s by layer (I, II, III) and bit-rate index: MPEG-1, then MPEG-2 and 2.5.
constexpr int16_t mpeg1_bit_rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
constexpr int16_t mpeg2_bit_rates[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
// Rates of the other versions come from these by a shift: 44100 >> 1 is 22050 for MPEG-2 and 44100
// >> 2 is 11025 for MPEG-2.5.
constexpr int32_t mpeg1_sample_rates[3] = {44100, 48000, 32000};

lame_global_flags *flags_of(Mp3WrapperState *s) { return static_cast<lame_global_flags *>(s->flags); }

// Moves the remaining bytes to the front, so that held always starts at the next byte to examine.
// The ranges may overlap, hence memmove. count must not exceed held_count, or the size would wrap
// to a huge value.
void drop_held(Mp3WrapperState *s, int count) {
    std::memmove(s->held, s->held + count, size_t(s->held_count - count));
    s->held_count -= count;
}

}  // namespace

// Computes the length from the header fields alone. FF FB 90 00 is MPEG-1 layer III at 128 kbit/s
// and 44100 Hz without padding: 1152 * 128 * 1000 / (8 * 44100) gives 417 bytes, and the padding
// bit would make it 418.
int mp3_wrapper_frame_length(const uint8_t *p) {
    const uint32_t h = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if ((h >> 21) != 0x7FF) return -1;
    const int version = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    if (version == 1) return -1;
    const int shift = version == 3 ? 0 : version == 2 ? 1 : 2;
    const int layer = 3 - int((h >> 17) & 3);  // 0 layer I .. 2 layer III
    const int rate_index = (h >> 12) & 15;
    const int sample_index = (h >> 10) & 3;
    // This has to come before the table lookups: layer 3 (layer bits 00) and sample index 3 would
    // read past the tables, and rate indices 0 and 15 hold a rate of 0, which gives no usable
    // length.
    if (layer == 3 || rate_index == 0 || rate_index == 15 || sample_index == 3) return -1;
    const int padding = (h >> 9) & 1;
    const int kbps = shift == 0 ? mpeg1_bit_rates[layer][rate_index] : mpeg2_bit_rates[layer][rate_index];
    const int sample_rate = mpeg1_sample_rates[sample_index] >> shift;
    const int samples = layer == 0 ? 384 : (layer == 2 && shift != 0) ? 576 : 1152;
    const int slot_bits = layer == 0 ? 32 : 8;
    const int slot_bytes = slot_bits / 8;
    return int(int64_t(samples) * kbps * 1000 / (int64_t(slot_bits) * sample_rate)) * slot_bytes +
           padding * slot_bytes;
}

// Creates and configures the LAME encoder and allocates the session's picture record. The settings
// must all be made before lame_init_params, which checks them and fixes the stream format. Each
// failure after lame_init closes the encoder and clears flags, so that a later release does not
// close it again.
int mp3_wrapper_setup(CodecSession *session) {
    auto *s = static_cast<Mp3WrapperState *>(session->private_state);
    if (session->channels > 2 || session->channels < 1) {
        log_message(session, LogLevel::Error, "MP3 codes 1 or 2 channels, not %d\n", session->channels);
        return -1;
    }
    s->stereo = session->channels > 1;
    lame_global_flags *f = lame_init();
    if (!f) return -1;
    s->flags = f;
    lame_set_in_samplerate(f, session->sample_rate);
    lame_set_out_samplerate(f, session->sample_rate);
    lame_set_num_channels(f, session->channels);
    lame_set_quality(f, 5);
    // LAME codes a single input channel as mono whatever mode is asked.
    lame_set_mode(f, JOINT_STEREO);
    lame_set_brate(f, session->bit_rate / 1000);
    if (session->flags & CodecFlag::FixedQuality) {
        lame_set_brate(f, 0);
        lame_set_VBR(f, vbr_rh);
        // The scaled quality is clamped to LAME's VBR range, where 0 is best and 9 is smallest:
        // 472 / 118 gives 4, and 1500 / 118 gives 12, which becomes 9.
        int q = session->fixed_quality / LAME_QUALITY_SCALE;
        lame_set_VBR_q(f, q < 0 ? 0 : q > 9 ? 9 : q);
    }
    lame_set_bWriteVbrTag(f, 0);
    // Tags would sit between frames where the frame cutter expects headers.
    lame_set_write_id3tag_automatic(f, 0);
    if (lame_init_params(f) < 0) {
        log_message(session, LogLevel::Error, "LAME refuses %d Hz, %d channels at %d bit/s\n", session->sample_rate,
                    session->channels, session->bit_rate);
        lame_close(f);
        s->flags = nullptr;
        return -1;
    }
    // The frame size is known only after lame_init_params. It is also the number of samples per
    // channel that every encode call reads from its input.
    session->samples_per_frame = lame_get_framesize(f);
    session->sample_kind = SampleKind::S16;
    session->coded_picture = picture_alloc();
    if (!session->coded_picture) {
        lame_close(f);
        s->flags = nullptr;
        return -1;
    }
    session->coded_picture->is_key = 1;
    return 0;
}

// Appends what LAME produces to held, then cuts at most one frame from the front. LAME may return
// nothing for several calls and then more than one frame, so input and output are not paired. With
// null samples the first call flushes LAME and later ones just hand out the frames still held.
int mp3_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    auto *s = static_cast<Mp3WrapperState *>(session->private_state);
    const int room = LAME_HOLD_SIZE - s->held_count;
    uint8_t *destination = s->held + s->held_count;
    int result = 0;
    if (samples) {
        const int count = session->samples_per_frame;
        if (s->stereo)
            result = lame_encode_buffer_interleaved(flags_of(s), const_cast<short *>(samples), count, destination,
                                                    room);
        else
            result = lame_encode_buffer(flags_of(s), samples, samples, count, destination, room);
    } else if (!s->flushed) {
        // One flush: it pads and codes what LAME holds; a second would only
        // repeat the padding.
        result = lame_encode_flush(flags_of(s), destination, room);
        s->flushed = 1;
    }
    if (result < 0) {
        // Nothing is added to held_count here, so frames collected by earlier calls stay intact
        // for the next call.
        log_message(session, LogLevel::Error, "LAME could not code into %d bytes (%d held): %d\n", room,
                    s->held_count, result);
        return 0;
    }
    s->held_count += result;

    // Four bytes are the least that the header parser reads. The loop repeats only after dropping
    // bytes that are no header; a header always ends the call.
    while (s->held_count >= 4) {
        const int length = mp3_wrapper_frame_length(s->held);
        if (length > 0) {
            if (length > s->held_count) return 0;  // the rest comes with later calls
            // The frame stays in held, so a further call with a larger buffer can still fetch it.
            if (length > out_size) {
                log_message(session, LogLevel::Error, "output room of %d bytes is below a %d-byte frame\n", out_size,
                            length);
                return -1;
            }
            std::memcpy(out, s->held, size_t(length));
            drop_held(s, length);
            return length;
        }
        // Not a header: skip to the next sync byte.
        int skip = 1;
        while (skip < s->held_count && s->held[skip] != 0xFF) skip++;
        log_message(session, LogLevel::Error, "%d bytes of LAME output without a frame header dropped\n", skip);
        // The scan starts at 1, so even a false 0xFF at the front is dropped and the loop always
        // advances. With 00 00 FF FB held, two bytes go and the next pass starts at FF.
        drop_held(s, skip);
    }
    // After a drain a few bytes can remain that are no frame.
    if (s->flushed && !samples) s->held_count = 0;
    return 0;
}

// Accepts a missing private state and an encoder that setup has already closed. Frames still held
// are not written out.
int mp3_wrapper_release(CodecSession *session) {
    auto *s = static_cast<Mp3WrapperState *>(session->private_state);
    memory_free_and_clear(&session->coded_picture);
    if (s && s->flags) lame_close(flags_of(s));
    if (s) s->flags = nullptr;
    return 0;
}

namespace {

// Adapts the untyped input pointer of the codec table; a null pointer passes through and means
// drain.
int encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return mp3_wrapper_encode_samples(session, out, out_size, static_cast<const int16_t *>(in));
}

}  // namespace

// Delayed output: the codec layer passes calls without samples on, which
// drain LAME. A short last frame is coded as it comes.
Codec mp3_lame_encoder = {
    .name = "libmp3lame",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp3,
    .private_size = sizeof(Mp3WrapperState),
    .init = mp3_wrapper_setup,
    .encode = encode_entry,
    .close = mp3_wrapper_release,
    .decode = nullptr,
    .capabilities = CodecCapability::DelayedOutput | CodecCapability::SmallLastFrame,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
