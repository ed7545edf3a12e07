// Feed format: header and page layout checked byte by byte against the
// format's definition, encoder settings carried through, frames spanning
// pages, a reader following a writer thread while the file grows, a ring
// whose write point is found by bisection and read across its wrap, seeking,
// and headers and pages that are damaged.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/feed.h"
#include "formats/format_list.h"
#include "util/log.h"
#include "support/test_files.h"
#include "pipe_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

using test_support::read_file;
using test_support::write_file;

std::string temp_path(const std::string &name) { return test_support::temp_path(name + ".qrx"); }

uint64_t be(const Bytes &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b.at(at + size_t(i));
    return v;
}

Bytes payload(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + seed * 101 + 7);
    return b;
}

struct FeedWriter {
    Container *c = container_alloc();
    explicit FeedWriter(const std::string &path) {
        format_registry_register_all();
        c->muxer = &qrx_muxer;
        EXPECT_EQ(bytestream_open_url(&c->byte_stream, path.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    }
    CodecSession *video() {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_id = CodecIdentifier::Mpeg4Part2;
        cs->width = 352;
        cs->height = 288;
        cs->time_base = {1, 25};
        cs->bit_rate = 400000;
        cs->pixel_layout = 0;
        return cs;
    }
    CodecSession *audio() {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = CodecIdentifier::Mp2;
        cs->sample_rate = 44100;
        cs->channels = 2;
        cs->samples_per_frame = 1152;
        cs->bit_rate = 128000;
        return cs;
    }
    int write(int stream, const Bytes &data, bool key) {
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(data.data());
        p.payload_size = int(data.size());
        p.stream_number = stream;
        p.flags = key ? uint32_t{PacketFlag::Key} : 0;
        return c->muxer->write_packet(c, &p);
    }
    ~FeedWriter() {
        EXPECT_EQ(container_write_trailer(c), 0);
        container_close_output(c);
    }
};

struct Read {
    int stream;
    Bytes data;
    bool key;
    int64_t pts;
    int duration;
};

struct FeedReader {
    Container *c = nullptr;
    int result;
    explicit FeedReader(const std::string &path) {
        format_registry_register_all();
        result = container_open_input_file(&c, path.c_str(), nullptr, 0, nullptr);
    }
    ~FeedReader() { container_close_input(c); }
    QrxState *state() { return static_cast<QrxState *>(c->format_state); }
    // Packets until the reader reports that no more are written.
    std::vector<Read> read_available(size_t limit = 100000) {
        std::vector<Read> out;
        Packet p{};
        while (out.size() < limit) {
            packet_init(&p);
            if (c->demuxer->read_packet(c, &p) < 0) break;
            out.push_back({p.stream_number, Bytes(p.payload, p.payload + p.payload_size),
                           (p.flags & PacketFlag::Key) != 0, p.pts, p.duration});
            packet_release(&p);
        }
        return out;
    }
};

class FeedTest : public testing::Test {
protected:
    void SetUp() override {
        qrx_no_wall_clock = 1;
        log_set_level(LogLevel::Error - 1);
    }
    void TearDown() override {
        qrx_no_wall_clock = 0;
        log_set_level(LogLevel::Error);
    }
};

TEST_F(FeedTest, HeaderCarriesTheEncoderSettings) {
    const std::string path = temp_path("header");
    {
        FeedWriter w(path);
        CodecSession *v = w.video();
        v->key_interval = 250;
        v->min_quantiser = 2;
        v->max_quantiser = 31;
        v->quantiser_limit = 3;
        v->rate_control_value_a = 0.5f;
        v->rate_control_value_b = 0.25f;
        v->rate_expression = "tex^qComp";
        v->rate_control_value_f = 0.8f;
        v->max_consecutive_b_frames = 2;
        v->flags = CodecFlag::BitExact;
        v->codec_tag = 0x58564944;
        w.c->streams[0]->quality = 7.9f;
        w.audio();
        ASSERT_EQ(container_write_header(w.c), 0);
    }
    const Bytes f = read_file(path);
    // No packets: the header page alone, whose write index is its own end.
    ASSERT_EQ(f.size(), 4096u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "QRX1");
    EXPECT_EQ(be(f, 4, 4), 4096u);
    EXPECT_EQ(be(f, 8, 8), 4096u);
    EXPECT_EQ(be(f, 16, 4), 2u);
    EXPECT_EQ(be(f, 20, 4), 528000u);
    EXPECT_EQ(be(f, 24, 4), uint64_t(CodecIdentifier::Mpeg4Part2));
    EXPECT_EQ(f[28], 0);               // video
    EXPECT_EQ(be(f, 29, 4), 400000u);  // bit rate
    EXPECT_EQ(be(f, 33, 4), 7u);       // quality truncated
    EXPECT_EQ(be(f, 57, 2), 352u);     // width after the flag words and the time base
    EXPECT_EQ(be(f, 61, 2), 250u);     // key interval

    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.c->stream_count, 2u);
    const CodecSession *v = r.c->streams[0]->codec_session;
    EXPECT_EQ(v->codec_id, CodecIdentifier::Mpeg4Part2);
    EXPECT_EQ(v->width, 352);
    EXPECT_EQ(v->height, 288);
    EXPECT_EQ(v->time_base.num, 1);
    EXPECT_EQ(v->time_base.den, 25);
    EXPECT_EQ(v->key_interval, 250);
    EXPECT_EQ(v->quantiser_limit, 3);
    EXPECT_FLOAT_EQ(v->rate_control_value_a, 0.5f);
    EXPECT_FLOAT_EQ(v->rate_control_value_b, 0.25f);
    EXPECT_STREQ(v->rate_expression, "tex^qComp");
    EXPECT_FLOAT_EQ(v->rate_control_value_f, 0.8f);
    EXPECT_EQ(v->max_consecutive_b_frames, 2);
    EXPECT_EQ(v->flags, uint32_t{CodecFlag::BitExact});
    EXPECT_EQ(v->codec_tag, 0x58564944u);
    EXPECT_FLOAT_EQ(r.c->streams[0]->quality, 7.0f);
    const CodecSession *a = r.c->streams[1]->codec_session;
    EXPECT_EQ(a->codec_id, CodecIdentifier::Mp2);
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->samples_per_frame, 1152);
    EXPECT_TRUE(r.read_available().empty());
}

TEST_F(FeedTest, FramesRunAcrossPages) {
    const std::string path = temp_path("pages");
    const std::vector<Bytes> frames = {payload(10000, 1), payload(5, 2), payload(3000, 3), payload(4082 - 8, 4),
                                       payload(1, 5)};
    {
        FeedWriter w(path);
        w.video();
        w.audio();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(w.write(int(i % 2), frames[i], i == 0), 0);
    }
    const Bytes f = read_file(path);
    ASSERT_EQ(f.size() % 4096, 0u);
    size_t total = 0;
    for (const Bytes &b : frames) total += 8 + b.size();
    const size_t pages = (total + 4081) / 4082;
    ASSERT_EQ(f.size(), 4096 * (1 + pages));
    EXPECT_EQ(be(f, 8, 8), f.size());  // the trailer's write index
    // Page 1: marker, no fill, clock 0 (none) for the first frame, offset 14 with the discontinuity bit.
    EXPECT_EQ(be(f, 4096, 2), 0x7178u);
    EXPECT_EQ(be(f, 4096 + 2, 2), 0u);
    EXPECT_EQ(be(f, 4096 + 12, 2), 0x800Eu);
    EXPECT_EQ(f[4096 + 14], 0);              // stream 0
    EXPECT_EQ(f[4096 + 15], 1);              // key
    EXPECT_EQ(be(f, 4096 + 16, 3), 10000u);  // size
    EXPECT_EQ(be(f, 4096 + 19, 3), 40000u);  // 1/25 s
    // Page 2 lies inside the 10000-byte frame: no frame begins there.
    EXPECT_EQ(be(f, 8192 + 12, 2), 0u);
    // Page 3: the second frame's header begins 10008 - 2 x 4082 bytes into its payload.
    EXPECT_EQ(be(f, 12288 + 12, 2), 14u + 10008 - 2 * 4082);
    // Frame headers began there with clocks of 0 (none): the page takes the
    // clock of the stream whose frame filled it, the video clock after one frame.
    EXPECT_EQ(be(f, 12288 + 4, 8), 40000u);
    // The last page is written whole; its fill counts the unused bytes.
    EXPECT_EQ(be(f, f.size() - 4096 + 2, 2), pages * 4082 - total);

    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    const std::vector<Read> got = r.read_available();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(got[i].stream, int(i % 2));
        EXPECT_EQ(got[i].data, frames[i]);
        EXPECT_EQ(got[i].key, i == 0);
        EXPECT_EQ(got[i].duration, i % 2 ? 26122 : 40000);
    }
}

TEST_F(FeedTest, ValuesThatDoNotFitTheirFieldsAreRefused) {
    {
        FeedWriter w(temp_path("large"));
        w.video();
        ASSERT_EQ(container_write_header(w.c), 0);
        EXPECT_LT(w.write(0, Bytes(0x1000000), true), 0);
        EXPECT_EQ(w.write(0, Bytes(0xFFFFFF), true), 0);
    }
    static const std::string long_expression = "tex" + std::string(124, ' ') + "+1";  // 129 characters
    static const std::string kept_expression = "tex^qComp" + std::string(118, ' ');   // 127 characters
    {
        FeedWriter w(temp_path("expression"));
        w.video()->rate_expression = long_expression.c_str();
        EXPECT_LT(container_write_header(w.c), 0);
    }
    {
        FeedWriter w(temp_path("width"));
        w.video()->width = 70000;
        EXPECT_LT(container_write_header(w.c), 0);
    }
    {
        // Twenty video streams with long expressions need more than the one header page.
        FeedWriter w(temp_path("header_page"));
        for (int i = 0; i < 20; i++) w.video()->rate_expression = kept_expression.c_str();
        EXPECT_LT(container_write_header(w.c), 0);
    }
    const std::string path = temp_path("kept_expression");
    {
        FeedWriter w(path);
        w.video()->rate_expression = kept_expression.c_str();
        ASSERT_EQ(container_write_header(w.c), 0);
    }
    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(std::string(r.c->streams[0]->codec_session->rate_expression), kept_expression);
}

TEST_F(FeedTest, ReaderFollowsAWriterThread) {
    qrx_no_wall_clock = 0;  // page timestamps from the wall clock, as a live feed has them
    const std::string path = temp_path("live");
    constexpr int kFrames = 400;
    std::atomic<bool> header_written{false}, done{false};
    std::thread writer([&] {
        FeedWriter w(path);
        w.video();
        w.audio();
        EXPECT_EQ(container_write_header(w.c), 0);
        header_written = true;
        for (int i = 0; i < kFrames; i++) {
            EXPECT_EQ(w.write(i % 2, payload(size_t(50 + (i * 997) % 3000), i), i % 10 == 0), 0);
            if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    while (!header_written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    std::vector<Read> got;
    for (int idle = 0; got.size() < size_t(kFrames) && idle < 3000;) {
        const std::vector<Read> more = r.read_available();
        if (more.empty()) {
            idle++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            idle = 0;  // only a long stall ends the wait, however loaded the machine
        }
        got.insert(got.end(), more.begin(), more.end());
    }
    writer.join();
    // The trailer's last page arrives after the writer ends.
    for (int i = 0; i < 10 && got.size() < size_t(kFrames); i++) {
        const std::vector<Read> more = r.read_available();
        got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) {
        ASSERT_EQ(got[size_t(i)].data, payload(size_t(50 + (i * 997) % 3000), i)) << i;
        ASSERT_EQ(got[size_t(i)].stream, i % 2);
        ASSERT_EQ(got[size_t(i)].key, i % 10 == 0);
    }
}

TEST_F(FeedTest, ReaderFollowsAWriterProcess) {
    qrx_no_wall_clock = 0;
    const std::string path = temp_path("live_process");
    const std::string ready = path + ".ready";
    std::remove(ready.c_str());
    constexpr int kFrames = 300;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            FeedWriter w(path);
            w.video();
            if (container_write_header(w.c) != 0) _exit(2);
            std::ofstream(ready).put('1');
            for (int i = 0; i < kFrames; i++) {
                if (w.write(0, payload(size_t(20 + (i * 389) % 2500), i), true) != 0) _exit(3);
                if (i % 15 == 0) usleep(2000);
            }
        }
        _exit(0);
    }
    while (read_file(ready).empty()) usleep(1000);
    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    std::vector<Read> got;
    int status = -1;
    bool exited = false;
    for (int idle = 0; got.size() < size_t(kFrames) && idle < 5000;) {
        const std::vector<Read> more = r.read_available();
        if (more.empty()) {
            if (!exited && waitpid(child, &status, WNOHANG) == child) exited = true;
            idle++;
            usleep(1000);
        } else {
            idle = 0;
        }
        got.insert(got.end(), more.begin(), more.end());
    }
    if (!exited) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++) ASSERT_EQ(got[size_t(i)].data, payload(size_t(20 + (i * 389) % 2500), i)) << i;
}

// A server's writer keeps a ring of a fixed number of pages: written here by
// copying the pages of a finished feed into their slots one by one, moving
// the header's write index each time. It never overwrites a page the reader
// has not finished.
TEST_F(FeedTest, ReaderFollowsARingAcrossItsWrap) {
    qrx_no_wall_clock = 0;
    const std::string source = temp_path("ring_live_source");
    std::vector<Bytes> frames;
    std::vector<size_t> start_page;
    size_t offset = 0;
    {
        FeedWriter w(source);
        w.video();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (int i = 0; i < 200; i++) {
            frames.push_back(payload(size_t(100 + (i * 577) % 2900), i));
            start_page.push_back(offset / 4082);
            offset += 8 + frames.back().size();
            ASSERT_EQ(w.write(0, frames.back(), true), 0);
        }
    }
    const Bytes f = read_file(source);
    const size_t pages = f.size() / 4096 - 1;
    constexpr size_t kSlots = 12;
    ASSERT_GT(pages, 3 * kSlots);
    const std::string ring = temp_path("ring_live");
    {
        Bytes initial(f.begin(), f.begin() + 4096);
        initial.resize(4096 * (1 + kSlots), 0);
        for (int k = 0; k < 8; k++) initial[size_t(8 + k)] = k == 6 ? 0x10 : 0;  // nothing written yet
        write_file(ring, initial);
    }
    FeedReader r(ring);
    ASSERT_EQ(r.result, 0);
    std::atomic<size_t> received{0};
    std::atomic<bool> reader_done{false};
    std::thread writer([&] {
        FILE *out = std::fopen(ring.c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        for (size_t i = 0; i < pages; i++) {
            // The slot about to be overwritten holds page i - kSlots: its frames must be read.
            size_t needed = 0;
            while (needed < frames.size() && i >= kSlots && start_page[needed] <= i - kSlots) needed++;
            while (received < needed && !reader_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t slot = i % kSlots;
            std::fseek(out, long(4096 * (1 + slot)), SEEK_SET);
            std::fwrite(f.data() + 4096 * (1 + i), 1, 4096, out);
            std::fflush(out);
            const uint64_t index = 4096 * (2 + slot);
            uint8_t b[8];
            for (int k = 0; k < 8; k++) b[k] = uint8_t(index >> (56 - 8 * k));
            std::fseek(out, 8, SEEK_SET);
            std::fwrite(b, 1, 8, out);
            std::fflush(out);
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::fclose(out);
    });
    std::vector<Read> got;
    // The reader gives up only after a long time without progress, so a
    // loaded machine slows the test down instead of failing it.
    auto last_progress = std::chrono::steady_clock::now();
    while (got.size() < frames.size() && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(30)) {
        const std::vector<Read> more = r.read_available();
        if (more.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            last_progress = std::chrono::steady_clock::now();
        }
        got.insert(got.end(), more.begin(), more.end());
        received = got.size();
    }
    reader_done = true;
    writer.join();
    // The last frames end in the last page; nothing after it is ever handed out.
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(got[i].data, frames[i]) << i;
    EXPECT_TRUE(r.read_available().empty());
}

// A finished feed with its pages rotated: the ring a wrapping writer leaves.
Bytes rotate_pages(const Bytes &f, size_t oldest, uint64_t header_index) {
    const size_t pages = f.size() / 4096 - 1;
    Bytes out(f.begin(), f.begin() + 4096);
    for (size_t i = 0; i < pages; i++) {
        const size_t from = 4096 * (1 + (i + pages - oldest) % pages);
        out.insert(out.end(), f.begin() + long(from), f.begin() + long(from + 4096));
    }
    for (int i = 0; i < 8; i++) out[size_t(8 + i)] = uint8_t(header_index >> (56 - 8 * i));
    return out;
}

TEST_F(FeedTest, WrappedRingIsFoundAndReadAcrossTheWrap) {
    const std::string path = temp_path("ring_source");
    std::vector<Bytes> frames;
    {
        FeedWriter w(path);
        w.video();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (int i = 0; i < 120; i++) {
            frames.push_back(payload(size_t(700 + i * 3), i));
            ASSERT_EQ(w.write(0, frames.back(), i % 5 == 0), 0);
        }
    }
    const Bytes f = read_file(path);
    const size_t pages = f.size() / 4096 - 1;
    ASSERT_GT(pages, 10u);
    const size_t oldest = 7;  // physical page 7 (counted from 0 after the header) holds ring page 0
    const uint64_t write_index = 4096 * (1 + oldest);
    for (uint64_t header_index : {write_index, uint64_t{4096}}) {
        const std::string ring = temp_path("ring");
        write_file(ring, rotate_pages(f, oldest, header_index));
        FeedReader r(ring);
        ASSERT_EQ(r.result, 0);
        EXPECT_EQ(r.state()->write_index, int64_t(write_index)) << header_index;
        // Ring position 0 is the oldest page: the first frame of the feed.
        ASSERT_EQ(r.c->demuxer->seek(r.c, 0, 0, SeekFlag::Backward), 0);
        const std::vector<Read> got = r.read_available();
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(got[i].data, frames[i]) << i;
        // A seek into the middle lands on a page whose first frame is at or before the target.
        const int64_t target = 40000 * 60;
        ASSERT_EQ(r.c->demuxer->seek(r.c, 0, target, SeekFlag::Backward), 0);
        const std::vector<Read> after = r.read_available();
        ASSERT_FALSE(after.empty());
        size_t first = 0;
        while (first < frames.size() && frames[first] != after[0].data) first++;
        ASSERT_LT(first, frames.size());
        EXPECT_LE(int64_t(first) * 40000, target);
        EXPECT_GE(int64_t(first) * 40000, target - 8 * 40000);
        EXPECT_EQ(after.size(), frames.size() - first);
    }
}

TEST_F(FeedTest, SmallFilesOpenAndSeekWithoutNegativeBounds) {
    const std::string path = temp_path("small");
    {
        FeedWriter w(path);
        w.audio();
        ASSERT_EQ(container_write_header(w.c), 0);
        ASSERT_EQ(w.write(0, payload(10, 1), true), 0);
    }
    // The header's write index is stale: the search must not reach before the file.
    Bytes f = read_file(path);
    ASSERT_EQ(f.size(), 8192u);
    for (int i = 0; i < 8; i++) f[size_t(8 + i)] = i == 6 ? 0x10 : 0;
    write_file(path, f);
    FeedReader r(path);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.c->demuxer->seek(r.c, 0, 123456, 0), 0);
    EXPECT_EQ(r.c->demuxer->seek(r.c, 0, -5, SeekFlag::Backward), 0);
    r.read_available(10);
}

struct HeaderDamage {
    const char *name;
    size_t offset;
    Bytes bytes;
};

class FeedHeaderDamage : public testing::TestWithParam<HeaderDamage> {};

TEST_P(FeedHeaderDamage, IsRefused) {
    qrx_no_wall_clock = 1;
    const std::string path = temp_path(std::string("damage_") + GetParam().name);
    {
        FeedWriter w(path);
        w.video()->rate_expression = "tex^qComp";
        w.audio();
        ASSERT_EQ(container_write_header(w.c), 0);
        ASSERT_EQ(w.write(0, payload(100, 1), true), 0);
    }
    {
        FeedReader intact(path);
        ASSERT_EQ(intact.result, 0);
    }
    Bytes f = read_file(path);
    std::copy(GetParam().bytes.begin(), GetParam().bytes.end(), f.begin() + long(GetParam().offset));
    write_file(path, f);
    FeedReader r(path);
    EXPECT_LT(r.result, 0);
    qrx_no_wall_clock = 0;
}

// Offsets into the header: 24 codec id, 28 media type, 37 flags, 49 time base,
// 63 pixel layout, 78 the rate expression.
INSTANTIATE_TEST_SUITE_P(
    Fields, FeedHeaderDamage,
    testing::Values(HeaderDamage{"magic", 0, {'Q', 'R', 'X', '2'}}, HeaderDamage{"page_size", 4, {0, 0, 0x20, 0}},
                    HeaderDamage{"write_index", 8, {0, 0, 0, 0, 0, 0, 0x10, 1}},
                    HeaderDamage{"stream_count", 16, {0, 0, 0, 21}}, HeaderDamage{"codec_id", 24, {0x7F, 0, 0, 0}},
                    HeaderDamage{"codec_of_other_kind", 24, {0, 1, 0x50, 0}}, HeaderDamage{"media_type", 28, {2}},
                    HeaderDamage{"flags", 37, {0, 0x02, 0, 0}}, HeaderDamage{"time_base", 49, {0, 0, 0, 0}},
                    HeaderDamage{"pixel_layout", 63, {0, 0, 0, 99}}, HeaderDamage{"rate_expression", 78, {'(', '('}}),
    [](const testing::TestParamInfo<HeaderDamage> &i) { return std::string(i.param.name); });

TEST_F(FeedTest, DamagedPagesNeverCrashOrHang) {
    const std::string path = temp_path("fuzz_source");
    {
        FeedWriter w(path);
        w.video();
        w.audio();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (int i = 0; i < 60; i++) ASSERT_EQ(w.write(i % 2, payload(size_t(100 + i * 37), i), true), 0);
    }
    const Bytes original = read_file(path);
    std::mt19937 rng(99);
    for (int round = 0; round < 80; round++) {
        Bytes b = original;
        if (round % 4 == 0)
            b.resize(std::uniform_int_distribution<size_t>(0, b.size())(rng));
        else
            for (int i = 0; i < 1 + round % 7; i++)
                b[std::uniform_int_distribution<size_t>(4096, b.size() - 1)(rng)] ^= uint8_t(1 + rng() % 255);
        const std::string damaged = temp_path("fuzz");
        write_file(damaged, b);
        FeedReader r(damaged);
        if (r.result != 0) continue;
        for (const Read &p : r.read_available(1000)) EXPECT_LT(unsigned(p.stream), r.c->stream_count);
        r.c->demuxer->seek(r.c, 0, 200000, 0);
        r.read_available(1000);
    }
}

// Frames as the container layer completes them, from where the input stands.
std::vector<Read> read_frames(Container *c) {
    std::vector<Read> out;
    Packet p;
    while (container_read_frame(c, &p) == 0) {
        out.push_back({p.stream_number, Bytes(p.payload, p.payload + p.payload_size), (p.flags & PacketFlag::Key) != 0,
                       p.pts != TIMESTAMP_NONE ? p.pts : p.dts, p.duration});
        packet_release(&p);
    }
    return out;
}

// A pipe cannot be bisected nor gone back on: a seek reads on, dropping the
// frames before the first key frame at or after the target (with
// SeekFlag::Backward the last one at or before it), and a target past the
// end fails, both after one pass over the input at most (a search over a
// pipe's unknown size used to step 4 KiB at a time towards 2^63).
TEST_F(FeedTest, SeekOnAPipeReadsOnToTheTarget) {
    const std::string path = temp_path("pipe_seek");
    {
        FeedWriter w(path);
        w.video();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (int i = 0; i < 150; i++) ASSERT_EQ(w.write(0, payload(size_t(600 + i * 7), i), i % 6 == 0), 0);
    }
    const Bytes file = read_file(path);
    std::vector<Read> all;
    {
        FeedReader r(path);
        ASSERT_EQ(r.result, 0);
        all = read_frames(r.c);
    }
    ASSERT_EQ(all.size(), 150u);
    const auto is_key = [&](size_t i) { return all[i].stream == 0 && all[i].key; };
    for (const int flags : {0, int{SeekFlag::Backward}})
        for (const int64_t target : {int64_t{0}, all[40].pts, all[70].pts + 1, all[149].pts + 1000000}) {
            PipeInput pipe(file);
            ASSERT_EQ(pipe.open(&qrx_demuxer), 0);
            Container *c = pipe.container();
            EXPECT_LT(c->demuxer->seek(c, 0, target, flags), 0);
            std::vector<Read> want;
            size_t before = all.size();
            for (size_t i = 0; i < all.size(); i++)
                if (is_key(i) && all[i].pts <= target) before = i;
            if ((flags & SeekFlag::Backward) && before < all.size()) {
                want.assign(all.begin() + long(before), all.end());
            } else {
                size_t first = 0;
                while (first < all.size() && !(is_key(first) && all[first].pts >= target)) first++;
                want.assign(all.begin() + long(first), all.end());
            }
            const int r = container_seek(c, 0, target, flags);
            if (want.empty()) {
                EXPECT_LT(r, 0) << target;
                EXPECT_EQ(pipe.consumed(), file.size());
                continue;
            }
            ASSERT_EQ(r, 0) << target;
            const std::vector<Read> got = read_frames(c);
            ASSERT_EQ(got.size(), want.size()) << flags << " " << target;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].data, want[i].data) << flags << " " << target << " " << i;
                EXPECT_EQ(got[i].pts, want[i].pts) << flags << " " << target << " " << i;
            }
        }
}

// Page timestamps are the file's: at the far ends of their range the search
// for the write point and the seek's position estimate still compare and
// subtract without overflow (checked by the sanitizer run).
TEST_F(FeedTest, ExtremePageTimestampsSeekWithoutOverflow) {
    const std::string path = temp_path("extreme_source");
    {
        FeedWriter w(path);
        w.video();
        ASSERT_EQ(container_write_header(w.c), 0);
        for (int i = 0; i < 60; i++) ASSERT_EQ(w.write(0, payload(size_t(900 + i * 11), i), i % 5 == 0), 0);
    }
    const Bytes original = read_file(path);
    const size_t pages = original.size() / 4096 - 1;
    ASSERT_GT(pages, 8u);
    const uint64_t extremes[] = {uint64_t(INT64_MIN), uint64_t(INT64_MAX), uint64_t(INT64_MIN) + 1, 0};
    for (const uint64_t header_index : {uint64_t(original.size()), uint64_t{4096 * 3}}) {
        Bytes f = original;
        for (size_t page = 0; page < pages; page++)
            for (int i = 0; i < 8; i++)
                f[4096 * (1 + page) + 4 + size_t(i)] = uint8_t(extremes[page % 4] >> (56 - 8 * i));
        for (int i = 0; i < 8; i++) f[size_t(8 + i)] = uint8_t(header_index >> (56 - 8 * i));
        const std::string damaged = temp_path("extreme");
        write_file(damaged, f);
        FeedReader r(damaged);
        ASSERT_EQ(r.result, 0);
        for (const int64_t target : {INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX - 1}) {
            EXPECT_EQ(r.c->demuxer->seek(r.c, 0, target, 0), 0) << target;
            r.read_available(5);
        }
    }
}

TEST(FeedProbe, MagicScoresAboveEveryOtherFormat) {
    uint8_t qrx[36] = {'Q', 'R', 'X', '1'}, other[36] = {'Q', 'R', 'X', '0'};
    const ProbeBuffer a{"x.avi", qrx, 4}, b{"x.qrx", other, 4};
    EXPECT_EQ(qrx_demuxer.probe(&a), 101);
    EXPECT_EQ(qrx_demuxer.probe(&b), 0);
}

}  // namespace
