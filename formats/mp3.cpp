// MPEG audio files with ID3v1 and ID3v2 tags: probe, reader and writer.
#include "formats/mp3.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/mpeg_audio_header.h"
#include "container/bytestream.h"
#include "container/bytestream_peek.h"
#include "util/mathematics.h"
#include "util/log.h"

namespace {

// clang-format off
const char *const GENRES[ID3V1_GENRE_COUNT] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native US", "Cabaret", "New Wave", "Psychedelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob",
    "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
    "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House", "Dance Hall",
};
// clang-format on

// Identification text of the writer; its length is part of the tag size.
constexpr char ENCODER_TEXT[] = "mediaconv-1";
static_assert(sizeof ENCODER_TEXT - 1 == 11, "the tag size counts an 11-character text");

// Bytes of the track text the reader converts.
constexpr int TRACK_TEXT_SIZE = 16;

constexpr uint32_t id4(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}
constexpr uint32_t id3(char a, char b, char c) { return id4('\0', a, b, c); }

uint32_t syncsafe(const uint8_t *b) {
    return uint32_t(b[0] & 0x7F) << 21 | uint32_t(b[1] & 0x7F) << 14 | uint32_t(b[2] & 0x7F) << 7 | (b[3] & 0x7F);
}

size_t text_length(const char *text, size_t size) { return strnlen(text, size); }

// Moves forward by count bytes; a pipe is read through, since its byte
// stream can only seek within what it holds.
void skip_forward(ByteStream *s, int64_t count) {
    if (count <= 0) return;
    if (!s->streamed) {
        bytestream_skip(s, count);
        return;
    }
    uint8_t scratch[4096];
    while (count > 0) {
        int n = count > int64_t(sizeof scratch) ? int(sizeof scratch) : int(count);
        int got = bytestream_read_bytes(s, scratch, n);
        if (got <= 0) return;
        count -= got;
    }
}

void skip_to(ByteStream *s, int64_t position) { skip_forward(s, position - bytestream_tell(s)); }

// Copies a fixed-size ID3v1 field up to its first zero byte.
void copy_v1_text(char *destination, size_t destination_size, const uint8_t *field, size_t field_size) {
    size_t n = 0;
    while (n < field_size && field[n] && n + 1 < destination_size) n++;
    std::memcpy(destination, field, n);
    destination[n] = 0;
}

void read_v1_tag(Container *c) {
    ByteStream *s = &c->byte_stream;
    int64_t size = bytestream_get_size(s);
    if (s->streamed || size <= ID3V1_TAG_SIZE) return;
    uint8_t tag[ID3V1_TAG_SIZE];
    if (bytestream_seek(s, size - ID3V1_TAG_SIZE, 0) >= 0 &&
        bytestream_read_bytes(s, tag, ID3V1_TAG_SIZE) == ID3V1_TAG_SIZE && std::memcmp(tag, "TAG", 3) == 0) {
        copy_v1_text(c->title, sizeof c->title, tag + 3, 30);
        copy_v1_text(c->author, sizeof c->author, tag + 33, 30);
        copy_v1_text(c->album, sizeof c->album, tag + 63, 30);
        char year[5];
        copy_v1_text(year, sizeof year, tag + 93, 4);
        c->year = std::atoi(year);
        copy_v1_text(c->comment, sizeof c->comment, tag + 97, 30);
        if (tag[125] == 0 && tag[126] != 0) c->track = tag[126];
        if (tag[127] < ID3V1_GENRE_COUNT) {
            std::strncpy(c->genre, GENRES[tag[127]], sizeof c->genre - 1);
            c->genre[sizeof c->genre - 1] = 0;
        }
    }
    bytestream_seek(s, 0, 0);
}

// Reads a text frame's body of frame_size bytes into destination (size
// bytes): UTF-8 as it is, ISO-8859-1 converted to UTF-8; other encodings
// leave the destination as it was. Leaves the stream anywhere in the frame.
void read_text_frame(Container *c, int64_t frame_size, char *destination, int size) {
    ByteStream *s = &c->byte_stream;
    if (frame_size < 1 || size < 2) return;
    int encoding = bytestream_read_u8(s);
    int64_t left = frame_size - 1;
    if (encoding == 3) {
        int n = left < size - 1 ? int(left) : size - 1;
        int got = bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(destination), n);
        destination[got > 0 ? got : 0] = 0;
    } else if (encoding == 0) {
        int written = 0;
        // A character is kept only whole, so the text stays valid UTF-8.
        for (; left > 0 && written < size - 2; left--) {
            int ch = bytestream_read_u8_or_eof(s);
            if (ch < 0) break;
            if (ch < 0x80) {
                destination[written++] = char(ch);
            } else {
                if (written + 2 > size - 2) break;
                destination[written++] = char(0xC0 | (ch >> 6));
                destination[written++] = char(0x80 | (ch & 0x3F));
            }
        }
        destination[written] = 0;
    }
}

void read_frames(Container *c, int version, int64_t left) {
    ByteStream *s = &c->byte_stream;
    const int header_size = version == 2 ? 6 : 10;
    while (left >= header_size) {
        uint32_t id;
        int64_t size;
        if (version == 2) {
            id = bytestream_read_u24be(s);
            size = bytestream_read_u24be(s);
        } else {
            id = bytestream_read_u32be(s);
            uint8_t b[4];
            if (bytestream_read_bytes(s, b, 4) != 4) return;
            // Only version 4 stores frame sizes in 7-bit groups.
            size = version == 4 ? syncsafe(b) : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | b[2] << 8 | b[3];
            bytestream_skip(s, 2);
        }
        if (bytestream_is_at_end(s)) return;
        left -= header_size + size;
        if (left < 0 || id == 0) return;
        const int64_t frame_end = bytestream_tell(s) + size;
        char track[TRACK_TEXT_SIZE];
        switch (id) {
        case id3('T', 'T', '2'):
        case id4('T', 'I', 'T', '2'): read_text_frame(c, size, c->title, sizeof c->title); break;
        case id3('T', 'P', '1'):
        case id4('T', 'P', 'E', '1'): read_text_frame(c, size, c->author, sizeof c->author); break;
        case id3('T', 'A', 'L'):
        case id4('T', 'A', 'L', 'B'): read_text_frame(c, size, c->album, sizeof c->album); break;
        case id3('T', 'C', 'O'):
        case id4('T', 'C', 'O', 'N'): read_text_frame(c, size, c->genre, sizeof c->genre); break;
        case id3('T', 'C', 'R'):
        case id4('T', 'C', 'O', 'P'): read_text_frame(c, size, c->copyright, sizeof c->copyright); break;
        case id3('T', 'R', 'K'):
        case id4('T', 'R', 'C', 'K'):
            track[0] = 0;
            read_text_frame(c, size, track, sizeof track);
            if (track[0]) c->track = std::atoi(track);  // an unread frame keeps the ID3v1 value
            break;
        default: break;
        }
        skip_to(s, frame_end);
    }
}

}  // namespace

const char *id3v1_genre_name(int index) { return index >= 0 && index < ID3V1_GENRE_COUNT ? GENRES[index] : nullptr; }

bool id3v2_header_recognised(const uint8_t *b) {
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[3] != 0xFF && b[4] != 0xFF && b[6] < 0x80 && b[7] < 0x80 &&
           b[8] < 0x80 && b[9] < 0x80;
}

// ---------------------------------------------------------------- reader

namespace {

// Frames a real stream runs to before it counts: one or two plausible
// headers turn up by chance in any kilobytes of other data.
constexpr int PROBE_RUN_FRAMES = 4;

uint32_t header_at(const uint8_t *d) {
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

// Version, layer and sample rate: what every frame of one stream shares.
constexpr uint32_t STREAM_FIELDS = 0x001E0C00u;

struct FrameRun {
    int frames;
    bool ends_at_data_end;  // the last frame ends exactly at the end of the data, or at an ID3v1 tag there
};

// Frames that follow one another from start (up to PROBE_RUN_FRAMES), each
// header valid, agreeing with the first in version, layer and sample rate,
// and found exactly at the previous frame's end.
FrameRun frame_run(const ProbeBuffer *probe, int start) {
    FrameRun run{0, false};
    uint32_t first = 0;
    int64_t position = start;
    while (run.frames < PROBE_RUN_FRAMES && position + 4 <= probe->size) {
        const uint32_t header = header_at(probe->data + position);
        MpegAudioHeader h;
        // Emphasis 2 is reserved.
        if (mpeg_audio_header_decode(header, &h) != 0 || h.frame_size <= 0 || (header & 3) == 2) break;
        if (run.frames == 0)
            first = header;
        else if ((header ^ first) & STREAM_FIELDS)
            break;
        run.frames++;
        position += h.frame_size;
    }
    const int64_t tail = probe->size - position;
    run.ends_at_data_end =
        run.frames > 0 && (tail == 0 || (tail == ID3V1_TAG_SIZE && std::memcmp(probe->data + position, "TAG", 3) == 0));
    return run;
}

}  // namespace

int mp3_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    if (probe->size >= ID3V2_HEADER_SIZE && id3v2_header_recognised(probe->data)) return 51;
    // Runs may start in the first 4096 bytes and go on through all the data.
    const int end = probe->size - 4 < 4096 ? probe->size - 4 : 4096;
    int best = 0;
    for (int start = 0; start < end; start++) {
        const FrameRun run = frame_run(probe, start);
        // A file of a few frames only, held whole.
        if (start == 0 && (run.frames >= PROBE_RUN_FRAMES || run.ends_at_data_end)) return 51;
        if (run.frames > best) best = run.frames;
    }
    return best >= PROBE_RUN_FRAMES ? 25 : 0;
}

namespace {

// A VBR file's first frame, written by the encoder in place of audio, holds
// a "Xing" (or, for CBR, "Info") tag with the count of the frames after it:
// the duration, where the first frame's bit rate says nothing about the rest.
void read_frame_count_tag(Container *c, ContainerStream *stream) {
    const uint8_t *d;
    constexpr int NEEDED = 4 + 2 + 32 + 12;  // header, CRC, the longest side information, tag, flags, count
    if (bytestream_peek(&c->byte_stream, NEEDED, &d) < NEEDED) return;
    MpegAudioHeader h;
    const uint32_t word = uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
    if (!mpeg_audio_header_plausible(word) || mpeg_audio_header_decode(word, &h) != 0 || h.layer != 3) return;
    const int side = h.lsf ? (h.channels == 1 ? 9 : 17) : (h.channels == 1 ? 17 : 32);
    const uint8_t *tag = d + 4 + (h.error_protection ? 2 : 0) + side;
    if (std::memcmp(tag, "Xing", 4) != 0 && std::memcmp(tag, "Info", 4) != 0) return;
    if (!(tag[7] & 1)) return;  // no frame count
    const uint32_t frames = uint32_t(tag[8]) << 24 | tag[9] << 16 | tag[10] << 8 | tag[11];
    if (frames == 0 || h.sample_rate <= 0) return;
    const int64_t samples = int64_t(frames) * h.samples_per_frame;
    stream->first_timestamp = 0;
    stream->duration = rescale(samples, stream->time_unit.den, int64_t(h.sample_rate) * stream->time_unit.num);
}

int read_tags(Container *c, ContainerStream *stream);

}  // namespace

int mp3_demuxer_open(Container *c, const ContainerParameters *) {
    ContainerStream *stream = container_add_stream(c, 0);
    if (!stream) return ResultCode::NoMemory;
    const int result = read_tags(c, stream);
    if (result == 0) read_frame_count_tag(c, stream);
    return result;
}

namespace {

int read_tags(Container *c, ContainerStream *stream) {
    stream->codec_session->media_type = MediaType::Audio;
    stream->codec_session->codec_id = CodecIdentifier::Mp3;
    stream->parse_mode = StreamParseMode::SplitFrames;

    read_v1_tag(c);

    ByteStream *s = &c->byte_stream;
    uint8_t h[ID3V2_HEADER_SIZE];
    if (bytestream_read_bytes(s, h, ID3V2_HEADER_SIZE) != ID3V2_HEADER_SIZE) return -1;
    if (!id3v2_header_recognised(h)) {
        bytestream_seek(s, 0, 0);
        return 0;
    }
    const int64_t length = syncsafe(h + 6);
    const int version = h[3], flags = h[5];
    const int64_t tag_end = bytestream_tell(s) + length;
    const char *reason = nullptr;
    if (version == 2 && (flags & 0x40))
        reason = "compressed";
    else if (version < 2 || version > 4)
        reason = "unknown version";
    else if (flags & 0x80)
        reason = "unsynchronised";
    if (reason) {
        log_message(c, LogLevel::Info, "skipping ID3v2.%d tag: %s\n", version, reason);
        skip_to(s, tag_end);
        return 0;
    }
    int64_t left = length;
    if (version >= 3 && (flags & 0x40)) {
        uint8_t b[4];
        if (bytestream_read_bytes(s, b, 4) == 4) {
            // Version 3 counts the bytes after the size field, version 4 the
            // whole extended header, in 7-bit groups.
            int64_t extended = version == 3 ? (int64_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]) + 4 : syncsafe(b);
            if (extended < 4) extended = 4;
            skip_forward(s, extended - 4);
            left -= extended;
        }
    }
    if (left > 0) read_frames(c, version, left);
    skip_to(s, tag_end);
    if (version == 4 && (flags & 0x10)) skip_forward(s, 10);
    return 0;
}

}  // namespace

int mp3_demuxer_next_packet(Container *c, Packet *packet) {
    int count = packet_read_from_bytestream(&c->byte_stream, packet, MP3_PACKET_SIZE);
    if (count == ResultCode::NoMemory) return count;
    return count > 0 ? count : ResultCode::Io;
}

int mp3_do_nothing(Container *) { return 0; }

// ---------------------------------------------------------------- writer

namespace {

void put_syncsafe(ByteStream *s, uint32_t v) {
    bytestream_write_u8(s, (v >> 21) & 0x7F);
    bytestream_write_u8(s, (v >> 14) & 0x7F);
    bytestream_write_u8(s, (v >> 7) & 0x7F);
    bytestream_write_u8(s, v & 0x7F);
}

void write_text_frame(Container *c, const char *text, size_t length, uint32_t id) {
    ByteStream *s = &c->byte_stream;
    bytestream_write_u32be(s, id);
    put_syncsafe(s, uint32_t(length + 1));
    bytestream_write_u16be(s, 0);
    bytestream_write_u8(s, 3);
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), int(length));
}

void copy_v1_field(uint8_t *field, const char *text, size_t text_size, size_t field_size) {
    size_t n = text_length(text, text_size);
    std::memcpy(field, text, n < field_size ? n : field_size);
}

}  // namespace

int mp3_muxer_write_header(Container *c) {
    char track[9] = "";
    if (c->track != 0) std::snprintf(track, sizeof track, "%d", c->track);
    struct Field {
        const char *text;
        size_t length;
        uint32_t id;
    } fields[] = {
        {c->title, text_length(c->title, sizeof c->title), id4('T', 'I', 'T', '2')},
        {c->author, text_length(c->author, sizeof c->author), id4('T', 'P', 'E', '1')},
        {c->album, text_length(c->album, sizeof c->album), id4('T', 'A', 'L', 'B')},
        {c->genre, text_length(c->genre, sizeof c->genre), id4('T', 'C', 'O', 'N')},
        {c->copyright, text_length(c->copyright, sizeof c->copyright), id4('T', 'C', 'O', 'P')},
        {track, std::strlen(track), id4('T', 'R', 'C', 'K')},
    };
    const bool bit_exact = c->stream_count > 0 && (c->streams[0]->codec_session->flags & CodecFlag::BitExact);
    size_t total = 0;
    for (const Field &f : fields)
        if (f.length) total += 11 + f.length;
    if (!bit_exact) total += 11 + (sizeof ENCODER_TEXT - 1);
    if (total == 0) return 0;

    ByteStream *s = &c->byte_stream;
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>("ID3"), 3);
    bytestream_write_u8(s, 4);
    bytestream_write_u8(s, 0);
    bytestream_write_u8(s, 0);
    put_syncsafe(s, uint32_t(total));
    for (const Field &f : fields)
        if (f.length) write_text_frame(c, f.text, f.length, f.id);
    if (!bit_exact) write_text_frame(c, ENCODER_TEXT, sizeof ENCODER_TEXT - 1, id4('T', 'E', 'N', 'C'));
    return 0;
}

int mp3_muxer_write_packet(Container *c, Packet *packet) {
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    bytestream_flush(&c->byte_stream);
    return 0;
}

int mp3_muxer_write_trailer(Container *c) {
    if (c->title[0] == 0) return 0;
    uint8_t tag[ID3V1_TAG_SIZE] = {'T', 'A', 'G'};
    copy_v1_field(tag + 3, c->title, sizeof c->title, 30);
    copy_v1_field(tag + 33, c->author, sizeof c->author, 30);
    copy_v1_field(tag + 63, c->album, sizeof c->album, 30);
    // The field holds four digits; a larger year is left out rather than
    // spilling into the comment.
    if (c->year > 0 && c->year <= 9999) {
        char year[5];
        std::snprintf(year, sizeof year, "%04d", c->year);
        std::memcpy(tag + 93, year, 4);
    }
    copy_v1_field(tag + 97, c->comment, sizeof c->comment, 30);
    if (c->track > 0 && c->track <= 255) {
        tag[125] = 0;
        tag[126] = uint8_t(c->track);
    }
    tag[127] = ID3V1_GENRE_NONE;
    for (int i = 0; i < ID3V1_GENRE_COUNT; i++) {
        if (strncasecmp(GENRES[i], c->genre, sizeof c->genre) == 0) {
            tag[127] = uint8_t(i);
            break;
        }
    }
    bytestream_write_bytes(&c->byte_stream, tag, ID3V1_TAG_SIZE);
    bytestream_flush(&c->byte_stream);
    return 0;
}

// ---------------------------------------------------------------- descriptors

// clang-format off
Demuxer mp3_demuxer = {
    "mp3", "MPEG audio", 0, mp3_demuxer_probe, mp3_demuxer_open, mp3_demuxer_next_packet, mp3_do_nothing,
    nullptr, nullptr, 0, "mp2,mp3,m2a", 0, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mp2_muxer = {
    "mp2", "MPEG audio layer II", "audio/x-mpeg", "mp2,m2a", 0, CodecIdentifier::Mp2, CodecIdentifier::None,
    mp3_muxer_write_header, mp3_muxer_write_packet, mp3_muxer_write_trailer, FormatFlag::NoTimestamps,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mp3_muxer = {
    "mp3", "MPEG audio layer III", "audio/x-mpeg", "mp3", 0, CodecIdentifier::Mp3, CodecIdentifier::None,
    mp3_muxer_write_header, mp3_muxer_write_packet, mp3_muxer_write_trailer, FormatFlag::NoTimestamps,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
