// Motion JPEG end to end: AVI and MOV files that GStreamer's jpegenc writes
// through avimux / qtmux, converted by `mediaconv -i x.avi out.y4m`, match
// frame by frame what `djpeg -dct int` makes of the pictures GStreamer's
// demuxers hand out, in every subsampling jpegenc makes and at odd sizes;
// the same through a pipe; and damaged files end without a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct Clip {
    const char *name;
    const char *muxer;  // avimux or qtmux
    const char *extension;
    int width, height, frames;
    const char *format;  // GStreamer raw format fed to jpegenc
    int quality;
};

const Clip CLIPS[] = {
    {"avi_420", "avimux", "avi", 96, 64, 6, "I420", 85},
    {"avi_422_odd", "avimux", "avi", 75, 45, 5, "Y42B", 60},
    {"avi_444_q100", "avimux", "avi", 48, 32, 4, "Y444", 100},
    {"avi_q10", "avimux", "avi", 64, 48, 4, "I420", 10},
    {"mov_420_odd", "qtmux", "mov", 57, 33, 5, "I420", 75},
    {"mov_422", "qtmux", "mov", 64, 48, 4, "Y42B", 90},
    {"avi_grey", "avimux", "avi", 40, 24, 3, "GRAY8", 80},
};

bool have_gstreamer() { return e2e::have_program("gst-launch-1.0"); }

std::string make_clip(const Clip &c) {
    const std::string out = work_path(std::string(c.name) + "." + c.extension);
    const std::string pipeline = "gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=" + std::to_string(c.frames) +
                                 " ! video/x-raw,format=" + c.format + ",width=" + std::to_string(c.width) +
                                 ",height=" + std::to_string(c.height) + ",framerate=25/1 ! jpegenc quality=" +
                                 std::to_string(c.quality) + " ! " + c.muxer + " ! filesink location=" + out;
    if (run_bash(pipeline).status != 0) return "";
    return out;
}

// The reference: each picture, as GStreamer's demuxer hands it out, decoded
// by djpeg -dct int -nosmooth to RGB (or grey) samples.
std::vector<std::string> reference(const std::string &file, const Clip &c) {
    const char *demuxer = std::string(c.muxer) == "avimux" ? "avidemux" : "qtdemux";
    const std::string dir = file + ".frames";
    const auto r = run_bash("mkdir -p " + dir + " && gst-launch-1.0 -q filesrc location=" + file + " ! " + demuxer +
                            " ! multifilesink location=" + dir + "/%03d.jpg && for f in " + dir +
                            "/*.jpg; do djpeg -dct int -nosmooth -outfile $f.pnm $f || exit 1; done");
    std::vector<std::string> out;
    if (r.status != 0) return out;
    for (int i = 0;; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "/%03d.jpg.pnm", i);
        const std::string pnm = e2e::read_file(dir + name);
        if (pnm.empty()) break;
        // Three header lines (type, size, maximum), then the samples.
        size_t p = 0;
        for (int lines = 0; lines < 3 && p != std::string::npos; lines++) p = pnm.find('\n', p) + 1;
        out.push_back(pnm.substr(p));
    }
    return out;
}

// Our picture as djpeg writes it: JFIF YCbCr to RGB in 16-bit fixed point,
// chroma replicated (djpeg -nosmooth); grey pictures as they are.
std::string to_rgb(const std::string &frame, const std::string &chroma, int w, int h) {
    if (chroma == "mono") return frame;
    const int sx = chroma == "444" ? 0 : 1, sy = chroma.rfind("420", 0) == 0 ? 1 : 0;
    const int cw = (w + sx) >> sx, ch = (h + sy) >> sy;
    const uint8_t *y = reinterpret_cast<const uint8_t *>(frame.data());
    const uint8_t *cb = y + (size_t)w * h, *cr = cb + (size_t)cw * ch;
    auto fix = [](double v) { return (int)(v * 65536 + 0.5); };
    auto clamp = [](int v) { return (char)std::min(255, std::max(0, v)); };
    std::string rgb((size_t)w * h * 3, '\0');
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const size_t ci = (size_t)(j >> sy) * cw + (i >> sx);
            const int Y = y[(size_t)j * w + i], b = cb[ci] - 128, r = cr[ci] - 128;
            char *p = &rgb[((size_t)j * w + i) * 3];
            p[0] = clamp(Y + ((fix(1.40200) * r + 32768) >> 16));
            p[1] = clamp(Y + ((-fix(0.34414) * b - fix(0.71414) * r + 32768) >> 16));
            p[2] = clamp(Y + ((fix(1.77200) * b + 32768) >> 16));
        }
    return rgb;
}

class MjpegClips : public ::testing::TestWithParam<Clip> {};

TEST_P(MjpegClips, DecodeFrameByFrameAsLibjpeg) {
    const Clip &c = GetParam();
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const std::string file = make_clip(c);
    ASSERT_FALSE(file.empty());
    const std::vector<std::string> want = reference(file, c);
    ASSERT_EQ((int)want.size(), c.frames);
    const e2e::Y4m got = e2e::decode_to_y4m({"-i", file}, c.name);
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    ASSERT_EQ(got.frames.size(), want.size());
    double worst = 99;
    for (size_t i = 0; i < got.frames.size(); i++) {
        const std::string rgb = to_rgb(got.frames[i], got.chroma, got.width, got.height);
        ASSERT_EQ(rgb.size(), want[i].size()) << "frame " << i << " chroma " << got.chroma;
        worst = std::min(worst, e2e::psnr(rgb, want[i]));
    }
    std::printf("[ PSNR ] %-14s %.2f dB\n", c.name, worst);
    EXPECT_GE(worst, 45);
}

INSTANTIATE_TEST_SUITE_P(Gstreamer, MjpegClips, ::testing::ValuesIn(CLIPS),
                         [](const ::testing::TestParamInfo<Clip> &i) { return std::string(i.param.name); });

// Raw Motion JPEG: pictures written one after another (cjpeg files, 4:2:2 at
// an odd size) are cut at their ends and each decodes as djpeg decodes it;
// the layout the first frame header gives reaches the output unchanged.
TEST(MjpegRaw, ConcatenatedPicturesDecodeOneByOne) {
    for (const char *tool : {"cjpeg", "djpeg"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = work_path("raw_mjpeg");
    ASSERT_EQ(run_bash("mkdir -p " + dir).status, 0);
    const int w = 45, h = 27;
    for (int k = 0; k < 2; k++) {
        std::string ppm = "P6\n45 27\n255\n";
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) ppm += (char)((x * (7 + k) + y * (3 + c) + ((x ^ y) & 8) * 9) & 255);
        e2e::write_file(dir + "/" + (k ? "ball" : "smpte") + ".ppm", ppm);
    }
    const auto made = run_bash("cd " + dir +
                               " && for p in smpte ball; do cjpeg -quality 80 -sample 2x1 -outfile $p.jpg $p.ppm && "
                               "djpeg -dct int -nosmooth -outfile $p.ref $p.jpg || exit 1; done && "
                               "cat smpte.jpg ball.jpg > both.mjpeg");
    ASSERT_EQ(made.status, 0) << made.messages;
    const e2e::Y4m got = e2e::decode_to_y4m({"-f", "mjpeg", "-i", dir + "/both.mjpeg"}, "raw_mjpeg");
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.chroma, "422");
    ASSERT_EQ(got.frames.size(), 2u);
    int i = 0;
    for (const char *picture : {"smpte", "ball"}) {
        std::string ref = e2e::read_file(dir + "/" + picture + ".ref");
        size_t p = 0;
        for (int lines = 0; lines < 3; lines++) p = ref.find('\n', p) + 1;
        ref = ref.substr(p);
        const std::string rgb = to_rgb(got.frames[i++], got.chroma, got.width, got.height);
        ASSERT_EQ(rgb.size(), ref.size());
        EXPECT_GE(e2e::psnr(rgb, ref), 45) << picture;
    }
}

// Read from standard input the clip converts to the same pictures.
TEST(MjpegPipe, AviFromStandardInput) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const Clip &c = CLIPS[0];
    const std::string file = make_clip(c);
    ASSERT_FALSE(file.empty());
    const e2e::Y4m direct = e2e::decode_to_y4m({"-i", file}, "pipe_direct");
    const std::string out = work_path("pipe.y4m");
    const auto r = run_bash("cat " + file + " | " + std::string(MEDIACONV_BINARY) + " -y -f avi -i - " + out);
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::Y4m piped = e2e::parse_y4m(e2e::read_file(out));
    ASSERT_TRUE(direct.error.empty() && piped.error.empty());
    EXPECT_EQ(e2e::joined_frames(piped), e2e::joined_frames(direct));
}

// Broken transfers of an MJPEG AVI end without a crash or a hang.
TEST(MjpegDamage, DamagedAviEndsCleanly) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const std::string file = make_clip(CLIPS[1]);  // 4:2:2
    ASSERT_FALSE(file.empty());
    for (const auto &damaged : e2e::damaged_copies(e2e::read_file(file))) {
        SCOPED_TRACE(damaged.name);
        const std::string in = work_path("damaged_" + damaged.name + ".avi");
        e2e::write_file(in, damaged.bytes);
        const auto r = run_converter({"-y", "-i", in, work_path("damaged_" + damaged.name + ".y4m")});
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.messages;
    }
}

}  // namespace
