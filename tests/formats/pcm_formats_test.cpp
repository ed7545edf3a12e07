/*
 * Checks block-wise seeking and reading of PCM, first on generated bytes in memory and then
 * against files made by sox. The memory tests open a container through MemoryPcm, overwrite
 * session fields or the time unit to set up a case, and call the seek or read function directly.
 * The sox test has the tool write a file and its trimmed tail, reads the whole file through the
 * container, seeks to the trim point and compares the rest with the tail. It is skipped where sox
 * is not installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/raw_formats.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Searches the table itself and not the registry, so the memory tests work without registering
// formats. An unknown name gives null.
const Demuxer *pcm_demuxer(const char *name) {
    for (const Demuxer &d : pcm_demuxers)
        if (strcmp(d.name, name) == 0) return &d;
    return nullptr;
}

// A PCM input over memory, as the opening code makes it.
struct MemoryPcm {
    // Handed to the byte stream by address, so it has to stay in place until the destructor has
    // closed the container.
    Bytes data;
    Container *container = nullptr;
    MemoryPcm(const char *format, int sample_rate, int channels, size_t size) : data(size) {
        // i * 7 alone repeats every 256 bytes. The second term shifts the pattern every 1024 bytes
        // (byte 0 is 0, byte 1024 is 1), so data taken from the wrong kilobyte does not compare
        // equal.
        for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
        ContainerParameters p{};
        p.sample_rate = sample_rate;
        p.channels = channels;
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(size), 0), 0);
        EXPECT_EQ(container_open_input_stream(&container, &s, "memory", pcm_demuxer(format), &p), 0);
    }
    ~MemoryPcm() { container_close_input(container); }
    ContainerStream *stream() { return container->streams[0]; }
};

// Positions follow from time times byte rate, rounded to a block. With 16-bit stereo at 44100 Hz,
// 176,400 bytes a second, timestamp 3 in units of 1/88200 s is byte 6, between the 4-byte blocks
// at 4 and 8. Backward gives 4 and forward 8, and current_dts is the block's own time, 2 or 4, not
// the time asked for.
TEST(PcmSeekTest, LandsOnSampleBlocksRoundedByDirection) {
    struct Case {
        const char *what;
        const char *format;
        int rate, channels;
        Ratio unit;
        int block_align, bit_rate;  // session values, 0 = none
        int64_t first_packet;
        int64_t ts;
        int flags;
        int64_t position;  // expected byte position
        int64_t dts;       // expected current_dts
    };
    // In the bit rate case, 64000 bit/s means 8000 bytes a second, so one second lands on byte
    // 8000, although 16-bit mono at 8000 Hz would need 16,000.
    const Case cases[] = {
        {"1 s of 16-bit stereo", "s16le", 44100, 2, {1, 44100}, 0, 0, 0, 44100, 0, 176400, 44100},
        {"after a header", "s16le", 44100, 2, {1, 44100}, 0, 0, 44, 44100, 0, 176444, 44100},
        {"between blocks, backward", "s16le", 44100, 2, {1, 88200}, 0, 0, 0, 3, SeekFlag::Backward, 4, 2},
        {"between blocks, forward", "s16le", 44100, 2, {1, 88200}, 0, 0, 0, 3, 0, 8, 4},
        {"on a block either way", "s16le", 44100, 2, {1, 88200}, 0, 0, 0, 4, SeekFlag::Backward, 8, 4},
        {"24-bit stereo, 6-byte blocks", "s24le", 48000, 2, {1, 1000}, 0, 0, 0, 10, SeekFlag::Backward, 2880, 10},
        {"8-bit mono in 90 kHz", "u8", 8000, 1, {1, 90000}, 0, 0, 0, 90000, 0, 8000, 90000},
        {"mu-law", "mulaw", 8000, 1, {1, 8000}, 0, 0, 0, 1234, 0, 1234, 1234},
        {"session block align", "s16le", 8000, 1, {1, 8000}, 8, 0, 0, 5, 0, 40, 5},
        {"bit rate decides the byte rate", "s16le", 8000, 1, {1, 8000}, 0, 64000, 0, 8000, 0, 8000, 8000},
        {"negative timestamp lands at the start", "s16le", 8000, 1, {1, 8000}, 0, 0, 10, -50, 0, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The input has to reach beyond the farthest position in the table, 176,444.
        MemoryPcm in(c.format, c.rate, c.channels, 400000);
        ASSERT_NE(in.container, nullptr);
        ContainerStream *s = in.stream();
        // Set after the open, replacing what the demuxer chose, so that the seek works from the
        // case's values alone.
        container_stream_set_time_unit(s, 64, c.unit.num, c.unit.den);
        s->codec_session->block_align = c.block_align;
        s->codec_session->bit_rate = c.bit_rate;
        in.container->first_packet_position = c.first_packet;
        // Whatever stream is named, stream 0 is the one sought.
        ASSERT_EQ(pcm_seek_by_blocks(in.container, 5, c.ts, c.flags), 0);
        EXPECT_EQ(bytestream_tell(&in.container->byte_stream), c.position);
        EXPECT_EQ(s->current_dts, c.dts);
    }
}

// The input is opened with good parameters and spoiled afterwards, since the open itself refuses a
// sample rate or channel count of 0. A failed seek returns -1 and leaves the read position at 0.
TEST(PcmSeekTest, UnknownBlockOrRateFails) {
    struct Case {
        const char *what;
        int32_t codec;
        int rate, channels;
        Ratio unit;
    };
    const Case cases[] = {
        {"no sample bits", CodecIdentifier::Mp3, 44100, 2, {1, 44100}},
        {"no channels", CodecIdentifier::Pcm16Le, 44100, 0, {1, 44100}},
        {"no sample rate", CodecIdentifier::Pcm16Le, 0, 2, {1, 44100}},
        {"no time unit", CodecIdentifier::Pcm16Le, 44100, 2, {0, 0}},
    };
    for (const Case &c : cases) {
        MemoryPcm in("s16le", 44100, 2, 1000);
        ASSERT_NE(in.container, nullptr);
        CodecSession *session = in.stream()->codec_session;
        session->codec_id = c.codec;
        session->sample_rate = c.rate;
        session->channels = c.channels;
        in.stream()->time_unit = c.unit;
        EXPECT_EQ(pcm_seek_by_blocks(in.container, 0, 100, 0), -1) << c.what;
        EXPECT_EQ(bytestream_tell(&in.container->byte_stream), 0) << c.what;
    }
    // A container without streams has no stream 0 to take the block size from.
    Container *empty = container_alloc();
    EXPECT_EQ(pcm_seek_by_blocks(empty, 0, 0, 0), -1);
    container_free(empty);
}

// The expected size is the smallest multiple of the block that reaches 32768 bytes. 24-bit stereo
// has blocks of 6, and 5462 of them make 32772; a block align of 1000 gives 33000. A block of
// 40000 is already larger, so the packet is one block.
TEST(PcmReadTest, PacketsHoldWholeSampleBlocks) {
    struct Case {
        const char *format;
        int channels;
        int block_align;
        int expected;
    };
    const Case cases[] = {
        {"s16le", 2, 0, 32768},     {"s24le", 2, 0, 32772},     // blocks of 6
        {"u8", 3, 0, 32769},        {"s32le", 2048, 0, 32768},  // blocks of 8192
        {"s32le", 10000, 0, 40000},                             // one block is more than the least size
        {"s16le", 1, 1000, 33000},                              // the session's block align
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        MemoryPcm in(c.format, 8000, c.channels, 200000);
        ASSERT_NE(in.container, nullptr);
        in.stream()->codec_session->block_align = c.block_align;
        Bytes got;
        for (;;) {
            Packet p{};
            int r = pcm_read_packet(in.container, &p);
            if (r < 0) {
                EXPECT_EQ(r, ResultCode::Io);
                break;
            }
            EXPECT_EQ(p.stream_number, 0);
            EXPECT_EQ(p.byte_position, static_cast<int64_t>(got.size()));
            // Checked only while a full packet's worth remains. The last one may be short: 200,000
            // bytes of 16-bit stereo leave 3392 after six packets of 32768.
            if (got.size() + c.expected <= in.data.size()) {
                EXPECT_EQ(r, c.expected);
            }
            got.insert(got.end(), p.payload, p.payload + r);
            packet_release(&p);
        }
        // The packets joined together are the whole input, so nothing is lost or repeated where
        // they meet.
        EXPECT_EQ(got, in.data);
    }
}

// ---------------------------------------------------------------- reference files made by sox

class SoxPcmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
        format_registry_register_all();
        dir_ = test_support::make_temp_dir("pcm_sox");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test_support::remove_tree(dir_); }
    // Runs sox inside the test's directory, so the arguments can use bare file names. Error output
    // is discarded; on failure the message shows the command instead.
    std::string sox(const std::string &arguments) {
        std::string command = "cd '" + dir_ + "' && sox " + arguments + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return dir_;
    }
    Bytes file(const std::string &name) { return test_support::read_file(dir_ + "/" + name); }
    // Every byte from the current position to the end, packet by packet.
    static Bytes read_rest(Container *c) {
        Bytes out;
        for (;;) {
            Packet p{};
            if (container_read_raw_packet(c, &p) < 0) break;
            out.insert(out.end(), p.payload, p.payload + p.payload_size);
            packet_release(&p);
        }
        return out;
    }
    std::string dir_;
};

// The sample files and their trimmed tails come from sox: the reader gives the
// same bytes, and a seek to the trim point lands where sox's tail begins.
TEST_F(SoxPcmTest, ReadsAndSeeksLikeTheReferenceTool) {
    struct Case {
        const char *file;
        const char *make;       // sox arguments that write file
        const char *trim;       // sox arguments that write tail.raw from file
        const Demuxer *forced;  // null: recognised by the extension
        int rate, channels;
        // The trim time in samples, which has to agree with the seconds in trim: 0.25 s at 44100
        // Hz is 11025.
        int64_t trim_samples;
    };
    const Case cases[] = {
        {"voice.ul", "-n -r 8000 -c 1 -t ul voice.ul synth 1.5 sine 440",
         "-r 8000 -c 1 -t ul voice.ul -t ul tail.raw trim 1", nullptr, 8000, 1, 8000},
        {"music.sw", "-n -r 44100 -c 2 -e signed -b 16 -L -t raw music.sw synth 0.5 sine 440 sine 660",
         "-r 44100 -c 2 -e signed -b 16 -L -t raw music.sw -L -t raw tail.raw trim 0.25", nullptr, 44100, 2, 11025},
        {"deep.raw", "-n -r 48000 -c 2 -e signed -b 24 -B -t raw deep.raw synth 0.3 sine 1000",
         "-r 48000 -c 2 -e signed -b 24 -B -t raw deep.raw -B -t raw tail.raw trim 0.1", pcm_demuxer("s24be"), 48000, 2,
         4800},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        sox(c.make);
        sox(c.trim);
        const Bytes whole = file(c.file), tail = file("tail.raw");
        ASSERT_FALSE(whole.empty());
        // Makes sure sox really cut something off; otherwise the comparison after the seek would
        // prove nothing.
        ASSERT_LT(tail.size(), whole.size());
        ContainerParameters p{};
        p.sample_rate = c.rate;
        p.channels = c.channels;
        Container *in = nullptr;
        ASSERT_EQ(container_open_input_file(&in, (dir_ + "/" + c.file).c_str(), c.forced, 0, &p), 0);
        EXPECT_EQ(read_rest(in), whole);
        // The stream's time unit is one sample.
        ASSERT_EQ(in->demuxer->seek(in, 0, c.trim_samples, SeekFlag::Backward), 0);
        EXPECT_EQ(in->streams[0]->current_dts, c.trim_samples);
        // The first read_rest ran to the end of the input, so this also shows that reading resumes
        // after a seek from there.
        EXPECT_EQ(read_rest(in), tail);
        container_close_input(in);
    }
}

}  // namespace
