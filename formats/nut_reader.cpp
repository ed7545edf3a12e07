// Our own NUT reader: header packets verified by their CRCs, frames through
// the frame-code table, the index at the end of a seekable file, and seeking
// through that index or by bisecting over syncpoints.
#include <cmath>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/nut.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/text.h"
#include "util/tree.h"

namespace {

// Turns a NUT byte stream into packets. Opening finds the main header, one valid header per stream
// and the first syncpoint, then tries the index if the input can seek. From there on a byte of
// 0x4E starts a startcode, and another value is a frame code looked up in the table the main
// header filled. A syncpoint sets each stream's last_pts, from which the following frames rebuild
// their times, so frames have to be decoded in file order. A startcode that was read ahead waits
// in next_startcode for the next pass. After damage, reading goes on at the next startcode found.
NutReaderState *state_of(Container *c) { return static_cast<NutReaderState *>(c->format_state); }

// A v-number longer than this cannot fit 64 bits: the file is damaged.
constexpr int V_MAX_BYTES = 10;
// Reserved values a frame header may ask to be skipped.
constexpr uint64_t MAX_FRAME_RESERVED = 256;
// Step of the buffers that grow while codec data is read.
constexpr int READ_STEP = 65536;

// Field reader over the byte stream; any short or overlong field marks it bad.
struct Fields {
    ByteStream *s;
    // Set by a failed read and not cleared by later good ones, so a caller may read several fields
    // and test it once.
    bool bad = false;

    uint64_t v() { return nut_read_v(s, &bad); }
    int64_t sv() {
        // Undoes the folding of signed values: stored 0 is 0, 1 is 1, 2 is -1, 3 is 2. After
        // adding one, an odd number stands for zero or a negative value.
        const uint64_t x = v() + 1;
        return (x & 1) ? -int64_t(x >> 1) : int64_t(x >> 1);
    }
    // Reads a string of length bytes, keeping at most size - 1 of them.
    void text(char *out, int size, uint64_t length) {
        uint64_t kept = 0;
        // The loop consumes the whole string even when out is full, so that the stream stands at
        // the next field. An absurd length ends at the end of the input.
        for (uint64_t i = 0; i < length; i++) {
            const int b = bytestream_read_u8_or_eof(s);
            if (b < 0) {
                bad = true;
                break;
            }
            if (kept + 1 < uint64_t(size)) out[kept++] = char(b);
        }
        out[kept] = 0;
    }
};

uint64_t read_startcode_tail(ByteStream *s, int first) {
    // The caller has already taken the first byte. The result need not be a known startcode;
    // callers have to compare it.
    uint64_t code = uint64_t(first);
    for (int i = 0; i < 7; i++) code = code << 8 | uint64_t(bytestream_read_u8(s));
    return code;
}

bool is_startcode(uint64_t r) {
    return r == NutStartcode::Main || r == NutStartcode::Stream || r == NutStartcode::Syncpoint ||
           r == NutStartcode::Index || r == NutStartcode::Info;
}

// The next startcode at or after start (seeking there first when start >= 0);
// the stream then stands just after it. 0 at the end of the input.
uint64_t find_any_startcode(ByteStream *s, int64_t start) {
    if (start >= 0) (void)bytestream_seek(s, start, 0);
    uint64_t r = 0;
    for (;;) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) return 0;
        // r is a window over the last eight bytes, so a startcode is found at any alignment.
        // Starting from zero, it cannot match before eight bytes have been read.
        r = r << 8 | uint64_t(b);
        // The test of the top byte spares the five comparisons for nearly all positions.
        if ((r >> 56) == 0x4E && is_startcode(r)) return r;
    }
}

// Position of the first byte of the next `code` at or after start, or -1.
int64_t find_startcode(ByteStream *s, uint64_t code, int64_t start) {
    for (;;) {
        const uint64_t r = find_any_startcode(s, start);
        if (r == 0) return -1;
        if (r == code) return bytestream_tell(s) - 8;
        // Later rounds go on from where the scan stands; seeking to start again would find the
        // same other startcode forever.
        start = -1;
    }
}

// Reads forward_ptr (and the header checksum) and starts the packet's CRC;
// *end is where the packet ends. false when the pointer is unreadable.
bool begin_packet(Fields &in, int64_t *end) {
    // The pointer counts from behind itself and the optional header checksum to the end of the
    // packet, including the four bytes of its CRC: a payload of 20 bytes gives 24.
    const uint64_t forward = in.v();
    if (in.bad || forward > (uint64_t{1} << 40)) return false;
    if (forward > NUT_HEADER_CHECKSUM_THRESHOLD) (void)bytestream_read_u32be(in.s);
    // Started only after the pointer and the header checksum, since the packet's CRC covers the
    // payload alone.
    bytestream_start_checksum(in.s, nut_checksum_update, 0);
    *end = bytestream_tell(in.s) + int64_t(forward);
    return true;
}

// Passes over the reserved bytes and the checksum: 0 when the CRC holds.
int end_packet(Fields &in, int64_t end) {
    ByteStream *s = in.s;
    const int64_t pos = bytestream_tell(s);
    if (pos > end || in.bad) {
        bytestream_end_checksum(s);
        // The fields ran past the packet, so the distance is negative and the stream goes back to
        // the packet's end.
        if (pos > end) (void)bytestream_seek(s, end - pos, 1);
        return -1;
    }
    uint8_t scratch[256];
    int64_t left = end - pos;
    // The rest is read rather than skipped because each byte has to pass through the running
    // checksum, the stored CRC at the end included.
    while (left > 0) {
        const int step = left < int64_t(sizeof scratch) ? int(left) : int(sizeof scratch);
        const int got = bytestream_read_bytes(s, scratch, step);
        if (got < step) {
            bytestream_end_checksum(s);
            return -1;
        }
        left -= step;
    }
    // With a start value of 0 and no final inversion, a CRC run over data followed by its own CRC
    // comes out as 0.
    return bytestream_end_checksum(s) == 0 ? 0 : -1;
}

int64_t to_common_scale(int64_t t, Ratio unit) {
    // Computed in long double because the product of a large t and num may not fit 64 bits.
    const long double v = static_cast<long double>(t) * unit.num / unit.den * NUT_COMMON_SCALE;
    // Written as a negated range test so that NaN is caught as well. Values out of range become
    // half the integer limits, which leaves later sums some room.
    if (!(v < 9.0e18L && v > -9.0e18L)) return v > 0 ? INT64_MAX / 2 : INT64_MIN / 2;
    return static_cast<int64_t>(v);
}

int read_main_header(NutReaderState *st) {
    Container *c = st->container;
    Fields in{&c->byte_stream};
    int64_t end;
    if (!begin_packet(in, &end)) return -1;
    // An unreadable number comes back as 0, so this check and the one on the stream count reject a
    // cut-off packet too.
    const uint64_t version = in.v();
    if (version != 2 && version != 3) {
        log_message(c, LogLevel::Error, "NUT version %llu is not supported\n", (unsigned long long)version);
        return -1;
    }
    const uint64_t stream_count = in.v();
    if (stream_count < 1 || stream_count > NUT_MAX_STREAMS) {
        log_message(c, LogLevel::Error, "NUT stream count %llu is out of range\n", (unsigned long long)stream_count);
        return -1;
    }
    st->stream_count = uint32_t(stream_count);
    st->max_distance = uint32_t(in.v());
    if (st->max_distance > NUT_MAX_DISTANCE) {
        log_message(c, LogLevel::Debug, "NUT max_distance %u is cut to %u\n", st->max_distance, NUT_MAX_DISTANCE);
        st->max_distance = NUT_MAX_DISTANCE;
    }
    const uint64_t time_base_count = in.v();
    if (in.bad || time_base_count < 1 || time_base_count > NUT_MAX_TIME_BASES) {
        log_message(c, LogLevel::Error, "NUT time base count %llu is out of range\n",
                    (unsigned long long)time_base_count);
        return -1;
    }
    // Grown as the pairs are read, so a count the data cannot back buys no memory.
    uint32_t capacity = 0;
    for (uint64_t i = 0; i < time_base_count; i++) {
        // The capacity goes 4, 8, 16: a fifth pair causes the second growth.
        if (i == capacity) {
            capacity = capacity ? capacity * 2 : 4;
            void *grown = memory_realloc(st->time_bases, sizeof(Ratio) * capacity);
            // The old block is still held by st->time_bases, so the failure path can free it.
            if (!grown) return -1;
            st->time_bases = static_cast<Ratio *>(grown);
        }
        const uint64_t num = in.v(), den = in.v();
        if (in.bad || bytestream_tell(in.s) > end) return -1;
        if (num < 1 || num > 0x7FFFFFFF || den < 1 || den > 0x7FFFFFFF) {
            log_message(c, LogLevel::Error, "NUT time base %llu/%llu is invalid\n", (unsigned long long)num,
                        (unsigned long long)den);
            return -1;
        }
        // Only lowest terms are accepted: 1/25 passes, 2/50 does not. The library's writer divides
        // its time bases by their gcd before storing them.
        if (gcd(int64_t(num), int64_t(den)) != 1) {
            log_message(c, LogLevel::Error, "NUT time base %llu/%llu is not reduced\n", (unsigned long long)num,
                        (unsigned long long)den);
            return -1;
        }
        st->time_bases[i] = Ratio{int32_t(num), int32_t(den)};
    }
    // Set once all pairs have been accepted; stream headers and syncpoints take it as the limit
    // for valid time base ids.
    st->time_base_count = uint32_t(time_base_count);

    // These live outside the loop because a run that leaves out pts_delta, size_mul or stream
    // inherits the previous run's value. size_lsb and reserved fall back to 0 with each run
    // instead.
    uint64_t size_mul = 1, size_lsb = 0, stream = 0, reserved = 0;
    int64_t pts_delta = 0;
    for (int i = 0; i < 256;) {
        const uint32_t flags = uint32_t(in.v());
        const uint64_t fields = in.v();
        if (fields > 0) pts_delta = in.sv();
        if (fields > 1) size_mul = in.v();
        if (fields > 2) stream = in.v();
        size_lsb = fields > 3 ? in.v() : 0;
        reserved = fields > 4 ? in.v() : 0;
        // Without an explicit count a run covers all remainders from size_lsb up: a size_mul of
        // 126 and size_lsb 0 make 126 codes. Should size_lsb exceed size_mul, the difference wraps
        // to a huge number, which the room test rejects.
        const uint64_t count = fields > 5 ? in.v() : size_mul - size_lsb;
        // Fields beyond the six known ones are read and ignored, so that the next run starts at
        // the right byte.
        for (uint64_t j = 6; j < fields && !in.bad; j++) (void)in.v();
        if (in.bad || bytestream_tell(in.s) > end) return -1;
        // Slot 0x4E takes no entry, so it is not counted as room while it still lies ahead: at i =
        // 2 there is room for 253 entries.
        const uint64_t room = uint64_t(256 - i) - (i <= 0x4E ? 1 : 0);
        if (count < 1 || count > room || stream >= st->stream_count) {
            log_message(c, LogLevel::Error, "NUT frame-code run at %d is invalid\n", i);
            return -1;
        }
        for (uint64_t j = 0; j < count; j++, i++) {
            if (i == 0x4E) {
                st->frame_codes[i].flags = NutFrameFlag::Invalid;
                // Cancels the loop's j++, so the run loses no entry to this slot. In a run from
                // code 2 with size_lsb 0, code 0x4D gets 75 and code 0x4F gets 76. For j = 0 the
                // unsigned value wraps and returns to 0.
                j--;
                continue;
            }
            NutFrameCode &fc = st->frame_codes[i];
            fc.flags = uint16_t(flags);
            fc.stream_id = uint8_t(stream);
            fc.size_mul = uint16_t(size_mul);
            fc.size_lsb = uint16_t(size_lsb + j);
            fc.pts_delta = int16_t(pts_delta);
            fc.reserved_count = uint8_t(reserved);
        }
    }
    // Each startcode begins with this byte, so a frame may not use it as its code.
    st->frame_codes[0x4E] = NutFrameCode{uint16_t(NutFrameFlag::Invalid), 0, 0, 0, 0, 0};
    if (end_packet(in, end) < 0) {
        log_message(c, LogLevel::Error, "NUT main header checksum mismatch\n");
        return -1;
    }
    return 0;
}

// Reads length bytes of codec data into a zeroed block padded by
// PACKET_PADDING_SIZE, growing it as the bytes come. Null on a short read.
uint8_t *read_codec_data(ByteStream *s, uint64_t length) {
    uint8_t *data = nullptr;
    uint64_t have = 0;
    while (have < length) {
        // Steps are capped at READ_STEP: 150000 bytes arrive as 65536, 65536 and 18928. A false
        // length therefore costs little more memory than the input really fills.
        const uint64_t step = length - have < READ_STEP ? length - have : READ_STEP;
        auto *grown = static_cast<uint8_t *>(memory_realloc(data, size_t(have + step + PACKET_PADDING_SIZE)));
        if (!grown) break;
        // Taken over before the read, because the old address is no longer valid and the failure
        // path frees data.
        data = grown;
        if (bytestream_read_bytes(s, data + have, int(step)) != int(step)) break;
        have += step;
    }
    if (have < length) {
        memory_free(data);
        return nullptr;
    }
    std::memset(data + have, 0, PACKET_PADDING_SIZE);
    return data;
}

int bad_value(Container *c, const char *what, uint64_t value) {
    log_message(c, LogLevel::Error, "NUT stream header: %s %llu is invalid\n", what, (unsigned long long)value);
    // Returns the failure code so that a check can report and leave in one statement.
    return -1;
}

int read_stream_header(NutReaderState *st) {
    Container *c = st->container;
    Fields in{&c->byte_stream};
    int64_t end;
    if (!begin_packet(in, &end)) return -1;
    const uint64_t id = in.v();
    if (in.bad || id >= st->stream_count) return bad_value(c, "stream id", id);
    NutStreamState &ns = st->streams[id];
    // A nonzero num marks a stream whose header was accepted. It is set only at the very end,
    // after the CRC held, so a stream with a damaged header can still be defined by a later copy.
    if (ns.time_base.num != 0) return bad_value(c, "repeated stream id", id);
    CodecSession *cs = c->streams[id]->codec_session;
    const uint64_t stream_class = in.v();
    if (stream_class > 3) return bad_value(c, "stream class", stream_class);
    const uint64_t tag_size = in.v();
    uint32_t tag = 0xFFFFFFFF;
    if (tag_size == 2)
        tag = bytestream_read_u16le(in.s);
    else if (tag_size == 4)
        tag = bytestream_read_u32le(in.s);
    cs->codec_tag = tag;
    if (stream_class == 0) {
        cs->media_type = MediaType::Video;
        cs->codec_id = riff_find_bitmap_id(tag);
    } else if (stream_class == 1) {
        cs->media_type = MediaType::Audio;
        cs->codec_id = riff_find_wave_id(tag);
    } else {
        cs->media_type = MediaType::Data;
    }
    if (stream_class < 2 && cs->codec_id == CodecIdentifier::None)
        log_message(c, LogLevel::Error, "NUT stream %llu: unknown codec tag 0x%08x\n", (unsigned long long)id, tag);
    const uint64_t time_base_id = in.v();
    // The id is checked here but used after the checksum, when it picks the stream's time base.
    if (time_base_id >= st->time_base_count) return bad_value(c, "time base id", time_base_id);
    const uint64_t msb_pts_shift = in.v();
    // decode_frame shifts 1 by this value to separate shortened times from full ones, so it has to
    // stay small.
    if (msb_pts_shift >= 16) return bad_value(c, "msb_pts_shift", msb_pts_shift);
    const uint32_t max_pts_distance = uint32_t(in.v());
    const uint64_t decode_delay = in.v();
    if (decode_delay >= 1000) return bad_value(c, "decode delay", decode_delay);
    (void)in.v();  // stream flags
    const uint64_t extra = in.v();
    // The data must fit into what is left of the packet; this is tested before memory is taken for
    // it.
    if (in.bad || extra >= (uint64_t{1} << 30) || int64_t(extra) > end - bytestream_tell(in.s))
        return bad_value(c, "codec data size", extra);
    ns.time_base_id = uint32_t(time_base_id);
    ns.msb_pts_shift = uint32_t(msb_pts_shift);
    ns.max_pts_distance = max_pts_distance;
    ns.decode_delay = uint32_t(decode_delay);
    cs->has_reordered_frames = int32_t(decode_delay);
    // An earlier copy of this header may have stored its data and then failed its checksum, so a
    // block can already be here.
    memory_free_and_clear(&cs->extra_data);
    cs->extra_data_size = 0;
    if (extra > 0) {
        cs->extra_data = read_codec_data(in.s, extra);
        if (!cs->extra_data) return bad_value(c, "codec data size", extra);
        cs->extra_data_size = int32_t(extra);
    }
    if (stream_class == 0) {
        const uint64_t width = in.v(), height = in.v();
        if (width < 1 || width > INT32_MAX) return bad_value(c, "width", width);
        if (height < 1 || height > INT32_MAX) return bad_value(c, "height", height);
        const uint64_t sw = in.v(), sh = in.v();
        // Both parts of the aspect are zero or neither is: 0/0 is accepted as no aspect, 1/0 is
        // rejected.
        if ((sw == 0) != (sh == 0) || sw > INT32_MAX || sh > INT32_MAX) return bad_value(c, "sample width", sw);
        (void)in.v();  // colourspace
        cs->width = int32_t(width);
        cs->height = int32_t(height);
        cs->pixel_aspect = Ratio{int32_t(sw), int32_t(sh)};
        // Only presentation times are stored: decoding times of reordered
        // pictures come from the picture types the parser reads.
        c->streams[id]->parse_mode = StreamParseMode::HeadersOnly;
    } else if (stream_class == 1) {
        const uint64_t num = in.v();
        if (num < 1 || num > INT32_MAX) return bad_value(c, "sample rate", num);
        const uint64_t den = in.v();
        uint64_t rate = num;
        // A fraction below 1 Hz is taken as having its parts swapped: 1/44100 yields 44100. The
        // denominator needs its own limit here, as only num was checked so far.
        if (den > num) {
            log_message(c, LogLevel::Error, "NUT sample rate %llu/%llu: taking %llu\n", (unsigned long long)num,
                        (unsigned long long)den, (unsigned long long)den);
            if (den > INT32_MAX) return bad_value(c, "sample rate denominator", den);
            rate = den;
        } else if (den > 1) {
            rate = num / den;  // the rate is a fraction: 88200/2 is 44100 Hz
        }
        const uint64_t channels = in.v();
        if (channels < 1 || channels > INT32_MAX) return bad_value(c, "channel count", channels);
        cs->sample_rate = int32_t(rate);
        cs->channels = int32_t(channels);
        // MPEG audio and AC-3 frames carry the frame size and bit rate other
        // containers need; their parsers take them from the headers.
        if (cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3 ||
            cs->codec_id == CodecIdentifier::Ac3)
            c->streams[id]->parse_mode = StreamParseMode::SplitFrames;
        // Comes after the rate and the channel count because block size and bit rate are computed
        // from them.
        nut_fill_audio_rates(cs);
    }
    if (end_packet(in, end) < 0) {
        log_message(c, LogLevel::Error, "NUT stream %llu header checksum mismatch\n", (unsigned long long)id);
        return -1;
    }
    // From here on the stream counts as defined, and syncpoints include it when they reset the
    // times.
    ns.time_base = st->time_bases[time_base_id];
    container_stream_set_time_unit(c->streams[id], 63, ns.time_base.num, ns.time_base.den);
    return 0;
}

int read_info(NutReaderState *st) {
    Container *c = st->container;
    Fields in{&c->byte_stream};
    int64_t end;
    if (!begin_packet(in, &end)) return -1;
    const uint64_t stream_id_plus1 = in.v();
    // The number is one above the stream's, so a value equal to stream_count is still valid and
    // names the last stream.
    if (stream_id_plus1 > st->stream_count) {
        log_message(c, LogLevel::Error, "NUT info for stream %llu out of range\n",
                    (unsigned long long)stream_id_plus1);
        bytestream_end_checksum(in.s);
        return -1;
    }
    const int64_t chapter_id = in.sv();
    (void)in.v();  // chapter start
    (void)in.v();  // chapter length
    const uint64_t count = in.v();
    char name[256], type[256], text[1024];
    for (uint64_t i = 0; i < count && !in.bad && bytestream_tell(in.s) <= end; i++) {
        in.text(name, sizeof name, in.v());
        // The code tells what follows the name: -1 a UTF-8 string, -2 a type name and a string, -4
        // one unsigned number, -3 or below -4 one signed number. A code of 0 or more is itself the
        // value, and nothing else is read.
        const int64_t code = in.sv();
        const char *kind = nullptr;
        text[0] = 0;
        if (code == -1) {
            kind = "UTF-8";
            in.text(text, sizeof text, in.v());
        } else if (code == -2) {
            in.text(type, sizeof type, in.v());
            kind = type;
            in.text(text, sizeof text, in.v());
        } else if (code == -3 || code < -4) {
            (void)in.sv();
        } else if (code == -4) {
            (void)in.v();
        }
        // Decided only after the value has been consumed, since the next field begins right behind
        // it. Entries for a chapter, or with a type other than UTF-8, do not reach the container's
        // fields.
        if (chapter_id != 0 || !kind || std::strcmp(kind, "UTF-8") != 0) continue;
        char *field = nullptr;
        if (std::strcmp(name, "Author") == 0) field = c->author;
        if (std::strcmp(name, "Title") == 0) field = c->title;
        if (std::strcmp(name, "Copyright") == 0) field = c->copyright;
        if (std::strcmp(name, "Description") == 0) field = c->comment;
        if (field) text_copy_bounded(field, text, 512);
    }
    if (end_packet(in, end) < 0) {
        log_message(c, LogLevel::Error, "NUT info packet checksum mismatch\n");
        return -1;
    }
    return 0;
}

// After a syncpoint's startcode: every stream's last_pts is reset to its
// time and the syncpoint is remembered. 0, with its ts and back_ptr.
int read_syncpoint(NutReaderState *st, int64_t *ts_out, int64_t *back_ptr_out) {
    Container *c = st->container;
    Fields in{&c->byte_stream};
    // Recorded before the packet is checked. The distance limit of frames and the point where
    // resynchronising starts are measured from this position, even when the syncpoint proves
    // damaged.
    st->last_syncpoint_pos = bytestream_tell(in.s) - 8;
    int64_t end;
    if (!begin_packet(in, &end)) return -1;
    const uint64_t g = in.v();
    const uint64_t back_div16 = in.v();
    // The limit keeps the multiplication by 16 below within 64 bits.
    if (in.bad || back_div16 > uint64_t(INT64_MAX / 32)) {
        bytestream_end_checksum(in.s);
        return -1;
    }
    // The distance is stored in units of 16 and was rounded down, so back_ptr may lie up to 15
    // bytes behind the real syncpoint. From 1000 back to 500 is stored as 31, which gives 504;
    // seeking therefore starts 15 bytes earlier.
    const int64_t back_ptr = st->last_syncpoint_pos - int64_t(back_div16) * 16;
    // One number carries both time and time base: with two time bases, 201 means time 100 in time
    // base 1.
    const uint64_t whole = g / st->time_base_count;
    if (back_ptr < 0 || whole > (uint64_t{1} << 62)) {
        bytestream_end_checksum(in.s);
        return -1;
    }
    const Ratio tb = st->time_bases[g % st->time_base_count];
    for (uint32_t i = 0; i < st->stream_count; i++) {
        const Ratio stb = st->streams[i].time_base;
        // Without a header the stream has no time base yet, and its zero num would end up as the
        // divisor of the conversion.
        if (stb.num == 0) continue;
        st->streams[i].last_pts = nut_convert_timestamp(int64_t(whole), tb, stb);
    }
    if (end_packet(in, end) < 0) {
        log_message(c, LogLevel::Error, "NUT syncpoint checksum mismatch at %lld\n",
                    (long long)st->last_syncpoint_pos);
        return -1;
    }
    const int64_t ts = to_common_scale(int64_t(whole), tb);
    // Lack of memory is no failure here: the syncpoint still does its work for the frames and is
    // merely missing from the tree.
    auto *sp = static_cast<NutSyncpoint *>(memory_alloc_zeroed(sizeof(NutSyncpoint)));
    if (sp) {
        *sp = NutSyncpoint{st->last_syncpoint_pos, back_ptr, ts};
        // A syncpoint that is read again, after a seek for instance, is already in the tree. The
        // insertion then returns the older record, and the new one is freed.
        void *kept = tree_insert(&st->syncpoints, sp, nut_syncpoint_compare_position);
        if (kept != sp) memory_free(sp);
    }
    if (ts_out) *ts_out = ts;
    if (back_ptr_out) *back_ptr_out = back_ptr;
    return 0;
}

int read_index(NutReaderState *st) {
    Container *c = st->container;
    ByteStream *s = &c->byte_stream;
    const int64_t size = bytestream_get_size(s);
    if (size < 12 + 8) return -1;
    // The file ends with an eight-byte distance and the index's four-byte CRC.
    if (bytestream_seek(s, size - 12, 0) < 0) return -1;
    const uint64_t back = bytestream_read_u64be(s);
    // The distance runs from the index's startcode to the end of the file: with 300 in a file of
    // 10000 bytes the index starts at 9700.
    if (back > uint64_t(size) || bytestream_seek(s, size - int64_t(back), 0) < 0 ||
        bytestream_read_u64be(s) != NutStartcode::Index) {
        log_message(c, LogLevel::Error, "NUT index not found at the end of the file\n");
        return -1;
    }
    Fields in{s};
    int64_t end;
    if (!begin_packet(in, &end)) return -1;
    (void)in.v();  // max_pts
    const uint64_t count = in.v();
    // Each position takes a byte at least: a larger count cannot be backed.
    if (in.bad || count < 1 || count > NUT_MAX_SYNCPOINTS || int64_t(count) > end - bytestream_tell(s)) {
        log_message(c, LogLevel::Error, "NUT index: syncpoint count %llu is invalid\n", (unsigned long long)count);
        bytestream_end_checksum(s);
        return -1;
    }
    auto *positions = static_cast<int64_t *>(memory_alloc(sizeof(int64_t) * count));
    // One entry more than there are syncpoints: entry k belongs to syncpoint k - 1, and entry 0
    // stands for the space before the first.
    auto *has_key = static_cast<uint8_t *>(memory_alloc_zeroed(count + 1));
    int result = -1;
    uint64_t sum = 0;
    if (!positions || !has_key) goto done;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t d = in.v();
        sum += d;
        // Positions are stored as steps of 16 bytes from one syncpoint to the next; a step of zero
        // would name the same syncpoint twice.
        if (in.bad || d == 0 || sum > uint64_t(size) / 16) {
            log_message(c, LogLevel::Error, "NUT index: syncpoint %llu of %llu is invalid\n",
                        (unsigned long long)i, (unsigned long long)count);
            goto done;
        }
        // A multiple of 16 at or before the syncpoint: one at 1000 is stored as 62 and read back
        // as 992. A seek searches forward from there for the startcode.
        positions[i] = int64_t(sum) * 16;
    }
    for (uint32_t i = 0; i < st->stream_count; i++) {
        int64_t last_pts = -1;
        for (uint64_t j = 0; j < count;) {
            uint64_t x = in.v();
            uint64_t n = j;
            if (in.bad) goto done;
            // The run form: bit 1 is the flag, the higher bits the run's length, and one entry of
            // the opposite flag closes it. The value 13 (binary 1101) means three clear entries
            // and then a set one.
            if (x & 1) {
                const uint8_t flag = (x >> 1) & 1;
                const uint64_t run = x >> 2;
                // Strictly less than the entries left, because the closing entry needs a place as
                // well.
                if (run >= count + 1 - n) {
                    log_message(c, LogLevel::Error, "NUT index: key-frame run overflows\n");
                    goto done;
                }
                for (uint64_t k = 0; k < run; k++) has_key[n++] = flag;
                has_key[n++] = !flag;
            } else {
                // The bit form: entries come from the lowest bit up, and the topmost 1 only marks
                // the end. The value 26 becomes 13 (binary 1101) and gives set, clear, set.
                x >>= 1;
                while (x > 1) {
                    if (n >= count + 1) {
                        log_message(c, LogLevel::Error, "NUT index: key-frame bits overflow\n");
                        goto done;
                    }
                    has_key[n++] = x & 1;
                    x >>= 1;
                }
            }
            // Entry k is filed under positions[k - 1], so a key frame at entry 0 would reach
            // before the array.
            if (has_key[0]) {
                log_message(c, LogLevel::Error, "NUT index: key frame before the first syncpoint\n");
                goto done;
            }
            for (uint64_t k = j; k < n; k++) {
                if (!has_key[k]) continue;
                // Times are differences from last_pts, which starts at -1, so a first key frame at
                // time 0 is stored as 1.
                uint64_t a = in.v(), b = 0;
                // Differences of real key frames are at least 1, which leaves 0 free as an escape:
                // the difference follows, then an extra advance. With last_pts at 10, the numbers
                // 0, 5, 3 give a key frame at 15 and move last_pts to 18.
                if (a == 0) {
                    a = in.v();
                    b = in.v();
                }
                if (in.bad || a > (uint64_t{1} << 62) || b > (uint64_t{1} << 62) ||
                    last_pts > (INT64_C(1) << 62)) {
                    log_message(c, LogLevel::Error, "NUT index: timestamp out of range\n");
                    goto done;
                }
                (void)seek_index_add(c->streams[i], positions[k - 1], last_pts + int64_t(a), 0, 0, PacketFlag::Key);
                last_pts += int64_t(a + b);
            }
            // An empty run (x = 0 or 2) must not stall the loop.
            if (n == j) {
                log_message(c, LogLevel::Error, "NUT index: empty key-frame run\n");
                goto done;
            }
            // The next number continues behind the entries just filled, and their times have been
            // read by now, as each group of flags is followed by its own times.
            j = n;
        }
    }
    if (end_packet(in, end) < 0) {
        log_message(c, LogLevel::Error, "NUT index checksum mismatch\n");
        goto done;
    }
    result = 0;
done:
    // A jump out of the middle leaves the checksum running; it is ended here so that it does not
    // take in what is read next.
    if (result < 0) bytestream_end_checksum(s);
    memory_free(positions);
    memory_free(has_key);
    return result;
}

void free_state(NutReaderState *st) {
    memory_free_and_clear(&st->time_bases);
    memory_free_and_clear(&st->streams);
    // Each record in the tree was allocated singly by read_syncpoint, so the tree is given
    // memory_free to release them.
    tree_destroy(st->syncpoints, memory_free);
    st->syncpoints = nullptr;
}

int nut_reader_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 8) return 0;
    uint64_t r = 0;
    for (int i = 0; i < probe->size; i++) {
        r = r << 8 | probe->data[i];
        // Eight bytes have to be in the window before it can be compared. The startcode may lie
        // anywhere in the buffer, so leading bytes before the main header do no harm.
        if (i >= 7 && r == NutStartcode::Main) return 100;
    }
    return 0;
}

int read_header(Container *c) {
    NutReaderState *st = state_of(c);
    ByteStream *s = &c->byte_stream;
    st->container = c;
    int64_t p = 0;
    for (;;) {
        const int64_t at = find_startcode(s, NutStartcode::Main, p);
        if (at < 0) {
            log_message(c, LogLevel::Error, "NUT main header not found\n");
            return -1;
        }
        // If this copy of the header is damaged, the search resumes one byte after its start and
        // may find another. Its length is not used, since that may be damaged too.
        p = at + 1;
        if (read_main_header(st) == 0) break;
        // A failed attempt can leave part of the time bases behind; the next one starts from an
        // empty list with a capacity of zero.
        memory_free_and_clear(&st->time_bases);
        st->time_base_count = 0;
    }
    // Zeroed memory matters: a time base with num 0 is how read_stream_header knows that a stream
    // is still undefined.
    st->streams = static_cast<NutStreamState *>(memory_alloc_zeroed(sizeof(NutStreamState) * st->stream_count));
    if (!st->streams) return -1;
    for (uint32_t i = 0; i < st->stream_count; i++)
        if (!container_add_stream(c, int(i))) return -1;

    // The search starts over at the beginning of the file, because the main header that was
    // accepted may be a later copy, with stream headers before it.
    p = 0;
    for (uint32_t defined = 0; defined < st->stream_count;) {
        const int64_t at = find_startcode(s, NutStartcode::Stream, p);
        if (at < 0) {
            log_message(c, LogLevel::Error, "NUT: not every stream header was found\n");
            return -1;
        }
        p = at + 1;
        // Damaged and repeated headers do not count, so the loop ends only when each stream has
        // one valid header or the input runs out.
        if (read_stream_header(st) == 0) defined++;
    }

    p = 0;
    for (;;) {
        const uint64_t code = find_any_startcode(s, p);
        if (code == 0) {
            log_message(c, LogLevel::Error, "NUT input ended before its first frame\n");
            return -1;
        }
        p = bytestream_tell(s);
        // The result is ignored: a damaged info packet costs its texts but does not stop the
        // opening.
        if (code == NutStartcode::Info) (void)read_info(st);
        if (code == NutStartcode::Syncpoint) break;
    }
    // The startcode has been consumed but not the packet behind it; the first packet read has to
    // begin with this code.
    st->next_startcode = NutStartcode::Syncpoint;
    c->first_packet_position = p - 8;

    // The index sits at the end of the file, so it is tried only on input that can seek.
    if (!s->streamed) {
        // The place just behind the syncpoint's startcode. Reading has to return exactly here to
        // agree with next_startcode.
        const int64_t here = bytestream_tell(s);
        if (read_index(st) < 0) log_message(c, LogLevel::Info, "NUT index not used\n");
        (void)bytestream_seek(s, here, 0);
    }
    return 0;
}

// The opening fails without a close call: what was allocated goes here.
int nut_reader_read_header(Container *c, const ContainerParameters *) {
    const int result = read_header(c);
    if (result < 0) free_state(state_of(c));
    return result;
}

// Packet means the caller's packet is filled. Dropped means the frame was passed over and the next
// item follows directly. Resync means its header cannot be believed, so the next startcode has to
// be searched. End means its payload could not be read.
enum class FrameResult { Packet, Dropped, Resync, End };

FrameResult decode_frame(NutReaderState *st, int frame_code, int64_t pos, Packet *packet) {
    Container *c = st->container;
    ByteStream *s = &c->byte_stream;
    Fields in{s};
    // A frame must start within max_distance of the last syncpoint: with a syncpoint at 1000 and a
    // distance of 32768, the last allowed start is 33768. A frame farther out suggests that a
    // syncpoint was missed.
    if (pos > st->last_syncpoint_pos + int64_t(st->max_distance)) {
        log_message(c, LogLevel::Error, "NUT frame at %lld lies beyond %lld + max_distance %u\n", (long long)pos,
                    (long long)st->last_syncpoint_pos, st->max_distance);
        return FrameResult::Resync;
    }
    const NutFrameCode &fc = st->frame_codes[frame_code];
    uint32_t flags = fc.flags;
    if (flags & NutFrameFlag::Invalid) return FrameResult::Resync;
    // The coded flags are combined by exclusive or, so a frame can switch table flags off as well
    // as on.
    if (flags & NutFrameFlag::Coded) flags ^= uint32_t(in.v());
    uint64_t stream_id = fc.stream_id;
    // The optional fields have a fixed order: stream, pts, high part of the size, reserved values,
    // checksum. Reading one too many or too few shifts all the others.
    if (flags & NutFrameFlag::StreamId) stream_id = in.v();
    if (in.bad) return FrameResult::Resync;
    if (stream_id >= st->stream_count) {
        log_message(c, LogLevel::Error, "NUT frame of stream %llu out of range\n", (unsigned long long)stream_id);
        return FrameResult::Resync;
    }
    // Fields this reader has no use for would be read as the next ones.
    if (flags & (NutFrameFlag::SideData | NutFrameFlag::HeaderIndex | NutFrameFlag::MatchTime)) {
        log_message(c, LogLevel::Error, "NUT frame flags 0x%x are not supported\n", flags);
        return FrameResult::Resync;
    }
    NutStreamState &ns = st->streams[stream_id];
    int64_t pts;
    if (flags & NutFrameFlag::CodedPts) {
        const uint64_t coded = uint32_t(in.v());
        const uint64_t top = uint64_t{1} << ns.msb_pts_shift;
        if (coded < top) {
            const uint64_t mask = top - 1;
            // The low bits are matched to the one time in a window around last_pts. With a shift
            // of 7 and last_pts 1000 the window is 937 to 1064, and a coded 5 becomes 1029.
            const uint64_t delta = uint64_t(ns.last_pts) - (mask >> 1);
            pts = int64_t(((coded - delta) & mask) + delta);
        } else {
            // A value from top upward holds the full time plus top: with a shift of 7, 5128 stands
            // for 5000.
            pts = int64_t(coded - top);
        }
    } else {
        // Added as unsigned numbers, because signed overflow would be undefined behaviour.
        pts = int64_t(uint64_t(ns.last_pts) + uint64_t(int64_t(fc.pts_delta)));
    }
    uint64_t size = fc.size_lsb;
    // The frame code gives the remainder and this field the quotient: with a size_mul of 126, a
    // remainder of 118 and a quotient of 7 make 1000 bytes.
    if (flags & NutFrameFlag::SizeMsb) size += uint64_t(fc.size_mul) * uint32_t(in.v());
    const uint64_t reserved = (flags & NutFrameFlag::Reserved) ? in.v() : fc.reserved_count;
    // Limits the loop below, whose count comes straight from the file.
    if (reserved > MAX_FRAME_RESERVED) return FrameResult::Resync;
    for (uint64_t i = 0; i < reserved; i++) (void)in.v();
    if (in.bad) return FrameResult::Resync;
    const uint64_t distance = pts > ns.last_pts ? uint64_t(pts) - uint64_t(ns.last_pts)
                                                : uint64_t(ns.last_pts) - uint64_t(pts);
    // A very large frame or a wide jump in time is accepted only with a checksum in its header;
    // without one it is taken for damage.
    if (flags & NutFrameFlag::Checksum) {
        (void)bytestream_read_u32be(s);
    } else if (size > 2 * uint64_t(st->max_distance) || distance > ns.max_pts_distance) {
        log_message(c, LogLevel::Error, "NUT frame at %lld: size %llu or pts distance %llu too large\n",
                    (long long)pos, (unsigned long long)size, (unsigned long long)distance);
        return FrameResult::Resync;
    }
    // Updated before the decision to drop the frame, since the stream's next frame is coded
    // relative to this time either way.
    ns.last_pts = pts;
    ns.last_flags = flags;
    // Leaves room for the padding, so that size and padding together still fit a 32-bit integer.
    if (size > uint64_t(INT32_MAX - PACKET_PADDING_SIZE)) return FrameResult::Resync;
    // A seek makes each stream wait for a key frame; the stream's first one ends the wait before
    // the test below looks at it.
    if (flags & NutFrameFlag::Key) ns.skip_until_key_frame = 0;
    const ContainerStream *cst = c->streams[stream_id];
    // An end of relevance marks a stream's pause and is no frame; other empty
    // frames are (Theora's repeated pictures) and keep their time.
    const bool end_of_relevance = size == 0 && (flags & NutFrameFlag::EndOfRelevance);
    if (end_of_relevance || ns.skip_until_key_frame || cst->discard_level >= DiscardLevel::DropAll ||
        (cst->discard_level >= DiscardLevel::KeyFramesOnly && !(flags & NutFrameFlag::Key)) ||
        (cst->discard_level >= DiscardLevel::DropDisposable && cst->reference_pts != TIMESTAMP_NONE &&
         cst->reference_pts > pts)) {
        (void)bytestream_skip(s, int64_t(size));
        return FrameResult::Dropped;
    }
    // An empty frame becomes a packet without payload that still carries its stream, time and key
    // flag; the payload reader is not called for it.
    if (size == 0) {
        packet_init(packet);
        packet->payload = nullptr;
        packet->payload_size = 0;
        packet->byte_position = pos;
    } else if (packet_read_from_bytestream(s, packet, int(size)) <= 0) {
        return FrameResult::End;
    }
    packet->stream_number = int32_t(stream_id);
    if (flags & NutFrameFlag::Key) packet->flags |= PacketFlag::Key;
    packet->pts = pts;
    return FrameResult::Packet;
}

int nut_reader_read_packet(Container *c, Packet *packet) {
    NutReaderState *st = state_of(c);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        int64_t pos = bytestream_tell(s);
        uint64_t code = 0;
        int frame_code = -1;
        if (st->next_startcode) {
            code = st->next_startcode;
            st->next_startcode = 0;
            // The startcode was consumed earlier, so the item really starts eight bytes before the
            // current position.
            pos -= 8;
        } else {
            const int b = bytestream_read_u8_or_eof(s);
            if (b < 0) return -1;
            if (b == 0x4E)
                code = read_startcode_tail(s, b);
            else
                frame_code = b;
        }
        bool resync = false;
        if (frame_code < 0) {
            if (code == NutStartcode::Main || code == NutStartcode::Stream || code == NutStartcode::Index) {
                // Repeated headers were dealt with during opening. They are passed over by their
                // length, without a look at their content.
                Fields in{s};
                const uint64_t forward = in.v();
                if (forward > NUT_HEADER_CHECKSUM_THRESHOLD) (void)bytestream_read_u32be(s);
                bytestream_end_checksum(s);
                if (in.bad || forward > uint64_t(INT64_MAX / 2)) {
                    resync = true;
                } else {
                    (void)bytestream_skip(s, int64_t(forward));
                    continue;
                }
            } else if (code == NutStartcode::Info) {
                if (read_info(st) < 0) resync = true;
                if (!resync) continue;
            } else if (code == NutStartcode::Syncpoint) {
                if (read_syncpoint(st, nullptr, nullptr) < 0) {
                    resync = true;
                } else {
                    const int b = bytestream_read_u8_or_eof(s);
                    if (b < 0) return -1;
                    // The frame starts at this byte, not at the syncpoint before it, and
                    // decode_frame measures the distance limit from pos.
                    pos = bytestream_tell(s) - 1;
                    if (b == 0x4E) {
                        // Another startcode: handled by the next pass.
                        st->next_startcode = read_startcode_tail(s, b);
                        // Here 0x4E can only begin a startcode. If the eight bytes make none, the
                        // value must not stay in next_startcode, or the next pass would act on it.
                        if (!is_startcode(st->next_startcode)) {
                            st->next_startcode = 0;
                            resync = true;
                        } else {
                            continue;
                        }
                    } else {
                        frame_code = b;
                    }
                }
            } else {
                resync = true;
            }
        }
        if (!resync) {
            switch (decode_frame(st, frame_code, pos, packet)) {
            case FrameResult::Packet: return 0;
            case FrameResult::End: return -1;
            case FrameResult::Dropped: continue;
            case FrameResult::Resync: break;
            }
        }
        // Resync from after the last syncpoint, but never at or before the
        // damaged item itself, so the same bytes are not tried twice.
        log_message(c, LogLevel::Debug, "NUT resync at %lld\n", (long long)pos);
        int64_t from = st->last_syncpoint_pos + 1;
        if (from < pos + 1) from = pos + 1;
        const uint64_t found = find_any_startcode(s, from);
        if (found == 0) return -1;
        log_message(c, LogLevel::Debug, "NUT synced at %lld\n", (long long)(bytestream_tell(s) - 8));
        // Handed to the next pass, which treats it like a startcode read in sequence.
        st->next_startcode = found;
    }
}

int nut_reader_close(Container *c) {
    free_state(state_of(c));
    return 0;
}

int64_t nut_reader_timestamp_at(Container *c, int selector, int64_t *position, int64_t limit) {
    NutReaderState *st = state_of(c);
    log_message(c, LogLevel::Debug, "NUT timestamp probe %d at %lld (limit %lld)\n", selector,
                (long long)*position, (long long)limit);
    int64_t pos = *position;
    int64_t ts = 0, back_ptr = 0;
    for (;;) {
        // Damaged syncpoints are passed over, so the answer may come from one well behind the
        // requested position; *position is set to the one actually used.
        const int64_t at = find_startcode(&c->byte_stream, NutStartcode::Syncpoint, pos);
        if (at < 0) {
            log_message(c, LogLevel::Error, "NUT: no syncpoint after %lld\n", (long long)pos);
            return TIMESTAMP_NONE;
        }
        pos = at + 1;
        if (read_syncpoint(st, &ts, &back_ptr) == 0) {
            *position = at;
            // Selector -1 asks for the time, any other for back_ptr, so one search routine can
            // bisect by either. As a side effect each syncpoint visited enters the tree, where
            // nut_reader_seek looks up the result.
            return selector == -1 ? ts : back_ptr;
        }
    }
}

int nut_reader_seek(Container *c, int stream_index, int64_t target, int flags) {
    NutReaderState *st = state_of(c);
    if (stream_index < 0 || uint32_t(stream_index) >= st->stream_count) return -1;
    ContainerStream *stream = c->streams[stream_index];
    if (stream->time_unit.den == 0) return -1;
    // Syncpoint times in the tree are kept in this common scale, as each syncpoint may use another
    // time base.
    const int64_t target_ts = to_common_scale(target, stream->time_unit);
    int64_t start;
    // With index entries for this stream the position comes straight from the table, and no
    // bisecting is needed.
    if (stream->seek_index_count > 0) {
        const int row = seek_index_search(stream, target, flags);
        if (row < 0) return -1;
        start = stream->seek_index[row].position;
    } else {
        // Stands in where the tree has no neighbour on one side: position 0 and no known time.
        const NutSyncpoint sentinel{0, TIMESTAMP_NONE, TIMESTAMP_NONE};
        NutSyncpoint key{0, 0, target_ts};
        void *near[2];
        const NutSyncpoint *found =
            static_cast<const NutSyncpoint *>(tree_find(st->syncpoints, &key, nut_syncpoint_compare_timestamp, near));
        const NutSyncpoint *lower = found ? found : near[0] ? static_cast<NutSyncpoint *>(near[0]) : &sentinel;
        const NutSyncpoint *upper = near[1] ? static_cast<NutSyncpoint *>(near[1]) : &sentinel;
        log_message(c, LogLevel::Debug, "NUT seek between %lld (%lld) and %lld (%lld)\n", (long long)lower->pos,
                    (long long)lower->ts, (long long)upper->pos, (long long)upper->ts);
        int64_t ts;
        // The first search goes backward by time whatever the caller's flags say, to get a
        // syncpoint for the target time.
        int64_t pos = container_search_timestamp(c, -1, target_ts, lower->pos, upper->pos, upper->pos, lower->ts,
                                                 upper->ts, SeekFlag::Backward, &ts, nut_reader_timestamp_at);
        if (pos < 0) return -1;
        // Without the backward flag a second search follows, this time by back_ptr and with the
        // position just found plus 16 as its target. If it finds nothing, the first result stands.
        if (!(flags & SeekFlag::Backward)) {
            key.pos = pos + 16;
            found = static_cast<const NutSyncpoint *>(
                tree_find(st->syncpoints, &key, nut_syncpoint_compare_position, near));
            lower = found ? found : near[0] ? static_cast<NutSyncpoint *>(near[0]) : &sentinel;
            upper = near[1] ? static_cast<NutSyncpoint *>(near[1]) : &sentinel;
            const int64_t pos2 =
                container_search_timestamp(c, -2, pos + 16, lower->pos, upper->pos, upper->pos, lower->back_ptr,
                                           upper->back_ptr, int(flags), &ts, nut_reader_timestamp_at);
            if (pos2 >= 0) pos = pos2;
        }
        key.pos = pos;
        // The searches only return a position; the record holding its back_ptr is fetched from the
        // tree, where reading the syncpoint had put it.
        found = static_cast<const NutSyncpoint *>(
            tree_find(st->syncpoints, &key, nut_syncpoint_compare_position, nullptr));
        if (!found) return -1;
        // back_ptr can lie up to 15 bytes behind the syncpoint it means, so the search starts that
        // much earlier: 504 leads to 489, and a syncpoint at 500 is found.
        start = found->back_ptr - 15 > 0 ? found->back_ptr - 15 : 0;
    }
    log_message(c, LogLevel::Debug, "NUT seek from %lld\n", (long long)start);
    const int64_t at = find_startcode(&c->byte_stream, NutStartcode::Syncpoint, start);
    if (at < 0) return -1;
    if (bytestream_seek(&c->byte_stream, at, 0) < 0) return -1;
    log_message(c, LogLevel::Debug, "NUT seek lands at syncpoint %lld\n", (long long)at);
    // Landing outside the expected 16 bytes is only reported; reading still continues from the
    // syncpoint that was found.
    if (at < start || at > start + 15)
        log_message(c, LogLevel::Error, "NUT seek: syncpoint %lld lies outside %lld..%lld\n", (long long)at,
                    (long long)start, (long long)(start + 15));
    // The stream stands before the startcode, which the next read takes from the input. A code
    // left over from before the seek would be applied to the wrong bytes.
    st->next_startcode = 0;
    // Set for all streams, not just the one sought in, because the others too may resume between
    // key frames.
    for (uint32_t i = 0; i < st->stream_count; i++) st->streams[i].skip_until_key_frame = 1;
    return 0;
}

}  // namespace

// Seven bits per byte, highest first, with the top bit set on all bytes but the last: 81 00 is
// 128. Both the end of the input and a number that is too long return 0 and set *bad; success
// leaves *bad untouched.
uint64_t nut_read_v(ByteStream *s, bool *bad) {
    uint64_t value = 0;
    for (int i = 0; i < V_MAX_BYTES; i++) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) break;
        value = value << 7 | uint64_t(b & 0x7F);
        if (!(b & 0x80)) return value;
    }
    *bad = true;
    return 0;
}

// Time 1 in units of 1/30 becomes 33 in units of 1/1000, rounded down. The library's writer uses
// the same function at its syncpoints, so both sides reset last_pts to the same value and
// shortened times decode correctly.
int64_t nut_convert_timestamp(int64_t t, Ratio from, Ratio to) {
    return rescale_rounded(t, int64_t(from.num) * to.den, int64_t(from.den) * to.num,
                           RoundingMode::Down);
}

void nut_fill_audio_rates(CodecSession *cs) {
    const int bits = codec_id_get_sample_bits(cs->codec_id);
    // Codecs without a fixed sample size give no bits here and keep their fields as they are. For
    // 16 bits, 2 channels and 44100 Hz the block is 4 bytes and the rate 1411200.
    if (bits > 0 && cs->channels > 0 && cs->channels < 256 && cs->sample_rate > 0) {
        cs->block_align = cs->channels * bits / 8;
        const int64_t rate = int64_t{cs->sample_rate} * cs->channels * bits;
        // A rate too large for the 32-bit field is left out instead of being stored truncated.
        if (rate <= INT32_MAX) cs->bit_rate = static_cast<int32_t>(rate);
    }
}

// Gives crc_compute the signature that the byte stream's running checksum calls, with the table
// already chosen.
uint32_t nut_checksum_update(uint32_t crc, const uint8_t *data, unsigned size) {
    return crc_compute(crc_table_32, crc, data, size);
}

int nut_syncpoint_compare_position(const void *a, const void *b) {
    const int64_t x = static_cast<const NutSyncpoint *>(a)->pos, y = static_cast<const NutSyncpoint *>(b)->pos;
    // Compared rather than subtracted: a 64-bit difference cut down to int could change its sign.
    return (x > y) - (x < y);
}

// The tree is built in order of position. Searching it with this comparison works as long as times
// rise along with positions.
int nut_syncpoint_compare_timestamp(const void *a, const void *b) {
    const int64_t x = static_cast<const NutSyncpoint *>(a)->ts, y = static_cast<const NutSyncpoint *>(b)->ts;
    return (x > y) - (x < y);
}

// clang-format off
Demuxer nut_demuxer = {
    "nut", "NUT", sizeof(NutReaderState), nut_reader_probe, nut_reader_read_header, nut_reader_read_packet,
    nut_reader_close, nut_reader_seek, nut_reader_timestamp_at, 0, "nut", 0, nullptr, nullptr, nullptr,
};
// clang-format on
