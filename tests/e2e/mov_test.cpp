// Stream copy of MP4 and QuickTime files made by GStreamer into AVI: every
// sample GStreamer's qtdemux finds in the input arrives as one chunk of the
// output (H.264 turned into start codes), and every audio byte arrives in order.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

uint32_t le32(const std::string &f, size_t at) {
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 | uint32_t(uint8_t(f[at + 2])) << 16 |
           uint32_t(uint8_t(f[at + 3])) << 24;
}

// Stream chunks of every movi list, per stream number, in file order.
void walk(const std::string &f, size_t at, size_t end, bool in_movi, std::map<int, std::vector<std::string>> &out) {
    while (at + 8 <= end) {
        const std::string tag = f.substr(at, 4);
        const uint32_t size = le32(f, at + 4);
        if (tag == "RIFF" || tag == "LIST") {
            const std::string type = f.substr(at + 8, 4);
            walk(f, at + 12, std::min<size_t>(end, at + 8 + size), in_movi || type == "movi" || type == "AVIX", out);
        } else if (in_movi && std::isdigit(uint8_t(tag[0])) && std::isdigit(uint8_t(tag[1])) && tag.substr(2) != "ix") {
            out[(tag[0] - '0') * 10 + (tag[1] - '0')].push_back(f.substr(at + 8, size));
        }
        at += 8 + size + (size & 1);
    }
}

// H.264 units: from 4-byte lengths (MP4, Matroska) or from start codes (AVI),
// parameter sets left out (the copy into AVI puts them in front of key frames).
std::vector<std::string> units_from_lengths(const std::string &s) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos + 4 <= s.size();) {
        const size_t n = size_t(uint8_t(s[pos])) << 24 | size_t(uint8_t(s[pos + 1])) << 16 |
                         size_t(uint8_t(s[pos + 2])) << 8 | uint8_t(s[pos + 3]);
        pos += 4;
        if (n > s.size() - pos) break;
        const int type = n ? uint8_t(s[pos]) & 0x1F : -1;
        if (type != 7 && type != 8) out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}
std::vector<std::string> units_from_start_codes(const std::string &s) {
    std::vector<std::string> out;
    const std::string code("\0\0\1", 3);
    for (size_t at = s.find(code); at != std::string::npos;) {
        const size_t begin = at + 3, next = s.find(code, begin);
        size_t end = next == std::string::npos ? s.size() : next;
        while (end > begin && s[end - 1] == 0) end--;
        const int type = end > begin ? uint8_t(s[begin]) & 0x1F : -1;
        if (type != 7 && type != 8) out.push_back(s.substr(begin, end - begin));
        at = next;
    }
    return out;
}

// Sizes of the buffers qtdemux gives out on a pad, and all their bytes.
std::vector<long> qtdemux_sizes(const std::string &path, const std::string &pad) {
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location=" + path + " ! qtdemux name=d d." + pad +
                                      " ! fakesink silent=false 2>&1 | grep 'last-message = chain'");
    std::vector<long> sizes;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(") (");
        if (at != std::string::npos) sizes.push_back(std::atol(line.c_str() + at + 3));
    }
    return sizes;
}
std::string qtdemux_bytes(const std::string &path, const std::string &pad) {
    const std::string out = path + "." + pad + ".bin";
    EXPECT_EQ(run_bash("gst-launch-1.0 -q filesrc location=" + path + " ! qtdemux name=d d." + pad +
                       " ! filesink location=" + out)
                  .status,
              0);
    return e2e::read_file(out);
}

struct Case {
    const char *name;
    const char *file;
    std::string pipeline;   // ends in "location=" for the file
    std::string audio_tag;  // wave format tag the AVI header gets, as mediainfo shows it; empty: no audio
    bool h264;
};

const std::string h264 =
    "videotestsrc num-buffers=40 ! video/x-raw,width=176,height=144,framerate=25/1 ! x264enc bframes=2 "
    "key-int-max=12 ! ";
const std::string mp3 = "audiotestsrc num-buffers=60 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! ";

std::vector<Case> cases() {
    return {
        {"H.264 and MP3 in MP4", "copy_a.mp4", h264 + "mp4mux name=m ! filesink location=FILE " + mp3 + "m.", "55",
         true},
        {"MJPEG and PCM in QuickTime", "copy_b.mov",
         "videotestsrc num-buffers=12 ! video/x-raw,width=176,height=144,framerate=12/1 ! jpegenc ! qtmux name=m ! "
         "filesink location=FILE audiotestsrc num-buffers=10 samplesperbuffer=4410 ! "
         "audio/x-raw,format=S16LE,rate=44100,channels=2 ! m.",
         "1", false},
        {"H.264 in 3GPP", "copy_c.3gp", h264 + "3gppmux ! filesink location=FILE", "", true},
    };
}

class MovCopy : public testing::TestWithParam<Case> {};

TEST_P(MovCopy, EveryPayloadReachesTheAviUnchanged) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    const Case &c = GetParam();
    const std::string in = work_path(c.file);
    std::string pipeline = c.pipeline;
    pipeline.replace(pipeline.find("FILE"), 4, in);
    ASSERT_EQ(run_bash("gst-launch-1.0 -q " + pipeline).status, 0) << c.name;
    const std::string out = in + ".avi";
    // The QuickTime sample-entry code of the sound does not fit an AVI wave
    // header: the AVI writer picks its own tag for the codec.
    std::vector<std::string> args = {"-y", "-i", in, "-vcodec", "copy"};
    if (!c.audio_tag.empty()) args.insert(args.end(), {"-acodec", "copy"});
    args.push_back(out);
    const e2e::RunResult r = run_converter(args);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.messages;

    std::map<int, std::vector<std::string>> chunks;
    const std::string avi = e2e::read_file(out);
    walk(avi, 0, avi.size(), false, chunks);

    const std::vector<long> sizes = qtdemux_sizes(in, "video_0");
    ASSERT_FALSE(sizes.empty());
    ASSERT_EQ(chunks[0].size(), sizes.size()) << c.name;
    const std::string samples = qtdemux_bytes(in, "video_0");
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string sample = samples.substr(at, size_t(sizes[i]));
        at += size_t(sizes[i]);
        // H.264 arrives in start-code form with its parameter sets in front
        // of key frames; other video byte for byte.
        if (c.h264)
            EXPECT_TRUE(units_from_start_codes(chunks[0][i]) == units_from_lengths(sample)) << c.name << " frame " << i;
        else
            EXPECT_TRUE(chunks[0][i] == sample) << c.name << " frame " << i;
    }
    EXPECT_EQ(at, samples.size()) << c.name;

    if (!c.audio_tag.empty()) {
        std::string audio;
        for (const std::string &chunk : chunks[1]) audio += chunk;
        const std::string expected = qtdemux_bytes(in, "audio_0");
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(audio.size(), expected.size()) << c.name;
        EXPECT_TRUE(audio == expected) << c.name;
        const e2e::RunResult info = e2e::run({"mediainfo", "--Inform=Audio;%CodecID%", out});
        EXPECT_EQ(info.output.substr(0, info.output.find_first_of("\r\n")), c.audio_tag) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MovCopy, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case> &info) {
    std::string name = info.param.file;
    for (char &ch : name)
        if (!std::isalnum(uint8_t(ch))) ch = '_';
    return name;
});

// Movie box first (faststart): a pipe has all it needs, so every sample of
// every track comes out as from the file, though a pipe has no size to check
// the sample positions against and cannot go back for a sample of another
// track lying behind one read already.
struct PipeCase {
    const char *file;
    std::string pipeline;  // FILE stands for the path
};

class MovFromPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(MovFromPipe, FaststartFileGivesEverySampleAsFromTheFile) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer not installed";
    const PipeCase &c = GetParam();
    const std::string in = work_path(c.file);
    std::string pipeline = c.pipeline;
    pipeline.replace(pipeline.find("FILE"), 4, in);
    ASSERT_EQ(run_bash("gst-launch-1.0 -q " + pipeline).status, 0) << c.file;
    const std::string from_file = in + ".file.avi", from_pipe = in + ".pipe.avi";
    const e2e::RunResult r = run_converter({"-y", "-i", in, "-vcodec", "copy", "-acodec", "copy", from_file});
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::RunResult p =
        run_bash("cat '" + in + "' | '" MEDIACONV_BINARY "' -y -i - -vcodec copy -acodec copy '" + from_pipe + "'");
    ASSERT_EQ(p.status, 0) << p.messages;
    EXPECT_EQ(p.messages.find("past the end"), std::string::npos) << p.messages;

    std::map<int, std::vector<std::string>> expected, got;
    const std::string a = e2e::read_file(from_file), b = e2e::read_file(from_pipe);
    walk(a, 0, a.size(), false, expected);
    walk(b, 0, b.size(), false, got);
    ASSERT_EQ(expected.size(), 2u);
    for (const auto &[stream, chunks] : expected) {
        ASSERT_FALSE(chunks.empty());
        EXPECT_TRUE(got[stream] == chunks)
            << c.file << " stream " << stream << ": " << got[stream].size() << " of " << chunks.size() << " chunks";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MovFromPipe,
    testing::Values(PipeCase{"pipe_a.mp4",
                             h264 + "mp4mux faststart=true name=m ! filesink location=FILE " + mp3 + "m."},
                    PipeCase{"pipe_b.mov",
                             "videotestsrc num-buffers=12 ! video/x-raw,width=176,height=144,framerate=12/1 ! jpegenc "
                             "! qtmux faststart=true name=m ! filesink location=FILE audiotestsrc num-buffers=10 "
                             "samplesperbuffer=4410 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! m."}),
    [](const testing::TestParamInfo<PipeCase> &info) {
        std::string name = info.param.file;
        for (char &ch : name)
            if (!std::isalnum(uint8_t(ch))) ch = '_';
        return name;
    });

}  // namespace
