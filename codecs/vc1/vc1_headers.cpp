// Sequence, entry-point and picture headers of VC-1 simple, main and
// advanced profile streams.
#include <algorithm>

#include "codecs/vc1/vc1_state.h"
#include "util/log.h"

namespace {

// 0, 10, 11 -> 0, 1, 2.
int read_012(BitReader *br) { return bitreader_read1(br) ? 1 + int(bitreader_read1(br)) : 0; }

// Stores the table value as it comes. A value of 0 turns the B picture into a BI picture, so
// callers must run this before they ask is_intra_kind(). A negative lookup leaves b_fraction as it
// was and fails the header.
int read_bfraction(Vc1State *s) {
    const int v = bitreader_read_vlc(&s->br, &s->tables->bfraction);
    if (v < 0) {
        log_message(s->session, LogLevel::Error, "vc1: reserved or invalid BFRACTION\n");
        return -1;
    }
    s->b_fraction = v;
    if (v == 0) s->bi_picture = true;
    return 0;
}

// Reads the step size that the rest of the header depends on: read_p_mode() picks its tables by pq
// and the overlap rule compares pq with 8, so this has to run before either.
void read_quantiser(Vc1State *s) {
    BitReader *br = &s->br;
    s->pq_index = int(bitreader_read(br, 5));
    // Only mode 0 translates the index through the implicit table. In the other modes index and
    // step are the same number, which is why both are kept.
    s->pq = s->quantizer_mode == 0 ? vc1_pquant_implicit[s->pq_index] : s->pq_index;
    // PQINDEX 0 is not a quantiser; it is held at 1 so that nothing indexes by 0.
    if (s->pq < 1) s->pq = 1;
    // Uniform is the default and survives unchanged in mode 3. Mode 0 derives it from the index (8
    // is uniform, 9 is not), mode 2 clears it, and mode 1 replaces it with a bit from the stream.
    s->uniform = 1;
    if (s->quantizer_mode == 0) s->uniform = s->pq_index <= 8;
    if (s->quantizer_mode == 2) s->uniform = 0;
    // The half-step bit exists only for indices up to 8 and comes before the mode 1 uniform bit.
    // Swapping these two lines would exchange the two flags.
    s->half_pq = s->pq_index <= 8 ? int(bitreader_read1(br)) : 0;
    if (s->quantizer_mode == 1) s->uniform = int(bitreader_read1(br));
    // The picture's own dquant fields are read later, and only if the stream enables them, so the
    // previous picture's value has to be cleared here.
    s->dquant_frame = 0;
    // Steps 1 to 4 give table 0, 5 to 12 give table 1, and 13 upwards table 2.
    s->transform_table = s->pq < 5 ? 0 : s->pq < 13 ? 1 : 2;
}

// Derives bit widths and half ranges from mv_range. For 0, 1, 2, 3 the horizontal width is 9, 10,
// 12, 13 bits and the vertical 8, 9, 10, 11; so mv_range 2 gives limits of 2048 and 512. Must be
// called again whenever mv_range changes.
void set_mv_range(Vc1State *s) {
    s->mv_bits_x = s->mv_range + s->mv_range / 2 + 9;
    s->mv_bits_y = s->mv_range + 8;
    s->mv_range_x = 1 << (s->mv_bits_x - 1);
    s->mv_range_y = 1 << (s->mv_bits_y - 1);
}

// Two independent properties come out of one mode: both half-pel modes clear quarter_sample, but
// only the bilinear one clears bicubic. HalfPel is therefore half-sample motion with the bicubic
// filter.
void set_mode_flags(Vc1State *s) {
    s->quarter_sample = !(s->mv_mode == Vc1MotionMode::HalfPelBilinear || s->mv_mode == Vc1MotionMode::HalfPel);
    s->bicubic = s->mv_mode != Vc1MotionMode::HalfPelBilinear;
}

// MVMODE .. the four-vector plane of a P picture.
int read_p_mode(Vc1State *s) {
    BitReader *br = &s->br;
    const int low = s->pq <= 12;
    int mode = vc1_mv_mode[low][bitreader_read_unary(br, 0, 4)];
    s->use_ic = false;
    // Intensity compensation is an escape, not a motion mode. The real mode follows in a second,
    // shorter code, and it is that one which ends up in mv_mode.
    if (mode == Vc1MotionMode::IntensityCompensation) {
        mode = vc1_mv_mode2[low][bitreader_read_unary(br, 0, 3)];
        // Declarators are evaluated left to right, so scale takes the first six bits and shift the
        // next six.
        const int scale = int(bitreader_read(br, 6)), shift = int(bitreader_read(br, 6));
        vc1_build_intensity_tables(s, scale, shift);
        s->use_ic = true;
    }
    s->mv_mode = mode;
    set_mode_flags(s);
    if (mode == Vc1MotionMode::Mixed) {
        if (vc1_decode_bitplane(s, s->mv_type_plane, &s->mv_type_raw) < 0) return -1;
    } else {
        // Without the Mixed mode no plane is in the stream. Clearing both the raw flag and the
        // plane keeps the macroblock types of an earlier picture from showing through.
        s->mv_type_raw = false;
        std::fill(s->mv_type_plane.begin(), s->mv_type_plane.end(), 0);
    }
    return 0;
}

// One bit chooses between two modes, so a B picture has neither Mixed nor intensity compensation
// here. use_ic is not touched and keeps what an earlier picture left in it.
int read_b_mode(Vc1State *s) {
    s->mv_mode = bitreader_read1(&s->br) ? Vc1MotionMode::QuarterPel : Vc1MotionMode::HalfPelBilinear;
    set_mode_flags(s);
    return vc1_decode_bitplane(s, s->direct_plane, &s->direct_raw) < 0 ? -1 : 0;
}

// SKIPMB .. TTFRM, shared by P and B pictures.
int read_pb_common(Vc1State *s) {
    BitReader *br = &s->br;
    if (vc1_decode_bitplane(s, s->skip_plane, &s->skip_raw) < 0) return -1;
    s->mv_table = int(bitreader_read(br, 2));
    s->cbp_table = int(bitreader_read(br, 2));
    // For P and B pictures the dquant fields sit between the table indices and the transform
    // fields. Advanced intra pictures have them elsewhere, after the AC and DC table choices.
    if (s->dquant) vc1_read_picture_dquant(s);
    s->frame_transform = 0;
    if (s->vstransform) {
        s->ttmb_fixed = int(bitreader_read1(br));
        if (s->ttmb_fixed) s->frame_transform = int(bitreader_read(br, 2));  // 8x8, 8x4, 4x8, 4x4
    } else {
        // With variable transforms off no bits are read, and the state looks as if the picture had
        // signalled 8x8 for the whole frame.
        s->ttmb_fixed = 1;
        s->frame_transform = Vc1Transform::T8x8;
    }
    return 0;
}

// Intra pictures carry two AC indices, chroma first. Other pictures carry one, stored as the
// chroma index, and luma_ac_index then still holds the value of the last intra picture.
void read_ac_tables(Vc1State *s, bool intra) {
    s->chroma_ac_index = read_012(&s->br);
    if (intra) s->luma_ac_index = read_012(&s->br);
    s->dc_table = int(bitreader_read1(&s->br));
}

// A BI picture keeps picture_kind B, so testing the kind alone would miss it. The answer is final
// only once the picture type and BFRACTION have been read.
bool is_intra_kind(const Vc1State *s) { return s->picture_kind == Vc1PictureKind::I || s->bi_picture; }

}  // namespace

// Fills both lookup tables with a linear map in fixed point with six fraction bits, so a scale of
// 64 means 1.0. A lumscale of 32 with lumshift 0 gives the identity in both tables.
void vc1_build_intensity_tables(Vc1State *s, int lumscale, int lumshift) {
    int scale, shift;
    // A lumscale of 0 selects inversion: with lumshift 0, luma i becomes 255 - i. Shifts above 31
    // count as negative, so 40 stands for -24 and the offset is 255 - 80 + 128 = 303, the same as
    // 255 + 48.
    if (lumscale == 0) {
        scale = -64;
        shift = (255 - lumshift * 2) * 64;
        if (lumshift > 31) shift += 128 << 6;
    } else {
        scale = lumscale + 32;
        // lumshift is a six-bit two's complement number: 31 stays 31, 32 becomes -32 and 63
        // becomes -1.
        shift = lumshift > 31 ? (lumshift - 64) * 64 : lumshift * 64;
    }
    for (int i = 0; i < 256; i++) {
        // Adding 32 rounds before the shift. The clamp must precede the narrowing cast: scale 95
        // maps 255 to 379, which would otherwise wrap instead of saturating at 255.
        s->luma_lut[i] = uint8_t(std::clamp((scale * i + shift + 32) >> 6, 0, 255));
        // Chroma is scaled around its neutral value and ignores lumshift, so 128 maps to 128 for
        // every scale.
        s->chroma_lut[i] = uint8_t(std::clamp((scale * (i - 128) + 128 * 64 + 32) >> 6, 0, 255));
    }
}

// The first two bits choose between two unrelated layouts: 3 is the advanced profile, anything
// else takes the short one. Fields are stored as they are read, so a failed call may already have
// changed some; have_sequence is set only at the two successful ends.
int vc1_read_sequence_header(Vc1State *s, BitReader *br) {
    CodecSession *cs = s->session;
    s->profile = int(bitreader_read(br, 2));
    if (s->profile == 2) log_message(cs, LogLevel::Error, "vc1: complex profile, decoded as main\n");
    if (s->profile != 3) {
        if (int res = int(bitreader_read(br, 2))) {
            log_message(cs, LogLevel::Error, "vc1: reserved RES_SM %d is set\n", res);
            return -1;
        }
        bitreader_skip(br, 3 + 5);  // post-processing hints
        s->loop_filter = int(bitreader_read1(br));
        s->x8_intra = int(bitreader_read1(br));
        s->multires = int(bitreader_read1(br));
        s->fast_transform = int(bitreader_read1(br));
        s->fast_uvmc = int(bitreader_read1(br));
        s->extended_mv = int(bitreader_read1(br));
        if (s->profile == 0 && (!s->fast_uvmc || s->extended_mv)) {
            log_message(cs, LogLevel::Error, "vc1: simple profile stream with FASTUVMC clear or EXTENDED_MV set\n");
            return -1;
        }
        s->dquant = int(bitreader_read(br, 2));
        s->vstransform = int(bitreader_read1(br));
        if (bitreader_read1(br)) {
            log_message(cs, LogLevel::Error, "vc1: RES_TRANSTAB is set\n");
            return -1;
        }
        s->overlap = int(bitreader_read1(br));
        s->sync_marker = int(bitreader_read1(br));
        s->range_reduction = int(bitreader_read1(br));
        s->max_b_frames = int(bitreader_read(br, 3));
        s->quantizer_mode = int(bitreader_read(br, 2));
        s->interp_flag = int(bitreader_read1(br));
        s->rtm_flag = int(bitreader_read1(br));
        // These three conditions are only reported. An X8 stream is still accepted here, and
        // vc1_read_picture_header() refuses just those intra pictures whose own X8 bit is set.
        if (s->x8_intra) log_message(cs, LogLevel::Error, "vc1: X8 intra pictures are not decoded\n");
        if (!s->fast_transform) log_message(cs, LogLevel::Error, "vc1: RES_FASTTX clear\n");
        if (!s->rtm_flag) log_message(cs, LogLevel::Error, "vc1: old stream, only I pictures are decoded\n");
        if (s->dquant == 3) {
            log_message(cs, LogLevel::Error, "vc1: reserved DQUANT 3\n");
            return -1;
        }
        s->have_sequence = true;
        return 0;
    }
    s->rtm_flag = 1;
    s->level = int(bitreader_read(br, 3));
    if (s->level > 4) log_message(cs, LogLevel::Error, "vc1: reserved level %d\n", s->level);
    if (bitreader_read(br, 2) != 1) {
        log_message(cs, LogLevel::Error, "vc1: only 4:2:0 chroma is decoded\n");
        return -1;
    }
    bitreader_skip(br, 3 + 5);
    s->postproc_flag = int(bitreader_read1(br));
    // Sizes are coded in units of two, less one: 959 means 1920, and the 12-bit maximum 4095 means
    // 8192.
    s->max_coded_width = (int(bitreader_read(br, 12)) + 1) * 2;
    s->max_coded_height = (int(bitreader_read(br, 12)) + 1) * 2;
    s->pulldown = int(bitreader_read1(br));
    // This is bit 41 of the header body, the position at which the parser picks the flag out by
    // itself. An interlaced sequence is accepted; pictures are judged one by one in their own
    // headers.
    s->interlace = int(bitreader_read1(br));
    s->frame_counter_flag = int(bitreader_read1(br));
    s->interp_flag = int(bitreader_read1(br));
    bitreader_skip(br, 1);
    if (bitreader_read1(br)) {
        log_message(cs, LogLevel::Error, "vc1: progressive segmented frames are not decoded\n");
        return -1;
    }
    // This layout has no B-frame count, so the largest value of the other layout's three-bit field
    // is used.
    s->max_b_frames = 7;
    s->display_width = s->max_coded_width;
    s->display_height = s->max_coded_height;
    if (bitreader_read1(br)) {  // DISPLAY_EXT
        s->display_width = int(bitreader_read(br, 14)) + 1;
        s->display_height = int(bitreader_read(br, 14)) + 1;
        if (bitreader_read1(br)) {
            const int ar = int(bitreader_read(br, 4));
            // Codes 0 and 14 leave the session's aspect ratio alone. Code 15 is followed by an
            // explicit pair, which is read in full but ignored if either half is 0.
            if (ar >= 1 && ar <= 13) {
                cs->pixel_aspect = Ratio{vc1_aspect_ratios[ar].num, vc1_aspect_ratios[ar].den};
            } else if (ar == 15) {
                const int w = int(bitreader_read(br, 8)), h = int(bitreader_read(br, 8));
                if (w && h) cs->pixel_aspect = Ratio{w, h};
            }
        }
        if (bitreader_read1(br)) {
            if (bitreader_read1(br)) {
                const int exp = int(bitreader_read(br, 16));
                // The time base is the inverse of the frame rate, which is coded in 1/32 frame
                // steps: 799 gives 32/800, or 25 frames a second.
                cs->time_base = Ratio{32, exp + 1};
            } else {
                const int nr = int(bitreader_read(br, 8)), dr = int(bitreader_read(br, 4));
                // The limits keep both table indices in range. Other codes leave the time base
                // unchanged, with their bits already consumed.
                if (nr >= 1 && nr <= 7 && dr >= 1 && dr <= 2)
                    cs->time_base = Ratio{vc1_frame_rate_denominators[dr], vc1_frame_rate_numerators[nr]};
            }
        }
        if (bitreader_read1(br)) bitreader_skip(br, 24);
    }
    s->hrd_flag = int(bitreader_read1(br));
    if (s->hrd_flag) {
        // The bucket count is kept because each entry point repeats one byte per bucket, which
        // vc1_read_entry_point() has to step over.
        s->hrd_buckets = int(bitreader_read(br, 5));
        bitreader_skip(br, 8 + int64_t(s->hrd_buckets) * 32);
    }
    s->have_sequence = true;
    return 0;
}

// Needs a sequence header read first, for the HRD fields and the maximum size. It sets the coding
// tools that the short sequence layout carries itself. The coded size and have_entry are stored
// only after all checks have passed.
int vc1_read_entry_point(Vc1State *s, BitReader *br) {
    bitreader_skip(br, 2);  // BROKEN_LINK, CLOSED_ENTRY
    s->pan_scan_flag = int(bitreader_read1(br));
    s->refdist_flag = int(bitreader_read1(br));
    s->loop_filter = int(bitreader_read1(br));
    s->fast_uvmc = int(bitreader_read1(br));
    s->extended_mv = int(bitreader_read1(br));
    s->dquant = int(bitreader_read(br, 2));
    s->vstransform = int(bitreader_read1(br));
    s->overlap = int(bitreader_read1(br));
    s->quantizer_mode = int(bitreader_read(br, 2));
    if (s->hrd_flag) bitreader_skip(br, int64_t(s->hrd_buckets) * 8);
    int width = s->max_coded_width, height = s->max_coded_height;
    if (bitreader_read1(br)) {
        width = (int(bitreader_read(br, 12)) + 1) * 2;
        height = (int(bitreader_read(br, 12)) + 1) * 2;
    }
    if (s->extended_mv) s->extended_dmv = int(bitreader_read1(br));
    if (bitreader_read1(br)) {
        log_message(s->session, LogLevel::Error, "vc1: luma range mapping is not applied\n");
        // The mapping is not used, but its three bits must still be consumed or the chroma flag
        // after it would be read from the wrong place.
        bitreader_skip(br, 3);
    }
    if (bitreader_read1(br)) {
        log_message(s->session, LogLevel::Error, "vc1: chroma range mapping is not applied\n");
        bitreader_skip(br, 3);
    }
    if (s->dquant == 3) {
        log_message(s->session, LogLevel::Error, "vc1: reserved DQUANT 3\n");
        return -1;
    }
    if (width > s->max_coded_width || height > s->max_coded_height) {
        log_message(s->session, LogLevel::Error, "vc1: entry point size %dx%d above the sequence's %dx%d\n", width,
                    height, s->max_coded_width, s->max_coded_height);
        return -1;
    }
    s->coded_width = width;
    s->coded_height = height;
    s->have_entry = true;
    return 0;
}

int vc1_read_picture_header(Vc1State *s) {
    BitReader *br = &s->br;
    s->bi_picture = false;
    s->skipped_picture = false;
    if (s->interp_flag) bitreader_skip(br, 1);
    bitreader_skip(br, 2);  // FRMCNT
    s->range_reduced_frame = s->range_reduction ? int(bitreader_read1(br)) : 0;
    if (bitreader_read1(br))
        s->picture_kind = Vc1PictureKind::P;
    else if (s->max_b_frames == 0 || bitreader_read1(br))
        s->picture_kind = Vc1PictureKind::I;
    else
        s->picture_kind = Vc1PictureKind::B;
    // Comes before is_intra_kind() because the fraction may turn the picture into BI, which
    // changes the fields that follow.
    if (s->picture_kind == Vc1PictureKind::B && read_bfraction(s) < 0) return -1;
    const bool intra = is_intra_kind(s);
    if (intra) bitreader_skip(br, 7);  // BF
    // Rounding is not in this header but tracked across pictures: intra sets 1, each P flips it
    // and B leaves it. The sequence I P B P gives 1, 0, 0, 1, so headers must be read in stream
    // order, once each.
    if (intra)
        s->rounding = 1;
    else if (s->picture_kind == Vc1PictureKind::P)
        s->rounding ^= 1;
    read_quantiser(s);
    if (s->extended_mv) s->mv_range = bitreader_read_unary(br, 1, 3);
    set_mv_range(s);
    if (s->multires && s->picture_kind != Vc1PictureKind::B) bitreader_skip(br, 2);
    if (s->x8_intra && intra && bitreader_read1(br)) {
        log_message(s->session, LogLevel::Error, "vc1: X8 intra pictures are not decoded\n");
        return -1;
    }
    // P pictures settle use_ic in read_p_mode(); B and BI pictures leave it alone.
    if (s->picture_kind == Vc1PictureKind::I) s->use_ic = false;
    if (s->picture_kind == Vc1PictureKind::P) {
        if (read_p_mode(s) < 0 || read_pb_common(s) < 0) return -1;
    } else if (s->picture_kind == Vc1PictureKind::B && !s->bi_picture) {
        if (read_b_mode(s) < 0 || read_pb_common(s) < 0) return -1;
    }
    read_ac_tables(s, intra);
    return 0;
}

int vc1_read_advanced_picture_header(Vc1State *s) {
    BitReader *br = &s->br;
    s->bi_picture = false;
    s->skipped_picture = false;
    s->range_reduced_frame = 0;
    if (s->interlace && read_012(br) != 0) {
        log_message(s->session, LogLevel::Error, "vc1: interlaced pictures are not decoded\n");
        return -1;
    }
    // The code counts up to four, with the same mapping the parser uses for its picture type. BI
    // is signalled directly here, besides the zero BFRACTION that also produces it.
    switch (bitreader_read_unary(br, 1, 4)) {
        case 0: s->picture_kind = Vc1PictureKind::P; break;
        case 1: s->picture_kind = Vc1PictureKind::B; break;
        case 2: s->picture_kind = Vc1PictureKind::I; break;
        case 3:
            s->picture_kind = Vc1PictureKind::B;
            s->bi_picture = true;
            break;
        default:
            s->picture_kind = Vc1PictureKind::P;
            // A skipped picture ends its header here, so quantiser, rounding and tables still hold
            // the previous picture's values. Callers have to look at skipped_picture before using
            // them.
            s->skipped_picture = true;
            return 0;
    }
    if (s->frame_counter_flag) bitreader_skip(br, 8);
    int repeat = 0;
    if (s->pulldown) {
        if (!s->interlace)
            repeat = int(bitreader_read(br, 2));
        else
            bitreader_skip(br, 2);  // TFF, RFF
    }
    if (s->pan_scan_flag && bitreader_read1(br)) {
        // PS_PRESENT: one window per displayed frame, each of four offsets.
        const int windows = s->interlace ? 2 : 1 + repeat;
        // Each window takes 64 bits. A progressive picture with a repeat count of 2 has three
        // windows, so 192 bits are skipped.
        bitreader_skip(br, int64_t(windows) * (18 + 18 + 14 + 14));
    }
    // Unlike the simple and main header, rounding is explicit here and does not depend on earlier
    // pictures.
    s->rounding = int(bitreader_read1(br));
    if (s->interlace) bitreader_skip(br, 1);  // UVSAMP
    if (s->interp_flag) bitreader_skip(br, 1);
    if (s->picture_kind == Vc1PictureKind::B && !s->bi_picture && read_bfraction(s) < 0) return -1;
    // A BI picture signalled by its type has no BFRACTION in the stream, so the fraction is set to
    // the value that marks BI elsewhere.
    if (s->picture_kind == Vc1PictureKind::B && s->bi_picture) s->b_fraction = 0;
    read_quantiser(s);
    if (s->postproc_flag) bitreader_skip(br, 2);
    const bool intra = is_intra_kind(s);
    if (s->picture_kind == Vc1PictureKind::I || s->picture_kind == Vc1PictureKind::P) s->use_ic = false;
    if (intra) {
        if (vc1_decode_bitplane(s, s->acpred_plane, &s->acpred_raw) < 0) return -1;
        // Above quantiser 8 every intra macroblock is smoothed; at or below it
        // the picture says which.
        s->condover = 0;
        if (s->overlap) {
            if (s->pq > 8)
                s->condover = 1;
            else
                s->condover = read_012(br);
            // Only the value 2 brings a plane of flags with it; 0 and 1 apply to the whole
            // picture. With overlap off, condover stays 0 and nothing is read.
            if (s->condover == 2 && vc1_decode_bitplane(s, s->overflags_plane, &s->overflags_raw) < 0) return -1;
        }
    } else {
        // Falls back to 0 when extended vectors are off, so a range from before an entry point
        // change does not linger.
        s->mv_range = s->extended_mv ? bitreader_read_unary(br, 1, 3) : 0;
        set_mv_range(s);
        if (s->picture_kind == Vc1PictureKind::P) {
            if (read_p_mode(s) < 0) return -1;
        } else if (read_b_mode(s) < 0) {
            return -1;
        }
        if (read_pb_common(s) < 0) return -1;
    }
    read_ac_tables(s, intra);
    // Intra pictures read dquant last. P and B pictures have already done so in read_pb_common(),
    // and a second call would consume macroblock data.
    if (intra && s->dquant) vc1_read_picture_dquant(s);
    return 0;
}
