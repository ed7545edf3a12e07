// Frame reading: timestamp completion worked through by hand for each rule,
// and the read path over a scripted demuxer, with the MPEG audio parser and a
// small start-marker parser that holds its last frame until the end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/codec_list.h"
#include "container/container.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "util/memory.h"

namespace {

// In the tables below, NONE as an input means the packet arrived without that timestamp. As an
// expected value it means nothing could be worked out, so the field must stay unset.
constexpr int64_t NONE = TIMESTAMP_NONE;

// ------------------------------------------------------------ completion

struct StreamSetup {
    // time_unit is the tick of packet timestamps, while time_base is the codec's own period. For
    // video, {1, 90000} with {1, 25} gives 90000 / 25 = 3600 ticks per picture, the step seen in
    // most tables here.
    int32_t media_type;
    int32_t codec_id;
    Ratio time_unit;
    Ratio time_base;
    int delay;
    int sample_rate = 0;
    int channels = 0;
    int samples_per_frame = 0;
    int bit_rate = 0;
};

// One packet and what must come of it. Rows of one table run on the same stream, so each row
// starts from the clock the row above left in want_current, and reordering rows changes the
// expected values.
struct StampCase {
    int64_t pts, dts;
    int picture_type;  // 0: no parser
    int64_t want_pts, want_dts;
    int32_t want_duration;
    // The stream's current_dts after the call, which is the running clock the next untimed packet
    // may be stamped from.
    int64_t want_current;
};

// A container with one stream, set up so that container_fix_read_timestamps can be called
// directly, without a demuxer. The stream keeps its clock and reorder state between calls to
// stamp, so one object stands for one continuous stream.
class Completion {
public:
    explicit Completion(const StreamSetup &s) {
        c_ = container_alloc();
        st_ = container_add_stream(c_, 0);
        CodecSession *cs = st_->codec_session;
        cs->media_type = s.media_type;
        cs->codec_id = s.codec_id;
        cs->time_base = s.time_base;
        cs->has_reordered_frames = s.delay;
        cs->sample_rate = s.sample_rate;
        cs->channels = s.channels;
        cs->samples_per_frame = s.samples_per_frame;
        cs->bit_rate = s.bit_rate;
        st_->time_unit = s.time_unit;
    }
    // Only the container is freed here. st_ was handed out by it and must not be used after this.
    ~Completion() { container_free(c_); }
    ContainerStream *stream() { return st_; }
    int payload_size = 100;

    // The returned packet's payload points into this object's payload_ and is never released, so
    // it must not outlive the object. The bytes are all zero, so only the size can matter, and it
    // must stay within the 8192 bytes of payload_.
    Packet stamp(int64_t pts, int64_t dts, int picture_type, int size = 100, uint32_t flags = 0) {
        Packet p;
        packet_init(&p);
        p.pts = pts;
        p.dts = dts;
        p.payload = payload_;
        p.payload_size = size;
        p.flags = flags;
        ParserState parser{};
        parser.picture_type = picture_type;
        // Picture type 0 passes a null parser rather than a parser with type 0, which selects the
        // rules for streams that are not parsed.
        container_fix_read_timestamps(c_, st_, picture_type ? &parser : nullptr, &p);
        return p;
    }

    // Stamps the rows in order on the same stream. payload_size is read for each row, so a test
    // whose durations depend on the size, as with PCM audio, must set it before calling this.
    void run(const std::vector<StampCase> &cases) {
        for (size_t i = 0; i < cases.size(); i++) {
            SCOPED_TRACE(testing::Message() << "packet " << i);
            const StampCase &k = cases[i];
            Packet p = stamp(k.pts, k.dts, k.picture_type, payload_size);
            EXPECT_EQ(p.pts, k.want_pts);
            EXPECT_EQ(p.dts, k.want_dts);
            EXPECT_EQ(p.duration, k.want_duration);
            EXPECT_EQ(st_->current_dts, k.want_current);
        }
    }

private:
    Container *c_;
    ContainerStream *st_;
    uint8_t payload_[8192] = {};
};

// 25 pictures a second in 90 kHz ticks with no reordering. Tests copy it and change the delay or
// the codec.
const StreamSetup video25{MediaType::Video, CodecIdentifier::Mpeg4Part2, {1, 90000}, {1, 25}, 0};

// Stamping goes on past 33 bits. The first packet leaves the clock at exactly 2^33, so the raw 0
// that follows is read as 2^33, and the third, raw 3600, as 2^33 + 3600. Without unwrapping, time
// would jump back by about 26.5 hours.
TEST(ReadFrameTimestamps, UnwrapsAcrossThe33BitWrap) {
    const int64_t wrap = int64_t{1} << 33;
    Completion t(video25);
    t.run({
        {wrap - 3600, wrap - 3600, 0, wrap - 3600, wrap - 3600, 3600, wrap},
        {0, 0, 0, wrap, wrap, 3600, wrap + 3600},
        {3600, 3600, 0, wrap + 3600, wrap + 3600, 3600, wrap + 7200},
    });
}

// A raw value is placed in the one window of 2^33 ticks around the clock. half is 2^32 - 1, so the
// window runs from current - half up to and including current + half + 1. The second case is one
// tick too early and so lands on that last value.
TEST(ReadFrameTimestamps, UnwrapWindowStartsHalfAWrapBeforeTheClock) {
    const int64_t wrap = int64_t{1} << 33, half = (wrap - 1) / 2;
    const int64_t current = 3 * wrap + 12345;
    struct {
        int64_t in, want;
    } cases[] = {
        {(current - half) % wrap, current - half},                 // first value of the window
        {(current - half - 1) % wrap, current - half - 1 + wrap},  // just before it: the next wrap
        {(current + half) % wrap, current + half},
        {current % wrap, current},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in);
        // Stamping moves the clock, so each case gets a new stream with current_dts set by hand.
        Completion t(video25);
        t.stream()->current_dts = current;
        Packet p = t.stamp(k.in, k.in, 0);
        EXPECT_EQ(p.dts, k.want);
    }
}

// 2^40 is far outside a 33-bit range and far from the clock at 1000, so any unwrapping or masking
// would change it visibly. A width of 0 must act like 64, not like a wrap length of one.
TEST(ReadFrameTimestamps, WrapBitsOf64OrNoneLeaveValuesAlone) {
    for (int bits : {64, 0}) {
        SCOPED_TRACE(bits);
        Completion t(video25);
        t.stream()->timestamp_bits = bits;
        t.stream()->current_dts = 1000;
        const int64_t big = int64_t{1} << 40;
        Packet p = t.stamp(big, big, 0);
        EXPECT_EQ(p.pts, big);
        EXPECT_EQ(p.dts, big);
    }
}

TEST(ReadFrameTimestamps, AudioWithoutTimestampsFollowsTheRunningClock) {
    // 16-bit stereo: 4000 bytes are 1000 samples, in a 1/44100 unit 1000 ticks.
    Completion t({MediaType::Audio, CodecIdentifier::Pcm16Le, {1, 44100}, {1, 44100}, 0, 44100, 2});
    t.payload_size = 4000;
    t.run({
        {NONE, NONE, 0, 0, 0, 1000, 1000},
        {NONE, NONE, 0, 1000, 1000, 1000, 2000},
        {NONE, 2000, 0, 2000, 2000, 1000, 3000},
    });
    // The clock stands at 3000 after the three rows. The call also shows that an audio packet gets
    // the key flag although none was passed in and there is no parser.
    Packet p = t.stamp(NONE, NONE, 0, 4000);
    EXPECT_EQ(p.pts, 3000);
    EXPECT_TRUE(p.flags & PacketFlag::Key);
}

// With delay 2, three pts values are held and the smallest becomes the dts. The first picture acts
// as if -7200 and -3600 came before it: {-7200, -3600, 0} gives -7200, then {-3600, 0, 10800}
// gives -3600, then {0, 3600, 10800} gives 0. The clock is left at the dts itself here, not one
// duration after it.
TEST(ReadFrameTimestamps, Delay2TakesDecodingTimesFromTheSmallestBufferedPts) {
    // Decode order I P B B with display times 0 3 1 2 frames (3600 each).
    StreamSetup s = video25;
    s.delay = 2;
    Completion t(s);
    t.run({
        {0, NONE, 0, 0, -7200, 3600, -7200},
        {10800, NONE, 0, 10800, -3600, 3600, -3600},
        {3600, NONE, 0, 3600, 0, 3600, 0},
        {7200, NONE, 0, 7200, 3600, 3600, 3600},
        {21600, NONE, 0, 21600, 7200, 3600, 7200},
    });
}

TEST(ReadFrameTimestamps, Delay1WithPictureTypes) {
    // I P B B P: the I and P frames take the previous I/P frame's pts as dts.
    StreamSetup s = video25;
    s.delay = 1;
    Completion t(s);
    t.run({
        {0, NONE, 1, 0, -3600, 3600, 0},
        {10800, NONE, 2, 10800, 0, 3600, 3600},
        {3600, NONE, 3, 3600, 3600, 3600, 7200},
        {7200, NONE, 3, 7200, 7200, 3600, 10800},
        {21600, NONE, 2, 21600, 10800, 3600, 14400},
    });
}

// Without a picture type, the two timestamps tell the cases apart: a dts behind the pts marks a
// reference frame, and equal values mark a B frame. Either way the clock moves to dts + 3600.
TEST(ReadFrameTimestamps, Delay1WithoutParserIsDelayedWhenDtsTrailsPts) {
    StreamSetup s = video25;
    s.delay = 1;
    Completion t(s);
    t.run({
        // dts < pts: delayed, dts kept, the clock runs from it.
        {3600, 0, 0, 3600, 0, 3600, 3600},
        // B frame: pts = dts.
        {3600 * 2, 3600 * 2, 0, 3600 * 2, 3600 * 2, 3600, 3600 * 3},
    });
}

// With no reordering pts and dts are the same, so whichever is given fills the other. When both
// are missing, both come from the clock: 12600 + 3600 = 16200 in the third row.
TEST(ReadFrameTimestamps, MissingPtsOrDtsWithoutDelay) {
    Completion t(video25);
    t.run({
        {NONE, 9000, 0, 9000, 9000, 3600, 12600},
        {12600, NONE, 0, 12600, 12600, 3600, 16200},
        {NONE, NONE, 0, 16200, 16200, 3600, 19800},
    });
    // No duration known and no times: the packet stays without times.
    Completion u({MediaType::Video, CodecIdentifier::Mpeg4Part2, {1, 90000}, {1, 1000000}, 0});
    u.run({{NONE, NONE, 0, NONE, NONE, 0, 0}});
}

// At the third packet the clock is 7200 and the previous frame was at 3600. A pts of 3700 is 100
// ticks from that frame, under 3600 / 8 = 450, so one duration is added: 7300. The fourth, 9900,
// is 2600 ticks past the previous frame at 7300 and is left as it is.
TEST(ReadFrameTimestamps, PacketStampedOneFrameEarlyMovesForward) {
    Completion t(video25);
    t.run({
        {0, 0, 0, 0, 0, 3600, 3600},
        {3600, 3600, 0, 3600, 3600, 3600, 7200},
        // 100 ticks past the previous frame: old difference 100 < 3600 / 8.
        {3700, NONE, 0, 7300, 7300, 3600, 10900},
        // 1000 ticks off is beyond an eighth: kept.
        {9900, NONE, 0, 9900, 9900, 3600, 13500},
    });
}

// A muxer that times only its first picture (esmerge), showing it half a
// second after its decoding: the untimed pictures after it decode one frame
// apart and are shown where the parser's reordering puts them, half a second
// later too. Decode order I P B b b (shown 0 4 2 1 3 frames after the I
// picture: the parser's counts 2 5 2 0 1 with depth 2) and, without
// reordering, I P P.
TEST(ReadFrameTimestamps, UntimedPicturesAfterATimedOneKeepItsLead) {
    struct Picture {
        int64_t pts, dts;
        // Goes into the parser's presentation_delay, counted in pictures. A count equal to the
        // depth means the picture is shown just the lead after its decoding.
        int type, parser_delay;
        int64_t want_pts, want_dts;
    };
    struct Case {
        int depth;
        std::vector<Picture> pictures;
    };
    const Case cases[] = {
        {2,
         {{48600, 3600, 1, 2, 48600, 3600},
          {NONE, NONE, 2, 5, 48600 + 4 * 3600, 7200},
          {NONE, NONE, 3, 2, 48600 + 2 * 3600, 10800},
          {NONE, NONE, 3, 0, 48600 + 3600, 14400},
          {NONE, NONE, 3, 1, 48600 + 3 * 3600, 18000}}},
        {0,
         {{48600, 3600, 1, 0, 48600, 3600},
          {NONE, NONE, 2, 0, 48600 + 3600, 7200},
          {NONE, NONE, 2, 0, 48600 + 2 * 3600, 10800}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << k.depth);
        StreamSetup s = video25;
        s.codec_id = CodecIdentifier::H264;
        s.delay = k.depth;
        Completion t(s);
        for (size_t i = 0; i < k.pictures.size(); i++) {
            SCOPED_TRACE(testing::Message() << "picture " << i);
            const Picture &q = k.pictures[i];
            uint8_t payload[16] = {};
            Packet p;
            packet_init(&p);
            p.pts = q.pts;
            p.dts = q.dts;
            p.payload = payload;
            p.payload_size = sizeof payload;
            ParserState parser{};
            parser.picture_type = q.type;
            parser.presentation_delay = q.parser_delay;
            // No container is passed, so these rules have to work from the stream, the parser and
            // the packet alone.
            container_fix_read_timestamps(nullptr, t.stream(), &parser, &p);
            EXPECT_EQ(p.pts, q.want_pts);
            EXPECT_EQ(p.dts, q.want_dts);
        }
    }
}

// Each case is stamped once on a new stream, with no timestamps given, so the duration comes only
// from the setup, the payload size and the parser's repeat count.
struct DurationCase {
    const char *what;
    StreamSetup setup;
    int payload_size;
    // Any value from 0 up hands a parser to the call, so "no parser" needs a negative number.
    int repeat_pictures;  // -1: no parser
    int32_t want;
};

// Repeats scale a frame by (2 + repeats) / 2 in whole ticks: 3600 x 3 / 2 = 5400, but in a 1/25
// unit 1 x 3 / 2 stays 1. Audio uses samples per frame (1152 x 90000 / 48000 = 2160), then sample
// width (960 / 2 = 480), then bit rate (384 x 8 / 128000 s = 1152 ticks). Missing or unusable
// inputs, or a result too large for 32 bits, give 0.
TEST(ReadFrameTimestamps, DurationsFromUnitsRatesAndParsers) {
    const DurationCase cases[] = {
        {"unit coarser than 1 ms", {MediaType::Video, CodecIdentifier::Mpeg4Part2, {1, 25}, {1, 50}, 0}, 10, -1, 1},
        {"coarse unit, a frame of two pictures",
         {MediaType::Video, CodecIdentifier::H263, {1, 25}, {1, 50}, 0},
         10,
         2,
         2},
        {"coarse unit, a repeated field", {MediaType::Video, CodecIdentifier::H263, {1, 25}, {1, 50}, 0}, 10, 1, 1},
        {"codec time base", video25, 10, -1, 3600},
        {"repeated field", video25, 10, 1, 5400},  // 1/25 x 3/2
        {"time base not coarser than 1 ms",
         {MediaType::Video, CodecIdentifier::Mpeg4Part2, {1, 90000}, {1, 1000}, 0},
         10,
         -1,
         0},
        {"samples per frame",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 90000}, {1, 48000}, 0, 48000, 2, 1152},
         384,
         -1,
         2160},
        {"samples per frame rounds",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 90000}, {1, 44100}, 0, 44100, 2, 1152},
         384,
         -1,
         2351},
        {"sample width",
         {MediaType::Audio, CodecIdentifier::Pcm16Le, {1, 48000}, {1, 48000}, 0, 48000, 1},
         960,
         -1,
         480},
        {"sample width, no channels",
         {MediaType::Audio, CodecIdentifier::Pcm16Le, {1, 48000}, {1, 48000}, 0, 48000, 0},
         960,
         -1,
         0},
        {"bit rate",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 48000}, {1, 48000}, 0, 48000, 2, 0, 128000},
         384,
         -1,
         1152},
        {"no bit rate",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 48000}, {1, 48000}, 0, 48000, 2, 0, 0},
         384,
         -1,
         0},
        {"no sample rate", {MediaType::Audio, CodecIdentifier::Mp2, {1, 48000}, {1, 48000}, 0, 0, 2, 1152}, 384, -1, 0},
        {"negative bit rate",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 48000}, {1, 48000}, 0, 48000, 2, 0, -8},
         384,
         -1,
         0},
        {"zero time unit", {MediaType::Video, CodecIdentifier::Mpeg4Part2, {0, 0}, {1, 25}, 0}, 10, -1, 0},
        {"huge samples per frame",
         {MediaType::Audio, CodecIdentifier::Mp2, {1, 1000000000}, {1, 1}, 0, 1, 1, 0x7fffffff},
         10,
         -1,
         0},
    };
    for (const DurationCase &k : cases) {
        SCOPED_TRACE(k.what);
        Completion t(k.setup);
        Packet p;
        packet_init(&p);
        // Must cover the largest payload_size in the table, 960.
        uint8_t bytes[1024] = {};
        p.payload = bytes;
        p.payload_size = k.payload_size;
        ParserState parser{};
        parser.picture_type = 1;
        parser.repeat_pictures = k.repeat_pictures;
        container_fix_read_timestamps(nullptr, t.stream(), k.repeat_pictures >= 0 ? &parser : nullptr, &p);
        EXPECT_EQ(p.duration, k.want);
    }
}

// In this parse mode the packet's pts belongs to the start of the packet, while the frame begins
// 100 bytes in. The pts moves on by the same share of the frame's duration: 90000 + 2160 x 100 /
// 400 = 90540. The missing dts then follows the adjusted pts.
TEST(ReadFrameTimestamps, InterpolatesWithinThePacket) {
    Completion t({MediaType::Audio, CodecIdentifier::Mp2, {1, 90000}, {1, 48000}, 0, 48000, 2, 1152});
    t.stream()->parse_mode = StreamParseMode::InterpolateTimestamps;
    Packet p;
    packet_init(&p);
    uint8_t bytes[400] = {};
    p.payload = bytes;
    p.payload_size = 400;
    p.pts = 90000;
    ParserState parser{};
    parser.picture_type = 1;
    parser.frame_start_in_packet = 100;  // a quarter of the frame: 2160 / 4
    container_fix_read_timestamps(nullptr, t.stream(), &parser, &p);
    EXPECT_EQ(p.duration, 2160);
    EXPECT_EQ(p.pts, 90540);
    EXPECT_EQ(p.dts, 90540);
}

// Without a parser the media type and codec decide, and a key flag from the demuxer is kept. With
// a parser the picture type alone decides, in both directions: type 1 sets the flag on a packet
// that had none, and type 2 clears one that was set.
TEST(ReadFrameTimestamps, KeyFlags) {
    struct KeyCase {
        int32_t media_type, codec_id;
        int picture_type;  // 0: no parser
        uint32_t flags_in;
        bool key;
    } cases[] = {
        {MediaType::Audio, CodecIdentifier::Mp2, 0, 0, true},
        {MediaType::Video, CodecIdentifier::Mjpeg, 0, 0, true},
        {MediaType::Video, CodecIdentifier::Zlvhuff, 0, 0, true},
        {MediaType::Video, CodecIdentifier::Mpeg4Part2, 0, 0, false},
        {MediaType::Video, CodecIdentifier::Mpeg4Part2, 0, PacketFlag::Key, true},
        {MediaType::Video, CodecIdentifier::H264, 0, 0, false},
        {MediaType::Video, CodecIdentifier::Mpeg4Part2, 1, 0, true},
        {MediaType::Video, CodecIdentifier::Mjpeg, 2, PacketFlag::Key, false},  // the parser decides
    };
    for (const KeyCase &k : cases) {
        SCOPED_TRACE(testing::Message() << k.codec_id << " type " << k.picture_type);
        Completion t({k.media_type, k.codec_id, {1, 90000}, {1, 25}, 0, 48000, 2, 1152});
        Packet p = t.stamp(0, 0, k.picture_type, 10, k.flags_in);
        EXPECT_EQ((p.flags & PacketFlag::Key) != 0, k.key);
    }
}

// The delay sizes the window of buffered pts values, so an unchecked number would run past the
// reorder buffer. All three large delays, 5 included, must behave like READ_MAX_REORDER_DELAY, and
// a negative one like 0.
TEST(ReadFrameTimestamps, ReportedDelayBeyondTheBufferIsCapped) {
    for (int delay : {5, 100, 0x7fffffff, -3}) {
        SCOPED_TRACE(delay);
        StreamSetup s = video25;
        s.delay = delay;
        Completion t(s);
        const int cap = delay < 0 ? 0 : READ_MAX_REORDER_DELAY;
        for (int i = 0; i < 8; i++) {
            Packet p = t.stamp(int64_t{i} * 3600, NONE, 0);
            // The pts values rise steadily, so the smallest one buffered is the one from cap
            // packets ago. The first packet therefore gets a dts cap frames below 0, and with cap
            // 0 the dts equals the pts.
            EXPECT_EQ(p.dts, int64_t{i - cap} * 3600) << i;
        }
    }
}

// 64 timestamp bits turn unwrapping off, so the extreme values reach the arithmetic unchanged.
// INT64_MAX - 10 plus a duration of 3600 would overflow, and so would INT64_MAX - 5 plus 3600 in
// the last case, where the clock must stop at INT64_MAX.
TEST(ReadFrameTimestamps, ExtremeValuesNeverOverflow) {
    Completion t(video25);
    t.stream()->timestamp_bits = 64;
    // The clock saturates instead of wrapping into NONE or beyond.
    Packet p = t.stamp(INT64_MAX - 10, NONE, 0);
    EXPECT_EQ(p.pts, INT64_MAX - 10);
    EXPECT_NE(t.stream()->current_dts, NONE);
    p = t.stamp(INT64_MIN + 1, INT64_MIN + 1, 0);
    EXPECT_NE(p.pts, NONE);
    StreamSetup s = video25;
    s.delay = 1;
    Completion u(s);
    u.stream()->timestamp_bits = 64;
    p = u.stamp(INT64_MAX, INT64_MAX - 5, 1);
    EXPECT_EQ(p.dts, INT64_MAX - 5);
    EXPECT_EQ(u.stream()->current_dts, INT64_MAX);
}

// ------------------------------------------------------------ read path

struct Scripted {
    // Copied into the packet unchecked, so a script can name a stream that does not exist.
    int32_t stream;
    int64_t pts, dts;
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    int32_t size_override = 0;  // non-zero: a size given without matching bytes
    int result = 0;             // non-zero: returned instead of a packet
};

// What the demuxer will answer, and how far it has got. Packets are given out once each, in order.
// After the last one, every further call returns end_result, so the end can be read repeatedly.
struct Script {
    std::vector<Scripted> packets;
    size_t next = 0;
    // Byte position given to the next packet. It grows by the real number of bytes, whatever
    // size_override says, and a test may start it above 0.
    int64_t position = 0;
    int end_result = ResultCode::Io;
    int reads = 0;
};

// The read callback is a plain function that gets only the container and the packet, so the script
// reaches it through this pointer. The fixture sets it before a test and clears it afterwards.
Script *g_script = nullptr;

int scripted_read_packet(Container *, Packet *pkt) {
    Script &s = *g_script;
    s.reads++;
    if (s.next >= s.packets.size()) return s.end_result;
    const Scripted &k = s.packets[s.next++];
    // The entry has already been consumed, so the following call goes on with the next one. This
    // lets a script place a temporary failure between two packets.
    if (k.result) return k.result;
    const int size = static_cast<int>(k.bytes.size());
    if (packet_alloc_payload(pkt, size) < 0) return ResultCode::NoMemory;
    // An empty vector may give a null data pointer, which memcpy must not be passed even for zero
    // bytes.
    if (size) std::memcpy(pkt->payload, k.bytes.data(), k.bytes.size());
    // Replaced only after allocating and copying, so both used the true size and only the reader
    // sees the false one.
    if (k.size_override) pkt->payload_size = k.size_override;
    pkt->stream_number = k.stream;
    pkt->pts = k.pts;
    pkt->dts = k.dts;
    pkt->flags = k.flags;
    pkt->byte_position = s.position;
    s.position += size;
    return 0;
}

// A frame of the marker format: a marker byte naming the picture type, then
// filler. A frame ends where the next marker starts, so the parser holds the
// last one until it is flushed.
constexpr int32_t MARKER_CODEC = 0x7ff0;
// The high four bits mark a frame start and the low four hold the picture type, so 0xA2 starts a
// frame of type 2.
constexpr uint8_t MARKER = 0xA0;

// size must be at least 1 and picture_type must fit in four bits. fill must stay outside 0xA0 to
// 0xAF, or the parser would cut the frame at its filler.
std::vector<uint8_t> marker_frame(int picture_type, int size = 4, uint8_t fill = 0) {
    std::vector<uint8_t> f(static_cast<size_t>(size), fill);
    f[0] = static_cast<uint8_t>(MARKER | picture_type);
    return f;
}

// held collects the frame being read, while out keeps the last finished one. marker_parse reads
// fill before ever setting it, so this memory has to start zeroed.
struct MarkerParserState {
    uint8_t held[256];
    int fill;
    // A separate copy, because the caller still uses the returned frame after held starts to fill
    // again. It stays valid until the next frame is emitted. The extra bytes are zeroed padding
    // after the frame.
    uint8_t out[256 + PARSER_INPUT_PADDING];
};

// Returns the number of input bytes consumed, and sets the frame outputs only when a frame is
// complete. For A1 0 0 0 A2 0, the first call stores four bytes, meets A2, emits the four-byte
// frame and returns 4. The caller passes the rest again, starting at A2.
int marker_parse(ParserState *state, CodecSession *, const uint8_t **frame, int *frame_size, const uint8_t *input,
                 int input_size) {
    auto *s = static_cast<MarkerParserState *>(state->private_state);
    auto emit = [&] {
        std::memcpy(s->out, s->held, static_cast<size_t>(s->fill));
        std::memset(s->out + s->fill, 0, PARSER_INPUT_PADDING);
        // Taken from the first byte held, so it is right only if the stream starts on a marker.
        state->picture_type = s->held[0] & 0x0F;
        *frame = s->out;
        *frame_size = s->fill;
        s->fill = 0;
    };
    // Empty input is the flush: it gives out the last frame, which has no following marker to end
    // it. A second flush finds nothing held and gives no frame.
    if (input_size == 0) {
        if (s->fill > 0) emit();
        return 0;
    }
    for (int i = 0; i < input_size; i++) {
        // The marker itself is not consumed, so the same byte comes in again on the next call. By
        // then fill is 0, and that test lets the marker be stored as the start of a new frame
        // instead of emitting an empty one forever.
        if ((input[i] & 0xF0) == MARKER && s->fill > 0) {
            emit();
            return i;
        }
        // Bytes past 256 are consumed but not kept, so test frames must not be longer than that.
        if (s->fill < 256) s->held[s->fill++] = input[i];
    }
    return input_size;
}

Parser marker_parser = {
    {MARKER_CODEC, 0, 0, 0, 0}, sizeof(MarkerParserState), nullptr, marker_parse, nullptr, nullptr, nullptr};

// SetUp calls this for every test, but the registry outlives them all. The flag keeps the same
// Parser object from being registered twice.
void register_test_parsers() {
    static bool done = false;
    if (done) return;
    done = true;
    codec_layer_register_all();
    parser_register(&marker_parser);
}

// Runs container_read_frame over a scripted demuxer. Tests add streams, fill script_.packets and
// then read. Stream numbers in the script follow the order of the add calls, starting at 0.
class ReadPath : public testing::Test {
protected:
    void SetUp() override {
        register_test_parsers();
        demuxer_.name = "scripted";
        demuxer_.read_packet = scripted_read_packet;
        c_ = container_alloc();
        c_->demuxer = &demuxer_;
        g_script = &script_;
    }
    void TearDown() override {
        // Drops queued packets and parser state while the container still exists, so it has to
        // come before container_free.
        container_flush_read_state(c_);
        container_free(c_);
        g_script = nullptr;
    }
    // Leaves the stream's time unit at its default. The 3600-tick durations that the tests expect
    // from a 1/25 time base show that this is 1/90000.
    ContainerStream *add(int32_t media_type, int32_t codec_id, int parse_mode) {
        ContainerStream *st = container_add_stream(c_, 0);
        st->codec_session->media_type = media_type;
        st->codec_session->codec_id = codec_id;
        st->codec_session->time_base = Ratio{1, 25};
        st->parse_mode = parse_mode;
        return st;
    }
    // Reads until a failure; returns the frames and the failure.
    std::vector<Packet> read_all(int *failure, bool keep_payloads = false) {
        std::vector<Packet> out;
        // Bounds the loop, so a read path that never reports an end fails the test instead of
        // hanging it.
        for (int guard = 0; guard < 1000; guard++) {
            Packet p;
            const int r = container_read_frame(c_, &p);
            if (r < 0) {
                *failure = r;
                return out;
            }
            out.push_back(p);  // as returned; its payload is not looked at later
            if (keep_payloads) {
                // A parsed frame only borrows the parser's buffer, which later reads overwrite.
                // The bytes are made the packet's own and then copied out, so that payloads_[i]
                // belongs to the i-th frame returned.
                EXPECT_EQ(packet_make_payload_owned(&p), 0);
                payloads_.emplace_back(p.payload, p.payload + p.payload_size);
            }
            packet_release(&p);
        }
        ADD_FAILURE() << "reading did not end";
        return out;
    }

    // Zero-initialized, so every callback and flag a test does not set is null or 0.
    Demuxer demuxer_{};
    Container *c_ = nullptr;
    Script script_;
    std::vector<std::vector<uint8_t>> payloads_;
};

// The streams keep separate clocks. Each audio packet is 160 / 2 = 80 samples, or 80 ticks of
// 1/8000, so the second one starts at 80 although a video packet at 3600 came between them.
TEST_F(ReadPath, UnparsedPacketsPassWithCompletedTimestamps) {
    add(MediaType::Video, CodecIdentifier::Mpeg4Part2, StreamParseMode::Off);
    add(MediaType::Audio, CodecIdentifier::Pcm16Le, StreamParseMode::Off);
    c_->streams[1]->codec_session->sample_rate = 8000;
    c_->streams[1]->codec_session->channels = 1;
    c_->streams[1]->time_unit = Ratio{1, 8000};
    script_.packets = {
        {0, 0, 0, {1, 2, 3}, PacketFlag::Key},
        {1, NONE, NONE, std::vector<uint8_t>(160)},
        {0, NONE, 3600, {4}},
        {1, NONE, NONE, std::vector<uint8_t>(160)},
    };
    int failure = 0;
    std::vector<Packet> got = read_all(&failure, true);
    EXPECT_EQ(failure, ResultCode::Io);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].dts, 0);
    EXPECT_EQ(got[0].duration, 3600);
    EXPECT_EQ(got[0].flags, uint32_t{PacketFlag::Key});
    EXPECT_EQ(payloads_[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].pts, 0);
    EXPECT_EQ(got[1].duration, 80);
    EXPECT_EQ(got[2].pts, 3600);
    EXPECT_EQ(got[3].pts, 80);
    EXPECT_EQ(got[3].stream_number, 1);
    // The three packets before it hold 3 + 160 + 1 = 164 bytes.
    EXPECT_EQ(got[3].byte_position, 164);
}

// Each bad packet costs exactly one failed read and is used up by it, so the fifth call reaches
// the good one. The stream number has to be checked before it is used as an index, at both ends of
// the range.
TEST_F(ReadPath, BadPacketsFromTheDemuxerAreDroppedWithAnError) {
    add(MediaType::Video, CodecIdentifier::Mpeg4Part2, StreamParseMode::Off);
    script_.packets = {
        {1, 0, 0, {9, 9}},  // no such stream
        {-1, 0, 0, {9}},    // nor this
        {CONTAINER_MAX_STREAMS + 5, 0, 0, {9}},
        {0, 0, 0, {1, 2}, 0, -4},  // negative size
        {0, 0, 0, {7}},
    };
    for (int i = 0; i < 4; i++) {
        Packet p;
        EXPECT_EQ(container_read_frame(c_, &p), ResultCode::Invalid) << i;
        // Called after a failed read too, so container_read_frame must leave the packet in a state
        // that can be released.
        packet_release(&p);
    }
    Packet p;
    ASSERT_EQ(container_read_frame(c_, &p), 0);
    EXPECT_EQ(p.payload_size, 1);
    EXPECT_EQ(p.payload[0], 7);
    packet_release(&p);
}

TEST_F(ReadPath, ParserSplitsMpegAudioFramesAcrossPackets) {
    ContainerStream *st = add(MediaType::Audio, CodecIdentifier::Mp2, StreamParseMode::SplitFrames);
    st->codec_session->sample_rate = 48000;
    // MPEG-1 layer II, 128 kbit/s, 48 kHz, stereo: 144 x 128000 / 48000 = 384
    // bytes, 1152 samples (2160 ticks of 1/90000).
    std::vector<uint8_t> stream;
    for (int f = 0; f < 3; f++) {
        const uint8_t header[4] = {0xFF, 0xFD, 0x84, 0x00};
        stream.insert(stream.end(), header, header + 4);
        // The filler is at most 2 x 50 + 49 = 149, so it never contains 0xFF and cannot look like
        // the start of a header.
        for (int i = 4; i < 384; i++) stream.push_back(static_cast<uint8_t>(f * 50 + i % 50));
    }
    // Frames start at bytes 0, 384 and 768. The first packet, 0 to 500, holds the start of two of
    // them, and the second, 500 to 800, that of the third. No cut falls on a frame boundary except
    // the ends of the stream.
    const size_t cuts[] = {0, 500, 800, 1152};
    const int64_t pts[] = {90000, 180000, NONE};
    for (int i = 0; i < 3; i++)
        script_.packets.push_back(
            {0, pts[i], pts[i], std::vector<uint8_t>(stream.begin() + cuts[i], stream.begin() + cuts[i + 1])});
    int failure = 0;
    std::vector<Packet> got = read_all(&failure, true);
    EXPECT_EQ(failure, ResultCode::Io);
    ASSERT_EQ(got.size(), 3u);
    for (int f = 0; f < 3; f++) {
        SCOPED_TRACE(f);
        EXPECT_EQ(payloads_[f], std::vector<uint8_t>(stream.begin() + f * 384, stream.begin() + (f + 1) * 384));
        EXPECT_EQ(got[f].duration, 2160);
        EXPECT_TRUE(got[f].flags & PacketFlag::Key);
        // The frames are lent from the parser rather than copied, which is why read_all makes them
        // owned before keeping their bytes.
        EXPECT_EQ(got[f].release, &packet_release_borrowed);
    }
    // The first packet's time goes to the frame starting in it; the second
    // frame also starts there and runs on the clock; the third starts in the
    // second packet and takes its time.
    EXPECT_EQ(got[0].pts, 90000);
    EXPECT_EQ(got[1].pts, 92160);
    EXPECT_EQ(got[2].pts, 180000);
    // Not set by the test: the parser read it from the frame headers, and the 2160-tick durations
    // depend on it.
    EXPECT_EQ(st->codec_session->samples_per_frame, 1152);
}

// The parser learns that a frame has ended only from the next marker. The second frame comes out
// when the second packet arrives, and the third only when the demuxer reports its end, which must
// happen before that error is returned.
TEST_F(ReadPath, HeldFramesComeOutBeforeTheEndAndFillTheGenericIndex) {
    demuxer_.flags = FormatFlag::GenericIndex;
    ContainerStream *st = add(MediaType::Video, MARKER_CODEC, StreamParseMode::SplitFrames);
    // Two frames in the first packet, one split over the next two packets.
    std::vector<uint8_t> a = marker_frame(1), b = marker_frame(2, 6), d = marker_frame(1, 5);
    std::vector<uint8_t> first = a;
    first.insert(first.end(), b.begin(), b.end());
    // A start above 0 tells file positions apart from offsets counted from the first packet read.
    script_.position = 1000;
    script_.packets = {
        {0, 0, 0, first},
        {0, NONE, NONE, std::vector<uint8_t>(d.begin(), d.begin() + 2)},
        {0, NONE, NONE, std::vector<uint8_t>(d.begin() + 2, d.end())},
    };
    std::vector<Packet> got;
    for (int i = 0; i < 3; i++) {
        Packet p;
        ASSERT_EQ(container_read_frame(c_, &p), 0) << i;
        got.push_back(p);
        packet_release(&p);
    }
    Packet p;
    EXPECT_EQ(container_read_frame(c_, &p), ResultCode::Io);
    EXPECT_EQ(got[0].payload_size, 4);
    EXPECT_EQ(got[1].payload_size, 6);
    EXPECT_EQ(got[2].payload_size, 5);
    EXPECT_EQ(got[0].flags, uint32_t{PacketFlag::Key});
    EXPECT_EQ(got[1].flags, 0u);
    EXPECT_EQ(got[2].flags, uint32_t{PacketFlag::Key});
    EXPECT_EQ(got[0].dts, 0);
    EXPECT_EQ(got[1].dts, 3600);
    EXPECT_EQ(got[2].dts, 7200);
    // Key frames are indexed at their byte positions in the file.
    ASSERT_EQ(st->seek_index_count, 2);
    EXPECT_EQ(st->seek_index[0].position, 1000);
    EXPECT_EQ(st->seek_index[0].timestamp, 0);
    // The first packet holds 4 + 6 = 10 bytes from 1000, so the packet where the third frame
    // begins is at 1010. The second frame, at 1004, is of type 2 and gets no entry.
    EXPECT_EQ(st->seek_index[1].position, 1010);
    EXPECT_EQ(st->seek_index[1].timestamp, 7200);
    EXPECT_TRUE(st->seek_index[1].flags & PacketFlag::Key);
    // Drained: the end is reported again.
    EXPECT_EQ(container_read_frame(c_, &p), ResultCode::Io);
}

// The first frame is still held when TryAgain arrives. Flushing the parser then would treat a
// pause as the end of the stream. The next read must go on with the same parser state, and the
// second marker pushes the first frame out.
TEST_F(ReadPath, TryAgainIsReturnedWithoutDrainingTheParsers) {
    add(MediaType::Video, MARKER_CODEC, StreamParseMode::SplitFrames);
    script_.packets = {
        {0, 0, 0, marker_frame(1)},
        {0, 0, 0, {}, 0, 0, ResultCode::TryAgain},
        {0, NONE, NONE, marker_frame(2)},
    };
    Packet p;
    EXPECT_EQ(container_read_frame(c_, &p), ResultCode::TryAgain);
    ASSERT_EQ(container_read_frame(c_, &p), 0);
    EXPECT_EQ(p.flags, uint32_t{PacketFlag::Key});
    packet_release(&p);
    ASSERT_EQ(container_read_frame(c_, &p), 0);
    EXPECT_EQ(p.flags, 0u);
    packet_release(&p);
    EXPECT_EQ(container_read_frame(c_, &p), ResultCode::Io);
}

// The frame held for a dropped stream must not appear at the final drain either, so the single
// packet of the other stream is all that comes out.
TEST_F(ReadPath, DiscardedParsedStreamDropsItsPackets) {
    add(MediaType::Video, MARKER_CODEC, StreamParseMode::SplitFrames);
    ContainerStream *kept = add(MediaType::Video, CodecIdentifier::Mpeg4Part2, StreamParseMode::Off);
    c_->streams[0]->discard_level = DiscardLevel::DropAll;
    script_.packets = {
        {0, 0, 0, marker_frame(1)},
        {1, 0, 0, {5}},
        {0, NONE, NONE, marker_frame(1)},
    };
    int failure = 0;
    std::vector<Packet> got = read_all(&failure);
    EXPECT_EQ(failure, ResultCode::Io);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream_number, kept->index);
}

// SplitFrames is only a request. When no parser is found for the codec, the read path switches the
// stream to Off and passes the packet through whole.
TEST_F(ReadPath, StreamWithoutAParserFallsBackToWholePackets) {
    ContainerStream *st = add(MediaType::Video, CodecIdentifier::Theora, StreamParseMode::SplitFrames);
    script_.packets = {{0, 0, 0, {1, 2, 3, 4, 5}}};
    int failure = 0;
    std::vector<Packet> got = read_all(&failure);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload_size, 5);
    EXPECT_EQ(st->parse_mode, StreamParseMode::Off);
}

TEST_F(ReadPath, GeneratedPtsComeFromTheNextNonBidirectionalFrame) {
    c_->input_flags = ContainerInputFlag::GeneratePts;
    ContainerStream *st = add(MediaType::Video, MARKER_CODEC, StreamParseMode::SplitFrames);
    st->codec_session->has_reordered_frames = 1;
    // Decode order I P B B P; only the B frames carry a pts.
    script_.packets = {
        {0, NONE, 0, marker_frame(1)},      {0, NONE, 3600, marker_frame(2)},  {0, 7200, 7200, marker_frame(3)},
        {0, 10800, 10800, marker_frame(3)}, {0, NONE, 14400, marker_frame(2)},
    };
    int failure = 0;
    std::vector<Packet> got = read_all(&failure);
    EXPECT_EQ(failure, ResultCode::Io);
    ASSERT_EQ(got.size(), 5u);
    // The last P frame has no later reference frame to take a time from. It must still be returned
    // at the end, with its pts unset, instead of being held back.
    const int64_t want_pts[] = {3600, 14400, 7200, 10800, NONE};
    const int64_t want_dts[] = {0, 3600, 7200, 10800, 14400};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].pts, want_pts[i]) << i;
        EXPECT_EQ(got[i].dts, want_dts[i]) << i;
    }
    EXPECT_EQ(c_->packet_queue, nullptr);
}

TEST_F(ReadPath, QueuedPacketsAreServedFirstInOrder) {
    add(MediaType::Video, CodecIdentifier::Mpeg4Part2, StreamParseMode::Off);
    for (int i = 0; i < 3; i++) {
        Packet p;
        ASSERT_EQ(packet_alloc_payload(&p, 1), 0);
        p.payload[0] = static_cast<uint8_t>(i);
        p.dts = i;
        ASSERT_EQ(packet_queue_append(&c_->packet_queue, &p), 0);
        // The queue has taken over an owned payload, so the caller's packet is left empty and
        // needs no release.
        EXPECT_EQ(p.payload, nullptr);
    }
    // A borrowed payload is copied into the queue.
    uint8_t lent[1] = {3};
    Packet b;
    packet_init(&b);
    b.payload = lent;
    b.payload_size = 1;
    b.dts = 3;
    ASSERT_EQ(packet_queue_append(&c_->packet_queue, &b), 0);
    // A borrowed payload stays with the caller, and the queue works on its own copy.
    EXPECT_EQ(b.payload, lent);
    script_.packets = {{0, 4, 4, {4}}};
    int failure = 0;
    std::vector<Packet> got = read_all(&failure, true);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].dts, i);
        EXPECT_EQ(payloads_[i][0], i);
    }
    EXPECT_NE(payloads_[3].data(), lent);
}

// Sets up all three kinds of read-ahead state before the flush: unparsed bytes of the first
// packet, a queued packet, and a parser with a running clock. The script is not rewound, because
// flushing touches only the container's side.
TEST_F(ReadPath, FlushForgetsEverythingReadAhead) {
    ContainerStream *st = add(MediaType::Video, MARKER_CODEC, StreamParseMode::SplitFrames);
    std::vector<uint8_t> two = marker_frame(1);
    std::vector<uint8_t> more = marker_frame(2);
    two.insert(two.end(), more.begin(), more.end());
    script_.packets = {{0, 0, 0, two}, {0, NONE, NONE, marker_frame(1)}};
    Packet p;
    ASSERT_EQ(container_read_frame(c_, &p), 0);  // the second frame is still pending
    packet_release(&p);
    Packet q;
    ASSERT_EQ(packet_alloc_payload(&q, 10), 0);
    ASSERT_EQ(packet_queue_append(&c_->packet_queue, &q), 0);
    EXPECT_NE(st->parser_state, nullptr);
    EXPECT_NE(st->current_dts, NONE);
    container_flush_read_state(c_);
    EXPECT_EQ(c_->packet_queue, nullptr);
    EXPECT_EQ(c_->pending_stream, nullptr);
    EXPECT_EQ(c_->pending_size, 0);
    EXPECT_EQ(st->parser_state, nullptr);
    // The clock becomes unknown instead of going back to 0, since after a flush reading may go on
    // at any position.
    EXPECT_EQ(st->current_dts, NONE);
    EXPECT_EQ(st->reference_pts, NONE);
    for (int64_t v : st->reorder_pts) EXPECT_EQ(v, NONE);
    // Reading goes on with what the demuxer gives next.
    ASSERT_EQ(container_read_frame(c_, &p), 0);
    EXPECT_EQ(p.payload_size, 4);
    packet_release(&p);
}

}  // namespace
