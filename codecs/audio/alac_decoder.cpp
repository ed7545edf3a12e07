/*
 * Turns a packet into 16-bit samples in three passes over arrays held in the decoder state:
 * Rice-coded prediction errors go into residual, the adaptive predictor rebuilds them into
 * samples, and write_output undoes the stereo mix and interleaves. Uncompressed frames skip the
 * first two passes and fill samples directly. Setup only records the session; the arrays are
 * allocated when the first packet brings the configuration into use. A refused packet is reported
 * as consumed with zero output bytes, so the caller moves on to the next one.
 */
#include "codecs/audio/alac_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Rice codes: a quotient of this many 1 bits escapes to a raw value.
constexpr int RICE_ESCAPE = 9;
// History below this starts a run of zeros.
constexpr uint32_t ZERO_RUN_HISTORY = 128;
// This is the largest value of the 5-bit count field, so read_channel_header cannot overrun the
// coefficient array. As a count it also has a special meaning in alac_decoder_predict: a plain
// running sum without coefficients.
constexpr int MAX_COEFFICIENTS = 31;

AlacDecoderState *state_of(CodecSession *s) { return static_cast<AlacDecoderState *>(s->private_state); }

// The casts come before the shifts because a byte of 128 or more shifted by 24 as an int would run
// into the sign bit.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Wraps v to a signed value of width bits, with width from 1 to 32. At width 17 the range is
// -65536 to 65535, so 65536 becomes -65536.
int32_t sign_extend(int32_t v, int width) {
    const int shift = 32 - width;
    return (int32_t)((uint32_t)v << shift) >> shift;
}

// Sums wrap as the format's 32-bit arithmetic does.
int32_t add_wrap(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }

// The argument must not be zero, for which __builtin_clz is undefined; the Rice code adds 3 before
// calling.
int floor_log2(uint32_t v) { return 31 - __builtin_clz(v); }

// configure calls this before allocating too, so arrays left from an earlier configuration are
// freed and not leaked.
void release_arrays(AlacDecoderState *st) {
    for (int c = 0; c < 2; ++c) {
        memory_free_and_clear(&st->residual[c]);
        memory_free_and_clear(&st->samples[c]);
    }
}

// 0 when the extra data is a usable configuration (the arrays are then sized).
int configure(AlacDecoderState *st) {
    CodecSession *s = st->session;
    if (s->extra_data_size != ALAC_CONFIG_SIZE || !s->extra_data) {
        log_message(s, LogLevel::Error, "alac: configuration must be %d bytes, got %d\n", ALAC_CONFIG_SIZE,
                    s->extra_data_size);
        return -1;
    }
    const uint8_t *c = s->extra_data;
    const uint32_t frame_length = be32(c + 12);
    if (frame_length > ALAC_MAX_FRAME_LENGTH) {
        log_message(s, LogLevel::Error, "alac: frame length %u is too large\n", frame_length);
        log_message(s, LogLevel::Error, "alac: configuration refused\n");
        return -1;
    }
    // A Rice limit of 0 would leave parameter 0, which the code cannot express.
    if (c[20] == 0) {
        log_message(s, LogLevel::Error, "alac: Rice parameter limit 0\n");
        return -1;
    }
    // Nothing is stored until the checks above have passed. The sample size is not judged here but
    // on each packet, and the output layout follows the session's channel count, not
    // config_channels.
    st->frame_length = frame_length;
    st->compatible_version = c[16];
    st->sample_size = c[17];
    st->rice_history_mult = c[18];
    st->rice_initial_history = c[19];
    st->rice_limit = c[20];
    st->config_channels = c[21];
    st->max_run = (uint16_t)(c[22] << 8 | c[23]);
    st->max_frame_bytes = be32(c + 24);
    st->average_bit_rate = be32(c + 28);
    st->config_sample_rate = be32(c + 32);
    release_arrays(st);
    // At least one element is requested, because an allocation of zero bytes may return null and
    // would look like running out of memory.
    const size_t bytes = (size_t)std::max<uint32_t>(frame_length, 1) * 4;
    for (int i = 0; i < 2; ++i) {
        st->residual[i] = static_cast<int32_t *>(memory_alloc(bytes));
        st->samples[i] = static_cast<int32_t *>(memory_alloc(bytes));
        if (!st->residual[i] || !st->samples[i]) {
            release_arrays(st);
            log_message(s, LogLevel::Error, "alac: out of memory for frames of %u samples\n", frame_length);
            return -1;
        }
    }
    // Set last, so that after a failure the next packet tries the configuration again.
    st->configured = 1;
    return 0;
}

// The headers of both channels precede the residuals of either, so decode_packet has to hold two
// of these before it decodes.
struct ChannelHeader {
    int prediction_type;
    int prediction_shift;
    int rice_modifier;
    int coefficient_count;
    int16_t coefficients[MAX_COEFFICIENTS];
};

void read_channel_header(BitReader *br, ChannelHeader *h) {
    h->prediction_type = (int)bitreader_read(br, 4);
    h->prediction_shift = (int)bitreader_read(br, 4);
    h->rice_modifier = (int)bitreader_read(br, 3);
    h->coefficient_count = (int)bitreader_read(br, 5);
    for (int i = 0; i < h->coefficient_count; ++i) h->coefficients[i] = (int16_t)bitreader_read(br, 16);
}

// An uncompressed sample of width bits (1..32).
int32_t read_raw_sample(BitReader *br, int width) {
    // A wider sample is read in two parts: the top 16 bits carry the sign and the remaining 1 to
    // 16 bits are appended unsigned. At width 24 the top part moves up by 8.
    if (width <= 16) return bitreader_read_signed(br, width);
    const int32_t high = bitreader_read_signed(br, 16);
    return (int32_t)((uint32_t)high << (width - 16) | bitreader_read(br, width - 16));
}

// The stride is the stream's channel count, which decode_packet has checked to be at least
// frame_channels.
void write_output(const AlacDecoderState *st, int16_t *out, int n, int frame_channels, int shift, int weight) {
    const int stride = st->channels;
    const int32_t *a = st->samples[0];
    if (frame_channels == 1) {
        for (int i = 0; i < n; ++i) out[(size_t)i * stride] = (int16_t)a[i];
        return;
    }
    const int32_t *d = st->samples[1];
    // A zero weight means the two arrays hold left and right as they are, not a mix and a
    // difference.
    if (weight == 0) {
        for (int i = 0; i < n; ++i) {
            out[(size_t)i * stride] = (int16_t)a[i];
            out[(size_t)i * stride + 1] = (int16_t)d[i];
        }
        return;
    }
    // A shift past the product's width leaves its sign.
    const int s = std::min(shift, 63);
    for (int i = 0; i < n; ++i) {
        // Here a is the mix and d is left minus right. With left 100, right 60, weight 1 and shift
        // 1, the arrays hold 80 and 40: right is 80 - (40 >> 1) = 60 and left is 60 + 40 = 100.
        // The product is taken in 64 bits because a 32-bit difference times the weight can exceed
        // 32 bits.
        const int16_t right = (int16_t)((int16_t)a[i] - (int16_t)(((int64_t)d[i] * weight) >> s));
        const int16_t left = (int16_t)(right + d[i]);
        out[(size_t)i * stride] = left;
        out[(size_t)i * stride + 1] = right;
    }
}

}  // namespace

// Each value is a unary quotient plus a remainder whose length k follows a running average of
// recent magnitudes. When that average falls low, a run length of zeros is read as well. The
// reader is copied to a local and stored back at the end, so the next channel continues where this
// one stopped.
void alac_decoder_read_residual(AlacDecoderState *st, int32_t *out, int count, int width, int initial_history,
                                int limit, int history_mult, int limit_mask) {
    BitReader r = st->reader;
    uint32_t history = (uint32_t)initial_history;
    uint32_t sign_modifier = 0;
    for (int i = 0; i < count; ++i) {
        const int q = bitreader_read_unary(&r, 1, RICE_ESCAPE);
        uint32_t x;
        if (q == RICE_ESCAPE) {
            x = bitreader_read(&r, width);
            if (width < 32) x &= (1u << width) - 1;
        } else {
            // Larger history gives longer remainders: 2560 >> 9 is 5, plus 3 is 8, so k is 3. The
            // added 3 and a limit of at least 1 keep k at 1 or more.
            const int k = std::min(floor_log2((history >> 9) + 3), limit);
            if (k != 1) {
                // The quotient counts in units of 2^k - 1, and a remainder of zero is coded in one
                // bit less. With k = 3 and q = 2, peeking 5 gives 14 + 4 = 18 and uses 3 bits;
                // peeking 0 or 1 gives 14 and uses 2, leaving the third bit to the next code.
                const uint32_t e = bitreader_peek(&r, k);
                x = (uint32_t)q * ((1u << k) - 1);
                if (e >= 2) {
                    x += e - 1;
                    bitreader_consume(&r, k);
                } else {
                    bitreader_consume(&r, k - 1);
                }
            } else {
                x = (uint32_t)q;
            }
        }
        // The sign is folded into the lowest bit: 0, 1, 2, 3 and 4 stand for 0, -1, 1, -2 and 2.
        // After a run code the next value cannot be zero, so it is stored one lower and
        // sign_modifier puts the 1 back.
        x += sign_modifier;
        const int32_t magnitude = (int32_t)((x + 1) >> 1);
        out[i] = (x & 1) ? -magnitude : magnitude;
        sign_modifier = 0;
        // A decaying average scaled by 512. With a multiplier of 40, history 512 and x = 3 it
        // becomes 512 + 120 - 40 = 592.
        history = history + x * (uint32_t)history_mult - ((history * (uint32_t)history_mult) >> 9);
        if (x > 0xFFFF) history = 0xFFFF;

        // No run code follows the last value, so reading one there would take bits from the next
        // channel.
        if (history < ZERO_RUN_HISTORY && i + 1 < count) {
            sign_modifier = 1;
            const int rq = bitreader_read_unary(&r, 1, RICE_ESCAPE);
            uint32_t run;
            if (rq == RICE_ESCAPE) {
                run = bitreader_read(&r, 16);
            } else {
                // For a history below 128 this gives 2 to 8 bits, for example 8 at history 0 and 3
                // at history 20. k is thus never 1 and needs no separate case as above. Zero is
                // handled apart because __builtin_clz(0) is undefined.
                const int lead = history ? __builtin_clz(history) : 32;
                const int k = lead + (int)((history + 16) >> 6) - 24;
                const uint32_t e = bitreader_peek(&r, k);
                run = (uint32_t)rq * (((1u << k) - 1) & (uint32_t)limit_mask);
                if (e >= 2) {
                    run += e - 1;
                    bitreader_consume(&r, k);
                } else {
                    bitreader_consume(&r, k - 1);
                }
            }
            if (run > 0) {
                // A run never reaches past the frame.
                const int fill = (int)std::min<uint32_t>(run, (uint32_t)(count - i - 1));
                std::memset(out + i + 1, 0, (size_t)fill * sizeof *out);
                // A run of 5 read at i = 10 clears entries 11 to 15, and the loop goes on at 16.
                i += fill;
                if (run > 0xFFFF) sign_modifier = 0;
            }
            // The average restarts even when the run length was 0, so the next value is coded with
            // k = 1.
            history = 0;
        }
    }
    st->reader = r;
}

void alac_decoder_predict(const int32_t *errors, int32_t *out, int count, int width, int16_t *coefficients,
                          int coefficient_count, int shift) {
    if (count <= 0) return;
    out[0] = errors[0];
    // Without coefficients the errors are the samples themselves.
    if (coefficient_count == 0) {
        std::memcpy(out, errors, (size_t)count * sizeof *out);
        return;
    }
    if (coefficient_count == MAX_COEFFICIENTS) {
        for (int i = 1; i < count; ++i) out[i] = sign_extend(add_wrap(out[i - 1], errors[i]), width);
        return;
    }
    const int nc = coefficient_count;
    const int warm = std::min(nc, count - 1);
    // The first samples are running sums, since the filter needs nc + 1 earlier outputs. The
    // minimum above keeps this inside a frame shorter than the filter.
    for (int i = 0; i < warm; ++i) out[i + 1] = sign_extend(add_wrap(out[i], errors[i + 1]), width);
    const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
    for (int t = nc + 1; t < count; ++t) {
        // The filter works on differences from the sample just before its window. With one
        // coefficient of 256, shift 9, base 100 and a latest sample of 110, the prediction is (10
        // x 256 + 256) >> 9 = 5; an error of 3 then gives 100 + 3 + 5 = 108.
        const int32_t base = out[t - nc - 1];
        const int32_t *recent = out + t - 1;  // recent[-j] is y[t - 1 - j]
        uint32_t sum = 0;
        for (int j = 0; j < nc; ++j) sum += (uint32_t)coefficients[j] * ((uint32_t)recent[-j] - (uint32_t)base);
        const int32_t prediction = (int32_t)(sum + (uint32_t)round) >> shift;
        out[t] = sign_extend(add_wrap(add_wrap(base, errors[t]), prediction), width);
        // The error left to explain, in wide arithmetic: errors may take any
        // 32-bit value in a damaged frame.
        int64_t err = errors[t];
        // Moves coefficients by one step in the direction that would have reduced the error, from
        // the oldest sample to the newest, until the error is used up. In the example above, d is
        // -10, so 256 becomes 257.
        if (err > 0) {
            for (int j = nc - 1; j >= 0 && err > 0; --j) {
                const int64_t d = (int64_t)base - recent[-j];
                const int sg = (d > 0) - (d < 0);
                coefficients[j] = (int16_t)(coefficients[j] - sg);
                err -= ((d < 0 ? -d : d) >> shift) * (nc - j);
            }
        } else if (err < 0) {
            for (int j = nc - 1; j >= 0 && err < 0; --j) {
                const int64_t d = (int64_t)base - recent[-j];
                const int sg = -((d > 0) - (d < 0));
                coefficients[j] = (int16_t)(coefficients[j] - sg);
                // The shift applies to the negated magnitude and so rounds away from zero: -10 >>
                // 9 is -1, whereas 10 >> 9 in the branch above is 0. The two branches cannot be
                // merged through an absolute value without changing the decoded samples.
                err -= ((-(d < 0 ? -d : d)) >> shift) * (nc - j);
            }
        }
    }
}

int alac_decoder_setup(CodecSession *s) {
    AlacDecoderState *st = state_of(s);
    st->session = s;
    st->sample_bits = s->bits_per_sample;
    st->channels = s->channels;
    st->bytes_per_frame = st->channels * 2;
    st->configured = 0;
    return 0;
}

int alac_decoder_release(CodecSession *s) {
    release_arrays(state_of(s));
    return 0;
}

int alac_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size) {
    AlacDecoderState *st = state_of(s);
    // out_bytes carries the room in and the size out, so it has to be read before it is cleared.
    const int room = *out_bytes;
    *out_bytes = 0;
    if (!in) return in_size;
    if (in_size <= 0) return 0;
    if (!st->configured && configure(st) < 0) return in_size;

    BitReader *br = &st->reader;
    bitreader_init(br, in, in_size);
    const int frame_channels = (int)bitreader_read(br, 3) + 1;
    if (frame_channels > 2) {
        log_message(s, LogLevel::Error, "alac: %d-channel elements are not decoded\n", frame_channels);
        return in_size;
    }
    bitreader_skip(br, 4 + 12);
    const bool has_count = bitreader_read1(br);
    const int wasted_bytes = (int)bitreader_read(br, 2);
    const bool uncompressed = bitreader_read1(br);
    uint32_t count = st->frame_length;
    // A frame may state its own sample count. It is checked against the configured length below
    // because the arrays are sized by that length.
    if (has_count) count = bitreader_read(br, 32);

    if (st->sample_size != 16) {
        if (st->sample_size == 20 || st->sample_size == 24 || st->sample_size == 32)
            log_message(s, LogLevel::Error, "alac: %d-bit samples are not decoded\n", st->sample_size);
        return in_size;
    }
    if (count > st->frame_length) {
        log_message(s, LogLevel::Error, "alac: frame of %u samples, above the frame length %u\n", count,
                    st->frame_length);
        return in_size;
    }
    const int n = (int)count;
    // Interleaved output: a stereo frame needs two values per stride.
    if (st->channels < frame_channels) {
        log_message(s, LogLevel::Error, "alac: %d-channel frame in a %d-channel stream\n", frame_channels,
                    st->channels);
        return in_size;
    }
    if ((int64_t)n * st->channels * 2 > room) {
        log_message(s, LogLevel::Error, "alac: %d samples do not fit the output room of %d bytes\n", n, room);
        return in_size;
    }
    // The difference of two 16-bit channels needs 17 bits, hence the extra bit for stereo. One
    // wasted byte leaves 9 bits for stereo, while three give a negative width, which is refused.
    const int width = st->sample_size - 8 * wasted_bytes + (frame_channels - 1);
    if (width < 1 || width > 32) {
        log_message(s, LogLevel::Error, "alac: sample width %d\n", width);
        return in_size;
    }

    // These stay zero for uncompressed frames, so write_output copies such samples without
    // unmixing.
    int shift = 0, weight = 0;
    if (!uncompressed) {
        if (frame_channels == 1) {
            bitreader_skip(br, 16);
        } else {
            shift = (int)bitreader_read(br, 8);
            weight = (int)bitreader_read(br, 8);
        }
        ChannelHeader headers[2];
        for (int c = 0; c < frame_channels; ++c) read_channel_header(br, &headers[c]);
        if (wasted_bytes)
            log_message(s, LogLevel::Error, "alac: %d wasted bytes are not restored\n", wasted_bytes);
        const int limit = st->rice_limit;
        // A shift by 32 is undefined, so larger limits use a mask of all ones. A limit of 10 gives
        // 1023.
        const int mask = limit >= 32 ? -1 : (int)((1u << limit) - 1);
        for (int c = 0; c < frame_channels; ++c) {
            const ChannelHeader &h = headers[c];
            // The modifier counts in quarters: with a configured multiplier of 40, a modifier of 4
            // keeps 40 and 6 gives 60.
            const int mult = h.rice_modifier * st->rice_history_mult / 4;
            alac_decoder_read_residual(st, st->residual[c], n, width, st->rice_initial_history, limit, mult, mask);
        }
        for (int c = 0; c < frame_channels; ++c) {
            ChannelHeader &h = headers[c];
            if (h.prediction_type != 0) {
                log_message(s, LogLevel::Error, "alac: prediction type %d is not decoded\n", h.prediction_type);
                return in_size;
            }
            alac_decoder_predict(st->residual[c], st->samples[c], n, width, h.coefficients, h.coefficient_count,
                                 h.prediction_shift);
        }
    } else {
        // Stereo pairs carry the full sample size, not the widened one.
        const int raw_width = frame_channels == 1 ? width : st->sample_size;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < frame_channels; ++c) st->samples[c][i] = read_raw_sample(br, raw_width);
    }
    // Tested once after decoding instead of at each read; a truncated frame is dropped before
    // write_output touches the caller's buffer.
    if (bitreader_overread(br)) {
        log_message(s, LogLevel::Error, "alac: frame of %d bytes ends early\n", in_size);
        return in_size;
    }
    write_output(st, static_cast<int16_t *>(samples), n, frame_channels, shift, weight);
    *out_bytes = n * st->bytes_per_frame;
    return in_size;
}

Codec alac_decoder = {
    .name = "alac",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Alac,
    .private_size = (int32_t)sizeof(AlacDecoderState),
    .init = alac_decoder_setup,
    .encode = nullptr,
    .close = alac_decoder_release,
    .decode = alac_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
