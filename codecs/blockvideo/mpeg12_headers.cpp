// MPEG-1/2 video stream headers: sequence header and its extensions, group
// of pictures, user data and the picture header, read into the decoder
// state. A value a header refuses ends that header; decoding goes on with
// the next start code.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"
#include "util/mathematics.h"

// ISO/IEC 13818-2 Table 6-4; codes 9-13 are low rates outside the standard
// that some producers write.
const Ratio mpeg12_frame_rates[16] = {
    {0, 1},  {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001},
    {60, 1}, {15000, 1001}, {15, 1}, {12, 1}, {10, 1},       {5, 1},  {0, 1},  {0, 1},
};

// ISO/IEC 11172-2 2.4.3.2 pel_aspect_ratio (height / width); 0 where the
// code is forbidden or reserved.
const float mpeg1_pel_aspect_ratios[16] = {
    0.0f,    1.0f,    0.6735f, 0.7031f, 0.7615f, 0.8055f, 0.8437f, 0.8935f,
    0.9157f, 0.9815f, 1.0255f, 1.0695f, 1.0950f, 1.1575f, 1.2015f, 0.0f,
};

// ISO/IEC 13818-2 Table 6-3 display aspect ratios; code 1 is square samples.
const Ratio mpeg2_display_aspect_ratios[16] = {
    {0, 1}, {1, 1}, {4, 3}, {16, 9}, {221, 100}, {0, 1}, {0, 1}, {0, 1},
    {0, 1}, {0, 1}, {0, 1}, {0, 1},  {0, 1},     {0, 1}, {0, 1}, {0, 1},
};

namespace {

// DC multiplier of each intra_dc_precision (13818-2 Table 7-4), one entry per quantiser.
struct DcScaleTables {
    // Each row holds one value 32 times, 8, 4, 2 or 1 for precision 0 to 3, so an index by
    // quantiser finds the same multiplier whatever the quantiser is.
    uint8_t by_precision[4][32];
    constexpr DcScaleTables() : by_precision{} {
        for (int p = 0; p < 4; p++)
            for (int q = 0; q < 32; q++) by_precision[p][q] = static_cast<uint8_t>(8 >> p);
    }
};
// Built at compile time and never freed, so the row pointers that mpeg_video_init_dc_scale stores
// in the decoder state stay valid for the whole run.
constexpr DcScaleTables DC_SCALES;

bool picture_info(const MpegVideoState *s) { return s->session && (s->session->debug_flags & DebugFlag::PictureInfo); }

// 64 values of 8 bits in zig-zag order into m at the kit's permutated
// positions. False when a value is 0 and zeros are refused.
bool read_matrix(BitReader *br, uint16_t *m, const uint8_t *perm, bool refuse_zero) {
    // The values are collected here first, so a matrix refused halfway leaves m as it was.
    uint16_t values[64];
    for (int i = 0; i < 64; i++) {
        values[i] = static_cast<uint16_t>(bitreader_read(br, 8));
        if (refuse_zero && values[i] == 0) return false;
    }
    // The zig-zag table turns the stream index into a natural position, and perm turns that into
    // the place the block transform expects. Both steps are needed because the block decoders
    // store coefficients at permutated positions too.
    for (int i = 0; i < 64; i++) m[perm[dsp_zigzag_direct[i]]] = values[i];
    return true;
}

// The defaults are already in natural order, so only the permutation applies here, without the
// zig-zag step of read_matrix.
void load_default(uint16_t *m, const uint8_t *natural, const uint8_t *perm) {
    for (int k = 0; k < 64; k++) m[perm[k]] = natural[k];
}

// A sequence header's load flag and matrix (or the default) into a luma
// matrix and its chroma copy. False when a loaded value is 0.
bool sequence_matrix(MpegVideoState *s, BitReader *br, uint16_t *m, uint16_t *chroma, const uint8_t *natural,
                     const char *name) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    if (!bitreader_read1(br)) {
        load_default(m, natural, perm);
        load_default(chroma, natural, perm);
        return true;
    }
    // On a refusal neither m nor chroma has changed, but the reader stands just after the zero, so
    // the caller has to give up the rest of the header.
    if (!read_matrix(br, m, perm, true)) {
        log_message(s->session, LogLevel::Error, "sequence header: %s matrix holds a zero\n", name);
        return false;
    }
    // m is a pointer here, so the size is spelled out as 64 elements. The values are already
    // permutated and can be copied as they are.
    std::memcpy(chroma, m, 64 * sizeof *m);
    return true;
}

// Completes what the sequence header stored and turns the stream into MPEG-2. It has to follow a
// sequence header: bit rate and buffer size are added to the header's values, and the size keeps
// the header's low bits.
void sequence_extension(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    CodecSession *session = s->session;
    bitreader_skip(br, 1);  // escape bit of the profile
    session->profile = static_cast<int32_t>(bitreader_read(br, 3));
    session->level = static_cast<int32_t>(bitreader_read(br, 4));
    s->progressive_sequence = static_cast<int32_t>(bitreader_read1(br));
    s->chroma_format = static_cast<int32_t>(bitreader_read(br, 2));
    // chroma_format 0 is reserved: taken as 4:2:0.
    if (s->chroma_format == 0) s->chroma_format = 1;
    // The header gave the low 12 bits and these two go on top: a header width of 1920 with
    // extension bits 1 becomes 1920 + 4096 = 6016. The mask makes the new upper bits replace
    // earlier ones instead of adding to them.
    s->width = (s->width & 0xFFF) | static_cast<int32_t>(bitreader_read(br, 2) << 12);
    s->height = (s->height & 0xFFF) | static_cast<int32_t>(bitreader_read(br, 2) << 12);
    // These 12 bits sit above the header's 18, in units of 400 bit/s, so an extension of 1 adds
    // 262144 * 400 = 104857600. Large values exceed 32 bits, hence the 64-bit sum and the cap.
    const int64_t rate = s->bit_rate + int64_t{bitreader_read(br, 12)} * (int64_t{1} << 18) * 400;
    s->bit_rate = rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate);
    bitreader_skip(br, 1);  // marker
    // The header's 10 bits count units of 16384 (shift 14), so the bits above them start at 14 +
    // 10 = 24. An extension of 128 already gives 2^31, which is capped at INT32_MAX.
    const int64_t buffer = session->rate_buffer_size + (int64_t{bitreader_read(br, 8)} << 24);
    session->rate_buffer_size = buffer > INT32_MAX ? INT32_MAX : static_cast<int32_t>(buffer);
    s->no_reordering = static_cast<int32_t>(bitreader_read1(br));
    // The caller's flag can only force the value to 1; without it the bit from the stream stands.
    if (s->flags & CodecFlag::LowDelay) s->no_reordering = 1;
    // Both parts are coded less one, so zero bits give 1/1, a factor that leaves the frame rate of
    // the table unchanged.
    d->frame_rate_extension.num = static_cast<int32_t>(bitreader_read(br, 2)) + 1;
    d->frame_rate_extension.den = static_cast<int32_t>(bitreader_read(br, 5)) + 1;
    session->codec_id = CodecIdentifier::Mpeg2Video;
    session->variant_number = 2;
    s->codec_id = CodecIdentifier::Mpeg2Video;
    if (picture_info(s))
        log_message(session, LogLevel::Debug, "profile %d, level %d, buffer %d, bit rate %d\n", session->profile,
                    session->level, session->rate_buffer_size, s->bit_rate);
}

void sequence_display_extension(MpegVideoDecoderState *d, BitReader *br) {
    bitreader_skip(br, 3);  // video_format
    if (bitreader_read1(br)) bitreader_skip(br, 24);  // colour description
    // Stored in sixteenths of a sample, the unit of the pan-scan offsets: a display width of 720
    // becomes 11520.
    d->pan_scan.width = 16 * static_cast<int32_t>(bitreader_read(br, 14));
    bitreader_skip(br, 1);
    d->pan_scan.height = 16 * static_cast<int32_t>(bitreader_read(br, 14));
    if (picture_info(&d->base))
        log_message(d->base.session, LogLevel::Debug, "display size %dx%d (1/16 samples)\n", d->pan_scan.width,
                    d->pan_scan.height);
}

void quant_matrix_extension(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    if (bitreader_read1(br)) {
        // With zeros accepted read_matrix cannot fail, so its result is not looked at.
        read_matrix(br, s->intra_quant_matrix, perm, false);
        std::memcpy(s->chroma_intra_quant_matrix, s->intra_quant_matrix, sizeof s->intra_quant_matrix);
    }
    if (bitreader_read1(br)) {
        read_matrix(br, s->inter_quant_matrix, perm, false);
        std::memcpy(s->chroma_inter_quant_matrix, s->inter_quant_matrix, sizeof s->inter_quant_matrix);
    }
    // The chroma matrices come last in the stream and must be read after the luma copies above,
    // which would otherwise overwrite them.
    if (bitreader_read1(br)) read_matrix(br, s->chroma_intra_quant_matrix, perm, false);
    if (bitreader_read1(br)) read_matrix(br, s->chroma_inter_quant_matrix, perm, false);
}

void picture_display_extension(MpegVideoDecoderState *d, BitReader *br) {
    const MpegVideoState *s = &d->base;
    // The number of offsets follows how often the picture is shown: one to three frames in a
    // progressive sequence, otherwise one for a field picture and two or three fields for a frame.
    // The flags come from the picture coding extension, which must therefore be read first.
    int count;
    if (s->progressive_sequence)
        count = s->repeat_first_field ? (s->top_field_first ? 3 : 2) : 1;
    else
        count = s->picture_structure != 3 ? 1 : (s->repeat_first_field ? 3 : 2);
    // Entries past count keep the values of an earlier picture, though the log line below prints
    // all three.
    for (int i = 0; i < count; i++) {
        // The cast makes the 16 bits signed: 0xFFF0 becomes -16, one whole sample in the negative
        // direction.
        d->pan_scan.positions[i][0] = static_cast<int16_t>(bitreader_read(br, 16));
        bitreader_skip(br, 1);
        d->pan_scan.positions[i][1] = static_cast<int16_t>(bitreader_read(br, 16));
        bitreader_skip(br, 1);
    }
    if (picture_info(s))
        log_message(s->session, LogLevel::Debug, "frame centre offsets (%d %d) (%d %d) (%d %d)\n",
                    d->pan_scan.positions[0][0], d->pan_scan.positions[0][1], d->pan_scan.positions[1][0],
                    d->pan_scan.positions[1][1], d->pan_scan.positions[2][0], d->pan_scan.positions[2][1]);
}

// f_code values 1-9 are the standard's; a picture whose used directions
// carry another value is refused (its vectors would leave any picture).
bool range_code_usable(int f) { return f >= 1 && f <= 9; }

// Replaces the motion ranges of the picture header with one per direction and component, and
// decides whether the picture's slices can be used. It relies on picture_type, so the picture
// header has to come first.
void picture_coding_extension(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    // Whole-sample vectors exist only in MPEG-1, so bits the picture header may have set are
    // cleared; left set, they would double the vectors in the macroblock layer.
    s->full_pel_vectors[0] = s->full_pel_vectors[1] = 0;
    for (int dir = 0; dir < 2; dir++)
        for (int c = 0; c < 2; c++) s->mpeg_range_codes[dir][c] = static_cast<int32_t>(bitreader_read(br, 4));
    s->intra_dc_precision = static_cast<int32_t>(bitreader_read(br, 2));
    s->picture_structure = static_cast<int32_t>(bitreader_read(br, 2));
    s->top_field_first = static_cast<int32_t>(bitreader_read1(br));
    s->frame_pred_frame_dct = static_cast<int32_t>(bitreader_read1(br));
    s->concealment_vectors = static_cast<int32_t>(bitreader_read1(br));
    s->nonlinear_quantiser = static_cast<int32_t>(bitreader_read1(br));
    s->intra_vlc_format = static_cast<int32_t>(bitreader_read1(br));
    s->alternate_scan = static_cast<int32_t>(bitreader_read1(br));
    s->repeat_first_field = static_cast<int32_t>(bitreader_read1(br));
    s->chroma_420_type = static_cast<int32_t>(bitreader_read1(br));
    s->progressive_frame = static_cast<int32_t>(bitreader_read1(br));

    // Only MPEG-2 has this extension (a stream entered after its sequence
    // header says so here).
    s->codec_id = CodecIdentifier::Mpeg2Video;
    // picture_structure 0 is reserved: the picture is refused.
    if (s->picture_structure == 0) {
        // Stored as a frame picture so that the code below and later readers meet a valid
        // structure, while slices_refused marks the picture.
        s->picture_structure = 3;
        d->slices_refused = 1;
    }
    const bool forward = s->picture_type != PictureType::Intra || s->concealment_vectors;
    const bool backward = s->picture_type == PictureType::Bidirectional;
    if ((forward && (!range_code_usable(s->mpeg_range_codes[0][0]) || !range_code_usable(s->mpeg_range_codes[0][1]))) ||
        (backward && (!range_code_usable(s->mpeg_range_codes[1][0]) || !range_code_usable(s->mpeg_range_codes[1][1])))) {
        // A picture already refused, for its structure for instance, is not reported a second
        // time.
        if (!d->slices_refused)
            log_message(s->session, LogLevel::Error, "picture with motion range codes %d %d %d %d refused\n",
                    s->mpeg_range_codes[0][0], s->mpeg_range_codes[0][1], s->mpeg_range_codes[1][0],
                    s->mpeg_range_codes[1][1]);
        d->slices_refused = 1;
    }
    // Directions the picture does not use keep a harmless value.
    for (int dir = 0; dir < 2; dir++)
        for (int c = 0; c < 2; c++)
            if (!range_code_usable(s->mpeg_range_codes[dir][c])) s->mpeg_range_codes[dir][c] = 1;

    if (s->picture_structure == 3) {
        s->first_field = 0;
        // The lower edge in lines of the picture being decoded: 68 macroblock rows give 1088 for a
        // frame and 544 for a field, which has half the lines.
        s->edge_y = 16 * s->macroblock_rows;
    } else {
        // Starting from 0, the first field of a pair sets this to 1 and the second returns it to
        // 0. Frame pictures and group headers reset it, so pairing starts afresh after them.
        s->first_field ^= 1;
        s->edge_y = 8 * s->macroblock_rows;
    }
    mpeg_video_update_scans(s);
}

}  // namespace

// Gives the sample shape as width over height, or 0/1 when it is unknown. Only the proportion of
// the two display sizes matters, so they may be in any unit as long as they share it.
Ratio mpeg12_pixel_aspect(int aspect_code, bool mpeg2, int width, int height, int display_width, int display_height) {
    const int code = aspect_code & 15;
    if (!mpeg2) {
        // Forbidden and reserved codes leave the sample shape unknown.
        const float pel = mpeg1_pel_aspect_ratios[code];
        // The table holds height over width, so it is inverted: code 2, 0.6735, gives about 1.485.
        return pel > 0.0f ? ratio_from_double(1.0 / pel, 255) : Ratio{0, 1};
    }
    const Ratio dar = mpeg2_display_aspect_ratios[code];
    // Code 1 returns its 1/1 directly, because it describes the samples and not the display;
    // dividing it by the picture size would be wrong.
    if (code <= 1 || dar.num == 0) return dar.num ? dar : Ratio{0, 1};
    // The display aspect belongs to the display size, the picture's when none is given.
    if (display_width <= 0 || display_height <= 0) {
        display_width = width;
        display_height = height;
    }
    if (display_width <= 0 || display_height <= 0) return Ratio{0, 1};
    // For 16:9 over 720x576 this is (16 * 576) / (9 * 720) = 64/45.
    return ratio_divide(dar, Ratio{display_width, display_height});
}

void mpeg_video_init_dc_scale(MpegVideoState *s) {
    // mpeg_video_reset_predictors clamps in the same way, and the two must agree: its reset value
    // times this multiplier is 1024 at every precision, 128 * 8 for 0 and 1024 * 1 for 3.
    const int p = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
    s->luma_dc_scale_table = s->chroma_dc_scale_table = DC_SCALES.by_precision[p];
}

// Gives the same state as a sequence header that loads no matrices. The coefficient permutation
// must be set beforehand, since it decides where each weight lands.
void mpeg_video_load_default_matrices(MpegVideoState *s) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    load_default(s->intra_quant_matrix, mpeg1_default_intra_matrix, perm);
    load_default(s->chroma_intra_quant_matrix, mpeg1_default_intra_matrix, perm);
    load_default(s->inter_quant_matrix, mpeg1_default_non_intra_matrix, perm);
    load_default(s->chroma_inter_quant_matrix, mpeg1_default_non_intra_matrix, perm);
}

// Reads the header in stream order and sets the state up as MPEG-1; a sequence extension that
// follows changes it to MPEG-2. There is no result: a refusal simply returns, and fields stored
// before that point keep their new values.
void mpeg_video_decode_sequence_header(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    CodecSession *session = s->session;
    const int width = static_cast<int>(bitreader_read(br, 12));
    const int height = static_cast<int>(bitreader_read(br, 12));
    // These are only the low 12 bits of an MPEG-2 size, but they settle whether the full size is
    // even, since the extension adds multiples of 4096.
    if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return;
    s->aspect_ratio_code = static_cast<int32_t>(bitreader_read(br, 4));
    if (s->aspect_ratio_code == 0) return;
    s->frame_rate_code = static_cast<int32_t>(bitreader_read(br, 4));
    // Codes 14 and 15 have no rate in mpeg12_frame_rates, so they are refused along with 0.
    if (s->frame_rate_code == 0 || s->frame_rate_code > 13) return;
    s->bit_rate = static_cast<int32_t>(bitreader_read(br, 18) * 400);
    if (!bitreader_read1(br)) return;  // marker
    // The size is kept in locals until the marker has been seen, so a header refused earlier does
    // not change the picture size.
    s->width = width;
    s->height = height;
    session->rate_buffer_size = static_cast<int32_t>(bitreader_read(br, 10) * 16384);
    bitreader_skip(br, 1);  // constrained_parameters_flag
    // The intra matrix comes first in the stream. If the second one is refused, the first has
    // already been replaced.
    if (!sequence_matrix(s, br, s->intra_quant_matrix, s->chroma_intra_quant_matrix, mpeg1_default_intra_matrix,
                         "intra") ||
        !sequence_matrix(s, br, s->inter_quant_matrix, s->chroma_inter_quant_matrix, mpeg1_default_non_intra_matrix,
                         "non-intra"))
        return;
    // A start code opens with 23 zero bits, and any stuffing before it is zero as well, so a set
    // bit here means the matrices were misread. With fewer bits left the check is skipped.
    if (bitreader_bits_left(br) >= 23 && bitreader_peek(br, 23) != 0) {
        log_message(session, LogLevel::Error, "sequence header damaged (bits after its matrices)\n");
        return;
    }
    // MPEG-1 has no syntax for these fields, so they get the values that describe it: progressive
    // 4:2:0 frames with frame prediction. With frame_pred_frame_dct set, the macroblock layer
    // reads no motion type or DCT type bits.
    s->progressive_sequence = 1;
    s->progressive_frame = 1;
    s->picture_structure = 3;
    s->frame_pred_frame_dct = 1;
    s->chroma_format = 1;
    session->variant_number = 1;
    session->codec_id = CodecIdentifier::Mpeg1Video;
    s->output_format = MpegVideoFormat::Mpeg1;
    s->codec_id = CodecIdentifier::Mpeg1Video;
    // Otherwise slot_of would keep exchanging the chroma blocks, putting block 4 into slot 5.
    s->swap_chroma = 0;
    if (s->flags & CodecFlag::LowDelay) s->no_reordering = 1;
    if (picture_info(s))
        log_message(session, LogLevel::Debug, "sequence: buffer %d, bit rate %d\n", session->rate_buffer_size,
                    s->bit_rate);
}

// The first four bits name the extension. Unknown ones are ignored with the reader left just after
// those bits, so the caller has to find the next start code itself.
void mpeg_video_decode_extension(MpegVideoDecoderState *d, BitReader *br) {
    switch (bitreader_read(br, 4)) {
    case 1: sequence_extension(d, br); break;
    case 2: sequence_display_extension(d, br); break;
    case 3: quant_matrix_extension(d, br); break;
    case 7: picture_display_extension(d, br); break;
    case 8: picture_coding_extension(d, br); break;
    default: break;
    }
}

void mpeg_video_decode_group_of_pictures(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    // A field left without its partner before this group must not be paired with the group's first
    // field.
    s->first_field = 0;
    bitreader_skip(br, 1);  // drop_frame_flag
    const int hours = static_cast<int>(bitreader_read(br, 5));
    const int minutes = static_cast<int>(bitreader_read(br, 6));
    bitreader_skip(br, 1);
    const int seconds = static_cast<int>(bitreader_read(br, 6));
    const int pictures = static_cast<int>(bitreader_read(br, 6));
    // Like the time code, this flag only goes to the log; no decoder state depends on it.
    const int closed = static_cast<int>(bitreader_read1(br));
    if (picture_info(s))
        log_message(s->session, LogLevel::Debug, "group of pictures %02d:%02d:%02d.%02d%s\n", hours, minutes, seconds,
                    pictures, closed ? " closed" : "");
}

void mpeg_video_decode_user_data(MpegVideoDecoderState *d, const uint8_t *data, int size) {
    // Five bytes are the least that can hold the identifier and the flags byte read next.
    if (!data || size < 5 || std::memcmp(data, "DTG1", 4) != 0) return;
    const uint8_t flags = data[4];
    int q = 5;
    // This flag announces two bytes that come before the format byte and are stepped over.
    if (flags & 0x80) {
        if (size - q < 2) return;
        q += 2;
    }
    // With flags 0x41 and a next byte of 0xF8 the format becomes 8. When the flag or the byte is
    // absent, the previous format stays.
    if ((flags & 0x40) && q < size) d->active_format = data[q] & 0x0F;
}

// Returns 0 when the picture can be decoded and -1 when the header is refused. picture_type may
// already have changed by then, while this_picture is filled in only on success.
int mpeg_video_decode_picture_header(MpegVideoDecoderState *d, BitReader *br) {
    MpegVideoState *s = &d->base;
    CodecSession *session = s->session;
    const int temporal_reference = static_cast<int>(bitreader_read(br, 10));
    const int type = static_cast<int>(bitreader_read(br, 3));
    if (type == 0 || type > 4) return -1;  // 4: MPEG-1 D pictures (DC coefficients only)
    s->picture_type = type;
    const int vbv_delay = static_cast<int>(bitreader_read(br, 16));
    // Cleared for each picture before its coding extension, which may set it again.
    d->slices_refused = 0;
    if (type == PictureType::Predicted || type == PictureType::Bidirectional) {
        s->full_pel_vectors[0] = static_cast<int32_t>(bitreader_read1(br));
        const int f = static_cast<int>(bitreader_read(br, 3));
        // Zero is forbidden, but at lower resilience levels it is read as 1, the smallest range.
        if (f == 0 && s->error_resilience_level > 1) return -1;
        // One code serves both components here. In MPEG-2 the coding extension then overwrites it
        // with separate ones.
        s->mpeg_range_codes[0][0] = s->mpeg_range_codes[0][1] = f ? f : 1;
    }
    if (type == PictureType::Bidirectional) {
        s->full_pel_vectors[1] = static_cast<int32_t>(bitreader_read1(br));
        const int f = static_cast<int>(bitreader_read(br, 3));
        if (f == 0 && s->error_resilience_level > 1) return -1;
        s->mpeg_range_codes[1][0] = s->mpeg_range_codes[1][1] = f ? f : 1;
    }
    s->this_picture.picture.picture_type = type;
    // D pictures stand alone like I pictures.
    s->this_picture.picture.is_key = type == PictureType::Intra || type == 4;
    if (picture_info(s))
        log_message(session, LogLevel::Debug, "picture: vbv_delay %d, temporal reference %d, type %d\n", vbv_delay,
                    temporal_reference, type);
    // 8 is the MPEG-1 multiplier and also that of MPEG-2 precision 0.
    s->luma_dc_scale = s->chroma_dc_scale = 8;
    s->first_slice = 1;
    return 0;
}
