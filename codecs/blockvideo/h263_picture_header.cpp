// Picture headers of H.263 (with PLUSPTYPE and the H.263+ options), of the
// Flash (Sorenson Spark) variant and of the Intel H.263 variant.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "util/log.h"

namespace {

// Three entry points turn the bits at s->bit_reader into the picture's size, type, quantiser and
// option fields: one for H.263, one for the Flash layout and one for the Intel layout. The first
// and last begin with read_picture_start, which searches for the start code and hands back the
// source format; the Flash parser wants its start code right at the reader. Every refusal goes
// through refuse, and fields written before it keep their new values. Option fields also live on
// between pictures, because an H.263 header with UFEP 0 relies on them. finish_header runs last,
// as it derives tables from the options.
const int FORMAT_SIZES[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

// Pixel aspect ratios of the PAR code (Table 6); 15 is the extended code.
const int ASPECT_RATIOS[6][2] = {{0, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// A zero or negative term leaves the session's earlier aspect in place, so an extended code of
// 0:11 changes nothing.
void set_aspect(MpegVideoState *s, int num, int den) {
    if (s->session && num > 0 && den > 0) s->session->pixel_aspect = Ratio{num, den};
}

// Finds the 22-bit picture start code from the reader's position on and
// leaves the reader after it. Stuffing and junk before it are passed over.
bool find_start_code(BitReader *br, uint32_t code, int bits) {
    // With bits at 22 the mask is 0x3FFFFF, so the window holds just the last 22 bits read. The
    // shift is defined only while bits stays below 32.
    const uint32_t mask = (1u << bits) - 1;
    uint32_t window = 0;
    int seen = 0;
    while (bitreader_bits_left(br) > 0) {
        window = ((window << 1) | bitreader_read1(br)) & mask;
        // The window starts as zeros, so without the count the six bits 100000 alone would already
        // equal 0x20. A match needs a full 22 bits read from the stream.
        if (++seen >= bits && window == code) return true;
    }
    return false;
}

// PEI / PSPARE: bounded by the bits there are.
void skip_extra_information(BitReader *br) {
    while (bitreader_bits_left(br) > 9 && bitreader_read1(br)) bitreader_skip(br, 8);
}

// The switches every header sets the same way once its options are known.
void finish_header(MpegVideoState *s) {
    s->luma_dc_scale_table = h263_dc_scale;
    s->chroma_dc_scale_table = h263_dc_scale;
    // This choice and h263_version2 below read option fields, so a parser must have set or cleared
    // those before it calls finish_header.
    s->chroma_quantiser_map = s->h263_modified_quantiser ? h263_modified_chroma_quantiser : h263_linear_quantiser;
    s->forward_f_code = 1;
    s->backward_f_code = 1;
    s->h263_version2 = s->h263_plus_format;
}

// Returns -1 so that a caller can log and leave in one statement; without a session nothing is
// logged.
int refuse(MpegVideoState *s, const char *what) {
    if (s->session) log_message(s->session, LogLevel::Error, "H.263 picture header: %s\n", what);
    return -1;
}

// The custom picture format (CPFMT): aspect code, width and height in units of
// 4 samples, and the extended aspect when the code asks for it.
int read_custom_format(MpegVideoState *s, BitReader *br) {
    const int par = (int)bitreader_read(br, 4);
    const int pwi = (int)bitreader_read(br, 9);
    if (bitreader_read1(br) != 1) return refuse(s, "bad custom format marker");
    const int phi = (int)bitreader_read(br, 9);
    if (phi == 0) return refuse(s, "custom picture height 0");
    // Width is coded minus one, height is not: 176x144 arrives as 43 and 36, giving (43 + 1) * 4
    // and 36 * 4. Nine bits allow widths of 4 to 2048 and heights of 4 to 2044.
    s->width = (pwi + 1) * 4;
    s->height = phi * 4;
    if (par == 15) {
        const int w = (int)bitreader_read(br, 8), h = (int)bitreader_read(br, 8);
        set_aspect(s, w, h);
    } else if (par >= 1 && par <= 5) {
        // Code 2 gives 12:11. Codes 0 and 6 to 14 enter neither branch and leave the session's
        // aspect as it was.
        set_aspect(s, ASPECT_RATIOS[par][0], ASPECT_RATIOS[par][1]);
    }
    s->h263_aspect_code = par;
    return 0;
}

// PSC, TR and PTYPE up to the source format, shared by H.263 and the Intel
// variant: the format (negative when refused), *tr the temporal reference.
int read_picture_start(MpegVideoState *s, int *tr) {
    BitReader *br = &s->bit_reader;
    // The start code is byte aligned; stuffing may precede it.
    bitreader_align(br);
    // 0x20 in 22 bits is sixteen zeros, a one and five zeros: the 17-bit prefix that GOB and slice
    // starts share, then group number 0.
    if (!find_start_code(br, 0x20, 22)) return refuse(s, "no picture start code");
    // The fields read below take exactly 16 bits: 8 + 1 + 1 + 3 + 3.
    if (bitreader_bits_left(br) < 16) return refuse(s, "truncated");
    *tr = (int)bitreader_read(br, 8);
    if (bitreader_read1(br) != 1) return refuse(s, "bad marker");
    if (bitreader_read1(br) != 0) return refuse(s, "not an H.263 picture");
    bitreader_skip(br, 3);  // split screen, document camera, freeze release
    int format = (int)bitreader_read(br, 3);
    // Format 7 is let through, since each caller reads its own kind of extension after it.
    if (format == 0) return refuse(s, "forbidden source format");
    return format;
}

}  // namespace

// Source format 7 selects the PLUSPTYPE path, any other the plain PTYPE path. Both end in the
// shared checks at the bottom, and the temporal reference is stored only once those have passed.
int h263_decode_picture_header(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    int tr;
    int format = read_picture_start(s, &tr);
    if (format < 0) return format;
    s->h263_custom_clock = 0;
    s->rounding_down = 0;

    if (format != 7) {
        if (format == 6) return refuse(s, "reserved source format");
        // After a plain header, UFEP 0 is refused until a header with UFEP 1 has brought the
        // options again.
        s->h263_plus_format = 0;
        // The format is 1 to 5 here, so row 0 is not reached; 2 gives 176x144.
        s->width = FORMAT_SIZES[format][0];
        s->height = FORMAT_SIZES[format][1];
        s->picture_type = bitreader_read1(br) ? PictureType::Predicted : PictureType::Intra;
        s->h263_unrestricted_vectors = (int)bitreader_read1(br);
        if (bitreader_read1(br)) return refuse(s, "syntax-based arithmetic coding is not supported");
        s->overlapped_compensation = (int)bitreader_read1(br);
        s->h263_pb_frame = (int)bitreader_read1(br);
        // The B part is predicted with the help of the P part of the same picture, which an intra
        // picture does not have.
        if (s->h263_pb_frame && s->picture_type == PictureType::Intra) return refuse(s, "PB frame marked intra");
        s->h263_unlimited_vectors = 0;
        // Plain PTYPE has no bits for these options; left alone, the values of an earlier
        // PLUSPTYPE picture would stay in force.
        s->advanced_intra = s->h263_loop_filter = s->h263_slices = 0;
        s->alternative_inter_vlc = s->h263_modified_quantiser = 0;
        s->h263_slice_submode = 0;
        s->quantiser = (int)bitreader_read(br, 5);
        s->h263_continuous_presence = (int)bitreader_read1(br);  // CPM, then PSBI
        if (s->h263_continuous_presence) bitreader_skip(br, 2);
        if (s->h263_pb_frame) {
            s->backward_distance = (uint16_t)bitreader_read(br, 3);  // TRB
            int dbquant = (int)bitreader_read(br, 2);
            // The B quantiser is 5/4 to 8/4 of the picture's, rounded down and held to 1..31: 10
            // with dbquant 2 gives 70 / 4 = 17, while 31 with dbquant 3 gives 62 and becomes 31.
            int q = s->quantiser * (5 + dbquant) / 4;
            s->h263_pb_quantiser = q < 1 ? 1 : (q > 31 ? 31 : q);
        }
        set_aspect(s, 12, 11);
    } else {
        // PLUSPTYPE
        int ufep = (int)bitreader_read(br, 3);
        if (ufep == 1) {
            // This second code replaces the 7. Here 6 is allowed and means a custom size, whose
            // fields come only after MPPTYPE and CPM.
            format = (int)bitreader_read(br, 3);
            if (format == 0 || format == 7) return refuse(s, "forbidden source format");
            s->h263_custom_clock = (int)bitreader_read1(br);
            s->h263_unrestricted_vectors = (int)bitreader_read1(br);
            if (bitreader_read1(br)) return refuse(s, "syntax-based arithmetic coding is not supported");
            s->overlapped_compensation = (int)bitreader_read1(br);
            s->advanced_intra = (int)bitreader_read1(br);
            s->h263_loop_filter = (int)bitreader_read1(br);
            s->h263_slices = (int)bitreader_read1(br);
            if (bitreader_read1(br)) return refuse(s, "reference picture selection is not supported");
            if (bitreader_read1(br)) return refuse(s, "independent segment decoding is not supported");
            s->alternative_inter_vlc = (int)bitreader_read1(br);
            s->h263_modified_quantiser = (int)bitreader_read1(br);
            if (bitreader_read(br, 4) != 8) return refuse(s, "bad OPPTYPE marker");
            // Set after the marker check, so this header opens the way for a later UFEP 0 only if
            // its option bits ended in 1000.
            s->h263_plus_format = 1;
        } else if (ufep == 0) {
            // The options of the last picture with them stay.
            if (!s->h263_plus_format) return refuse(s, "PLUSPTYPE without its options");
            format = 0;
        } else {
            return refuse(s, "bad UFEP");
        }
        // MPPTYPE
        int type = (int)bitreader_read(br, 3);
        if (bitreader_read1(br)) return refuse(s, "reference picture resampling is not supported");
        if (bitreader_read1(br)) return refuse(s, "reduced-resolution update is not supported");
        s->rounding_down = (int)bitreader_read1(br);
        if (bitreader_read(br, 3) != 1) return refuse(s, "bad MPPTYPE marker");
        switch (type) {
        case 0:
            s->picture_type = PictureType::Intra;
            s->h263_pb_frame = 0;
            break;
        case 1:
            s->picture_type = PictureType::Predicted;
            s->h263_pb_frame = 0;
            break;
        case 2:
            s->picture_type = PictureType::Predicted;
            // 2 marks the improved PB form and 1 the plain one from PTYPE. Both are nonzero, so
            // the TRB and DBQUANT step below serves either.
            s->h263_pb_frame = 2;
            break;
        default: return refuse(s, "scalability pictures (B, EI, EP) are not supported");
        }
        s->h263_continuous_presence = (int)bitreader_read1(br);  // CPM, then PSBI
        if (s->h263_continuous_presence) bitreader_skip(br, 2);
        if (ufep == 1) {
            if (format == 6) {
                if (read_custom_format(s, br) < 0) return -1;
            } else {
                s->width = FORMAT_SIZES[format][0];
                s->height = FORMAT_SIZES[format][1];
                set_aspect(s, 12, 11);
            }
            if (s->h263_custom_clock) {
                int conversion = (int)bitreader_read1(br);
                int divisor = (int)bitreader_read(br, 7);
                if (divisor == 0) return refuse(s, "clock divisor 0");
                // The tick is counted in units of 1/1800000 s: conversion 1 with divisor 60 gives
                // 1001 * 60 / 1800000, which equals 1001 / 30000.
                if (s->session) s->session->time_base = Ratio{(1000 + conversion) * divisor, 1800000};
            }
        }
        // ETR supplies bits 8 and 9 above the 8-bit TR: ETR 1 with TR 5 gives 261.
        if (s->h263_custom_clock) tr |= (int)bitreader_read(br, 2) << 8;  // ETR
        if (ufep == 1) {
            if (s->h263_unrestricted_vectors) {
                // UUI: "1" limited by the picture size, "01" unlimited.
                s->h263_unlimited_vectors = bitreader_read1(br) ? 0 : (bitreader_read1(br), 1);
            }
            if (s->h263_slices) {
                s->h263_slice_submode = (int)bitreader_read(br, 2);
                // Bit 0 of the submode asks for rectangular slices, so only 0 and 2 go on.
                if (s->h263_slice_submode & 1) return refuse(s, "rectangular slices are not supported");
            }
        }
        s->quantiser = (int)bitreader_read(br, 5);
        if (s->h263_pb_frame) {
            // A custom clock widens TRB from 3 to 5 bits, and the wrong width would shift DBQUANT
            // and all that follows.
            s->backward_distance = (uint16_t)bitreader_read(br, s->h263_custom_clock ? 5 : 3);  // TRB
            int dbquant = (int)bitreader_read(br, 2);
            int q = s->quantiser * (5 + dbquant) / 4;
            s->h263_pb_quantiser = q < 1 ? 1 : (q > 31 ? 31 : q);
        }
    }
    if (s->quantiser == 0) return refuse(s, "quantiser 0");
    skip_extra_information(br);
    // One check after the last read stands for all the unchecked reads above it.
    if (bitreader_overread(br)) return refuse(s, "truncated");
    s->h263_temporal_reference = tr;
    finish_header(s);
    return 0;
}

// Unlike the other two parsers it neither aligns nor searches. Options the Flash header has no
// bits for are cleared near the end, before finish_header looks at them.
int h263_alternate_decode_picture_header(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    // These 33 bits reach just past the format code; a shortage in the later fields is caught by
    // the overread check.
    if (bitreader_bits_left(br) < 17 + 5 + 8 + 3) return refuse(s, "truncated");
    if (bitreader_read(br, 17) != 1) return refuse(s, "no picture start code");
    int version = (int)bitreader_read(br, 5);
    if (version > 1) return refuse(s, "unknown Flash H.263 version");
    s->flash_h263_version = version;
    int tr = (int)bitreader_read(br, 8);
    int format = (int)bitreader_read(br, 3);
    // Rows 0 and 1 only fill the index, because those formats spell out the size in 8-bit or
    // 16-bit fields. The order differs from FORMAT_SIZES: 2 is 352x288 here.
    static const int sizes[7][2] = {{0, 0}, {0, 0}, {352, 288}, {176, 144}, {128, 96}, {320, 240}, {160, 120}};
    if (format == 0) {
        s->width = (int)bitreader_read(br, 8);
        s->height = (int)bitreader_read(br, 8);
    } else if (format == 1) {
        s->width = (int)bitreader_read(br, 16);
        s->height = (int)bitreader_read(br, 16);
    } else if (format <= 6) {
        s->width = sizes[format][0];
        s->height = sizes[format][1];
    } else {
        return refuse(s, "reserved Flash H.263 format");
    }
    if (s->width == 0 || s->height == 0) return refuse(s, "picture size 0");
    int type = (int)bitreader_read(br, 2);
    if (type == 3) return refuse(s, "reserved Flash H.263 picture type");
    s->picture_type = type == 0 ? PictureType::Intra : PictureType::Predicted;
    // Type 2 decodes like a predicted picture and differs only in this flag.
    s->disposable = type == 2;
    // The deblocking flag asks players for a filter after decoding; the
    // references stay unfiltered, so it is not the in-loop Annex J filter.
    bitreader_skip(br, 1);
    s->h263_loop_filter = 0;
    s->quantiser = (int)bitreader_read(br, 5);
    if (s->quantiser == 0) return refuse(s, "quantiser 0");
    skip_extra_information(br);
    if (bitreader_overread(br)) return refuse(s, "truncated");
    s->h263_plus_format = 0;
    s->h263_unrestricted_vectors = s->h263_unlimited_vectors = 0;
    s->overlapped_compensation = s->advanced_intra = s->h263_slices = 0;
    s->alternative_inter_vlc = s->h263_modified_quantiser = 0;
    s->h263_pb_frame = 0;
    s->h263_continuous_presence = 0;
    s->rounding_down = 0;
    s->h263_temporal_reference = tr;
    finish_header(s);
    return 0;
}

// Follows plain PTYPE up to the PB bit, then reads an extension of its own when the format is 7.
// The size is set only after that, since the extension may replace the format.
int h263_variant_decode_picture_header(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    int tr;
    int format = read_picture_start(s, &tr);
    if (format < 0) return format;
    // 6 is refused only as the first format code; inside the extension it selects the custom size.
    if (format == 6) return refuse(s, "unsupported Intel H.263 source format");
    s->picture_type = bitreader_read1(br) ? PictureType::Predicted : PictureType::Intra;
    s->h263_unrestricted_vectors = (int)bitreader_read1(br);
    if (bitreader_read1(br)) return refuse(s, "syntax-based arithmetic coding is not supported");
    s->overlapped_compensation = (int)bitreader_read1(br);
    s->h263_pb_frame = (int)bitreader_read1(br);
    s->h263_loop_filter = 0;
    if (format == 7) {
        // The extended format: a second format code and option bits.
        format = (int)bitreader_read(br, 3);
        if (format == 0 || format == 7) return refuse(s, "bad Intel H.263 extended format");
        if (bitreader_read(br, 2)) return refuse(s, "reserved bits set");
        s->h263_loop_filter = (int)bitreader_read1(br);
        if (bitreader_read1(br)) return refuse(s, "reserved bits set");
        // A set bit makes this 2 whatever the earlier PB bit said; a clear one keeps that bit's
        // value.
        if (bitreader_read1(br)) s->h263_pb_frame = 2;
        if (bitreader_read(br, 5)) return refuse(s, "reserved bits set");
        if (bitreader_read(br, 5) != 1) return refuse(s, "bad marker");
    }
    if (format == 6) {
        if (read_custom_format(s, br) < 0) return -1;
    } else {
        s->width = FORMAT_SIZES[format][0];
        s->height = FORMAT_SIZES[format][1];
    }
    set_aspect(s, 12, 11);
    s->quantiser = (int)bitreader_read(br, 5);
    if (s->quantiser == 0) return refuse(s, "quantiser 0");
    s->h263_continuous_presence = (int)bitreader_read1(br);  // CPM, then PSBI
    if (s->h263_continuous_presence) bitreader_skip(br, 2);
    if (s->h263_pb_frame) {
        s->backward_distance = (uint16_t)bitreader_read(br, 3);  // TRB
        int dbquant = (int)bitreader_read(br, 2);
        int q = s->quantiser * (5 + dbquant) / 4;
        s->h263_pb_quantiser = q < 1 ? 1 : (q > 31 ? 31 : q);
    }
    skip_extra_information(br);
    if (bitreader_overread(br)) return refuse(s, "truncated");
    s->h263_plus_format = 0;
    s->h263_unlimited_vectors = 0;
    s->advanced_intra = s->h263_slices = s->alternative_inter_vlc = s->h263_modified_quantiser = 0;
    s->rounding_down = 0;
    s->h263_temporal_reference = tr;
    finish_header(s);
    return 0;
}
