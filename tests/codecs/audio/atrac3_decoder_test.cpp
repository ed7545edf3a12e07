// ATRAC3: the two extra data forms and what opening accepts of them, sound
// units written bit by bit here (silence, damaged fields, a lone subband
// above the first QMF band, clipping), the RealMedia scrambling, and the
// coefficient codes and tables against the plain table files they were
// taken from (/work/shared/tables/atrac3, MEDIACONV_TABLES; skipped when absent).
#include "codecs/audio/atrac3_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/atrac3_tables.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Builds the 14-byte form, with 16-bit fields low byte first. The coding mode is written twice,
// and the frame factor follows it.
Bytes wav_extra(int coding, int frame_factor) {
    return {1, 0, 0, 0x10, 0, 0, (uint8_t)coding, 0, (uint8_t)coding, 0, (uint8_t)frame_factor, 0, 0, 0};
}

// Builds the 10-byte form, with fields high byte first: a 32-bit version, then samples per frame,
// delay and coding mode in 16 bits each.
Bytes rm_extra(uint32_t version, int samples, int delay, int coding) {
    return {(uint8_t)(version >> 24), (uint8_t)(version >> 16), (uint8_t)(version >> 8), (uint8_t)version,
            (uint8_t)(samples >> 8),  (uint8_t)samples,         (uint8_t)(delay >> 8),   (uint8_t)delay,
            (uint8_t)(coding >> 8),   (uint8_t)coding};
}

// Owns one codec session from construction to destruction. Opening may fail without stopping the
// test, so callers check open_result before decoding. The session points into extra_ and is freed
// by the destructor, so an object must not be copied.
class Decoder {
public:
    Decoder(int channels, int block_align, const Bytes &extra) : extra_(extra) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->channels = channels;
        s_->sample_rate = 44100;
        s_->block_align = block_align;
        // Eight zero bytes follow the extra data as room for reading ahead, while extra_data_size
        // keeps the true length. They also leave a buffer to point at when the extra data is
        // empty.
        extra_.resize(extra.size() + 8, 0);
        s_->extra_data = extra_.data();
        s_->extra_data_size = (int)extra.size();
        open_result_ = codec_session_open(s_, &atrac3_decoder);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    int open_result() const { return open_result_; }
    // Result of the call; out gets the samples reported.
    int decode(const Bytes &packet, Samples *out) {
        Bytes padded = packet;
        // The packet gets the same eight spare bytes, and the size passed to the call leaves them
        // out.
        padded.resize(packet.size() + 8);
        // The filler is nonzero, so a sample that is reported but not written shows up in the
        // tests that expect silence.
        out->assign(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2, 0x7A7A);
        // Counts bytes, not samples: the buffer's capacity on the way in, the amount written on
        // the way out. Hence the division by 2 below, with a negative count taken as none.
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        const int used = codec_session_decode_audio(s_, out->data(), &produced, padded.data(), (int)packet.size());
        out->resize((size_t)std::max(produced, 0) / 2);
        return used;
    }

private:
    Bytes extra_;
    CodecSession *s_ = nullptr;
    int open_result_ = -1;
};

// Bits most significant first, as text, then packed into a unit of n bytes.
struct Bits {
    std::string s;
    void put(int n, uint32_t v) {
        // Only the low n bits of v are used, so a negative value cast to unsigned comes out in
        // two's complement.
        for (int i = n - 1; i >= 0; --i) s += (v >> i & 1) ? '1' : '0';
    }
    void code(const std::string &text) { s += text; }
    Bytes bytes(size_t n) const {
        // Rounds the bits up to whole bytes and pads with zeros to n. Text longer than n bytes
        // makes the result longer; it is not cut.
        Bytes b(std::max(n, (s.size() + 7) / 8), 0);
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == '1') b[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        return b;
    }
};

// A unit's header: identifier, one band coded, no gain points, no tonal components.
void unit_start(Bits &b) {
    // Six bits 101000 followed by two zero bits make the first byte 0xA0. The whole header takes
    // 16 bits.
    b.put(6, 0x28);
    b.put(2, 0);
    b.put(3, 0);
    b.put(5, 0);
}

// The spectrum part: one subband coded with fixed-length values, scale index
// scale, every line the same value; lower subbands coded empty.
void spectrum_one_subband(Bits &b, int subband, int selector, int scale, int value) {
    // The field holds the index of the last coded subband, not a count, so subband + 1 selectors
    // follow. Selector 0 leaves a subband empty, and an empty subband has no scale index, so just
    // one is written.
    b.put(5, (uint32_t)subband);
    b.put(1, 1);
    for (int i = 0; i <= subband; ++i) b.put(3, i == subband ? (uint32_t)selector : 0);
    b.put(6, (uint32_t)scale);
    const int lines = atrac3_subband_bounds[subband + 1] - atrac3_subband_bounds[subband];
    // One word is written per line, which holds for selectors 2 to 7. With selector 1 a
    // fixed-length word carries two values, so this helper does not suit it.
    for (int k = 0; k < lines; ++k) b.put(atrac3_clc_lengths[selector], (uint32_t)value);
}

// One subband with selector 0, hence no scale index and no values. Only 25 bits are meaningful;
// the rest of the unit is zero padding.
Bytes silent_unit(size_t bytes) {
    Bits b;
    unit_start(b);
    b.put(5, 0);
    b.put(1, 1);
    b.put(3, 0);
    return b.bytes(bytes);
}

// Joins two channel units into one stereo frame, the first channel's unit in front.
Bytes cat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// One way of opening the decoder and whether it must succeed. The name becomes part of the test's
// name, so it must be unique and use only letters, digits and underscores.
struct OpenCase {
    const char *name;
    int channels;
    int block_align;
    Bytes extra;
    bool opens;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

// Most refused rows change one thing from a row that opens. In the WAV rows the block is shared by
// the channels and the frame factor: 384 for two channels is 192 each, and 768 with factor 2 is
// the same again, while 200 would give 100 each and is refused. The 12-byte row matches neither
// form's length.
const OpenCase open_cases[] = {
    {"wav_stereo", 2, 384, wav_extra(0, 1), true},
    {"wav_joint_stereo_refused", 2, 384, wav_extra(1, 1), false},
    {"wav_192_two_channels", 2, 192, wav_extra(0, 1), true},
    {"wav_200_fails", 2, 200, wav_extra(0, 1), false},
    {"wav_mono_96", 1, 96, wav_extra(0, 1), true},
    {"wav_frame_factor_2", 2, 768, wav_extra(0, 2), true},
    {"wav_frame_factor_0", 2, 384, wav_extra(0, 0), false},
    {"rm_stereo", 2, 384, rm_extra(4, 2048, 0x88E, 2), true},
    {"rm_1024_samples", 1, 192, rm_extra(4, 1024, 0x88E, 2), true},
    {"rm_version_3", 2, 384, rm_extra(3, 2048, 0x88E, 2), false},
    {"rm_delay_88f", 2, 384, rm_extra(4, 2048, 0x88F, 2), false},
    {"rm_1000_samples", 2, 384, rm_extra(4, 1000, 0x88E, 2), false},
    {"rm_joint_stereo_refused", 2, 384, rm_extra(4, 2048, 0x88E, 0x12), false},
    {"rm_unknown_mode", 2, 384, rm_extra(4, 2048, 0x88E, 3), false},
    {"rm_odd_block_for_stereo", 2, 383, rm_extra(4, 2048, 0x88E, 2), false},
    {"rm_zero_block", 2, 0, rm_extra(4, 2048, 0x88E, 2), false},
    {"extra_of_12_bytes", 2, 384, Bytes(12, 0), false},
    {"no_extra", 2, 384, Bytes(), false},
    {"three_channels", 3, 576, wav_extra(0, 1), false},
    {"no_channels", 0, 384, wav_extra(0, 1), false},
};

class Atrac3Open : public ::testing::TestWithParam<OpenCase> {};

TEST_P(Atrac3Open, AcceptsOnlyWhatItDecodes) {
    const OpenCase &c = GetParam();
    Decoder d(c.channels, c.block_align, c.extra);
    // Any nonzero result counts as a refusal; the exact error code is not tested. The session is
    // closed and freed after a refusal too.
    EXPECT_EQ(d.open_result() == 0, c.opens);
}

INSTANTIATE_TEST_SUITE_P(Forms, Atrac3Open, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

TEST(Atrac3Decoder, SilentUnitsGiveSilenceOfTheChannelCount) {
    for (int channels : {1, 2}) {
        const int block = 192 * channels;
        Decoder d(channels, block, wav_extra(0, 1));
        ASSERT_EQ(d.open_result(), 0);
        Bytes frame;
        for (int c = 0; c < channels; ++c) frame = cat(frame, silent_unit(192));
        // Repeated because each frame overlaps with the one before, so state left by an earlier
        // frame would show in a later one.
        for (int k = 0; k < 3; ++k) {
            Samples out;
            EXPECT_EQ(d.decode(frame, &out), block);
            // Each unit gives 1024 samples for its channel, interleaved when there are two.
            ASSERT_EQ(out.size(), 1024u * channels);
            EXPECT_EQ(std::count(out.begin(), out.end(), 0), (long)out.size());
        }
    }
}

TEST(Atrac3Decoder, ShortInputIsConsumedWithoutSamples) {
    Decoder d(2, 384, wav_extra(0, 1));
    ASSERT_EQ(d.open_result(), 0);
    Samples out;
    // The packet is shorter than the 384-byte block. Its first byte, 0xA0, carries the right
    // identifier, so the length is what stops it. All 100 bytes are reported as used, so a caller
    // moves on.
    EXPECT_EQ(d.decode(Bytes(100, 0xA0), &out), 100);
    EXPECT_TRUE(out.empty());
}

struct DamageCase {
    const char *name;
    Bytes unit;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

// Each unit is well formed up to the one field that is wrong, and zeros fill the rest, so a
// failure can be traced to that field. The fields before it must stay valid for the parser to get
// that far.
std::vector<DamageCase> damage_cases() {
    std::vector<DamageCase> cases;
    {
        Bits b;
        b.put(6, 0x29);
        cases.push_back({"wrong_identifier", b.bytes(192)});
    }
    {
        Bits b;
        b.put(6, 0x28);
        b.put(2, 0);
        b.put(3, 2);  // two gain points at location 5
        b.put(4, 4);
        b.put(5, 5);
        b.put(4, 3);
        // Repeats the first point's location, where locations have to rise.
        b.put(5, 5);
        cases.push_back({"equal_gain_locations", b.bytes(192)});
    }
    {
        Bits b;
        b.put(6, 0x28);
        b.put(2, 0);
        b.put(3, 0);
        // One tonal component is announced, so the parser goes on to read the mode that follows.
        b.put(5, 1);
        b.put(2, 2);  // tonal mode 2
        cases.push_back({"tonal_mode_2", b.bytes(192)});
    }
    {
        Bits b;
        b.put(6, 0x28);
        b.put(2, 0);
        b.put(3, 0);
        b.put(5, 1);
        b.put(2, 0);
        b.put(1, 1);  // band 0 flagged
        b.put(3, 0);
        b.put(3, 1);  // quantiser selector 1
        cases.push_back({"tonal_selector_1", b.bytes(192)});
    }
    {
        // 31 subbands of 6-bit values cannot fit 192 bytes.
        Bits b;
        unit_start(b);
        b.put(5, 31);
        b.put(1, 1);
        // Selectors and scale indexes take 96 and 192 bits; with the header and the 6 bits before
        // them that is 310 of the unit's 1536. They fit, so it is the values of the lines that run
        // past the end.
        for (int i = 0; i < 32; ++i) b.put(3, 7);
        for (int i = 0; i < 32; ++i) b.put(6, 10);
        Bytes bytes = b.bytes(192);
        bytes.resize(192);
        cases.push_back({"spectrum_past_the_unit", bytes});
    }
    return cases;
}

class Atrac3Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Atrac3Damage, FailsTheFrame) {
    Decoder d(2, 384, wav_extra(0, 1));
    ASSERT_EQ(d.open_result(), 0);
    Samples out;
    Bytes unit = GetParam().unit;
    unit.resize(192);
    // The damaged unit is the second channel's, behind a good first one. The whole frame must
    // fail, with no samples reported from the channel that did decode.
    EXPECT_EQ(d.decode(cat(silent_unit(192), unit), &out), -1);
    EXPECT_TRUE(out.empty());
    // The next whole frame decodes.
    EXPECT_EQ(d.decode(cat(silent_unit(192), silent_unit(192)), &out), 384);
}

INSTANTIATE_TEST_SUITE_P(Units, Atrac3Damage, ::testing::ValuesIn(damage_cases()),
                         [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

// Energy of the two frames a unit's transform reaches (its own and the next).
double two_frame_energy(Decoder &d, const Bytes &unit) {
    // The transform overlaps, so part of the unit's sound comes out only with the next frame; a
    // silent unit brings it out without adding any. The frame must be a single unit, so the
    // decoder has to be mono. The checks are EXPECT because ASSERT needs a function that returns
    // void.
    Samples a, b;
    EXPECT_EQ(d.decode(unit, &a), (int)unit.size());
    EXPECT_EQ(d.decode(silent_unit(unit.size()), &b), (int)unit.size());
    double e = 0;
    for (int16_t v : a) e += (double)v * v;
    for (int16_t v : b) e += (double)v * v;
    return e;
}

TEST(Atrac3Decoder, ASubbandAboveTheFirstBandIsHeard) {
    // Subbands 18 (lines 256-287) and 17 (224-255) alone, same values: the
    // last coded subband starting the second QMF band must still be
    // transformed, and both carry like energy.
    double energy[2];
    for (int k = 0; k < 2; ++k) {
        // A new decoder for each subband, so no overlap from the first run adds to the second.
        Decoder d(1, 192, wav_extra(0, 1));
        ASSERT_EQ(d.open_result(), 0);
        Bits b;
        unit_start(b);
        spectrum_one_subband(b, k ? 18 : 17, 2, 30, 1);
        energy[k] = two_frame_energy(d, b.bytes(192));
    }
    EXPECT_GT(energy[0], 0);
    // If the second band were left out of the transform, energy[1] would fall to about nothing.
    // The factor of 2 either way leaves room for the filter bank treating the two lines' positions
    // differently.
    EXPECT_GT(energy[1], energy[0] * 0.5);
    EXPECT_LT(energy[1], energy[0] * 2);
}

TEST(Atrac3Decoder, LoudSpectraClipInsteadOfWrapping) {
    Decoder d(1, 192, wav_extra(0, 1));
    ASSERT_EQ(d.open_result(), 0);
    Bits b;
    unit_start(b);
    // The largest 6-bit scale index and the largest positive 6-bit value, 31, on every line of the
    // lowest subband.
    spectrum_one_subband(b, 0, 7, 63, 31);
    Samples out;
    ASSERT_EQ(d.decode(b.bytes(192), &out), 192);
    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    // Both limits must be reached exactly, which shows that the signal really exceeded the 16-bit
    // range.
    EXPECT_EQ(*hi, 32767);
    EXPECT_EQ(*lo, -32768);
    // The loud stretch runs on without jumps across the range that a wrap would make.
    int jumps = 0;
    // A wrap would jump by nearly 65536 between neighbours, so 60000 separates it from a steep but
    // real slope. The samples are promoted to int, so the difference cannot overflow.
    for (size_t i = 1; i < out.size(); ++i) jumps += std::abs(out[i] - out[i - 1]) > 60000;
    EXPECT_EQ(jumps, 0);
}

TEST(Atrac3Decoder, RealMediaFramesAreDescrambled) {
    Bits b;
    unit_start(b);
    spectrum_one_subband(b, 3, 3, 35, 2);
    const Bytes frame = cat(b.bytes(192), b.bytes(192));
    Bytes scrambled = frame;
    // XOR undoes itself, so applying the key here makes what the RealMedia path has to reverse.
    // The four key bytes repeat from the start of the frame.
    for (size_t k = 0; k < scrambled.size(); ++k) scrambled[k] ^= atrac3_descramble_key[k % 4];
    Decoder wav(2, 384, wav_extra(0, 1)), rm(2, 384, rm_extra(4, 2048, 0x88E, 2));
    ASSERT_EQ(wav.open_result(), 0);
    ASSERT_EQ(rm.open_result(), 0);
    // Two frames, so the overlap carried from the first to the second is compared as well.
    for (int k = 0; k < 2; ++k) {
        Samples a, c;
        ASSERT_EQ(wav.decode(frame, &a), 384);
        ASSERT_EQ(rm.decode(scrambled, &c), 384);
        EXPECT_EQ(a, c);
        // Two silent outputs would also be equal, so the frame must contain some sound.
        EXPECT_NE(std::count(a.begin(), a.end(), 0), (long)a.size());
    }
}

TEST(Atrac3Decoder, MonoUnitsDecodeAsTheLeftChannelOfTheirStereoFrames) {
    // atracdenc's 105 kbit/s WAV file: 304-byte frames of two 152-byte units
    // after a 76-byte header; the first halves alone are a mono stream.
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    // A variable that is set but empty counts as not set.
    const std::string path = std::string(env && *env ? env : "/work/shared/samples") + "/atrac3/atrac3_105k.wav";
    std::ifstream in(path, std::ios::binary);
    if (!in) GTEST_SKIP() << path << " missing";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The loop slices 60 frames without further bounds checks, so the file has to hold them all.
    ASSERT_GT(file.size(), 76u + 304 * 60);
    Decoder stereo(2, 304, wav_extra(0, 1)), mono(1, 152, wav_extra(0, 1));
    ASSERT_EQ(stereo.open_result(), 0);
    ASSERT_EQ(mono.open_result(), 0);
    double energy = 0;
    for (int f = 0; f < 60; ++f) {
        const Bytes frame(file.begin() + 76 + 304 * f, file.begin() + 76 + 304 * (f + 1));
        Samples both, left;
        ASSERT_EQ(stereo.decode(frame, &both), 304);
        // The first 152 bytes of a frame are the left channel's unit, which is a complete frame
        // for the mono decoder.
        ASSERT_EQ(mono.decode(Bytes(frame.begin(), frame.begin() + 152), &left), 152);
        ASSERT_EQ(both.size(), 2048u);
        ASSERT_EQ(left.size(), 1024u);
        for (int i = 0; i < 1024; ++i) {
            // Stereo output is interleaved, so the left channel sits at the even indexes. Both
            // decoders see every frame in order, and their overlap state stays in step.
            ASSERT_EQ(left[i], both[2 * i]) << "frame " << f << " sample " << i;
            energy += (double)left[i] * left[i];
        }
    }
    // Guards against the comparison passing on silence alone.
    EXPECT_GT(energy, 0);
}

// ------------------------------------------------------------ table files

std::string table_dir() {
    const char *env = std::getenv("MEDIACONV_TABLES");
    return std::string(env && *env ? env : "/work/shared/tables") + "/atrac3";
}

// The rows of every "# table:" of a file, by table name.
std::map<std::string, std::vector<std::vector<std::string>>> read_tables(const std::string &file) {
    // A file that cannot be opened gives an empty map, which the callers take as the sign to skip.
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    std::ifstream in(table_dir() + "/" + file);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("# table:", 0) == 0) {
            // The name is the first word after the eight characters of the marker.
            std::istringstream(line.substr(8)) >> current;
            // Creates the entry at once, so a table without rows is present but empty. Other lines
            // starting with # are ignored, as are rows before the first table name.
            out[current];
        } else if (!line.empty() && line[0] != '#' && !current.empty()) {
            std::istringstream words(line);
            std::vector<std::string> row;
            for (std::string w; words >> w;) row.push_back(w);
            out[current].push_back(row);
        }
    }
    return out;
}

// A session opened once builds the code tables.
void open_once() {
    // Being static, the decoder is built on the first call only and lives until the program ends.
    // A failed ASSERT here returns from this function but does not stop the calling test.
    static Decoder d(2, 384, wav_extra(0, 1));
    ASSERT_EQ(d.open_result(), 0);
}

std::vector<int> read_values(const std::string &bits, int selector, int fixed_length, int count) {
    Bits b;
    b.code(bits);
    // At least 16 spare zero bytes follow the codes, so the reader can look ahead past the last
    // one.
    const Bytes bytes = b.bytes(bits.size() / 8 + 16);
    BitReader br;
    bitreader_init(&br, bytes.data(), (int64_t)bytes.size());
    // 99 lies outside the 6-bit range of -32 to 31, so an entry that was not written stands out.
    std::vector<int> values((size_t)count, 99);
    atrac3_read_coefficients(&br, selector, fixed_length, values.data(), count);
    // The reader must stop exactly at the last bit. This catches a code of the wrong length even
    // where the values happen to agree.
    EXPECT_EQ(bitreader_position(&br), (int)bits.size()) << "selector " << selector;
    return values;
}

TEST(Atrac3Tables, VariableLengthCodesDecodeAsTheTableFileSays) {
    const auto t = read_tables("spectral_vlc.txt");
    if (t.empty()) GTEST_SKIP() << "table files missing";
    open_once();
    for (int selector = 1; selector <= 7; ++selector) {
        const auto &rows = t.at("atrac3_spectral_vlc_" + std::to_string(selector));
        ASSERT_FALSE(rows.empty());
        // Every code in turn, then in reverse, as one stream.
        std::string bits;
        std::vector<int> want;
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < rows.size(); ++i) {
                // The reverse pass gives each code other neighbours, so a code that takes a bit
                // too many or too few upsets what follows it.
                const auto &row = rows[pass ? rows.size() - 1 - i : i];
                bits += row[0];
                // Column 0 is the code as text and the decoded values start at column 2. A row may
                // hold several values, so the count to read comes from want, not from the number
                // of rows.
                for (size_t f = 2; f < row.size(); ++f) want.push_back(std::stoi(row[f]));
            }
        EXPECT_EQ(read_values(bits, selector, 0, (int)want.size()), want) << "selector " << selector;
    }
}

TEST(Atrac3Tables, FixedLengthCodesDecodeAsTheTableFileSays) {
    const auto t = read_tables("coefficient_coding.txt");
    if (t.empty()) GTEST_SKIP() << "table files missing";
    open_once();
    const auto &lengths = t.at("atrac3_clc_lengths")[0];
    const auto &pairs = t.at("atrac3_pair_values")[0];
    // Selector 1: each 4-bit word is a pair of 2-bit halves.
    std::string bits;
    std::vector<int> want;
    ASSERT_EQ(std::stoi(lengths[1]), 4);
    for (int c = 0; c < 16; ++c) {
        for (int i = 3; i >= 0; --i) bits += (c >> i & 1) ? '1' : '0';
        // The upper half of the word gives the first value and the lower half the second: word 6
        // is 0110, so entries 1 and 2 of the pair table. Sixteen words make the 32 values read
        // below.
        want.push_back(std::stoi(pairs[(size_t)c >> 2]));
        want.push_back(std::stoi(pairs[(size_t)c & 3]));
    }
    EXPECT_EQ(read_values(bits, 1, 1, 32), want);
    // The others: two's complement of the file's width, every value once.
    for (int selector = 2; selector <= 7; ++selector) {
        const int n = std::stoi(lengths[(size_t)selector]);
        bits.clear();
        want.clear();
        // Covers the whole range of n bits: with n = 3 the values run from -4, written 100, to 3,
        // written 011. The decoded value must be v itself.
        for (int v = -(1 << (n - 1)); v < (1 << (n - 1)); ++v) {
            for (int i = n - 1; i >= 0; --i) bits += ((unsigned)v >> i & 1) ? '1' : '0';
            want.push_back(v);
        }
        EXPECT_EQ(read_values(bits, selector, 1, (int)want.size()), want) << "selector " << selector;
    }
}

TEST(Atrac3Tables, LayoutAndFilterMatchTheTableFiles) {
    const auto bounds = read_tables("subband_bounds.txt");
    const auto qmf = read_tables("qmf_prototype.txt");
    const auto key = read_tables("descramble_key.txt");
    const auto coding = read_tables("coefficient_coding.txt");
    if (bounds.empty() || qmf.empty() || key.empty() || coding.empty()) GTEST_SKIP() << "table files missing";
    const auto &b = bounds.at("atrac3_subband_bounds")[0];
    // Subbands have one more edge than their number, since each is bounded by its own entry and
    // the next. Checking the size first keeps the loop inside the decoder's table.
    ASSERT_EQ(b.size(), (size_t)ATRAC3_SUBBANDS + 1);
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(atrac3_subband_bounds[i], std::stoi(b[i])) << i;
    const auto &q = qmf.at("atrac3_qmf_prototype_half")[0];
    ASSERT_EQ(q.size(), 24u);
    // Compares within a few units in the last place, since the file's decimal text need not
    // convert to exactly the same float.
    for (size_t i = 0; i < q.size(); ++i) EXPECT_FLOAT_EQ(atrac3_qmf_prototype_half[i], std::stof(q[i])) << i;
    const auto &k = key.at("atrac3_descramble_key")[0];
    ASSERT_EQ(k.size(), 4u);
    // The key bytes are written in hexadecimal in the file, unlike the other tables.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(atrac3_descramble_key[i], std::stoi(k[i], nullptr, 16)) << i;
    const auto &levels = coding.at("atrac3_quant_levels")[0];
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_FLOAT_EQ(atrac3_quant_levels[i], std::stof(levels[i])) << i;
    const auto &vp = coding.at("atrac3_vlc_pair_values");
    // One row per pair code, two values in each row.
    ASSERT_EQ(vp.size(), (size_t)ATRAC3_VLC_PAIR_CODES);
    for (size_t i = 0; i < vp.size(); ++i)
        for (size_t j = 0; j < 2; ++j) EXPECT_EQ(atrac3_vlc_pair_values[i][j], std::stoi(vp[i][j])) << i;
}

}  // namespace
