// MPEG-4 Part 2 stream and picture headers (ISO/IEC 14496-2): visual object
// sequence, visual object, video object layer, group of VOPs, user data and
// the VOP header up to the first macroblock, and the video packet header.
// Only rectangular layers of the Simple and Advanced Simple profiles are
// decoded; every other tool is refused with a message saying which.
#include <cstdio>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"

namespace {

// Walks the start codes of an MPEG-4 bitstream and turns the headers it meets into fields of the
// shared MpegVideoState. The picture entry point loops over start codes, lets layer headers, user
// data and time codes update that state, and stops at the first VOP, whose parser relies on the
// layer fields set before it. A layer is parsed into locals and stored after its last check, so a
// refused one leaves the earlier layer in place. The video packet entry point runs later, inside a
// picture, and takes its field widths from the same state.
constexpr uint32_t USER_DATA = 0x1B2;
constexpr uint32_t GROUP_OF_VOP = 0x1B3;
constexpr uint32_t VOP = 0x1B6;

constexpr int SHAPE_RECTANGULAR = 0;
constexpr int SPRITE_STATIC = 1;
constexpr int SPRITE_GMC = 2;
constexpr int ASPECT_EXTENDED = 15;

// vop_coding_type 0..3 to PictureType.
constexpr int32_t PICTURE_TYPES[4] = {PictureType::Intra, PictureType::Predicted, PictureType::Bidirectional,
                                      PictureType::Sprite};

// Moves to the next byte-aligned start code prefix and reads its code;
// false when none is left.
bool next_start_code(BitReader *br, uint32_t *code) {
    bitreader_align(br);
    uint32_t shift = 0xFFFFFFFF;
    while (bitreader_bits_left(br) >= 8) {
        shift = (shift << 8) | bitreader_read(br, 8);
        if ((shift & 0xFFFFFF00) == 0x100) {
            *code = shift;
            return true;
        }
    }
    return false;
}

// Bits needed for the values 0..n (at least 1).
int bits_for(uint32_t n) {
    int bits = 1;
    while (bits < 32 && (n >> bits) != 0) ++bits;
    return bits;
}

// Rounds to nearest with halves going away from zero, so 3/2 gives 2 and -3/2 gives -2. Plain
// integer division would truncate towards zero and treat times on the two sides of zero
// differently. The divisor must be positive.
int64_t rounded_div(int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

const uint8_t *kit_permutation(const MpegVideoState *s) {
    // Before the kit is built (a parser's state) its permutation is all
    // zeros; the natural order stands in.
    static constexpr uint8_t identity[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                             32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                             48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const uint8_t *p = s->dsp_kit.coefficient_permutation;
    // A real permutation holds each index once, so two equal leading entries can only come from a
    // table that is not filled in yet.
    return p[0] == p[1] ? identity : p;
}

// The input is in row-by-row order and each entry moves to the place the coefficient permutation
// gives it. Luma and chroma receive the same values.
void store_matrix(MpegVideoState *s, uint16_t *luma, uint16_t *chroma, const uint8_t natural[64]) {
    const uint8_t *perm = kit_permutation(s);
    for (int i = 0; i < 64; ++i) luma[perm[i]] = chroma[perm[i]] = natural[i];
}

// load_*_quant_mat: up to 64 values in zig-zag order; a 0 ends the list and
// the last value fills the rest. A leading 0 is damage.
bool read_matrix(BitReader *br, uint8_t natural[64]) {
    int last = 0, i = 0;
    // The index outlives this loop because the fill below continues from it. The values 8, 17, 0
    // put 8 at scan position 0 and 17 at positions 1 to 63. When all 64 values are present, no
    // terminating 0 is read.
    for (; i < 64; ++i) {
        const int v = (int)bitreader_read(br, 8);
        if (v == 0) break;
        natural[dsp_zigzag_direct[i]] = (uint8_t)v;
        last = v;
    }
    // A last value of 0 means the very first byte was 0, so nothing has been written yet and there
    // is no value to fill with.
    if (last == 0) return false;
    for (; i < 64; ++i) natural[dsp_zigzag_direct[i]] = (uint8_t)last;
    return true;
}

// define_vop_complexity_estimation_header: which per-VOP estimates follow
// every VOP header, kept as their bit counts by coding type.
bool read_complexity_estimation(MpegVideoState *s, BitReader *br, int bits[4]) {
    const int method = (int)bitreader_read(br, 2);
    if (method > 1) {
        log_message(s->session, LogLevel::Error, "MPEG-4: complexity estimation method %d is not supported\n", method);
        return false;
    }
    // Each flag set adds one 8-bit estimate (vlc_bits is 4 bits) to the VOP
    // types listed for it: I P B S.
    auto add = [&](int n, bool i, bool p, bool b, bool sp) {
        if (i) bits[0] += n;
        if (p) bits[1] += n;
        if (b) bits[2] += n;
        if (sp) bits[3] += n;
    };
    if (!bitreader_read1(br)) {  // shape_complexity_estimation_disable
        for (int k = 0; k < 6; ++k)  // opaque, transparent, intra_cae, inter_cae, no_update, upsampling
            if (bitreader_read1(br)) add(8, true, true, true, false);
    }
    if (!bitreader_read1(br)) {  // texture_complexity_estimation_set_1_disable
        if (bitreader_read1(br)) add(8, true, true, true, true);    // intra_blocks
        if (bitreader_read1(br)) add(8, false, true, true, true);   // inter_blocks
        if (bitreader_read1(br)) add(8, false, true, true, true);   // inter4v_blocks
        if (bitreader_read1(br)) add(8, true, true, true, true);    // not_coded_blocks
    }
    bitreader_skip(br, 1);  // marker
    if (!bitreader_read1(br)) {  // texture_complexity_estimation_set_2_disable
        if (bitreader_read1(br)) add(8, true, true, true, true);  // dct_coefs
        if (bitreader_read1(br)) add(8, true, true, true, true);  // dct_lines
        if (bitreader_read1(br)) add(8, true, true, true, true);  // vlc_symbols
        if (bitreader_read1(br)) add(4, true, true, true, true);  // vlc_bits
    }
    if (!bitreader_read1(br)) {  // motion_compensation_complexity_disable
        if (bitreader_read1(br)) add(8, false, true, true, true);   // apm
        if (bitreader_read1(br)) add(8, false, true, true, false);  // npm
        if (bitreader_read1(br)) add(8, false, false, true, true);  // interpolate_mc_q
        if (bitreader_read1(br)) add(8, false, true, true, true);   // forw_back_mc_q
        if (bitreader_read1(br)) add(8, false, true, true, true);   // halfpel2
        if (bitreader_read1(br)) add(8, false, true, true, true);   // halfpel4
    }
    bitreader_skip(br, 1);  // marker
    // The method is tested first so that the version 2 flag is consumed just for method 1. Reading
    // it for method 0 would shift every later field of the layer header by one bit.
    if (method == 1 && !bitreader_read1(br)) {  // version2_complexity_estimation_disable
        if (bitreader_read1(br)) add(8, true, true, true, false);   // sadct
        if (bitreader_read1(br)) add(8, false, true, true, false);  // quarterpel
    }
    return true;
}

// video_object_layer(); the start code is read. Negative when refused.
int decode_vol(MpegVideoState *s, BitReader *br) {
    CodecSession *session = s->session;
    bitreader_skip(br, 1);  // random_accessible_vol
    const int object_type = (int)bitreader_read(br, 8);
    int verid = 1;
    if (bitreader_read1(br)) {  // is_object_layer_identifier
        verid = (int)bitreader_read(br, 4);
        bitreader_skip(br, 3);  // priority
    }
    // The version decides the layout below: the sprite field is one bit wide in version 1 and two
    // bits otherwise, and the quarter sample, NEWPRED and reduced resolution flags are absent in
    // version 1. Values outside 1 to 5 are parsed with the version 1 layout.
    if (verid < 1 || verid > 5) verid = 1;
    const int aspect = (int)bitreader_read(br, 4);
    if (aspect == ASPECT_EXTENDED) bitreader_skip(br, 16);  // par_width, par_height

    const int vol_control = (int)bitreader_read1(br);
    // These defaults stand when the control block is absent, so a layer without it passes the
    // chroma check as 4:2:0.
    int chroma_format = 1, low_delay = 0;
    if (vol_control) {
        chroma_format = (int)bitreader_read(br, 2);
        low_delay = (int)bitreader_read1(br);
        if (bitreader_read1(br)) bitreader_skip(br, 79);  // vbv_parameters: rates, buffer size, occupancy, markers
    }
    if (chroma_format != 1) {
        log_message(session, LogLevel::Error, "MPEG-4: chroma format %d is not supported (only 4:2:0)\n", chroma_format);
        return -1;
    }
    const int shape = (int)bitreader_read(br, 2);
    if (shape != SHAPE_RECTANGULAR) {
        static const char *const names[4] = {"rectangular", "binary", "binary only", "grayscale"};
        log_message(session, LogLevel::Error, "MPEG-4: %s video object layer shape is not supported\n", names[shape]);
        return -1;
    }
    bitreader_skip(br, 1);  // marker
    const int resolution = (int)bitreader_read(br, 16);
    // Zero must be refused before the subtraction below, which would wrap to the largest unsigned
    // value and ask for 32-bit time increments. It also lets decode_vop use a resolution of 0 to
    // mean that no layer has been accepted.
    if (resolution == 0) {
        log_message(session, LogLevel::Error, "MPEG-4: VOP time increment resolution of 0\n");
        return -1;
    }
    bitreader_skip(br, 1);  // marker
    // Increments run from 0 to resolution - 1, so the width comes from the largest of them. A
    // resolution of 30 gives bits_for(29), which is 5 bits; a resolution of 1 still takes 1 bit.
    const int time_bits = bits_for((uint32_t)resolution - 1);
    int fixed_increment = 0;
    if (bitreader_read1(br)) fixed_increment = (int)bitreader_read(br, time_bits);  // fixed_vop_rate

    bitreader_skip(br, 1);  // marker
    const int width = (int)bitreader_read(br, 13);
    bitreader_skip(br, 1);
    const int height = (int)bitreader_read(br, 13);
    bitreader_skip(br, 1);
    // Tested ahead of the dimensions so that a truncated header is reported as such and not as a
    // strange picture size.
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "MPEG-4: video object layer header cut short\n");
        return -1;
    }
    if (width <= 0 || height <= 0 || width > MPEG_VIDEO_MAX_SIDE || height > MPEG_VIDEO_MAX_SIDE) {
        log_message(session, LogLevel::Error, "MPEG-4: picture size %dx%d refused (1 to %d samples a side)\n", width,
                    height, MPEG_VIDEO_MAX_SIDE);
        return -1;
    }
    const int interlaced = (int)bitreader_read1(br);
    bitreader_skip(br, 1);  // obmc_disable: overlapped compensation is not part of these profiles
    const int sprite = (int)bitreader_read(br, verid == 1 ? 1 : 2);
    if (sprite == SPRITE_STATIC || sprite == 3) {
        log_message(session, LogLevel::Error, "MPEG-4: static sprites are not supported\n");
        return -1;
    }
    int points = 0, accuracy = 0, brightness = 0;
    if (sprite == SPRITE_GMC) {
        points = (int)bitreader_read(br, 6);
        accuracy = (int)bitreader_read(br, 2);
        brightness = (int)bitreader_read1(br);
        // The six-bit field can hold up to 63, while decode_vop clears and fills three warping
        // points. The limit keeps its loop within those three.
        if (points > 3) {
            log_message(session, LogLevel::Error, "MPEG-4: %d global motion warping points (at most 3)\n", points);
            return -1;
        }
        if (brightness) {
            log_message(session, LogLevel::Error, "MPEG-4: sprite brightness change is not supported\n");
            return -1;
        }
    }
    // Five bits is the width unless the layer says otherwise. The width is kept in the state
    // because both the VOP header and the video packet header read their quantiser with it.
    int quant_bits = 5;
    if (bitreader_read1(br)) {  // not_8_bit
        quant_bits = (int)bitreader_read(br, 4);
        const int pixel_bits = (int)bitreader_read(br, 4);
        if (pixel_bits != 8 || quant_bits < 3 || quant_bits > 9) {
            log_message(session, LogLevel::Error, "MPEG-4: %d-bit samples with %d-bit quantisers are not supported\n",
                        pixel_bits, quant_bits);
            return -1;
        }
    }
    const int mpeg_quant = (int)bitreader_read1(br);
    uint8_t intra[64], inter[64];
    // The defaults are loaded first because each matrix has its own load flag. A layer may replace
    // one and keep the other, and a layer without MPEG quantisation stores both defaults.
    std::memcpy(intra, mpeg4_default_intra_matrix, 64);
    std::memcpy(inter, mpeg4_default_inter_matrix, 64);
    if (mpeg_quant) {
        if (bitreader_read1(br) && !read_matrix(br, intra)) {
            log_message(session, LogLevel::Error, "MPEG-4: damaged intra quantiser matrix\n");
            return -1;
        }
        if (bitreader_read1(br) && !read_matrix(br, inter)) {
            log_message(session, LogLevel::Error, "MPEG-4: damaged inter quantiser matrix\n");
            return -1;
        }
    }
    const int quarter_sample = verid != 1 ? (int)bitreader_read1(br) : 0;
    const int complexity_disabled = (int)bitreader_read1(br);
    int complexity_bits[4] = {0, 0, 0, 0};
    if (!complexity_disabled && !read_complexity_estimation(s, br, complexity_bits)) return -1;
    const int resync_disabled = (int)bitreader_read1(br);
    const int partitioned = (int)bitreader_read1(br);
    const int reversible = partitioned ? (int)bitreader_read1(br) : 0;
    int newpred = 0, reduced = 0;
    if (verid != 1) {
        newpred = (int)bitreader_read1(br);
        if (newpred) bitreader_skip(br, 3);  // requested_upstream_message_type, newpred_segment_type
        reduced = (int)bitreader_read1(br);
    }
    if (newpred || reduced) {
        log_message(session, LogLevel::Error, "MPEG-4: %s is not supported\n",
                    newpred ? "NEWPRED" : "reduced resolution VOP coding");
        return -1;
    }
    if (bitreader_read1(br)) {
        log_message(session, LogLevel::Error, "MPEG-4: scalable video object layers are not supported\n");
        return -1;
    }
    // The second length test covers everything after the picture size. It has to come before the
    // first write to the state, or a cut-off header would replace a working layer with partly read
    // values.
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "MPEG-4: video object layer header cut short\n");
        return -1;
    }

    // Accepted: commit the layer.
    s->mpeg4_object_type = object_type;
    s->mpeg4_verid = verid;
    s->aspect_ratio_code = aspect;
    s->mpeg4_vol_control = vol_control;
    s->low_delay = low_delay;
    s->chroma_format = 1;
    s->chroma_horizontal_shift = s->chroma_vertical_shift = 1;
    s->shape = shape;
    s->fixed_time_increment = fixed_increment;
    s->interlaced = interlaced;
    s->width = width;
    s->height = height;
    s->time_increment_resolution = resolution;
    s->time_increment_width = time_bits;
    // A fixed increment serves directly as the frame period. When it is 0 the period is unknown,
    // and note_time_step learns it from the pictures.
    s->frame_period = s->fixed_time_increment;
    s->sprite_enable = sprite;
    s->sprite_point_count = points;
    s->global_motion_points = 0;
    s->global_motion_accuracy = accuracy;
    s->sprite_brightness_change = brightness;
    s->quantiser_field_bits = quant_bits;
    s->mpeg_quantiser = mpeg_quant;
    store_matrix(s, s->intra_quant_matrix, s->chroma_intra_quant_matrix, intra);
    store_matrix(s, s->inter_quant_matrix, s->chroma_inter_quant_matrix, inter);
    s->quarter_sample_vectors = quarter_sample;
    s->complexity_estimation_disabled = complexity_disabled;
    for (int i = 0; i < 4; ++i) s->complexity_estimation_bits[i] = complexity_bits[i];
    s->resync_marker_disabled = resync_disabled;
    s->partitions_allowed = partitioned;
    s->reversible_vlc = reversible;
    s->newpred = s->reduced_resolution = 0;
    s->scalability = 0;
    s->progressive_sequence = !s->interlaced;
    s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
    s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
    return 0;
}

// Collects at most 255 bytes so that the terminating zero fits. Collection stops in front of the
// next 00 00 01 prefix without consuming it, which lets next_start_code find it. The rest of a
// longer text is passed over by that same search.
void decode_user_data(MpegVideoState *s, BitReader *br) {
    char text[256];
    int n = 0;
    while (n < (int)sizeof text - 1 && bitreader_bits_left(br) >= 24 && bitreader_peek(br, 24) != 1)
        text[n++] = (char)bitreader_read(br, 8);
    text[n] = 0;
    mpeg4_identify_producer(s, text, n);
}

// A time code of 00:01:05 sets the count to 65. The previous count is left alone here; the next
// I-, P- or S-VOP copies the new value into it before adding its own seconds, so B-VOPs after that
// one count from the new base.
void decode_group_of_vop(MpegVideoState *s, BitReader *br) {
    const int hours = (int)bitreader_read(br, 5);
    const int minutes = (int)bitreader_read(br, 6);
    bitreader_skip(br, 1);
    const int seconds = (int)bitreader_read(br, 6);
    bitreader_skip(br, 2);  // closed_gov, broken_link
    // The next VOP's modulo time base counts from the time code.
    s->time_base_count = hours * 3600 + minutes * 60 + seconds;
}

// warping_mv_code(): dmv_length (ISO/IEC 14496-2 Table B-33), dmv_code,
// marker. INT32_MIN for a length code that is no code of the table.
int32_t read_warping_code(BitReader *br) {
    static constexpr struct {
        uint16_t code;
        uint8_t bits;
    } lengths[15] = {{0x000, 2}, {0x002, 3}, {0x003, 3}, {0x004, 3}, {0x005, 3}, {0x006, 3},  {0x00E, 4},  {0x01E, 5},
                     {0x03E, 6}, {0x07E, 7}, {0x0FE, 8}, {0x1FE, 9}, {0x3FE, 10}, {0x7FE, 11}, {0xFFE, 12}};
    const uint32_t window = bitreader_peek(br, 12);
    int length = -1;
    for (int i = 0; i < 15; ++i) {
        if ((window >> (12 - lengths[i].bits)) == lengths[i].code) {
            bitreader_skip(br, lengths[i].bits);
            length = i;
            break;
        }
    }
    if (length < 0) return INT32_MIN;
    int32_t value = 0;
    if (length > 0) {
        const uint32_t code = bitreader_read(br, length);
        // A leading 1 bit means the value is positive and stands as read; a leading 0 bit marks a
        // negative one. With length 3, the codes 100 to 111 give 4 to 7 and 000 to 011 give -7 to
        // -4. Fourteen bits reach 16383 at most, so INT32_MIN cannot be a real value.
        value = (code >> (length - 1)) ? (int32_t)code : (int32_t)code - ((1 << length) - 1);
    }
    bitreader_skip(br, 1);  // marker
    return value;
}

// brightness_change_factor(): the prefix tells the length of the value.
void skip_brightness_change(BitReader *br) {
    static constexpr int lengths[5] = {5, 6, 7, 9, 10};
    // The prefix is capped at 4, the last index of the length table.
    const int prefix = bitreader_read_unary(br, 1, 4);
    bitreader_skip(br, lengths[prefix]);
}

// The frame period of the field distances when the layer has no fixed rate:
// the shortest time step seen between pictures.
void note_time_step(MpegVideoState *s, int64_t step) {
    if (s->fixed_time_increment > 0 || step <= 0 || step > 0xFFFF) return;
    if (s->frame_period == 0 || step < s->frame_period) s->frame_period = (int32_t)step;
}

// vop(); the start code is read. The reader is left at the first macroblock.
int decode_vop(MpegVideoState *s, BitReader *br) {
    CodecSession *session = s->session;
    if (s->time_increment_resolution == 0) {
        log_message(session, LogLevel::Error, "MPEG-4: VOP before any video object layer header\n");
        return -1;
    }
    const int coding_type = (int)bitreader_read(br, 2);
    if (coding_type == 3 && s->sprite_enable != SPRITE_GMC) {
        log_message(session, LogLevel::Error, "MPEG-4: S-VOP in a layer without global motion\n");
        return -1;
    }
    const int type = PICTURE_TYPES[coding_type];
    const int seconds = bitreader_read_unary(br, 1, 3600);
    bitreader_skip(br, 1);  // marker
    const int increment = (int)bitreader_read(br, s->time_increment_width);
    bitreader_skip(br, 1);  // marker
    s->vop_coded = (int)bitreader_read1(br);
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "MPEG-4: VOP header cut short\n");
        return -1;
    }

    // Times: an I-, P- or S-VOP counts its seconds from the previous such
    // VOP, a B-VOP from the reference before it in display order.
    const int64_t resolution = s->time_increment_resolution;
    // With a resolution of 30, a count of 10, one second and an increment of 5, a reference lands
    // at 11 * 30 + 5 = 335. A B-VOP decoded next, with no seconds and increment 20, uses the
    // previous count of 10 and lands at 320, before that reference. The product needs 64 bits,
    // since the count may approach 2^30.
    int64_t time;
    if (type != PictureType::Bidirectional) {
        // Days of seconds never come from a real stream; a damaged one
        // restarts the count instead of overflowing it.
        if (s->time_base_count > (1 << 30)) s->time_base_count = s->previous_time_base_count = 0;
        s->previous_time_base_count = s->time_base_count;
        s->time_base_count += seconds;
        time = s->time_base_count * resolution + increment;
    } else {
        time = (s->previous_time_base_count + seconds) * resolution + increment;
    }
    s->picture_type = type;
    s->disposable = type == PictureType::Bidirectional;
    // By this point the seconds count has moved on, which later VOPs depend on. Returning here
    // keeps the reference times and distances as they were, so the next coded picture measures
    // from the last coded reference.
    if (!s->vop_coded) return H263_HEADER_NO_PICTURE;  // a not-coded VOP is no reference

    s->picture_time = time;
    if (type != PictureType::Bidirectional) {
        const int64_t distance = time - s->reference_time;
        note_time_step(s, distance);
        // The distance is held within 1 to 65535: it has to fit the 16-bit field and must not be
        // zero. A repeated or backward time counts as 1.
        s->reference_distance = (uint16_t)(distance > 0 && distance <= 0xFFFF ? distance : 1);
        // The old reference time must be saved before the next line replaces it.
        s->last_non_b_time = s->reference_time;
        s->reference_time = time;
    } else {
        // TRD and TRB of direct mode; a B-VOP outside its references'
        // interval (damage, or references lost at a seek) gets a valid pair.
        const int64_t previous = s->reference_time - s->reference_distance;
        int64_t trb = time - previous;
        note_time_step(s, trb);
        // A bad distance is replaced by the middle of the interval, or by 0 when the interval is
        // too short to have one. The unchanged value was offered to note_time_step above, so the
        // substitute never influences the frame period.
        if (trb <= 0 || trb >= s->reference_distance) trb = s->reference_distance > 1 ? s->reference_distance / 2 : 0;
        s->backward_distance = (uint16_t)trb;
        // Together with the line above this ensures that the backward distance is smaller than the
        // reference distance and that the latter is at least 1.
        if (s->reference_distance == 0) s->reference_distance = 1;
        const int64_t period = s->frame_period > 0 ? s->frame_period : 1;
        // Each time is rounded to a whole frame before subtracting, and the difference is doubled
        // to count fields. With period 1001, previous 0, reference 3003 and this picture at 1001,
        // the distances are 2 * 3 = 6 and 2 * 1 = 2. The fallback period of 1 avoids a division by
        // zero.
        const int64_t past = rounded_div(previous, period);
        s->field_distances[0] = (int32_t)(2 * (rounded_div(s->reference_time, period) - past));
        s->field_distances[1] = (int32_t)(2 * (rounded_div(time, period) - past));
    }

    s->rounding_down = 0;
    if (type == PictureType::Predicted || type == PictureType::Sprite) s->rounding_down = (int)bitreader_read1(br);
    // The raw coding type is the index because the totals were gathered in the same I, P, B, S
    // order. The estimates have no use here, but they lie between this point and the DC threshold,
    // so their exact length has to be skipped.
    const int complexity_bits = s->complexity_estimation_bits[coding_type];
    if (!s->complexity_estimation_disabled && complexity_bits) bitreader_skip(br, complexity_bits);
    s->intra_dc_vlc_threshold = (int)bitreader_read(br, 3);
    // Both flags are cleared first because a progressive layer does not send them, and values from
    // an earlier interlaced layer would otherwise remain.
    s->top_field_first = 0;
    s->alternate_scan = 0;
    if (s->interlaced) {
        s->top_field_first = (int)bitreader_read1(br);
        s->alternate_scan = (int)bitreader_read1(br);
    }
    if (type == PictureType::Sprite) {
        // All three points are cleared so that a VOP with fewer points does not inherit vectors
        // from an earlier S-VOP.
        for (int i = 0; i < 3; ++i) s->sprite_warping_points[i][0] = s->sprite_warping_points[i][1] = 0;
        for (int i = 0; i < s->sprite_point_count; ++i) {
            const int32_t du = read_warping_code(br);
            // A damaged first component is copied into the second without reading further, so the
            // single test below catches a failure in either.
            const int32_t dv = du == INT32_MIN ? INT32_MIN : read_warping_code(br);
            if (dv == INT32_MIN) {
                log_message(session, LogLevel::Error, "MPEG-4: damaged sprite trajectory\n");
                return -1;
            }
            s->sprite_warping_points[i][0] = du;
            s->sprite_warping_points[i][1] = dv;
        }
        if (s->sprite_brightness_change) skip_brightness_change(br);
        if (mpeg4_compute_global_motion(s) < 0) {
            log_message(session, LogLevel::Error, "MPEG-4: global motion warp out of range\n");
            return -1;
        }
    }
    const int quant = (int)bitreader_read(br, s->quantiser_field_bits);
    // Picture types that do not send a code keep 1, which lets the zero test below serve all
    // types. Zero is not a valid quantiser or f_code.
    int forward = 1, backward = 1;
    if (type != PictureType::Intra) forward = (int)bitreader_read(br, 3);
    if (type == PictureType::Bidirectional) backward = (int)bitreader_read(br, 3);
    if (bitreader_overread(br) || quant == 0 || forward == 0 || backward == 0) {
        log_message(session, LogLevel::Error, "MPEG-4: damaged VOP header (quantiser %d, f_code %d/%d)\n", quant,
                    forward, backward);
        return -1;
    }
    s->forward_f_code = forward;
    s->backward_f_code = backward;
    // B-VOPs do not use data partitioning even when the layer allows it.
    s->picture_partitioned = s->partitions_allowed && type != PictureType::Bidirectional;
    s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
    s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
    mpeg_video_set_qscale(s, quant);
    return 0;
}

// Reads a decimal number at text[*i]; false when no digit is there.
bool read_number(const char *text, int length, int *i, int *value) {
    int64_t v = 0;
    const int start = *i;
    while (*i < length && text[*i] >= '0' && text[*i] <= '9') {
        if (v < 100000000) v = v * 10 + (text[*i] - '0');
        ++*i;
    }
    *value = (int)v;
    return *i > start;
}

// The length is tested first so that the comparison never reads past the end of the text.
bool starts_with(const char *text, int length, int i, const char *word) {
    const int n = (int)std::strlen(word);
    return i + n <= length && std::memcmp(text + i, word, n) == 0;
}

}  // namespace

// Stored row by row, the order store_matrix expects, and not in the zig-zag order used for
// matrices sent in the stream.
const uint8_t mpeg4_default_intra_matrix[64] = {
    8,  17, 18, 19, 21, 23, 25, 27,  //
    17, 18, 19, 21, 23, 25, 27, 28,  //
    20, 21, 22, 23, 24, 26, 28, 30,  //
    21, 22, 23, 24, 26, 28, 30, 32,  //
    22, 23, 24, 26, 28, 30, 32, 35,  //
    23, 24, 26, 28, 30, 32, 35, 38,  //
    25, 26, 28, 30, 32, 35, 38, 41,  //
    27, 28, 30, 32, 35, 38, 41, 45,
};
// Row by row as well; decode_vol copies it before looking for a transmitted replacement.
const uint8_t mpeg4_default_inter_matrix[64] = {
    16, 17, 18, 19, 20, 21, 22, 23,  //
    17, 18, 19, 20, 21, 22, 23, 24,  //
    18, 19, 20, 21, 22, 23, 24, 25,  //
    19, 20, 21, 22, 23, 24, 26, 27,  //
    20, 21, 22, 23, 25, 26, 27, 28,  //
    21, 22, 23, 24, 26, 27, 28, 30,  //
    22, 23, 24, 26, 27, 28, 30, 31,  //
    23, 24, 25, 27, 28, 30, 31, 33,
};

// The producing encoder, from the text its user data carries:
// "DivX<version>Build<build>" or "DivX<version>b<build>" (a trailing "p"
// marks the packed bitstream), "XviD<build>", and the third family's
// "FFmpeg<a>.<b>.<c>b<build>", "FFmpeg v<a>.<b>.<c> / libavcodec build: <build>"
// or "Lavc<a>.<b>.<c>" (build (a << 16) + (b << 8) + c).
void mpeg4_identify_producer(MpegVideoState *s, const char *text, int length) {
    int i = 0, a = 0, b = 0, c = 0, build = 0;
    if (starts_with(text, length, 0, "DivX")) {
        i = 4;
        if (!read_number(text, length, &i, &a)) return;
        if (starts_with(text, length, i, "Build"))
            i += 5;
        else if (starts_with(text, length, i, "b"))
            i += 1;
        else
            return;
        if (!read_number(text, length, &i, &build)) return;
        // Version and build are stored together, once both numbers have been read. After the tag,
        // the text 503b1393p gives version 503, build 1393 and packed pictures.
        s->divx_version = a;
        s->divx_build = build;
        s->packed_pictures = i < length && text[i] == 'p';
        return;
    }
    if (starts_with(text, length, 0, "XviD")) {
        i = 4;
        if (read_number(text, length, &i, &build) && build > 0) s->xvid_build = build;
        return;
    }
    // Reads three numbers separated by dots, stopping at the first mismatch. The increments step
    // over the dots and also act as true conditions, because the position is already beyond the
    // tag and cannot be zero.
    auto version = [&](int *pos) {
        return read_number(text, length, pos, &a) && starts_with(text, length, *pos, ".") && ++*pos &&
               read_number(text, length, pos, &b) && starts_with(text, length, *pos, ".") && ++*pos &&
               read_number(text, length, pos, &c);
    };
    if (starts_with(text, length, 0, "FFmpeg")) {
        i = 6;
        if (starts_with(text, length, i, " v")) {
            i += 2;
            if (!version(&i) || !starts_with(text, length, i, " / libavcodec build: ")) return;
            // This is the length of the literal matched on the line above; the two must change
            // together.
            i += 21;
        } else {
            if (!version(&i) || !starts_with(text, length, i, "b")) return;
            i += 1;
        }
        if (read_number(text, length, &i, &build) && build > 0) s->other_encoder_build = build;
        return;
    }
    if (starts_with(text, length, 0, "Lavc")) {
        i = 4;
        // Each part has to fit in 8 bits, or it would spill into its neighbour and upset
        // comparisons between builds. Version 58.54.100 becomes 3801088 + 13824 + 100 = 3815012.
        if (version(&i) && a < 256 && b < 256 && c < 256) {
            build = (a << 16) + (b << 8) + c;
            if (build > 0) s->other_encoder_build = build;
        }
    }
}

// Headers take effect in stream order, so a layer or time code placed before the VOP applies to
// it. The helpers may stop anywhere in their payload, since the next search aligns the reader and
// scans forward. Data holding headers alone still updates the state and returns
// H263_HEADER_NO_PICTURE. After a successful VOP the rest of the data is left for macroblock
// decoding.
int mpeg4_decode_picture_header(MpegVideoState *s, BitReader *br) {
    uint32_t code = 0;
    while (next_start_code(br, &code)) {
        if (code >= 0x120 && code <= 0x12F) {
            if (decode_vol(s, br) < 0) return -1;
        } else if (code == USER_DATA) {
            decode_user_data(s, br);
        } else if (code == GROUP_OF_VOP) {
            decode_group_of_vop(s, br);
        } else if (code == VOP) {
            return decode_vop(s, br);
        }
        // The visual object sequence (its profile), its end, the visual
        // object and video object headers carry nothing this decoder uses.
    }
    return H263_HEADER_NO_PICTURE;
}

// Expects the reader at the macroblock number and an accepted layer in the state. Position and
// quantiser are stored after every check has passed, so a rejected packet leaves them as they
// were.
int mpeg4_decode_video_packet_header(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    const int count = s->macroblock_columns * s->macroblock_rows;
    if (count <= 0) return -1;
    // The width follows from the picture size: 11 by 9 macroblocks make 99, and bits_for(98) is 7.
    // Seven bits can express up to 127, hence the range check below.
    const int number = (int)bitreader_read(br, bits_for((uint32_t)count - 1));
    if (number >= count) {
        log_message(s->session, LogLevel::Error, "MPEG-4: video packet at macroblock %d of %d\n", number, count);
        return -1;
    }
    const int quant = (int)bitreader_read(br, s->quantiser_field_bits);
    if (quant == 0) return -1;
    // The repeated fields are stepped over to reach the packet's macroblocks and are not stored;
    // the values from the VOP header stay in force. The widths and conditions must match those in
    // decode_vop, or the macroblock data would be read from the wrong bit.
    if (bitreader_read1(br)) {  // header_extension_code: the VOP's fields again
        bitreader_read_unary(br, 1, 3600);
        bitreader_skip(br, 1);
        bitreader_skip(br, s->time_increment_width);
        bitreader_skip(br, 1);
        const int coding_type = (int)bitreader_read(br, 2);
        bitreader_skip(br, 3);  // intra_dc_vlc_thr
        if (coding_type == 3 && s->sprite_enable == SPRITE_GMC) {
            for (int i = 0; i < s->sprite_point_count; ++i)
                if (read_warping_code(br) == INT32_MIN || read_warping_code(br) == INT32_MIN) return -1;
        }
        if (coding_type != 0 && bitreader_read(br, 3) == 0) return -1;
        if (coding_type == 2 && bitreader_read(br, 3) == 0) return -1;
    }
    if (bitreader_overread(br)) return -1;
    // Macroblocks are numbered row by row, so with 11 columns number 45 is column 1 of row 4.
    s->macroblock_x = number % s->macroblock_columns;
    s->macroblock_y = number / s->macroblock_columns;
    mpeg_video_set_qscale(s, quant);
    return 0;
}
