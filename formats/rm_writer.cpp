// RealMedia writing: one RealVideo 1/2 stream and one audio stream. The
// headers carry statistics gathered while the packets are written, so they are
// written with zeros first and again, at the same size, by the trailer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "formats/rm.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

using Id = CodecIdentifier;

// Largest payload of one video packet: the 16-bit packet length holds the
// 12-byte packet header and an 11-byte piece prefix too.
constexpr int VIDEO_PIECE_LIMIT = 0xFFFF - 12 - 11;
// Audio is not split into pieces, so its packets lose just the 12 header bytes: 65523 bytes at
// most, and rm_writer_write_packet refuses a larger one.
constexpr int AUDIO_PACKET_LIMIT = 0xFFFF - 12;

RmState *state_of(Container *c) { return static_cast<RmState *>(c->format_state); }

// The header is built in memory: the data offset is known only at its end.
struct Header {
    std::vector<uint8_t> bytes;
    void u8(unsigned v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void chars(const char *text, size_t n) { bytes.insert(bytes.end(), text, text + n); }
    void text8(const char *text) {
        const size_t n = std::strlen(text);
        u8(static_cast<unsigned>(n));
        chars(text, n);
    }
    void text16(const char *text) {
        const size_t n = std::strlen(text);
        u16(static_cast<unsigned>(n));
        chars(text, n);
    }
};

// The name, interleaver and layout an audio codec is described by; null name
// for codecs the writer does not store.
struct AudioLabel {
    const char *codec_name;
    const char *interleaver;
    bool swap_words;  // AC-3 is stored with the bytes of each 16-bit word swapped
};

// The one list of storable audio codecs: rm_writer_write_header refuses a stream whose codec_name
// comes back null, so write_audio_description can use both strings unchecked. Both are four
// characters long in each entry, which audio_description_size counts on.
AudioLabel audio_label(int32_t codec_id) {
    switch (codec_id) {
    case Id::Ac3: return {"dnet", "Int4", true};
    case Id::Cook: return {"cook", "genr", false};
    case Id::Atrac3: return {"atrc", "genr", false};
    default: return {nullptr, nullptr, false};
    }
}

// Zero means the frame length is unknown, so test for it before dividing. AC-3 has a fixed 1536
// samples per frame and needs no help from the session.
int samples_per_frame_of(const CodecSession *cs) {
    if (cs->samples_per_frame > 0) return cs->samples_per_frame;
    return cs->codec_id == Id::Ac3 ? 1536 : 0;
}

// Bytes of one coded audio frame, as the header states it.
int audio_frame_size(const CodecSession *cs) {
    if (cs->codec_id != Id::Ac3 && cs->block_align > 0) return cs->block_align;
    const int spf = samples_per_frame_of(cs);
    if (cs->sample_rate <= 0 || spf <= 0) return cs->block_align;
    // Bits per second times seconds per frame, in bytes, with 64-bit products because bit_rate *
    // spf can pass the int range: 192000 bit/s at 48000 Hz gives 192000 * 1536 / 384000 = 768. At
    // 128000 bit/s and 44100 Hz the quotient 557.28 is cut to 557, which the next line turns into
    // 556.
    int size = static_cast<int>(int64_t{cs->bit_rate} * spf / (8 * int64_t{cs->sample_rate}));
    if (size == 557) size--;
    return size;
}

// Uses total_frames, which stays zero until the trailer copies frame_count into it, so the first
// header gets 0. The negated test also catches a NaN rate. 250 frames at 25 per second give 10000.
int frame_duration_ms(const RmStreamStats *stats) {
    if (!(stats->frame_rate > 0)) return 0;
    return static_cast<int>(1000.0f * static_cast<float>(stats->total_frames) / stats->frame_rate);
}

void write_audio_description(Header &h, const CodecSession *cs) {
    const AudioLabel label = audio_label(cs->codec_id);
    const int frame_size = audio_frame_size(cs);
    const int extra = label.swap_words ? 0 : std::max(cs->extra_data_size, 0);
    h.chars(".ra\xfd", 4);
    h.u32(0x00040000);
    h.chars(".ra4", 4);
    h.u32(0x01B53530);
    h.u16(4);
    h.u32(57);
    const int rate = cs->sample_rate;
    h.u16(rate == 8000 || rate == 16000 || rate == 32000 ? 3 : rate == 12000 || rate == 24000 || rate == 48000 ? 1 : 2);
    h.u32(static_cast<uint32_t>(frame_size));
    h.u32(0x51540);
    h.u32(0x249F0);
    h.u32(0x249F0);
    h.u16(1);  // block height: the writer does not interleave
    h.u16(static_cast<unsigned>(frame_size));
    // Unit size: the block-interleaved codecs are read in units of one frame.
    h.u16(label.swap_words ? 0 : static_cast<unsigned>(frame_size));
    h.u16(0);
    h.u16(static_cast<unsigned>(rate));
    h.u32(16);
    h.u16(static_cast<unsigned>(cs->channels));
    h.text8(label.interleaver);
    h.text8(label.codec_name);
    h.u16(0);
    h.u8(0);
    h.u32(static_cast<uint32_t>(extra));
    if (extra > 0) h.chars(reinterpret_cast<const char *>(cs->extra_data), static_cast<size_t>(extra));
}

// Must equal the number of bytes write_audio_description appends, because the size is written
// ahead of the description. 66 bytes run up to the end of the two names (a length byte and four
// characters each), then come 3 bytes of zeros and 4 for the extra data length: 73. The extra data
// counts under the same condition as there.
int audio_description_size(const CodecSession *cs) {
    const AudioLabel label = audio_label(cs->codec_id);
    return 73 + (label.swap_words ? 0 : std::max(cs->extra_data_size, 0));
}

// The fixed 34 bytes are repeated in write_headers as the size of this part, so both change
// together. The rate is stored as a whole number with its fraction dropped: 29.97 becomes 29.
void write_video_description(Header &h, const CodecSession *cs, float frame_rate) {
    const bool rv10 = cs->codec_id == Id::RealVideo1;
    h.u32(34);
    h.chars("VIDO", 4);
    h.chars(rv10 ? "RV10" : "RV20", 4);
    h.u16(static_cast<unsigned>(cs->width));
    h.u16(static_cast<unsigned>(cs->height));
    h.u16(static_cast<unsigned>(static_cast<int>(frame_rate)));
    h.u32(0);
    h.u16(static_cast<unsigned>(static_cast<int>(frame_rate)));
    h.u32(0);
    h.u16(8);
    h.u32(rv10 ? 0x10000000 : 0x20103001);
}

// Runs first from rm_writer_write_header with zeros for both arguments, then on seekable output
// from the trailer over the same bytes. Everything that sets the length (stream count, texts,
// extra data) has to be unchanged in between, or the second pass would run into the packets or
// stop short of them.
int write_headers(Container *c, int64_t data_size, int64_t index_offset) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    Header h;
    const unsigned count = c->stream_count;
    h.chars(".RMF", 4);
    h.u32(18);
    h.u16(0);
    h.u32(0);
    h.u32(count + 4);

    uint32_t bit_rate = 0, largest = 0, packets = 0, total = 0;
    int duration = 0;
    for (unsigned i = 0; i < count; i++) {
        const RmStreamStats &st = rm->stats[i];
        bit_rate += static_cast<uint32_t>(st.bit_rate);
        largest = std::max(largest, st.largest_packet);
        packets += st.packet_count;
        total += st.total_size;
        duration = std::max(duration, frame_duration_ms(&st));
    }
    h.chars("PROP", 4);
    h.u32(50);
    h.u16(0);
    h.u32(bit_rate);
    h.u32(bit_rate);
    h.u32(largest);
    h.u32(packets ? total / packets : 0);
    h.u32(packets);
    h.u32(static_cast<uint32_t>(duration));
    h.u32(0);
    h.u32(static_cast<uint32_t>(index_offset));
    // The DATA chunk's place is unknown until the stream descriptions are in, so four zero bytes
    // hold it open and are overwritten below, high byte first.
    const size_t data_offset_field = h.bytes.size();
    h.u32(0);
    h.u16(count);
    h.u16(s->streamed ? 7 : 3);

    const char *texts[4] = {c->title, c->author, c->copyright, c->comment};
    size_t text_size = 0;
    for (const char *t : texts) text_size += std::strlen(t);
    h.chars("CONT", 4);
    h.u32(static_cast<uint32_t>(text_size + 18));
    h.u16(0);
    for (const char *t : texts) h.text16(t);

    for (unsigned i = 0; i < count; i++) {
        const RmStreamStats &st = rm->stats[i];
        const CodecSession *cs = st.session;
        const bool audio = cs->media_type == MediaType::Audio;
        const int specific = audio ? audio_description_size(cs) : 34;
        h.chars("MDPR", 4);
        // 82 is the fixed part of the chunk: 40 bytes up to the duration, 17 and 21 for the two
        // texts with their length bytes, and 4 for the specific size. Audio and video texts have
        // equal lengths (16 and 20 characters); another wording must keep that or change the
        // number.
        h.u32(static_cast<uint32_t>(82 + specific));
        h.u16(0);
        h.u16(static_cast<unsigned>(st.stream_number));
        h.u32(static_cast<uint32_t>(st.bit_rate));
        h.u32(static_cast<uint32_t>(st.bit_rate));
        h.u32(st.largest_packet);
        h.u32(st.packet_count ? st.total_size / st.packet_count : 0);
        h.u32(0);
        h.u32(0);
        const int stream_duration = frame_duration_ms(&st);
        // An unknown length is written as one hour, 3600000 ms. On seekable output the trailer's
        // pass replaces it if frames were counted; on streamed output it stays, as the headers are
        // not written again.
        h.u32(s->streamed || st.total_frames == 0 ? 3600000u : static_cast<uint32_t>(stream_duration));
        h.text8(audio ? "The Audio Stream" : "The Video Stream");
        h.text8(audio ? "audio/x-pn-realaudio" : "video/x-pn-realvideo");
        h.u32(static_cast<uint32_t>(specific));
        if (audio)
            write_audio_description(h, cs);
        else
            write_video_description(h, cs, st.frame_rate);
    }

    rm->data_offset = static_cast<int32_t>(h.bytes.size());
    for (int k = 0; k < 4; k++) h.bytes[data_offset_field + k] = static_cast<uint8_t>(rm->data_offset >> (24 - 8 * k));
    // The chunk size counts the chunk's own header, which data_size (from
    // the DATA chunk's start to the index) already holds.
    h.chars("DATA", 4);
    // In the first pass no packet exists and the chunk is its own header: 4 + 4 + 2 + 4 + 4 = 18
    // bytes.
    h.u32(static_cast<uint32_t>(data_size > 0 ? data_size : 18));
    h.u16(0);
    h.u32(packets);
    h.u32(0);
    bytestream_write_bytes(s, h.bytes.data(), static_cast<int>(h.bytes.size()));
    return 0;
}

int rm_writer_write_header(Container *c) {
    RmState *rm = state_of(c);
    if (c->stream_count > 2) {
        log_message(c, LogLevel::Error, "a RealMedia file holds at most two streams\n");
        return -1;
    }
    // audio_stats and video_stats also serve as marks that a stream of that kind was seen, so both
    // must be null on entry. They point into rm->stats, which has to stay in place while packets
    // are written.
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        CodecSession *cs = st->codec_session;
        RmStreamStats *stats = &rm->stats[i];
        st->format_id = static_cast<int32_t>(i);
        *stats = RmStreamStats{};
        stats->stream_number = static_cast<int32_t>(i);
        stats->bit_rate = cs->bit_rate;
        stats->session = cs;
        if (cs->media_type == MediaType::Audio) {
            if (rm->audio_stats || !audio_label(cs->codec_id).codec_name) {
                log_message(c, LogLevel::Error, "%s cannot be stored in RealMedia\n",
                            rm->audio_stats ? "a second audio stream" : "this audio codec");
                return -1;
            }
            const int spf = samples_per_frame_of(cs);
            // A starting value, not a measurement: write_packet_header can raise it but not lower
            // it, so the header states at least 1024 (4096 for video).
            stats->largest_packet = 1024;
            // Coded frames per second: AC-3 at 48000 Hz gives 48000 / 1536 = 31.25. Zero stands
            // for unknown.
            stats->frame_rate = spf > 0 ? static_cast<float>(cs->sample_rate) / static_cast<float>(spf) : 0.0f;
            rm->audio_stats = stats;
        } else if (cs->media_type == MediaType::Video) {
            if (rm->video_stats || (cs->codec_id != Id::RealVideo1 && cs->codec_id != Id::RealVideo2)) {
                log_message(c, LogLevel::Error, "%s cannot be stored in RealMedia\n",
                            rm->video_stats ? "a second video stream" : "this video codec");
                return -1;
            }
            stats->largest_packet = 4096;
            stats->frame_rate = cs->time_base.num > 0 && cs->time_base.den > 0
                                    ? static_cast<float>(cs->time_base.den) / static_cast<float>(cs->time_base.num)
                                    : 0.0f;
            rm->video_stats = stats;
        } else {
            log_message(c, LogLevel::Error, "only audio and video streams can be stored in RealMedia\n");
            return -1;
        }
        container_stream_set_time_unit(st, 32, 1, 1000);
    }
    write_headers(c, 0, 0);
    bytestream_flush(&c->byte_stream);
    return bytestream_get_error(&c->byte_stream) < 0 ? -1 : 0;
}

// Milliseconds of the packet: its own timestamp when it has one (copied
// streams keep their timing), else from the frame count at the frame rate.
uint32_t packet_time(const ContainerStream *st, const RmStreamStats *stats, const Packet *packet) {
    // With the millisecond unit set in rm_writer_write_header a pts keeps its value. The fallback
    // uses frame_count before it is incremented, so the first frame is at 0 and the fourth, at 25
    // frames per second, at 3 * 1000 / 25 = 120 ms.
    if (packet->pts != TIMESTAMP_NONE && packet->pts >= 0 && st->time_unit.den > 0)
        return static_cast<uint32_t>(rescale(packet->pts, int64_t{st->time_unit.num} * 1000, st->time_unit.den));
    if (!(stats->frame_rate > 0)) return 0;
    return static_cast<uint32_t>(
        static_cast<int>(static_cast<float>(stats->frame_count) * 1000.0f / stats->frame_rate));
}

// Call once per packet, right before exactly length bytes of payload, piece prefix included. The
// 12 bytes written here are added to the length field but not to the statistics, and a frame split
// into pieces counts as several packets. The two limits above keep length + 12 within 16 bits.
void write_packet_header(Container *c, RmStreamStats *stats, int length, bool key, uint32_t time) {
    ByteStream *s = &c->byte_stream;
    stats->packet_count++;
    stats->total_size += static_cast<uint32_t>(length);
    stats->largest_packet = std::max(stats->largest_packet, static_cast<uint32_t>(length));
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, static_cast<unsigned>(length + 12));
    bytestream_write_u16be(s, static_cast<unsigned>(stats->stream_number));
    bytestream_write_u32be(s, time);
    bytestream_write_u8(s, 0);
    bytestream_write_u8(s, key ? 2 : 0);
}

// A length of the piece prefix: 2 bytes (bit 14 set) below 0x4000, else 4.
int number_size(int v) { return v < 0x4000 ? 2 : 4; }
// Bit 14 tells a reader which form follows: 0x1234 goes out as the 16 bits 0x5234, 100000 as
// 0x000186A0, whose first half has the bit clear. That holds for values below 0x40000000, the
// bound rm_writer_write_packet enforces.
void write_number(ByteStream *s, int v) {
    if (v < 0x4000)
        bytestream_write_u16be(s, 0x4000u | static_cast<unsigned>(v));
    else
        bytestream_write_u32be(s, static_cast<uint32_t>(v));
}

int rm_writer_write_packet(Container *c, Packet *packet) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    ContainerStream *st = c->streams[packet->stream_number];
    const bool key = packet->flags & PacketFlag::Key;
    if (st->codec_session->media_type == MediaType::Audio) {
        RmStreamStats *stats = rm->audio_stats;
        if (packet->payload_size > AUDIO_PACKET_LIMIT) {
            log_message(c, LogLevel::Error, "an audio packet of %d bytes does not fit a RealMedia packet\n",
                        packet->payload_size);
            return -1;
        }
        write_packet_header(c, stats, packet->payload_size, key, packet_time(st, stats, packet));
        if (audio_label(st->codec_session->codec_id).swap_words) {
            uint8_t pair[2];
            int i = 0;
            // Swaps each pair, so 0B 77 is stored as 77 0B; an odd last byte is stored alone.
            // Either way payload_size bytes go out, as the packet header has announced.
            for (; i + 1 < packet->payload_size; i += 2) {
                pair[0] = packet->payload[i + 1];
                pair[1] = packet->payload[i];
                bytestream_write_bytes(s, pair, 2);
            }
            if (i < packet->payload_size) bytestream_write_u8(s, packet->payload[i]);
        } else {
            bytestream_write_bytes(s, packet->payload, packet->payload_size);
        }
        bytestream_flush(s);
        stats->frame_count++;
        return bytestream_get_error(s) < 0 ? -1 : 0;
    }

    // Video: one packet per frame while it fits, else pieces, each with the
    // whole frame's length and its place in the frame (for the last piece:
    // its own length), numbered from 1 in the sequence byte.
    RmStreamStats *stats = rm->video_stats;
    const int size = packet->payload_size;
    // The piece number shares its byte with the key flag 0x80 and so ends at 127, which allows 127
    // * 65512 = 8320024 bytes per frame. Testing 0x40000000 first keeps the rounding-up sum within
    // int.
    if (size >= 0x40000000 || (size + VIDEO_PIECE_LIMIT - 1) / VIDEO_PIECE_LIMIT > 0x7F) {
        log_message(c, LogLevel::Error, "a video frame of %d bytes does not fit RealMedia packets\n", size);
        return -1;
    }
    const uint32_t time = packet_time(st, stats, packet);
    int offset = 0;
    int piece_number = 1;
    // Traced for 100000 bytes: piece 1 has 65512 bytes, second = offset = 0 and a prefix of 1 + 1
    // + 4 + 2 + 1 = 9; piece 2 has 34488 bytes, second = 34488 and a prefix of 11. The body runs
    // once even for an empty frame, which still gets one packet, marked as last.
    do {
        const int piece = std::min(size - offset, VIDEO_PIECE_LIMIT);
        const bool last = offset + piece == size;
        const int second = last ? piece : offset;
        const int prefix = 1 + 1 + number_size(size) + number_size(second) + 1;
        write_packet_header(c, stats, piece + prefix, key, time);
        bytestream_write_u8(s, last ? 0x81 : 0x01);
        bytestream_write_u8(s, (key ? 0x80u : 0u) | static_cast<unsigned>(piece_number));
        write_number(s, size);
        write_number(s, second);
        // The same in all pieces of a frame, because frame_count moves on after the loop; it wraps
        // from 255 to 0.
        bytestream_write_u8(s, static_cast<unsigned>(stats->frame_count) & 0xFF);
        bytestream_write_bytes(s, packet->payload + offset, piece);
        offset += piece;
        piece_number++;
    } while (offset < size);
    bytestream_flush(s);
    stats->frame_count++;
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

int rm_writer_write_trailer(Container *c) {
    RmState *rm = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (!s->streamed) {
        const int64_t index_offset = bytestream_tell(s);
        const int64_t data_size = index_offset - rm->data_offset;
        // One empty index chunk per stream, each pointing at the next: readers
        // take a chunk's stream number from its header, so several streams
        // cannot share one chunk.
        for (unsigned i = 0; i < c->stream_count; i++) {
            const bool last = i + 1 == c->stream_count;
            bytestream_write_chars(s, "INDX");
            bytestream_write_u32be(s, 20);
            bytestream_write_u16be(s, 0);
            bytestream_write_u32be(s, 0);
            bytestream_write_u16be(s, static_cast<unsigned>(rm->stats[i].stream_number));
            // Sixteen of the chunk's 20 bytes are out at this point, so the next chunk begins
            // behind this field at tell + 4: for a chunk at 1000 that is 1016 + 4 = 1020. Zero
            // ends the chain.
            bytestream_write_u32be(s, last ? 0u : static_cast<uint32_t>(bytestream_tell(s) + 4));
        }
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        const int64_t end = bytestream_tell(s);
        bytestream_seek(s, 0, 0);
        // Must precede write_headers, which computes the durations from total_frames.
        for (unsigned i = 0; i < c->stream_count; i++) rm->stats[i].total_frames = rm->stats[i].frame_count;
        write_headers(c, data_size, index_offset);
        bytestream_seek(s, end, 0);
    } else {
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
    }
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

}  // namespace

// clang-format off
Muxer rm_muxer = {
    "rm", "RealMedia", "application/vnd.rn-realmedia", "rm,ra", sizeof(RmState), CodecIdentifier::Ac3,
    CodecIdentifier::RealVideo1, rm_writer_write_header, rm_writer_write_packet, rm_writer_write_trailer, 0,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
