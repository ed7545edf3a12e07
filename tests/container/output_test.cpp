// Writing outputs through small in-test muxers that record every packet they
// are handed: muxer guessing, header checks, the presentation clock, the
// timestamp checks, interleaving by decoding time, masking, ownership of
// payloads, refused stream numbers and the byte stream's sticky error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/format_registry.h"
#include "container/output.h"
#include "container/riff.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// ---------------------------------------------------------- muxer guessing

Muxer make_muxer(const char *name, const char *extensions, const char *mime, int32_t audio = 0, int32_t video = 0) {
    // Value initialisation clears the fields not set below, so a muxer made here has no callbacks,
    // no flags and no state size until the caller adds them.
    Muxer m{};
    m.name = name;
    m.long_name = name;
    m.extensions = extensions;
    m.mime_type = mime;
    m.audio_codec = audio;
    m.video_codec = video;
    return m;
}

// The three muxers a, b and c share the extension "wtshared" so that ties can be tested. They have
// static storage because the registry is handed their addresses and the tests compare the names it
// gives back.
Muxer guess_a = make_muxer("wtest_a", "wta,wtshared", nullptr, Id::Mp2, Id::Mpeg4Part2);
Muxer guess_b = make_muxer("wtest_b", "wtshared,WTB", "application/x-wtest-b");
Muxer guess_c = make_muxer("wtest_c", "wtshared", "application/x-wtest-c");
Muxer guess_a_stream = make_muxer("wtest_a_stream", nullptr, nullptr);
// The second extension has 36 characters, 26 letters and 10 digits. Cut to 31 it ends in "01234",
// which is the suffix the guessing table expects to match.
Muxer guess_long = make_muxer("wtest_long", "wtq,abcdefghijklmnopqrstuvwxyz0123456789", nullptr);
Muxer guess_images = make_muxer(MUXER_IMAGE_SEQUENCE_NAME, nullptr, nullptr, 0, Id::Mjpeg);

// The order matters: guess_a must come before guess_b and guess_c, because the tie on "wtshared"
// is expected to go to the one registered first. Several tests call this, so the same objects are
// passed to the registry more than once in one run.
void register_guess_muxers() {
    for (Muxer *m : {&guess_a, &guess_b, &guess_c, &guess_a_stream, &guess_long, &guess_images}) muxer_list_append(m);
}

// Only the text from the last dot counts, and the comparison is case-sensitive. A result of 0
// tells the caller that the name is not an image, which also covers names without a dot.
int32_t test_image_codec(const char *file_name) {
    const char *dot = std::strrchr(file_name, '.');
    return dot && std::strcmp(dot, ".wtimg") == 0 ? Id::Png : 0;
}

// Installs the image-sequence lookup for one test and puts back what was there.
struct ImageLookup {
    // The setter returns the lookup it replaces. Keeping that value lets the destructor put it
    // back even when a failed ASSERT leaves the test early.
    ImageSequenceCodecLookup previous;
    ImageLookup() : previous(muxer_set_image_sequence_lookup(test_image_codec)) {}
    ~ImageLookup() { muxer_set_image_sequence_lookup(previous); }
};

// Gives null a printable name, so a failed guess can be compared with EXPECT_STREQ and shown in
// messages like any other result.
const char *name_of(const Muxer *m) { return m ? m->name : "(none)"; }

TEST(MuxerGuess, ScoresNameMimeAndExtension) {
    register_guess_muxers();
    ImageLookup lookup;
    // A null field means that this criterion is not given to the guess.
    struct Case {
        const char *short_name, *file_name, *mime;
        const char *expected;
    };
    // The rows also fix the weight of each criterion. For "out.wtshared" with the MIME type of
    // wtest_c, both a and c match the extension and the MIME type decides for c. Adding the short
    // name "wtest_a" turns the result back to a, so a name outweighs a MIME type.
    const Case cases[] = {
        {"wtest_b", nullptr, nullptr, "wtest_b"},
        {nullptr, "out.wta", nullptr, "wtest_a"},
        {nullptr, "out.wtshared", nullptr, "wtest_a"},  // a tie goes to the first registered
        {nullptr, "OUT.WTSHARED", nullptr, "wtest_a"},
        {nullptr, "out.wtb", nullptr, "wtest_b"},  // list entry in upper case
        {nullptr, "out.wtshared", "application/x-wtest-c", "wtest_c"},
        {"wtest_a", "out.wtshared", "application/x-wtest-c", "wtest_a"},
        {nullptr, nullptr, "application/x-wtest-b", "wtest_b"},
        {nullptr, "a.b.wta", nullptr, "wtest_a"},  // the last dot counts
        {nullptr, "noextension", nullptr, "(none)"},
        {"no_such_muxer", nullptr, nullptr, "(none)"},
        {nullptr, nullptr, "application/X-WTEST-B", "(none)"},                  // MIME types compare exactly
        {nullptr, "x.abcdefghijklmnopqrstuvwxyz01234", nullptr, "wtest_long"},  // entry cut to 31
        {nullptr, "x.abcdefghijklmnopqrstuvwxyz0123456789", nullptr, "(none)"},
        {nullptr, "img%03d.wtimg", nullptr, MUXER_IMAGE_SEQUENCE_NAME},
        {nullptr, "img.wtimg", nullptr, "(none)"},         // no frame-number pattern
        {nullptr, "img%03d.wta", nullptr, "wtest_a"},      // not an image extension
        {"wtest_a", "img%03d.wtimg", nullptr, "wtest_a"},  // a short name decides
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.short_name ? c.short_name : "-") + " " + (c.file_name ? c.file_name : "-") + " " +
                     (c.mime ? c.mime : "-"));
        EXPECT_STREQ(name_of(muxer_guess(c.short_name, c.file_name, c.mime)), c.expected);
    }
}

TEST(MuxerGuess, WithoutImageLookupPatternsAreOrdinaryNames) {
    register_guess_muxers();
    // The previous lookup is put back by hand here. The check in between is an EXPECT, which does
    // not leave the test, so the restoring call is reached even when the check fails.
    ImageSequenceCodecLookup previous = muxer_set_image_sequence_lookup(nullptr);
    EXPECT_EQ(muxer_guess(nullptr, "img%03d.wtimg", nullptr), nullptr);
    muxer_set_image_sequence_lookup(previous);
}

// The expected result is the muxer whose name is the guessed one plus "_stream". For wtest_b no
// such muxer is registered, so the plain guess stays, and when nothing matches at all the result
// is null.
TEST(MuxerGuess, StreamingVariant) {
    register_guess_muxers();
    EXPECT_STREQ(name_of(muxer_guess_streaming("wtest_a", nullptr, nullptr)), "wtest_a_stream");
    EXPECT_STREQ(name_of(muxer_guess_streaming(nullptr, "x.wta", nullptr)), "wtest_a_stream");
    EXPECT_STREQ(name_of(muxer_guess_streaming(nullptr, "x.wtb", nullptr)), "wtest_b");
    EXPECT_EQ(muxer_guess_streaming(nullptr, "x.nothing", nullptr), nullptr);
}

// No registration is needed because the muxer is passed in directly. For the image muxer the
// lookup's answer comes first: "img%03d.wtimg" gives Png, while ".other" makes the lookup return 0
// and a null file name gives it nothing to examine, so both fall back to the muxer's own Mjpeg.
TEST(MuxerGuess, DefaultCodecs) {
    ImageLookup lookup;
    struct Case {
        const Muxer *muxer;
        const char *file_name;
        int32_t type;
        int32_t expected;
    };
    const Case cases[] = {
        {&guess_a, "x.wta", MediaType::Audio, Id::Mp2},
        {&guess_a, "x.wta", MediaType::Video, Id::Mpeg4Part2},
        {&guess_a, "x.wtimg", MediaType::Video, Id::Mpeg4Part2},  // not an image muxer
        {&guess_a, "x.wta", MediaType::Subtitle, 0},
        {&guess_a, "x.wta", MediaType::Data, 0},
        {&guess_images, "img%03d.wtimg", MediaType::Video, Id::Png},
        {&guess_images, "img%03d.other", MediaType::Video, Id::Mjpeg},
        {&guess_images, nullptr, MediaType::Video, Id::Mjpeg},
        {nullptr, "x.wta", MediaType::Audio, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(muxer_choose_default_codec(c.muxer, nullptr, c.file_name, nullptr, c.type), c.expected)
            << name_of(c.muxer) << " " << (c.file_name ? c.file_name : "-") << " " << c.type;
}

// -------------------------------------------------------- recording muxer

struct Recorded {
    int stream;
    int64_t pts, dts;
    int32_t duration;
    uint32_t flags;
    // A copy of the bytes, since the packet's memory may be gone once the callback has returned.
    Bytes payload;
    // The address as the muxer saw it, kept for comparison only. It shows whether a payload was
    // handed on or copied and must not be dereferenced later.
    const uint8_t *pointer;
    bool padded;  // eight zero bytes behind the payload
};

// Shared between a test and the callbacks below: the test sets the results they return and reads
// back what they counted and stored. Tests that loop over cases reuse one recorder, so they reset
// the members they check between cases.
struct Recorder {
    std::vector<Recorded> packets;
    int headers = 0, trailers = 0;
    int header_result = 0, packet_result = 0, trailer_result = 0;
    void *state_seen_by_header = nullptr;
    bool write_payload = false;       // copy each payload into the byte stream
    bool give_streams_state = false;  // header allocates per-stream state
    const ContainerParameters *configured = nullptr;
    int configure_result = 0;
};
// The muxer callbacks are plain functions without a user argument, so they reach the current
// test's recorder through this global. The fixture sets it before each test and clears it
// afterwards, and calling a callback outside that span would dereference null.
Recorder *recorder = nullptr;

int record_header(Container *c) {
    recorder->headers++;
    // Saved so that a test can tell that the state was already allocated when the header callback
    // ran.
    recorder->state_seen_by_header = c->format_state;
    // These blocks are not freed by any callback here. The trailer is expected to release them and
    // set the pointers back to null.
    if (recorder->give_streams_state)
        for (uint32_t i = 0; i < c->stream_count; i++) c->streams[i]->format_state = memory_alloc_zeroed(16);
    return recorder->header_result;
}

// The packet is stored before the result is returned, so a packet whose write is made to fail
// still counts as recorded.
int record_packet(Container *c, Packet *p) {
    Recorded r{p->stream_number, p->pts, p->dts, p->duration, p->flags, {}, p->payload, false};
    // An empty packet is recorded with an empty payload and padded left false, and its memory is
    // not read.
    if (p->payload_size > 0) {
        r.payload.assign(p->payload, p->payload + p->payload_size);
        r.padded = true;
        // Reads PACKET_PADDING_SIZE bytes beyond the payload, so whatever reaches this callback
        // needs that much readable memory behind its data. The shared filler buffer is made larger
        // for this reason, and payloads copied by the queue carry their own padding.
        for (int i = 0; i < PACKET_PADDING_SIZE; i++) r.padded = r.padded && p->payload[p->payload_size + i] == 0;
    }
    recorder->packets.push_back(r);
    // The result of this call is not looked at. Errors of the byte stream are expected to surface
    // through the container's return values instead.
    if (recorder->write_payload) bytestream_write_bytes(&c->byte_stream, p->payload, p->payload_size);
    return recorder->packet_result;
}

int record_trailer(Container *) {
    recorder->trailers++;
    return recorder->trailer_result;
}

int record_configure(Container *, const ContainerParameters *parameters) {
    recorder->configured = parameters;
    return recorder->configure_result;
}

// The nonzero state size makes the container allocate format_state, which the header, parameter
// and trailer tests look at. The interleave callback stays null, so the container's default
// interleaving is used unless a test sets one.
Muxer recording_muxer(uint32_t flags = 0) {
    Muxer m = make_muxer("wtest_recorder", nullptr, nullptr);
    m.state_size = 24;
    m.write_header = record_header;
    m.write_packet = record_packet;
    m.write_trailer = record_trailer;
    m.configure = record_configure;
    m.flags = flags;
    return m;
}

struct VideoSetup {
    Ratio time_base;
    Ratio time_unit;
    int width = 64, height = 48;
};

class Output : public ::testing::Test {
protected:
    // The recorder and the muxer are members, so each test starts with fresh ones, and both
    // outlive the container that TearDown closes.
    Recorder rec;
    Muxer muxer = recording_muxer();
    Container *c = nullptr;

    void SetUp() override {
        recorder = &rec;
        c = container_alloc();
        ASSERT_NE(c, nullptr);
        c->muxer = &muxer;
    }
    void TearDown() override {
        // The container is closed while the recorder is still set, so a callback made during
        // closing would still find it. Tests that make their own containers close those
        // themselves.
        container_close_output(c);
        recorder = nullptr;
    }

    // Reordering and b-frames are switched off, so that decoding and presentation times coincide.
    // A test that needs a delay sets has_reordered_frames itself before writing the header.
    ContainerStream *video(Ratio time_base, Ratio time_unit = {1, 90000}, int bits = 33) {
        ContainerStream *st = container_add_stream(c, 0);
        container_stream_set_time_unit(st, bits, time_unit.num, time_unit.den);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_id = Id::Mpeg4Part2;
        cs->time_base = time_base;
        cs->width = 64;
        cs->height = 48;
        cs->has_reordered_frames = 0;
        cs->max_consecutive_b_frames = 0;
        return st;
    }
    ContainerStream *audio(int32_t codec_id, int sample_rate, int channels, int samples_per_frame,
                           Ratio time_unit = {1, 90000}, int bits = 33) {
        ContainerStream *st = container_add_stream(c, 0);
        container_stream_set_time_unit(st, bits, time_unit.num, time_unit.den);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = codec_id;
        cs->sample_rate = sample_rate;
        cs->channels = channels;
        cs->samples_per_frame = samples_per_frame;
        return st;
    }

    // A packet borrowing a fixed payload of size bytes.
    Packet packet(int stream, int64_t pts, int64_t dts, int size = 4) {
        Packet p;
        packet_init(&p);
        // One static buffer serves all packets from this helper. Being static it is zero-filled,
        // which makes the padding check hold for direct writes, and size must not exceed 8192 or
        // the padding read would run past its end.
        static uint8_t filler[8192 + PACKET_PADDING_SIZE];
        p.payload = filler;
        p.payload_size = size;
        p.stream_number = stream;
        p.pts = pts;
        p.dts = dts;
        return p;
    }
    // The packet is a local, yet it may stay queued after the return. This works because the queue
    // copies payloads it does not own.
    int write(int stream, int64_t pts, int64_t dts, int size = 4) {
        Packet p = packet(stream, pts, dts, size);
        return container_write_interleaved(c, &p);
    }
    std::vector<int64_t> written_dts() const {
        std::vector<int64_t> v;
        for (const Recorded &r : rec.packets) v.push_back(r.dts);
        return v;
    }
};

// ----------------------------------------------------------------- header

TEST_F(Output, HeaderChecksEveryStream) {
    struct Case {
        const char *name;
        int32_t type;
        Ratio time_base;
        int width, height, sample_rate;
        int expected;
        // False means that the stream must be refused before the muxer's own header callback is
        // reached, so that no output is begun.
        bool header_called;
    };
    const Case cases[] = {
        {"video", MediaType::Video, {1, 25}, 64, 48, 0, 0, true},
        {"time base numerator 0", MediaType::Video, {0, 25}, 64, 48, 0, -1, false},
        {"time base denominator 0", MediaType::Video, {1, 0}, 64, 48, 0, -1, false},
        {"negative time base", MediaType::Video, {-1, 25}, 64, 48, 0, -1, false},
        {"width 0", MediaType::Video, {1, 25}, 0, 48, 0, -1, false},
        {"negative height", MediaType::Video, {1, 25}, 64, -2, 0, -1, false},
        {"audio", MediaType::Audio, {0, 0}, 0, 0, 44100, 0, true},
        {"sample rate 0", MediaType::Audio, {0, 0}, 0, 0, 0, -1, false},
        {"negative sample rate", MediaType::Audio, {0, 0}, 0, 0, -8000, -1, false},
        {"data needs nothing", MediaType::Data, {0, 0}, 0, 0, 0, 0, true},
    };
    // The level is saved because it outlives this test. The loop uses EXPECT checks, which do not
    // leave the function, so the restoring call after the loop is reached.
    int saved = log_get_level();
    log_set_level(-1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Container *one = container_alloc();
        one->muxer = &muxer;
        // The recorder is shared by all cases, so the count starts again to make the expected 0 or
        // 1 refer to this container alone.
        rec.headers = 0;
        // A good first stream, then the stream under test.
        ContainerStream *good = container_add_stream(one, 0);
        // With a valid stream in front, a refusal can come only from the second one, which shows
        // that the check does not stop after stream 0.
        good->codec_session->media_type = MediaType::Audio;
        good->codec_session->sample_rate = 8000;
        ContainerStream *st = container_add_stream(one, 0);
        CodecSession *cs = st->codec_session;
        cs->media_type = k.type;
        cs->time_base = k.time_base;
        cs->width = k.width;
        cs->height = k.height;
        cs->sample_rate = k.sample_rate;
        EXPECT_EQ(container_write_header(one), k.expected);
        EXPECT_EQ(rec.headers, k.header_called ? 1 : 0);
        container_close_output(one);
    }
    log_set_level(saved);
}

TEST_F(Output, HeaderStartsClocksFillsTagsAndAllocatesState) {
    // Each table ends with an Id::None entry and the list of tables ends with null. The muxer's
    // own table is listed first, and the tag 0x1234 expected for Mp2 comes from it.
    static const CodecTagEntry own[] = {{Id::Mp2, 0x1234}, {Id::None, 0}};
    static const CodecTagEntry *const tags[] = {own, riff_bitmap_codec_tags, riff_wave_codec_tags, nullptr};
    muxer.codec_tags = tags;
    ContainerStream *v = video({1001, 30000});
    ContainerStream *a = audio(Id::Mp2, 44100, 2, 1152);
    ContainerStream *kept = video({1, 25}, {1, 1000});
    // A tag set by the caller before the header must survive, even though the codec has an entry
    // in the tables.
    kept->codec_session->codec_tag = 0x99;
    ContainerStream *d = container_add_stream(c, 0);
    d->codec_session->media_type = MediaType::Data;

    ASSERT_EQ(container_write_header(c), 0);
    EXPECT_NE(rec.state_seen_by_header, nullptr);
    EXPECT_EQ(rec.state_seen_by_header, c->format_state);
    EXPECT_EQ(v->codec_session->codec_tag, codec_tag_make('D', 'I', 'V', 'X'));
    EXPECT_EQ(a->codec_session->codec_tag, 0x1234u);
    EXPECT_EQ(kept->codec_session->codec_tag, 0x99u);
    // The divisor is the time base denominator times the time unit numerator, here 30000 * 1. The
    // remainder starts at half of it, 15000, so that the truncating division in the clock rounds
    // to the nearest unit. For audio the sample rate takes the place of the denominator: 44100 and
    // 22050.
    EXPECT_EQ(v->pts_divisor, 30000);
    EXPECT_EQ(v->pts_remainder, 15000);
    EXPECT_EQ(v->pts_whole, 0);
    EXPECT_EQ(a->pts_divisor, 44100);
    EXPECT_EQ(a->pts_remainder, 22050);
    EXPECT_EQ(kept->pts_divisor, 25);
    // A data stream has neither frame rate nor sample rate, so its clock is not started and the
    // divisor stays 0.
    EXPECT_EQ(d->pts_divisor, 0);
}

TEST_F(Output, HeaderErrors) {
    video({1, 25});
    // The muxer's failure code must come back unchanged. The header is then written again on the
    // same container to reach the clock check.
    rec.header_result = ResultCode::Io;
    EXPECT_EQ(container_write_header(c), ResultCode::Io);
    rec.header_result = 0;
    // A time unit with numerator 0 gives the clock no divisor.
    c->streams[0]->time_unit = Ratio{0, 90000};
    EXPECT_EQ(container_write_header(c), ResultCode::Invalid);
}

// A positive result from the callback, such as 7, counts as success and is returned as 0, while
// NotSupported is passed on. With a state size of 0 the state of the earlier calls must not
// remain, and a muxer without a configure callback accepts the parameters.
TEST_F(Output, OutputParameters) {
    ContainerParameters parameters{};
    EXPECT_EQ(container_set_output_parameters(c, &parameters), 0);
    EXPECT_NE(c->format_state, nullptr);
    EXPECT_EQ(rec.configured, &parameters);
    rec.configure_result = 7;
    EXPECT_EQ(container_set_output_parameters(c, &parameters), 0);
    rec.configure_result = ResultCode::NotSupported;
    EXPECT_EQ(container_set_output_parameters(c, &parameters), ResultCode::NotSupported);
    muxer.state_size = 0;
    muxer.configure = nullptr;
    EXPECT_EQ(container_set_output_parameters(c, &parameters), 0);
    EXPECT_EQ(c->format_state, nullptr);
}

// ------------------------------------------------------------ pts clock

// floor((k * increment + divisor / 2) / divisor): the clock rounds to nearest.
int64_t clock_at(int64_t k, int64_t increment, int64_t divisor) { return (k * increment + divisor / 2) / divisor; }

// The packets carry no timestamps, so each dts and pts comes from the clock alone. A single stream
// never has to wait for another, so all 500 packets are recorded without writing a trailer.
TEST_F(Output, VideoClockGivesExactFrameTimes) {
    struct Case {
        Ratio time_base, time_unit;
    };
    // Most of these do not divide evenly. For 1/24 s in units of 1/1000 the increment is 1000 and
    // the divisor 24: frame 1 is (1000 + 12) / 24 = 42 and frame 2 is (2000 + 12) / 24 = 83, so
    // the steps vary while the error stays within half a unit.
    const Case cases[] = {
        {{1001, 30000}, {1, 90000}}, {{1, 25}, {1, 90000}}, {{1, 24}, {1, 1000}},
        {{1001, 24000}, {1, 1000}},  {{1, 60}, {1, 60}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.time_base.num) + "/" + std::to_string(k.time_base.den) + " in " +
                     std::to_string(k.time_unit.num) + "/" + std::to_string(k.time_unit.den));
        Container *one = container_alloc();
        one->muxer = &muxer;
        rec.packets.clear();
        ContainerStream *st = container_add_stream(one, 0);
        container_stream_set_time_unit(st, 33, k.time_unit.num, k.time_unit.den);
        st->codec_session->media_type = MediaType::Video;
        st->codec_session->time_base = k.time_base;
        st->codec_session->width = st->codec_session->height = 16;
        ASSERT_EQ(container_write_header(one), 0);
        const int frames = 500;
        for (int i = 0; i < frames; i++) {
            Packet p = packet(0, TIMESTAMP_NONE, TIMESTAMP_NONE);
            ASSERT_EQ(container_write_interleaved(one, &p), 0);
        }
        // Computed in 64 bits because the later product with the frame number needs it: 1001 *
        // 90000 is 90090000, and 499 times that is about 4.5 * 10^10.
        const int64_t increment = int64_t{k.time_base.num} * k.time_unit.den;
        const int64_t divisor = int64_t{k.time_base.den} * k.time_unit.num;
        ASSERT_EQ(rec.packets.size(), size_t(frames));
        for (int i = 0; i < frames; i++) {
            int64_t expected = clock_at(i, increment, divisor);
            EXPECT_EQ(rec.packets[size_t(i)].dts, expected) << "frame " << i;
            EXPECT_EQ(rec.packets[size_t(i)].pts, expected);
        }
        if (k.time_base.num == 1001 && k.time_unit.den == 90000) {
            // 1001/30000 s is 3003 units: the remainder carries no drift.
            EXPECT_EQ(rec.packets[size_t(frames - 1)].dts, int64_t{3003} * (frames - 1));
        }
        container_close_output(one);
    }
}

// With a frame size set, each packet counts as that many samples whatever its byte size. With a
// frame size of 0 the samples come from the bytes: 4096 bytes of 16-bit stereo are 4096 / (2 * 2)
// = 1024 samples, and 1000 bytes of 8-bit mono are 1000.
TEST_F(Output, AudioClockFromFrameSizeOrSampleWidth) {
    struct Case {
        const char *name;
        int32_t codec;
        int rate, channels, spf, size;
        Ratio unit;
        int64_t samples;
    };
    const Case cases[] = {
        {"mp2 frames in 1/90000", Id::Mp2, 44100, 2, 1152, 417, {1, 90000}, 1152},
        {"pcm16 stereo in 1/44100", Id::Pcm16Le, 44100, 2, 0, 4096, {1, 44100}, 1024},
        {"pcm8 mono in 1/90000", Id::Pcm8Unsigned, 22050, 1, 0, 1000, {1, 90000}, 1000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Container *one = container_alloc();
        one->muxer = &muxer;
        rec.packets.clear();
        ContainerStream *st = container_add_stream(one, 0);
        container_stream_set_time_unit(st, 33, k.unit.num, k.unit.den);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = k.codec;
        cs->sample_rate = k.rate;
        cs->channels = k.channels;
        cs->samples_per_frame = k.spf;
        ASSERT_EQ(container_write_header(one), 0);
        for (int i = 0; i < 300; i++) {
            Packet p = packet(0, TIMESTAMP_NONE, TIMESTAMP_NONE, k.size);
            ASSERT_EQ(container_write_interleaved(one, &p), 0);
        }
        ASSERT_EQ(rec.packets.size(), 300u);
        // One mp2 frame is 1152 * 90000 / 44100, about 2351.02 units. Checking 300 packets lets
        // the fraction add up, so a clock that dropped its remainder would fall behind the
        // expected values.
        const int64_t increment = k.samples * k.unit.den, divisor = int64_t{k.rate} * k.unit.num;
        for (int i = 0; i < 300; i++) EXPECT_EQ(rec.packets[size_t(i)].dts, clock_at(i, increment, divisor)) << i;
        // The first packet starts at 0, so its rounded duration equals the time of the second one,
        // for example 2351 for mp2.
        EXPECT_EQ(rec.packets[0].duration, int32_t(clock_at(1, increment, divisor)));
        container_close_output(one);
    }
}

TEST_F(Output, EmptyAudioPacketsAdvanceTheClockOnlyAfterTheStart) {
    ContainerStream *st = audio(Id::Mp2, 44100, 2, 1152);
    ASSERT_EQ(container_write_header(c), 0);
    // The interleaved write ignores them altogether.
    EXPECT_EQ(write(0, TIMESTAMP_NONE, TIMESTAMP_NONE, 0), 0);
    EXPECT_TRUE(rec.packets.empty());
    // Half of 44100, the starting value: the ignored packet has not moved the clock.
    EXPECT_EQ(st->pts_remainder, 22050);

    // Direct writes, traced: the first empty packet gets 0 and leaves the clock at its start. The
    // 417-byte packet also gets 0 and advances the clock to 2351. The next empty packet gets 2351
    // and now does advance it, so the last packet gets 4702. The repeated 0 passes the order check
    // because zero may occur twice at the start.
    const int sizes[] = {0, 417, 0, 417};
    for (int size : sizes) {
        Packet p = packet(0, TIMESTAMP_NONE, TIMESTAMP_NONE, size);
        EXPECT_EQ(container_write_packet(c, &p), 0);
    }
    EXPECT_EQ(written_dts(), (std::vector<int64_t>{0, 0, 2351, 4702}));
}

// ------------------------------------------------------- timestamp checks

TEST_F(Output, DecodingTimestampsMustIncrease) {
    struct Step {
        int64_t pts, dts;
        int expected;
    };
    struct Case {
        const char *name;
        uint32_t flags;
        std::vector<Step> steps;
        // Counts the accepted packets only; a refused one must not reach the muxer.
        size_t written;
    };
    // The last case breaks both rules at once, with a repeated dts, then a falling one whose pts
    // lies before it, and all three packets must still arrive.
    const Case cases[] = {
        {"zero may repeat once at the start", 0, {{0, 0, 0}, {0, 0, 0}, {3600, 3600, 0}}, 3},
        {"a repeated later value is refused", 0, {{3600, 3600, 0}, {3600, 3600, -1}, {7200, 7200, 0}}, 2},
        {"a smaller value is refused", 0, {{7200, 7200, 0}, {3600, 3600, -1}}, 1},
        {"pts before dts is refused", 0, {{3600, 7200, -1}}, 0},
        {"no-timestamp muxers get them anyway",
         FormatFlag::NoTimestamps,
         {{3600, 3600, 0}, {3600, 3600, 0}, {100, 200, 0}},
         3},
    };
    int saved = log_get_level();
    log_set_level(-1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Both entry points have to apply the same checks. With one stream nothing is held back,
        // so the packet count can be compared without a trailer in either mode.
        for (int interleaved = 0; interleaved < 2; interleaved++) {
            // The muxer is built per container because the flags differ between cases. It is
            // declared before the container is made and outlives the close at the end of the loop
            // body.
            Muxer m = recording_muxer(k.flags);
            Container *one = container_alloc();
            one->muxer = &m;
            rec.packets.clear();
            ContainerStream *st = container_add_stream(one, 0);
            st->codec_session->media_type = MediaType::Video;
            st->codec_session->time_base = Ratio{1, 25};
            st->codec_session->width = st->codec_session->height = 16;
            ASSERT_EQ(container_write_header(one), 0);
            for (const Step &s : k.steps) {
                Packet p = packet(0, s.pts, s.dts);
                int r = interleaved ? container_write_interleaved(one, &p) : container_write_packet(one, &p);
                EXPECT_EQ(r, s.expected) << (interleaved ? "interleaved" : "direct") << " " << s.pts << "/" << s.dts;
            }
            EXPECT_EQ(rec.packets.size(), k.written);
            container_close_output(one);
        }
    }
    log_set_level(saved);
}

TEST_F(Output, ReorderedFramesTakeDecodingTimesFromTheBuffer) {
    struct Case {
        const char *name;
        int reordered, max_b;
    };
    // Either setting leads to the same delay of one frame. Two allowed b-frames do not make it
    // two.
    const Case cases[] = {{"one reordered frame", 1, 0}, {"b-frames allowed", 0, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Container *one = container_alloc();
        one->muxer = &muxer;
        rec.packets.clear();
        ContainerStream *st = container_add_stream(one, 0);
        // All 64 bits are kept because the first decoding time is negative. With a narrower width
        // -3600 would be masked to a large positive number.
        container_stream_set_time_unit(st, 64, 1, 90000);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Video;
        cs->time_base = Ratio{1, 25};
        cs->width = cs->height = 16;
        cs->has_reordered_frames = k.reordered;
        cs->max_consecutive_b_frames = k.max_b;
        ASSERT_EQ(container_write_header(one), 0);
        // I0 P3 B1 B2 P6 in coded order, frame duration 3600.
        for (int64_t frame : {0, 3, 1, 2, 6}) {
            Packet p = packet(0, frame * 3600, TIMESTAMP_NONE);
            ASSERT_EQ(container_write_interleaved(one, &p), 0);
        }
        std::vector<int64_t> dts;
        for (const Recorded &r : rec.packets) dts.push_back(r.dts);
        // Each dts is the smaller of the two latest times in play, with -3600 standing before the
        // first frame. After I0 at 0 and P3 at 10800 the smaller is 0, B1 and B2 then give their
        // own 3600 and 7200, and P6 at 21600 releases the 10800 of P3.
        EXPECT_EQ(dts, (std::vector<int64_t>{-3600, 0, 3600, 7200, 10800}));
        EXPECT_EQ(rec.packets[0].duration, 3600);
        container_close_output(one);
    }
}

TEST_F(Output, PacketWithoutAnyTimestampAndDelayIsRefused) {
    ContainerStream *st = video({1, 25});
    // With a delay the clock cannot stand in for a missing pts, because coded order is no longer
    // display order, so a packet without times has to be refused.
    st->codec_session->has_reordered_frames = 1;
    ASSERT_EQ(container_write_header(c), 0);
    int saved = log_get_level();
    log_set_level(-1);
    EXPECT_EQ(write(0, TIMESTAMP_NONE, TIMESTAMP_NONE), -1);
    log_set_level(saved);
    EXPECT_TRUE(rec.packets.empty());
    // The clock is left as it was.
    EXPECT_EQ(st->pts_whole, 0);
    EXPECT_EQ(st->current_dts, TIMESTAMP_NONE);
}

TEST_F(Output, TimestampsMaskedToTheStreamWidth) {
    struct Case {
        int bits;
        int64_t in, out;
    };
    // The value is cut to its lowest bits: 2^33 + 7 becomes 7 at 33 bits, while 2^33 - 1 is the
    // largest value that passes unchanged. At 63 bits -8 loses only its sign bit and becomes 2^63
    // - 8, which is INT64_MAX - 7.
    const Case cases[] = {
        {33, (int64_t{1} << 33) + 7, 7},
        {33, (int64_t{1} << 33) - 1, (int64_t{1} << 33) - 1},
        {32, (int64_t{5} << 32) + 9, 9},
        {63, -8, INT64_MAX - 7},
        {64, -8, -8},  // every bit kept, no 1 << 64
        {64, INT64_MAX, INT64_MAX},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.bits);
        Container *one = container_alloc();
        one->muxer = &muxer;
        rec.packets.clear();
        ContainerStream *st = container_add_stream(one, 0);
        container_stream_set_time_unit(st, k.bits, 1, 90000);
        // A data stream has no clock, so the timestamps in the packet are the only source of the
        // recorded ones.
        st->codec_session->media_type = MediaType::Data;
        ASSERT_EQ(container_write_header(one), 0);
        Packet p = packet(0, k.in, k.in);
        EXPECT_EQ(container_write_packet(one, &p), 0);
        ASSERT_EQ(rec.packets.size(), 1u);
        EXPECT_EQ(rec.packets[0].pts, k.out);
        EXPECT_EQ(rec.packets[0].dts, k.out);
        container_close_output(one);
    }
}

// ----------------------------------------------------------- interleaving

struct Input {
    int stream;
    int64_t dts;
    char name;
};
struct InterleaveCase {
    const char *name;
    std::vector<Ratio> units;
    std::vector<Input> inputs;
    // Needs one entry for each input, since the test indexes it with the input's position.
    std::vector<std::string> after_each;  // names written by each input
    std::string after_trailer;
};

TEST_F(Output, InterleavesByDecodingTimeAcrossStreams) {
    // In the case using this value, b lies at 10^15 - 1 ms, one millisecond before a. Comparing
    // the two needs products such as 9 * 10^16 * 1000, beyond the 64-bit range, and an overflow
    // there could put a first.
    const int64_t big = int64_t{90} * 1000 * 1000 * 1000 * 1000 * 1000;  // 10^12 s in 1/90000
    // A packet leaves only while each stream has one queued. In the first case a and b wait until
    // c arrives; then a and c, both at time 0, go out, and b stays because stream 1 is empty
    // again. Then d arrives at 40/1000 s, equal to the 3600/90000 s of b, and b goes first as the
    // earlier arrival.
    const InterleaveCase cases[] = {
        {"two streams, equal times keep arrival order",
         {{1, 90000}, {1, 1000}},
         {{0, 0, 'a'}, {0, 3600, 'b'}, {1, 0, 'c'}, {1, 40, 'd'}, {1, 80, 'e'}},
         {"", "", "ac", "b", ""},
         "de"},
        {"a stream that never receives a packet holds everything back",
         {{1, 90000}, {1, 1000}},
         {{0, 7200, 'a'}, {0, 10800, 'b'}, {0, 14400, 'c'}},
         {"", "", ""},
         "abc"},
        {"three streams",
         {{1, 90000}, {1, 44100}, {1, 25}},
         {{1, 44100, 'a'}, {0, 0, 'b'}, {2, 1, 'c'}, {0, 90000, 'd'}, {1, 88200, 'e'}, {2, 2, 'f'}},
         {"", "", "b", "c", "", "f"},
         "ade"},
        {"times past 64-bit products",
         {{1, 90000}, {1, 1000}},
         {{0, big, 'a'}, {1, big / 90 - 1, 'b'}},
         {"", "b"},
         "a"},
    };
    for (const InterleaveCase &k : cases) {
        SCOPED_TRACE(k.name);
        Container *one = container_alloc();
        one->muxer = &muxer;
        rec.packets.clear();
        for (Ratio unit : k.units) {
            ContainerStream *st = container_add_stream(one, 0);
            // The full width keeps the very large times of the last case from being masked before
            // they are compared.
            container_stream_set_time_unit(st, 64, unit.num, unit.den);
            st->codec_session->media_type = MediaType::Data;
        }
        ASSERT_EQ(container_write_header(one), 0);
        std::string names;
        for (size_t i = 0; i < k.inputs.size(); i++) {
            const Input &in = k.inputs[i];
            Packet p = packet(in.stream, in.dts, in.dts, 1);
            uint8_t byte = uint8_t(in.name);
            // The byte is a local of this loop pass, while the packet may wait in the queue for
            // several more. The queue's copy keeps the name and also supplies the padding that the
            // recorder reads.
            p.payload = &byte;
            ASSERT_EQ(container_write_interleaved(one, &p), 0);
            std::string now;
            // Each written packet adds one character to names, so its length is also the number of
            // packets already seen and the index of the first new one.
            for (size_t j = names.size(); j < rec.packets.size(); j++) now += char(rec.packets[j].payload.at(0));
            names += now;
            EXPECT_EQ(now, k.after_each[i]) << "after input " << in.name;
        }
        // The trailer first drains what is still queued, without waiting for streams that have no
        // packet, and then calls the muxer's trailer once.
        EXPECT_EQ(container_write_trailer(one), 0);
        std::string tail;
        for (size_t j = names.size(); j < rec.packets.size(); j++) tail += char(rec.packets[j].payload.at(0));
        EXPECT_EQ(tail, k.after_trailer);
        EXPECT_EQ(rec.trailers, 1);
        rec.trailers = 0;
        container_close_output(one);
    }
}

// Two streams are needed so that packets wait in the queue. The first is held until stream 1 has a
// packet, and the second is held until the trailer because stream 0 is then empty.
TEST_F(Output, QueuedPayloadsAreOwnedByTheQueue) {
    video({1, 25});
    video({1, 25});
    ASSERT_EQ(container_write_header(c), 0);

    // An allocated payload is taken over: the caller's packet forgets it.
    Packet owned;
    ASSERT_EQ(packet_alloc_payload(&owned, 5), 0);
    std::memcpy(owned.payload, "owned", 5);
    owned.pts = owned.dts = 0;
    // Remembered before the write, so that the recorded address can prove that the bytes were
    // handed on without a copy.
    const uint8_t *owned_pointer = owned.payload;
    ASSERT_EQ(container_write_interleaved(c, &owned), 0);
    // A null release means that the caller's packet no longer frees the payload; the queue now
    // does, and a second release would free it twice.
    EXPECT_EQ(owned.release, nullptr);

    // A borrowed payload is copied, so the caller may reuse its buffer at once.
    uint8_t borrowed[6] = {'b', 'o', 'r', 'r', 'o', 'w'};
    Packet lent = packet(1, 0, 0, 6);
    lent.payload = borrowed;
    ASSERT_EQ(container_write_interleaved(c, &lent), 0);
    // The packet is still queued at this point, so a queue that kept the caller's pointer would
    // later write the x characters.
    std::memset(borrowed, 'x', sizeof borrowed);
    packet_release(&lent);

    ASSERT_EQ(container_write_trailer(c), 0);
    ASSERT_EQ(rec.packets.size(), 2u);
    EXPECT_EQ(rec.packets[0].pointer, owned_pointer);
    EXPECT_EQ(rec.packets[0].payload, (Bytes{'o', 'w', 'n', 'e', 'd'}));
    EXPECT_NE(rec.packets[1].pointer, borrowed);
    EXPECT_EQ(rec.packets[1].payload, (Bytes{'b', 'o', 'r', 'r', 'o', 'w'}));
    EXPECT_TRUE(rec.packets[1].padded);
}

TEST_F(Output, TrailerFreesStatesAndReportsErrors) {
    rec.give_streams_state = true;
    video({1, 25});
    video({1, 25});
    ASSERT_EQ(container_write_header(c), 0);
    // Stream 1 has no packet, so this one stays queued and the write succeeds without reaching the
    // muxer. The error is set only afterwards, so that it strikes during the trailer.
    ASSERT_EQ(write(0, 0, 0), 0);
    rec.packet_result = ResultCode::Io;
    // The queued packet fails to write during the drain; its error is the result.
    EXPECT_EQ(container_write_trailer(c), ResultCode::Io);
    // After a failed drain the muxer's own trailer is skipped, but the states and the queue below
    // must still be released.
    EXPECT_EQ(rec.trailers, 0);
    EXPECT_EQ(c->format_state, nullptr);
    EXPECT_EQ(c->streams[0]->format_state, nullptr);
    EXPECT_EQ(c->streams[1]->format_state, nullptr);
    EXPECT_EQ(c->packet_queue, nullptr);

    // The queue is empty now, so the second call gets as far as the trailer callback and returns
    // that callback's error.
    rec.packet_result = 0;
    rec.trailer_result = ResultCode::NotSupported;
    EXPECT_EQ(container_write_trailer(c), ResultCode::NotSupported);
    EXPECT_EQ(rec.trailers, 1);
}

// A muxer's own interleaver: passes each packet straight on, and on a flush
// once hands back a packet for a stream that does not exist.
int pass_through_calls = 0, pass_through_flushes = 0;
bool pass_through_bad_stream = false;
// Returns 1 when out holds a packet and 0 when there is nothing to write. The container keeps
// calling, with a null in after the first call, until it gets 0.
int pass_through(Container *, Packet *out, Packet *in, int flush) {
    pass_through_calls++;
    if (flush) pass_through_flushes++;
    if (in) {
        *out = *in;
        // Moves ownership to out. Without this both packets would release the same payload.
        in->release = nullptr;
        return 1;
    }
    if (flush && pass_through_bad_stream) {
        // Cleared at once so that the bad packet is given only once; otherwise repeated flushes
        // would never reach the result 0.
        pass_through_bad_stream = false;
        packet_init(out);
        // The test has two streams, so 7 lies out of range and must be caught before the packet
        // reaches the muxer.
        out->stream_number = 7;
        return 1;
    }
    // Leaves out as a valid empty packet, so the caller is not left with unset fields when nothing
    // is returned.
    packet_init(out);
    return 0;
}

TEST_F(Output, MuxersOwnInterleaverIsUsed) {
    muxer.interleave = pass_through;
    pass_through_calls = pass_through_flushes = 0;
    video({1, 25});
    video({1, 25});
    ASSERT_EQ(container_write_header(c), 0);
    // The default interleaver would hold this back until stream 1 has a packet.
    ASSERT_EQ(write(0, 0, 0), 0);
    EXPECT_EQ(rec.packets.size(), 1u);
    EXPECT_EQ(pass_through_calls, 2);  // with the packet, then without
    pass_through_bad_stream = true;
    int saved = log_get_level();
    log_set_level(-1);
    // The container has to check the stream number of what the interleaver returns, not just what
    // the caller passed in. The error ends the drain after one flush, and the packet count below
    // stays at 1.
    EXPECT_EQ(container_write_trailer(c), ResultCode::Invalid);
    log_set_level(saved);
    EXPECT_EQ(pass_through_flushes, 1);
    EXPECT_EQ(rec.packets.size(), 1u);
}

// -------------------------------------------------------- refused packets

TEST_F(Output, StreamNumbersOutOfRangeAreRefused) {
    video({1, 25});
    video({1, 25});
    ASSERT_EQ(container_write_header(c), 0);
    int saved = log_get_level();
    log_set_level(-1);
    // Streams 0 and 1 exist, so 2 is the first number past the end. The negative values check the
    // lower bound, which a test against the stream count alone might miss.
    for (int stream : {-1, 2, 19, 20, 1000, INT32_MIN}) {
        SCOPED_TRACE(stream);
        Packet p = packet(stream, 0, 0);
        EXPECT_EQ(container_write_interleaved(c, &p), ResultCode::Invalid);
        EXPECT_EQ(container_write_packet(c, &p), ResultCode::Invalid);
        Packet out;
        // The interleaver can also be called directly, so it needs the same check as the two write
        // functions.
        EXPECT_EQ(container_interleave_by_dts(c, &out, &p, 0), ResultCode::Invalid);
    }
    log_set_level(saved);
    // A refused packet leaves nothing behind, and the container can still be finished normally
    // with its trailer.
    EXPECT_EQ(c->packet_queue, nullptr);
    EXPECT_EQ(container_write_trailer(c), 0);
    EXPECT_TRUE(rec.packets.empty());
}

// ------------------------------------------------------ byte stream errors

// A sink that accepts a number of bytes and then fails every write.
struct FailingSink {
    Bytes data;
    size_t accept = 0;
    static int write(void *o, const uint8_t *buf, int size) {
        auto *f = static_cast<FailingSink *>(o);
        // All or nothing: a block that would exceed the limit is refused whole and none of it is
        // stored. With accept at 0 the first block of nonzero size fails.
        if (f->data.size() + size_t(size) > f->accept) return ResultCode::Io;
        f->data.insert(f->data.end(), buf, buf + size);
        return size;
    }
};

TEST_F(Output, ByteStreamErrorSurfacesAfterThePacketThatMetIt) {
    struct Case {
        const char *name;
        size_t accept;
        std::vector<int> sizes;
        std::vector<int> results;
        int trailer;
    };
    // First case, with the 64-byte buffer: packet 0 leaves 40 bytes waiting, packet 1 fills the
    // buffer and the sink takes 64, leaving 16, and packet 2 makes 56. Packet 3 forces a second
    // block of 64, which the sink refuses, and packet 4 reports the error again although its 8
    // bytes caused none. In the second case 20 bytes fit the buffer, so the error shows up only in
    // the trailer.
    const Case cases[] = {
        {"error in the middle stays",
         64,
         {40, 40, 40, 40, 8},
         {0, 0, 0, ResultCode::Io, ResultCode::Io},
         ResultCode::Io},
        {"error only at the last flush", 0, {10, 10}, {0, 0}, ResultCode::Io},
        {"no error", 1000, {40, 40, 40}, {0, 0, 0}, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Muxer m = recording_muxer();
        Container *one = container_alloc();
        one->muxer = &m;
        rec.packets.clear();
        rec.write_payload = true;
        // The sink and the buffer below are used by the byte stream until the container is closed,
        // which happens before both go out of scope at the end of the loop body.
        FailingSink sink;
        sink.accept = k.accept;
        uint8_t buffer[64];
        ASSERT_EQ(
            bytestream_init(&one->byte_stream, buffer, sizeof buffer, 1, &sink, nullptr, FailingSink::write, nullptr),
            0);
        ContainerStream *st = container_add_stream(one, 0);
        st->codec_session->media_type = MediaType::Data;
        ASSERT_EQ(container_write_header(one), 0);
        for (size_t i = 0; i < k.sizes.size(); i++) {
            Packet p = packet(0, int64_t(i), int64_t(i), k.sizes[i]);
            EXPECT_EQ(container_write_interleaved(one, &p), k.results[i]) << "packet " << i;
        }
        EXPECT_EQ(rec.packets.size(), k.sizes.size());  // every packet reached the muxer
        EXPECT_EQ(container_write_trailer(one), k.trailer);
        // Closing reports the stream's error again, so a caller that checks only the result of the
        // close still learns of the lost data.
        EXPECT_EQ(container_close_output(one), k.trailer);
        rec.write_payload = false;
        if (k.trailer == 0) {
            // The three packets of 40 bytes, including the part that was still in the buffer
            // before the trailer.
            EXPECT_EQ(sink.data.size(), 120u);
        }
    }
}

TEST_F(Output, CloseOutputClosesTheByteStream) {
    rec.write_payload = true;
    ASSERT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    ContainerStream *st = container_add_stream(c, 0);
    st->codec_session->media_type = MediaType::Data;
    ASSERT_EQ(container_write_header(c), 0);
    // With a single stream the packet is not held back, so its 100 bytes go into the byte stream
    // at once and the memory is in use by the time of the close.
    ASSERT_EQ(write(0, 0, 0, 100), 0);
    EXPECT_EQ(container_write_trailer(c), 0);
    // TearDown closes it; the growing memory must not leak (sanitizer build).
}

}  // namespace
