// Packet filters: lookup by name in registration order, independent opened
// states, the pass-through preset of apply, ownership of new outputs along a
// chain, zero padding behind every output, and closing with or without an
// attached parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Identifier no real codec uses, for the parser a filter opens for itself.
constexpr int32_t FILTER_PARSER_ID = 0x7F0000F1;

// Counts over the whole run, so a test compares it with the value it read beforehand.
int g_parser_closes = 0;
void counting_parser_close(ParserState *) { g_parser_closes++; }
// Takes in the whole input and reports a frame size of 0, meaning that no frame is complete.
int idle_parse(ParserState *, CodecSession *, const uint8_t **, int *frame_size, const uint8_t *, int size) {
    *frame_size = 0;
    return size;
}
Parser filter_parser = {{FILTER_PARSER_ID, 0, 0, 0, 0}, 4,       nullptr, idle_parse,
                        counting_parser_close,          nullptr, nullptr};

// Lives in the private memory that opening a filter provides zeroed. No constructor runs there, so
// it must stay plain data.
struct CallLog {
    int calls;
    int last_key;
    char argument[16];
};

// Leaves the output alone: the packet passes through.
int pass_filter(PacketFilterState *state, CodecSession *, const char *argument, const uint8_t **, int *,
                const uint8_t *, int, int key) {
    // Valid only because pass_desc asks for sizeof(CallLog) bytes of private memory.
    auto *log = static_cast<CallLog *>(state->private_state);
    log->calls++;
    log->last_key = key;
    std::snprintf(log->argument, sizeof log->argument, "%s", argument ? argument : "(none)");
    return 0;
}

// Drops the first byte: the output points into the input.
int trim_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                const uint8_t *input, int input_size, int) {
    // With an empty packet there is no byte to drop: moving on would give a size of -1, so the
    // preset output stays.
    if (input_size > 0) {
        *output = input + 1;
        *output_size = input_size - 1;
    }
    // Zero although the output moved: the result tells whether the caller must free the output,
    // not whether it changed.
    return 0;
}

// Puts a marker byte in front (0x4B for key packets, 0x6E otherwise): a new
// allocation the caller owns. When memory is short the packet passes through.
int mark_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                const uint8_t *input, int input_size, int key) {
    // One byte more for the marker; the zero padding behind the payload comes from the allocating
    // function.
    uint8_t *bytes = bitstream_filter_alloc_output(input_size + 1);
    // Neither output was touched yet, so the preset values stand and the caller owns nothing.
    if (!bytes) return 0;
    bytes[0] = key ? 0x4B : 0x6E;
    std::memcpy(bytes + 1, input, static_cast<size_t>(input_size));
    *output = bytes;
    *output_size = input_size + 1;
    return 1;
}

// Opens a parser for itself on its first packet.
int parser_filter(PacketFilterState *state, CodecSession *, const char *, const uint8_t **, int *, const uint8_t *, int,
                  int) {
    // The state keeps the parser, so later packets reuse it and closing the filter can release it.
    if (!state->parser_state) state->parser_state = parser_open(FILTER_PARSER_ID);
    return 0;
}

// Same name as an earlier one; registered later, so found first. Empties
// the packet, pointing at the input's end so the padding still follows.
int shadow_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                  const uint8_t *input, int input_size, int) {
    *output = input + input_size;
    *output_size = 0;
    return 0;
}

// Registration links these objects into a list by address, so they have to outlive every test and
// cannot be const. The second value is the size of the private memory, 0 for filters that keep
// nothing.
PacketFilter pass_desc = {"test_pass", sizeof(CallLog), pass_filter, nullptr};
PacketFilter trim_desc = {"test_trim", 0, trim_filter, nullptr};
PacketFilter mark_desc = {"test_mark", 0, mark_filter, nullptr};
PacketFilter parser_desc = {"test_parser", 0, parser_filter, nullptr};
PacketFilter shadowed_desc = {"test_shadowed", 0, trim_filter, nullptr};
PacketFilter shadowing_desc = {"test_shadowed", 0, shadow_filter, nullptr};

class PacketFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite setup can run again when tests are repeated in one process, while the
        // registrations last, so they are done once.
        static bool done = false;
        if (done) return;
        done = true;
        parser_register(&filter_parser);
        // The order is part of the expectations: the later of the two descriptors named
        // test_shadowed must win the lookup, and mark must be listed ahead of trim.
        for (PacketFilter *f : {&pass_desc, &trim_desc, &mark_desc, &parser_desc, &shadowed_desc, &shadowing_desc})
            bitstream_filter_register(f);
    }
    CodecSession session{};
};

// A payload as packets carry it: the bytes, then the zero padding.
Bytes padded(const Bytes &data) {
    Bytes b(data);
    b.resize(data.size() + PARSER_INPUT_PADDING, 0);
    return b;
}

// Reads PARSER_INPUT_PADDING bytes past the payload, so the buffer must really extend that far.
bool padding_is_zero(const uint8_t *data, int size) {
    for (int i = 0; i < PARSER_INPUT_PADDING; i++)
        if (data[size + i] != 0) return false;
    return true;
}

TEST_F(PacketFilterTest, LookupIsByExactNameLatestRegisteredFirst) {
    EXPECT_EQ(bitstream_filter_open("no_such_filter"), nullptr);
    // One character short and, next, one too many: neither a prefix nor a longer name may match.
    EXPECT_EQ(bitstream_filter_open("test_pas"), nullptr);
    EXPECT_EQ(bitstream_filter_open("test_pass_"), nullptr);
    EXPECT_EQ(bitstream_filter_open(""), nullptr);
    EXPECT_EQ(bitstream_filter_open(nullptr), nullptr);

    PacketFilterState *state = bitstream_filter_open("test_shadowed");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->filter, &shadowing_desc);
    bitstream_filter_close(state);

    // The list reads newest first and every descriptor appears once.
    std::vector<const PacketFilter *> listed;
    // The bound ends the walk even if the list should run in a circle.
    for (const PacketFilter *f = bitstream_filter_list_head(); f && listed.size() < 1000; f = f->next)
        listed.push_back(f);
    // A descriptor that is not in the list gets the position behind the last entry.
    auto pos = [&](const PacketFilter *f) { return std::find(listed.begin(), listed.end(), f) - listed.begin(); };
    EXPECT_LT(pos(&shadowing_desc), pos(&shadowed_desc));
    EXPECT_LT(pos(&mark_desc), pos(&trim_desc));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), &pass_desc), 1);
}

TEST_F(PacketFilterTest, RegisteringADescriptorAgainKeepsTheListFinite) {
    // Putting an entry that is already linked in front again would overwrite its next pointer and
    // close the list into a ring. One entry from within the list, the head itself and null are
    // tried, and the head must not change.
    PacketFilter *head = bitstream_filter_list_head();
    bitstream_filter_register(&trim_desc);
    bitstream_filter_register(head);
    bitstream_filter_register(nullptr);
    EXPECT_EQ(bitstream_filter_list_head(), head);
    size_t n = 0;
    for (const PacketFilter *f = head; f && n < 1000; f = f->next) n++;
    EXPECT_LT(n, 1000u);
    // An unknown name makes the search go through the entire list, so this returns only if the
    // list has an end.
    EXPECT_EQ(bitstream_filter_open("still_unknown"), nullptr);
}

TEST_F(PacketFilterTest, OpeningTwiceGivesIndependentZeroedStates) {
    PacketFilterState *a = bitstream_filter_open("test_pass");
    PacketFilterState *b = bitstream_filter_open("test_pass");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    ASSERT_NE(a->private_state, nullptr);
    EXPECT_NE(a->private_state, b->private_state);
    EXPECT_EQ(a->filter, &pass_desc);
    EXPECT_EQ(a->parser_state, nullptr);
    // A fresh state is not part of a chain; the caller may link it into one through this pointer.
    EXPECT_EQ(a->next, nullptr);
    CallLog zero{};
    // Comparing raw bytes works because the two ints and the 16 characters leave no gaps in the
    // struct.
    EXPECT_EQ(std::memcmp(a->private_state, &zero, sizeof zero), 0);

    Bytes in = padded({1, 2, 3});
    const uint8_t *out;
    int out_size;
    // Two calls on a and none on b: the count, key and argument of a must change, with the second
    // call's values left standing, while b stays at zero.
    bitstream_filter_apply(a, &session, "x=1", &out, &out_size, in.data(), 3, 1);
    bitstream_filter_apply(a, &session, nullptr, &out, &out_size, in.data(), 3, 0);
    auto *log_a = static_cast<CallLog *>(a->private_state);
    auto *log_b = static_cast<CallLog *>(b->private_state);
    EXPECT_EQ(log_a->calls, 2);
    EXPECT_EQ(log_a->last_key, 0);
    EXPECT_STREQ(log_a->argument, "(none)");
    EXPECT_EQ(log_b->calls, 0);
    bitstream_filter_apply(b, &session, "x=1", &out, &out_size, in.data(), 3, 1);
    EXPECT_STREQ(log_b->argument, "x=1");
    EXPECT_EQ(log_b->last_key, 1);

    // A filter without private state gets none.
    PacketFilterState *t = bitstream_filter_open("test_trim");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->private_state, nullptr);
    bitstream_filter_close(t);
    bitstream_filter_close(a);
    bitstream_filter_close(b);
}

TEST_F(PacketFilterTest, EachFilterOnOnePacket) {
    struct Case {
        const char *filter;
        Bytes input;
        int key;
        Bytes expected;
        bool owned;  // a non-zero result: a new allocation for the caller
    };
    // Empty packets are included for each kind of result. Trimming a single byte leaves size 0
    // with the output at the input's end, and marking an empty packet yields the marker alone.
    const Case cases[] = {
        {"test_pass", {0x10, 0x20, 0x30}, 1, {0x10, 0x20, 0x30}, false},
        {"test_pass", {}, 0, {}, false},
        {"test_trim", {0x10, 0x20, 0x30}, 0, {0x20, 0x30}, false},
        {"test_trim", {0x10}, 0, {}, false},
        {"test_trim", {}, 1, {}, false},
        {"test_mark", {0x10, 0x20}, 1, {0x4B, 0x10, 0x20}, true},
        {"test_mark", {0x10, 0x20}, 0, {0x6E, 0x10, 0x20}, true},
        {"test_mark", {}, 0, {0x6E}, true},
        {"test_shadowed", {1, 2, 3}, 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.filter << ", " << c.input.size() << " bytes, key " << c.key);
        PacketFilterState *state = bitstream_filter_open(c.filter);
        ASSERT_NE(state, nullptr);
        Bytes in = padded(c.input);
        const uint8_t *out = nullptr;
        // Not a possible size, so an output that was left unset would be noticed.
        int out_size = -1;
        int size = static_cast<int>(c.input.size());
        int r = bitstream_filter_apply(state, &session, nullptr, &out, &out_size, in.data(), size, c.key);
        EXPECT_EQ(r != 0, c.owned);
        // Stops the test on a wrong size, since the following lines read memory by it.
        ASSERT_EQ(out_size, static_cast<int>(c.expected.size()));
        EXPECT_EQ(Bytes(out, out + out_size), c.expected);
        EXPECT_TRUE(padding_is_zero(out, out_size));
        if (c.owned) {
            // A new allocation must lie outside the whole input buffer, padding included. The
            // caller then frees it; the cast is needed because outputs are handed out as const.
            EXPECT_TRUE(out < in.data() || out >= in.data() + in.size());
            memory_free(const_cast<uint8_t *>(out));
        } else {
            // The end itself is allowed, as an emptied packet points there. Such an output borrows
            // from the input and must not be freed.
            EXPECT_TRUE(out >= in.data() && out <= in.data() + size);
        }
        EXPECT_EQ(in, padded(c.input)) << "input changed";
        bitstream_filter_close(state);
    }
}

TEST_F(PacketFilterTest, ApplyPresetsTheOutputToTheInput) {
    PacketFilterState *state = bitstream_filter_open("test_pass");
    ASSERT_NE(state, nullptr);
    Bytes in = padded({9, 8, 7, 6});
    const uint8_t *out = nullptr;
    // Null and a wrong size go in beforehand; as this filter writes neither, the right values
    // afterwards can only come from apply.
    int out_size = 12345;
    EXPECT_EQ(bitstream_filter_apply(state, &session, nullptr, &out, &out_size, in.data(), 4, 0), 0);
    EXPECT_EQ(out, in.data());
    EXPECT_EQ(out_size, 4);
    bitstream_filter_close(state);
}

// Runs a packet through a chain the way the front end does: each filter
// gets the previous output; a non-zero result makes the new output the
// payload, releasing the one before it when that was owned too.
Bytes run_chain(PacketFilterState *chain, CodecSession *session, const Bytes &packet, int key, int *owned_steps) {
    Bytes in = padded(packet);
    const uint8_t *data = in.data();
    int size = static_cast<int>(packet.size());
    // Holds the start of the latest allocation. It is kept apart from data because a later filter
    // may move data inside it, and memory must be freed by its start.
    uint8_t *owned = nullptr;
    *owned_steps = 0;
    for (PacketFilterState *f = chain; f; f = f->next) {
        const uint8_t *out;
        int out_size;
        if (bitstream_filter_apply(f, session, nullptr, &out, &out_size, data, size, key) != 0) {
            // The previous allocation is released only now, after the filter has read its input
            // from it.
            memory_free(owned);
            owned = const_cast<uint8_t *>(out);
            (*owned_steps)++;
        }
        // Also done for a zero result, since a filter like trim moves the output without
        // allocating.
        data = out;
        size = out_size;
        EXPECT_TRUE(padding_is_zero(data, size)) << "padding lost after " << f->filter->name;
    }
    // Copied before the release, because data may point into the owned memory.
    Bytes result(data, data + size);
    memory_free(owned);
    return result;
}

TEST_F(PacketFilterTest, ChainsPassEachOutputOn) {
    struct Case {
        std::vector<const char *> chain;
        Bytes input;
        int key;
        Bytes expected;
        int owned_steps;
    };
    // With {5} and the key set, the two marks give 4B 5 and then 4B 4B 5; pass changes nothing and
    // trim leaves 4B 5, after two allocations. In the last case the trim empties the packet
    // between two marks, so only the second marker remains.
    const Case cases[] = {
        {{"test_pass"}, {1, 2, 3}, 1, {1, 2, 3}, 0},
        {{"test_trim", "test_trim"}, {1, 2, 3}, 0, {3}, 0},
        {{"test_mark", "test_trim"}, {1, 2}, 1, {1, 2}, 1},
        {{"test_trim", "test_mark"}, {1, 2}, 0, {0x6E, 2}, 1},
        {{"test_mark", "test_mark", "test_pass", "test_trim"}, {5}, 1, {0x4B, 5}, 2},
        {{"test_mark", "test_trim", "test_mark"}, {}, 0, {0x6E}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.chain.size() << " filters, first " << c.chain[0]);
        // link points at the place where the next state goes, first head and then each state's
        // next pointer, so the chain keeps the order of the names.
        PacketFilterState *head = nullptr, **link = &head;
        for (const char *name : c.chain) {
            *link = bitstream_filter_open(name);
            ASSERT_NE(*link, nullptr);
            link = &(*link)->next;
        }
        int owned_steps = 0;
        EXPECT_EQ(run_chain(head, &session, c.input, c.key, &owned_steps), c.expected);
        EXPECT_EQ(owned_steps, c.owned_steps);
        while (head) {
            // Read before closing, as the state is gone afterwards.
            PacketFilterState *next = head->next;
            bitstream_filter_close(head);
            head = next;
        }
    }
}

TEST_F(PacketFilterTest, NewOutputsCarryZeroPadding) {
    struct Case {
        int size;
        bool ok;
    };
    // Size 0 still yields memory, for the padding. Negative sizes are refused, and so is any size
    // whose sum with the padding exceeds INT_MAX; INT_MAX - PARSER_INPUT_PADDING + 1 is the
    // smallest of these.
    for (Case c : {Case{0, true}, Case{1, true}, Case{1000, true}, Case{-1, false}, Case{INT_MIN, false},
                   Case{INT_MAX - PARSER_INPUT_PADDING + 1, false}, Case{INT_MAX, false}}) {
        SCOPED_TRACE(c.size);
        uint8_t *bytes = bitstream_filter_alloc_output(c.size);
        EXPECT_EQ(bytes != nullptr, c.ok);
        if (bytes) {
            // Checked before the payload is filled, so the zeros come from the allocation itself.
            EXPECT_TRUE(padding_is_zero(bytes, c.size));
            std::memset(bytes, 0xFF, static_cast<size_t>(c.size));  // the whole size is writable
        }
        memory_free(bytes);
    }
}

TEST_F(PacketFilterTest, CloseReleasesAnAttachedParserOnly) {
    bitstream_filter_close(nullptr);

    // A filter that never opened a parser: parsers untouched.
    int closes_before = g_parser_closes;
    // Its parser is opened on the first packet, and none is applied here, so closing must leave
    // the counter alone.
    PacketFilterState *plain = bitstream_filter_open("test_parser");
    ASSERT_NE(plain, nullptr);
    bitstream_filter_close(plain);
    EXPECT_EQ(g_parser_closes, closes_before);

    // One that opened a parser for itself: closed with it.
    PacketFilterState *state = bitstream_filter_open("test_parser");
    ASSERT_NE(state, nullptr);
    Bytes in = padded({1});
    const uint8_t *out;
    int out_size;
    // This first packet makes the filter open its parser, and the result stays 0 because the
    // packet passes through.
    EXPECT_EQ(bitstream_filter_apply(state, &session, nullptr, &out, &out_size, in.data(), 1, 0), 0);
    ASSERT_NE(state->parser_state, nullptr);
    EXPECT_EQ(state->parser_state->parser, &filter_parser);
    bitstream_filter_close(state);
    // Exactly one more: the attached parser's close function runs once.
    EXPECT_EQ(g_parser_closes, closes_before + 1);
}

}  // namespace
