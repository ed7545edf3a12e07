#include "frontend/audio_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/resampler.h"
#include "codecs/audio/pcm.h"
#include "frontend/packet_helpers.h"
#include "frontend/packet_process.h"
#include "frontend/settings.h"
#include "util/byte_fifo.h"
#include "util/memory.h"

namespace {

// Records the samples of every frame it is given and writes 4 bytes.
std::vector<std::vector<int16_t>> g_frames;

int frame_encode(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    // A null input is the flush at the end of the stream: it yields no bytes and must not be
    // recorded as a frame.
    if (!in) return 0;
    const auto *samples = static_cast<const int16_t *>(in);
    // The length comes from the session at the time of the call, so a short last frame is recorded
    // at its real size only if the caller has lowered samples_per_frame for that call.
    g_frames.emplace_back(samples, samples + s->samples_per_frame * s->channels);
    if (out_size < 4) return -1;
    std::memcpy(out, "FRAM", 4);
    return 4;
}

// Carries a non-PCM identifier and no capability flag, so samples that do not fill a frame at the
// end of the input are expected to stay unencoded.
Codec frame_encoder = {"test_frame_enc",
                       MediaType::Audio,
                       CodecIdentifier::Mp2,
                       0,
                       nullptr,
                       frame_encode,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};
// Differs from frame_encoder, apart from its name, only in the SmallLastFrame capability, so any
// difference in the results comes from that flag.
Codec small_last_frame_encoder = {"test_small_last_enc",
                                  MediaType::Audio,
                                  CodecIdentifier::Mp2,
                                  0,
                                  nullptr,
                                  frame_encode,
                                  nullptr,
                                  nullptr,
                                  CodecCapability::SmallLastFrame,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};

// Consecutive values make a lost, repeated or moved sample show up in a comparison. The counter is
// 16 bits wide and wraps past 32767, which the long ramps starting at -30000 do.
std::vector<int16_t> ramp(int count, int start = 1) {
    std::vector<int16_t> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), int16_t(start));
    return v;
}

class AudioOutputTest : public ConversionTest {
protected:
    void SetUp() override {
        ConversionTest::SetUp();
        // The recording is a global that outlives each test, so frames from the previous one have
        // to be dropped here.
        g_frames.clear();
    }

    // Must run before output() and feed(), which both use the ist_ it stores. Rate and channels
    // are set before the decoder is opened.
    InputStreamState *input(int rate, int channels) {
        ist_ = add_input(MediaType::Audio, Ratio{1, rate});
        CodecSession *dec = ist_->stream->codec_session;
        dec->sample_rate = rate;
        dec->channels = channels;
        open_decoder(ist_, &pcm_decoders[0]);
        return ist_;
    }

    // An output stream with its encoder; samples_per_frame is set before the
    // encoder opens (PCM encoders set their own).
    OutputStreamState *output(const Codec *encoder, int rate, int channels, int samples_per_frame = 0) {
        out_ = add_output_file();
        ContainerStream *st = add_output_stream(out_, MediaType::Audio, Ratio{1, rate});
        CodecSession *enc = st->codec_session;
        enc->sample_rate = rate;
        enc->channels = channels;
        enc->samples_per_frame = samples_per_frame;
        OutputStreamState *ost = add_output(out_, st, ist_);
        open_encoder(ost, encoder);
        start(out_);
        return ost;
    }

    // The converter takes a size in bytes, hence two per sample. Samples are interleaved, so a
    // stereo block of 100 frames is 200 values and 400 bytes.
    void feed(OutputStreamState *ost, const std::vector<int16_t> &samples) {
        converter_output_audio(out_, ost, ist_, samples.data(), int(samples.size() * 2));
    }

    std::vector<int16_t> written_samples() const {
        std::vector<uint8_t> bytes;
        for (const WrittenPacket &w : written_packets) bytes.insert(bytes.end(), w.data.begin(), w.data.end());
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    InputStreamState *ist_ = nullptr;
    Container *out_ = nullptr;
};

// ------------------------------------------------------------ whole frames

struct ChunkCase {
    const char *name;
    // Counted per channel: 3 with two channels means 6 values in each frame.
    int samples_per_frame;
    int channels;
    std::vector<int> blocks;  // frames per decoded block
    bool small_last_frame;
    // Holds one entry more than blocks. With frames of 4 and blocks 3, 6, 1 the running totals are
    // 3, 9 and 10, giving 0, 2 and 2 packets; draining adds a third for the last 2 samples only if
    // a small last frame is allowed.
    std::vector<size_t> packets_after;  // packets written after each block, then after draining
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ChunkCase; failures then show the case name instead of raw bytes.
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

class FrameChunkingTest : public AudioOutputTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(FrameChunkingTest, EncodesWholeFramesAndTheLeftoverWhenAllowed) {
    const ChunkCase &c = GetParam();
    input(8000, c.channels);
    OutputStreamState *ost =
        output(c.small_last_frame ? &small_last_frame_encoder : &frame_encoder, 8000, c.channels, c.samples_per_frame);
    int total = 0;
    std::vector<int16_t> all;
    for (size_t i = 0; i < c.blocks.size(); i++) {
        // Each block carries on where the last one stopped, so the joined input is 1, 2, 3 and so
        // on. In the first case the second block starts at 3 * 1 + 1 = 4.
        std::vector<int16_t> block = ramp(c.blocks[i] * c.channels, total * c.channels + 1);
        all.insert(all.end(), block.begin(), block.end());
        total += c.blocks[i];
        feed(ost, block);
        EXPECT_EQ(written_packets.size(), c.packets_after[i]) << "after block " << i;
    }
    // The end of the input drains the stream's encoder.
    ASSERT_EQ(process(ist_, nullptr), 0);
    EXPECT_EQ(written_packets.size(), c.packets_after.back());
    // The short last frame needs a smaller samples_per_frame while it is encoded; this checks that
    // the session has its full frame size back afterwards.
    EXPECT_EQ(ost->stream->codec_session->samples_per_frame, c.samples_per_frame);

    std::vector<int16_t> encoded;
    for (const auto &frame : g_frames) encoded.insert(encoded.end(), frame.begin(), frame.end());
    // The integer division comes first and rounds down to whole frames: 10 samples in frames of 4
    // give 10 / 4 * 4 = 8.
    const size_t whole = size_t(total / c.samples_per_frame * c.samples_per_frame * c.channels);
    const size_t expected = c.small_last_frame ? all.size() : whole;
    // Asserted rather than expected, because the comparison below walks both vectors by the length
    // of the first.
    ASSERT_EQ(encoded.size(), expected);
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), all.begin()));
    EXPECT_EQ(converter_audio_bytes, int64_t(4 * written_packets.size()));
    for (const WrittenPacket &w : written_packets) EXPECT_EQ(w.flags, uint32_t(PacketFlag::Key));
}

// The third case ends exactly on a frame boundary, 6 samples in frames of 3, so draining must not
// add an empty packet even though small last frames are allowed.
INSTANTIATE_TEST_SUITE_P(Cases, FrameChunkingTest,
                         ::testing::Values(ChunkCase{"ShortBlockWaits", 4, 1, {3, 6, 1}, false, {0, 2, 2, 2}},
                                           ChunkCase{"LeftoverEncodedAtEnd", 4, 1, {3, 6, 1}, true, {0, 2, 2, 3}},
                                           ChunkCase{"StereoExactFrames", 3, 2, {5, 1}, true, {1, 2, 2}},
                                           ChunkCase{"ManyFramesInOneBlock", 2, 2, {9}, true, {4, 5}}),
                         [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

TEST_F(AudioOutputTest, SampleFifoGrowsForBlocksLargerThanItsRing) {
    input(48000, 2);
    OutputStreamState *ost = output(&frame_encoder, 48000, 2, 1152);
    // 96000 frames of stereo: 384000 bytes, more than the 262144-byte ring.
    std::vector<int16_t> block = ramp(96000 * 2, -30000);
    feed(ost, block);
    // 96000 / 1152 gives 83 whole frames, which leaves 384 stereo frames, or 1536 bytes, in the
    // FIFO.
    EXPECT_EQ(written_packets.size(), size_t(96000 / 1152));
    EXPECT_EQ(byte_fifo_size(&ost->sample_fifo), 96000 % 1152 * 4);
    std::vector<int16_t> encoded;
    for (const auto &frame : g_frames) encoded.insert(encoded.end(), frame.begin(), frame.end());
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), block.begin()));
}

// ------------------------------------------------------------ sample-by-sample encoders

TEST(AudioEncodeRoom, ExactlyWhatPcmKindsWrite) {
    struct Row {
        int32_t id;
        int size;
        int room;
    };
    const Row rows[] = {
        {CodecIdentifier::Pcm16Le, 1200, 1200},   {CodecIdentifier::PcmU16Be, 1200, 1200},
        {CodecIdentifier::Pcm8Signed, 1200, 600}, {CodecIdentifier::PcmALaw, 1200, 600},
        {CodecIdentifier::Pcm32Le, 1200, 2400},   {CodecIdentifier::PcmU32Be, 1200, 2400},
        {CodecIdentifier::Pcm24Le, 1200, 1800},   {CodecIdentifier::PcmDcinema24, 1200, 1800},
        {CodecIdentifier::Mp2, 1200, 600},        {CodecIdentifier::Pcm16Le, 0, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(converter_audio_encode_room(r.id, r.size), r.room) << std::hex << r.id;
}

struct PcmCase {
    int32_t id;
    int channels;
    int frames;
    int bytes_per_sample;
};

void PrintTo(const PcmCase &c, std::ostream *os) {
    *os << "codec 0x" << std::hex << c.id << std::dec << ", " << c.channels << " channels, " << c.frames << " frames";
}

class PcmRoomTest : public AudioOutputTest, public ::testing::WithParamInterface<PcmCase> {};

TEST_P(PcmRoomTest, EncodesTheWholeBlockAsOnePacket) {
    const PcmCase &c = GetParam();
    input(48000, c.channels);
    // Indexing by the distance from Pcm16Le relies on the encoder table following the order of the
    // identifiers without gaps; an entry out of place would test the wrong codec.
    OutputStreamState *ost = output(&pcm_encoders[c.id - CodecIdentifier::Pcm16Le], 48000, c.channels);
    std::vector<int16_t> block(size_t(c.frames * c.channels));
    // The step of 7 gives neighbouring samples different values, and the cast wraps in the longer
    // blocks. Only the first sample, 0x1234, is checked by value.
    for (size_t i = 0; i < block.size(); i++) block[i] = int16_t(0x1234 + i * 7);
    feed(ost, block);
    ASSERT_EQ(written_packets.size(), 1u);
    const std::vector<uint8_t> &data = written_packets[0].data;
    EXPECT_EQ(data.size(), size_t(c.frames) * c.channels * c.bytes_per_sample);
    // The position counts frames, not single samples: 1000 stereo frames move it by 1000, not
    // 2000.
    EXPECT_EQ(ost->sync_position, c.frames);
    EXPECT_EQ(converter_audio_bytes, int64_t(data.size()));
    // The first sample, 0x1234, by hand from each layout.
    if (c.id == CodecIdentifier::Pcm16Le) {
        EXPECT_EQ(data[0] | data[1] << 8, 0x1234);
    }
    // The 16-bit value fills the top of the wider sample and the low byte is zero, so 0x1234
    // becomes 0x123400, stored lowest byte first.
    if (c.id == CodecIdentifier::Pcm24Le) {
        EXPECT_EQ(data[0], 0);
        EXPECT_EQ(data[1], 0x34);
        EXPECT_EQ(data[2], 0x12);
    }
    if (c.id == CodecIdentifier::Pcm32Be) {
        EXPECT_EQ(data[0], 0x12);
        EXPECT_EQ(data[1], 0x34);
        EXPECT_EQ(data[3], 0);
    }
    // Going down to 8 bits keeps the high byte.
    if (c.id == CodecIdentifier::Pcm8Signed) {
        EXPECT_EQ(data[0], 0x12);
    }
}

// The two largest cases both encode to 720000 bytes, 6 * 30000 * 4 and 6 * 40000 * 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcmRoomTest,
    ::testing::Values(PcmCase{CodecIdentifier::Pcm16Le, 2, 1000, 2}, PcmCase{CodecIdentifier::Pcm8Signed, 1, 999, 1},
                      PcmCase{CodecIdentifier::PcmMuLaw, 6, 500, 1}, PcmCase{CodecIdentifier::Pcm24Le, 2, 777, 3},
                      PcmCase{CodecIdentifier::PcmDcinema24, 6, 100, 3}, PcmCase{CodecIdentifier::Pcm32Be, 1, 333, 4},
                      // Blocks whose encoded size passes the 524288-byte default room.
                      PcmCase{CodecIdentifier::Pcm32Le, 6, 30000, 4}, PcmCase{CodecIdentifier::Pcm24Be, 6, 40000, 3}));

// ------------------------------------------------------------ resampling

struct ResampleCase {
    const char *name;
    int in_rate, out_rate, in_channels, out_channels;
    // Frames are counted per channel at the input rate, so 48000 stereo frames are 192000 bytes.
    int block_frames, blocks;
    bool frame_encoder;
};

void PrintTo(const ResampleCase &c, std::ostream *os) { *os << c.name; }

class ResamplePathTest : public AudioOutputTest, public ::testing::WithParamInterface<ResampleCase> {};

TEST_P(ResamplePathTest, OutputSizesFollowTheRatioAndNeverOverflow) {
    const ResampleCase &c = GetParam();
    input(c.in_rate, c.in_channels);
    OutputStreamState *ost = c.frame_encoder ? output(&frame_encoder, c.out_rate, c.out_channels, 1152)
                                             : output(&pcm_encoders[0], c.out_rate, c.out_channels);
    // The resampler is attached by hand, since output() does not set one up. Its arguments put the
    // output side before the input side, for channels as well as rates.
    ost->resampling = 1;
    ost->resampler = audio_resampler_create(c.out_channels, c.in_channels, c.out_rate, c.in_rate);
    ASSERT_NE(ost->resampler, nullptr);
    std::vector<int16_t> block(size_t(c.block_frames) * c.in_channels);
    // Values stay between -10000 and 9999, far from the 16-bit limits.
    for (size_t i = 0; i < block.size(); i++) block[i] = int16_t((i * 37) % 20000 - 10000);
    for (int b = 0; b < c.blocks; b++) feed(ost, block);

    // For example, 5 blocks of 4410 frames from 44100 to 48000 should give 22050 * 48000 / 44100 =
    // 24000 frames.
    const double expected = double(c.block_frames) * c.blocks * c.out_rate / c.in_rate;
    int64_t produced;
    if (c.frame_encoder) {
        // Frames still waiting in the FIFO count as produced. Its size is in bytes, so it is
        // divided by two bytes per sample and by the channels.
        produced = int64_t(g_frames.size()) * 1152 + byte_fifo_size(&ost->sample_fifo) / (2 * c.out_channels);
        for (const auto &frame : g_frames) EXPECT_EQ(frame.size(), size_t(1152 * c.out_channels));
    } else {
        // A packet must hold whole frames; a partial one would shift the channels of what follows.
        for (const WrittenPacket &w : written_packets) EXPECT_EQ(w.data.size() % (2 * c.out_channels), 0u);
        produced = int64_t(written_samples().size()) / c.out_channels;
    }
    // The filter holds back at most a few dozen samples at the end.
    EXPECT_LE(produced, int64_t(expected) + 1);
    // For 24000 expected frames the accepted range is 23936 to 24001; the extra one above allows
    // for rounding.
    EXPECT_GE(produced, int64_t(expected) - 64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplePathTest,
    ::testing::Values(ResampleCase{"From44100To48000", 44100, 48000, 2, 2, 4410, 5, false},
                      ResampleCase{"From8000To48000", 8000, 48000, 1, 1, 8000, 3, false},
                      ResampleCase{"From48000To8000", 48000, 8000, 2, 2, 4800, 5, false},
                      ResampleCase{"MonoToStereo", 44100, 44100, 1, 2, 4410, 3, false},
                      ResampleCase{"StereoToSixChannels", 48000, 48000, 2, 6, 4800, 3, false},
                      // The largest decoded block (192000 bytes) at the steepest ratio into six channels.
                      ResampleCase{"LargestBlockUpsampledToSix", 8000, 48000, 2, 6, 48000, 2, false},
                      ResampleCase{"LargestBlockIntoFrames", 8000, 48000, 2, 6, 48000, 2, true}),
    [](const ::testing::TestParamInfo<ResampleCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ audio sync

class AudioSyncTest : public AudioOutputTest {
protected:
    // Method 0 passes samples through and takes the position from the clock, 1 only pads or drops
    // at the start, and larger values also limit how far the resampler may stretch.
    OutputStreamState *pcm(int rate, int channels, int method) {
        converter_audio_sync_method = method;
        input(rate, channels);
        return output(&pcm_encoders[0], rate, channels);
    }
};

TEST_F(AudioSyncTest, PassThroughFollowsTheClockAndKeepsSamples) {
    OutputStreamState *ost = pcm(8000, 1, 0);
    ist_->pts_us = 500000;
    std::vector<int16_t> block = ramp(100);
    feed(ost, block);
    EXPECT_EQ(written_samples(), block);
    // Half a second at 8000 Hz puts the block at 4000, and its 100 samples then move the position
    // on. No silence is written for the jump.
    EXPECT_EQ(ost->sync_position, 4000 + 100);
}

TEST_F(AudioSyncTest, PassThroughCountsWhatWaitsInTheFifo) {
    converter_audio_sync_method = 0;
    input(8000, 1);
    OutputStreamState *ost = output(&frame_encoder, 8000, 1, 64);
    feed(ost, ramp(10));  // 10 samples wait
    ist_->pts_us = 1000000;
    // The FIFO now holds 110 samples. The position advances only by what reaches the encoder, so
    // it ends at 8054 with 46 samples still waiting.
    feed(ost, ramp(100));
    // 8000 less the 10 waiting, then one frame of 64 given to the encoder.
    EXPECT_EQ(ost->sync_position, 8000 - 10 + 64);
}

TEST_F(AudioSyncTest, GapAtStartIsFilledWithSilence) {
    OutputStreamState *ost = pcm(8000, 2, 1);
    ist_->pts_us = 10000;  // 80 samples late
    std::vector<int16_t> block = ramp(200);
    feed(ost, block);
    // 80 missing frames in stereo are 160 zero samples.
    std::vector<int16_t> expected(160, 0);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(written_samples(), expected);
    // Once the gap is closed the stream no longer counts as starting, which ends padding and
    // dropping.
    EXPECT_EQ(ist_->at_start, 0);
}

TEST_F(AudioSyncTest, GapOfExactlyTheThresholdIsLeftAlone) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    // At 8000 Hz a sample lasts exactly 125 microseconds, so the gap converts back to the
    // threshold with no rounding and tests the boundary itself.
    ist_->pts_us = 1000000 * CONVERTER_AUDIO_SYNC_THRESHOLD / 8000;
    std::vector<int16_t> block = ramp(100);
    feed(ost, block);
    EXPECT_EQ(written_samples(), block);
    EXPECT_EQ(ist_->at_start, 1);
}

TEST_F(AudioSyncTest, OutputAheadDropsFromTheFront) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    // The clock is still at 0 while the output already stands at 100, so the first 100 samples are
    // surplus and the other 200 are written.
    ost->sync_position = 100;
    std::vector<int16_t> block = ramp(300);
    feed(ost, block);
    EXPECT_EQ(written_samples(), std::vector<int16_t>(block.begin() + 100, block.end()));
    EXPECT_EQ(ist_->at_start, 0);
}

TEST_F(AudioSyncTest, DroppingMoreThanTheBlockKeepsWaiting) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    ost->sync_position = 1000;
    feed(ost, ramp(300));
    EXPECT_TRUE(written_packets.empty());
    // The 300 samples are swallowed whole, but the output is still ahead. The start flag and
    // position must stay as they are so that the next block goes on dropping.
    EXPECT_EQ(ist_->at_start, 1);
    EXPECT_EQ(ost->sync_position, 1000);
}

TEST_F(AudioSyncTest, LargeGapIsSpreadOverSeveralBlocks) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    ist_->pts_us = 12500000;  // 100000 samples late
    feed(ost, ramp(100));
    EXPECT_EQ(ist_->at_start, 1);
    // The limit is in bytes and covers silence and block together, so the first call writes
    // exactly limit / 2 samples, its own 100 included.
    EXPECT_EQ(written_samples().size(), size_t(CONVERTER_PADDED_BLOCK_LIMIT / 2));
    feed(ost, ramp(100));
    EXPECT_EQ(ist_->at_start, 0);
    // The clock was not moved between the calls, so the second one pads only what is still missing
    // up to 100000 and then adds its 100 samples.
    EXPECT_EQ(ost->sync_position, 100000 + 100);
    EXPECT_EQ(written_samples().size(), size_t(100000 + 100));
}

TEST_F(AudioSyncTest, SilenceKeepsSixChannelsInPlace) {
    OutputStreamState *ost = pcm(8000, 6, 1);
    ist_->pts_us = 2500000;  // 20000 samples late: more than one padded block holds
    std::vector<int16_t> block;
    for (int f = 0; f < 100; f++)
        for (int ch = 0; ch < 6; ch++) block.push_back(int16_t(ch + 1));
    feed(ost, block);
    std::vector<int16_t> out = written_samples();
    // The silence is cut short by the byte limit, which need not be a multiple of the 12-byte
    // frame. It must still end on a whole frame, or each channel would land in another's place.
    ASSERT_EQ(out.size() % 6, 0u);
    // Guards the unsigned subtraction below, which would wrap if less came out than went in.
    ASSERT_GE(out.size(), block.size());
    EXPECT_LE(out.size() * 2, size_t(CONVERTER_PADDED_BLOCK_LIMIT));
    const size_t silence = out.size() - block.size();
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + long(silence), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin() + long(silence)));
}

TEST_F(AudioSyncTest, BlockLargerThanThePaddedLimitStillGetsItsSilence) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    ist_->pts_us = 125000;  // 1000 samples late
    // 70000 samples are 140000 bytes, already past the padded limit before any silence is added,
    // so the limit must not cut the silence or the block here.
    std::vector<int16_t> block = ramp(70000, -30000);
    feed(ost, block);
    std::vector<int16_t> expected(1000, 0);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(written_samples(), expected);
    EXPECT_EQ(ist_->at_start, 0);
}

TEST_F(AudioSyncTest, DriftIsCompensatedWithinTheMethodLimit) {
    converter_audio_sync_method = 3;
    input(8000, 1);
    OutputStreamState *ost = output(&pcm_encoders[0], 8000, 1);
    ost->resampling = 1;
    ost->resampler = audio_resampler_create(1, 1, 8000, 8000);
    ASSERT_NE(ost->resampler, nullptr);
    PolyphaseResampler *core = ost->resampler->core;
    // With the start phase over, a gap goes to the resampler instead of being padded or dropped.
    ist_->at_start = 0;

    struct Row {
        int64_t pts_us;
        int compensation;
    };
    // 100 samples behind, then 100 ahead: at most 3 either way, spread over a second.
    for (const Row &r : {Row{12500, 3}, Row{-12500, -3}}) {
        ost->sync_position = 0;
        ist_->pts_us = r.pts_us;
        // An empty block triggers the sync decision without running samples through the resampler,
        // so its fields can be read as they were just set.
        feed(ost, {});
        EXPECT_EQ(core->compensation_distance, 8000) << r.pts_us;
        // A smaller step moves more slowly through the input and yields more output. Being behind
        // by 100 samples is clamped to 3, so the step shrinks by 3 / 8000 of its ideal value;
        // being ahead makes it grow by as much.
        EXPECT_EQ(core->step, core->ideal_step - core->ideal_step * r.compensation / 8000) << r.pts_us;
    }
    // A small drift is corrected as it is.
    ost->sync_position = 0;
    // Two samples past the threshold is enough to trigger a correction, and the limit of 100 set
    // next is wide enough not to clamp it.
    ist_->pts_us = 1000000 * (CONVERTER_AUDIO_SYNC_THRESHOLD + 2) / 8000;
    converter_audio_sync_method = 100;
    feed(ost, {});
    EXPECT_EQ(core->step, core->ideal_step - core->ideal_step * (CONVERTER_AUDIO_SYNC_THRESHOLD + 2) / 8000);
}

TEST_F(AudioSyncTest, InsertOnlyMethodLeavesDriftAlone) {
    OutputStreamState *ost = pcm(8000, 1, 1);
    ost->resampling = 1;
    ost->resampler = audio_resampler_create(1, 1, 8000, 8000);
    ASSERT_NE(ost->resampler, nullptr);
    ist_->at_start = 0;
    // The same drift of 100 samples as in the previous test, but under method 1 the resampler must
    // keep its ideal step.
    ist_->pts_us = 12500;
    feed(ost, ramp(80));
    EXPECT_EQ(ost->resampler->core->compensation_distance, 0);
    EXPECT_EQ(ost->resampler->core->step, ost->resampler->core->ideal_step);
}

}  // namespace
