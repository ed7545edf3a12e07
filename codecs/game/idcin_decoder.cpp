/*
 * Decodes 8-bit pictures in which the code for a pixel depends on the value of the pixel before
 * it. idcin_decoder_init turns the 65536 bytes of extra data into 256 Huffman trees, one for each
 * possible previous value. idcin_decoder_decode then walks from a tree's root to a leaf for every
 * pixel, and that leaf is both the pixel and the choice of the next tree. The trees stay unchanged
 * after init, and the palette is kept in the state between frames.
 */
#include "codecs/game/idcin.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/log.h"

namespace {

constexpr int TABLES_SIZE = 65536;
// Leaves take 0 to 255 and inner nodes start at 256. Joining 256 leaves needs 255 inner nodes, so
// the highest index used is 510.
constexpr int NODES = 512;
// Above any count that can occur: 256 leaves of at most 255 add up to 65280.
constexpr int32_t COUNT_LIMIT = 99999999;

struct IdcinNode {
    int32_t count;
    uint8_t used;
    int32_t children[2];
};

struct IdcinDecoderState {
    CodecSession *session;
    Picture picture;
    IdcinNode huffman_nodes[256][NODES];
    // Where decoding starts in each tree, indexed like huffman_nodes by the previous pixel.
    int32_t root_index[256];
    uint32_t palette[256];  // the last palette the container gave
};

// The unused node of least non-zero count below the limit, first on ties; -1 when none.
int take_smallest(IdcinNode *nodes, int n) {
    int best = -1;
    int32_t best_count = COUNT_LIMIT;
    for (int i = 0; i < n; i++)
        if (!nodes[i].used && nodes[i].count != 0 && nodes[i].count < best_count) {
            best_count = nodes[i].count;
            best = i;
        }
    if (best >= 0) nodes[best].used = 1;
    return best;
}

// Joins the two smallest unused nodes until fewer than two are left; the last node made is the
// root. With three non-zero counts it makes nodes 256 and 257 and returns 257.
int build_tree(IdcinNode *nodes, const uint8_t *histogram) {
    for (int i = 0; i < NODES; i++) nodes[i] = IdcinNode{i < 256 ? histogram[i] : 0, 0, {0, 0}};
    int n = 256;
    while (n < NODES) {
        const int a = take_smallest(nodes, n);
        if (a < 0) break;
        const int b = take_smallest(nodes, n);
        if (b < 0) break;
        // The smaller node is reached by a 0 bit, the other by a 1 bit.
        nodes[n].children[0] = a;
        nodes[n].children[1] = b;
        nodes[n].count = nodes[a].count + nodes[b].count;
        n++;
    }
    return n - 1;
}

int idcin_decoder_init(CodecSession *session) {
    auto *s = static_cast<IdcinDecoderState *>(session->private_state);
    session->pixel_layout = PixelLayout::Palette8;
    s->session = session;
    if (session->extra_data_size != TABLES_SIZE || !session->extra_data) {
        log_message(session, LogLevel::Error, "idcin: %d bytes of Huffman tables, %d needed\n",
                    session->extra_data_size, TABLES_SIZE);
        return -1;
    }
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    // Tree p is built from the 256 counts at offset 256 * p, one byte for each pixel value.
    for (int p = 0; p < 256; p++) s->root_index[p] = build_tree(s->huffman_nodes[p], session->extra_data + 256 * p);
    s->picture.planes[0] = nullptr;
    return 0;
}

int idcin_decoder_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<IdcinDecoderState *>(session->private_state);
    *got = 0;
    if (held_picture_renew(session, &s->picture, "idcin") < 0) return -1;
    Picture *pic = &s->picture;
    const uint8_t *p = data, *end = data + size;
    uint32_t bits = 0;
    int bits_left = 0;
    // Each frame starts with tree 0, but within a frame the value carries over from the end of one
    // row to the next.
    int prev = 0;
    bool short_packet = false;
    for (int y = 0; y < session->height && !short_packet; y++) {
        uint8_t *row = pic->planes[0] + ptrdiff_t(y) * pic->line_sizes[0];
        for (int x = 0; x < session->width; x++) {
            const IdcinNode *tree = s->huffman_nodes[prev];
            int node = s->root_index[prev];
            // Indexes from 256 up are inner nodes; anything lower is a leaf and is itself the
            // pixel value.
            while (node >= 256) {
                if (bits_left == 0) {
                    if (p >= end) break;
                    bits = *p++;
                    bits_left = 8;
                }
                // Bits are used from the lowest up: byte 0x05 gives 1, 0, 1 and then zeros.
                node = tree[node].children[bits & 1];
                bits >>= 1;
                bits_left--;
            }
            // Still on an inner node means that the data ran out in mid-code. Decoding stops, but
            // the picture is output with the pixels drawn so far.
            if (node >= 256) {
                log_message(session, LogLevel::Error, "idcin: the packet of %d bytes ends at pixel %d,%d\n", size, x,
                            y);
                short_packet = true;
                break;
            }
            row[x] = uint8_t(node);
            prev = node;
        }
    }
    // Without a container palette the last one stays.
    PaletteUpdate *update = session->palette_control;
    if (update) {
        // Copied whether or not the change flag is set.
        std::memcpy(s->palette, update->palette, sizeof s->palette);
        update->palette_changed = 0;
    }
    std::memcpy(pic->planes[1], s->palette, sizeof s->palette);
    *static_cast<Picture *>(out) = *pic;
    *got = 1;
    return size;
}

int idcin_decoder_close(CodecSession *session) {
    auto *s = static_cast<IdcinDecoderState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

}  // namespace

Codec idcin_video_decoder = {"idcinvideo",
                             MediaType::Video,
                             CodecIdentifier::IdCinVideo,
                             int32_t(sizeof(IdcinDecoderState)),
                             idcin_decoder_init,
                             nullptr,
                             idcin_decoder_close,
                             idcin_decoder_decode,
                             0,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};
