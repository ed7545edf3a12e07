// TIFF decoder: the first image directory of one file per packet, its tags
// acted on in directory order, the strips decoded when their byte counts are
// met.
#include <zlib.h>

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/lzw.h"
#include "codecs/image/run_length.h"
#include "codecs/image/tiff.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Tag values gather here while the directory is walked, and decode_strips and the packet end act
// on them. The width, height and held picture carry over from one packet to the next, while
// little_endian, invert, strips_decoded and bits_given are set afresh at each packet start.
struct TiffDecoderState {
    CodecSession *session;
    Picture picture;
    int32_t width, height;
    int32_t bits_per_pixel;
    int32_t little_endian;
    int32_t compression;
    int32_t invert;
    int32_t rows_per_strip;
    int32_t strip_offsets_type, strip_sizes_type;
    const uint8_t *strip_offsets;  // null for a single strip
    const uint8_t *strip_sizes;
    uint32_t strip_offsets_count, strip_sizes_count;  // elements of the two arrays
    // Used in place of the arrays when the matching pointer is null, that is, when the entry had a
    // count of 1.
    int64_t strip_size, strip_offset;
    LzwReader *lzw_reader;
    // The held picture's geometry: what strips, the predictor and the colour
    // map may touch, whatever the tags said since.
    int32_t picture_width, picture_height, picture_bits, picture_layout;
    int32_t bits_count;       // values of the BitsPerSample entry
    bool strips_decoded;      // in this packet: RGBA bytes await conversion to words
    bool bits_given;          // in this packet
};

// Indexed by field type number, so Short (3) gives 2 bytes and Rational (5) gives 8.
constexpr int ELEMENT_SIZES[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Unknown types give 0, so a byte count computed from them is 0 and passes FileReader::holds.
// Reading such an array is still harmless to memory because element returns -1 without touching
// it.
int element_size(int type) { return type >= 0 && type < 13 ? ELEMENT_SIZES[type] : 0; }

// Reads numbers in the file's byte order. Only holds checks bounds; u16, u32 and element read
// wherever they are pointed, so a caller must have checked the range first.
struct FileReader {
    const uint8_t *start, *end;
    bool little_endian;
    // The bytes 2A 00 give 42 in a little-endian file, and 00 2A give 42 in a big-endian one. The
    // uint32_t result lets u32 shift a half up by 16 without reaching a sign bit.
    uint32_t u16(const uint8_t *p) const {
        return little_endian ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[1]} | uint32_t{p[0]} << 8;
    }
    uint32_t u32(const uint8_t *p) const {
        return little_endian ? u16(p) | u16(p + 2) << 16 : u16(p + 2) | u16(p) << 16;
    }
    // Element i of an array of Byte, Short or Long; -1 for other types.
    int64_t element(int type, const uint8_t *array, uint32_t i) const {
        switch (type) {
        case TiffFieldType::Byte: return array[i];
        // The index is widened before the multiplication, so the byte offset is not cut to 32 bits
        // where size_t is larger.
        case TiffFieldType::Short: return u16(array + 2 * size_t{i});
        case TiffFieldType::Long: return u32(array + 4 * size_t{i});
        default: return -1;
        }
    }
    bool holds(const uint8_t *p, uint64_t bytes) const {
        // Compares the length with what is left after p instead of adding it to p, so a huge count
        // cannot wrap round and pass.
        return p >= start && p <= end && bytes <= static_cast<uint64_t>(end - p);
    }
};

// One 12-byte directory entry, unpacked by the packet loop. For a single Byte, Short or Long,
// value is the number itself, a Long having gone through int32_t; a single value of another type
// gives -1, and an array gives 0 and is read through data.
struct Entry {
    int tag, type;
    uint32_t count;
    int64_t value;
    const uint8_t *data;  // the entry's values, in the file or in the entry itself
};

// A null first plane is the sole mark of "no picture", so every path that gives the picture up
// must clear it.
bool holds_picture(const TiffDecoderState *s) { return s->picture.planes[0] != nullptr; }

// Size, layout and a fresh picture for the current width, height and pixel
// size.
int prepare_picture(TiffDecoderState *s, int layout) {
    CodecSession *session = s->session;
    session->pixel_layout = layout;
    // The dimension check runs only when the size differs from the session's, which covers the
    // first picture because the state starts at 0 by 0.
    if (s->width != session->width || s->height != session->height) {
        if (image_check_dimensions(session, s->width, s->height) < 0) return -1;
        codec_session_set_dimensions(session, s->width, s->height);
    }
    if (holds_picture(s)) session->release_picture(session, &s->picture);
    // The geometry stays zero until a new picture is in hand, so a failure below leaves no rows
    // for later loops to walk.
    s->picture_width = s->picture_height = 0;
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "tiff: no picture memory for %dx%d\n", s->width, s->height);
        // The old picture was released above; clearing the plane keeps close from releasing it a
        // second time.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    // Strips, predictor and colour map use this copy, so a later width or height tag cannot make
    // them step outside the memory acquired here.
    s->picture_width = s->width;
    s->picture_height = s->height;
    s->picture_bits = s->bits_per_pixel;
    s->picture_layout = layout;
    if (layout == PixelLayout::Palette8) {
        // A grey ramp serves until a ColorMap replaces it: index 128 becomes 0x808080.
        auto *palette = reinterpret_cast<uint32_t *>(s->picture.planes[1]);
        for (uint32_t i = 0; i < 256; i++) palette[i] = i * 0x010101u;
    }
    return 0;
}

// Adds up the bits of all samples and picks the layout from the sum, so three values of 8 give 24
// and Rgb24. Acquiring the picture here means that a ColorMap or predictor entry coming later has
// one to work on.
int handle_bits_per_sample(TiffDecoderState *s, const FileReader &file, const Entry &e) {
    int64_t bits = 0;
    if (e.count == 1) {
        bits = e.value;
    } else if (e.type == TiffFieldType::Byte || e.type == TiffFieldType::Short || e.type == TiffFieldType::Long) {
        if (!file.holds(e.data, uint64_t{e.count} * element_size(e.type))) {
            log_message(s->session, LogLevel::Error, "tiff: BitsPerSample values past the file end\n");
            return -1;
        }
        // No layout matches a sum of 65536 or more, so adding stops there however many values
        // remain.
        for (uint32_t i = 0; i < e.count && bits < 1 << 16; i++) bits += file.element(e.type, e.data, i);
    } else {
        bits = -1;
    }
    int layout;
    // For 16, 1 and 32 bits the number of values matters too: two 8-bit samples also sum to 16,
    // but are refused rather than taken for 16-bit grey.
    if (bits == 8) {
        layout = PixelLayout::Palette8;
    } else if (bits == 24) {
        layout = PixelLayout::Rgb24;
    } else if (bits == 16 && e.count == 1) {
        layout = PixelLayout::Gray16Be;
    } else if (bits == 1 && e.count == 1) {
        layout = PixelLayout::MonoZeroBlack;
    } else if (bits == 32 && e.count == 4) {
        layout = PixelLayout::Argb32;  // R, G, B, A bytes until the packet ends
    } else {
        log_message(s->session, LogLevel::Error, "tiff: %lld bits per pixel (%u values) are not supported\n",
                    static_cast<long long>(bits), e.count);
        return -1;
    }
    // Must be set before prepare_picture, which copies it into picture_bits.
    s->bits_per_pixel = static_cast<int32_t>(bits);
    s->bits_count = static_cast<int32_t>(e.count);
    // Keeps decode_strips from falling back to one bit per pixel.
    s->bits_given = true;
    return prepare_picture(s, layout);
}

// Rounds up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2 bytes. The product is formed
// in 64 bits, so a wide picture does not overflow it.
int row_bytes(int width, int bits) { return static_cast<int>((int64_t{width} * bits + 7) / 8); }

// Exchanges the two bytes of each sample in place. Only the first bytes of every line are touched,
// not the padding up to line_size.
void swap_rows16(uint8_t *row, int line_size, int rows, int bytes) {
    for (int y = 0; y < rows; y++, row += line_size)
        for (int i = 0; i + 1 < bytes; i += 2) {
            const uint8_t t = row[i];
            row[i] = row[i + 1];
            row[i + 1] = t;
        }
}

// Decodes one strip into rows picture rows from dst; the rows that came out
// whole, after logging what went wrong with the rest.
int decode_strip(TiffDecoderState *s, uint8_t *dst, int rows, int R, const uint8_t *data, int64_t size) {
    CodecSession *session = s->session;
    const int line_size = s->picture.line_sizes[0];
    switch (s->compression) {
    case TiffCompression::Deflate:
    case TiffCompression::DeflatePkzip: {
        // Inflated rows lie end to end, while picture rows are line_size apart, so the strip is
        // unpacked into a buffer first and copied row by row.
        const size_t wanted = size_t(rows) * size_t(R);
        auto *buffer = static_cast<uint8_t *>(memory_alloc_zeroed(wanted ? wanted : 1));
        if (!buffer) {
            log_message(session, LogLevel::Error, "tiff: no memory for a deflate strip of %zu bytes\n", wanted);
            return 0;
        }
        // Goes in as the buffer's capacity and comes back as the number of bytes written.
        uLongf length = wanted;
        const int result = uncompress(buffer, &length, data, static_cast<uLong>(size));
        int done = 0;
        // Any result other than Z_OK gives up the whole strip, including bytes already inflated,
        // and done stays 0.
        if (result != Z_OK) {
            log_message(session, LogLevel::Error, "tiff: deflate strip failed (%d): %lu of %zu bytes\n", result,
                        static_cast<unsigned long>(length), wanted);
        } else {
            // Counts whole rows only: 1000 bytes at 300 per row give 3. The test of R avoids a
            // division by zero.
            done = R ? static_cast<int>(length / R) : rows;
            if (done < rows)
                log_message(session, LogLevel::Error, "tiff: deflate strip holds %lu of %zu bytes\n",
                            static_cast<unsigned long>(length), wanted);
            for (int y = 0; y < done; y++) memcpy(dst + ptrdiff_t{y} * line_size, buffer + size_t(y) * R, R);
        }
        memory_free(buffer);
        return done;
    }
    case TiffCompression::Lzw:
        // The strip is one code stream, started once and then drained a row at a time. The cast to
        // int keeps the value because the caller limits size to what the packet holds, and a
        // packet's size is an int.
        if (lzw_reader_start(s->lzw_reader, 8, data, static_cast<int>(size), LzwTiff) < 0) {
            log_message(session, LogLevel::Error, "tiff: LZW strip cannot start\n");
            return 0;
        }
        for (int y = 0; y < rows; y++) {
            const int got = lzw_reader_fill(s->lzw_reader, dst + ptrdiff_t{y} * line_size, R);
            if (got < R) {
                log_message(session, LogLevel::Error, "tiff: LZW row gave %d of %d bytes\n", got, R);
                return y;
            }
        }
        return rows;
    case TiffCompression::None:
        for (int y = 0; y < rows; y++) {
            // Checked before each copy: with 1000 bytes and 300 per row, row 3 would need 1200, so
            // 3 rows are returned.
            if (int64_t{y + 1} * R > size) {
                log_message(session, LogLevel::Error, "tiff: strip of %lld bytes ends inside row %d\n",
                            static_cast<long long>(size), y);
                return y;
            }
            memcpy(dst + ptrdiff_t{y} * line_size, data + size_t(y) * R, R);
        }
        return rows;
    case TiffCompression::PackBits: {
        RleReader reader;
        rle_reader_init(&reader, RleScheme::PackBits, 1, data, static_cast<int>(size));
        for (int y = 0; y < rows; y++) {
            const int got = rle_read(&reader, dst + ptrdiff_t{y} * line_size, R, 1);
            // A run left pending after a full row means that the packed data crosses the row end,
            // which is treated as damage because PackBits rows are packed separately.
            if (got < R || reader.pending > 0) {
                log_message(session, LogLevel::Error, "tiff: PackBits row %d %s\n", y,
                            got < R ? "ends early" : "runs past the row end");
                return y;
            }
        }
        return rows;
    }
    default: return rows;  // no Compression tag seen yet: the rows stay as they are
    }
}

// Runs when the StripByteCounts entry (279) is handled, so size, compression, offsets and rows per
// strip must come from entries before it. Damaged or missing strips are logged and still return 0,
// so the rows decoded so far are handed out; -1 means there is no picture to decode into.
int decode_strips(TiffDecoderState *s, const FileReader &file) {
    CodecSession *session = s->session;
    // Without BitsPerSample a file holds bilevel pixels, one bit each.
    if (!s->bits_given) {
        s->bits_given = true;
        s->bits_per_pixel = 1;
        s->bits_count = 1;
        if (prepare_picture(s, PixelLayout::MonoZeroBlack) < 0) return -1;
    }
    if (!holds_picture(s)) {
        log_message(session, LogLevel::Error, "tiff: strips or predictor before BitsPerSample\n");
        return -1;
    }
    // Width or height given after BitsPerSample: the picture follows them.
    if (s->width != s->picture_width || s->height != s->picture_height || s->bits_per_pixel != s->picture_bits) {
        if (prepare_picture(s, s->picture_layout) < 0) return -1;
    }
    const int height = s->picture_height;
    if (height <= 0) return 0;
    const int R = row_bytes(s->picture_width, s->picture_bits);
    const int line_size = s->picture.line_sizes[0];
    // RowsPerStrip's default is every row in one strip.
    const int rows_per_strip = s->rows_per_strip > 0 && s->rows_per_strip < height ? s->rows_per_strip : height;
    // Gray16Be wants the high byte first, so samples from little-endian files are swapped after
    // decoding.
    const bool swap16 = s->picture_layout == PixelLayout::Gray16Be && s->little_endian;
    // With both arrays the shorter one sets the limit: 10 offsets and 8 sizes give 8 strips. One
    // array without the other gives none, and two single values give one strip.
    const uint32_t strips = s->strip_offsets && s->strip_sizes
                                ? (s->strip_offsets_count < s->strip_sizes_count ? s->strip_offsets_count
                                                                                 : s->strip_sizes_count)
                            : (s->strip_offsets || s->strip_sizes) ? 0
                                                                    : 1;
    const int64_t file_size = file.end - file.start;
    uint32_t strip = 0;
    for (int y = 0; y < height; y += rows_per_strip, strip++) {
        if (strip >= strips) {
            log_message(session, LogLevel::Error, "tiff: %u strips end at row %d of %d\n", strips, y, height);
            break;
        }
        const int64_t size = s->strip_sizes ? file.element(s->strip_sizes_type, s->strip_sizes, strip) : s->strip_size;
        const int64_t offset =
            s->strip_offsets ? file.element(s->strip_offsets_type, s->strip_offsets, strip) : s->strip_offset;
        // The last strip may be shorter: 100 rows at 32 per strip leave 4 for the strip starting
        // at row 96.
        const int rows = height - y < rows_per_strip ? height - y : rows_per_strip;
        // Catches the -1 that element returns for a type it cannot read. An offset equal to the
        // file size passes and yields an empty strip.
        if (size < 0 || offset < 0 || offset > file_size) {
            log_message(session, LogLevel::Error, "tiff: strip %u of %lld bytes at %lld outside the %lld-byte file\n",
                        strip, static_cast<long long>(size), static_cast<long long>(offset),
                        static_cast<long long>(file_size));
            break;
        }
        // A strip cut short by the file end gives what it holds.
        const int64_t available = size < file_size - offset ? size : file_size - offset;
        uint8_t *dst = s->picture.planes[0] + ptrdiff_t{y} * line_size;
        const int done = decode_strip(s, dst, rows, R, file.start + offset, available);
        if (swap16) swap_rows16(dst, line_size, done, R);
        s->strips_decoded = true;
        // A strip that falls short ends the picture; later strips are not tried.
        if (done < rows) break;
    }
    return 0;
}

// Horizontal differencing undone; 16-bit samples as numbers, the rest byte by
// byte.
void undo_predictor(TiffDecoderState *s) {
    const int bits = s->picture_bits;
    // Pixels smaller than a byte are left as they are.
    if (bits < 8) return;
    // The distance to the same sample of the pixel to the left, 3 bytes for Rgb24, so red is added
    // to red. Four-sample pixels are still in R, G, B, A byte order here, because their conversion
    // waits for the packet end.
    const int B = bits / 8;
    const int R = row_bytes(s->picture_width, bits);
    for (int y = 0; y < s->picture_height; y++) {
        uint8_t *row = s->picture.planes[0] + ptrdiff_t{y} * s->picture.line_sizes[0];
        if (s->picture_layout == PixelLayout::Gray16Be) {
            for (int j = 2; j + 1 < R; j += 2) {
                // Rows are already high byte first, so the carry passes between the bytes: a left
                // sample of 0x01F0 and a difference of 0x0020 give 0x0210. Going left to right,
                // the left sample is already restored. Sums wrap at 65536.
                const unsigned v = (row[j] << 8 | row[j + 1]) + (row[j - 2] << 8 | row[j - 1]);
                row[j] = static_cast<uint8_t>(v >> 8);
                row[j + 1] = static_cast<uint8_t>(v);
            }
        } else {
            // Wraps at 256: 250 on the left and a difference of 10 give 4.
            for (int j = B; j < R; j++) row[j] = static_cast<uint8_t>(row[j] + row[j - B]);
        }
    }
}

int handle_color_map(TiffDecoderState *s, const FileReader &file, const Entry &e) {
    CodecSession *session = s->session;
    if (session->pixel_layout != PixelLayout::Palette8 || !holds_picture(s) ||
        s->picture_layout != PixelLayout::Palette8) {
        log_message(session, LogLevel::Error, "tiff: ColorMap on a picture without a palette\n");
        return -1;
    }
    // The values are stored as all reds, then all greens, then all blues, so 768 values make 256
    // colours.
    const uint32_t n = e.count / 3;
    if (n == 0) return 0;
    // The palette plane is filled as 256 words, so a larger map would write past them.
    if (n > 256) {
        log_message(session, LogLevel::Error, "tiff: ColorMap of %u entries (at most 256)\n", n);
        return -1;
    }
    const int size = element_size(e.type);
    if (!file.holds(e.data, uint64_t{n} * 3 * size)) {
        log_message(session, LogLevel::Error, "tiff: ColorMap values past the file end\n");
        return -1;
    }
    // Keeps the top byte of each value: a Short is shifted by 8, turning 0xFFFF into 0xFF, and a
    // Byte by 0. An unknown type has size 0 and a negative shift, which the loop replaces by 0xFF
    // instead of shifting.
    const int shift = size * 8 - 8;
    auto *palette = reinterpret_cast<uint32_t *>(s->picture.planes[1]);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t rgb = 0;
        for (uint32_t c = 0; c < 3; c++) {
            // With 256 colours, the green of colour 5 is value 1 * 256 + 5 = 261.
            const int64_t v = file.element(e.type, e.data, c * n + i);
            const uint32_t component = v < 0 || shift < 0 ? 0xFF : static_cast<uint32_t>(v >> shift) & 0xFF;
            rgb = rgb << 8 | component;
        }
        palette[i] = rgb;
    }
    return 0;
}

// Applies one entry at once, so the outcome depends on directory order: the strips are decoded at
// 279, and the predictor (317) then works on finished rows. A negative result abandons the packet.
int handle_entry(TiffDecoderState *s, const FileReader &file, const Entry &e) {
    CodecSession *session = s->session;
    switch (e.tag) {
    // Only noted here; the picture takes the size when BitsPerSample is handled or when the strips
    // are decoded.
    case 256: s->width = static_cast<int32_t>(e.value); return 0;
    case 257: s->height = static_cast<int32_t>(e.value); return 0;
    case 258: return handle_bits_per_sample(s, file, e);
    case 259:
        s->compression = static_cast<int32_t>(e.value);
        switch (e.value) {
        case TiffCompression::None:
        case TiffCompression::Lzw:
        case TiffCompression::Deflate:
        case TiffCompression::PackBits:
        case TiffCompression::DeflatePkzip: return 0;
        case TiffCompression::CcittRle:
            log_message(session, LogLevel::Error, "tiff: CCITT RLE compression is not supported\n");
            return -1;
        case TiffCompression::CcittGroup3:
            log_message(session, LogLevel::Error, "tiff: CCITT Group 3 compression is not supported\n");
            return -1;
        case TiffCompression::CcittGroup4:
            log_message(session, LogLevel::Error, "tiff: CCITT Group 4 compression is not supported\n");
            return -1;
        case TiffCompression::OldJpeg:
        case TiffCompression::Jpeg:
            log_message(session, LogLevel::Error, "tiff: JPEG compression is not supported\n");
            return -1;
        default:
            log_message(session, LogLevel::Error, "tiff: unknown compression %lld\n", static_cast<long long>(e.value));
            return -1;
        }
    case 262:
        switch (e.value) {
        // Zero means white, so the bits are flipped once the whole directory has been handled.
        // Values 2 and 3 leave the flag alone.
        case 0: s->invert = 1; return 0;
        case 1: s->invert = 0; return 0;
        case 2:
        case 3: return 0;
        default:
            log_message(session, LogLevel::Error, "tiff: PhotometricInterpretation %lld is not supported\n",
                        static_cast<long long>(e.value));
            return -1;
        }
    case 273:
        s->strip_offsets_type = e.type;
        if (e.count == 1) {
            s->strip_offsets = nullptr;
            // Read again as unsigned, because e.value turns a Long of 2^31 or more negative.
            s->strip_offset = e.type == TiffFieldType::Long ? file.u32(e.data) : e.value;
            // One strip covers the picture, unless a later RowsPerStrip entry says otherwise.
            s->rows_per_strip = s->height;
            return 0;
        }
        // Checked once for the whole array, since decode_strips reads its elements without a
        // bounds check.
        if (!file.holds(e.data, uint64_t{e.count} * element_size(e.type))) {
            log_message(session, LogLevel::Error, "tiff: strip array past the file end\n");
            return -1;
        }
        s->strip_offsets = e.data;
        s->strip_offsets_count = e.count;
        return 0;
    case 278:
    {
        // Long values past the int range (the default 2^32 - 1 among them)
        // mean one strip.
        const int64_t rows = e.count == 1 && e.type == TiffFieldType::Long ? int64_t{file.u32(e.data)} : e.value;
        if (rows <= 0) {
            log_message(session, LogLevel::Error, "tiff: RowsPerStrip %lld\n", static_cast<long long>(rows));
            return -1;
        }
        s->rows_per_strip = rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows);
        return 0;
    }
    case 279:
        s->strip_sizes_type = e.type;
        if (e.count == 1) {
            s->strip_sizes = nullptr;
            s->strip_size = e.type == TiffFieldType::Long ? file.u32(e.data) : e.value;
        } else {
            if (!file.holds(e.data, uint64_t{e.count} * element_size(e.type))) {
                log_message(session, LogLevel::Error, "tiff: strip array past the file end\n");
                return -1;
            }
            s->strip_sizes = e.data;
            s->strip_sizes_count = e.count;
        }
        return decode_strips(s, file);
    case 284:
        if (e.value == 2) {
            log_message(session, LogLevel::Error, "tiff: separate colour planes are not supported\n");
            return -1;
        }
        return 0;
    case 317:
        if (!holds_picture(s)) {
            log_message(session, LogLevel::Error, "tiff: strips or predictor before BitsPerSample\n");
            return -1;
        }
        if (e.value == 2) undo_predictor(s);
        return 0;
    case 320: return handle_color_map(s, file, e);
    // Tags that the decoder does not use are skipped without a message.
    default: return 0;
    }
}

int tiff_decoder_init(CodecSession *session) {
    auto *s = static_cast<TiffDecoderState *>(session->private_state);
    s->session = session;
    s->width = s->height = 0;
    picture_set_defaults(&s->picture);
    session->coded_picture = &s->picture;
    // No picture is held yet; prepare_picture and close test this before releasing anything.
    s->picture.planes[0] = nullptr;
    // Opened once per session and started anew for each LZW strip.
    return lzw_reader_open(&s->lzw_reader) < 0 ? -1 : 0;
}

// Releases the last picture, which the decoder goes on holding after it has handed it out.
int tiff_decoder_close(CodecSession *session) {
    auto *s = static_cast<TiffDecoderState *>(session->private_state);
    lzw_reader_close(&s->lzw_reader);
    if (holds_picture(s)) session->release_picture(session, &s->picture);
    s->picture.planes[0] = nullptr;
    return 0;
}

// RGBA strips arrive as bytes; the picture hands out native words.
void bytes_to_words(TiffDecoderState *s) {
    for (int y = 0; y < s->picture_height; y++) {
        uint8_t *row = s->picture.planes[0] + ptrdiff_t{y} * s->picture.line_sizes[0];
        for (int x = 0; x < s->picture_width; x++) {
            const uint8_t *p = row + 4 * x;
            // All four bytes are read before the word is stored over them. R, G, B, A bytes 10 20
            // 30 FF become 0xFF102030.
            const uint32_t word = uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
            memcpy(row + 4 * x, &word, 4);
        }
    }
}

int tiff_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<TiffDecoderState *>(session->private_state);
    if (size < 8 || !data) {
        log_message(session, LogLevel::Error, "tiff: %d bytes are too few for a file header\n", size);
        return -1;
    }
    // Both marks repeat one byte ("II" or "MM"), so they read the same whichever way the two bytes
    // are combined.
    const unsigned order = data[0] | data[1] << 8;
    if (order != 0x4949 && order != 0x4D4D) {
        log_message(session, LogLevel::Error, "tiff: byte order mark 0x%04x\n", order);
        return -1;
    }
    s->little_endian = order == 0x4949;
    s->invert = 0;
    const FileReader file{data, data + size, order == 0x4949};
    if (file.u16(data + 2) != 42) {
        log_message(session, LogLevel::Error, "tiff: magic %u is not 42\n", file.u16(data + 2));
        return -1;
    }
    const uint32_t directory = file.u32(data + 4);
    // The 14 bytes are the 2-byte entry count and one 12-byte entry. The 64-bit sum keeps an
    // offset near 2^32 from wrapping to a small number.
    if (uint64_t{directory} + 14 > static_cast<uint64_t>(size)) {
        log_message(session, LogLevel::Error, "tiff: directory at %u in a %d-byte file\n", directory, size);
        return -1;
    }
    const uint8_t *p = data + directory;
    const uint32_t entries = file.u16(p);
    p += 2;
    // A directory at 8 with 10 entries needs 8 + 2 + 120 = 130 bytes. After this check the loop
    // can read each entry without testing again.
    if (uint64_t{directory} + 2 + 12 * uint64_t{entries} > static_cast<uint64_t>(size)) {
        log_message(session, LogLevel::Error, "tiff: %u directory entries run past the file end\n", entries);
        return -1;
    }
    s->strips_decoded = false;
    s->bits_given = false;
    for (uint32_t i = 0; i < entries; i++, p += 12) {
        Entry e{};
        e.tag = static_cast<int>(file.u16(p));
        e.type = static_cast<int>(file.u16(p + 2));
        e.count = file.u32(p + 4);
        // Holds either the value itself or the file offset of the values, depending on how many
        // bytes they take.
        const uint32_t field = file.u32(p + 8);
        e.data = nullptr;
        if (e.count == 1 && e.type == TiffFieldType::Short) {
            // A Short fills the first two bytes of the field, so it is read from there; in a
            // big-endian file those are the upper half of the 32-bit number.
            e.value = file.u16(p + 8);
            e.data = p + 8;
        } else if (e.count == 1 && e.type == TiffFieldType::Long) {
            e.value = static_cast<int32_t>(field);
            e.data = p + 8;
        } else if (e.count == 1 && e.type == TiffFieldType::Byte) {
            e.value = p[8];
            e.data = p + 8;
        } else if (e.count != 1 && uint64_t{e.count} * element_size(e.type) <= 4) {
            e.value = 0;
            e.data = p + 8;
        } else {
            e.value = e.count == 1 ? -1 : 0;
            // Only the start is checked here; handlers that read arrays check the length with
            // holds.
            if (field > uint32_t(size)) {
                log_message(session, LogLevel::Error, "tiff: tag %d data at %u outside the %d-byte file\n", e.tag,
                            field, size);
                return -1;
            }
            e.data = data + field;
        }
        if (handle_entry(s, file, e) < 0) return -1;
    }
    if (holds_picture(s)) {
        // Left until every entry is done, because the predictor needs the samples as stored. Whole
        // lines are flipped, padding included.
        if (s->invert) {
            for (int y = 0; y < s->picture_height; y++) {
                uint8_t *row = s->picture.planes[0] + ptrdiff_t{y} * s->picture.line_sizes[0];
                for (int i = 0; i < s->picture.line_sizes[0]; i++) row[i] = static_cast<uint8_t>(~row[i]);
            }
        }
        // A picture kept from an earlier packet may already hold words, and converting it again
        // would mix up its channels, so this packet must have decoded strips.
        if (s->picture_layout == PixelLayout::Argb32 && s->strips_decoded) bytes_to_words(s);
    }
    *out = s->picture;
    *got = 32;
    // The packet counts as fully consumed even if strips were cut short. The picture handed out
    // stays the decoder's, until prepare_picture or close releases it.
    return size;
}

}  // namespace

// The lambda captures nothing, so it converts to a plain function pointer; it casts the untyped
// output to the Picture that the decoder fills.
Codec tiff_decoder = {
    .name = "tiff",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Tiff,
    .private_size = sizeof(TiffDecoderState),
    .init = tiff_decoder_init,
    .encode = nullptr,
    .close = tiff_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return tiff_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
