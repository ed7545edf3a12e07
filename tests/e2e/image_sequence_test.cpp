// Image sequences end to end: JPEGs from cjpeg read as a numbered sequence
// (into AVI, copied and re-encoded, at the rate -r gives before -i), a
// YUV4MPEG2 clip written as numbered JPEGs, single images both ways, and
// concatenated images through the image pipe; PNG sequences both ways once
// the PNG codec is registered. Pictures are checked against djpeg, GStreamer
// and pngtopam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// A width whose luma and chroma rows GStreamer keeps unpadded (y4menc
// writes its rows padded to four bytes), whole macroblock rows for the
// MPEG-4 encoder; odd sizes are the still-image codecs' tests' business.
constexpr int WIDTH = 40, HEIGHT = 32, FRAMES = 5;

std::string sh_quote(const std::string &s) { return "'" + s + "'"; }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
std::string binary() { return sh_quote(MEDIACONV_BINARY); }

// directions: "D." a decoder, "DE" both.
bool have_codec(const std::string &name, const std::string &directions) {
    const e2e::RunResult r = run_converter({"-formats"});
    const std::regex row("\\n " + directions + "V +" + name + "\\n");
    return std::regex_search(r.output + r.messages, row);
}

// Bytes of a binary PNM (P5/P6) file's samples, the header dropped.
std::string pnm_samples(const std::string &pnm) {
    size_t at = 0;
    for (int fields = 0; fields < 4 && at < pnm.size(); fields++) {
        while (at < pnm.size() && std::isspace(static_cast<unsigned char>(pnm[at]))) at++;
        if (at < pnm.size() && pnm[at] == '#') {
            while (at < pnm.size() && pnm[at] != '\n') at++;
            fields--;
            continue;
        }
        while (at < pnm.size() && !std::isspace(static_cast<unsigned char>(pnm[at]))) at++;
    }
    return at < pnm.size() ? pnm.substr(at + 1) : std::string();
}

// Sources: FRAMES pictures of WIDTH x HEIGHT, different each, as PPM (from
// ImageMagick), JPEG (cjpeg) and their luma samples as djpeg decodes them
// (luma: chroma upsampling is the converter's own choice).
class ImageSequenceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"/usr/bin/convert", "cjpeg", "djpeg", "gst-launch-1.0"})
            if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
        dir_ = work_path("imgseq_src");
        const e2e::RunResult made = run_bash(
            "set -e; mkdir -p " + sh_quote(dir_) + "; cd " + sh_quote(dir_) + "; for i in 1 2 3 4 5; do " +
            "/usr/bin/convert -size " + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) +
            " -seed $i plasma:fractal -depth 8 ppm:src$i.ppm; n=$(printf %03d $i); "
            "cjpeg -quality 90 src$i.ppm > img$n.jpg; djpeg -dct int -grayscale -pnm img$n.jpg > dec$i.pgm; done");
        ASSERT_EQ(made.status, 0) << made.messages;
        for (int i = 1; i <= FRAMES; i++) {
            jpegs_.push_back(read_file(dir_ + "/img00" + std::to_string(i) + ".jpg"));
            decoded_.push_back(pnm_samples(read_file(dir_ + "/dec" + std::to_string(i) + ".pgm")));
            ASSERT_EQ(decoded_.back().size(), size_t{WIDTH} * HEIGHT);
        }
    }
    std::string all_decoded() const {
        std::string all;
        for (const std::string &d : decoded_) all += d;
        return all;
    }
    std::string dir_;
    std::vector<std::string> jpegs_, decoded_;
};

// GStreamer's luma pictures of an AVI of JPEG pictures.
std::string gstreamer_luma_of_mjpeg_avi(const std::string &avi) {
    const std::string out = avi + ".gray";
    const e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location=" + sh_quote(avi) +
                                      " ! avidemux ! jpegdec ! videoconvert ! video/x-raw,format=GRAY8 ! "
                                      "filesink location=" +
                                      sh_quote(out));
    EXPECT_EQ(r.status, 0) << r.messages;
    return read_file(out);
}

TEST_F(ImageSequenceEndToEnd, NumberedJpegsIntoAvi) {
    // Copied: the AVI holds the files themselves, one per frame.
    const std::string copied = work_path("imgseq_copy.avi");
    e2e::RunResult r = run_converter({"-y", "-i", dir_ + "/img%03d.jpg", "-r", "25", "-vcodec", "copy", copied});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string parts = work_path("imgseq_part");
    r = run_bash("gst-launch-1.0 -q filesrc location=" + sh_quote(copied) +
                 " ! avidemux ! multifilesink location=" + sh_quote(parts + "%d"));
    ASSERT_EQ(r.status, 0) << r.messages;
    for (int i = 0; i < FRAMES; i++) EXPECT_TRUE(read_file(parts + std::to_string(i)) == jpegs_[i]) << "frame " << i;
    EXPECT_FALSE(exists(parts + std::to_string(FRAMES)));

    // Re-encoded: GStreamer's pictures are near djpeg's.
    const std::string coded = work_path("imgseq_mjpeg.avi");
    r = run_converter({"-y", "-i", dir_ + "/img%03d.jpg", "-r", "25", "-vcodec", "mjpeg", "-qscale", "2", coded});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string luma = gstreamer_luma_of_mjpeg_avi(coded);
    ASSERT_EQ(luma.size(), all_decoded().size());
    EXPECT_GT(e2e::psnr(luma, all_decoded()), 35.0);

    // And with MPEG-4, decoded back by the converter.
    const std::string m4 = work_path("imgseq_mpeg4.avi"), back = work_path("imgseq_mpeg4.gray");
    r = run_converter({"-y", "-i", dir_ + "/img%03d.jpg", "-r", "25", "-vcodec", "mpeg4", "-qscale", "2", m4});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = run_converter({"-y", "-i", m4, "-f", "rawvideo", "-pix_fmt", "gray", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(read_file(back).size(), all_decoded().size());
    EXPECT_GT(e2e::psnr(read_file(back), all_decoded()), 35.0);
}

// -r before -i is the rate of the sequence; the default is 25.
TEST_F(ImageSequenceEndToEnd, RateOfTheSequence) {
    struct Case {
        std::vector<std::string> rate;
        const char *expected;
    };
    if (!e2e::have_program("mediainfo")) GTEST_SKIP() << "mediainfo is not installed";
    const Case cases[] = {{{}, "25.000"}, {{"-r", "10"}, "10.000"}, {{"-r", "30000/1001"}, "29.970"}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string out = work_path("imgseq_rate" + std::to_string(index++) + ".avi");
        std::vector<std::string> args = {"-y"};
        args.insert(args.end(), c.rate.begin(), c.rate.end());
        args.insert(args.end(), {"-i", dir_ + "/img%03d.jpg", "-vcodec", "copy", out});
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        r = run_bash("mediainfo '--Inform=Video;%FrameRate% %FrameCount%' " + sh_quote(out));
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(r.output, std::string(c.expected) + " " + std::to_string(FRAMES) + "\n");
    }
}

TEST_F(ImageSequenceEndToEnd, ClipToNumberedJpegs) {
    const std::string clip = work_path("imgseq_clip.y4m"), reference = work_path("imgseq_clip.rgb");
    e2e::RunResult r =
        run_bash("gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=4 ! video/x-raw,format=I420,width=" +
                 std::to_string(WIDTH) + ",height=" + std::to_string(HEIGHT) +
                 ",framerate=25/1 ! tee name=t ! queue ! y4menc ! filesink location=" + sh_quote(clip) +
                 " t. ! queue ! videoconvert ! video/x-raw,format=RGB ! filesink location=" + sh_quote(reference));
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string out_dir = work_path("imgseq_out");
    r = run_bash("mkdir -p " + sh_quote(out_dir));
    r = run_converter({"-y", "-i", clip, "-qscale", "2", out_dir + "/out%04d.jpg"});
    ASSERT_EQ(r.status, 0) << r.messages;
    std::string decoded;
    for (int i = 1; i <= 4; i++) {
        const std::string name = out_dir + "/out000" + std::to_string(i) + ".jpg";
        r = run_bash("djpeg -pnm " + sh_quote(name));
        ASSERT_EQ(r.status, 0) << name << r.messages;
        decoded += pnm_samples(r.output);
    }
    EXPECT_FALSE(exists(out_dir + "/out0005.jpg"));
    EXPECT_FALSE(exists(out_dir + "/out0000.jpg"));
    const std::string expected = read_file(reference);
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_GT(e2e::psnr(decoded, expected), 28.0);
}

TEST_F(ImageSequenceEndToEnd, SingleImagesBothWays) {
    // One JPEG in, one picture out.
    const std::string luma = work_path("imgseq_single.gray");
    e2e::RunResult r = run_converter({"-y", "-i", dir_ + "/img003.jpg", "-f", "rawvideo", "-pix_fmt", "gray", luma});
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(read_file(luma).size(), decoded_[2].size());
    EXPECT_GT(e2e::psnr(read_file(luma), decoded_[2]), 50.0);
    // One picture in, one JPEG out, named without a number.
    const std::string jpg = work_path("imgseq_single.jpg");
    r = run_converter({"-y", "-i", dir_ + "/img003.jpg", "-qscale", "2", jpg});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = run_bash("djpeg -grayscale -pnm " + sh_quote(jpg));
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_GT(e2e::psnr(pnm_samples(r.output), decoded_[2]), 35.0);
}

// A single RGB image becomes one YUV4MPEG2 picture, converted as the
// converter converts it to planar 4:2:0 anywhere else.
TEST_F(ImageSequenceEndToEnd, SingleRgbImageIntoY4m) {
    struct Case {
        const char *codec, *name, *make;  // make: from src1.ppm into the named file
    };
    const Case cases[] = {
        {"png", "still.png", "pnmtopng src1.ppm > still.png"},
        {"targa", "still.tga", "ppmtotga -rgb src1.ppm > still.tga"},
        {"sgi", "still.sgi", "pnmtosgi src1.ppm > still.sgi"},
        {"bmp", "still.bmp", "ppmtobmp src1.ppm > still.bmp"},
        {"ppm", "still.ppm", "cp src1.ppm still.ppm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        if (!have_codec(c.codec, "D.")) {
            std::printf("no %s decoder registered yet: not tried\n", c.codec);
            continue;
        }
        e2e::RunResult r = run_bash("cd " + sh_quote(dir_) + " && " + c.make);
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string in = dir_ + "/" + c.name, y4m = in + ".y4m", yuv = in + ".yuv";
        r = run_converter({"-y", "-i", in, y4m});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = run_converter({"-y", "-i", in, "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv});
        ASSERT_EQ(r.status, 0) << r.messages;
        const e2e::Y4m got = e2e::parse_y4m(read_file(y4m));
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.frames.size(), 1u);
        EXPECT_EQ(got.width, WIDTH);
        EXPECT_EQ(got.height, HEIGHT);
        EXPECT_TRUE(got.frames[0] == read_file(yuv));
    }
}

TEST_F(ImageSequenceEndToEnd, LoopedInputRepeatsTheSequence) {
    const std::string luma = work_path("imgseq_loop.gray");
    e2e::RunResult r = run_converter({"-y", "-loop_input", "-i", dir_ + "/img%03d.jpg", "-vframes", "12", "-f",
                                      "rawvideo", "-pix_fmt", "gray", luma});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string got = read_file(luma);
    const size_t picture = decoded_[0].size();
    ASSERT_EQ(got.size(), picture * 12);
    for (int i = 0; i < 12; i++)
        EXPECT_GT(e2e::psnr(got.substr(i * picture, picture), decoded_[i % FRAMES]), 50.0) << "picture " << i;
}

TEST_F(ImageSequenceEndToEnd, PipeOfConcatenatedImages) {
    struct Case {
        const char *codec;
        const char *make;  // writes the images of src1..5.ppm to standard output
        bool exact;        // the pictures equal the source PPMs
    };
    const Case cases[] = {
        {"mjpeg", "cat img001.jpg img002.jpg img003.jpg img004.jpg img005.jpg", false},
        {"ppm", "cat src1.ppm src2.ppm src3.ppm src4.ppm src5.ppm", true},
        {"png", "for i in 1 2 3 4 5; do pnmtopng src$i.ppm; done", true},
        {"bmp", "for i in 1 2 3 4 5; do ppmtobmp src$i.ppm; done", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        if (!have_codec(c.codec, "D.")) {
            std::printf("no %s decoder registered yet: its pipe is not tried\n", c.codec);
            continue;
        }
        const std::string out = work_path(std::string("imgseq_pipe_") + c.codec + ".raw");
        e2e::RunResult r = run_bash(
            "cd " + sh_quote(dir_) + " && (" + c.make + ") | " + binary() + " -y -f image2pipe -vcodec " + c.codec +
            " -i - -f rawvideo -vcodec rawvideo -pix_fmt " + (c.exact ? "rgb24 " : "gray ") + sh_quote(out));
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string got = read_file(out);
        if (c.exact) {
            std::string expected;
            for (int i = 1; i <= FRAMES; i++)
                expected += pnm_samples(read_file(dir_ + "/src" + std::to_string(i) + ".ppm"));
            EXPECT_TRUE(got == expected);
        } else {
            ASSERT_EQ(got.size(), all_decoded().size());
            EXPECT_GT(e2e::psnr(got, all_decoded()), 50.0);
        }
    }
}

// PNG sequences both ways: the pictures of numbered PNGs, as pngtopam reads
// them, go into AVI; a clip written as numbered PNGs reads back in pngtopam
// as the clip's own RGB conversion.
TEST_F(ImageSequenceEndToEnd, PngSequencesBothWays) {
    if (!have_codec("png", "DE")) GTEST_SKIP() << "the PNG codec is not registered yet";
    if (!e2e::have_program("pnmtopng") || !e2e::have_program("pngtopam")) GTEST_SKIP() << "netpbm missing";
    e2e::RunResult r =
        run_bash("cd " + sh_quote(dir_) + " && for i in 1 2 3 4 5; do pnmtopng src$i.ppm > png00$i.png; done");
    ASSERT_EQ(r.status, 0) << r.messages;
    std::string sources;
    for (int i = 1; i <= FRAMES; i++) sources += pnm_samples(read_file(dir_ + "/src" + std::to_string(i) + ".ppm"));

    const std::string back = work_path("imgseq_png.rgb"), luma = work_path("imgseq_png.gray");
    r = run_converter({"-y", "-i", dir_ + "/png%03d.png", "-f", "rawvideo", "-pix_fmt", "rgb24", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(read_file(back) == sources);
    r = run_converter({"-y", "-i", dir_ + "/png%03d.png", "-f", "rawvideo", "-pix_fmt", "gray", luma});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string avi = work_path("imgseq_png.avi");
    r = run_converter({"-y", "-i", dir_ + "/png%03d.png", "-r", "25", "-vcodec", "mjpeg", "-qscale", "2", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string coded = gstreamer_luma_of_mjpeg_avi(avi);
    ASSERT_EQ(coded.size(), read_file(luma).size());
    EXPECT_GT(e2e::psnr(coded, read_file(luma)), 35.0);

    const std::string clip = work_path("imgseq_pngclip.y4m"), reference = work_path("imgseq_pngclip.rgb");
    r = run_bash("gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=3 ! video/x-raw,format=I420,width=" +
                 std::to_string(WIDTH) + ",height=" + std::to_string(HEIGHT) +
                 ",framerate=25/1 ! y4menc ! filesink location=" + sh_quote(clip));
    ASSERT_EQ(r.status, 0) << r.messages;
    r = run_converter({"-y", "-i", clip, "-f", "rawvideo", "-pix_fmt", "rgb24", reference});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string out_dir = work_path("imgseq_pngout");
    run_bash("mkdir -p " + sh_quote(out_dir));
    r = run_converter({"-y", "-i", clip, out_dir + "/f%04d.png"});
    ASSERT_EQ(r.status, 0) << r.messages;
    std::string read_back;
    for (int i = 1; i <= 3; i++) {
        r = run_bash("pngtopam " + sh_quote(out_dir + "/f000" + std::to_string(i) + ".png"));
        ASSERT_EQ(r.status, 0) << r.messages;
        read_back += pnm_samples(r.output);
    }
    EXPECT_TRUE(read_back == read_file(reference));
}

}  // namespace

namespace {

// Pictures written to one name without a number: the first is kept, and one
// message says why the rest are not, instead of one per picture.
TEST(ImageSequenceSingleName, OneMessageAndTheFirstPictureKept) {
    std::string clip = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int i = 0; i < 5; i++) clip += "FRAME\n" + std::string(64 * 48, char(16 + 40 * i)) + std::string(64 * 24, char(128));
    const std::string y4m = e2e::work_path("single_name.y4m"), png = e2e::work_path("single_name.png");
    ASSERT_TRUE(e2e::write_file(y4m, clip));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", y4m, png});
    EXPECT_NE(r.status, 0) << "four pictures were not written";
    const std::string told = "holds one picture only: the first was written, later ones are not";
    const size_t at = r.messages.find(told);
    ASSERT_NE(at, std::string::npos) << r.messages;
    EXPECT_EQ(r.messages.find(told, at + 1), std::string::npos) << "said more than once:\n" << r.messages;
    const e2e::Y4m back = e2e::decode_to_y4m({"-i", png}, "single_name_back");
    ASSERT_TRUE(back.error.empty()) << back.error;
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(back.frames[0][0]), 16);
}

}  // namespace
