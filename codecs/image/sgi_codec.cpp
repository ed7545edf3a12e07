// SGI files keep each channel as its own image, rows from the bottom up;
// run-length coded files add a table of where each channel row starts.
#include "codecs/image/sgi_codec.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/run_length.h"
#include "codecs/image/still_image.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int HEADER_SIZE = 512;
constexpr int SGI_MAGIC = 474;
constexpr int64_t MAX_UNFILLED_SAMPLES = 65536;

// The decoder refills the sizes from each header. row_pitch is known only once a picture has been
// acquired, and decode_rle_channel relies on it.
struct SgiState {
    Picture picture;
    int32_t width, height, depth, row_pitch;
};

int sgi_init(CodecSession *session) {
    still_image_init(session, &static_cast<SgiState *>(session->private_state)->picture);
    return 0;
}

// Only the decoder has a close routine: the encoder never acquires a picture, so it has none to
// give back.
int sgi_close(CodecSession *session) {
    still_image_release(session, &static_cast<SgiState *>(session->private_state)->picture);
    return 0;
}

// One channel's rows of a run-length coded file, from the start and length
// tables at table (already checked to lie inside the packet).
int decode_rle_channel(CodecSession *session, SgiState *s, const uint8_t *data, int size, const uint8_t *table,
                       int k, int sample_bytes) {
    const int rows = s->height;
    // The table holds one 4-byte start per row, channel after channel: with 100 rows, channel 1
    // begins at byte 400. The length table behind the starts is not read, since each row is closed
    // by its own end count.
    const uint8_t *starts = table + size_t(k) * rows * 4;
    for (int r = 0; r < rows; r++) {
        const uint32_t offset = load_be32(starts + size_t(r) * 4);
        // Once the offset is below size it also fits an int, so the reader below gets at least one
        // byte.
        if (offset >= uint32_t(size)) {
            log_message(session, LogLevel::Error, "sgi: row %d of channel %d starts at %u, beyond the %d-byte file\n",
                        r, k, offset, size);
            return -1;
        }
        uint8_t *row = s->picture.planes[0] + ptrdiff_t(s->height - 1 - r) * s->row_pitch;
        // Rows are coded separately, so each gets a fresh reader and no run carries over from the
        // row before.
        RleReader reader;
        rle_reader_init(&reader, RleScheme::Sgi, sample_bytes, data + offset, size - int(offset));
        // Writing starts at the channel's own sample and steps by whole pixels: channel 1 of an
        // RGB row fills bytes 1, 4, 7 and so on. The samples must be read before the end count is
        // tested, and a row that is too short or too long fails the picture.
        if (rle_read(&reader, row + k * sample_bytes, s->width, s->depth * sample_bytes) != s->width ||
            !rle_reader_end_row(&reader)) {
            log_message(session, LogLevel::Error, "sgi: row %d of channel %d does not code %d samples\n", r, k,
                        s->width);
            return -1;
        }
    }
    return 0;
}

// Checks the header and the amount of data before a picture is acquired, then fills the picture
// and hands it out. A row that fails to decode drops the whole picture; success reports the full
// packet as used.
int sgi_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<SgiState *>(session->private_state);
    if (size < HEADER_SIZE) {
        log_message(session, LogLevel::Error, "sgi: %d bytes are too few for a header\n", size);
        return -1;
    }
    if (load_be16(data) != SGI_MAGIC) {
        log_message(session, LogLevel::Error, "sgi: no SGI magic number (%u)\n", load_be16(data));
        return -1;
    }
    const int rle = data[2];
    const int bytes_per_channel = data[3];
    const int dimension = load_be16(data + 4);
    s->width = load_be16(data + 6);
    s->height = load_be16(data + 8);
    s->depth = load_be16(data + 10);
    // A one-dimensional image is one row.
    if (dimension == 1) s->height = 1;
    if (dimension < 1 || dimension > 3) {
        log_message(session, LogLevel::Error, "sgi: dimension %d\n", dimension);
        return -1;
    }
    // Below three dimensions the channel count in the header is overruled by 1.
    if (dimension < 3) s->depth = 1;
    // 16-bit samples have a layout only for grey pictures.
    if (bytes_per_channel != 1 && !(bytes_per_channel == 2 && s->depth == 1)) {
        log_message(session, LogLevel::Error, "sgi: %d bytes per channel of %d channels cannot be decoded\n",
                    bytes_per_channel, s->depth);
        return -1;
    }
    // The layout has to be set before still_image_acquire, which gets a picture for the session's
    // layout.
    switch (s->depth) {
    case 1: session->pixel_layout = bytes_per_channel == 2 ? PixelLayout::Gray16Be : PixelLayout::Gray8; break;
    case 3: session->pixel_layout = PixelLayout::Rgb24; break;
    case 4: session->pixel_layout = PixelLayout::Rgba32Bytes; break;
    default: log_message(session, LogLevel::Error, "sgi: %d channels\n", s->depth); return -1;
    }
    // 64 bits are needed: 65535 x 65535 x 4 is about 17 billion samples.
    const int64_t samples = int64_t(s->width) * s->height * s->depth;
    if (rle) {
        // Two tables of 4 bytes per row and channel: 100 rows of 3 channels take 2400 bytes.
        // decode_rle_channel reads its starts without a further check.
        if (int64_t(size) - HEADER_SIZE < 8 * int64_t(s->height) * s->depth) {
            log_message(session, LogLevel::Error, "sgi: the row tables do not fit in the %d-byte file\n", size);
            return -1;
        }
    } else if (int64_t(size) - HEADER_SIZE < samples * bytes_per_channel) {
        log_message(session, LogLevel::Error, "sgi: %d bytes hold fewer than the %lld samples of %dx%dx%d\n", size,
                    (long long)samples, s->width, s->height, s->depth);
        return -1;
    }
    // A coded byte gives at most 127 samples; rows may share coded bytes,
    // but a header promising far more than the file can fill buys no
    // picture of that size.
    if (rle && samples > 128 * int64_t(size) + MAX_UNFILLED_SAMPLES) {
        log_message(session, LogLevel::Error, "sgi: %d bytes cannot fill %dx%dx%d samples\n", size, s->width,
                    s->height, s->depth);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, s->width, s->height, "sgi") < 0) return -1;
    s->row_pitch = s->picture.line_sizes[0];
    if (rle) {
        for (int k = 0; k < s->depth; k++)
            if (decode_rle_channel(session, s, data, size, data + HEADER_SIZE, k, bytes_per_channel) < 0) return -1;
    } else {
        // Bytes of one channel's image; in a plain file the channels follow each other at this
        // distance.
        const size_t plane = size_t(s->width) * s->height * bytes_per_channel;
        const int row_bytes = s->width * bytes_per_channel;
        for (int y = 0; y < s->height; y++) {
            uint8_t *row = s->picture.planes[0] + ptrdiff_t(y) * s->row_pitch;
            // Picture line y is the file's row height - 1 - y, as the file begins with the bottom
            // row.
            const uint8_t *src = data + HEADER_SIZE + size_t(s->height - 1 - y) * row_bytes;
            // A single channel needs no interleaving. 16-bit samples are copied in file order,
            // which the big-endian grey layout expects; past this branch samples are one byte.
            if (s->depth == 1) {
                std::memcpy(row, src, size_t(row_bytes));
                continue;
            }
            // src stays in the first channel's image and plane * k reaches the others: for a 4x2
            // RGB file plane is 8, so on the file's first row the green of pixel 1 is src[9].
            for (int x = 0; x < s->width; x++)
                for (int k = 0; k < s->depth; k++) row[x * s->depth + k] = src[plane * k + x];
        }
    }
    // The state goes on holding the picture after this; the next acquire or the close gives it
    // back.
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

// Writes 8-bit samples, run-length coded throughout, with no plain form to fall back on: when the
// coded rows outgrow out_size the call fails. Returns the file's length.
int sgi_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<SgiState *>(session->private_state);
    const auto *picture = static_cast<const Picture *>(in);
    // Only this copy gets the intra and key marks; the samples are read from the caller's picture.
    s->picture = *picture;
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    int channels = 0;
    switch (session->pixel_layout) {
    case PixelLayout::Gray8: channels = 1; break;
    case PixelLayout::Rgb24: channels = 3; break;
    case PixelLayout::Rgba32Bytes: channels = 4; break;
    default: return -22;
    }
    const int width = session->width, height = session->height;
    // Width and height are stored as 16-bit header fields.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        log_message(session, LogLevel::Error, "sgi: a picture of %dx%d does not fit the header\n", width, height);
        return -1;
    }
    const int64_t table = int64_t(height) * 4 * channels;
    // Makes sure the header and both tables fit before they are written. For 100 rows of 3
    // channels a table is 1200 bytes, so 2912 are needed.
    if (out_size < 2 * table + HEADER_SIZE) {
        log_message(session, LogLevel::Error, "sgi: %d bytes of room, %lld needed for header and tables\n", out_size,
                    (long long)(2 * table + HEADER_SIZE));
        return -1;
    }
    std::memset(out, 0, HEADER_SIZE);
    store_be16(out, SGI_MAGIC);
    // sgi_decode reads this byte as the run-length flag and the next as the bytes per channel.
    out[2] = 1;
    out[3] = 1;
    // Grey is written as two-dimensional, which the decoder takes as one channel.
    store_be16(out + 4, channels == 1 ? 2 : 3);
    store_be16(out + 6, uint32_t(width));
    store_be16(out + 8, uint32_t(height));
    store_be16(out + 10, uint32_t(channels));
    store_be32(out + 16, 255);
    uint8_t *starts = out + HEADER_SIZE;
    uint8_t *lengths = starts + table;
    int64_t pos = HEADER_SIZE + 2 * table;
    // Gathers one channel's samples side by side, because rle_encode_row takes its units from
    // consecutive bytes.
    uint8_t *row = static_cast<uint8_t *>(memory_alloc(size_t(width)));
    if (!row) return -1;
    for (int k = 0; k < channels; k++) {
        for (int y = height - 1; y >= 0; y--) {
            const uint8_t *src = picture->planes[0] + ptrdiff_t(y) * picture->line_sizes[0];
            for (int x = 0; x < width; x++) row[x] = src[x * channels + k];
            // One byte is held back for the end count, which rle_encode_row does not write.
            const int room = int(out_size - pos) - 1;
            const int n = room > 0 ? rle_encode_row(RleScheme::Sgi, out + pos, room, row, 1, width) : -1;
            if (n < 1) {
                memory_free(row);
                log_message(session, LogLevel::Error, "sgi: the coded picture does not fit in %d bytes\n",
                            out_size);
                return -1;
            }
            // Table order is channel, then row from the bottom: with 100 rows, the bottom line (y
            // = 99) of channel 1 has index 100. decode_rle_channel looks rows up the same way.
            const int index = k * height + (height - 1 - y);
            store_be32(starts + size_t(index) * 4, uint32_t(pos));
            // The stored length includes the end count.
            store_be32(lengths + size_t(index) * 4, uint32_t(n + 1));
            pos += n;
            // The zero count closes the row; rle_reader_end_row fails without it.
            out[pos++] = 0;
        }
    }
    memory_free(row);
    return int(pos);
}

constexpr int32_t encoder_layouts[] = {PixelLayout::Gray8, PixelLayout::Rgb24, PixelLayout::Rgba32Bytes, -1};

}  // namespace

Codec sgi_decoder = {"sgi", MediaType::Video, CodecIdentifier::Sgi, int32_t(sizeof(SgiState)), sgi_init, nullptr,
                     sgi_close, sgi_decode, 0, nullptr, nullptr, nullptr, nullptr};
Codec sgi_encoder = {"sgi", MediaType::Video, CodecIdentifier::Sgi, int32_t(sizeof(SgiState)), sgi_init, sgi_encode,
                     nullptr, nullptr, 0, nullptr, nullptr, nullptr, encoder_layouts};
