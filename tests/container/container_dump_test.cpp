/*
 * Checks the text that the hex, packet and container dumps produce, comparing it character by
 * character in most cases. While a test runs, the fixture routes log output through capture into
 * g_lines, so a test calls a dump function and then looks at the stored lines, their level and
 * their context. Dumps to a FILE go to a temporary file that read_back turns into a string. The
 * container tests build a small container by hand, with made-up demuxers or muxers, and so need no
 * media file.
 */
#include "container/container_dump.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "util/common.h"
#include "util/log.h"

namespace {

struct LogLine {
    const void *context;
    int level;
    std::string text;
};
// Shared by capture and the tests. SetUp empties it, so entries never carry over from one test to
// the next.
std::vector<LogLine> g_lines;

// Adds one entry per log call, so the number of entries tells how many calls a dump made. The text
// is copied out of the local buffer, and vsnprintf cuts a message at 2047 characters.
void capture(const void *context, int level, const char *format, va_list args) {
    char buffer[2048];
    vsnprintf(buffer, sizeof buffer, format, args);
    g_lines.push_back({context, level, buffer});
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // The level is read before it is changed, so that TearDown can put back what the rest of
        // the program had.
        saved_level_ = log_get_level();
        log_set_level(LogLevel::Info);
        log_set_callback(capture);
    }
    void TearDown() override {
        log_set_callback(nullptr);
        log_set_level(saved_level_);
    }
    std::string all_text() const {
        std::string text;
        for (const LogLine &line : g_lines) text += line.text;
        return text;
    }
    int saved_level_ = 0;
};

// Writing leaves the position at the end of the file, so without the rewind nothing would be read.
// Appending by count rather than as a C string keeps zero bytes.
std::string read_back(FILE *file) {
    std::string text;
    rewind(file);
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// Nothing but the line ends may be a control character.
void expect_no_controls(const std::string &text) {
    // As unsigned char, bytes from 128 up pass the check. With a signed char they would be
    // negative and fail c >= 32.
    for (unsigned char c : text)
        EXPECT_TRUE(c == '\n' || (c >= 32 && c != 127)) << "control byte " << static_cast<int>(c) << " in:\n" << text;
}

TEST_F(DumpTest, HexDumpToFile) {
    uint8_t data[20];
    // Gives 'A' (0x41) to 'T' (0x54). Bytes 3 to 7 are then replaced to probe the text column: the
    // space 0x20 is shown as itself, the other four as dots.
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0x41 + i);
    data[3] = 0x1b;
    data[4] = 0x0a;
    data[5] = 0x7f;
    data[6] = 0xc8;
    data[7] = 0x20;
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    hex_dump_print_file(file, data, 20);
    std::string text = read_back(file);
    fclose(file);
    // A row holds 16 bytes, so the second starts at offset 0x10. Its 12 empty cells are padded
    // with three spaces each to keep the text column aligned.
    EXPECT_EQ(text,
              "00000000  41 42 43 1b 0a 7f c8 20 49 4a 4b 4c 4d 4e 4f 50 ABC.... IJKLMNOP\n"
              "00000010  51 52 53 54                                     QRST\n");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(DumpTest, HexDumpToLogAndEmptySizes) {
    // One byte more than a full row, so the second row has 15 blank cells.
    const uint8_t data[17] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    int context_marker = 0;
    hex_dump_log(&context_marker, LogLevel::Info, data, 17);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n");
    EXPECT_EQ(g_lines[1].text, "00000010  67" + std::string(15 * 3, ' ') + " g\n");
    EXPECT_EQ(g_lines[0].context, &context_marker);
    EXPECT_EQ(g_lines[0].level, LogLevel::Info);

    // Emptied first, so that the check below speaks only for the zero and negative sizes.
    g_lines.clear();
    hex_dump_log(nullptr, LogLevel::Info, data, 0);
    hex_dump_log(nullptr, LogLevel::Info, data, -5);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(DumpTest, PacketDumpToFileAndLog) {
    // The bytes after the first four are zero padding. payload_size is 4, so they must not show up
    // in the hex dump.
    uint8_t payload[4 + PACKET_PADDING_SIZE] = {0xde, 0xad, 0x1b, 0x41};
    Packet packet;
    memset(&packet, 0, sizeof packet);
    packet.stream_number = 1;
    packet.flags = PacketFlag::Key;
    // Times are printed in seconds of a 90 kHz clock: 3000 / 90000 = 0.033, and the pts of 90000
    // gives 1.000.
    packet.duration = 3000;
    packet.dts = TIMESTAMP_NONE;
    packet.pts = 90000;
    packet.payload = payload;
    packet.payload_size = 4;
    const char *expected_head =
        "stream #1:\n"
        "  keyframe=1\n"
        "  duration=0.033\n"
        "  dts=N/A  pts=1.000\n"
        "  size=4\n";
    const char *expected_hex = "00000000  de ad 1b 41                                     ...A\n";

    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    packet_dump_print_file(file, &packet, 1);
    // Reading has to come before fclose, because a tmpfile is deleted when it is closed.
    EXPECT_EQ(read_back(file), std::string(expected_head) + expected_hex);
    fclose(file);

    int context_marker = 0;
    packet_dump_log(&context_marker, LogLevel::Info, &packet, 1);
    EXPECT_EQ(all_text(), std::string(expected_head) + expected_hex);
    // Stops the test here if nothing was logged, since front() and back() are undefined on an
    // empty vector.
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.front().context, &context_marker);
    // The payload goes to the log without context at the error level.
    EXPECT_EQ(g_lines.back().context, nullptr);
    EXPECT_EQ(g_lines.back().level, LogLevel::Error);

    g_lines.clear();
    packet.flags = 0;
    packet.pts = -45000;
    // With 0 as the last argument the payload is left out. The negative pts must keep its sign:
    // -45000 / 90000 = -0.500.
    packet_dump_log(nullptr, LogLevel::Info, &packet, 0);
    EXPECT_EQ(all_text(), "stream #1:\n  keyframe=0\n  duration=0.033\n  dts=N/A  pts=-0.500\n  size=4\n");
}

// Frees the container at the end of the scope, also when a failed ASSERT returns early.
struct ContainerHolder {
    Container *container = container_alloc();
    ~ContainerHolder() { container_free(container); }
};

TEST_F(DumpTest, InputDumpEscapesFileTexts) {
    static Demuxer demuxer;
    memset(&demuxer, 0, sizeof demuxer);
    demuxer.name = "testfmt";
    // Makes the dump print the stream ids, such as [0x1e0]. The next test leaves the flag out and
    // expects none.
    demuxer.flags = FormatFlag::ShowIds;
    ContainerHolder holder;
    Container *c = holder.container;
    ASSERT_NE(c, nullptr);
    c->demuxer = &demuxer;
    // 3723.5 seconds, which is 3600 + 2 * 60 + 3.5 and so prints as 01:02:03.5.
    c->duration_us = INT64_C(3723500000);
    c->start_us = INT64_C(1500000);
    c->total_bit_rate = 128000;

    ContainerStream *audio = container_add_stream(c, 0x1e0);
    ContainerStream *video = container_add_stream(c, 0x1c0);
    ContainerStream *other = container_add_stream(c, 7);
    ASSERT_TRUE(audio && video && other);
    memcpy(audio->language, "e\x1bn", 4);
    CodecSession *a = audio->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Pcm16Le;
    // The expected rate follows from the format: 44100 * 2 channels * 16 bits = 1411200, printed
    // as 1411 kb/s.
    a->sample_rate = 44100;
    a->channels = 2;
    memcpy(video->language, "\n\r\t\x07", 4);  // four bytes, no terminator
    CodecSession *v = video->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = 0x7ffffff0;
    snprintf(v->codec_name, sizeof v->codec_name, "\x1b]0;pwned\x07");
    // The frame rate of this stream prints as fps(r). The third stream sets only a session time
    // base of 1/30, whose inverse prints as 30.00 fps(c).
    video->base_frame_rate = Ratio{25, 1};
    CodecSession *o = other->codec_session;
    o->media_type = MediaType::Video;
    o->codec_id = 0x7ffffff0;
    o->time_base = Ratio{1, 30};

    // Printed raw, the newline would begin what looks like a second header, so \x0a is expected in
    // its place.
    container_dump(c, 0, "movie\x1b[31m\nInput #9, fake.avi", 0);
    std::string text = all_text();
    expect_no_controls(text);
    for (const LogLine &line : g_lines) {
        EXPECT_EQ(line.level, LogLevel::Info);
        EXPECT_EQ(line.context, nullptr);
    }
    // One line for the header, one for the duration and one for each of the three streams.
    ASSERT_EQ(g_lines.size(), 5u) << text;
    EXPECT_EQ(g_lines[0].text, "Input #0, testfmt, from 'movie\\x1b[31m\\x0aInput #9, fake.avi':\n");
    EXPECT_EQ(g_lines[1].text, "  Duration: 01:02:03.5, start: 1.500000, bitrate: 128 kb/s\n");
    EXPECT_EQ(g_lines[2].text, "    Stream #0.0[0x1e0](e\\x1bn): Audio: pcm16le, 44100 Hz, stereo, 1411 kb/s\n");
    EXPECT_EQ(g_lines[3].text,
              "    Stream #0.1[0x1c0](\\x0a\\x0d\\x09\\x07): Video: \\x1b]0;pwned\\x07, 25.00 fps(r)\n");
    EXPECT_NE(g_lines[4].text.find("30.00 fps(c)"), std::string::npos) << g_lines[4].text;
}

TEST_F(DumpTest, InputDumpWithoutDurationAndAtDebugLevel) {
    static Demuxer demuxer;
    memset(&demuxer, 0, sizeof demuxer);
    demuxer.name = "plain";
    ContainerHolder holder;
    Container *c = holder.container;
    c->demuxer = &demuxer;
    c->duration_us = TIMESTAMP_NONE;
    c->start_us = TIMESTAMP_NONE;
    c->total_bit_rate = 0;
    ContainerStream *s = container_add_stream(c, 5);
    ASSERT_NE(s, nullptr);
    s->codec_session->media_type = MediaType::Data;
    s->codec_session->codec_id = CodecIdentifier::MpegTsData;
    // Printed at debug level in lowest terms, 1/90000.
    s->time_unit = Ratio{2, 180000};

    log_set_level(LogLevel::Debug);
    container_dump(c, 3, nullptr, 0);
    ASSERT_EQ(g_lines.size(), 3u) << all_text();
    EXPECT_EQ(g_lines[0].text, "Input #3, plain, from '':\n");
    // An unset start time drops out of the line altogether, while a missing duration or bit rate
    // is shown as N/A.
    EXPECT_EQ(g_lines[1].text, "  Duration: N/A, bitrate: N/A\n");
    EXPECT_EQ(g_lines[2].text, "    Stream #3.0, 1/90000: Data: mpeg2ts\n");
}

TEST_F(DumpTest, OutputDumpUsesTheMuxer) {
    static Muxer muxer;
    memset(&muxer, 0, sizeof muxer);
    muxer.name = "outfmt";
    ContainerHolder holder;
    Container *c = holder.container;
    c->muxer = &muxer;
    ContainerStream *s = container_add_stream(c, 0);
    ASSERT_NE(s, nullptr);
    s->codec_session->media_type = MediaType::Audio;
    s->codec_session->codec_id = CodecIdentifier::Pcm8Unsigned;
    s->codec_session->sample_rate = 8000;
    s->codec_session->channels = 1;
    // The last argument of 1 selects the muxer and the "Output ... to" wording. No duration line
    // is expected, and the rate is 8000 * 1 channel * 8 bits = 64 kb/s.
    container_dump(c, 1, "out.wav", 1);
    ASSERT_EQ(g_lines.size(), 2u) << all_text();
    EXPECT_EQ(g_lines[0].text, "Output #1, outfmt, to 'out.wav':\n");
    EXPECT_EQ(g_lines[1].text, "    Stream #1.0: Audio: pcm8unsigned, 8000 Hz, mono, 64 kb/s\n");
}

}  // namespace
