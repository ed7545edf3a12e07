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
// Frame header (sync to CRC-8) and footer at their longest.
constexpr int MAX_FRAME_OVERHEAD = 18;
// A quotient this long cannot belong to a residual of any accepted width.
constexpr int MAX_RICE_QUOTIENT = 1 << 20;

FlacDecoderState *state_of(CodecSession *s) { return static_cast<FlacDecoderState *>(s->private_state); }

void read_streaminfo(FlacDecoderState *st) {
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
    log_message(s, LogLevel::Debug, "flac: block sizes %d..%d (current %d)\n", st->min_block_size, st->max_block_size,
                st->block_size);
    log_message(s, LogLevel::Debug, "flac: frame sizes %d..%d\n", st->min_frame_size, st->max_frame_size);
    log_message(s, LogLevel::Debug, "flac: sample rate %d\n", st->sample_rate);
    log_message(s, LogLevel::Debug, "flac: channels %d\n", st->channels);
    log_message(s, LogLevel::Debug, "flac: bits per sample %d\n", st->bits_per_sample);
}

// Held input: a frame that waits for its end to be seen, and a whole packet
// (a frame of at most the maximum size) behind it, so that a packet is taken
// whole and a damaged frame in front of it costs no part of it.
uint32_t input_room(const FlacDecoderState *st) { return 2u * (uint32_t)st->max_frame_size; }

// Sizes the per-channel arrays and the input buffer for the last STREAMINFO.
// A stream that cannot be sized keeps no channels, so its frames are refused,
// and no frame size, so input is held as before any STREAMINFO.
void size_buffers(FlacDecoderState *st) {
    auto refuse = [st](const char *why) {
        log_message(st->session, LogLevel::Error, "flac: %s\n", why);
        st->channels = 0;
        st->sized_block_size = 0;
        st->max_frame_size = 0;
    };
    if (st->max_block_size <= 0) {
        refuse("STREAMINFO gives no maximum block size");
        return;
    }
    // Unknown (a streaming encoder cannot go back to fill it in): the largest
    // frame of these limits, verbatim with a side channel and the longest
    // header.
    if (st->max_frame_size == 0) {
        const int64_t sample_bits = (int64_t)st->max_block_size * (st->channels * st->bits_per_sample + 1);
        st->max_frame_size = (int32_t)((sample_bits + 7) / 8 + st->channels + MAX_FRAME_OVERHEAD);
    }
    for (int ch = 0; ch < st->channels; ++ch) {
        void *p = memory_realloc(st->channel_samples[ch], (size_t)st->max_block_size * 4);
        if (!p) {
            refuse("out of memory for samples");
            return;
        }
        st->channel_samples[ch] = static_cast<int32_t *>(p);
    }
    st->sized_block_size = st->max_block_size;
    void *b = buffer_grow(st->input_buffer, &st->input_capacity, input_room(st));
    if (!b) {
        refuse("out of memory for input");
        return;
    }
    st->input_buffer = static_cast<uint8_t *>(b);
}

// The marker and metadata blocks, from the reader's position: 1 when read,
// 0 (reader unmoved) when the marker is missing. In a packet call
// (in_packets), a block that runs past the held bytes is dropped as the
// input comes, and the blocks behind it are read without a marker; from the
// extra data, what is missing is missing.
int read_metadata(FlacDecoderState *st, bool in_packets) {
    BitReader *br = &st->reader;
    if (!(in_packets && st->metadata_open)) {
        if (bitreader_peek(br, 32) != 0x664C6143u) return 0;
        bitreader_skip(br, 32);
        log_message(st->session, LogLevel::Debug, "flac: stream marker\n");
    }
    st->metadata_open = 0;
    bool streaminfo = false;
    for (;;) {
        if (in_packets && bitreader_bits_left(br) < 32) {
            // The input ends between blocks.
            st->metadata_open = 1;
            break;
        }
        uint32_t last = bitreader_read(br, 1);
        uint32_t type = bitreader_read(br, 7);
        uint32_t length = bitreader_read(br, 24);
        log_message(st->session, LogLevel::Debug, "flac: metadata last %u type %u length %u\n", last, type, length);
        if (length != 0) {
            if (type == 0) {
                read_streaminfo(st);
                streaminfo = true;
            } else if (in_packets && (int64_t)length * 8 > bitreader_bits_left(br)) {
                // Larger than what is held (a picture, say).
                st->metadata_skip = (int64_t)length - bitreader_bits_left(br) / 8;
                st->metadata_open = !last;
                bitreader_skip(br, (int64_t)bitreader_bits_left(br));
                break;
            } else {
                bitreader_skip(br, (int64_t)length * 8);
            }
        }
        if (last || bitreader_overread(br)) break;
    }
    if (streaminfo) size_buffers(st);
    return 1;
}

// Whether the held input starts with the marker (or, behind a dropped block,
// with the next block) and holds every metadata block whole. The metadata
// is then read at once instead of waiting for a frame's worth of input, so
// that a short stream, held whole below that threshold, has its parameters
// known before its end.
bool metadata_held(const FlacDecoderState *st) {
    const uint8_t *d = st->input_buffer + st->input_offset;
    const int64_t held = st->input_held;
    int64_t pos = 0;
    if (!st->metadata_open) {
        if (held < 4 || std::memcmp(d, "fLaC", 4) != 0) return false;
        pos = 4;
    }
    while (pos + 4 <= held) {
        const bool last = d[pos] & 0x80;
        pos += 4 + ((int64_t)d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3]);
        if (pos > held) return false;
        if (last) return true;
    }
    return false;
}

// ---------------------------------------------------------------- frame ends

const uint32_t *crc16_table() {
    static uint32_t table[CRC_TABLE_BYTES / 4];
    static const bool ready = crc_table_init(table, 0, 16, 0x8005, CRC_TABLE_BYTES) == 0;
    return ready ? table : nullptr;
}

// Length of the frame header at p (n bytes there) when it is one of this
// stream's (sync code to a CRC-8 that holds); 0 when it is not, -1 when more
// bytes are needed to tell. Nothing is logged: this only looks for where
// frames lie, decoding judges them.
int header_length(const FlacDecoderState *st, const uint8_t *p, int64_t n) {
    if (n < 4) return (n >= 1 && p[0] != 0xFF) || (n >= 2 && p[1] != 0xF8) ? 0 : -1;
    if (p[0] != 0xFF || p[1] != 0xF8) return 0;
    const int bs_code = p[2] >> 4, sr_code = p[2] & 15, assignment = p[3] >> 4, ss_code = (p[3] >> 1) & 7;
    if (sr_code == 15 || ss_code == 3 || ss_code == 7 || (p[3] & 1)) return 0;
    if (assignment < 8 ? st->channels != assignment + 1 : (assignment > 10 || st->channels != 2)) return 0;
    if (n < 5) return -1;
    const uint32_t inv = p[4] ^ 0xFFu;
    const int ones = 7 - (inv ? 31 - __builtin_clz(inv) : 0);
    if (ones == 1) return 0;
    int at = 5;
    for (int i = 1; i < ones; ++i, ++at) {
        if (at >= n) return -1;
        if (p[at] < 0x80 || p[at] > 0xBF) return 0;
    }
    int32_t bs;
    if (bs_code == 0) {
        bs = st->min_block_size;
    } else if (bs_code == 6 || bs_code == 7) {
        const int bytes = bs_code - 5;
        if (at + bytes > n) return -1;
        bs = (bytes == 1 ? p[at] : p[at] << 8 | p[at + 1]) + 1;
        at += bytes;
    } else {
        bs = bs_code == 1 ? 192 : bs_code <= 5 ? 576 << (bs_code - 2) : 256 << (bs_code - 8);
    }
    if (bs < 1 || bs > st->max_block_size || bs > st->sized_block_size) return 0;
    if (sr_code >= 12) at += sr_code == 12 ? 1 : 2;
    if (at + 1 > n) return -1;
    if (!crc_table_8 || crc_compute(crc_table_8, 0, p, (size_t)at + 1) != 0) return 0;
    return at + 1;
}

void reset_scan(FlacDecoderState *st) {
    st->scan_end = 0;
    st->scan_crc = 0;
    st->scan_next_frame = 0;
    st->scan_next_crc = 0;
}

// Drops count held bytes from the front.
void consume(FlacDecoderState *st, int32_t count) {
    st->input_offset += count;
    st->input_held -= count;
    reset_scan(st);
}

enum class FrameEnd { Unseen, Whole, Damaged };

// Where the frame at the front of the held input ends, when the held bytes
// show it. It is whole when the CRC-16 from its header holds up to the next
// frame header or up to the end of the held bytes (a packet of one frame).
// When instead the bytes from a later header to the end of the held ones
// are a whole frame, the first one is damaged and ends at that header. The
// search goes on from where the last call left it, so each byte is summed
// once.
FrameEnd find_frame_end(FlacDecoderState *st, int32_t *end) {
    const uint32_t *crc16 = crc16_table();
    const uint8_t *d = st->input_buffer + st->input_offset;
    const int32_t held = st->input_held;
    if (!crc16 || held <= 0 || st->metadata_open || st->metadata_skip > 0 || header_length(st, d, held) <= 0)
        return FrameEnd::Unseen;
    int32_t at = st->scan_end, next = st->scan_next_frame;
    uint32_t crc = st->scan_crc, next_crc = st->scan_next_crc;
    auto sum = [&](int32_t count) {
        crc = crc_compute(crc16, crc, d + at, (size_t)count);
        if (next) next_crc = crc_compute(crc16, next_crc, d + at, (size_t)count);
        at += count;
    };
    auto save = [&] {
        st->scan_end = at;
        st->scan_crc = crc;
        st->scan_next_frame = next;
        st->scan_next_crc = next_crc;
    };
    if (at == 0) sum(1);  // the frame's own sync byte
    while (at < held) {
        const void *ff = std::memchr(d + at, 0xFF, (size_t)(held - at));
        const int32_t stop = ff ? (int32_t)(static_cast<const uint8_t *>(ff) - d) : held;
        if (stop > at) sum(stop - at);
        if (at == held) break;
        const int h = header_length(st, d + at, held - at);
        if (h < 0) break;
        if (h > 0) {
            if (crc == 0) {
                save();
                *end = at;
                return FrameEnd::Whole;
            }
            if (next && next_crc == 0) {
                save();
                *end = next;
                return FrameEnd::Damaged;
            }
            next = at;
            next_crc = 0;
        }
        sum(1);
    }
    save();
    // The last bytes, among which a header may still begin, close the sums.
    const size_t rest = (size_t)(held - at);
    if (crc_compute(crc16, crc, d + at, rest) == 0) {
        *end = held;
        return FrameEnd::Whole;
    }
    if (next && crc_compute(crc16, next_crc, d + at, rest) == 0) {
        *end = next;
        return FrameEnd::Damaged;
    }
    return FrameEnd::Unseen;
}

// Offset of the first frame header behind the front of the held input (or
// of a header still cut off at their end); all the held bytes when none.
int32_t next_header(const FlacDecoderState *st) {
    const uint8_t *d = st->input_buffer + st->input_offset;
    for (int32_t at = 1; at < st->input_held; ++at)
        if (d[at] == 0xFF && header_length(st, d + at, st->input_held - at) != 0) return at;
    return st->input_held;
}

// ---------------------------------------------------------------- residual

// One Rice-coded partition. A local reader stays in registers; codes that
// fit the window are taken in one step, the rest go through the general
// unary reader. Over-reads are left to the caller to detect.
void read_rice_partition(BitReader *br, int32_t *out, int count, int k) {
    BitReader r = *br;
    for (int j = 0; j < count; ++j) {
        const uint64_t w = bitreader_window(&r, 57);
        const int q = w ? __builtin_clzll(w) : 64;
        uint32_t u;
        if (q + 1 + k <= 57) {
            u = ((uint32_t)q << k) | (k ? (uint32_t)((w << (q + 1)) >> (64 - k)) : 0);
            r.bit_position += q + 1 + k;
        } else {
            const uint32_t slow_q = (uint32_t)bitreader_read_unary(&r, 0, MAX_RICE_QUOTIENT);
            u = (slow_q << k) | (k ? bitreader_read(&r, k) : 0);
        }
        out[j] = (int32_t)((u >> 1) ^ (0u - (u & 1)));
    }
    *br = r;
}

// An escaped partition: raw two's-complement values of one width; width 0
// means all zero.
void read_escaped_partition(BitReader *br, int32_t *out, int count, int width) {
    if (width == 0) {
        std::fill(out, out + count, 0);
        return;
    }
    for (int j = 0; j < count; ++j) out[j] = bitreader_read_signed(br, width);
}

// Residuals of samples order .. block size - 1. Method 0 has 4-bit Rice
// parameters (15 escapes), method 1 5-bit ones (31 escapes); encoders take
// method 1 for residuals too wide for parameter 14, as noisy 24-bit audio is.
int read_residual(FlacDecoderState *st, int32_t *samples, int order) {
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    const uint32_t method = bitreader_read(br, 2);
    if (method > 1) {
        log_message(s, LogLevel::Debug, "flac: residual coding method %u not supported\n", method);
        return -1;
    }
    const int parameter_bits = method == 0 ? 4 : 5;
    const int escape = (1 << parameter_bits) - 1;
    const int partition_order = (int)bitreader_read(br, 4);
    const int n = st->block_size >> partition_order;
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
    int32_t *next = samples + order;
    for (int part = 0; part < (1 << partition_order); ++part) {
        const int k = (int)bitreader_read(br, parameter_bits);
        const int count = part == 0 ? n - order : n;
        if (k == escape) {
            const int width = (int)bitreader_read(br, 5);
            log_message(s, LogLevel::Debug, "flac: escaped partition, %d bits\n", width);
            read_escaped_partition(br, next, count, width);
        } else {
            read_rice_partition(br, next, count, k);
        }
        next += count;
        if (bitreader_overread(br)) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- prediction

// Fixed predictors, in 32-bit wrapping arithmetic: the restored samples fit
// 32 bits, so the wrapped sums give them exactly.
void restore_fixed(int32_t *x, int bs, int order) {
    uint32_t *u = reinterpret_cast<uint32_t *>(x);
    switch (order) {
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
    default: break;
    }
}

// Prediction shifted right: a 32-bit sum wraps, so it is only used where it
// cannot overflow; a 64-bit one is exact for any coded value (coefficients
// of at most 15 bits times 32-bit samples, 32 terms).
inline int32_t shifted_sum(uint32_t sum, int shift) { return (int32_t)sum >> shift; }
inline int32_t shifted_sum(int64_t sum, int shift) { return (int32_t)(sum >> shift); }

// Linear prediction restored in place; a fixed order lets the sum be unrolled.
template <typename Sum, int Order>
void restore_lpc_order(int32_t *x, int bs, const int32_t *coef, int order, int shift) {
    const int m = Order > 0 ? Order : order;
    Sum c[32];
    for (int j = 0; j < m; ++j) c[j] = (Sum)coef[j];
    for (int i = m; i < bs; ++i) {
        Sum sum = 0;
#pragma GCC unroll 32
        for (int j = 0; j < m; ++j) sum += c[j] * (Sum)x[i - 1 - j];
        x[i] = (int32_t)((uint32_t)x[i] + (uint32_t)shifted_sum(sum, shift));
    }
}

template <typename Sum>
void restore_lpc_width(int32_t *x, int bs, const int32_t *coef, int order, int shift) {
    switch (order) {
    case 1: restore_lpc_order<Sum, 1>(x, bs, coef, order, shift); break;
    case 2: restore_lpc_order<Sum, 2>(x, bs, coef, order, shift); break;
    case 3: restore_lpc_order<Sum, 3>(x, bs, coef, order, shift); break;
    case 4: restore_lpc_order<Sum, 4>(x, bs, coef, order, shift); break;
    case 5: restore_lpc_order<Sum, 5>(x, bs, coef, order, shift); break;
    case 6: restore_lpc_order<Sum, 6>(x, bs, coef, order, shift); break;
    case 7: restore_lpc_order<Sum, 7>(x, bs, coef, order, shift); break;
    case 8: restore_lpc_order<Sum, 8>(x, bs, coef, order, shift); break;
    case 10: restore_lpc_order<Sum, 10>(x, bs, coef, order, shift); break;
    case 12: restore_lpc_order<Sum, 12>(x, bs, coef, order, shift); break;
    default: restore_lpc_order<Sum, 0>(x, bs, coef, order, shift); break;
    }
}

// A sum of order products of precision-bit coefficients and sample_bits-bit
// samples stays within 32 bits when the widths add up to at most 32.
void restore_lpc(int32_t *x, int bs, const int32_t *coef, int order, int shift, int sample_bits, int precision) {
    const int order_bits = 31 - __builtin_clz((unsigned)order);
    if (sample_bits + precision + order_bits <= 32)
        restore_lpc_width<uint32_t>(x, bs, coef, order, shift);
    else
        restore_lpc_width<int64_t>(x, bs, coef, order, shift);
}

// ---------------------------------------------------------------- subframes

void read_warm_up(BitReader *br, int32_t *x, int order, int bits) {
    for (int i = 0; i < order; ++i) x[i] = bitreader_read_signed(br, bits);
}

int read_fixed_subframe(FlacDecoderState *st, int32_t *x, int order) {
    if (order > st->block_size) {
        log_message(st->session, LogLevel::Error, "flac: predictor order %d above block size %d\n", order,
                    st->block_size);
        return -1;
    }
    read_warm_up(&st->reader, x, order, st->subframe_bits);
    if (read_residual(st, x, order) < 0) return -1;
    restore_fixed(x, st->block_size, order);
    return 0;
}

int read_lpc_subframe(FlacDecoderState *st, int32_t *x, int order) {
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    if (order > st->block_size) {
        log_message(s, LogLevel::Error, "flac: LPC order %d above block size %d\n", order, st->block_size);
        return -1;
    }
    read_warm_up(br, x, order, st->subframe_bits);
    const int precision = (int)bitreader_read(br, 4) + 1;
    if (precision == 16) {
        log_message(s, LogLevel::Debug, "flac: invalid LPC precision\n");
        return -1;
    }
    const int shift = bitreader_read_signed(br, 5);
    if (shift < 0) {
        log_message(s, LogLevel::Debug, "flac: negative LPC shift %d\n", shift);
        return -1;
    }
    int32_t coef[32];
    for (int j = 0; j < order; ++j) coef[j] = bitreader_read_signed(br, precision);
    if (read_residual(st, x, order) < 0) return -1;
    restore_lpc(x, st->block_size, coef, order, shift, st->subframe_bits, precision);
    return 0;
}

// Channel ch of the frame into channel_samples[ch].
int read_subframe(FlacDecoderState *st, int ch) {
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    int32_t *x = st->channel_samples[ch];
    const int bs = st->block_size;
    st->subframe_bits = st->bits_per_sample;
    // The side channel is one bit wider.
    if ((ch == 0 && st->decorrelation == FlacDecorrelation::RightSide) ||
        (ch == 1 &&
         (st->decorrelation == FlacDecorrelation::LeftSide || st->decorrelation == FlacDecorrelation::MidSide)))
        st->subframe_bits++;
    if (bitreader_read(br, 1)) {
        log_message(s, LogLevel::Error, "flac: subframe padding bit set\n");
        return -1;
    }
    const int type = (int)bitreader_read(br, 6);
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
    if (type == 0) {
        log_message(s, LogLevel::Debug, "flac: constant subframe\n");
        std::fill(x, x + bs, bitreader_read_signed(br, st->subframe_bits));
    } else if (type == 1) {
        log_message(s, LogLevel::Debug, "flac: verbatim subframe\n");
        read_warm_up(br, x, bs, st->subframe_bits);
    } else if (type >= 8 && type <= 12) {
        if (read_fixed_subframe(st, x, type - 8) < 0) return -1;
    } else if (type >= 32) {
        if (read_lpc_subframe(st, x, (type & 0x1F) + 1) < 0) return -1;
    } else {
        log_message(s, LogLevel::Error, "flac: reserved subframe type %d\n", type);
        return -1;
    }
    if (wasted)
        for (int i = 0; i < bs; ++i) x[i] = (int32_t)((uint32_t)x[i] << wasted);
    return 0;
}

// ---------------------------------------------------------------- frame header

struct FrameHeader {
    int32_t block_size;
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t decorrelation;  // FlacDecorrelation
};

// The coded frame number (UTF-8 style); false when malformed.
bool read_frame_number(BitReader *br, uint64_t *number) {
    const uint32_t b = bitreader_read(br, 8);
    const uint32_t inv = b ^ 0xFF;
    const int ones = 7 - (inv ? 31 - __builtin_clz(inv) : 0);
    if (ones == 1) return false;
    *number = b & (0x7Fu >> ones);
    for (int i = 1; i < ones; ++i) {
        const uint32_t c = bitreader_read(br, 8);
        if (c < 0x80 || c > 0xBF) return false;
        *number = *number * 64 + (c - 0x80);
    }
    return true;
}

// From the sync code through the CRC-8; nothing is committed to the state.
// room is the output's size in bytes.
int read_frame_header(FlacDecoderState *st, int room, FrameHeader *h) {
    BitReader *br = &st->reader;
    CodecSession *s = st->session;
    bitreader_skip(br, 16);
    const int bs_code = (int)bitreader_read(br, 4);
    const int sr_code = (int)bitreader_read(br, 4);
    const int assignment = (int)bitreader_read(br, 4);
    if (assignment < 8 && st->channels == assignment + 1) {
        h->decorrelation = FlacDecorrelation::Independent;
    } else if (assignment >= 8 && assignment <= 10 && st->channels == 2) {
        h->decorrelation = assignment - 7;
    } else {
        log_message(s, LogLevel::Error, "flac: channel assignment %d refused for %d channels\n", assignment,
                    st->channels);
        return -1;
    }
    static const int32_t size_table[8] = {0, 8, 12, 0, 16, 20, 24, 0};
    const int ss_code = (int)bitreader_read(br, 3);
    if (ss_code == 3 || ss_code == 7) {
        log_message(s, LogLevel::Error, "flac: reserved sample size code %d\n", ss_code);
        return -1;
    }
    h->bits_per_sample = ss_code == 0 ? st->bits_per_sample : size_table[ss_code];
    if (h->bits_per_sample < 1 || h->bits_per_sample > MAX_FRAME_BITS) {
        log_message(s, LogLevel::Error, "flac: %d bits per sample not supported\n", h->bits_per_sample);
        return -1;
    }
    if (bitreader_read(br, 1)) {
        log_message(s, LogLevel::Error, "flac: reserved header bit set\n");
        return -1;
    }
    uint64_t number;
    if (!read_frame_number(br, &number)) {
        log_message(s, LogLevel::Error, "flac: bad frame number\n");
        return -1;
    }
    int32_t bs;
    if (bs_code == 0)
        bs = st->min_block_size;
    else if (bs_code == 1)
        bs = 192;
    else if (bs_code <= 5)
        bs = 576 << (bs_code - 2);
    else if (bs_code == 6)
        bs = (int32_t)bitreader_read(br, 8) + 1;
    else if (bs_code == 7)
        bs = (int32_t)bitreader_read(br, 16) + 1;
    else
        bs = 256 << (bs_code - 8);
    // The arrays are as large as the STREAMINFO that sized them.
    if (bs > st->max_block_size || bs > st->sized_block_size) {
        log_message(s, LogLevel::Error, "flac: block size %d above maximum %d\n", bs, st->max_block_size);
        return -1;
    }
    if ((uint32_t)bs * (uint32_t)st->channels * 2u > (uint32_t)room) return -1;
    h->block_size = bs;
    // Codes 1 to 3 are the high rates encoders write for 88.2 to 192 kHz.
    static const int32_t rate_table[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                           22050, 24000, 32000,  44100,  48000, 96000};
    if (sr_code == 0)
        h->sample_rate = st->sample_rate;
    else if (sr_code <= 11)
        h->sample_rate = rate_table[sr_code];
    else if (sr_code == 12)
        h->sample_rate = (int32_t)bitreader_read(br, 8) * 1000;
    else if (sr_code == 13)
        h->sample_rate = (int32_t)bitreader_read(br, 16);
    else if (sr_code == 14)
        h->sample_rate = (int32_t)bitreader_read(br, 16) * 10;
    else {
        log_message(s, LogLevel::Error, "flac: sample rate code %d refused\n", sr_code);
        return -1;
    }
    bitreader_skip(br, 8);
    const int header_bytes = bitreader_position(br) / 8;
    if (header_bytes > st->input_held || !crc_table_8) {
        log_message(s, LogLevel::Error, "flac: frame header past the input\n");
        return -1;
    }
    const uint32_t crc = crc_compute(crc_table_8, 0, st->input_buffer + st->input_offset, (size_t)header_bytes);
    if (crc != 0) {
        log_message(s, LogLevel::Error, "flac: header CRC mismatch (0x%02x)\n", crc);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- output

// Stereo decorrelation undone in place: channels 0 and 1 become left and
// right. Unsigned arithmetic, so that damaged streams wrap instead of
// overflowing.
void undo_decorrelation(FlacDecoderState *st) {
    if (st->decorrelation == FlacDecorrelation::Independent) return;
    int32_t *a = st->channel_samples[0];
    int32_t *b = st->channel_samples[1];
    const int bs = st->block_size;
    switch (st->decorrelation) {
    case FlacDecorrelation::LeftSide:
        for (int i = 0; i < bs; ++i) b[i] = (int32_t)((uint32_t)a[i] - (uint32_t)b[i]);
        break;
    case FlacDecorrelation::RightSide:
        for (int i = 0; i < bs; ++i) a[i] = (int32_t)((uint32_t)a[i] + (uint32_t)b[i]);
        break;
    default:  // MidSide
        for (int i = 0; i < bs; ++i) {
            const uint32_t m = (uint32_t)a[i] - (uint32_t)(b[i] >> 1);
            a[i] = (int32_t)(m + (uint32_t)b[i]);
            b[i] = (int32_t)m;
        }
        break;
    }
}

// A sample of bits width as 16 bits: wider ones keep their top 16 bits
// (arithmetic shift, no rounding), narrower ones are scaled up.
struct To16 {
    int down;
    int up;
    int16_t operator()(int32_t v) const { return (int16_t)((uint32_t)(v >> down) << up); }
};

template <typename Convert>
void interleave(const FlacDecoderState *st, int16_t *out, Convert to16) {
    const int bs = st->block_size;
    const int channels = st->channels;
    if (channels == 2) {
        const int32_t *a = st->channel_samples[0];
        const int32_t *b = st->channel_samples[1];
        for (int i = 0; i < bs; ++i) {
            out[2 * i] = to16(a[i]);
            out[2 * i + 1] = to16(b[i]);
        }
        return;
    }
    for (int ch = 0; ch < channels; ++ch) {
        const int32_t *x = st->channel_samples[ch];
        for (int i = 0; i < bs; ++i) out[i * channels + ch] = to16(x[i]);
    }
}

void write_output(const FlacDecoderState *st, int16_t *out) {
    const int bits = st->bits_per_sample;
    // 16-bit samples, the common case, convert without shifts.
    if (bits == 16)
        interleave(st, out, [](int32_t v) { return (int16_t)v; });
    else
        interleave(st, out, To16{bits > 16 ? bits - 16 : 0, bits < 16 ? 16 - bits : 0});
}

// ---------------------------------------------------------------- frame

// Header, subframes, footer, then the samples out; -1 after the refusal's
// own log.
int decode_frame(FlacDecoderState *st, int16_t *out, int room, int *out_bytes) {
    FrameHeader h;
    if (read_frame_header(st, room, &h) < 0) return -1;
    st->block_size = h.block_size;
    st->sample_rate = h.sample_rate;
    st->bits_per_sample = h.bits_per_sample;
    st->session->bits_per_sample = h.bits_per_sample;  // the depth of the source, for the caller
    st->decorrelation = h.decorrelation;
    for (int ch = 0; ch < st->channels; ++ch)
        if (read_subframe(st, ch) < 0) return -1;
    // The CRC-16 footer is not checked.
    BitReader *br = &st->reader;
    bitreader_align(br);
    bitreader_skip(br, 16);
    if (bitreader_overread(br)) return 0;  // reported by the consumption step
    undo_decorrelation(st);
    write_output(st, out);
    *out_bytes = st->block_size * st->channels * 2;
    return 0;
}

}  // namespace

int flac_decoder_setup(CodecSession *s) {
    FlacDecoderState *st = state_of(s);
    st->session = s;
    codec_layer_init_tables();
    if (s->extra_data_size <= 4 || !s->extra_data) return 0;
    bitreader_init(&st->reader, s->extra_data, s->extra_data_size);
    if (s->extra_data_size == 34) {
        read_streaminfo(st);
        size_buffers(st);
    } else {
        read_metadata(st, false);
    }
    return 0;
}

int flac_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size) {
    FlacDecoderState *st = state_of(s);
    int room = *out_bytes;
    *out_bytes = 0;
    if (st->max_frame_size <= 0) st->max_frame_size = DEFAULT_MAX_FRAME_SIZE;
    // Whatever set the threshold, the buffer holds twice that much.
    if (st->input_capacity < input_room(st) || !st->input_buffer) {
        void *b = buffer_grow(st->input_buffer, &st->input_capacity, input_room(st));
        if (!b) {
            log_message(s, LogLevel::Error, "flac: out of memory for input\n");
            return -1;
        }
        st->input_buffer = static_cast<uint8_t *>(b);
    }
    int take = (int)std::min<int64_t>(in_size, (int64_t)st->input_capacity - st->input_held);
    if (take < 0 || !in) take = 0;
    if (take > 0) {
        if ((uint32_t)st->input_offset + (uint32_t)st->input_held + (uint32_t)take > st->input_capacity) {
            std::memmove(st->input_buffer, st->input_buffer + st->input_offset, (size_t)st->input_held);
            st->input_offset = 0;
        }
        std::memcpy(st->input_buffer + st->input_offset + st->input_held, in, (size_t)take);
        st->input_held += take;
    }
    // The rest of a metadata block larger than the buffer goes as it comes.
    if (st->metadata_skip > 0) {
        const int32_t drop = (int32_t)std::min<int64_t>(st->metadata_skip, st->input_held);
        consume(st, drop);
        st->metadata_skip -= drop;
        if (st->input_held == 0) return take;
    }
    // A call without input is the end of the stream: what is held is all there is.
    bool draining = in_size <= 0;
    // While draining, metadata and skipped bytes give no output; go on to the
    // next frame so that a caller stopping at the first empty call loses none.
    for (;;) {
        if (st->input_held == 0) return take;
        int32_t end = 0;
        const FrameEnd seen = find_frame_end(st, &end);
        if (seen == FrameEnd::Unseen && !draining && st->input_held < st->max_frame_size && !metadata_held(st))
            return take;
        // A frame seen to end is read up to there and no further.
        const int32_t span = seen == FrameEnd::Unseen ? st->input_held : end;
        bitreader_init(&st->reader, st->input_buffer + st->input_offset, span);
        BitReader *br = &st->reader;
        bool failed = false;
        if (read_metadata(st, true) == 1) {
            // consumption below
        } else if (bitreader_peek(br, 16) != 0xFFF8u) {
            log_message(s, LogLevel::Error, "flac: no frame sync\n");
            while (bitreader_position(br) / 8 + 2 < st->input_held && bitreader_peek(br, 16) != 0xFFF8u)
                bitreader_skip(br, 8);
            // At the end of the stream no later input can complete a sync code.
            if (draining && bitreader_peek(br, 16) != 0xFFF8u) bitreader_seek(br, (int64_t)st->input_held * 8);
        } else {
            failed = decode_frame(st, static_cast<int16_t *>(samples), room, out_bytes) < 0;
            // A CRC-16 that held by chance at the end of a chunk of a byte
            // stream: the frame goes on in the input still to come.
            if (seen == FrameEnd::Whole && end == st->input_held && bitreader_overread(br)) {
                *out_bytes = 0;
                return take;
            }
            if (!failed && seen != FrameEnd::Unseen && bitreader_overread(br)) {
                log_message(s, LogLevel::Error, "flac: frame runs past its end\n");
                failed = true;
            }
            // A frame whose CRC-16 fails is kept only when it ends where the
            // next one begins (its footer alone may be damaged).
            if (!failed && seen == FrameEnd::Damaged && (bitreader_position(br) + 7) / 8 != end) {
                log_message(s, LogLevel::Error, "flac: damaged frame ends at %d bytes, not %d\n",
                            (bitreader_position(br) + 7) / 8, end);
                failed = true;
            }
        }
        if (failed) {
            log_message(s, LogLevel::Error, "flac: frame decoding failed\n");
            *out_bytes = 0;
            // Only the frame's own bytes are lost: up to where it was seen to
            // end, else up to the next frame header held.
            consume(st, seen == FrameEnd::Unseen ? next_header(st) : end);
            // A whole frame behind the damaged one comes out now, in step
            // with the input.
            if (seen == FrameEnd::Damaged) continue;
            return -1;
        }
        int64_t used = ((int64_t)bitreader_position(br) + 7) / 8;
        if (used > st->input_held) {
            log_message(s, LogLevel::Error, "flac: frame runs %lld bytes past the input\n",
                        (long long)(used - st->input_held));
            consume(st, st->input_held);
            st->input_offset = 0;
            *out_bytes = 0;
            return -1;
        }
        consume(st, (int32_t)used);
        // A damaged frame kept (it ends where the next begins) came out a
        // call late: the whole frame behind it comes out with it, room
        // allowing, so that output keeps in step with the input.
        if (seen == FrameEnd::Damaged && *out_bytes > 0 && find_frame_end(st, &end) == FrameEnd::Whole &&
            end == st->input_held) {
            const int done = *out_bytes;
            int more = 0;
            bitreader_init(br, st->input_buffer + st->input_offset, end);
            if (decode_frame(st, static_cast<int16_t *>(samples) + done / 2, room - done, &more) == 0 &&
                !bitreader_overread(br) && more > 0) {
                consume(st, end);
                *out_bytes = done + more;
            }
        }
        if (!draining || *out_bytes > 0 || st->input_held == 0 || used == 0) return take;
    }
}

int flac_decoder_release(CodecSession *s) {
    FlacDecoderState *st = state_of(s);
    // Every slot: a later STREAMINFO may have lowered the channel count.
    for (int ch = 0; ch < FLAC_MAX_CHANNELS; ++ch) memory_free_and_clear(&st->channel_samples[ch]);
    memory_free_and_clear(&st->input_buffer);
    return 0;
}

void flac_decoder_flush(CodecSession *s) {
    FlacDecoderState *st = state_of(s);
    st->input_held = 0;
    st->input_offset = 0;
    st->metadata_skip = 0;
    st->metadata_open = 0;
    reset_scan(st);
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
