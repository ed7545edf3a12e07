/*
 * Encodes 4:2:0 pictures through the table of routines that theora_library() resolves at run time.
 * Init fills theora_info, starts the encoder, appends the three header packets to the session's
 * extra data and allocates a frame buffer of whole macroblocks. Each encode call copies and pads
 * the picture into that buffer, hands it over with encode_yuv_in and at once asks encode_packetout
 * for the packet. The routines pointer doubles as the mark that there is a library to call: close
 * makes library calls only when it is set, and frees the buffers either way.
 */
#include "codecs/theora/theora_encoder_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/theora/theora_library.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Share of the bit rate the library may spend on key frames.
constexpr float KEY_FRAME_RATE_FACTOR = 1.5f;
// A header's length is stored in two bytes, so 65535 is the most that can be recorded.
constexpr int LARGEST_HEADER = 0xFFFF;

// Close tests routines for null to learn whether init got as far as finding the library, so this
// state has to start out zeroed.
struct TheoraEncoderState {
    const TheoraLibrary *routines;
    theora_state library;
    // The library takes whole coded frames; pictures are copied in at the
    // top-left, the rest repeats their last column and row.
    uint8_t *frame;
    // The picture size rounded up to multiples of 16: 1366x766 becomes 1376x768. Both are
    // therefore even, and the halved chroma planes come out whole.
    int32_t frame_width, frame_height;
};

TheoraEncoderState *encoder_of(CodecSession *cs) { return static_cast<TheoraEncoderState *>(cs->private_state); }
theora_state *state_of(CodecSession *cs) { return &encoder_of(cs)->library; }
const TheoraLibrary &routines_of(CodecSession *cs) { return *encoder_of(cs)->routines; }

// Grows the extra data by one header: a big-endian two-byte length, then the packet's bytes. A
// 42-byte packet adds 0x00 0x2A and its 42 bytes, so extra_data_size rises by 44. The session's
// pointer and size change only after the reallocation has succeeded.
int append_header(CodecSession *cs, const ogg_packet &packet, const char *which) {
    if (packet.bytes < 0 || packet.bytes > LARGEST_HEADER) {
        log_message(cs, LogLevel::Error, "libtheora: the %s header has %ld bytes\n", which, long(packet.bytes));
        return -1;
    }
    const int n = int(packet.bytes);
    // Written as a subtraction so that the test cannot overflow itself: n is at most 65535 here.
    if (cs->extra_data_size > INT32_MAX - n - 2) {
        log_message(cs, LogLevel::Error, "libtheora: the headers overflow the extra data\n");
        return -1;
    }
    auto *grown = static_cast<uint8_t *>(memory_realloc(cs->extra_data, size_t(cs->extra_data_size) + n + 2));
    if (!grown) {
        log_message(cs, LogLevel::Error, "libtheora: no memory for the %s header\n", which);
        return -1;
    }
    cs->extra_data = grown;
    grown[cs->extra_data_size] = uint8_t(n >> 8);
    grown[cs->extra_data_size + 1] = uint8_t(n);
    if (n) std::memcpy(grown + cs->extra_data_size + 2, packet.packet, size_t(n));
    cs->extra_data_size += n + 2;
    return 0;
}

int theora_encoder_init(CodecSession *cs) {
    const char *why = "";
    const TheoraLibrary *lib = theora_library(&why);
    if (!lib) {
        log_message(cs, LogLevel::Error, "libtheora: %s\n", why);
        return -1;
    }
    encoder_of(cs)->routines = lib;
    theora_info info;
    lib->info_init(&info);
    // The coded frame is whole macroblocks; the picture sits at its top-left.
    info.width = uint32_t((cs->width + 15) & ~15);
    info.height = uint32_t((cs->height + 15) & ~15);
    info.frame_width = uint32_t(cs->width);
    info.frame_height = uint32_t(cs->height);
    info.offset_x = 0;
    info.offset_y = 0;
    // The time base is seconds per frame and the library wants frames per second, so the fraction
    // is turned over: 1/25 becomes 25/1.
    info.fps_numerator = uint32_t(cs->time_base.den);
    info.fps_denominator = uint32_t(cs->time_base.num);
    // With no aspect given, square pixels are declared instead of a zero ratio.
    if (cs->pixel_aspect.num) {
        info.aspect_numerator = uint32_t(cs->pixel_aspect.num);
        info.aspect_denominator = uint32_t(cs->pixel_aspect.den);
    } else {
        info.aspect_numerator = info.aspect_denominator = 1;
    }
    info.colorspace = OC_CS_UNSPECIFIED;
    info.target_bitrate = cs->bit_rate;
    info.quality = 0;
    info.quick_p = 1;
    info.dropframes_p = 0;
    info.keyframe_auto_p = 1;
    info.keyframe_frequency = uint32_t(cs->key_interval);
    info.keyframe_frequency_force = uint32_t(cs->key_interval);
    info.keyframe_data_target_bitrate = uint32_t(float(cs->bit_rate) * KEY_FRAME_RATE_FACTOR);
    info.keyframe_auto_threshold = 80;
    info.keyframe_mindistance = uint32_t(cs->min_key_interval);
    info.noise_sensitivity = 1;
    info.sharpness = 0;
    info.pixelformat = OC_PF_420;
    const int r = lib->encode_init(state_of(cs), &info);
    // Cleared before the result is looked at, so that the failure path releases it too.
    lib->info_clear(&info);
    if (r != 0) {
        log_message(cs, LogLevel::Error, "libtheora: the encoder refused the settings (%d)\n", r);
        return -1;
    }
    ogg_packet packet;
    if (lib->encode_header(state_of(cs), &packet) < 0 || append_header(cs, packet, "identification") < 0)
        return -1;
    theora_comment comment;
    lib->comment_init(&comment);
    int failed = lib->encode_comment(&comment, &packet) < 0;
    if (!failed) {
        failed = append_header(cs, packet, "comment") < 0;
        // Unlike the other headers, the comment packet's bytes are the caller's.
        std::free(packet.packet);
    }
    if (!failed) failed = lib->encode_tables(state_of(cs), &packet) < 0 || append_header(cs, packet, "setup") < 0;
    // Reached on success and failure alike, which is why the steps above collect into failed
    // instead of returning.
    lib->comment_clear(&comment);
    if (failed) return -1;
    TheoraEncoderState *e = encoder_of(cs);
    e->frame_width = (cs->width + 15) & ~15;
    e->frame_height = (cs->height + 15) & ~15;
    e->frame = static_cast<uint8_t *>(memory_alloc(size_t(e->frame_width) * e->frame_height * 3 / 2));
    cs->coded_picture = picture_alloc();
    if (!e->frame || !cs->coded_picture) {
        log_message(cs, LogLevel::Error, "libtheora: no memory for the frame\n");
        return -1;
    }
    return 0;
}

// Returns the packet's size, 0 when there is no picture or the library has no packet to give, and
// -1 on an error.
int theora_encoder_encode(CodecSession *cs, uint8_t *out, int out_size, const void *in) {
    const auto *picture = static_cast<const Picture *>(in);
    if (!picture) return 0;
    if (picture->line_sizes[1] != picture->line_sizes[2]) {
        log_message(cs, LogLevel::Error, "libtheora: the chroma planes have line sizes %d and %d\n",
                    picture->line_sizes[1], picture->line_sizes[2]);
        return -1;
    }
    TheoraEncoderState *e = encoder_of(cs);
    const int fw = e->frame_width, fh = e->frame_height;
    // The planes lie back to back: for a 1376x768 frame, U starts at 1056768 and V a quarter of
    // that further on, at 1320960.
    uint8_t *planes[3] = {e->frame, e->frame + size_t(fw) * fh, e->frame + size_t(fw) * fh * 5 / 4};
    for (int p = 0; p < 3; p++) {
        // Chroma sizes round up so that an odd last column or row keeps its samples: a picture 170
        // wide has 85 chroma columns, padded to 88.
        const int w = p ? (cs->width + 1) / 2 : cs->width, h = p ? (cs->height + 1) / 2 : cs->height;
        const int pw = p ? fw / 2 : fw, ph = p ? fh / 2 : fh;
        for (int y = 0; y < ph; y++) {
            uint8_t *row = planes[p] + size_t(y) * pw;
            // Rows beyond the picture read its last row again, and the memset then extends the
            // last sample to the right; it has length zero when the picture already fills the
            // width.
            std::memcpy(row, picture->planes[p] + ptrdiff_t(y < h ? y : h - 1) * picture->line_sizes[p], size_t(w));
            std::memset(row + w, row[w - 1], size_t(pw - w));
        }
    }
    yuv_buffer yuv;
    yuv.y_width = fw;
    yuv.y_height = fh;
    yuv.y_stride = fw;
    yuv.uv_width = fw / 2;
    yuv.uv_height = fh / 2;
    yuv.uv_stride = fw / 2;
    yuv.y = planes[0];
    yuv.u = planes[1];
    yuv.v = planes[2];
    const int r = routines_of(cs).encode_yuv_in(state_of(cs), &yuv);
    if (r != 0) {
        const char *why = r == -10 ? "the picture size differs from the encoder's" : r == -1 ? "the encoder is not ready"
                                                                                         : "the library failed";
        log_message(cs, LogLevel::Error, "libtheora: picture refused (%d): %s\n", r, why);
        return -1;
    }
    ogg_packet packet;
    // The 0 says that more pictures may follow; close passes 1 to end the stream.
    const int got = routines_of(cs).encode_packetout(state_of(cs), 0, &packet);
    if (got == 0) return 0;
    if (got != 1) {
        log_message(cs, LogLevel::Error, "libtheora: no packet (%d)\n", got);
        return -1;
    }
    if (packet.bytes > out_size) {
        log_message(cs, LogLevel::Error, "libtheora: a packet of %ld bytes exceeds the %d-byte buffer\n",
                    long(packet.bytes), out_size);
        return -1;
    }
    std::memcpy(out, packet.packet, size_t(packet.bytes));
    return int(packet.bytes);
}

// The library is asked for a last packet and cleared, but its answer is judged only at the end, so
// an error there does not keep the buffers from being freed. Results 0 and -1 count as a normal
// end.
int theora_encoder_close(CodecSession *cs) {
    int r = 0;
    if (encoder_of(cs)->routines) {
        ogg_packet packet;
        r = routines_of(cs).encode_packetout(state_of(cs), 1, &packet);
        routines_of(cs).clear(state_of(cs));
    }
    memory_free_and_clear(&encoder_of(cs)->frame);
    memory_free_and_clear(&cs->coded_picture);
    memory_free_and_clear(&cs->extra_data);
    cs->extra_data_size = 0;
    if (r == 0 || r == -1) return 0;
    log_message(cs, LogLevel::Error, "libtheora: closing gave %d: %s\n", r,
                r == 1 ? "a packet was still waiting" : "the library failed");
    return -1;
}

const int32_t THEORA_LAYOUTS[] = {PixelLayout::Planar420, -1};

}  // namespace

Codec libtheora_encoder = {"libtheora", MediaType::Video, CodecIdentifier::Theora, int32_t(sizeof(TheoraEncoderState)),
                           theora_encoder_init, theora_encoder_encode, theora_encoder_close, nullptr, 0, nullptr,
                           nullptr, nullptr, THEORA_LAYOUTS};
