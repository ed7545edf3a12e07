/*
 * Decodes Smacker video onto one held picture that each packet draws over. Init builds the four
 * value trees from the extra data, and they last until close; a missing tree is replaced by one
 * that gives 0. Each packet sets the palette, clears the trees' recent values, then reads TYPE
 * values that give a block kind, a run length and, for solid blocks, a colour. Painter draws the
 * run and pulls pixels from the other trees through the same bit reader, so the order of its reads
 * must match the stream. Damaged data ends the call with -1 and no output.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/game/smacker.h"
#include "codecs/game/smacker_trees.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Skipped blocks are not written, so the buffer must keep the pixels of earlier packets.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

// Blocks a TYPE value covers, by its bits 2-7.
constexpr int RUN_LENGTHS[64] = {
    1,  2,  3,  4,  5,  6,  7,  8,
    9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56,
    57, 58, 59, 128, 256, 512, 1024, 2048,
};

constexpr int HEAD_SIZE = 1 + 768;  // flags, palette
constexpr int EXTRA_HEAD_SIZE = 16;
constexpr uint32_t TAG_SMK4 = uint32_t('S') | uint32_t('M') << 8 | uint32_t('K') << 16 | uint32_t('4') << 24;

// The order is that of the size words and of the trees in the extra data; init indexes both by it.
enum Tree { Mmap, Mclr, Full, Type, TREES };
// The low two bits of a TYPE value. Skip has no drawing branch in the decode loop, so its blocks
// keep their pixels.
enum BlockKind { Mono, FullBlock, Skip, Solid };

struct SmackerDecoderState {
    CodecSession *session;
    Picture picture;    // drawn over by every packet
    int width, height;  // the size the held picture was taken at
    SmackerBigTree trees[TREES];
};

int smacker_decoder_close(CodecSession *session) {
    auto *s = static_cast<SmackerDecoderState *>(session->private_state);
    for (SmackerBigTree &t : s->trees) smacker_big_tree_free(&t);
    held_picture_release(session, &s->picture);
    return 0;
}

int smacker_decoder_init(CodecSession *session) {
    auto *s = static_cast<SmackerDecoderState *>(session->private_state);
    s->session = session;
    held_picture_init(session, &s->picture);
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    session->pixel_layout = PixelLayout::Palette8;
    if (!session->extra_data || session->extra_data_size < EXTRA_HEAD_SIZE) {
        log_message(session, LogLevel::Error, "smacker: %d bytes of extra data, at least %d needed\n",
                    session->extra_data ? session->extra_data_size : 0, EXTRA_HEAD_SIZE);
        return -1;
    }
    const uint8_t *extra = session->extra_data;
    BitReader br;
    bitreader_init(&br, extra + EXTRA_HEAD_SIZE, session->extra_data_size - EXTRA_HEAD_SIZE);
    static const char *const names[TREES] = {"MMAP", "MCLR", "FULL", "TYPE"};
    for (int t = 0; t < TREES; t++) {
        SmackerBigTree &tree = s->trees[t];
        if (bitreader_read1_lsb(&br) && !bitreader_overread(&br)) {
            // A tree that could not be built at all decodes as an absent one.
            if (smacker_read_header_tree(&br, &tree, load_le32(extra + 4 * t), session) == 0) continue;
        } else {
            log_message(session, LogLevel::Info, "smacker: no %s tree\n", names[t]);
        }
        // Reached with no entries allocated, as a failed header read leaves none, so nothing is
        // overwritten here. Once it succeeds, the tree can be read and reset like one from the
        // extra data.
        if (smacker_big_tree_standby(&tree) < 0) {
            log_message(session, LogLevel::Error, "smacker: no memory for the %s tree\n", names[t]);
            smacker_decoder_close(session);
            return -1;
        }
    }
    return 0;
}

// Blocks cover the picture's whole 4x4 cells only; the held picture is given
// back when the session's size changes.
int hold_picture(CodecSession *session, SmackerDecoderState *s) {
    if (held_picture_follow_size(session, &s->picture, &s->width, &s->height) < 0) return -1;
    return held_picture_reacquire(session, &s->picture, HINTS, "smacker");
}

struct Painter {
    SmackerDecoderState *s;
    BitReader *br;
    int columns;
    bool damaged = false;

    // A failed read gives 0 and sets damaged instead of stopping, so the painters need no error
    // paths; the decode loop tests the flag after each block.
    int value(Tree t) {
        const int v = smacker_big_tree_read(br, &s->trees[t]);
        if (v < 0) {
            damaged = true;
            return 0;
        }
        return v;
    }
    uint8_t *row(int block, int r) const {
        const Picture &p = s->picture;
        const int x = block % columns * 4, y = block / columns * 4 + r;
        return p.planes[0] + ptrdiff_t(y) * p.line_sizes[0] + x;
    }
    static void pair(uint8_t *at, int v) {
        at[0] = uint8_t(v);
        at[1] = uint8_t(v >> 8);
    }
    void mono(int block) {
        const int colours = value(Mclr), map = value(Mmap);
        // The low byte is the colour for a clear map bit, the high byte for a set one. Map bits
        // run from the top left pixel, row by row, so map 0x0001 gives just that pixel the high
        // byte.
        const uint8_t c[2] = {uint8_t(colours), uint8_t(colours >> 8)};
        for (int r = 0; r < 4; r++) {
            uint8_t *out = row(block, r);
            for (int k = 0; k < 4; k++) out[k] = c[map >> (4 * r + k) & 1];
        }
    }
    // mode 0 normal, 1 doubled, 2 paired.
    void full(int block, int mode) {
        if (mode == 1) {
            for (int half = 0; half < 2; half++) {
                // One value covers two rows: its low byte fills the left 2x2 square and its high
                // byte the right one, so the block takes two reads.
                const int v = value(Full);
                for (int r = 2 * half; r < 2 * half + 2; r++) {
                    uint8_t *out = row(block, r);
                    out[0] = out[1] = uint8_t(v);
                    out[2] = out[3] = uint8_t(v >> 8);
                }
            }
        } else if (mode == 2) {
            for (int half = 0; half < 2; half++) {
                // Four reads in all, with each pair of pixels repeated on the row below.
                const int left = value(Full), right = value(Full);
                for (int r = 2 * half; r < 2 * half + 2; r++) {
                    pair(row(block, r), left);
                    pair(row(block, r) + 2, right);
                }
            }
        } else {
            for (int r = 0; r < 4; r++) {
                // The right pair is stored before the left one, so these two reads cannot be
                // swapped.
                pair(row(block, r) + 2, value(Full));
                pair(row(block, r), value(Full));
            }
        }
    }
    void solid(int block, int colour) {
        for (int r = 0; r < 4; r++) std::memset(row(block, r), colour, 4);
    }
};

int smacker_decoder_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<SmackerDecoderState *>(session->private_state);
    *got = 0;
    if (size < HEAD_SIZE) {
        log_message(session, LogLevel::Error, "smacker: packet of %d bytes, at least %d needed\n", size, HEAD_SIZE);
        return -1;
    }
    // Flags and palette alone: nothing to draw, the whole packet taken.
    if (size == HEAD_SIZE) return size;
    if (hold_picture(session, s) < 0) return -1;
    Picture &p = s->picture;
    p.palette_has_changed = data[0] & 1;
    p.is_key = data[0] >> 1 & 1;
    p.picture_type = p.is_key ? PictureType::Intra : PictureType::Predicted;
    auto *palette = reinterpret_cast<uint32_t *>(p.planes[1]);
    for (int i = 0; i < 256; i++) {
        const uint8_t *c = data + 1 + 3 * i;
        // Bytes 1, 2, 3 give 0x00010203.
        palette[i] = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    }
    // Each packet starts with recent values of 0, so its values do not depend on what the packet
    // before it read.
    for (SmackerBigTree &t : s->trees) smacker_big_tree_reset_recent(&t);

    BitReader br;
    bitreader_init(&br, data + HEAD_SIZE, size - HEAD_SIZE);
    // A picture 10 wide has two columns. One under 4 wide or high has no blocks, so total is 0 and
    // the loop does not run.
    const int columns = s->width / 4;
    const int total = columns * (s->height / 4);
    const bool smk4 = session->codec_tag == TAG_SMK4;
    Painter d{s, &br, columns};
    int block = 0;
    while (block < total) {
        const int type = d.value(Type);
        // TYPE 0x1207 has kind 3, run index 1 for 2 blocks, and colour 0x12.
        int run = RUN_LENGTHS[type >> 2 & 63];
        if (run > total - block) run = total - block;
        const int kind = type & 3;
        int mode = 0;
        // Read once per run, ahead of its blocks: a 1 means doubled, 0 then 1 paired, 0 then 0
        // normal. Without the SMK4 tag no bits are taken and the mode is normal.
        if (kind == FullBlock && smk4) mode = bitreader_read1_lsb(&br) ? 1 : bitreader_read1_lsb(&br) ? 2 : 0;
        for (int end = block + run; block < end; block++) {
            if (kind == Mono) d.mono(block);
            else if (kind == FullBlock) d.full(block, mode);
            else if (kind == Solid) d.solid(block, type >> 8);
            if (d.damaged || bitreader_overread(&br)) break;
        }
        // Tested again because the break above leaves just the inner loop. Blocks already drawn
        // stay in the held picture.
        if (d.damaged || bitreader_overread(&br)) {
            log_message(session, LogLevel::Error, "smacker: the picture's data %s at block %d of %d\n",
                        d.damaged ? "leaves its trees" : "ends", block, total);
            return -1;
        }
    }
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec smacker_video_decoder = {"smackvid",
                               MediaType::Video,
                               CodecIdentifier::SmackerVideo,
                               int32_t(sizeof(SmackerDecoderState)),
                               smacker_decoder_init,
                               nullptr,
                               smacker_decoder_close,
                               smacker_decoder_decode,
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
