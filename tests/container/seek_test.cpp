// Seek index rules, and seeking over a scripted file: packets laid out at
// chosen byte positions, a timestamp reader over that layout, a demuxer that
// reads the layout from wherever the byte stream stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "util/memory.h"

namespace {

constexpr int64_t NONE = TIMESTAMP_NONE;

// ------------------------------------------------------------ index rules

struct IndexRows {
    // Value-initialised, so the index starts as a null array with zero rows and seek_index_add
    // grows it from there. The destructor frees that array, so an IndexRows must be passed by
    // reference: a copy would free the same memory twice.
    ContainerStream st{};
    ~IndexRows() { memory_free(st.seek_index); }
    std::vector<int64_t> timestamps() const {
        std::vector<int64_t> out;
        for (int i = 0; i < st.seek_index_count; i++) out.push_back(st.seek_index[i].timestamp);
        return out;
    }
};

// seek_index_add returns the row where the entry ended up, not a plain success code. Adding time
// 20 after 10 and 30 gives 1, and the row for 30 moves from 1 to 2, which the position check on
// row 2 confirms.
TEST(SeekIndex, AddKeepsRowsSortedAndUnique) {
    IndexRows r;
    EXPECT_EQ(seek_index_add(&r.st, 100, 10, 5, 0, PacketFlag::Key), 0);
    EXPECT_EQ(seek_index_add(&r.st, 300, 30, 5, 0, PacketFlag::Key), 1);
    EXPECT_EQ(seek_index_add(&r.st, 200, 20, 7, 4, PacketFlag::Key), 1);
    EXPECT_EQ(r.timestamps(), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(r.st.seek_index[1].position, 200);
    EXPECT_EQ(r.st.seek_index[1].size, 7u);
    EXPECT_EQ(r.st.seek_index[2].position, 300);

    // The same time at the same position keeps the larger distance ...
    EXPECT_EQ(seek_index_add(&r.st, 200, 20, 9, 2, PacketFlag::Key), 1);
    // The count stays at three because a repeated time updates its row in place. The two fields
    // merge differently: the distance is the larger of 4 and 2, while the size is simply
    // overwritten, 7 becoming 9.
    EXPECT_EQ(r.st.seek_index_count, 3);
    EXPECT_EQ(r.st.seek_index[1].key_distance, 4);
    EXPECT_EQ(r.st.seek_index[1].size, 9u);
    EXPECT_EQ(seek_index_add(&r.st, 200, 20, 9, 6, PacketFlag::Key), 1);
    EXPECT_EQ(r.st.seek_index[1].key_distance, 6);
    // ... at another position the new row replaces it whole.
    EXPECT_EQ(seek_index_add(&r.st, 250, 20, 1, 0, 0), 1);
    EXPECT_EQ(r.st.seek_index[1].position, 250);
    EXPECT_EQ(r.st.seek_index[1].key_distance, 0);
    EXPECT_EQ(r.st.seek_index[1].flags, 0u);

    // Only the low two bits of the flags are kept.
    EXPECT_EQ(seek_index_add(&r.st, 0, 0, 0, 0, 0xFF), 0);
    EXPECT_EQ(r.st.seek_index[0].flags, 3u);
    EXPECT_EQ(r.timestamps(), (std::vector<int64_t>{0, 10, 20, 30}));
}

TEST(SeekIndex, AddRefusesRowsItCannotHold) {
    IndexRows r;
    EXPECT_EQ(seek_index_add(&r.st, 0, NONE, 0, 0, 1), -1);
    EXPECT_EQ(seek_index_add(&r.st, 0, 5, -1, 0, 1), -1);
    EXPECT_EQ(seek_index_add(&r.st, 0, 5, SEEK_INDEX_MAX_ENTRY_SIZE + 1, 0, 1), -1);
    EXPECT_EQ(seek_index_add(&r.st, 0, 5, SEEK_INDEX_MAX_ENTRY_SIZE, 0, 1), 0);
    EXPECT_EQ(r.st.seek_index[0].size, uint32_t(SEEK_INDEX_MAX_ENTRY_SIZE));
    // A full index is left as it is.
    r.st.seek_index_count = SEEK_INDEX_MAX_ROWS;
    // The count is faked here: the array holds a single row. The refusal must therefore come from
    // the count check, before any row is searched or moved, or the call would read far past the
    // allocation. The count goes back to 1 before timestamps() walks the array.
    EXPECT_EQ(seek_index_add(&r.st, 0, 7, 0, 0, 1), -1);
    r.st.seek_index_count = 1;
    EXPECT_EQ(r.timestamps(), (std::vector<int64_t>{5}));
}

TEST(SeekIndex, ManyRowsInRandomOrder) {
    IndexRows r;
    uint32_t x = 12345;
    std::vector<int64_t> want;
    for (int i = 0; i < 3000; i++) {
        x = x * 1103515245u + 12345u;
        const int64_t ts = (x >> 8) % 2000 - 1000;
        // The modulus allows at most 2000 different times for 3000 additions, so repeats are
        // certain. The position is derived from the time, so a repeat hits the same time and
        // position and must update its row, not add one.
        ASSERT_GE(seek_index_add(&r.st, ts * 10, ts, 0, 0, 1), 0);
        want.push_back(ts);
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(r.timestamps(), want);
}

struct SearchCase {
    int64_t ts;
    int flags;
    int want;
};

void check_search(const IndexRows &r, const std::vector<SearchCase> &cases) {
    for (const SearchCase &k : cases) {
        SCOPED_TRACE(testing::Message() << "ts " << k.ts << " flags " << k.flags);
        EXPECT_EQ(seek_index_search(&r.st, k.ts, k.flags), k.want);
    }
}

// Backward asks for the last row at or before the time, no flag for the first at or after it. With
// rows 10, 20 and 30, time 25 gives row 1 backward and row 2 forward, and an exact 20 gives row 1
// both ways. Past an end, just the direction that still has rows succeeds.
TEST(SeekIndex, SearchBackwardForwardAndKeyRows) {
    IndexRows all_key;
    for (int64_t ts : {10, 20, 30}) seek_index_add(&all_key.st, ts * 100, ts, 0, 0, PacketFlag::Key);
    check_search(all_key, {
                              {25, SeekFlag::Backward, 1},
                              {25, 0, 2},
                              {35, SeekFlag::Backward, 2},
                              {35, 0, -1},
                              {5, SeekFlag::Backward, -1},
                              {5, 0, 0},
                              {20, SeekFlag::Backward, 1},
                              {20, 0, 1},
                              {10, 0, 0},
                              {30, SeekFlag::Backward, 2},
                          });

    // Without Any the search goes on in its direction until it meets a key row. For 25 backward it
    // starts at row 1, which is not key, and steps to row 0; forward it starts at row 2 and runs
    // off the end, giving -1. Any accepts the starting row.
    IndexRows first_key;
    seek_index_add(&first_key.st, 0, 10, 0, 0, PacketFlag::Key);
    seek_index_add(&first_key.st, 1, 20, 0, 0, 0);
    seek_index_add(&first_key.st, 2, 30, 0, 0, 0);
    check_search(first_key, {
                                {25, SeekFlag::Backward, 0},
                                {25, 0, -1},
                                {25, SeekFlag::Backward | SeekFlag::Any, 1},
                                {25, SeekFlag::Any, 2},
                                {30, 0, -1},
                                {30, SeekFlag::Any, 2},
                            });

    IndexRows middle_key;
    seek_index_add(&middle_key.st, 0, 10, 0, 0, 0);
    seek_index_add(&middle_key.st, 1, 20, 0, 0, PacketFlag::Key);
    seek_index_add(&middle_key.st, 2, 30, 0, 0, 0);
    check_search(middle_key, {
                                 {12, SeekFlag::Backward, -1},
                                 {12, 0, 1},
                                 {28, SeekFlag::Backward, 1},
                                 {28, 0, -1},
                             });

    IndexRows empty;
    check_search(empty, {{0, 0, -1}, {0, SeekFlag::Backward, -1}, {NONE, SeekFlag::Any, -1}});
}

// ------------------------------------------------------------ a scripted file

struct Laid {
    int64_t position;
    int64_t ts;
    bool key;
    int size;
};

// The script that the two readers and layout_seek act on, together with what they record. Packets
// must be in ascending position order, because both readers take the first one at or after the
// position asked. The counters keep running until a test resets them.
struct Layout {
    std::vector<Laid> packets;
    int64_t size = 0;
    int reads = 0;  // timestamp reads
    int64_t lowest_asked = INT64_MAX;
    bool backwards = false;         // the reader reports positions before the one asked
    bool garbage = false;           // the reader returns unrelated timestamps
    int64_t fail_from = INT64_MAX;  // reads at or beyond this position fail (unless at the end)
    uint32_t noise = 1;
    int seek_calls = 0;
    int64_t seek_ts = NONE;
    int seek_result = -1;
    bool index_while_reading = false;
};

// The callbacks are plain functions and cannot capture the fixture, so they find the layout here.
// SetUp points it at layout_ and TearDown clears it; a test may assign to layout_ as a whole,
// since its address stays the same.
Layout *g_layout = nullptr;

// Takes its place from the byte stream, so a seek decides which packet comes next. Standing inside
// a packet skips it: with packets at 0 and 100, position 1 gives the one at 100. Past the last
// packet it reports Io, which serves as the end of input.
int layout_read_packet(Container *c, Packet *pkt) {
    const int64_t at = bytestream_tell(&c->byte_stream);
    for (const Laid &p : g_layout->packets) {
        if (p.position < at) continue;
        if (packet_alloc_payload(pkt, p.size) < 0) return ResultCode::NoMemory;
        std::memset(pkt->payload, 0, static_cast<size_t>(p.size));
        pkt->pts = pkt->dts = p.ts;
        pkt->flags = p.key ? uint32_t{PacketFlag::Key} : 0u;
        pkt->byte_position = p.position;
        pkt->stream_number = 0;
        if (bytestream_seek(&c->byte_stream, p.position + p.size, 0) < 0) {
            packet_release(pkt);
            return ResultCode::Io;
        }
        // Acts like a demuxer that indexes key frames as it meets them. This is what lets
        // container_seek learn rows by reading forward; with the flag off, this reader adds
        // nothing to the index.
        if (g_layout->index_while_reading && p.key)
            seek_index_add(c->streams[0], p.position, p.ts, p.size, 0, PacketFlag::Key);
        return 0;
    }
    return ResultCode::Io;
}

// position goes in as the place to start looking and comes out as the place of the packet found;
// limit is the last start position allowed. With packets every 1000 bytes, asking at 1 with limit
// 5000 gives 1000, and with limit 500 gives NONE.
int64_t layout_timestamp_at(Container *, int, int64_t *position, int64_t limit) {
    Layout &l = *g_layout;
    l.reads++;
    l.lowest_asked = std::min(l.lowest_asked, *position);
    if (l.reads > 100000) return NONE;  // a runaway search fails instead of hanging the test
    for (const Laid &p : l.packets) {
        if (p.position < *position) continue;
        if (p.position > limit) return NONE;
        if (p.position >= l.fail_from && &p != &l.packets.back()) return NONE;
        *position = l.backwards ? *position - 7 : p.position;
        if (l.garbage) {
            l.noise = l.noise * 1103515245u + 12345u;
            return static_cast<int64_t>(l.noise >> 4) - (1 << 27);
        }
        return p.ts;
    }
    return NONE;
}

int layout_seek(Container *, int, int64_t ts, int) {
    g_layout->seek_calls++;
    g_layout->seek_ts = ts;
    return g_layout->seek_result;
}

// A byte stream over nothing but a size: reads give zeros, seeks succeed.
struct SizedFile {
    int64_t size;
    int64_t pos = 0;
};

int sized_read(void *backend, uint8_t *buffer, int size) {
    auto *f = static_cast<SizedFile *>(backend);
    const int64_t n = std::min<int64_t>(size, f->size - f->pos);
    if (n <= 0) return 0;
    std::memset(buffer, 0, static_cast<size_t>(n));
    f->pos += n;
    return static_cast<int>(n);
}

int64_t sized_seek(void *backend, int64_t offset, int whence) {
    auto *f = static_cast<SizedFile *>(backend);
    if (whence == PROTOCOL_SEEK_SIZE) return f->size;
    if (whence == 2) offset += f->size;
    if (whence == 1) offset += f->pos;
    if (offset < 0) return ResultCode::Invalid;
    f->pos = offset;
    return offset;
}

class SeekFile : public testing::Test {
protected:
    // demuxer_ starts zeroed and gets just the packet reader. A test that sets demuxer_.seek or
    // demuxer_.timestamp_at therefore chooses which way container_seek goes; with neither, the
    // index and reading forward are what is left.
    void SetUp() override {
        g_layout = &layout_;
        demuxer_.name = "layout";
        demuxer_.read_packet = layout_read_packet;
        c_ = container_alloc();
        c_->demuxer = &demuxer_;
    }
    void TearDown() override {
        container_flush_read_state(c_);
        memory_free(c_->byte_stream.buffer);
        container_free(c_);
        g_layout = nullptr;
    }
    // count packets, every step bytes from start, timestamps from ts_of.
    template <typename F>
    void lay_out(int count, int64_t start, int64_t step, F ts_of, int key_every = 1) {
        layout_.packets.clear();
        for (int i = 0; i < count; i++)
            layout_.packets.push_back({start + i * step, ts_of(i), i % key_every == 0, static_cast<int>(step)});
        open_file(start + count * step);
        c_->first_packet_position = start;
    }
    void open_file(int64_t size) {
        layout_.size = size;
        file_.size = size;
        memory_free(c_->byte_stream.buffer);
        uint8_t *buffer = static_cast<uint8_t *>(memory_alloc(4096));
        EXPECT_EQ(bytestream_init(&c_->byte_stream, buffer, 4096, 0, &file_, sized_read, nullptr, sized_seek), 0);
    }
    ContainerStream *add_video(Ratio unit = {1, 90000}) {
        ContainerStream *st = container_add_stream(c_, 0);
        st->codec_session->media_type = MediaType::Video;
        // No frame durations: the scripted times pass through unchanged.
        st->codec_session->time_base = Ratio{1, 1000000};
        st->time_unit = unit;
        return st;
    }
    int64_t where() { return bytestream_tell(&c_->byte_stream); }

    // The layout's answer: the last packet at or before target (backward), or
    // the first at or after it, clamped to the ends.
    const Laid &expected(int64_t target, bool backward) {
        const std::vector<Laid> &p = layout_.packets;
        if (backward) {
            const Laid *best = &p.front();
            for (const Laid &k : p)
                if (k.ts <= target) best = &k;
            return *best;
        }
        for (const Laid &k : p)
            if (k.ts >= target) return k;
        return p.back();
    }

    Demuxer demuxer_{};
    Container *c_ = nullptr;
    Layout layout_;
    SizedFile file_{0};
};

TEST_F(SeekFile, SetCurrentDtsConvertsIntoEveryStreamsUnit) {
    ContainerStream *v = add_video();
    ContainerStream *a = container_add_stream(c_, 0);
    a->time_unit = Ratio{1, 44100};
    ContainerStream *m = container_add_stream(c_, 0);
    m->time_unit = Ratio{1, 1000};
    // 180000 ticks of 1/90000 are two seconds: 88200 samples at 44100 Hz and 2000 ms. The second
    // call goes the other way, one second of audio becoming 90000. NONE is passed on as it is,
    // since scaling it would make it look like a real time.
    container_set_current_dts(c_, v, 180000);
    EXPECT_EQ(v->current_dts, 180000);
    EXPECT_EQ(a->current_dts, 88200);
    EXPECT_EQ(m->current_dts, 2000);
    container_set_current_dts(c_, a, 44100);
    EXPECT_EQ(v->current_dts, 90000);
    container_set_current_dts(c_, a, NONE);
    EXPECT_EQ(v->current_dts, NONE);
}

TEST_F(SeekFile, DefaultStreamTakesMicroseconds) {
    open_file(1000);
    ContainerStream *audio = container_add_stream(c_, 0);
    audio->codec_session->media_type = MediaType::Audio;
    add_video();
    demuxer_.seek = layout_seek;
    layout_.seek_result = 0;
    // Stream -1 picks the video stream although audio is stream 0, and takes the time in
    // microseconds. 2000000 is two seconds, which reaches the demuxer as 180000 in the video
    // stream's 1/90000 unit. The -2 below is refused, so a negative number alone does not mean the
    // default stream.
    EXPECT_EQ(container_seek(c_, -1, 2000000, SeekFlag::Backward), 0);
    EXPECT_EQ(layout_.seek_ts, 180000);
    EXPECT_EQ(layout_.seek_calls, 1);
    // A stream that does not exist, or a container without streams.
    EXPECT_EQ(container_seek(c_, 2, 0, 0), -1);
    EXPECT_EQ(container_seek(c_, -2, 0, 0), -1);
    Container *bare = container_alloc();
    bare->demuxer = &demuxer_;
    EXPECT_EQ(container_seek(bare, -1, 0, 0), -1);
    container_free(bare);
}

TEST_F(SeekFile, ByteSeeksAreClampedToThePacketData) {
    open_file(5000);
    add_video();
    c_->first_packet_position = 100;
    const struct {
        int64_t target, want;
    } cases[] = {{-50, 100}, {0, 100}, {100, 100}, {2500, 2500}, {4999, 4999}, {5000, 4999}, {INT64_MAX, 4999}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.target);
        // With Byte the target is a file offset, not a time. It is held between
        // first_packet_position, 100, and the last byte, 4999, so offset 0 does not land in the
        // header and 5000 does not land on the end.
        EXPECT_EQ(container_seek(c_, 0, k.target, SeekFlag::Byte), 0);
        EXPECT_EQ(where(), k.want);
    }
}

TEST_F(SeekFile, IndexSeekLandsOnKeyRows) {
    // Key frames every third packet; the index knows every packet.
    lay_out(
        30, 0, 100, [](int i) { return int64_t{i} * 10; }, 3);
    ContainerStream *st = add_video({1, 1000});
    ContainerStream *other = container_add_stream(c_, 0);
    other->time_unit = Ratio{1, 2000};
    // Every packet gets a row, but just those at 0, 30, 60 and so on are key. Time 55 backward
    // skips 50 and 40 and lands at 30, byte 300; the second stream, with a unit half as long, must
    // then show 60.
    for (const Laid &p : layout_.packets)
        seek_index_add(st, p.position, p.ts, p.size, 0, p.key ? uint32_t{PacketFlag::Key} : 0u);
    const struct {
        int64_t ts;
        int flags;
        int64_t position, reached;
    } cases[] = {
        {55, SeekFlag::Backward, 300, 30},  // rows 50 and 40 are not key
        {55, 0, 600, 60},
        {60, 0, 600, 60},
        {55, SeekFlag::Any, 600, 60},
        {55, SeekFlag::Any | SeekFlag::Backward, 500, 50},
        {0, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.ts << " " << k.flags);
        ASSERT_EQ(container_seek(c_, 0, k.ts, k.flags), 0);
        EXPECT_EQ(where(), k.position);
        EXPECT_EQ(st->current_dts, k.reached);
        EXPECT_EQ(other->current_dts, 2 * k.reached);
    }
    // Nothing at or after 285 that is a key row.
    EXPECT_EQ(container_seek(c_, 0, 285, 0), -1);
}

TEST_F(SeekFile, IndexGrowsByReadingBeyondItsLastRow) {
    lay_out(
        40, 50, 100, [](int i) { return int64_t{i} * 10; }, 4);
    layout_.index_while_reading = true;
    ContainerStream *st = add_video();
    // Only the first two key frames are known.
    seek_index_add(st, 50, 0, 100, 0, PacketFlag::Key);
    seek_index_add(st, 450, 40, 100, 0, PacketFlag::Key);
    // The index ends at 40, short of 250, so container_seek reads on from there and the layout
    // adds key rows at 80, 120 and so on. It lands on packet 24, time 240, at 50 + 2400.
    ASSERT_EQ(container_seek(c_, 0, 250, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 50 + 24 * 100);
    EXPECT_EQ(st->current_dts, 240);
    // Reading stopped at the first key frame past the target.
    EXPECT_EQ(st->seek_index[st->seek_index_count - 1].timestamp, 280);
    ASSERT_EQ(container_seek(c_, 0, 250, 0), 0);
    EXPECT_EQ(where(), 50 + 28 * 100);
    // Beyond the file: nothing to land on forward; backward the last key frame.
    EXPECT_EQ(container_seek(c_, 0, 100000, 0), -1);
    ASSERT_EQ(container_seek(c_, 0, 100000, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 50 + 36 * 100);
}

TEST_F(SeekFile, EmptyIndexReadsFromTheFirstPacket) {
    lay_out(
        12, 200, 100, [](int i) { return int64_t{i} * 10; }, 5);
    layout_.index_while_reading = true;
    ContainerStream *st = add_video();
    // There is no row to start from, so the key rows come from reading at first_packet_position.
    // Key packets are 0, 5 and 10, so 70 backward gives number 5, time 50 at byte 700.
    ASSERT_EQ(container_seek(c_, 0, 70, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 200 + 5 * 100);
    EXPECT_EQ(st->current_dts, 50);
    EXPECT_EQ(st->seek_index[0].position, 200);
}

TEST_F(SeekFile, DemuxerSeekIsTriedFirstAndAgainAfterReading) {
    lay_out(10, 0, 100, [](int i) { return int64_t{i} * 10; });
    layout_.index_while_reading = true;
    demuxer_.seek = layout_seek;
    add_video();
    layout_.seek_result = -1;
    // Refused before and after reading forward: the index is used.
    ASSERT_EQ(container_seek(c_, 0, 45, SeekFlag::Backward), 0);
    // One call comes before reading forward and one after it, when new rows are known. As both are
    // refused, the index decides: 45 backward is time 40 at byte 400.
    EXPECT_EQ(layout_.seek_calls, 2);
    EXPECT_EQ(where(), 400);
    layout_.seek_result = 0;
    layout_.seek_calls = 0;
    ASSERT_EQ(container_seek(c_, 0, 45, 0), 0);
    EXPECT_EQ(layout_.seek_calls, 1);
}

struct TimestampPattern {
    const char *what;
    int count;
    int64_t start, step;
    int64_t (*ts_of)(int i);
};

TEST_F(SeekFile, TimestampSearchFindsTheNearestPacketEachWay) {
    // The shapes mislead a guess made in proportion to time: jump puts 2^40 right after 0 to 89,
    // equal has no time span to divide by, and large times start at 2^62, where the sum of two
    // times overflows.
    const TimestampPattern patterns[] = {
        {"even", 100, 0, 1000, [](int i) { return int64_t{i} * 10; }},
        {"quadratic", 200, 64, 333, [](int i) { return int64_t{i} * i; }},
        {"plateaus", 120, 10, 500, [](int i) { return int64_t{i / 10} * 10; }},
        {"jump", 100, 0, 250, [](int i) { return i < 90 ? int64_t{i} : int64_t{1} << 40; }},
        {"one packet", 1, 0, 100, [](int) { return int64_t{77}; }},
        {"equal", 50, 0, 100, [](int) { return int64_t{500}; }},
        {"large times", 64, 0, 4096, [](int i) { return (int64_t{1} << 62) + i * (int64_t{1} << 50); }},
    };
    for (const TimestampPattern &pat : patterns) {
        SCOPED_TRACE(pat.what);
        lay_out(pat.count, pat.start, pat.step, pat.ts_of);
        const int64_t first = layout_.packets.front().ts, last = layout_.packets.back().ts;
        std::vector<int64_t> targets = {first - 1, first, last, last + 1, INT64_MAX - 1, INT64_MIN + 1};
        for (int i = 0; i < pat.count; i += 7) {
            targets.push_back(layout_.packets[i].ts);
            targets.push_back(layout_.packets[i].ts + 1);
        }
        for (int64_t target : targets) {
            for (bool backward : {true, false}) {
                SCOPED_TRACE(testing::Message() << "target " << target << (backward ? " backward" : " forward"));
                layout_.reads = 0;
                int64_t ts = NONE;
                const int64_t pos = container_search_timestamp(c_, 0, target, -1, -1, -1, NONE, NONE,
                                                               backward ? int{SeekFlag::Backward} : 0, &ts,
                                                               layout_timestamp_at);
                const Laid &want = expected(target, backward);
                EXPECT_EQ(ts, want.ts);
                // Equal timestamps: any of their packets will do.
                bool position_ok = false;
                for (const Laid &k : layout_.packets) position_ok |= k.position == pos && k.ts == want.ts;
                EXPECT_TRUE(position_ok) << pos;
                EXPECT_LT(layout_.reads, 200);
                EXPECT_GE(layout_.lowest_asked, 0);
            }
        }
    }
}

TEST_F(SeekFile, TimestampsNearTheEndCostOneReadBack) {
    lay_out(100, 0, 1000, [](int i) { return int64_t{i}; });
    layout_.reads = 0;
    int64_t ts = NONE;
    // The start bound is known, the end one is not.
    const int64_t pos = container_search_timestamp(c_, 0, 99, 0, -1, -1, 0, NONE, 0, &ts, layout_timestamp_at);
    EXPECT_EQ(ts, 99);
    // 1024 bytes before the end of the 100000-byte file is 98976, and the first packet from there
    // is the last one, at 99000. As its time is the target itself, hardly anything is left to
    // search.
    EXPECT_EQ(pos, 99000);
    // One read 1024 bytes before the end, one finding nothing after it, and
    // one step of the search itself.
    EXPECT_LE(layout_.reads, 3);
}

TEST_F(SeekFile, SmallFileIsNeverReadBeforeItsStart) {
    lay_out(3, 0, 100, [](int i) { return int64_t{i} * 40; });
    for (int64_t target : {0, 40, 60, 80}) {
        layout_.lowest_asked = INT64_MAX;
        int64_t ts = NONE;
        // The file is 300 bytes, so a step of 1024 back from its end would start at -724; it has
        // to stop at 0. Time 60 has no packet and gives the one at 40, byte 100.
        const int64_t pos = container_search_timestamp(c_, 0, target, -1, -1, -1, NONE, NONE, SeekFlag::Backward, &ts,
                                                       layout_timestamp_at);
        EXPECT_EQ(ts, expected(target, true).ts) << target;
        EXPECT_EQ(pos, expected(target, true).position);
        EXPECT_GE(layout_.lowest_asked, 0);
    }
}

TEST_F(SeekFile, UnreadableOrMisbehavingReadersFail) {
    lay_out(100, 0, 1000, [](int i) { return int64_t{i} * 10; });
    int64_t ts;
    // No timestamp at all.
    Layout saved = layout_;
    layout_.packets.clear();
    EXPECT_EQ(container_search_timestamp(c_, 0, 500, -1, -1, -1, NONE, NONE, 0, &ts, layout_timestamp_at), -1);
    layout_ = saved;
    // Reads in the middle fail.
    layout_.fail_from = 10000;
    // The end bound is still found, because the reader exempts the last packet from failing. A
    // read between 10000 and that packet gets no time, and the search then gives up with -1 rather
    // than return one of its bounds.
    EXPECT_EQ(container_search_timestamp(c_, 0, 500, 0, -1, -1, 0, NONE, 0, &ts, layout_timestamp_at), -1);
    layout_.fail_from = INT64_MAX;
    // The start is later than the end.
    EXPECT_EQ(container_search_timestamp(c_, 0, 500, 0, 99000, 99000, 990, 10, 0, &ts, layout_timestamp_at), -1);
    // A reader that goes back ends the search.
    layout_.backwards = true;
    layout_.reads = 0;
    // Positions reported 7 bytes before the one asked could keep the range from shrinking. Fewer
    // than ten reads show that the search notices this early and does not run on to its step
    // limit.
    EXPECT_EQ(container_search_timestamp(c_, 0, 500, 0, 99000, 99000, 0, 990, 0, &ts, layout_timestamp_at), -1);
    EXPECT_LT(layout_.reads, 10);
    layout_.backwards = false;
    // Unrelated timestamps: the search still ends, within its step bound.
    layout_.garbage = true;
    layout_.reads = 0;
    const int64_t pos = container_search_timestamp(c_, 0, 500, 0, 99000, 99000, 0, 990, 0, &ts, layout_timestamp_at);
    EXPECT_GE(pos, 0);
    EXPECT_LE(layout_.reads, SEEK_SEARCH_MAX_STEPS + 2);
    // No reader or no target.
    EXPECT_EQ(container_search_timestamp(c_, 0, 500, 0, 99000, 99000, 0, 990, 0, &ts, nullptr), -1);
    EXPECT_EQ(container_search_timestamp(c_, 0, NONE, 0, 99000, 99000, 0, 990, 0, &ts, layout_timestamp_at), -1);
}

TEST_F(SeekFile, BinarySeekUsesTheIndexBoundsAndSetsEveryClock) {
    lay_out(100, 0, 1000, [](int i) { return int64_t{i} * 10; });
    demuxer_.timestamp_at = layout_timestamp_at;
    ContainerStream *st = add_video();
    ContainerStream *audio = container_add_stream(c_, 0);
    audio->time_unit = Ratio{1, 9000};
    // The two rows enclose the target, so they serve as the bounds. The second row's distance of
    // 3000 pulls the limit back from 80000 to 77000, still beyond the packets around time 555.
    seek_index_add(st, 20000, 200, 0, 0, PacketFlag::Key);
    seek_index_add(st, 80000, 800, 0, 3000, PacketFlag::Key);
    layout_.reads = 0;
    ASSERT_EQ(container_seek(c_, 0, 555, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 55000);
    EXPECT_EQ(st->current_dts, 550);
    EXPECT_EQ(audio->current_dts, 55);
    // Searched between the rows only: no read at the file's ends.
    EXPECT_GE(layout_.lowest_asked, 20000);
    ASSERT_EQ(container_seek(c_, 0, 555, 0), 0);
    EXPECT_EQ(where(), 56000);
    // A key distance the file made up cannot push the limit past the row.
    st->seek_index[1].key_distance = -100000;
    // Taken as given, the distance of -100000 would put the limit at 180000, past the end of the
    // 100000-byte file. The result stays the same because the limit is held at the row.
    ASSERT_EQ(container_seek(c_, 0, 555, 0), 0);
    EXPECT_EQ(where(), 56000);
    // Without rows the whole file is searched.
    memory_free_and_clear(&st->seek_index);
    // Count and capacity have to follow the cleared pointer, or the next search would read rows
    // through null.
    st->seek_index_count = 0;
    st->seek_index_capacity = 0;
    ASSERT_EQ(container_seek(c_, 0, 3, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 0);
    ASSERT_EQ(container_seek(c_, 0, 5000, SeekFlag::Backward), 0);
    EXPECT_EQ(where(), 99000);
    // container_seek_binary takes a real stream number; the default stream -1 is resolved in
    // container_seek, not here.
    EXPECT_EQ(container_seek_binary(c_, -1, 5, 0), -1);
    EXPECT_EQ(container_seek_binary(c_, 7, 5, 0), -1);
}

}  // namespace
