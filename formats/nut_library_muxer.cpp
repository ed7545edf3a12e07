// The NUT library's muxer side: the file id, the main header with one time
// base per distinct stream time base and a fixed frame-code table, the stream
// headers, then frames behind syncpoints (at every key frame of a stream
// that has other frames too, and wherever max_distance would be passed),
// and at the close the index with its tail pointer.
#include <cstring>
#include <new>
#include <vector>

#include "codec/codec_registry.h"
#include "formats/nut.h"
#include "formats/nut_library.h"
#include "util/crc.h"
#include "util/mathematics.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frame codes: 0 and 255 invalid, 1 the escape whose coded flags say all,
// then two runs (not key, key) whose entry is the size modulo SIZE_MUL; the
// stream, pts and size's high part are always coded.
constexpr int ESCAPE_CODE = 1;
constexpr int FIRST_PLAIN_CODE = 2;
constexpr int FIRST_KEY_CODE = 129;
constexpr int SIZE_MUL = 126;
constexpr uint32_t PLAIN_FLAGS = NutFrameFlag::StreamId | NutFrameFlag::CodedPts | NutFrameFlag::SizeMsb;
constexpr uint32_t MSB_PTS_SHIFT = 15;
constexpr uint32_t MAX_PTS_DISTANCE = 1u << 16;
// A frame header with every field present is shorter than this.
constexpr int64_t FRAME_HEADER_ROOM = 64;

void put_v(Bytes &b, uint64_t v) {
    int n = 1;
    while (n < 10 && (v >> (7 * n))) n++;
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(((v >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
}

void put_s(Bytes &b, int64_t v) { put_v(b, v > 0 ? 2 * uint64_t(v) - 1 : 2 * uint64_t(-v)); }

void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// The NUT CRC of the bytes, as a value (crc_compute keeps it byte-swapped).
uint32_t crc_of(const uint8_t *data, size_t size) {
    return __builtin_bswap32(crc_compute(crc_table_32, 0, data, size));
}

struct MuxStream {
    Ratio time_base;
    int time_base_index;
    int64_t last_pts;
    int64_t max_pts;
    int64_t last_key_syncpoint;  // syncpoint before the last key frame, -1 before any
    bool non_key_since_key;
    bool seen;
    std::vector<int64_t> area_key_pts;  // per syncpoint: the first key frame after it, NONE if none
};

}  // namespace

struct NutMuxerContext {
    NutMuxerOptions options;
    std::vector<MuxStream> streams;
    std::vector<Ratio> time_bases;
    std::vector<int64_t> syncpoints;
    int64_t position = 0;
    int64_t last_syncpoint = -1;
    int frames_since_syncpoint = 0;
    uint32_t max_distance = 32768;
    Bytes scratch;
    Bytes packet;
    bool failed = false;

    void emit(const Bytes &b) {
        if (b.empty() || failed) return;
        if (options.output.write(options.output.priv, b.size(), b.data()) < 0) failed = true;
        position += int64_t(b.size());
    }
    void emit(const uint8_t *data, size_t size) {
        if (!size || failed) return;
        if (options.output.write(options.output.priv, size, data) < 0) failed = true;
        position += int64_t(size);
    }
    // A header packet: startcode, forward_ptr (and the header checksum), the
    // payload and its CRC.
    void emit_header(uint64_t startcode, const Bytes &payload) {
        packet.clear();
        put_be(packet, startcode, 8);
        const uint64_t forward = payload.size() + 4;
        put_v(packet, forward);
        if (forward > NUT_HEADER_CHECKSUM_THRESHOLD) put_be(packet, crc_of(packet.data(), packet.size()), 4);
        packet.insert(packet.end(), payload.begin(), payload.end());
        put_be(packet, crc_of(payload.data(), payload.size()), 4);
        emit(packet);
    }
};

namespace {

void write_main_header(NutMuxerContext *m) {
    Bytes &b = m->scratch;
    b.clear();
    put_v(b, 3);
    put_v(b, m->streams.size());
    put_v(b, m->max_distance);
    put_v(b, m->time_bases.size());
    for (const Ratio &tb : m->time_bases) {
        put_v(b, uint64_t(tb.num));
        put_v(b, uint64_t(tb.den));
    }
    // Runs of {flags, pts_delta, size_mul, stream, size_lsb, reserved, count}.
    const struct {
        uint32_t flags;
        int mul, count;
    } runs[] = {
        {NutFrameFlag::Invalid, 1, 1},
        {NutFrameFlag::Coded, 1, 1},
        {PLAIN_FLAGS, SIZE_MUL, SIZE_MUL},
        {PLAIN_FLAGS | NutFrameFlag::Key, SIZE_MUL, SIZE_MUL},
        {NutFrameFlag::Invalid, 1, 1},
    };
    for (const auto &r : runs) {
        put_v(b, r.flags);
        put_v(b, 6);
        put_s(b, 0);
        put_v(b, uint64_t(r.mul));
        put_v(b, 0);
        put_v(b, 0);
        put_v(b, 0);
        put_v(b, uint64_t(r.count));
    }
    put_v(b, 0);  // no elision headers
    m->emit_header(NutStartcode::Main, b);
}

void write_stream_header(NutMuxerContext *m, int index, const NutLibraryStreamHeader &h) {
    Bytes &b = m->scratch;
    b.clear();
    put_v(b, uint64_t(index));
    put_v(b, uint64_t(h.type));
    const int tag_size = h.fourcc && h.fourcc_len > 0 ? h.fourcc_len : 0;
    put_v(b, uint64_t(tag_size));
    for (int i = 0; i < tag_size; i++) b.push_back(h.fourcc[i]);
    put_v(b, uint64_t(m->streams[index].time_base_index));
    put_v(b, MSB_PTS_SHIFT);
    put_v(b, MAX_PTS_DISTANCE);
    put_v(b, uint64_t(h.decode_delay > 0 ? h.decode_delay : 0));
    put_v(b, 0);  // stream flags
    const int extra = h.codec_specific && h.codec_specific_len > 0 ? h.codec_specific_len : 0;
    put_v(b, uint64_t(extra));
    b.insert(b.end(), h.codec_specific, h.codec_specific + extra);
    if (h.type == 0) {
        put_v(b, uint64_t(h.width));
        put_v(b, uint64_t(h.height));
        const bool aspect = h.sample_width > 0 && h.sample_height > 0;
        put_v(b, aspect ? uint64_t(h.sample_width) : 0);
        put_v(b, aspect ? uint64_t(h.sample_height) : 0);
        put_v(b, uint64_t(h.colorspace_type > 0 ? h.colorspace_type : 0));
    } else if (h.type == 1) {
        put_v(b, uint64_t(h.samplerate_num > 0 ? h.samplerate_num : 0));
        put_v(b, uint64_t(h.samplerate_denom > 0 ? h.samplerate_denom : 1));
        put_v(b, uint64_t(h.channel_count > 0 ? h.channel_count : 0));
    }
    m->emit_header(NutStartcode::Stream, b);
}

void write_syncpoint(NutMuxerContext *m, int stream, int64_t pts, bool key) {
    const int64_t at = m->position;
    MuxStream &ms = m->streams[size_t(stream)];
    // Back to the earliest syncpoint behind which every stream's latest key
    // frame lies; this frame counts when it is one.
    int64_t back = at;
    for (size_t i = 0; i < m->streams.size(); i++) {
        const int64_t k = (int(i) == stream && key) ? at : m->streams[i].last_key_syncpoint;
        if (k >= 0 && k < back) back = k;
    }
    const int64_t whole = pts > 0 ? pts : 0;
    Bytes &b = m->scratch;
    b.clear();
    put_v(b, uint64_t(whole) * m->time_bases.size() + uint64_t(ms.time_base_index));
    put_v(b, uint64_t(at - back) / 16);
    m->emit_header(NutStartcode::Syncpoint, b);
    for (MuxStream &s : m->streams) {
        s.last_pts = nut_convert_timestamp(whole, ms.time_base, s.time_base);
        s.area_key_pts.push_back(TIMESTAMP_NONE);
    }
    m->syncpoints.push_back(at);
    m->last_syncpoint = at;
    m->frames_since_syncpoint = 0;
}

// Keyframe flags per syncpoint area as the reader takes them: entry 0 stands
// before the first syncpoint (always clear), entry k for the area after
// syncpoint k-1. Chunks of at most 60 bits, never ending at entry count - 1
// exactly (the reader would stop short of the last one).
void write_stream_index(Bytes &b, const MuxStream &s, size_t count) {
    std::vector<uint8_t> has_key(count + 1, 0);
    std::vector<int64_t> key_pts(count + 1, TIMESTAMP_NONE);
    int64_t last = -1;
    for (size_t k = 1; k <= count; k++) {
        const int64_t pts = s.area_key_pts[k - 1];
        if (pts == TIMESTAMP_NONE || pts <= last) continue;
        has_key[k] = 1;
        key_pts[k] = pts;
        last = pts;
    }
    int64_t last_pts = -1;
    size_t j = 0;
    while (j < count) {
        size_t left = count + 1 - j;
        size_t take = left <= 60 ? left : (left == 61 ? 59 : 60);
        uint64_t x = 1;
        for (size_t i = take; i-- > 0;) x = x << 1 | has_key[j + i];
        put_v(b, x << 1);
        for (size_t k = j; k < j + take; k++) {
            if (!has_key[k]) continue;
            put_v(b, uint64_t(key_pts[k] - last_pts));
            last_pts = key_pts[k];
        }
        j += take;
    }
}

void write_index(NutMuxerContext *m) {
    const size_t count = m->syncpoints.size();
    if (count == 0) return;
    Bytes &b = m->scratch;
    b.clear();
    // The latest end of any stream, with that stream's time base.
    size_t latest = 0;
    for (size_t i = 1; i < m->streams.size(); i++) {
        const MuxStream &a = m->streams[latest], &c = m->streams[i];
        if (c.max_pts > 0 && nut_convert_timestamp(c.max_pts, c.time_base, Ratio{1, 1000000}) >
                                 nut_convert_timestamp(a.max_pts, a.time_base, Ratio{1, 1000000}))
            latest = i;
    }
    const MuxStream &ls = m->streams[latest];
    put_v(b, uint64_t(ls.max_pts > 0 ? ls.max_pts : 0) * m->time_bases.size() + uint64_t(ls.time_base_index));
    put_v(b, count);
    int64_t previous = 0;
    for (int64_t p : m->syncpoints) {
        put_v(b, uint64_t(p / 16 - previous));
        previous = p / 16;
    }
    for (const MuxStream &s : m->streams) write_stream_index(b, s, count);
    // The tail pointer: from the index's startcode to the end of its checksum.
    const uint64_t forward = b.size() + 8 + 4;
    Bytes fp;
    put_v(fp, forward);
    const uint64_t total = 8 + fp.size() + (forward > NUT_HEADER_CHECKSUM_THRESHOLD ? 4 : 0) + forward;
    put_be(b, total, 8);
    m->emit_header(NutStartcode::Index, b);
}

}  // namespace

NutMuxerContext *nut_muxer_init(const NutMuxerOptions *options, const NutLibraryStreamHeader *streams, const void *) {
    if (!options || !options->output.write || !streams) return nullptr;
    codec_layer_init_tables();
    if (!crc_table_32) return nullptr;
    int count = 0;
    while (streams[count].type != -1) {
        const NutLibraryStreamHeader &h = streams[count];
        if (count >= NUT_MAX_STREAMS || h.type < 0 || h.type > 3 || h.time_base_num <= 0 || h.time_base_denom <= 0)
            return nullptr;
        count++;
    }
    if (count == 0) return nullptr;
    auto *m = new (std::nothrow) NutMuxerContext;
    if (!m) return nullptr;
    m->options = *options;
    if (options->max_distance > 0 && uint32_t(options->max_distance) <= NUT_MAX_DISTANCE)
        m->max_distance = uint32_t(options->max_distance);
    m->streams.resize(size_t(count));
    for (int i = 0; i < count; i++) {
        const int64_t g = gcd(streams[i].time_base_num, streams[i].time_base_denom);
        const Ratio tb{int32_t(streams[i].time_base_num / g), int32_t(streams[i].time_base_denom / g)};
        size_t k = 0;
        while (k < m->time_bases.size() && (m->time_bases[k].num != tb.num || m->time_bases[k].den != tb.den)) k++;
        if (k == m->time_bases.size()) m->time_bases.push_back(tb);
        MuxStream &s = m->streams[size_t(i)];
        s.time_base = tb;
        s.time_base_index = int(k);
        s.last_pts = 0;
        s.max_pts = 0;
        s.last_key_syncpoint = -1;
        s.non_key_since_key = false;
        s.seen = false;
    }
    m->emit(reinterpret_cast<const uint8_t *>(NUT_FILE_ID), NUT_FILE_ID_SIZE);
    write_main_header(m);
    for (int i = 0; i < count; i++) write_stream_header(m, i, streams[i]);
    return m;
}

int nut_library_write_frame(NutMuxerContext *m, const NutLibraryPacket *p, const uint8_t *data) {
    if (!m || !p || p->stream < 0 || size_t(p->stream) >= m->streams.size() || p->len < 0 || (p->len && !data))
        return NutLibraryError::BadStream;
    MuxStream &s = m->streams[size_t(p->stream)];
    const int64_t pts = int64_t(p->pts);
    const bool key = p->flags & 1;
    const uint64_t size = uint64_t(p->len);
    if (m->last_syncpoint < 0 || (key && s.non_key_since_key) ||
        (m->frames_since_syncpoint > 0 &&
         m->position + FRAME_HEADER_ROOM + int64_t(size) - m->last_syncpoint > int64_t(m->max_distance)))
        write_syncpoint(m, p->stream, pts, key);

    // The pts: its low bits when they name it unambiguously, else in full.
    const uint64_t top = uint64_t{1} << MSB_PTS_SHIFT, mask = top - 1;
    uint64_t coded = uint64_t(pts) & mask;
    const uint64_t delta = uint64_t(s.last_pts) - (mask >> 1);
    if (int64_t(((coded - delta) & mask) + delta) != pts) {
        if (pts < 0 || uint64_t(pts) + top > 0xFFFFFFFFu) return NutLibraryError::BadStream;
        coded = uint64_t(pts) + top;
    }
    const uint64_t distance = pts > s.last_pts ? uint64_t(pts - s.last_pts) : uint64_t(s.last_pts - pts);
    const bool checksum = size > 2 * uint64_t(m->max_distance) || distance > MAX_PTS_DISTANCE;

    Bytes &h = m->packet;
    h.clear();
    uint64_t msb;
    if (checksum) {
        h.push_back(ESCAPE_CODE);
        const uint32_t flags = PLAIN_FLAGS | NutFrameFlag::Checksum | (key ? NutFrameFlag::Key : 0u);
        put_v(h, flags ^ NutFrameFlag::Coded);
        msb = size;
    } else {
        const int j = int(size % SIZE_MUL);
        const int code = key ? FIRST_KEY_CODE + j : FIRST_PLAIN_CODE + j + (FIRST_PLAIN_CODE + j >= 0x4E ? 1 : 0);
        h.push_back(uint8_t(code));
        msb = size / SIZE_MUL;
    }
    put_v(h, uint64_t(p->stream));
    put_v(h, coded);
    put_v(h, msb);
    if (checksum) put_be(h, crc_of(h.data(), h.size()), 4);
    m->emit(h);
    m->emit(data, size);

    s.last_pts = pts;
    if (pts > s.max_pts) s.max_pts = pts;
    if (key) {
        s.last_key_syncpoint = m->last_syncpoint;
        s.non_key_since_key = false;
        int64_t &area = s.area_key_pts.back();
        if (area == TIMESTAMP_NONE) area = pts;
    } else {
        s.non_key_since_key = true;
    }
    s.seen = true;
    m->frames_since_syncpoint++;
    return m->failed ? NutLibraryError::Damaged : 0;
}

void nut_library_muxer_close(NutMuxerContext *m) {
    if (!m) return;
    if (m->options.write_index) write_index(m);
    delete m;
}
