// The block-video decoders end to end: MPEG-4 Part 2 made by xvidcore in the
// run, raw and in AVI and MP4 (our muxers by stream copy, GStreamer's AVI
// muxer beside them), through a pipe and after a seek, compared picture by
// picture with xvidcore's own decode; H.263 streams built from the standard's
// syntax, compared with the pictures they describe; damaged input. (H.261 runs
// are in h261_test.cpp.)
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/blockvideo/h263_stream_helpers.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int FRAMES = 40;

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// A picture of the reference as the bytes of one YUV4MPEG2 picture.
std::string picture_bytes(const PlanarFrame &f) {
    return bytes_of(f.planes[0]) + bytes_of(f.planes[1]) + bytes_of(f.planes[2]);
}

struct Mpeg4Fixture {
    std::string m4v;
    std::vector<PlanarFrame> reference;
    std::vector<int> display_index;  // of each packet, in decoding order
    std::string error;
};

// Display index of each VOP of the packets (decoding order): a B-VOP is
// shown before the reference decoded ahead of it.
std::vector<int> display_order(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<int> out;
    int next = 0, pending_reference = -1;
    for (const auto &p : packets) {
        for (size_t i = 0; i + 4 < p.size(); i++) {
            if (p[i] || p[i + 1] || p[i + 2] != 1 || p[i + 3] != 0xB6) continue;
            const bool b = (p[i + 4] >> 6) == 2;
            if (b) {
                out.push_back(next++);
            } else {
                if (pending_reference >= 0) out[size_t(pending_reference)] = next++;
                pending_reference = int(out.size());
                out.push_back(-1);
            }
            break;
        }
    }
    if (pending_reference >= 0) out[size_t(pending_reference)] = next;
    return out;
}

// 176x144, two B-pictures between references, quarter samples, a key picture every 12.
const Mpeg4Fixture &mpeg4_fixture() {
    static const Mpeg4Fixture fixture = [] {
        Mpeg4Fixture f;
        XvidSettings s;
        s.width = 176;
        s.height = 144;
        s.frames = FRAMES;
        s.max_bframes = 2;
        s.vol_flags = XVID_VOL_QUARTERPEL;
        s.key_interval = 12;
        XvidStream stream;
        if (!xvid_encode(s, &stream, &f.error) || !xvid_decode(stream.packets, &f.reference, &f.error)) return f;
        f.display_index = display_order(stream.packets);
        f.m4v = work_path("x.m4v");
        e2e::write_file(f.m4v, bytes_of(stream.elementary));
        return f;
    }();
    return fixture;
}

// Our pictures are xvidcore's pictures first .. first + count - 1, each within 45 dB.
void expect_reference_run(const e2e::Y4m &y4m, const std::vector<PlanarFrame> &reference, size_t first,
                          const std::string &name) {
    ASSERT_TRUE(y4m.error.empty()) << name << ": " << y4m.error;
    ASSERT_EQ(y4m.width, reference[0].width) << name;
    ASSERT_EQ(y4m.height, reference[0].height) << name;
    ASSERT_EQ(first + y4m.frames.size(), reference.size()) << name;
    double sum = 0, lowest = 99;
    for (size_t i = 0; i < y4m.frames.size(); i++) {
        const double p = e2e::psnr(y4m.frames[i], picture_bytes(reference[first + i]));
        sum += p;
        lowest = std::min(lowest, p);
        EXPECT_GE(p, 45.0) << name << " picture " << i;
    }
    std::printf("[ %-12s ] %zu pictures, PSNR against xvidcore mean %.2f dB, minimum %.2f dB\n", name.c_str(),
                y4m.frames.size(), sum / double(y4m.frames.size()), lowest);
}

TEST(E2eBlockVideo, Mpeg4RawAviAndMp4DecodeInDisplayOrderLikeXvidcore) {
    const Mpeg4Fixture &f = mpeg4_fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    ASSERT_EQ(f.reference.size(), size_t(FRAMES));
    struct Input {
        const char *name;
        std::string path;
    };
    std::vector<Input> inputs = {{"m4v", f.m4v}};
    for (const char *container : {"avi", "mp4"}) {
        const std::string path = work_path(std::string("copy.") + container);
        const e2e::RunResult r = run_converter({"-i", f.m4v, "-vcodec", "copy", "-y", path});
        ASSERT_EQ(r.status, 0) << r.messages;
        inputs.push_back({container, path});
    }
    if (e2e::have_program("gst-launch-1.0")) {
        // GStreamer's AVI muxer, fed by its demuxer from our file.
        const std::string path = work_path("gst.avi");
        ASSERT_EQ(run_bash("gst-launch-1.0 -q filesrc location=" + inputs[1].path +
                           " ! avidemux ! avimux ! filesink location=" + path)
                      .status,
                  0);
        inputs.push_back({"gst-avi", path});
    }
    if (e2e::have_program("mkvmerge")) {
        // mkvmerge keeps MPEG-4 from AVI as a Video for Windows track, whose
        // block times are decoding times, as in AVI.
        const std::string path = work_path("mkvmerge.mkv");
        ASSERT_EQ(run_bash("mkvmerge -q -o " + path + " " + inputs[1].path).status, 0);
        inputs.push_back({"mkv", path});
    }
    for (const Input &in : inputs) {
        const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in.path}, std::string("out-") + in.name);
        expect_reference_run(y4m, f.reference, 0, in.name);
    }
}

// AVI stores decoding times only; copied into MP4 the pictures get their
// presentation times back, as an independent demuxer (GStreamer's) reads them.
TEST(E2eBlockVideo, Mpeg4FromAviCopiedIntoMp4KeepsDisplayTimes) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const Mpeg4Fixture &f = mpeg4_fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string avi = work_path("times.avi"), mp4 = work_path("times.mp4");
    ASSERT_EQ(run_converter({"-i", f.m4v, "-vcodec", "copy", "-y", avi}).status, 0);
    ASSERT_EQ(run_converter({"-i", avi, "-vcodec", "copy", "-y", mp4}).status, 0);
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location=" + mp4 +
                                      " ! qtdemux ! fakesink silent=false 2>&1 | grep -o 'pts: [0-9:.]*'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> pts;
    for (size_t at = 0; (at = r.output.find("pts: ", at)) != std::string::npos; at += 5) {
        int h = 0, m = 0;
        double sec = 0;
        ASSERT_EQ(std::sscanf(r.output.c_str() + at, "pts: %d:%d:%lf", &h, &m, &sec), 3);
        pts.push_back(h * 3600.0 + m * 60.0 + sec);
    }
    ASSERT_EQ(pts.size(), f.display_index.size());
    for (size_t i = 0; i < pts.size(); i++)
        EXPECT_NEAR(pts[i] - pts[0], (f.display_index[i] - f.display_index[0]) * 0.04, 0.002) << "packet " << i;
}

TEST(E2eBlockVideo, Mpeg4FromAPipe) {
    const Mpeg4Fixture &f = mpeg4_fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string out = work_path("pipe.y4m");
    const e2e::RunResult r =
        run_bash("cat " + f.m4v + " | " + std::string(MEDIACONV_BINARY) + " -f m4v -i - -y " + out + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    expect_reference_run(e2e::parse_y4m(e2e::read_file(out)), f.reference, 0, "pipe");
}

// A seek lands on the key picture before the time and decodes from there;
// what comes out is the rest of the stream from about the time asked for.
TEST(E2eBlockVideo, Mpeg4SeekStartsAtTheTimeAskedFor) {
    const Mpeg4Fixture &f = mpeg4_fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    for (const char *container : {"avi", "mp4"}) {
        const std::string path = work_path(std::string("seek.") + container);
        ASSERT_EQ(run_converter({"-i", f.m4v, "-vcodec", "copy", "-y", path}).status, 0);
        for (const double seconds : {0.6, 1.0}) {
            const std::string name = std::string(container) + "@" + std::to_string(seconds).substr(0, 3);
            const e2e::Y4m y4m = e2e::decode_to_y4m({"-ss", std::to_string(seconds), "-i", path}, "seek-" + name);
            const int asked = int(seconds * 25 + 0.5);
            ASSERT_FALSE(y4m.frames.empty()) << name;
            const size_t first = f.reference.size() - y4m.frames.size();
            EXPECT_GE(int(first), asked - 1) << name;
            EXPECT_LE(int(first), asked) << name;
            expect_reference_run(y4m, f.reference, first, name);
        }
    }
}

// H.263: two intra pictures of flat blocks, each followed by predicted
// pictures whose macroblocks are all skipped: ten pictures, exactly known.
// H.263 pictures of flat 8x8 blocks (intra every fifth, the others all
// skipped) in source format code format of cols x rows macroblocks; the
// pictures they describe are appended to expected.
std::string h263_flat_stream(int format, int cols, int rows, int pictures, std::string *expected) {
    std::string stream;
    for (int picture = 0; picture < pictures; picture++) {
        H263PictureSpec spec;
        spec.format = format;
        spec.temporal_reference = picture;
        spec.inter = picture % 5 != 0;
        H263StreamWriter w;
        w.picture_header(spec);
        std::string y(size_t(cols) * 16 * rows * 16, 0), u(size_t(cols) * 8 * rows * 8, 0), v = u;
        const int seed = picture / 5;
        for (int my = 0; my < rows; my++)
            for (int mx = 0; mx < cols; mx++) {
                if (spec.inter) {
                    w.cod(true);
                } else {
                    w.intra_mcbpc(false, 0);
                    w.cbpy(0, true);
                }
                for (int i = 0; i < 6; i++) {
                    const int level = 16 + (mx * 37 + my * 23 + i * 41 + seed * 71) % 220;  // 128 among them
                    if (!spec.inter) w.intra_dc(level);
                    std::string &plane = i < 4 ? y : i == 4 ? u : v;
                    const int pitch = i < 4 ? cols * 16 : cols * 8;
                    const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                    for (int yy = 0; yy < 8; yy++)
                        for (int xx = 0; xx < 8; xx++) plane[size_t(by + yy) * pitch + bx + xx] = char(level);
                }
            }
        stream += bytes_of(w.finish());
        *expected += y + u + v;
    }
    return stream;
}

TEST(E2eBlockVideo, H263RawStreamDecodesToThePicturesItDescribes) {
    std::string expected;
    const std::string stream = h263_flat_stream(2, 11, 9, 10, &expected);  // QCIF
    const std::string path = work_path("x.263");
    e2e::write_file(path, stream);
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", path}, "h263");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.width, 176);
    ASSERT_EQ(y4m.height, 144);
    ASSERT_EQ(y4m.frames.size(), 10u);
    EXPECT_TRUE(e2e::joined_frames(y4m) == expected);
}

// QCIF pictures then sub-QCIF ones: the QCIF pictures come out whole and in
// place, the others are left out with a message.
TEST(E2eBlockVideo, H263SizeChangeKeepsThePicturesOfTheFirstSize) {
    std::string expected, unused;
    const std::string stream = h263_flat_stream(2, 11, 9, 10, &expected) + h263_flat_stream(1, 8, 6, 5, &unused);
    const std::string path = work_path("size_change.263"), out = work_path("size_change_263.y4m");
    e2e::write_file(path, stream);
    const e2e::RunResult r = run_converter({"-f", "h263", "-i", path, "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_NE(r.messages.find("size changed"), std::string::npos) << r.messages;
    const e2e::Y4m y4m = e2e::parse_y4m(e2e::read_file(out));
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.width, 176);
    ASSERT_EQ(y4m.frames.size(), 10u);
    EXPECT_TRUE(e2e::joined_frames(y4m) == expected);
}

// A raw H.263 stream of an intra picture, three PB frames and a P picture
// of skipped macroblocks, with every sample known: the P part of each PB
// frame adds a flat residual to the picture before (zero vectors), its B
// part is the average of the two plus a flat residual of its own. The
// pictures it describes, in display order (I, B1, P1, B2, P2, B3, P3, P4),
// are written here too.
struct PbStream {
    std::string bytes;
    std::vector<std::string> pictures;
};

PbStream pb_stream(bool improved) {
    const int cols = 11, rows = 9, q = 8, bq = 10;  // BQUANT = 5 QUANT / 4 (DBQUANT 0)
    auto residual = [](int quantiser, int level) {
        int rec = quantiser * (2 * std::abs(level) + 1) - (quantiser % 2 == 0 ? 1 : 0);
        rec = level < 0 ? -rec : rec;
        return rec >= 0 ? (rec + 4) >> 3 : -((-rec + 4) >> 3);
    };
    struct Planes {
        std::string p[3];
        std::string joined() const { return p[0] + p[1] + p[2]; }
    };
    auto sample = [&](Planes &pl, int i, int mx, int my, int x, int y) -> char & {
        const int pitch = i < 4 ? cols * 16 : cols * 8;
        const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
        return pl.p[i < 4 ? 0 : i - 3][size_t(by + y) * pitch + bx + x];
    };
    PbStream out;
    Planes prev;
    prev.p[0].assign(size_t(cols) * 16 * rows * 16, 0);
    prev.p[1].assign(size_t(cols) * 8 * rows * 8, 0);
    prev.p[2] = prev.p[1];
    {
        H263PictureSpec spec;
        spec.plus = improved;
        H263StreamWriter w;
        w.picture_header(spec);
        for (int my = 0; my < rows; my++)
            for (int mx = 0; mx < cols; mx++) {
                w.intra_mcbpc(false, 0);
                w.cbpy(0, true);
                for (int i = 0; i < 6; i++) {
                    const int level = 40 + (mx * 37 + my * 23 + i * 41) % 170;
                    w.intra_dc(level);
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) sample(prev, i, mx, my, x, y) = char(level);
                }
            }
        out.bytes += bytes_of(w.finish());
        out.pictures.push_back(prev.joined());
    }
    for (int frame = 1; frame <= 3; frame++) {
        H263PictureSpec spec;
        spec.plus = improved;
        spec.inter = spec.pb_frame = true;
        spec.temporal_reference = 2 * frame;
        H263StreamWriter w;
        w.picture_header(spec);
        Planes p = prev, b = prev;
        for (int my = 0; my < rows; my++)
            for (int mx = 0; mx < cols; mx++) {
                const int p_level = ((mx + my + frame) % 5) - 2 ? ((mx + my + frame) % 5) - 2 : 3;
                const int b_level = ((mx * 3 + my + frame) % 7) - 3 ? ((mx * 3 + my + frame) % 7) - 3 : -4;
                w.cod(false);
                w.inter_mcbpc(H263MacroblockMode::Inter, 3);
                // Bidirectional B part with its levels: "11" (MVDB, CBPB) plain, "10" improved.
                if (improved)
                    w.bits(2, 2);
                else
                    w.bits(2, 3);
                w.bits(6, 63);
                w.cbpy(15, false);
                w.mvd(0);
                w.mvd(0);
                if (!improved) {
                    w.mvd(0);
                    w.mvd(0);
                }
                for (int i = 0; i < 6; i++) w.coefficient(true, 0, p_level);
                for (int i = 0; i < 6; i++) w.coefficient(true, 0, b_level);
                for (int i = 0; i < 6; i++)
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) {
                            const int before = uint8_t(sample(prev, i, mx, my, x, y));
                            const int after = std::clamp(before + residual(q, p_level), 0, 255);
                            sample(p, i, mx, my, x, y) = char(after);
                            sample(b, i, mx, my, x, y) =
                                char(std::clamp((before + after) / 2 + residual(bq, b_level), 0, 255));
                        }
            }
        out.bytes += bytes_of(w.finish());
        out.pictures.push_back(b.joined());
        out.pictures.push_back(p.joined());
        prev = p;
    }
    H263PictureSpec spec;
    spec.plus = improved;
    spec.inter = true;
    spec.temporal_reference = 7;
    H263StreamWriter w;
    w.picture_header(spec);
    for (int mb = 0; mb < cols * rows; mb++) w.cod(true);
    out.bytes += bytes_of(w.finish());
    out.pictures.push_back(prev.joined());
    return out;
}

// PB frames end to end: both pictures of each come out in display order,
// each its own picture period (the B picture before the P picture of its
// frame), so a start time and a picture count cut where they should; the
// stream copied into AVI and MP4 (which keep each frame's two periods) and
// read through a pipe decodes alike, and a seek lands where asked.
TEST(E2eBlockVideo, H263PbFramesGiveBothPicturesInDisplayOrder) {
    for (bool improved : {false, true}) {
        const std::string name = improved ? "improved-pb" : "pb";
        const PbStream s = pb_stream(improved);
        const std::string path = work_path(name + ".263"), avi = work_path(name + ".avi"), mp4 = work_path(name + ".mp4");
        e2e::write_file(path, s.bytes);
        ASSERT_EQ(run_converter({"-i", path, "-vcodec", "copy", "-y", avi}).status, 0);
        ASSERT_EQ(run_converter({"-i", path, "-vcodec", "copy", "-y", mp4}).status, 0);
        struct Run {
            std::vector<std::string> args;
            size_t first, count;
        };
        const Run runs[] = {
            {{"-i", path}, 0, 8},
            {{"-i", path, "-vframes", "4"}, 0, 4},
            // 25 pictures a second: from 0.1 s on the fourth picture (B2) is the first.
            {{"-i", path, "-ss", "0.1"}, 3, 5},
            {{"-i", avi}, 0, 8},
            {{"-i", mp4}, 0, 8},
        };
        int k = 0;
        for (const Run &r : runs) {
            const std::string what = name + " " + r.args[1] + " " + r.args.back();
            const e2e::Y4m y4m = e2e::decode_to_y4m(r.args, name + "-" + std::to_string(k++));
            ASSERT_TRUE(y4m.error.empty()) << what << ": " << y4m.error;
            ASSERT_EQ(y4m.frames.size(), r.count) << what;
            for (size_t i = 0; i < r.count; i++)
                EXPECT_TRUE(y4m.frames[i] == s.pictures[r.first + i]) << what << " picture " << i;
        }
        // A seek to 0.1 s, in the AVI file or the raw stream (whose intra
        // pictures are found by reading), starts at the picture of that time
        // or the one before.
        for (const std::string &file : {avi, path}) {
            const e2e::Y4m sought = e2e::decode_to_y4m({"-ss", "0.1", "-i", file}, name + "-seek");
            ASSERT_TRUE(sought.error.empty()) << file << ": " << sought.error;
            ASSERT_GE(sought.frames.size(), 5u) << file;
            ASSERT_LE(sought.frames.size(), 6u) << file;
            const size_t first = s.pictures.size() - sought.frames.size();
            for (size_t i = 0; i < sought.frames.size(); i++)
                EXPECT_TRUE(sought.frames[i] == s.pictures[first + i]) << file << " sought picture " << i;
        }

        const std::string piped_out = work_path(name + "-pipe.y4m");
        const e2e::RunResult piped = run_bash("cat '" + path + "' | '" MEDIACONV_BINARY "' -f h263 -i - -f yuv4mpeg - > '" +
                                              piped_out + "'");
        EXPECT_EQ(piped.status, 0) << piped.messages;
        const e2e::Y4m y4m = e2e::parse_y4m(e2e::read_file(piped_out));
        ASSERT_EQ(y4m.frames.size(), 8u) << name;
        for (size_t i = 0; i < 8; i++) EXPECT_TRUE(y4m.frames[i] == s.pictures[i]) << name << " piped picture " << i;
    }
}

// Damaged PB streams (cut short, bytes flipped) end the run normally with pictures.
TEST(E2eBlockVideo, DamagedH263PbFramesEndCleanly) {
    for (bool improved : {false, true}) {
        const std::string whole = pb_stream(improved).bytes;
        std::vector<std::pair<std::string, std::string>> cases;
        cases.push_back({"cut", whole.substr(0, whole.size() * 3 / 5)});
        std::string flipped = whole;
        for (size_t at = 200; at < flipped.size(); at += 331) flipped[at] = char(flipped[at] ^ 0x21);
        cases.push_back({"flipped", flipped});
        for (const auto &[kind, bytes] : cases) {
            const std::string tag = std::string(improved ? "improved-" : "") + kind;
            const std::string in = work_path("damaged-pb-" + tag + ".263"), out = work_path("damaged-pb-" + tag + ".y4m");
            e2e::write_file(in, bytes);
            const e2e::RunResult r = run_converter({"-i", in, "-y", out});
            EXPECT_FALSE(r.timed_out) << tag;
            EXPECT_EQ(r.status, 0) << tag << ": " << r.messages;
            EXPECT_GE(e2e::parse_y4m(e2e::read_file(out)).frames.size(), 3u) << tag;
        }
    }
}

// Damaged MPEG-4 input (cut short, bytes flipped, packets lost) ends the run
// normally with pictures, never a crash or a hang.
TEST(E2eBlockVideo, DamagedMpeg4EndsCleanly) {
    const Mpeg4Fixture &f = mpeg4_fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string whole = e2e::read_file(f.m4v);
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(whole)) {
        const std::string in = work_path("damaged-" + d.name + ".m4v");
        const std::string out = work_path("damaged-" + d.name + ".y4m");
        e2e::write_file(in, d.bytes);
        const e2e::RunResult r = run_converter({"-i", in, "-y", out});
        EXPECT_FALSE(r.timed_out) << d.name;
        EXPECT_EQ(r.status, 0) << d.name << ": " << r.messages;
        EXPECT_GT(e2e::parse_y4m(e2e::read_file(out)).frames.size(), 5u) << d.name;
    }
}

// Two MPEG-4 streams of different sizes joined: every picture of the first
// comes out (the reference held back for B-pictures too, before the size
// changes), the second size is left out with a message.
TEST(E2eBlockVideo, Mpeg4SizeChangeKeepsEveryPictureOfTheFirstSize) {
    const Mpeg4Fixture &first = mpeg4_fixture();
    ASSERT_TRUE(first.error.empty()) << first.error;
    XvidSettings s;
    s.width = 64;
    s.height = 48;
    s.frames = 6;
    s.max_bframes = 2;
    XvidStream second;
    std::string error;
    ASSERT_TRUE(xvid_encode(s, &second, &error)) << error;
    const std::string joined = work_path("size_change.m4v"), out = work_path("size_change.y4m");
    e2e::write_file(joined, e2e::read_file(first.m4v) + bytes_of(second.elementary));
    const e2e::RunResult r = run_converter({"-i", joined, "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_NE(r.messages.find("size changed"), std::string::npos) << r.messages;
    expect_reference_run(e2e::parse_y4m(e2e::read_file(out)), first.reference, 0, "size change");
}

}  // namespace
