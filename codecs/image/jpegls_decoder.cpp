// JPEG-LS scans and parameter segments of SOF55 frames.
#include <cstring>

#include "codec/pixel_layout.h"
#include "codecs/image/jpegls.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"
#include "util/memory.h"

// Expects the reader at the length field. Only id 1 is accepted: its values are stored unchecked
// in the decoder state and take effect when the next scan passes them through
// jpegls_set_thresholds. Returns 0 on success and -1 otherwise.
int read_jpegls_lse(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    const int left = bitreader_bits_left(br) / 8;
    if (left < 3) {
        log_message(s->session, LogLevel::Error, "JPEG-LS parameter segment cut short (%d bytes)\n", left);
        return -1;
    }
    const int length = (int)bitreader_read(br, 16);
    // The length counts its own two bytes, so it is compared with the bytes left before the field
    // was read.
    if (length < 3 || length > left) {
        log_message(s->session, LogLevel::Error, "JPEG-LS parameter segment length %d with %d bytes left\n", length,
                    left);
        return -1;
    }
    const int id = (int)bitreader_read(br, 8);
    switch (id) {
    case 1:
        // 13 bytes are the length (2), the id (1) and five 16-bit values (10).
        if (length < 13) {
            log_message(s->session, LogLevel::Error, "JPEG-LS coding parameters segment of length %d\n", length);
            return -1;
        }
        s->ls_max_value = (int)bitreader_read(br, 16);
        for (int i = 0; i < 3; i++) s->ls_thresholds[i] = (int)bitreader_read(br, 16);
        s->ls_reset = (int)bitreader_read(br, 16);
        return 0;
    case 2:
    case 3: log_message(s->session, LogLevel::Error, "JPEG-LS mapping tables are not supported\n"); return -1;
    case 4: log_message(s->session, LogLevel::Error, "JPEG-LS oversize picture dimensions are not supported\n"); return -1;
    default: log_message(s->session, LogLevel::Error, "JPEG-LS parameter segment of unknown id %d\n", id); return -1;
    }
}

namespace {

// Owns the buffers of one scan, so each return after the allocations, errors included, releases
// them.
struct ScanMemory {
    uint8_t *zero_line = nullptr;
    JpegLsState *state = nullptr;
    ~ScanMemory() {
        memory_free(zero_line);
        memory_free(state);
    }
};

// Counts a decoded line against the restart interval; at its end the reader
// moves past the restart marker and the coding state starts afresh.
void restart_countdown(MjpegDecoderState *s, JpegLsState *ls) {
    if (!s->restart_interval) return;
    // A count of zero means no interval is running, so a new one is loaded. With an interval of 3
    // the calls leave 2, 1 and 0, and the third one resets the state.
    if (s->restart_count <= 0) s->restart_count = s->restart_interval;
    if (--s->restart_count == 0) {
        // The marker starts on a byte boundary, so the padding bits go first and then its 16 bits.
        bitreader_align(&s->bit_reader);
        bitreader_skip(&s->bit_reader, 16);
        jpegls_reset_state(ls);
    }
}

}  // namespace

// Decodes one scan straight into the picture. With interleave 0 the scan carries one component and
// fills its sample in each pixel, so an RGB picture takes three calls; with interleave 1 the
// components alternate line by line within one scan. Returns -1 for scans it cannot place or set
// up, but data that runs out midway keeps the rows decoded so far and returns 0.
int decode_jpegls_scan(MjpegDecoderState *s, int near, int point_transform, int interleave) {
    Picture *pic = &s->picture;
    const int width = s->width, height = s->height;
    if (!pic->planes[0] || width <= 0 || height <= 0) return -1;
    if (interleave == 2) {
        log_message(s->session, LogLevel::Error, "JPEG-LS sample-interleaved scans are not supported\n");
        return -1;
    }
    if (interleave != 0 && interleave != 1) return 0;
    if (s->bits < 2 || s->bits > 16) {
        log_message(s->session, LogLevel::Error, "JPEG-LS precision %d is outside 2..16\n", s->bits);
        return -1;
    }
    const bool wide = s->bits > 8;
    // Samples per pixel of the picture: grey (8 or 16-bit) or three bytes of RGB.
    const int samples_per_pixel = s->component_count < 2 ? 1 : 3;
    if (wide && samples_per_pixel != 1) return -1;
    // The frame header chose the picture for exactly this: anything else has other room.
    const int layout = samples_per_pixel == 3 ? PixelLayout::Rgb24 : wide ? PixelLayout::Gray16Native : PixelLayout::Gray8;
    if (s->session->pixel_layout != layout) return -1;
    const int line = pic->line_sizes[0];
    const int row_bytes = width * samples_per_pixel * (wide ? 2 : 1);
    // The line decoder does not know the row size, so a row too short for the samples must be
    // refused here.
    if (line < row_bytes) return -1;

    // Which of the pixel's samples each scan component fills.
    int first = 0, count = samples_per_pixel;
    if (interleave == 0) {
        // Scan numbers count from 1: the second scan of an RGB picture fills sample 1 of each
        // pixel.
        first = s->ls_scan_number - 1;
        count = 1;
        if (first < 0 || first >= samples_per_pixel) {
            log_message(s->session, LogLevel::Error,
                        "JPEG-LS scan %d of a picture of %d component(s): nowhere to put it\n", first + 1,
                        samples_per_pixel);
            return -1;
        }
    } else {
        // Line interleaving: as many components as the scan names, at most the pixel's.
        count = s->scan_component_count < samples_per_pixel ? s->scan_component_count : samples_per_pixel;
        if (count < 1) return -1;
    }

    ScanMemory mem;
    // Row 0 is predicted from this line of zeros. It is laid out like a picture row, so the same
    // component offsets work on it.
    mem.zero_line = static_cast<uint8_t *>(memory_alloc_zeroed((size_t)row_bytes + 16));
    mem.state = static_cast<JpegLsState *>(memory_alloc_zeroed(sizeof(JpegLsState)));
    if (!mem.zero_line || !mem.state) {
        log_message(s->session, LogLevel::Error, "JPEG-LS scan: out of memory\n");
        return -1;
    }
    JpegLsState *ls = mem.state;
    ls->near = near;
    ls->bits = s->bits < 2 ? 2 : s->bits;
    // Values from a parameter segment go in as they are; zeros among them are replaced by defaults
    // in the next call.
    ls->max_value = s->ls_max_value;
    ls->t1 = s->ls_thresholds[0];
    ls->t2 = s->ls_thresholds[1];
    ls->t3 = s->ls_thresholds[2];
    ls->reset = s->ls_reset;
    jpegls_set_thresholds(ls, 0);
    // jpegls_set_thresholds pulls near into its valid range, so a changed value shows that the
    // stream's was invalid. For 8-bit samples with the default maximum, 200 would come back as
    // 127. Decoding with another near would use the wrong step.
    if (ls->near != near) {
        log_message(s->session, LogLevel::Error, "JPEG-LS NEAR %d out of range\n", near);
        return -1;
    }
    // Must follow the threshold call, since range, qbpp and limit are computed from the corrected
    // max_value and near.
    jpegls_reset_state(ls);
    const int sample_bits = wide ? 16 : 8;
    const int sample_size = wide ? 2 : 1;

    if (interleave == 1) std::memset(pic->planes[0], 0, (size_t)row_bytes);
    int corner[3] = {0, 0, 0}, previous_first[3] = {0, 0, 0};
    for (int y = 0; y < height; y++) {
        // Once the scan data is used up, the remaining rows would only decode
        // zero bits: a few bytes must not buy a picture's worth of work.
        if (bitreader_overread(&s->bit_reader)) {
            log_message(s->session, LogLevel::Error, "JPEG-LS scan data ends at row %d of %d\n", y, height);
            break;
        }
        uint8_t *cur = pic->planes[0] + (ptrdiff_t)y * line;
        const uint8_t *prev = y ? cur - line : mem.zero_line;
        for (int i = 0; i < count; i++) {
            const int k = first + i;
            const int offset = k * sample_size;
            // The components of a line-interleaved scan share the contexts in ls and differ only
            // in their run index, so they must be decoded in this order.
            jpegls_decode_line(ls, &s->bit_reader, prev + offset, cur + offset, corner[k], width, samples_per_pixel,
                               k, sample_bits);
            // Shifts the history by one row: while row y is decoded, corner holds the first sample
            // of row y - 2 and previous_first that of row y - 1. Both stay 0 until such rows
            // exist.
            corner[k] = previous_first[k];
            previous_first[k] = wide ? *reinterpret_cast<const uint16_t *>(cur) : cur[k];
            restart_countdown(s, ls);
        }
    }

    // Samples of fewer bits are scaled up to the picture's 8 or 16 bits.
    const int shift = point_transform + (wide ? 16 : 8) - s->bits;
    if (shift > 0 && shift < 16) {
        for (int y = 0; y < height; y++) {
            uint8_t *row = pic->planes[0] + (ptrdiff_t)y * line;
            if (wide) {
                auto *p = reinterpret_cast<uint16_t *>(row);
                for (int x = 0; x < width; x++) p[x] = (uint16_t)((uint32_t)p[x] << shift);
            } else {
                for (int x = 0; x < width; x++)
                    for (int i = 0; i < count; i++) {
                        // Only the components of this scan are scaled; those written by other
                        // scans are left alone, so they are not shifted twice.
                        uint8_t &v = row[x * samples_per_pixel + first + i];
                        v = (uint8_t)((uint32_t)v << shift);
                    }
            }
        }
    }
    return 0;
}

// JPEG-LS streams as their own codec (AVI 'MJLS'): the Motion JPEG decoder,
// which reads SOF55 frames.
Codec jpegls_decoder = {
    .name = "jpegls",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::JpegLs,
    .private_size = sizeof(MjpegDecoderState),
    .init = mjpeg_decoder_init,
    .encode = nullptr,
    .close = mjpeg_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return decode_mjpeg_frame(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
