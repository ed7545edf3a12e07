/*
 * Runs video packets through a decoder session while placing each one directly in front of an
 * unreadable page. Each decode call copies its packet into a fresh guarded mapping, decodes it,
 * then copies the picture out row by row, so the result does not depend on the decoder's buffers.
 * The session borrows the extra data held in the VideoDecoder, which therefore has to live as long
 * as the session.
 */
#include "game_codec_helpers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"

namespace game_test {

GuardedBytes::GuardedBytes(const Bytes &bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Whole pages for the bytes plus one spare page, so an empty packet still has a mapping. With
    // 4096-byte pages, 10 bytes give a body of 8192, a map of 12288 and a start at offset 8182; an
    // empty packet starts right at the guard page.
    const size_t body = (bytes.size() + page - 1) / page * page + page;
    map_size_ = body + page;
    void *m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    map_ = static_cast<uint8_t *>(m);
    mprotect(map_ + body, page, PROT_NONE);
    start_ = map_ + body - bytes.size();
    size_ = int(bytes.size());
    if (!bytes.empty()) std::memcpy(start_, bytes.data(), bytes.size());
}

GuardedBytes::~GuardedBytes() { munmap(map_, map_size_); }

VideoDecoder::VideoDecoder(int codec_id, int width, int height, const Bytes &extra, PaletteUpdate *palette)
    : extra_(extra) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_decoder(codec_id);
    session_ = codec_session_alloc_for_type(MediaType::Video);
    session_->media_type = MediaType::Video;
    session_->codec_id = codec_id;
    codec_session_set_dimensions(session_, width, height);
    // The 64 zero bytes of padding stay out of extra_data_size, which reports the caller's length.
    extra_.resize(extra.size() + 64, 0);
    if (!extra.empty()) {
        session_->extra_data = extra_.data();
        session_->extra_data_size = int(extra.size());
    }
    session_->palette_control = palette;
    opened_ = codec && codec_session_open(session_, codec) == 0;
}

VideoDecoder::~VideoDecoder() {
    if (opened_) codec_session_close(session_);
    std::free(session_);
}

int VideoDecoder::decode(const Bytes &packet, DecodedPicture *out, int *got) {
    GuardedBytes guarded(packet);
    Picture picture;
    picture_set_defaults(&picture);
    *got = 0;
    const int r = codec_session_decode_video(session_, &picture, got, guarded.data(), guarded.size());
    if (r < 0 || !*got || !out) return r;
    const int layout = session_->pixel_layout;
    const int planes = layout == PixelLayout::Planar444 ? 3 : 1;
    for (int p = 0; p < 3; p++) out->planes[p] = Plane{};
    for (int p = 0; p < planes; p++) {
        Plane &plane = out->planes[p];
        // Width here is in bytes: a 16-bit layout 320 pixels wide yields rows of 640 samples.
        plane.width = session_->width * (layout == PixelLayout::Rgb555 || layout == PixelLayout::Rgb565 ? 2 : 1);
        plane.height = session_->height;
        for (int y = 0; y < plane.height; y++) {
            const uint8_t *row = picture.planes[p] + ptrdiff_t(y) * picture.line_sizes[p];
            plane.samples.insert(plane.samples.end(), row, row + plane.width);
        }
    }
    out->palette.clear();
    if (layout == PixelLayout::Palette8) {
        const auto *pal = reinterpret_cast<const uint32_t *>(picture.planes[1]);
        out->palette.assign(pal, pal + 256);
    }
    return r;
}

}  // namespace game_test
