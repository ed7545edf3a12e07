// The parser framework (lookup, timing of returned frames, protection of the
// caller's loop), the frame assembler, in-band header handling and the
// MPEG-4 header splitter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "util/common.h"
#include "util/memory.h"

namespace {

// Identifiers no real codec uses.
constexpr int32_t FIXED_ID = 0x7F000001;
constexpr int32_t STALL_ID = 0x7F000002;
constexpr int32_t NEGATIVE_ID = 0x7F000003;
constexpr int32_t GREEDY_ID = 0x7F000004;
constexpr int32_t FAILING_INIT_ID = 0x7F000005;
constexpr int32_t SPLIT_ID = 0x7F000006;
constexpr int32_t SHADOWED_ID = 0x7F000007;
constexpr int32_t IDLE_FRAME_ID = 0x7F000008;

// The timing tests count on this value: with 10 bytes a frame, the frames of a stream start at
// offsets 0, 10 and 20.
constexpr int STUB_FRAME = 10;

// Hands out whole frames of STUB_FRAME bytes, returning right after each.
struct FixedStubState {
    // Bytes of the unfinished frame gathered so far, 0 to 9 between calls. The stub has no init
    // callback, so it relies on the private state starting out zeroed.
    int held;
    uint8_t frame[STUB_FRAME + PARSER_INPUT_PADDING];
    int flushes_seen;
    // Input pointer of the latest flush call, kept so that a test can look at the bytes behind it
    // after parser_parse has returned.
    const uint8_t *flush_input;
};

// Copies input into the private frame until STUB_FRAME bytes are there, and returns the count it
// took. The frame handed out lies in the private state, so the next call that brings input
// overwrites it; callers must copy it first.
int fixed_parse(ParserState *state, CodecSession *, const uint8_t **frame, int *frame_size, const uint8_t *input,
                int size) {
    auto *s = static_cast<FixedStubState *>(state->private_state);
    // Size 0 is the flush call. It is recorded, but a partly filled frame stays held and is not
    // given out.
    if (size == 0) {
        s->flushes_seen++;
        s->flush_input = input;
        return 0;
    }
    // Takes no byte beyond the current frame's end: with 5 held and 15 offered it consumes 5, and
    // the caller comes back with the other 10.
    int n = STUB_FRAME - s->held;
    if (n > size) n = size;
    std::memcpy(s->frame + s->held, input, static_cast<size_t>(n));
    s->held += n;
    if (s->held == STUB_FRAME) {
        // Reset before returning, so the next call starts filling at the front of the same buffer.
        s->held = 0;
        *frame = s->frame;
        *frame_size = STUB_FRAME;
    }
    return n;
}

// Makes no progress at all: no frame and nothing consumed. It also fills the parse slot of stubs
// whose tests are about opening or header splitting.
int stall_parse(ParserState *, CodecSession *, const uint8_t **, int *, const uint8_t *, int) { return 0; }
int negative_parse(ParserState *, CodecSession *, const uint8_t **, int *, const uint8_t *, int) { return -1; }
// Claims 100 bytes more than it was given, for example 140 for an input of 40. A caller that
// believed this would move its pointer past the buffer.
int greedy_parse(ParserState *, CodecSession *, const uint8_t **, int *, const uint8_t *, int size) {
    return size + 100;
}
// Returns a frame without consuming anything.
int idle_frame_parse(ParserState *, CodecSession *, const uint8_t **frame, int *frame_size, const uint8_t *input, int) {
    *frame = input;
    *frame_size = 1;
    // Zero consumed is legitimate here because a frame came out, unlike in stall_parse, which
    // gives neither.
    return 0;
}
// A nonzero result reports failure, and parser_open must then return null.
int failing_init(ParserState *) { return 1; }

// Serves two identifiers, with zeros filling the unused slots of the table. Those zeros must not
// match a lookup, which is why the open test asks for identifier 0.
Parser fixed_stub = {
    {FIXED_ID, SHADOWED_ID, 0, 0, 0}, sizeof(FixedStubState), nullptr, fixed_parse, nullptr, nullptr, nullptr};
Parser stall_stub = {{STALL_ID, 0, 0, 0, 0}, 0, nullptr, stall_parse, nullptr, nullptr, nullptr};
Parser negative_stub = {{NEGATIVE_ID, 0, 0, 0, 0}, 0, nullptr, negative_parse, nullptr, nullptr, nullptr};
Parser greedy_stub = {{GREEDY_ID, 0, 0, 0, 0}, 0, nullptr, greedy_parse, nullptr, nullptr, nullptr};
Parser idle_frame_stub = {{IDLE_FRAME_ID, 0, 0, 0, 0}, 0, nullptr, idle_frame_parse, nullptr, nullptr, nullptr};
Parser failing_init_stub = {{FAILING_INIT_ID, 0, 0, 0, 0}, 16, failing_init, stall_parse, nullptr, nullptr, nullptr};
// The only stub with a split callback. parser_adjust_headers needs it to find where the in-band
// header ends.
Parser split_stub = {{SPLIT_ID, 0, 0, 0, 0}, 0, nullptr, stall_parse, nullptr, mpeg4_video_split_headers, nullptr};
// Registered after fixed_stub, so it is found first for SHADOWED_ID.
Parser shadowing_stub = {{0, 0, 0, 0, SHADOWED_ID}, 0, nullptr, stall_parse, nullptr, nullptr, nullptr};

// Links the stubs into the parser list that the whole program shares. Each framework test calls
// it, so a test also works when run alone, and repeated calls must leave the list unchanged. The
// stubs are globals because the list keeps pointing at them after the test is over.
void register_stubs() {
    for (Parser *p : {&fixed_stub, &stall_stub, &negative_stub, &greedy_stub, &idle_frame_stub, &failing_init_stub,
                      &split_stub, &shadowing_stub}) {
        parser_register_once(p);
    }
}

// Snapshot of one returned frame. Bytes and times are copied right after the call, since both the
// frame buffer and the fields of ParserState may change with the next one.
struct ReturnedFrame {
    std::vector<uint8_t> bytes;
    int64_t pts, dts, position, start_in_packet;
};

struct InputPacket {
    // Payload without padding; run_packets adds the padding in its own copy.
    std::vector<uint8_t> data;
    int64_t pts;
};

// Feeds packets the way the container layer does: times with the first call
// of a packet only, the consumed count taken off until nothing remains.
std::vector<ReturnedFrame> run_packets(ParserState *state, const std::vector<InputPacket> &packets) {
    // The session lives for one call of run_packets, while the parser state belongs to the caller
    // and carries its offset and held bytes over to a later call.
    CodecSession session{};
    std::vector<ReturnedFrame> frames;
    for (const InputPacket &p : packets) {
        std::vector<uint8_t> padded(p.data);
        // The new elements are zero, so the parser sees PARSER_INPUT_PADDING zero bytes after the
        // payload. They are not counted in size.
        padded.resize(p.data.size() + PARSER_INPUT_PADDING);
        const uint8_t *data = padded.data();
        int size = static_cast<int>(p.data.size());
        // The decoding time is set one above the presentation time, 101 for 100, so that a mix-up
        // of the two shows in the results.
        int64_t pts = p.pts, dts = p.pts == TIMESTAMP_NONE ? TIMESTAMP_NONE : p.pts + 1;
        int calls = 0;
        while (size > 0) {
            // The macro evaluates its argument once, so calls goes up by one per round. EXPECT
            // does not stop the function; the return below is what ends a loop that makes no
            // progress.
            EXPECT_LT(++calls, 1000) << "caller loop does not end";
            if (calls >= 1000) return frames;
            const uint8_t *frame;
            int frame_size;
            int used = parser_parse(state, &session, &frame, &frame_size, data, size, pts, dts);
            // Cleared after the first call, so later calls for the same packet carry no times and
            // cannot hand them to a second frame.
            pts = dts = TIMESTAMP_NONE;
            EXPECT_GE(used, 0);
            // The loop moves data and size by this count, so a value above size would take the
            // pointer out of the buffer.
            EXPECT_LE(used, size);
            data += used;
            size -= used;
            if (frame_size > 0) {
                frames.push_back({std::vector<uint8_t>(frame, frame + frame_size), state->pts, state->dts,
                                  state->frame_position, state->frame_start_in_packet});
            }
        }
    }
    return frames;
}

// Test bytes whose values tell their place in the stream. They wrap modulo 256, so byte 256 of a
// longer run equals byte 0.
std::vector<uint8_t> counting_bytes(int n, int from = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return v;
}

TEST(ParserFramework, OpenFindsLatestRegisteredParserServingTheIdentifier) {
    register_stubs();
    // Zero fills the unused slots of the stubs' identifier tables, so a plain comparison would
    // match it.
    EXPECT_EQ(parser_open(0), nullptr);
    EXPECT_EQ(parser_open(0x7F0000FF), nullptr);

    ParserState *s = parser_open(FIXED_ID);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->parser, &fixed_stub);
    EXPECT_NE(s->private_state, nullptr);
    // Starts at 1 so that the times of the first packet are taken for the first frame.
    EXPECT_EQ(s->take_packet_times, 1);
    EXPECT_EQ(s->picture_type, 1);
    parser_close(s);

    // fixed_stub lists this identifier in its second slot and shadowing_stub in its fifth. Getting
    // the latter shows that the newest registration wins and that the last slot is searched too.
    s = parser_open(SHADOWED_ID);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->parser, &shadowing_stub);
    EXPECT_EQ(s->private_state, nullptr);  // no private size, nothing allocated
    parser_close(s);

    // A failed init must surface as null, not as a half-built state; closing null right after must
    // be harmless.
    EXPECT_EQ(parser_open(FAILING_INIT_ID), nullptr);
    parser_close(nullptr);
}

// Linking a parser that is already in the list would overwrite its next pointer and could cut the
// list off or close it into a ring. Walking the list before and after a second registration shows
// neither happened.
TEST(ParserFramework, RegisteringOnceAgainLeavesTheListAsItWas) {
    register_stubs();
    std::vector<const Parser *> before;
    // The limit of 1000 ends the walk even if the list has become a ring; the last check of the
    // test then fails instead of the loop hanging.
    for (const Parser *p = parser_list_head(); p && before.size() < 1000; p = p->next) before.push_back(p);
    register_stubs();
    parser_register_once(&fixed_stub);
    std::vector<const Parser *> after;
    for (const Parser *p = parser_list_head(); p && after.size() < 1000; p = p->next) after.push_back(p);
    EXPECT_EQ(after, before);
    EXPECT_LT(after.size(), 1000u);
}

// The simple case: packet and frame borders coincide, so frame i starts at offset 10 * i and has
// exactly its own packet's times.
TEST(ParserFramework, WholeFramePacketsKeepTheirTimes) {
    register_stubs();
    ParserState *s = parser_open(FIXED_ID);
    ASSERT_NE(s, nullptr);
    std::vector<ReturnedFrame> frames =
        run_packets(s, {{counting_bytes(10, 0), 100}, {counting_bytes(10, 10), 200}, {counting_bytes(10, 20), 300}});
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(frames[i].pts, 100 * int64_t(i + 1));
        EXPECT_EQ(frames[i].dts, 100 * int64_t(i + 1) + 1);
        EXPECT_EQ(frames[i].position, 10 * int64_t(i));
        EXPECT_EQ(frames[i].bytes, counting_bytes(10, 10 * int(i)));
    }
    parser_close(s);
}

TEST(ParserFramework, FrameStartingInsideAPacketTakesThatPacketsTimes) {
    register_stubs();
    ParserState *s = parser_open(FIXED_ID);
    ASSERT_NE(s, nullptr);
    // Two packets of one and a half frames: the first frame has the first
    // packet's times; the second starts in the first packet, whose times are
    // used up; the third starts 5 bytes into the second packet and gets its times.
    std::vector<ReturnedFrame> frames = run_packets(s, {{counting_bytes(15, 0), 100}, {counting_bytes(15, 15), 200}});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].pts, 100);
    EXPECT_EQ(frames[0].position, 0);
    EXPECT_EQ(frames[1].pts, TIMESTAMP_NONE);
    EXPECT_EQ(frames[1].dts, TIMESTAMP_NONE);
    EXPECT_EQ(frames[1].position, 10);
    EXPECT_EQ(frames[2].pts, 200);
    EXPECT_EQ(frames[2].dts, 201);
    EXPECT_EQ(frames[2].position, 20);
    EXPECT_EQ(frames[2].start_in_packet, 5);
    EXPECT_EQ(frames[2].bytes, counting_bytes(10, 20));
    // Two packets of 15 bytes, all consumed.
    EXPECT_EQ(s->input_offset, 30);
    // The last frame ended with its packet: the next packet's times are taken.
    EXPECT_EQ(s->take_packet_times, 1);
    parser_close(s);
}

TEST(ParserFramework, TimesOfAPacketWithoutAFrameStartGoToTheNextFrameThatStarts) {
    // As transport packets carry a PES packet: its times name the first frame
    // that begins in it, here several inputs after the timed one.
    register_stubs();
    ParserState *s = parser_open(FIXED_ID);
    ASSERT_NE(s, nullptr);
    const int64_t none = TIMESTAMP_NONE;
    // Frame two occupies offsets 10 to 19, so the packet timed 200, at 13 to 15, lies wholly
    // inside it. The one-byte inputs reach 18, and the 6-byte input finishes frame two with its
    // first byte and starts frame three at 20. The times must survive those untimed inputs until
    // then.
    std::vector<ReturnedFrame> frames = run_packets(s, {{counting_bytes(13, 0), 100},
                                                        {counting_bytes(3, 13), 200},
                                                        {counting_bytes(1, 16), none},
                                                        {counting_bytes(1, 17), none},
                                                        {counting_bytes(1, 18), none},
                                                        {counting_bytes(6, 19), none},
                                                        {counting_bytes(5, 25), none}});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].pts, 100);
    EXPECT_EQ(frames[1].pts, none) << "the frame that started before the timed packet";
    EXPECT_EQ(frames[2].pts, 200);
    EXPECT_EQ(frames[2].dts, 201);
    EXPECT_EQ(frames[2].position, 20);
    parser_close(s);
}

TEST(ParserFramework, FlushHandsTheParserAValidPointerToNoBytes) {
    register_stubs();
    ParserState *s = parser_open(FIXED_ID);
    ASSERT_NE(s, nullptr);
    CodecSession session{};
    // Both outputs start with values that are wrong for a flush, so the check on frame_size fails
    // if parser_parse leaves it untouched.
    const uint8_t *frame = reinterpret_cast<const uint8_t *>(&session);
    int frame_size = 5;
    EXPECT_EQ(parser_parse(s, &session, &frame, &frame_size, nullptr, 0, TIMESTAMP_NONE, TIMESTAMP_NONE), 0);
    EXPECT_EQ(frame_size, 0);
    auto *stub = static_cast<FixedStubState *>(s->private_state);
    EXPECT_EQ(stub->flushes_seen, 1);
    ASSERT_NE(stub->flush_input, nullptr);
    // The caller passed null, yet the parser must receive a pointer with a full zero padding
    // behind it, because parsers may read ahead of size. It is read after the call, so that
    // padding has to outlive it.
    for (int i = 0; i < PARSER_INPUT_PADDING; i++) EXPECT_EQ(stub->flush_input[i], 0);
    EXPECT_EQ(s->packet_slot, 0);  // a flush records no packet
    parser_close(s);
}

// A parser that consumes nothing, fails or claims more than it was given must
// not hang or misdirect a caller that loops until the input is used up.
TEST(ParserFramework, CallerLoopAlwaysEnds) {
    register_stubs();
    for (int32_t id : {STALL_ID, NEGATIVE_ID, GREEDY_ID}) {
        SCOPED_TRACE(id);
        ParserState *s = parser_open(id);
        ASSERT_NE(s, nullptr);
        CodecSession session{};
        std::vector<uint8_t> input(40 + PARSER_INPUT_PADDING, 0x55);
        const uint8_t *frame;
        int frame_size;
        // Whatever the stub returned (0, -1 or 140), all 40 bytes must count as consumed when no
        // frame came out. The caller's remaining size then falls to zero.
        EXPECT_EQ(parser_parse(s, &session, &frame, &frame_size, input.data(), 40, 1, 1), 40);
        EXPECT_EQ(frame_size, 0);
        EXPECT_EQ(s->input_offset, 40);
        // On a flush the result is 0 for the same three stubs and the offset stays, although
        // greedy_parse claims 100 bytes of an empty input.
        EXPECT_EQ(parser_parse(s, &session, &frame, &frame_size, nullptr, 0, 1, 1), 0);
        EXPECT_EQ(s->input_offset, 40);
        std::vector<ReturnedFrame> frames = run_packets(s, {{counting_bytes(7), 5}, {counting_bytes(300), 6}});
        EXPECT_TRUE(frames.empty());
        // 40 from the direct call plus packets of 7 and 300.
        EXPECT_EQ(s->input_offset, 347);
        parser_close(s);
    }
}

TEST(ParserFramework, FrameWithoutConsumptionIsReturnedAsIs) {
    register_stubs();
    ParserState *s = parser_open(IDLE_FRAME_ID);
    ASSERT_NE(s, nullptr);
    CodecSession session{};
    std::vector<uint8_t> input(4 + PARSER_INPUT_PADDING, 1);
    const uint8_t *frame;
    int frame_size;
    // Progress comes from the frame; the bytes stay for the next call.
    EXPECT_EQ(parser_parse(s, &session, &frame, &frame_size, input.data(), 4, 1, 1), 0);
    EXPECT_EQ(frame_size, 1);
    EXPECT_EQ(s->input_offset, 0);
    parser_close(s);
}

// ---- frame assembler ----

struct Assembler {
    // The zeroed assembler is the starting state: nothing held and no buffer yet.
    FrameAssembler a{};
    // The buffer is allocated by frame_assembler_combine, but the owner of the assembler has to
    // free it. It is still null in a test where nothing had to be held.
    ~Assembler() { memory_free(a.buffer); }
};

// The padding is part of the contract with the assembler, which may read past the stated size, so
// each test passes the text length and not the vector's size.
std::vector<uint8_t> padded(const std::string &text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.resize(text.size() + PARSER_INPUT_PADDING, 0);
    return v;
}

// Takes an explicit length, since frames have no terminating zero.
std::string as_text(const uint8_t *p, int n) { return std::string(reinterpret_cast<const char *>(p), size_t(n)); }

TEST(FrameAssembler, GathersInputsUntilTheFrameEnd) {
    Assembler t;
    std::vector<uint8_t> first = padded("abc"), second = padded("defgh");
    const uint8_t *buf = first.data();
    int size = 3;
    // Result -1 means the input was stored and no frame is ready. The caller has to bring more
    // input before it uses buf and size.
    EXPECT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    EXPECT_EQ(t.a.fill, 3);
    EXPECT_EQ(t.a.last_fill, 0);

    buf = second.data();
    size = 5;
    // The end, 2, counts from the start of the new input: 3 held bytes plus "de" make a frame of
    // 5. On result 0 buf and size have been redirected to the joined frame in the assembler's
    // buffer.
    EXPECT_EQ(frame_assembler_combine(&t.a, 2, &buf, &size), 0);
    EXPECT_EQ(buf, t.a.buffer);
    EXPECT_EQ(as_text(buf, size), "abcde");
    EXPECT_EQ(as_text(buf + size, 3), "fgh");  // readable padding follows the frame
    EXPECT_EQ(t.a.fill, 0);
    EXPECT_EQ(t.a.last_fill, 3);
}

// With nothing held, a frame that ends within the input needs no joining. buf stays in the
// caller's memory and size shrinks from 10 to 5, so the frame lives no longer than that input.
TEST(FrameAssembler, FrameInsideTheInputIsNotCopied) {
    Assembler t;
    std::vector<uint8_t> in = padded("frame+next");
    const uint8_t *buf = in.data();
    int size = 10;
    EXPECT_EQ(frame_assembler_combine(&t.a, 5, &buf, &size), 0);
    EXPECT_EQ(buf, in.data());
    EXPECT_EQ(size, 5);
    EXPECT_EQ(t.a.buffer, nullptr);
}

TEST(FrameAssembler, BytesPastANegativeEndAreReplayed) {
    Assembler t;
    std::vector<uint8_t> held = padded("abcdef"), more = padded("gh"), next = padded("ij");
    const uint8_t *buf = held.data();
    int size = 6;
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    // Cleared so that the value checked below can come only from the bytes being replayed.
    t.a.recent_bytes = 0;

    // The frame ended two bytes before the held ones did.
    buf = more.data();
    size = 2;
    // A negative end lies in the bytes already held: 6 held minus 2 leaves "abcd". The cut-off
    // "ef" belongs to the next frame and is remembered through overread. None of "gh" is taken in,
    // so it does not show up later.
    ASSERT_EQ(frame_assembler_combine(&t.a, -2, &buf, &size), 0);
    EXPECT_EQ(as_text(buf, size), "abcd");
    EXPECT_EQ(t.a.overread, 2);
    // The replayed bytes are also shifted into the start code history, here 0x6566, so a code that
    // begins in them and ends in the next input can still be recognised.
    EXPECT_EQ(t.a.recent_bytes, uint32_t('e') << 8 | 'f');

    buf = next.data();
    size = 2;
    // The next call first moves "ef" to the front of the buffer and then appends "ij", which gives
    // a fill of 4.
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    EXPECT_EQ(t.a.fill, 4);
    EXPECT_EQ(as_text(t.a.buffer, 4), "efij");
}

TEST(FrameAssembler, FlushOfAnEmptyInputReadsOnlyAZeroPad) {
    Assembler t;
    std::vector<uint8_t> held = padded("tail");
    const uint8_t *buf = held.data();
    int size = 4;
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);

    // A heap block of no bytes: any read from it is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> empty(new uint8_t[0]);
    buf = empty.get();
    size = 0;
    // With an empty input, an end not found means the stream is over, so the 4 held bytes come out
    // as the last frame.
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), 0);
    EXPECT_EQ(as_text(buf, size), "tail");
    // The padding after the flushed frame has to be written by the assembler, as there are no
    // input bytes behind the pointer to copy.
    for (int i = 0; i < PARSER_INPUT_PADDING; i++) EXPECT_EQ(buf[size + i], 0);

    // Nothing held: the flush gives no frame.
    buf = nullptr;
    size = 0;
    EXPECT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST(FrameAssembler, ImpossibleSizesNeitherOverrunNorGrowWithoutBound) {
    Assembler t;
    std::vector<uint8_t> in = padded("abc");
    const uint8_t *buf = in.data();
    int size = 3;
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    // An end past the input is held to the input's end.
    buf = in.data();
    size = 3;
    // An end of 50 in an input of 3 is cut to 3, giving 3 held plus 3 new bytes.
    ASSERT_EQ(frame_assembler_combine(&t.a, 50, &buf, &size), 0);
    EXPECT_EQ(as_text(buf, size), "abcabc");

    // A frame that would need more than the assembler allows gives up the
    // held bytes instead of allocating (the input is not read).
    buf = in.data();
    size = 3;
    ASSERT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    buf = in.data();
    // The input really has 3 bytes and its padding, so the size must be refused before any
    // copying. Dropping the held bytes leaves the assembler empty and usable.
    size = 0x7FFFFF00;
    EXPECT_EQ(frame_assembler_combine(&t.a, FRAME_END_NOT_FOUND, &buf, &size), -1);
    EXPECT_EQ(t.a.fill, 0);
}

// ---- in-band headers ----

struct SplitCase {
    std::vector<uint8_t> bytes;
    int expected;
};

// In the second case the codes B0, B5 and 20 belong to the header and are skipped, and B3 at
// offset 14 ends it. Result 0 stands both for a picture code at the very start and for none found;
// either way there is nothing to strip.
TEST(Mpeg4SplitHeaders, OffsetOfFirstGroupOrVopStartCode) {
    const std::vector<SplitCase> cases = {
        {{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x10}, 5},
        {{0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x20, 0, 0, 1, 0xB3, 0, 0, 1, 0xB6}, 14},
        {{0, 0, 1, 0xB6, 0x55}, 0},
        {{0, 0, 1, 0xB2, 0x00, 0x00, 0x01}, 0},  // user data only, and a partial code at the end
        {{0x12, 0, 0, 1, 0xB3}, 1},
        {{}, 0},
    };
    for (const SplitCase &c : cases) {
        EXPECT_EQ(mpeg4_video_split_headers(nullptr, c.bytes.data(), int(c.bytes.size())), c.expected);
    }
    const uint8_t code[4] = {0, 0, 1, 0xB6};
    // A negative size counts as no input and must not be turned into a huge unsigned length.
    EXPECT_EQ(mpeg4_video_split_headers(nullptr, code, -4), 0);
}

// Runs parser_adjust_headers on one packet under different session flags. A result above 0 means
// out is a new block the test must free; at 0 it points into packet.
struct AdjustFixture : ::testing::Test {
    CodecSession session{};
    ParserState *state = nullptr;
    uint8_t extra[3] = {0xE1, 0xE2, 0xE3};
    // 6 bytes of header, then a VOP.
    std::vector<uint8_t> packet = {0, 0, 1, 0xB0, 0x01, 0x77, 0, 0, 1, 0xB6, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0};
    // Leaves out the 8 zero bytes at the end of packet, which serve as padding.
    int packet_size = 12;
    const uint8_t *out = nullptr;
    int out_size = -1;
    void SetUp() override {
        register_stubs();
        state = parser_open(SPLIT_ID);
        // A fatal failure here skips the test body but still runs TearDown, where closing a null
        // state is allowed.
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override { parser_close(state); }
    int adjust(ParserState *s, int key) {
        return parser_adjust_headers(s, &session, &out, &out_size, packet.data(), packet_size, key);
    }
};

TEST_F(AdjustFixture, NothingAskedLeavesThePacket) {
    session.extra_data = extra;
    session.extra_data_size = 3;
    // Without either header flag, neither the split callback nor the extra data has any effect,
    // even for a key packet.
    EXPECT_EQ(adjust(state, 1), 0);
    EXPECT_EQ(out, packet.data());
    EXPECT_EQ(out_size, 12);
}

TEST_F(AdjustFixture, GlobalHeaderStripsTheInBandHeader) {
    session.flags = CodecFlag::GlobalHeader;
    session.extra_data = extra;
    session.extra_data_size = 3;
    EXPECT_EQ(adjust(state, 1), 0);
    // The split callback reports offset 6, so 12 - 6 = 6 bytes remain. They are borrowed from
    // packet, not copied.
    EXPECT_EQ(out, packet.data() + 6);
    EXPECT_EQ(out_size, 6);
    // Without a state there is nothing to split with.
    EXPECT_EQ(adjust(nullptr, 1), 0);
    EXPECT_EQ(out, packet.data());
}

TEST_F(AdjustFixture, KeyPacketsGetTheExtraDataInFront) {
    session.flags2 = CodecFlag2::HeaderInKeyPackets;
    session.extra_data = extra;
    session.extra_data_size = 3;
    // The in-band header is removed before the extra data goes in front, so the header is not
    // there twice: 3 + (12 - 6) = 9 bytes.
    ASSERT_EQ(adjust(state, 1), 1);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> expected = {0xE1, 0xE2, 0xE3, 0, 0, 1, 0xB6, 0xAA, 0xBB};
    ASSERT_EQ(out_size, 9);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), expected);
    for (int i = 0; i < PARSER_INPUT_PADDING; i++) EXPECT_EQ(out[9 + i], 0);
    // Freed because the result was 1. After the calls below out points into packet and must not be
    // freed.
    memory_free(const_cast<uint8_t *>(out));

    // Not a key packet: stripped, borrowed.
    EXPECT_EQ(adjust(state, 0), 0);
    EXPECT_EQ(out, packet.data() + 6);

    // No extra data: nothing to put in front.
    session.extra_data_size = 0;
    // Missing extra data cancels the joining but not the stripping.
    EXPECT_EQ(adjust(state, 1), 0);
    EXPECT_EQ(out, packet.data() + 6);
}

TEST_F(AdjustFixture, EmptyKeyPacketGetsOnlyTheExtraData) {
    session.flags2 = CodecFlag2::HeaderInKeyPackets;
    session.extra_data = extra;
    session.extra_data_size = 3;
    std::unique_ptr<uint8_t[]> empty(new uint8_t[0]);
    ASSERT_EQ(parser_adjust_headers(state, &session, &out, &out_size, empty.get(), 0, 1), 1);
    EXPECT_EQ(out_size, 3);
    // The comparison includes the padding: 3 bytes of extra data and 8 zeros.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3 + PARSER_INPUT_PADDING),
              std::vector<uint8_t>({0xE1, 0xE2, 0xE3, 0, 0, 0, 0, 0, 0, 0, 0}));
    memory_free(const_cast<uint8_t *>(out));
}

// A refused joining allocation is not an allocation: the caller must free
// *output only after a result above 0.
TEST_F(AdjustFixture, RefusedAllocationHandsOutNothing) {
    session.flags2 = CodecFlag2::HeaderInKeyPackets;
    session.extra_data = extra;
    // extra holds 3 bytes, so the refusal has to come before any copy. With the 6 bytes left of
    // the packet the sum is 2 above INT32_MAX, which a 32-bit addition would turn negative.
    session.extra_data_size = INT32_MAX - 4;  // more than any packet buffer may hold
    EXPECT_EQ(adjust(state, 1), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0);
}

}  // namespace
