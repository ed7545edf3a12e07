// Motion JPEG decoder set-up and frame routine: the marker search, removal
// of byte stuffing from scan data, APPn and COM segments, the pairing of
// fields and the hand-out of pictures.
#include "codecs/image/mjpeg_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"
#include "util/memory.h"

// Splits a packet of JPEG data into marker segments and hands out a picture once its scans or
// fields are in. decode_mjpeg_frame finds a marker, points the state's bit reader at the segment,
// or at an unescaped copy of the scan, runs the reader for that marker and resumes the search
// where it stopped. Flags set by one segment steer later ones: the frame header's kind decides how
// a scan is unescaped, and APPn or COM can make a picture end at its scan. mjpeg_decoder_init has
// to run first, since it loads the default Huffman tables and the scan order.
const char mjpeg_single_scan_comment_text[5] = "AVI1";
const char mjpeg_range_comment_text[10] = "CS=ITU601";

namespace {

enum : int {
    SOF0 = 0xC0,
    SOF1 = 0xC1,
    SOF2 = 0xC2,
    SOF3 = 0xC3,
    DHT = 0xC4,
    SOF5 = 0xC5,
    SOF15 = 0xCF,
    // JPG and DAC lie between SOF5 and SOF15 without being frame headers, so the range test in
    // decode_mjpeg_frame has to leave them out by name.
    JPG = 0xC8,
    DAC = 0xCC,
    RST0 = 0xD0,
    RST7 = 0xD7,
    SOI = 0xD8,
    EOI = 0xD9,
    SOS = 0xDA,
    DQT = 0xDB,
    DRI = 0xDD,
    APP0 = 0xE0,
    APP1 = 0xE1,
    APP15 = 0xEF,
    SOF48 = 0xF7,  // JPEG-LS
    LSE = 0xF8,
    COM = 0xFE,
};

// Puts the first character in the top byte, so that the result compares directly with 32 bits read
// from a segment: "AVI1" gives 0x41564931.
uint32_t tag_of(const char *t) {
    return (uint32_t)(uint8_t)t[0] << 24 | (uint32_t)(uint8_t)t[1] << 16 | (uint32_t)(uint8_t)t[2] << 8 |
           (uint8_t)t[3];
}

// Copies the scan segment without its stuffing; returns the bytes written.
int unescape_scan(MjpegDecoderState *s, const uint8_t *src, const uint8_t *end) {
    // Bytes are copied or dropped but none are added, so a buffer of end - src bytes is enough.
    uint8_t *dst = s->scan_buffer;
    // A 0x00 after 0xFF is real data in THP, so the rest of the packet is taken as it stands.
    if (s->session->codec_id == CodecIdentifier::ThpVideo) {
        const int n = (int)(end - src);
        std::memcpy(dst, src, (size_t)n);
        return n;
    }
    const uint8_t *p = src;
    while (p < end) {
        // The bulk of scan data holds no 0xFF: copy up to the next one at once.
        const uint8_t *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, (size_t)(end - p)));
        // The copy takes in the 0xFF itself: it is data when 0x00 follows and half of the marker
        // when a restart code follows. FF 00 12 comes out as FF 12, while FF D3 stays FF D3.
        const uint8_t *stop = ff ? ff + 1 : end;
        std::memcpy(dst, p, (size_t)(stop - p));
        dst += stop - p;
        p = stop;
        if (!ff) break;
        while (p < end && *p == 0xFF) p++;
        if (p >= end) break;
        if (*p == 0) {
            p++;
        } else if (*p >= RST0 && *p <= RST7) {
            *dst++ = *p++;
        } else {
            break;
        }
    }
    const int n = (int)(dst - s->scan_buffer);
    log_message(s->session, LogLevel::Debug, "scan data: %d bytes of stuffing removed\n",
                (int)(p - src) - n);
    return n;
}

// JPEG-LS scan data: a zero bit follows every 0xFF; the data ends before a
// 0xFF whose next byte (after further 0xFF) is 0x80 or more.
void unescape_jpegls_scan(MjpegDecoderState *s, const uint8_t *src, const uint8_t *end) {
    s->ls_scan_number++;
    // The scan header is plain bytes: copy it so the reader starts there.
    const uint8_t *p = src;
    uint8_t *dst = s->scan_buffer;
    int64_t header = 0;
    // The first two bytes are the header's length, which counts them too. The clamp keeps the copy
    // inside the packet; with fewer than two bytes the header stays empty.
    if (end - p >= 2) header = std::min<int64_t>((p[0] << 8) | p[1], end - p);
    std::memcpy(dst, p, (size_t)header);
    p += header;
    uint64_t bits = 0;
    int bit_count = 0;
    // Counted in bits because the scan can end inside a byte; the reader is given this exact
    // length.
    int64_t out_bits = header * 8;
    uint8_t *out = dst + header;
    while (p < end) {
        const uint8_t b = *p;
        if (b == 0xFF) {
            const uint8_t *q = p + 1;
            while (q < end && *q == 0xFF) q++;
            if (q >= end || *q >= 0x80) break;
        }
        // The previous input byte decides. Asking for p beyond the header keeps a last header byte
        // of 0xFF from shortening the first data byte.
        const bool after_ff = p > src + header && p[-1] == 0xFF;
        if (after_ff) {
            // The zero bit is dropped, so FF 40 gives 15 bits: FF is written at once and the seven
            // bits 1000000 wait for the next byte.
            bits = bits << 7 | (b & 0x7F);
            bit_count += 7;
        } else {
            bits = bits << 8 | b;
            bit_count += 8;
        }
        // At most seven bits wait between rounds, so bit_count stays within 15 and older bits can
        // fall off the top of the accumulator.
        while (bit_count >= 8) {
            *out++ = (uint8_t)(bits >> (bit_count - 8));
            bit_count -= 8;
            out_bits += 8;
        }
        p++;
    }
    if (bit_count > 0) {
        *out = (uint8_t)(bits << (8 - bit_count));
        out_bits += bit_count;
    }
    bitreader_init_bits(&s->bit_reader, s->scan_buffer, out_bits);
}

// APPn: 16-bit length, a four-character tag and what the tag names. Returns
// the bytes of the segment the marker search skips.
int read_app(MjpegDecoderState *s, int marker) {
    BitReader *br = &s->bit_reader;
    CodecSession *session = s->session;
    // Taken before the length is read, so it covers the length field, as length itself does.
    const int left = bitreader_bits_left(br) >> 3;
    const int length = (int)bitreader_read(br, 16);
    // Returning 0 resumes the marker search at the length field, so a wrong length cannot carry it
    // past later markers.
    if (length <= 4 || length > left) return 0;
    const uint32_t tag = bitreader_read(br, 32);
    int read = 6;  // length and tag
    if (session->debug_flags & DebugFlag::StartCodes)
        log_message(session, LogLevel::Debug, "APP%d tag %c%c%c%c\n", marker - APP0, (char)(tag >> 24),
                    (char)(tag >> 16), (char)(tag >> 8), (char)tag);
    int resume = length - 1;  // one byte before the segment end
    if (tag == tag_of("AVI1")) {
        s->frame_ends_with_scan = 1;
        if (length > 6) {
            // Values 1 and 2 name the field this picture holds; with another value the alternation
            // kept by field_test goes on.
            const int polarity = (int)bitreader_read(br, 8);
            read++;
            if (polarity == 1) s->bottom_field = 0;
            if (polarity == 2) s->bottom_field = 1;
        }
        resume = length;
    } else if (tag == tag_of("JFIF") && length >= 16) {
        // Skips the zero that ends the tag text. From here to the thumbnail size 10 bytes are
        // read, which brings the total to 16, the shortest length accepted.
        bitreader_skip(br, 8);
        const int version = (int)bitreader_read(br, 16);
        bitreader_skip(br, 8);
        const int x_density = (int)bitreader_read(br, 16);
        const int y_density = (int)bitreader_read(br, 16);
        session->pixel_aspect.num = x_density;
        session->pixel_aspect.den = y_density;
        if (session->debug_flags & DebugFlag::PictureInfo)
            log_message(session, LogLevel::Info, "JFIF %d.%02d, aspect %d:%d\n", version >> 8, version & 0xFF,
                        x_density, y_density);
        const int thumb_w = (int)bitreader_read(br, 8), thumb_h = (int)bitreader_read(br, 8);
        read += 10;
        const int thumbnail = 3 * thumb_w * thumb_h;
        if (thumbnail > 0 && thumbnail < length - read) resume = length - thumbnail - 1;
    } else if (tag == tag_of("Adob") && length > 6 && bitreader_peek(br, 8) == 'e') {
        if (session->debug_flags & DebugFlag::PictureInfo) log_message(session, LogLevel::Info, "Adobe segment\n");
        resume = length;
    } else if (tag == tag_of("LJIF") && length >= 15) {
        if (session->debug_flags & DebugFlag::PictureInfo) log_message(session, LogLevel::Info, "LJIF segment\n");
        // Eight bytes lie before the colour code; with that byte the total read is 15, the
        // shortest length accepted.
        bitreader_skip(br, 64);
        const int colour = (int)bitreader_read(br, 8);
        read += 9;
        // Codes 1 and 2 both select RGB and differ in the transform. An unknown code leaves both
        // flags as they were.
        if (colour == 1) {
            s->rgb = 1;
            s->ljif_transform = 0;
        } else if (colour == 2) {
            s->rgb = 1;
            s->ljif_transform = 1;
        } else {
            log_message(session, LogLevel::Error, "LJIF colour code %d is unknown\n", colour);
        }
    } else if (marker == APP1 && length - read > 32) {
        const uint32_t second = bitreader_read(br, 32);
        read += 4;
        if (second == tag_of("mjpg") && (session->debug_flags & DebugFlag::PictureInfo))
            log_message(session, LogLevel::Info, "Motion JPEG format B segment\n");
    }
    if (read > length) log_message(session, LogLevel::Error, "APP%d segment read past its length\n", marker - APP0);
    return std::max(resume, read);
}

// Copies the text into a temporary buffer and compares it with the two comments that change
// decoding. A length below 2 or beyond the data ends the method with just the length field
// consumed.
void read_comment(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    const int left = bitreader_bits_left(br) >> 3;
    const int length = (int)bitreader_read(br, 16);
    if (length < 2 || length > left) return;
    // Holds the text and a terminator: a length of 12 means 10 bytes of text and 11 allocated.
    char *text = static_cast<char *>(memory_alloc((size_t)length - 1));
    if (!text) return;
    const int n = length - 2;
    std::memcpy(text, bitreader_byte_pointer(br), (size_t)n);
    bitreader_skip(br, 8 * n);
    text[n] = 0;
    // A closing newline would make the exact comparisons below fail.
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
    if (s->session->debug_flags & DebugFlag::PictureInfo)
        log_message(s->session, LogLevel::Info, "comment: %s\n", text);
    if (std::strcmp(text, mjpeg_single_scan_comment_text) == 0)
        s->frame_ends_with_scan = 1;
    else if (std::strcmp(text, mjpeg_range_comment_text) == 0)
        s->limited_range = 1;
    memory_free(text);
}

// Field pairing: true when the picture is complete.
bool field_test(MjpegDecoderState *s) {
    if (!s->interlaced) return true;
    // Flips the field on each call, so it must run once per field. With the top field first,
    // bottom_field goes from 0 to 1 after the first field (false) and back to 0 after the second
    // (true); with the bottom field first the values are swapped.
    s->bottom_field ^= 1;
    return s->bottom_field != (s->bottom_field_first ? 0 : 1);
}

}  // namespace

void mjpeg_output_picture(MjpegDecoderState *s, Picture *out, int *got) {
    *out = s->picture;
    *got = (int)sizeof(Picture);
    // The quantiser row and the quality figure are left alone for lossless frames.
    if (s->lossless) return;
    const int q = std::max({s->quantiser_scale[0], s->quantiser_scale[1], s->quantiser_scale[2]});
    // One byte per 16 columns, rounded up: width 720 fills 45 bytes, width 721 fills 46.
    if (s->quantiser_row) std::memset(s->quantiser_row, q, (size_t)(s->width + 15) / 16);
    if (s->session->debug_flags & DebugFlag::QuantiserInfo)
        log_message(s->session, LogLevel::Debug, "quantiser %d\n", q);
    out->quality = q * 118;
}

// Prepares the state in an order that matters: the kit comes before the scan order, which uses its
// permutation, and the default Huffman tables come before the extra data, which may replace them.
// Returns -1 when the kit cannot be set up.
int mjpeg_decoder_init(CodecSession *session) {
    auto *s = static_cast<MjpegDecoderState *>(session->private_state);
    s->session = session;
    if (dsp_kit_init(&s->dsp, session) < 0) return -1;
    coefficient_scan_init(&s->scan, s->dsp.coefficient_permutation, dsp_zigzag_direct);
    s->scan_buffer_size = 0;
    s->start_code = -1;
    s->first_picture = 1;
    s->scan_buffer = nullptr;
    s->container_height = session->coded_height;
    // Writers read the field order of the stream from here.
    session->coded_picture = &s->picture;
    mjpeg_load_default_huffman_tables(s);
    if (session->flags & CodecFlag::ExternalHuffman) {
        log_message(session, LogLevel::Info, "Huffman tables from the stream's extra data\n");
        const int64_t size = session->extra_data ? std::max(session->extra_data_size, 0) : 0;
        if (bitreader_init(&s->bit_reader, session->extra_data, size) < 0) s->bit_reader = BitReader{};
        if (mjpeg_read_dht(s) < 0) {
            log_message(session, LogLevel::Error, "the extra data's Huffman tables are unusable\n");
            // The refused data may have replaced some tables already, so the whole default set is
            // loaded again.
            mjpeg_load_default_huffman_tables(s);
        }
    }
    const uint8_t *x = session->extra_data;
    // Byte 9 is read, hence the test for more than 9 bytes. Other contents leave
    // bottom_field_first as it was.
    if (x && session->extra_data_size > 9 && x[4] == 'f' && x[5] == 'i' && x[6] == 'e' && x[7] == 'l' && x[9] == 6) {
        s->bottom_field_first = 1;
        log_message(session, LogLevel::Debug, "bottom field first\n");
    }
    return 0;
}

// Sizes and the coefficients_ready flag are cleared together with the buffers they describe, so
// none of them outlives its memory.
int mjpeg_decoder_close(CodecSession *session) {
    auto *s = static_cast<MjpegDecoderState *>(session->private_state);
    memory_free_and_clear(&s->scan_buffer);
    memory_free_and_clear(&s->quantiser_row);
    memory_free_and_clear(&s->coefficients);
    s->coefficient_bytes = 0;
    s->coefficients_ready = 0;
    s->scan_buffer_size = 0;
    for (auto &row : s->huffman_tables)
        for (VlcTable &t : row) vlc_table_free(&t);
    return 0;
}

// Works through the packet marker by marker until a picture is complete, the data ends or a reader
// fails. The loop must end, because each round moves pos past at least the two marker bytes. Null
// or empty input uses 0 bytes.
int decode_mjpeg_frame(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<MjpegDecoderState *>(session->private_state);
    if (!data || size <= 0) return 0;
    const uint8_t *pos = data;
    const uint8_t *const end = data + size;
    for (;;) {
        // Marker search: 0xFF followed by 0xC0-0xFE; runs of 0xFF pass one at a time.
        const uint8_t *p = pos;
        int marker = -1;
        while (end - p >= 2) {
            // The last byte is left out of the search so that ff[1] stays inside the packet.
            const uint8_t *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, (size_t)(end - p - 1)));
            if (!ff) {
                // The last byte is not counted as used, since it may be the 0xFF of a marker whose
                // code has yet to arrive.
                p = end - 1;
                break;
            }
            if (ff[1] >= 0xC0 && ff[1] <= 0xFE) {
                marker = ff[1];
                p = ff;
                break;
            }
            // In FF FF D8 the first FF is passed here and the second pairs with D8.
            p = ff + 1;
        }
        if (marker < 0) {
            log_message(session, LogLevel::Debug, "%d bytes without a marker\n", (int)(end - p));
            return (int)(p - data);
        }
        const uint8_t *segment = p + 2;
        const int left = (int)(end - segment);
        log_message(session, LogLevel::Debug, "marker 0x%02x, %d bytes left\n", marker, left);
        // Sized from all the bytes left, the upper limit of what unescaping writes. The old
        // contents are not needed, so the buffer is freed before the new one is allocated.
        if (left > s->scan_buffer_size || !s->scan_buffer) {
            memory_free_and_clear(&s->scan_buffer);
            s->scan_buffer_size = 0;
            s->scan_buffer = static_cast<uint8_t *>(memory_alloc((size_t)left + 8));
            if (!s->scan_buffer) {
                log_message(session, LogLevel::Error, "no memory for %d bytes of scan data\n", left);
                return -1;
            }
            s->scan_buffer_size = left;
            log_message(session, LogLevel::Debug, "scan buffer of %d bytes\n", left);
        }
        if (marker == SOS) {
            if (s->jpeg_ls) {
                unescape_jpegls_scan(s, segment, end);
            } else {
                const int n = unescape_scan(s, segment, end);
                // n is at most left, so these eight bytes fall in the spare room behind the
                // counted capacity.
                std::memset(s->scan_buffer + n, 0, 8);
                bitreader_init(&s->bit_reader, s->scan_buffer, n);
            }
        } else {
            bitreader_init(&s->bit_reader, segment, left);
        }
        s->start_code = marker;
        if (session->debug_flags & DebugFlag::StartCodes)
            log_message(session, LogLevel::Debug, "start code 0x%02x\n", marker);

        int consumed = -1;  // bytes of the segment passed over; -1: the reader's position
        bool complete = false;
        if (marker >= RST0 && marker <= RST7) {
            log_message(session, LogLevel::Debug, "restart marker %d\n", marker - RST0);
            // Restart markers have no length field, so the search goes on right behind the code.
            consumed = 0;
        } else if ((marker >= APP0 && marker <= APP15)) {
            consumed = read_app(s, marker);
        } else if (marker == COM) {
            read_comment(s);
        } else {
            switch (marker) {
            case SOI:
                s->restart_interval = 0;
                s->restart_count = 0;
                // Colour handling is a property of one picture: an LJIF
                // segment after this SOI may set it again.
                s->rgb = 0;
                s->ljif_transform = 0;
                break;
            case SOF0:
            case SOF1:
            case SOF2:
            case SOF3:
            case SOF48:
                // The kind is stored before mjpeg_read_sof runs on the same state, and it steers
                // the scans that follow.
                s->lossless = marker == SOF3 || marker == SOF48;
                s->jpeg_ls = marker == SOF48;
                s->progressive = marker == SOF2;
                if (mjpeg_read_sof(s) < 0) return -1;
                break;
            case LSE:
                if (read_jpegls_lse(s) < 0) return -1;
                break;
            case DHT:
                if (mjpeg_read_dht(s) < 0) {
                    log_message(session, LogLevel::Error, "Huffman table segment refused\n");
                    return -1;
                }
                break;
            // A failure here does not end the packet, unlike a refused Huffman table.
            case DQT: (void)mjpeg_read_dqt(s); break;
            case DRI: {
                BitReader *br = &s->bit_reader;
                // The length must be 4, two bytes for itself and two for the interval: 00 04 00 2D
                // sets 45. Another length leaves the old interval in force.
                if (bitreader_bits_left(br) >= 32 && bitreader_peek(br, 16) == 4) {
                    bitreader_skip(br, 16);
                    s->restart_interval = (int)bitreader_read(br, 16);
                    s->restart_count = 0;
                    log_message(session, LogLevel::Debug, "restart interval %d\n", s->restart_interval);
                } else if (bitreader_bits_left(br) < 32) {
                    log_message(session, LogLevel::Error, "restart interval segment cut short\n");
                }
                break;
            }
            case SOS:
                (void)mjpeg_read_sos(s);
                // A progressive picture needs all of its scans.
                if (s->progressive) break;
                // Two cases are settled at the scan instead of at EOI: streams flagged to end
                // there, unless interlaced, and streams with a restart interval.
                if (s->frame_ends_with_scan && !s->interlaced)
                    complete = true;
                else if (s->restart_interval != 0)
                    complete = field_test(s);
                break;
            case EOI:
                s->ls_scan_number = 0;
                if (s->progressive) {
                    if (s->frame_ready) mjpeg_progressive_finish(s);
                    complete = field_test(s);
                    break;
                }
                // This and the next test leave out what the scan has settled; a second field_test
                // would flip bottom_field twice for one field.
                if (s->frame_ends_with_scan && !s->interlaced) break;
                if (s->restart_interval != 0) break;
                complete = field_test(s);
                break;
            default:
                if ((marker >= SOF5 && marker <= SOF15 && marker != JPG && marker != DAC) || marker == 0xF7)
                    log_message(session, LogLevel::Error, "frames of coding kind 0x%02x are not supported\n", marker);
                break;
            }
        }
        // Without a picture buffer there is nothing to hand out and the loop goes on. The count
        // returned ends right behind the marker code, however far the segment's reader got.
        if (complete && s->picture.planes[0]) {
            mjpeg_output_picture(s, out, got);
            return (int)(segment - data);
        }
        // Rounds up to whole bytes. After a scan this counts unescaped bytes: with three stuffing
        // bytes dropped, position 97 stands for byte 100 of the packet, so the search resumes
        // three bytes early, where FF 00 pairs do not match a marker.
        if (consumed < 0) consumed = (bitreader_position(&s->bit_reader) + 7) >> 3;
        // Brings back a reader position beyond the data, so pos cannot pass end.
        consumed = std::clamp(consumed, 0, left);
        pos = segment + consumed;
        log_message(session, LogLevel::Debug, "%d bytes used\n", consumed);
        if (pos >= end) {
            log_message(session, LogLevel::Debug, "end of packet\n");
            return (int)(pos - data);
        }
    }
}

namespace {

int decode_slot(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    return decode_mjpeg_frame(session, static_cast<Picture *>(out), got, in, in_size);
}

// Both decoders share these functions and the state size; the identifier sets them apart, and
// unescape_scan tests it.
constexpr Codec decoder_for(const char *name, int32_t id) {
    return Codec{name, MediaType::Video, id, (int32_t)sizeof(MjpegDecoderState), mjpeg_decoder_init, nullptr,
                 mjpeg_decoder_close, decode_slot, 0, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

Codec mjpeg_decoder = decoder_for("mjpeg", CodecIdentifier::Mjpeg);
// THP video: JPEG pictures whose scan data is not byte-stuffed.
Codec thp_decoder = decoder_for("thp", CodecIdentifier::ThpVideo);
