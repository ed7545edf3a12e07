// The CAVLC macroblock layer: skip runs, macroblock and sub-macroblock
// types, intra modes, reference indices, vector differences, the coded block
// pattern, the quantiser delta and the residual blocks.
#include <cstring>

#include "codec/codec_util.h"
#include "codecs/h264/h264_cavlc_residual.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_macroblock_tables.h"
#include "codecs/h264/h264_motion_prediction.h"
#include "codecs/h264/h264_residual_walk.h"
#include "util/log.h"

namespace {

using T = MacroblockTypeFlag;

// Returns -1 so that a parser can log and give up in one `return fail(...)`. Kept out of line and
// cold so the error text stays out of the hot parsing path.
[[gnu::cold, gnu::noinline]] int fail(H264DecoderState *h, const char *what, int value) {
    log_message(h->s.session, LogLevel::Error, "%s (%d) at macroblock %d %d\n", what, value, h->s.macroblock_x,
                h->s.macroblock_y);
    return -1;
}

// Mode substitutions of intra 4x4 and 8x8 blocks at a missing top or left
// neighbour: -1 the mode needs it, 0 it does not, else the replacement
// (9 left DC, 10 top DC, 11 DC 128).
constexpr int8_t kIntra4x4TopMissing[12] = {-1, 0, 9, -1, -1, -1, -1, -1, 0, 0, -1, 0};
// Consulted after the top table, so the two chain: DC (2) becomes 9 without a top neighbour, and 9
// becomes 11 when the left one is missing too.
constexpr int8_t kIntra4x4LeftMissing[12] = {0, -1, 10, 0, -1, -1, -1, 0, -1, 11, 0, 0};
// The same for 16x16 and chroma modes (0 DC, 1 horizontal, 2 vertical,
// 3 plane, 4 left DC, 5 top DC, 6 DC 128), as the resulting mode.
constexpr int8_t kIntraTopMissing[7] = {4, 1, -1, -1, 4, -1, 6};
// Indexed by the result of the top table: DC (0) turns into 4 without a top neighbour and 4 into 6
// without a left one. Plane (3) is refused by either table.
constexpr int8_t kIntraLeftMissing[7] = {5, -1, 2, -1, 6, 5, 6};

// With two references the index is a single inverted bit: 1 means index 0. Longer lists use an
// Exp-Golomb code, capped at 255 so that a huge one cannot turn negative in the cast and slip past
// the callers' `r >= count` test. A count of 1 has no bits in the stream, so callers must not come
// here for it.
inline int read_reference_index(BitReader *br, int count) {
    if (count == 2) return (int)(bitreader_read1(br) ^ 1);
    uint32_t v = bitreader_read_ue(br);
    return v > 255 ? 255 : (int)v;
}

// Zeroes what the previous macroblock wrote into the coefficient blocks, so
// all of them read zero again without clearing the whole array each time.
inline void clear_written_coefficients(H264DecoderState *h) {
    // Bits 0-3 stand for the 64 coefficients of one luma 8x8 block each, 16 for all of chroma, 32
    // for luma DC only and 64 for chroma DC only. Whoever writes coefficients must set the
    // matching bits, or stale values leak into the next macroblock.
    const unsigned groups = h->coefficient_groups_written;
    if (!groups) return;
    int16_t *c = h->macroblock_coefficients;
    if ((groups & 15) == 15) {
        std::memset(c, 0, 256 * sizeof *c);
    } else {
        for (int i = 0; i < 4; ++i)
            if (groups & (1u << i)) std::memset(c + 64 * i, 0, 64 * sizeof *c);
        // Only the first coefficient of each 4x4 block was written, so 16 stores replace a
        // 512-byte clear.
        if (groups & 32)
            for (int i = 0; i < 16; ++i) c[16 * i] = 0;
    }
    if (groups & 16)
        std::memset(c + 256, 0, 128 * sizeof *c);
    else if (groups & 64)
        for (int i = 16; i < 24; ++i) c[16 * i] = 0;
    h->coefficient_groups_written = 0;
}

// prediction + difference, wrapped to 16 bits as the tables store it.
inline int16_t add_difference(int prediction, int32_t difference) {
    // The sum is taken unsigned because a large difference from the stream could overflow a signed
    // addition, which is undefined. 32767 + 1 wraps to -32768.
    return (int16_t)(uint16_t)((uint32_t)prediction + (uint32_t)difference);
}

}  // namespace

// Keeps only what later macroblocks look at: the right column in entries 0-3 and the first three
// blocks of the bottom row in 4-6. The bottom right corner belongs to both and is stored once, in
// entry 3, which is why fill_caches takes the last top mode from there.
void write_back_h264_intra_modes(H264DecoderState *h) {
    const int xy = h->s.macroblock_x + h->s.macroblock_y * h->s.macroblock_pitch;
    int8_t *m = h->intra4x4_mode_table + 8 * xy;
    const int8_t *c = h->intra4x4_mode_cache;
    m[0] = c[15];
    m[1] = c[23];
    m[2] = c[31];
    m[3] = c[39];
    m[4] = c[36];
    m[5] = c[37];
    m[6] = c[38];
}

namespace {

// The stored counts of macroblock xy, inlined into the CAVLC parser.
inline void store_non_zero_counts(H264DecoderState *h, int xy) {
    // The cache is eight entries wide with luma starting at 12, so 15, 23, 31 and 39 are the right
    // column. The entry numbers chosen here are the ones kLeftBlocks and the top row reads in
    // fill_caches expect; change them together.
    uint8_t *t = h->non_zero_count_table[xy];
    const uint8_t *c = h->non_zero_count_cache;
    t[0] = c[15];
    t[1] = c[23];
    t[2] = c[31];
    t[3] = c[39];
    std::memcpy(t + 4, c + 36, 4);  // the bottom row; byte 7 is Cb's
    // Must follow the copy above, whose fourth byte lands here and repeats t[3]. Of each 2x2
    // chroma plane the right column and the lower left block are kept; the upper left one borders
    // no later macroblock.
    t[7] = c[10];
    t[8] = c[18];
    t[9] = c[17];
    t[10] = c[34];
    t[11] = c[42];
    t[12] = c[41];
    if (h->mbaff_frame || h->field_picture) {
        // Deblocking a pair comes after both were parsed: which luma blocks
        // carry coefficients must outlive the caches.
        int mask = 0;
        // Bit k belongs to block k in decoding order, as fill_caches unpacks it. Counts in blocks
        // 0 and 9 alone give 0x0201, stored as 0x01 in byte 14 and 0x02 in byte 15.
        for (int k = 0; k < 16; ++k)
            if (c[h264_block_cache_position[k]]) mask |= 1 << k;
        t[14] = (uint8_t)mask;
        t[15] = (uint8_t)(mask >> 8);
    }
}

}  // namespace

void write_back_h264_non_zero_counts(H264DecoderState *h) {
    store_non_zero_counts(h, h->s.macroblock_x + h->s.macroblock_y * h->s.macroblock_pitch);
}

// Replaces or refuses the modes of the blocks on the macroblock's top and left edge when that
// neighbour is unavailable; returns 0, or -1 for a mode that cannot do without it. Only the cache
// changes. The parser writes the modes to the table first, so the substitutes 9-11 do not become
// predictions for later macroblocks.
int check_h264_intra4x4_modes(H264DecoderState *h) {
    int8_t *mode = h->intra4x4_mode_cache;
    if (!(h->top_sample_mask & 0x8000)) {
        for (int i = 12; i < 16; ++i) {
            int m = mode[i];
            // The unsigned comparison also sends negative modes to -1 instead of indexing in front
            // of the table.
            int v = (unsigned)m < 12 ? kIntra4x4TopMissing[m] : -1;
            if (v < 0) {
                log_message(h->s.session, LogLevel::Error, "intra 4x4 mode %d needs the top block at %d %d\n", m,
                            h->s.macroblock_x, h->s.macroblock_y);
                return -1;
            }
            if (v) mode[i] = (int8_t)v;
        }
    }
    if (!(h->left_sample_mask & 0x8000)) {
        // Walks the left column: 12, 20, 28, 36. Entry 12 may already hold a substitute from the
        // top pass, which is why the left table covers modes 9-11 as well.
        for (int i = 12; i < 40; i += 8) {
            int m = mode[i];
            int v = (unsigned)m < 12 ? kIntra4x4LeftMissing[m] : -1;
            if (v < 0) {
                log_message(h->s.session, LogLevel::Error, "intra 4x4 mode %d needs the left block at %d %d\n", m,
                            h->s.macroblock_x, h->s.macroblock_y);
                return -1;
            }
            if (v) mode[i] = (int8_t)v;
        }
    }
    return 0;
}

// Serves both 16x16 and chroma prediction. Returns the mode to use, which may differ from the one
// passed in, or -1; callers have to keep the returned value. The range test comes first because
// the mode indexes both tables.
int check_h264_intra_mode(H264DecoderState *h, int mode) {
    if ((unsigned)mode > 6) {
        log_message(h->s.session, LogLevel::Error, "intra mode %d out of range at %d %d\n", mode, h->s.macroblock_x,
                    h->s.macroblock_y);
        return -1;
    }
    if (!(h->top_sample_mask & 0x8000)) {
        mode = kIntraTopMissing[mode];
        if (mode < 0) {
            log_message(h->s.session, LogLevel::Error, "intra mode needs the top block at %d %d\n", h->s.macroblock_x,
                        h->s.macroblock_y);
            return -1;
        }
    }
    if (!(h->left_sample_mask & 0x8000)) {
        mode = kIntraLeftMissing[mode];
        if (mode < 0) {
            log_message(h->s.session, LogLevel::Error, "intra mode needs the left block at %d %d\n",
                        h->s.macroblock_x, h->s.macroblock_y);
            return -1;
        }
    }
    return mode;
}

// Takes 384 bytes: 256 luma samples, then 64 for each chroma plane, all in raster order. They are
// regrouped into the 16-entry 4x4 blocks used for coefficients, with luma blocks in decoding
// order.
void store_h264_pcm_samples(H264DecoderState *h, const uint8_t *p) {
    int16_t *c = h->macroblock_coefficients;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The first term picks the 8x8 block, the other two the 4x4 block inside it. For x =
            // 9, y = 2 this gives b = 4, so sample p[41] goes to c[64 + 8 + 1] = c[73].
            int b = 4 * (2 * (y >> 3) + (x >> 3)) + 2 * ((y >> 2) & 1) + ((x >> 2) & 1);
            c[16 * b + 4 * (y & 3) + (x & 3)] = p[16 * y + x];
        }
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t *q = p + 256 + 64 * plane;
        int16_t *d = c + 256 + 64 * plane;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) d[16 * (2 * (y >> 2) + (x >> 2)) + 4 * (y & 3) + (x & 3)] = q[8 * y + x];
    }
}

namespace {

// Raw samples of an I_PCM macroblock into the coefficient blocks.
int read_pcm_samples(H264DecoderState *h, BitReader *br) {
    // The samples start on a byte boundary, so the alignment has to come before both the length
    // check and the byte pointer. The check covers all 384 bytes because the copy that follows
    // reads them without further tests.
    bitreader_align(br);
    if (bitreader_bits_left(br) < 384 * 8) return fail(h, "I_PCM samples cut short", bitreader_bits_left(br) / 8);
    store_h264_pcm_samples(h, bitreader_byte_pointer(br));
    bitreader_skip(br, 384 * 8);
    return 0;
}

// The residual of the macroblock; 0 or -1. Everything it calls is inlined
// and reads a copy of the reader in a local, which so stays in registers.
[[gnu::flatten]] int decode_residual(H264DecoderState *h, uint32_t mb_type, int cbp, BitReader *reader,
                                     const H264ResidualSite &site) {
    BitReader local = *reader;
    BitReader *br = &local;
    uint8_t *nz = h->non_zero_count_cache;
    // 8x8-transform macroblocks add the 8x8 blocks with coefficients, in bits
    // 12-15, to the pattern entry the caller stored.
    const MpegVideoState &s = h->s;
    // The caller must have stored the pattern before this runs: the 8x8 case below only ORs bits
    // into the entry.
    uint16_t *pattern = &h->coded_block_pattern_table[s.macroblock_x + s.macroblock_y * s.macroblock_pitch];
    const int result = walk_h264_residual(
        h, mb_type, cbp, true,
        [&](H264ResidualKind kind, int n, int16_t *block, const uint8_t *scan, const uint32_t *scale,
            int max_coefficients) {
            // The DC kinds have their own cache positions and pass no scale table. Chroma AC and
            // plain luma blocks leave the switch and share the call at the end.
            switch (kind) {
            case H264ResidualKind::LumaDc:
                return h264_cavlc_residual_block_of<false, false>(br, nz, block, H264_LUMA_DC_BLOCK, scan, nullptr,
                                                                  max_coefficients, site);
            case H264ResidualKind::ChromaDc:
                return h264_cavlc_residual_block_of<true, false>(br, nz, block, H264_CHROMA_DC_BLOCK, scan, nullptr,
                                                                 max_coefficients, site);
            // Chroma blocks follow the 16 luma blocks in the numbering, so chroma block 0 becomes
            // 16.
            case H264ResidualKind::ChromaAc: n += 16; break;
            case H264ResidualKind::Luma8x8: {
                // Four interleaved 4x4 parts; the 8x8 block's count is their sum.
                for (int k = 0; k < 4; ++k)
                    if (h264_cavlc_residual_block_of<false, true>(br, nz, block, n + k, scan + 16 * k, scale, 16,
                                                                  site) < 0)
                        return -1;
                // Only the first of the four entries takes the sum, at most 4 * 16 = 64; the other
                // three keep the counts of their own parts.
                const int p = h264_block_cache_position[n];
                nz[p] = (uint8_t)(nz[p] + nz[p + 1] + nz[p + 8] + nz[p + 9]);
                // n counts 4x4 blocks, so the 8x8 block starting at n = 8 sets bit 14. The
                // deblocking fill reads these bits back with a shift by 12.
                if (nz[p]) *pattern = (uint16_t)(*pattern | 1 << (12 + (n >> 2)));
                return 0;
            }
            default: break;
            }
            return h264_cavlc_residual_block_of<false, true>(br, nz, block, n, scan, scale, max_coefficients, site);
        });
    *reader = local;
    return result;
}

}  // namespace

namespace {
int parse_coded_macroblock(H264DecoderState *h, BitReader *br, int xy, uint32_t mb_type, int partition_count, int cbp);
}  // namespace

// Gives the field flag for a pair that carries none: the left pair's if it lies in the same slice,
// else the upper pair's under the same condition, else 0 for frame coding.
int infer_h264_field_decoding_flag(const H264DecoderState *h) {
    const MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    const int pair_xy = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
    const uint8_t slice = (uint8_t)h->slice_number;
    const uint32_t *types = s.this_picture.macroblock_types;
    // Without the column test, pair_xy - 1 would name the end of the row before, or an entry ahead
    // of the table in the first row.
    if (s.macroblock_x > 0 && h->slice_table[pair_xy - 1] == slice)
        return (types[pair_xy - 1] & T::Interlaced) != 0;
    // Rows 0 and 1 form the first pair and have nothing above. pair_xy - pitch is the lower
    // macroblock of the pair above, which does as well as the upper one because a pair shares its
    // coding.
    if (s.macroblock_y > 1 && h->slice_table[pair_xy - pitch] == slice)
        return (types[pair_xy - pitch] & T::Interlaced) != 0;
    return 0;
}

// Decodes one macroblock at the current position and returns 0, or -1 on a broken stream. Skipped
// and I_PCM macroblocks are finished here; the others go on to parse_coded_macroblock once their
// type is known.
int decode_h264_cavlc_macroblock(H264DecoderState *h) {
    MpegVideoState &s = h->s;
    BitReader *br = &s.bit_reader;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const int slice_type = h->slice_type;

    const bool mbaff = h->mbaff_frame != 0;
    const bool top_of_pair = !(s.macroblock_y & 1);

    // Comes before the skip test, so skipped macroblocks also start with zeroed coefficients.
    clear_written_coefficients(h);

    if (slice_type != PictureType::Intra && slice_type != PictureType::SwitchingIntra) {
        if (s.skipped_run == -1) {
            // No run is longer than the picture.
            uint32_t run = bitreader_read_ue(br);
            uint32_t limit = (uint32_t)(s.macroblock_columns * s.macroblock_rows);
            s.skipped_run = (int32_t)(run < limit ? run : limit);
        }
        // The counter falls on the coded macroblock too, which brings it back to -1 and makes the
        // next call read a new run. A run of 2 goes 2, 1, 0 over two skipped macroblocks, then 0
        // to -1 on the coded one. The test for 0 below therefore sees how many skipped macroblocks
        // are still to come.
        if (s.skipped_run-- > 0) {
            if (mbaff && top_of_pair) {
                // The pair's coding: the coded bottom macroblock's flag comes
                // right after the run; a pair skipped whole takes its
                // neighbours'.
                if (s.skipped_run == 0)
                    h->mb_field_decoding_flag = (int32_t)bitreader_read1(br);
                else
                    h->mb_field_decoding_flag = infer_h264_field_decoding_flag(h);
                h->mbaff_field_macroblock = h->mb_field_decoding_flag;
            }
            // A skipped bottom macroblock passes the block above and keeps the field flag its
            // pair's top macroblock set.
            decode_h264_skipped_macroblock(h);
            return 0;
        }
    }

    if (mbaff) {
        // A bottom macroblock after a skipped top one had its flag read with the run.
        if (top_of_pair) h->mb_field_decoding_flag = (int32_t)bitreader_read1(br);
        h->mbaff_field_macroblock = h->mb_field_decoding_flag;
    } else {
        // Field pictures raise the flag as well, so their macroblocks are marked Interlaced below
        // just like the field macroblocks of an MBAFF frame.
        h->mb_field_decoding_flag = s.picture_structure != 3;
    }
    h->previous_macroblock_skipped = 0;

    uint32_t code = bitreader_read_ue(br);
    uint32_t mb_type;
    int partition_count = 0;
    int cbp = 0;
    if (slice_type == PictureType::Bidirectional && code < 23) {
        mb_type = h264_b_macroblock_types[code].type;
        partition_count = h264_b_macroblock_types[code].count;
    } else if ((slice_type == PictureType::Predicted || slice_type == PictureType::SwitchingPredicted) && code < 5) {
        mb_type = h264_p_macroblock_types[code].type;
        partition_count = h264_p_macroblock_types[code].count;
    } else {
        if (slice_type == PictureType::Bidirectional)
            code -= 23;
        else if (slice_type == PictureType::Predicted || slice_type == PictureType::SwitchingPredicted)
            code -= 5;
        if (code > 25) {
            log_message(s.session, LogLevel::Error, "mb_type %u too large in %c slice at %d %d\n", code,
                        picture_type_letter(slice_type), s.macroblock_x, s.macroblock_y);
            return -1;
        }
        mb_type = h264_i_macroblock_types[code].type;
        h->intra16x16_prediction_mode = h264_i_macroblock_types[code].prediction_mode;
        // An Intra 16x16 type already implies its pattern, so the parser reads none for it later
        // and uses this value.
        cbp = h264_i_macroblock_types[code].coded_block_pattern;
    }
    if (h->mb_field_decoding_flag) mb_type |= T::Interlaced;
    // fill_caches compares this byte with the slice number to decide whether a neighbour may be
    // used. Both sides are cut to 8 bits.
    h->slice_table[xy] = (uint8_t)h->slice_number;
    CodecPicture &pic = s.this_picture;

    if (mb_type & T::IntraPcm) {
        // Set ahead of the read so that the next call clears the samples again.
        h->coefficient_groups_written = 31;  // every block
        if (read_pcm_samples(h, br) < 0) return -1;
        // Only the stored quantiser becomes 0. s.quantiser stays as it was, and the next
        // macroblock's delta is added to that.
        pic.quantiser_table[xy] = 0;
        h->chroma_quantiser[0] = h264_chroma_qp(0, h->active_pps.chroma_qp_index_offset);
        h->chroma_quantiser[1] = h264_chroma_qp(0, h->active_pps.second_chroma_qp_index_offset);
        // Raw samples count as full blocks: neighbours that derive their context from these
        // entries see 16 coefficients in each.
        std::memset(h->non_zero_count_table[xy], 16, 16);
        h->coded_block_pattern = 0x2F;
        h->coded_block_pattern_table[xy] = 0x2F;
        pic.macroblock_types[xy] = mb_type;
        return 0;
    }

    // Field macroblocks of a frame name each field of a reference frame.
    if (!h->mbaff_field_macroblock) return parse_coded_macroblock(h, br, xy, mb_type, partition_count, cbp);
    // The doubling changes how indices are parsed: a count of 1 has no index in the stream, but as
    // 2 it takes one bit per index.
    h->ref_count[0] <<= 1;
    h->ref_count[1] <<= 1;
    const int result = parse_coded_macroblock(h, br, xy, mb_type, partition_count, cbp);
    // The result is held back so that a failed macroblock restores the counts too.
    h->ref_count[0] >>= 1;
    h->ref_count[1] >>= 1;
    return result;
}

namespace {

// Works in stream order: prediction data, block pattern, quantiser delta, residual. mb_type
// gathers flags on the way, such as Transform8x8, so the picture's table receives it only after
// the last one is known. Returns 0 or -1.
int parse_coded_macroblock(H264DecoderState *h, BitReader *shared, int xy, uint32_t mb_type, int partition_count,
                           int cbp) {
    // The prediction part reads a copy of the reader that no call can reach,
    // so the reader stays in registers; a macroblock that fails leaves the
    // shared one where it was, which no one reads after a failure.
    BitReader local = *shared;
    BitReader *br = &local;
    MpegVideoState &s = h->s;
    const int slice_type = h->slice_type;
    CodecPicture &pic = s.this_picture;
    // Has to precede all prediction below, which reads the neighbours' modes, references and
    // vectors from the caches.
    fill_h264_neighbour_caches(h, mb_type, 0);

    // Starts from the picture parameters and is narrowed by the inter branches; it decides whether
    // a transform flag is present after the block pattern.
    bool transform_8x8_allowed = h->active_pps.transform_8x8_mode != 0;
    if (mb_type & T::AnyIntra) {
        if (mb_type & T::Intra4x4) {
            int step = 1;
            if (h->active_pps.transform_8x8_mode && bitreader_read1(br)) {
                mb_type |= T::Transform8x8;
                step = 4;
            }
            int8_t *mode = h->intra4x4_mode_cache;
            for (int n = 0; n < 16; n += step) {
                const int p = h264_block_cache_position[n];
                int left = mode[p - 1], top = mode[p - 8];
                int predicted = left < top ? left : top;
                // An unusable neighbour is -1 in the cache and so wins the minimum; the prediction
                // then falls back to DC (2).
                if (predicted < 0) predicted = 2;
                uint32_t bits = bitreader_peek(br, 4);
                int m;
                if (bits & 8) {
                    m = predicted;
                    bitreader_consume(br, 1);
                } else {
                    int rem = (int)(bits & 7);
                    // The predicted mode has its own one-bit code, so the three-bit remainder
                    // skips it: with a prediction of 2, remainder 1 means mode 1 and remainder 2
                    // means mode 3. The 7 thus reaches mode 8.
                    m = rem + (rem >= predicted);
                    bitreader_consume(br, 4);
                }
                if (step == 4) {
                    // All four entries are filled because the blocks to the right and below take
                    // their left and top modes from them.
                    mode[p] = mode[p + 1] = mode[p + 8] = mode[p + 9] = (int8_t)m;
                } else {
                    mode[p] = (int8_t)m;
                }
            }
            write_back_h264_intra_modes(h);
            if (check_h264_intra4x4_modes(h) < 0) return -1;
        } else {
            int m = check_h264_intra_mode(h, h->intra16x16_prediction_mode);
            if (m < 0) return -1;
            h->intra16x16_prediction_mode = m;
        }
        // Only the four chroma modes of the standard come from the stream.
        uint32_t chroma = bitreader_read_ue(br);
        if (chroma > 3) return fail(h, "intra chroma mode out of range", (int)(chroma > 255 ? 255 : chroma));
        int m = check_h264_intra_mode(h, (int)chroma);
        if (m < 0) return -1;
        h->chroma_prediction_mode = m;
    } else if (partition_count == 4) {
        const bool b_slice = slice_type == PictureType::Bidirectional;
        const H264MacroblockTypeRow *sub_table = b_slice ? h264_b_sub_macroblock_types : h264_p_sub_macroblock_types;
        const uint32_t sub_limit = b_slice ? 12 : 3;
        int sub_count[4];
        bool any_direct = false;
        for (int i = 0; i < 4; ++i) {
            uint32_t sub = bitreader_read_ue(br);
            if (sub > sub_limit)
                return fail(h, b_slice ? "B sub-macroblock type out of range" : "P sub-macroblock type out of range",
                            (int)(sub > 255 ? 255 : sub));
            h->submacroblock_types[i] = sub_table[sub].type;
            sub_count[i] = sub_table[sub].count;
            any_direct |= (sub_table[sub].type & T::Direct) != 0;
        }
        if (any_direct) {
            h264_predict_direct_motion(h, &mb_type);
            // Marks the first blocks of the two right quadrants as not yet decoded. The lower 8x4
            // half of quadrant 0 starts at 20, and its top right entry is 20 - 8 + 2 = 14; for
            // quadrant 2 it is 36 - 8 + 2 = 30.
            h->reference_cache[0][14] = h->reference_cache[0][30] = -2;
            h->reference_cache[1][14] = h->reference_cache[1][30] = -2;
        }
        for (int i = 0; i < 4; ++i) {
            uint32_t sub = h->submacroblock_types[i];
            // An 8x8 transform must not cross a motion boundary: each quadrant has to be unsplit,
            // and a direct one counts as unsplit only with 8x8 inference.
            if (!(sub & T::Partition16x16) || ((sub & T::Direct) && !h->active_sps.direct_8x8_inference_flag))
                transform_8x8_allowed = false;
        }
        int refs[2][4];
        for (int list = 0; list < h->list_count; ++list) {
            const int count = (mb_type & T::ReferenceZero) ? 1 : h->ref_count[list];
            for (int i = 0; i < 4; ++i) {
                uint32_t sub = h->submacroblock_types[i];
                // Leaves refs unset for this quadrant; the vector loop below skips direct
                // quadrants before it would read the entry.
                if (sub & T::Direct) continue;
                if (!h264_uses_list(sub, 0, list)) {
                    refs[list][i] = -1;
                    continue;
                }
                int r = count == 1 ? 0 : read_reference_index(br, count);
                if (r >= count) return fail(h, "reference index overflow", r);
                refs[list][i] = r;
            }
        }
        for (int list = 0; list < h->list_count; ++list) {
            int8_t *ref = h->reference_cache[list];
            int16_t(*mv)[2] = h->motion_vector_cache[list];
            for (int i = 0; i < 4; ++i) {
                const uint32_t sub = h->submacroblock_types[i];
                const int p = h264_block_cache_position[4 * i];
                if (sub & T::Direct) {
                    // Takes back the -2 mark in a direct right quadrant once the loop reaches it,
                    // using the neighbouring entry the mark did not touch. In the left quadrants
                    // no mark was set.
                    ref[p] = ref[p + 1];
                    continue;
                }
                const int8_t r = (int8_t)refs[list][i];
                ref[p] = ref[p + 1] = ref[p + 8] = ref[p + 9] = r;
                if (r < 0) {
                    h264_fill_vector(mv, p, 2, 2, 0, 0);
                    continue;
                }
                // Sub-macroblock types reuse the macroblock flags one size down: 16x16 is an
                // unsplit 8x8, 16x8 two 8x4 halves, 8x16 two 4x8 halves. w is both the width in
                // blocks and the step between part numbers, so in quadrant 1 the 8x4 halves start
                // at blocks 4 and 6, the 4x8 halves at 4 and 5.
                const int w = (sub & (T::Partition16x16 | T::Partition16x8)) ? 2 : 1;
                for (int j = 0; j < sub_count[i]; ++j) {
                    const int q = h264_block_cache_position[4 * i + w * j];
                    int mx, my;
                    h264_predict_motion(h, q, w, list, r, &mx, &my);
                    const int16_t vx = add_difference(mx, bitreader_read_se(br));
                    const int16_t vy = add_difference(my, bitreader_read_se(br));
                    // Stored before the next part is predicted, because that part may use this
                    // vector as its neighbour.
                    if (sub & T::Partition16x16)
                        h264_fill_vector(mv, q, 2, 2, vx, vy);
                    else if (sub & T::Partition16x8)
                        h264_fill_vector(mv, q, 2, 1, vx, vy);
                    else if (sub & T::Partition8x16)
                        h264_fill_vector(mv, q, 1, 2, vx, vy);
                    else
                        h264_fill_vector(mv, q, 1, 1, vx, vy);
                }
            }
        }
    } else if (mb_type & T::Direct) {
        h264_predict_direct_motion(h, &mb_type);
        transform_8x8_allowed = transform_8x8_allowed && h->active_sps.direct_8x8_inference_flag;
    } else {
        // 16x16, 16x8, 8x16: the partitions' rectangles in the caches.
        int part_pos[2], part_w, part_h;
        if (mb_type & T::Partition16x16) {
            // Cache positions: 12 is the top left block, 28 lies two rows below it and 14 two
            // columns to its right.
            part_pos[0] = part_pos[1] = 12;
            part_w = part_h = 4;
        } else if (mb_type & T::Partition16x8) {
            part_pos[0] = 12;
            part_pos[1] = 28;
            part_w = 4;
            part_h = 2;
        } else {
            part_pos[0] = 12;
            part_pos[1] = 14;
            part_w = 2;
            part_h = 4;
        }
        int refs[2][2];
        for (int list = 0; list < h->list_count; ++list) {
            const int count = h->ref_count[list];
            for (int part = 0; part < partition_count; ++part) {
                int r = -1;
                if (h264_uses_list(mb_type, part, list)) {
                    r = count == 1 ? 0 : read_reference_index(br, count);
                    if (r >= count) return fail(h, "reference index overflow", r);
                }
                refs[list][part] = r;
                // References of both partitions and both lists come before any vector in the
                // stream. An unused list is filled with -1, so neighbouring predictions see it as
                // not referenced.
                h264_fill_reference(h->reference_cache[list], part_pos[part], part_w, part_h, (int8_t)r);
            }
        }
        for (int list = 0; list < h->list_count; ++list) {
            for (int part = 0; part < partition_count; ++part) {
                // The zeros stay for a list the partition does not use, so the fill below clears
                // its old vectors.
                int mx = 0, my = 0;
                if (refs[list][part] >= 0) {
                    if (partition_count == 1)
                        h264_predict_motion(h, 12, 4, list, refs[list][part], &mx, &my);
                    else if (mb_type & T::Partition16x8)
                        h264_predict_16x8_motion(h, part, list, refs[list][part], &mx, &my);
                    else
                        h264_predict_8x16_motion(h, part, list, refs[list][part], &mx, &my);
                    mx = add_difference(mx, bitreader_read_se(br));
                    my = add_difference(my, bitreader_read_se(br));
                }
                h264_fill_vector(h->motion_vector_cache[list], part_pos[part], part_w, part_h, mx, my);
            }
        }
    }
    if (!(mb_type & T::AnyIntra)) write_back_h264_motion(h, mb_type);

    if (!(mb_type & T::Intra16x16)) {
        uint32_t code_cbp = bitreader_read_ue(br);
        if (code_cbp > 47) return fail(h, "coded block pattern too large", (int)(code_cbp > 255 ? 255 : code_cbp));
        cbp = (mb_type & T::Intra4x4) ? h264_intra_coded_block_patterns[code_cbp]
                                      : h264_inter_coded_block_patterns[code_cbp];
        // The bit is read last in the chain on purpose: it exists in the stream only if all the
        // other conditions hold. Intra 4x4 macroblocks read theirs before the modes.
        if (transform_8x8_allowed && (cbp & 15) && !(mb_type & T::AnyIntra) && bitreader_read1(br))
            mb_type |= T::Transform8x8;
    }
    h->coded_block_pattern = cbp;
    h->coded_block_pattern_table[xy] = (uint16_t)cbp;
    pic.macroblock_types[xy] = mb_type;

    uint8_t *nz = h->non_zero_count_cache;
    if (cbp || (mb_type & T::Intra16x16)) {
        const int32_t delta = bitreader_read_se(br);
        if (delta < -26 || delta > 25)
            return fail(h, "quantiser delta out of range", delta < -255 ? -255 : delta > 255 ? 255 : delta);
        // The unsigned test catches negative values too; a quantiser outside 0-51 is replaced by
        // 26 before the delta is applied.
        const int predicted = (unsigned)s.quantiser > 51 ? 26 : s.quantiser;
        // Wraps around the 52 levels, with 52 added to keep the sum positive: 50 + 5 gives 107 %
        // 52 = 3, and 3 - 10 gives 45.
        const int qp = (predicted + delta + 52) % 52;
        s.quantiser = qp;
        h->last_quantiser_delta = delta;
        h->chroma_quantiser[0] = h264_chroma_qp(qp, h->active_pps.chroma_qp_index_offset);
        h->chroma_quantiser[1] = h264_chroma_qp(qp, h->active_pps.second_chroma_qp_index_offset);
        *shared = local;
        // Intra and inter residuals can come from readers of their own. Without one the residual
        // continues in the shared reader, which therefore had to be brought up to date first.
        BitReader *residual = (mb_type & T::AnyIntra) ? h->intra_residual_reader : h->inter_residual_reader;
        if (!residual) residual = shared;
        const H264ResidualSite site{s.session, s.macroblock_x, s.macroblock_y};
        // Intra 16x16 and chroma DC levels go to the first coefficient of
        // every luma or chroma block.
        unsigned groups = cbp & 15;
        // Any luma bit in an Intra 16x16 pattern counts as all four 8x8 blocks; with none, only
        // the DC levels are written.
        if (mb_type & T::Intra16x16) groups = groups ? 15 : 32;
        if (cbp & 0x20)
            groups |= 16;
        else if (cbp & 0x10)
            groups |= 64;
        // Stored before decoding, so a residual that fails halfway is still cleared by the next
        // call.
        h->coefficient_groups_written = (uint8_t)groups;
        if (decode_residual(h, mb_type, cbp, residual, site) < 0) return -1;
    } else {
        *shared = local;
        // With no residual the cache still holds neighbouring and older counts; its own blocks
        // must read 0 before they are stored below.
        h264_clear_luma_counts(nz);
        h264_clear_chroma_counts(nz);
        h->last_quantiser_delta = 0;
    }

    // Stored even without a delta, when the macroblock takes over the running quantiser.
    pic.quantiser_table[xy] = (int8_t)s.quantiser;
    store_non_zero_counts(h, xy);
    return 0;
}

}  // namespace
