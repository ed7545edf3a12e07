/*
 * Opens inputs through a demuxer list that holds just the test's own scripted demuxers, and checks
 * which one is chosen, what it was shown and what is released afterwards. The scripted probes log
 * each call in probe_calls and take their score from probe_answer, while header and close routines
 * bump counters; the fixture resets this shared state before each test. Opening first asks the
 * formats that need no file, then probes growing amounts of data, then runs the header routine.
 * The last tests repeat this over a pipe and a FIFO, where data read for probing cannot be fetched
 * again by seeking.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "formats/format_list.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

// The process-wide demuxer list holds only the test's demuxers while a test
// runs, and is given back as it was afterwards.
class DemuxerListScope {
public:
    // The old head is saved before the body clears it, since member initialisers run first.
    DemuxerListScope() : saved_(demuxer_list_head) { demuxer_list_head = nullptr; }
    ~DemuxerListScope() { demuxer_list_head = saved_; }

private:
    Demuxer *saved_;
};

// What the probe routines of the scripted demuxers saw and answer.
struct ProbeCall {
    // The template argument of the scripted_probe that was called, which tests also use as an
    // index into their scores.
    int demuxer;
    bool has_data;
    int size;
    std::string file_name;
};
std::vector<ProbeCall> probe_calls;
// While this is empty the scripted probes score 0, which selects nothing.
std::function<int(int demuxer, const ProbeBuffer *)> probe_answer;

// A probe routine is a plain function pointer and gets no hint of which demuxer it belongs to.
// Each N makes a separate function, so the log can tell them apart.
template <int N>
int scripted_probe(const ProbeBuffer *probe) {
    // The name is copied, so the log stays valid after the open returns. "<null>" keeps a null
    // name distinct from an empty one.
    probe_calls.push_back({N, probe->data != nullptr, probe->size, probe->file_name ? probe->file_name : "<null>"});
    return probe_answer ? probe_answer(N, probe) : 0;
}

int header_calls = 0;
int close_calls = 0;
int header_ok(Container *, const ContainerParameters *) {
    header_calls++;
    return 0;
}
int demuxer_close(Container *) {
    close_calls++;
    return 0;
}

// Fields not set here stay zero or null, so there is no format state unless a test sets
// state_size. The list links the descriptors themselves, which is why the tests keep the returned
// copies in static variables.
Demuxer make_demuxer(const char *name, int (*probe)(const ProbeBuffer *), uint32_t flags = 0,
                     const char *extensions = nullptr) {
    Demuxer d{};
    d.name = name;
    d.probe = probe;
    d.read_header = header_ok;
    d.close = demuxer_close;
    d.flags = flags;
    d.extensions = extensions;
    return d;
}

class InputOpenTest : public ::testing::Test {
protected:
    // Protocols (and everything else) are registered before the list is
    // narrowed to the test's demuxers.
    static void SetUpTestSuite() { format_registry_register_all(); }
    void SetUp() override {
        probe_calls.clear();
        probe_answer = nullptr;
        header_calls = 0;
        close_calls = 0;
        dir_ = test_support::make_temp_dir("input_open_test");
        ASSERT_FALSE(dir_.empty());
        // Counted last, so that anything the setup itself opened is part of the baseline.
        open_descriptors_ = count_descriptors();
    }
    void TearDown() override {
        // Whatever the open did, it left no descriptor behind.
        EXPECT_EQ(count_descriptors(), open_descriptors_);
        ASSERT_TRUE(test_support::remove_tree(dir_));
        // The stored function may capture locals of the test that just ended, so it must not
        // outlive it.
        probe_answer = nullptr;
    }

    std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::string path = dir_ + "/" + name;
        test_support::write_file(path, bytes);
        return path;
    }

    static int count_descriptors() {
        int n = 0;
        // The count includes the "." and ".." entries and the descriptor of this very directory
        // stream. They are there on both calls, so they cancel out when the two counts are
        // compared.
        DIR *d = opendir("/proc/self/fd");
        while (d && readdir(d)) n++;
        if (d) closedir(d);
        return n;
    }

    // As a member this covers the whole life of the fixture: the list is emptied before SetUp and
    // given back after TearDown.
    DemuxerListScope scope_;
    std::string dir_;
    int open_descriptors_ = 0;
};

// The same size and seed give the same bytes on every run, as unsigned arithmetic wraps in a
// defined way. Tests can thus compare what was read with what was written.
std::vector<uint8_t> pattern_bytes(size_t size, unsigned seed = 1) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

TEST(FileNameMatchExtensionTest, Cases) {
    // These strings must outlive the table below, which holds pointers into them.
    const std::string long_entry(40, 'x');
    const std::string cut_entry(31, 'x');
    struct Case {
        const char *name;
        const char *list;
        int expected;
    };
    const std::string cut_name = "clip." + cut_entry;
    const std::string long_name = "clip." + long_entry;
    const Case cases[] = {
        {"movie.avi", "avi", 1},
        {"MOVIE.AVI", "avi", 1},
        {"movie.avi", "mp4,AVI,mkv", 1},
        {"movie.avi", "mp4,mkv", 0},
        {"movie.avi", "av", 0},
        {"movie.avi", "avix", 0},
        {"a.tar.gz", "gz", 1},
        {"a.tar.gz", "tar", 0},
        {"noextension", "noextension", 0},
        {nullptr, "avi", 0},
        {"movie.avi", nullptr, 0},
        // Entries are cut to 31 characters before the comparison.
        {cut_name.c_str(), long_entry.c_str(), 1},
        {long_name.c_str(), long_entry.c_str(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(file_name_match_extension(c.name, c.list), c.expected)
            << (c.name ? c.name : "null") << " in " << (c.list ? c.list : "null");
}

TEST_F(InputOpenTest, ProbeChoosesBestScoreFirstRegisteredOnTiesAndFiltersByNoFile) {
    static Demuxer a = make_demuxer("a", scripted_probe<0>);
    static Demuxer b = make_demuxer("b", scripted_probe<1>);
    static Demuxer c = make_demuxer("c", scripted_probe<2>);
    static Demuxer n = make_demuxer("n", scripted_probe<3>, FormatFlag::NoFile);
    static Demuxer by_extension = make_demuxer("e", nullptr, 0, "xyz,abc");
    // The order of this loop is the registration order on which the ties below depend.
    for (Demuxer *d : {&a, &b, &c, &n, &by_extension}) demuxer_list_append(d);

    struct Case {
        std::vector<int> scores;  // of a, b, c, n
        const char *file_name;
        // With 1 the NoFile demuxer is left out, so its score of 100 does not count; with 0 it is
        // the sole candidate, even at 30 against 100.
        int opened;
        const Demuxer *expected;
    };
    // A matching extension counts as a score of 50 for a demuxer without a probe routine: "f.abc"
    // loses to c at 51, and a at 50 keeps its place by being earlier. A score of 0 selects
    // nothing, so the result can be null.
    const Case cases[] = {
        {{10, 40, 40, 100}, "f.bin", 1, &b},  // tie of b and c: b was registered first
        {{60, 40, 40, 100}, "f.bin", 1, &a},
        {{0, 0, 0, 100}, "f.bin", 1, nullptr},
        {{0, 0, 0, 100}, "f.abc", 1, &by_extension},
        {{50, 0, 0, 0}, "f.abc", 1, &a},  // tie with the extension rule: a is earlier
        {{0, 0, 51, 0}, "f.abc", 1, &c},
        {{100, 100, 100, 30}, "f.abc", 0, &n},
        {{100, 100, 100, 0}, "f.abc", 0, nullptr},
    };
    for (const Case &k : cases) {
        probe_answer = [&](int demuxer, const ProbeBuffer *) { return k.scores[demuxer]; };
        ProbeBuffer probe{k.file_name, nullptr, 0};
        EXPECT_EQ(demuxer_probe(&probe, k.opened), k.expected);
    }
}

// A demuxer scoring by probe size is chosen in the first round whose score
// passes the threshold: 25 below 1 MiB, 0 at 1 MiB.
TEST_F(InputOpenTest, ProbeSizesGrowUntilAScoreCounts) {
    static Demuxer sized = make_demuxer("sized", scripted_probe<0>);
    demuxer_list_append(&sized);
    struct Case {
        // Files of 1 << 21 bytes are twice the largest probe, so each round can be filled
        // completely.
        size_t file_size;
        std::function<int(int size)> score;
        std::vector<int> expected_sizes;
        bool chosen;
    };
    std::vector<int> all_rounds, short_rounds;
    // Doubling from 2048 to 1048576 gives ten rounds.
    for (int s = 2048; s <= 1 << 20; s <<= 1) all_rounds.push_back(s);
    // A file of 5000 bytes yields 2048, 4096 and then 5000 eight times, as a probe reports the
    // bytes it has and not the size asked for.
    for (int s = 2048; s <= 1 << 20; s <<= 1) short_rounds.push_back(s < 5000 ? s : 5000);
    // The score must be above the threshold, not equal to it: 26 wins at 2048 bytes, while 25 goes
    // through all ten rounds and wins at the last, where anything above 0 is enough. In the first
    // case 20 is too low at 2048 and 60 ends the search at 4096.
    const Case cases[] = {
        {1 << 21, [](int size) { return size >= 4096 ? 60 : 20; }, {2048, 4096}, true},
        {1 << 21, [](int) { return 26; }, {2048}, true},
        {1 << 21, [](int) { return 25; }, all_rounds, true},
        {1 << 21, [](int) { return 10; }, all_rounds, true},
        {1 << 21, [](int) { return 0; }, all_rounds, false},
        // A short file gives the same bytes every round.
        {5000, [](int) { return 1; }, short_rounds, true},
    };
    for (const Case &k : cases) {
        probe_calls.clear();
        std::string path = write_file("sized.bin", pattern_bytes(k.file_size));
        probe_answer = [&](int, const ProbeBuffer *p) { return k.score(p->size); };
        Container *c = nullptr;
        int r = container_open_input_file(&c, path.c_str(), nullptr, 0, nullptr);
        std::vector<int> sizes;
        for (const ProbeCall &call : probe_calls) {
            EXPECT_TRUE(call.has_data);
            EXPECT_EQ(call.file_name, path);
            sizes.push_back(call.size);
        }
        // Comparing the whole sequence also catches a round that is repeated, skipped or run after
        // a winner was found.
        EXPECT_EQ(sizes, k.expected_sizes);
        if (k.chosen) {
            ASSERT_EQ(r, 0);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->demuxer, &sized);
            EXPECT_STREQ(c->file_name, path.c_str());
            EXPECT_EQ(c->duration_us, TIMESTAMP_NONE);
            EXPECT_EQ(c->start_us, TIMESTAMP_NONE);
            // The header routine read nothing, so the data starts at 0.
            EXPECT_EQ(c->first_packet_position, 0);
            // Probing has read up to 1 MiB by now, yet the stream must stand at the start again
            // for the header routine.
            EXPECT_EQ(bytestream_tell(&c->byte_stream), 0);
        } else {
            EXPECT_EQ(r, ResultCode::UnknownFormat);
            EXPECT_EQ(c, nullptr);
        }
        // Also reached with a null container after a failed open, which the close accepts.
        container_close_input(c);
    }
}

// Short and empty files: every probe sees the same bytes and 32 zero bytes
// behind them, whatever the memory held before.
TEST_F(InputOpenTest, ShortFilesProbeDeterministicallyWithZeroSlack) {
    static Demuxer d = make_demuxer("slack", scripted_probe<0>);
    demuxer_list_append(&d);
    // All sizes are below the first probe of 2048 bytes, so even the first round sees the whole
    // file.
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{2047}}) {
        probe_calls.clear();
        std::vector<uint8_t> bytes = pattern_bytes(size, 3);
        std::string path = write_file("short.bin", bytes);
        int rounds_with_exact_data = 0;
        probe_answer = [&](int, const ProbeBuffer *p) {
            EXPECT_EQ(p->size, static_cast<int>(size));
            EXPECT_NE(p->data, nullptr);
            // A failed EXPECT does not stop the routine, so a null pointer has to be caught before
            // the comparisons read through it.
            if (!p->data) return 0;
            // An empty vector may return a null data pointer, which memcmp must not be given even
            // for zero bytes.
            if (size > 0) {
                EXPECT_EQ(memcmp(p->data, bytes.data(), size), 0);
            }
            for (int i = 0; i < PROBE_PADDING_SIZE; i++) EXPECT_EQ(p->data[size + i], 0) << i;
            rounds_with_exact_data++;
            return 1;  // counts only in the last round
        };
        Container *c = nullptr;
        ASSERT_EQ(container_open_input_file(&c, path.c_str(), nullptr, 0, nullptr), 0);
        // A score of 1 is too low in the nine rounds below 1 MiB, so the tenth decides.
        EXPECT_EQ(rounds_with_exact_data, 10);
        container_close_input(c);
    }
}

TEST_F(InputOpenTest, NoFileFormatsAreProbedWithoutDataFirstAndOpenNoFile) {
    static Demuxer plain = make_demuxer("plain", scripted_probe<0>);
    static Demuxer nofile = make_demuxer("nofile", scripted_probe<1>, FormatFlag::NoFile);
    demuxer_list_append(&plain);
    demuxer_list_append(&nofile);
    probe_answer = [](int demuxer, const ProbeBuffer *p) {
        return demuxer == 1 && std::string(p->file_name) == "device:0" ? 100 : 0;
    };
    Container *c = nullptr;
    // No file of that name exists: a winner without data opens none.
    ASSERT_EQ(container_open_input_file(&c, "device:0", nullptr, 0, nullptr), 0);
    // The plain demuxer was registered first but is not asked: this round is for NoFile formats,
    // and its winner ends the search.
    ASSERT_EQ(probe_calls.size(), 1u);
    EXPECT_EQ(probe_calls[0].demuxer, 1);
    EXPECT_FALSE(probe_calls[0].has_data);
    EXPECT_EQ(probe_calls[0].size, 0);
    EXPECT_EQ(c->demuxer, &nofile);
    EXPECT_EQ(c->byte_stream.backend, nullptr);
    container_close_input(c);

    // When it does not win, the file is opened, and a missing one is an error.
    probe_calls.clear();
    std::string missing = dir_ + "/missing.bin";
    EXPECT_EQ(container_open_input_file(&c, missing.c_str(), nullptr, 0, nullptr), ResultCode::NotFound);
    // The variable still held the address of the container closed above, so the failed open itself
    // must have set it to null.
    EXPECT_EQ(c, nullptr);
    // The single call is the round without data. The open of the file failed before any data round
    // could ask the plain demuxer.
    ASSERT_EQ(probe_calls.size(), 1u);
    EXPECT_EQ(probe_calls[0].demuxer, 1);

    // A null name probes as an empty text.
    probe_calls.clear();
    // The name matches no device, so the open goes on and fails; the exact error is left open.
    EXPECT_LT(container_open_input_file(&c, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_FALSE(probe_calls.empty());
    EXPECT_EQ(probe_calls[0].file_name, "");
}

TEST_F(InputOpenTest, ForcedDemuxerSkipsProbingButOpensTheFile) {
    static Demuxer other = make_demuxer("other", scripted_probe<0>);
    static Demuxer forced = make_demuxer("forced", scripted_probe<1>);
    // The forced demuxer is not on the list, and need not be, as it is passed in directly. The
    // listed one would show up in probe_calls if probing took place.
    demuxer_list_append(&other);
    std::string path = write_file("forced.bin", pattern_bytes(100));
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), &forced, 4096, nullptr), 0);
    EXPECT_TRUE(probe_calls.empty());
    EXPECT_EQ(c->demuxer, &forced);
    EXPECT_NE(c->byte_stream.backend, nullptr);
    // The buffer size passed to the open reaches the byte stream unchanged.
    EXPECT_EQ(c->byte_stream.buffer_size, 4096);
    EXPECT_EQ(header_calls, 1);
    container_close_input(c);
    EXPECT_EQ(close_calls, 1);

    // Forced formats that read no file open none.
    static Demuxer forced_nofile = make_demuxer("forced_nofile", scripted_probe<2>, FormatFlag::NoFile);
    // The file does not exist, so success shows that no attempt was made to open it.
    ASSERT_EQ(container_open_input_file(&c, "no-such-file", &forced_nofile, 0, nullptr), 0);
    EXPECT_EQ(c->byte_stream.backend, nullptr);
    EXPECT_TRUE(probe_calls.empty());
    container_close_input(c);
}

TEST_F(InputOpenTest, FrameNumberPatternIsRequiredBeforeTheHeaderRuns) {
    static Demuxer numbered = make_demuxer("numbered", scripted_probe<0>, FormatFlag::NoFile | FormatFlag::NeedsNumber);
    static Demuxer numbered_file = make_demuxer("numbered_file", scripted_probe<1>, FormatFlag::NeedsNumber);
    std::string plain = write_file("plain.img", pattern_bytes(10));
    // The file on disk really has "%03d" in its name. The file protocol is given the pattern as it
    // stands, without a number filled in.
    std::string numbered_name = write_file("img%03d.img", pattern_bytes(10));
    struct Case {
        const Demuxer *demuxer;
        const char *name;
        int expected;
    };
    // The first three cases open no file, so the pattern check alone decides them. In the fourth
    // the file exists and can be opened, and the missing directive still stops it before the
    // header routine.
    const Case cases[] = {
        {&numbered, "img.png", ResultCode::NoFramePattern},
        {&numbered, nullptr, ResultCode::NoFramePattern},
        {&numbered, "img%03d.png", 0},
        {&numbered_file, plain.c_str(), ResultCode::NoFramePattern},
        {&numbered_file, numbered_name.c_str(), 0},
    };
    for (const Case &k : cases) {
        header_calls = 0;
        Container *c = nullptr;
        EXPECT_EQ(container_open_input_file(&c, k.name, k.demuxer, 0, nullptr), k.expected)
            << (k.name ? k.name : "null");
        EXPECT_EQ(header_calls, k.expected == 0 ? 1 : 0);
        EXPECT_EQ(c != nullptr, k.expected == 0);
        container_close_input(c);
    }
}

// Header routines that fail after making streams: everything they made is
// released (the sanitizer build checks for leaks), also a container the caller
// supplied, and the file is closed.
int header_fails_after_streams(Container *c, const ContainerParameters *) {
    // Leaves three streams with separately allocated extra data behind. All of it hangs off the
    // container, which is how the failing open can find it.
    for (int i = 0; i < 3; i++) {
        ContainerStream *s = container_add_stream(c, i);
        if (!s) return ResultCode::NoMemory;
        s->codec_session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(64));
        s->codec_session->extra_data_size = 56;
    }
    uint8_t byte[16];
    // Makes the stream fill its buffer, so that the failure happens with data already read.
    bytestream_read_bytes(&c->byte_stream, byte, sizeof byte);
    // This value must reach the caller of the open unchanged.
    return -1;
}

TEST_F(InputOpenTest, HeaderFailureReleasesStreamsStateAndContainer) {
    static Demuxer failing = make_demuxer("failing", scripted_probe<0>);
    failing.read_header = header_fails_after_streams;
    // Makes the open allocate format state as well, one more block to release on failure.
    failing.state_size = 100;
    std::string path = write_file("fail.bin", pattern_bytes(5000));
    // The container is made by the open in the first pass and by the caller in the second. Both
    // must end the same way, with the pointer set to null.
    for (bool supplied : {false, true}) {
        ContainerParameters parameters{};
        Container *c = nullptr;
        if (supplied) {
            parameters.flags = ContainerParameterFlag::ContainerSupplied;
            c = container_alloc();
            ASSERT_NE(c, nullptr);
        }
        EXPECT_EQ(container_open_input_file(&c, path.c_str(), &failing, 0, &parameters), -1);
        EXPECT_EQ(c, nullptr);
        // The close routine belongs to a header that succeeded. A header routine that fails cannot
        // count on it for cleaning up.
        EXPECT_EQ(close_calls, 0);
    }
}

TEST_F(InputOpenTest, SuppliedContainerIsUsedAndFreedOnEveryFailure) {
    static Demuxer d = make_demuxer("d", scripted_probe<0>);
    demuxer_list_append(&d);
    std::string path = write_file("any.bin", pattern_bytes(100));
    ContainerParameters parameters{};
    parameters.flags = ContainerParameterFlag::ContainerSupplied;

    Container *mine = container_alloc();
    // The value must survive the open, which shows that a supplied container is used as it is and
    // not reset.
    mine->probe_bytes = 1234;  // an option the caller set
    Container *c = mine;
    probe_answer = [](int, const ProbeBuffer *) { return 100; };
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), nullptr, 0, &parameters), 0);
    EXPECT_EQ(c, mine);
    EXPECT_EQ(c->probe_bytes, 1234u);
    container_close_input(c);

    // Unknown format, missing file: the caller's container is gone as well.
    probe_answer = nullptr;
    // The container from the successful open is closed, so each failing open needs a fresh one.
    // The open takes it over, and the test must not free it afterwards.
    c = container_alloc();
    EXPECT_EQ(container_open_input_file(&c, path.c_str(), nullptr, 0, &parameters), ResultCode::UnknownFormat);
    EXPECT_EQ(c, nullptr);
    c = container_alloc();
    std::string missing = dir_ + "/missing";
    EXPECT_EQ(container_open_input_file(&c, missing.c_str(), nullptr, 0, &parameters), ResultCode::NotFound);
    EXPECT_EQ(c, nullptr);
}

int header_reads_ten(Container *c, const ContainerParameters *) {
    uint8_t bytes[10];
    return bytestream_read_bytes(&c->byte_stream, bytes, 10) == 10 ? 0 : -1;
}
int header_sets_position(Container *c, const ContainerParameters *) {
    // Moves the stream to 10 and then records 3, so that the two possible sources of the position
    // differ.
    bytestream_skip(&c->byte_stream, 10);
    c->first_packet_position = 3;
    return 0;
}

TEST_F(InputOpenTest, FirstPacketPositionDefaultsToThePositionAfterTheHeader) {
    std::string path = write_file("hdr.bin", pattern_bytes(100));
    // No probe routine is needed, as both demuxers are passed in directly and not chosen by score.
    static Demuxer reads = make_demuxer("reads", nullptr);
    reads.read_header = header_reads_ten;
    static Demuxer sets = make_demuxer("sets", nullptr);
    sets.read_header = header_sets_position;
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), &reads, 0, nullptr), 0);
    // The header read ten bytes and left the field alone, so the stream position was taken. The
    // second open keeps the 3 that its header set, although the stream stands at 10.
    EXPECT_EQ(c->first_packet_position, 10);
    container_close_input(c);
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), &sets, 0, nullptr), 0);
    EXPECT_EQ(c->first_packet_position, 3);
    container_close_input(c);
}

TEST_F(InputOpenTest, CloseReleasesQueueStreamsAndCallsTheDemuxerOnce) {
    static Demuxer d = make_demuxer("d", nullptr);
    d.read_header = [](Container *c, const ContainerParameters *) {
        for (int i = 0; i < 2; i++) {
            ContainerStream *s = container_add_stream(c, i);
            // The return type is deduced, which requires the same type from both returns; hence
            // the explicit int.
            if (!s) return int{ResultCode::NoMemory};
            s->codec_session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(16));
            s->codec_session->extra_data_size = 8;
        }
        return 0;
    };
    d.state_size = 32;
    std::string path = write_file("close.bin", pattern_bytes(100));
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), &d, 0, nullptr), 0);
    ASSERT_EQ(c->stream_count, 2u);
    ASSERT_NE(c->format_state, nullptr);
    // Puts each node at the head, giving a queue of three packets with a payload of 100 bytes
    // each. The close has to release both the payloads and the nodes.
    for (int i = 0; i < 3; i++) {
        auto *node = static_cast<PacketListNode *>(memory_alloc_zeroed(sizeof(PacketListNode)));
        ASSERT_EQ(packet_alloc_payload(&node->packet, 100), 0);
        node->next = c->packet_queue;
        c->packet_queue = node;
    }
    container_close_input(c);
    EXPECT_EQ(close_calls, 1);
    container_close_input(nullptr);
}

// ---------------------------------------------------------------- pipes

// Scores only when it sees a signature far behind the start, so that the
// probe must look past the byte stream's first buffer.
constexpr size_t SIGNATURE_OFFSET = 100000;
int far_signature_probe(const ProbeBuffer *p) {
    // The signature ends at byte 100004, so the round of 65536 bytes is too small and the one of
    // 131072 is the first that can score. The check also keeps memcmp inside the probe data.
    if (p->size < static_cast<int>(SIGNATURE_OFFSET + 4)) return 0;
    return memcmp(p->data + SIGNATURE_OFFSET, "SIGN", 4) == 0 ? 100 : 0;
}

std::vector<uint8_t> signed_input() {
    // The input is longer than the 131072 bytes probed, so a full read has to join the probed
    // bytes to those still waiting in the source.
    std::vector<uint8_t> bytes = pattern_bytes(300000, 7);
    memcpy(bytes.data() + SIGNATURE_OFFSET, "SIGN", 4);
    return bytes;
}

// Reads the whole input through the opened container.
std::vector<uint8_t> read_all(Container *c) {
    std::vector<uint8_t> out;
    uint8_t block[7000];
    for (;;) {
        int n = bytestream_read_bytes(&c->byte_stream, block, sizeof block);
        // End of input and a read error both end the loop. Callers notice lost data by comparing
        // the result with what was written.
        if (n <= 0) break;
        out.insert(out.end(), block, block + n);
    }
    return out;
}

// Writes the bytes in small pieces with pauses, so that reads come back short.
pid_t spawn_writer(int fd, const std::vector<uint8_t> &bytes, int write_fd_to_close = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        // Callers pass the read end of the pipe here. If the child kept it open, a write after the
        // reader had gone would block on a full pipe instead of failing.
        if (write_fd_to_close >= 0) close(write_fd_to_close);
        size_t done = 0, piece = 777;
        while (done < bytes.size()) {
            size_t n = std::min(piece, bytes.size() - done);
            ssize_t w = write(fd, bytes.data() + done, n);
            // The child leaves with _exit so that it does not run the exit handlers or flush the
            // output buffers it inherited from the test process.
            if (w <= 0) _exit(1);
            done += static_cast<size_t>(w);
            // With full writes this pauses after every 16 pieces, that is every 12432 bytes.
            if ((done / piece) % 16 == 0) usleep(200);
        }
        close(fd);
        _exit(0);
    }
    // The parent has to close its own copy of the descriptor and wait for this process.
    return pid;
}

struct OpenedInput {
    int result;
    const Demuxer *demuxer;
    // A copy, so the container can be closed before the caller compares anything.
    std::vector<uint8_t> bytes;
};

OpenedInput open_and_read(const char *name) {
    Container *c = nullptr;
    OpenedInput got{container_open_input_file(&c, name, nullptr, 0, nullptr), nullptr, {}};
    if (got.result == 0) {
        got.demuxer = c->demuxer;
        got.bytes = read_all(c);
    }
    // Runs for both outcomes, as the container is null after a failed open.
    container_close_input(c);
    return got;
}

TEST_F(InputOpenTest, PipeFifoAndFileProbeTheSameAndLoseNoByte) {
    static Demuxer far = make_demuxer("far", far_signature_probe);
    static Demuxer fallback = make_demuxer("fallback", scripted_probe<0>);
    // The fallback comes first in the list but scores 5, below the threshold, so the far demuxer
    // wins with 100 in the round of 131072 bytes.
    demuxer_list_append(&fallback);
    demuxer_list_append(&far);
    probe_answer = [](int, const ProbeBuffer *) { return 5; };  // wins only at 1 MiB
    const std::vector<uint8_t> input = signed_input();

    std::string path = write_file("signed.bin", input);
    // The plain file can seek and gives the reference result for the two sources that cannot.
    OpenedInput from_file = open_and_read(path.c_str());
    ASSERT_EQ(from_file.result, 0);
    EXPECT_EQ(from_file.demuxer, &far);
    EXPECT_EQ(from_file.bytes, input);

    // Standard input over the pipe protocol, fed by a writer process.
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The input is larger than a pipe usually holds, so one process could not write it all
        // before starting to read.
        pid_t writer = spawn_writer(fds[1], input, fds[0]);
        // End of input arrives once every copy of the write end is closed. With this one left
        // open, reading the pipe would hang.
        close(fds[1]);
        int saved_stdin = dup(STDIN_FILENO);
        ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
        close(fds[0]);
        OpenedInput from_pipe = open_and_read("pipe:");
        // Standard input is restored before the assertions that may leave the test early, so later
        // tests and the descriptor count are not affected.
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        int status = 0;
        waitpid(writer, &status, 0);
        // A writer cut off by a reader that closed too early would end by a signal or with code 1,
        // so 0 shows that all bytes were taken.
        EXPECT_EQ(status, 0);
        ASSERT_EQ(from_pipe.result, 0);
        EXPECT_EQ(from_pipe.demuxer, &far);
        EXPECT_EQ(from_pipe.bytes.size(), input.size());
        EXPECT_EQ(from_pipe.bytes, input);
    }

    // A FIFO opened by name through the file protocol cannot seek either.
    {
        std::string fifo = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until someone opens it for reading, and the reverse,
        // so the two sides must be separate processes.
        pid_t writer = fork();
        if (writer == 0) {
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0) _exit(2);
            size_t done = 0;
            while (done < input.size()) {
                ssize_t w = write(fd, input.data() + done, std::min<size_t>(1000, input.size() - done));
                if (w <= 0) _exit(1);
                done += static_cast<size_t>(w);
            }
            // Ending the process closes its descriptor, which gives the reader its end of input.
            _exit(0);
        }
        OpenedInput from_fifo = open_and_read(fifo.c_str());
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(from_fifo.result, 0);
        EXPECT_EQ(from_fifo.demuxer, &far);
        EXPECT_EQ(from_fifo.bytes, input);
    }

    // Without the signature the fallback wins at the last round, over the
    // pipe as over the file, and still every byte arrives.
    std::vector<uint8_t> unsigned_input = pattern_bytes(5000, 9);
    std::string plain = write_file("plain.bin", unsigned_input);
    OpenedInput plain_file = open_and_read(plain.c_str());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = spawn_writer(fds[1], unsigned_input, fds[0]);
    close(fds[1]);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    OpenedInput plain_pipe = open_and_read("pipe:");
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(plain_file.demuxer, &fallback);
    EXPECT_EQ(plain_pipe.demuxer, &fallback);
    EXPECT_EQ(plain_pipe.bytes, unsigned_input);
    EXPECT_EQ(plain_file.bytes, unsigned_input);
}

}  // namespace
