// DV frames to pictures. The codes of a block that overflow its fixed bits
// continue in the spare bits of the other blocks of its macroblock, then of
// its segment; each segment is one job and writes only its five macroblocks.
#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/dv_codec.h"
#include "codecs/blockvideo/dv_fixed_inverse.h"
#include "codecs/blockvideo/dv_inverse.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int BLOCK_BITS[6] = {112, 112, 112, 112, 80, 80};
// Longest code: a 16-bit window always holds a whole one.
constexpr int LONGEST_CODE = 16;
// Segment pool: the spare bits of five DIF blocks at most.
constexpr int POOL_BITS = 5 * DV_DIF_BLOCK_BYTES * 8 + LONGEST_CODE;
constexpr int POOL_BYTES = POOL_BITS / 8 + 8;

// A bit string filled most significant bit first.
struct BitPool {
    uint8_t bytes[POOL_BYTES];
    int bits;
    int read;  // bits consumed
};

// Every buffer read here has at least four bytes past its last bit.
uint32_t peek16(const uint8_t *data, int position) {
    return (load_be32(data + (position >> 3)) << (position & 7)) >> 16;
}

uint32_t read_bits(const uint8_t *data, int position, int count) {
    return count ? peek16(data, position) >> (16 - count) : 0;
}

// Pools start zeroed, so bits are ORed in, up to 16 at a time.
void append_bits(BitPool *pool, const uint8_t *data, int position, int count) {
    // Pools never take more than the bits of the DIF blocks they gather.
    count = std::min(count, POOL_BITS - pool->bits);
    while (count > 0) {
        const int n = std::min(count, 16);
        const uint32_t v = read_bits(data, position, n);
        const uint32_t window = (v << (24 - n)) >> (pool->bits & 7);
        uint8_t *out = pool->bytes + (pool->bits >> 3);
        out[0] |= (uint8_t)(window >> 16);
        out[1] |= (uint8_t)(window >> 8);
        out[2] |= (uint8_t)window;
        pool->bits += n;
        position += n;
        count -= n;
    }
}

// 2-4-8 coefficients at the orthonormal scale; 8-8 ones at libdv's integer
// scale, for its fixed-point transform.
union Coefficients {
    float real[64];
    int32_t fixed[64];
};

struct BlockState {
    Coefficients *coefficients;
    const uint8_t *scan;
    const float *steps;          // per scan position, 2-4-8
    const int32_t *fixed_steps;  // per scan position, 8-8
    int position;        // above 63 once finished
    int mode;
    unsigned rows;       // lines of the block that hold AC coefficients
    int partial_count;
    uint32_t partial_bits;
};

// Decodes codes of data[start, end); returns the bit position reached. An
// unfinished block keeps the trailing bits (too few for a code) as partial.
int decode_codes(const DvSharedTables *t, BlockState *b, const uint8_t *data, int start, int end) {
    int pos = start;
    while (b->position < 64) {
        const int remaining = end - pos;
        if (remaining <= 0) break;
        const uint32_t window = peek16(data, pos);
        DvCodeLookup e = t->lookup_first[window >> (LONGEST_CODE - DV_CODE_FIRST_BITS)];
        if (e.length & DV_CODE_SECOND) {
            const int bits = e.length & ~DV_CODE_SECOND;
            e = t->lookup_second[e.level + ((window >> (LONGEST_CODE - DV_CODE_FIRST_BITS - bits)) & ((1u << bits) - 1))];
        }
        if (e.length == 0 || e.length > remaining) {
            if (remaining < LONGEST_CODE) {
                b->partial_count = remaining;
                b->partial_bits = read_bits(data, pos, remaining);
                return end;
            }
            // A pattern that is no code: the block is damaged, its other
            // coefficients stay zero.
            b->position = 127;
            break;
        }
        pos += e.length;
        if (e.run_plus == 0) {
            b->position = 127;
            break;
        }
        b->position += e.run_plus;
        if (b->position > 63) break;
        const int natural = b->scan[b->position];
        if (b->mode)
            b->coefficients->real[natural] = (float)e.level * b->steps[b->position];
        else
            b->coefficients->fixed[natural] = e.level * b->fixed_steps[b->position];
        b->rows |= 1u << (natural >> 3);
    }
    return pos;
}

// Continues an unfinished block from its partial bits and then the pool.
void continue_block(const DvSharedTables *t, BlockState *b, BitPool *pool) {
    BitPool joined;
    std::memset(&joined, 0, sizeof joined);
    const int partial = b->partial_count;
    const uint8_t held[8] = {(uint8_t)(b->partial_bits << (16 - partial) >> 8),
                             (uint8_t)(b->partial_bits << (16 - partial))};
    append_bits(&joined, held, 0, partial);
    append_bits(&joined, pool->bytes, pool->read, pool->bits - pool->read);
    b->partial_count = 0;
    const int reached = decode_codes(t, b, joined.bytes, 0, joined.bits);
    // A damaged block can stop inside its own held bits: the pool then keeps
    // its place rather than moving back before its start.
    pool->read = b->partial_count ? pool->bits : std::clamp(pool->read + reached - partial, pool->read, pool->bits);
}

// 8-8 blocks go through libdv's own fixed-point transform, which most DV in
// circulation was made to be decoded by; only blocks with a coefficient past
// its range (a level times its step above 256, rare in pictures) take ours.
void store_block(const DvSharedTables *t, const BlockState &b, uint8_t *dst, int stride) {
    const Coefficients &c = *b.coefficients;
    if (b.mode) {
        dv_inverse_248_store(dst, stride, c.real, b.rows);
        return;
    }
    if (dv_fixed_inverse_88_store(dst, stride, c.fixed, b.rows)) return;
    float real[64];
    real[0] = (float)c.fixed[0] / 16.0f + 1024.0f;
    for (int i = 1; i < 64; i++) real[i] = c.fixed[i] ? (float)c.fixed[i] / t->fixed_scales[i] : 0.0f;
    dv_inverse_88_store(dst, stride, real, b.rows);
}

int decode_segment(CodecSession *s, void *argument) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    const DvSharedTables *t = st->tables;
    const DvCodecProfile *profile = st->profile;
    const int k = *static_cast<const int32_t *>(argument);
    // A padded copy, so that windows near the frame's end read no further.
    uint8_t segment[5 * DV_DIF_BLOCK_BYTES + 8] = {};
    std::memcpy(segment, st->frame + dv_segment_offset(profile, k), 5 * DV_DIF_BLOCK_BYTES);

    alignas(32) Coefficients coefficients[30];
    std::memset(coefficients, 0, sizeof coefficients);
    BlockState blocks[30];
    bool damaged[5];
    BitPool segment_pool;
    std::memset(&segment_pool, 0, sizeof segment_pool);

    for (int m = 0; m < 5; m++) {
        const uint8_t *dif = segment + m * DV_DIF_BLOCK_BYTES;
        // A block that is not a video block conceals its macroblock.
        damaged[m] = (dif[0] >> 5) != 4;
        const int qno = dif[3] & 15;
        BitPool pool;
        std::memset(&pool, 0, sizeof pool);
        int bit = 32;
        for (int j = 0; j < 6; j++) {
            BlockState &b = blocks[m * 6 + j];
            b = {};
            b.coefficients = &coefficients[m * 6 + j];
            const int end = bit + BLOCK_BITS[j];
            if (damaged[m]) {
                b.position = 127;
                b.coefficients->real[0] = 1024.0f;
                // Flat grey: the 2-4-8 path rounds to nearest, with no offsets.
                b.mode = 1;
                bit = end;
                continue;
            }
            const int dc = (int)read_bits(dif, bit, 9);
            b.mode = (int)read_bits(dif, bit + 9, 1);
            if (b.mode)
                b.coefficients->real[0] = (float)(((dc ^ 256) - 256) * 4 + 1024);
            else
                b.coefficients->fixed[0] = ((dc ^ 256) - 256) * 64;
            const int class_number = (int)read_bits(dif, bit + 10, 2);
            b.scan = b.mode ? dv_scan_248 : dv_scan_88;
            b.steps = t->steps[b.mode][class_number == 3][dv_class_offsets[class_number] + qno];
            b.fixed_steps = t->fixed_steps[class_number == 3][dv_class_offsets[class_number] + qno];
            const int reached = decode_codes(t, &b, dif, bit + 12, end);
            if (b.position > 63) append_bits(&pool, dif, reached, end - reached);
            bit = end;
        }
        if (damaged[m]) continue;
        bool all_finished = true;
        for (int j = 0; j < 6 && pool.read < pool.bits; j++) {
            BlockState &b = blocks[m * 6 + j];
            if (b.position < 64) continue_block(t, &b, &pool);
        }
        for (int j = 0; j < 6; j++) all_finished &= blocks[m * 6 + j].position > 63;
        if (all_finished) append_bits(&segment_pool, pool.bytes, pool.read, pool.bits - pool.read);
    }
    for (int i = 0; i < 30; i++) {
        BlockState &b = blocks[i];
        if (b.position < 64 && segment_pool.read < segment_pool.bits) continue_block(t, &b, &segment_pool);
    }

    Picture *pic = &st->picture;
    const int s0 = pic->line_sizes[0], s1 = pic->line_sizes[1], s2 = pic->line_sizes[2];
    for (int m = 0; m < 5; m++) {
        const uint16_t place = profile->macroblock_places[5 * k + m];
        const int y = place >> 8, x = place & 0xFF;
        BlockState *b = &blocks[m * 6];
        uint8_t *luma = pic->planes[0] + ((ptrdiff_t)y * s0 + x) * 8;
        if (profile->pixel_layout == PixelLayout::Planar420) {
            for (int j = 0; j < 4; j++)
                store_block(t, b[j], luma + ((ptrdiff_t)(j >> 1) * s0 + (j & 1)) * 8, s0);
            store_block(t, b[4], pic->planes[2] + ((ptrdiff_t)(y >> 1) * s2 + (x >> 1)) * 8, s2);
            store_block(t, b[5], pic->planes[1] + ((ptrdiff_t)(y >> 1) * s1 + (x >> 1)) * 8, s1);
        } else if (x <= 87) {
            for (int j = 0; j < 4; j++) store_block(t, b[j], luma + j * 8, s0);
            store_block(t, b[4], pic->planes[2] + ((ptrdiff_t)y * s2 + (x >> 2)) * 8, s2);
            store_block(t, b[5], pic->planes[1] + ((ptrdiff_t)y * s1 + (x >> 2)) * 8, s1);
        } else {
            for (int j = 0; j < 4; j++)
                store_block(t, b[j], luma + ((ptrdiff_t)(j >> 1) * s0 + (j & 1)) * 8, s0);
            for (int j = 4; j < 6; j++) {
                const int plane = j == 4 ? 2 : 1, stride = pic->line_sizes[plane];
                uint8_t scratch[64];
                store_block(t, b[j], scratch, 8);
                uint8_t *origin = pic->planes[plane] + ((ptrdiff_t)y * stride + (x >> 2)) * 8;
                for (int r = 0; r < 8; r++) {
                    std::memcpy(origin + (ptrdiff_t)r * stride, scratch + 8 * r, 4);
                    std::memcpy(origin + (ptrdiff_t)(r + 8) * stride, scratch + 8 * r + 4, 4);
                }
            }
        }
    }
    return 0;
}

}  // namespace

int dv_profile_of_frame(const uint8_t *frame) {
    if (frame[451] & 4) return -1;
    if (!(frame[3] & 0x80)) return 0;
    return (frame[5] & 7) ? 2 : 1;
}

int dv_codec_setup(CodecSession *s) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    st->session = s;
    st->tables = dv_shared_tables();
    if (!st->tables) {
        log_message(s, LogLevel::Error, "no memory for the DV code tables\n");
        return ResultCode::NoMemory;
    }
    if (dsp_kit_init(&st->dsp_kit, s) < 0) return -1;
    if (s->lowres_factor) {
        log_message(s, LogLevel::Error, "DV frames are not decoded at a reduced size (lowres %d)\n", s->lowres_factor);
        return ResultCode::NotSupported;
    }
    s->coded_picture = &st->picture;
    return 0;
}

int dv_codec_close(CodecSession *s) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    if (st->picture.planes[0] && s->release_picture) s->release_picture(s, &st->picture);
    return 0;
}

int dv_decoder_decode_packet(CodecSession *s, Picture *out, int *got_picture, const uint8_t *packet, int size) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    *got_picture = 0;
    if (!packet || size < DV_HEADER_MIN_BYTES) return -1;
    const int row = dv_profile_of_frame(packet);
    if (row < 0) {
        log_message(s, LogLevel::Error, "50 Mbit/s 4:2:2 DV frames are not supported\n");
        return ResultCode::NotSupported;
    }
    const DvCodecProfile *profile = &dv_codec_profiles[row];
    if (size < profile->frame_size) return -1;
    st->profile = profile;
    if (st->picture.planes[0]) s->release_picture(s, &st->picture);
    st->picture.is_reference = 0;
    st->picture.is_key = 1;
    st->picture.picture_type = PictureType::Intra;
    s->pixel_layout = profile->pixel_layout;
    codec_session_set_dimensions(s, profile->width, profile->height);
    if (s->acquire_picture(s, &st->picture) < 0) {
        log_message(s, LogLevel::Error, "no picture buffer for the DV frame\n");
        return -1;
    }
    st->picture.interlaced = 1;
    st->picture.top_field_first = 0;
    st->frame = packet;
    s->run_jobs(s, decode_segment, const_cast<void **>(st->tables->job_arguments), nullptr,
                DV_SEGMENTS_PER_SEQUENCE * profile->sequence_count * profile->channel_count);
    *out = st->picture;
    *got_picture = (int)sizeof(Picture);
    return profile->frame_size;
}

Codec dv_decoder = {
    .name = "dvvideo",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::DvVideo,
    .private_size = sizeof(DvCodecState),
    .init = dv_codec_setup,
    .encode = nullptr,
    .close = dv_codec_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return dv_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
