// ASF reading: the header objects, data packets cut into payloads (single,
// several, or compressed sub-payloads), media objects reassembled per
// stream and descrambled when their audio was spread, and seeking through
// the simple index or a search over packet timestamps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/read_frame.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/asf.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// A payload header is at least this long; less left in a data packet is padding.
constexpr int ASF_FRAME_HEADER_SIZE = 17;
// Largest media object accepted.
constexpr uint32_t ASF_MAX_OBJECT_SIZE = 0xFFFFFF;
// Data packets are never this long.
constexpr int64_t ASF_MAX_PACKET_LENGTH = int64_t{1} << 29;
// How far the signature search looks when the file names no packet size.
constexpr int64_t ASF_SEARCH_WITHOUT_PACKET_SIZE = 65536;

AsfDemuxState *state_of(Container *c) { return static_cast<AsfDemuxState *>(c->format_state); }

// Null for an index out of range, for a missing stream and for a stream that has no state
// attached, so callers test the result instead of the index.
AsfDemuxStream *stream_state(Container *c, int index) {
    if (index < 0 || static_cast<unsigned>(index) >= c->stream_count || !c->streams[index]) return nullptr;
    return static_cast<AsfDemuxStream *>(c->streams[index]->format_state);
}

// After a short read the whole GUID is zeroed, so callers never compare a mix of new and stale
// bytes. The failure itself is not returned; callers look at the end-of-input flag.
void read_guid(ByteStream *s, AsfGuid *g) {
    if (bytestream_read_bytes(s, g->bytes, 16) != 16) std::memset(g->bytes, 0, 16);
}

// 0, 1, 2 or 4 bytes by a two-bit length type.
uint32_t read_by_type(ByteStream *s, int type, int *size) {
    // Masks the type itself, so callers just shift the wanted bits down. Type 3 means four bytes,
    // not three. The length is added to *size rather than stored, which lets a caller pass its
    // running header length.
    switch (type & 3) {
    case 1: *size += 1; return static_cast<uint32_t>(bytestream_read_u8(s));
    case 2: *size += 2; return bytestream_read_u16le(s);
    case 3: *size += 4; return bytestream_read_u32le(s);
    default: return 0;
    }
}

// length / 2 UTF-16 units as UTF-8 (no surrogate pairing); what does not fit
// in size - 1 bytes is dropped, the text always terminated.
void asf_read_utf16_text(ByteStream *s, int64_t length, char *buffer, int size) {
    // Consumes the full stated length unless the input ends, even when the buffer is already full,
    // so that the next field is read from the right place.
    int used = 0;
    for (int64_t i = 0; i + 1 < length; i += 2) {
        if (bytestream_is_at_end(s)) break;
        const unsigned u = bytestream_read_u16le(s);
        uint8_t out[3];
        int n;
        if (u < 0x80) {
            out[0] = uint8_t(u);
            n = 1;
        } else if (u < 0x800) {
            out[0] = uint8_t(0xC0 | u >> 6);
            out[1] = uint8_t(0x80 | (u & 0x3F));
            n = 2;
        } else {
            // Three-byte form: 0x20AC becomes E2 82 AC.
            out[0] = uint8_t(0xE0 | u >> 12);
            out[1] = uint8_t(0x80 | (u >> 6 & 0x3F));
            out[2] = uint8_t(0x80 | (u & 0x3F));
            n = 3;
        }
        // A character is stored whole or not at all, so the text never ends in the middle of a
        // UTF-8 sequence.
        if (used + n <= size - 1) {
            std::memcpy(buffer + used, out, static_cast<size_t>(n));
            used += n;
        }
    }
    // An odd length leaves one byte that forms no unit; it is consumed to keep the position in
    // step with the length.
    if (length & 1) bytestream_read_u8(s);
    if (size > 0) buffer[used] = 0;
}

// Releases what the reader itself hangs on the streams: the half-built object, the descrambling
// buffer, the state block and the palette. It serves both a failed open and a normal close, so it
// has to cope with streams that were only partly set up.
void free_stream_states(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        if (!st) continue;
        if (auto *ast = static_cast<AsfDemuxStream *>(st->format_state)) {
            packet_release(&ast->packet);
            memory_free(ast->spread_buffer);
        }
        memory_free_and_clear(&st->format_state);
        if (st->codec_session) memory_free_and_clear(&st->codec_session->palette_control);
    }
}

// Exit for failures while the header is being read, so that stream states already attached are
// released before the error is returned.
int fail_open(Container *c) {
    free_stream_states(c);
    return -1;
}

// Seeks forward to an object's end; an end before the position is damage.
bool go_to(ByteStream *s, int64_t end) {
    // The equal case returns before the end-of-input test, so standing exactly at the target
    // succeeds without a seek. Going backwards is refused, which keeps a wrong size from making
    // the header loop read the same bytes again.
    const int64_t here = bytestream_tell(s);
    if (end < here) return false;
    if (end == here) return true;
    return bytestream_seek(s, end, 0) >= 0 && !bytestream_is_at_end(s);
}

// The fields are read strictly in file order, including a 32-bit value that is dropped between
// preroll and flags. Streams opened afterwards take their start time and duration from these
// values.
void read_file_properties(AsfDemuxState *asf, ByteStream *s) {
    read_guid(s, &asf->file_id);
    asf->file_size = bytestream_read_u64le(s);
    asf->creation_time = bytestream_read_u64le(s);
    asf->packet_count = bytestream_read_u64le(s);
    asf->play_duration = bytestream_read_u64le(s);
    asf->send_duration = bytestream_read_u64le(s);
    asf->preroll = bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    asf->flags = bytestream_read_u32le(s);
    asf->min_packet_size = bytestream_read_u32le(s);
    asf->max_packet_size = bytestream_read_u32le(s);
    asf->max_bit_rate = bytestream_read_u32le(s);
    // The maximum serves as the one packet size in the index, seek and search arithmetic. The
    // caller checks its range straight after this call; below 2^29 it fits the signed field.
    asf->packet_size = static_cast<int32_t>(asf->max_packet_size);
}

// The spread parameters of the audio error correction data, kept only when
// they describe a reordering that stays inside the object.
void read_audio_spread(Container *c, ByteStream *s, AsfDemuxStream *ast) {
    // These eight bytes are the whole parameter block, which is why the caller wants at least
    // eight left in the object.
    ast->spread_span = bytestream_read_u8(s);
    ast->spread_packet_size = static_cast<int32_t>(bytestream_read_u16le(s));
    ast->spread_chunk_size = static_cast<int32_t>(bytestream_read_u16le(s));
    ast->spread_data_size = static_cast<int32_t>(bytestream_read_u16le(s));
    bytestream_read_u8(s);
    // descramble divides by the chunk size and runs when the span is above 1, so a span that stays
    // above 1 promises a non-zero chunk dividing the packet evenly. Packet 300 with chunk 100
    // passes; packet 300 with chunk 300 holds one chunk, leaves nothing to reorder, and resets the
    // span to 0.
    if (ast->spread_span > 1) {
        if (!ast->spread_chunk_size || ast->spread_packet_size / ast->spread_chunk_size <= 1 ||
            ast->spread_packet_size % ast->spread_chunk_size) {
            log_message(c, LogLevel::Debug, "audio spread span %d, packet %d, chunk %d ignored\n", ast->spread_span,
                        ast->spread_packet_size, ast->spread_chunk_size);
            ast->spread_span = 0;
        }
    }
}

// Reads 11 bytes of preamble and a 40-byte bitmap header, together the 51 bytes the caller has
// made sure of, then the extra data behind them.
int read_video_format(Container *c, ByteStream *s, ContainerStream *st, int64_t type_end) {
    CodecSession *cs = st->codec_session;
    bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    bytestream_read_u8(s);
    bytestream_read_u16le(s);
    const uint32_t header_size = bytestream_read_u32le(s);
    cs->width = static_cast<int32_t>(bytestream_read_u32le(s));
    cs->height = static_cast<int32_t>(bytestream_read_u32le(s));
    bytestream_read_u16le(s);
    cs->bits_per_sample = static_cast<int32_t>(bytestream_read_u16le(s));
    const uint32_t compression = bytestream_read_u32le(s);
    bytestream_skip(s, 20);
    // The stated header size counts its own 40 bytes, so just the excess is extra data.
    if (header_size > 40) {
        // The extra data never reaches past the stream's own format data.
        int64_t extra = int64_t{header_size} - 40;
        const int64_t room = type_end - bytestream_tell(s);
        // With a 60-byte stream format, 51 bytes are already read and 9 remain. A header size of
        // 80 asks for 40 extra bytes and gets those 9.
        if (extra > room) {
            log_message(c, LogLevel::Error, "bitmap header size %u runs past its stream format; cut to %lld\n",
                        header_size, static_cast<long long>(room > 0 ? room + 40 : 40));
            extra = room > 0 ? room : 0;
        }
        if (extra > 0) {
            // The zeroed padding lies beyond extra_data_size, so code that reads slightly past the
            // data finds zeros.
            cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(extra) + PACKET_PADDING_SIZE));
            if (!cs->extra_data) return -1;
            cs->extra_data_size = static_cast<int32_t>(extra);
            if (bytestream_read_bytes(s, cs->extra_data, cs->extra_data_size) != cs->extra_data_size) return -1;
        }
    }
    // At 8 bits per sample or fewer the extra data starts with the palette. The copy stops at 1024
    // bytes, which is 256 entries of four bytes, or earlier when there is less data.
    if (cs->extra_data_size > 0 && cs->bits_per_sample <= 8) {
        cs->palette_control = static_cast<PaletteUpdate *>(memory_alloc_zeroed(sizeof(PaletteUpdate)));
        if (!cs->palette_control) return -1;
        std::memcpy(cs->palette_control->palette, cs->extra_data, static_cast<size_t>(std::min(cs->extra_data_size, 1024)));
        cs->palette_control->palette_changed = 1;
    }
    cs->codec_tag = compression;
    cs->codec_id = codec_tag_find_id(riff_bitmap_codec_tags, compression);
    // Objects carry presentation times only: the parser's picture types let
    // the read layer give reordered pictures their decoding times.
    st->parse_mode = compression == codec_tag_make('D', 'V', 'R', ' ') ? StreamParseMode::SplitFrames
                                                                         : StreamParseMode::HeadersOnly;
    return 0;
}

// Adds one stream and fills it from a stream properties object. On success the position is at the
// object's end, so the header loop goes straight on to the next object. A negative return makes
// the caller abandon the whole open.
int read_stream_properties(Container *c, ByteStream *s, int64_t object_start, int64_t object_size) {
    AsfDemuxState *asf = state_of(c);
    const int64_t object_end = object_start + object_size;
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return -1;
    auto *ast = static_cast<AsfDemuxStream *>(memory_alloc_zeroed(sizeof(AsfDemuxStream)));
    if (!ast) return -1;
    // A null payload is the sign that no object is being assembled; the packet reader tests for it
    // before it allocates.
    packet_init(&ast->packet);
    ast->packet.payload = nullptr;
    ast->packet.payload_size = 0;
    // Attached before anything else can fail, so that the failure path finds the state through the
    // stream and frees it.
    st->format_state = ast;
    CodecSession *cs = st->codec_session;
    container_stream_set_time_unit(st, 32, 1, 1000);
    // Payload times in the file already include the preroll, so the stream's timeline starts there
    // and not at zero.
    st->first_timestamp = asf->preroll;
    // A broadcast has no known duration, so the field is left alone. Otherwise 100 ns units become
    // milliseconds and the preroll comes off: 63100000 / 10000 - 3100 = 3210 ms.
    if (!(asf->flags & 1)) {
        const int64_t duration = static_cast<int64_t>(asf->play_duration / 10000) - int64_t{asf->preroll};
        st->duration = duration;
    }

    AsfGuid type;
    read_guid(s, &type);
    int32_t media_type;
    bool binary = false;
    if (asf_guid_equal(type, asf_audio_media_guid)) {
        media_type = MediaType::Audio;
    } else if (asf_guid_equal(type, asf_video_media_guid)) {
        media_type = MediaType::Video;
    } else if (asf_guid_equal(type, asf_command_media_guid)) {
        media_type = MediaType::Unknown;
    } else if (asf_guid_equal(type, asf_binary_media_guid)) {
        media_type = MediaType::Unknown;
        binary = true;
    } else {
        // An unknown type fails the open, whereas command and binary streams are kept with an
        // unknown media type.
        log_message(c, LogLevel::Error, "unknown stream type\n");
        return -1;
    }
    AsfGuid correction;
    read_guid(s, &correction);
    bytestream_read_u64le(s);
    const uint32_t type_length = bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    // The mask keeps the number in 0 to 127, which is exactly the range of stream_map. The higher
    // bits of this field are ignored.
    const int number = static_cast<int>(bytestream_read_u16le(s) & 0x7F);
    bytestream_read_u32le(s);
    const int64_t type_start = bytestream_tell(s);
    // Compared as 64-bit values, so a length near 4 GiB cannot wrap round. From here on type_end
    // lies inside the object.
    if (int64_t{type_length} > object_end - type_start) {
        log_message(c, LogLevel::Error, "stream format of %u bytes runs past its object\n", type_length);
        return -1;
    }
    const int64_t type_end = type_start + type_length;
    st->format_id = number;
    ast->number = number;
    // Payloads find their stream through this map. If two objects name the same number the later
    // one takes the entry, and the earlier stream receives no payloads.
    asf->stream_map[number] = static_cast<int32_t>(st->index);

    bool embedded_audio = false;
    // A binary stream can wrap an audio format: a 16-byte major type and 48 further bytes come
    // before the wave header, hence the minimum of 64.
    if (binary && type_length >= 64) {
        AsfGuid major;
        read_guid(s, &major);
        if (asf_guid_equal(major, asf_audio_major_type_guid)) {
            bytestream_skip(s, 16 + 12 + 16 + 4);
            media_type = MediaType::Audio;
            embedded_audio = true;
        }
    }
    cs->media_type = media_type;
    if (media_type == MediaType::Audio) {
        const int r = riff_read_wave_header(s, cs, type_end - bytestream_tell(s));
        // Running out of memory is the one result that stops the open here; other results of the
        // wave header reader are let through.
        if (r == ResultCode::NoMemory) return -1;
        if (embedded_audio) {
            cs->codec_id = 0;
            cs->codec_tag = 0;
        }
        st->parse_mode = StreamParseMode::SplitFrames;
        // The wave header reader may stop short of type_end, so the first test can count format
        // bytes that are still unread. The room is measured again once the position stands at the
        // correction data.
        if (!embedded_audio && object_end - bytestream_tell(s) >= 8) {
            if (bytestream_tell(s) < type_end && !go_to(s, type_end)) return -1;
            if (object_end - bytestream_tell(s) >= 8) read_audio_spread(c, s, ast);
        }
        cs->samples_per_frame = cs->codec_id == CodecIdentifier::Mp3 ? 1152 : 1;
    } else if (media_type == MediaType::Video) {
        if (type_length < 51) {
            log_message(c, LogLevel::Error, "video stream format of %u bytes is too short\n", type_length);
            return -1;
        }
        if (read_video_format(c, s, st, type_end) < 0) return -1;
    }
    return go_to(s, object_end) ? 0 : -1;
}

// All five lengths come before the first text, so they are collected up front and the texts then
// read in the same order. The fifth text is passed over.
void read_content_description(Container *c, ByteStream *s) {
    unsigned lengths[5];
    for (unsigned &l : lengths) l = bytestream_read_u16le(s);
    asf_read_utf16_text(s, lengths[0], c->title, sizeof c->title);
    asf_read_utf16_text(s, lengths[1], c->author, sizeof c->author);
    asf_read_utf16_text(s, lengths[2], c->copyright, sizeof c->copyright);
    asf_read_utf16_text(s, lengths[3], c->comment, sizeof c->comment);
    bytestream_skip(s, lengths[4]);
}

// WM/Track counts from zero and WM/TrackNumber from one, so 4 in the former and 5 in the latter
// both give track 5. When a file has both, the one read last stays.
void set_track(Container *c, const char *name, int64_t value) {
    if (!std::strcmp(name, "WM/Track")) c->track = static_cast<int32_t>(value + 1);
    if (!std::strcmp(name, "WM/TrackNumber")) c->track = static_cast<int32_t>(value);
}

// Reads name and value pairs and keeps album, genre and track. The loop stops at the stated count,
// the object's end or the end of input, whichever comes first.
void read_extended_content(Container *c, ByteStream *s, int64_t object_end) {
    const unsigned count = bytestream_read_u16le(s);
    for (unsigned i = 0; i < count && !bytestream_is_at_end(s) && bytestream_tell(s) < object_end; i++) {
        char name[1024];
        asf_read_utf16_text(s, bytestream_read_u16le(s), name, sizeof name);
        const unsigned value_type = bytestream_read_u16le(s);
        const unsigned value_length = bytestream_read_u16le(s);
        const int64_t value_end = bytestream_tell(s) + value_length;
        // Value types 0 and 1 are taken as UTF-16 text, 2 and 3 as 32-bit numbers, 4 as 64-bit and
        // 5 as 16-bit. Higher types are passed over by the move to value_end.
        if (value_type <= 1) {
            if (!std::strcmp(name, "WM/AlbumTitle")) {
                asf_read_utf16_text(s, value_length, c->album, sizeof c->album);
            } else if (!std::strcmp(name, "WM/Genre")) {
                asf_read_utf16_text(s, value_length, c->genre, sizeof c->genre);
            } else if (!std::strcmp(name, "WM/Track") || !std::strcmp(name, "WM/TrackNumber")) {
                // Room for seven digits; a value that does not start with a number gives 0.
                char text[8];
                asf_read_utf16_text(s, value_length, text, sizeof text);
                set_track(c, name, std::strtol(text, nullptr, 10));
            }
        } else if (value_type <= 5) {
            int64_t value;
            if (value_type <= 3)
                value = bytestream_read_u32le(s);
            else if (value_type == 4)
                value = static_cast<int64_t>(bytestream_read_u64le(s));
            else
                value = bytestream_read_u16le(s);
            set_track(c, name, value);
        }
        // Skips whatever was not read of the value. When more was read than its length states,
        // such as four bytes for a type 3 value of length 2, go_to refuses and the remaining
        // entries are left unread.
        if (!go_to(s, value_end)) return;
    }
}

// Collects aspect ratios by ASF stream number instead of writing them to streams, because this
// object may come before the stream it describes. The open routine applies them once the header
// has been read.
void read_metadata(ByteStream *s, int64_t object_end, int aspect[][2]) {
    const unsigned count = bytestream_read_u16le(s);
    for (unsigned i = 0; i < count && !bytestream_is_at_end(s) && bytestream_tell(s) < object_end; i++) {
        bytestream_read_u16le(s);
        const unsigned number = bytestream_read_u16le(s);
        const unsigned name_length = bytestream_read_u16le(s);
        bytestream_read_u16le(s);
        const uint32_t value_length = bytestream_read_u32le(s);
        char name[1024];
        asf_read_utf16_text(s, name_length, name, sizeof name);
        const int64_t value_start = bytestream_tell(s);
        // Sixteen bits are read whatever the entry is called, since both names of interest hold
        // small numbers; the move below then corrects the position for longer values.
        const int value = static_cast<int>(bytestream_read_u16le(s));
        // The number is a full 16-bit field here, not masked to 7 bits, so it has to be bounded
        // before it indexes the table.
        if (number < ASF_MAX_STREAM_NUMBERS) {
            if (!std::strcmp(name, "AspectRatioX")) aspect[number][0] = value;
            if (!std::strcmp(name, "AspectRatioY")) aspect[number][1] = value;
        }
        if (!go_to(s, value_start + value_length)) return;
    }
}

// The rest of the data packet is dropped: header bytes already read count.
void drop_packet_rest(AsfDemuxState *asf, int header_bytes) {
    // With no payloads left the packet counts as finished, and the next pass of the packet loop
    // skips the unread remainder plus the padding. Callers that have already subtracted the
    // payload header pass 0.
    asf->packet_size_left -= header_bytes;
    asf->packet_segments = 0;
    asf->packet_compressed = 0;
}

// Finds and reads the next data packet header. 0, or -1 with the state left
// as it was (the caller goes on searching from the new position).
int read_packet_header(Container *c) {
    AsfDemuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Slides a three-byte window forward until it holds 82 00 00. On a packet boundary the limit
    // is 3, so just the bytes right there are looked at; 100 bytes into a packet it is 103.
    const int64_t start = bytestream_tell(s);
    int64_t search = asf->packet_size > 0 ? (start - c->first_packet_position) % asf->packet_size + 3
                                          : ASF_SEARCH_WITHOUT_PACKET_SIZE + 3;
    // A position before the first packet gives a negative remainder, and the window still needs
    // three bytes to fill.
    if (search < 3) search = 3;
    // The value -1 stands for not yet read. Being non-zero, it cannot pass for one of the two zero
    // bytes of the signature.
    int a = -1, b = -1, d = -1;
    // The window may reach far past the end of the input (a huge packet
    // size, a position past the end): the search stops there.
    while (search-- > 0 && !bytestream_is_at_end(s)) {
        a = b;
        b = d;
        d = bytestream_read_u8(s);
        if (a == 0x82 && !b && !d) break;
    }
    const bool at_end = bytestream_is_at_end(s);
    if (a != 0x82 && !at_end)
        log_message(c, LogLevel::Error, "no data packet signature (byte %x) at %lld\n", a & 0xFF,
                    static_cast<long long>(bytestream_tell(s)));
    int header_size;
    if ((a & 0x8F) == 0x82) {
        if (b || d) {
            if (!at_end)
                log_message(c, LogLevel::Error, "non-zero error correction bytes at %lld\n",
                            static_cast<long long>(bytestream_tell(s)));
            return -1;
        }
        asf->packet_flags = bytestream_read_u8(s);
        asf->packet_property = bytestream_read_u8(s);
        header_size = 11;
    } else {
        // Without error correction data the window already holds the header's first bytes: a is
        // the flags and b the property. The third byte belongs to the next field, so it is given
        // back.
        asf->packet_flags = a & 0xFF;
        asf->packet_property = b & 0xFF;
        bytestream_seek(s, -1, 1);
        header_size = 8;
    }
    // Each optional length has its own two bits in the flags. For 0x5D the packet length takes 2
    // bytes, the sequence 2 and the padding 4, and bit 0 announces several payloads. With 11 fixed
    // bytes and the payload flags byte the header comes to 20.
    int length_size = 0;
    int64_t packet_length = read_by_type(s, asf->packet_flags >> 5, &length_size);
    // A packet that states no length has the file's fixed size.
    if (!length_size) packet_length = asf->packet_size;
    header_size += length_size;
    // The sequence value is not used, but its bytes have to be consumed and counted in the header.
    read_by_type(s, asf->packet_flags >> 1, &header_size);
    int padding_size = 0;
    const int64_t padding = read_by_type(s, asf->packet_flags >> 3, &padding_size);
    header_size += padding_size;
    if (packet_length >= ASF_MAX_PACKET_LENGTH) {
        log_message(c, LogLevel::Error, "invalid packet length %lld at %lld\n", static_cast<long long>(packet_length),
                    static_cast<long long>(bytestream_tell(s)));
        return -1;
    }
    // Both values are unsigned in the file and held here in 64 bits, so neither this comparison
    // nor the subtraction below can wrap.
    if (padding >= packet_length) {
        log_message(c, LogLevel::Error, "invalid padding %lld at %lld\n", static_cast<long long>(padding),
                    static_cast<long long>(bytestream_tell(s)));
        return -1;
    }
    asf->packet_send_time = static_cast<int32_t>(bytestream_read_u32le(s));
    bytestream_read_u16le(s);
    // Bit 0 announces several payloads. The next byte then gives their count in its low six bits
    // and the type of their length fields in its top two. Otherwise there is a single payload,
    // which takes the rest of the packet.
    if (asf->packet_flags & 1) {
        asf->packet_payload_flags = bytestream_read_u8(s);
        header_size += 1;
        asf->packet_segments = asf->packet_payload_flags & 0x3F;
    } else {
        asf->packet_segments = 1;
        asf->packet_payload_flags = 0x80;
    }
    // What remains for payloads: 3200 bytes with 100 of padding and a 20-byte header leave 3080.
    asf->packet_size_left = static_cast<int32_t>(packet_length - padding - header_size);
    asf->packet_padding = padding;
    // A packet shorter than the minimum still occupies the minimum in the file. With a minimum of
    // 3200 and a length of 3000, 200 more bytes are skipped as padding, so the next packet is
    // looked for at its true start.
    if (packet_length < int64_t{asf->min_packet_size}) asf->packet_padding += asf->min_packet_size - packet_length;
    asf->packet_time_start = 0;
    asf->packet_compressed = 0;
    return 0;
}

// Media object fragments of a spread audio stream, put back in their order.
int descramble(AsfDemuxStream *ast, Packet *p) {
    // Undoes the interleave by reading the chunks column by column. With span 3 and three chunks
    // per packet the output takes source chunks 0, 3, 6, 1, 4, 7, 2, 5, 8. The caller has checked
    // that the size is span times packet size, which keeps the highest source index inside the
    // payload.
    const int size = p->payload_size;
    if (ast->spread_buffer_size < size) {
        // The result goes into a local first: if growing fails, the stream still owns its old
        // buffer and frees it later.
        uint8_t *grown = static_cast<uint8_t *>(memory_realloc(ast->spread_buffer, static_cast<size_t>(size)));
        if (!grown) return ResultCode::NoMemory;
        ast->spread_buffer = grown;
        ast->spread_buffer_size = size;
    }
    const int chunk = ast->spread_chunk_size, span = ast->spread_span;
    const int chunks_per_packet = ast->spread_packet_size / chunk;
    for (int offset = 0; offset + chunk <= size; offset += chunk) {
        const int off = offset / chunk;
        const int row = off / span, column = off % span;
        const int source = row + column * chunks_per_packet;
        std::memcpy(ast->spread_buffer + offset, p->payload + int64_t{source} * chunk, static_cast<size_t>(chunk));
    }
    std::memcpy(p->payload, ast->spread_buffer, static_cast<size_t>(size));
    return 0;
}

// Has to follow every jump in the file. It forgets the open data packet, so reading resumes with a
// header search, and drops half-built objects, which would otherwise be joined with fragments from
// the new position.
void reset_packet_state(Container *c) {
    AsfDemuxState *asf = state_of(c);
    asf->packet_size_left = 0;
    asf->packet_padding = 0;
    asf->packet_segments = 0;
    asf->packet_flags = 0;
    asf->packet_property = 0;
    asf->packet_time_start = 0;
    asf->packet_time_delta = 0;
    asf->packet_compressed = 0;
    asf->packet_multi_size = 0;
    asf->packet_object_size = 0;
    asf->packet_fragment_offset = 0;
    asf->packet_fragment_size = 0;
    asf->current_stream = nullptr;
    for (unsigned i = 0; i < c->stream_count; i++) {
        AsfDemuxStream *ast = stream_state(c, static_cast<int>(i));
        if (!ast) continue;
        packet_release(&ast->packet);
        packet_init(&ast->packet);
        ast->packet.payload = nullptr;
        ast->packet.payload_size = 0;
        ast->fragment_offset = 0;
        ast->sequence = 0;
    }
}

// Loads the index that follows the data object into the given stream's seek index and puts the
// read position back. It returns 0 even when no index is found; callers look at the number of
// entries instead.
int read_simple_index(Container *c, int stream_index) {
    AsfDemuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Set before anything is tried, so a file without an index is not searched again on each seek.
    asf->index_read = 1;
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= c->stream_count) return 0;
    if (asf->data_object_size < 0) return 0;
    ContainerStream *st = c->streams[stream_index];
    const int64_t here = bytestream_tell(s);
    // The stored offset lies behind the data object's 24-byte header and the stored size leaves
    // those bytes out, so the sum is the object's end.
    if (bytestream_seek(s, asf->data_object_offset + asf->data_object_size, 0) >= 0) {
        AsfGuid g;
        read_guid(s, &g);
        if (!bytestream_is_at_end(s) && asf_guid_equal(g, asf_simple_index_guid)) {
            bytestream_read_u64le(s);
            read_guid(s, &g);
            const int64_t interval = static_cast<int64_t>(bytestream_read_u64le(s));
            const uint32_t max_count = bytestream_read_u32le(s);
            const uint32_t count = bytestream_read_u32le(s);
            log_message(c, LogLevel::Debug, "simple index: interval %lld, max %u, count %u\n",
                        static_cast<long long>(interval), max_count, count);
            // An interval of zero or less would give no usable times, so no entry is taken. The
            // end of input also stops the loop, whatever count the file states.
            for (uint32_t i = 0; interval > 0 && i < count && !bytestream_is_at_end(s); i++) {
                const uint32_t packet_number = bytestream_read_u32le(s);
                bytestream_read_u16le(s);
                // Tested after both fields, so an entry cut off by the end of the file is not
                // added.
                if (bytestream_is_at_end(s)) break;
                const int64_t position = c->first_packet_position + int64_t{asf->packet_size} * packet_number;
                // Index times count from the end of the preroll; packets carry it.
                const int64_t ts = rescale(interval, i, 10000) + asf->preroll;
                log_message(c, LogLevel::Debug, "index entry %u: packet %u, time %lld\n", i, packet_number,
                            static_cast<long long>(ts));
                if (seek_index_add(st, position, ts, asf->packet_size, 0, PacketFlag::Key) < 0) break;
            }
        }
    }
    // The caller may go on reading or fall back to a search, so the position must be the one it
    // had before.
    bytestream_seek(s, here, 0);
    return 0;
}

}  // namespace

int asf_demuxer_probe(const ProbeBuffer *p) {
    if (p->size < 16 || !p->data) return 0;
    return std::memcmp(p->data, asf_header_guid.bytes, 16) == 0 ? 100 : 0;
}

// Walks the header objects until the data object appears, then steps over that object's own header
// to the first data packet. Facts that may arrive before their stream are kept by ASF stream
// number and applied after the loop.
int asf_demuxer_open(Container *c, const ContainerParameters *) {
    AsfDemuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    AsfGuid g;
    read_guid(s, &g);
    if (!asf_guid_equal(g, asf_header_guid)) return -1;
    bytestream_read_u64le(s);
    bytestream_read_u32le(s);
    bytestream_read_u16le(s);
    // Zero is a valid stream index, so unused numbers need a value of their own.
    for (int &m : asf->stream_map) m = -1;
    int aspect[ASF_MAX_STREAM_NUMBERS][2] = {};
    uint32_t bit_rate[ASF_MAX_STREAM_NUMBERS] = {};

    for (;;) {
        const int64_t object_start = bytestream_tell(s);
        read_guid(s, &g);
        const uint64_t size = bytestream_read_u64le(s);
        if (bytestream_is_at_end(s)) return fail_open(c);
        // The data object ends the header. Its size is kept without the 24 bytes of GUID and size
        // field, so 320050 becomes 320026. It counts as unknown for a broadcast, or when the value
        // is below 100 or at least 2^62, and end checks and the simple index are then left out.
        if (asf_guid_equal(g, asf_data_guid)) {
            asf->data_object_offset = bytestream_tell(s);
            asf->data_object_size = !(asf->flags & 1) && size >= 100 && size < (uint64_t{1} << 62)
                                        ? static_cast<int64_t>(size) - 24
                                        : -1;
            break;
        }
        // The GUID and size field alone take 24 bytes, so a smaller size would end inside them.
        // The upper limit keeps the sum with object_start within a signed 64-bit value.
        if (size < 24 || size >= (uint64_t{1} << 62)) {
            log_message(c, LogLevel::Error, "header object of size %llu\n", static_cast<unsigned long long>(size));
            return fail_open(c);
        }
        const int64_t object_end = object_start + static_cast<int64_t>(size);
        if (asf_guid_equal(g, asf_file_properties_guid)) {
            read_file_properties(asf, s);
            if (asf->max_packet_size >= ASF_MAX_PACKET_LENGTH) {
                log_message(c, LogLevel::Error, "packet size %u out of range\n", asf->max_packet_size);
                return fail_open(c);
            }
        } else if (asf_guid_equal(g, asf_stream_properties_guid)) {
            if (read_stream_properties(c, s, object_start, static_cast<int64_t>(size)) < 0) return fail_open(c);
            // The call has already moved to the object's end, so the checks at the bottom of the
            // loop are not needed.
            continue;
        } else if (asf_guid_equal(g, asf_content_description_guid)) {
            read_content_description(c, s);
        } else if (asf_guid_equal(g, asf_stream_bitrate_properties_guid)) {
            const unsigned count = bytestream_read_u16le(s);
            for (unsigned i = 0; i < count && !bytestream_is_at_end(s) && bytestream_tell(s) < object_end; i++) {
                const unsigned number = bytestream_read_u16le(s) & 0x7F;
                asf->stream_bitrates[number] = bytestream_read_u32le(s);
            }
        } else if (asf_guid_equal(g, asf_extended_content_description_guid)) {
            read_extended_content(c, s, object_end);
        } else if (asf_guid_equal(g, asf_metadata_guid)) {
            read_metadata(s, object_end, aspect);
        } else if (asf_guid_equal(g, asf_extended_stream_properties_guid)) {
            bytestream_skip(s, 16);
            const uint32_t data_rate = bytestream_read_u32le(s);
            bytestream_skip(s, 28);
            const unsigned number = bytestream_read_u16le(s);
            // A full 16-bit number is read here, so it is bounded before it is used as an index.
            if (number < ASF_MAX_STREAM_NUMBERS) bit_rate[number] = data_rate;
        } else if (asf_guid_equal(g, asf_header_extension_guid)) {
            // Its objects follow as further header objects.
            read_guid(s, &g);
            // The position now stands at the first nested object, and going round the loop reads
            // it like any other. Moving to object_end as for other objects would skip them all.
            bytestream_skip(s, 6);
            continue;
        }
        // Reaching past the end means the object's contents contradict its size. Objects of an
        // unhandled kind arrive here with nothing but their header read and are skipped by the
        // move below.
        if (bytestream_tell(s) > object_end) {
            log_message(c, LogLevel::Error, "header object overruns its size\n");
            return fail_open(c);
        }
        if (!go_to(s, object_end)) return fail_open(c);
    }
    // Steps over the 26 bytes between the data object's size field and its first packet.
    read_guid(s, &g);
    bytestream_read_u64le(s);
    bytestream_read_u16le(s);
    if (bytestream_is_at_end(s)) return fail_open(c);
    asf->data_offset = bytestream_tell(s);
    asf->packet_size_left = 0;

    for (int n = 0; n < ASF_MAX_STREAM_NUMBERS; n++) {
        const int index = asf->stream_map[n];
        if (index < 0) continue;
        CodecSession *cs = c->streams[index]->codec_session;
        // A bit rate the stream's own format supplied takes precedence; the value from the
        // extended properties just fills a gap.
        if (!cs->bit_rate) cs->bit_rate = static_cast<int32_t>(bit_rate[n]);
        if (aspect[n][0] > 0 && aspect[n][1] > 0)
            ratio_reduce(&cs->pixel_aspect.num, &cs->pixel_aspect.den, aspect[n][0], aspect[n][1], 0x7FFFFFFF);
    }
    return 0;
}

// The end of the input: before the end the data object states, the file was cut.
int asf_reader_end(Container *c, const AsfDemuxState *asf) {
    // Reports damage when the data object's size is known, the position falls short of its end and
    // the stream has no read error of its own. The result is the same end code in each case.
    ByteStream *s = &c->byte_stream;
    const int64_t end = asf->data_object_offset + asf->data_object_size;
    if (asf->data_object_size >= 0 && bytestream_tell(s) < end && !bytestream_get_error(s))
        container_note_damage(c, "truncated: the file ends at byte %lld, inside the data object that runs to byte %lld",
                              static_cast<long long>(bytestream_tell(s)), static_cast<long long>(end));
    return ResultCode::Io;
}

// Returns one whole media object per call. Each pass of the loop does one step: it opens a data
// packet, reads a payload header or takes a sub-payload, and then adds the fragment to its
// stream's object. Objects of several streams can be half-built at once, since each has its own
// packet, and the parsing state carries over between calls.
int asf_demuxer_next_packet(Container *c, Packet *packet) {
    AsfDemuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        if (bytestream_is_at_end(s)) return asf_reader_end(c, asf);
        // Sub-payloads of a compressed payload may be shorter than a payload header.
        const bool packet_done = asf->packet_compressed
                                     ? asf->packet_size_left < 1
                                     : asf->packet_size_left < ASF_FRAME_HEADER_SIZE || asf->packet_segments < 1;
        if (packet_done) {
            // A negative remainder (a damaged header) is never followed
            // backwards: the signature search resynchronises from here.
            const int64_t rest = asf->packet_size_left + asf->packet_padding;
            if (rest > 0) bytestream_skip(s, rest);
            asf->packet_size_left = 0;
            asf->packet_padding = 0;
            asf->packet_segments = 0;
            asf->packet_compressed = 0;
            asf->packet_position = bytestream_tell(s);
            // Stops at the end of the data object, so that an index behind it is not parsed as
            // data packets.
            if (asf->data_object_size >= 0 &&
                asf->packet_position >= asf->data_object_offset + asf->data_object_size)
                return ResultCode::Io;
            // The result can be ignored: a failed header leaves no bytes and no payloads, so the
            // next pass comes back here and searches on from the new position.
            read_packet_header(c);
            continue;
        }
        int header_bytes = 0;
        if (!asf->packet_compressed) {
            const int64_t header_start = bytestream_tell(s);
            const int number = bytestream_read_u8(s);
            asf->packet_segments--;
            asf->packet_key_frame = number >> 7 & 1;
            // Gives -1 for a number no stream declared. The header is still parsed to the end,
            // because the payload's length is needed to skip it.
            asf->stream_index = asf->stream_map[number & 0x7F];
            int unused = 0;
            // Each pair of property bits sets one field's length. For 0x5D the sequence takes 1
            // byte, the offset 4 and the replicated size 1.
            asf->packet_sequence = static_cast<int32_t>(read_by_type(s, asf->packet_property >> 4, &unused));
            asf->packet_fragment_offset = static_cast<int32_t>(read_by_type(s, asf->packet_property >> 2, &unused));
            asf->packet_replicated_size = static_cast<int32_t>(read_by_type(s, asf->packet_property, &unused));
            const int replicated = asf->packet_replicated_size;
            // Eight bytes or more begin with object size and presentation time, and exactly one
            // byte marks a compressed payload. With none, size and time stay as the payload before
            // left them; other values drop the rest of the packet.
            if (replicated >= 8) {
                const uint32_t object_size = bytestream_read_u32le(s);
                if (object_size == 0 || object_size > ASF_MAX_OBJECT_SIZE) {
                    log_message(c, LogLevel::Error, "media object size %u is invalid\n", object_size);
                    drop_packet_rest(asf, static_cast<int>(bytestream_tell(s) - header_start));
                    continue;
                }
                asf->packet_object_size = static_cast<int32_t>(object_size);
                asf->packet_fragment_time = bytestream_read_u32le(s);
                // The long form carries a finer time in 100 ns units that replaces the millisecond
                // one. The reads add up to 8 + 10 + 8 + 24 = 50 bytes, and the remainder is
                // skipped. A time of all ones means there is none.
                if (replicated >= 50) {
                    bytestream_skip(s, 10);
                    const uint64_t t = bytestream_read_u64le(s);
                    bytestream_skip(s, 8 + 12 + 4);
                    bytestream_skip(s, replicated - 50);
                    asf->packet_fragment_time =
                        t == ~uint64_t{0} ? TIMESTAMP_NONE : static_cast<int64_t>(t) / 10000;
                } else {
                    bytestream_skip(s, replicated - 8);
                }
            } else if (replicated == 1) {
                // In a compressed payload the offset field holds the first object's time instead,
                // and the single replicated byte is the step between objects. The offset is set to
                // 0 because each sub-payload is a whole object.
                asf->packet_time_start = asf->packet_fragment_offset;
                asf->packet_fragment_offset = 0;
                asf->packet_fragment_time = asf->packet_send_time;
                asf->packet_time_delta = bytestream_read_u8(s);
            } else if (replicated != 0) {
                log_message(c, LogLevel::Error, "unexpected replicated data size %d\n", replicated);
                drop_packet_rest(asf, static_cast<int>(bytestream_tell(s) - header_start));
                continue;
            }
            if (asf->packet_flags & 1) {
                int n = 0;
                asf->packet_fragment_size = static_cast<int32_t>(read_by_type(s, asf->packet_payload_flags >> 6, &n));
                header_bytes = static_cast<int>(bytestream_tell(s) - header_start);
                // The length is checked against what is left after this payload's own header,
                // which has not been subtracted from packet_size_left yet.
                if (asf->packet_fragment_size < 0 || asf->packet_fragment_size > asf->packet_size_left - header_bytes) {
                    log_message(c, LogLevel::Error, "payload of %d bytes does not fit its packet\n",
                                asf->packet_fragment_size);
                    drop_packet_rest(asf, header_bytes);
                    continue;
                }
            } else {
                header_bytes = static_cast<int>(bytestream_tell(s) - header_start);
                asf->packet_fragment_size = asf->packet_size_left - header_bytes;
                if (asf->packet_fragment_size < 0) {
                    drop_packet_rest(asf, header_bytes);
                    continue;
                }
            }
            if (replicated == 1) {
                asf->packet_multi_size = asf->packet_fragment_size;
                if (asf->packet_multi_size > asf->packet_size_left) {
                    drop_packet_rest(asf, header_bytes);
                    continue;
                }
            }
            asf->packet_size_left -= header_bytes;
            ContainerStream *st = asf->stream_index >= 0 ? c->streams[asf->stream_index] : nullptr;
            // Discarded payloads are skipped whole, before compressed mode is switched on, so
            // their sub-payloads are never looked at.
            if (!st || st->discard_level >= DiscardLevel::DropAll ||
                (!asf->packet_key_frame && st->discard_level >= DiscardLevel::KeyFramesOnly)) {
                if (!st)
                    log_message(c, LogLevel::Debug, "payload of %d bytes for an unknown stream\n",
                                asf->packet_fragment_size);
                bytestream_skip(s, asf->packet_fragment_size);
                asf->packet_size_left -= asf->packet_fragment_size;
                asf->packet_time_start = 0;
                continue;
            }
            asf->current_stream = static_cast<AsfDemuxStream *>(st->format_state);
            if (replicated == 1) asf->packet_compressed = 1;
        }

        if (asf->packet_compressed) {
            // One sub-payload: a size byte, then a whole media object.
            if (asf->packet_multi_size <= 0 || asf->packet_size_left < 1) {
                asf->packet_compressed = 0;
                asf->packet_time_start = 0;
                continue;
            }
            // Takes the current time and then advances it for the next object: a start of 5000
            // with a step of 40 gives 5000, 5040, 5080. The sum is made unsigned so that overflow
            // wraps in a defined way.
            asf->packet_fragment_time = asf->packet_time_start;
            asf->packet_time_start =
                static_cast<int32_t>(static_cast<uint32_t>(asf->packet_time_start) + uint32_t(asf->packet_time_delta));
            asf->packet_object_size = asf->packet_fragment_size = bytestream_read_u8(s);
            asf->packet_size_left--;
            asf->packet_multi_size--;
            // The stated size exceeds what the payload still holds, so the remainder is skipped
            // and compressed mode ends.
            if (asf->packet_multi_size < asf->packet_object_size) {
                bytestream_skip(s, asf->packet_multi_size);
                asf->packet_size_left -= asf->packet_multi_size;
                asf->packet_compressed = 0;
                asf->packet_time_start = 0;
                continue;
            }
            // Of 10 bytes, an object of 4 uses 5 with its size byte; a second one brings the count
            // to 0. Compressed mode then ends, but this last object still goes through the
            // assembly below.
            asf->packet_multi_size -= asf->packet_object_size;
            if (asf->packet_multi_size <= 0) {
                asf->packet_compressed = 0;
                asf->packet_time_start = 0;
            }
            if (asf->packet_object_size == 0) continue;
        }

        AsfDemuxStream *ast = asf->current_stream;
        if (!ast) {
            drop_packet_rest(asf, 0);
            continue;
        }
        if (asf->packet_fragment_size > asf->packet_size_left) {
            // Runs past its data packet: the rest of the packet is dropped.
            if (asf->packet_size_left > 0) bytestream_skip(s, asf->packet_size_left);
            asf->packet_size_left = 0;
            drop_packet_rest(asf, 0);
            continue;
        }
        // Subtracted before it is decided whether the fragment is read or skipped, as the stream
        // moves on by the same amount in both cases.
        asf->packet_size_left -= asf->packet_fragment_size;
        // A fragment that does not fit its object is skipped, and so is one
        // that continues an object whose start was never seen.
        const int32_t object_size = asf->packet_object_size;
        // Written as a subtraction from the object size, so that offset plus length cannot
        // overflow.
        const bool fits = asf->packet_fragment_offset >= 0 && asf->packet_fragment_offset < object_size &&
                          asf->packet_fragment_size <= object_size - asf->packet_fragment_offset;
        ContainerStream *st = c->streams[asf->stream_index];
        // A fragment that starts a new object while one is unfinished means
        // the rest of that one was lost.
        const bool restart = ast->fragment_offset > 0 &&
                             (asf->packet_fragment_offset == 0 || uint8_t(asf->packet_sequence) != ast->sequence);
        const bool fresh = restart || !ast->packet.payload || ast->packet.payload_size != object_size ||
                           int64_t{ast->fragment_offset} + asf->packet_fragment_size > ast->packet.payload_size;
        // A new object can begin only with the fragment at offset 0. Later fragments of an object
        // whose start was lost are skipped until the next start turns up.
        if (!fits || (fresh && asf->packet_fragment_offset != 0)) {
            if (!fits)
                log_message(c, LogLevel::Error, "fragment at %d of %d bytes does not fit an object of %d\n",
                            asf->packet_fragment_offset, asf->packet_fragment_size, object_size);
            bytestream_skip(s, asf->packet_fragment_size);
            continue;
        }
        // Time, position and key flag come from the first fragment and hold for the whole object.
        // The position is that of the data packet where the object began, which is what seeking
        // needs.
        if (fresh) {
            if (ast->packet.payload) {
                if (ast->fragment_offset > 0)
                    log_message(c, LogLevel::Info, "freeing incomplete packet size %d, new %d\n",
                                ast->packet.payload_size, object_size);
                packet_release(&ast->packet);
            }
            ast->fragment_offset = 0;
            if (packet_alloc_payload(&ast->packet, object_size) < 0) return ResultCode::NoMemory;
            ast->packet.pts = asf->packet_fragment_time;
            ast->packet.stream_number = asf->stream_index;
            ast->packet_position = ast->packet.byte_position = asf->packet_position;
            ast->sequence = static_cast<uint8_t>(asf->packet_sequence);
            // Audio objects are marked as key frames whatever the payload says, so they can serve
            // as seek points.
            if (asf->packet_key_frame || st->codec_session->media_type == MediaType::Audio)
                ast->packet.flags |= PacketFlag::Key;
        }
        const int got = bytestream_read_bytes(s, ast->packet.payload + asf->packet_fragment_offset,
                                              asf->packet_fragment_size);
        if (got != asf->packet_fragment_size) return asf_reader_end(c, asf);
        ast->fragment_offset += asf->packet_fragment_size;

        // fragment_offset counts bytes received. An object of 5000 bytes sent as 3000 and 2000 is
        // complete after the second fragment and handed out at once.
        if (ast->fragment_offset == ast->packet.payload_size) {
            if (ast->spread_span > 1) {
                // An object that is not exactly span times packet size does not match the
                // reordering pattern, so it is passed on as it came.
                if (ast->packet.payload_size != ast->spread_span * ast->spread_packet_size) {
                    log_message(c, LogLevel::Info, "audio object of %d bytes is not a whole spread of %d x %d\n",
                                ast->packet.payload_size, ast->spread_span, ast->spread_packet_size);
                } else if (descramble(ast, &ast->packet) < 0) {
                    return ResultCode::NoMemory;
                }
            }
            ast->fragment_offset = 0;
            *packet = ast->packet;
            // The payload now belongs to the caller. Clearing the stream's copy keeps a later
            // reset or close from releasing it a second time.
            packet_init(&ast->packet);
            ast->packet.payload = nullptr;
            ast->packet.payload_size = 0;
            return 0;
        }
    }
}

int asf_demuxer_close(Container *c) {
    free_stream_states(c);
    return 0;
}

// Finds the first key frame of the wanted stream at or after *ppos, returns its time and sets
// *ppos to the data packet where it began. It moves the read position and clears the parsing
// state.
int64_t asf_demuxer_timestamp_at(Container *c, int stream_index, int64_t *ppos, int64_t) {
    AsfDemuxState *asf = state_of(c);
    int64_t pos = *ppos;
    int64_t start[CONTAINER_MAX_STREAMS];
    for (int64_t &p : start) p = pos;
    if (asf->packet_size > 0) {
        const int64_t base = c->first_packet_position;
        if (pos < base) pos = base;
        // Rounds up to a packet boundary. With a base of 5000 and packets of 3200 bytes, 6000
        // becomes 8200, while 5000 stays as it is.
        pos = (pos - base + asf->packet_size - 1) / asf->packet_size * asf->packet_size + base;
    }
    *ppos = pos;
    if (bytestream_seek(&c->byte_stream, pos, 0) < 0) return TIMESTAMP_NONE;
    reset_packet_state(c);
    int64_t pts;
    for (;;) {
        Packet p;
        packet_init(&p);
        p.payload = nullptr;
        p.payload_size = 0;
        if (container_read_frame(c, &p) < 0) {
            log_message(c, LogLevel::Info, "no timestamp found from %lld\n", static_cast<long long>(pos));
            return TIMESTAMP_NONE;
        }
        pts = p.pts;
        const int i = p.stream_number;
        const bool key = p.flags & PacketFlag::Key;
        const int size = p.payload_size;
        packet_release(&p);
        // Key frames of other streams met on the way are added to their indexes as well; the loop
        // ends at the first one of the wanted stream.
        if (key && i >= 0 && static_cast<unsigned>(i) < c->stream_count) {
            AsfDemuxStream *ast = stream_state(c, i);
            // The object's own starting packet is used, since the read position has moved beyond
            // it by the time the object is complete.
            pos = ast ? ast->packet_position : pos;
            seek_index_add(c->streams[i], pos, pts, size, static_cast<int>(pos - start[i] + 1), PacketFlag::Key);
            start[i] = pos + 1;
            if (i == stream_index) break;
        }
    }
    *ppos = pos;
    return pts;
}

// Uses the stream's seek index if it has entries and otherwise searches over packet times. Both
// ways depend on a fixed packet size, so a file without one cannot be seeked.
int asf_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    AsfDemuxState *asf = state_of(c);
    if (asf->packet_size <= 0) return -1;
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= c->stream_count) return -1;
    if (!asf->index_read) read_simple_index(c, stream_index);
    ContainerStream *st = c->streams[stream_index];
    if (asf->index_read && st->seek_index_count > 0) {
        const int row = seek_index_search(st, timestamp, flags);
        // When the index has entries but none fits the request, the seek fails; the search is not
        // tried as a second way.
        if (row < 0) return -1;
        const int64_t position = st->seek_index[row].position;
        log_message(c, LogLevel::Debug, "seeking to packet at %lld\n", static_cast<long long>(position));
        if (bytestream_seek(&c->byte_stream, position, 0) < 0) return -1;
    } else if (container_seek_binary(c, stream_index, timestamp, flags) < 0) {
        return -1;
    }
    // Clears the parsing state once the new position is set, so the next read starts by looking
    // for a packet header there.
    reset_packet_state(c);
    return 0;
}

// clang-format off
Demuxer asf_demuxer = {
    "asf", "ASF format", sizeof(AsfDemuxState), asf_demuxer_probe, asf_demuxer_open, asf_demuxer_next_packet,
    asf_demuxer_close, asf_demuxer_seek, asf_demuxer_timestamp_at, 0, "asf,wmv,wma", 0, nullptr, nullptr, nullptr,
};
// clang-format on
