// Two front ends of the Motion JPEG decoder. SP5X packets carry only the
// entropy-coded data of a baseline 4:2:0 picture behind a 14-byte header: a
// whole JPEG stream is built around it with fixed tables. Format B fields
// carry no markers: a 40-byte header gives the offsets of the segment bodies,
// which go straight to the segment readers, and the scan data is not stuffed.
#include "codecs/image/sp5x_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/image/jpeg_tables.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int SP5X_HEADER_SIZE = 14;
constexpr int SP5X_DATA_OFFSET = 589;
// The built stream's room beyond the packet: its fixed segments and the EOI.
constexpr int SP5X_EXTRA = 1024;

constexpr int FORMAT_B_HEADER_SIZE = 40;

void put16(uint8_t *p, int v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint8_t *put_table(uint8_t *p, int class_index, const JpegHuffmanSource &t) {
    *p++ = uint8_t(class_index);
    for (int i = 1; i <= 16; i++) *p++ = t.counts[i];
    std::memcpy(p, t.symbols, size_t(t.symbol_count));
    return p + t.symbol_count;
}

// The fixed segments, SOI to SOS: 589 bytes.
void write_sp5x_headers(uint8_t *b, int width, int height) {
    uint8_t *p = b;
    *p++ = 0xFF, *p++ = 0xD8;
    // DQT: both tables (zig-zag order), the typical quality-50 tables.
    *p++ = 0xFF, *p++ = 0xDB;
    put16(p, 132), p += 2;
    *p++ = 0x00;
    std::memcpy(p, jpeg_default_luminance_quantiser, 64), p += 64;
    *p++ = 0x01;
    std::memcpy(p, jpeg_default_chrominance_quantiser, 64), p += 64;
    // DHT: the four typical tables.
    *p++ = 0xFF, *p++ = 0xC4;
    put16(p, 418), p += 2;
    p = put_table(p, 0x00, jpeg_default_dc_luminance);
    p = put_table(p, 0x01, jpeg_default_dc_chrominance);
    p = put_table(p, 0x10, jpeg_default_ac_luminance);
    p = put_table(p, 0x11, jpeg_default_ac_chrominance);
    // SOF0: 4:2:0, chroma on table 1.
    *p++ = 0xFF, *p++ = 0xC0;
    put16(p, 17), p += 2;
    *p++ = 8;
    put16(p, height), p += 2;
    put16(p, width), p += 2;
    *p++ = 3;
    static constexpr uint8_t components[9] = {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    std::memcpy(p, components, 9), p += 9;
    // SOS: three components, Ss 0, Se 63, Ah = Al = 0.
    *p++ = 0xFF, *p++ = 0xDA;
    put16(p, 12), p += 2;
    static constexpr uint8_t scan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    std::memcpy(p, scan, 10), p += 10;
}

uint32_t read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Places the state's reader at a segment body (its 16-bit length) of the
// packet, covering at most limit bytes; false when the offset lies outside.
bool place_reader(MjpegDecoderState *s, const uint8_t *packet, int size, uint32_t offset, int64_t limit,
                  const char *what) {
    if (offset >= uint32_t(size) || size - int64_t(offset) < 2) {
        log_message(s->session, LogLevel::Error, "format B %s offset %u lies outside the %d-byte packet\n", what,
                    offset, size);
        return false;
    }
    int64_t n = size - int64_t(offset);
    if (limit >= 0 && limit < n) n = limit;
    bitreader_init(&s->bit_reader, packet + offset, n);
    return true;
}

}  // namespace

int sp5x_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *packet, int size) {
    const int width = session->coded_width ? session->coded_width : session->width;
    const int height = session->coded_height ? session->coded_height : session->height;
    if (session->width <= 0 || session->height <= 0 || width <= 0 || height <= 0 || width > 0xFFFF ||
        height > 0xFFFF) {
        log_message(session, LogLevel::Error, "SP5X needs the picture size from the container\n");
        return -1;
    }
    if (size < 0 || (size > 0 && !packet) || size > (1 << 30)) return -1;
    const int capacity = size + SP5X_EXTRA;
    auto *b = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(capacity)));
    if (!b) {
        log_message(session, LogLevel::Error, "out of memory for the SP5X stream\n");
        return -1;
    }
    write_sp5x_headers(b, width, height);
    // The data, stuffed; the copy ends before the EOI would lack its two bytes.
    int j = SP5X_DATA_OFFSET;
    const int stop = capacity - 2;
    for (int i = SP5X_HEADER_SIZE; i < size && j < stop; i++) {
        const bool ff = packet[i] == 0xFF;
        if (j + (ff ? 2 : 1) > stop) break;
        b[j++] = packet[i];
        if (ff) b[j++] = 0x00;
    }
    b[j++] = 0xFF;
    b[j++] = 0xD9;
    const int result = decode_mjpeg_frame(session, out, got, b, j);
    memory_free(b);
    return result;
}

int mjpeg_b_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<MjpegDecoderState *>(session->private_state);
    if (size < 0 || (size > 0 && !packet)) return -1;
    int field = 0;  // offset of the field header being read
    int decoded_fields = 0;
    for (;;) {
        s->restart_interval = 0;
        s->restart_count = 0;
        s->bytes_before_scan_data = 0;
        if (size - field < FORMAT_B_HEADER_SIZE) {
            log_message(session, LogLevel::Error, "format B field header at %d needs %d bytes, %d are there\n",
                        field, FORMAT_B_HEADER_SIZE, size - field);
            return -1;
        }
        const uint8_t *h = packet + field;
        if (std::memcmp(h + 4, "mjpg", 4) != 0) {
            log_message(session, LogLevel::Info, "format B field without its mjpg tag\n");
            return 0;
        }
        const uint32_t field_size = read32(h + 8), second = read32(h + 16), dqt = read32(h + 20),
                       dht = read32(h + 24), sof = read32(h + 28), sos = read32(h + 32), data = read32(h + 36);
        log_message(session, LogLevel::Debug,
                    "format B field: size %u, second field %u, DQT %u, DHT %u, SOF %u, SOS %u, data %u\n", field_size,
                    second, dqt, dht, sof, sos, data);
        if (dqt) {
            if (!place_reader(s, packet, size, dqt, -1, "DQT")) return -1;
            s->start_code = 0xDB;
            (void)mjpeg_read_dqt(s);
        }
        if (dht) {
            if (!place_reader(s, packet, size, dht, -1, "DHT")) return -1;
            s->start_code = 0xC4;
            (void)mjpeg_read_dht(s);
        }
        if (sof) {
            if (!place_reader(s, packet, size, sof, -1, "SOF")) return -1;
            s->start_code = 0xC0;
            if (mjpeg_read_sof(s) < 0) return -1;
        }
        if (sos) {
            if (!place_reader(s, packet, size, sos, int64_t(field_size), "SOS")) return -1;
            const int length = int(packet[sos]) << 8 | packet[sos + 1];
            const int64_t skip = int64_t(data) - sos - length;
            if (data < sos || skip < 0 || data > uint32_t(size)) {
                log_message(session, LogLevel::Error, "format B scan data at %u does not follow the scan header\n",
                            data);
                return -1;
            }
            s->bytes_before_scan_data = int32_t(skip);
            s->start_code = 0xDA;
            (void)mjpeg_read_sos(s);
        }
        decoded_fields++;
        if (!s->interlaced) break;
        s->bottom_field ^= 1;
        if (!s->bottom_field || !second) break;
        // A later field must lie after this one: no loops.
        if (second <= uint32_t(field) || second >= uint32_t(size)) {
            log_message(session, LogLevel::Error, "format B second field offset %u lies outside the packet\n",
                        second);
            return -1;
        }
        field = int(second);
    }
    if (!s->frame_ready) return field;
    (void)decoded_fields;
    mjpeg_output_picture(s, out, got);
    return field;
}

namespace {

int sp5x_slot(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    return sp5x_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
}

int mjpeg_b_slot(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    return mjpeg_b_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
}

using DecodeSlot = int (*)(CodecSession *, void *, int *, const uint8_t *, int);

// The Motion JPEG decoder's state, set-up and release, with a frame routine of its own.
constexpr Codec decoder_for(const char *name, int32_t id, DecodeSlot decode) {
    return Codec{name,   MediaType::Video, id,      (int32_t)sizeof(MjpegDecoderState), mjpeg_decoder_init, nullptr,
                 mjpeg_decoder_close, decode, 0, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

Codec sp5x_decoder = decoder_for("sp5x", CodecIdentifier::Sp5x, sp5x_slot);
Codec mjpeg_b_decoder = decoder_for("mjpegb", CodecIdentifier::MjpegB, mjpeg_b_slot);
