// VC-1 through containers: an advanced-profile stream from the test-side
// writer, put into Matroska by mkvmerge (independent), copied by the converter
// into ASF and Matroska, decoded by the converter from each file (and from the
// elementary stream) to the writer's reference pictures, and the copies'
// frames read back with GStreamer's demuxers byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "codecs/vc1/vc1_writer.h"
#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;
using namespace vc1_test;

struct Written {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Frame> reference;
    std::string elementary;  // sequence header, entry point, then every packet
    std::vector<uint8_t> extra;
};

void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
}
void put16(std::string &s, uint32_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
}
std::string chunk(const std::string &id, const std::string &body) {
    std::string c = id;
    put32(c, uint32_t(body.size()));
    c += body;
    if (body.size() & 1) c.push_back('\0');
    return c;
}

// A plain AVI of WMV3 frames at 25 fps, the sequence header behind the
// bitmap header, the first frame marked key in the index: what a simple or
// main profile stream comes in when no ASF file is at hand.
std::string wmv3_avi(const Written &w) {
    std::string avih;
    put32(avih, 40000);
    for (uint32_t v : {0u, 0u, 0x10u, uint32_t(w.packets.size()), 0u, 1u, 1u << 16, 64u, 48u, 0u, 0u, 0u, 0u})
        put32(avih, v);
    std::string strh = "vidsWMV3";
    for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, uint32_t(w.packets.size()), 1u << 16, 0xFFFFFFFFu, 0u}) put32(strh, v);
    for (uint32_t v : {0u, 0u, 64u, 48u}) put16(strh, v);
    std::string strf;
    put32(strf, uint32_t(40 + w.extra.size()));
    put32(strf, 64);
    put32(strf, 48);
    put16(strf, 1);
    put16(strf, 24);
    strf += "WMV3";
    for (int i = 0; i < 5; i++) put32(strf, 0);
    strf.append(w.extra.begin(), w.extra.end());
    const std::string strl = "strl" + chunk("strh", strh) + chunk("strf", strf);
    const std::string hdrl = "hdrl" + chunk("avih", avih) + chunk("LIST", strl);
    std::string movi = "movi", idx;
    for (size_t i = 0; i < w.packets.size(); i++) {
        idx += "00dc";
        put32(idx, i == 0 ? 0x10u : 0u);
        put32(idx, uint32_t(movi.size()));
        put32(idx, uint32_t(w.packets[i].size()));
        movi += chunk("00dc", std::string(w.packets[i].begin(), w.packets[i].end()));
    }
    const std::string body = "AVI " + chunk("LIST", hdrl) + chunk("LIST", movi) + chunk("idx1", idx);
    return chunk("RIFF", body);
}

// Six pictures of 64x48: I, then P and B for the advanced profile; I then
// P only for the main profile (no B pictures: MAXBFRAMES 0).
Written write_stream(int profile = 3) {
    SequenceParams s;
    s.profile = profile;
    s.width = 64;
    s.height = 48;
    s.display_ext = profile == 3;
    Vc1Model model(s);
    Written w;
    uint32_t r = 99;
    auto next = [&](int lo, int hi) {
        r = r * 1664525u + 1013904223u;
        return lo + int((r >> 8) % uint32_t(hi - lo + 1));
    };
    auto intra = [&]() {
        PictureDesc p;
        p.pqindex = 6;
        p.mbs.resize(12);
        for (auto &m : p.mbs)
            for (auto &b : m.block) {
                b.dc = next(-10, 10);
                if (next(0, 1)) b.ac = {{next(0, 3), next(1, 3), 0}, {next(0, 5), -next(1, 2), 0}};
            }
        return p;
    };
    auto predicted = [&](int kind) {
        PictureDesc p;
        p.kind = kind;
        p.pqindex = 6;
        p.bfraction = 0;
        p.mbs.resize(12);
        for (auto &m : p.mbs) {
            m.btype = next(0, 2);
            m.dmv[0][0] = next(-4, 4);
            m.dmv[0][1] = next(-4, 4);
            m.dmv[1][0] = next(-4, 4);
            m.dmv[1][1] = next(-4, 4);
            if (next(0, 2)) m.block[next(0, 5)].part[0] = {{next(0, 3), next(1, 3), 0}};
        }
        return p;
    };
    const int b = profile == 3 ? KindB : KindP;
    const std::vector<PictureDesc> pics = {intra(), predicted(KindP), predicted(b), predicted(KindP),
                                           predicted(b), predicted(KindP)};
    const std::vector<uint8_t> extra = model.extra_data();
    w.extra = extra;
    w.elementary.assign(extra.begin(), extra.end());
    for (const PictureDesc &p : pics) {
        w.packets.push_back(model.write_picture(p));
        EXPECT_EQ(model.error, "");
        w.elementary.append(w.packets.back().begin(), w.packets.back().end());
    }
    model.finish();
    w.reference = model.output();
    return w;
}

// Key flags of the frames of one demuxer pad: false for GStreamer's delta units.
std::vector<bool> pad_keys(const std::string &file, const std::string &demuxer) {
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location='" + file + "' ! " + demuxer +
                                      " name=d d.video_0 ! fakesink silent=false 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<bool> keys;
    const std::regex flags("chain   \\*+.*flags: [0-9a-f]+ ([^,]*),");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), flags), end; it != end; ++it)
        keys.push_back((*it)[1].str().find("delta-unit") == std::string::npos);
    return keys;
}

// Frames of one demuxer pad, as GStreamer hands them on.
std::vector<std::string> pad_buffers(const std::string &file, const std::string &demuxer, const std::string &name) {
    const std::string dir = work_path("vc1_pads_" + name);
    const e2e::RunResult r =
        run_bash("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && gst-launch-1.0 -q filesrc location='" + file +
                 "' ! " + demuxer + " name=d d.video_0 ! multifilesink location='" + dir + "/%05d' && ls '" + dir + "'");
    EXPECT_EQ(r.status, 0) << name << ": " << r.messages;
    std::vector<std::string> out;
    for (int i = 0;; i++) {
        char n[32];
        std::snprintf(n, sizeof n, "/%05d", i);
        FILE *f = std::fopen((dir + n).c_str(), "rb");
        if (!f) break;
        std::fclose(f);
        out.push_back(read_file(dir + n));
    }
    return out;
}

std::string frame_bytes(const Frame &f) {
    std::string s;
    for (const auto &p : f.planes) s.append(p.begin(), p.end());
    return s;
}

TEST(Vc1CopyTest, CopiedIntoAsfAndMatroskaKeepsFramesAndDecodesToTheReference) {
    if (!have_program("mkvmerge") || !have_program("gst-launch-1.0")) GTEST_SKIP() << "mkvmerge or GStreamer missing";
    const Written w = write_stream();
    const std::string es = work_path("vc1_source.vc1"), src = work_path("vc1_source.mkv");
    e2e::write_file(es, w.elementary);
    const e2e::RunResult mux = run_bash("mkvmerge -q -o '" + src + "' '" + es + "'");
    ASSERT_LE(mux.status, 1) << mux.output << mux.messages;  // 1: warnings only

    const std::string asf = work_path("vc1_copy.asf"), mkv = work_path("vc1_copy.mkv");
    for (const std::string &out : {asf, mkv}) {
        const e2e::RunResult r = run_converter({"-i", src, "-vcodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << out << ": " << r.messages;
    }

    // Every file, the elementary stream too, decodes through our demuxers and
    // decoder to the reference.
    for (const std::string &file : {es, src, asf, mkv}) {
        SCOPED_TRACE(file);
        const e2e::Y4m y = e2e::decode_to_y4m({"-i", file, "-vsync", "0"}, "vc1_decoded");
        ASSERT_EQ(y.error, "");
        ASSERT_EQ(y.frames.size(), w.reference.size());
        for (size_t i = 0; i < y.frames.size(); i++) {
            const std::string ref = frame_bytes(w.reference[i]);
            size_t at = 0;
            while (at < ref.size() && at < y.frames[i].size() && ref[at] == y.frames[i][at]) at++;
            EXPECT_EQ(at, ref.size()) << "picture " << i << " differs first at byte " << at;
        }
    }

    // The copies carry the source's frames unchanged; mkvmerge leaves the
    // sequence header and entry point in front of the first frame, and a
    // Matroska output, whose headers go into the track's private data, drops
    // them there.
    const std::vector<std::string> source = pad_buffers(src, "matroskademux", "source");
    ASSERT_EQ(source.size(), w.packets.size());
    EXPECT_EQ(pad_buffers(asf, "asfdemux", "asf"), source);
    std::vector<std::string> without_headers = source;
    const size_t frame = without_headers[0].find(std::string("\0\0\1\x0D", 4));
    ASSERT_NE(frame, std::string::npos);
    without_headers[0].erase(0, frame);
    EXPECT_EQ(std::string(without_headers[0].data(), 4), std::string("\0\0\1\x0D", 4));
    EXPECT_EQ(pad_buffers(mkv, "matroskademux", "mkv"), without_headers);
}

// Only the I picture of the stream is a key frame in the copies: the VC-1
// parser, which the Matroska demuxer runs on video tracks, reports each
// frame's picture type.
TEST(Vc1CopyTest, CopiesKeepTheKeyFlagsOfTheSource) {
    if (!have_program("mkvmerge") || !have_program("gst-launch-1.0")) GTEST_SKIP() << "mkvmerge or GStreamer missing";
    const Written w = write_stream();
    const std::string es = work_path("vc1_keys.vc1"), src = work_path("vc1_keys.mkv");
    e2e::write_file(es, w.elementary);
    ASSERT_LE(run_bash("mkvmerge -q -o '" + src + "' '" + es + "'").status, 1);
    const std::vector<bool> expected = {true, false, false, false, false, false};
    ASSERT_EQ(pad_keys(src, "matroskademux"), expected);
    const std::string asf = work_path("vc1_keys.asf"), mkv = work_path("vc1_keys.mkv2.mkv");
    for (const std::string &out : {asf, mkv}) {
        const e2e::RunResult r = run_converter({"-i", src, "-vcodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
    }
    EXPECT_EQ(pad_keys(mkv, "matroskademux"), expected);
    EXPECT_EQ(pad_keys(asf, "asfdemux"), expected);
}

// Main profile (WMV3) frames from an AVI copied into ASF and Matroska by our
// muxers: every file decodes to the writer's reference pictures, and the
// copies' frames and key flags, read back by GStreamer's demuxers, are the
// source's byte for byte.
TEST(Vc1CopyTest, Wmv3CopiedIntoAsfAndMatroskaKeepsFramesAndDecodesToTheReference) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer missing";
    const Written w = write_stream(1);
    ASSERT_FALSE(w.extra.empty());
    const std::string src = work_path("wmv3_source.avi");
    e2e::write_file(src, wmv3_avi(w));
    const std::string asf = work_path("wmv3_copy.asf"), mkv = work_path("wmv3_copy.mkv");
    for (const std::string &out : {asf, mkv}) {
        const e2e::RunResult r = run_converter({"-i", src, "-vcodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << out << ": " << r.messages;
    }
    for (const std::string &file : {src, asf, mkv}) {
        SCOPED_TRACE(file);
        const e2e::Y4m y = e2e::decode_to_y4m({"-i", file, "-vsync", "0"}, "wmv3_decoded");
        ASSERT_EQ(y.error, "");
        ASSERT_EQ(y.frames.size(), w.reference.size());
        for (size_t i = 0; i < y.frames.size(); i++) EXPECT_EQ(y.frames[i], frame_bytes(w.reference[i])) << "picture " << i;
    }
    std::vector<std::string> packets;
    for (const auto &p : w.packets) packets.emplace_back(p.begin(), p.end());
    EXPECT_EQ(pad_buffers(src, "avidemux", "wmv3_source"), packets);
    EXPECT_EQ(pad_buffers(asf, "asfdemux", "wmv3_asf"), packets);
    EXPECT_EQ(pad_buffers(mkv, "matroskademux", "wmv3_mkv"), packets);
    const std::vector<bool> keys = {true, false, false, false, false, false};
    EXPECT_EQ(pad_keys(asf, "asfdemux"), keys);
    EXPECT_EQ(pad_keys(mkv, "matroskademux"), keys);
}

}  // namespace
