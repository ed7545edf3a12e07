/*
 * Hands a session the memory for its pictures and takes it back, keeping released buffers for
 * later pictures of the same geometry. Acquire takes the entry just past those in use, rebuilds it
 * when its geometry no longer matches, and copies its pointers into the picture. Release finds the
 * entry by its first plane pointer and moves it behind the ones still in use, so the first
 * pooled_pictures_out entries are the ones handed out. Reacquire goes through the session's own
 * acquire and release routines. The remaining functions run jobs in sequence, compute and check
 * picture sizes, and grow byte buffers.
 */
#include "codec/picture_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/image_internal.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/log.h"
#include "util/memory.h"

// Pictures are handed to the image routines as their leading ImagePlanes.
static_assert(offsetof(Picture, planes) == offsetof(ImagePlanes, planes));
static_assert(offsetof(Picture, line_sizes) == offsetof(ImagePlanes, line_sizes));
static_assert(sizeof(Picture::planes) == sizeof(ImagePlanes::planes));
static_assert(sizeof(Picture::line_sizes) == sizeof(ImagePlanes::line_sizes));

namespace {

constexpr uint32_t FRESH_AGE = 0xC0000000u;
constexpr int32_t FRESH_REUSE_DISTANCE = 0x40000000;

// Works for any positive a, not just powers of two, with v zero or above: 1080 to a multiple of 16
// gives 1088.
int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// Frees blocks, not bases, because a base may lie some bytes into its allocation. Clearing
// bases[0] marks the entry as having no memory, which makes the next acquire build it afresh.
void release_entry_memory(PooledPictureBuffer *e) {
    for (int i = 0; i < 4; i++) {
        memory_free(e->blocks[i]);
        e->blocks[i] = e->bases[i] = nullptr;
        e->data[i] = nullptr;
        e->line_sizes[i] = 0;
    }
}

// The size pictures are laid out for: the session's, or the larger one a
// cropping decoder asks for.
int buffer_width(const CodecSession *s) { return std::max(s->width, s->picture_buffer_width); }
int buffer_height(const CodecSession *s) { return std::max(s->height, s->picture_buffer_height); }

// Lays out fresh memory for the session's current geometry. 0, or -1 with
// the entry left without memory.
int build_entry(CodecSession *s, PooledPictureBuffer *e) {
    const int32_t layout = s->pixel_layout;
    const bool edges = !(s->flags & CodecFlag::EmulatedEdges);
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    ImagePlanes planes{};
    if (!info || image_get_size(layout, buffer_width(s), buffer_height(s)) < 0) {
        log_message(s, LogLevel::Error, "cannot lay out pictures of pixel layout %d\n", layout);
        return -1;
    }
    const int sx = info->chroma_shift_x, sy = info->chroma_shift_y;
    int aw, ah;
    codec_session_dimension_alignment(s, &aw, &ah);
    int64_t w = align_up(buffer_width(s), aw), h = align_up(buffer_height(s), ah);
    if (edges) {
        w += 2 * PICTURE_POOL_BORDER;
        h += 2 * PICTURE_POOL_BORDER;
    }
    // The border can undo the first alignment: with 64, a width of 64 grows to 96 and has to
    // become 128.
    w = align_up(w, aw);
    h = align_up(h, ah);
    // This first pass has no memory behind it and only yields the line size, from which the bits
    // per pixel of plane 0 follow.
    if (image_fill_planes(&planes, nullptr, layout, static_cast<int>(w), static_cast<int>(h)) < 0) return -1;
    // Plane-0 rows a multiple of (8 << sx) bytes.
    const int64_t bits = int64_t(planes.line_sizes[0]) * 8 / w;
    // 24 bits do not divide a 64-bit unit evenly, so here the pixel count itself is aligned.
    // Otherwise the row is aligned in bits and converted back: 102 pixels of 16 bits with sx 0 are
    // 1632 bits, rounded to 1664, which makes 104 pixels.
    if (bits == 24)
        w = align_up(w, int64_t(8) << sx);
    else if (bits > 0)
        w = align_up(bits * w, int64_t(64) << sx) / bits;
    // Laid out again because the width may have grown; total now covers all planes together.
    const int total = image_fill_planes(&planes, nullptr, layout, static_cast<int>(w), static_cast<int>(h));
    if (total < 0) return -1;
    const bool third_plane = image_plane_count(layout) >= 3;
    int64_t sizes[3];
    sizes[0] = h * planes.line_sizes[0];
    // Two chroma planes share the remainder equally. With fewer planes the whole remainder goes to
    // plane 1, such as the interleaved chroma of NV12.
    if (third_plane) {
        sizes[1] = sizes[2] = (total - sizes[0]) / 2;
    } else {
        sizes[1] = total - sizes[0];
        sizes[2] = 0;
    }
    e->age = FRESH_AGE;
    for (int i = 0; i < 4; i++) {
        e->blocks[i] = e->bases[i] = e->data[i] = nullptr;
        e->line_sizes[i] = 0;
    }
    if (sizes[0] == 0) return 0;
    // Other layouts keep the enlarged size, but their picture starts at the first byte of the
    // plane.
    const bool offset_data = edges && layout != PixelLayout::Palette8 && third_plane;
    for (int i = 0; i < 3; i++) {
        if (i > 0 && sizes[i] == 0) continue;
        const int32_t line = planes.line_sizes[i];
        e->line_sizes[i] = line;
        int64_t offset = 0;
        if (offset_data) {
            // Skips the border rows, then the border columns, both reduced by the chroma shifts
            // for planes 1 and 2. With 1952-byte luma lines this is 16 * 1952 + 16 = 31248; with
            // 976-byte chroma lines and shifts of 1 it is 7808 + 8 = 7816.
            offset = i == 0 ? int64_t(PICTURE_POOL_BORDER) * line + PICTURE_POOL_BORDER
                            : ((int64_t(PICTURE_POOL_BORDER) * line) >> sy) + (PICTURE_POOL_BORDER >> sx);
            offset = align_up(offset, 8);
        }
        // The border puts the first sample off the block's boundary; the
        // plane starts up to 31 bytes in, so that its first sample lies on a
        // 32-byte boundary for the vector routines, which may also read up to
        // 32 bytes past the plane's end.
        uint8_t *block = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(sizes[i]) + 2 * MEMORY_ALIGNMENT));
        if (!block) {
            // Also frees the planes already allocated in this loop, so no entry is left half
            // built.
            release_entry_memory(e);
            return -1;
        }
        // With an alignment of 32, an offset of 31248 leaves 16 over, so the plane starts 16 bytes
        // in; 7816 leaves 8 over and gives 24.
        const size_t skew = (MEMORY_ALIGNMENT - static_cast<size_t>(offset) % MEMORY_ALIGNMENT) % MEMORY_ALIGNMENT;
        uint8_t *base = block + skew;
        // Fresh pages: faulted in one by one as they are filled, a large
        // picture's first fill takes ten times as long as the next.
        memory_populate(block, static_cast<size_t>(sizes[i]) + 2 * MEMORY_ALIGNMENT);
        std::memset(base, 128, static_cast<size_t>(sizes[i]));
        e->blocks[i] = block;
        e->bases[i] = base;
        e->data[i] = base + offset;
    }
    // Records the requested size rather than the padded one, since entry_fits compares against the
    // request.
    e->built_width = buffer_width(s);
    e->built_height = buffer_height(s);
    e->built_layout = layout;
    e->built_without_edges = !edges;
    return 0;
}

// Asks for an exact match: a larger buffer is not used for a smaller picture, because its line
// sizes and offsets belong to the old geometry.
bool entry_fits(const CodecSession *s, const PooledPictureBuffer *e) {
    return e->built_width == buffer_width(s) && e->built_height == buffer_height(s) &&
           e->built_layout == s->pixel_layout &&
           e->built_without_edges == ((s->flags & CodecFlag::EmulatedEdges) != 0);
}

}  // namespace

int codec_session_default_acquire_picture(CodecSession *s, Picture *p) {
    // Overwriting the pointers would lose track of the memory the picture already holds.
    if (p->planes[0]) {
        log_message(s, LogLevel::Error, "picture handed to acquire already has memory\n");
        return -1;
    }
    if (s->pooled_pictures_out >= PICTURE_POOL_ENTRIES) {
        log_message(s, LogLevel::Error, "all %d pooled pictures are in use\n", PICTURE_POOL_ENTRIES);
        return -1;
    }
    if (image_check_dimensions(s, buffer_width(s), buffer_height(s)) < 0) return -1;
    if (!s->picture_pool) {
        s->picture_pool = static_cast<PictureBufferPool *>(memory_alloc_zeroed(sizeof(PictureBufferPool)));
        if (!s->picture_pool) return -1;
    }
    PictureBufferPool *pool = s->picture_pool;
    PooledPictureBuffer *e = &pool->entries[s->pooled_pictures_out];
    const uint32_t counter = ++pool->picture_counter;
    // Outdated entries are rebuilt only when their turn comes, so a change of size does not
    // disturb pictures still in use.
    if (e->bases[0] && !entry_fits(s, e)) release_entry_memory(e);
    if (e->bases[0]) {
        // Counts acquires since this entry was last handed out: last at 7 and now at 10 gives 3. A
        // fresh entry keeps FRESH_AGE through its first use, so its second use at counter 5 gives
        // 0x40000005, still a very large distance.
        p->reuse_distance = static_cast<int32_t>(counter - e->age);
        e->age = counter;
    } else {
        if (build_entry(s, e) < 0) return -1;
        p->reuse_distance = FRESH_REUSE_DISTANCE;
    }
    p->buffer_type = BufferType::Internal;
    for (int i = 0; i < 4; i++) {
        p->buffer_bases[i] = e->bases[i];
        p->planes[i] = e->data[i];
        p->line_sizes[i] = e->line_sizes[i];
    }
    // Raised only after everything has succeeded, so a failed acquire leaves the number of entries
    // in use unchanged.
    s->pooled_pictures_out++;
    return 0;
}

void codec_session_default_release_picture(CodecSession *s, Picture *p) {
    PictureBufferPool *pool = s->picture_pool;
    int taken = -1;
    if (pool && p->planes[0]) {
        for (int i = 0; i < s->pooled_pictures_out; i++) {
            // The holder must leave planes[0] as acquire set it, or the entry cannot be found
            // again.
            if (pool->entries[i].data[0] == p->planes[0]) {
                taken = i;
                break;
            }
        }
    }
    if (taken < 0) {
        // Never recycle an entry that is still in use: a stray or repeated
        // release only loses its plane pointers.
        if (p->planes[0])
            log_message(s, LogLevel::Error, "released picture is not one of the session's pooled pictures\n");
        else
            log_message(s, LogLevel::Debug, "released picture has no memory\n");
    } else {
        const int last = --s->pooled_pictures_out;
        // Swapping whole entries keeps those in use contiguous without freeing memory. With three
        // out, releasing entry 0 exchanges it with entry 2, which is then the next one handed out.
        if (taken != last) {
            PooledPictureBuffer swapped = pool->entries[taken];
            pool->entries[taken] = pool->entries[last];
            pool->entries[last] = swapped;
        }
    }
    // A null planes[0] is what lets the same picture be passed to acquire again.
    p->planes[0] = p->planes[1] = p->planes[2] = nullptr;
}

// Gives the picture writable memory with its contents kept. Pool memory stays as it is; a picture
// with memory of another type is moved into a newly acquired buffer.
int codec_session_default_reacquire_picture(CodecSession *s, Picture *p) {
    if (!p->planes[0]) {
        p->reuse_hints |= BufferHint::Readable;
        return s->acquire_picture(s, p);
    }
    if (p->buffer_type == BufferType::Internal) return 0;
    Picture old = *p;
    // The default acquire refuses a picture whose planes[0] is set, so the pointers are cleared
    // first; old still holds them for the copy and the release.
    for (int i = 0; i < 4; i++) {
        p->buffer_bases[i] = nullptr;
        p->planes[i] = nullptr;
    }
    p->owner_data = nullptr;
    if (s->acquire_picture(s, p) != 0) return -1;
    image_copy(reinterpret_cast<ImagePlanes *>(p), reinterpret_cast<const ImagePlanes *>(&old), s->pixel_layout,
               s->width, s->height);
    s->release_picture(s, &old);
    return 0;
}

int32_t codec_session_default_choose_layout(CodecSession *, const int32_t *layouts) { return layouts[0]; }

// Runs the jobs one after another on the calling thread. A failing job neither stops the others
// nor changes the return value, so callers that care must pass results.
int codec_session_default_run_jobs(CodecSession *s, int (*job)(CodecSession *, void *), void **args, int *results,
                                   int count) {
    for (int i = 0; i < count; i++) {
        int r = job(s, args[i]);
        if (results) results[i] = r;
    }
    return 0;
}

// Frees handed-out entries as well, so pictures still pointing into the pool must not be used
// afterwards.
void codec_session_free_buffer_pool(CodecSession *s) {
    if (!s->picture_pool) return;
    for (auto &entry : s->picture_pool->entries) release_entry_memory(&entry);
    memory_free_and_clear(&s->picture_pool);
    s->pooled_pictures_out = 0;
}

void codec_session_set_dimensions(CodecSession *s, int width, int height) {
    s->coded_width = width;
    s->coded_height = height;
    // Divide rounding up; the factor is kept in a range where the shift is defined.
    const int shift = s->lowres_factor < 0 ? 0 : s->lowres_factor > 62 ? 62 : s->lowres_factor;
    // Negating before and after the shift turns rounding down into rounding up: 1085 with factor 3
    // gives -1085 >> 3 = -136, hence 136.
    s->width = static_cast<int>(-((-int64_t(width)) >> shift));
    s->height = static_cast<int>(-((-int64_t(height)) >> shift));
}

// Layouts and codecs not named here keep an alignment of 1, meaning no rounding.
void codec_session_dimension_alignment(const CodecSession *s, int *align_w, int *align_h) {
    int aw = 1, ah = 1;
    const int32_t id = s->codec_id;
    auto small_blocks_if = [&](bool cond) {
        if (cond) aw = ah = 4;
    };
    switch (s->pixel_layout) {
    case PixelLayout::Planar420:
    case PixelLayout::PackedYuyv422:
    case PixelLayout::PackedUyvy422:
    case PixelLayout::Planar422:
    case PixelLayout::Planar444:
    case PixelLayout::Gray8:
    case PixelLayout::Gray16Be:
    case PixelLayout::Gray16Native:
    case PixelLayout::FullRange420:
    case PixelLayout::FullRange422:
    case PixelLayout::FullRange444:
    case PixelLayout::SemiPlanarNv12:
    case PixelLayout::SemiPlanarNv21: aw = ah = 16; break;
    case PixelLayout::Planar411:
    case PixelLayout::PackedUyyvyy411:
        // Chroma has a quarter of the luma width and full height in 4:1:1, so 32x8 luma samples
        // correspond to 8x8 chroma samples.
        aw = 32;
        ah = 8;
        break;
    case PixelLayout::Planar410:
        if (id == CodecIdentifier::Svq1)
            aw = ah = 64;
        else
            small_blocks_if(id == CodecIdentifier::AppleRpza || id == CodecIdentifier::QuickTimeSmc);
        break;
    case PixelLayout::Rgb555:
        small_blocks_if(id == CodecIdentifier::AppleRpza || id == CodecIdentifier::QuickTimeSmc);
        break;
    case PixelLayout::Palette8:
    case PixelLayout::Bgr8:
    case PixelLayout::Rgb8: small_blocks_if(id == CodecIdentifier::QuickTimeSmc); break;
    case PixelLayout::Bgr24: small_blocks_if(id == CodecIdentifier::LclMszh || id == CodecIdentifier::LclZlib); break;
    default: break;
    }
    *align_w = aw;
    *align_h = ah;
}

void codec_session_round_dimensions(CodecSession *s, int *width, int *height) {
    int aw, ah;
    codec_session_dimension_alignment(s, &aw, &ah);
    *width = static_cast<int>(align_up(*width, aw));
    *height = static_cast<int>(align_up(*height, ah));
}

int image_check_dimensions(const void *log_context, int width, int height) {
    // The sign tests come first because a negative size would turn huge in the unsigned product,
    // and 64 bits keep that product from wrapping for large sizes. At the limit, four bytes per
    // sample still fit in an int.
    if (width > 0 && height > 0 && (uint64_t(width) + 128) * (uint64_t(height) + 128) <= 0x1FFFFFFEu) return 0;
    log_message(log_context, LogLevel::Error, "picture size %dx%d is invalid\n", width, height);
    return -1;
}

void *buffer_grow(void *buffer, uint32_t *capacity, uint32_t needed) {
    // Equal capacity also reallocates, so the kept buffer is larger than needed by at least one
    // byte.
    if (*capacity > needed) return buffer;
    // Spare room makes repeated small increases cheap: 1000 gives 1094. For very large requests
    // the 32-bit product wraps and comes out too small, and the next line then falls back to the
    // exact size.
    uint32_t grown = needed * 17u / 16u + 32u;
    if (grown < needed) grown = needed;
    void *moved = memory_realloc(buffer, grown);
    if (moved) *capacity = grown;
    return moved;
}
