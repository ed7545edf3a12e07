// SWF writing: uncompressed movies of one video stream (Motion JPEG as
// bitmaps drawn by a rectangle shape, Sorenson H.263 or VP6 as an embedded
// video object) and MP3 stream sound gathered into one block per frame.
// Every tag's length is known before its header goes out, so nothing is
// patched but the file length and frame count at the end of a seekable
// output.
#include <cstdlib>
#include <cstring>

#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/flv.h"
#include "util/log.h"

namespace {

constexpr int SWF_TAG_END = 0;
constexpr int SWF_TAG_SHOW_FRAME = 1;
constexpr int SWF_TAG_DEFINE_SHAPE = 2;
constexpr int SWF_TAG_FREE_CHARACTER = 3;
constexpr int SWF_TAG_PLACE_OBJECT = 4;
constexpr int SWF_TAG_REMOVE_OBJECT = 5;
constexpr int SWF_TAG_STREAM_BLOCK = 19;
constexpr int SWF_TAG_JPEG = 21;
constexpr int SWF_TAG_PLACE_OBJECT2 = 26;
constexpr int SWF_TAG_STREAM_HEAD2 = 45;
constexpr int SWF_TAG_VIDEO_STREAM = 60;
constexpr int SWF_TAG_VIDEO_FRAME = 61;
// Length a file claims until the trailer knows its own.
constexpr uint32_t SWF_PLACEHOLDER_LENGTH = 0x6400000;
// Reaching this count only logs a message; writing goes on.
constexpr int SWF_FRAME_LIMIT = 16000;
// Sample rate the audio-less timing assumes.
constexpr int SWF_DEFAULT_SAMPLE_RATE = 44100;
// Movie units per pixel: a width of 320 pixels is written as 6400.
constexpr int TWIPS = 20;
// The value 1.0 in 16.16 fixed point, as the matrix scales are written.
constexpr int FIXED_ONE = 0x10000;

SwfState *state_of(Container *c) { return static_cast<SwfState *>(c->format_state); }

// A tag body of fixed small size, with bit-packed records.
struct TagBody {
    // Collects a whole body in memory, so that put_tag knows its size before it writes the header.
    uint8_t data[128];
    int size = 0;
    void u8(unsigned v) { data[size++] = static_cast<uint8_t>(v); }
    void u16(unsigned v) {
        u8(v & 0xFF);
        u8(v >> 8 & 0xFF);
    }
    void bytes(const char *text, int n) {
        std::memcpy(data + size, text, n);
        size += n;
    }
};

// Bits of a signed field that holds v: 0 for 0.
int bit_count(int v) {
    if (v == 0) return 0;
    unsigned m = static_cast<unsigned>(std::abs(v));
    int n = 0;
    while (m) {
        n++;
        m >>= 1;
    }
    return n + 1;
}

// The start value is the least width returned, which lets callers chain calls or keep a field from
// having no bits.
int largest_count(int start, int a, int b) {
    int n = start;
    if (bit_count(a) > n) n = bit_count(a);
    if (bit_count(b) > n) n = bit_count(b);
    return n;
}

// Bit records go through a writer over the body's free tail.
struct BitRecord {
    TagBody &body;
    BitWriter w;
    // The writer starts at the body's current end, and body.size does not move until the
    // destructor runs. Nothing else may be appended to the body while a record is open.
    explicit BitRecord(TagBody &b) : body(b) {
        bitwriter_init(&w, body.data + body.size, static_cast<int64_t>(sizeof body.data) - body.size);
    }
    void put(int n, int32_t v) {
        // A width of 0 writes nothing, as for a rectangle whose sides are all 0.
        if (n > 0) bitwriter_put_bits(&w, n, static_cast<uint32_t>(v));
    }
    // Flushes the last bits and only then adds the bytes used to the body, which puts the next
    // field on a byte boundary.
    ~BitRecord() {
        bitwriter_flush(&w);
        body.size += static_cast<int>(w.write_pointer - w.start);
    }
};

// All four sides share one width, given in the first five bits. For 320x200 pixels, 6400 needs 14
// bits, so the record is 5 + 4 * 14 = 61 bits and takes 8 bytes.
void put_rectangle(TagBody &body, int xmin, int xmax, int ymin, int ymax) {
    BitRecord r(body);
    const int n = largest_count(largest_count(0, xmin, xmax), ymin, ymax);
    r.put(5, n);
    r.put(n, xmin);
    r.put(n, xmax);
    r.put(n, ymin);
    r.put(n, ymax);
}

// Scale and rotation are both written even when they change nothing, each after a 1 bit that
// announces it; the translation has no such bit. Widths start at 1, so zero values still take one
// bit. FIXED_ONE needs 18 bits.
void put_matrix(TagBody &body, int scale_x, int rotate0, int rotate1, int scale_y, int tx, int ty) {
    BitRecord r(body);
    r.put(1, 1);
    int n = largest_count(1, scale_x, scale_y);
    r.put(5, n);
    r.put(n, scale_x);
    r.put(n, scale_y);
    r.put(1, 1);
    n = largest_count(1, rotate0, rotate1);
    r.put(5, n);
    r.put(n, rotate1);
    r.put(n, rotate0);
    n = largest_count(1, tx, ty);
    r.put(5, n);
    r.put(n, tx);
    r.put(n, ty);
}

// The width is stored less 2 in four bits, so it must lie between 2 and 17. The size check in
// write_header keeps to that: 65535 needs 17. An edge of 320 uses 10 bits and stores 8.
void put_edge(BitRecord &r, int dx, int dy) {
    const int n = largest_count(2, dx, dy);
    r.put(1, 1);  // edge record
    r.put(1, 1);  // straight
    r.put(4, n - 2);
    // Edges along an axis carry one distance, after a bit that is 1 for vertical and 0 for
    // horizontal. Other edges carry both.
    if (dx == 0) {
        r.put(1, 0);
        r.put(1, 1);
        r.put(n, dy);
    } else if (dy == 0) {
        r.put(1, 0);
        r.put(1, 0);
        r.put(n, dx);
    } else {
        r.put(1, 1);
        r.put(n, dx);
        r.put(n, dy);
    }
}

void put_tag_header(ByteStream *s, int code, int64_t length, bool long_form) {
    // A length of 63 in the short header marks the long form, so bodies from 63 bytes up must use
    // it. The short header for a show-frame tag is 1 << 6, or 0x40.
    if (long_form || length >= 63) {
        bytestream_write_u16le(s, static_cast<unsigned>(code << 6 | 63));
        bytestream_write_u32le(s, static_cast<uint32_t>(length));
    } else {
        bytestream_write_u16le(s, static_cast<unsigned>(code << 6 | length));
    }
}

void put_tag(ByteStream *s, int code, const TagBody &body) {
    put_tag_header(s, code, body.size, false);
    bytestream_write_bytes(s, body.data, body.size);
}

// Picks the streams, checks the picture size and frame rate, then writes the movie header, the
// shape that Motion JPEG pictures fill and the sound head. An H.263 or VP6 stream is defined
// later, with its first frame.
int swf_writer_write_header(Container *c) {
    SwfState *swf = state_of(c);
    ByteStream *s = &c->byte_stream;
    const CodecSession *audio = nullptr;
    const CodecSession *video = nullptr;
    for (unsigned i = 0; i < c->stream_count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        if (cs->media_type == MediaType::Audio) {
            // The samples per frame must be known because write_packet counts the waiting sound
            // with them.
            if (cs->codec_id != CodecIdentifier::Mp3 || cs->samples_per_frame <= 0 || audio) {
                log_message(c, LogLevel::Error, "SWF holds one MP3 audio stream\n");
                return -1;
            }
            audio = cs;
            swf->audio_stream_index = static_cast<int32_t>(i);
        } else if (cs->media_type == MediaType::Video) {
            if ((cs->codec_id != CodecIdentifier::Mjpeg && cs->codec_id != CodecIdentifier::FlashH263 &&
                 cs->codec_id != CodecIdentifier::Vp6Flash) ||
                video) {
                log_message(c, LogLevel::Error, "SWF holds one Motion JPEG, Sorenson H.263 or VP6 video stream\n");
                return -1;
            }
            video = cs;
        }
    }
    swf->frame_number = swf->video_frame_number = swf->audio_fifo_fill = swf->pending_samples = 0;

    // Stands in for the picture when there is only sound: 320x200 at 10 frames per second, which
    // makes 4410 samples per frame at 44100 Hz.
    int width = 320, height = 200, rate = 10, rate_base = 1;
    if (video) {
        swf->video_codec = video->codec_id;
        swf->has_video = 1;
        width = video->width;
        height = video->height;
        rate = video->time_base.den;
        rate_base = video->time_base.num;
        if (width <= 0 || width > 0xFFFF || height <= 0 || height > 0xFFFF || rate <= 0 || rate_base <= 0) {
            log_message(c, LogLevel::Error, "video of %dx%d at %d/%d frames per second is not written\n", width,
                        height, rate, rate_base);
            return -1;
        }
    }
    // The rate is den / num of the time base in 1/256 steps, rounded down: 25 gives 6400, and
    // 30000/1001 gives 7672. It must fit 16 bits and not round to 0.
    const int64_t frame_rate = int64_t{rate} * 256 / rate_base;
    if (frame_rate <= 0 || frame_rate > 0xFFFF) {
        log_message(c, LogLevel::Error, "SWF frame rates run from 1/256 to 255 per second\n");
        return -1;
    }
    // A guess of 600 seconds, 15000 frames at 25 per second. It stays in the file when the output
    // cannot seek.
    const int64_t frame_count = int64_t{rate} * 600 / rate_base;
    swf->audio_codec = audio ? audio->codec_id : 0;
    const int64_t sample_rate = audio ? audio->sample_rate : SWF_DEFAULT_SAMPLE_RATE;
    swf->samples_per_frame = static_cast<int32_t>(sample_rate * rate_base / rate);

    bytestream_write_chars(s, "FWS");
    bytestream_write_u8(s, swf->video_codec == CodecIdentifier::Vp6Flash   ? 8
                           : swf->video_codec == CodecIdentifier::FlashH263 ? 6
                                                                            : 4);
    bytestream_write_u32le(s, SWF_PLACEHOLDER_LENGTH);
    TagBody frame;
    put_rectangle(frame, 0, width * TWIPS, 0, height * TWIPS);
    bytestream_write_bytes(s, frame.data, frame.size);
    bytestream_write_u16le(s, static_cast<unsigned>(frame_rate));
    // The rectangle before it varies in length, so the place of the frame count has to be
    // remembered for the trailer.
    swf->frame_count_position = bytestream_tell(s);
    bytestream_write_u16le(s, static_cast<unsigned>(frame_count > 0xFFFF ? 0xFFFF : frame_count));

    if (swf->video_codec == CodecIdentifier::Mjpeg) {
        TagBody shape;
        shape.u16(1);
        // The shape is drawn with one unit per pixel, a twentieth of its final size. The matrix
        // that places it in write_frame scales it up by TWIPS.
        put_rectangle(shape, 0, width, 0, height);
        shape.u8(1);     // one fill style
        shape.u8(0x41);  // clipped bitmap
        shape.u16(0);    // bitmap id
        put_matrix(shape, FIXED_ONE, 0, 0, FIXED_ONE, 0, 0);
        shape.u8(0);  // no line style
        {
            // The braces close the record before put_tag runs; otherwise its bits would not yet be
            // counted in the body.
            BitRecord r(shape);
            r.put(4, 1);  // fill bits
            r.put(4, 0);  // line bits
            r.put(1, 0);  // style change: new fill style 0, move to
            r.put(5, 3);
            // The move has one-bit fields, both 0, so the outline starts at the origin. The last
            // bit picks the first fill style, in the single fill bit declared above.
            r.put(5, 1);
            r.put(1, 0);
            r.put(1, 0);
            r.put(1, 1);
            // The four edges lead back to the starting point and so close the rectangle.
            put_edge(r, width, 0);
            put_edge(r, 0, height);
            put_edge(r, -width, 0);
            put_edge(r, 0, -height);
            r.put(1, 0);  // end of shape
            r.put(5, 0);
        }
        put_tag(s, SWF_TAG_DEFINE_SHAPE, shape);
    }

    if (audio) {
        int v;
        // The rate sits in bits 2 and 3, as read_header decodes it: 14 holds 3, for 44100 Hz.
        // Stereo adds bit 0, and the 0x20 below adds format 2, MP3. Stereo at 44100 Hz gives 0x2F
        // as the second byte.
        switch (audio->sample_rate) {
        case 11025: v = 6; break;
        case 22050: v = 10; break;
        case 44100: v = 14; break;
        default:
            log_message(c, LogLevel::Error, "SWF stream sound is 11025, 22050 or 44100 Hz, not %d Hz\n",
                        audio->sample_rate);
            return -1;
        }
        if (audio->channels == 2) v |= 1;
        TagBody head;
        head.u8(static_cast<unsigned>(v));
        head.u8(static_cast<unsigned>(v | 0x20));
        head.u16(static_cast<unsigned>(swf->samples_per_frame));
        head.u16(0);
        put_tag(s, SWF_TAG_STREAM_HEAD2, head);
    }
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

// One movie frame: the picture's tags (when data is given), the sound
// gathered since the last frame, and the show-frame tag.
int swf_writer_write_frame(Container *c, const CodecSession *cs, const uint8_t *data, int size) {
    SwfState *swf = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (swf->frame_number == SWF_FRAME_LIMIT)
        log_message(c, LogLevel::Info, "players stop at %d frames; this movie goes on\n", SWF_FRAME_LIMIT);
    if (data && cs->codec_id == CodecIdentifier::Mjpeg) {
        // Bitmap id 0 and the place at depth 1 are used again for each picture, so the previous
        // ones must go first. The first frame has none to remove.
        if (swf->frame_number > 0) {
            TagBody remove;
            remove.u16(1);
            remove.u16(1);
            put_tag(s, SWF_TAG_REMOVE_OBJECT, remove);
            TagBody free_character;
            free_character.u16(0);
            put_tag(s, SWF_TAG_FREE_CHARACTER, free_character);
        }
        // The six extra bytes are the bitmap id and the empty JPEG: a picture of 1000 bytes makes
        // a body of 1006.
        put_tag_header(s, SWF_TAG_JPEG, int64_t{size} + 6, true);
        bytestream_write_u16le(s, 0);
        static const uint8_t EMPTY_JPEG[4] = {0xFF, 0xD8, 0xFF, 0xD9};
        bytestream_write_bytes(s, EMPTY_JPEG, 4);
        bytestream_write_bytes(s, data, size);
        TagBody place;
        place.u16(1);
        place.u16(1);
        put_matrix(place, TWIPS * FIXED_ONE, 0, 0, TWIPS * FIXED_ONE, 0, 0);
        put_tag(s, SWF_TAG_PLACE_OBJECT, place);
    } else if (data) {
        TagBody place;
        // The stream is defined once, just before its first frame. The counter itself never wraps
        // to 16 bits, only the written number does, so the definition is not repeated after 65536
        // frames.
        if (swf->video_frame_number == 0) {
            TagBody define;
            define.u16(0);
            define.u16(15000);
            define.u16(static_cast<unsigned>(cs->width));
            define.u16(static_cast<unsigned>(cs->height));
            define.u8(0);
            define.u8(codec_tag_find_tag(swf_video_codec_tags, cs->codec_id));
            put_tag(s, SWF_TAG_VIDEO_STREAM, define);
            // The flags 0x36 announce a character id, a matrix, a ratio and a name, which follow
            // in that order after the depth. For later frames, 0x11 changes the object already at
            // that depth and carries only the ratio, the number of the frame to show.
            place.u8(0x36);
            place.u16(1);
            place.u16(0);
            put_matrix(place, FIXED_ONE, 0, 0, FIXED_ONE, 0, 0);
            place.u16(static_cast<unsigned>(swf->video_frame_number));
            // Six bytes take in the zero that ends the name.
            place.bytes("video", 6);
        } else {
            place.u8(0x11);
            place.u16(1);
            place.u16(static_cast<unsigned>(swf->video_frame_number & 0xFFFF));
        }
        put_tag(s, SWF_TAG_PLACE_OBJECT2, place);
        put_tag_header(s, SWF_TAG_VIDEO_FRAME, int64_t{size} + 4, true);
        bytestream_write_u16le(s, 0);
        // Counted up only here, after the place tag, so that both tags carry the same frame
        // number.
        bytestream_write_u16le(s, static_cast<unsigned>(swf->video_frame_number++ & 0xFFFF));
        bytestream_write_bytes(s, data, size);
    }
    swf->frame_number++;
    // The sound goes before the show-frame tag and so belongs to this frame. The four extra bytes
    // are the sample count and a seek value of 0. The buffer then starts empty for the next frame.
    if (swf->audio_codec && swf->audio_fifo_fill > 0) {
        put_tag_header(s, SWF_TAG_STREAM_BLOCK, int64_t{swf->audio_fifo_fill} + 4, true);
        bytestream_write_u16le(s, static_cast<unsigned>(swf->pending_samples & 0xFFFF));
        bytestream_write_u16le(s, 0);
        bytestream_write_bytes(s, swf->audio_fifo, swf->audio_fifo_fill);
        swf->audio_fifo_fill = 0;
        swf->pending_samples = 0;
    }
    put_tag_header(s, SWF_TAG_SHOW_FRAME, 0, false);
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

// Sound waits in the buffer until a video packet writes a frame. Without video, each sound packet
// makes a frame of its own. Streams of other kinds are dropped without an error.
int swf_writer_write_packet(Container *c, Packet *packet) {
    SwfState *swf = state_of(c);
    const CodecSession *cs = c->streams[packet->stream_number]->codec_session;
    if (cs->media_type == MediaType::Audio) {
        // The sum is made in 64 bits so that it cannot overflow before the test. The buffer may
        // come within one byte of full but never fills.
        if (int64_t{swf->audio_fifo_fill} + packet->payload_size >= SWF_AUDIO_FIFO_SIZE) {
            log_message(c, LogLevel::Error, "more than %d bytes of sound wait for a video frame\n",
                        SWF_AUDIO_FIFO_SIZE);
            return -1;
        }
        std::memcpy(swf->audio_fifo + swf->audio_fifo_fill, packet->payload, packet->payload_size);
        swf->audio_fifo_fill += packet->payload_size;
        // Each packet counts as one codec frame: three packets of 1152 samples put 3456 in the
        // block.
        swf->pending_samples += cs->samples_per_frame;
        if (!swf->has_video) return swf_writer_write_frame(c, cs, nullptr, 0);
        return 0;
    }
    if (cs->media_type != MediaType::Video) return 0;
    return swf_writer_write_frame(c, cs, packet->payload, packet->payload_size);
}

int swf_writer_write_trailer(Container *c) {
    SwfState *swf = state_of(c);
    ByteStream *s = &c->byte_stream;
    put_tag_header(s, SWF_TAG_END, 0, false);
    bytestream_flush(s);
    // The length and frame count are those of what was written, audio-only
    // movies included.
    if (!s->streamed) {
        // The end is noted before seeking back, as it is both the file length and the place to
        // return to.
        const int64_t end = bytestream_tell(s);
        // The length field follows the three signature letters and the version byte.
        bytestream_seek(s, 4, 0);
        bytestream_write_u32le(s, static_cast<uint32_t>(end));
        bytestream_seek(s, swf->frame_count_position, 0);
        // The field has 16 bits, so longer movies state 65535 frames instead of a wrapped count.
        bytestream_write_u16le(s, static_cast<unsigned>(swf->frame_number > 0xFFFF ? 0xFFFF : swf->frame_number));
        bytestream_seek(s, end, 0);
        bytestream_flush(s);
    }
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

}  // namespace

// clang-format off
Muxer swf_muxer = {
    "swf", "Flash movie", "application/x-shockwave-flash", "swf", sizeof(SwfState), CodecIdentifier::Mp3,
    CodecIdentifier::FlashH263, swf_writer_write_header, swf_writer_write_packet, swf_writer_write_trailer, 0,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
