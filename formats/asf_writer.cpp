// ASF writing: fixed 3200-byte data packets, media objects cut into
// fragments over packets or sharing one packet as several payloads, a simple
// index of one entry per second, and a header rewritten with the final
// sizes. The streaming form puts a framing chunk before the header and every
// data packet and never goes back.
#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/asf.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Bytes of the data packet header without the optional padding length field and payload count.
// flush_packet writes 5 fixed bytes, a 4-byte send time and a 2-byte duration, which makes 11.
constexpr int ASF_PACKET_HEADER_SIZE = 11;
// A payload header as put_fragments builds it: 1 stream number, 1 object number, 4 offset, 1
// replicated-data length and 8 bytes of replicated data. The multi-payload form adds a 2-byte
// payload length, hence 17.
constexpr int ASF_SINGLE_PAYLOAD_HEADER_SIZE = 15;
constexpr int ASF_MULTI_PAYLOAD_HEADER_SIZE = 17;
// With 3200-byte packets this is 3200 - 11 - 15 = 3174 bytes of media data, which fills the packet
// with no padding at all.
constexpr int ASF_SINGLE_PAYLOAD_ROOM = ASF_WRITER_PACKET_SIZE - ASF_PACKET_HEADER_SIZE - ASF_SINGLE_PAYLOAD_HEADER_SIZE;
// Objects below this open a packet of several payloads.
constexpr int ASF_MULTI_PAYLOAD_THRESHOLD =
    ASF_WRITER_PACKET_SIZE - ASF_PACKET_HEADER_SIZE - 1 - 2 * ASF_MULTI_PAYLOAD_HEADER_SIZE;
// The threshold is 3200 - 11 - 1 - 34 = 3154, so the first payload of a shared packet carries at
// most 3153 bytes. Then 3200 - 3153 - 17 = 30 bytes are left, just enough for another payload with
// one data byte.
constexpr int ASF_MULTI_PAYLOAD_ROOM = ASF_MULTI_PAYLOAD_THRESHOLD - 1;
// A further payload needs its header and the packet's payload flags.
constexpr int ASF_FURTHER_PAYLOAD_OVERHEAD = ASF_PACKET_HEADER_SIZE + 1 + ASF_MULTI_PAYLOAD_HEADER_SIZE;
// Tells the reader how wide the payload header fields are, so it has to change together with the
// layout that put_fragments writes.
constexpr uint8_t ASF_PROPERTY_FLAGS = 0x5D;
// Milliseconds times 10000 gives units of 100 ns, the unit of the durations in the file
// properties.
constexpr int64_t ASF_PREROLL_100NS = int64_t{ASF_WRITER_PREROLL_MS} * 10000;
constexpr int64_t ASF_INDEX_INTERVAL = 10000000;  // one second in 100 ns
constexpr uint32_t ASF_INDEX_GROWTH = 600;
constexpr char ASF_WMAV2_NAME[] = "Windows Media Audio V8";

// The file id of every file written.
constexpr AsfGuid asf_writer_file_id = {
    {0x6D, 0x65, 0x64, 0x69, 0x61, 0x63, 0x6F, 0x6E, 0x76, 0x2D, 0x61, 0x73, 0x66, 0x2D, 0x69, 0x64}};

// The state block belongs to the container. Its size is the sizeof(AsfMuxState) given in the muxer
// tables, so both muxers must keep using this type.
AsfMuxState *state_of(Container *c) { return static_cast<AsfMuxState *>(c->format_state); }

void put_guid(ByteStream *s, const AsfGuid &g) { bytestream_write_bytes(s, g.bytes, 16); }

// Writes the GUID and a zero size, and returns where the object began. The caller hands that
// position to end_object once the body is written.
int64_t start_object(ByteStream *s, const AsfGuid &g) {
    const int64_t start = bytestream_tell(s);
    put_guid(s, g);
    bytestream_write_u64le(s, 0);
    return start;
}

// Patches the size at start + 16, just behind the GUID, then returns to the end so that writing
// goes on there. The size counts the 24 bytes of GUID and size too: the header extension object
// comes to 24 + 16 + 2 + 4 = 46.
void end_object(ByteStream *s, int64_t start) {
    const int64_t end = bytestream_tell(s);
    bytestream_seek(s, start + 16, 0);
    bytestream_write_u64le(s, static_cast<uint64_t>(end - start));
    bytestream_seek(s, end, 0);
}

// Writes 12 bytes. Both length fields count the 8 bytes that follow the first of them as well as
// the content, so a 3200-byte data packet is announced as 3208. Each chunk takes the next sequence
// number, whatever its type.
void framing_chunk(Container *c, unsigned type, unsigned length, unsigned flags) {
    AsfMuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    bytestream_write_u16le(s, type);
    bytestream_write_u16le(s, length + 8);
    bytestream_write_u32le(s, asf->sequence_number++);
    bytestream_write_u16le(s, flags);
    bytestream_write_u16le(s, length + 8);
}

// UTF-8 text as UTF-16 units (a byte that starts no valid sequence stands
// for itself); at most max_units.
int utf16_units(const char *text, uint16_t *out, int max_units) {
    int n = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    while (*p && n < max_units) {
        uint32_t code = *p;
        int extra = 0;
        // The lead byte gives the number of continuation bytes and keeps only its own payload
        // bits. Bytes below 0xC0 have no continuation and pass through unchanged.
        if (code >= 0xF0 && code < 0xF8) extra = 3, code &= 7;
        else if (code >= 0xE0) extra = 2, code &= 15;
        else if (code >= 0xC0) extra = 1, code &= 31;
        int k = 1;
        // The terminating zero is not a continuation byte, so a sequence cut off by the end of the
        // text stops here without reading past it. For C3 A9 the result is 3 << 6 | 0x29 = 0xE9.
        for (; k <= extra && (p[k] & 0xC0) == 0x80; k++) code = code << 6 | (p[k] & 0x3F);
        // A continuation byte was missing: the lead byte is emitted alone and only it is skipped,
        // so C3 41 gives the units 00C3 and 0041.
        if (k <= extra) {
            code = *p;
            k = 1;
        }
        p += k;
        if (code >= 0x10000) {
            // A surrogate pair is written whole or not at all, so the output cannot end in half a
            // character. U+1F600 becomes D83D DE00.
            if (n + 2 > max_units) break;
            code -= 0x10000;
            out[n++] = uint16_t(0xD800 | code >> 10);
            out[n++] = uint16_t(0xDC00 | (code & 0x3FF));
        } else {
            out[n++] = uint16_t(code);
        }
    }
    return n;
}

// The terminating zero is written here and is not part of n, so length fields have to count n + 1
// units.
void put_units(ByteStream *s, const uint16_t *units, int n) {
    for (int i = 0; i < n; i++) bytestream_write_u16le(s, units[i]);
    bytestream_write_u16le(s, 0);
}

// Texts are at most 512 bytes of UTF-8, so never more units than that.
struct Utf16Text {
    uint16_t units[512];
    int count = 0;
};

// The fixed name for WMA v2 wins over the registry. The session's own name is used only when no
// encoder is registered for the codec.
const char *codec_name_of(const CodecSession *cs) {
    if (cs->codec_id == CodecIdentifier::WmaV2) return ASF_WMAV2_NAME;
    if (const Codec *encoder = codec_registry_find_encoder(cs->codec_id)) return encoder->name;
    return cs->codec_name;
}

bool is_audio(const CodecSession *cs) { return cs->media_type == MediaType::Audio; }

// Writes one stream properties object. The length of the type-specific part is written as an
// estimate first and corrected afterwards, because the RIFF writers decide how many bytes they
// really produce. Returns -1 if the audio codec has no wave format tag, leaving the object
// unfinished.
int write_stream_properties(Container *c, unsigned n) {
    ByteStream *s = &c->byte_stream;
    CodecSession *cs = c->streams[n]->codec_session;
    const bool audio = is_audio(cs);
    const int64_t start = start_object(s, asf_stream_properties_guid);
    put_guid(s, audio ? asf_audio_media_guid : asf_video_media_guid);
    put_guid(s, audio ? asf_audio_spread_guid : asf_no_error_correction_guid);
    bytestream_write_u64le(s, 0);
    const int64_t type_length_at = bytestream_tell(s);
    // For video, 4 + 4 + 1 + 2 bytes come before a 40-byte bitmap header, 51 in all, and the extra
    // data follows. For audio this is a wave format header without extra data.
    const int planned = audio ? 18 : 51 + cs->extra_data_size;
    bytestream_write_u32le(s, static_cast<uint32_t>(planned));
    // The 8 bytes of audio spread data written at the end of the object: 1 + 2 + 2 + 2 + 1. Video
    // has none.
    bytestream_write_u32le(s, audio ? 8 : 0);
    // Stream numbers in the file start at 1. The same n + 1 goes into the payload headers, by way
    // of the number that write_headers stores.
    bytestream_write_u16le(s, n + 1);
    bytestream_write_u32le(s, 0);
    int written;
    if (audio) {
        written = riff_write_wave_header(s, cs);
        if (written < 0) {
            log_message(c, LogLevel::Error, "stream %u: no wave format tag for this codec\n", n);
            return -1;
        }
        if (cs->codec_id != CodecIdentifier::Mp2 && cs->codec_id != CodecIdentifier::Mp3 &&
            cs->codec_id != CodecIdentifier::ImaAdpcmWav && cs->extra_data_size == 0) {
            // An explicit zero extra-data size. It is added to written, so the length patched in
            // below covers it.
            bytestream_write_u16le(s, 0);
            written += 2;
        }
    } else {
        const int64_t here = bytestream_tell(s);
        bytestream_write_u32le(s, static_cast<uint32_t>(cs->width));
        bytestream_write_u32le(s, static_cast<uint32_t>(cs->height));
        bytestream_write_u8(s, 2);
        bytestream_write_u16le(s, static_cast<unsigned>(40 + cs->extra_data_size));
        riff_write_bitmap_header(s, cs);
        // The bitmap header pads odd extra data: the length counts the pad.
        written = static_cast<int>(bytestream_tell(s) - here);
    }
    // The type-specific length sits before data that is already written, so it is patched by
    // seeking back, and the position is then restored for the rest of the object.
    if (written != planned) {
        const int64_t here = bytestream_tell(s);
        bytestream_seek(s, type_length_at, 0);
        bytestream_write_u32le(s, static_cast<uint32_t>(written));
        bytestream_seek(s, here, 0);
    }
    if (audio) {
        const bool fixed = cs->block_align == 0 || cs->codec_id == CodecIdentifier::G726Adpcm;
        // 400 stands in for the block size when the codec gives none, and for G.726 whatever its
        // block size.
        const unsigned chunk = fixed ? 400 : static_cast<unsigned>(cs->block_align);
        bytestream_write_u8(s, 1);
        bytestream_write_u16le(s, chunk);
        bytestream_write_u16le(s, chunk);
        bytestream_write_u16le(s, 1);
        bytestream_write_u8(s, 0);
    }
    end_object(s, start);
    return 0;
}

// Writes one entry per stream, in stream order. A codec without a tag makes it return -1, which
// fails the whole header.
int write_codec_list(Container *c) {
    ByteStream *s = &c->byte_stream;
    const int64_t start = start_object(s, asf_codec_list_guid);
    put_guid(s, asf_codec_list_reserved_guid);
    bytestream_write_u32le(s, c->stream_count);
    for (unsigned n = 0; n < c->stream_count; n++) {
        const CodecSession *cs = c->streams[n]->codec_session;
        const bool audio = is_audio(cs);
        bytestream_write_u16le(s, audio ? 2 : cs->media_type == MediaType::Video ? 1 : 0xFFFF);
        Utf16Text name;
        name.count = utf16_units(codec_name_of(cs), name.units, 511);
        // Counted in UTF-16 units with the terminating zero, unlike the content description, whose
        // lengths are in bytes. A name of 3 letters gives 4 here.
        bytestream_write_u16le(s, static_cast<unsigned>(name.count + 1));
        put_units(s, name.units, name.count);
        bytestream_write_u16le(s, 0);
        if (cs->codec_tag == 0) {
            log_message(c, LogLevel::Error, "stream %u: the codec has no tag ASF can name\n", n);
            return -1;
        }
        if (audio) {
            // The codec information is the tag itself: a 2-byte wave format tag for audio, a
            // 4-byte code otherwise. The length before it must match.
            bytestream_write_u16le(s, 2);
            bytestream_write_u16le(s, cs->codec_tag);
        } else {
            bytestream_write_u16le(s, 4);
            bytestream_write_u32le(s, cs->codec_tag);
        }
    }
    end_object(s, start);
    return 0;
}

// Writes everything up to the first data packet. It runs once at the start with zero sizes and,
// when the output can be rewritten, again from the trailer with the final ones. The second pass
// overwrites the first in place, so titles, streams and extra data must not change in between, or
// the header would no longer end where the data begins.
int write_headers(Container *c, int64_t file_size, int64_t data_size) {
    AsfMuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    int64_t bit_rate = 0;
    for (unsigned n = 0; n < c->stream_count; n++) {
        // Sets the stream clock to milliseconds. The factors of 10000 in asf_muxer_write_packet
        // rely on this.
        container_stream_set_time_unit(c->streams[n], 32, 1, 1000);
        bit_rate += c->streams[n]->codec_session->bit_rate;
    }
    const bool titled = c->title[0] || c->author[0] || c->copyright[0] || c->comment[0];

    if (asf->streamed) framing_chunk(c, 0x4824, 0, 0xC00);
    put_guid(s, asf_header_guid);
    // A placeholder for the header object's size, patched near the end of this function when the
    // size is known.
    bytestream_write_u64le(s, ~uint64_t{0});
    // The 3 objects present in each header are file properties, header extension and codec list.
    // Stream properties add one per stream, and the content description one more if there is any
    // text.
    bytestream_write_u32le(s, c->stream_count + (titled ? 1 : 0) + 3);
    bytestream_write_u8(s, 1);
    bytestream_write_u8(s, 2);
    const int64_t header_offset = bytestream_tell(s);

    int64_t start = start_object(s, asf_file_properties_guid);
    put_guid(s, asf_writer_file_id);
    bytestream_write_u64le(s, static_cast<uint64_t>(file_size));
    bytestream_write_u32le(s, 0xD53E8000u);  // the start of 1970, in 100 ns since 1601
    bytestream_write_u32le(s, 0x019DB1DEu);
    bytestream_write_u64le(s, asf->packet_count);
    // The play duration includes the preroll because put_fragments adds the same preroll to every
    // presentation time. The send duration on the next line leaves it out.
    bytestream_write_u64le(s, static_cast<uint64_t>(asf->duration + ASF_PREROLL_100NS));
    bytestream_write_u64le(s, static_cast<uint64_t>(asf->duration));
    bytestream_write_u64le(s, ASF_WRITER_PREROLL_MS);
    // Bit 0 marks a broadcast, whose sizes and counts are not final, since such output is never
    // rewritten.
    bytestream_write_u32le(s, asf->streamed || s->streamed ? 3 : 2);
    bytestream_write_u32le(s, asf->packet_size);
    bytestream_write_u32le(s, asf->packet_size);
    bytestream_write_u32le(s, static_cast<uint32_t>(std::clamp<int64_t>(bit_rate, 0, 0xFFFFFFFF)));
    end_object(s, start);

    start = start_object(s, asf_header_extension_guid);
    put_guid(s, asf_header_extension_reserved_guid);
    bytestream_write_u16le(s, 6);
    bytestream_write_u32le(s, 0);
    end_object(s, start);

    if (titled) {
        Utf16Text texts[4];
        const char *fields[4] = {c->title, c->author, c->copyright, c->comment};
        start = start_object(s, asf_content_description_guid);
        for (int i = 0; i < 4; i++) {
            texts[i].count = utf16_units(fields[i], texts[i].units, 511);
            // All lengths come before all texts. They are in bytes with the terminating zero, so
            // "abc" gives 8. An empty text gets length 0 and is skipped by the loop below, without
            // even a terminator.
            bytestream_write_u16le(s, fields[i][0] ? static_cast<unsigned>(2 * (texts[i].count + 1)) : 0);
        }
        bytestream_write_u16le(s, 0);
        for (auto &t : texts)
            if (t.count) put_units(s, t.units, t.count);
        end_object(s, start);
    }

    for (unsigned n = 0; n < c->stream_count; n++) {
        asf->streams[n].number = static_cast<int32_t>(n + 1);
        asf->streams[n].media_object_number = 0;
        if (write_stream_properties(c, n) < 0) return -1;
    }
    if (write_codec_list(c) < 0) return -1;

    const int64_t end = bytestream_tell(s);
    const int64_t header_size = end - header_offset;
    if (asf->streamed) {
        // header_offset lies 30 bytes into the header object, which follows the 12-byte framing
        // chunk. The chunk's two length fields are therefore at -40 and -32.
        bytestream_seek(s, header_offset - 40, 0);
        // The 88 is made of 30 bytes at the start of the header object, 50 bytes of data object
        // header written below, and the 8 framing bytes that the length field counts.
        bytestream_write_u16le(s, static_cast<unsigned>(header_size + 88));
        bytestream_seek(s, header_offset - 32, 0);
        bytestream_write_u16le(s, static_cast<unsigned>(header_size + 88));
    }
    // The header object's size field: 30 bytes back to the object, plus 16 for its GUID.
    bytestream_seek(s, header_offset - 14, 0);
    bytestream_write_u64le(s, static_cast<uint64_t>(header_size + 30));
    bytestream_seek(s, end, 0);

    // The start of the data object, not of the first packet. The trailer measures the data size
    // from here, so the 50-byte object header is included.
    asf->data_offset = static_cast<uint64_t>(bytestream_tell(s));
    put_guid(s, asf_data_guid);
    bytestream_write_u64le(s, static_cast<uint64_t>(data_size));
    put_guid(s, asf_writer_file_id);
    bytestream_write_u64le(s, asf->packet_count);
    bytestream_write_u8(s, 1);
    bytestream_write_u8(s, 1);
    return 0;
}

// Stores the low bytes of v, lowest first, and drops the rest. bytes must not exceed 4, as v has
// 32 bits.
void put_le(uint8_t *p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

// Closes the open data packet: header, payloads, zero padding to the fixed size.
void flush_packet(Container *c) {
    AsfMuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (asf->streamed) framing_chunk(c, 0x4424, asf->packet_size, 0);
    const bool multi = asf->multiple_payloads;
    // packet_size_left has paid for payloads and their headers but not yet for the packet header
    // or the payload count byte. Both come off here, and what remains is padding.
    const int padding = asf->packet_size_left - ASF_PACKET_HEADER_SIZE - (multi ? 1 : 0);
    uint8_t header[16];
    int h = 0;
    header[h++] = 0x82;
    header[h++] = 0;
    header[h++] = 0;
    uint8_t flags = multi ? 0x01 : 0x00;
    int padding_field = 0;
    // The padding length field is taken out of the padding itself. With 300 bytes to spare, the
    // field uses 2 and stores 298, and 298 zero bytes follow the payloads. With no spare bytes the
    // field is left out.
    if (padding >= 256)
        flags |= 0x10, padding_field = 2;
    else if (padding >= 1)
        flags |= 0x08, padding_field = 1;
    header[h++] = flags;
    header[h++] = ASF_PROPERTY_FLAGS;
    if (padding_field) {
        put_le(header + h, static_cast<uint32_t>(padding - padding_field), padding_field);
        h += padding_field;
    }
    put_le(header + h, static_cast<uint32_t>(asf->packet_time_start), 4);
    h += 4;
    put_le(header + h, static_cast<uint32_t>(asf->packet_time_end - asf->packet_time_start), 2);
    h += 2;
    if (multi) header[h++] = uint8_t(asf->packet_payload_count | 0x80);
    bytestream_write_bytes(s, header, h);
    // h already contains the padding length field, so header and body always add up to
    // packet_size.
    const int body = static_cast<int>(asf->packet_size) - h;
    if (asf->packet_used < body)
        std::memset(asf->packet_buffer + asf->packet_used, 0, static_cast<size_t>(body - asf->packet_used));
    bytestream_write_bytes(s, asf->packet_buffer, body);
    bytestream_flush(s);
    asf->packet_count++;
    asf->packet_payload_count = 0;
    // A start time of -1 means that no packet is open. put_fragments and the trailer test it, so
    // it has to be reset after each flush.
    asf->packet_time_start = asf->packet_time_end = -1;
    asf->packet_used = 0;
}

// Cuts one media object into payloads and flushes packets as they fill. A video object of 7000
// bytes that starts with no open packet gives 3174 bytes at offset 0 and 3174 at offset 3174, each
// in its own packet, then 652 at offset 6348 in a shared packet that stays open for the next
// object. A size of 0 writes nothing.
void put_fragments(Container *c, unsigned n, const uint8_t *data, int size, uint32_t send_time,
                   uint32_t presentation_time, bool key, bool audio) {
    AsfMuxState *asf = state_of(c);
    AsfMuxStream *ms = &asf->streams[n];
    int offset = 0, remaining = size;
    while (remaining > 0) {
        int room;
        if (asf->packet_time_start == -1) {
            // Decided by what remains, not by the object's full size, so the tail of a large
            // object can share its packet. A single-payload packet is flushed right after its
            // payload, so a packet found open here is a shared one.
            asf->multiple_payloads = remaining < ASF_MULTI_PAYLOAD_THRESHOLD;
            asf->packet_size_left = static_cast<int32_t>(asf->packet_size);
            room = asf->multiple_payloads ? ASF_MULTI_PAYLOAD_ROOM : ASF_SINGLE_PAYLOAD_ROOM;
            asf->packet_time_start = static_cast<int32_t>(send_time);
            asf->packet_used = 0;
        } else {
            room = asf->packet_size_left - ASF_FURTHER_PAYLOAD_OVERHEAD;
            // Audio objects are not split over a shared packet.
            if (room < remaining && audio) {
                flush_packet(c);
                continue;
            }
            if (room < 0) room = 0;
        }
        int length = std::min(remaining, room);
        // A remainder of one byte could not hold the padding length.
        if (remaining == room - 1) length = room - 2;
        // Reached when room is 2 and remaining is 1. A fresh packet has room for at least 3153
        // bytes, so the loop moves on after the flush.
        if (length <= 0) {
            flush_packet(c);
            continue;
        }
        uint8_t *p = asf->packet_buffer + asf->packet_used;
        const int header = asf->multiple_payloads ? ASF_MULTI_PAYLOAD_HEADER_SIZE : ASF_SINGLE_PAYLOAD_HEADER_SIZE;
        p[0] = uint8_t(ms->number | (key ? 0x80 : 0));
        // Only the low 8 bits are kept. Fragments of one object share this number, and a reader
        // joins them by it and by their offsets.
        p[1] = ms->media_object_number;
        put_le(p + 2, static_cast<uint32_t>(offset), 4);
        // The 8 bytes of replicated data are the full object size and the presentation time,
        // repeated in every fragment.
        p[6] = 8;
        put_le(p + 7, static_cast<uint32_t>(size), 4);
        put_le(p + 11, presentation_time + ASF_WRITER_PREROLL_MS, 4);
        if (asf->multiple_payloads) put_le(p + 15, static_cast<uint32_t>(length), 2);
        std::memcpy(p + header, data + offset, static_cast<size_t>(length));
        asf->packet_used += header + length;
        asf->packet_size_left -= length + header;
        asf->packet_time_end = static_cast<int32_t>(send_time);
        asf->packet_payload_count++;
        offset += length;
        remaining -= length;
        // A shared packet stays open only while 30 bytes are left: 11 + 1 for the packet header,
        // 17 for another payload header and one byte of data.
        if (!asf->multiple_payloads || asf->packet_size_left < ASF_FURTHER_PAYLOAD_OVERHEAD + 1) flush_packet(c);
    }
}

// Index entries for every whole second before time (100 ns) name the last
// key frame at or before them.
int fill_index(AsfMuxState *asf, int64_t time) {
    // Nothing can be named before the first key frame is known. When the next one arrives, the
    // seconds before the first are filled with the first as well.
    if (!asf->have_previous_key) return 0;
    // The comparison is strict. With key frames at 0 and 3 s, the second one adds entries 0, 1 and
    // 2 for the first, and second 3 is left to name the new key frame.
    while (int64_t{asf->index_count} * ASF_INDEX_INTERVAL < time) {
        if (asf->index_count >= asf->index_allocated) {
            const uint32_t grown = asf->index_allocated + ASF_INDEX_GROWTH;
            auto *index = static_cast<AsfIndexEntry *>(memory_realloc(asf->index, sizeof(AsfIndexEntry) * grown));
            // On failure the old array is still held by asf->index, and the trailer releases it.
            if (!index) return ResultCode::NoMemory;
            asf->index = index;
            asf->index_allocated = grown;
        }
        const int count = std::min(asf->previous_key_count, 0xFFFF);
        asf->index[asf->index_count].packet_number = static_cast<uint32_t>(asf->previous_key_first);
        asf->index[asf->index_count].packet_count = static_cast<uint16_t>(count);
        asf->max_packet_span = std::max<uint16_t>(asf->max_packet_span, static_cast<uint16_t>(count));
        asf->index_count++;
    }
    return 0;
}

int write_header_common(Container *c) {
    AsfMuxState *asf = state_of(c);
    // Stream numbers start at 1, so the highest one stays below ASF_MAX_STREAM_NUMBERS.
    if (c->stream_count > ASF_MAX_STREAM_NUMBERS - 1) return -1;
    // The packet size and count have to be set before write_headers, which writes both into the
    // header.
    asf->packet_size = ASF_WRITER_PACKET_SIZE;
    asf->packet_count = 0;
    asf->last_indexed_time = 0;
    asf->index = static_cast<AsfIndexEntry *>(memory_alloc(sizeof(AsfIndexEntry) * ASF_INDEX_GROWTH));
    if (!asf->index) return ResultCode::NoMemory;
    asf->index_allocated = ASF_INDEX_GROWTH;
    asf->index_count = 0;
    asf->max_packet_span = 0;
    asf->have_previous_key = 0;
    if (write_headers(c, 0, 0) < 0) {
        // The index is released here because the header failed. After a successful header it is
        // kept until the trailer frees it.
        memory_free_and_clear(&asf->index);
        return -1;
    }
    bytestream_flush(&c->byte_stream);
    asf->packet_payload_count = 0;
    asf->packet_time_start = asf->packet_time_end = -1;
    asf->packet_used = 0;
    return 0;
}

}  // namespace

int asf_muxer_write_header(Container *c) { return write_header_common(c); }

int asf_stream_muxer_write_header(Container *c) {
    // Must be set before the header is written, since write_headers looks at it to decide on the
    // framing chunk.
    state_of(c)->streamed = 1;
    return write_header_common(c);
}

int asf_muxer_write_packet(Container *c, Packet *packet) {
    AsfMuxState *asf = state_of(c);
    if (packet->stream_number < 0 || static_cast<unsigned>(packet->stream_number) >= c->stream_count) return -1;
    const unsigned n = static_cast<unsigned>(packet->stream_number);
    const CodecSession *cs = c->streams[n]->codec_session;
    const bool audio = is_audio(cs);
    // Audio is never marked as key, so a file with audio alone gets no index.
    const bool key = !audio && (packet->flags & PacketFlag::Key);
    const int64_t time = packet->pts != TIMESTAMP_NONE ? packet->pts : packet->dts;
    if (time == TIMESTAMP_NONE || packet->payload_size < 0) return -1;
    // The play duration reaches the end of the last object, not its start:
    // players end the presentation there.
    asf->duration = std::max(asf->duration, (time + std::max(packet->duration, 0)) * 10000);
    // The number of the packet that is open now or will be opened next, counted from 0. It must be
    // read before put_fragments, which may close packets.
    const int64_t packet_first = static_cast<int64_t>(asf->packet_count);
    // Objects are sent in decoding order but presented at their own time:
    // a stream with reordered pictures keeps its presentation times. The
    // first pictures of such a stream decode before time 0; they are sent at 0.
    const int64_t dts = packet->dts != TIMESTAMP_NONE ? packet->dts : time;
    // The clamp also protects the -1 mark: a send time of -1 would make the packet just opened
    // look as if none were open.
    put_fragments(c, n, packet->payload, packet->payload_size, static_cast<uint32_t>(std::max<int64_t>(dts, 0)),
                  static_cast<uint32_t>(time), key, audio);
    asf->streams[n].media_object_number++;

    if (!asf->streamed && key) {
        // Fills the seconds up to this key frame while the previous_key fields still describe the
        // one before it. Updating them first would point those seconds at a frame that comes
        // later.
        if (fill_index(asf, time * 10000) < 0) return ResultCode::NoMemory;
        asf->previous_key_first = static_cast<int32_t>(packet_first);
        asf->previous_key_count = static_cast<int32_t>(static_cast<int64_t>(asf->packet_count) - packet_first);
        asf->have_previous_key = 1;
        asf->last_indexed_time = time * 10000;
    }
    return bytestream_get_error(&c->byte_stream);
}

// Closes the last packet, adds the index and, where the output allows it, rewrites the header from
// the start. The index array is released on every way out.
int asf_muxer_write_trailer(Container *c) {
    AsfMuxState *asf = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (asf->packet_time_start != -1) flush_packet(c);
    // Taken before the index is written, so that the data object's size does not include it.
    const int64_t data_end = bytestream_tell(s);
    // Seconds after the last key frame up to the end still name it.
    if (!asf->streamed && fill_index(asf, asf->duration + 1) < 0) {
        memory_free_and_clear(&asf->index);
        return ResultCode::NoMemory;
    }
    if (!asf->streamed && !s->streamed && asf->index_count > 0) {
        put_guid(s, asf_simple_index_guid);
        // The fixed part is 16 + 8 + 16 + 8 + 4 + 4 = 56 bytes, and each entry takes 4 + 2. Three
        // entries give 74.
        bytestream_write_u64le(s, 56 + 6 * uint64_t{asf->index_count});
        put_guid(s, asf_writer_file_id);
        bytestream_write_u64le(s, ASF_INDEX_INTERVAL);
        bytestream_write_u32le(s, asf->max_packet_span);
        bytestream_write_u32le(s, asf->index_count);
        for (uint32_t i = 0; i < asf->index_count; i++) {
            bytestream_write_u32le(s, asf->index[i].packet_number);
            bytestream_write_u16le(s, asf->index[i].packet_count);
        }
    }
    bytestream_flush(s);
    int result = 0;
    if (asf->streamed || s->streamed) {
        framing_chunk(c, 0x4524, 0, 0);
    } else {
        const int64_t file_size = bytestream_tell(s);
        bytestream_seek(s, 0, 0);
        // By now packet_count and duration are final, and write_headers takes them from the state.
        // The file size includes the index, the data size does not.
        result = write_headers(c, file_size, data_end - static_cast<int64_t>(asf->data_offset));
        bytestream_seek(s, file_size, 0);
    }
    bytestream_flush(s);
    memory_free_and_clear(&asf->index);
    return result < 0 ? result : bytestream_get_error(s);
}

namespace {
const CodecTagEntry *const asf_codec_tags[] = {riff_bitmap_codec_tags, riff_wave_codec_tags, nullptr};
}

Muxer asf_muxer = {
    "asf",
    "ASF format",
    "video/x-ms-asf",
    "asf,wmv,wma",
    sizeof(AsfMuxState),
    CodecIdentifier::Mp3,
    CodecIdentifier::Mpeg4Part2,
    asf_muxer_write_header,
    asf_muxer_write_packet,
    asf_muxer_write_trailer,
    0,
    nullptr,
    nullptr,
    asf_codec_tags,
    nullptr,
};

// Differs from asf_muxer only in its name and in the header function, which sets the streamed
// flag. The shared packet and trailer functions branch on that flag.
Muxer asf_stream_muxer = {
    "asf_stream",
    "ASF format, streamed",
    "video/x-ms-asf",
    "asf,wmv,wma",
    sizeof(AsfMuxState),
    CodecIdentifier::Mp3,
    CodecIdentifier::Mpeg4Part2,
    asf_stream_muxer_write_header,
    asf_muxer_write_packet,
    asf_muxer_write_trailer,
    0,
    nullptr,
    nullptr,
    asf_codec_tags,
    nullptr,
};
