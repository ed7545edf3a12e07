// Theora streams made by libtheora, decoded by the converter: every picture
// matches libtheora's own decode of the same file, sample for sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "codecs/theora/theora_helpers.h"
#include "e2e_helpers.h"

namespace {

using theora_reference::Decoded;
using theora_reference::EncodeSettings;

// One parameter of TheoraDecode. The members with defaults come last so that add() in cases() can
// fill just the first three. The name also goes into the file names and the test name, so it must
// be unique and hold only letters, digits and underscores.
struct Case {
    const char *name;
    EncodeSettings settings;
    int frames;
    const char *container = "ogg";  // "mkv": the Ogg file remuxed by mkvmerge
    bool block_motion = false;      // pictures that make four-vector macroblocks
};

// Builds the parameter list. add() covers the settings most rows need; chroma, duplicates,
// container and block_motion are set afterwards through out.back(), so such a line must directly
// follow the add() it belongs to.
std::vector<Case> cases() {
    std::vector<Case> out;
    // Quality and bit rate are alternatives: rows with a bit rate pass quality 0, and rows with a
    // quality pass bit rate 0.
    auto add = [&](const char *name, int w, int h, int quality, int bit_rate, int key, bool vp3, int px, int py,
                   int frames) {
        EncodeSettings s;
        s.width = w;
        s.height = h;
        s.quality = quality;
        s.bit_rate = bit_rate;
        s.key_interval = key;
        s.vp3_compatible = vp3;
        s.picture_x = px;
        s.picture_y = py;
        out.push_back({name, s, frames});
    };
    // Theora codes whole macroblocks of 16 by 16, so 330 by 190 needs a coded frame of 336 by 192,
    // and the decoder has to cut the surplus off again.
    add("odd_size_q48", 330, 190, 48, 0, 64, false, 0, 0, 24);
    add("qhd_q20_key8", 640, 360, 20, 0, 8, false, 0, 0, 20);
    add("small_q63_key1", 64, 48, 63, 0, 1, false, 0, 0, 6);
    add("bit_rate", 176, 144, 0, 400000, 12, false, 0, 0, 30);
    add("vp3_compatible", 330, 190, 30, 0, 10, true, 0, 0, 16);
    add("picture_offsets", 100, 70, 40, 0, 32, false, 6, 4, 10);
    add("wider_than_2048", 2100, 36, 40, 0, 4, false, 0, 0, 5);
    // Chroma at half width only, and at full resolution; with motion, key frames and picture offsets.
    add("chroma_422", 330, 190, 40, 0, 12, false, 0, 0, 16);
    out.back().settings.chroma = theora_reference::Chroma::C422;
    add("chroma_422_offsets", 100, 70, 30, 0, 32, false, 6, 4, 10);
    out.back().settings.chroma = theora_reference::Chroma::C422;
    add("chroma_444", 330, 190, 40, 0, 12, false, 0, 0, 16);
    out.back().settings.chroma = theora_reference::Chroma::C444;
    add("chroma_444_bit_rate", 176, 144, 0, 300000, 30, false, 2, 6, 24);
    out.back().settings.chroma = theora_reference::Chroma::C444;
    const theora_reference::Chroma chromas[] = {theora_reference::Chroma::C420, theora_reference::Chroma::C422,
                                                theora_reference::Chroma::C444};
    // Read with the same index as chromas, so both arrays must keep one order. Index 1 is 4:2:2,
    // the layout that gets quality 10 instead of 20.
    const char *four_vector_names[] = {"four_vectors_420", "four_vectors_422", "four_vectors_444"};
    for (int k = 0; k < 3; k++) {
        // Qualities at which libtheora chooses some four-vector macroblocks for each layout.
        add(four_vector_names[k], 128, 96, k == 1 ? 10 : 20, 0, 64, false, 0, 0, 10);
        out.back().settings.chroma = chromas[k];
        out.back().block_motion = true;
    }
    // Dropped frames: zero-length packets repeat the frame before, each with its own time.
    add("dropped_frames", 96, 64, 40, 0, 16, false, 0, 0, 12);
    // Entry i says how often frame i is repeated after its first showing. The entries add up to 7,
    // so 12 source frames become 19 in the stream.
    out.back().settings.duplicates = {0, 2, 0, 0, 1, 0, 0, 0, 0, 3, 0, 1};
    // The Matroska row is a copy of the Ogg row, so both test the same stream. push_back accepts a
    // reference into its own vector even when it has to reallocate. The new name keeps the files
    // of the two rows apart.
    out.push_back(out.back());
    out.back().name = "dropped_frames_mkv";
    out.back().container = "mkv";
    return out;
}

class TheoraDecode : public ::testing::TestWithParam<Case> {};

// libtheora both makes the stream and decodes it for reference; the converter then decodes the
// same file twice, once to raw video for the pictures and once to framecrc for their times. The
// reference is checked first, so a fault in the test's own stream shows up before the converter is
// judged.
TEST_P(TheoraDecode, MatchesLibtheoraFrameForFrame) {
    const Case &c = GetParam();
    const std::string ogg = e2e::work_path(std::string(c.name) + ".ogg");
    const std::string out = e2e::work_path(std::string(c.name) + ".yuv");
    std::string error;
    const auto frames =
        c.block_motion
            ? theora_reference::make_block_motion_frames(c.settings.width, c.settings.height, c.frames,
                                                         c.settings.chroma)
            : theora_reference::make_frames(c.settings.width, c.settings.height, c.frames, c.settings.chroma);
    ASSERT_TRUE(theora_reference::encode_ogg(c.settings, frames, ogg, error)) << error;
    Decoded ref;
    ASSERT_TRUE(theora_reference::decode_ogg(ogg, ref, error)) << error;
    ASSERT_TRUE(ref.chroma == c.settings.chroma);
    // The reference must hold the repeats as frames of their own, for example 12 + 7 = 19 for
    // "dropped_frames". This also ensures that frames[0] exists when the frame size is taken from
    // it below.
    int repeats = 0;
    for (int d : c.settings.duplicates) repeats += d;
    ASSERT_EQ(int(ref.frames.size()), c.frames + repeats);
    std::string in = ogg;
    if (std::string(c.container) == "mkv") {
        if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge is missing";
        in = e2e::work_path(std::string(c.name) + ".mkv");
        const e2e::RunResult m = e2e::run({"mkvmerge", "-q", "-o", in, ogg});
        ASSERT_EQ(m.status, 0) << m.messages;
    }
    const e2e::RunResult r = e2e::run_converter({"-i", in, "-f", "rawvideo", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string ours = e2e::read_file(out);
    const size_t frame_size = ref.frames[0].size();
    // Must be an ASSERT: substr() below throws when its start lies beyond the end, which a short
    // output would cause.
    ASSERT_EQ(ours.size(), frame_size * ref.frames.size()) << r.messages;
    for (size_t f = 0; f < ref.frames.size(); f++) {
        const std::string want(ref.frames[f].begin(), ref.frames[f].end());
        const std::string got = ours.substr(f * frame_size, frame_size);
        if (want == got) continue;
        // The two strings are known to differ here, so the scan for the first difference stops
        // before their end.
        size_t at = 0;
        while (want[at] == got[at]) at++;
        FAIL() << "frame " << f << " differs first at byte " << at << " of " << frame_size;
    }
    // The pictures' times are the frame numbers the granule positions state.
    const e2e::RunResult crc = e2e::run_converter({"-i", in, "-f", "framecrc", "-y", "-"});
    ASSERT_EQ(crc.status, 0) << crc.messages;
    std::vector<long long> times;
    size_t line = 0;
    // Walks the listing line by line, the last one counting even without a newline. Blank lines,
    // lines that begin with '#' and lines that do not start with two numbers are passed over; of
    // the rest the second number is the time.
    while (line < crc.output.size()) {
        const size_t end = crc.output.find('\n', line);
        const std::string text = crc.output.substr(line, end == std::string::npos ? std::string::npos : end - line);
        line = end == std::string::npos ? crc.output.size() : end + 1;
        long long stream = 0, time = 0;
        if (text.empty() || text[0] == '#' || std::sscanf(text.c_str(), "%lld, %lld", &stream, &time) != 2) continue;
        times.push_back(time);
    }
    ASSERT_EQ(times.size(), ref.frame_numbers.size());
    // Times are expected in units of 1/90000 s. At 25 frames per second, for example, frame number
    // 3 would be due at 3 * 90000 / 25 = 10800. A repeat has a frame number of its own, so it must
    // not share the time of the frame before it.
    for (size_t f = 0; f < times.size(); f++)
        EXPECT_EQ(times[f], ref.frame_numbers[f] * 90000 * c.settings.rate_den / c.settings.rate_num) << "frame " << f;
}

// GStreamer's Theora encoder makes 4:4:4 at this size; its own decoder is
// the reference.
TEST(TheoraDecodeGstreamer, FourFourFourMatchesTheoradec) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is missing";
    const std::string in = e2e::work_path("gst444.ogg"), ref = e2e::work_path("gst444_ref.y4m");
    // The && runs the second pipeline, which writes the reference, only if the encode succeeded,
    // so one status covers both.
    const e2e::RunResult made = e2e::run_bash(
        "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=12 ! video/x-raw,width=352,height=288 ! theoraenc ! "
        "oggmux ! filesink location='" +
        in + "' && gst-launch-1.0 -q filesrc location='" + in +
        "' ! oggdemux ! theoradec ! y4menc ! filesink location='" + ref + "'");
    ASSERT_EQ(made.status, 0) << made.messages;
    const e2e::Y4m want = e2e::parse_y4m(e2e::read_file(ref));
    // The caps above do not ask for a chroma layout, so the test checks that 4:4:4 really came
    // out. rfind with position 0 can match only at the start, which makes this a test for "begins
    // with 444".
    ASSERT_EQ(want.chroma.rfind("444", 0), 0u) << want.header;
    ASSERT_EQ(want.frames.size(), 12u);
    const e2e::Y4m got = e2e::decode_to_y4m({"-i", in}, "gst444");
    ASSERT_TRUE(got.error.empty()) << got.error;
    ASSERT_EQ(got.chroma.rfind("444", 0), 0u) << got.header;
    ASSERT_EQ(got.frames.size(), want.frames.size());
    for (size_t f = 0; f < want.frames.size(); f++) EXPECT_TRUE(got.frames[f] == want.frames[f]) << "frame " << f;
}

// The whole converter writes one picture per frame, repeats included.
TEST(TheoraDecodeDroppedFrames, Y4mHoldsEveryFrame) {
    EncodeSettings s;
    s.width = 64;
    s.height = 48;
    // Six pictures and 1 + 2 + 4 = 7 repeats make the 13 frames expected below. The four repeats
    // at the end have no later picture behind them, so an output that stops at the last coded
    // picture comes out short.
    s.duplicates = {1, 0, 2, 0, 0, 4};
    const std::string in = e2e::work_path("dropped_y4m.ogg");
    std::string error;
    ASSERT_TRUE(theora_reference::encode_ogg(s, theora_reference::make_frames(s.width, s.height, 6), in, error))
        << error;
    Decoded ref;
    ASSERT_TRUE(theora_reference::decode_ogg(in, ref, error)) << error;
    ASSERT_EQ(ref.frames.size(), 13u);
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in}, "dropped_frames");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.frames.size(), ref.frames.size());
    for (size_t f = 0; f < ref.frames.size(); f++)
        EXPECT_TRUE(y4m.frames[f] == std::string(ref.frames[f].begin(), ref.frames[f].end())) << "frame " << f;
}

// VP3 in AVI. No VP3 encoder exists here but libtheora's VP3-compatible
// mode, whose frames differ from VP3's only in the frame header: the test
// rewrites that header into VP3's layout and stores the frames in a minimal
// AVI of its own ("VP31"); our decode must equal libtheora's decode of the
// Theora stream. An empty chunk is a dropped frame.
class BitString {
public:
    // Appends the low n bits of v, highest first. A new zero byte is started whenever the last one
    // is full, so unused bits at the end stay zero: put(1, 5) on an empty string gives 0x08.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
            bits_++;
        }
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    // Counts the bits written so far; modulo 8 it gives the next free place in the last byte, so
    // it must advance with every bit, zero bits included.
    size_t bits_ = 0;
};

// Reads n bits from bit position at, highest bit first, the counterpart of BitString::put. The
// caller must see to it that at + n stays within the packet. For the byte 0x5E (01011110), one bit
// at 1 gives 1 and six bits at 2 give 30.
uint32_t bits_at(const std::vector<uint8_t> &p, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++, at++) v = v << 1 | ((p[at / 8] >> (7 - at % 8)) & 1u);
    return v;
}

// A Theora frame packet as a VP3 one: frame type, a zero bit, the quality
// index; key frames add 8 bits, the 5-bit version 1 and three zero bits.
bool theora_frame_to_vp3(const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
    // An empty packet is a dropped frame in both formats and has no header to rewrite.
    if (in.empty()) {
        out.clear();
        return true;
    }
    // Bit 0 is zero in a Theora frame packet, and bit 8 would announce a further quality index,
    // which the VP3 header written here has no place for. The size is tested first because bit 8
    // lies in the second byte.
    if (in.size() < 2 || bits_at(in, 0, 1) != 0 || bits_at(in, 8, 1) != 0) return false;  // one quality index
    const bool key = bits_at(in, 1, 1) == 0;
    BitString b;
    b.put(key ? 0 : 1, 1);
    b.put(0, 1);
    b.put(bits_at(in, 2, 6), 6);
    if (key) {
        b.put(0, 8);
        b.put(1, 5);
        b.put(0, 3);
    }
    // The Theora header takes 9 bits, or 12 in a key frame, whose three extra bits are dropped;
    // the VP3 header takes 8 or 24. What follows therefore moves by one bit in most frames and
    // cannot be copied bytewise. A 10-byte packet that is not a key frame has 80 - 9 = 71 bits
    // left, 79 with the new header, so 10 bytes again.
    for (size_t at = key ? 12 : 9; at < in.size() * 8; at++) b.put(bits_at(in, at, 1), 1);
    out = b.bytes();
    return true;
}

// RIFF numbers are little-endian whatever the machine, so the bytes are shifted out lowest first:
// 40 becomes 28 00 00 00 in hex.
void put32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
}
void put16(std::string &s, uint16_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
}
// The size field leaves out the 8 header bytes and the pad byte that keeps chunks at even offsets.
// A 5-byte body is written with size 5 but takes 8 + 5 + 1 = 14 bytes. The id must have at least
// four characters, as exactly four are copied.
std::string chunk(const char *id, const std::string &body) {
    std::string c(id, 4);
    put32(c, uint32_t(body.size()));
    c += body;
    if (body.size() & 1) c.push_back(0);
    return c;
}
std::string list(const char *type, const std::string &body) { return chunk("LIST", std::string(type, 4) + body); }

std::string minimal_avi(int width, int height, const std::vector<std::vector<uint8_t>> &frames,
                        const std::vector<bool> &keys) {
    // The file is put together from the inside out, because each chunk needs the finished body to
    // state its size. frames and keys run in parallel and must have the same length.
    const uint32_t n = uint32_t(frames.size());
    std::string avih;
    // 40000 microseconds per frame agree with the rate of 25 over a scale of 1 in the stream
    // header below; a change to one needs the other. The flag 0x10 announces the idx1 chunk.
    for (uint32_t v : {40000u, 0u, 0u, 0x10u, n, 0u, 1u, 0u, uint32_t(width), uint32_t(height), 0u, 0u, 0u, 0u})
        put32(avih, v);
    std::string strh = "vidsVP31";
    for (uint32_t v : {0u, 0u, 0u, 1u, 25u, 0u, n, 0u, 0xFFFFFFFFu, 0u}) put32(strh, v);
    for (int v : {0, 0, width, height}) put16(strh, uint16_t(v));
    std::string strf;
    // The format is a 40-byte bitmap header that begins with its own size, so the fields below
    // must go on adding up to 40.
    put32(strf, 40);
    put32(strf, uint32_t(width));
    put32(strf, uint32_t(height));
    put16(strf, 1);
    put16(strf, 24);
    strf += "VP31";
    for (uint32_t v : {uint32_t(width * height * 3), 0u, 0u, 0u, 0u}) put32(strf, v);
    // movi starts with its list type, so its length before a chunk is added is that chunk's offset
    // counted from the word "movi", as the index wants it: 4 for the first frame. The index entry
    // must therefore be written before the chunk is appended.
    std::string movi = "movi", idx1;
    for (size_t i = 0; i < frames.size(); i++) {
        idx1 += "00dc";
        put32(idx1, keys[i] ? 0x10 : 0);
        put32(idx1, uint32_t(movi.size()));
        put32(idx1, uint32_t(frames[i].size()));
        movi += chunk("00dc", std::string(frames[i].begin(), frames[i].end()));
    }
    // movi goes through chunk("LIST", ...) and not list(), since it already holds its type; list()
    // would add it a second time.
    const std::string body = "AVI " + list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) +
                                                                                     chunk("strf", strf))) +
                             chunk("LIST", movi) + chunk("idx1", idx1);
    return chunk("RIFF", body);
}

TEST(Vp3InAvi, DecodesAsLibtheoraDecodesTheTheoraStream) {
    // 320 by 240 is made of whole macroblocks; 330 by 190 is not and needs cropping.
    for (const auto &[w, h] : {std::pair{320, 240}, std::pair{330, 190}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        EncodeSettings s;
        s.width = w;
        s.height = h;
        s.quality = 30;
        s.key_interval = 8;
        s.vp3_compatible = true;
        // Shorter than the 12 pictures: those without an entry are not repeated. Picture 3 is
        // shown once more, which makes 13 frames.
        s.duplicates = {0, 0, 0, 1};
        const auto pictures = theora_reference::make_frames(w, h, 12);
        std::vector<std::vector<uint8_t>> headers, packets;
        std::string error;
        // The same pictures are encoded twice with equal settings: the bare packets go into the
        // AVI, and the Ogg file gives libtheora's decode to compare with.
        ASSERT_TRUE(theora_reference::encode_packets(s, pictures, headers, packets, error)) << error;
        const std::string ogg = e2e::work_path("vp3.ogg");
        ASSERT_TRUE(theora_reference::encode_ogg(s, pictures, ogg, error)) << error;
        Decoded ref;
        ASSERT_TRUE(theora_reference::decode_ogg(ogg, ref, error)) << error;
        ASSERT_EQ(ref.frames.size(), 13u);
        std::vector<std::vector<uint8_t>> vp3(packets.size());
        std::vector<bool> keys;
        for (size_t i = 0; i < packets.size(); i++) {
            ASSERT_TRUE(theora_frame_to_vp3(packets[i], vp3[i])) << "packet " << i;
            // An empty packet is a repeat and no key frame; testing for it first also keeps
            // bits_at from reading a packet without bytes.
            keys.push_back(!packets[i].empty() && bits_at(packets[i], 1, 1) == 0);
        }
        // The repeat of picture 3 is packet 4, so picture 8, the next key frame at an interval of
        // 8, is packet 9.
        ASSERT_TRUE(keys[0] && keys[9]);  // frame 8, after the repeat
        const std::string avi = e2e::work_path("vp3.avi");
        ASSERT_TRUE(e2e::write_file(avi, minimal_avi(w, h, vp3, keys)));
        const std::string out = e2e::work_path("vp3.yuv");
        const e2e::RunResult r = e2e::run_converter({"-i", avi, "-f", "rawvideo", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        ASSERT_NE(r.messages.find("vp3"), std::string::npos) << r.messages;
        const std::string ours = e2e::read_file(out);
        const size_t frame_size = ref.frames[0].size();
        ASSERT_EQ(ours.size(), frame_size * ref.frames.size()) << r.messages;
        for (size_t f = 0; f < ref.frames.size(); f++)
            EXPECT_TRUE(ours.compare(f * frame_size, frame_size,
                                     std::string(ref.frames[f].begin(), ref.frames[f].end())) == 0)
                << "frame " << f;
    }
}

// cases() runs when the tests are registered, before any of them starts, so it must not depend on
// files that a test makes. The last argument turns each row's name into the test's suffix in place
// of a number.
INSTANTIATE_TEST_SUITE_P(Streams, TheoraDecode, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A stream copy keeps the zero-length packets of dropped frames where the
// output can carry them: libtheora decodes the Ogg copy to the source's
// pictures at the source's frame numbers, and the Matroska copy decodes to
// every picture.
TEST(TheoraCopyDroppedFrames, CopiesKeepTheRepeats) {
    EncodeSettings s;
    s.width = 64;
    s.height = 48;
    s.duplicates = {1, 0, 2, 0, 0, 4};
    const std::string in = e2e::work_path("copy_dropped.ogg");
    std::string error;
    ASSERT_TRUE(theora_reference::encode_ogg(s, theora_reference::make_frames(s.width, s.height, 6), in, error))
        << error;
    Decoded ref;
    ASSERT_TRUE(theora_reference::decode_ogg(in, ref, error)) << error;
    ASSERT_EQ(ref.frames.size(), 13u);
    const std::string ogg = e2e::work_path("copy_dropped_out.ogg");
    e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-vcodec", "copy", ogg});
    ASSERT_EQ(r.status, 0) << r.messages;
    Decoded copy;
    ASSERT_TRUE(theora_reference::decode_ogg(ogg, copy, error)) << error;
    ASSERT_EQ(copy.frames.size(), ref.frames.size());
    // The pictures alone would not show a copy that keeps every repeat but moves it in time, so
    // the frame numbers must match as well.
    EXPECT_EQ(copy.frame_numbers, ref.frame_numbers);
    for (size_t f = 0; f < ref.frames.size(); f++) EXPECT_TRUE(copy.frames[f] == ref.frames[f]) << "frame " << f;
    for (const char *extension : {"mkv"}) {
        SCOPED_TRACE(extension);
        const std::string out = e2e::work_path(std::string("copy_dropped_out.") + extension);
        // For Matroska only the pictures are compared, after a second run that decodes the copy;
        // their times are not checked here.
        r = e2e::run_converter({"-y", "-i", in, "-vcodec", "copy", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", out}, std::string("copy_dropped_") + extension);
        ASSERT_TRUE(y4m.error.empty()) << y4m.error;
        ASSERT_EQ(y4m.frames.size(), ref.frames.size());
        for (size_t f = 0; f < ref.frames.size(); f++)
            EXPECT_TRUE(y4m.frames[f] == std::string(ref.frames[f].begin(), ref.frames[f].end())) << "frame " << f;
    }
}

}  // namespace
