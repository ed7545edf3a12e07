#include "codecs/audio/flac_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int32_t DEFAULT_MAX_FRAME_SIZE = 65536;
// Widest frame sample the output conversion covers.
constexpr int MAX_FRAME_BITS = 24;
// A quotient this long cannot belong to a residual of any accepted width.
constexpr int MAX_RICE_QUOTIENT = 1 << 20;

FlacDecoderState *state_of(CodecSession *s) { return static_cast<FlacDecoderState *>(s->private_state); }

void read_streaminfo(FlacDecoderState *st)
{
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    st->min_block_size = (int32_t)bitreader_read(br, 16);
    st->max_block_size = (int32_t)bitreader_read(br, 16);
    st->min_frame_size = (int32_t)bitreader_read(br, 24);
    st->max_frame_size = (int32_t)bitreader_read(br, 24);
    st->sample_rate = (int32_t)bitreader_read(br, 20);
    st->channels = (int32_t)bitreader_read(br, 3) + 1;
    st->bits_per_sample = (int32_t)bitreader_read(br, 5) + 1;
    bitreader_skip(br, 36 + 128);
    s->sample_rate = st->sample_rate;
    s->channels = st->channels;
    log_message(s, LogLevel::Debug, "flac: block sizes %d..%d (current %d)\n", st->min_block_size,
                st->max_block_size, st->block_size);
    log_message(s, LogLevel::Debug, "flac: frame sizes %d..%d\n", st->min_frame_size, st->max_frame_size);
    log_message(s, LogLevel::Debug, "flac: sample rate %d\n", st->sample_rate);
    log_message(s, LogLevel::Debug, "flac: channels %d\n", st->channels);
    log_message(s, LogLevel::Debug, "flac: bits per sample %d\n", st->bits_per_sample);
}

// Sizes the per-channel arrays and the input buffer for the last STREAMINFO.
// A stream that cannot be sized keeps no channels, so its frames are refused.
void size_buffers(FlacDecoderState *st)
{
    CodecSession *s = st->session;
    if (st->max_block_size <= 0) {
        log_message(s, LogLevel::Error, "flac: STREAMINFO gives no maximum block size\n");
        st->channels = 0;
        return;
    }
    if (st->max_frame_size == 0)
        st->max_frame_size = (st->max_block_size * st->channels * st->bits_per_sample + 7) / 8;
    for (int ch = 0; ch < st->channels; ++ch) {
        void *p = memory_realloc(st->channel_samples[ch], (size_t)st->max_block_size * 4);
        if (!p) {
            log_message(s, LogLevel::Error, "flac: out of memory for samples\n");
            st->channels = 0;
            st->sized_block_size = 0;
            return;
        }
        st->channel_samples[ch] = static_cast<int32_t *>(p);
    }
    st->sized_block_size = st->max_block_size;
    void *b = buffer_grow(st->input_buffer, &st->input_capacity, (uint32_t)st->max_frame_size);
    if (!b) {
        log_message(s, LogLevel::Error, "flac: out of memory for input\n");
        st->channels = 0;
        return;
    }
    st->input_buffer = static_cast<uint8_t *>(b);
}

int read_metadata(FlacDecoderState *st)
{
    BitReader *br = &st->reader;
    if (bitreader_peek(br, 32) != 0x664C6143u)
        return 0;
    bitreader_skip(br, 32);
    log_message(st->session, LogLevel::Debug, "flac: stream marker\n");
    bool streaminfo = false;
    for (;;) {
        uint32_t last = bitreader_read(br, 1);
        uint32_t type = bitreader_read(br, 7);
        uint32_t length = bitreader_read(br, 24);
        log_message(st->session, LogLevel::Debug, "flac: metadata last %u type %u length %u\n", last, type, length);
        if (length != 0) {
            if (type == 0) {
                read_streaminfo(st);
                streaminfo = true;
            } else {
                bitreader_skip(br, (int64_t)length * 8);
            }
        }
        if (last || bitreader_overread(br))
            break;
    }
    if (streaminfo)
        size_buffers(st);
    return 1;
}

int read_residual(FlacDecoderState *st, int32_t *samples, int order)
{
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    uint32_t method = bitreader_read(br, 2);
    if (method != 0) {
        log_message(s, LogLevel::Debug, "flac: residual coding method %u not supported\n", method);
        return -1;
    }
    int partition_order = (int)bitreader_read(br, 4);
    int n = st->block_size >> partition_order;
    if (n < order) {
        log_message(s, LogLevel::Error, "flac: predictor order %d above partition size %d\n", order, n);
        return -1;
    }
    // Partitions that do not cover the block would leave samples undecoded.
    if ((n << partition_order) != st->block_size) {
        log_message(s, LogLevel::Error, "flac: partition order %d does not divide block size %d\n", partition_order,
                    st->block_size);
        return -1;
    }
    int i = order;
    for (int part = 0; part < (1 << partition_order); ++part) {
        int k = (int)bitreader_read(br, 4);
        int count = part == 0 ? n - order : n;
        if (k == 15) {
            int w = (int)bitreader_read(br, 5);
            log_message(s, LogLevel::Debug, "flac: escaped partition, %d bits\n", w);
            for (int j = 0; j < count; ++j)
                samples[i++] = w ? bitreader_read_signed(br, w) : 0;
        } else {
            // A local reader stays in registers. Codes that fit the window are
            // taken in one step; the rest go through the general unary reader.
            BitReader r = *br;
            for (int j = 0; j < count; ++j) {
                const uint64_t w = bitreader_window(&r, 57);
                uint32_t u;
                const int q = w ? __builtin_clzll(w) : 64;
                if (q + 1 + k <= 57) {
                    u = ((uint32_t)q << k) | (k ? (uint32_t)((w << (q + 1)) >> (64 - k)) : 0);
                    r.bit_position += q + 1 + k;
                } else {
                    uint32_t slow_q = (uint32_t)bitreader_read_unary(&r, 0, MAX_RICE_QUOTIENT);
                    u = (slow_q << k) | (k ? bitreader_read(&r, k) : 0);
                }
                samples[i++] = (int32_t)((u >> 1) ^ (0u - (u & 1)));
            }
            *br = r;
            if (bitreader_overread(br))
                return -1;
        }
    }
    return 0;
}

// Prediction restored with 32-bit wrapping sums; a fixed order lets the sum
// be unrolled.
template <int Order>
void restore_lpc_32_order(int32_t *s32, int bs, const int32_t *coef, int order, int shift)
{
    const int m = Order > 0 ? Order : order;
    uint32_t c[32];
    for (int j = 0; j < m; ++j)
        c[j] = (uint32_t)coef[j];
    for (int i = m; i < bs; ++i) {
        uint32_t sum = 0;
#pragma GCC unroll 32
        for (int j = 0; j < m; ++j)
            sum += c[j] * (uint32_t)s32[i - 1 - j];
        s32[i] = (int32_t)((uint32_t)s32[i] + (uint32_t)((int32_t)sum >> shift));
    }
}

void restore_lpc_32(int32_t *s32, int bs, const int32_t *coef, int order, int shift)
{
    switch (order) {
    case 1: restore_lpc_32_order<1>(s32, bs, coef, order, shift); break;
    case 2: restore_lpc_32_order<2>(s32, bs, coef, order, shift); break;
    case 3: restore_lpc_32_order<3>(s32, bs, coef, order, shift); break;
    case 4: restore_lpc_32_order<4>(s32, bs, coef, order, shift); break;
    case 5: restore_lpc_32_order<5>(s32, bs, coef, order, shift); break;
    case 6: restore_lpc_32_order<6>(s32, bs, coef, order, shift); break;
    case 7: restore_lpc_32_order<7>(s32, bs, coef, order, shift); break;
    case 8: restore_lpc_32_order<8>(s32, bs, coef, order, shift); break;
    case 10: restore_lpc_32_order<10>(s32, bs, coef, order, shift); break;
    case 12: restore_lpc_32_order<12>(s32, bs, coef, order, shift); break;
    default: restore_lpc_32_order<0>(s32, bs, coef, order, shift); break;
    }
}

int read_lpc_subframe(FlacDecoderState *st, int32_t *s32, int order)
{
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    for (int i = 0; i < order; ++i)
        s32[i] = bitreader_read_signed(br, st->subframe_bits);
    int precision = (int)bitreader_read(br, 4) + 1;
    if (precision == 16) {
        log_message(s, LogLevel::Debug, "flac: invalid LPC precision\n");
        return -1;
    }
    int shift = bitreader_read_signed(br, 5);
    if (shift < 0) {
        log_message(s, LogLevel::Debug, "flac: negative LPC shift %d\n", shift);
        return -1;
    }
    int32_t coef[32];
    for (int j = 0; j < order; ++j)
        coef[j] = bitreader_read_signed(br, precision);
    if (read_residual(st, s32, order) < 0)
        return -1;
    int bs = st->block_size;
    if (st->bits_per_sample <= 16) {
        restore_lpc_32(s32, bs, coef, order, shift);
    } else {
        for (int i = order; i < bs; ++i) {
            int64_t sum = 0;
            for (int j = 0; j < order; ++j)
                sum += (int64_t)coef[j] * s32[i - 1 - j];
            s32[i] = (int32_t)((uint32_t)s32[i] + (uint32_t)(sum >> shift));
        }
    }
    return 0;
}

int read_subframe(FlacDecoderState *st, int ch)
{
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    int32_t *x = st->channel_samples[ch];
    int bs = st->block_size;
    st->subframe_bits = st->bits_per_sample;
    if ((ch == 0 && st->decorrelation == FlacDecorrelation::RightSide) ||
        (ch == 1 && (st->decorrelation == FlacDecorrelation::LeftSide ||
                     st->decorrelation == FlacDecorrelation::MidSide)))
        st->subframe_bits++;
    if (bitreader_read(br, 1)) {
        log_message(s, LogLevel::Error, "flac: subframe padding bit set\n");
        return -1;
    }
    int type = (int)bitreader_read(br, 6);
    int wasted = 0;
    if (bitreader_read(br, 1)) {
        wasted = 1 + bitreader_read_unary(br, 0, 32);
        st->subframe_bits -= wasted;
        log_message(s, LogLevel::Debug, "flac: %d wasted bits\n", wasted);
        if (st->subframe_bits < 1) {
            log_message(s, LogLevel::Error, "flac: %d wasted bits leave no sample bits\n", wasted);
            return -1;
        }
    }
    int sb = st->subframe_bits;
    if (type == 0) {
        log_message(s, LogLevel::Debug, "flac: constant subframe\n");
        int32_t v = bitreader_read_signed(br, sb);
        for (int i = 0; i < bs; ++i)
            x[i] = v;
    } else if (type == 1) {
        log_message(s, LogLevel::Debug, "flac: verbatim subframe\n");
        for (int i = 0; i < bs; ++i)
            x[i] = bitreader_read_signed(br, sb);
    } else if (type >= 8 && type <= 12) {
        int p = type - 8;
        if (p > bs) {
            log_message(s, LogLevel::Error, "flac: predictor order %d above block size %d\n", p, bs);
            return -1;
        }
        for (int i = 0; i < p; ++i)
            x[i] = bitreader_read_signed(br, sb);
        if (read_residual(st, x, p) < 0)
            return -1;
        uint32_t *u = reinterpret_cast<uint32_t *>(x);
        switch (p) {
        case 1:
            for (int i = 1; i < bs; ++i) u[i] += u[i - 1];
            break;
        case 2:
            for (int i = 2; i < bs; ++i) u[i] += 2 * u[i - 1] - u[i - 2];
            break;
        case 3:
            for (int i = 3; i < bs; ++i) u[i] += 3 * (u[i - 1] - u[i - 2]) + u[i - 3];
            break;
        case 4:
            for (int i = 4; i < bs; ++i) u[i] += 4 * (u[i - 1] + u[i - 3]) - 6 * u[i - 2] - u[i - 4];
            break;
        default:
            break;
        }
    } else if (type >= 32) {
        int p = (type & 0x1F) + 1;
        if (p > bs) {
            log_message(s, LogLevel::Error, "flac: LPC order %d above block size %d\n", p, bs);
            return -1;
        }
        if (read_lpc_subframe(st, x, p) < 0)
            return -1;
    } else {
        log_message(s, LogLevel::Error, "flac: reserved subframe type %d\n", type);
        return -1;
    }
    if (wasted)
        for (int i = 0; i < bs; ++i)
            x[i] = (int32_t)((uint32_t)x[i] << wasted);
    return 0;
}

// Header and subframes; -1 after the refusal's own log.
int decode_frame(FlacDecoderState *st, int16_t *out, int room, int *out_bytes)
{
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    bitreader_skip(br, 16);
    int bs_code = (int)bitreader_read(br, 4);
    int sr_code = (int)bitreader_read(br, 4);
    int assignment = (int)bitreader_read(br, 4);
    int32_t decorrelation;
    if (assignment < 8 && st->channels == assignment + 1) {
        decorrelation = FlacDecorrelation::Independent;
    } else if (assignment >= 8 && assignment <= 10 && st->channels == 2) {
        decorrelation = assignment - 7;
    } else {
        log_message(s, LogLevel::Error, "flac: channel assignment %d refused for %d channels\n", assignment,
                    st->channels);
        return -1;
    }
    static const int32_t size_table[8] = {0, 8, 12, 0, 16, 20, 24, 0};
    int ss_code = (int)bitreader_read(br, 3);
    int32_t bps = ss_code == 0 ? st->bits_per_sample : size_table[ss_code];
    if (ss_code == 3 || ss_code == 7) {
        log_message(s, LogLevel::Error, "flac: reserved sample size code %d\n", ss_code);
        return -1;
    }
    if (bps < 1 || bps > MAX_FRAME_BITS) {
        log_message(s, LogLevel::Error, "flac: %d bits per sample not supported\n", bps);
        return -1;
    }
    if (bitreader_read(br, 1)) {
        log_message(s, LogLevel::Error, "flac: reserved header bit set\n");
        return -1;
    }
    uint32_t b = bitreader_read(br, 8);
    uint32_t inv = b ^ 0xFF;
    int ones = 7 - (inv ? 31 - __builtin_clz(inv) : 0);
    if (ones == 1) {
        log_message(s, LogLevel::Error, "flac: bad frame number\n");
        return -1;
    }
    uint64_t number = b & (0x7Fu >> ones);
    for (int i = 1; i < ones; ++i) {
        uint32_t c = bitreader_read(br, 8);
        if (c < 0x80 || c > 0xBF) {
            log_message(s, LogLevel::Error, "flac: bad frame number\n");
            return -1;
        }
        number = number * 64 + (c - 0x80);
    }
    (void)number;
    int32_t bs;
    if (bs_code == 0) bs = st->min_block_size;
    else if (bs_code == 1) bs = 192;
    else if (bs_code <= 5) bs = 576 << (bs_code - 2);
    else if (bs_code == 6) bs = (int32_t)bitreader_read(br, 8) + 1;
    else if (bs_code == 7) bs = (int32_t)bitreader_read(br, 16) + 1;
    else bs = 256 << (bs_code - 8);
    // The arrays are as large as the STREAMINFO that sized them.
    if (bs > st->max_block_size || bs > st->sized_block_size) {
        log_message(s, LogLevel::Error, "flac: block size %d above maximum %d\n", bs, st->max_block_size);
        return -1;
    }
    if ((uint32_t)bs * (uint32_t)st->channels * 2u > (uint32_t)room)
        return -1;
    static const int32_t rate_table[8] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    int32_t rate;
    if (sr_code == 0) rate = st->sample_rate;
    else if (sr_code >= 4 && sr_code <= 11) rate = rate_table[sr_code - 4];
    else if (sr_code == 12) rate = (int32_t)bitreader_read(br, 8) * 1000;
    else if (sr_code == 13) rate = (int32_t)bitreader_read(br, 16);
    else if (sr_code == 14) rate = (int32_t)bitreader_read(br, 16) * 10;
    else {
        log_message(s, LogLevel::Error, "flac: sample rate code %d refused\n", sr_code);
        return -1;
    }
    bitreader_skip(br, 8);
    int header_bytes = bitreader_position(br) / 8;
    if (header_bytes > st->input_held || !crc_table_8) {
        log_message(s, LogLevel::Error, "flac: frame header past the input\n");
        return -1;
    }
    uint32_t crc = crc_compute(crc_table_8, 0, st->input_buffer + st->input_offset, (size_t)header_bytes);
    if (crc != 0) {
        log_message(s, LogLevel::Error, "flac: header CRC mismatch (0x%02x)\n", crc);
        return -1;
    }
    st->block_size = bs;
    st->sample_rate = rate;
    st->bits_per_sample = bps;
    st->decorrelation = decorrelation;
    for (int ch = 0; ch < st->channels; ++ch)
        if (read_subframe(st, ch) < 0)
            return -1;
    bitreader_align(br);
    bitreader_skip(br, 16);
    if (bitreader_overread(br))
        return 0;  // reported by the consumption step
    int up = 24 - bps;
    auto conv = [up](int64_t v) { return (int16_t)((v * ((int64_t)1 << up)) >> 8); };
    int32_t *a = st->channel_samples[0];
    int32_t *c = st->channels > 1 ? st->channel_samples[1] : nullptr;
    int16_t *o = out;
    // 16-bit samples convert to their low 16 bits (wrapping sums keep those
    // exact): each decorrelation gets its own loop.
    if (bps == 16 && st->decorrelation != FlacDecorrelation::Independent) {
        switch (st->decorrelation) {
        case FlacDecorrelation::LeftSide:
            for (int i = 0; i < bs; ++i) {
                o[2 * i] = (int16_t)a[i];
                o[2 * i + 1] = (int16_t)((uint32_t)a[i] - (uint32_t)c[i]);
            }
            break;
        case FlacDecorrelation::RightSide:
            for (int i = 0; i < bs; ++i) {
                o[2 * i] = (int16_t)((uint32_t)a[i] + (uint32_t)c[i]);
                o[2 * i + 1] = (int16_t)c[i];
            }
            break;
        default:  // MidSide
            for (int i = 0; i < bs; ++i) {
                const uint32_t m = (uint32_t)a[i] - (uint32_t)(c[i] >> 1);
                o[2 * i] = (int16_t)(m + (uint32_t)c[i]);
                o[2 * i + 1] = (int16_t)m;
            }
            break;
        }
        *out_bytes = bs * st->channels * 2;
        return 0;
    }
    if (bps == 16) {
        const int channels = st->channels;
        for (int ch = 0; ch < channels; ++ch) {
            const int32_t *x = st->channel_samples[ch];
            for (int i = 0; i < bs; ++i)
                o[i * channels + ch] = (int16_t)x[i];
        }
        *out_bytes = bs * channels * 2;
        return 0;
    }
    for (int i = 0; i < bs; ++i) {
        switch (st->decorrelation) {
        case FlacDecorrelation::LeftSide:
            *o++ = conv(a[i]);
            *o++ = conv((int64_t)a[i] - c[i]);
            break;
        case FlacDecorrelation::RightSide:
            *o++ = conv((int64_t)a[i] + c[i]);
            *o++ = conv(c[i]);
            break;
        case FlacDecorrelation::MidSide: {
            int64_t m = (int64_t)a[i] - (c[i] >> 1);
            *o++ = conv(m + c[i]);
            *o++ = conv(m);
            break;
        }
        default:
            for (int ch = 0; ch < st->channels; ++ch)
                *o++ = conv(st->channel_samples[ch][i]);
        }
    }
    *out_bytes = bs * st->channels * 2;
    return 0;
}

}  // namespace

int flac_decoder_setup(CodecSession *s)
{
    FlacDecoderState *st = state_of(s);
    st->session = s;
    codec_layer_init_tables();
    if (s->extra_data_size <= 4 || !s->extra_data)
        return 0;
    bitreader_init(&st->reader, s->extra_data, s->extra_data_size);
    if (s->extra_data_size == 34) {
        read_streaminfo(st);
        size_buffers(st);
    } else {
        read_metadata(st);
    }
    return 0;
}

int flac_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size)
{
    FlacDecoderState *st = state_of(s);
    int room = *out_bytes;
    *out_bytes = 0;
    if (st->max_frame_size == 0) {
        st->max_frame_size = DEFAULT_MAX_FRAME_SIZE;
        void *b = buffer_grow(st->input_buffer, &st->input_capacity, DEFAULT_MAX_FRAME_SIZE);
        if (!b) {
            log_message(s, LogLevel::Error, "flac: out of memory for input\n");
            return -1;
        }
        st->input_buffer = static_cast<uint8_t *>(b);
    }
    int take = in_size < st->max_frame_size - st->input_held ? in_size : st->max_frame_size - st->input_held;
    // Held bytes can exceed a max_frame_size lowered by an in-band STREAMINFO;
    // input is then still taken up to the buffer's size, so that a caller
    // never sees a call that took nothing while frames are being decoded.
    if (take <= 0 && st->input_held < (int64_t)st->input_capacity)
        take = (int)std::min<int64_t>(in_size, (int64_t)st->input_capacity - st->input_held);
    if (take < 0 || !in) take = 0;
    if (take > 0) {
        if ((uint32_t)st->input_offset + (uint32_t)st->input_held + (uint32_t)take > st->input_capacity) {
            std::memmove(st->input_buffer, st->input_buffer + st->input_offset, (size_t)st->input_held);
            st->input_offset = 0;
        }
        std::memcpy(st->input_buffer + st->input_offset + st->input_held, in, (size_t)take);
        st->input_held += take;
    }
    // A call without input is the end of the stream: what is held is all there is.
    bool draining = in_size <= 0;
    if (st->input_held == 0 || (st->input_held < st->max_frame_size && !draining))
        return take;
    // While draining, metadata and skipped bytes give no output; go on to the
    // next frame so that a caller stopping at the first empty call loses none.
    for (;;) {
    bitreader_init(&st->reader, st->input_buffer + st->input_offset, st->input_held);
    BitReader *br = &st->reader;
    if (read_metadata(st) == 1) {
        // consumption below
    } else if (bitreader_peek(br, 16) != 0xFFF8u) {
        log_message(s, LogLevel::Error, "flac: no frame sync\n");
        while (bitreader_position(br) / 8 + 2 < st->input_held && bitreader_peek(br, 16) != 0xFFF8u)
            bitreader_skip(br, 8);
        // At the end of the stream no later input can complete a sync code.
        if (draining && bitreader_peek(br, 16) != 0xFFF8u)
            bitreader_seek(br, (int64_t)st->input_held * 8);
    } else if (decode_frame(st, static_cast<int16_t *>(samples), room, out_bytes) < 0) {
        log_message(s, LogLevel::Error, "flac: frame decoding failed\n");
        st->input_held = 0;
        st->input_offset = 0;
        *out_bytes = 0;
        return -1;
    }
    int64_t used = ((int64_t)bitreader_position(br) + 7) / 8;
    if (used > st->input_held) {
        log_message(s, LogLevel::Error, "flac: frame runs %lld bytes past the input\n",
                    (long long)(used - st->input_held));
        st->input_held = 0;
        st->input_offset = 0;
        *out_bytes = 0;
        return -1;
    }
    st->input_offset += (int32_t)used;
    st->input_held -= (int32_t)used;
    if (!draining || *out_bytes > 0 || st->input_held == 0 || used == 0)
        return take;
    }
}

int flac_decoder_release(CodecSession *s)
{
    FlacDecoderState *st = state_of(s);
    // Every slot: a later STREAMINFO may have lowered the channel count.
    for (int ch = 0; ch < FLAC_MAX_CHANNELS; ++ch)
        memory_free_and_clear(&st->channel_samples[ch]);
    memory_free_and_clear(&st->input_buffer);
    return 0;
}

void flac_decoder_flush(CodecSession *s)
{
    FlacDecoderState *st = state_of(s);
    st->input_held = 0;
    st->input_offset = 0;
}

Codec flac_decoder = {
    .name = "flac",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Flac,
    .private_size = (int32_t)sizeof(FlacDecoderState),
    .init = flac_decoder_setup,
    .encode = nullptr,
    .close = flac_decoder_release,
    .decode = flac_decoder_decode_packet,
    .capabilities = CodecCapability::DelayedOutput,
    .next = nullptr,
    .flush = flac_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
