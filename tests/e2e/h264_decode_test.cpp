// The H.264 decoder end to end: streams made by libx264 in the run, raw
// (Annex B), in Matroska (mkvmerge) and in MP4, through a pipe and after a
// seek, compared picture by picture with x264's own reconstruction;
// GStreamer's x264enc output in MP4 and Matroska; streams the decoder
// refuses; damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/h264/paff_stream_helpers.h"
#include "codecs/h264/x264_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

std::string picture_bytes(const PlanarFrame &f) {
    return bytes_of(f.planes[0]) + bytes_of(f.planes[1]) + bytes_of(f.planes[2]);
}

struct H264Fixture {
    std::string raw;  // Annex B file
    std::vector<PlanarFrame> reference;
    std::string error;
};

// 8 s at 25 pictures a second of High-profile CAVLC with B-pyramids and an
// odd size, a key picture every 50: long enough to seek 5 s in.
const H264Fixture &fixture() {
    static const H264Fixture f = [] {
        H264Fixture f;
        X264Settings s;
        s.width = 90;
        s.height = 70;
        s.frames = 200;
        s.profile = "high";
        s.bframes = 3;
        s.b_pyramid = 2;
        s.references = 3;
        s.transform8x8 = true;
        s.key_interval = 50;
        X264Stream stream;
        if (!x264_encode(s, &stream, &f.error)) return f;
        f.reference = stream.reconstructed;
        f.raw = work_path("x.264");
        e2e::write_file(f.raw, bytes_of(stream.elementary));
        return f;
    }();
    return f;
}

// Our pictures are exactly the reference pictures first .. end.
void expect_exact_run(const e2e::Y4m &y4m, const std::vector<PlanarFrame> &reference, size_t first,
                      const std::string &name) {
    ASSERT_TRUE(y4m.error.empty()) << name << ": " << y4m.error;
    ASSERT_EQ(y4m.width, reference[0].width) << name;
    ASSERT_EQ(y4m.height, reference[0].height) << name;
    if (first + y4m.frames.size() != reference.size()) {
        // Say which reference pictures each of ours equals, to show what was lost or repeated.
        std::string map;
        for (size_t i = 0; i < y4m.frames.size() && map.size() < 600; i++) {
            int found = -1;
            for (size_t j = 0; j < reference.size() && found < 0; j++)
                if (y4m.frames[i] == picture_bytes(reference[j])) found = int(j);
            map += std::to_string(found) + " ";
        }
        FAIL() << name << ": " << y4m.frames.size() << " pictures, reference " << reference.size() - first
               << " from " << first << "; ours are the reference's " << map;
    }
    int differing = 0;
    for (size_t i = 0; i < y4m.frames.size(); i++)
        if (y4m.frames[i] != picture_bytes(reference[first + i]) && ++differing <= 3)
            ADD_FAILURE() << name << " picture " << first + i << " differs (PSNR "
                          << e2e::psnr(y4m.frames[i], picture_bytes(reference[first + i])) << " dB)";
    EXPECT_EQ(differing, 0) << name;
}

// Every picture, the ones the decoder still holds at the end included, in
// its place: raw, piped and in Matroska.
TEST(E2eH264, RawPipedAndMatroskaDecodeToTheEncodersPictures) {
    const H264Fixture &f = fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    expect_exact_run(e2e::decode_to_y4m({"-i", f.raw}, "raw"), f.reference, 0, "raw");
    if (e2e::have_program("mkvmerge")) {
        const std::string mkv = work_path("x.mkv");
        ASSERT_EQ(run_bash("mkvmerge -q -o '" + mkv + "' --default-duration 0:25fps '" + f.raw + "'").status, 0);
        expect_exact_run(e2e::decode_to_y4m({"-i", mkv}, "mkv"), f.reference, 0, "mkv");
    }
    const e2e::RunResult piped = run_bash("cat '" + f.raw + "' | '" MEDIACONV_BINARY "' -f h264 -i - -y '" +
                                          work_path("pipe.y4m") + "'");
    EXPECT_EQ(piped.status, 0) << piped.messages;
    expect_exact_run(e2e::parse_y4m(e2e::read_file(work_path("pipe.y4m"))), f.reference, 0, "pipe");
}

// MP4 without a read edit list: the track starts at its first picture's
// presentation time (its composition offset), so no copy of it fills the gap.
TEST(E2eH264, Mp4DecodesToTheEncodersPictures) {
    const H264Fixture &f = fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string mp4 = work_path("x.mp4");
    ASSERT_EQ(run_converter({"-i", f.raw, "-vcodec", "copy", "-y", mp4}).status, 0);
    expect_exact_run(e2e::decode_to_y4m({"-i", mp4}, "mp4"), f.reference, 0, "mp4");
}

// CABAC: a High-profile stream with B-pyramids and weighted prediction in
// MP4 and Matroska, through the whole converter.
TEST(E2eH264, CabacMp4AndMatroskaDecodeToTheEncodersPictures) {
    X264Settings s;
    s.width = 96;
    s.height = 72;
    s.frames = 60;
    s.profile = "high";
    s.cabac = true;
    s.bframes = 3;
    s.b_pyramid = 2;
    s.references = 4;
    s.transform8x8 = true;
    s.weighted_p = 2;
    s.weighted_b = true;
    s.key_interval = 25;
    X264Stream stream;
    std::string error;
    ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
    const std::string raw = work_path("cabac.264"), mp4 = work_path("cabac.mp4");
    e2e::write_file(raw, bytes_of(stream.elementary));
    ASSERT_EQ(run_converter({"-i", raw, "-vcodec", "copy", "-y", mp4}).status, 0);
    expect_exact_run(e2e::decode_to_y4m({"-i", mp4}, "cabac-mp4"), stream.reconstructed, 0, "cabac mp4");
    if (e2e::have_program("mkvmerge")) {
        const std::string mkv = work_path("cabac.mkv");
        ASSERT_EQ(run_bash("mkvmerge -q -o '" + mkv + "' --default-duration 0:25fps '" + raw + "'").status, 0);
        expect_exact_run(e2e::decode_to_y4m({"-i", mkv}, "cabac-mkv"), stream.reconstructed, 0, "cabac mkv");
    }
}

// Interlaced material in MBAFF frames (CAVLC top field first, CABAC bottom
// field first, B-frames): raw, piped and in Matroska every picture is the encoder's.
// Field pictures of our own field writer, raw and piped: the parser hands
// each field pair over as one frame, so every frame comes out once, whole,
// as the model of its samples says (intra pairs both ways round, P fields
// predicting from both fields of the frame before or from their own first field).
TEST(E2eH264, FieldPairsDecodeToTheirFramesOnce) {
    PaffSequence q;
    std::vector<PlanarFrame> expected;
    std::string stream = bytes_of(paff_parameter_sets(q));
    uint32_t seed = 1;
    for (int n = 0; n < 6; n++) {
        PlanarFrame frame = paff_blank_frame(q);
        const bool intra = n % 3 == 0, bff = n == 3;
        for (int k = 0; k < 2; k++) {
            PaffPicture p;
            p.structure = (k == 0) != bff ? 1 : 2;
            const int parity = p.structure - 1;
            p.idr = n == 0 && k == 0;
            p.frame_num = n;
            p.poc_lsb = (2 * n + (k == 0 ? 0 : 1)) & 63;
            p.type = intra ? 2 : 0;
            p.refs[0] = intra ? 0 : 2;
            for (int i = 0; i < 4; i++) {
                PaffMacroblock m;
                const int x = i % 2, y = i / 2;
                if (intra) {
                    paff_fill_samples(m.samples, ++seed);
                    paff_store(&frame, parity, x, y, m.samples);
                } else {
                    // First field: index 0 the same parity of the frame
                    // before, 1 the other. Second field: index 0 the same
                    // parity of the frame before, 1 this frame's first field.
                    m.kind = PaffKind::Inter;
                    m.ref[0] = i & 1;
                    m.mv[0][0] = 3 * i - 5;
                    m.mv[0][1] = 7 - 5 * i;
                    uint8_t out[384];
                    const bool own_first = k == 1 && m.ref[0] == 1;
                    const PlanarFrame &from = own_first ? frame : expected.back();
                    const int from_parity = m.ref[0] ? 1 - parity : parity;
                    paff_predict(from, from_parity, parity, x, y, m.mv[0][0], m.mv[0][1], out);
                    paff_store(&frame, parity, x, y, out);
                }
                p.macroblocks.push_back(m);
            }
            stream += bytes_of(paff_picture(q, p));
        }
        expected.push_back(frame);
    }
    const std::string raw = work_path("fields.264");
    e2e::write_file(raw, stream);
    expect_exact_run(e2e::decode_to_y4m({"-i", raw}, "fields"), expected, 0, "fields raw");
    const std::string piped = work_path("fields-pipe.y4m");
    const e2e::RunResult run = run_bash("cat '" + raw + "' | '" MEDIACONV_BINARY "' -f h264 -i - -y '" + piped + "'");
    EXPECT_EQ(run.status, 0) << run.messages;
    expect_exact_run(e2e::parse_y4m(e2e::read_file(piped)), expected, 0, "fields pipe");
    // mkvmerge stores each field as a block of its own, 50 a second: still
    // every frame once, at the frame rate.
    if (e2e::have_program("mkvmerge")) {
        const std::string mkv = work_path("fields.mkv");
        const e2e::RunResult muxed = run_bash("mkvmerge -q -o '" + mkv + "' '" + raw + "'");
        ASSERT_LE(muxed.status, 1) << muxed.output;  // 1: a warning, that the stream gives no rate
        const e2e::Y4m from_mkv = e2e::decode_to_y4m({"-i", mkv}, "fields-mkv");
        EXPECT_EQ(from_mkv.rate, "25:1");
        expect_exact_run(from_mkv, expected, 0, "fields mkv");
        // Copied on into Matroska and MP4, pairs stay whole.
        for (const char *extension : {"mkv", "mp4"}) {
            const std::string copy = work_path(std::string("fields-copy.") + extension);
            ASSERT_EQ(run_converter({"-i", mkv, "-vcodec", "copy", "-y", copy}).status, 0);
            expect_exact_run(e2e::decode_to_y4m({"-i", copy}, std::string("fields-copy-") + extension), expected, 0,
                             std::string("fields copied into ") + extension);
        }
    }
}

TEST(E2eH264, MbaffStreamsDecodeToTheEncodersPictures) {
    struct Case {
        const char *name;
        bool cabac;
        int order;
    };
    for (const Case &c : {Case{"mbaff-tff", false, 1}, Case{"mbaff-bff", true, 2}}) {
        X264Settings s;
        s.width = 96;
        s.height = 80;
        s.frames = 40;
        s.profile = "high";
        s.cabac = c.cabac;
        s.interlaced = c.order;
        s.bframes = 2;
        s.b_pyramid = 2;
        s.references = 3;
        s.transform8x8 = true;
        s.key_interval = 20;
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        const std::string raw = work_path(std::string(c.name) + ".264");
        e2e::write_file(raw, bytes_of(stream.elementary));
        const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", raw}, c.name);
        expect_exact_run(y4m, stream.reconstructed, 0, c.name);
        const std::string piped = work_path(std::string(c.name) + "-pipe.y4m");
        const e2e::RunResult run =
            run_bash("cat '" + raw + "' | '" MEDIACONV_BINARY "' -f h264 -i - -y '" + piped + "'");
        EXPECT_EQ(run.status, 0) << run.messages;
        expect_exact_run(e2e::parse_y4m(e2e::read_file(piped)), stream.reconstructed, 0, std::string(c.name) + " pipe");
        if (e2e::have_program("mkvmerge")) {
            const std::string mkv = work_path(std::string(c.name) + ".mkv");
            ASSERT_EQ(run_bash("mkvmerge -q -o '" + mkv + "' --default-duration 0:25fps '" + raw + "'").status, 0);
            expect_exact_run(e2e::decode_to_y4m({"-i", mkv}, std::string(c.name) + "-mkv"), stream.reconstructed, 0,
                             std::string(c.name) + " mkv");
        }
    }
}

// A raw stream has no times: with the reorder depth of B-pyramids (2) the
// pictures still get decoding times on the stream's clock, so each one is
// written in its place instead of being dropped and the last one repeated.
TEST(E2eH264, RawStreamWithDeepReorderingKeepsEveryPictureInItsPlace) {
    const H264Fixture &f = fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", f.raw}, "raw-order");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.frames.size(), f.reference.size());
    for (size_t i = 0; i < y4m.frames.size(); i++)
        ASSERT_TRUE(y4m.frames[i] == picture_bytes(f.reference[i])) << "picture " << i;
}

// Frames of our own writer without timing information whose order count
// steps by `step` per frame, in mini-groups of a P frame and two B frames
// coded before it (I P B B P B B ...): each frame comes out once, in display
// order, at the stream's 25 per second, raw and piped.
TEST(E2eH264, OrderCountStepsOtherThanTwoGiveEachFrameOnce) {
    for (const int step : {4, 6, 1, 2}) {
        SCOPED_TRACE("order count step " + std::to_string(step));
        PaffSequence q;
        q.progressive = true;
        q.log2_max_poc_lsb = 8;
        q.log2_max_frame_num = 5;
        constexpr int GROUPS = 5, FRAMES = 1 + 3 * GROUPS;
        std::vector<PlanarFrame> expected(FRAMES);
        std::string stream = bytes_of(paff_parameter_sets(q));
        uint32_t seed = 7;
        int frame_num = 0;
        auto put = [&](int display, int type, bool reference) {
            PaffPicture p;
            p.idr = display == 0;
            p.type = type;
            p.nal_ref_idc = reference ? 1 : 0;
            p.frame_num = frame_num;
            p.poc_lsb = (step * display) & 255;
            PlanarFrame frame = paff_blank_frame(q);
            for (int i = 0; i < 4; i++) {
                PaffMacroblock m;
                paff_fill_samples(m.samples, ++seed);
                paff_store(&frame, -1, i % 2, i / 2, m.samples);
                p.macroblocks.push_back(m);
            }
            expected[size_t(display)] = frame;
            stream += bytes_of(paff_picture(q, p));
            if (reference) frame_num = (frame_num + 1) & 31;
        };
        put(0, 2, true);
        for (int g = 0; g < GROUPS; g++) {
            put(3 * g + 3, 0, true);
            put(3 * g + 1, 1, false);
            put(3 * g + 2, 1, false);
        }
        const std::string name = "poc-step-" + std::to_string(step);
        const std::string raw = work_path(name + ".264");
        e2e::write_file(raw, stream);
        const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", raw}, name);
        EXPECT_EQ(y4m.rate, "25:1");
        expect_exact_run(y4m, expected, 0, name + " raw");
        const std::string piped = work_path(name + "-pipe.y4m");
        const e2e::RunResult run =
            run_bash("cat '" + raw + "' | '" MEDIACONV_BINARY "' -f h264 -i - -y '" + piped + "'");
        EXPECT_EQ(run.status, 0) << run.messages;
        expect_exact_run(e2e::parse_y4m(e2e::read_file(piped)), expected, 0, name + " pipe");
        // Copied into MP4, which keeps the decoding times, and decoded from there.
        const std::string mp4 = work_path(name + ".mp4");
        ASSERT_EQ(run_converter({"-i", raw, "-vcodec", "copy", "-y", mp4}).status, 0);
        expect_exact_run(e2e::decode_to_y4m({"-i", mp4}, name + "-mp4"), expected, 0, name + " mp4");
        // Copied into Matroska, each picture is stamped with its display
        // time; the first P picture comes before the step can be told.
        if (!e2e::have_program("mkvinfo")) continue;
        const std::string mkv = work_path(name + ".mkv");
        ASSERT_EQ(run_converter({"-i", raw, "-vcodec", "copy", "-y", mkv}).status, 0);
        const e2e::RunResult info = run_bash("mkvinfo -v '" + mkv + "' | grep -o 'timestamp 00:00:[0-9.]*'");
        std::vector<int> shown;
        for (size_t at = info.output.find("00:00:"); at != std::string::npos; at = info.output.find("00:00:", at + 1))
            shown.push_back(int(std::stod(info.output.substr(at + 6, 12)) * 1000 + 0.5));
        ASSERT_EQ(shown.size(), size_t(FRAMES));
        for (size_t k = 2; k < shown.size(); k++) {
            const int display = k % 3 == 1 ? int(k) + 2 : int(k) - 1;  // I P B B P B B ... in decoding order
            EXPECT_EQ(shown[k], 40 * display) << name << " picture " << k << " in decoding order";
        }
    }
}

// -ss 5 lands on the key picture before 5 s and decodes from there; the
// pictures that come out are the stream's from 5 s on.
TEST(E2eH264, SeekInMatroskaStartsAtTheTimeAskedFor) {
    if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge is not installed";
    const H264Fixture &f = fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string mkv = work_path("seek.mkv");
    ASSERT_EQ(run_bash("mkvmerge -q -o '" + mkv + "' --default-duration 0:25fps '" + f.raw + "'").status, 0);
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", mkv, "-ss", "5"}, "seek5");
    ASSERT_FALSE(y4m.frames.empty());
    const size_t first = f.reference.size() - y4m.frames.size();
    EXPECT_GE(int(first), 124);
    EXPECT_LE(int(first), 126);
    expect_exact_run(y4m, f.reference, first, "seek5");
}

// x264enc in GStreamer: the same stream in MP4 and Matroska decodes alike, every picture.
TEST(E2eH264, GstreamerMp4AndMatroskaDecodeAlike) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string dir = work_path("gst");
    const e2e::RunResult made = run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=ball ! "
        "video/x-raw,format=I420,width=160,height=96,framerate=25/1 ! "
        "x264enc bframes=2 key-int-max=20 cabac=false ! tee name=t ! queue ! mp4mux ! filesink location=x.mp4 "
        "t. ! queue ! matroskamux ! filesink location=x.mkv");
    ASSERT_EQ(made.status, 0) << made.messages;
    const e2e::Y4m mp4 = e2e::decode_to_y4m({"-i", dir + "/x.mp4"}, "gst-mp4");
    const e2e::Y4m mkv = e2e::decode_to_y4m({"-i", dir + "/x.mkv"}, "gst-mkv");
    ASSERT_EQ(mp4.frames.size(), 60u);
    ASSERT_EQ(mkv.frames.size(), 60u);
    EXPECT_TRUE(mp4.frames == mkv.frames);
    EXPECT_EQ(mp4.width, 160);
    EXPECT_EQ(mp4.height, 96);
}

// Streams the decoder does not handle are refused with the reason, not decoded into garbage.
TEST(E2eH264, UnsupportedStreamsAreRefusedWithTheReason) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    struct Case {
        const char *name, *caps, *encoder, *reason;
    } cases[] = {
        {"444", "format=Y444", "x264enc", "4:4:4"},
        {"422", "format=Y42B", "x264enc", "4:2:2"},
    };
    for (const Case &c : cases) {
        const std::string path = work_path(std::string("refused-") + c.name + ".mkv");
        const e2e::RunResult made =
            run_bash(std::string("gst-launch-1.0 -q videotestsrc num-buffers=5 ! video/x-raw,") + c.caps +
                     ",width=64,height=48 ! " + c.encoder + " ! matroskamux ! filesink location='" + path + "'");
        ASSERT_EQ(made.status, 0) << made.messages;
        const e2e::RunResult r = run_converter({"-i", path, "-y", work_path(std::string("refused-") + c.name + ".y4m")});
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.messages.find(c.reason), std::string::npos) << c.name << ": " << r.messages;
        EXPECT_EQ(e2e::parse_y4m(e2e::read_file(work_path(std::string("refused-") + c.name + ".y4m"))).frames.size(),
                  0u)
            << c.name;
    }
}

// Damaged streams (cut short, bytes flipped, units lost) end the run with pictures, never a crash or a hang.
TEST(E2eH264, DamagedStreamsEndCleanly) {
    const H264Fixture &f = fixture();
    ASSERT_TRUE(f.error.empty()) << f.error;
    const std::string whole = e2e::read_file(f.raw);
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(whole)) {
        const std::string in = work_path("damaged-" + d.name + ".264");
        const std::string out = work_path("damaged-" + d.name + ".y4m");
        e2e::write_file(in, d.bytes);
        const e2e::RunResult r = run_converter({"-i", in, "-y", out});
        EXPECT_FALSE(r.timed_out) << d.name;
        EXPECT_EQ(r.status, 0) << d.name << ": " << r.messages.substr(0, 2000);
        EXPECT_GT(e2e::parse_y4m(e2e::read_file(out)).frames.size(), 20u) << d.name;
    }
}

}  // namespace
