// TIFF encoder: one little-endian file per picture; strips first, then the
// long entry values, then the single directory.
#include <zlib.h>

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/lzw.h"
#include "codecs/image/run_length.h"
#include "codecs/image/tiff.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Turns one Picture into a complete TIFF in the caller's buffer. tiff_encoder_encode_picture picks
// the coding and the sample layout, writes the header, codes the strips, then calls add_entry for
// each tag and copies the collected entries out as the directory. Everything is appended at
// output_position, which only moves forward, so offsets are taken from the cursor just before the
// data they point to is written. The shared TiffEncoderState is refilled for each picture; working
// memory belongs to a local EncodeMemory and goes when the call returns.
constexpr int MAX_ENTRIES = 32;
constexpr char SOFTWARE[12] = "mediaconv 1";

struct TiffEncoderState {
    CodecSession *session;
    Picture picture;
    int32_t width, height;
    int32_t bits_per_pixel;
    int32_t compression;
    int32_t samples_per_pixel;
    int32_t photometric;
    int32_t rows_per_strip;
    // Directory entries in file form, 12 bytes each: tag, type, count, then value or offset. They
    // wait here because the directory is written last. add_entry does not check the limit; the
    // encoder adds at most 16 entries (14 common ones and two for YCbCr).
    uint8_t entries[MAX_ENTRIES][12];
    int32_t entry_count;
    uint8_t *output_start;
    int32_t output_size;
    uint8_t *output_position;
    uint16_t subsampling[2];
    // Lives only during an LZW picture: EncodeMemory frees it and clears this pointer on return.
    LzwWriter *lzw_writer;
};

void store16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t *p, uint32_t v) {
    store16(p, v & 0xFFFF);
    store16(p + 2, v >> 16);
}

int room_left(const TiffEncoderState *s) {
    return static_cast<int>(s->output_size - (s->output_position - s->output_start));
}

// Takes 64 bits so that the directory size, computed in int64_t, is compared without narrowing. It
// only tests and logs; moving the cursor is left to the caller.
bool check_room(TiffEncoderState *s, int64_t bytes) {
    if (bytes <= room_left(s)) return true;
    log_message(s->session, LogLevel::Error, "tiff: output buffer too small\n");
    return false;
}

int offset_of_cursor(const TiffEncoderState *s) { return static_cast<int>(s->output_position - s->output_start); }

// values: one number per element (a Rational takes two: numerator first).
bool add_entry(TiffEncoderState *s, int tag, int type, int count, const uint32_t *values) {
    // Bytes per element; types other than these three, such as Ascii, take one byte.
    const int size = type == TiffFieldType::Short ? 2 : type == TiffFieldType::Long ? 4 : type == TiffFieldType::Rational ? 8 : 1;
    const int bytes = size * count;
    uint8_t *e = s->entries[s->entry_count++];
    store16(e, tag);
    store16(e + 2, type);
    store32(e + 4, count);
    store32(e + 8, 0);
    uint8_t *dst = e + 8;
    // Up to 4 bytes sit in the entry itself, left-aligned, with the rest zero from the store
    // above. Longer values go to the cursor and the entry keeps their offset. Two Shorts (4 bytes)
    // stay inside; the three Shorts of tag 258 (6 bytes) go outside. On failure the entry is
    // already counted, so the caller must give up the picture.
    if (bytes > 4) {
        if (!check_room(s, bytes)) return false;
        store32(e + 8, offset_of_cursor(s));
        dst = s->output_position;
        s->output_position += bytes;
    }
    const int numbers = type == TiffFieldType::Rational ? 2 * count : count;
    for (int i = 0; i < numbers; i++) {
        if (type == TiffFieldType::Short) {
            store16(dst + 2 * i, values[i]);
        } else if (type == TiffFieldType::Long || type == TiffFieldType::Rational) {
            store32(dst + 4 * i, values[i]);
        } else {
            dst[i] = static_cast<uint8_t>(values[i]);
        }
    }
    return true;
}

bool add_entry1(TiffEncoderState *s, int tag, int type, uint32_t value) { return add_entry(s, tag, type, 1, &value); }

// Codes count bytes at the cursor; bytes written or -1.
int tiff_encoder_compress_strip(TiffEncoderState *s, const uint8_t *src, uint8_t *dst, int count, int compression) {
    const int room = room_left(s);
    switch (compression) {
    case TiffCompression::None:
        if (!check_room(s, count)) return -1;
        memcpy(dst, src, count);
        return count;
    case TiffCompression::PackBits: return rle_encode_row(dst, room, src, 1, count, 2, 255, -1, 0);
    // dst is not used here: the writer got its output place and room from lzw_writer_start, so the
    // caller must start it at the strip's first byte and advance the cursor by each result.
    case TiffCompression::Lzw: return lzw_writer_encode(s->lzw_writer, src, count);
    case TiffCompression::Deflate:
    case TiffCompression::DeflatePkzip: {
        // Holds the room on entry and the coded length on return. If the result does not fit,
        // compress gives an error instead of writing past the room.
        uLongf length = room;
        const int result = compress(dst, &length, src, count);
        if (result != Z_OK) {
            log_message(s->session, LogLevel::Error, "tiff: deflate failed (%d)\n", result);
            return -1;
        }
        return static_cast<int>(length);
    }
    default: return -1;
    }
}

// Owner of the per-picture allocations, so that each early return releases them. writer points to
// the state's lzw_writer field, not to the object, so that the field can be cleared too.
struct EncodeMemory {
    uint32_t *offsets = nullptr, *sizes = nullptr;
    uint8_t *band = nullptr;
    LzwWriter **writer = nullptr;
    ~EncodeMemory() {
        memory_free(offsets);
        memory_free(sizes);
        memory_free(band);
        if (writer) memory_free_and_clear(writer);
    }
};

// One band of vf rows from row y as YCbCr data units; samples past the last
// row or column repeat the last one.
void pack_band(const Picture &p, int width, int height, int hf, int vf, int y, uint8_t *dst) {
    // Rounded up, so an odd edge still gets a chroma sample: width 5 with hf 2 gives (5 - 1) / 2 +
    // 1 = 3. The third unit then asks for columns 4 and 5, and 5 is clamped to 4.
    const int chroma_width = (width - 1) / hf + 1;
    const int chroma_height = (height - 1) / vf + 1;
    const int cy = y / vf < chroma_height ? y / vf : chroma_height - 1;
    for (int x = 0; x < chroma_width; x++) {
        // A data unit is vf rows of hf luma samples, then one sample from each chroma plane. With
        // hf = vf = 2 that is four luma bytes and two chroma bytes.
        for (int k = 0; k < vf; k++) {
            const int row = y + k < height ? y + k : height - 1;
            const uint8_t *luma = p.planes[0] + ptrdiff_t{row} * p.line_sizes[0];
            for (int j = 0; j < hf; j++) {
                const int column = x * hf + j < width ? x * hf + j : width - 1;
                *dst++ = luma[column];
            }
        }
        *dst++ = p.planes[1][ptrdiff_t{cy} * p.line_sizes[1] + x];
        *dst++ = p.planes[2][ptrdiff_t{cy} * p.line_sizes[2] + x];
    }
}

int tiff_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<TiffEncoderState *>(session->private_state);
    s->session = session;
    s->picture = *picture;
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    s->output_start = out;
    // A negative size counts as no room, so the header's check_room already refuses the picture.
    s->output_size = out_size < 0 ? 0 : out_size;
    s->output_position = out;
    s->entry_count = 0;

    const int level = session->compression_level;
    // Level 1 and negative levels fall through to PackBits.
    s->compression = level == 0   ? TiffCompression::None
                     : level == 2 ? TiffCompression::Lzw
                     : level >= 3 ? TiffCompression::DeflatePkzip
                                  : TiffCompression::PackBits;
    s->width = session->width;
    s->height = session->height;
    s->subsampling[0] = s->subsampling[1] = 1;
    const int layout = session->pixel_layout;
    switch (layout) {
    case PixelLayout::MonoZeroWhite:
    case PixelLayout::MonoZeroBlack:
        s->bits_per_pixel = 1;
        // Zero is a marker, not a count: tags 258 and 277 are left out below, and TIFF's defaults
        // of one bit and one sample apply.
        s->samples_per_pixel = 0;
        // TIFF photometric codes: 0 means zero is white, 1 zero is black, 2 RGB, 3 palette and 6
        // YCbCr. The value 6 also switches on the band packing further down.
        s->photometric = layout == PixelLayout::MonoZeroWhite ? 0 : 1;
        break;
    case PixelLayout::Gray8:
    case PixelLayout::Palette8:
        s->bits_per_pixel = 8;
        s->samples_per_pixel = 1;
        s->photometric = layout == PixelLayout::Gray8 ? 1 : 3;
        break;
    case PixelLayout::Rgb24:
        s->bits_per_pixel = 24;
        s->samples_per_pixel = 3;
        s->photometric = 2;
        break;
    case PixelLayout::Planar420:
    case PixelLayout::Planar422:
    case PixelLayout::Planar444:
    case PixelLayout::Planar410:
    case PixelLayout::Planar411: {
        int sx = 0, sy = 0;
        pixel_layout_chroma_shift(layout, &sx, &sy);
        // Average bits per pixel: 8 for luma plus two 8-bit chroma samples shared by 1 << (sx +
        // sy) pixels. Shifts of 1 and 1 give 8 + 4 = 12, shifts of 2 and 2 give 8 + 1 = 9.
        s->bits_per_pixel = 8 + (16 >> (sx + sy));
        s->samples_per_pixel = 3;
        s->photometric = 6;
        s->subsampling[0] = static_cast<uint16_t>(1 << sx);
        s->subsampling[1] = static_cast<uint16_t>(1 << sy);
        break;
    }
    default:
        log_message(session, LogLevel::Error, "tiff: pixel layout %s cannot be written\n",
                    pixel_layout_get_name(layout));
        return -1;
    }
    if (s->width <= 0 || s->height <= 0) {
        log_message(session, LogLevel::Error, "tiff: picture size %dx%d\n", s->width, s->height);
        return -1;
    }
    const int hf = s->subsampling[0], vf = s->subsampling[1];
    const int width = s->width, height = s->height;
    if (s->compression == TiffCompression::Lzw || s->compression == TiffCompression::DeflatePkzip) {
        // LZW and deflate code the whole picture as a single strip; the deflate branch relies on
        // this by filling only index 0 of the strip tables.
        s->rows_per_strip = height;
    } else {
        // Aims at strips of about 8 KB before coding. RGB of width 640 has 1920 bytes a row, so
        // 8192 / 1921 = 4 rows. The added 1 avoids a division by zero for very narrow pictures,
        // and rows over 8 KB give 0, raised to 1 below.
        s->rows_per_strip = static_cast<int32_t>(8192u / (((unsigned(width) * s->bits_per_pixel) / 8) + 1));
        if (s->rows_per_strip == 0) s->rows_per_strip = 1;
    }
    // A strip must hold whole bands of vf rows: 11 rows with vf 4 become 12. The row loop steps by
    // vf and would otherwise miss strip starts. The result may exceed the height, which still
    // gives one strip.
    s->rows_per_strip = (s->rows_per_strip + vf - 1) / vf * vf;
    const int rows_per_strip = s->rows_per_strip;

    if (!check_room(s, 8)) return -1;
    store16(s->output_position, 0x4949);
    store16(s->output_position + 2, 42);
    // Placeholder for the directory offset, filled in at out + 4 once the strips and long values
    // are written.
    store32(s->output_position + 4, 0);
    s->output_position += 8;

    const int strips = (height - 1) / rows_per_strip + 1;
    EncodeMemory memory;
    memory.offsets = static_cast<uint32_t *>(memory_alloc_zeroed(sizeof(uint32_t) * strips));
    memory.sizes = static_cast<uint32_t *>(memory_alloc_zeroed(sizeof(uint32_t) * strips));
    if (!memory.offsets || !memory.sizes) {
        log_message(session, LogLevel::Error, "tiff: no memory for %d strips\n", strips);
        return -1;
    }
    // Bytes of one coded unit: a row, or for YCbCr a band of vf rows. Width 5 at 12 bits with 2x2
    // subsampling gives 2 * 2 * 12 * 3 = 144 bits, or 18 bytes: three data units of 6. One-bit
    // rows round up, so 10 pixels take 2 bytes.
    const int64_t unit_bytes = (int64_t{hf} * vf * s->bits_per_pixel * ((width - 1) / hf + 1) + 7) / 8;
    const int U = static_cast<int>(unit_bytes);
    const bool ycbcr = s->photometric == 6;
    if (ycbcr) {
        memory.band = static_cast<uint8_t *>(memory_alloc(U));
        if (!memory.band) {
            log_message(session, LogLevel::Error, "tiff: no memory for a band of %d bytes\n", U);
            return -1;
        }
    }
    // For YCbCr each call overwrites the same band buffer, so a result must be used before the
    // next call. Other layouts are read straight from the picture.
    const auto row_source = [&](int y) -> const uint8_t * {
        if (!ycbcr) return picture->planes[0] + ptrdiff_t{y} * picture->line_sizes[0];
        pack_band(*picture, width, height, hf, vf, y, memory.band);
        return memory.band;
    };

    if (s->compression == TiffCompression::DeflatePkzip) {
        const int bands = (height - 1) / vf + 1;
        // compress takes its input in one piece, so the bands are first gathered without line
        // padding. This buffer is outside EncodeMemory and is freed by hand before the result is
        // tested.
        const size_t filled = size_t(U) * bands;
        auto *buffer = static_cast<uint8_t *>(memory_alloc(filled));
        if (!buffer) {
            log_message(session, LogLevel::Error, "tiff: no memory for a strip of %zu bytes\n", filled);
            return -1;
        }
        for (int b = 0; b < bands; b++) memcpy(buffer + size_t(b) * U, row_source(b * vf), U);
        memory.offsets[0] = offset_of_cursor(s);
        const int n = tiff_encoder_compress_strip(s, buffer, s->output_position, static_cast<int>(filled),
                                                  s->compression);
        memory_free(buffer);
        if (n < 0) {
            log_message(session, LogLevel::Error, "tiff: a strip could not be coded\n");
            return -1;
        }
        s->output_position += n;
        memory.sizes[0] = n;
    } else {
        const bool lzw = s->compression == TiffCompression::Lzw;
        if (lzw) {
            // Registered before the allocation, so that every return from here on releases the
            // writer.
            memory.writer = &s->lzw_writer;
            s->lzw_writer = static_cast<LzwWriter *>(memory_alloc(lzw_writer_state_size()));
            if (!s->lzw_writer) {
                log_message(session, LogLevel::Error, "tiff: no memory for the LZW writer\n");
                return -1;
            }
        }
        for (int y = 0; y < height; y += vf) {
            const int strip = y / rows_per_strip;
            if (y % rows_per_strip == 0) {
                // Offset and writer start are both taken before the strip's first byte; the writer
                // then keeps its state across the rows until the flush.
                memory.offsets[strip] = offset_of_cursor(s);
                if (lzw) lzw_writer_start(s->lzw_writer, s->output_position, room_left(s), 12);
            }
            // PackBits runs stop at row ends, and readers take a YCbCr band's
            // rows one by one.
            const int pieces = s->compression == TiffCompression::PackBits && U % vf == 0 ? vf : 1;
            const uint8_t *src = row_source(y);
            int n = 0;
            for (int k = 0; k < pieces && n >= 0; k++) {
                n = tiff_encoder_compress_strip(s, src + k * (U / pieces), s->output_position, U / pieces,
                                                s->compression);
                if (n < 0) break;
                s->output_position += n;
                memory.sizes[strip] += n;
            }
            if (n >= 0) {
                const int last_row = y + vf - 1;
                // The flush puts out what the writer still holds, and those bytes belong to this
                // strip's size. The second condition covers a last strip that the picture does not
                // fill.
                if (lzw && (last_row % rows_per_strip == rows_per_strip - 1 || y + vf >= height)) {
                    n = lzw_writer_flush(s->lzw_writer);
                    if (n >= 0) {
                        s->output_position += n;
                        memory.sizes[strip] += n;
                    }
                }
            }
            if (n < 0) {
                log_message(session, LogLevel::Error, "tiff: a strip could not be coded (output room)\n");
                return -1;
            }
        }
    }

    const uint32_t eight[3] = {8, 8, 8};
    const uint32_t resolution[2] = {72, 1};
    // add_entry takes one number per element, so the text is widened. The 12 bytes are 11
    // characters and the terminating zero, which TIFF counts.
    uint32_t software[12];
    for (int i = 0; i < 12; i++) software[i] = static_cast<uint8_t>(SOFTWARE[i]);
    // TIFF wants entries in ascending tag order, so a new tag has to go at its sorted place. The
    // && chain stops at the first value that does not fit. A single strip's offset and size sit in
    // their entries; 120 strips need 480 bytes each outside.
    bool ok = add_entry1(s, 254, TiffFieldType::Long, 0) && add_entry1(s, 256, TiffFieldType::Long, width) &&
              add_entry1(s, 257, TiffFieldType::Long, height) &&
              (s->samples_per_pixel == 0 ||
               add_entry(s, 258, TiffFieldType::Short, s->samples_per_pixel, eight)) &&
              add_entry1(s, 259, TiffFieldType::Short, s->compression) &&
              add_entry1(s, 262, TiffFieldType::Short, s->photometric) &&
              add_entry(s, 273, TiffFieldType::Long, strips, memory.offsets) &&
              (s->samples_per_pixel == 0 || add_entry1(s, 277, TiffFieldType::Short, s->samples_per_pixel)) &&
              add_entry1(s, 278, TiffFieldType::Long, rows_per_strip) &&
              add_entry(s, 279, TiffFieldType::Long, strips, memory.sizes) &&
              add_entry(s, 282, TiffFieldType::Rational, 1, resolution) &&
              add_entry(s, 283, TiffFieldType::Rational, 1, resolution) &&
              add_entry1(s, 296, TiffFieldType::Short, 2) &&
              ((session->flags & CodecFlag::BitExact) || add_entry(s, 305, TiffFieldType::Ascii, 12, software));
    // TIFF stores all reds, then all greens, then all blues, as 16-bit values. Multiplying by 257
    // repeats the byte: 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF. Without a palette the map is
    // black.
    if (ok && layout == PixelLayout::Palette8) {
        uint32_t map[768];
        const auto *palette = reinterpret_cast<const uint32_t *>(picture->planes[1]);
        for (int i = 0; i < 256; i++) {
            const uint32_t c = palette ? palette[i] : 0;
            map[i] = ((c >> 16) & 0xFF) * 257;
            map[256 + i] = ((c >> 8) & 0xFF) * 257;
            map[512 + i] = (c & 0xFF) * 257;
        }
        ok = add_entry(s, 320, TiffFieldType::Short, 768, map);
    }
    if (ok && ycbcr) {
        // Written even for 1x1, because readers assume 2x2 when tag 530 is absent.
        const uint32_t factors[2] = {s->subsampling[0], s->subsampling[1]};
        const uint32_t reference[12] = {15, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1};
        ok = add_entry(s, 530, TiffFieldType::Short, 2, factors) &&
             add_entry(s, 532, TiffFieldType::Rational, 6, reference);
    }
    // Room for the count, the entries and the closing offset is checked at once, as the stores
    // below do not check: 14 entries need 2 + 168 + 4 = 174 bytes.
    if (!ok || !check_room(s, 2 + 12 * int64_t{s->entry_count} + 4)) return -1;
    store32(out + 4, offset_of_cursor(s));
    store16(s->output_position, s->entry_count);
    s->output_position += 2;
    for (int i = 0; i < s->entry_count; i++, s->output_position += 12)
        memcpy(s->output_position, s->entries[i], 12);
    // A next-directory offset of zero ends the chain: one picture per file.
    store32(s->output_position, 0);
    s->output_position += 4;
    return offset_of_cursor(s);
}

// Ends with -1. Each layout listed needs a case in the encoder's switch, which refuses the others.
constexpr int32_t ENCODER_LAYOUTS[] = {
    PixelLayout::Rgb24,      PixelLayout::Palette8,      PixelLayout::Gray8,
    PixelLayout::MonoZeroBlack, PixelLayout::MonoZeroWhite, PixelLayout::Planar420,
    PixelLayout::Planar422,  PixelLayout::Planar444,     PixelLayout::Planar410,
    PixelLayout::Planar411,  -1,
};

}  // namespace

// No init or close is needed, since each call sets the state up again and releases its own memory.
Codec tiff_encoder = {
    .name = "tiff",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Tiff,
    .private_size = sizeof(TiffEncoderState),
    .init = nullptr,
    .encode =
        [](CodecSession *session, uint8_t *out, int out_size, const void *in) {
            return tiff_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
        },
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = ENCODER_LAYOUTS,
};
