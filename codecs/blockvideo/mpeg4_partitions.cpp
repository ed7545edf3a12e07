// Data-partitioned MPEG-4 Part 2 video packets: the first partitions (DC
// data of I-VOPs, motion data of P/S-VOPs, then the patterns, quantiser
// changes and intra DCs) read for the whole packet, and the texture walk
// that follows.
#include <cstdint>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Decodes data-partitioned packets in two stages. mpeg4_decode_partitions walks the packet twice,
// gathering modes and vectors first, then patterns and the remaining side data, and leaves the
// results in the tables of this_picture, in dc_values and in partition_coded_patterns. It then
// puts the macroblock position back to the packet's start. mpeg4_decode_partitioned_macroblock is
// called afterwards for each macroblock, rebuilds its state from those tables and decodes the
// coefficients. The reader is not rewound between the walks, so they must run in this order.
constexpr uint32_t DC_MARKER = 0x6B001;      // 19 bits, after the DC partition of I-VOPs
constexpr uint32_t MOTION_MARKER = 0x1F001;  // 17 bits, after the motion partition of P/S-VOPs

inline int mb_index(const MpegVideoState *s) { return s->macroblock_x + s->macroblock_y * s->macroblock_pitch; }

// Positions the block tables at the packet's first macroblock.
void walk_start(MpegVideoState *s, int x, int y) {
    s->macroblock_x = x;
    s->macroblock_y = y;
    mpeg_video_start_row(s);
    // There are x steps and not x + 1, because the reading loops advance once more before they use
    // a macroblock. For x = 3, three steps happen here and the fourth in the loop.
    for (int i = 0; i < x; ++i) mpeg_video_advance_macroblock(s);
}

// The step to the next macroblock; false past the picture.
bool walk_next(MpegVideoState *s) {
    // Block positions within a row are moved by mpeg_video_advance_macroblock, not here. After the
    // last macroblock the position is column 0 of row macroblock_rows, which read_first_partition
    // checks for itself.
    if (++s->macroblock_x >= s->macroblock_columns) {
        s->macroblock_x = 0;
        if (++s->macroblock_y >= s->macroblock_rows) return false;
        mpeg_video_start_row(s);
    }
    return true;
}

// Needs the block positions of the current macroblock. Each difference is predicted at once, in
// block order, because later blocks can depend on earlier DCs.
int read_intra_dcs(MpegVideoState *s) {
    for (int n = 0; n < 6; ++n) {
        int diff = mpeg4_read_dc_differential(&s->bit_reader, n);
        if (diff == INT32_MIN) return -1;
        int dir;
        mpeg4_predict_dc(s, n, diff, &dir);
    }
    return 0;
}

// First partition; the macroblock count of the packet or negative.
int read_first_partition(MpegVideoState *s, bool intra_picture) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    bool gmc_picture = s->picture_type == PictureType::Sprite && s->sprite_enable == 2;
    int count = 0;
    for (;;) {
        // The marker is tested before the bounds, so a packet that ends with the picture's last
        // macroblock stops normally.
        if (intra_picture ? bitreader_peek(br, 19) == DC_MARKER : bitreader_peek(br, 17) == MOTION_MARKER) break;
        // Without this check, damaged data with no marker would run past the picture's tables.
        if (bitreader_overread(br) || s->macroblock_y >= s->macroblock_rows) return -1;
        bool not_coded = !intra_picture && bitreader_read1(br);
        int mcbpc = 0;
        if (!not_coded) {
            const VlcTable &vlc = intra_picture ? t.intra_mcbpc : t.inter_mcbpc;
            mcbpc = bitreader_read_vlc<2>(br, vlc.entries, H263_MCBPC_VLC_BITS);
            if (mcbpc < 0) return -1;
            if (mcbpc == H263_MCBPC_STUFFING) continue;  // takes no macroblock
        }
        // The step waits until stuffing is ruled out; otherwise a stuffing code would move the
        // block positions without a macroblock.
        mpeg_video_advance_macroblock(s);
        // From the macroblock right below the packet's first one, the row above belongs to the
        // packet. For a start at (5, 2) the flag drops at (5, 3).
        if (s->macroblock_x == s->slice_start_x && s->macroblock_y == s->slice_start_y + 1) s->top_row_of_slice = 0;
        int mb_xy = mb_index(s);
        uint32_t *type = &s->this_picture.macroblock_types[mb_xy];
        uint8_t *pattern = &s->partition_coded_patterns[mb_xy];
        if (not_coded) {
            *pattern = Mpeg4PartitionFlag::NotCoded;
            // Only provisional in P- and S-pictures: their quantiser changes come in the second
            // partition, which writes this entry again.
            s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
            mpeg4_clear_intra_prediction(s);
            if (gmc_picture) {
                mpeg4_store_vector(s, mpeg4_global_motion_vector(s, 0), mpeg4_global_motion_vector(s, 1));
                *type = MacroblockType::GlobalMotion | MacroblockType::Size16x16 | MacroblockType::Forward;
            } else {
                mpeg4_store_vector(s, 0, 0);
                *type = MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward;
            }
        } else {
            int mode = mcbpc >> 2;
            *pattern = (uint8_t)(mcbpc & 3);
            bool intra = mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ;
            // The intra table is used for I-pictures, and any mode other than the two intra ones
            // counts as damage.
            if (intra_picture && !intra) return -1;
            if (mode > H263MacroblockMode::IntraQ) return -1;
            bool quant = mode == H263MacroblockMode::IntraQ || mode == H263MacroblockMode::InterQ;
            if (intra) {
                *type = MacroblockType::Intra4x4 | (quant ? MacroblockType::Quantiser : 0u);
                if (!intra_picture) mpeg4_store_vector(s, 0, 0);
                // I-pictures carry the quantiser change and the DCs in this partition. For the
                // other pictures, read_second_partition reads both.
                if (intra_picture) {
                    if (quant)
                        mpeg_video_set_qscale(s, s->quantiser + mpeg4_dquant_table[bitreader_read(br, 2)]);
                    s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
                    // The texture walk repeats this test with the stored quantiser to choose its
                    // DC mode, so both places must reach the same answer.
                    if (mpeg4_dc_vlc_used(s, s->quantiser) && read_intra_dcs(s) < 0) return -1;
                }
            } else {
                mpeg4_clear_intra_prediction(s);
                // The flag tells the second partition that a quantiser change is waiting to be
                // read for this macroblock.
                uint32_t flags = quant ? MacroblockType::Quantiser : 0u;
                // The order of the conditions matters: the bit is read only when the picture uses
                // global motion and the mode is not four vectors.
                if (gmc_picture && mode != H263MacroblockMode::Inter4V && bitreader_read1(br)) {
                    mpeg4_store_vector(s, mpeg4_global_motion_vector(s, 0), mpeg4_global_motion_vector(s, 1));
                    *type = flags | MacroblockType::GlobalMotion | MacroblockType::Size16x16 | MacroblockType::Forward;
                } else {
                    int blocks = mode == H263MacroblockMode::Inter4V ? 4 : 1;
                    for (int k = 0; k < blocks; ++k) {
                        int px, py;
                        int16_t *entry = h263_predict_motion(s, k, 0, &px, &py);
                        int x = h263_decode_motion(s, px, s->forward_f_code);
                        if (x == INT32_MIN) return -1;
                        int y = h263_decode_motion(s, py, s->forward_f_code);
                        if (y == INT32_MIN) return -1;
                        // A single vector fills all four entries. With four vectors, each entry is
                        // written before the next block is predicted.
                        if (blocks == 1) {
                            mpeg4_store_vector(s, x, y);
                        } else {
                            entry[0] = (int16_t)x;
                            entry[1] = (int16_t)y;
                        }
                    }
                    *type = flags | MacroblockType::Forward |
                            (blocks == 4 ? MacroblockType::Size8x8 : MacroblockType::Size16x16);
                }
            }
        }
        ++count;
        walk_next(s);
    }
    // The loop only peeked at the marker; it is consumed here so that the second partition starts
    // right after it.
    bitreader_consume(br, intra_picture ? 19 : 17);
    return count;
}

int read_second_partition(MpegVideoState *s, bool intra_picture, int count) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    for (int i = 0; i < count; ++i) {
        mpeg_video_advance_macroblock(s);
        int mb_xy = mb_index(s);
        uint8_t *pattern = &s->partition_coded_patterns[mb_xy];
        uint32_t type = s->this_picture.macroblock_types[mb_xy];
        // A macroblock that is not coded has no bits in this partition and just takes the running
        // quantiser.
        if (*pattern & Mpeg4PartitionFlag::NotCoded) {
            s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
        } else {
            bool intra = type & MacroblockType::Intra4x4;
            if (intra && bitreader_read1(br)) *pattern |= Mpeg4PartitionFlag::AcPrediction;
            // The pattern goes above the two chroma bits kept from the first partition. For an
            // inter macroblock, cbpy 12 becomes 3, and with chroma 1 the pattern is 13: blocks 2,
            // 3 and 5.
            int cbpy = bitreader_read_vlc<2>(br, t.cbpy.entries, H263_CBPY_VLC_BITS);
            if (cbpy < 0 || bitreader_overread(br)) return -1;
            *pattern |= (uint8_t)((intra ? cbpy : cbpy ^ 15) << 2);
            if (!intra_picture) {
                if (type & MacroblockType::Quantiser)
                    mpeg_video_set_qscale(s, s->quantiser + mpeg4_dquant_table[bitreader_read(br, 2)]);
                // Stored after the change, because the texture walk takes the quantiser from this
                // table and not from the stream.
                s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
                if (intra && mpeg4_dc_vlc_used(s, s->quantiser) && read_intra_dcs(s) < 0) return -1;
            }
        }
        walk_next(s);
    }
    return 0;
}

}  // namespace

int mpeg4_decode_partitions(MpegVideoState *s) {
    if (mpeg4_tables_init() < 0 || !s->partition_coded_patterns) return -1;
    if (s->picture_type == PictureType::Bidirectional) return -1;  // B-VOPs are never partitioned
    bool intra_picture = s->picture_type == PictureType::Intra;
    int start_x = s->macroblock_x, start_y = s->macroblock_y;
    int start_quantiser = s->quantiser;
    // Macroblocks the packet does not reach keep the "missing" mark.
    std::memset(s->partition_coded_patterns, Mpeg4PartitionFlag::Missing,
                (size_t)s->macroblock_pitch * (s->macroblock_rows + 1));
    walk_start(s, start_x, start_y);
    s->top_row_of_slice = 1;
    int count = read_first_partition(s, intra_picture);
    // The first walk may have cleared the flag, so it is set again for the walks that restart at
    // the packet's first macroblock.
    s->top_row_of_slice = 1;
    if (count < 0) {
        s->macroblock_x = start_x;
        s->macroblock_y = start_y;
        return -1;
    }
    // This is the first macroblock after the packet, which the texture walk compares against to
    // report the slice end.
    s->partition_end_x = s->macroblock_x;
    s->partition_end_y = s->macroblock_y;
    // In I-pictures the first walk has moved the quantiser, so it goes back to its value at the
    // packet's start.
    mpeg_video_set_qscale(s, start_quantiser);
    walk_start(s, start_x, start_y);
    int r = read_second_partition(s, intra_picture, count);
    // The reversible codes follow the second partition, so they can be read only once that has
    // been parsed without error.
    if (r == 0 && s->reversible_vlc) r = mpeg4_rvlc_read_texture(s, count, start_x, start_y);
    s->macroblock_x = start_x;
    s->macroblock_y = start_y;
    mpeg_video_set_qscale(s, start_quantiser);
    return r;
}

int mpeg4_decode_partitioned_macroblock(MpegVideoState *s, int16_t *blocks) {
    int mb_xy = mb_index(s);
    uint8_t pattern = s->partition_coded_patterns[mb_xy];
    // This must come before the flag tests, since 0xFF also has the NotCoded and AcPrediction bits
    // set.
    if (pattern == Mpeg4PartitionFlag::Missing) return H263_MACROBLOCK_ERROR;
    uint32_t type = s->this_picture.macroblock_types[mb_xy];
    // Each macroblock loads its own final quantiser, so the walk does not depend on the running
    // value.
    mpeg_video_set_qscale(s, s->this_picture.quantiser_table[mb_xy]);
    int cbp = pattern & 63;
    if (pattern & Mpeg4PartitionFlag::NotCoded) {
        cbp = 0;
        if (type & MacroblockType::GlobalMotion)
            s->global_motion_macroblock = 1;
        else
            s->macroblock_skipped = 1;
    }
    int result = 0;
    const Mpeg4RvlcMacroblock *rvlc = s->reversible_vlc ? mpeg4_rvlc_macroblock(s) : nullptr;
    if (s->reversible_vlc && mpeg4_rvlc_damaged(rvlc)) {
        // Lost texture: the prediction alone, concealed at the picture's end.
        cbp = 0;
        error_resilience_note_slice(s, s->macroblock_x, s->macroblock_y, s->macroblock_x, s->macroblock_y,
                                    ErrorStatus::Damaged);
    }
    if (type & MacroblockType::Intra4x4) {
        s->macroblock_is_intra = 1;
        s->ac_prediction = (pattern & Mpeg4PartitionFlag::AcPrediction) ? 1 : 0;
        // In Partition mode the DC is already in dc_values. In the other mode it is still in the
        // texture, as the first coefficient.
        int dc_mode = mpeg4_dc_vlc_used(s, s->quantiser) ? Mpeg4DcMode::Partition : Mpeg4DcMode::AsAc;
        std::memset(blocks, 0, 6 * 64 * sizeof(int16_t));
        for (int n = 0; n < 6 && result >= 0; ++n) {
            // Without reversible codes, a null pointer is passed and the block reads its levels
            // from the bit reader.
            Mpeg4ReadBlock read = rvlc ? mpeg4_rvlc_block(rvlc, n) : Mpeg4ReadBlock{};
            result = mpeg4_decode_intra_block(s, &s->bit_reader, blocks + 64 * n, n, cbp & (32 >> n), dc_mode,
                                              rvlc ? &read : nullptr);
        }
    } else {
        if (type & MacroblockType::GlobalMotion) s->global_motion_macroblock = 1;
        const int16_t(*mv)[2] = s->this_picture.motion_vectors[0];
        if (type & MacroblockType::Size8x8) {
            s->vector_layout = VectorLayout::FourBlocks;
            for (int k = 0; k < 4; ++k) {
                s->vectors[0][k][0] = mv[s->block_positions[k]][0];
                s->vectors[0][k][1] = mv[s->block_positions[k]][1];
            }
        } else {
            // One entry is enough, because mpeg4_store_vector wrote the same vector to all four,
            // global motion included.
            s->vectors[0][0][0] = mv[s->block_positions[0]][0];
            s->vectors[0][0][1] = mv[s->block_positions[0]][1];
        }
        for (int n = 0; n < 6 && result >= 0; ++n) {
            if (cbp & (32 >> n)) {
                std::memset(blocks + 64 * n, 0, 64 * sizeof(int16_t));
                Mpeg4ReadBlock read = rvlc ? mpeg4_rvlc_block(rvlc, n) : Mpeg4ReadBlock{};
                result = mpeg4_decode_inter_block(s, &s->bit_reader, blocks + 64 * n, n, rvlc ? &read : nullptr);
            } else {
                s->last_coded_position[n] = -1;
            }
        }
    }
    if (result < 0) return H263_MACROBLOCK_ERROR;
    // cbp was set to 0 for damaged texture, so such a macroblock is not marked as having coded
    // blocks.
    if (cbp) s->this_picture.macroblock_types[mb_xy] = type | MacroblockType::BlockPattern;
    // The end is found by position and not by looking for a marker. With 22 columns, (21, 4) is
    // followed by (0, 5), the same form that walk_next leaves in partition_end_x and
    // partition_end_y.
    int next_x = s->macroblock_x + 1, next_y = s->macroblock_y;
    if (next_x >= s->macroblock_columns) next_x = 0, ++next_y;
    return next_x == s->partition_end_x && next_y == s->partition_end_y ? H263_SLICE_END : 0;
}
