// The MPEG-1/2 video decoder end to end: streams mjpegtools' mpeg2enc makes
// in the run (MPEG-1, MPEG-2 with B-pictures, interlaced, long groups, a
// size that is no multiple of 16), as elementary streams, mplex program
// streams and tstools transport streams, compared picture by picture with
// libmpeg2's plain C decoder (mpeg2dec -c); seeks, pipes, AVI output and
// damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "mpeg12_check_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

std::string make_y4m(int w, int h, int frames, bool interlaced) { return e2e::mpeg12_scene_y4m(w, h, frames, interlaced); }
using e2e::read_pgm_pictures;

struct Stream {
    const char *name;
    int width, height, frames;
    bool interlaced;
    const char *mpeg2enc_options;
};

const Stream STREAMS[] = {
    {"mpeg1", 352, 288, 40, false, "-f 0 -b 1800"},
    {"mpeg2_progressive_b", 352, 288, 40, false, "-f 3 -b 4000 -R 2"},
    {"mpeg2_interlaced", 352, 288, 40, true, "-f 3 -b 5000 -R 2 -I 1"},
    {"mpeg2_long_gop", 352, 288, 60, false, "-f 3 -b 2500 -R 2 -g 18 -G 18"},
    {"mpeg2_headers_every_gop", 352, 288, 45, false, "-f 3 -b 3000 -R 2 -g 15 -G 15 -s"},
    {"mpeg2_odd_size", 200, 120, 30, false, "-f 3 -b 1500 -R 1 -g 15 -G 15"},
};

bool have_tools() {
    return e2e::have_program("mpeg2enc") && e2e::have_program("mpeg2dec") && e2e::have_program("mplex") &&
           e2e::have_program("ps2ts");
}

// The stream as mpeg2enc writes it; empty when it fails.
std::string encode(const Stream &s) {
    const std::string y4m = work_path(std::string(s.name) + ".y4m"), es = work_path(std::string(s.name) + ".m2v");
    e2e::write_file(y4m, make_y4m(s.width, s.height, s.frames, s.interlaced));
    if (run_bash("mpeg2enc -v 0 " + std::string(s.mpeg2enc_options) + " -o " + es + " < " + y4m).status != 0) return "";
    std::remove(y4m.c_str());
    return es;
}

struct Comparison {
    size_t ours = 0, reference = 0;
    double mean = 0, min = 99;
};

Comparison compare(const std::vector<std::string> &reference, const e2e::Y4m &ours) {
    Comparison c;
    c.ours = ours.frames.size();
    c.reference = reference.size();
    const size_t n = std::min(c.ours, c.reference);
    for (size_t i = 0; i < n; i++) {
        const double p = e2e::psnr(reference[i], ours.frames[i]);
        c.mean += p / double(n);
        c.min = std::min(c.min, p);
    }
    return c;
}

std::vector<std::string> reference_pictures(const std::string &es, const Stream &s) {
    const std::string pgm = es + ".pgm";
    if (run_bash("mpeg2dec -c -o pgmpipe " + es + " > " + pgm + " 2>/dev/null").status != 0) return {};
    return read_pgm_pictures(e2e::read_file(pgm), s.width, s.height);
}

e2e::Y4m decode(const std::string &in, const std::vector<std::string> &extra = {}) {
    const std::string out = in + ".y4m";
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-i", in, out});
    const e2e::RunResult r = run_converter(args);
    EXPECT_EQ(r.status, 0) << r.messages;
    return e2e::parse_y4m(e2e::read_file(out));
}

// Decodes `in` to raw video with 1, 2, 4 and 16 threads and expects the
// same bytes from each; `size`, when not 0, is the bytes every decode must
// give, else each must give some.
void expect_same_bytes_in_any_thread_count(const std::string &in, size_t size) {
    std::string one;
    for (const char *threads : {"1", "2", "4", "16"}) {
        SCOPED_TRACE(threads);
        const std::string out = in + "." + threads + ".yuv";
        const e2e::RunResult r = run_converter({"-y", "-threads", threads, "-i", in, "-f", "rawvideo", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string pictures = e2e::read_file(out);
        if (size)
            ASSERT_EQ(pictures.size(), size);
        else
            ASSERT_FALSE(pictures.empty());
        if (one.empty())
            one = pictures;
        else
            EXPECT_TRUE(pictures == one);
    }
}

// After a seek to picture position `first` (25 pictures a second), the
// output is libmpeg2's pictures from the one shown then (or the next) to
// the end, each once and in order: a picture repeated or lost fails.
void expect_pictures_from(const std::vector<std::string> &reference, const e2e::Y4m &ours, double first) {
    ASSERT_FALSE(ours.frames.empty());
    ASSERT_FALSE(reference.empty());
    size_t start = 0;
    double best = 0;
    for (size_t j = 0; j < reference.size(); j++) {
        const double p = e2e::psnr(reference[j], ours.frames[0]);
        if (p > best) best = p, start = j;
    }
    EXPECT_GE(double(start), std::floor(first)) << "first picture " << start;
    EXPECT_LE(double(start), std::ceil(first)) << "first picture " << start;
    EXPECT_EQ(ours.frames.size(), reference.size() - start) << "pictures from " << start;
    for (size_t i = 0; i < ours.frames.size() && start + i < reference.size(); i++)
        EXPECT_GE(e2e::psnr(reference[start + i], ours.frames[i]), 48.0) << "picture " << i << " after " << start;
}

// Every stream in every container (and with slices in four jobs) decodes to
// as many pictures as libmpeg2 gives, each within 48 dB of its picture: the
// inverse transforms differ in their rounding, nothing else may.
TEST(Mpeg12Decode, MatchesLibmpeg2InEveryContainer) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools, mpeg2dec or tstools are not installed";
    std::printf("%-22s %-4s %8s %8s %9s %8s\n", "stream", "kind", "pictures", "libmpeg2", "mean dB", "min dB");
    for (const Stream &s : STREAMS) {
        SCOPED_TRACE(s.name);
        const std::string es = encode(s);
        ASSERT_FALSE(es.empty());
        const std::vector<std::string> reference = reference_pictures(es, s);
        ASSERT_EQ(reference.size(), size_t(s.frames));
        const std::string ps = work_path(std::string(s.name) + ".mpg"), ts = work_path(std::string(s.name) + ".ts");
        const std::string mux = s.mpeg2enc_options[3] == '0' ? "0" : "3";
        ASSERT_EQ(run_bash("mplex -v 0 -f " + mux + " -o " + ps + " " + es).status, 0);
        ASSERT_EQ(run_bash("ps2ts -q " + ps + " " + ts).status, 0);
        const std::string vob = work_path(std::string(s.name) + ".vob");
        ASSERT_EQ(run_bash("cp " + ps + " " + vob).status, 0);
        struct Input {
            const char *kind;
            std::string path;
            std::vector<std::string> options;
        };
        const Input inputs[] = {
            {"es", es, {}}, {"ps", ps, {}}, {"ts", ts, {}}, {"vob", vob, {}}, {"es4t", es, {"-threads", "4"}}};
        for (const auto &[kind, path, options] : inputs) {
            SCOPED_TRACE(kind);
            const e2e::Y4m ours = decode(path, options);
            ASSERT_TRUE(ours.error.empty()) << ours.error;
            EXPECT_EQ(ours.width, s.width);
            EXPECT_EQ(ours.height, s.height);
            const Comparison c = compare(reference, ours);
            std::printf("%-22s %-4s %8zu %8zu %9.2f %8.2f\n", s.name, kind, c.ours, c.reference, c.mean, c.min);
            EXPECT_EQ(c.ours, c.reference);
            EXPECT_GE(c.min, 48.0);
        }
    }
}

// The sample aspect (from the aspect code: the sample shape in MPEG-1, the
// display shape in MPEG-2) and the frame rate reach the output's header.
TEST(Mpeg12Decode, AspectAndRateReachTheOutput) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools are not installed";
    struct Case {
        const char *options;
        const char *aspect, *rate;
    };
    const Case cases[] = {
        {"-f 0 -b 1500 -a 1", "A1:1", "F25:1"},   {"-f 3 -b 2000 -a 1", "A1:1", "F25:1"},
        {"-f 3 -b 2000 -a 2", "A12:11", "F25:1"}, {"-f 3 -b 2000 -a 3", "A16:11", "F25:1"},
        {"-f 3 -b 2000 -a 2 -F 4", "A12:11", "F30000:1001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const Stream s = {"aspect", 352, 288, 6, false, c.options};
        const std::string es = encode(s), ps = work_path("aspect.mpg");
        ASSERT_FALSE(es.empty());
        // The program stream's times carry the rate (a raw stream is read at 25 pictures a second).
        ASSERT_EQ(run_bash("mplex -v 0 -f " + std::string(c.options[3] == '0' ? "0" : "3") + " -o " + ps + " " + es).status,
                  0);
        const e2e::Y4m ours = decode(ps);
        EXPECT_NE(ours.header.find(std::string(" ") + c.aspect + " "), std::string::npos) << ours.header;
        EXPECT_NE(ours.header.find(std::string(" ") + c.rate + " "), std::string::npos) << ours.header;
    }
}

// A DVD program stream (mplex's DVD format, navigation packs and MPEG audio
// beside the video) read as .vob gives the same pictures.
TEST(Mpeg12Decode, DvdStreamWithAudio) {
    if (!have_tools() || !e2e::have_program("sox") || !e2e::have_program("mp2enc"))
        GTEST_SKIP() << "mjpegtools, mpeg2dec or sox are not installed";
    const Stream s = {"dvd", 352, 288, 30, false, "-f 8"};
    const std::string es = encode(s), wav = work_path("dvd.wav"), mp2 = work_path("dvd.mp2"),
                      vob = work_path("dvd.vob");
    ASSERT_FALSE(es.empty());
    ASSERT_EQ(run_bash("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 1.2 sine 440 && mp2enc -o " + mp2 + " < " +
                       wav + " && mplex -v 0 -f 8 -o " + vob + " " + es + " " + mp2)
                  .status,
              0);
    const Comparison c = compare(reference_pictures(es, s), decode(vob));
    EXPECT_EQ(c.ours, size_t(s.frames));
    EXPECT_GE(c.min, 48.0);
}

// Raw video in AVI carries the same pictures.
TEST(Mpeg12Decode, ProgramStreamToRawVideoInAvi) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools, mpeg2dec or tstools are not installed";
    const Stream &s = STREAMS[1];
    const std::string es = encode(s), ps = work_path("raw.mpg"), avi = work_path("raw.avi");
    ASSERT_FALSE(es.empty());
    ASSERT_EQ(run_bash("mplex -v 0 -f 3 -o " + ps + " " + es).status, 0);
    const e2e::RunResult r = run_converter({"-y", "-i", ps, "-vcodec", "rawvideo", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    const Comparison c = compare(reference_pictures(es, s), decode(avi));
    EXPECT_EQ(c.ours, size_t(s.frames));
    EXPECT_GE(c.min, 48.0);
}

// A stream read from a pipe decodes like the file.
TEST(Mpeg12Decode, ElementaryStreamThroughAPipe) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools or mpeg2dec are not installed";
    const Stream &s = STREAMS[0];
    const std::string es = encode(s), out = work_path("pipe.y4m");
    ASSERT_FALSE(es.empty());
    e2e::RunOptions piped;
    piped.stdin_path = es;
    const e2e::RunResult r = run_converter({"-y", "-i", "-", out}, piped);
    ASSERT_EQ(r.status, 0) << r.messages;
    const Comparison c = compare(reference_pictures(es, s), e2e::parse_y4m(e2e::read_file(out)));
    EXPECT_EQ(c.ours, size_t(s.frames));
    EXPECT_GE(c.min, 48.0);
}

// After a seek the output restarts at an I-picture or sequence header:
// libmpeg2's pictures from the asked time on, each once, none grey or
// broken, and no clean picture is reported as damaged; from a file and
// from a pipe.
TEST(Mpeg12Decode, SeekRestartsCleanly) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools or mpeg2dec are not installed";
    // With a sequence header in every group, and with only the first (the
    // decoder then restarts at an I-picture with the container's size):
    // MPEG-2, whose pictures carry their coding extension, and MPEG-1,
    // whose pictures carry nothing of the sequence.
    for (const Stream &s : {STREAMS[4], STREAMS[3], STREAMS[0]}) {
        const std::string es = encode(s), ps = work_path("seek.mpg"), ts = work_path("seek.ts");
        ASSERT_FALSE(es.empty());
        ASSERT_EQ(run_bash("mplex -v 0 -f 3 -o " + ps + " " + es).status, 0);
        ASSERT_EQ(run_bash("ps2ts -q " + ps + " " + ts).status, 0);
        const std::vector<std::string> reference = reference_pictures(es, s);
        for (const std::string &input : {es, ps, ts, "pipe:" + es, "pipe:" + ps}) {
            for (const char *at : {"0.5", "1.1"}) {
                SCOPED_TRACE(std::string(s.name) + " " + input + " -ss " + at);
                const std::string out = work_path("seek_out.y4m");
                const std::string command =
                    input.rfind("pipe:", 0) == 0
                        ? "cat " + input.substr(5) + " | " MEDIACONV_BINARY " -y -ss " + at + " -i - " + out
                        : MEDIACONV_BINARY " -y -ss " + std::string(at) + " -i " + input + " " + out;
                const e2e::RunResult r = run_bash(command + " 2>&1");
                ASSERT_EQ(r.status, 0) << r.output;
                EXPECT_EQ(r.output.find("macroblock"), std::string::npos) << r.output;
                const e2e::Y4m ours = e2e::parse_y4m(e2e::read_file(out));
                expect_pictures_from(reference, ours, std::atof(at) * 25);
            }
        }
    }
}

// An MPEG-1 stream whose only sequence header carries its own matrices
// (mpeg2enc's KVCD ones) decodes after a seek as libmpeg2 decodes it from
// the start: the readers keep that header for the decoder, which would
// otherwise fall back to the default matrices.
TEST(Mpeg12Decode, SeekKeepsTheStreamsMatrices) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools or mpeg2dec are not installed";
    const Stream s = {"mpeg1_kvcd", 352, 288, 40, false, "-f 0 -b 1800 -K kvcd"};
    const std::string es = encode(s), ps = work_path("kvcd.mpg"), ts = work_path("kvcd.ts");
    ASSERT_FALSE(es.empty());
    const std::string bytes = e2e::read_file(es);
    const std::string sequence_header("\x00\x00\x01\xB3", 4);
    const size_t first = bytes.find(sequence_header);
    ASSERT_NE(first, std::string::npos);
    ASSERT_EQ(bytes.find(sequence_header, first + 1), std::string::npos) << "more than one sequence header";
    ASSERT_EQ(run_bash("mplex -v 0 -f 3 -o " + ps + " " + es).status, 0);
    ASSERT_EQ(run_bash("ps2ts -q " + ps + " " + ts).status, 0);
    const std::vector<std::string> reference = reference_pictures(es, s);
    for (const std::string &input : {es, ps, ts, "pipe:" + es, "pipe:" + ps, "pipe:" + ts}) {
        for (const char *at : {"0.5", "1.1"}) {
            SCOPED_TRACE(input + " -ss " + at);
            const std::string out = work_path("kvcd_out.y4m");
            const std::string command =
                input.rfind("pipe:", 0) == 0
                    ? "cat " + input.substr(5) + " | " MEDIACONV_BINARY " -y -ss " + at + " -i - " + out
                    : MEDIACONV_BINARY " -y -ss " + std::string(at) + " -i " + input + " " + out;
            const e2e::RunResult r = run_bash(command + " 2>&1");
            ASSERT_EQ(r.status, 0) << r.output;
            expect_pictures_from(reference, e2e::parse_y4m(e2e::read_file(out)), std::atof(at) * 25);
        }
    }
}

// Damaged streams decode to the end without a crash: bytes overwritten
// all over, the stream cut short, and slices cut out.
TEST(Mpeg12Decode, DamagedStreamsAreConcealed) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools are not installed";
    const Stream &s = STREAMS[1];
    const std::string es = encode(s);
    ASSERT_FALSE(es.empty());
    const std::string clean = e2e::read_file(es);
    std::mt19937 rng(3);
    for (int variant = 0; variant < 4; variant++) {
        std::string bytes = clean;
        if (variant == 0) {
            for (int i = 0; i < 60; i++) bytes[200 + rng() % (bytes.size() - 200)] = char(rng());
        } else if (variant == 1) {
            bytes.resize(bytes.size() * 2 / 3);
        } else if (variant == 2) {
            for (size_t at = 1000; at + 700 < bytes.size(); at += 5000) bytes.erase(at, 600);
        } else {
            for (size_t i = 300; i < bytes.size(); i += 97) bytes[i] = 0;
        }
        const std::string damaged = work_path("damaged" + std::to_string(variant) + ".m2v");
        e2e::write_file(damaged, bytes);
        SCOPED_TRACE(variant);
        const e2e::Y4m ours = decode(damaged);
        EXPECT_GT(ours.frames.size(), size_t(s.frames) / 3);
    }
}

// Slices shared out to any number of threads decode to the same bytes as in
// one thread, the bands starting while the picture's slices are still being
// walked.
TEST(Mpeg12Decode, AnyThreadCountGivesTheSameBytes) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools are not installed";
    const Stream streams[] = {{"threads_frames", 352, 576, 12, false, "-f 3 -b 6000 -R 2 -g 6 -G 6"},
                              {"threads_interlaced", 352, 576, 12, true, "-f 3 -b 6000 -R 2 -g 6 -G 6 -I 1"}};
    for (const Stream &s : streams) {
        SCOPED_TRACE(s.name);
        const std::string es = encode(s);
        ASSERT_FALSE(es.empty());
        expect_same_bytes_in_any_thread_count(es, size_t(s.width * s.height * 3 / 2) * s.frames);
    }
}

// Damaged streams decode to the same bytes in any number of threads as in
// one: slice start codes given other rows (earlier ones, later ones, rows
// past the picture) and runs of bytes cut out, so that slice rows go back,
// repeat and jump, and bands would otherwise take slices out of order; in
// B pictures concealment reads the forward vectors a backward-only
// macroblock keeps from the slice before.
TEST(Mpeg12Decode, DamagedStreamsGiveTheSameBytesInAnyThreadCount) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools are not installed";
    const Stream streams[] = {{"threads_damaged", 352, 288, 12, false, "-f 3 -b 4000 -R 2 -g 6 -G 6"},
                              {"threads_damaged_fields", 352, 288, 12, true, "-f 3 -b 4000 -R 2 -g 6 -G 6 -I 1"}};
    for (const Stream &s : streams) {
        SCOPED_TRACE(s.name);
        const std::string es = encode(s);
        ASSERT_FALSE(es.empty());
        const std::string clean = e2e::read_file(es);
        std::vector<size_t> slices;  // the row byte of each slice start code
        for (size_t i = 0; i + 3 < clean.size(); i++)
            if (clean[i] == 0 && clean[i + 1] == 0 && clean[i + 2] == 1 && uint8_t(clean[i + 3]) >= 0x01 &&
                uint8_t(clean[i + 3]) <= 0xAF)
                slices.push_back(i + 3);
        ASSERT_GT(slices.size(), 100u);
        std::mt19937 rng(7);
        for (int variant = 0; variant < 3; variant++) {
            std::string bytes = clean;
            if (variant < 2) {
                const int rows = s.height / 16;
                for (int k = 0; k < 30; k++) {
                    // The first two pictures are left whole for the probe.
                    const size_t at = slices[36 + rng() % (slices.size() - 36)];
                    const int row = variant == 0 ? int(rng() % rows) : rows + int(rng() % 4) - 2;
                    bytes[at] = char(0x01 + row);
                }
            } else {
                for (int k = 0; k < 30; k++) {
                    const size_t at = slices[36] + rng() % (bytes.size() - slices[36] - 400);
                    bytes.erase(at, 20 + rng() % 300);
                }
            }
            const std::string damaged = work_path(std::string(s.name) + std::to_string(variant) + ".m2v");
            e2e::write_file(damaged, bytes);
            SCOPED_TRACE(variant);
            expect_same_bytes_in_any_thread_count(damaged, 0);
        }
    }
}

// A stream whose size changes part-way (two sequences joined) decodes the
// pictures of the size the conversion was set up for (the first sequence is
// long enough for probing to see it), every one of them, the reference held
// back for B pictures included, and leaves the others out with a message
// instead of reading them at the wrong size.
TEST(Mpeg12Decode, SizeChangeMidStreamLeavesTheOtherSizeOut) {
    if (!have_tools()) GTEST_SKIP() << "mjpegtools or mpeg2dec are not installed";
    const std::string a = work_path("size_a.y4m"), b = work_path("size_b.y4m"), es = work_path("size_change.m2v");
    e2e::write_file(a, make_y4m(176, 144, 60, false));
    e2e::write_file(b, make_y4m(64, 48, 10, false));
    ASSERT_EQ(run_bash("mpeg2enc -v 0 -f 3 -b 900 -o " + es + ".1 < " + a + " && mpeg2enc -v 0 -f 3 -b 900 -o " + es +
                       ".2 < " + b + " && cat " + es + ".1 " + es + ".2 > " + es)
                  .status,
              0);
    const std::string out = work_path("size_change.y4m");
    const e2e::RunResult r = run_converter({"-i", es, "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_NE(r.messages.find("size changed"), std::string::npos) << r.messages;
    const e2e::Y4m y4m = e2e::parse_y4m(e2e::read_file(out));
    EXPECT_TRUE(y4m.error.empty()) << y4m.error;
    EXPECT_EQ(y4m.width, 176);
    const std::string alone = work_path("size_a_alone.y4m");
    ASSERT_EQ(run_converter({"-i", es + ".1", "-y", alone}).status, 0);
    const e2e::Y4m first = e2e::parse_y4m(e2e::read_file(alone));
    ASSERT_EQ(first.frames.size(), 60u);
    ASSERT_EQ(y4m.frames.size(), 60u);
    EXPECT_TRUE(y4m.frames == first.frames);
}

}  // namespace
