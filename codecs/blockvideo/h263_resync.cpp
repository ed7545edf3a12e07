// Group-of-blocks and slice starts of H.263, and the resync markers of
// MPEG-4 Part 2 video packets.
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"

namespace {

// After the 17-bit GBSC / SSC: the rest of a GOB or slice header. 1 when it
// starts a further slice of this picture, 0 when it ends the picture (a
// picture start or end of sequence), -1 when damaged.
int read_h263_header(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    int mb_x, mb_y, quantiser;
    if (s->h263_slices) {
        const uint32_t gn = bitreader_peek(br, 5);
        if (gn == 0 || gn == 31) return 0;        // a picture start or the end of the sequence, not a slice
        if (bitreader_read1(br) != 1) return -1;  // SEPB1
        if (s->h263_continuous_presence) bitreader_skip(br, 4);  // SSBI
        int length = h263_slice_address_bits(s->macroblock_count);
        int mba = (int)bitreader_read(br, length);
        if (mba >= s->macroblock_count) return -1;
        if (s->macroblock_count > 1584 && bitreader_read1(br) != 1) return -1;  // SEPB2
        quantiser = (int)bitreader_read(br, 5);
        if (bitreader_read1(br) != 1) return -1;  // SEPB3
        bitreader_skip(br, 2);                    // GFID
        mb_x = mba % s->macroblock_columns;
        mb_y = mba / s->macroblock_columns;
    } else {
        int gn = (int)bitreader_read(br, 5);
        if (gn == 0 || gn == 31) return 0;
        if (s->h263_continuous_presence) bitreader_skip(br, 2);  // GSBI
        bitreader_skip(br, 2);                                   // GFID
        quantiser = (int)bitreader_read(br, 5);
        int height = s->gob_height > 0 ? s->gob_height : 1;
        mb_x = 0;
        mb_y = gn * height;
        if (mb_y >= s->macroblock_rows) return -1;
    }
    if (quantiser == 0 || bitreader_overread(br)) return -1;
    // A slice may only follow the one before it.
    if (mb_x + mb_y * s->macroblock_columns <= s->slice_start_x + s->slice_start_y * s->macroblock_columns) return -1;
    s->macroblock_x = mb_x;
    s->macroblock_y = mb_y;
    s->quantiser = quantiser;
    return 1;
}

// A damaged slice may have been read past the start code that follows it:
// the search begins again just after the slice's own start.
void rewind_to_slice_start(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    const int start = s->slice_start_reader.bit_position + 1;
    if (s->slice_start_reader.data == br->data && start < br->bit_position) bitreader_seek(br, start);
}

int resync_h263(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    rewind_to_slice_start(s);
    // Bit by bit: stuffing before a start code is optional.
    while (bitreader_bits_left(br) >= 17 + 5) {
        if (bitreader_peek(br, 17) != 1) {
            // Skip to the next possible position: past the last 1 bit in the window.
            uint32_t w = bitreader_peek(br, 17);
            int skip = w ? 17 - (31 - __builtin_clz(w)) : 1;
            bitreader_skip(br, skip > 0 ? skip : 1);
            continue;
        }
        bitreader_skip(br, 17);
        BitReader at = *br;
        int r = read_h263_header(s);
        if (r > 0) return 0;
        if (r == 0) return -1;
        *br = at;  // damaged: look further
    }
    return -1;
}

int mpeg4_marker_length(MpegVideoState *s) {
    if (s->picture_type == PictureType::Intra) return 17;
    int f = s->forward_f_code;
    // B-VOPs: 16 + the larger range code, never fewer than 18 bits.
    if (s->picture_type == PictureType::Bidirectional && s->backward_f_code > f) f = s->backward_f_code;
    if (s->picture_type == PictureType::Bidirectional && f < 2) f = 2;
    int length = 16 + f;
    return length < 17 ? 17 : length;
}

int resync_mpeg4(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    const int length = mpeg4_marker_length(s);
    if (length > 32) return -1;
    rewind_to_slice_start(s);
    // Packets start byte aligned, after the stuffing that ends the one before.
    bitreader_align(br);
    while (bitreader_bits_left(br) >= length + 8) {
        if (bitreader_peek(br, 24) == 1) return -1;  // a start code: the picture ends
        if (bitreader_peek(br, length) == 1) {
            bitreader_skip(br, length);
            BitReader at = *br;
            if (mpeg4_decode_video_packet_header(s) >= 0) return 0;
            *br = at;
            continue;
        }
        bitreader_skip(br, 8);
    }
    return -1;
}

}  // namespace

int h263_slice_address_bits(int macroblocks) {
    // Table K.2: the MBA field's length by the picture's macroblock count.
    static const int max_address[6] = {47, 98, 395, 1583, 6335, 9215};
    static const int length[6] = {6, 7, 9, 11, 13, 14};
    for (int i = 0; i < 6; ++i)
        if (macroblocks - 1 <= max_address[i]) return length[i];
    return 14;
}

int h263_gob_height(MpegVideoState *s) {
    if (s->height <= 400) return 1;
    if (s->height <= 800) return 2;
    return 4;
}

int h263_resync(MpegVideoState *s) {
    if (s->codec_id == CodecIdentifier::Mpeg4Part2) return resync_mpeg4(s);
    return resync_h263(s);
}
