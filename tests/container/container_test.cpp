/*
 * Checks the life of a container, from its defaults through adding streams, pausing and raw
 * reading to freeing, and then the lists that formats and protocols are registered in. Most
 * container tests own a fresh container through ContainerPtr and attach a local muxer or demuxer
 * where the result depends on one. Raw reading is driven by the global scripted, which tells a
 * fake demuxer what to return and records the packet it was given. The registry tests work on
 * lists shared by the whole program, so they compare before and after or undo their additions
 * instead of assuming an empty list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/protocol.h"
#include "dsp/dsp_tables.h"
#include "formats/format_list.h"
#include "util/memory.h"
#include "demuxer_list_guard.h"

namespace {

// Lets unique_ptr free the container when a test ends, also when a failed ASSERT returns early.
// unique_ptr does not call it for a null pointer.
struct ContainerDeleter {
    void operator()(Container *c) const { container_free(c); }
};
using ContainerPtr = std::unique_ptr<Container, ContainerDeleter>;

TEST(ContainerTest, AllocAppliesClassAndOptionDefaults) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->object_class, &container_class);
    EXPECT_EQ(c->stream_count, 0u);
    EXPECT_EQ(c->demuxer, nullptr);
    EXPECT_EQ(c->probe_bytes, 5000000u);
    // In microseconds, so five seconds.
    EXPECT_EQ(c->analyze_limit_us, 5000000);
    EXPECT_EQ(c->mux_packet_size, 0);
    EXPECT_EQ(c->input_flags, 0u);
    EXPECT_EQ(c->file_name[0], '\0');
    EXPECT_EQ(c->packet_queue, nullptr);
}

TEST(ContainerTest, OptionTableIsConsistent) {
    // The table has no count; a row with a null name ends it.
    for (const OptionRow *row = container_options; row->name; row++) {
        SCOPED_TRACE(row->name);
        EXPECT_NE(row->flags & (OptionFlag::Encoding | OptionFlag::Decoding), 0);
        // Constant rows skip the checks below, which are about rows that stand for a field of the
        // container.
        if (row->type == OptionType::Constant) continue;
        EXPECT_GT(row->field_offset, 0);
        // Even the smallest field is taken as four bytes, and these must end within the container.
        // A wrong offset would make setting the option write past it.
        EXPECT_LE(static_cast<size_t>(row->field_offset) + 4, sizeof(Container));
        EXPECT_GE(row->default_value, row->minimum);
        EXPECT_LE(row->default_value, row->maximum);
    }
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    // Each plus sign adds one flag. The equality below also shows that no other bit was set, as
    // input_flags starts at 0.
    EXPECT_NE(option_set_from_text(c.get(), "fflags", "+genpts+ignidx"), nullptr);
    EXPECT_EQ(c->input_flags, uint32_t(ContainerInputFlag::GeneratePts | ContainerInputFlag::IgnoreIndex));
    EXPECT_NE(option_set_from_text(c.get(), "muxrate", "10080000"), nullptr);
    EXPECT_EQ(c->mux_bit_rate, 10080000);
}

TEST(ContainerTest, LogName) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    // With neither a muxer nor a demuxer attached there is still a name, whose wording is left
    // open here.
    const std::string fixed = container_get_log_name(c.get());
    EXPECT_FALSE(fixed.empty());
    Muxer muxer{};
    muxer.name = "mux_name";
    c->muxer = &muxer;
    EXPECT_STREQ(container_get_log_name(c.get()), "mux_name");
    Demuxer demuxer{};
    demuxer.name = "demux_name";
    // The muxer stays attached, so this shows that the demuxer's name takes precedence when both
    // are set.
    c->demuxer = &demuxer;
    EXPECT_STREQ(container_get_log_name(c.get()), "demux_name");
}

TEST(ContainerTest, AddStreamSetsUpStreamAndSession) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    ContainerStream *st = container_add_stream(c.get(), 0x1E0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(c->stream_count, 1u);
    EXPECT_EQ(c->streams[0], st);
    EXPECT_EQ(st->index, 0);
    EXPECT_EQ(st->format_id, 0x1E0);
    // The defaults match MPEG timestamps: 33 bits at 90 kHz, which wrap after 2^33 / 90000
    // seconds, about 26.5 hours.
    EXPECT_EQ(st->timestamp_bits, 33);
    EXPECT_EQ(st->time_unit.num, 1);
    EXPECT_EQ(st->time_unit.den, 90000);
    EXPECT_EQ(st->first_timestamp, TIMESTAMP_NONE);
    EXPECT_EQ(st->duration, TIMESTAMP_NONE);
    EXPECT_EQ(st->current_dts, TIMESTAMP_NONE);
    EXPECT_EQ(st->reference_pts, TIMESTAMP_NONE);
    // Every slot has to start as unset, because 0 would be a valid timestamp.
    for (int64_t pts : st->reorder_pts) EXPECT_EQ(pts, TIMESTAMP_NONE);
    EXPECT_EQ(st->parser_state, nullptr);
    EXPECT_EQ(st->seek_index, nullptr);
    ASSERT_NE(st->codec_session, nullptr);
    EXPECT_EQ(st->codec_session->object_class, &codec_session_class);
    EXPECT_EQ(st->codec_session->pixel_layout, -1);
    EXPECT_NE(st->codec_session->bit_rate, 0);  // output: the encoder default stays

    ContainerStream *second = container_add_stream(c.get(), 7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->index, 1);
    EXPECT_EQ(c->streams[1], second);
}

TEST(ContainerTest, InputStreamsStartWithoutBitRate) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    Demuxer demuxer{};
    demuxer.name = "input";
    // Has to come before container_add_stream, which picks the starting bit rate by whether a
    // demuxer is attached: 0 with one, the encoder default without.
    c->demuxer = &demuxer;
    ContainerStream *st = container_add_stream(c.get(), 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->codec_session->bit_rate, 0);
}

TEST(ContainerTest, TwentyFirstStreamIsRefused) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    // Fills all 20 places, with indexes 0 to 19. The next call must return null and leave the
    // count and the existing streams as they were.
    for (int i = 0; i < 20; i++) ASSERT_NE(container_add_stream(c.get(), i), nullptr) << i;
    EXPECT_EQ(container_add_stream(c.get(), 20), nullptr);
    EXPECT_EQ(c->stream_count, 20u);
    EXPECT_EQ(c->streams[19]->index, 19);
}

TEST(ContainerTest, SetTimeUnitStoresAsGiven) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    ContainerStream *st = container_add_stream(c.get(), 0);
    ASSERT_NE(st, nullptr);
    // 2/50 could be reduced to 1/25, so the values show whether the fraction was touched.
    container_stream_set_time_unit(st, 64, 2, 50);
    EXPECT_EQ(st->timestamp_bits, 64);
    EXPECT_EQ(st->time_unit.num, 2);  // not reduced
    EXPECT_EQ(st->time_unit.den, 50);
}

TEST(ContainerTest, FindDefaultStream) {
    const int V = MediaType::Video, A = MediaType::Audio, S = MediaType::Subtitle;
    struct Case {
        std::vector<int> types;
        int expected;
    };
    // The first video stream wins, wherever it stands: in the last case that is index 2, after a
    // subtitle and an audio stream. Without video the result is 0, and -1 if there are no streams.
    const Case cases[] = {
        {{}, -1}, {{A}, 0}, {{A, V}, 1}, {{A, A}, 0}, {{V, V}, 0}, {{S, A, V, V}, 2},
    };
    for (const Case &c : cases) {
        ContainerPtr con(container_alloc());
        ASSERT_TRUE(con);
        for (int t : c.types) container_add_stream(con.get(), 0)->codec_session->media_type = t;
        EXPECT_EQ(container_find_default_stream(con.get()), c.expected) << c.types.size();
    }
}

// The two fakes return different values that are not 0, so the test can tell that the result is
// passed through and that the two callbacks are not mixed up.
int fake_resume(Container *) { return 5; }
int fake_pause(Container *) { return 6; }

TEST(ContainerTest, ResumeAndPause) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    EXPECT_EQ(container_resume(c.get()), ResultCode::NotSupported);  // output: no demuxer
    EXPECT_EQ(container_pause(c.get()), ResultCode::NotSupported);
    // All callbacks are null here, so a demuxer that lacks them must give the same result as no
    // demuxer at all.
    Demuxer demuxer{};
    c->demuxer = &demuxer;
    EXPECT_EQ(container_resume(c.get()), ResultCode::NotSupported);
    EXPECT_EQ(container_pause(c.get()), ResultCode::NotSupported);
    demuxer.resume = fake_resume;
    demuxer.pause = fake_pause;
    EXPECT_EQ(container_resume(c.get()), 5);
    EXPECT_EQ(container_pause(c.get()), 6);
}

// Demuxer whose packets are described by a global script.
struct ScriptedRead {
    // Returned by the fake demuxer. A negative value makes it return before it allocates a
    // payload.
    int result;
    // Written into the packet as it is, so that a case can name a stream that does not exist.
    int stream_number;
    Packet seen;  // the packet as the demuxer received it
};
// Global because read_packet is a plain function pointer and cannot carry the test's data with it.
ScriptedRead scripted;

// Copies the packet before changing it, so seen shows what the caller prepared. On success it
// hands over a three-byte payload and a pts of 1000, which the test looks for afterwards.
int scripted_read_packet(Container *, Packet *p) {
    scripted.seen = *p;
    if (scripted.result < 0) return scripted.result;
    if (packet_alloc_payload(p, 3) < 0) return ResultCode::NoMemory;
    p->payload[0] = 0x11;
    p->stream_number = scripted.stream_number;
    p->pts = 1000;
    return scripted.result;
}

TEST(ContainerTest, ReadRawPacket) {
    ContainerPtr c(container_alloc());
    ASSERT_TRUE(c);
    Packet p{};
    // Without a demuxer the read is refused with an error code.
    EXPECT_EQ(container_read_raw_packet(c.get(), &p), ResultCode::NotSupported);

    Demuxer demuxer{};
    demuxer.name = "scripted";
    demuxer.read_packet = scripted_read_packet;
    c->demuxer = &demuxer;
    // Two streams make 0 and 1 the valid numbers, so the cases with 2 and -1 lie just outside the
    // range at either end.
    container_add_stream(c.get(), 0);
    container_add_stream(c.get(), 0);

    struct Case {
        int result;
        int stream_number;
        int expected;
    };
    const Case cases[] = {
        {0, 1, 0},
        {ResultCode::TryAgain, 0, ResultCode::TryAgain},
        {ResultCode::Io, 0, ResultCode::Io},
        {0, 2, ResultCode::Invalid},  // no such stream
        {0, -1, ResultCode::Invalid},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stream_number);
        // Set anew for each case, which also clears the packet recorded by the case before.
        scripted = ScriptedRead{k.result, k.stream_number, {}};
        Packet packet;
        // Fills the packet with junk, so the initial values the demuxer sees can only have been
        // set by container_read_raw_packet.
        std::memset(&packet, 0x3C, sizeof packet);
        // The junk must not stay here as a pointer, since packet_release runs at the end of every
        // case, failed reads included.
        packet.payload = nullptr;
        int r = container_read_raw_packet(c.get(), &packet);
        EXPECT_EQ(r, k.expected);
        // The demuxer saw an initialised packet.
        EXPECT_EQ(scripted.seen.pts, TIMESTAMP_NONE);
        EXPECT_EQ(scripted.seen.byte_position, -1);
        EXPECT_EQ(scripted.seen.release, packet_release_borrowed);
        if (r == 0) {
            EXPECT_EQ(packet.stream_number, k.stream_number);
            EXPECT_EQ(packet.pts, 1000);  // no completion of any kind
            EXPECT_EQ(packet.payload[0], 0x11);
        }
        if (k.expected == ResultCode::Invalid) {
            // The demuxer had already allocated its payload when the stream number was rejected. A
            // null pointer shows that the read did not leave it to the caller.
            EXPECT_EQ(packet.payload, nullptr);
        }
        packet_release(&packet);
    }
}

TEST(ContainerTest, FreeReleasesStreamsQueueAndState) {
    // A plain pointer, because the test calls container_free itself and a ContainerPtr would free
    // the container a second time.
    Container *c = container_alloc();
    ASSERT_NE(c, nullptr);
    ContainerStream *st = container_add_stream(c, 0);
    ASSERT_NE(st, nullptr);
    // This block and the ones below are handed over to the container. The test frees none of them,
    // so container_free has to.
    st->codec_session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(16));
    st->seek_index = static_cast<SeekIndexEntry *>(memory_alloc_zeroed(4 * sizeof(SeekIndexEntry)));
    c->format_state = memory_alloc_zeroed(64);
    for (int i = 0; i < 2; i++) {
        auto *node = static_cast<PacketListNode *>(memory_alloc_zeroed(sizeof(PacketListNode)));
        ASSERT_EQ(packet_alloc_payload(&node->packet, 10), 0);
        // Each node goes in front of the last one. With two nodes, freeing only the head would
        // leave one behind.
        node->next = c->packet_queue;
        c->packet_queue = node;
    }
    container_free(c);  // leaks would show in the sanitizer build
    // Freeing null must be allowed and simply return.
    container_free(nullptr);
}

TEST(ContainerTest, SeekIndexEntryPacksFlagsAndSize) {
    SeekIndexEntry e{};
    e.flags = 1;
    // The largest value that fits in 30 bits. Any overlap with flags would change one of the two
    // when read back.
    e.size = (1u << 30) - 1;
    EXPECT_EQ(e.flags, 1u);
    EXPECT_EQ(e.size, (1u << 30) - 1);
    uint32_t word;
    // Bit-field layout is up to the compiler, so the word at byte 16 is checked directly. With
    // size 0x3FFFFFFF and flags 1 it is (0x3FFFFFFF << 2) | 1 = 0xFFFFFFFD.
    std::memcpy(&word, reinterpret_cast<const uint8_t *>(&e) + 16, 4);
    EXPECT_EQ(word, 0xFFFFFFFDu);  // flags in bits 0-1, size in bits 2-31
}

// The protocols as listed: other tests of this program may have listed their own.
std::vector<const Protocol *> listed_protocols() {
    std::vector<const Protocol *> list;
    // The limit of 100 ends the walk even if an entry linked in twice had turned the list into a
    // ring.
    for (const Protocol *p = protocol_list_head(); p && list.size() < 100; p = p->next) list.push_back(p);
    return list;
}

void expect_file_then_pipe_once(const std::vector<const Protocol *> &list) {
    auto file = std::find(list.begin(), list.end(), &file_protocol);
    auto pipe = std::find(list.begin(), list.end(), &pipe_protocol);
    // ASSERT leaves only this helper, not the test that called it. The checks after it may then
    // rely on both iterators being valid.
    ASSERT_NE(file, list.end());
    ASSERT_NE(pipe, list.end());
    EXPECT_LT(file, pipe);
    EXPECT_EQ(std::count(list.begin(), list.end(), &file_protocol), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), &pipe_protocol), 1);
}

TEST(FormatRegistryTest, RegisteringTwiceRegistersNothingMore) {
    format_registry_register_all();
    // The tables must be ready once registration is done. The clip table limits an index to
    // 0..255, the squares table gives (-256)^2 = 65536, and both take negative indexes.
    EXPECT_EQ(dsp_clip_table[300], 255);
    EXPECT_EQ(dsp_clip_table[-1024], 0);
    EXPECT_EQ(dsp_squares_table[-256], 65536);
    // A copy of the pointers in list order, so the comparison after the second call notices
    // additions, losses and reordering.
    const std::vector<const Protocol *> first = listed_protocols();
    expect_file_then_pipe_once(first);

    // A second call must not register anything again.
    format_registry_register_all();
    EXPECT_EQ(listed_protocols(), first);
}

TEST(FormatRegistryTest, DemuxerListOrderAndLookup) {
    DemuxerListGuard guard;
    // The list links these objects through their own next fields, so they are static and outlive
    // the test body.
    static Demuxer alpha{}, beta{}, alpha_again{};
    alpha.name = "alpha";
    beta.name = "beta";
    alpha_again.name = "alpha";
    demuxer_list_append(&alpha);
    demuxer_list_append(&beta);
    // Shares its name with alpha but is a different object, and is still added. The lookup below
    // then has to choose between the two.
    demuxer_list_append(&alpha_again);
    demuxer_list_append(&beta);  // already listed: the list stays intact
    EXPECT_EQ(beta.next, &alpha_again);
    EXPECT_EQ(alpha_again.next, nullptr);

    struct Case {
        const char *name;
        const Demuxer *expected;
    };
    // Names must match in full and in case: a shorter or longer name finds nothing, and neither
    // does an empty or null one.
    const Case cases[] = {{"alpha", &alpha},  // first registered wins
                          {"beta", &beta},     {"Beta", nullptr}, {"alph", nullptr},
                          {"alphaa", nullptr}, {"", nullptr},     {nullptr, nullptr}};
    for (const Case &c : cases) EXPECT_EQ(demuxer_find_by_name(c.name), c.expected) << (c.name ? c.name : "null");
}

TEST(FormatRegistryTest, MuxerListOrderAndLookup) {
    Muxer *saved_head = muxer_list_head;
    // Finds the last muxer listed before the test, or null if the list is empty, as the place to
    // cut the list again at the end.
    Muxer *tail = saved_head;
    while (tail && tail->next) tail = tail->next;
    static Muxer one{}, two{};
    one.name = "one";
    two.name = "two";
    muxer_list_append(&one);
    muxer_list_append(&two);
    // These checks use EXPECT, so a failure still reaches the clean-up below. An ASSERT would
    // return with both muxers still listed.
    EXPECT_EQ(muxer_find_by_name("two"), &two);
    EXPECT_EQ(muxer_find_by_name("one"), &one);
    EXPECT_EQ(muxer_find_by_name("three"), nullptr);
    // Cutting after the old tail drops both muxers at once, because they were appended behind it.
    // If the list was empty there is no tail, and the head is reset instead.
    if (tail)
        tail->next = nullptr;
    else
        muxer_list_head = nullptr;
}

}  // namespace
