// An Apple Lossless track in an M4A file built here (ISO boxes by hand, the
// frames from the test-side ALAC encoder, the configuration as the 'alac'
// box inside the sample entry) converts to a WAV holding exactly the
// sox-generated samples; damaged copies end cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio/alac_helpers.h"
#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian, as ISO boxes require: the shift runs 24, 16, 8, 0, so 0x00010000 goes out as 00 01
// 00 00.
void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}
// The value arrives as 32 bits but only its low 16 are written; higher bits are dropped silently.
void put16(Bytes &b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
// Copies exactly four characters and no terminator, so a tag needs its trailing space when the
// name is shorter, as in "M4A ".
void put_tag(Bytes &b, const char *t) { b.insert(b.end(), t, t + 4); }

// The size field counts its own eight header bytes as well as the payload, so an empty payload
// gives a box of size 8. The payload must be complete before the call, which is why nested boxes
// are built from the inside out.
Bytes box(const char *type, const Bytes &payload) {
    Bytes b;
    put32(b, (uint32_t)(payload.size() + 8));
    put_tag(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// The version takes the top byte of the leading word and the flags the lower 24 bits, so a plain 1
// means version 0 with flag 1.
Bytes full_box(const char *type, uint32_t version_flags, Bytes payload) {
    Bytes p;
    put32(p, version_flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return box(type, p);
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The identity matrix: 0x10000 is 1.0 in 16.16 fixed point, while the last element is 2.30, where
// 1.0 is 0x40000000.
void put_matrix(Bytes &b) {
    for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put32(b, v);
}

// Frames and durations run in parallel, one duration in samples per frame. The media data goes
// before the moov box, so the offset of the first frame depends only on the ftyp box and is known
// before the sample tables are written.
Bytes m4a(const std::vector<Bytes> &frames, const std::vector<uint32_t> &durations, uint32_t frame_length,
          int channels, uint32_t rate) {
    uint64_t total = 0;
    for (uint32_t d : durations) total += d;
    Bytes ftyp;
    put_tag(ftyp, "M4A ");
    put32(ftyp, 0);
    put_tag(ftyp, "M4A ");
    put_tag(ftyp, "mp42");
    put_tag(ftyp, "isom");
    const Bytes ftyp_box = box("ftyp", ftyp);
    Bytes media;
    for (const Bytes &f : frames) media.insert(media.end(), f.begin(), f.end());
    const Bytes mdat = box("mdat", media);
    // Skips the ftyp box and the mdat header. The ftyp payload is 20 bytes, its box 28, so the
    // first frame lies at byte 36.
    const uint32_t chunk_offset = (uint32_t)(ftyp_box.size() + 8);

    Bytes mvhd;
    // The time scale is the sample rate here and in the media header, so one total in samples
    // serves the movie, track and media durations without conversion.
    put32(mvhd, 0), put32(mvhd, 0), put32(mvhd, rate), put32(mvhd, (uint32_t)total);
    put32(mvhd, 0x10000), put16(mvhd, 0x100);
    mvhd.resize(mvhd.size() + 10, 0);
    put_matrix(mvhd);
    mvhd.resize(mvhd.size() + 24, 0);
    put32(mvhd, 2);
    Bytes tkhd;
    put32(tkhd, 0), put32(tkhd, 0), put32(tkhd, 1), put32(tkhd, 0), put32(tkhd, (uint32_t)total);
    tkhd.resize(tkhd.size() + 8, 0);
    put16(tkhd, 0), put16(tkhd, 0), put16(tkhd, 0x100), put16(tkhd, 0);
    put_matrix(tkhd);
    put32(tkhd, 0), put32(tkhd, 0);
    Bytes mdhd;
    put32(mdhd, 0), put32(mdhd, 0), put32(mdhd, rate), put32(mdhd, (uint32_t)total), put16(mdhd, 0x55C4), put16(mdhd, 0);
    Bytes hdlr;
    put32(hdlr, 0);
    put_tag(hdlr, "soun");
    hdlr.resize(hdlr.size() + 12, 0);
    hdlr.push_back(0);
    Bytes smhd(4, 0);
    Bytes dref;
    put32(dref, 1);
    // Flag 1 says the media lies in this same file, so the box carries no location.
    const Bytes url = full_box("url ", 1, {});
    dref.insert(dref.end(), url.begin(), url.end());

    Bytes entry;
    entry.resize(6, 0);
    put16(entry, 1);  // data reference
    put16(entry, 0), put16(entry, 0), put32(entry, 0);
    // The rate is 16.16 fixed point: 44100 becomes 0xAC440000. A rate above 65535 would lose its
    // high bits in the shift.
    put16(entry, (uint32_t)channels), put16(entry, 16), put16(entry, 0), put16(entry, 0), put32(entry, rate << 16);
    const Bytes config = alac_test::config_box(frame_length, channels, rate);
    entry.insert(entry.end(), config.begin(), config.end());
    Bytes stsd;
    put32(stsd, 1);
    const Bytes entry_box = box("alac", entry);
    stsd.insert(stsd.end(), entry_box.begin(), entry_box.end());

    Bytes stts;
    // Each frame gets a run of its own with count 1, even where neighbours last equally long,
    // which lets the last frame be shorter without special handling.
    put32(stts, (uint32_t)durations.size());
    for (uint32_t d : durations) put32(stts, 1), put32(stts, d);
    Bytes stsc;
    // One chunk holds all the frames, so the chunk offset table below needs a single entry.
    put32(stsc, 1), put32(stsc, 1), put32(stsc, (uint32_t)frames.size()), put32(stsc, 1);
    Bytes stsz;
    // A common size of zero announces that a size for each frame follows.
    put32(stsz, 0), put32(stsz, (uint32_t)frames.size());
    for (const Bytes &f : frames) put32(stsz, (uint32_t)f.size());
    Bytes stco;
    put32(stco, 1), put32(stco, chunk_offset);

    const Bytes stbl = box("stbl", cat({full_box("stsd", 0, stsd), full_box("stts", 0, stts), full_box("stsc", 0, stsc),
                                        full_box("stsz", 0, stsz), full_box("stco", 0, stco)}));
    const Bytes minf = box("minf", cat({full_box("smhd", 0, smhd), box("dinf", full_box("dref", 0, dref)), stbl}));
    const Bytes mdia = box("mdia", cat({full_box("mdhd", 0, mdhd), full_box("hdlr", 0, hdlr), minf}));
    const Bytes trak = box("trak", cat({full_box("tkhd", 7, tkhd), mdia}));
    const Bytes moov = box("moov", cat({full_box("mvhd", 0, mvhd), trak}));
    return cat({ftyp_box, mdat, moov});
}

// The samples are the reference the converter's output is compared with; they stay empty when sox
// fails, which the tests check first.
struct Track {
    std::vector<int16_t> samples;
    Bytes file;
};

Track make_track(int channels, uint32_t frame_length) {
    Track t;
    const std::string raw = e2e::work_path("alac_source_" + std::to_string(channels) + ".raw");
    const std::string cmd = "sox -n -r 44100 -c " + std::to_string(channels) + " -b 16 -e signed -t raw " + raw +
                            " synth 1.1 sine 200-5000 sine 700 pinknoise gain -3 >/dev/null 2>&1";
    if (test_support::shell(cmd) != 0) return t;
    const Bytes b = test_support::read_file(raw);
    t.samples.resize(b.size() / 2);
    for (size_t i = 0; i < t.samples.size(); ++i) t.samples[i] = (int16_t)(b[2 * i] | b[2 * i + 1] << 8);
    std::vector<Bytes> frames;
    std::vector<uint32_t> durations;
    // Counts interleaved values, not sample periods: 4096 periods in stereo are 8192 values.
    const size_t per_frame = (size_t)frame_length * channels;
    for (size_t pos = 0, k = 0; pos < t.samples.size(); pos += per_frame, ++k) {
        // The last frame takes what is left. At 1.1 s there are 48510 periods, so with 4096 to a
        // frame, eleven full frames are followed by one of 3454.
        const int n = (int)(std::min(per_frame, t.samples.size() - pos) / channels);
        alac_test::FrameOptions o;
        // A frame of full length relies on the length in the configuration; a shorter one has to
        // state its own count.
        o.has_count = n != (int)frame_length;
        // Every kind of frame: verbatim, integrating, adaptive with and
        // without stereo weighting.
        switch (k % 4) {
        case 0: o.uncompressed = true; break;
        case 1: o.coefficient_count = 31, o.prediction_shift = 0; break;
        // Coefficients are scaled by the shift: 512 / 2^9 is a weight of 1. The pair in the next
        // case, 1024 and -512, gives 2 and -1, which continues a straight line through the last
        // two samples.
        case 2: o.coefficient_count = 8, o.prediction_shift = 9, o.coefficients = {512}; break;
        default:
            o.coefficient_count = 4, o.prediction_shift = 9, o.coefficients = {1024, -512};
            o.interlace_shift = 2, o.interlace_weight = 2;
            break;
        }
        frames.push_back(alac_test::encode_frame(t.samples.data() + pos, n, channels, o));
        durations.push_back((uint32_t)n);
    }
    t.file = m4a(frames, durations, frame_length, channels, 44100);
    return t;
}

class E2eAlac : public ::testing::TestWithParam<int> {};

TEST_P(E2eAlac, M4aTrackConvertsToTheSamplesEncoded) {
    if (!test_support::have_program("sox")) GTEST_SKIP() << "sox missing";
    const int channels = GetParam();
    const Track t = make_track(channels, 4096);
    ASSERT_FALSE(t.samples.empty());
    const std::string in = e2e::work_path("alac_" + std::to_string(channels) + ".m4a");
    const std::string out = e2e::work_path("alac_" + std::to_string(channels) + ".wav");
    ASSERT_TRUE(test_support::write_file(in, t.file));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_NE(r.messages.find("alac"), std::string::npos) << r.messages;
    // Whole vectors are compared, so missing or extra samples at the end fail as surely as a
    // changed value.
    EXPECT_EQ(e2e::as_s16(e2e::sox_raw(out, 16)), t.samples);
}

INSTANTIATE_TEST_SUITE_P(Channels, E2eAlac, ::testing::Values(1, 2));

TEST(E2eAlacDamage, DamagedFilesEndWithoutAFault) {
    if (!test_support::have_program("sox")) GTEST_SKIP() << "sox missing";
    // Shorter frames than in the test above give 48 of them instead of 12, and so longer sample
    // tables for the damage to fall on.
    const Track t = make_track(2, 1024);
    ASSERT_FALSE(t.samples.empty());
    const std::string whole(t.file.begin(), t.file.end());
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(whole)) {
        const std::string in = e2e::work_path("alac-damaged-" + d.name + ".m4a");
        const std::string out = e2e::work_path("alac-damaged-" + d.name + ".wav");
        e2e::write_file(in, d.bytes);
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
        EXPECT_FALSE(r.timed_out) << d.name;
        // Converting and refusing the file both pass. The upper bound follows the shell convention
        // of reporting death by a signal as 128 plus its number, such as 139 for signal 11.
        EXPECT_GE(r.status, 0) << d.name << ": " << r.messages.substr(0, 2000);
        EXPECT_LT(r.status, 128) << d.name;
    }
}

}  // namespace
