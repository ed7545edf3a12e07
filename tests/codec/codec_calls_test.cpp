/*
 * Drives the calls that open, close, decode and encode through a session, using fake codecs that
 * only record what reached them. The tests set the fakes' answers in one shared log, make the
 * call, then compare its result, the session fields and the log. This separates calls refused by
 * the session layer from calls that got through to the codec. The fixture clears the log before
 * each test and afterwards checks that no open or close is still counted as running. The codecs
 * built here must outlive the sessions opened on them, as a session keeps a pointer to its codec.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codec/subtitle.h"
#include "platform/cpu_features.h"
#include "util/memory.h"

namespace {

struct SessionDeleter {
    // Closes first when a codec is still attached, as closing needs the session memory that is
    // freed next. A session that never opened, or was closed by the test, is only freed.
    void operator()(CodecSession *s) const {
        if (s && s->codec) codec_session_close(s);
        memory_free(s);
    }
};
using SessionPtr = std::unique_ptr<CodecSession, SessionDeleter>;

SessionPtr new_session(int media_type) { return SessionPtr(codec_session_alloc_for_type(media_type)); }

// What the fake codecs saw; reset by the fixture.
struct FakeLog {
    // Works in both directions: tests set init_result, got_value, produced_bytes and the nested_
    // pointers before a call, while the fakes fill in the counters and the values they saw.
    int init_calls, close_calls, decode_calls, encode_calls;
    int init_result;
    int got_value;       // written to the got word by the decoder
    int produced_bytes;  // written to the audio size word by the decoder
    int room_seen;       // audio size word on entry to the decoder
    int last_in_size;
    const void *last_in;  // encoder input
    bool private_state_zeroed;
    int nested_result;  // result of an open or close made from inside init or close
    CodecSession *nested_session;
    const Codec *nested_codec;
};
// Global because the codec slots are plain function pointers and have nowhere to carry a log of
// their own.
FakeLog fake;

constexpr int kPrivateSize = 96;

// Checks that the state arrives zeroed by reading kPrivateSize bytes, so a codec using this init
// with a private state must have at least that much. Without a private state the loop is skipped
// and the flag stays true.
int fake_init(CodecSession *s) {
    fake.init_calls++;
    fake.private_state_zeroed = true;
    const auto *p = static_cast<const uint8_t *>(s->private_state);
    for (int i = 0; p && i < kPrivateSize; i++) fake.private_state_zeroed = fake.private_state_zeroed && p[i] == 0;
    return fake.init_result;
}

int fake_close(CodecSession *) {
    fake.close_calls++;
    return -7;  // ignored by the caller
}

// Reports the whole input as consumed, so a caller sees its own in_size come back as the result.
int fake_decode(CodecSession *, void *, int *got, const uint8_t *, int in_size) {
    fake.decode_calls++;
    fake.last_in_size = in_size;
    *got = fake.got_value;
    return in_size;
}

int fake_decode_audio(CodecSession *, void *, int *size, const uint8_t *, int in_size) {
    fake.decode_calls++;
    fake.last_in_size = in_size;
    // The size word works both ways: it holds the available room on entry and the bytes produced
    // on return, so the room must be noted before the next line replaces it.
    fake.room_seen = *size;
    *size = fake.produced_bytes;
    return in_size;
}

// Returns a fixed 5 as the encoded size without writing any output, so a result of 5 shows that
// the codec was reached.
int fake_encode(CodecSession *, uint8_t *, int, const void *in) {
    fake.encode_calls++;
    fake.last_in = in;
    return 5;
}

// Tries to open a second session while the first open is still in progress. It keeps that result
// in the log and returns 0, so the outer open doesn't fail because of the inner one.
int nesting_init(CodecSession *) {
    fake.init_calls++;
    fake.nested_result = codec_session_open(fake.nested_session, fake.nested_codec);
    return 0;
}

// Counterpart for closing: the nested session must be open already, or the call would have nothing
// to refuse.
int nesting_close(CodecSession *) {
    fake.close_calls++;
    fake.nested_result = codec_session_close(fake.nested_session);
    return 0;
}

// Fills either the decode or the encode slot and leaves the other one null, which is how the tests
// get a codec of the wrong direction.
Codec make_codec(int media_type, bool decoder, bool delayed) {
    Codec c{};
    c.name = decoder ? "test-calls-dec" : "test-calls-enc";
    c.media_type = media_type;
    // Codecs of one media type share an id, so tests that must tell them apart compare codec
    // pointers.
    c.id = 0x7F001000 + media_type;
    c.private_size = kPrivateSize;
    c.init = fake_init;
    c.close = fake_close;
    if (decoder)
        c.decode = media_type == MediaType::Audio ? fake_decode_audio : fake_decode;
    else
        c.encode = fake_encode;
    c.capabilities = delayed ? uint32_t(CodecCapability::DelayedOutput) : 0u;
    return c;
}

const Codec video_decoder = make_codec(MediaType::Video, true, false);
const Codec video_decoder_delayed = make_codec(MediaType::Video, true, true);
const Codec audio_decoder = make_codec(MediaType::Audio, true, false);
const Codec audio_decoder_delayed = make_codec(MediaType::Audio, true, true);
const Codec subtitle_decoder = make_codec(MediaType::Subtitle, true, false);
const Codec video_encoder = make_codec(MediaType::Video, false, false);
const Codec video_encoder_delayed = make_codec(MediaType::Video, false, true);
const Codec audio_encoder = make_codec(MediaType::Audio, false, false);
const Codec audio_encoder_delayed = make_codec(MediaType::Audio, false, true);
const Codec subtitle_encoder = make_codec(MediaType::Subtitle, false, false);

// Takes a copy, so the shared codecs stay unchanged. Declare the result before the session that
// uses it: locals are destroyed in reverse order, and the session's deleter still goes through the
// codec.
Codec with_slots(Codec c, int (*init)(CodecSession *), int (*close)(CodecSession *), int32_t private_size) {
    c.init = init;
    c.close = close;
    c.private_size = private_size;
    return c;
}

class CodecCalls : public ::testing::Test {
protected:
    void SetUp() override { fake = FakeLog{}; }
    // Whatever path a call took, no open or close may remain counted.
    void TearDown() override { EXPECT_EQ(codec_session_entry_count(), 0); }
};

// Sets only the visible size and leaves the coded size for the open call to derive.
SessionPtr open_video(const Codec &codec, int width = 64, int height = 48) {
    SessionPtr s = new_session(MediaType::Video);
    s->width = width;
    s->height = height;
    EXPECT_EQ(codec_session_open(s.get(), &codec), 0);
    return s;
}

// The frame size and channel count decide how much room the audio decode calls ask for, so the
// room tests pass their own.
SessionPtr open_audio(const Codec &codec, int samples_per_frame = 1152, int channels = 2) {
    SessionPtr s = new_session(MediaType::Audio);
    s->samples_per_frame = samples_per_frame;
    s->channels = channels;
    EXPECT_EQ(codec_session_open(s.get(), &codec), 0);
    return s;
}

// --- Opening -------------------------------------------------------------

TEST_F(CodecCalls, OpenReconcilesDimensions) {
    // Inputs first, then the result and the four sizes expected after the call, which are checked
    // for refused opens too.
    struct Case {
        int coded_w, coded_h, w, h, lowres;
        int result;
        int want_coded_w, want_coded_h, want_w, want_h;
    };
    // A complete coded size replaces the visible one, reduced by lowres with rounding up: 641 at
    // lowres 1 is (641 + 1) >> 1 = 321, at lowres 2 (641 + 3) >> 2 = 161. Without a coded size the
    // visible one serves as the source. A size with just one side set is refused.
    const Case cases[] = {
        {640, 480, 0, 0, 1, 0, 640, 480, 320, 240},
        {641, 481, 0, 0, 1, 0, 641, 481, 321, 241},
        {641, 481, 0, 0, 2, 0, 641, 481, 161, 121},
        {640, 480, 99, 77, 0, 0, 640, 480, 640, 480},  // the coded size wins
        {0, 0, 352, 288, 0, 0, 352, 288, 352, 288},
        {0, 0, 352, 288, 1, 0, 352, 288, 176, 144},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // audio and subtitle sessions
        {8000, 8000, 0, 0, 0, 0, 8000, 8000, 8000, 8000},
        // (w + 128) * (h + 128) must stay below 0x1FFFFFFF: 23170 squared does, 23171 squared does not.
        {16384, 16384, 0, 0, 0, 0, 16384, 16384, 16384, 16384},
        {23042, 23042, 0, 0, 0, 0, 23042, 23042, 23042, 23042},
        {23043, 23043, 0, 0, 0, -1, 23043, 23043, 23043, 23043},
        {0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 0, -1, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
        {0, 100, 0, 0, 0, -1, 0, 100, 0, 0},
        {100, 0, 0, 0, 0, -1, 100, 0, 0, 0},
        {-16, -16, 0, 0, 0, -1, -16, -16, -16, -16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.coded_w << "x" << c.coded_h << " / " << c.w << "x" << c.h << " >> "
                                        << c.lowres);
        // The fixture clears the log once per test, but the init count below is meant per row.
        fake = FakeLog{};
        SessionPtr s = new_session(MediaType::Video);
        s->coded_width = c.coded_w;
        s->coded_height = c.coded_h;
        s->width = c.w;
        s->height = c.h;
        s->lowres_factor = c.lowres;
        // An id that matches no codec here, so it shows whether the open call replaced it.
        s->codec_id = 1234;
        EXPECT_EQ(codec_session_open(s.get(), &video_decoder), c.result);
        EXPECT_EQ(s->coded_width, c.want_coded_w);
        EXPECT_EQ(s->coded_height, c.want_coded_h);
        EXPECT_EQ(s->width, c.want_w);
        EXPECT_EQ(s->height, c.want_h);
        if (c.result == 0) {
            EXPECT_EQ(s->codec, &video_decoder);
            EXPECT_EQ(s->codec_id, video_decoder.id);
            EXPECT_EQ(fake.init_calls, 1);
            EXPECT_TRUE(fake.private_state_zeroed);
        } else {
            // Refused before the codec is touched: closed, nothing allocated, id kept.
            EXPECT_EQ(s->codec, nullptr);
            EXPECT_EQ(s->private_state, nullptr);
            EXPECT_EQ(s->codec_id, 1234);
            EXPECT_EQ(fake.init_calls, 0);
        }
        // Checked after each row, since a refused open must also leave the count of running calls
        // at 0.
        EXPECT_EQ(codec_session_entry_count(), 0);
    }
}

TEST_F(CodecCalls, OpenSetsUpTheSession) {
    SessionPtr s = new_session(MediaType::Video);
    s->width = 16;
    s->height = 16;
    // A stale count that the open call has to reset to 0.
    s->frame_count = 99;
    ASSERT_EQ(codec_session_open(s.get(), &video_decoder), 0);
    EXPECT_EQ(s->frame_count, 0);
    EXPECT_NE(s->private_state, nullptr);

    // A codec without init, close or private bytes is valid: the open succeeds and allocates no
    // state. The session also has no size, which is accepted when all four values are 0.
    const Codec stateless = with_slots(video_decoder, nullptr, nullptr, 0);
    SessionPtr t = new_session(MediaType::Video);
    t->private_state = nullptr;
    ASSERT_EQ(codec_session_open(t.get(), &stateless), 0);
    EXPECT_EQ(t->private_state, nullptr);
    EXPECT_EQ(t->codec, &stateless);
}

TEST_F(CodecCalls, OpeningAnOpenSessionFailsAndKeepsTheFirstCodec) {
    SessionPtr s = open_video(video_decoder);
    void *state = s->private_state;
    // Uses a different codec on purpose, so a partial replacement of codec, id or state would be
    // noticed.
    EXPECT_EQ(codec_session_open(s.get(), &audio_decoder), -1);
    EXPECT_EQ(s->codec, &video_decoder);
    EXPECT_EQ(s->private_state, state);
    EXPECT_EQ(s->codec_id, video_decoder.id);
    // Still the one call from the first open; the second attempt was refused before it reached an
    // init.
    EXPECT_EQ(fake.init_calls, 1);
}

TEST_F(CodecCalls, FailingInitReleasesStateAndPassesItsResultOn) {
    // An unusual value, so the test can tell the codec's own result from a general -1.
    fake.init_result = -38;
    SessionPtr s = new_session(MediaType::Video);
    s->width = 32;
    s->height = 32;
    s->frame_count = 5;
    EXPECT_EQ(codec_session_open(s.get(), &video_decoder), -38);
    EXPECT_EQ(s->codec, nullptr);
    EXPECT_EQ(s->private_state, nullptr);  // released: the leak checker sees the rest
    // Unlike an open refused for its size, a failed init happens after the id and frame count were
    // set, and both stay that way.
    EXPECT_EQ(s->codec_id, video_decoder.id);
    EXPECT_EQ(s->frame_count, 0);

    // The session is closed and usable again.
    fake.init_result = 0;
    EXPECT_EQ(codec_session_open(s.get(), &video_decoder), 0);
}

// Stands for a codec whose coded picture is part of its private state, a pointer that goes stale
// once the state is freed.
int init_pointing_into_state(CodecSession *s) {
    s->coded_picture = static_cast<Picture *>(s->private_state);
    return fake.init_result;
}

TEST_F(CodecCalls, NoPictureIsLeftPointingIntoReleasedState) {
    // The private state must be at least as large as a Picture, as the init above treats it as
    // one.
    const Codec codec = with_slots(video_decoder, init_pointing_into_state, nullptr, sizeof(Picture));
    fake.init_result = -1;
    SessionPtr s = new_session(MediaType::Video);
    s->width = s->height = 16;
    EXPECT_EQ(codec_session_open(s.get(), &codec), -1);
    // Checks the failure path; the second half of the test checks the same pointer after a normal
    // close.
    EXPECT_EQ(s->coded_picture, nullptr);

    fake.init_result = 0;
    ASSERT_EQ(codec_session_open(s.get(), &codec), 0);
    EXPECT_EQ(s->coded_picture, s->private_state);
    EXPECT_EQ(codec_session_close(s.get()), 0);
    EXPECT_EQ(s->coded_picture, nullptr);
}

TEST_F(CodecCalls, OpenOrCloseFromInsideACodecIsRefused) {
    SessionPtr inner = new_session(MediaType::Audio);
    fake.nested_session = inner.get();
    fake.nested_codec = &audio_decoder;
    // Preset to 1, which neither success nor refusal returns here, so the -1 below proves that the
    // nested call was made.
    fake.nested_result = 1;
    const Codec nesting_open = with_slots(video_decoder, nesting_init, nullptr, 8);
    SessionPtr outer = open_video(nesting_open);
    EXPECT_EQ(fake.nested_result, -1);
    EXPECT_EQ(inner->codec, nullptr);
    // The refused inner open must not harm the outer one, which completes normally.
    EXPECT_EQ(outer->codec, &nesting_open);
    EXPECT_EQ(codec_session_entry_count(), 0);

    // A close routine closing another session is refused; that session stays open.
    ASSERT_EQ(codec_session_open(inner.get(), &audio_decoder), 0);
    const Codec nesting_shut = with_slots(video_decoder, nullptr, nesting_close, 8);
    SessionPtr second = open_video(nesting_shut);
    fake.nested_result = 1;
    EXPECT_EQ(codec_session_close(second.get()), 0);
    EXPECT_EQ(fake.nested_result, -1);
    EXPECT_EQ(inner->codec, &audio_decoder);
    // The outer close runs to its end although the close it attempted inside was refused.
    EXPECT_EQ(second->codec, nullptr);
}

// --- Closing -------------------------------------------------------------

TEST_F(CodecCalls, CloseReleasesStateAndPoolAndKeepsTheRest) {
    SessionPtr s = new_session(MediaType::Video);
    s->coded_width = 64;
    s->coded_height = 32;
    s->lowres_factor = 1;
    s->pixel_layout = PixelLayout::Planar420;
    ASSERT_EQ(codec_session_open(s.get(), &video_decoder), 0);
    Picture picture{};
    // Goes through the session's own function pointer. This creates the pool and counts one
    // picture as handed out.
    ASSERT_EQ(s->acquire_picture(s.get(), &picture), 0);
    ASSERT_NE(s->picture_pool, nullptr);
    ASSERT_EQ(s->pooled_pictures_out, 1);
    s->frame_count = 17;

    // The picture has deliberately not been given back, so closing must release the pool and reset
    // the count by itself. The codec's -7 doesn't show up in the result.
    EXPECT_EQ(codec_session_close(s.get()), 0);
    EXPECT_EQ(fake.close_calls, 1);
    EXPECT_EQ(s->codec, nullptr);
    EXPECT_EQ(s->private_state, nullptr);
    EXPECT_EQ(s->picture_pool, nullptr);
    EXPECT_EQ(s->pooled_pictures_out, 0);
    EXPECT_EQ(s->frame_count, 17);
    EXPECT_EQ(s->codec_id, video_decoder.id);
    // Half of the coded 64x32 because of lowres 1. Sizes, id and frame count survive the close, so
    // they can still be read afterwards.
    EXPECT_EQ(s->width, 32);
    EXPECT_EQ(s->height, 16);
    EXPECT_EQ(s->coded_width, 64);

    // Closed sessions open again.
    EXPECT_EQ(codec_session_open(s.get(), &video_decoder), 0);
}

// --- Decoding ------------------------------------------------------------

const uint8_t packet[64] = {1, 2, 3};

TEST_F(CodecCalls, VideoDecodeCallsTheCodecAsItsCapabilitiesSay) {
    // want_calls also settles the expected got word: the decoder's value if it was reached,
    // otherwise 0.
    struct Case {
        const Codec *codec;
        int in_size;
        int got_value;
        int want_result, want_calls, want_frames;
    };
    const Case cases[] = {
        {&video_decoder, 10, 1, 10, 1, 1},
        {&video_decoder, 10, 0, 10, 1, 0},        // no picture: not counted
        {&video_decoder, 0, 1, 0, 0, 0},          // nothing to drain
        {&video_decoder_delayed, 0, 1, 0, 1, 1},  // drain reaches the codec
        {&video_decoder_delayed, 0, 0, 0, 1, 0},
        {&video_decoder, -1, 1, -1, 0, 0},  // refused, never reaches the codec
        {&video_decoder_delayed, -5, 1, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "delayed " << (c.codec == &video_decoder_delayed) << " size " << c.in_size
                                        << " got " << c.got_value);
        SessionPtr s = open_video(*c.codec);
        // Counts only the decode of this row, as the log is shared by all of them.
        fake.decode_calls = 0;
        fake.got_value = c.got_value;
        Picture picture{};
        // Starts at 77, so a call that never reaches the codec must clear the word itself to pass.
        int got = 77;
        EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet, c.in_size), c.want_result);
        EXPECT_EQ(fake.decode_calls, c.want_calls);
        EXPECT_EQ(s->frame_count, c.want_frames);
        EXPECT_EQ(got, c.want_calls ? c.got_value : 0);
    }
}

// A decoder whose empty packets are frames gets them; a drain (no data) it
// does not, having nothing held.
TEST_F(CodecCalls, EmptyPacketsReachOnlyDecodersThatTakeThem) {
    Codec takes = video_decoder;
    takes.capabilities = CodecCapability::EmptyPackets;
    const struct {
        const Codec *codec;
        const uint8_t *in;
        int want_calls;
    } cases[] = {
        {&takes, packet, 1},
        {&takes, nullptr, 0},
        {&video_decoder, packet, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "takes " << (c.codec == &takes) << " data " << (c.in != nullptr));
        SessionPtr s = open_video(*c.codec);
        fake.decode_calls = 0;
        fake.got_value = 1;
        Picture picture{};
        int got = 0;
        EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, c.in, 0), 0);
        EXPECT_EQ(fake.decode_calls, c.want_calls);
        EXPECT_EQ(s->frame_count, c.want_calls);
    }
}

TEST_F(CodecCalls, VideoDecodeChecksTheCodedSizeOnEveryCall) {
    SessionPtr s = open_video(video_decoder);
    // The session opened as 64x48, so this leaves 0x48, a size the open call would have refused.
    s->coded_width = 0;  // a codec or caller left half a size
    int got = 1;
    Picture picture{};
    EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet, 10), -1);
    // got was 1 before the call; a refusal must not leave it claiming a picture.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(fake.decode_calls, 0);
}

TEST_F(CodecCalls, VideoCallsWorkWithTheMultimediaStateClearing) {
    SessionPtr s = open_video(video_decoder);
    fake.got_value = 1;
    Picture picture{};
    int got = 0;
    EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet, 3), 3);
    // Floating-point work right after the call must still be exact.
    volatile double x = 1.5;
    EXPECT_EQ(x * 2.0, 3.0);
}

TEST_F(CodecCalls, AudioDecodeRoomChecks) {
    // room is the size word on entry, in bytes; samples_per_frame and channels give the bytes of
    // one frame, at two bytes per sample.
    struct Case {
        int samples_per_frame, channels;
        int room, in_size;
        int want_result;
    };
    // 192000 is the least room accepted. A frame of 48000 * 2 * 2 bytes fills it exactly, and one
    // more sample needs 192004. The overflow row needs 2^30 * 4 * 2 = 2^33 bytes, which would wrap
    // to 0 in 32 bits and seem to fit.
    const Case cases[] = {
        {1152, 2, 192000, 100, 100},    {1152, 2, 191999, 100, -1},
        {1152, 2, -1, 100, -1},                                        // a negative room is no room
        {1152, 2, INT32_MIN, 100, -1},  {48000, 2, 192000, 100, 100},  // exactly one frame
        {48001, 2, 192000, 100, -1},                                   // one frame does not fit
        {0, 0, 192000, 192000, 192000},                                // the input may fill the room
        {0, 0, 192000, 192001, -1},                                    // but not exceed it
        {-1, 2, 192000, 100, -1},                                      // a nonsense frame size never fits
        {1 << 30, 4, 1 << 30, 100, -1},                                // a frame whose bytes overflow 32 bits
        {1152, 2, 192000, -4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples_per_frame << " x " << c.channels << " room " << c.room << " in "
                                        << c.in_size);
        SessionPtr s = open_audio(audio_decoder, c.samples_per_frame, c.channels);
        fake = FakeLog{};
        fake.produced_bytes = 4608;
        // Four samples suffice whatever room is claimed, because the fake decoder writes no sound.
        std::vector<int16_t> samples(4);
        int size = c.room;
        EXPECT_EQ(codec_session_decode_audio(s.get(), samples.data(), &size, packet, c.in_size), c.want_result);
        // The fake returns in_size, so in this table a result of 0 or more means that the codec
        // was reached.
        const bool called = c.want_result >= 0;
        EXPECT_EQ(fake.decode_calls, called ? 1 : 0);
        EXPECT_EQ(s->frame_count, called ? 1 : 0);
        if (called) {
            // The decoder gets the caller's room unchanged, not one reduced to the minimum.
            EXPECT_EQ(fake.room_seen, c.room);
            EXPECT_EQ(size, 4608);
        }
    }
}

TEST_F(CodecCalls, AudioDecodeCountsEveryCallAndDrainsOnlyDelayedCodecs) {
    SessionPtr s = open_audio(audio_decoder);
    int16_t samples[4];
    int size = 192000;
    fake.produced_bytes = 0;  // nothing came out: still counted
    EXPECT_EQ(codec_session_decode_audio(s.get(), samples, &size, packet, 8), 8);
    // The previous call replaced size with the produced bytes, here 0, so the room must be set
    // again before each call.
    size = 192000;
    EXPECT_EQ(codec_session_decode_audio(s.get(), samples, &size, packet, 8), 8);
    EXPECT_EQ(s->frame_count, 2);

    size = 5;  // the room is not even looked at
    EXPECT_EQ(codec_session_decode_audio(s.get(), samples, &size, nullptr, 0), 0);
    // A drain without the delayed bit succeeds and reports no output, and neither counter below
    // moves.
    EXPECT_EQ(size, 0);
    EXPECT_EQ(fake.decode_calls, 2);
    EXPECT_EQ(s->frame_count, 2);

    SessionPtr d = open_audio(audio_decoder_delayed);
    fake.decode_calls = 0;
    fake.produced_bytes = 64;
    size = 192000;
    EXPECT_EQ(codec_session_decode_audio(d.get(), samples, &size, nullptr, 0), 0);
    EXPECT_EQ(fake.decode_calls, 1);
    EXPECT_EQ(size, 64);
    // The drain reached the codec, so it counts as a frame like any other audio call.
    EXPECT_EQ(d->frame_count, 1);
}

TEST_F(CodecCalls, FixedRoomAudioDecode) {
    SessionPtr s = open_audio(audio_decoder, 1152, 2);
    int16_t samples[4];
    int size = -3;  // ignored: the room is assumed
    fake.produced_bytes = 100;
    EXPECT_EQ(codec_session_decode_audio_fixed(s.get(), samples, &size, packet, 20), 20);
    // The variant without a room argument passes this constant to the decoder, and size serves as
    // output only.
    EXPECT_EQ(fake.room_seen, CODEC_MIN_AUDIO_OUTPUT_SIZE);
    EXPECT_EQ(size, 100);

    // One frame is 48001 * 2 * 2 = 192004 bytes, just over the assumed room, so the call is
    // refused although the input is small.
    SessionPtr big = open_audio(audio_decoder, 48001, 2);
    fake.decode_calls = 0;
    EXPECT_EQ(codec_session_decode_audio_fixed(big.get(), samples, &size, packet, 20), -1);
    EXPECT_EQ(fake.decode_calls, 0);
    EXPECT_EQ(codec_session_decode_audio_fixed(big.get(), samples, &size, packet, -1), -1);
    // With nothing to decode the call ends early with 0, even in a session whose frames wouldn't
    // fit.
    EXPECT_EQ(codec_session_decode_audio_fixed(big.get(), samples, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(CodecCalls, SubtitleDecodeHasNoSizeOrDrainTest) {
    SessionPtr s = new_session(MediaType::Subtitle);
    ASSERT_EQ(codec_session_open(s.get(), &subtitle_decoder), 0);
    Subtitle subtitle{};
    // Starts at 9, so the 0 below has to come from the decoder.
    int got = 9;
    fake.got_value = 0;
    EXPECT_EQ(codec_session_decode_subtitle(s.get(), &subtitle, &got, nullptr, 0), 0);
    EXPECT_EQ(fake.decode_calls, 1);  // reached the codec without the delayed bit
    EXPECT_EQ(got, 0);
    // Calls that yield no subtitle aren't counted, just as with video.
    EXPECT_EQ(s->frame_count, 0);
    fake.got_value = 1;
    EXPECT_EQ(codec_session_decode_subtitle(s.get(), &subtitle, &got, packet, 12), 12);
    EXPECT_EQ(s->frame_count, 1);
    // A negative size is the one input refused here; got goes back to 0 and the decoder isn't
    // called a third time.
    EXPECT_EQ(codec_session_decode_subtitle(s.get(), &subtitle, &got, packet, -12), -1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(fake.decode_calls, 2);
}

TEST_F(CodecCalls, CallsOfTheWrongDirectionAreRefused) {
    SessionPtr dec = open_video(video_decoder);
    SessionPtr enc = open_video(video_encoder);
    // As large as the encode call demands, so the refusal can only be due to the direction.
    std::vector<uint8_t> out(CODEC_MIN_VIDEO_OUTPUT_SIZE);
    Picture picture{};
    int got = 0;
    EXPECT_EQ(codec_session_encode_video(dec.get(), out.data(), int(out.size()), &picture), -1);
    EXPECT_EQ(codec_session_decode_video(enc.get(), &picture, &got, packet, 4), -1);
    // Allocated but never opened, so there is no codec to ask; this must fail like a wrong
    // direction.
    SessionPtr closed = new_session(MediaType::Video);
    EXPECT_EQ(codec_session_decode_video(closed.get(), &picture, &got, packet, 4), -1);
    EXPECT_EQ(fake.decode_calls + fake.encode_calls, 0);
}

// A stream's media type comes from its file and may contradict its codec (a
// feed file can say "video" with an MPEG audio codec): the audio decoder
// would take the picture record for its sample buffer.
TEST_F(CodecCalls, CallsOfAnotherMediaTypeThanTheCodecsAreRefused) {
    SessionPtr audio = open_audio(audio_decoder);
    SessionPtr video = open_video(video_decoder);
    SessionPtr subtitle = new_session(MediaType::Subtitle);
    ASSERT_EQ(codec_session_open(subtitle.get(), &subtitle_decoder), 0);
    Picture picture{};
    Subtitle text{};
    int got = 0;
    // The constant is in bytes and a sample takes two, hence the division. Buffers and sizes are
    // all valid in this test, which leaves the media type as the only reason to refuse.
    std::vector<int16_t> samples(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    EXPECT_EQ(codec_session_decode_video(audio.get(), &picture, &got, packet, 4), -1);
    EXPECT_EQ(codec_session_decode_subtitle(audio.get(), &text, &got, packet, 4), -1);
    EXPECT_EQ(codec_session_decode_audio(video.get(), samples.data(), &size, packet, 4), -1);
    EXPECT_EQ(codec_session_decode_audio_fixed(subtitle.get(), samples.data(), &size, packet, 4), -1);
    SessionPtr audio_out = open_audio(audio_encoder);
    std::vector<uint8_t> out(CODEC_MIN_VIDEO_OUTPUT_SIZE);
    EXPECT_EQ(codec_session_encode_video(audio_out.get(), out.data(), int(out.size()), &picture), -1);
    // Both counts are added up, so no fake may have been reached by any of the five calls.
    EXPECT_EQ(fake.decode_calls + fake.encode_calls, 0);
}

// --- Encoding ------------------------------------------------------------

TEST_F(CodecCalls, VideoEncodeChecks) {
    // with_picture chooses between a real picture and null, the request to drain; want_calls is
    // also the expected frame count.
    struct Case {
        const Codec *codec;
        int out_size;
        bool with_picture;
        int width, height;
        int want_result, want_calls;
    };
    // 16384 bytes is the least output room accepted, and it is checked before a missing picture is
    // considered. The size limit is the same as when opening: 23042 on both sides passes and 23043
    // does not.
    const Case cases[] = {
        {&video_encoder, 16384, true, 64, 48, 5, 1},
        {&video_encoder, 16383, true, 64, 48, -1, 0},
        {&video_encoder, 16383, false, 64, 48, -1, 0},  // even with nothing to encode
        {&video_encoder_delayed, 16383, false, 64, 48, -1, 0},
        {&video_encoder, 16384, false, 64, 48, 0, 0},
        {&video_encoder_delayed, 16384, false, 64, 48, 5, 1},
        {&video_encoder, 16384, true, 0, 48, -1, 0},  // the visible size is checked
        {&video_encoder, 16384, true, 23043, 23043, -1, 0},
        {&video_encoder, 16384, true, 23042, 23042, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "out " << c.out_size << " picture " << c.with_picture << " " << c.width
                                        << "x" << c.height);
        SessionPtr s = open_video(*c.codec);
        // Set after opening, because the open call would adjust or refuse some of these sizes
        // before the encode check could see them.
        s->width = c.width;
        s->height = c.height;
        fake.encode_calls = 0;
        std::vector<uint8_t> out(16384);
        Picture picture{};
        EXPECT_EQ(codec_session_encode_video(s.get(), out.data(), c.out_size, c.with_picture ? &picture : nullptr),
                  c.want_result);
        EXPECT_EQ(fake.encode_calls, c.want_calls);
        EXPECT_EQ(s->frame_count, c.want_calls);  // every encode call counts, drain calls too
        if (c.want_calls) {
            // The encoder gets the caller's own pointer, and null when a delayed codec is drained.
            EXPECT_EQ(fake.last_in, c.with_picture ? &picture : nullptr);
        }
    }
}

TEST_F(CodecCalls, AudioAndSubtitleEncode) {
    uint8_t out[64];
    const int16_t samples[8] = {};
    SessionPtr plain = open_audio(audio_encoder);
    // Null samples ask for a drain; without the delayed bit the encoder isn't called and 0 bytes
    // is a success.
    EXPECT_EQ(codec_session_encode_audio(plain.get(), out, 64, nullptr), 0);
    EXPECT_EQ(fake.encode_calls, 0);
    EXPECT_EQ(codec_session_encode_audio(plain.get(), out, 64, samples), 5);
    EXPECT_EQ(fake.last_in, samples);
    EXPECT_EQ(plain->frame_count, 1);

    SessionPtr delayed = open_audio(audio_encoder_delayed);
    fake.encode_calls = 0;
    // With the delayed bit the same null input reaches the encoder, and the call counts as a
    // frame.
    EXPECT_EQ(codec_session_encode_audio(delayed.get(), out, 64, nullptr), 5);
    EXPECT_EQ(fake.encode_calls, 1);
    EXPECT_EQ(delayed->frame_count, 1);

    SessionPtr sub = new_session(MediaType::Subtitle);
    ASSERT_EQ(codec_session_open(sub.get(), &subtitle_encoder), 0);
    Subtitle subtitle{};
    EXPECT_EQ(codec_session_encode_subtitle(sub.get(), out, 64, &subtitle), 5);
    // The record goes to the encoder by address, not as a copy.
    EXPECT_EQ(fake.last_in, &subtitle);
    EXPECT_EQ(sub->frame_count, 1);
}

TEST(SubtitleRecord, FreeRectsReleasesEverythingAndClearsTheCount) {
    Subtitle subtitle{};
    subtitle.rect_count = 2;
    // Zeroed memory makes the pointers that aren't set below null, among them the palette of the
    // second rectangle.
    subtitle.rects = static_cast<SubtitleRect *>(memory_alloc_zeroed(2 * sizeof(SubtitleRect)));
    ASSERT_NE(subtitle.rects, nullptr);
    subtitle.rects[0].bitmap = static_cast<uint8_t *>(memory_alloc(16));
    subtitle.rects[0].palette = static_cast<uint32_t *>(memory_alloc(16));
    subtitle.rects[1].bitmap = static_cast<uint8_t *>(memory_alloc(16));  // no palette
    subtitle_free_rects(&subtitle);
    // The array pointer and the count have to be cleared together, so a second call finds nothing
    // to free again.
    EXPECT_EQ(subtitle.rects, nullptr);
    EXPECT_EQ(subtitle.rect_count, 0);
    subtitle_free_rects(&subtitle);  // nothing left: harmless
}

}  // namespace
