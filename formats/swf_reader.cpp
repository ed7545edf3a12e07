// SWF reading: finds the sound stream head, the video stream definition or
// the JPEG bitmaps, then delivers sound blocks, video frames and bitmaps as
// packets. Compressed movies are refused.
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/flv.h"
#include "util/log.h"

namespace {

// Both ids are negative because video streams use the 16-bit id from the file, 0 to 65535, as
// their format id. The made-up ids can therefore never match a video frame's id.
constexpr int SWF_JPEG_FORMAT_ID = -2;
constexpr int SWF_AUDIO_FORMAT_ID = -1;
// The largest tag body taken as a packet: the 32-bit length is the file's
// word only.
constexpr int64_t SWF_MAX_TAG_LENGTH = 1 << 26;

SwfState *state_of(Container *c) { return static_cast<SwfState *>(c->format_state); }

// Compressed movies score as well, which brings them to read_header, where the refusal is logged.
int swf_reader_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 3) return 0;
    const uint8_t *d = probe->data;
    return (d[0] == 'F' || d[0] == 'C') && d[1] == 'W' && d[2] == 'S' ? 100 : 0;
}

// The next tag's code and body length; -1 at the end of the input or for a
// length no file of this kind holds.
int next_tag(ByteStream *s, int64_t *length) {
    // The upper ten bits are the code and the lower six the length; a length of 63 means that a
    // 32-bit one follows. For example 0x04C5 is tag 19 with 5 bytes, and 0x057F is tag 21 with its
    // length in the next four bytes.
    const unsigned v = bytestream_read_u16le(s);
    int64_t n = v & 63;
    if (n == 63) n = bytestream_read_u32le(s);
    // The limit also keeps later casts of the length to int in range. On -1 the caller's length is
    // not written.
    if (bytestream_is_at_end(s) || n > SWF_MAX_TAG_LENGTH) return -1;
    *length = n;
    return static_cast<int>(v >> 6);
}

ContainerStream *stream_with_format_id(Container *c, int id) {
    for (unsigned i = 0; i < c->stream_count; i++)
        if (c->streams[i]->format_id == id) return c->streams[i];
    return nullptr;
}

// Guards both kinds of picture stream in read_header: whichever of tag 60 or tag 21 comes first
// becomes the only video stream.
bool has_video_stream(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++)
        if (c->streams[i]->codec_session->media_type == MediaType::Video) return true;
    return false;
}

// Scans the tags up to the first sound block or video frame, adding streams on the way, then seeks
// back so that read_packet meets the first media tag again from its header.
int swf_reader_read_header(Container *c, const ContainerParameters *) {
    SwfState *swf = state_of(c);
    ByteStream *s = &c->byte_stream;
    // The shift drops the fourth byte, the version, and leaves the three signature letters.
    const uint32_t signature = bytestream_read_u32be(s) >> 8;
    if (signature == ('C' << 16 | 'W' << 8 | 'S')) {
        log_message(c, LogLevel::Error, "compressed SWF files are not read\n");
        return ResultCode::Io;
    }
    if (signature != ('F' << 16 | 'W' << 8 | 'S')) return ResultCode::Io;
    bytestream_skip(s, 4);  // file length
    // The top five bits give the width n of four fields, so 4n - 3 bits remain after this byte.
    // For n = 15 that is 57 bits, or 8 bytes, which (15 + 1) / 2 gives.
    const int bits = bytestream_read_u8(s) >> 3;
    bytestream_skip(s, (bits + 1) / 2);  // the rest of the frame rectangle
    // Kept as the raw number in 1/256 frames per second: 12 frames per second is stored as 3072.
    swf->frame_rate = static_cast<int32_t>(bytestream_read_u16le(s));
    bytestream_skip(s, 2);  // frame count
    swf->samples_per_frame = 0;
    // Below 0 means that no sound stream head has been met; read_packet then passes over sound
    // blocks.
    swf->audio_stream_index = -1;

    int64_t jpeg_position = -1;
    int64_t position = bytestream_tell(s);
    for (;;) {
        // Taken before the tag header is read, since the final seek must land on the header and
        // not on the body.
        position = bytestream_tell(s);
        int64_t length = 0;
        const int tag = next_tag(s, &length);
        if (tag < 0) break;
        // Only the first sound head makes a stream; later ones fall through to the plain skip.
        if ((tag == 18 || tag == 45) && swf->audio_stream_index < 0) {
            if (length < 4) {
                log_message(c, LogLevel::Error, "sound stream head of %lld bytes\n", static_cast<long long>(length));
                return ResultCode::Io;
            }
            bytestream_skip(s, 1);  // playback format
            const int v = bytestream_read_u8(s);
            swf->samples_per_frame = static_cast<int32_t>(bytestream_read_u16le(s));
            const int rate_bits = (v >> 2) & 3;
            // Rate bits of 0 would also make the shift below negative. As an example, a byte of
            // 0x2F means format 2 (MP3), rate bits 3 for 11025 << 2 = 44100 Hz, and two channels.
            if (rate_bits == 0) {
                log_message(c, LogLevel::Error, "5512 Hz stream sound is not read\n");
                return ResultCode::Io;
            }
            ContainerStream *st = container_add_stream(c, SWF_AUDIO_FORMAT_ID);
            if (!st) return ResultCode::NoMemory;
            swf->audio_stream_index = st->index;
            CodecSession *cs = st->codec_session;
            cs->channels = (v & 1) + 1;
            cs->media_type = MediaType::Audio;
            cs->codec_id = codec_tag_find_id(swf_audio_codec_tags, static_cast<uint32_t>((v >> 4) & 15));
            cs->sample_rate = 11025 << (rate_bits - 1);
            st->parse_mode = StreamParseMode::SplitFrames;
            container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
            // Four bytes of the body are already read; the skip keeps the scan on a tag boundary.
            bytestream_skip(s, length - 4);
        } else if (tag == 60 && !has_video_stream(c)) {
            // The fields read below take exactly ten bytes, so a shorter body would make the last
            // skip negative.
            if (length < 10) {
                log_message(c, LogLevel::Error, "video stream definition of %lld bytes\n",
                            static_cast<long long>(length));
                return ResultCode::Io;
            }
            const int id = static_cast<int>(bytestream_read_u16le(s));
            bytestream_skip(s, 2);  // frame count
            const int width = static_cast<int>(bytestream_read_u16le(s));
            const int height = static_cast<int>(bytestream_read_u16le(s));
            bytestream_skip(s, 1);  // flags
            const int codec = bytestream_read_u8(s);
            // The movie's own id becomes the format id, by which read_packet matches video frames
            // to this stream.
            ContainerStream *st = container_add_stream(c, id);
            if (!st) return ResultCode::NoMemory;
            CodecSession *cs = st->codec_session;
            cs->media_type = MediaType::Video;
            cs->codec_id = codec_tag_find_id(swf_video_codec_tags, static_cast<uint32_t>(codec));
            cs->width = width;
            cs->height = height;
            bytestream_skip(s, length - 10);
        } else if (tag == 21 && !has_video_stream(c)) {
            ContainerStream *st = container_add_stream(c, SWF_JPEG_FORMAT_ID);
            if (!st) return ResultCode::NoMemory;
            st->codec_session->media_type = MediaType::Video;
            st->codec_session->codec_id = CodecIdentifier::Mjpeg;
            // Remembers the first bitmap. The scan runs on past it to look for a sound head, and
            // without the seek back the bitmaps passed on the way would be lost.
            jpeg_position = position;
            bytestream_skip(s, length);
        } else if (tag == 19 || tag == 61) {
            // This tag holds media, so it stays for read_packet; position still points at its
            // header.
            break;
        } else {
            bytestream_skip(s, length);
        }
        if (bytestream_get_error(s) < 0) break;
    }
    if (bytestream_seek(s, jpeg_position >= 0 ? jpeg_position : position, 0) < 0) return ResultCode::Io;
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        if (st->codec_session->media_type != MediaType::Video) continue;
        // The rate divides the time unit, so 0 cannot stand, but only a movie with a picture
        // stream is refused for it.
        if (swf->frame_rate <= 0) {
            log_message(c, LogLevel::Error, "the movie states a frame rate of 0\n");
            return ResultCode::Io;
        }
        // One unit is 256 / frame_rate seconds: for 3072 that is 1/12 second, one movie frame.
        container_stream_set_time_unit(st, 64, 256, swf->frame_rate);
    }
    return 0;
}

// Reads a packet of size bytes; the count or a negative result.
int read_payload(ByteStream *s, Packet *packet, int64_t size, int stream) {
    // The size fits an int because next_tag limits the length. Fewer bytes than asked for still
    // make a packet.
    const int count = packet_read_from_bytestream(s, packet, static_cast<int>(size));
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = stream;
    return count;
}

// Reads tags until one yields a packet for a known stream and skips the others by their length.
// Every path that goes on must use up the whole tag body, or the next header would be read from
// the middle of it.
int swf_reader_read_packet(Container *c, Packet *packet) {
    SwfState *swf = state_of(c);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        int64_t length = 0;
        const int tag = next_tag(s, &length);
        if (tag < 0) return ResultCode::Io;
        // The body opens with a two-byte stream id and a two-byte frame number, so a frame needs
        // more than four bytes.
        if (tag == 61 && length > 4) {
            const int id = static_cast<int>(bytestream_read_u16le(s));
            ContainerStream *st = stream_with_format_id(c, id);
            if (st && st->codec_session->media_type == MediaType::Video) {
                const int frame = static_cast<int>(bytestream_read_u16le(s));
                const int r = read_payload(s, packet, length - 4, st->index);
                // The frame number serves directly as the time stamp, because read_header set the
                // time unit to one movie frame.
                if (r > 0) packet->pts = frame;
                return r;
            }
            // The id is already read, so only the rest of the body is skipped.
            bytestream_skip(s, length - 2);
        } else if (tag == 19 && swf->audio_stream_index >= 0) {
            ContainerStream *st = c->streams[swf->audio_stream_index];
            int64_t size = length;
            // MP3 blocks alone have four bytes in front of the sound: a block of 421 bytes gives a
            // packet of 417. Other codecs get the whole body.
            if (st->codec_session->codec_id == CodecIdentifier::Mp3) {
                if (length <= 4) {
                    bytestream_skip(s, length);
                    continue;
                }
                bytestream_skip(s, 4);  // sample count and seek samples
                size -= 4;
            }
            if (size <= 0) continue;
            const int r = read_payload(s, packet, size, st->index);
            if (r > 0) packet->flags |= PacketFlag::Key;
            return r;
        } else if (tag == 21 && length > 6 && stream_with_format_id(c, SWF_JPEG_FORMAT_ID)) {
            ContainerStream *st = stream_with_format_id(c, SWF_JPEG_FORMAT_ID);
            bytestream_skip(s, 2);  // character id
            const int size = static_cast<int>(length - 2);
            if (packet_alloc_payload(packet, size) < 0) return ResultCode::NoMemory;
            packet->stream_number = st->index;
            packet->flags |= PacketFlag::Key;
            // A cut picture gives its payload back before it ends the input.
            if (bytestream_read_bytes(s, packet->payload, 4) != 4) {
                packet_release(packet);
                return ResultCode::Io;
            }
            // An empty JPEG in front of the picture is dropped.
            static const uint8_t EMPTY_JPEG[4] = {0xFF, 0xD8, 0xFF, 0xD9};
            const bool empty_first = std::memcmp(packet->payload, EMPTY_JPEG, 4) == 0;
            // The first four bytes are read on their own to be tested. If they are the empty JPEG,
            // the picture is read over them, otherwise after them. A tag of 1006 bytes thus gives
            // 1000 or 1004 bytes of payload.
            uint8_t *to = empty_first ? packet->payload : packet->payload + 4;
            const int got = bytestream_read_bytes(s, to, size - 4);
            if (got != size - 4) {
                packet_release(packet);
                return ResultCode::Io;
            }
            packet->payload_size = empty_first ? size - 4 : size;
            // Dropping the empty JPEG moves the end of the payload four bytes forward of the
            // allocated size, so the padding is cleared from the new end.
            std::memset(packet->payload + packet->payload_size, 0, PACKET_PADDING_SIZE);
            return packet->payload_size;
        } else {
            if (tag == 61 || tag == 19 || tag == 21)
                if ((tag == 61 && length <= 4) || (tag == 21 && length <= 6))
                    log_message(c, LogLevel::Error, "tag %d of %lld bytes holds no frame\n", tag,
                                static_cast<long long>(length));
            bytestream_skip(s, length);
        }
        if (bytestream_get_error(s) < 0) return ResultCode::Io;
    }
}

int swf_reader_close(Container *) { return 0; }

}  // namespace

// The numbers are the codec byte of tag 60. The writer uses this table in the other direction, so
// a change here alters both; the None entry ends the list.
const CodecTagEntry swf_video_codec_tags[] = {
    {CodecIdentifier::FlashH263, 2},
    {CodecIdentifier::FlashScreenVideo, 3},
    {CodecIdentifier::Vp6Flash, 4},
    {CodecIdentifier::None, 0},
};

// The numbers are the upper four bits of the second byte in a sound stream head.
const CodecTagEntry swf_audio_codec_tags[] = {
    {CodecIdentifier::Pcm16Le, 3},
    {CodecIdentifier::FlashAdpcm, 1},
    {CodecIdentifier::Mp3, 2},
    {CodecIdentifier::None, 0},
};

// clang-format off
Demuxer swf_demuxer = {
    "swf", "Flash movie", sizeof(SwfState), swf_reader_probe, swf_reader_read_header, swf_reader_read_packet,
    swf_reader_close, nullptr, nullptr, 0, "swf", 0, nullptr, nullptr, nullptr,
};
// clang-format on
