// The Motion JPEG encoder from the command line: AVI, QuickTime and raw
// .mjpeg output (from a file and from a pipe) holds one JPEG picture per
// input picture, in order; every picture decodes in djpeg without a warning,
// GStreamer's avidemux/qtdemux with jpegdec reads the same pictures, and
// both match the source (taken to full range, as the converter does).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct Case {
    const char *name;
    const char *extension;
    bool chroma_422;
    int width, height, frames, qscale;
    bool from_pipe;
};

const Case cases[] = {
    {"avi_420", "avi", false, 176, 144, 6, 3, false},
    {"avi_422", "avi", true, 160, 96, 4, 5, false},
    {"mov_420", "mov", false, 128, 96, 5, 2, false},
    {"mov_422_odd", "mov", true, 99, 61, 3, 4, false},
    {"raw_420_pipe", "mjpeg", false, 144, 112, 4, 6, true},
    {"raw_422_coarse", "mjpeg", true, 64, 64, 3, 24, false},
    // Odd sizes of 4:2:0: the last chroma column and row are half covered.
    {"avi_420_odd_width", "avi", false, 33, 17, 3, 2, false},
    {"avi_420_odd_height", "avi", false, 17, 33, 3, 2, false},
    {"mov_420_odd", "mov", false, 35, 35, 3, 2, false},
};

// Y4M of a moving, textured scene (limited range, the C tag of the layout).
std::string scene_y4m(const Case &c) {
    const int cw = (c.width + 1) / 2, ch = c.chroma_422 ? c.height : (c.height + 1) / 2;
    std::string out = "YUV4MPEG2 W" + std::to_string(c.width) + " H" + std::to_string(c.height) +
                      " F25:1 Ip A1:1 " + (c.chroma_422 ? "C422" : "C420jpeg") + "\n";
    for (int f = 0; f < c.frames; f++) {
        out += "FRAME\n";
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++) {
                double v = 120 + 50 * std::sin((x + 3 * f) / 9.0) * std::cos(y / 13.0) + 20 * std::sin((x + y) / 2.7);
                if (((x - 4 * f) / 20 + y / 16) % 3 == 0) v += 40;
                out += char(v < 16 ? 16 : v > 235 ? 235 : int(v));
            }
        for (int k = 0; k < 2; k++)
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    out += char(int(128 + (k ? 40 * std::cos(y / 6.0 + f) : 35 * std::sin(x / 8.0 - f))));
    }
    return out;
}

// The source's luma of picture f, taken to full range.
std::string full_range_luma(const std::string &y4m, const Case &c, int f) {
    const int cw = (c.width + 1) / 2, ch = c.chroma_422 ? c.height : (c.height + 1) / 2;
    const size_t picture = size_t(c.width) * c.height + 2 * size_t(cw) * ch;
    size_t at = y4m.find('\n') + 1;
    at += size_t(f) * (picture + 6) + 6;
    std::string luma = y4m.substr(at, size_t(c.width) * c.height);
    for (char &s : luma) {
        const int v = ((uint8_t(s) - 16) * 255 + 109) / 219;
        s = char(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return luma;
}

// The source's chroma planes of picture f (both, U then V), taken to full range.
std::string full_range_chroma(const std::string &y4m, const Case &c, int f) {
    const int cw = (c.width + 1) / 2, ch = c.chroma_422 ? c.height : (c.height + 1) / 2;
    const size_t picture = size_t(c.width) * c.height + 2 * size_t(cw) * ch;
    size_t at = y4m.find('\n') + 1;
    at += size_t(f) * (picture + 6) + 6 + size_t(c.width) * c.height;
    std::string chroma = y4m.substr(at, 2 * size_t(cw) * ch);
    for (char &s : chroma) {
        const int d = (uint8_t(s) - 128) * 255;
        const int v = 128 + (d >= 0 ? (d + 112) / 224 : -((112 - d) / 224));
        s = char(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return chroma;
}

// The JPEG pictures of a raw .mjpeg stream: stuffing leaves 0xFF 0xD9 only at
// the end of each.
std::vector<std::string> split_raw(const std::string &stream) {
    std::vector<std::string> pictures;
    size_t start = 0;
    for (;;) {
        const size_t end = stream.find("\xFF\xD9", start);
        if (end == std::string::npos) break;
        pictures.push_back(stream.substr(start, end + 2 - start));
        start = end + 2;
    }
    return pictures;
}

class MjpegEncodeCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(MjpegEncodeCommandLine, PicturesDecodeInDjpegAndGstreamer) {
    if (!e2e::have_program("djpeg") || !e2e::have_program("gst-launch-1.0"))
        GTEST_SKIP() << "djpeg or gst-launch-1.0 not installed";
    const Case &c = GetParam();
    const std::string y4m = scene_y4m(c);
    const std::string source = work_path(std::string(c.name) + ".y4m");
    ASSERT_TRUE(e2e::write_file(source, y4m));
    const std::string out = work_path(std::string(c.name) + "." + c.extension);
    std::vector<std::string> args = {"-i", c.from_pipe ? "-" : source, "-vcodec", "mjpeg", "-qscale",
                                     std::to_string(c.qscale)};
    if (c.chroma_422) args.insert(args.end(), {"-pix_fmt", "yuvj422p"});
    args.insert(args.end(), {"-y", out});
    e2e::RunOptions options;
    if (c.from_pipe) options.stdin_path = source;
    const auto r = run_converter(args, options);
    ASSERT_EQ(r.status, 0) << r.messages;

    // One JPEG file per picture.
    const std::string dir = work_path(std::string(c.name) + "_pictures");
    std::vector<std::string> pictures;
    if (std::string(c.extension) == "mjpeg") {
        pictures = split_raw(e2e::read_file(out));
    } else {
        const std::string demux = std::string(c.extension) == "avi" ? "avidemux" : "qtdemux";
        const auto d = run_bash("mkdir -p " + dir + " && gst-launch-1.0 -q filesrc location=" + out + " ! " + demux +
                                " ! multifilesink location=" + dir + "/p%03d.jpg");
        ASSERT_EQ(d.status, 0) << d.messages;
        for (int i = 0;; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "/p%03d.jpg", i);
            const std::string bytes = e2e::read_file(dir + name);
            if (bytes.empty()) break;
            pictures.push_back(bytes);
        }
    }
    ASSERT_EQ(int(pictures.size()), c.frames);

    // GStreamer's whole-file decode: luma rows of four-byte multiples.
    const std::string raw = out + ".gst.yuv";
    const std::string demux = std::string(c.extension) == "avi"   ? "avidemux ! "
                              : std::string(c.extension) == "mov" ? "qtdemux ! "
                                                                  : "";
    const auto g = run_bash("gst-launch-1.0 -q filesrc location=" + out + " ! " + demux + "jpegdec" + " ! video/x-raw,format=I420 ! filesink location=" + raw);
    const bool gstreamer_read = g.status == 0;
    const std::string gst = gstreamer_read ? e2e::read_file(raw) : std::string();
    const int ys = (c.width + 3) & ~3, cs = ((c.width + 1) / 2 + 3) & ~3;
    const size_t gst_picture = size_t(ys) * ((c.height + 1) & ~1) + 2 * size_t(cs) * ((c.height + 1) / 2);
    // A raw stream has no container to cut it: jpegdec then reads the first picture only.
    if (!demux.empty()) {
        ASSERT_TRUE(gstreamer_read) << g.messages;
        ASSERT_EQ(gst.size(), gst_picture * c.frames);
    }

    for (int i = 0; i < c.frames; i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const std::string path = work_path(std::string(c.name) + "_" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(e2e::write_file(path, pictures[i]));
        const auto d = run_bash("djpeg -dct int -grayscale -pnm " + path + " | tail -c " +
                                std::to_string(c.width * c.height));
        ASSERT_EQ(d.status, 0) << d.messages;
        EXPECT_EQ(d.messages, "");
        ASSERT_EQ(d.output.size(), size_t(c.width) * c.height);
        const double quality = e2e::psnr(d.output, full_range_luma(y4m, c, i));
        EXPECT_GT(quality, c.qscale <= 6 ? 32.0 : 24.0);
        if (!demux.empty()) {
            std::string luma;
            for (int y = 0; y < c.height; y++) luma += gst.substr(gst_picture * i + size_t(y) * ys, size_t(c.width));
            EXPECT_GE(e2e::psnr(luma, d.output), 45.0);
        }
    }

    // Chroma where it belongs: against the source in GStreamer's decode
    // (4:2:0, whose I420 is the coded layout) and in ours.
    const double chroma_floor = c.qscale <= 3 ? 45.0 : c.qscale <= 6 ? 36.0 : 24.0;
    const int cw = (c.width + 1) / 2, ch = c.chroma_422 ? c.height : (c.height + 1) / 2;
    if (!demux.empty() && !c.chroma_422) {
        for (int i = 0; i < c.frames; i++) {
            SCOPED_TRACE("GStreamer chroma of picture " + std::to_string(i));
            std::string chroma;
            const size_t planes = gst_picture * i + size_t(ys) * ((c.height + 1) & ~1);
            for (int k = 0; k < 2; k++)
                for (int y = 0; y < ch; y++)
                    chroma += gst.substr(planes + size_t(k) * cs * ch + size_t(y) * cs, size_t(cw));
            EXPECT_GE(e2e::psnr(chroma, full_range_chroma(y4m, c, i)), chroma_floor);
        }
    }
    const e2e::Y4m ours = e2e::decode_to_y4m({"-i", out}, std::string(c.name) + "_ours");
    ASSERT_EQ(int(ours.frames.size()), c.frames) << ours.error;
    for (int i = 0; i < c.frames; i++) {
        SCOPED_TRACE("our chroma of picture " + std::to_string(i));
        ASSERT_EQ(ours.frames[i].size(), size_t(c.width) * c.height + 2 * size_t(cw) * ch);
        EXPECT_GE(e2e::psnr(ours.frames[i].substr(size_t(c.width) * c.height), full_range_chroma(y4m, c, i)),
                  chroma_floor);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MjpegEncodeCommandLine, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
