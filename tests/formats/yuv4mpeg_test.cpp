/*
 * Checks reading and writing of YUV4MPEG2, a text header line followed by a FRAME line and raw
 * planes for each picture. Reader tests build a stream from text and numbered bytes, open it in
 * memory and compare the packets with the bytes put in. Writer tests go the other way: a strided
 * picture is passed to the muxer, the output is compared byte for byte and then fed to the reader.
 * The last group exchanges files with GStreamer and mjpegtools in a temporary directory, and skips
 * when the programs are not installed. Formats must be registered before a file is opened by name
 * or a muxer is guessed; the in-memory tests name their demuxer or muxer directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "formats/yuv4mpeg.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Layout = PixelLayout;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value, so a chain such as header + frame line + picture grows a copy
// and leaves the named operands unchanged for reuse in other cases.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Test bytes that differ by position and by seed. Since i * 7 repeats modulo 256 after 256 bytes,
// the i >> 9 term shifts the pattern every 512: byte 0 is 0 for seed 0, while byte 512 is 3584 +
// 1, stored as 1. Data taken from the wrong offset or the wrong picture is therefore likely to
// show in a comparison.
Bytes numbered(size_t n, int seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return b;
}

// Opens the bytes with the YUV4MPEG2 demuxer and closes the container at scope end. The byte
// stream is set up over data's own buffer, so data has to stay unchanged while c is open. A
// refused open leaves c null, which the destructor then passes to container_close_input; session()
// and state() dereference c and may be called only once result is known to be 0.
struct MemoryY4m {
    Bytes data;
    Container *c = nullptr;
    int result;
    explicit MemoryY4m(Bytes bytes) : data(std::move(bytes)) {
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", &yuv4mpeg_demuxer, nullptr);
    }
    ~MemoryY4m() { container_close_input(c); }
    CodecSession *session() { return c->streams[0]->codec_session; }
    Yuv4mpegDemuxerState *state() { return static_cast<Yuv4mpegDemuxerState *>(c->format_state); }
};

TEST(Yuv4mpegProbeTest, Signature) {
    auto score = [](const std::string &s) {
        Bytes b = text(s);
        // The buffer gets zero padding behind the text, but the size given to the probe counts the
        // text alone, so the padding is not part of the claimed data.
        b.resize(s.size() + PROBE_PADDING_SIZE, 0);
        ProbeBuffer p{"", b.data(), static_cast<int>(s.size())};
        return yuv4mpeg_demuxer_probe(&p);
    };
    EXPECT_EQ(score("YUV4MPEG2 W1 H1\n"), 100);
    // The nine signature characters are enough for the full score, with no space or token behind
    // them; one character fewer, or another version digit, scores 0.
    EXPECT_EQ(score("YUV4MPEG2"), 100);
    EXPECT_EQ(score("YUV4MPEG"), 0);
    EXPECT_EQ(score("YUV4MPEG1 W1"), 0);
    EXPECT_EQ(score(""), 0);
}

// ---------------------------------------------------------------- header

TEST(Yuv4mpegHeaderTest, TokensAsTheReaderTakesThem) {
    // The values one header line must produce. unit is the length of a frame, so it is the F token
    // turned over: F30000:1001 gives 1001/30000.
    struct Case {
        const char *header;  // behind the signature and its space
        int width, height;
        int32_t layout;
        Ratio unit, aspect;
        int interlaced, top_first;
    };
    // Tokens may come in any order, and missing ones fall back to 4:2:0, 1/25 and progressive,
    // with an aspect of 0/1. F50:2 is reduced to 25:1 before it is turned over, and F0:0 counts as
    // no rate. A0:0 becomes 0/1, yet A0:5 is kept as it stands. XYSCSS sets the layout only when
    // there is no C token: XYSCSS=444 with C411 gives 4:1:1.
    const Case cases[] = {
        {"W64 H48", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 F30000:1001 A10:11 C420jpeg", 64, 48, Layout::Planar420, {1001, 30000}, {10, 11}, 0, 0},
        {"W64 H48 F50:2 C420mpeg2", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 F0:0 A0:0 C420paldv", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        {"C420 W64 H48 Ip F30:1 A1:1", 64, 48, Layout::Planar420, {1, 30}, {1, 1}, 0, 0},
        {"W64 H48 C411", 64, 48, Layout::Planar411, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 C422 It", 64, 48, Layout::Planar422, {1, 25}, {0, 1}, 1, 1},
        {"W64 H48 C444 Ib A0:5", 64, 48, Layout::Planar444, {1, 25}, {0, 5}, 1, 0},
        {"W64 H48 C4440 I?", 64, 48, Layout::Planar444, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 Cmono", 64, 48, Layout::Gray8, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 XYSCSS=422", 64, 48, Layout::Planar422, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 XYSCSS=444 C411", 64, 48, Layout::Planar411, {1, 25}, {0, 1}, 0, 0},
        {"W64 H48 XYSCSS=420PALDV XOTHER=1", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        {"W64  H48   F25:1  ", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        // A token the reader does not know is passed over whole.
        {"W64 H48 ZW32H16", 64, 48, Layout::Planar420, {1, 25}, {0, 1}, 0, 0},
        // Extensions take the line past 79 characters.
        {"W1920 H1080 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED XEXTRA=0123456789",
         1920,
         1080,
         Layout::Planar420,
         {1001, 30000},
         {1, 1},
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        // The signature, its space and the line end are added here, so the rows hold tokens only.
        // No FRAME line follows: opening has to succeed on the header alone.
        MemoryY4m in(text(std::string("YUV4MPEG2 ") + c.header + "\n"));
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.c->stream_count, 1u);
        const ContainerStream *st = in.c->streams[0];
        const CodecSession *cs = st->codec_session;
        EXPECT_EQ(st->format_id, 0);
        EXPECT_EQ(cs->media_type, MediaType::Video);
        EXPECT_EQ(cs->codec_id, CodecIdentifier::RawVideo);
        EXPECT_EQ(cs->width, c.width);
        EXPECT_EQ(cs->height, c.height);
        EXPECT_EQ(cs->pixel_layout, c.layout);
        EXPECT_EQ(st->time_unit.num, c.unit.num);
        EXPECT_EQ(st->time_unit.den, c.unit.den);
        EXPECT_EQ(st->timestamp_bits, 64);
        EXPECT_EQ(cs->pixel_aspect.num, c.aspect.num);
        EXPECT_EQ(cs->pixel_aspect.den, c.aspect.den);
        // Interlacing has no field in the codec session checked above, so it is read from the
        // demuxer's private state.
        EXPECT_EQ(in.state()->interlaced, c.interlaced);
        EXPECT_EQ(in.state()->top_field_first, c.top_first);
    }
}

// Each of these must fail the open with -1 and leave no container behind, whether the fault lies
// in the signature, a missing or zero size, a malformed number, an unknown code or a missing line
// end.
TEST(Yuv4mpegHeaderTest, BrokenHeadersAreRefused) {
    const std::string long_token(300, 'X');
    // Some rows sit right beside accepted input: F0:0 opens but F30:0 and F0:1 do not, A0:5 opens
    // but A1:0 does not, and I? opens but Ix does not. W100000 H100000 has two valid numbers whose
    // product, 10,000,000,000 pixels, is past the 32-bit range.
    const char *cases[] = {
        "YUV4MPEG1 W64 H48\n",
        "YUV4MPEG2\n",
        "YUV4MPEG2 \n",
        "YUV4MPEG2 H48\n",
        "YUV4MPEG2 W64\n",
        "YUV4MPEG2 W0 H48\n",
        "YUV4MPEG2 W64 H0\n",
        "YUV4MPEG2 W-64 H48\n",
        "YUV4MPEG2 Wx H48\n",
        "YUV4MPEG2 W64x H48\n",
        "YUV4MPEG2 W99999999999 H48\n",
        "YUV4MPEG2 W100000 H100000\n",
        "YUV4MPEG2 W64 H48 C444alpha\n",
        "YUV4MPEG2 W64 H48 C4:2:0\n",
        "YUV4MPEG2 W64 H48 C\n",
        "YUV4MPEG2 W64 H48 Im\n",
        "YUV4MPEG2 W64 H48 Ix\n",
        "YUV4MPEG2 W64 H48 I\n",
        "YUV4MPEG2 W64 H48 Ipp\n",
        "YUV4MPEG2 W64 H48 F30\n",
        "YUV4MPEG2 W64 H48 F30:\n",
        "YUV4MPEG2 W64 H48 F30:0\n",
        "YUV4MPEG2 W64 H48 F0:1\n",
        "YUV4MPEG2 W64 H48 Fa:b\n",
        "YUV4MPEG2 W64 H48 F30:1:1\n",
        "YUV4MPEG2 W64 H48 A1:0\n",
        "YUV4MPEG2 W64 H48 A1\n",
        "YUV4MPEG2 W64 H48",  // the input ends inside the line
        "",
    };
    for (const char *c : cases) {
        MemoryY4m in(text(c));
        EXPECT_EQ(in.result, -1) << c;
        EXPECT_EQ(in.c, nullptr) << c;
    }
    // Unknown X tokens are normally passed over, so only the length is wrong here: 18 characters
    // plus 300 make a line of 318. The longest line accepted in the test above has 103.
    MemoryY4m endless(text("YUV4MPEG2 W64 H48 " + long_token + "\n"));
    EXPECT_EQ(endless.result, -1);
}

// ---------------------------------------------------------------- pictures

TEST(Yuv4mpegReadTest, PicturesFollowTheirFrameLines) {
    struct Case {
        const char *colour;
        int width, height, size;
    };
    // Sizes are worked out by hand instead of with image_get_size, which is checked against them
    // below. For 17x9 in 4:2:0 the luma takes 153 bytes and each chroma plane 9 * 5 = 45, 243 in
    // all; 16x8 in 4:1:1 takes 128 + 2 * 32 = 192.
    const Case cases[] = {
        {"C420jpeg", 16, 8, 16 * 8 * 3 / 2}, {"C420jpeg", 17, 9, 17 * 9 + 2 * 9 * 5},  // chroma rounded up
        {"C422", 16, 8, 16 * 8 * 2},         {"C444", 16, 8, 16 * 8 * 3},
        {"C411", 16, 8, 16 * 8 + 2 * 4 * 8}, {"Cmono", 16, 8, 16 * 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.colour);
        // With seeds 1 and 2 the two pictures differ in every byte, so a picture returned twice or
        // in the wrong order cannot pass.
        const Bytes one = numbered(c.size, 1), two = numbered(c.size, 2);
        // The second FRAME line carries parameters. They have to be consumed up to the line end,
        // or the second picture would start with text.
        const Bytes file = text("YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " " +
                                c.colour + " F30000:1001\n") +
                           text("FRAME\n") + one + text("FRAME Ixyz Xframe=parameters\n") + two;
        MemoryY4m in(file);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(image_get_size(in.session()->pixel_layout, c.width, c.height), c.size);
        std::vector<Bytes> got;
        std::vector<int64_t> dts;
        for (;;) {
            Packet p{};
            // This loop goes through container_read_frame, where the other tests read raw packets,
            // so the timestamps are checked as a caller of that function gets them. The end of the
            // file must be reported as Io and not as a damaged frame.
            int r = container_read_frame(in.c, &p);
            if (r < 0) {
                EXPECT_EQ(r, ResultCode::Io);
                break;
            }
            EXPECT_EQ(p.stream_number, 0);
            // The payload is copied out before packet_release gives it back.
            got.emplace_back(p.payload, p.payload + p.payload_size);
            dts.push_back(p.dts);
            packet_release(&p);
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], one);
        EXPECT_EQ(got[1], two);
        EXPECT_EQ(dts, (std::vector<int64_t>{0, 1}));  // one time unit (1001/30000) each
    }
}

TEST(Yuv4mpegReadTest, InterlacingReachesTheCodedPicture) {
    const Bytes file = text("YUV4MPEG2 W8 H8 Cmono Ib\nFRAME\n") + numbered(64);
    MemoryY4m in(file);
    ASSERT_EQ(in.result, 0);
    Picture picture{};
    // Both fields start out opposite to what the Ib header means, interlaced 0 and top field first
    // 1, so the test passes only if the read sets both.
    picture.top_field_first = 1;
    // The picture is attached after the open, so the values can only arrive during the packet
    // read, taken over from the parsed header.
    in.session()->coded_picture = &picture;
    Packet p{};
    ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
    packet_release(&p);
    EXPECT_EQ(picture.interlaced, 1);
    EXPECT_EQ(picture.top_field_first, 0);
    // Locals are destroyed in reverse order, so picture is gone before in closes the container.
    // The session must not still point at it then.
    in.session()->coded_picture = nullptr;
}

// In each case the first picture is intact and must be returned whole; the damage lies behind it
// and is met by the second read.
TEST(Yuv4mpegReadTest, BrokenFramesEndReading) {
    const std::string header = "YUV4MPEG2 W8 H8 Cmono\n";
    const Bytes picture = numbered(64);
    struct Case {
        const char *what;
        Bytes file;
        int expected;  // of the second read
    };
    // Two kinds of failure are kept apart. Input that ends too early, at a frame boundary, inside
    // FRA or one byte short of the 64-byte picture, gives Io. A line that is not a frame line, or
    // that runs on for 300 characters without an end, gives -1.
    const Case cases[] = {
        {"clean end", text(header + "FRAME\n") + picture, ResultCode::Io},
        {"missing FRAME keyword", text(header + "FRAME\n") + picture + text("FRAMX\n") + picture, -1},
        {"picture without a frame line", text(header + "FRAME\n") + picture + picture, -1},
        {"frame line without a line end", text(header + "FRAME\n") + picture + text("FRAME " + std::string(300, 'x')),
         -1},
        {"frame line cut by the end", text(header + "FRAME\n") + picture + text("FRA"), ResultCode::Io},
        {"short picture", text(header + "FRAME\n") + picture + text("FRAME\n") + numbered(63), ResultCode::Io},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryY4m in(c.file);
        ASSERT_EQ(in.result, 0);
        Packet p{};
        ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
        EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_size), picture);
        packet_release(&p);
        Packet q{};
        EXPECT_EQ(container_read_raw_packet(in.c, &q), c.expected);
        // A failed read leaves no payload, even when 63 of the 64 bytes were there, so the test
        // has nothing to release for q.
        EXPECT_EQ(q.payload, nullptr);
    }
}

// Cut anywhere or with bytes changed, a stream opens or is refused and then
// reads to an end; nothing is read outside it (checked by the sanitizer run).
TEST(Yuv4mpegReadTest, DamagedStreamsEndCleanly) {
    // The stream is 149 bytes: a 62-byte header line, FRAME lines of 6 and 9 bytes, and two 6x4
    // pictures of 24 + 2 * 6 = 36 bytes.
    const Bytes good = text("YUV4MPEG2 W6 H4 F30000:1001 It A10:11 C420jpeg XYSCSS=420JPEG\n") + text("FRAME\n") +
                       numbered(36) + text("FRAME Ix\n") + numbered(36);
    // Made of characters used in headers and frame lines, line end included, so that many changes
    // still look like tokens and get past the first checks of the parser.
    const char alphabet[] = "0123456789:WHFAICX pmtb?\nFRAMEjpegmono4";
    auto exercise = [](const Bytes &file) {
        MemoryY4m in(file);
        if (in.result < 0) return;
        // A changed size token can make the pictures smaller and their number larger than two, so
        // the reads are capped at ten.
        for (int i = 0; i < 10; i++) {
            Packet p{};
            if (container_read_raw_packet(in.c, &p) < 0) break;
            packet_release(&p);
        }
    };
    // Tries every length from the empty input to the whole stream, which covers a cut at each byte
    // of the header, the frame lines and the pictures.
    for (size_t n = 0; n <= good.size(); n++) exercise(Bytes(good.begin(), good.begin() + n));
    uint32_t seed = 777;
    for (int i = 0; i < 3000; i++) {
        Bytes bad = good;
        for (int k = 0; k < 2; k++) {
            // A linear congruential generator with a fixed start, so a failure repeats on the next
            // run. Unsigned arithmetic wraps at 32 bits by definition. The low bits of such a
            // generator have short periods, which is why the position and the character are taken
            // from higher ones.
            seed = seed * 1664525u + 1013904223u;
            // Offsets 0 to 79 cover the header line (0 to 61), the first FRAME line (62 to 67) and
            // the first twelve picture bytes. Both changes of a round may fall on the same byte.
            size_t at = (seed >> 8) % 80;
            // The subtraction keeps the terminating zero of the string out of the choice.
            bad[at] = static_cast<uint8_t>(alphabet[(seed >> 24) % (sizeof alphabet - 1)]);
        }
        exercise(bad);
    }
}

// A header claiming the largest pictures, over a short file, fails at once.
TEST(Yuv4mpegReadTest, HugePictureOverAShortFile) {
    // The open below names no demuxer, so the format has to be registered for the file to be
    // recognised from its contents.
    format_registry_register_all();
    const std::string name = test_support::temp_path("y4m_huge");
    // At 4:4:4 the claimed picture is 16000 * 16000 * 3 = 768,000,000 bytes. That still fits an
    // int, so the header is valid and the failure has to come from the 1000 bytes that follow.
    ASSERT_TRUE(test_support::write_file(name, text("YUV4MPEG2 W16000 H16000 C444\nFRAME\n") + numbered(1000)));
    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, name.c_str(), nullptr, 0, nullptr), 0);
    // On POSIX systems an unlinked file stays readable through descriptors already open, so
    // removing it here leaves nothing behind if a later check fails.
    unlink(name.c_str());
    EXPECT_EQ(in->demuxer, &yuv4mpeg_demuxer);
    Packet p{};
    EXPECT_EQ(container_read_raw_packet(in, &p), ResultCode::Io);
    EXPECT_EQ(p.payload, nullptr);
    container_close_input(in);
}

// ---------------------------------------------------------------- writing

struct Y4mOutput {
    // A muxer writing to a growing memory buffer, with one video stream. The constructor does not
    // write the header: tests first change the codec or attach a coded picture, then call
    // container_write_header, put the pictures and call finish() for the bytes.
    Container *c = container_alloc();
    explicit Y4mOutput(int32_t layout, int width, int height, Ratio time_base = {1001, 30000}, Ratio aspect = {1, 1}) {
        c->muxer = &yuv4mpeg_muxer;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
        ContainerStream *st = container_add_stream(c, 0);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_id = CodecIdentifier::RawVideo;
        cs->pixel_layout = layout;
        cs->width = width;
        cs->height = height;
        cs->time_base = time_base;
        cs->pixel_aspect = aspect;
    }
    CodecSession *session() { return c->streams[0]->codec_session; }
    // Ends the memory stream and takes over its buffer, which is copied and then freed here. The
    // size check turns a size of zero or below into an empty result instead of a reversed range.
    // Nothing may be written after this call.
    Bytes finish() {
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    // An output never finished still gives back its memory.
    ~Y4mOutput() {
        // This also runs after finish(), so bytestream_close must accept whatever
        // bytestream_close_dynamic left in c->byte_stream.
        bytestream_close(&c->byte_stream);
        container_free(c);
    }
};

// A picture in a buffer with wider lines than the picture, filled from the
// packed bytes; plane i's lines are padded by 7 + i bytes.
struct StridedPicture {
    Bytes memory;
    ImagePlanes planes{};
    StridedPicture(int32_t layout, int width, int height, const Bytes &packed) {
        ImagePlanes tight{};
        image_fill_planes(&tight, nullptr, layout, width, height);
        int shift_x = 0, shift_y = 0;
        // The shifts give the chroma size as a power of two below the luma size; they apply to
        // planes 1 and 2 only. Grey has a single plane and never uses them.
        pixel_layout_chroma_shift(layout, &shift_x, &shift_y);
        const int count = layout == Layout::Gray8 ? 1 : 3;
        size_t offsets[3] = {};
        size_t total = 0;
        for (int i = 0; i < count; i++) {
            // Adding (1 << shift) - 1 before the shift rounds up, so an odd edge keeps its chroma
            // sample: width 17 with shift 1 gives 18 >> 1 = 9, and height 9 gives 5.
            int w = i ? (width + (1 << shift_x) - 1) >> shift_x : width;
            int h = i ? (height + (1 << shift_y) - 1) >> shift_y : height;
            // The padding differs per plane, so a writer that used one plane's line size for
            // another would go wrong. For 17x9 in 4:2:0 the lines are 24, 17 and 18 bytes long.
            planes.line_sizes[i] = w + 7 + i;
            offsets[i] = total;
            total += size_t(planes.line_sizes[i]) * h;
        }
        // The padding keeps the value 0xEE. A writer that copied whole lines instead of the
        // visible width would put these bytes into the output and fail the comparison.
        memory.assign(total, 0xEE);
        size_t from = 0;
        for (int i = 0; i < count; i++) {
            int w = i ? (width + (1 << shift_x) - 1) >> shift_x : width;
            int h = i ? (height + (1 << shift_y) - 1) >> shift_y : height;
            // The source has no padding, so from moves on by exactly w per line and runs through
            // all planes in order, while the target steps by the padded line size.
            for (int y = 0; y < h; y++, from += w)
                std::memcpy(memory.data() + offsets[i] + size_t(y) * planes.line_sizes[i], packed.data() + from, w);
        }
        // The addresses are taken last, once memory has its final size, because assigning to the
        // vector may move its buffer. They stay valid only as long as this object and its memory
        // do.
        for (int i = 0; i < count; i++) planes.planes[i] = memory.data() + offsets[i];
    }
};

// Passes one picture straight to the muxer, without the container's write functions. The payload
// is the ImagePlanes record itself, not pixels, and its size is that of the record; the planes it
// points to must stay alive during the call.
int put(Container *c, ImagePlanes *planes) {
    Packet p{};
    packet_init(&p);
    p.payload = reinterpret_cast<uint8_t *>(planes);
    p.payload_size = sizeof(ImagePlanes);
    return yuv4mpeg_muxer_put_frame(c, &p);
}

TEST(Yuv4mpegWriteTest, HeaderLineAndPlanes) {
    struct Case {
        int32_t layout;
        int32_t codec;
        int width, height;
        Ratio time_base, aspect;
        int interlaced, top_first;  // of a coded picture; -1: none
        const char *header;
    };
    // The rate is the time base turned over and reduced: 2/50 becomes F25:1. An aspect of 0/1 is
    // written as A0:0. The field order counts only for interlaced pictures, so interlaced 0 with
    // top field first 1 still gives Ip, as does having no coded picture. The DV codec selects the
    // paldv chroma name, and grey gets no XYSCSS token.
    const Case cases[] = {
        {Layout::Planar420,
         CodecIdentifier::RawVideo,
         16,
         8,
         {1001, 30000},
         {1, 1},
         -1,
         0,
         "YUV4MPEG2 W16 H8 F30000:1001 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n"},
        {Layout::Planar420,
         CodecIdentifier::DvVideo,
         16,
         8,
         {1, 25},
         {59, 54},
         1,
         0,
         "YUV4MPEG2 W16 H8 F25:1 Ib A59:54 C420paldv XYSCSS=420PALDV\n"},
        {Layout::Planar420,
         CodecIdentifier::RawVideo,
         17,
         9,
         {2, 50},
         {0, 1},
         1,
         1,
         "YUV4MPEG2 W17 H9 F25:1 It A0:0 C420mpeg2 XYSCSS=420MPEG2\n"},
        {Layout::Planar422,
         CodecIdentifier::RawVideo,
         16,
         8,
         {1, 30},
         {0, 1},
         0,
         1,
         "YUV4MPEG2 W16 H8 F30:1 Ip A0:0 C422 XYSCSS=422\n"},
        {Layout::Planar444,
         CodecIdentifier::RawVideo,
         16,
         8,
         {1, 30},
         {4, 3},
         -1,
         0,
         "YUV4MPEG2 W16 H8 F30:1 Ip A4:3 C444 XYSCSS=444\n"},
        {Layout::Planar411,
         CodecIdentifier::RawVideo,
         16,
         8,
         {1, 30},
         {1, 1},
         -1,
         0,
         "YUV4MPEG2 W16 H8 F30:1 Ip A1:1 C411 XYSCSS=411\n"},
        {Layout::Gray8,
         CodecIdentifier::RawVideo,
         16,
         8,
         {1, 30},
         {1, 1},
         -1,
         0,
         "YUV4MPEG2 W16 H8 F30:1 Ip A1:1 Cmono\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Y4mOutput out(c.layout, c.width, c.height, c.time_base, c.aspect);
        // The codec and the coded picture must be in place before container_write_header, since
        // the chroma name and the interlacing letter in the header line depend on them.
        out.session()->codec_id = c.codec;
        Picture coded{};
        if (c.interlaced >= 0) {
            coded.interlaced = c.interlaced;
            coded.top_field_first = c.top_first;
            out.session()->coded_picture = &coded;
        }
        ASSERT_EQ(container_write_header(out.c), 0);
        const int size = image_get_size(c.layout, c.width, c.height);
        const Bytes one = numbered(size, 3), two = numbered(size, 4);
        StridedPicture p1(c.layout, c.width, c.height, one), p2(c.layout, c.width, c.height, two);
        ASSERT_EQ(put(out.c, &p1.planes), 0);
        ASSERT_EQ(put(out.c, &p2.planes), 0);
        // coded is declared after out and so is destroyed first; the pointer is cleared before
        // out's destructor frees the container.
        out.session()->coded_picture = nullptr;
        const Bytes written = out.finish();
        // The expected pictures are the packed bytes, so this also proves that the line padding of
        // the strided buffers was left out.
        EXPECT_EQ(written, text(c.header) + text("FRAME\n") + one + text("FRAME\n") + two);

        // And it reads back as written.
        MemoryY4m in(written);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.session()->pixel_layout, c.layout);
        Packet p{};
        ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
        EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_size), one);
        packet_release(&p);
    }
}

// The refusal comes from container_write_header, before any picture is passed. Packed RGB, and
// NV12 with its interleaved chroma plane, are turned down, as is a second stream even though the
// first has a layout the writer takes.
TEST(Yuv4mpegWriteTest, OnlyOneStreamOfAPlanarLayout) {
    Y4mOutput rgb(Layout::Rgb24, 16, 8);
    EXPECT_EQ(container_write_header(rgb.c), ResultCode::Io);
    Y4mOutput nv12(Layout::SemiPlanarNv12, 16, 8);
    EXPECT_EQ(container_write_header(nv12.c), ResultCode::Io);
    Y4mOutput two(Layout::Planar420, 16, 8);
    ContainerStream *second = container_add_stream(two.c, 1);
    // The second stream gets a media type, a time base and a size, so that none of these is
    // missing when the header is refused.
    second->codec_session->media_type = MediaType::Video;
    second->codec_session->time_base = {1, 25};
    second->codec_session->width = second->codec_session->height = 16;
    EXPECT_EQ(container_write_header(two.c), ResultCode::Io);

    // Encoded bytes instead of a picture record are refused.
    Y4mOutput ok(Layout::Planar420, 16, 8);
    ASSERT_EQ(container_write_header(ok.c), 0);
    // The header is accepted here, so the error belongs to the packet: four bytes cannot hold the
    // ImagePlanes record that put() sends.
    uint8_t bytes[4] = {};
    Packet p{};
    packet_init(&p);
    p.payload = bytes;
    p.payload_size = 4;
    EXPECT_EQ(yuv4mpeg_muxer_put_frame(ok.c, &p), ResultCode::Io);
}

// ---------------------------------------------------------------- against GStreamer and mjpegtools

class Yuv4mpegToolTest : public ::testing::Test {
protected:
    // Each test gets its own directory, so fixed names such as in.y4m do not collide. Registration
    // is needed both for opening files by name and for muxer_guess.
    void SetUp() override {
        format_registry_register_all();
        dir_ = test_support::make_temp_dir("y4m_tools");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test_support::remove_tree(dir_); }
    // Runs a shell command inside the test directory and returns the status from std::system, 0 on
    // success. The parentheses make the outer redirection cover a whole pipeline, while a
    // redirection inside the command, such as > bars.y4m, still takes effect.
    int run(const std::string &command) {
        return std::system(("cd '" + dir_ + "' && (" + command + ") >/dev/null 2>&1").c_str());
    }
    Bytes file(const std::string &name) { return test_support::read_file(dir_ + "/" + name); }
    std::string path(const std::string &name) { return dir_ + "/" + name; }
    // Every picture of the file, concatenated; the stream's count in *count.
    Bytes read_pictures(const std::string &name, Container **keep = nullptr, int *count = nullptr) {
        // With keep set, the open container passes to the caller, who reads its stream fields and
        // must close it; otherwise it is closed here. If the open fails, neither keep nor count is
        // written, so callers start them at null and 0.
        Bytes out;
        Container *in = nullptr;
        EXPECT_EQ(container_open_input_file(&in, path(name).c_str(), nullptr, 0, nullptr), 0);
        if (!in) return out;
        EXPECT_EQ(in->demuxer, &yuv4mpeg_demuxer);
        int n = 0;
        for (;;) {
            Packet p{};
            int r = container_read_raw_packet(in, &p);
            if (r < 0) {
                EXPECT_EQ(r, ResultCode::Io);
                break;
            }
            out.insert(out.end(), p.payload, p.payload + p.payload_size);
            packet_release(&p);
            n++;
        }
        if (count) *count = n;
        if (keep)
            *keep = in;
        else
            container_close_input(in);
        return out;
    }
    std::string dir_;
};

TEST_F(Yuv4mpegToolTest, ReadsWhatGStreamerWrites) {
    if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    struct Case {
        const char *format;
        int32_t layout;
    };
    // The GStreamer format names beside the layouts the reader must find from the header that
    // y4menc writes.
    const Case cases[] = {
        {"I420", Layout::Planar420},
        {"Y42B", Layout::Planar422},
        {"Y444", Layout::Planar444},
        {"Y41B", Layout::Planar411},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // The same pictures, once bare and once in YUV4MPEG2.
        const std::string source = std::string("videotestsrc num-buffers=3 pattern=smpte ! video/x-raw,format=") +
                                   c.format + ",width=64,height=48,framerate=30000/1001,pixel-aspect-ratio=16/15";
        // GStreamer rounds the lines of these planar formats up to four bytes. At width 64 the
        // chroma lines are 64, 32 or 16 bytes, so the bare file has no padding and can be compared
        // directly with the packed pictures.
        ASSERT_EQ(run("gst-launch-1.0 -q " + source + " ! filesink location=bare.yuv"), 0);
        ASSERT_EQ(run("gst-launch-1.0 -q " + source + " ! y4menc ! filesink location=in.y4m"), 0);
        Container *in = nullptr;
        int count = 0;
        EXPECT_EQ(read_pictures("in.y4m", &in, &count), file("bare.yuv"));
        EXPECT_EQ(count, 3);
        ASSERT_NE(in, nullptr);
        const CodecSession *cs = in->streams[0]->codec_session;
        EXPECT_EQ(cs->pixel_layout, c.layout);
        EXPECT_EQ(cs->width, 64);
        EXPECT_EQ(cs->height, 48);
        EXPECT_EQ(cs->pixel_aspect.num, 16);
        EXPECT_EQ(cs->pixel_aspect.den, 15);
        EXPECT_EQ(in->streams[0]->time_unit.num, 1001);
        EXPECT_EQ(in->streams[0]->time_unit.den, 30000);
        container_close_input(in);
    }
}

TEST_F(Yuv4mpegToolTest, ReadsWhatMjpegtoolsWrites) {
    if (!test_support::have_program("y4mcolorbars")) GTEST_SKIP() << "mjpegtools are not installed";
    struct Case {
        const char *options;
        int32_t layout;
        int width, height;
        Ratio unit, aspect;
        int interlaced, top_first;
    };
    // The second row passes neither -F nor -A, so its 1001/30000 and 10:11 are the values the tool
    // chooses by itself. The -I letters p, t and b map to the pairs 0 0, 1 1 and 1 0.
    const Case cases[] = {
        {"-W 64 -H 48 -S 420jpeg -F 25:1 -A 1:1 -I p", Layout::Planar420, 64, 48, {1, 25}, {1, 1}, 0, 0},
        {"-W 96 -H 64 -S 420mpeg2 -I t", Layout::Planar420, 96, 64, {1001, 30000}, {10, 11}, 1, 1},
        {"-W 32 -H 32 -S 444 -F 50:1 -A 59:54 -I b", Layout::Planar444, 32, 32, {1, 50}, {59, 54}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(run(std::string("y4mcolorbars -n 4 ") + c.options + " > bars.y4m"), 0);
        Container *in = nullptr;
        int count = 0;
        Bytes pictures = read_pictures("bars.y4m", &in, &count);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(count, 4);
        const CodecSession *cs = in->streams[0]->codec_session;
        // Only the amount of data is checked, as there is no bare copy of the colour bars to
        // compare with: four 64x48 pictures in 4:2:0 take 4 * 4608 = 18432 bytes.
        EXPECT_EQ(int64_t(pictures.size()), 4 * int64_t{image_get_size(c.layout, c.width, c.height)});
        EXPECT_EQ(cs->pixel_layout, c.layout);
        EXPECT_EQ(cs->width, c.width);
        EXPECT_EQ(cs->height, c.height);
        EXPECT_EQ(in->streams[0]->time_unit.num, c.unit.num);
        EXPECT_EQ(in->streams[0]->time_unit.den, c.unit.den);
        EXPECT_EQ(cs->pixel_aspect.num, c.aspect.num);
        EXPECT_EQ(cs->pixel_aspect.den, c.aspect.den);
        auto *state = static_cast<Yuv4mpegDemuxerState *>(in->format_state);
        EXPECT_EQ(state->interlaced, c.interlaced);
        EXPECT_EQ(state->top_field_first, c.top_first);
        container_close_input(in);
    }
}

// Writes pictures of the layout to name through the file protocol.
void write_y4m(const std::string &name, int32_t layout, int width, int height, int count, Bytes *packed) {
    // Takes the full output path that Y4mOutput and put() bypass: guess the muxer from the file
    // name, set the parameters, open the file, then header, pictures, trailer and close, in that
    // order. The packed form of each picture is appended to *packed for the caller to compare.
    Container *c = container_alloc();
    c->muxer = muxer_guess(nullptr, name.c_str(), nullptr);
    ASSERT_EQ(c->muxer, &yuv4mpeg_muxer);
    ContainerStream *st = container_add_stream(c, 0);
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::RawVideo;
    cs->pixel_layout = layout;
    cs->width = width;
    cs->height = height;
    cs->time_base = {1, 25};
    cs->pixel_aspect = {1, 1};
    ASSERT_EQ(container_set_output_parameters(c, nullptr), 0);
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    const int size = image_get_size(layout, width, height);
    for (int i = 0; i < count; i++) {
        Bytes picture = numbered(size, i);
        packed->insert(packed->end(), picture.begin(), picture.end());
        // The packet holds only the address of strided.planes, and strided ends with this round of
        // the loop, so the picture has to be written out before container_write_interleaved
        // returns.
        StridedPicture strided(layout, width, height, picture);
        Packet p{};
        packet_init(&p);
        p.payload = reinterpret_cast<uint8_t *>(&strided.planes);
        p.payload_size = sizeof(ImagePlanes);
        ASSERT_EQ(container_write_interleaved(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    EXPECT_EQ(container_close_output(c), 0);
}

TEST_F(Yuv4mpegToolTest, MjpegtoolsReadWhatWeWrite) {
    if (!test_support::have_program("yuvfps") || !test_support::have_program("mpeg2enc") ||
        !test_support::have_program("y4mtopnm"))
        GTEST_SKIP() << "mjpegtools are not installed";
    for (int32_t layout : {Layout::Planar420, Layout::Planar422, Layout::Planar444}) {
        SCOPED_TRACE(pixel_layout_get_name(layout));
        Bytes packed;
        write_y4m(path("ours.y4m"), layout, 64, 48, 5, &packed);
        // yuvfps parses the header and every picture and writes them again;
        // at the same rate the pictures pass unchanged.
        ASSERT_EQ(run("yuvfps -r 25:1 < ours.y4m > again.y4m"), 0);
        int count = 0;
        // No container is asked for here, so read_pictures closes the file itself before the next
        // layout overwrites it.
        EXPECT_EQ(read_pictures("again.y4m", nullptr, &count), packed);
        EXPECT_EQ(count, 5);
    }
    Bytes packed;
    write_y4m(path("ours.y4m"), Layout::Planar420, 64, 48, 5, &packed);
    // For the encoder only the exit status and a non-empty result are checked; its output is lossy
    // and is not compared with the pictures.
    EXPECT_EQ(run("mpeg2enc -f 0 -o out.m1v < ours.y4m"), 0);
    EXPECT_GT(file("out.m1v").size(), 0u);

    // A grey stream converts to a PGM image of its Y plane, stretched from
    // video range (16..235) to 0..255.
    Bytes grey;
    write_y4m(path("grey.y4m"), Layout::Gray8, 64, 48, 1, &grey);
    ASSERT_EQ(run("y4mtopnm < grey.y4m > grey.pgm"), 0);
    const Bytes pgm = file("grey.pgm");
    const std::string head = "P5\n64 48 255\n";
    // The PGM file is the 13-byte head plus one byte per pixel: 13 + 64 * 48 = 3085.
    ASSERT_EQ(pgm.size(), head.size() + grey.size());
    EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + head.size()), head);
    for (size_t i = 0; i < grey.size(); i++) {
        // The 219 steps from 16 to 235 are spread over 255, and values outside are clamped: 7
        // gives 0, 126 gives 110 * 255 / 219 = 128.08, and 235 gives 255. The tolerance of 1
        // allows the tool to round or cut the fraction.
        double full = std::min(255.0, std::max(0.0, (grey[i] - 16) * 255.0 / 219.0));
        ASSERT_NEAR(pgm[head.size() + i], full, 1.0) << "pixel " << i;
    }
}

}  // namespace
