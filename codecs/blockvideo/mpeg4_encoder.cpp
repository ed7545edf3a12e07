// MPEG-4 Part 2 (ISO/IEC 14496-2) stream writers of the block-video
// encoder: per-format set-up, the visual object sequence, visual object and
// video object layer headers (in band or as the session's extra data), the
// VOP header with its times, rounding, interlacing and global-motion
// trajectory, video packet headers, the partitions of data-partitioned
// packets, stuffing and the per-macroblock quantiser clean-up.
#include "codecs/blockvideo/mpeg4_encoder.h"

#include <cstring>
#include <mutex>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_encoder_internal.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr uint32_t VISUAL_OBJECT_SEQUENCE = 0x1B0;
constexpr uint32_t USER_DATA = 0x1B2;
constexpr uint32_t GROUP_OF_VOP = 0x1B3;
constexpr uint32_t VISUAL_OBJECT = 0x1B5;
constexpr uint32_t VOP = 0x1B6;
constexpr uint32_t VIDEO_OBJECT = 0x100;
constexpr uint32_t VIDEO_OBJECT_LAYER = 0x120;

constexpr uint32_t DC_MARKER = 0x6B001;      // 19 bits, after the DC partition of I-VOPs
constexpr uint32_t MOTION_MARKER = 0x1F001;  // 17 bits, after the motion partition of P/S-VOPs

constexpr int SPRITE_GMC = 2;
// Sixteenth-sample warping accuracy. xvidcore's decoder takes a one-point
// trajectory as 2^accuracy sixteenths of a sample per unit, which is the
// half sample it stands for only at this accuracy, and rounds the chroma
// offset from the trajectory instead of from the sprite reference point,
// which agrees only on whole luma samples; so the translations written are
// whole samples at this accuracy, which every decoder predicts alike.
constexpr int GLOBAL_MOTION_ACCURACY = 3;

// Profiles and object types: Simple at level 3, Advanced Simple at level 5.
constexpr int SIMPLE_PROFILE_L3 = 0x03, ADVANCED_SIMPLE_PROFILE_L5 = 0xF5;
constexpr int SIMPLE_OBJECT = 1, ADVANCED_SIMPLE_OBJECT = 17;

// Room for the stream headers of the extra data: two matrices and the rest.
constexpr int EXTRA_HEADER_ROOM = 512;

void put_start_code(BitWriter *w, uint32_t code) {
    bitwriter_put_bits(w, 16, 0);
    bitwriter_put_bits(w, 16, code);
}

bool advanced_simple(const MpegVideoState *s) {
    return s->b_frame_limit > 0 || s->quarter_sample_vectors || s->sprite_enable || s->interlaced ||
           s->mpeg_quantiser;
}

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// aspect_ratio_info: the square and the four standard shapes, else extended.
void write_aspect(BitWriter *w, Ratio aspect) {
    int num = aspect.num, den = aspect.den;
    if (num <= 0 || den <= 0) num = den = 1;
    static constexpr int shapes[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    for (int i = 1; i < 6; ++i)
        if ((int64_t)num * shapes[i][1] == (int64_t)den * shapes[i][0]) {
            bitwriter_put_bits(w, 4, i);
            return;
        }
    // Extended: both terms in 8 bits, reduced until they fit.
    while (num > 255 || den > 255) {
        num = (num + 1) >> 1;
        den = (den + 1) >> 1;
    }
    bitwriter_put_bits(w, 4, 15);
    bitwriter_put_bits(w, 8, num ? num : 1);
    bitwriter_put_bits(w, 8, den ? den : 1);
}

void write_visual_object_headers(MpegVideoState *s, BitWriter *w) {
    put_start_code(w, VISUAL_OBJECT_SEQUENCE);
    bitwriter_put_bits(w, 8, advanced_simple(s) ? ADVANCED_SIMPLE_PROFILE_L5 : SIMPLE_PROFILE_L3);
    put_start_code(w, VISUAL_OBJECT);
    bitwriter_put_bits(w, 1, 1);  // is_visual_object_identifier
    bitwriter_put_bits(w, 4, s->mpeg4_verid);
    bitwriter_put_bits(w, 3, 1);  // priority
    bitwriter_put_bits(w, 4, 1);  // visual_object_type: video
    bitwriter_put_bits(w, 1, 0);  // video_signal_type
    mpeg4_stuffing(w);
}

void write_video_object_layer(MpegVideoState *s, BitWriter *w) {
    const CodecSession *session = s->session;
    put_start_code(w, VIDEO_OBJECT);
    put_start_code(w, VIDEO_OBJECT_LAYER);
    bitwriter_put_bits(w, 1, 0);  // random_accessible_vol
    bitwriter_put_bits(w, 8, advanced_simple(s) ? ADVANCED_SIMPLE_OBJECT : SIMPLE_OBJECT);
    bitwriter_put_bits(w, 1, 1);  // is_object_layer_identifier
    bitwriter_put_bits(w, 4, s->mpeg4_verid);
    bitwriter_put_bits(w, 3, 1);  // priority
    write_aspect(w, session ? session->pixel_aspect : Ratio{1, 1});
    bitwriter_put_bits(w, 1, 1);  // vol_control_parameters
    bitwriter_put_bits(w, 2, 1);  // chroma_format 4:2:0
    bitwriter_put_bits(w, 1, s->low_delay);
    bitwriter_put_bits(w, 1, 0);  // vbv_parameters
    bitwriter_put_bits(w, 2, 0);  // rectangular shape
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 16, (uint32_t)s->time_increment_resolution);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 1, s->fixed_time_increment > 0);
    if (s->fixed_time_increment > 0) bitwriter_put_bits(w, s->time_increment_width, (uint32_t)s->fixed_time_increment);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 13, (uint32_t)s->width);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 13, (uint32_t)s->height);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 1, s->interlaced);
    bitwriter_put_bits(w, 1, 1);  // obmc_disable
    bitwriter_put_bits(w, s->mpeg4_verid == 1 ? 1 : 2, (uint32_t)s->sprite_enable);
    if (s->sprite_enable == SPRITE_GMC) {
        bitwriter_put_bits(w, 6, (uint32_t)s->sprite_point_count);
        bitwriter_put_bits(w, 2, (uint32_t)s->global_motion_accuracy);
        bitwriter_put_bits(w, 1, 0);  // sprite_brightness_change
    }
    bitwriter_put_bits(w, 1, 0);  // not_8_bit
    bitwriter_put_bits(w, 1, s->mpeg_quantiser);
    if (s->mpeg_quantiser) {
        block_video_encoder_write_quant_matrix(w, session ? session->intra_matrix : nullptr);
        block_video_encoder_write_quant_matrix(w, session ? session->inter_matrix : nullptr);
    }
    if (s->mpeg4_verid != 1) bitwriter_put_bits(w, 1, s->quarter_sample_vectors);
    bitwriter_put_bits(w, 1, 1);  // complexity_estimation_disable
    bitwriter_put_bits(w, 1, 0);  // resync markers may follow
    bitwriter_put_bits(w, 1, s->partitions_allowed ? 1 : 0);
    if (s->partitions_allowed) bitwriter_put_bits(w, 1, 0);  // reversible_vlc
    if (s->mpeg4_verid != 1) {
        bitwriter_put_bits(w, 1, 0);  // newpred_enable
        bitwriter_put_bits(w, 1, 0);  // reduced_resolution_vop_enable
    }
    bitwriter_put_bits(w, 1, 0);  // scalability
    mpeg4_stuffing(w);
    if (!(s->flags & CodecFlag::BitExact)) {
        put_start_code(w, USER_DATA);
        bitwriter_write_text(w, "mediaconv", 0);
    }
}

void write_stream_headers(MpegVideoState *s, BitWriter *w) {
    write_visual_object_headers(s, w);
    write_video_object_layer(s, w);
}

// Group of VOPs before an intra VOP: the time code the VOP's seconds count from.
void write_group_of_vop(MpegVideoState *s, BitWriter *w) {
    const int64_t t = s->previous_time_base_count > 0 ? s->previous_time_base_count : 0;
    put_start_code(w, GROUP_OF_VOP);
    bitwriter_put_bits(w, 5, (uint32_t)((t / 3600) % 24));
    bitwriter_put_bits(w, 6, (uint32_t)((t / 60) % 60));
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 6, (uint32_t)(t % 60));
    bitwriter_put_bits(w, 1, (s->flags & CodecFlag::ClosedGop) || s->b_frame_limit == 0);
    bitwriter_put_bits(w, 1, 0);  // broken_link
    mpeg4_stuffing(w);
}

// warping_mv_code(): the size category (Table B-33), the value, a marker.
void write_warping_code(BitWriter *w, int v) {
    static constexpr struct {
        uint16_t code;
        uint8_t bits;
    } lengths[15] = {{0x000, 2}, {0x002, 3}, {0x003, 3}, {0x004, 3}, {0x005, 3}, {0x006, 3},  {0x00E, 4},  {0x01E, 5},
                     {0x03E, 6}, {0x07E, 7}, {0x0FE, 8}, {0x1FE, 9}, {0x3FE, 10}, {0x7FE, 11}, {0xFFE, 12}};
    const int magnitude = v < 0 ? -v : v;
    int size = 0;
    while (size < 14 && (magnitude >> size) != 0) ++size;
    bitwriter_put_bits(w, lengths[size].bits, lengths[size].code);
    if (size > 0) bitwriter_put_bits(w, size, (uint32_t)(v > 0 ? v : v + (1 << size) - 1));
    bitwriter_put_bits(w, 1, 1);
}

void write_vop(MpegVideoState *s, BitWriter *w) {
    const int type = s->picture_type;
    const int64_t resolution = s->time_increment_resolution > 0 ? s->time_increment_resolution : 1;
    const int64_t seconds_of_picture = floor_div(s->picture_time, resolution);
    int64_t seconds = type == PictureType::Bidirectional ? seconds_of_picture - s->previous_time_base_count
                                                         : (int64_t)s->time_base_count - s->previous_time_base_count;
    if (seconds < 0) seconds = 0;
    if (seconds > 3600) seconds = 3600;
    const int64_t increment = s->picture_time - seconds_of_picture * resolution;

    int coding_type = 0;
    if (type == PictureType::Bidirectional)
        coding_type = 2;
    else if (type != PictureType::Intra)
        coding_type = mpeg4_encoder_sprite_picture(s) ? 3 : 1;
    put_start_code(w, VOP);
    bitwriter_put_bits(w, 2, (uint32_t)coding_type);
    for (int64_t i = 0; i < seconds; ++i) bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 1, 0);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, s->time_increment_width, (uint32_t)increment);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 1, 1);  // vop_coded
    if (coding_type == 1 || coding_type == 3) bitwriter_put_bits(w, 1, s->rounding_down);
    bitwriter_put_bits(w, 3, 0);  // intra_dc_vlc_thr: intra DCs always have their own codes
    if (s->interlaced) {
        bitwriter_put_bits(w, 1, s->top_field_first);
        bitwriter_put_bits(w, 1, s->alternate_scan);
    }
    if (coding_type == 3)
        for (int i = 0; i < s->sprite_point_count; ++i) {
            write_warping_code(w, s->sprite_warping_points[i][0]);
            write_warping_code(w, s->sprite_warping_points[i][1]);
        }
    bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    if (coding_type != 0) bitwriter_put_bits(w, 3, (uint32_t)s->forward_f_code);
    if (coding_type == 2) bitwriter_put_bits(w, 3, (uint32_t)s->backward_f_code);
}

// Encoder-side code lengths of the intra DC differentials, by value + 256.
uint8_t dc_code_lengths[512];
std::once_flag dc_lengths_once;

void build_dc_code_lengths() {
    for (int v = -256; v < 256; ++v) {
        const int magnitude = v < 0 ? -v : v;
        int size = 0;
        while ((magnitude >> size) != 0) ++size;
        dc_code_lengths[v + 256] = (uint8_t)(mpeg4_dc_size_codes[0][size][1] + size + (size > 8));
    }
}


// Most common value of counts[0..n), by its index; ties keep the first.
int most_common(const uint16_t *counts, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (counts[i] > counts[best]) best = i;
    return best;
}

// The whole-sample translation (in half samples) shared by the most inter
// macroblocks of the search: the commonest horizontal component, then the
// commonest vertical one among those that have it.
void estimate_translation(const MpegVideoState *s, int32_t *du, int32_t *dv) {
    *du = *dv = 0;
    const int16_t(*p)[2] = s->motion_vector_tables.p;
    const uint16_t *kinds = s->macroblock_kinds;
    if (!p || !kinds) return;
    constexpr int RANGE = 2048;  // half samples either way: every f_code's range
    uint16_t counts[2 * RANGE];
    const int qs = s->quarter_sample_vectors ? 1 : 0;
    // Each vector to the nearest whole sample, in half samples.
    const int unit = qs ? 4 : 2;
    auto whole = [unit, qs](int v) {
        const int r = v >= 0 ? (v + unit / 2) / unit : -((unit / 2 - v) / unit);
        return (r * unit) >> qs;
    };
    auto in_range = [](int v) { return v > -RANGE && v < RANGE; };
    int inter = 0;
    std::memset(counts, 0, sizeof counts);
    for (int y = 0; y < s->macroblock_rows; ++y)
        for (int x = 0; x < s->macroblock_columns; ++x) {
            const int xy = x + y * s->macroblock_pitch;
            if (!(kinds[xy] & MacroblockCandidate::Inter)) continue;
            const int v = whole(p[xy][0]);
            if (!in_range(v)) continue;
            ++inter;
            if (counts[v + RANGE] < UINT16_MAX) ++counts[v + RANGE];
        }
    if (inter == 0) return;
    const int mx = most_common(counts, 2 * RANGE) - RANGE;
    std::memset(counts, 0, sizeof counts);
    for (int y = 0; y < s->macroblock_rows; ++y)
        for (int x = 0; x < s->macroblock_columns; ++x) {
            const int xy = x + y * s->macroblock_pitch;
            if (!(kinds[xy] & MacroblockCandidate::Inter) || whole(p[xy][0]) != mx) continue;
            const int v = whole(p[xy][1]);
            if (in_range(v) && counts[v + RANGE] < UINT16_MAX) ++counts[v + RANGE];
        }
    const int my_index = most_common(counts, 2 * RANGE);
    const int shared = counts[my_index];
    if (shared < 2 || 8 * shared < s->macroblock_rows * s->macroblock_columns) return;
    *du = mx;
    *dv = my_index - RANGE;
}


}  // namespace

int mpeg4_resync_marker_length(const MpegVideoState *s) {
    if (s->picture_type == PictureType::Intra) return 17;
    int f = s->forward_f_code;
    if (s->picture_type == PictureType::Bidirectional) {
        if (s->backward_f_code > f) f = s->backward_f_code;
        if (f < 2) f = 2;
    }
    return f + 16 < 17 ? 17 : f + 16;
}

void mpeg4_encoder_init(MpegVideoState *s) {
    CodecSession *session = s->session;
    if (mpeg4_tables_init() < 0) log_message(session, LogLevel::Error, "MPEG-4: code tables failed to build\n");
    std::call_once(dc_lengths_once, build_dc_code_lengths);
    s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
    s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
    const BlockVideoCodeLengths *intra = block_video_encoder_code_lengths(BlockVideoCodeTable::Mpeg4Intra);
    const BlockVideoCodeLengths *inter = block_video_encoder_code_lengths(BlockVideoCodeTable::Mpeg4Inter);
    s->intra_code_lengths = intra->plain;
    s->intra_last_code_lengths = intra->last;
    s->inter_code_lengths = inter->plain;
    s->inter_last_code_lengths = inter->last;
    s->escape_code_length = inter->escape;
    s->intra_dc_code_lengths = dc_code_lengths;
    s->lowest_level = -2047;  // the fixed-length escape has no code for -2048
    s->highest_level = 2047;
    s->quantiser_field_bits = 5;
    s->reversible_vlc = 0;
    s->intra_dc_vlc_threshold = 0;
    s->partition_area_end = nullptr;

    const Ratio tb = session ? session->time_base : Ratio{1, 25};
    s->time_increment_resolution = tb.den > 0 ? tb.den : 1;
    s->time_increment_width = mpeg4_bits_for((uint32_t)s->time_increment_resolution - 1);
    // A fixed rate is stated when one picture period fits the increment field.
    s->fixed_time_increment = tb.num > 0 && tb.num < s->time_increment_resolution ? tb.num : 0;
    s->frame_period = tb.num > 0 ? tb.num : 1;
    s->interlaced =
        (s->flags & (CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion | CodecFlag::AlternateScan)) ? 1 : 0;
    s->sprite_enable = (s->flags & CodecFlag::GlobalMotion) ? SPRITE_GMC : 0;
    s->sprite_point_count = s->sprite_enable ? 1 : 0;
    s->global_motion_accuracy = GLOBAL_MOTION_ACCURACY;
    s->mpeg4_verid = (s->quarter_sample_vectors || s->sprite_enable) ? 2 : 1;
    s->low_delay = s->b_frame_limit == 0;
    s->chroma_format = 1;
    if (s->interlaced && s->partitions_allowed) {
        // Field DCT flags have no place in the partitions the decoders read.
        log_message(session, LogLevel::Info, "MPEG-4: data partitioning is left out with interlaced coding\n");
        s->partitions_allowed = 0;
    }

    if ((s->flags & CodecFlag::GlobalHeader) && session) {
        if (session->extra_data) {
            log_message(session, LogLevel::Error, "MPEG-4: the session already has extra data; headers stay in band\n");
            return;
        }
        uint8_t buffer[EXTRA_HEADER_ROOM];
        BitWriter w;
        bitwriter_init(&w, buffer, sizeof buffer);
        write_stream_headers(s, &w);
        bitwriter_flush(&w);
        const int size = (int)(w.write_pointer - w.start);
        uint8_t *data = bitwriter_overflowed(&w) ? nullptr : (uint8_t *)memory_alloc_zeroed((size_t)size + 8);
        if (!data) {
            log_message(session, LogLevel::Error, "MPEG-4: no room for the stream headers of the extra data\n");
            return;
        }
        std::memcpy(data, buffer, (size_t)size);
        session->extra_data = data;
        session->extra_data_size = size;
    }
}

void mpeg4_encoder_write_extended_header(MpegVideoState *s) { write_stream_headers(s, &s->bit_writer); }

bool mpeg4_encoder_sprite_picture(const MpegVideoState *s) {
    return s->sprite_enable == SPRITE_GMC && s->picture_type == PictureType::Predicted;
}

// The S-VOP a P-picture becomes under global motion has one warping point:
// the whole-sample translation most of the picture's macroblocks were found
// to move by, or none when no vector is shared by an eighth of them. Its
// macroblocks with that vector are coded as global-motion macroblocks: no
// vector bits, and not coded at all without residual even when B-pictures
// follow.
void mpeg4_encoder_prepare_global_motion(MpegVideoState *s) {
    s->sprite_point_count = 1;
    s->global_motion_accuracy = GLOBAL_MOTION_ACCURACY;
    for (auto &p : s->sprite_warping_points) p[0] = p[1] = 0;
    estimate_translation(s, &s->sprite_warping_points[0][0], &s->sprite_warping_points[0][1]);
    // A translation past the vector range would predict later vectors from
    // a clipped one: left out.
    const int qs = s->quarter_sample_vectors ? 1 : 0;
    if (mpeg4_compute_global_motion(s) < 0 ||
        mpeg4_global_motion_vector(s, 0) != s->sprite_warping_points[0][0] * (1 << qs) ||
        mpeg4_global_motion_vector(s, 1) != s->sprite_warping_points[0][1] * (1 << qs)) {
        s->sprite_warping_points[0][0] = s->sprite_warping_points[0][1] = 0;
        (void)mpeg4_compute_global_motion(s);
    }
    // The slice threads took their copy of the state before the search.
    for (int i = 1; i < MPEG_VIDEO_MAX_SLICE_THREADS; ++i) {
        MpegVideoState *t = s->slice_contexts[i];
        if (!t || t == s) continue;
        t->sprite_point_count = s->sprite_point_count;
        t->global_motion_accuracy = s->global_motion_accuracy;
        t->global_motion_points = s->global_motion_points;
        std::memcpy(t->sprite_warping_points, s->sprite_warping_points, sizeof t->sprite_warping_points);
        std::memcpy(t->global_motion_offsets, s->global_motion_offsets, sizeof t->global_motion_offsets);
        std::memcpy(t->global_motion_deltas, s->global_motion_deltas, sizeof t->global_motion_deltas);
    }
}

void mpeg4_encoder_take_global_vector(MpegVideoState *s) {
    s->vectors[0][0][0] = mpeg4_global_motion_vector(s, 0);
    s->vectors[0][0][1] = mpeg4_global_motion_vector(s, 1);
}

bool mpeg4_encoder_global_macroblock(const MpegVideoState *s) {
    if (!mpeg4_encoder_sprite_picture(s) || s->macroblock_is_intra || s->vector_layout != VectorLayout::Single ||
        s->vector_directions != VectorDirection::Forward)
        return false;
    return s->vectors[0][0][0] == mpeg4_global_motion_vector(s, 0) &&
           s->vectors[0][0][1] == mpeg4_global_motion_vector(s, 1);
}

// Candidates of a B-VOP's macroblocks. Where the later reference's
// macroblock was not coded, the B macroblock is not coded either: decoders
// predict it forward with the zero vector and no residual, so that is the
// one mode left to it. Interlaced layers keep to frame prediction, for
// xvidcore's decoder, which makes neither itself, reads both otherwise:
// a field-predicted B macroblock with the forward field references only
// and one vector per direction; direct mode over a field-predicted
// co-located macroblock as frame prediction of its 8x8 blocks, the upper
// two taking the top and bottom field vectors and the lower two none. So
// the candidates that need them are left out (a macroblock left with none
// is bidirectional).
void restrict_b_candidates(MpegVideoState *s) {
    uint16_t *kinds = s->macroblock_kinds;
    const uint32_t *types = s->next_picture.macroblock_types;
    if (!kinds || !types) return;
    constexpr uint16_t field_modes =
        MacroblockCandidate::FieldForward | MacroblockCandidate::FieldBackward | MacroblockCandidate::FieldBidirectional;
    constexpr uint16_t direct_modes = MacroblockCandidate::Direct | MacroblockCandidate::DirectZero;
    int16_t(*forward)[2] = s->motion_vector_tables.b_forward;
    for (int y = 0; y < s->macroblock_rows; ++y)
        for (int x = 0; x < s->macroblock_columns; ++x) {
            const int xy = x + y * s->macroblock_pitch;
            const uint32_t colocated = types[xy];
            if (colocated & MacroblockType::AnyIntra) {
                if (s->interlaced) kinds[xy] &= ~field_modes;
            } else if ((colocated & MacroblockType::Skip) && forward) {
                kinds[xy] = MacroblockCandidate::Forward;
                forward[xy][0] = forward[xy][1] = 0;
                continue;
            } else if (s->interlaced) {
                kinds[xy] &= ~field_modes;
                if (colocated & MacroblockType::Interlaced) kinds[xy] &= ~direct_modes;
            }
            if (!kinds[xy]) kinds[xy] = MacroblockCandidate::Bidirectional;
        }
}

void mpeg4_encode_picture_header(MpegVideoState *s, int picture_number) {
    (void)picture_number;  // the times come from the picture's timestamp
    BitWriter *w = &s->bit_writer;
    const bool global_header = (s->flags & CodecFlag::GlobalHeader) && s->session && s->session->extra_data;
    if (s->picture_type == PictureType::Intra) {
        if (!global_header) write_stream_headers(s, w);
        write_group_of_vop(s, w);
    }
    if (mpeg4_encoder_sprite_picture(s)) mpeg4_encoder_prepare_global_motion(s);
    if (s->picture_type == PictureType::Bidirectional) restrict_b_candidates(s);
    s->picture_partitioned = s->partitions_allowed && s->picture_type != PictureType::Bidirectional;
    write_vop(s, w);
}

void mpeg4_write_video_packet_header(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const int marker = mpeg4_resync_marker_length(s);
    bitwriter_put_bits(w, marker - 1, 0);
    bitwriter_put_bits(w, 1, 1);
    const int count = s->macroblock_columns * s->macroblock_rows;
    bitwriter_put_bits(w, mpeg4_bits_for((uint32_t)(count > 0 ? count - 1 : 0)),
                       (uint32_t)(s->macroblock_x + s->macroblock_y * s->macroblock_columns));
    bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    bitwriter_put_bits(w, 1, 0);  // header_extension_code
}

void mpeg4_init_partitions(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    // The upper part of the thread's area holds the second and third
    // partitions; the first keeps the lower part, so merging copies each
    // partition towards the start and never over bytes still to be read.
    // A packet left unmerged (its slice ran out of room) still holds the
    // reduced limit; a writer set up again has its own.
    uint8_t *end =
        s->partition_area_end && w->limit == s->second_partition_writer.start ? s->partition_area_end : w->limit;
    uint8_t *from = w->write_pointer + ((32 - w->free_bits + 7) >> 3);
    if (!w->start || from > end) {
        bitwriter_init(&s->second_partition_writer, nullptr, -1);
        bitwriter_init(&s->third_partition_writer, nullptr, -1);
        return;
    }
    const int64_t room = end - from;
    uint8_t *second = from + room * 3 / 16, *third = from + room * 6 / 16;
    s->partition_area_end = end;
    w->limit = second;
    bitwriter_init(&s->second_partition_writer, second, third - second);
    bitwriter_init(&s->third_partition_writer, third, end - third);
}

void mpeg4_merge_partitions(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    if (s->partition_area_end && w->limit == s->second_partition_writer.start) w->limit = s->partition_area_end;
    s->partition_area_end = nullptr;
    if (s->picture_type == PictureType::Intra) {
        bitwriter_put_bits(w, 19, DC_MARKER);
        s->other_bits += 19;
    } else {
        bitwriter_put_bits(w, 17, MOTION_MARKER);
        s->other_bits += 17;
    }
    BitWriter *parts[2] = {&s->second_partition_writer, &s->third_partition_writer};
    for (BitWriter *p : parts) {
        const int64_t bits = bitwriter_bit_count(p);
        if (!p->start || bits <= 0) continue;
        bitwriter_flush(p);
        bitwriter_append_bits(w, p->start, (int)bits);
        if (bitwriter_overflowed(p)) w->overflowed = 1;
    }
}

void mpeg4_stuffing(BitWriter *w) {
    bitwriter_put_bits(w, 1, 0);
    const int ones = w->free_bits & 7;
    if (ones) bitwriter_put_bits(w, ones, (1u << ones) - 1);
}

void mpeg4_prepare_macroblock_quantisers(MpegVideoState *s) {
    int8_t *table = s->this_picture.quantiser_table;
    if (!table || s->macroblock_columns <= 0 || s->macroblock_rows <= 0) return;
    const int columns = s->macroblock_columns, count = columns * s->macroblock_rows;
    auto at = [&](int i) -> int8_t & { return table[i % columns + (i / columns) * s->macroblock_pitch]; };
    // Neighbours in coding order differ by at most 2, the reach of dquant.
    for (int i = 1; i < count; ++i)
        if (at(i) - at(i - 1) > 2) at(i) = (int8_t)(at(i - 1) + 2);
    for (int i = count - 2; i >= 0; --i)
        if (at(i) - at(i + 1) > 2) at(i) = (int8_t)(at(i + 1) + 2);
    uint16_t *kinds = s->macroblock_kinds;
    auto kind = [&](int i) -> uint16_t & { return kinds[i % columns + (i / columns) * s->macroblock_pitch]; };
    // Four-vector macroblocks code no quantiser change: where the plan
    // changes it, the single-vector mode stays possible.
    if (kinds)
        for (int i = 1; i < count; ++i)
            if (at(i) != at(i - 1) && (kind(i) & MacroblockCandidate::FourVectors)) kind(i) |= MacroblockCandidate::Inter;
    if (s->picture_type != PictureType::Bidirectional) return;
    // B macroblocks change the quantiser by 2 only: every entry takes the
    // parity most of them have.
    int odd = 0;
    for (int i = 0; i < count; ++i) odd += at(i) & 1;
    const int parity = 2 * odd > count ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        if ((at(i) & 1) != parity) at(i) = (int8_t)(at(i) + 1);
        if (at(i) > 31) at(i) = (int8_t)(at(i) - 2);
    }
    // Direct macroblocks code no change either: where the plan changes,
    // the bidirectional mode stays possible.
    if (kinds)
        for (int i = 1; i < count; ++i)
            if (at(i) != at(i - 1) && (kind(i) & (MacroblockCandidate::Direct | MacroblockCandidate::DirectZero)))
                kind(i) |= MacroblockCandidate::Bidirectional;
}
