// RealMedia reading: the chunk headers, the stream descriptions with their
// audio and video type-specific data, and the packets, found by searching for
// packet headers so that damaged stretches are passed over.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/rm.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

using Id = CodecIdentifier;

// These tags are compared with values from bytestream_read_u32le, whereas REGISTER_INDX is matched
// against bytes shifted in from the top, so the two kinds cannot be exchanged.
constexpr uint32_t TAG_RA = codec_tag_make('.', 'r', 'a', '\xfd');
constexpr uint32_t TAG_RMF = codec_tag_make('.', 'R', 'M', 'F');
constexpr uint32_t TAG_PROP = codec_tag_make('P', 'R', 'O', 'P');
constexpr uint32_t TAG_CONT = codec_tag_make('C', 'O', 'N', 'T');
constexpr uint32_t TAG_MDPR = codec_tag_make('M', 'D', 'P', 'R');
constexpr uint32_t TAG_DATA = codec_tag_make('D', 'A', 'T', 'A');
constexpr uint32_t TAG_VIDO = codec_tag_make('V', 'I', 'D', 'O');
constexpr uint32_t REGISTER_INDX = 0x494E4458;  // "INDX" as shifted in, first byte highest

RmState *state_of(Container *c) { return static_cast<RmState *>(c->format_state); }

// A text behind an 8- or 16-bit length; at most capacity - 1 characters kept,
// the rest read and dropped.
void read_text(ByteStream *s, int length, char *out, int capacity) {
    // One byte of capacity is held back for the terminator, so a 200-character text read into a
    // 128-byte buffer keeps 127 characters and skips 73.
    const int kept = std::min(length, capacity - 1);
    const int got = bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(out), kept);
    // A read that fails or returns nothing leaves an empty string, so callers never see an
    // unterminated buffer.
    out[got > 0 ? got : 0] = '\0';
    // The full stated length is consumed even when the text is cut, because the next field starts
    // right behind it.
    if (length > kept) bytestream_skip(s, length - kept);
}
void read_text8(ByteStream *s, char *out, int capacity) { read_text(s, bytestream_read_u8(s), out, capacity); }
void read_text16(ByteStream *s, char *out, int capacity) { read_text(s, bytestream_read_u16be(s), out, capacity); }

// The fields sit in the file in exactly this order, each behind its own length byte, so the calls
// cannot be reordered.
void read_texts8(Container *c, ByteStream *s) {
    read_text8(s, c->title, sizeof c->title);
    read_text8(s, c->author, sizeof c->author);
    read_text8(s, c->copyright, sizeof c->copyright);
    read_text8(s, c->comment, sizeof c->comment);
}

// Extra data of length bytes into a zeroed block with the packet padding; -1
// for a length nothing real comes near or that the input does not hold.
int read_extra_data(Container *c, ByteStream *s, CodecSession *cs, uint32_t length) {
    if (length >= 0xFFFFFFF8u || length > (1u << 24)) {
        log_message(c, LogLevel::Error, "codec data of %u bytes\n", length);
        return -1;
    }
    // Dropping the old block and zeroing its size first keeps pointer and size consistent on every
    // error return. The size is set again only after all bytes have arrived, so a short read
    // leaves a block with size 0.
    memory_free_and_clear(&cs->extra_data);
    cs->extra_data_size = 0;
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(length + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return ResultCode::NoMemory;
    if (bytestream_read_bytes(s, cs->extra_data, static_cast<int>(length)) != static_cast<int>(length)) {
        log_message(c, LogLevel::Error, "codec data cut short\n");
        return -1;
    }
    cs->extra_data_size = static_cast<int32_t>(length);
    return 0;
}

// The largest byte offset + 1 the de-interleaving loops of a block write, so
// that a header whose values would place data outside the buffer is refused.
int64_t interleaved_extent(int32_t id, int64_t height, int64_t frame_size, int64_t coded_size, int64_t unit) {
    // This is the end of the last piece, at x = height / 2 - 1 and y = height - 1. With height 12,
    // frame size 228 and coded size 38 it gives 5 * 456 + 11 * 38 + 38 = 2736, exactly the 12 *
    // 228 bytes of the buffer.
    if (id == Id::RealAudio288) return (height / 2 - 1) * 2 * frame_size + (height - 1) * coded_size + coded_size;
    int64_t largest = 0;
    // Even rows fill the first half of the slots and odd rows the second half: for height 6, rows
    // 0 to 5 go to slots 0, 3, 1, 4, 2, 5, so the largest is 5. The expression must stay the same
    // as the one in rm_reader_read_packet.
    for (int64_t y = 0; y < height; y++) largest = std::max(largest, ((height + 1) / 2) * (y & 1) + (y >> 1));
    // The last column starts height * (frame_size / unit - 1) units in. With height 6 and four
    // units to a frame this is 6 * 3 + 5 = 23 units plus the unit itself, 24 in all. The unit must
    // not be zero here, which the caller tests beforehand.
    return unit * (height * (frame_size / unit - 1) + largest) + unit;
}

// Streams of these codecs are gathered in the shared audio_buffer. A codec added here also needs
// its layout covered by interleaved_extent and by the gathering loops in rm_reader_read_packet.
bool is_interleaved(int32_t id) { return id == Id::RealAudio288 || id == Id::Cook || id == Id::Atrac3; }

// The audio header behind ".ra" 0xFD; 0 or -1.
int read_audio_header(Container *c, ContainerStream *st, bool read_texts) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = st->codec_session;
    // The upper 16 bits carry the header version. For version 3 the lower 16 bits are the length
    // of the rest of the header, counted from the byte after this field.
    const uint32_t version = bytestream_read_u32be(s);
    const int header_version = (version >> 16) & 0xFF;
    if (header_version == 3) {
        const int64_t start = bytestream_tell(s);
        bytestream_skip(s, 14);
        read_texts8(c, s);
        const int64_t end = start + (version & 0xFFFF);
        // The trailing codec name is optional: it is read only if at least two more bytes, one to
        // drop and the length byte, lie within the stated header length.
        if (end >= bytestream_tell(s) + 2) {
            bytestream_read_u8(s);
            char ignored[256];
            read_text8(s, ignored, sizeof ignored);
        }
        if (end > bytestream_tell(s)) bytestream_skip(s, end - bytestream_tell(s));
        // A version 3 header is given fixed parameters, 8000 Hz mono RealAudio144, and no block
        // layout.
        cs->sample_rate = 8000;
        cs->channels = 1;
        cs->media_type = MediaType::Audio;
        cs->codec_id = Id::RealAudio144;
        return 0;
    }
    // Version 5 differs from the layout used for the other versions in two ways: six extra bytes
    // before the sample rate, and codec names stored as four plain bytes instead of
    // length-prefixed texts.
    const bool v5 = header_version == 5;
    bytestream_skip(s, 4 + 4 + 2 + 4);
    bytestream_read_u16be(s);  // flavour
    const uint32_t coded_frame_size = bytestream_read_u32be(s);
    bytestream_skip(s, 12);
    const int block_height = static_cast<int>(bytestream_read_u16be(s));
    const int frame_size = static_cast<int>(bytestream_read_u16be(s));
    const int unit_size = static_cast<int>(bytestream_read_u16be(s));
    bytestream_read_u16be(s);
    if (v5) bytestream_skip(s, 6);
    cs->sample_rate = static_cast<int32_t>(bytestream_read_u16be(s));
    bytestream_read_u32be(s);
    cs->channels = static_cast<int32_t>(bytestream_read_u16be(s));
    char name[256] = {};
    if (v5) {
        bytestream_read_u32be(s);
        // Four bytes without a terminator are read here; the zeroed array supplies it.
        bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(name), 4);
    } else {
        read_text8(s, name, sizeof name);  // interleaver
        // The second text overwrites the first, so name ends up holding the codec and not the
        // interleaver.
        read_text8(s, name, sizeof name);
    }
    cs->media_type = MediaType::Audio;
    cs->block_align = frame_size;

    // Comparing five bytes includes the terminator, so these are exact matches: "cook" fits but
    // "cooker" does not.
    if (std::memcmp(name, "dnet", 5) == 0) {
        cs->codec_id = Id::Ac3;
    } else if (std::memcmp(name, "28_8", 5) == 0) {
        cs->codec_id = Id::RealAudio288;
    } else if (std::memcmp(name, "cook", 5) == 0 || std::memcmp(name, "atrc", 5) == 0) {
        cs->codec_id = name[0] == 'c' ? Id::Cook : Id::Atrac3;
        // The gap before the length of the codec data depends on the header version, and a wrong
        // skip would make the length below meaningless.
        bytestream_skip(s, v5 ? 4 : 3);
        int r = read_extra_data(c, s, cs, bytestream_read_u32be(s));
        if (r < 0) return r;
    } else if (std::memcmp(name, "raac", 5) == 0 || std::memcmp(name, "racp", 5) == 0) {
        cs->codec_id = Id::Aac;
        bytestream_skip(s, v5 ? 4 : 3);
        const uint32_t n = bytestream_read_u32be(s);
        if (n >= 0xFFFFFFF8u) {
            log_message(c, LogLevel::Error, "codec data of %u bytes\n", n);
            return -1;
        }
        // The first byte of the AAC data is not part of the decoder configuration and is dropped,
        // hence n - 1. A length of 0 leaves the stream without extra data and is no error.
        if (n >= 1) {
            bytestream_read_u8(s);
            int r = read_extra_data(c, s, cs, n - 1);
            if (r < 0) return r;
        }
    } else {
        // An unknown codec does not fail the header. The stream stays, with its name kept as text,
        // and its packets are passed on as they are.
        cs->codec_id = Id::None;
        std::memcpy(cs->codec_name, name, sizeof cs->codec_name - 1);
        cs->codec_name[sizeof cs->codec_name - 1] = '\0';
    }

    if (is_interleaved(cs->codec_id)) {
        // Every divisor and every de-interleaving offset is checked here, once,
        // against the buffer the block is gathered in.
        const int64_t audio_frame_size = frame_size;
        // This is the size of one packet handed out: the coded frame size for RealAudio288, the
        // unit size otherwise. It later divides the buffer size, so it has to be above zero.
        const int64_t delivered = cs->codec_id == Id::RealAudio288 ? int64_t{coded_frame_size} : unit_size;
        const int64_t buffer_size = int64_t{block_height} * audio_frame_size;
        // The order of these tests matters, since each protects the later ones: delivered > 0
        // rules out a zero unit before interleaved_extent divides by it. RealAudio288 needs a
        // height of at least 2 because its loops run to height / 2.
        const bool usable =
            block_height > 0 && audio_frame_size > 0 && delivered > 0 && buffer_size <= RM_MAX_AUDIO_BUFFER &&
            delivered <= buffer_size &&
            (cs->codec_id == Id::RealAudio288 ? block_height >= 2 : audio_frame_size >= unit_size) &&
            interleaved_extent(cs->codec_id, block_height, audio_frame_size, coded_frame_size, unit_size) <=
                buffer_size;
        if (!usable) {
            log_message(c, LogLevel::Error,
                        "interleaved audio of block height %d, frame size %d, coded frame size %u and unit size %d "
                        "cannot be reassembled\n",
                        block_height, frame_size, coded_frame_size, unit_size);
            return -1;
        }
        // There is one buffer and one layout for the whole container. A later interleaved stream
        // replaces those of an earlier one, and interleaved_format_id records the current owner;
        // packets of the other stream are then read without reassembly.
        memory_free_and_clear(&rm->audio_buffer);
        rm->audio_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(buffer_size)));
        if (!rm->audio_buffer) return ResultCode::NoMemory;
        rm->audio_buffer_size = static_cast<int32_t>(buffer_size);
        rm->audio_frame_size = frame_size;
        rm->block_height = block_height;
        rm->coded_frame_size = static_cast<int32_t>(coded_frame_size);
        rm->unit_size = unit_size;
        rm->block_position = 0;
        rm->queued_audio_packets = 0;
        rm->interleaved_format_id = st->format_id;
        rm->frame_size = static_cast<int32_t>(delivered);
        // The decoder is told the size of the packets it will receive, which need not be the frame
        // size stated in the header.
        cs->block_align = rm->frame_size;
    }
    if (read_texts) {
        bytestream_skip(s, 3);
        read_texts8(c, s);
    }
    return 0;
}

int rm_reader_probe(const ProbeBuffer *p) {
    if (!p->data || p->size < 4) return 0;
    const uint8_t *d = p->data;
    // The probe asks for two zero bytes behind the tag, which read_headers does not check, and it
    // needs six bytes of data for that test. The ".ra" form is decided by four.
    if (p->size >= 6 && std::memcmp(d, ".RMF\0\0", 6) == 0) return 100;
    if (std::memcmp(d, ".ra\xfd", 4) == 0) return 100;
    return 0;
}

// A RealVideo description; the stream stays a data stream unless it is one
// of the four RealVideo versions.
int read_video_header(Container *c, ContainerStream *st, int64_t end) {
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = st->codec_session;
    // An unsupported type or codec returns 0, not an error, so the other streams of the file can
    // still be opened; read_stream_description then skips whatever is left of the description.
    if (bytestream_read_u32le(s) != TAG_VIDO) {
        log_message(c, LogLevel::Error, "unsupported stream type\n");
        return 0;
    }
    const uint32_t tag = bytestream_read_u32le(s);
    if (tag != codec_tag_make('R', 'V', '1', '0') && tag != codec_tag_make('R', 'V', '2', '0') &&
        tag != codec_tag_make('R', 'V', '3', '0') && tag != codec_tag_make('R', 'V', '4', '0')) {
        log_message(c, LogLevel::Error, "unsupported video codec 0x%08x\n", tag);
        return 0;
    }
    cs->codec_tag = tag;
    cs->width = static_cast<int32_t>(bytestream_read_u16be(s));
    cs->height = static_cast<int32_t>(bytestream_read_u16be(s));
    const int rate = static_cast<int>(bytestream_read_u16be(s));
    // A rate of zero leaves the session's time base untouched, which avoids a fraction with
    // denominator 0.
    if (rate > 0) cs->time_base = Ratio{1, rate};
    cs->media_type = MediaType::Video;
    bytestream_read_u32be(s);
    bytestream_read_u16be(s);
    bytestream_read_u16be(s);
    // Whatever remains of the type-specific data after the fixed fields is the extra data. A
    // negative value means the fields already ran past the stated end.
    const int64_t left = end - bytestream_tell(s);
    if (left < 0 || left >= 0xFFFFFFF8ll) {
        log_message(c, LogLevel::Error, "video codec data of %lld bytes\n", static_cast<long long>(left));
        return -1;
    }
    int r = read_extra_data(c, s, cs, static_cast<uint32_t>(left));
    if (r < 0) return r;
    // The codec is chosen by the high four bits of extra data byte 4, not by the tag tested above:
    // a byte of 0x30 gives version 3. Fewer than five bytes count as version 0, which turns the
    // stream back into a data stream.
    const int version = cs->extra_data_size > 4 ? cs->extra_data[4] >> 4 : 0;
    switch (version) {
    case 1: cs->codec_id = Id::RealVideo1; break;
    case 2: cs->codec_id = Id::RealVideo2; break;
    case 3: cs->codec_id = Id::RealVideo3; break;
    case 4: cs->codec_id = Id::RealVideo4; break;
    default:
        log_message(c, LogLevel::Error, "unsupported RealVideo version %d\n", version);
        cs->media_type = MediaType::Data;
        break;
    }
    return 0;
}

int read_stream_description(Container *c, int64_t chunk_end) {
    ByteStream *s = &c->byte_stream;
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::Io;
    CodecSession *cs = st->codec_session;
    // Packets refer to a stream by this id, not by its index; stream_by_format_id translates
    // between the two.
    st->format_id = static_cast<int32_t>(bytestream_read_u16be(s));
    bytestream_read_u32be(s);
    cs->bit_rate = static_cast<int32_t>(bytestream_read_u32be(s));
    bytestream_skip(s, 8);
    st->first_timestamp = bytestream_read_u32be(s);
    bytestream_read_u32be(s);  // preroll
    st->duration = bytestream_read_u32be(s);
    char text[128];
    read_text8(s, text, sizeof text);  // description
    read_text8(s, text, sizeof text);  // MIME type
    // Data is the starting assumption, and the audio or video header replaces it once the type is
    // recognised.
    cs->media_type = MediaType::Data;
    // Timestamps and durations are in milliseconds, so packet timestamps can be passed on without
    // conversion.
    container_stream_set_time_unit(st, 64, 1, 1000);
    const uint32_t length = bytestream_read_u32be(s);
    const int64_t start = bytestream_tell(s);
    const int64_t end = start + length;
    int r;
    // The same four bytes as TAG_RA, but read big-endian. For any other value these bytes are
    // already consumed, and read_video_header goes on with the field behind them.
    if (bytestream_read_u32be(s) == 0x2E7261FD) {
        r = read_audio_header(c, st, false);
    } else {
        r = read_video_header(c, st, end);
    }
    if (r < 0) return r;
    const int64_t at = bytestream_tell(s);
    // The later of the two ends is taken, so that parsing resumes behind both the type-specific
    // data and the chunk. Nothing is rewound if the parser has already passed them.
    const int64_t target = std::max(end, chunk_end);
    if (target > at) bytestream_skip(s, target - at);
    return 0;
}

int read_headers(Container *c) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Format ids are 16-bit and never negative, so -1 matches no stream. A value of 0 would match
    // a stream whose id is 0.
    rm->interleaved_format_id = -1;
    const uint32_t tag = bytestream_read_u32le(s);
    if (tag == TAG_RA) {
        rm->old_format = 1;
        ContainerStream *st = container_add_stream(c, 0);
        if (!st) return -1;
        // An old file has no chunks: its single audio header is followed directly by the audio
        // data, and the descriptive texts are part of that header.
        return read_audio_header(c, st, true);
    }
    if (tag != TAG_RMF) return ResultCode::Io;
    bytestream_skip(s, 4 + 2 + 4 + 4);
    uint32_t flags = 0;
    for (;;) {
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        const int64_t chunk_start = bytestream_tell(s);
        const uint32_t chunk = bytestream_read_u32le(s);
        const uint32_t size = bytestream_read_u32be(s);
        bytestream_read_u16be(s);
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        // The tag, size and 16-bit version take 10 bytes, so a smaller size would end the chunk
        // inside its own header. DATA is exempt because its size is not used.
        if (size < 10 && chunk != TAG_DATA) return ResultCode::Io;
        const int64_t chunk_end = chunk_start + size;
        switch (chunk) {
        case TAG_PROP:
            bytestream_skip(s, 9 * 4 + 2);
            // The flags matter only when this chunk comes before DATA, since parsing ends there;
            // without it they stay 0.
            flags = bytestream_read_u16be(s);
            break;
        case TAG_CONT:
            read_text16(s, c->title, sizeof c->title);
            read_text16(s, c->author, sizeof c->author);
            read_text16(s, c->copyright, sizeof c->copyright);
            read_text16(s, c->comment, sizeof c->comment);
            break;
        case TAG_MDPR: {
            int r = read_stream_description(c, chunk_end);
            if (r < 0) return r;
            break;
        }
        case TAG_DATA:
            rm->packet_count = static_cast<int32_t>(bytestream_read_u32be(s));
            if (rm->packet_count == 0 && (flags & 4)) rm->packet_count = 90000;
            bytestream_read_u32be(s);
            // The stream now stands at the first packet header, which is where rm_reader_sync
            // begins. Reaching DATA is the one successful way out of this loop.
            return 0;
        default: break;
        }
        // Unknown chunks and unread tails are skipped by the stated size. The test keeps the
        // position from moving backwards when a handler has read past the end.
        const int64_t at = bytestream_tell(s);
        if (chunk_end > at) bytestream_skip(s, chunk_end - at);
    }
}

// The container layer does not close a demuxer whose header failed.
int rm_reader_read_header(Container *c, const ContainerParameters *) {
    int r = read_headers(c);
    if (r < 0) memory_free_and_clear(&state_of(c)->audio_buffer);
    return r;
}

// The index is written only on a match, so callers must not use it after a null result.
ContainerStream *stream_by_format_id(Container *c, int format_id, int *index) {
    for (uint32_t i = 0; i < c->stream_count; i++) {
        if (c->streams[i]->format_id == format_id) {
            *index = static_cast<int>(i);
            return c->streams[i];
        }
    }
    return nullptr;
}

// Searches the next packet header (or goes on with the rest of a partly
// delivered one). The payload length with its stream, or -1 at the end.
int rm_reader_sync(Container *c, int64_t *timestamp, int *flags, int *stream_index, int64_t *position) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    // With all bits set, four fresh bytes have to be shifted in before the value can pass as a
    // header.
    uint32_t reg = 0xFFFFFFFFu;
    while (!bytestream_is_at_end(s)) {
        *position = bytestream_tell(s);
        int length, number;
        // The rest of a video packet has no header of its own. It is returned with the stored
        // stream, no timestamp and no flags, so that rest is never marked as a key frame or
        // indexed.
        if (rm->remaining_length > 0) {
            number = rm->current_stream;
            length = rm->remaining_length;
            *timestamp = TIMESTAMP_NONE;
            *flags = 0;
        } else {
            // A byte past the end must not complete a header: its position
            // would not move, and the search would meet it again.
            const int byte = bytestream_read_u8_or_eof(s);
            if (byte < 0) break;
            reg = (reg << 8) + static_cast<uint32_t>(byte);
            if (reg == REGISTER_INDX) {
                length = static_cast<int>(bytestream_read_u16be(s)) - 6;
                if (length < 0) continue;
                bytestream_skip(s, length);
                continue;
            }
            // A header starts with a 16-bit version of zero and a 16-bit length, so the four bytes
            // together must lie between 12 and 0xFFFF. The 12 bytes are the header itself, which
            // the length includes.
            if (reg > 0xFFFF || reg < 12) continue;
            // The packet starts at its version field, the four bytes just
            // taken: seeking there reads the whole header again.
            *position = bytestream_tell(s) - 4;
            // For the bytes 00 00 02 0C the register holds 524, which leaves a payload of 512
            // bytes.
            length = static_cast<int>(reg) - 12;
            reg = 0xFFFFFFFFu;
            number = static_cast<int>(bytestream_read_u16be(s));
            *timestamp = bytestream_read_u32be(s);
            bytestream_read_u8(s);
            *flags = bytestream_read_u8(s);
        }
        if (stream_by_format_id(c, number, stream_index)) return length;
        if (rm->remaining_length > 0) {
            bytestream_skip(s, length);
            rm->remaining_length = 0;
            continue;
        }
        // A header of no stream is taken for payload bytes that looked like
        // one (a search that starts inside a packet meets them, runs of zeros
        // do): the search goes on from the byte after its start, where the
        // input can go back, instead of skipping the length it states, which
        // could pass over real packets.
        if (!s->streamed) bytestream_seek(s, *position + 1, 0);
    }
    return -1;
}

// One of the two lengths of a video packet prefix: 2 bytes for values below
// 0x4000 (marked by bit 14), else 4 bytes; bit 15 carries no length.
uint32_t read_video_number(ByteStream *s, int *length) {
    // A raw 0x4123 gives 0x123 and costs two bytes; a raw 0x0001 followed by 0x2345 gives 0x12345
    // and costs four. The length is lowered without a check and may become negative, which the
    // caller has to test.
    const uint32_t v = bytestream_read_u16be(s) & 0x7FFF;
    *length -= 2;
    if (v >= 0x4000) return v - 0x4000;
    *length -= 2;
    return v << 16 | bytestream_read_u16be(s);
}

// The packet gets its own copy, so the buffer can be refilled for the next block while earlier
// packets are still in use.
int deliver_from_buffer(RmState *rm, Packet *packet, int offset, int size) {
    int r = packet_alloc_payload(packet, size);
    if (r < 0) return r;
    std::memcpy(packet->payload, rm->audio_buffer + offset, static_cast<size_t>(size));
    return 0;
}

// Reads exactly size bytes into the audio buffer; the header check keeps
// every offset inside it.
void read_into_buffer(RmState *rm, ByteStream *s, int64_t offset, int size) {
    if (offset < 0 || offset + size > rm->audio_buffer_size) return;
    bytestream_read_bytes(s, rm->audio_buffer + offset, size);
}

int read_payload(ByteStream *s, Packet *packet, int length) {
    // An empty unit yields an empty packet instead of an error, whereas a read that returns 0
    // bytes for a positive length is reported as an input error.
    if (length <= 0) return packet_alloc_payload(packet, 0);
    int r = packet_read_from_bytestream(s, packet, length);
    if (r < 0) return r;
    return r == 0 ? ResultCode::Io : 0;
}

int read_queued(Container *c, RmState *rm, Packet *packet) {
    ContainerStream *st = c->streams[rm->audio_stream_number];
    const CodecSession *cs = st->codec_session;
    int r;
    if (cs->codec_id == Id::Aac) {
        // For AAC, block_position holds the number of units in the packet. With 4 units, 3 are
        // queued after the first, so this gives 1, 2 and 3 in turn. The bytes are still in the
        // stream and must be read in that order.
        const int at = rm->block_position - rm->queued_audio_packets;
        r = read_payload(&c->byte_stream, packet, at >= 0 && at < 16 ? rm->aac_unit_lengths[at] : 0);
    } else {
        // The buffer is handed out from front to back. With 2736 bytes in frames of 38 there are
        // 72 packets; the first is delivered when the block is complete, and 71 queued ones then
        // start at offset 38.
        const int count = rm->audio_buffer_size / rm->frame_size;
        r = deliver_from_buffer(rm, packet, rm->frame_size * (count - rm->queued_audio_packets), rm->frame_size);
    }
    // The count drops even when the read failed, so an error cannot make later calls repeat the
    // same entry forever.
    rm->queued_audio_packets--;
    packet->flags = 0;
    packet->stream_number = rm->audio_stream_number;
    return r;
}

int read_old_format(Container *c, RmState *rm, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = c->streams[0]->codec_session;
    packet->stream_number = 0;
    if (cs->codec_id == Id::RealAudio288 && rm->audio_buffer) {
        // A whole block is read at once. With height 12, frame size 228 and coded size 38, the
        // first row of pieces goes to offsets 0, 456, 912 and so on, the second row to 38, 494 and
        // so on. Neighbouring frames in the buffer therefore come from distant places in the file.
        const int h = rm->block_height;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < h / 2; x++) {
                const int64_t offset = int64_t{x} * 2 * rm->audio_frame_size + int64_t{y} * rm->coded_frame_size;
                if (bytestream_read_bytes(s, rm->audio_buffer + offset, rm->coded_frame_size) <= 0)
                    return ResultCode::Io;
            }
        }
        rm->audio_stream_number = 0;
        // One packet is returned right away, so only the others are queued.
        rm->queued_audio_packets = rm->audio_buffer_size / rm->frame_size - 1;
        packet->flags = PacketFlag::Key;
        return deliver_from_buffer(rm, packet, 0, rm->frame_size);
    }
    // Without a RealAudio288 block to rebuild, the data is passed on in pieces of up to 1000
    // bytes, and a shorter last piece is accepted.
    int r = packet_read_from_bytestream(s, packet, 1000);
    if (r < 0) return r;
    return r == 0 ? ResultCode::Io : 0;
}

void swap_ac3_words(Packet *packet) {
    // AC-3 is stored here with the two bytes of each 16-bit word exchanged. An odd last byte has
    // no partner and stays as it is.
    for (int i = 0; i + 1 < packet->payload_size; i += 2) std::swap(packet->payload[i], packet->payload[i + 1]);
}

int rm_reader_read_packet(Container *c, Packet *packet) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Queued packets must go out before anything else is read: AAC units still lie at the current
    // stream position, and a new interleaved block would overwrite the buffer.
    if (rm->queued_audio_packets > 0) {
        int r = read_queued(c, rm, packet);
        if (r < 0) return r;
        if (c->streams[packet->stream_number]->codec_session->codec_id == Id::Ac3) swap_ac3_words(packet);
        return 0;
    }
    if (rm->old_format) {
        int r = read_old_format(c, rm, packet);
        if (r < 0) return r;
        return 0;
    }
    for (;;) {
        int64_t timestamp, position;
        int flags, index;
        int length = rm_reader_sync(c, &timestamp, &flags, &index, &position);
        if (length < 0) return ResultCode::Io;
        ContainerStream *st = c->streams[index];
        CodecSession *cs = st->codec_session;
        // Audio packets have no sequence byte; the value 1 lets them pass the test for an index
        // entry below.
        int sequence = 1;
        int r;
        if (cs->media_type == MediaType::Video) {
            const int h = bytestream_read_u8(s);
            length--;
            // Bit 6 of the first byte means that no sequence byte follows. Each byte of the prefix
            // is taken off length so that it ends up as the payload size.
            if (!(h & 0x40)) {
                sequence = bytestream_read_u8(s);
                length--;
            }
            uint32_t frame_length = 0;
            // When the top two bits are 01 the lengths are absent, and frame_length 0 then means
            // that the piece runs to the end of the packet.
            if ((h & 0xC0) != 0x40) {
                frame_length = read_video_number(s, &length);
                read_video_number(s, &length);  // offset of the piece in its frame
            }
            bytestream_read_u8(s);  // picture number
            length--;
            if (length < 0) {
                // The prefix claims more than the packet holds: the packet is lost.
                rm->remaining_length = 0;
                continue;
            }
            rm->remaining_length = length;
            rm->current_stream = st->format_id;
            // One packet may hold several frames. With 700 bytes left and a frame length of 300,
            // 300 are delivered and 400 remain; the next call gets those 400 from rm_reader_sync
            // and reads a new prefix from them. A frame length that reaches or exceeds what is
            // left takes everything.
            if (frame_length != 0 && frame_length < static_cast<uint32_t>(length))
                length = static_cast<int>(frame_length);
            rm->remaining_length -= length;
            r = read_payload(s, packet, length);
        } else if (is_interleaved(cs->codec_id) && st->format_id == rm->interleaved_format_id) {
            // A key flag marks the start of a block, so gathering restarts here even if packets of
            // the previous block were lost. Only the first packet's timestamp is kept, for the
            // block as a whole.
            if (flags & 2) rm->block_position = 0;
            if (rm->block_position == 0) rm->audio_timestamp = timestamp;
            const int y = rm->block_position;
            const int h = rm->block_height;
            int consumed = 0;
            if (cs->codec_id == Id::RealAudio288) {
                // Each packet carries one row y of the block, and its pieces are spread over the
                // buffer two frames apart.
                for (int x = 0; x < h / 2; x++) {
                    read_into_buffer(rm, s, int64_t{x} * 2 * rm->audio_frame_size + int64_t{y} * rm->coded_frame_size,
                                     rm->coded_frame_size);
                    consumed += rm->coded_frame_size;
                }
            } else {
                const int unit = rm->unit_size;
                for (int x = 0; x < rm->audio_frame_size / unit; x++) {
                    // Row y owns one slot in every group of h units. With h = 6 and y = 1 the slot
                    // is 3, so the units go to places 3, 9, 15 and so on.
                    read_into_buffer(rm, s, int64_t{unit} * (int64_t{h} * x + ((h + 1) / 2) * (y & 1) + (y >> 1)),
                                     unit);
                    consumed += unit;
                }
            }
            // Bytes beyond the row are skipped so that the next search starts at a packet header.
            if (length > consumed) bytestream_skip(s, length - consumed);
            // Nothing is returned until all h rows are in; the loop simply fetches the next
            // packet.
            if (++rm->block_position < h) continue;
            rm->block_position = 0;
            rm->audio_stream_number = index;
            rm->queued_audio_packets = rm->audio_buffer_size / rm->frame_size - 1;
            r = deliver_from_buffer(rm, packet, 0, rm->frame_size);
            timestamp = rm->audio_timestamp;
            flags = 2;
        } else if (cs->codec_id == Id::Aac) {
            // The unit count sits in bits 4 to 7: 0x0040 means 4 units. It cannot exceed 15, so it
            // always fits aac_unit_lengths.
            const int n = (bytestream_read_u16be(s) & 0xF0) >> 4;
            length -= 2;
            int64_t total = 0;
            for (int i = 0; i < n; i++) {
                rm->aac_unit_lengths[i] = static_cast<int32_t>(bytestream_read_u16be(s));
                total += rm->aac_unit_lengths[i];
            }
            length -= 2 * n;
            if (n == 0 || total > length) {
                // Sub-packets that do not fit the packet: skip it whole.
                if (length > 0) bytestream_skip(s, length);
                continue;
            }
            rm->audio_stream_number = index;
            rm->queued_audio_packets = n - 1;
            // Here the field holds the unit count, from which read_queued works out which length
            // comes next.
            rm->block_position = n;
            r = read_payload(s, packet, rm->aac_unit_lengths[0]);
            flags |= 2;
        } else {
            r = read_payload(s, packet, length);
        }
        if (r < 0) return r;
        // The payload has been read by now, so dropping the packet leaves the stream behind it and
        // the loop can go straight on.
        if (st->discard_level >= DiscardLevel::DropAll ||
            (st->discard_level >= DiscardLevel::KeyFramesOnly && !(flags & 2))) {
            packet_release(packet);
            continue;
        }
        packet->stream_number = index;
        packet->pts = timestamp;
        packet->byte_position = position;
        if (flags & 2) {
            packet->flags |= PacketFlag::Key;
            // Only the piece whose low seven sequence bits equal 1 is indexed, so an entry points
            // at the start of a key frame and not into its middle. A sequence byte of 0x81
            // qualifies as well.
            if ((sequence & 0x7F) == 1) seek_index_add(st, position, timestamp, 0, 0, PacketFlag::Key);
        }
        if (cs->codec_id == Id::Ac3) swap_ac3_words(packet);
        return 0;
    }
}

// Whether what follows a header candidate at `at` is another packet header,
// the index or the end: a search that starts inside a packet meets payload
// bytes that look like a header (runs of zeros do), and taking one would skip
// real packets. Returns to where it was.
bool followed_by_packet(ByteStream *s, int64_t at, int length) {
    // The length leaves out the 12 header bytes, so they are added back: a candidate at 1000 with
    // 512 payload bytes should be followed by a header at 1524.
    const int64_t next = at + 12 + length;
    const int64_t size = bytestream_get_size(s);
    // When the size is known, a packet may end exactly at the end of the input but not beyond it.
    if (size > 0 && next >= size) return next == size;
    const int64_t back = bytestream_tell(s);
    // If the stream cannot seek to the next position, the candidate is accepted, as nothing speaks
    // against it.
    bool plausible = true;
    if (bytestream_seek(s, next, 0) >= 0) {
        uint32_t v = 0;
        int got = 0;
        for (; got < 4; got++) {
            const int byte = bytestream_read_u8_or_eof(s);
            if (byte < 0) break;
            v = v << 8 | static_cast<uint32_t>(byte);
        }
        // Reading no byte at all means the end of the input and is accepted, but one to three
        // bytes are too few for a header and count against the candidate.
        plausible = got == 0 || (got == 4 && (v == REGISTER_INDX || v == 0 || (v <= 0xFFFF && v >= 12)));
    }
    bytestream_seek(s, back, 0);
    return plausible;
}

int64_t rm_reader_timestamp_at(Container *c, int stream_index, int64_t *position, int64_t) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Old files have no packet headers and thus no timestamps to find.
    if (rm->old_format) return TIMESTAMP_NONE;
    if (bytestream_seek(s, *position, 0) < 0) return TIMESTAMP_NONE;
    // This state belongs to the position left behind. A remaining length kept here would make
    // rm_reader_sync take the bytes at the new position for the rest of a video packet, and queued
    // audio would be delivered from the old place.
    rm->remaining_length = 0;
    rm->queued_audio_packets = 0;
    rm->block_position = 0;
    int64_t timestamp, at;
    int64_t retry_from = *position;
    for (;;) {
        int flags, index;
        int length = rm_reader_sync(c, &timestamp, &flags, &index, &at);
        if (length < 0) return TIMESTAMP_NONE;
        if (!followed_by_packet(s, at, length)) {
            // Every retry starts later than the one before.
            if (at + 1 <= retry_from || bytestream_seek(s, at + 1, 0) < 0) return TIMESTAMP_NONE;
            retry_from = at + 1;
            continue;
        }
        ContainerStream *st = c->streams[index];
        int sequence = 1;
        if (st->codec_session->media_type == MediaType::Video) {
            // Just enough of the video prefix is read to learn the sequence number, and the bytes
            // are taken off length so that the skip at the end of the loop still lands on the next
            // packet.
            const int h = bytestream_read_u8(s);
            length--;
            if (!(h & 0x40)) {
                sequence = bytestream_read_u8(s);
                length--;
            }
        }
        // Key frames of every stream met on the way are added to the index, but only one of the
        // requested stream ends the search. The position is written back on success alone and
        // points at the packet header, so reading can resume there.
        if ((flags & 2) && (sequence & 0x7F) == 1) {
            seek_index_add(st, at, timestamp, 0, 0, PacketFlag::Key);
            if (index == stream_index) break;
        }
        if (length > 0) bytestream_skip(s, length);
    }
    *position = at;
    return timestamp;
}

int rm_reader_close(Container *c) {
    // The extra data belongs to the codec sessions and is not released here; the reassembly buffer
    // is the block this reader allocates for its own state.
    memory_free_and_clear(&state_of(c)->audio_buffer);
    return 0;
}

}  // namespace

// clang-format off
Demuxer rm_demuxer = {
    "rm", "RealMedia", sizeof(RmState), rm_reader_probe, rm_reader_read_header, rm_reader_read_packet,
    rm_reader_close, nullptr, rm_reader_timestamp_at, 0, "rm,ra,rmvb", 0, nullptr, nullptr, nullptr,
};
// clang-format on
