// Raw and PCM streams read frame by frame and copied through the interleaved
// writer come out byte for byte as they went in, from a file or a pipe.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/raw_formats.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ac3_stream(int frames) {
    // 48 kHz, 64 kbit/s, stereo syncframes of 256 bytes (A/52 bsid 8, acmod 2).
    Bytes out;
    for (int i = 0; i < frames; i++) {
        // Sync word, a checksum of 0, rate code 0 with size code 8, bsid 8 in the top five bits of
        // its byte and acmod 2 in the top three. A frame holds 1536 samples, 32 ms at 48 kHz,
        // which at 64 kbit/s makes 256 bytes.
        Bytes f = {0x0B, 0x77, 0, 0, 8, 8 << 3, 2 << 5};
        f.resize(256);
        // The filler depends on the frame number, so a lost or swapped frame changes the output.
        for (size_t j = 7; j < f.size(); j++) f[j] = static_cast<uint8_t>(i * 31 + j);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// A linear congruential generator: the same seed gives the same bytes on each run. The top byte is
// used because the low bits of such a generator repeat after short periods.
Bytes noise(size_t size, unsigned seed) {
    Bytes b(size);
    uint32_t x = seed;
    for (auto &v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

class RawCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        format_registry_register_all();
        dir_ = test_support::make_temp_dir("raw_copy");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test_support::remove_tree(dir_); }

    std::string write_file(const std::string &name, const Bytes &bytes) {
        std::string path = dir_ + "/" + name;
        test_support::write_file(path, bytes);
        return path;
    }
    static Bytes read_file(const std::string &path) { return test_support::read_file(path); }

    // What one copy produced. demuxer stays null when the input could not be opened, and it is
    // read after copy() has closed the input, so it has to point at something that outlives the
    // container.
    struct Copy {
        const Demuxer *demuxer = nullptr;
        int packets = 0;
        int64_t last_dts = TIMESTAMP_NONE;
        int64_t total_duration = 0;
        Bytes output;
    };

    // Opens the input (probing unless forced), copies every frame of stream 0
    // into the muxer through the interleaved writer and returns the output.
    Copy copy(const std::string &input, const Demuxer *forced, const ContainerParameters &parameters,
              const char *muxer_name) {
        Copy result;
        Container *in = nullptr;
        int r = container_open_input_file(&in, input.c_str(), forced, 0, &parameters);
        EXPECT_EQ(r, 0);
        // ASSERT cannot be used in a function that returns a value, so a failed open is recorded
        // by the EXPECT above and ends the copy here.
        if (r < 0) return result;
        result.demuxer = in->demuxer;
        const ContainerStream *source = in->streams[0];

        Container *out = container_alloc();
        out->muxer = muxer_find_by_name(muxer_name);
        EXPECT_NE(out->muxer, nullptr);
        ContainerStream *target = container_add_stream(out, 0);
        CodecSession *from = source->codec_session, *to = target->codec_session;
        to->media_type = from->media_type;
        to->codec_id = from->codec_id;
        // What stream discovery or the user would have said of the stream.
        to->sample_rate = from->sample_rate > 0 ? from->sample_rate : 48000;
        to->channels = from->channels > 0 ? from->channels : 2;
        to->width = from->width > 0 ? from->width : 176;
        to->height = from->height > 0 ? from->height : 144;
        to->time_base = Ratio{1, 25};
        to->pixel_layout = from->pixel_layout;
        // Packets pass from reader to writer with their timestamps unscaled, so the target has to
        // count in the source's unit.
        container_stream_set_time_unit(target, source->timestamp_bits, source->time_unit.num, source->time_unit.den);
        // Each copy in a test writes to this same name. That works because the output is read back
        // into memory before the function returns.
        std::string output = dir_ + "/copy.out";
        ContainerParameters none{};
        EXPECT_EQ(container_set_output_parameters(out, &none), 0);
        EXPECT_EQ(bytestream_open_url(&out->byte_stream, output.c_str(), ProtocolOpenFlag::WriteOnly), 0);
        EXPECT_EQ(container_write_header(out), 0);
        for (;;) {
            Packet p{};
            int got = container_read_frame(in, &p);
            if (got < 0) break;
            result.packets++;
            // Packets without a timestamp are skipped here; those that have one must strictly
            // increase.
            if (p.dts != TIMESTAMP_NONE) {
                if (result.last_dts != TIMESTAMP_NONE) {
                    EXPECT_GT(p.dts, result.last_dts);
                }
                result.last_dts = p.dts;
            }
            result.total_duration += p.duration;
            EXPECT_EQ(container_write_interleaved(out, &p), 0);
            packet_release(&p);
        }
        EXPECT_EQ(container_write_trailer(out), 0);
        EXPECT_EQ(container_close_output(out), 0);
        container_close_input(in);
        // Read only after the output is closed, when nothing is left in its buffer.
        result.output = read_file(output);
        return result;
    }

    std::string dir_;
};

TEST_F(RawCopyTest, PcmAndElementaryStreamsCopyByteForByte) {
    ContainerParameters stereo{};
    stereo.sample_rate = 44100;
    stereo.channels = 2;
    ContainerParameters video{};
    // At 32 x 16 with 1.5 bytes a pixel, a picture takes 768 bytes. The file below holds exactly
    // ten, since the reader does not deliver a partial picture.
    video.width = 32;
    video.height = 16;
    video.pixel_layout = 0;
    video.time_unit = Ratio{1, 25};
    struct Case {
        const char *name;
        Bytes bytes;
        const char *forced;  // demuxer name, or null to probe
        const ContainerParameters *parameters;
        const char *muxer;
        const char *expected_demuxer;
    };
    // The PCM sizes deliberately do not divide into whole stereo blocks: 1,000,003 bytes leave 3
    // over from blocks of 4, and the 24-bit file leaves 5 over from blocks of 6. Those odd bytes
    // have to reach the output too.
    const Case cases[] = {
        {"music.sw", noise(1000003, 1), nullptr, &stereo, "s16le", "s16le"},
        {"music.s24", noise(60000 * 6 + 5, 2), "s24be", &stereo, "s24be", "s24be"},
        {"voice.ul", noise(123457, 3), nullptr, &stereo, "mulaw", "mulaw"},
        {"audio.bin", ac3_stream(40), nullptr, &stereo, "ac3", "ac3"},
        {"clip.h263",
         [] {
             // Picture start codes now and then, for the parser to cut at.
             Bytes b = noise(50000, 4);
             // Starting at 0 also puts a picture start code at the front of the data, which is
             // where the H.263 probe looks for it.
             for (size_t at = 0; at + 3 < b.size(); at += 7000) b[at] = 0, b[at + 1] = 0, b[at + 2] = 0x80;
             return b;
         }(),
         nullptr, &stereo, "h263", "h263"},
        {"pictures.yuv", noise(32 * 16 * 3 / 2 * 10, 5), nullptr, &video, "rawvideo", "rawvideo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = write_file(c.name, c.bytes);
        const Demuxer *forced = c.forced ? demuxer_find_by_name(c.forced) : nullptr;
        Copy result = copy(input, forced, *c.parameters, c.muxer);
        ASSERT_NE(result.demuxer, nullptr);
        EXPECT_STREQ(result.demuxer->name, c.expected_demuxer);
        EXPECT_GT(result.packets, 1);
        EXPECT_EQ(result.output.size(), c.bytes.size());
        EXPECT_TRUE(result.output == c.bytes);
    }
}

// The sample count the reader's packet durations add up to is the file's.
TEST_F(RawCopyTest, PcmDurationsCoverEverySample) {
    ContainerParameters mono{};
    mono.sample_rate = 8000;
    mono.channels = 1;
    // 24,077 samples of two bytes. The extra 77 keep the length off a round number, so a duration
    // not worked out from each packet's real size would miss the total.
    std::string input = write_file("speech.sw", noise(2 * 8000 * 3 + 2 * 77, 6));
    Copy result = copy(input, nullptr, mono, "s16le");
    EXPECT_EQ(result.total_duration, 8000 * 3 + 77);
}

// Over standard input the same format is found and the copy is the same.
TEST_F(RawCopyTest, PipeInputProbesAndCopiesLikeTheFile) {
    const Bytes ac3 = ac3_stream(60);
    ContainerParameters none{};
    std::string path = write_file("audio.bin", ac3);
    Copy from_file = copy(path, nullptr, none, "ac3");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child feeds the pipe in pieces of up to 300 bytes with short pauses, so reads come back
    // short and do not line up with the 256-byte frames.
    pid_t writer = fork();
    if (writer == 0) {
        close(fds[0]);
        for (size_t done = 0; done < ac3.size();) {
            ssize_t w = write(fds[1], ac3.data() + done, std::min<size_t>(300, ac3.size() - done));
            if (w <= 0) _exit(1);
            done += static_cast<size_t>(w);
            usleep(100);
        }
        // _exit leaves without running the exit handlers or flushing the output buffers that the
        // child inherited from the test process.
        _exit(0);
    }
    // The parent has to give up its copy of the write end. While it stayed open, the reader would
    // never see the end of the input and the copy would hang.
    close(fds[1]);
    // "pipe:" reads from standard input, so the pipe takes that descriptor's place for the copy
    // and the original is put back afterwards.
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    Copy from_pipe = copy("pipe:", nullptr, none, "ac3");
    // This also closes the last read end of the pipe. It has to come before waitpid: if the copy
    // stopped early, the child's next write then fails, where otherwise it could block on a full
    // pipe and never exit.
    dup2(saved, STDIN_FILENO);
    close(saved);
    int status = -1;
    waitpid(writer, &status, 0);
    EXPECT_EQ(status, 0);

    ASSERT_NE(from_pipe.demuxer, nullptr);
    EXPECT_EQ(from_pipe.demuxer, from_file.demuxer);
    EXPECT_EQ(from_pipe.packets, from_file.packets);
    EXPECT_TRUE(from_file.output == ac3);
    EXPECT_TRUE(from_pipe.output == ac3);
}

// Seeking through the container lands on whole sample blocks of PCM.
TEST_F(RawCopyTest, ContainerSeekOfPcmLandsOnBlocks) {
    ContainerParameters stereo{};
    stereo.sample_rate = 48000;
    stereo.channels = 2;
    const Bytes data = noise(48000 * 6 * 2, 7);  // two seconds of 24-bit stereo
    std::string path = write_file("deep.raw", data);
    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, path.c_str(), demuxer_find_by_name("s24le"), 0, &stereo), 0);
    struct Case {
        int64_t us;
        int flags;
        int64_t position;
    };
    // A second is 48000 blocks of 6 bytes, or 288,000 bytes, so 250,000 microseconds is block
    // 12000. The last case goes back to the start after later positions have been read.
    const Case cases[] = {
        {1000000, SeekFlag::Backward, 288000},
        {250000, 0, 12000 * 6},
        {1500000, 0, 72000 * 6},
        {0, 0, 0},
    };
    for (const Case &c : cases) {
        // With -1 in place of a stream number, the time is given in microseconds.
        ASSERT_EQ(container_seek(in, -1, c.us, c.flags), 0);
        Packet p{};
        ASSERT_EQ(container_read_frame(in, &p), 0);
        EXPECT_EQ(p.byte_position, c.position) << c.us;
        ASSERT_GT(p.payload_size, 0);
        EXPECT_EQ(memcmp(p.payload, data.data() + c.position, static_cast<size_t>(p.payload_size)), 0);
        // The time unit is one sample, so the timestamp equals the block number.
        EXPECT_EQ(p.dts, c.position / 6);
        packet_release(&p);
    }
    container_close_input(in);
}

}  // namespace
