// Program stream writing: fixed-size packs chosen one at a time by a
// scheduler that favours the stream whose modelled decoder buffer has most
// room; access units leave the model at their decoding time.
#include <climits>
#include <cstring>
#include <initializer_list>

#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ps.h"
#include "util/byte_fifo.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

using Id = CodecIdentifier;

// Taken when the container gives no packet size. The constant parts of the DVD navigation pack add
// up to exactly this many bytes.
constexpr int DEFAULT_PACK_SIZE = 2048;
// Packs must hold their headers with room to spare, and the PES length
// field is 16 bits: outside these bounds no pack could carry data.
constexpr int MIN_PACK_SIZE = 256;
constexpr int MAX_PACK_SIZE = 65535;
// Timestamps further out than this are refused, so that the scheduler's
// sums and differences never overflow.
constexpr int64_t TIMESTAMP_LIMIT = int64_t{1} << 62;
// A new DVD navigation unit starts at a key picture this long (90 kHz)
// after the previous unit's start.
constexpr int64_t NAVIGATION_UNIT_TICKS = 36000;
// Holds a pack header of 12 or 14 bytes with a system header behind it, which takes 12 bytes plus
// 3 per bound entry. A DVD pack start with its four entries needs 14 + 24 = 38.
constexpr int SCRATCH_SIZE = 128;

// Depends on the container having allocated private data of the size each muxer table declares.
MpegPsMuxState *state_of(Container *c) { return static_cast<MpegPsMuxState *>(c->format_state); }
MpegPsStreamState *stream_state(const ContainerStream *st) {
    return static_cast<MpegPsStreamState *>(st->format_state);
}

// Decides the pack header form, the PES header form, the first byte of padding packets and the
// header intervals. It reads m->variant, so that must be set before any call.
bool is_mpeg2(const MpegPsMuxState *m) {
    return m->variant == MpegPsVariant::Mpeg2Program || m->variant == MpegPsVariant::SuperVideoCd ||
           m->variant == MpegPsVariant::DvdVideo;
}

// The muxer tables share their functions, so the address of the table is what selects the flavour.
// A table that matches none of these, mpeg1_system_muxer among them, gives plain MPEG-1.
int32_t variant_of(const Muxer *muxer) {
    if (muxer == &mpeg_vcd_muxer) return MpegPsVariant::VideoCd;
    if (muxer == &mpeg2_program_muxer) return MpegPsVariant::Mpeg2Program;
    if (muxer == &mpeg_svcd_muxer) return MpegPsVariant::SuperVideoCd;
    if (muxer == &mpeg_dvd_muxer) return MpegPsVariant::DvdVideo;
    return MpegPsVariant::Mpeg1System;
}

// The list is owned through oldest_undecoded; oldest_unwritten points into the same nodes and is
// not freed on its own. The tail goes back to the head pointer so that a later append does not
// write into freed memory.
void free_units(MpegPsStreamState *ps) {
    MpegPsAccessUnit *u = ps->oldest_undecoded;
    while (u) {
        MpegPsAccessUnit *next = u->next;
        memory_free(u);
        u = next;
    }
    ps->oldest_undecoded = ps->oldest_unwritten = nullptr;
    ps->list_tail = &ps->oldest_undecoded;
}

// Also used when the header fails half way: streams without a state yet are passed over, and each
// pointer is cleared, so calling this a second time does no harm.
void free_stream_states(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        if (!st || !st->format_state) continue;
        MpegPsStreamState *ps = stream_state(st);
        byte_fifo_free(&ps->fifo);
        free_units(ps);
        memory_free_and_clear(&st->format_state);
    }
}

// Duration of one pack at the mux rate, 90 kHz.
int64_t pack_duration(const MpegPsMuxState *m) { return int64_t{m->pack_size} * 90000 / (int64_t{m->mux_rate} * 50); }

// Returns the bytes put in buffer: 14 for MPEG-2, 12 for MPEG-1. The clock is split into 3, 15 and
// 15 bits with a marker bit after each group, so it is stored modulo 2^33.
int put_pack_header(const MpegPsMuxState *m, uint8_t *buffer, int64_t scr) {
    BitWriter w;
    bitwriter_init(&w, buffer, SCRATCH_SIZE);
    bitwriter_put_bits(&w, 32, 0x1BA);
    const uint64_t v = uint64_t(scr);
    if (is_mpeg2(m)) {
        bitwriter_put_bits(&w, 2, 0x1);
        bitwriter_put_bits(&w, 3, uint32_t(v >> 30) & 7);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 15, uint32_t(v >> 15) & 0x7FFF);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 15, uint32_t(v) & 0x7FFF);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 9, 0);  // SCR extension
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 22, uint32_t(m->mux_rate));
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 5, 0x1F);
        bitwriter_put_bits(&w, 3, 0);  // no pack stuffing
    } else {
        bitwriter_put_bits(&w, 4, 0x2);
        bitwriter_put_bits(&w, 3, uint32_t(v >> 30) & 7);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 15, uint32_t(v >> 15) & 0x7FFF);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 15, uint32_t(v) & 0x7FFF);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 1, 1);
        bitwriter_put_bits(&w, 22, uint32_t(m->mux_rate));
        bitwriter_put_bits(&w, 1, 1);
    }
    bitwriter_flush(&w);
    return static_cast<int>(bitwriter_byte_count(&w));
}

// One 3-byte entry of the system header. Scale 0 counts size in units of 128 bytes and scale 1 in
// units of 1024. An audio buffer of 4096 bytes under id 0xC0 becomes C0 C0 20 (32 units), and 230
// KiB of video under 0xE0 becomes E0 E0 E6.
void put_bound_entry(BitWriter *w, int id, int scale, int size) {
    bitwriter_put_bits(w, 8, uint32_t(id));
    bitwriter_put_bits(w, 2, 0x3);
    bitwriter_put_bits(w, 1, uint32_t(scale));
    bitwriter_put_bits(w, 13, uint32_t(size));
}

// only_id: the one stream a Video CD system header describes, 0 for all.
int put_system_header(Container *c, uint8_t *buffer, int only_id) {
    const MpegPsMuxState *m = state_of(c);
    const bool vcd = m->variant == MpegPsVariant::VideoCd;
    const bool dvd = m->variant == MpegPsVariant::DvdVideo;
    BitWriter w;
    bitwriter_init(&w, buffer, SCRATCH_SIZE);
    bitwriter_put_bits(&w, 32, 0x1BB);
    bitwriter_put_bits(&w, 16, 0);  // length, set below
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 22, uint32_t(m->mux_rate));
    bitwriter_put_bits(&w, 1, 1);
    // A Video CD header describes one stream, so the video stream's header announces no audio. The
    // video bound below is dropped in the same way from the header of audio stream 0xC0.
    bitwriter_put_bits(&w, 6, vcd && only_id == 0xE0 ? 0 : uint32_t(m->audio_bound));
    bitwriter_put_bits(&w, 1, 0);           // fixed rate
    bitwriter_put_bits(&w, 1, vcd);         // constrained parameters
    bitwriter_put_bits(&w, 1, vcd || dvd);  // audio lock
    bitwriter_put_bits(&w, 1, vcd || dvd);  // video lock
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 5, vcd && only_id == 0xC0 ? 0 : uint32_t(m->video_bound));
    bitwriter_put_bits(&w, 8, dvd ? 0x7F : 0xFF);

    // DVD lists classes of streams instead of single ones: 0xB9 for video, 0xB8 for MPEG audio,
    // 0xBD for private stream 1 and 0xBF for the navigation tables. Each of the first three
    // carries the largest buffer in its class.
    if (dvd) {
        int video = 0, audio = 0, other = 0;
        for (unsigned i = 0; i < c->stream_count; i++) {
            const MpegPsStreamState *ps = stream_state(c->streams[i]);
            int id = ps->stream_id, capacity = ps->buffer_capacity;
            if (id == 0xE0 && capacity > video)
                video = capacity;
            else if (id >= 0xC0 && id <= 0xC7 && capacity > audio)
                audio = capacity;
            else if (id < 0xC0 && capacity > other)
                other = capacity;
        }
        put_bound_entry(&w, 0xB9, 1, video / 1024);
        // Without MPEG audio the entry is still written, with 32 units of 128 bytes, the same 4096
        // bytes an audio stream would get.
        put_bound_entry(&w, 0xB8, 0, audio ? audio / 128 : 32);
        put_bound_entry(&w, 0xBD, 0, other / 128);
        put_bound_entry(&w, 0xBF, 1, 2);
    } else {
        bool private_listed = false;
        for (unsigned i = 0; i < c->stream_count; i++) {
            const MpegPsStreamState *ps = stream_state(c->streams[i]);
            int id = ps->stream_id;
            // The ids here are the states' own, so a Video CD header lists just the stream whose
            // first pack it sits in.
            if (vcd && only_id != 0 && id != only_id) continue;
            if (id < 0xC0) {
                // Every private stream 1 sub-stream shares one entry.
                if (private_listed) continue;
                private_listed = true;
                put_bound_entry(&w, 0xBD, 0, ps->buffer_capacity / 128);
            } else if (id < 0xE0) {
                put_bound_entry(&w, id, 0, ps->buffer_capacity / 128);
            } else {
                put_bound_entry(&w, id, 1, ps->buffer_capacity / 1024);
            }
        }
    }
    bitwriter_flush(&w);
    int size = static_cast<int>(bitwriter_byte_count(&w));
    // The length leaves out the 4-byte start code and the length field itself. With four DVD
    // entries the header is 24 bytes long and stores 18.
    buffer[4] = uint8_t((size - 6) >> 8);
    buffer[5] = uint8_t(size - 6);
    return size;
}

void put_timestamp(ByteStream *s, int prefix, int64_t ts) {
    uint8_t field[MPEG_PES_TIMESTAMP_SIZE];
    mpeg_pes_timestamp_encode(field, prefix, ts);
    bytestream_write_bytes(s, field, MPEG_PES_TIMESTAMP_SIZE);
}

// A count of zero or less writes nothing, so callers pass computed sizes without testing them
// first.
void put_fill(ByteStream *s, int value, int count) {
    for (int i = 0; i < count; i++) bytestream_write_u8(s, unsigned(value));
}

// Sink for byte_fifo_read_to: dest is the ByteStream that write_pack hands over, so payload goes
// from the FIFO to the output without a buffer of its own.
void fifo_to_stream(void *dest, const uint8_t *data, int len) {
    bytestream_write_bytes(static_cast<ByteStream *>(dest), data, len);
}

// How one pack's bytes after its headers divide.
struct PackLayout {
    // Outside the pack header, room + 6 + padding + zeros fill the pack whenever a PES packet is
    // written, and room equals header + payload. Every step of plan_pes that moves bytes between
    // these fields must keep both sums.
    int padding = 0;   // bytes of the padding packet that ends the pack
    int zeros = 0;     // zero bytes after it (Video CD audio)
    int room = 0;      // the PES packet after its 6-byte prefix; none when not above 0
    int header = 0;    // PES header bytes after the prefix, stuffing left out
    int payload = 0;   // PES bytes after the header: sub-stream header, stuffing, data
    int stuffing = 0;  // 0xFF bytes in the PES header
    uint32_t start_code = 0;
    int64_t pts = TIMESTAMP_NONE;
    int64_t dts = TIMESTAMP_NONE;
};

// The DVD navigation pack: system header, then the two private stream 2
// tables, left empty.
void write_navigation_pack(Container *c, uint8_t *buffer, int size) {
    // On entry buffer already holds size bytes of pack header. The pack then comes to 14 + 24 +
    // 986 + 1024 = 2048 bytes. The two length fields are 980 and 1018, each counting one
    // sub-stream byte and the zeros behind it.
    ByteStream *s = &c->byte_stream;
    size += put_system_header(c, buffer + size, 0);
    bytestream_write_bytes(s, buffer, size);
    bytestream_write_u32be(s, 0x1BF);
    bytestream_write_u16be(s, 0x03D4);
    bytestream_write_u8(s, 0x00);
    put_fill(s, 0, 979);
    bytestream_write_u32be(s, 0x1BF);
    bytestream_write_u16be(s, 0x03FA);
    bytestream_write_u8(s, 0x01);
    put_fill(s, 0, 1017);
}

// Writes the pack header when one is due, with the system header (or the
// navigation pack) the variant puts there; returns the pack bytes used. A
// DVD pack that would run into the next key picture gets *padding to end
// where the picture begins.
int write_pack_start(Container *c, MpegPsStreamState *ps, int64_t pts, int64_t dts, int64_t scr, int *padding) {
    MpegPsMuxState *m = state_of(c);
    uint8_t buffer[SCRATCH_SIZE];
    int size = 0;
    // A header is due at the regular interval, and also whenever emit_next_pack moved the clock
    // forward to wait for a decoder buffer; without the second test the reader would not learn of
    // the jump.
    if (m->packs_written % m->pack_header_interval == 0 || scr != m->current_scr) {
        size = put_pack_header(m, buffer, scr);
        m->current_scr = scr;
        if (m->variant == MpegPsVariant::VideoCd) {
            // A Video CD stream gets its system header in its own first pack, which otherwise
            // holds just padding. That header takes 15 bytes: 12 and one entry.
            if (ps->packs_written == 0) size += put_system_header(c, buffer + size, ps->stream_id);
        } else if (m->variant == MpegPsVariant::DvdVideo) {
            if (ps->key_picture_pending || m->packs_written == 0) {
                // Elementary bytes an ordinary video pack can take: the 10 are the 6-byte PES
                // prefix, 3 flag and length bytes and one 0xFF. With a 2048-byte pack and
                // differing pts and dts this is 2048 - 14 - 10 - 10 = 2014.
                int fill = m->pack_size - size - 10 - (pts != TIMESTAMP_NONE ? (dts == pts ? 5 : 10) : 0);
                // No bytes ahead means the key picture is next in the FIFO, so the navigation pack
                // goes out now and the picture starts the pack after it. The very first pack of
                // the output gets one too, whichever stream it belongs to.
                if (ps->bytes_before_key_picture == 0 || m->packs_written == 0) {
                    write_navigation_pack(c, buffer, size);
                    // The navigation pack counts as a pack and takes its share of time, so the
                    // data pack behind it gets a fresh header one pack duration later.
                    // m->current_scr carries that new clock back to the caller.
                    m->packs_written++;
                    ps->key_picture_pending = 0;
                    scr += pack_duration(m);
                    size = put_pack_header(m, buffer, scr);
                    m->current_scr = scr;
                } else if (ps->bytes_before_key_picture < fill) {
                    *padding = fill - ps->bytes_before_key_picture;
                }
            }
        } else if (m->packs_written % m->system_header_interval == 0) {
            size += put_system_header(c, buffer + size, 0);
        }
    }
    bytestream_write_bytes(&c->byte_stream, buffer, size);
    return size;
}

// Sizes the PES packet in l->room: its header, the private stream 1
// sub-stream header, stuffing and data. The timestamps move to a later pack
// when nothing of the unit they time fits (trailer: bytes of a unit already
// begun ahead of it); a padding too small for a padding packet becomes
// stuffing, and stuffing of more than 16 bytes a padding packet.
void plan_pes(const MpegPsMuxState *m, const MpegPsStreamState *ps, int trailer, PackLayout *l) {
    const bool mpeg2 = is_mpeg2(m);
    const int id = ps->stream_id;
    l->room -= 6;
    // MPEG-2 needs 3 fixed bytes and one 0xFF. A stream's first pack adds 3 more for the extension
    // flags and the P-STD buffer field. write_pes_header applies the same packs_written test, and
    // the two must agree or the length fields are wrong.
    l->header = mpeg2 ? (ps->packs_written == 0 ? 7 : 4) : 0;
    if (l->pts != TIMESTAMP_NONE)
        l->header += l->dts == l->pts ? 5 : 10;
    else if (!mpeg2)
        l->header += 1;
    // For a later AC-3 pack of 2048 bytes with equal pts and dts, room is 2048 - 14 - 6 = 2028 and
    // the header 9, leaving 2019. The 4 sub-stream bytes taken off below leave 2015 for data.
    l->payload = l->room - l->header;
    if (id < 0xC0) {
        l->start_code = 0x1BD;
        l->payload -= 1;
        // Subtitles have just the sub-stream id. AC-3 and DTS add a frame count and a 2-byte
        // offset, and LPCM another 3 bytes of format, which makes 1, 4 and 7 bytes in all.
        if (id >= 0x40) {
            l->payload -= 3;
            if (id >= 0xA0) l->payload -= 3;
        }
    } else {
        l->start_code = 0x100u + unsigned(id);
    }
    const int queued = byte_fifo_size(&ps->fifo);
    // Negative while the FIFO holds more than the pack can take; it is raised to 0 further down,
    // after the steps that still need the difference.
    l->stuffing = l->payload - queued;

    if (l->payload <= trailer && l->pts != TIMESTAMP_NONE) {
        // Bytes gained by dropping the timestamps. MPEG-1 gains one byte less because a header
        // without timestamps still needs its 0x0F byte.
        int t = (l->dts != l->pts ? 5 : 0) + (mpeg2 ? 5 : 4);
        l->pts = l->dts = TIMESTAMP_NONE;
        l->header -= t;
        if (m->variant == MpegPsVariant::DvdVideo && ps->key_picture_pending) {
            // While a key picture is pending the gained bytes go to padding instead of payload, so
            // the pack does not take in more data than write_pack_start planned for.
            l->padding += t;
            l->room -= t;
        } else {
            l->payload += t;
        }
        l->stuffing += t;
        if (l->payload > trailer) l->stuffing += l->payload - trailer;
    }
    // A padding packet needs 6 bytes for its prefix alone, so 1 to 7 bytes are moved into the PES
    // header as stuffing. After this step padding is either 0 or at least 8.
    if (l->padding >= 1 && l->padding <= 7) {
        l->room += l->padding;
        l->payload += l->padding;
        l->stuffing = l->stuffing < 0 ? l->padding : l->stuffing + l->padding;
        l->padding = 0;
    }
    if (l->stuffing < 0) l->stuffing = 0;
    // With payload 2015 and 500 bytes queued, stuffing is 1515: it becomes a padding packet of
    // 1515 bytes, payload drops to 500 and stuffing to 0. With 2005 queued, the 10 bytes stay as
    // stuffing. Either way payload - stuffing, the data count, is unchanged.
    if (l->stuffing > 16) {
        l->padding += l->stuffing;
        l->room -= l->stuffing;
        l->payload -= l->stuffing;
        l->stuffing = 0;
    }
}

// Units whose first byte lies in the next data bytes of the stream.
int units_starting_in(const MpegPsStreamState *ps, int data) {
    // A unit that was partly written before is not counted, but its remaining bytes still move the
    // offset. With 300 bytes left of one unit, then two units of 1000, 2015 data bytes reach the
    // start of both, so the result is 2.
    int frames = 0, offset = 0;
    for (const MpegPsAccessUnit *u = ps->oldest_unwritten; u && offset < data; u = u->next) {
        if (u->unwritten_size == u->size) frames++;
        offset += u->unwritten_size;
    }
    return frames;
}

// The PES packet's prefix and header (MPEG-2 or MPEG-1 form) and, for
// private stream 1, its sub-stream header.
void write_pes_header(ByteStream *s, const MpegPsStreamState *ps, bool mpeg2, const PackLayout &l, int frames,
                      int trailer) {
    const int id = ps->stream_id;
    const int64_t pts = l.pts, dts = l.dts;
    bytestream_write_u32be(s, l.start_code);
    // The length counts what follows this field, which is why plan_pes takes the 6 prefix bytes
    // off room first.
    bytestream_write_u16be(s, unsigned(l.room));
    if (mpeg2) {
        const bool extension = ps->packs_written == 0;
        int flags = (pts != TIMESTAMP_NONE ? 0x80 | (dts != pts ? 0x40 : 0) : 0) | (extension ? 0x01 : 0);
        bytestream_write_u8(s, 0x80);
        bytestream_write_u8(s, unsigned(flags));
        // Counts the header bytes behind this one: timestamps, extension, the 0xFF and stuffing. A
        // header of 9 bytes without stuffing stores 6.
        bytestream_write_u8(s, unsigned(l.header - 3 + l.stuffing));
        if (flags & 0x80)
            put_timestamp(s, (flags & 0x40) ? MPEG_PES_PREFIX_PTS_WITH_DTS : MPEG_PES_PREFIX_PTS_ONLY, pts);
        if (flags & 0x40) put_timestamp(s, MPEG_PES_PREFIX_DTS, dts);
        if (extension) {
            bytestream_write_u8(s, 0x10);  // P-STD buffer field follows
            // The top bits are a fixed 01 and then the unit flag. Stream 0xC0 with 4096 bytes
            // stores 0x4020, in units of 128. The others count in units of 1024, so 230 KiB stores
            // 0x60E6.
            if (id == 0xC0)
                bytestream_write_u16be(s, 0x4000 | unsigned(ps->buffer_capacity / 128));
            else
                bytestream_write_u16be(s, 0x6000 | unsigned(ps->buffer_capacity / 1024));
        }
        // This 0xFF is the one byte that plan_pes counts in every MPEG-2 header, so it is written
        // even when stuffing is 0.
        bytestream_write_u8(s, 0xFF);
        put_fill(s, 0xFF, l.stuffing);
    } else {
        // MPEG-1 puts its stuffing ahead of the timestamps, where a reader skips 0xFF bytes until
        // the first other value. MPEG-2 puts it at the end of the counted header.
        put_fill(s, 0xFF, l.stuffing);
        if (pts == TIMESTAMP_NONE) {
            bytestream_write_u8(s, 0x0F);
        } else if (dts == pts) {
            put_timestamp(s, MPEG_PES_PREFIX_PTS_ONLY, pts);
        } else {
            put_timestamp(s, MPEG_PES_PREFIX_PTS_WITH_DTS, pts);
            put_timestamp(s, MPEG_PES_PREFIX_DTS, dts);
        }
    }
    if (l.start_code == 0x1BD) {
        bytestream_write_u8(s, unsigned(id));
        // LPCM ids also satisfy the test for 0x40, so this branch must come first. Both branches
        // write exactly the bytes plan_pes reserved.
        if (id >= 0xA0) {
            bytestream_write_u8(s, 0x07);
            bytestream_write_u16be(s, 4);
            bytestream_write_bytes(s, ps->lpcm_header, 3);
        } else if (id >= 0x40) {
            bytestream_write_u8(s, unsigned(frames));
            // The offset counts from 1: with 300 bytes left of an earlier frame, the first frame
            // that begins here is at 301.
            bytestream_write_u16be(s, unsigned(trailer + 1));
        }
    }
}

// padding is the size of the whole packet. The MPEG-1 body starts with 0x0F, the mark for a header
// without timestamps, and MPEG-2 padding has no such byte.
void write_padding_packet(ByteStream *s, int padding, bool mpeg2) {
    if (padding <= 0) return;
    bytestream_write_u32be(s, 0x1BE);
    bytestream_write_u16be(s, unsigned(padding - 6) & 0xFFFF);
    int body = padding - 6;
    if (!mpeg2 && body > 0) {
        bytestream_write_u8(s, 0x0F);
        body--;
    }
    put_fill(s, 0xFF, body);
}

// Writes one pack for the stream; trailer is the count of bytes of an
// access unit already begun that come ahead of the unit giving pts and dts.
// Elementary bytes written, or -1 when the FIFO cannot give them.
int write_pack(Container *c, ContainerStream *st, int64_t pts, int64_t dts, int64_t scr, int trailer) {
    MpegPsMuxState *m = state_of(c);
    MpegPsStreamState *ps = stream_state(st);
    ByteStream *s = &c->byte_stream;
    const bool mpeg2 = is_mpeg2(m);
    PackLayout l;
    l.pts = pts;
    l.dts = dts;
    const int size = write_pack_start(c, ps, pts, dts, scr, &l.padding);

    // Video CD audio packs end in zeros; a stream's first Video CD pack and
    // the first Super Video CD pack carry padding only.
    l.room = m->pack_size - size;
    // With 2324-byte Video CD packs these zeros explain the audio payload constant: 2324 - 12 - 20
    // - 6 - 5 = 2281 bytes of data. Video has no zeros and two timestamps: 2324 - 12 - 6 - 10 =
    // 2296.
    l.zeros = m->variant == MpegPsVariant::VideoCd && ps->stream_id == 0xC0 ? 20 : 0;
    const bool svcd_first = m->variant == MpegPsVariant::SuperVideoCd && m->packs_written == 0;
    if ((m->variant == MpegPsVariant::VideoCd && ps->packs_written == 0) || svcd_first) l.padding = l.room - l.zeros;
    // For the packs that carry padding alone this brings room to 0, so no PES packet is written,
    // the FIFO is left untouched and 0 is returned. The scheduler then picks again on its next
    // call.
    l.room -= l.padding + l.zeros;

    int data = 0;
    if (l.room > 0) {
        plan_pes(m, ps, trailer, &l);
        data = l.payload - l.stuffing;
        write_pes_header(s, ps, mpeg2, l, units_starting_in(ps, data), trailer);
        // By now the headers with their lengths are out, so a FIFO that cannot give the bytes
        // leaves a broken pack, and the error must end the writing.
        if (data > 0 && byte_fifo_read_to(&ps->fifo, data, fifo_to_stream, s) != 0) return -1;
        // Keeps the distance to the pending DVD key picture current; when it reaches 0,
        // write_pack_start puts the navigation pack in front of it.
        ps->bytes_before_key_picture -= data;
    }
    write_padding_packet(s, l.padding, mpeg2);
    put_fill(s, 0x00, l.zeros);
    bytestream_flush(s);
    m->packs_written++;
    // The padding pack that opens a Super Video CD does not count for the stream, so its first
    // pack with data still gets the extension with the buffer size.
    if (!svcd_first) ps->packs_written++;
    return data;
}

// Video CD padding owed at pts, bytes.
int64_t vcd_padding_due(const MpegPsMuxState *m, int64_t pts) {
    if (m->padding_bit_rate <= 0 || pts == TIMESTAMP_NONE) return 0;
    // At pts 900000 (10 seconds) and 100000 bit/s, 125000 bytes are due. If 50 sectors of 2324 are
    // out (116200 bytes), 8800 are owed, and the caller writes 3 more sectors and stops with 1828
    // still owed.
    double due = double(pts) / 90000.0 * m->padding_bit_rate / 8.0;
    // Converting a double beyond the range of int64_t is undefined, so the value is capped first.
    if (due > double(INT64_MAX / 2)) due = double(INT64_MAX / 2);
    int64_t owed = int64_t(due) - m->padding_bytes_written;
    return owed > 0 ? owed : 0;
}

// Takes out of the modelled decoder buffers every unit decoded before scr.
// A unit without a dts leaves as soon as all of it has been written.
void run_buffer_model(Container *c, int64_t scr) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        MpegPsStreamState *ps = stream_state(c->streams[i]);
        // Units are taken from the head in the order they were queued. The test is strict: a unit
        // with dts equal to scr stays, which is why emit_next_pack moves the clock to the earliest
        // dts plus 1.
        for (MpegPsAccessUnit *u; (u = ps->oldest_undecoded) && (u->dts == TIMESTAMP_NONE || u->dts < scr);) {
            // A unit whose time has come but whose bytes are not all written cannot leave. It
            // stays at the head and holds back the units behind it until a later call.
            if (ps->buffer_fill < u->size || u->unwritten_size > 0) {
                log_message(c, LogLevel::Error, "buffer underflow in stream %d: fill %d, unit %d bytes\n", i,
                            ps->buffer_fill, u->size);
                break;
            }
            ps->buffer_fill -= u->size;
            ps->oldest_undecoded = u->next;
            // The unit is about to be freed, so no pointer may stay on it. list_tail can point at
            // its next field, and goes back to the head once the list is empty.
            if (ps->oldest_unwritten == u) ps->oldest_unwritten = u->next;
            if (!ps->oldest_undecoded) ps->list_tail = &ps->oldest_undecoded;
            memory_free(u);
        }
    }
}

// max_delay is in 90 kHz ticks like the other two. A unit without a dts is not held back.
bool too_far_ahead(int64_t dts, int64_t scr, int64_t max_delay) {
    return dts != TIMESTAMP_NONE && dts - scr > max_delay;
}

// 1 after writing a pack, 0 when nothing can be written now, negative on error.
int emit_next_pack(Container *c, int flush) {
    MpegPsMuxState *m = state_of(c);
    // The clock is worked on as a local copy. When waiting moves it, write_pack_start sees the
    // difference from m->current_scr, writes a pack header and stores the new value; a return of 0
    // leaves the stored clock as it was.
    int64_t scr = m->current_scr;
    const int64_t max_delay = rescale(c->mux_max_delay_us, 90000, 1000000);
    bool ignore_constraints = false;

    for (;;) {
        int best = -1;
        int64_t best_score = INT64_MIN;
        bool any_data = false;
        for (unsigned i = 0; i < c->stream_count; i++) {
            const ContainerStream *st = c->streams[i];
            const MpegPsStreamState *ps = stream_state(st);
            const int queued = byte_fifo_size(&ps->fifo);
            // Until flushing, every audio and video stream must have a full pack queued, so that
            // the choice below compares all of them and packs are not cut short. Subtitles come
            // too rarely to be waited for.
            if (queued < m->pack_size && !flush && st->codec_session->media_type != MediaType::Subtitle) return 0;
            if (queued == 0) continue;
            any_data = true;
            const int64_t space = int64_t{ps->buffer_capacity} - ps->buffer_fill;
            // A pack's worth of free decoder buffer is demanded, even though the elementary bytes
            // in a pack are fewer. A 4096-byte audio buffer therefore accepts a 2048-byte pack
            // while it is at most half full.
            if (space < m->pack_size && !ignore_constraints) continue;
            if (ps->oldest_unwritten && too_far_ahead(ps->oldest_unwritten->dts, scr, max_delay)) continue;
            // Free space in 1024ths of the buffer, so small and large buffers compare fairly. An
            // audio buffer with 3072 of 4096 bytes free scores 768 and beats a half-empty video
            // buffer at 512. On a tie the lower stream index wins.
            const int64_t score = 1024 * space / ps->buffer_capacity;
            if (score > best_score) {
                best_score = score;
                best = static_cast<int>(i);
            }
        }

        if (best < 0) {
            // Nothing fits: let time pass until the earliest unit is decoded.
            int64_t earliest = TIMESTAMP_NONE;
            for (unsigned i = 0; i < c->stream_count; i++) {
                const MpegPsAccessUnit *u = stream_state(c->streams[i])->oldest_undecoded;
                if (u && u->dts != TIMESTAMP_NONE && (earliest == TIMESTAMP_NONE || u->dts < earliest))
                    earliest = u->dts;
            }
            if (earliest == TIMESTAMP_NONE) {
                // No decoding time to wait for: units without one cannot
                // drain the model, so the queued bytes go out regardless.
                if (!any_data || ignore_constraints) return 0;
                log_message(c, LogLevel::Error, "decoder buffer model cannot advance; writing anyway\n");
                ignore_constraints = true;
                continue;
            }
            // The clock has already passed this dts and the unit is still there, so waiting longer
            // cannot free space. This happens with a unit larger than its decoder buffer; from
            // here on the space test is dropped for this pack.
            if (scr > earliest && !ignore_constraints) {
                log_message(c, LogLevel::Error, "packet too large for the decoder buffer; writing anyway\n");
                ignore_constraints = true;
            }
            // Nothing is written while waiting. Units due by the new clock leave the model, and
            // the streams are then scored again with the space gained.
            if (scr <= earliest) scr = earliest + 1;
            run_buffer_model(c, scr);
            continue;
        }

        ContainerStream *st = c->streams[best];
        MpegPsStreamState *ps = stream_state(st);
        MpegPsAccessUnit *u = ps->oldest_unwritten;
        int trailer = 0;
        const MpegPsAccessUnit *timed = nullptr;
        // The timestamps of a PES packet belong to the first unit that begins in it. If the oldest
        // unit is already partly written, its rest is the trailer and the unit after it gives the
        // times.
        if (u && u->unwritten_size == u->size) {
            timed = u;
        } else if (u) {
            trailer = u->unwritten_size;
            timed = u->next;
        }
        const int64_t pts = timed ? timed->pts : TIMESTAMP_NONE;
        const int64_t dts = timed ? timed->dts : TIMESTAMP_NONE;
        const int written = write_pack(c, st, pts, dts, scr, trailer);
        if (written < 0) return written;

        if (m->variant == MpegPsVariant::VideoCd) {
            const int64_t unit_pts = u ? u->pts : TIMESTAMP_NONE;
            // Whole sectors of zeros bring the Video CD output up to its constant rate. They count
            // as packs and move the clock, but belong to no stream and leave the buffer model
            // alone.
            while (vcd_padding_due(m, unit_pts) >= m->pack_size) {
                put_fill(&c->byte_stream, 0, m->pack_size);
                m->padding_bytes_written += m->pack_size;
                bytestream_flush(&c->byte_stream);
                m->packs_written++;
                m->current_scr += pack_duration(m);
                if (bytestream_get_error(&c->byte_stream) < 0) return bytestream_get_error(&c->byte_stream);
            }
        }

        // Just elementary bytes enter the modelled buffer; headers and padding do not. The clock
        // moves by a whole pack all the same.
        ps->buffer_fill += written;
        m->current_scr += pack_duration(m);
        int left = written;
        // Spreads the written bytes over the units. With 300, 1000 and 1000 bytes outstanding and
        // 2015 written, the first two are finished and the third keeps 285.
        while (u && left > 0) {
            if (u->unwritten_size <= left) {
                left -= u->unwritten_size;
                u->unwritten_size = 0;
                u = u->next;
            } else {
                u->unwritten_size -= left;
                left = 0;
            }
        }
        while (u && u->unwritten_size == 0) u = u->next;
        // Must be set before the model runs: finished units may be freed there, and
        // oldest_unwritten must already be past them.
        ps->oldest_unwritten = u;
        run_buffer_model(c, m->current_scr);
        return 1;
    }
}

// The codes are the positions of these rates in the reader's LPCM_RATES table, so the two must
// stay in step.
int lpcm_rate_code(int rate) {
    switch (rate) {
    case 48000: return 0;
    case 96000: return 1;
    case 44100: return 2;
    case 32000: return 3;
    default: return -1;
    }
}

}  // namespace

// Fixes all that the scheduler relies on: variant, pack size, a state per stream, the mux rate and
// the header intervals. Once states exist, every failing return frees those made so far.
int mpeg_ps_muxer_write_header(Container *c) {
    MpegPsMuxState *m = state_of(c);
    m->variant = variant_of(c->muxer);
    m->pack_size = c->mux_packet_size ? c->mux_packet_size : DEFAULT_PACK_SIZE;
    if (m->pack_size < MIN_PACK_SIZE || m->pack_size > MAX_PACK_SIZE) {
        log_message(c, LogLevel::Error, "pack size %d is outside %d..%d\n", m->pack_size, MIN_PACK_SIZE, MAX_PACK_SIZE);
        return ResultCode::Invalid;
    }
    m->packs_written = 0;
    m->padding_bytes_written = 0;
    m->padding_bit_rate = 0;
    m->audio_bound = m->video_bound = 0;

    // Ids are given out in stream order within each kind, so the first MPEG audio stream is 0xC0
    // and the first video stream 0xE0. The Video CD headers and rates, the DVD video bound and the
    // P-STD field test for these first ids.
    int next_mpa = 0xC0, next_ac3 = 0x80, next_dts = 0x8A, next_lpcm = 0xA0, next_video = 0xE0, next_sub = 0x20;
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        auto *ps = static_cast<MpegPsStreamState *>(memory_alloc_zeroed(sizeof(MpegPsStreamState)));
        if (!ps) {
            free_stream_states(c);
            return ResultCode::NoMemory;
        }
        // Attached before the checks below, so that free_stream_states finds this state when one
        // of them fails.
        st->format_state = ps;
        ps->list_tail = &ps->oldest_undecoded;
        container_stream_set_time_unit(st, 64, 1, 90000);
        const CodecSession *cs = st->codec_session;
        switch (cs->media_type) {
        case MediaType::Audio:
            if (cs->codec_id == Id::Ac3) {
                ps->stream_id = uint8_t(next_ac3++);
            } else if (cs->codec_id == Id::Dts) {
                ps->stream_id = uint8_t(next_dts++);
            } else if (cs->codec_id == Id::Pcm16Be) {
                ps->stream_id = uint8_t(next_lpcm++);
                int code = lpcm_rate_code(cs->sample_rate);
                if (code < 0) {
                    log_message(c, LogLevel::Error, "LPCM at %d Hz cannot be stored\n", cs->sample_rate);
                    free_stream_states(c);
                    return ResultCode::NoMemory;
                }
                if (cs->channels < 1 || cs->channels > 8) {
                    log_message(c, LogLevel::Error, "LPCM with %d channels cannot be stored\n", cs->channels);
                    free_stream_states(c);
                    return -1;
                }
                ps->lpcm_header[0] = 0x0C;
                // Rate code in bits 4 and 5, channels minus one in the low three bits: 44100 Hz
                // stereo gives 0x21, which the reader turns back into rate index 2 and 2 channels.
                ps->lpcm_header[1] = uint8_t(code << 4 | (cs->channels - 1));
                ps->lpcm_header[2] = 0x80;
            } else if (cs->codec_id == Id::Mp2 || cs->codec_id == Id::Mp3) {
                ps->stream_id = uint8_t(next_mpa++);
            } else {
                // Audio streams are told apart by stream id alone, and the
                // ids left read back as MPEG audio.
                const char *name = codec_identifier_name(int32_t(cs->codec_id));
                log_message(c, LogLevel::Error, "%s audio cannot be stored in an MPEG program stream\n",
                            name ? name : "this");
                free_stream_states(c);
                return ResultCode::Invalid;
            }
            ps->buffer_capacity = 4096;
            m->audio_bound++;
            break;
        case MediaType::Video:
            // No stream map is written, so a reader tells video apart only
            // by its stream id and first bytes: anything else would read
            // back as MPEG-2 video.
            if (cs->codec_id != Id::Mpeg1Video && cs->codec_id != Id::Mpeg2Video && cs->codec_id != Id::AvsVideo) {
                const char *name = codec_identifier_name(int32_t(cs->codec_id));
                log_message(c, LogLevel::Error, "%s video cannot be stored in an MPEG program stream\n",
                            name ? name : "this");
                free_stream_states(c);
                return ResultCode::Invalid;
            }
            ps->stream_id = uint8_t(next_video++);
            // rate_buffer_size is in bits. 1835008 bits give 229376 bytes, and with the 6144 added
            // 235520, which is the same 230 KiB used when no size is known.
            ps->buffer_capacity = cs->rate_buffer_size ? cs->rate_buffer_size / 8 + 6144 : 230 * 1024;
            m->video_bound++;
            break;
        case MediaType::Subtitle:
            ps->stream_id = uint8_t(next_sub++);
            ps->buffer_capacity = 16384;
            break;
        default:
            log_message(c, LogLevel::Error, "stream %u is neither audio, video nor subtitle\n", i);
            free_stream_states(c);
            return -1;
        }
        // The scheduler divides by the capacity, so zero or a negative value from an odd
        // rate_buffer_size must not get through.
        if (ps->buffer_capacity <= 0) ps->buffer_capacity = 230 * 1024;
        // The initial size hardly matters, as mpeg_ps_muxer_write_packet grows the FIFO before
        // each write.
        if (byte_fifo_init(&ps->fifo, 16) != 0) {
            free_stream_states(c);
            return ResultCode::NoMemory;
        }
    }

    int64_t sum = 0, audio_rate = 0, video_rate = 0;
    for (unsigned i = 0; i < c->stream_count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        const int id = stream_state(c->streams[i])->stream_id;
        // The peak rate is preferred. The first video stream does not fall back to its average
        // rate: without a peak it takes the default below, which splits 838860800 bit/s evenly
        // over the streams.
        int64_t rate = cs->max_bit_rate || id == 0xE0 ? cs->max_bit_rate : cs->bit_rate;
        if (rate == 0) rate = 838860800 / (c->stream_count ? c->stream_count : 1);
        sum += rate;
        if (id == 0xC0) audio_rate = rate;
        if (id == 0xE0) video_rate = rate;
    }
    int64_t mux_rate;
    if (c->mux_bit_rate > 0) {
        // Adding 399 rounds up to the next unit of 400 bit/s, so the rate in the headers is not
        // below the one asked for.
        mux_rate = (int64_t{c->mux_bit_rate} + 399) / 400;
    } else {
        // Allows 5 percent and 10000 bit/s for headers. Streams of 1374000 bit/s together make
        // 1452700, stored as 3632 units. The enlarged sum is also used by the Video CD and
        // interval computations below.
        sum += sum / 20 + 10000;
        mux_rate = (sum + 399) / 400;
    }
    if (mux_rate < 1) mux_rate = 1;
    m->mux_rate = mux_rate > INT32_MAX ? INT32_MAX : int32_t(mux_rate);

    if (m->variant == MpegPsVariant::VideoCd) {
        // Header bytes per second, from the typical 43 bytes per audio sector and 28 per video
        // sector. With 224000 bit/s audio, 1150000 bit/s video and a given mux rate, that is about
        // 2281 bytes/s, which leaves some 2153 bit/s to pad. A result of zero or less turns
        // padding off.
        double overhead = double(audio_rate) / 8.0 / MPEG_PS_VCD_AUDIO_PAYLOAD * MPEG_PS_VCD_AUDIO_OVERHEAD +
                          double(video_rate) / 8.0 / MPEG_PS_VCD_VIDEO_PAYLOAD * MPEG_PS_VCD_VIDEO_OVERHEAD;
        m->padding_bit_rate = MPEG_PS_VCD_BIT_RATE - (double(sum) + 8.0 * overhead);
    }

    if (m->variant == MpegPsVariant::VideoCd || is_mpeg2(m)) {
        m->pack_header_interval = 1;
    } else {
        // The packs that fill about two seconds: 1452700 / 4 / 2048 gives 177, and a system header
        // then follows every 885 packs. The upper bound keeps that multiplication by 5 within 32
        // bits.
        int64_t interval = sum / 4 / m->pack_size;
        m->pack_header_interval = interval < 1 ? 1 : interval > INT32_MAX / 5 ? INT32_MAX / 5 : int32_t(interval);
    }
    if (is_mpeg2(m))
        m->system_header_interval = 40 * m->pack_header_interval;
    else if (m->variant == MpegPsVariant::VideoCd)
        m->system_header_interval = 0x7FFFFFFF;
    else
        m->system_header_interval = 5 * m->pack_header_interval;

    m->current_scr = 0;
    return 0;
}

// Queues the packet as one access unit with its bytes in the FIFO, then writes packs for as long
// as the scheduler finds one. Often nothing is written, because another stream has less than a
// full pack waiting.
int mpeg_ps_muxer_write_packet(Container *c, Packet *packet) {
    MpegPsMuxState *m = state_of(c);
    if (packet->stream_number < 0 || unsigned(packet->stream_number) >= c->stream_count) return ResultCode::Invalid;
    ContainerStream *st = c->streams[packet->stream_number];
    MpegPsStreamState *ps = stream_state(st);
    // Shifts all timestamps later while the clock starts at 0, which leaves time to fill the
    // decoder buffers before the first unit is decoded. 500000 microseconds become 45000 ticks.
    const int64_t preload = rescale(c->mux_preload_us, 90000, 1000000);
    int64_t pts = packet->pts, dts = packet->dts;
    for (int64_t *t : {&pts, &dts}) {
        if (*t == TIMESTAMP_NONE) continue;
        if (*t <= -TIMESTAMP_LIMIT || *t >= TIMESTAMP_LIMIT) {
            log_message(c, LogLevel::Error, "timestamp %lld out of range\n", static_cast<long long>(*t));
            return ResultCode::Invalid;
        }
        *t += preload;
    }
    // Decoding happens no later than presentation when nothing else is known.
    if (dts == TIMESTAMP_NONE) dts = pts;

    const int size = packet->payload_size > 0 ? packet->payload_size : 0;
    // Summed in 64 bits so that a large packet on a full queue is refused instead of wrapping
    // around.
    const int64_t wanted = int64_t{byte_fifo_size(&ps->fifo)} + size + 1;
    if (wanted > INT32_MAX || byte_fifo_realloc(&ps->fifo, int(wanted)) != 0) return ResultCode::NoMemory;
    // Both allocations come before any change to the unit list or the queued bytes, so a failure
    // leaves the two in agreement.
    auto *u = static_cast<MpegPsAccessUnit *>(memory_alloc_zeroed(sizeof(MpegPsAccessUnit)));
    if (!u) return ResultCode::NoMemory;
    u->pts = pts;
    u->dts = dts;
    u->size = u->unwritten_size = size;
    *ps->list_tail = u;
    ps->list_tail = &u->next;
    // An empty packet does not become the oldest unwritten unit, since it has no bytes to write;
    // it sits in the list for the buffer model alone.
    if (!ps->oldest_unwritten && size > 0) ps->oldest_unwritten = u;

    if (m->variant == MpegPsVariant::DvdVideo && st->codec_session->media_type == MediaType::Video &&
        (packet->flags & PacketFlag::Key)) {
        // With the last unit begun at 45000, a key picture at 90045 starts a new one, as 45045
        // ticks have passed, while one at 75000 does not.
        if (m->packs_written == 0 ||
            (pts != TIMESTAMP_NONE && pts - ps->navigation_unit_start_pts >= NAVIGATION_UNIT_TICKS)) {
            // Must be read before the packet's own bytes are queued below: the FIFO size at this
            // point is exactly what lies ahead of the key picture.
            ps->bytes_before_key_picture = byte_fifo_size(&ps->fifo);
            ps->key_picture_pending = 1;
            ps->navigation_unit_start_pts = pts == TIMESTAMP_NONE ? 0 : pts;
        } else {
            ps->key_picture_pending = 0;
        }
    }
    if (size > 0) byte_fifo_write(&ps->fifo, packet->payload, size);

    for (;;) {
        int r = emit_next_pack(c, 0);
        if (r < 0) return r;
        if (r == 0) return 0;
    }
}

// Flushing lifts the demand for full packs, so what is left goes out in packs filled up by
// stuffing or padding. The stream states are freed on failure too, and a scheduler error is
// reported ahead of a stream error.
int mpeg_ps_muxer_write_trailer(Container *c) {
    int r;
    while ((r = emit_next_pack(c, 1)) > 0) {
    }
    free_stream_states(c);
    if (r < 0) return r;
    return bytestream_get_error(&c->byte_stream);
}

namespace {
// The five tables below differ in names, extensions and default video codec but share their
// functions. As variant_of compares addresses, a copy of one of them would be written as a plain
// MPEG-1 system stream.
constexpr uint32_t MPEG_PS_MUXER_FLAGS = 0;
}

// clang-format off
Muxer mpeg1_system_muxer = {
    "mpeg", "MPEG-1 system stream", "video/mpeg", "mpg,mpeg", sizeof(MpegPsMuxState),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg1Video, mpeg_ps_muxer_write_header, mpeg_ps_muxer_write_packet,
    mpeg_ps_muxer_write_trailer, MPEG_PS_MUXER_FLAGS, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mpeg_vcd_muxer = {
    "vcd", "MPEG-1 system stream for Video CD", "video/mpeg", nullptr, sizeof(MpegPsMuxState),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg1Video, mpeg_ps_muxer_write_header, mpeg_ps_muxer_write_packet,
    mpeg_ps_muxer_write_trailer, MPEG_PS_MUXER_FLAGS, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mpeg2_program_muxer = {
    "vob", "MPEG-2 program stream", "video/mpeg", "vob", sizeof(MpegPsMuxState),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg2Video, mpeg_ps_muxer_write_header, mpeg_ps_muxer_write_packet,
    mpeg_ps_muxer_write_trailer, MPEG_PS_MUXER_FLAGS, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mpeg_svcd_muxer = {
    "svcd", "MPEG-2 program stream for Super Video CD", "video/mpeg", nullptr, sizeof(MpegPsMuxState),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg2Video, mpeg_ps_muxer_write_header, mpeg_ps_muxer_write_packet,
    mpeg_ps_muxer_write_trailer, MPEG_PS_MUXER_FLAGS, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// clang-format off
Muxer mpeg_dvd_muxer = {
    "dvd", "MPEG-2 program stream for DVD-Video", "video/mpeg", "dvd", sizeof(MpegPsMuxState),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg2Video, mpeg_ps_muxer_write_header, mpeg_ps_muxer_write_packet,
    mpeg_ps_muxer_write_trailer, MPEG_PS_MUXER_FLAGS, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
