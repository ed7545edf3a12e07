// H.264 copied from MP4 (length-prefixed units) into AVI, MPEG-TS and raw
// streams: the units GStreamer, ts2es and mkvmerge read back are the
// original's, with the parameter sets in front of every IDR picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using Units = std::vector<std::string>;

// Splits units that each follow a four-byte big-endian length: 00 00 01 02 announces 258 bytes.
// Fewer than four bytes left over at the end are ignored.
Units split_lengths(const std::string &s) {
    Units out;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const size_t n = (size_t(uint8_t(s[pos])) << 24) | (size_t(uint8_t(s[pos + 1])) << 16) |
                         (size_t(uint8_t(s[pos + 2])) << 8) | uint8_t(s[pos + 3]);
        pos += 4;
        // Comparing with what remains, instead of adding n to pos, can't overflow; pos is within
        // the string because the loop condition covered the four bytes.
        if (n > s.size() - pos) {
            ADD_FAILURE() << "unit length past the end at " << pos;
            break;
        }
        out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}

// Splits an Annex B stream at its 00 00 01 codes; anything before the first code is dropped.
Units split_start_codes(const std::string &s) {
    Units out;
    // The explicit length is needed, since a plain literal would end at its first zero.
    const std::string sc("\0\0\1", 3);
    size_t at = s.find(sc);
    while (at != std::string::npos) {
        const size_t begin = at + 3;
        size_t next = s.find(sc, begin);
        // A unit never ends in a zero byte, so zeros before the next code belong to that code. In
        // 00 00 00 01 65 AA 00 00 00 01 41 the first unit begins at 4, the next code is found at
        // 7, and trimming to 6 leaves 65 AA.
        size_t end = next == std::string::npos ? s.size() : next;
        while (end > begin && s[end - 1] == 0) end--;  // the long start code's leading zero
        out.push_back(s.substr(begin, end - begin));
        at = next;
    }
    return out;
}

// The type is the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65
// gives 5 (IDR slice). An empty unit gives -1, which matches no type.
int type_of(const std::string &unit) { return unit.empty() ? -1 : uint8_t(unit[0]) & 0x1F; }

// The source MP4 and its units are made once for the suite; each test copies the MP4 into another
// container, extracts the units again and compares them with that one list.
class H264Annexb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!e2e::have_program("gst-launch-1.0")) return;
        mp4 = e2e::work_path("x.mp4");
        // The second pipeline writes the MP4's samples out as they are stored, with length
        // prefixes, which is why split_lengths reads them.
        const e2e::RunResult r = e2e::run_bash(
            "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120 ! x264enc bframes=2 "
            "key-int-max=10 ! mp4mux ! filesink location=" +
            mp4 + " && gst-launch-1.0 -q filesrc location=" + mp4 +
            " ! qtdemux ! video/x-h264 ! filesink location=" + mp4 + ".es");
        // An empty mp4 is the signal for SetUp to skip each test, both here and when GStreamer is
        // absent.
        if (r.status != 0)
            mp4.clear();
        else
            original = split_lengths(e2e::read_file(mp4 + ".es"));
    }
    void SetUp() override {
        if (mp4.empty()) GTEST_SKIP() << "GStreamer with x264enc and mp4mux is needed";
    }
    // Our units must be the original's, parameter sets apart (x264 repeats
    // them in band, so they must not be doubled), with one SPS/PPS pair for
    // every IDR picture.
    static Units without_sets(const Units &units) {
        Units out;
        for (const std::string &u : units)
            if (type_of(u) != 7 && type_of(u) != 8) out.push_back(u);
        return out;
    }
    // Checks the parameter sets by position and count, and all other units by content and order.
    static void check_units(const std::string &stream) {
        const Units got = split_start_codes(stream);
        ASSERT_FALSE(original.empty());
        int sets = 0;
        const std::string *first_sps = nullptr;
        for (size_t i = 0; i < got.size(); i++) {
            if (type_of(got[i]) != 7) continue;
            // Keeps got[i + 1] in range when a sequence set is the last unit.
            ASSERT_LT(i + 1, got.size());
            EXPECT_EQ(type_of(got[i + 1]), 8) << "picture set after the sequence set";
            if (!first_sps) first_sps = &got[i];
            EXPECT_EQ(got[i], *first_sps);
            sets++;
        }
        const Units stripped = without_sets(got), want = without_sets(original);
        EXPECT_TRUE(stripped == want) << stripped.size() << " units against " << want.size();
        // An IDR picture may be coded as several slices, so a run of adjacent type 5 units counts
        // once: 5 5 1 1 5 makes two pictures.
        int idr_pictures = 0;
        for (size_t i = 0; i < want.size(); i++)
            if (type_of(want[i]) == 5 && (i == 0 || type_of(want[i - 1]) != 5)) idr_pictures++;
        EXPECT_EQ(sets, idr_pictures);
        EXPECT_GT(idr_pictures, 0);
    }
    // Confirms that another program recognises the codec and the picture size from the file alone.
    static void check_mkvmerge(const std::string &path) {
        if (!e2e::have_program("mkvmerge")) return;
        const e2e::RunResult r = e2e::run({"mkvmerge", "-J", path});
        EXPECT_NE(r.output.find("\"codec\": \"AVC/H.264/MPEG-4p10\""), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\"pixel_dimensions\": \"160x120\""), std::string::npos) << r.output;
    }
    static inline std::string mp4;
    static inline Units original;
};

// Both names raw H.264 files go by choose the format.
TEST_F(H264Annexb, RawStream) {
    for (const char *name : {"y.h264", "y.264"}) {
        const std::string out = e2e::work_path(name);
        ASSERT_EQ(e2e::run_converter({"-y", "-i", mp4, "-vcodec", "copy", out}).status, 0) << name;
        check_units(e2e::read_file(out));
        check_mkvmerge(out);
    }
}

TEST_F(H264Annexb, TransportStream) {
    const std::string out = e2e::work_path("y.ts");
    ASSERT_EQ(e2e::run_converter({"-y", "-i", mp4, "-vcodec", "copy", out}).status, 0);
    check_mkvmerge(out);
    // The mkvmerge check above needs no extraction, so it still counts where ts2es is missing.
    if (!e2e::have_program("ts2es")) return;
    ASSERT_EQ(e2e::run({"ts2es", "-quiet", out, out + ".es"}).status, 0);
    check_units(e2e::read_file(out + ".es"));
}

TEST_F(H264Annexb, Avi) {
    const std::string out = e2e::work_path("y.avi");
    ASSERT_EQ(e2e::run_converter({"-y", "-i", mp4, "-vcodec", "copy", out}).status, 0);
    ASSERT_EQ(e2e::run_bash("gst-launch-1.0 -q filesrc location=" + out +
                            " ! avidemux ! video/x-h264 ! filesink location=" + out + ".es")
                  .status,
              0);
    check_units(e2e::read_file(out + ".es"));
    if (e2e::have_program("mediainfo")) {
        // One count for each of the 30 source buffers; substr leaves out the line end.
        const e2e::RunResult r = e2e::run({"mediainfo", "--Inform=Video;%FrameCount%", out});
        EXPECT_EQ(r.output.substr(0, 2), "30");
    }
}

// The opposite case: in MP4 the units keep their lengths and must equal the original list exactly,
// parameter sets included, so nothing may be inserted or removed.
TEST_F(H264Annexb, Mp4KeepsLengthPrefixedUnits) {
    const std::string out = e2e::work_path("y.mp4");
    ASSERT_EQ(e2e::run_converter({"-y", "-i", mp4, "-vcodec", "copy", out}).status, 0);
    ASSERT_EQ(e2e::run_bash("gst-launch-1.0 -q filesrc location=" + out +
                            " ! qtdemux ! video/x-h264 ! filesink location=" + out + ".es")
                  .status,
              0);
    EXPECT_TRUE(split_lengths(e2e::read_file(out + ".es")) == original);
}

}  // namespace
