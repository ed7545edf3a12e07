// Damaged and hostile JPEG streams, rewritten by the test from cjpeg files:
// each is refused where it would have the decoder read or write outside
// what it holds, and decodes on where what it names is sound. Every packet
// goes through a heap block of exactly its size, so the sanitizer build sees
// any overread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "codecs/image/mjpeg_decoder_helpers.h"
#include "support/test_files.h"

namespace {

using namespace mjpegtest;
using test_support::ScratchDir;

// A cjpeg file of the test picture, with its djpeg decoding when asked.
std::string cjpeg(const ScratchDir &dir, const std::string &name, int w, int h, const std::string &options,
                  Raster *reference = nullptr, int channels = 3) {
    const std::string in = dir.file(name + ".pnm"), out = dir.file(name + ".jpg");
    test_support::write_file(in, to_pnm(test_picture(w, h, channels)));
    if (!sh("cjpeg " + options + " -outfile " + out + " " + in)) return {};
    if (reference) {
        if (!sh("djpeg -dct int -nosmooth -outfile " + dir.file(name + ".ref") + " " + out)) return {};
        if (!parse_pnm(test_support::read_text(dir.file(name + ".ref")), reference)) return {};
    }
    return test_support::read_text(out);
}

size_t find_marker(const std::vector<Segment> &segments, int marker, size_t from = 0) {
    for (size_t i = from; i < segments.size(); i++)
        if (segments[i].marker == marker) return i;
    return segments.size();
}

bool have_tools() { return test_support::have_program("cjpeg") && test_support::have_program("djpeg"); }

// Streams whose headers promise what they do not hold, or name sampling,
// tables or bands the decoder has no room for: the packet fails, without a
// crash, and a sound picture decodes afterwards in the same session.
struct Refusal {
    const char *name;
    const char *cjpeg_options;
    // Rewrites the file's segments into the hostile packet.
    std::function<void(std::vector<Segment> &)> rewrite;
};

// Ends the packet inside the first segment of the marker, drop bytes before its end.
void cut_inside(std::vector<Segment> &g, int marker, size_t drop) {
    const size_t i = find_marker(g, marker);
    ASSERT_LT(i, g.size());
    ASSERT_GT(g[i].bytes.size(), drop);
    g[i].bytes.resize(g[i].bytes.size() - drop);
    g.resize(i + 1);
}

const Refusal kRefusals[] = {
    // The frame header's last table selector lies beyond the packet.
    {"frame_header_cut", "-quality 75", [](std::vector<Segment> &g) { cut_inside(g, 0xC0, 1); }},
    // The Huffman segment's symbols lie beyond the packet.
    {"huffman_segment_cut", "-quality 75", [](std::vector<Segment> &g) { cut_inside(g, 0xC4, 5); }},
    // A factor of 0 in a grey frame (its scan's unit count would divide by it).
    {"factor_zero", "-quality 75 -grayscale",
     [](std::vector<Segment> &g) {
         const size_t i = find_marker(g, 0xC0);
         ASSERT_LT(i, g.size());
         g[i].bytes[2 + 2 + 1 + 4 + 1 + 1] = 0x01;  // component 0: h 0, v 1
     }},
    // Chroma sampled more finely than luma: no planar layout holds it.
    {"chroma_finer_than_luma", "-quality 75 -sample 1x1,2x2,2x2", nullptr},
    // 4:4:0 and 3:1 horizontal sampling have no layout either.
    {"vertical_only_subsampling", "-quality 75 -sample 1x2", nullptr},
    {"three_to_one", "-quality 75 -sample 3x1", nullptr},
    // A DC table symbol (size category) of 0x20: 32 difference bits.
    {"dc_symbol_above_categories", "-quality 75",
     [](std::vector<Segment> &g) {
         const size_t i = find_marker(g, 0xC4);
         ASSERT_LT(i, g.size());
         std::string &b = g[i].bytes;
         ASSERT_EQ((uint8_t)b[4] >> 4, 0);  // a DC table comes first
         b[4 + 17] = 0x20;                   // its first symbol
     }},
};

class RefusalTable : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTable, HostileHeaderFailsThePacketAndTheSessionGoesOn) {
    const Refusal &r = GetParam();
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_refusal");
    const std::string hostile_source = cjpeg(dir, "h", 40, 24, r.cjpeg_options);
    ASSERT_FALSE(hostile_source.empty());
    auto segments = split_segments(hostile_source);
    if (r.rewrite) r.rewrite(segments);
    if (::testing::Test::HasFatalFailure()) return;
    Raster reference;
    const std::string sound = cjpeg(dir, "s", 40, 24, "-quality 80", &reference);
    ASSERT_FALSE(sound.empty());

    Decoder decoder;
    const Decoded hostile = decoder.decode(join_segments(segments));
    EXPECT_EQ(hostile.result, -1);
    EXPECT_EQ(hostile.got, 0);
    const Decoded after = decoder.decode(sound);
    ASSERT_NE(after.got, 0);
    EXPECT_GE(psnr(to_rgb(after), reference), 45);
}

INSTANTIATE_TEST_SUITE_P(Mjpeg, RefusalTable, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// Table segments cut short by the end of a packet change no table: a later
// picture that relies on the tables it got before decodes as before.
TEST(MjpegDamage, CutTableSegmentsLeaveTheTablesAlone) {
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_cut_tables");
    Raster reference;
    const std::string jpeg = cjpeg(dir, "a", 48, 32, "-quality 60 -optimize", &reference);
    ASSERT_FALSE(jpeg.empty());
    const auto segments = split_segments(jpeg);
    // The picture with no table segments at all: it needs those of the first.
    std::vector<Segment> bare;
    for (const Segment &g : segments)
        if (g.marker != 0xDB && g.marker != 0xC4) bare.push_back(g);
    for (const int marker : {0xDB, 0xC4}) {
        SCOPED_TRACE(marker == 0xDB ? "quantiser tables" : "Huffman tables");
        const size_t i = find_marker(segments, marker);
        ASSERT_LT(i, segments.size());
        // SOI and the table segment without most of its values (the first
        // ten quantisers; all but a few Huffman symbols).
        const size_t keep = marker == 0xDB ? 2 + 2 + 1 + 10 : segments[i].bytes.size() - 5;
        const std::string cut = segments[0].bytes + segments[i].bytes.substr(0, keep);
        Decoder decoder;
        ASSERT_NE(decoder.decode(jpeg).got, 0);
        decoder.decode(cut);
        const Decoded d = decoder.decode(join_segments(bare));
        ASSERT_NE(d.got, 0);
        EXPECT_GE(psnr(to_rgb(d), reference), 45);
    }
}

// A scan naming more components than its frame has is not decoded: in a
// progressive frame (which starts black) it leaves the picture black.
TEST(MjpegDamage, ScanWithMoreComponentsThanTheFrameIsRefused) {
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_scan_count");
    const std::string jpeg = cjpeg(dir, "g", 32, 32, "-quality 75 -progressive -grayscale", nullptr, 1);
    ASSERT_FALSE(jpeg.empty());
    auto segments = split_segments(jpeg);
    const size_t first = find_marker(segments, 0xDA);
    ASSERT_LT(first, segments.size());
    std::vector<Segment> kept(segments.begin(), segments.begin() + (std::ptrdiff_t)first + 1);
    kept.push_back(segments.back());  // EOI
    // The DC scan of the one component, listed twice.
    std::string &sos = kept[first].bytes;
    ASSERT_EQ((uint8_t)sos[4], 1);
    const std::string entry = sos.substr(5, 2);
    sos = std::string("\xFF\xDA\x00\x0A\x02", 5) + entry + entry + sos.substr(7);
    Decoder sound_decoder;
    const Decoded sound = sound_decoder.decode(join_segments(std::vector<Segment>(kept.begin(), kept.end())));
    ASSERT_NE(sound.got, 0);
    EXPECT_TRUE(std::all_of(sound.plane[0].begin(), sound.plane[0].end(), [](uint8_t v) { return v == 0; }));
}

// A progressive band ending past coefficient 63 is not decoded: the picture
// is that of the stream without the scan.
TEST(MjpegDamage, BandPastTheLastCoefficientIsRefused) {
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_band_end");
    const std::string jpeg = cjpeg(dir, "p", 40, 32, "-quality 85 -progressive");
    ASSERT_FALSE(jpeg.empty());
    auto segments = split_segments(jpeg);
    // The first AC scan (Ss > 0).
    size_t ac = segments.size();
    for (size_t i = 0; i < segments.size() && ac == segments.size(); i++) {
        const std::string &b = segments[i].bytes;
        if (segments[i].marker == 0xDA && b.size() > 9) {
            const int n = (uint8_t)b[4];
            if ((uint8_t)b[5 + 2 * n] > 0) ac = i;
        }
    }
    ASSERT_LT(ac, segments.size());
    std::vector<Segment> without = segments;
    without.erase(without.begin() + (std::ptrdiff_t)ac);
    std::vector<Segment> hostile = segments;
    const int n = (uint8_t)hostile[ac].bytes[4];
    hostile[ac].bytes[5 + 2 * n + 1] = (char)70;  // Se
    Decoder a, b;
    const Decoded want = a.decode(join_segments(without));
    const Decoded got = b.decode(join_segments(hostile));
    ASSERT_NE(want.got, 0);
    ASSERT_NE(got.got, 0);
    EXPECT_EQ(got.plane[0], want.plane[0]);
    EXPECT_EQ(got.plane[1], want.plane[1]);
}

// A lossless RGB frame leaves the session's colour handling as RGB; the
// baseline picture after it must still go into planes of its own layout.
TEST(MjpegDamage, RgbOfALosslessFrameDoesNotCarryOver) {
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_rgb_flag");
    Raster reference;
    const std::string jpeg = cjpeg(dir, "b", 40, 24, "-quality 80", &reference);
    ASSERT_FALSE(jpeg.empty());
    // SOI, a lossless frame header of three components sampled 1x1, EOI.
    const std::string lossless = std::string("\xFF\xD8\xFF\xC3\x00\x11\x08\x00\x18\x00\x28\x03"
                                             "\x01\x11\x00\x02\x11\x00\x03\x11\x00\xFF\xD9",
                                             23);
    // The same picture without its SOI: the frame header alone must settle it.
    auto segments = split_segments(jpeg);
    segments.erase(segments.begin());
    for (const bool with_soi : {true, false}) {
        SCOPED_TRACE(with_soi ? "with SOI" : "without SOI");
        Decoder decoder;
        decoder.decode(lossless);
        const Decoded d = decoder.decode(with_soi ? jpeg : join_segments(segments));
        ASSERT_NE(d.got, 0);
        EXPECT_GE(psnr(to_rgb(d), reference), 45);
    }
}

// Every cut and a byte flipped at every position of a small file's headers
// and first scan bytes: no crash, no overread, no hang.
TEST(MjpegDamage, EveryCutAndFlippedHeaderByteEndsCleanly) {
    if (!have_tools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
    ScratchDir dir("mjpeg_flip");
    for (const char *options : {"-quality 75 -restart 1", "-quality 75 -progressive", "-quality 50 -sample 2x1",
                                "-quality 95 -progressive -sample 1x1 -restart 1B"}) {
        const std::string jpeg = cjpeg(dir, "f", 24, 16, options);
        ASSERT_FALSE(jpeg.empty());
        Decoder decoder(24, 32);
        for (size_t n = 0; n < jpeg.size(); n += 3) decoder.decode(jpeg.substr(0, n));
        const size_t limit = std::min<size_t>(jpeg.size(), 700);
        for (size_t i = 0; i < limit; i++) {
            for (const uint8_t x : {0x01, 0x80, 0xFF}) {
                std::string damaged = jpeg;
                damaged[i] = (char)(damaged[i] ^ x);
                decoder.decode(damaged);
            }
        }
    }
}

}  // namespace
