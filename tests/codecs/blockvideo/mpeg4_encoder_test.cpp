// MPEG-4 Part 2 writers: short sequences of pictures whose macroblocks take
// random modes, vectors, quantiser changes and levels are written with the
// encoder's header, packet and macroblock writers and reconstructed as the
// encoder does; our decoder must give exactly that reconstruction, and
// xvidcore's decoder the same pictures within 45 dB, for a table of
// layer options (B-pictures with direct mode, four vectors, quarter
// samples, interlaced field vectors and field DCT, alternate scan, global
// motion, MPEG matrices, video packets, data partitioning).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg4_encoder_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "dsp/dsp_tables.h"
#include "util/memory.h"

void codec_layer_register_all();

namespace {

// One row of the test table: the picture size, the coding tools switched on and the order of
// pictures. RandomEncoder::open() turns it into encoder settings, and the test uses the same
// fields to decide which checks apply.
struct LayerCase {
    const char *name;
    int width, height;
    uint32_t flags;     // CodecFlag
    bool b_pictures;    // coding order I0 P2 B1 P4 B3, else I0 P1 P2 P3
    int packet_every;   // macroblocks per video packet, 0 = one packet
    bool custom_matrix; // MPEG quantisation with a matrix of our own
    // Field-predicted B macroblocks and the field form of direct mode, which
    // the encoder leaves out for xvidcore (its decoder reads the first with
    // forward field references and one vector a direction, and predicts the
    // second by 8x8 blocks from the co-located field vectors); xvidcore's
    // decode is compared unless the case has them or data partitioning,
    // which xvidcore does not decode.
    bool b_field_modes = false;
    // Two pictures a second and a second intra picture: times that cross
    // seconds, with groups of VOPs before the intra pictures.
    bool two_seconds = false;
};

// Rows may stop early, and the fields left out keep their default of false. The names become test
// names, so they must be unique and hold only letters, digits and underscores.
const LayerCase layer_cases[] = {
    {"plain", 80, 64, 0, false, 0, false},
    {"odd_size_packets", 72, 40, 0, false, 4, false},
    {"b_pictures", 80, 64, 0, true, 0, false},
    {"four_vectors_qpel_b", 80, 48, CodecFlag::FourMotionVectors | CodecFlag::QuarterPel, true, 0, false},
    {"interlaced_b", 80, 64, CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion, true, 0, false},
    {"interlaced_alternate_scan", 64, 64,
     CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion | CodecFlag::AlternateScan, true, 5, false},
    {"interlaced_b_field_modes", 80, 64, CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion, true, 3, false, true},
    {"global_motion", 80, 64, CodecFlag::GlobalMotion, false, 0, false},
    {"global_motion_b_packets", 80, 64, CodecFlag::GlobalMotion | CodecFlag::QuarterPel, true, 6, false},
    {"mpeg_matrices", 80, 64, 0, true, 0, true},
    {"partitioned", 80, 64, CodecFlag::DataPartitioning, false, 0, false},
    {"partitioned_packets_b", 72, 56, CodecFlag::DataPartitioning, true, 3, false},
    {"global_header_b_qpel", 80, 64, CodecFlag::GlobalHeader | CodecFlag::QuarterPel, true, 0, false},
    {"groups_across_seconds_b", 64, 48, 0, true, 0, false, false, true},
};

// The writer-side encoder of the test: random macroblocks, written and
// reconstructed picture by picture.
class RandomEncoder {
public:
    // The seed fixes the random draws, so a failing case and seed can be repeated. The sequence of
    // std::uniform_int_distribution differs between standard libraries, so the pictures may differ
    // between them too.
    RandomEncoder(const LayerCase &c, uint32_t seed) : c_(c), f_(c.width, c.height), rng_(seed) {}

    // The body runs before the members are destroyed, so the session in f_ still exists while its
    // extra data is freed.
    ~RandomEncoder() {
        if (f_.session) memory_free_and_clear(&f_.session->extra_data);
    }

    CodecSession *session() const { return f_.session; }
    MpegVideoState *state() const { return f_.s; }

    // Puts the settings in place before mpeg_video_allocate() and mpeg4_encoder_init() run, then
    // fills in the custom matrices. It must succeed before code() is called.
    bool open() {
        MpegVideoState *s = f_.s;
        CodecSession *session = f_.session;
        session->time_base = {1, c_.two_seconds ? 2 : 25};
        session->flags = c_.flags;
        s->encoding = 1;
        s->codec_id = CodecIdentifier::Mpeg4Part2;
        s->mpeg4_prediction = 1;
        s->unrestricted_vectors = 1;
        s->flags = c_.flags | CodecFlag::BitExact;
        s->quarter_sample_vectors = (c_.flags & CodecFlag::QuarterPel) ? 1 : 0;
        // Holds the flag bit itself and not 1, so it may only be tested for being non-zero.
        s->partitions_allowed = (int)(c_.flags & CodecFlag::DataPartitioning);
        s->alternate_scan = (c_.flags & CodecFlag::AlternateScan) ? 1 : 0;
        s->b_frame_limit = c_.b_pictures ? 1 : 0;
        s->picture_structure = 3;
        s->progressive_frame = 1;
        if (c_.custom_matrix) {
            s->mpeg_quantiser = 1;
            // Both matrices rise to the right and downwards, so swapped rows and columns or a
            // wrong scan show up in the pictures. Intra runs from 8 to 43 and inter from 16 to 30;
            // position 9 (row 1, column 1) gets 13 and 18.
            for (int i = 0; i < 64; ++i) {
                intra_matrix_[i] = (uint16_t)(8 + (i % 8) * 3 + (i / 8) * 2);
                inter_matrix_[i] = (uint16_t)(16 + (i % 8) + (i / 8));
            }
            // The session gets pointers into this object, so the arrays must live as long as the
            // session reads them.
            session->intra_matrix = intra_matrix_;
            session->inter_matrix = inter_matrix_;
        }
        if (mpeg_video_allocate(s) < 0) return false;
        mpeg4_encoder_init(s);
        if (s->mpeg_quantiser) {
            // The working matrices are indexed by permuted coefficient position, the same order in
            // which fill_block() places levels. Chroma shares the luma values.
            const uint8_t *perm = s->dsp_kit.coefficient_permutation;
            for (int i = 0; i < 64; ++i) {
                s->intra_quant_matrix[perm[i]] = s->chroma_intra_quant_matrix[perm[i]] = intra_matrix_[i];
                s->inter_quant_matrix[perm[i]] = s->chroma_inter_quant_matrix[perm[i]] = inter_matrix_[i];
            }
        }
        return true;
    }

    // Codes the picture of display number `number`; false on a set-up failure.
    bool code(int type, int number) {
        // Pictures must come in coding order, with a B-picture after both of its references,
        // because its distances are worked out from the reference times left by the calls before
        // it.
        MpegVideoState *s = f_.s;
        s->picture_type = type;
        // Times as the coding pass keeps them (pts * numerator, 25 units a second).
        const int64_t time = number;
        s->picture_time = time;
        if (type != PictureType::Bidirectional) {
            const int rate = c_.two_seconds ? 2 : 25;
            // Whole seconds of the earlier reference and of this picture. At 2 units a second,
            // picture 5 after picture 2 gives 1 and 2. The old reference_time is needed here and
            // for the distance, so it is replaced last.
            s->previous_time_base_count = (int32_t)(s->reference_time / rate);
            s->time_base_count = (int32_t)(time / rate);
            // The first picture has time 0 and no earlier reference, so the distance falls back to
            // 1 and not 0.
            s->reference_distance = (uint16_t)(time - s->reference_time > 0 ? time - s->reference_time : 1);
            s->reference_time = time;
        } else {
            // Recovers the time of the earlier reference from the later one. For B1 between 0 and
            // 2, previous is 0, backward_distance is 1 and the field distances are 4 and 2.
            const int64_t previous = s->reference_time - s->reference_distance;
            s->backward_distance = (uint16_t)(time - previous);
            s->field_distances[0] = (int32_t)(2 * (s->reference_time - previous));
            s->field_distances[1] = (int32_t)(2 * (time - previous));
        }
        // The test's pictures come from the session's pool as a decoder's do.
        s->encoding = 0;
        const int begun = mpeg_video_begin_picture(s, f_.session);
        // Restored before the result is tested, so an early return does not leave the state in
        // decoding mode.
        s->encoding = 1;
        if (begun < 0) return false;
        s->this_picture.coded_number = coded_++;
        s->this_picture.display_number = number;
        s->forward_f_code = type == PictureType::Intra ? 1 : 2;
        s->backward_f_code = type == PictureType::Bidirectional ? 2 : 1;
        // Each P-picture flips the rounding, so successive ones are predicted with different
        // routines. predict() reads the same value to choose them.
        if (type == PictureType::Predicted) s->rounding_down ^= 1;
        s->top_field_first = s->interlaced ? 1 : 0;
        mpeg_video_set_qscale(s, 8);
        // A fresh zeroed buffer for each picture. A picture that does not fit is reported through
        // the return value at the end.
        output_.assign(200000, 0);
        bitwriter_init(&s->bit_writer, output_.data(), (int64_t)output_.size());
        mpeg4_encode_picture_header(s, number);
        mpeg_video_install_dequantisers(s);
        if (s->picture_partitioned) mpeg4_init_partitions(s);
        // The first packet begins at macroblock (0, 0) with no row above it to predict from and
        // zero vector predictors.
        s->slice_start_x = s->slice_start_y = 0;
        s->top_row_of_slice = 1;
        std::memset(s->vector_predictors, 0, sizeof s->vector_predictors);
        int index = 0;
        for (int y = 0; y < s->macroblock_rows; ++y) {
            s->macroblock_x = 0;
            s->macroblock_y = y;
            // The quantiser is carried over from the last macroblock of the row above, since the
            // changes made in code_macroblock() add up through the picture.
            mpeg_video_set_qscale(s, s->quantiser);
            mpeg_video_start_row(s);
            for (int x = 0; x < s->macroblock_columns; ++x, ++index) {
                s->macroblock_x = x;
                mpeg_video_advance_macroblock(s);
                // Index 0 is left out because the picture header already opens the first packet.
                // With 4 macroblocks a packet in a picture 5 wide, new packets open at indices 4,
                // 8 and 12, that is at (4, 0), (3, 1) and (2, 2).
                if (c_.packet_every && index && index % c_.packet_every == 0) {
                    end_packet();
                    if (s->picture_partitioned) mpeg4_init_partitions(s);
                    mpeg4_write_video_packet_header(s);
                    mpeg4_reset_prediction_buffers(s);
                    // Prediction may not reach back over a packet boundary, so the packet's first
                    // macroblock becomes the new origin and its row counts as a top row again.
                    s->slice_start_x = x;
                    s->slice_start_y = y;
                    s->top_row_of_slice = 1;
                }
                // Directly below the packet's first macroblock, the neighbour above belongs to the
                // same packet from here on. With 5 macroblocks a packet in a picture 4 wide, the
                // packet that opens at (1, 1) gets there at (1, 2).
                if (s->slice_start_x == x && s->slice_start_y + 1 == y) s->top_row_of_slice = 0;
                code_macroblock();
            }
        }
        end_packet();
        bitwriter_flush(&s->bit_writer);
        mpeg_video_end_picture(s);
        // The packet is the bytes up to the write pointer, which is only complete after the flush
        // above.
        packets.emplace_back(output_.data(), s->bit_writer.write_pointer);
        // Stored in coding order with the display number, from which the test puts the pictures in
        // the order the decoder gives them.
        reconstructed.emplace_back(number, copy_picture(s->this_picture.picture, c_.width, c_.height));
        return !bitwriter_overflowed(&s->bit_writer);
    }

    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::pair<int, PlanarFrame>> reconstructed;  // display number, picture
    // 0 intra, 1 zero vector (in B-pictures, uncoded in the later reference), 2 four vectors, 3
    // field vectors, 4 global motion, 5 direct, 6 other B modes, 7 one vector in a P-picture.
    int counts[8] = {};  // macroblocks by mode

private:
    // Both ends are included.
    int random(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Partitions are joined first, so the stuffing follows the last of the packet's data. The next
    // packet header or picture then starts on a byte boundary.
    void end_packet() {
        MpegVideoState *s = f_.s;
        if (s->picture_partitioned) mpeg4_merge_partitions(s);
        mpeg4_stuffing(&s->bit_writer);
        bitwriter_align(&s->bit_writer);
        bitwriter_flush(&s->bit_writer);
    }

    // Zero is not among the results, so a level that is placed always counts as a coefficient.
    int random_level(bool large) {
        int v = large ? random(20, 60) : random(1, 4);
        return random(0, 1) ? v : -v;
    }

    // Random levels at permutated positions; last index in the scan the
    // quantiser reports (an upper bound the writer narrows).
    void fill_block(int n, bool intra) {
        MpegVideoState *s = f_.s;
        int16_t *block = s->blocks + 64 * n;
        std::memset(block, 0, 64 * sizeof *block);
        const uint8_t *perm = s->dsp_kit.coefficient_permutation;
        // A quarter of the blocks get no draws at all, the others 0 to 5, so three blocks in eight
        // end with a count of zero.
        int count = random(0, 3) ? random(0, 5) : 0;
        if (intra) {
            // The DC level is at least 1, and its bound depends on the scale so that level times
            // scale stays within 2000: a scale of 8 allows up to 250.
            const int scale = n < 4 ? s->luma_dc_scale : s->chroma_dc_scale;
            block[0] = (int16_t)random(1, 2000 / scale);
        } else if (random(0, 2) == 0) {
            // A third of the inter blocks are left uncoded. The block is already cleared, so
            // position and contents agree.
            s->last_coded_position[n] = -1;
            return;
        }
        for (int k = 0; k < count; ++k) {
            // Position 0 of an intra block is kept for the DC level. Positions may repeat, in
            // which case the later level replaces the earlier one.
            const int pos = random(intra ? 1 : 0, 63);
            block[perm[pos]] = (int16_t)random_level(random(0, 9) == 0);
        }
        // An inter block that is reported as coded must hold a level, so one is placed when no
        // draws were made.
        if (!intra && count == 0) block[perm[random(0, 63)]] = (int16_t)random_level(false);
        s->last_coded_position[n] = 63;
    }

    void predict() {
        MpegVideoState *s = f_.s;
        DspKit &kit = s->dsp_kit;
        // The truncating routines apply to P-pictures only. A B-picture keeps normal rounding even
        // while rounding_down is still set from the P-picture before it.
        const bool truncating = s->rounding_down && s->picture_type != PictureType::Bidirectional;
        RowPredictionRoutine(*T)[4] = truncating ? kit.half_pel_store_truncating : kit.half_pel_store;
        FixedPredictionRoutine(*Q)[16] = truncating ? kit.quarter_pel_store_truncating : kit.quarter_pel_store;
        if (s->vector_directions & VectorDirection::Forward) {
            block_video_encoder_motion_compensate(s, s->output_planes[0], s->output_planes[1], s->output_planes[2], 0,
                                                  s->previous_picture.picture.planes, T, Q);
            // After a forward prediction the backward one is averaged onto it. With backward alone
            // the storing routines stay selected, so old samples in the output are overwritten.
            T = kit.half_pel_blend;
            Q = kit.quarter_pel_blend;
        }
        if (s->vector_directions & VectorDirection::Backward)
            block_video_encoder_motion_compensate(s, s->output_planes[0], s->output_planes[1], s->output_planes[2], 1,
                                                  s->next_picture.picture.planes, T, Q);
    }

    int vector_component() { return random(-20, 20); }

    // Draws a mode for the current macroblock, sets its vectors in the state for predict() and
    // counts it. *mx and *my are what the writer gets besides; they stay zero for four-vector,
    // field and bidirectional macroblocks.
    void choose_mode(int *mx, int *my) {
        MpegVideoState *s = f_.s;
        const bool interlaced = s->interlaced != 0;
        // The state still holds the last macroblock's mode, so each field is reset before a branch
        // changes only what it needs.
        s->macroblock_is_intra = 0;
        s->vector_layout = VectorLayout::Single;
        s->vector_directions = VectorDirection::Forward;
        s->global_motion_macroblock = 0;
        std::memset(s->vectors, 0, sizeof s->vectors);
        *mx = *my = 0;
        if (s->picture_type == PictureType::Intra) {
            s->macroblock_is_intra = 1;
            counts[0]++;
            return;
        }
        if (s->picture_type == PictureType::Bidirectional) {
            // 0 is direct, 1 forward, 2 backward, 3 both directions, 4 field vectors both ways and
            // 5 field vectors backward. The last two are drawn only when the case allows field
            // modes.
            int m = random(0, interlaced && c_.b_field_modes ? 5 : 3);
            const int xy = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
            if (s->next_picture.macroblock_types[xy] & MacroblockType::Skip) {
                // Not coded in the later reference: the one mode left is
                // forward with the zero vector (the picture header sees to it).
                counts[1]++;
                return;
            }
            const bool field_colocated = (s->next_picture.macroblock_types[xy] & MacroblockType::Interlaced) &&
                                         !(s->next_picture.macroblock_types[xy] & MacroblockType::AnyIntra);
            // Direct mode over a field-predicted macroblock would take its field form, so it
            // becomes bidirectional in cases without field modes.
            if (m == 0 && field_colocated && !c_.b_field_modes) m = 3;
            if (m == 0) {
                const int dx = random(-3, 3), dy = random(-3, 3);
                // In direct mode *mx and *my are the small correction and not a vector; the
                // vectors themselves are derived in this call.
                mpeg4_set_direct_vectors(s, dx, dy);
                *mx = dx, *my = dy;
                counts[5]++;
                return;
            }
            counts[6]++;
            s->vector_directions = m == 1 ? VectorDirection::Forward : m == 2 ? VectorDirection::Backward : 3;
            if (m >= 4) s->vector_directions = m == 4 ? 3 : VectorDirection::Backward;
            if (m >= 4) {
                s->vector_layout = VectorLayout::Field;
                for (int d = 0; d < 2; ++d)
                    for (int fl = 0; fl < 2; ++fl) {
                        s->field_select[d][fl] = random(0, 1);
                        s->vectors[d][fl][0] = vector_component();
                        // Field lines lie twice as far apart, so the vertical part is halved, to
                        // -10..10.
                        s->vectors[d][fl][1] = vector_component() / 2;
                    }
                return;
            }
            // Both directions get vectors whichever mode was drawn; predict() looks only at those
            // named in vector_directions.
            for (int d = 0; d < 2; ++d) {
                s->vectors[d][0][0] = vector_component();
                s->vectors[d][0][1] = vector_component();
            }
            if (s->vector_directions == VectorDirection::Backward)
                *mx = s->vectors[1][0][0], *my = s->vectors[1][0][1];
            else if (s->vector_directions == VectorDirection::Forward)
                *mx = s->vectors[0][0][0], *my = s->vectors[0][0][1];
            return;
        }
        const bool four = (s->flags & CodecFlag::FourMotionVectors) != 0;
        const bool global = mpeg4_encoder_sprite_picture(s);
        // A draw of 2, 3 or 4 whose tool is off falls through to the last branch. In a plain layer
        // 0 gives intra, 1 the zero vector and the other five draws one random vector.
        int m = random(0, 6);
        if (m == 0) {
            s->macroblock_is_intra = 1;
            counts[0]++;
        } else if (m == 1) {
            counts[1]++;  // zero vector, maybe nothing coded
        } else if (m == 2 && four) {
            s->vector_layout = VectorLayout::FourBlocks;
            for (int k = 0; k < 4; ++k) {
                s->vectors[0][k][0] = vector_component();
                s->vectors[0][k][1] = vector_component();
            }
            counts[2]++;
        } else if (m == 3 && interlaced) {
            s->vector_layout = VectorLayout::Field;
            for (int fl = 0; fl < 2; ++fl) {
                s->field_select[0][fl] = random(0, 1);
                s->vectors[0][fl][0] = vector_component();
                s->vectors[0][fl][1] = vector_component() / 2;
            }
            counts[3]++;
        } else if (m == 4 && global) {
            counts[4]++;  // the zero vector: a global-motion macroblock
        } else {
            s->vectors[0][0][0] = *mx = vector_component();
            s->vectors[0][0][1] = *my = vector_component();
            counts[7]++;
        }
    }

    // Takes one macroblock through mode, prediction, quantiser, levels, writing and
    // reconstruction. The reconstruction builds on the samples predict() has put in the output
    // planes, so prediction must come first.
    void code_macroblock() {
        MpegVideoState *s = f_.s;
        s->macroblock_skipped = 0;
        s->quantiser_change = 0;
        s->interlaced_dct = 0;
        int mx, my;
        choose_mode(&mx, &my);
        if (!s->macroblock_is_intra) predict();
        // A quantiser change where the syntax has one.
        const bool b = s->picture_type == PictureType::Bidirectional;
        if (random(0, 3) == 0 && s->vector_layout != VectorLayout::FourBlocks &&
            !(s->vector_directions & VectorDirection::Direct)) {
            // B-pictures can only code steps of 2, while P-pictures also have steps of 1.
            int change = b ? (random(0, 1) ? 2 : -2) : random(0, 1) ? random(1, 2) : -random(1, 2);
            // Turning the step round keeps the quantiser within 2..20: from 20 a step of +2
            // becomes -2 and gives 18, and from 2 a step of -1 becomes +1 and gives 3.
            if (s->quantiser + change < 2 || s->quantiser + change > 20) change = -change;
            s->quantiser_change = change;
            // Must come before fill_block(), which bounds the intra DC level by scales that follow
            // the quantiser.
            mpeg_video_set_qscale(s, s->quantiser + change);
        }
        if (s->interlaced && random(0, 1)) s->interlaced_dct = 1;
        const bool empty = !s->macroblock_is_intra && random(0, 2) == 0;
        for (int n = 0; n < 6; ++n) {
            fill_block(n, s->macroblock_is_intra != 0);
            if (empty) s->last_coded_position[n] = -1;
        }
        // The levels drawn above are wiped as well as marked uncoded, so the reconstruction has no
        // residual to add that the stream does not carry.
        if (empty) std::memset(s->blocks, 0, 6 * 64 * sizeof(int16_t));
        mpeg4_encoder_write_macroblock(s, reinterpret_cast<int16_t(*)[64]>(s->blocks), mx, my);
        // Direct mode in later B-pictures reads the motion of the reference, so a B-picture must
        // not store its own over it.
        if (!b) h263_store_macroblock_motion(s);
        mpeg_video_reconstruct_macroblock(s, s->blocks);
    }

    LayerCase c_;
    CoreFixture f_;
    std::mt19937 rng_;
    // The bit writer points into this buffer while a picture is coded, so it is resized only at
    // the start of a picture.
    std::vector<uint8_t> output_;
    int coded_ = 0;
    uint16_t intra_matrix_[64], inter_matrix_[64];
};

class Mpeg4WriterTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Mpeg4WriterTest, RandomMacroblocksDecodeToTheEncodersPictures) {
    const LayerCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("mpeg4");
    ASSERT_NE(decoder, nullptr);
    // The writers depend on these tables, so they are set up before an encoder is opened.
    ASSERT_EQ(mpeg4_tables_init(), 0);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        RandomEncoder e(c, seed);
        ASSERT_TRUE(e.open());
        if (c.two_seconds) {
            // Coding order with two pictures a second. B-pictures 3 and 4 follow intra picture 5,
            // so the time steps back from second 2 to second 1 and then on to 2 again.
            const int order[7][2] = {{PictureType::Intra, 0},         {PictureType::Predicted, 2},
                                     {PictureType::Bidirectional, 1}, {PictureType::Intra, 5},
                                     {PictureType::Bidirectional, 3}, {PictureType::Bidirectional, 4},
                                     {PictureType::Predicted, 6}};
            for (auto &p : order) ASSERT_TRUE(e.code(p[0], p[1]));
        } else if (c.b_pictures) {
            const int order[5][2] = {{PictureType::Intra, 0}, {PictureType::Predicted, 2}, {PictureType::Bidirectional, 1},
                                     {PictureType::Predicted, 4}, {PictureType::Bidirectional, 3}};
            for (auto &p : order) ASSERT_TRUE(e.code(p[0], p[1]));
        } else {
            const int types[4] = {PictureType::Intra, PictureType::Predicted, PictureType::Predicted,
                                  PictureType::Predicted};
            for (int i = 0; i < 4; ++i) ASSERT_TRUE(e.code(types[i], i));
        }
        // The modes the case is about were drawn.
        EXPECT_GT(e.counts[0] * e.counts[1] * e.counts[7], 0);
        EXPECT_TRUE(!c.b_pictures || e.counts[5] * e.counts[6] > 0);
        EXPECT_TRUE(!(c.flags & CodecFlag::FourMotionVectors) || e.counts[2] > 0);
        EXPECT_TRUE(!(c.flags & CodecFlag::InterlacedMotion) || e.counts[3] > 0);
        EXPECT_TRUE(!(c.flags & CodecFlag::GlobalMotion) || e.counts[4] > 0);
        if (c.flags & CodecFlag::GlobalHeader) {
            // The stream headers are the extra data only; decoders get them ahead of the first picture.
            const CodecSession *session = e.session();
            ASSERT_NE(session->extra_data, nullptr);
            ASSERT_GT(session->extra_data_size, 4);
            // The start code 00 00 01 B0 opens a visual object sequence; 20 in the last byte,
            // looked for below, opens a video object layer.
            EXPECT_EQ(0, std::memcmp(session->extra_data, "\x00\x00\x01\xB0", 4));
            for (const auto &packet : e.packets)
                for (size_t i = 0; i + 4 <= packet.size(); ++i)
                    EXPECT_FALSE(packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1 &&
                                 (packet[i + 3] == 0xB0 || packet[i + 3] == 0x20))
                        << "stream header in a packet at " << i;
            e.packets[0].insert(e.packets[0].begin(), session->extra_data,
                                session->extra_data + session->extra_data_size);
        }
        std::vector<PlanarFrame> expected(e.reconstructed.size());
        // Turns coding order into display order: I0 P2 B1 fills places 0, 2 and 1. The display
        // numbers must run from 0 without gaps, as they do in the three orders above.
        for (auto &r : e.reconstructed) expected[r.first] = r.second;

        std::vector<PlanarFrame> ours;
        ASSERT_TRUE(decode_packets_with(decoder, e.packets, [&](const Picture &p, const CodecSession &) {
            ours.push_back(copy_picture(p, c.width, c.height));
        }));
        ASSERT_EQ(ours.size(), expected.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(i);
            // Exact equality is required here, as a difference of one sample would spread through
            // later predicted pictures.
            for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(ours[i].planes[plane], expected[i].planes[plane]);
        }

        if (c.b_field_modes || (c.flags & CodecFlag::DataPartitioning)) continue;
        std::vector<PlanarFrame> theirs;
        std::string error;
        ASSERT_TRUE(xvid_decode(e.packets, &theirs, &error)) << error;
        ASSERT_EQ(theirs.size(), expected.size());
        for (size_t i = 0; i < theirs.size(); ++i) EXPECT_GE(planar_psnr(theirs[i], expected[i]), 45.0) << "picture " << i;
    }
}

// The planned quantisers of a picture, smoothed to what MPEG-4 can code
// from one macroblock to the next in coding order.
TEST(Mpeg4MacroblockQuantisers, PlanKeepsToWhatTheSyntaxCodes) {
    struct Case {
        const char *name;
        int type;
        std::vector<int> plan, kinds, expected, expected_kinds;
    };
    constexpr int I = MacroblockCandidate::Inter, V = MacroblockCandidate::FourVectors,
                  D = MacroblockCandidate::Direct, B = MacroblockCandidate::Bidirectional;
    // In the first case, going forwards limits 4, 10, 10, 3, 3, 20 to 4, 6, 8, 3, 3, 5, and going
    // backwards cuts the 8 to 5 because a 3 follows. In the parity case 6 becomes 7 and 31 becomes
    // 9 + 2 = 11; at the top 31 goes down to 30, since 32 is out of range.
    const Case cases[] = {
        // Steps above 2 are cut down from both sides.
        {"rises and falls", PictureType::Predicted, {4, 10, 10, 3, 3, 20}, {I, I, I, I, I, I},
         {4, 6, 5, 3, 3, 5}, {I, I, I, I, I, I}},
        // A four-vector macroblock whose quantiser changes keeps the one-vector mode possible.
        {"four vectors", PictureType::Predicted, {8, 9, 9, 8, 8, 8}, {V, V, V, V, V, V}, {8, 9, 9, 8, 8, 8},
         {V, V | I, V, V | I, V, V}},
        // B-pictures take one parity (the most common) and direct macroblocks
        // that change keep bidirectional possible.
        {"b parity", PictureType::Bidirectional, {5, 6, 7, 7, 9, 31}, {D, D, D, D, D, D}, {5, 7, 7, 7, 9, 11},
         {D, D | B, D, D, D | B, D | B}},
        {"b at the top", PictureType::Bidirectional, {30, 31, 30, 31, 30, 30}, {D, D, D, D, D, D},
         {30, 30, 30, 30, 30, 30}, {D, D, D, D, D, D}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MpegVideoState s{};
        s.macroblock_columns = 3;
        s.macroblock_rows = 2;
        s.macroblock_pitch = 4;
        s.picture_type = c.type;
        std::vector<int8_t> table(4 * 4, 0);
        std::vector<uint16_t> kinds(4 * 4, 0);
        // Offset 5 is row 1, column 1 at a pitch of 4, which leaves a border above and to the
        // left, so reads of neighbours stay inside the table. Macroblock 4 lands at 5 + 1 + 4 =
        // 10.
        s.this_picture.quantiser_table = table.data() + 5;
        s.macroblock_kinds = kinds.data() + 5;
        for (int i = 0; i < 6; ++i) {
            s.this_picture.quantiser_table[i % 3 + (i / 3) * 4] = (int8_t)c.plan[i];
            s.macroblock_kinds[i % 3 + (i / 3) * 4] = (uint16_t)c.kinds[i];
        }
        mpeg4_prepare_macroblock_quantisers(&s);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(s.this_picture.quantiser_table[i % 3 + (i / 3) * 4], c.expected[i]) << "macroblock " << i;
            EXPECT_EQ(s.macroblock_kinds[i % 3 + (i / 3) * 4], c.expected_kinds[i]) << "macroblock " << i;
        }
    }
}

// A P macroblock without residual at the zero vector is not coded only when
// the B-pictures queued after it are close to the earlier reference there
// (decoders then leave their co-located macroblock uncoded as well).
TEST(Mpeg4WriterSkip, NotCodedOnlyWhereTheQueuedBPicturesAgree) {
    codec_layer_register_all();
    ASSERT_EQ(mpeg4_tables_init(), 0);
    const LayerCase c = {"b", 80, 64, 0, true, 0, false};
    for (bool agree : {true, false}) {
        SCOPED_TRACE(agree);
        // Summed over the four seeds, because a single random picture may have no macroblock that
        // qualifies.
        int skipped = 0;
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            RandomEncoder e(c, seed);
            ASSERT_TRUE(e.open());
            ASSERT_TRUE(e.code(PictureType::Intra, 0));
            MpegVideoState *s = e.state();
            // The queued B-picture: the intra picture's samples, or their negative.
            const int pitch = s->luma_pitch;
            std::vector<uint8_t> luma((size_t)pitch * (s->height + 32));
            for (int y = 0; y < s->height; ++y)
                for (int x = 0; x < s->width; ++x) {
                    const uint8_t v = s->this_picture.picture.planes[0][(ptrdiff_t)y * s->this_picture.picture.line_sizes[0] + x];
                    // The negative differs strongly from the reference except near mid-grey, so
                    // the queued picture disagrees with it.
                    luma[(size_t)y * pitch + x] = agree ? v : (uint8_t)(255 - v);
                }
            CodecPicture b{};
            b.picture.planes[0] = luma.data();
            b.picture.line_sizes[0] = pitch;
            b.picture.picture_type = PictureType::Bidirectional;
            b.picture.buffer_type = BufferType::Shared;
            // Queued before the P-picture is coded, because the decision is made while its
            // macroblocks are written. The entry is cleared straight afterwards, as b and its
            // samples live only for this pass of the loop.
            s->coding_queue[1] = &b;
            ASSERT_TRUE(e.code(PictureType::Predicted, 2));
            s->coding_queue[1] = nullptr;
            for (int y = 0; y < s->macroblock_rows; ++y)
                for (int x = 0; x < s->macroblock_columns; ++x)
                    skipped += (s->this_picture.macroblock_types[x + y * s->macroblock_pitch] & MacroblockType::Skip) != 0;
        }
        if (agree)
            EXPECT_GT(skipped, 0);
        else
            EXPECT_EQ(skipped, 0);
    }
}

// Runs the test once per table row and names each run after the row, so a failure shows which
// layer options it belongs to.
INSTANTIATE_TEST_SUITE_P(Layers, Mpeg4WriterTest, ::testing::ValuesIn(layer_cases),
                         [](const ::testing::TestParamInfo<LayerCase> &i) { return std::string(i.param.name); });

}  // namespace
