// MPEG-1/2 stream headers read into the decoder state: what each header
// stores, what it refuses and what a refusal leaves in force.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "dsp/dsp_tables.h"

namespace {

// Header bits, written field by field, read back through a padded buffer.
struct Bits {
    // The longest header written here, a sequence header with one matrix, takes 576 bits or 72
    // bytes, so the zeroed 1024 leave ample room behind it.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1024, 0);
    BitWriter w{};
    Bits() { bitwriter_init(&w, buffer.data(), int64_t(buffer.size())); }
    // The writer points into the buffer: moves keep it, copies would not.
    Bits(Bits &&) = default;
    Bits(const Bits &) = delete;
    // Fields land in the stream in call order, most significant bit first, so a chain of calls has
    // to follow the order of the header's syntax.
    Bits &put(int n, uint32_t v) {
        bitwriter_put_bits(&w, n, v);
        return *this;
    }
    // The flush comes before the byte count so that bits still held by the writer are part of what
    // is read. The reader points into this object's buffer, so the Bits must outlive it.
    BitReader reader() {
        bitwriter_flush(&w);
        BitReader r;
        (void)bitreader_init(&r, buffer.data(), bitwriter_byte_count(&w));
        return r;
    }
};

// A decoder state with no picture behind it, enough for header parsing. The session pointer set in
// the constructor refers to a member of this very object, so a Decoder has to stay where it was
// built; moving it would leave that pointer on the old one.
struct Decoder {
    CodecSession session{};
    std::unique_ptr<MpegVideoDecoderState> d = std::make_unique<MpegVideoDecoderState>();
    MpegVideoState *s = &d->base;
    Decoder() {
        *d = MpegVideoDecoderState{};
        // Set after the whole state has been reset, since the assignment above would overwrite it.
        s->session = &session;
        // The identity permutation makes matrix and scan entries sit at their natural positions,
        // so tests can compare indices directly. A test that wants another permutation has to set
        // it before it feeds a header.
        for (int i = 0; i < 64; i++) s->dsp_kit.coefficient_permutation[i] = uint8_t(i);
        // Structure 3 is a frame picture; 1 and 2 are the top and bottom fields.
        s->picture_structure = 3;
    }
    // Gives back no result, so tests recognise a refusal by the state it leaves. The bits start
    // after the start code, with the width.
    void sequence(Bits &&b) {
        BitReader r = b.reader();
        mpeg_video_decode_sequence_header(d.get(), &r);
    }
    // The bits start with the four-bit extension id, which selects the kind of extension.
    void extension(Bits &&b) {
        BitReader r = b.reader();
        mpeg_video_decode_extension(d.get(), &r);
    }
    int picture(Bits &&b) {
        BitReader r = b.reader();
        return mpeg_video_decode_picture_header(d.get(), &r);
    }
};

// A sequence header; matrix_value 0 gives an intra matrix with a zero
// entry, -1 none loaded.
Bits sequence_header(int width, int height, int aspect, int rate, int marker, int matrix_value = -1) {
    Bits b;
    // The bit rate is coded in units of 400 bits per second: 5000 stands for 2,000,000.
    b.put(12, width).put(12, height).put(4, aspect).put(4, rate).put(18, 5000).put(1, marker);
    b.put(10, 112).put(1, 0);
    if (matrix_value >= 0) {
        b.put(1, 1);
        // Entries run from 20 to 83 and are all different, so one stored in the wrong place shows
        // up. Only entry 10 takes the caller's value.
        for (int i = 0; i < 64; i++) b.put(8, i == 10 ? matrix_value : 20 + i);
    } else {
        b.put(1, 0);
    }
    // No non-intra matrix follows, so the decoder has to fall back on its flat default of 16.
    b.put(1, 0);
    return b;
}

Bits picture_coding_extension(int f00, int f01, int f10, int f11, int structure, int flags = 0) {
    Bits b;
    // Id 8, the four range codes (forward x and y, then backward x and y), DC precision 0, the
    // structure and nine flags. The first flag in the stream is bit 8 of the argument, the last is
    // bit 0.
    b.put(4, 8).put(4, f00).put(4, f01).put(4, f10).put(4, f11).put(2, 0).put(2, structure).put(9, flags);
    return b;
}

TEST(Mpeg12Headers, SequenceHeaderRefusalsKeepTheEarlierSize) {
    struct Case {
        const char *name;
        int width, height, aspect, rate, marker, matrix;
        int want_width;
        bool mpeg1_settings;
    };
    // Rate code 13 passes and 14 does not. The zero matrix entry is the odd one out: the size
    // comes before the matrix in the stream and is already stored when the entry is refused, so
    // the width becomes 352 while the codec and chroma format stay as they were.
    const Case cases[] = {
        {"good", 352, 288, 1, 3, 1, -1, 352, true},
        {"odd width", 353, 288, 1, 3, 1, -1, 176, false},
        {"frame rate 14", 352, 288, 1, 14, 1, -1, 176, false},
        {"rate code 13 outside the standard", 352, 288, 1, 13, 1, -1, 352, true},
        {"marker cleared", 352, 288, 1, 3, 0, -1, 176, false},
        {"aspect 0", 352, 288, 0, 3, 1, -1, 176, false},
        {"zero in the intra matrix", 352, 288, 1, 3, 1, 0, 352, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder dec;
        // Stands for an earlier stream's values. Each differs from what an accepted header stores,
        // so every check below can tell kept from overwritten.
        dec.s->width = 176;
        dec.s->height = 144;
        dec.s->codec_id = CodecIdentifier::Mpeg2Video;
        dec.s->chroma_format = 2;
        dec.sequence(sequence_header(c.width, c.height, c.aspect, c.rate, c.marker, c.matrix));
        EXPECT_EQ(dec.s->width, c.want_width);
        EXPECT_EQ(dec.s->codec_id, c.mpeg1_settings ? CodecIdentifier::Mpeg1Video : CodecIdentifier::Mpeg2Video);
        EXPECT_EQ(dec.s->chroma_format, c.mpeg1_settings ? 1 : 2);
    }
}

TEST(Mpeg12Headers, SequenceHeaderMatricesGoToPermutedPositions) {
    Decoder dec;
    // A permutation that swaps neighbours, as a transform's would.
    for (int i = 0; i < 64; i++) dec.s->dsp_kit.coefficient_permutation[i] = uint8_t(i ^ 1);
    dec.sequence(sequence_header(352, 288, 1, 3, 1, 7));
    // The i-th coded value belongs to natural position zigzag[i].
    for (int i = 0; i < 64; i++) {
        // For example, i = 10 is natural position 32, so its value 7 is expected at 32 ^ 1 = 33; i
        // = 2 is position 8, so 22 is expected at 9.
        const int natural = dsp_zigzag_direct[i];
        EXPECT_EQ(dec.s->intra_quant_matrix[natural ^ 1], i == 10 ? 7 : 20 + i) << i;
        // A sequence header has no chroma matrices of its own: the intra matrix it loads serves
        // chroma too.
        EXPECT_EQ(dec.s->chroma_intra_quant_matrix[natural ^ 1], i == 10 ? 7 : 20 + i) << i;
        EXPECT_EQ(dec.s->inter_quant_matrix[i], 16);
    }
}

TEST(Mpeg12Headers, SequenceExtensionSwitchesToMpeg2) {
    Decoder dec;
    // Starts as MPEG-1 so that the change made by the extension can be seen.
    dec.session.codec_id = CodecIdentifier::Mpeg1Video;
    // The extension only adds high bits to the size and bit rate, so the sequence header has to be
    // read first.
    dec.sequence(sequence_header(704, 576, 3, 3, 1));
    Bits b;
    // id 1, escape 0, profile 4, level 8, progressive 0, 4:2:2, size ext 1/0,
    // bit rate ext 1, marker, buffer ext 0, low delay 1, rate ext 1/0.
    b.put(4, 1).put(1, 0).put(3, 4).put(4, 8).put(1, 0).put(2, 2).put(2, 1).put(2, 0).put(12, 1).put(1, 1);
    b.put(8, 0).put(1, 1).put(2, 1).put(5, 0);
    dec.extension(std::move(b));
    EXPECT_EQ(dec.session.codec_id, CodecIdentifier::Mpeg2Video);
    EXPECT_EQ(dec.session.variant_number, 2);
    EXPECT_EQ(dec.s->codec_id, CodecIdentifier::Mpeg2Video);
    EXPECT_EQ(dec.session.profile, 4);
    EXPECT_EQ(dec.session.level, 8);
    EXPECT_EQ(dec.s->chroma_format, 2);
    EXPECT_EQ(dec.s->progressive_sequence, 0);
    // The two extension bits sit above the header's 12 bits of width: 1 << 12 is 4096, giving
    // 4800.
    EXPECT_EQ(dec.s->width, 704 + 4096);
    EXPECT_EQ(dec.s->height, 576);
    // The extension bits sit above the header's 18 bits of rate, in the same units of 400: (5000 +
    // 262144) * 400 = 106,857,600.
    EXPECT_EQ(dec.s->bit_rate, 5000 * 400 + (1 << 18) * 400);
    EXPECT_EQ(dec.s->no_reordering, 1);
    // Both parts are coded minus one: 1 and 0 give the factor 2/1.
    EXPECT_EQ(dec.d->frame_rate_extension.num, 2);
    EXPECT_EQ(dec.d->frame_rate_extension.den, 1);
}

TEST(Mpeg12Headers, QuantiserMatrixExtensionLoadsOnlyWhatItFlags) {
    Decoder dec;
    dec.sequence(sequence_header(352, 288, 1, 3, 1));
    Bits b;
    // Id 3, then one load flag for each matrix: intra and non-intra absent, chroma intra present.
    // The fourth flag, chroma non-intra, follows the 64 values and is 0.
    b.put(4, 3).put(1, 0).put(1, 0).put(1, 1);
    for (int i = 0; i < 64; i++) b.put(8, 99);
    b.put(1, 0);
    dec.extension(std::move(b));
    for (int k = 0; k < 64; k++) {
        EXPECT_EQ(dec.s->chroma_intra_quant_matrix[k], 99);
        // The sequence header loaded no matrix, so the defaults must still be in force after the
        // extension.
        EXPECT_EQ(dec.s->intra_quant_matrix[k], mpeg1_default_intra_matrix[k]);
        EXPECT_EQ(dec.s->inter_quant_matrix[k], 16);
        EXPECT_EQ(dec.s->chroma_inter_quant_matrix[k], 16);
    }
}

TEST(Mpeg12Headers, PictureDisplayExtensionReadsAsManyOffsetsAsTheFlagsGive) {
    struct Case {
        int progressive_sequence, structure, repeat, top_first, offsets;
    };
    // In a progressive sequence the count is that of the frame's repetitions: 1, 2 with repeat, 3
    // with repeat and top first. Otherwise it counts fields: 1 for a field picture, 2 for a frame,
    // 3 for a frame that repeats its first field.
    const Case cases[] = {{1, 3, 1, 1, 3}, {1, 3, 1, 0, 2}, {1, 3, 0, 0, 1}, {0, 1, 0, 0, 1}, {0, 3, 1, 0, 3},
                          {0, 3, 0, 0, 2}};
    for (const Case &c : cases) {
        Decoder dec;
        dec.s->progressive_sequence = c.progressive_sequence;
        dec.s->picture_structure = c.structure;
        dec.s->repeat_first_field = c.repeat;
        dec.s->top_field_first = c.top_first;
        Bits b;
        b.put(4, 7);
        // Three offsets are written in every case, so a decoder that reads too many picks up
        // nonzero values. The vertical ones are negative, -5 being coded as 0xFFFB, which checks
        // the sign extension; a marker bit follows each component.
        for (int i = 0; i < 3; i++) b.put(16, 100 + i).put(1, 1).put(16, uint16_t(-5 - i)).put(1, 1);
        dec.extension(std::move(b));
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(dec.d->pan_scan.positions[i][0], i < c.offsets ? 100 + i : 0);
            EXPECT_EQ(dec.d->pan_scan.positions[i][1], i < c.offsets ? -5 - i : 0);
        }
    }
}

TEST(Mpeg12Headers, FieldPicturesToggleTheFirstFieldAndFramesAndGroupsClearIt) {
    Decoder dec;
    // An intra picture without concealment vectors uses no range codes, so the 15s below do not
    // get it refused.
    dec.s->picture_type = PictureType::Intra;
    dec.s->macroblock_rows = 18;
    dec.extension(picture_coding_extension(15, 15, 15, 15, 1));
    EXPECT_EQ(dec.s->first_field, 1);
    // A field covers half the frame's lines: 8 per macroblock row, 144 here, against 288 for the
    // frame at the end.
    EXPECT_EQ(dec.s->edge_y, 8 * 18);
    dec.extension(picture_coding_extension(15, 15, 15, 15, 2));
    EXPECT_EQ(dec.s->first_field, 0);
    dec.extension(picture_coding_extension(15, 15, 15, 15, 1));
    EXPECT_EQ(dec.s->first_field, 1);
    Bits gop;
    gop.put(25, 0).put(1, 1).put(6, 0);
    BitReader r = gop.reader();
    mpeg_video_decode_group_of_pictures(dec.d.get(), &r);
    EXPECT_EQ(dec.s->first_field, 0);
    // Sets the flag again first; otherwise the frame picture after it would find it already clear
    // and prove nothing.
    dec.extension(picture_coding_extension(15, 15, 15, 15, 1));
    dec.extension(picture_coding_extension(15, 15, 15, 15, 3));
    EXPECT_EQ(dec.s->first_field, 0);
    EXPECT_EQ(dec.s->edge_y, 16 * 18);
}

TEST(Mpeg12Headers, PictureCodingExtensionFlagsInOrder) {
    Decoder dec;
    dec.s->picture_type = PictureType::Bidirectional;
    // top_field_first, frame_pred_frame_dct, concealment, q_scale_type,
    // intra_vlc_format, alternate_scan, repeat_first_field, chroma_420_type,
    // progressive_frame.
    dec.extension(picture_coding_extension(1, 2, 3, 4, 3, 0b101010101));
    EXPECT_EQ(dec.s->mpeg_range_codes[0][0], 1);
    EXPECT_EQ(dec.s->mpeg_range_codes[0][1], 2);
    EXPECT_EQ(dec.s->mpeg_range_codes[1][0], 3);
    EXPECT_EQ(dec.s->mpeg_range_codes[1][1], 4);
    EXPECT_EQ(dec.s->top_field_first, 1);
    EXPECT_EQ(dec.s->frame_pred_frame_dct, 0);
    EXPECT_EQ(dec.s->concealment_vectors, 1);
    EXPECT_EQ(dec.s->nonlinear_quantiser, 0);
    EXPECT_EQ(dec.s->intra_vlc_format, 1);
    EXPECT_EQ(dec.s->alternate_scan, 0);
    EXPECT_EQ(dec.s->repeat_first_field, 1);
    EXPECT_EQ(dec.s->chroma_420_type, 0);
    EXPECT_EQ(dec.s->progressive_frame, 1);
    EXPECT_EQ(dec.d->slices_refused, 0);
    // The scan a picture asks for is in force at once, also when pictures
    // switch back and forth or keep it.
    for (const int alternate : {1, 1, 0, 0, 1, 0}) {
        dec.extension(picture_coding_extension(1, 2, 3, 4, 3, alternate ? 0b000001000 : 0));
        EXPECT_EQ(dec.s->alternate_scan, alternate);
        // The second coefficient: below the first in the alternate scan, right of it in the zig-zag.
        EXPECT_EQ(dec.s->intra_scan.permutated[1], alternate ? 8 : 1);
        EXPECT_EQ(dec.s->inter_scan.permutated[1], alternate ? 8 : 1);
    }
}

// Range codes outside 1..9 in a direction the picture predicts from would
// make vectors reach far outside any picture: such pictures are refused.
TEST(Mpeg12Headers, RangeCodesOutsideTheStandardRefuseThePicture) {
    struct Case {
        int type, concealment;
        int f[4];
        bool refused;
    };
    // The limits are tried on either side: 9 passes, 10 and 0 do not. A P picture ignores its
    // backward codes, while a B picture is refused for a single bad one, the last included.
    const Case cases[] = {
        {PictureType::Intra, 0, {15, 15, 15, 15}, false},  // unused directions
        {PictureType::Intra, 1, {15, 15, 15, 15}, true},   // concealment vectors use the forward codes
        {PictureType::Predicted, 0, {9, 9, 15, 15}, false},
        {PictureType::Predicted, 0, {10, 2, 15, 15}, true},
        {PictureType::Predicted, 0, {2, 0, 15, 15}, true},
        {PictureType::Bidirectional, 0, {2, 2, 2, 12}, true},
        {PictureType::Bidirectional, 0, {2, 2, 2, 2}, false},
    };
    for (const Case &c : cases) {
        Decoder dec;
        dec.s->picture_type = c.type;
        dec.d->slices_refused = 0;
        dec.extension(picture_coding_extension(c.f[0], c.f[1], c.f[2], c.f[3], 3, c.concealment ? 0b001000000 : 0));
        EXPECT_EQ(dec.d->slices_refused, c.refused ? 1 : 0) << c.type << " " << c.f[0] << c.f[1] << c.f[2] << c.f[3];
        // Holds for refused pictures and unused directions as well: whatever was coded, the stored
        // codes stay within 1..9, so later code never shifts by a wild amount.
        for (int dir = 0; dir < 2; dir++)
            for (int k = 0; k < 2; k++) {
                EXPECT_GE(dec.s->mpeg_range_codes[dir][k], 1);
                EXPECT_LE(dec.s->mpeg_range_codes[dir][k], 9);
            }
    }
}

TEST(Mpeg12Headers, PictureHeaderTypesAndRangeCodeZero) {
    struct Case {
        int type, f_code, resilience, result;
    };
    // Types 1 to 4 are accepted, 0 and 5 are not. Range code 0 in a P picture depends on the
    // resilience level: at 1 the header passes, at 2 it fails.
    const Case cases[] = {
        {1, 0, 1, 0}, {2, 3, 1, 0}, {3, 7, 1, 0}, {4, 0, 1, 0}, {2, 0, 1, 0}, {2, 0, 2, -1}, {0, 1, 1, -1}, {5, 1, 1, -1},
    };
    for (const Case &c : cases) {
        Decoder dec;
        dec.s->error_resilience_level = c.resilience;
        Bits b;
        // Temporal reference, type and buffer delay. Only P and B pictures go on with a full-pel
        // flag and range code, and B pictures with a second pair for the backward direction.
        b.put(10, 3).put(3, c.type).put(16, 0xFFFF);
        if (c.type == 2 || c.type == 3) b.put(1, 1).put(3, c.f_code);
        if (c.type == 3) b.put(1, 0).put(3, c.f_code);
        const int r = dec.picture(std::move(b));
        EXPECT_EQ(r, c.result) << c.type << " " << c.f_code << " " << c.resilience;
        if (r == 0) {
            EXPECT_EQ(dec.s->picture_type, c.type);
            EXPECT_EQ(dec.s->first_slice, 1);
            EXPECT_EQ(dec.s->this_picture.picture.is_key, c.type == 1 || c.type == 4 ? 1 : 0);
            if (c.type == 2 || c.type == 3) {
                EXPECT_EQ(dec.s->full_pel_vectors[0], 1);
                // Also covers the accepted range code 0, which must not be stored as it is.
                EXPECT_GE(dec.s->mpeg_range_codes[0][0], 1);
            }
        }
    }
}

TEST(Mpeg12Headers, Dtg1UserDataGivesTheActiveFormat) {
    struct Case {
        std::vector<uint8_t> bytes;
        int want;
    };
    // In the byte after the tag, 0x40 announces the format and 0x80 two more bytes before it. The
    // format is the low four bits of its byte: 0xF9 gives 9, and in the second case 0x0A, behind
    // two skipped bytes, gives 10.
    const Case cases[] = {
        {{'D', 'T', 'G', '1', 0x40, 0xF9}, 9},
        {{'D', 'T', 'G', '1', 0xC0, 0x00, 0x00, 0x0A}, 10},
        {{'D', 'T', 'G', '1', 0xC0, 0x00}, -1},  // flagged extra bytes missing
        {{'D', 'T', 'G', '1', 0x40}, -1},
        {{'X', 'T', 'G', '1', 0x40, 0x09}, -1},
    };
    for (const Case &c : cases) {
        Decoder dec;
        // No four-bit format can be -1, so finding it afterwards means that nothing was stored.
        dec.d->active_format = -1;
        mpeg_video_decode_user_data(dec.d.get(), c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(dec.d->active_format, c.want);
    }
}

}  // namespace
