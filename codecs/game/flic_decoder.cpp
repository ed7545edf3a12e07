/*
 * Draws FLIC frames onto one held picture that carries over from frame to frame, so a delta chunk
 * stores just what changed. flic_init picks the pixel layout from the file header in the extra
 * data. flic_decode walks a frame's chunks and gives the drawing functions a ChunkReader that
 * bounds the input and a Canvas that bounds run writes. A run outside the picture comes back as
 * -1, a chunk that ends too soon shows in the reader's overrun flag, and either one fails the
 * frame. The palette stays in FlicState and is copied into the picture once a frame is complete.
 */
#include "codecs/game/flic_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// The picture must keep its content between frames, because delta chunks leave the pixels they
// skip as they were.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

constexpr int FILE_KIND_FLC = 0xAF12;
constexpr int FILE_KIND_SHORT = 0xAF13;  // our own code for the 12-byte header
constexpr int FRAME_HEADER_SIZE = 16;
constexpr int CHUNK_HEADER_SIZE = 6;

// A type's meaning can depend on the depth: WordDelta goes to decode_word_delta in palettised
// pictures but to decode_pixel_delta in 16-bit ones.
enum ChunkType {
    Colour256 = 4,
    WordDelta = 7,
    Colour64 = 11,
    ByteDelta = 12,
    Black = 13,
    ByteRun = 15,
    Copy = 16,
    Stamp = 18,
    PixelRun = 25,
    PixelCopy = 26,
    PixelDelta = 27,
};

struct FlicState {
    CodecSession *session;
    // A null planes[0] means that no frame has been drawn yet; flic_decode then starts from black.
    Picture picture;
    // Entries are packed as red << 16 | green << 8 | blue.
    uint32_t palette[256];
    // Set when a colour chunk really alters an entry and cleared once a finished frame has
    // reported it.
    int32_t palette_dirty;
    int32_t file_kind;
};

// Reads inside one chunk; running past its end marks the chunk damaged.
struct ChunkReader {
    const uint8_t *data;
    int64_t pos, end;
    // Sticky: after the first failed read all later reads return 0, so callers may read several
    // values and test the flag once.
    bool overrun = false;
    bool have(int64_t n) {
        if (pos + n > end) overrun = true;
        return !overrun;
    }
    int u8() { return have(1) ? data[pos++] : 0; }
    // Run counts are signed, so byte 0xFE reads as -2.
    int s8() { return int8_t(u8()); }
    int u16() {
        if (!have(2)) return 0;
        pos += 2;
        return load_le16(data + pos - 2);
    }
};

// Where a run may write: plane 0 and its limit in bytes.
struct Canvas {
    CodecSession *session;
    uint8_t *base;
    // limit is the line size times the height, so padding at the end of a line counts as writable.
    int64_t limit, line;
    // Must be asked before a run is written, with at as a byte offset from base. A run that ends
    // exactly at limit still fits.
    bool fits(int64_t at, int64_t bytes) {
        if (at >= 0 && at + bytes <= limit) return true;
        log_message(session, LogLevel::Info, "flic: a run ending at byte %lld passes the picture's %lld bytes\n",
                    static_cast<long long>(at + bytes), static_cast<long long>(limit));
        return false;
    }
};

// Stores the value in the machine's own byte order; memcpy avoids any alignment demand on the
// address.
void store_pixel(uint8_t *at, int value) {
    const uint16_t v = uint16_t(value);
    std::memcpy(at, &v, 2);
}

// Each packet skips some entries, then sets a run of them from three bytes apiece. The index
// carries on from packet to packet, so skips count from the end of the run before.
void decode_colour(FlicState *s, ChunkReader &r, int type) {
    // Six-bit components are scaled to eight bits: 63 << 2 gives 252. Short-header files store
    // their Colour256 chunks this way as well.
    int shift = type == Colour64 ? 2 : 0;
    if (type == Colour256 && s->file_kind == FILE_KIND_SHORT) shift = 2;
    const int packets = r.u16();
    int index = 0;
    for (int p = 0; p < packets && !r.overrun; p++) {
        index += r.u8();
        int count = r.u8();
        // A count byte cannot hold 256, so 0 stands for a whole palette.
        if (count == 0) count = 256;
        for (int i = 0; i < count && r.have(3); i++) {
            // Skips and runs can carry the index past the table; it goes back to 0 before the
            // write rather than leaving the array.
            if (index > 255) index = 0;
            const uint32_t red = uint8_t(r.u8() << shift), green = uint8_t(r.u8() << shift),
                           blue = uint8_t(r.u8() << shift);
            const uint32_t entry = red << 16 | green << 8 | blue;
            if (s->palette[index] != entry) s->palette_dirty = 1;
            s->palette[index++] = entry;
        }
    }
    // Without this reset flic_decode would refuse the whole frame because of a short palette
    // chunk.
    r.overrun = false;  // the palette takes what the chunk holds
}

// -1 when a run leaves the picture.
int decode_word_delta(FlicState *s, ChunkReader &r, Canvas &c) {
    // Counts lines that carry packets. Skips and last-byte words do not use it up, so the loop may
    // read more words than this.
    int lines = r.u16();
    int64_t row = 0;
    while (lines > 0 && !r.overrun) {
        const int word = r.u16();
        if (r.overrun) break;
        // The top two bits choose the meaning of the word; with both clear, the word itself is the
        // packet count.
        switch (word >> 14) {
        // The word is a negative line count: 0xFFFE is -2 and moves down two lines.
        case 3: row += int64_t(-int16_t(word)) * c.line; break;
        case 1: log_message(s->session, LogLevel::Error, "flic: word-delta opcode 0x%04x\n", word); break;
        case 2: {
            // Runs write bytes in pairs, so this word sets the row's last byte alone. The row
            // stays current, and its packet count is still to come.
            const int64_t at = row + s->session->width - 1;
            if (!c.fits(at, 1)) return -1;
            c.base[at] = uint8_t(word);
            break;
        }
        default: {
            int64_t at = row;
            for (int p = 0; p < word; p++) {
                at += r.u8();
                const int n = r.s8();
                if (r.overrun) break;
                if (n >= 0) {
                    // Zero here is no success: the overrun flag is set in that case and
                    // flic_decode fails the frame on it.
                    if (!c.fits(at, 2 * n) || !r.have(2 * n)) return r.overrun ? 0 : -1;
                    std::memcpy(c.base + at, r.data + r.pos, size_t(2 * n));
                    r.pos += 2 * n;
                    at += 2 * n;
                } else {
                    const int a = r.u8(), b = r.u8();
                    if (r.overrun) break;
                    if (!c.fits(at, -2 * n)) return -1;
                    // The pair is repeated -n times: n = -3 with bytes 1 and 2 writes 1 2 1 2 1 2.
                    for (int k = 0; k < -n; k++) {
                        c.base[at++] = uint8_t(a);
                        c.base[at++] = uint8_t(b);
                    }
                }
            }
            lines--;
            row += c.line;
        }
        }
    }
    return 0;
}

// The chunk names its first row and a row count, then gives packets for each row in turn. A row
// with zero packets is left as it was.
int decode_byte_delta(ChunkReader &r, Canvas &c) {
    int64_t row = int64_t(r.u16()) * c.line;
    const int lines = r.u16();
    for (int l = 0; l < lines && !r.overrun; l++, row += c.line) {
        const int packets = r.u8();
        int64_t at = row;
        for (int p = 0; p < packets && !r.overrun; p++) {
            at += r.u8();
            const int n = r.s8();
            if (r.overrun) break;
            // Positive counts copy literal bytes and negative ones repeat a byte, the reverse of
            // decode_byte_run.
            if (n > 0) {
                if (!c.fits(at, n)) return -1;
                if (!r.have(n)) break;
                std::memcpy(c.base + at, r.data + r.pos, size_t(n));
                r.pos += n;
                at += n;
            } else if (n < 0) {
                const int v = r.u8();
                if (r.overrun) break;
                if (!c.fits(at, -n)) return -1;
                std::memset(c.base + at, v, size_t(-n));
                at += -n;
            }
        }
    }
    return 0;
}

// Byte runs over rows of width x bytes_per_pixel bytes.
int decode_byte_run(FlicState *s, ChunkReader &r, Canvas &c, int bytes_per_pixel) {
    const int height = s->session->height;
    for (int y = 0; y < height && !r.overrun; y++) {
        r.u8();  // the row's packet count: the widths say when a row ends
        int64_t remaining = int64_t(s->session->width) * bytes_per_pixel;
        int64_t at = int64_t(y) * c.line;
        while (remaining > 0 && !r.overrun) {
            const int n = r.s8();
            if (r.overrun) break;
            // Here a positive count repeats one byte and a negative count copies literals: 5
            // writes one value five times, -5 takes five bytes from the chunk. Zero draws nothing
            // and the loop reads on.
            if (n > 0) {
                const int v = r.u8();
                if (r.overrun) break;
                if (!c.fits(at, n)) return -1;
                std::memset(c.base + at, v, size_t(n));
                at += n;
            } else if (n < 0) {
                if (!c.fits(at, -n)) return -1;
                if (!r.have(-n)) break;
                std::memcpy(c.base + at, r.data + r.pos, size_t(-n));
                r.pos += -n;
                at += -n;
            }
            const int64_t before = remaining;
            remaining -= n > 0 ? n : -n;
            if (remaining < 0)
                log_message(s->session, LogLevel::Error, "flic: byte run passes row %d's end by %lld bytes\n", y,
                            static_cast<long long>(before > 0 ? -remaining : before - remaining));
        }
    }
    return 0;
}

// Works like decode_byte_run, but counts whole pixels: remaining is in pixels while at advances
// two bytes for each.
int decode_pixel_run(FlicState *s, ChunkReader &r, Canvas &c) {
    const int height = s->session->height;
    for (int y = 0; y < height && !r.overrun; y++) {
        r.u8();
        int64_t remaining = s->session->width;
        int64_t at = int64_t(y) * c.line;
        while (remaining > 0 && !r.overrun) {
            const int n = r.s8();
            if (r.overrun) break;
            const int count = n > 0 ? n : -n;
            if (n > 0) {
                const int v = r.u16();
                if (r.overrun) break;
                if (!c.fits(at, 2 * int64_t(n))) return -1;
                for (int k = 0; k < n; k++, at += 2) store_pixel(c.base + at, v);
            } else if (n < 0) {
                if (!c.fits(at, 2 * int64_t(count))) return -1;
                // If the data ends inside the run, the pixels already read stay drawn and the
                // overrun flag fails the frame later.
                for (int k = 0; k < count && r.have(2); k++, at += 2) store_pixel(c.base + at, r.u16());
            }
            remaining -= count;
            if (remaining < 0 && count)
                log_message(s->session, LogLevel::Error, "flic: pixel run passes a row's end by %lld pixels\n",
                            static_cast<long long>(-remaining));
        }
    }
    return 0;
}

// The 16-bit form of the line deltas: skips and run lengths count pixels, so both are doubled to
// get byte offsets.
int decode_pixel_delta(ChunkReader &r, Canvas &c) {
    int lines = r.u16();
    int64_t row = 0;
    while (lines > 0 && !r.overrun) {
        const int w = int16_t(r.u16());
        if (r.overrun) break;
        // A negative word skips lines without using up the line count: -3 moves down three rows,
        // and the next word is read for the new row.
        if (w < 0) {
            row += int64_t(-w) * c.line;
            continue;
        }
        int64_t at = row;
        for (int p = 0; p < w && !r.overrun; p++) {
            at += 2 * r.u8();
            const int n = r.s8();
            if (r.overrun) break;
            // As in the other delta functions, counts from zero up take literals and negative ones
            // repeat a value, here one of two bytes.
            if (n >= 0) {
                if (!c.fits(at, 2 * int64_t(n))) return -1;
                for (int k = 0; k < n && r.have(2); k++, at += 2) store_pixel(c.base + at, r.u16());
            } else {
                const int v = r.u16();
                if (r.overrun) break;
                if (!c.fits(at, -2 * int64_t(n))) return -1;
                for (int k = 0; k < -n; k++, at += 2) store_pixel(c.base + at, v);
            }
        }
        lines--;
        row += c.line;
    }
    return 0;
}

void decode_copy(FlicState *s, ChunkReader &r, Canvas &c, uint32_t payload, int bytes_per_pixel) {
    const int64_t row_bytes = int64_t(s->session->width) * bytes_per_pixel;
    // An oversized copy is logged and ignored, and the frame's other chunks are still drawn.
    if (payload > uint64_t(row_bytes) * s->session->height) {
        log_message(s->session, LogLevel::Error, "flic: a copy chunk of %u bytes is larger than the picture\n",
                    payload);
        return;
    }
    // Rows are packed in the chunk but may be padded in the picture, hence one copy per row. Too
    // little data sets overrun, which fails the frame.
    for (int y = 0; y < s->session->height && r.have(row_bytes); y++) {
        std::memcpy(c.base + y * c.line, r.data + r.pos, size_t(row_bytes));
        r.pos += row_bytes;
    }
}

// Needs the container's file header as extra data. Its size tells the two kinds apart, so any
// other size is refused before a field is read.
int flic_init(CodecSession *session) {
    auto *s = static_cast<FlicState *>(session->private_state);
    s->session = session;
    const int size = session->extra_data ? session->extra_data_size : 0;
    if (size != 12 && size != 128) {
        log_message(session, LogLevel::Error, "flic: the file header is %d bytes, not 12 or 128\n", size);
        return -1;
    }
    s->file_kind = load_le16(session->extra_data + 4);
    int depth = 8;  // the short header names no depth; such files are palettised
    // Replaces the value just read from the header, so that decode_colour can recognise these
    // files and scale their colours.
    if (size == 12) {
        s->file_kind = FILE_KIND_SHORT;
    } else {
        depth = load_le16(session->extra_data + 12);
        // A header that leaves the depth at zero is taken as palettised.
        if (depth == 0) depth = 8;
        // FLC files that claim 16 bits are decoded as 15-bit, which selects Rgb555 instead of
        // Rgb565.
        if (s->file_kind == FILE_KIND_FLC && depth == 16) depth = 15;
    }
    switch (depth) {
    case 8: session->pixel_layout = PixelLayout::Palette8; break;
    case 15: session->pixel_layout = PixelLayout::Rgb555; break;
    case 16: session->pixel_layout = PixelLayout::Rgb565; break;
    case 24:
        session->pixel_layout = PixelLayout::Bgr24;
        log_message(session, LogLevel::Error, "flic: 24-bit pictures are not supported\n");
        return -1;
    default: log_message(session, LogLevel::Error, "flic: %d bits per pixel are not supported\n", depth); return -1;
    }
    // flic_decode tests this pointer to recognise the first frame.
    s->picture.planes[0] = nullptr;
    s->palette_dirty = 0;
    return 0;
}

int flic_close(CodecSession *session) {
    auto *s = static_cast<FlicState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

int flic_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<FlicState *>(session->private_state);
    const bool palettised = session->pixel_layout == PixelLayout::Palette8;
    if (session->pixel_layout == PixelLayout::Bgr24) {
        log_message(session, LogLevel::Error, "flic: 24-bit pictures are not supported\n");
        return -1;
    }
    if (!palettised && session->pixel_layout != PixelLayout::Rgb555 && session->pixel_layout != PixelLayout::Rgb565) {
        log_message(session, LogLevel::Error, "flic: no decoding for this pixel layout\n");
        return -1;
    }
    if (size < FRAME_HEADER_SIZE) {
        log_message(session, LogLevel::Error, "flic: a frame of %d bytes has no header\n", size);
        return -1;
    }
    // Must be read before the picture is acquired, since that fills in planes[0].
    const bool fresh = !s->picture.planes[0];
    if (held_picture_reacquire(session, &s->picture, HINTS, "flic") < 0) return -1;
    Canvas canvas{session, s->picture.planes[0], int64_t(s->picture.line_sizes[0]) * session->height,
                  s->picture.line_sizes[0]};
    // A first frame that draws only part of the picture shows black elsewhere.
    if (fresh) std::memset(canvas.base, 0, size_t(canvas.limit));

    // The frame's size field includes its 16-byte header, while remaining counts chunk bytes. The
    // loop stops when this or the chunk count reaches zero.
    uint32_t remaining = load_le32(data) - FRAME_HEADER_SIZE;
    int chunks = load_le16(data + 6);
    int64_t pos = FRAME_HEADER_SIZE;
    for (; remaining != 0 && chunks > 0; chunks--) {
        // The whole chunk header must lie in the packet before its size and type are read. This
        // also keeps the subtraction in the next size check from going below zero.
        if (pos + CHUNK_HEADER_SIZE > size) {
            log_message(session, LogLevel::Error, "flic: the frame ends before chunk header at byte %lld\n",
                        static_cast<long long>(pos));
            return -1;
        }
        const uint32_t chunk_size = load_le32(data + pos);
        const int type = load_le16(data + pos + 4);
        if (chunk_size < CHUNK_HEADER_SIZE || chunk_size > uint64_t(size) - pos) {
            log_message(session, LogLevel::Error, "flic: a chunk of %u bytes at byte %lld does not fit the frame\n",
                        chunk_size, static_cast<long long>(pos));
            return -1;
        }
        // The reader ends at the chunk's own end, not the packet's, so a damaged chunk cannot
        // consume the next one.
        ChunkReader r{data, pos + CHUNK_HEADER_SIZE, pos + chunk_size};
        const uint32_t payload = chunk_size - CHUNK_HEADER_SIZE;
        int result = 0;
        if (palettised) {
            switch (type) {
            case Colour256:
            case Colour64: decode_colour(s, r, type); break;
            case WordDelta: result = decode_word_delta(s, r, canvas); break;
            case ByteDelta: result = decode_byte_delta(r, canvas); break;
            case Black: std::memset(canvas.base, 0, size_t(canvas.limit)); break;
            case ByteRun: result = decode_byte_run(s, r, canvas, 1); break;
            case Copy: decode_copy(s, r, canvas, payload, 1); break;
            case Stamp: break;
            default: log_message(session, LogLevel::Error, "flic: unknown chunk type %d\n", type);
            }
        } else {
            switch (type) {
            case Colour256:
            case Colour64:
            case Stamp: break;
            case ByteDelta:
                log_message(session, LogLevel::Error, "flic: a byte-delta chunk in a 16-bit animation\n");
                break;
            case Black: std::memset(canvas.base, 0, size_t(canvas.limit)); break;
            case ByteRun: result = decode_byte_run(s, r, canvas, 2); break;
            case PixelRun: result = decode_pixel_run(s, r, canvas); break;
            case Copy:
            case PixelCopy: decode_copy(s, r, canvas, payload, 2); break;
            case WordDelta:
            case PixelDelta: result = decode_pixel_delta(r, canvas); break;
            default: log_message(session, LogLevel::Error, "flic: unknown chunk type %d\n", type);
            }
        }
        if (result < 0) return -1;
        // Checked once here for all chunk types; what the chunk drew before its data ran out stays
        // in the held picture.
        if (r.overrun) {
            log_message(session, LogLevel::Error, "flic: chunk type %d at byte %lld ends inside its data\n", type,
                        static_cast<long long>(pos));
            return -1;
        }
        // Chunks may carry padding past what their data needs.
        pos += chunk_size;
        remaining -= chunk_size;
    }
    // One byte left over is accepted silently; any other difference is logged, and the frame is
    // still output.
    if (pos != size && pos != size - 1)
        log_message(session, LogLevel::Error, "flic: the %d-byte frame was read up to byte %lld\n", size,
                    static_cast<long long>(pos));
    if (palettised) {
        std::memcpy(s->picture.planes[1], s->palette, sizeof s->palette);
        // Cleared only here, so a palette change from a frame that failed later on is still
        // reported with the next finished one.
        s->picture.palette_has_changed = s->palette_dirty;
        s->palette_dirty = 0;
    }
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

// The state size must be that of the type the functions above cast private_state to.
Codec flic_decoder = {"flic", MediaType::Video, CodecIdentifier::Flic, int32_t(sizeof(FlicState)), flic_init, nullptr,
                      flic_close, flic_decode, 0, nullptr, nullptr, nullptr, nullptr};
