// Protocol selection, handles, and byte streams over real files and pipes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "container/bytestream.h"
#include "container/protocol.h"
#include "support/test_files.h"

namespace {

// Repeatable bytes from a linear congruential generator: the same seed gives the same sequence,
// and a shorter result is a prefix of a longer one, so tests can call it again for the expected
// data. The top byte is used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// The count includes the descriptor opendir itself holds. That adds one to each call, so only the
// comparison of two counts means anything. Returns -1 where /proc cannot be read.
int open_descriptor_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// End of input on a pipe arrives only once every write end is closed, so callers close their own
// copy first. An interrupted read is retried; another error ends the loop with what was gathered
// so far.
std::vector<uint8_t> read_whole_fd(int fd) {
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

using test_support::read_file;
using test_support::write_file;

// Chunk sizes that straddle every buffer size used below.
const int kChunks[] = {1, 3, 1000, 4096, 70000, 7};
// Size 1 fills up on every byte, and even the largest size is smaller than the 70000-byte chunk,
// so each size meets a transfer bigger than the buffer.
const int kBufferSizes[] = {1, 2, 7, 4096, 32768, 65537};

// Gives each test a new temporary directory and makes sure both protocols are registered. The
// protocol list outlives a test, so SetUp depends on repeated appends being ignored.
class ProtocolTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // The file protocol goes first; the registry test expects it at the head of the list.
        protocol_list_append(&file_protocol);
        protocol_list_append(&pipe_protocol);
        dir = test_support::make_temp_dir("bytestream_test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { ASSERT_TRUE(test_support::remove_tree(dir)); }
    std::string path(const char *name) const { return dir + "/" + name; }
};

// Runs body in a child whose standard output is the write end of a pipe and
// returns everything the child wrote.
template <typename Body>
std::vector<uint8_t> capture_child_stdout(Body body, int *status) {
    // If no pipe can be made, status is left alone. Callers start it at -1, which WIFEXITED does
    // not take for a normal exit, so their check fails.
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        // _exit skips the exit handlers and the stdio buffers inherited from the parent; flushing
        // those would add stray bytes to the captured output.
        _exit(body());
    }
    // While the parent holds a write end, the read below would not see end of input.
    close(fds[1]);
    // Drain before waiting: a child that writes more than the pipe holds blocks until someone
    // reads, and waitpid would then not return.
    auto out = read_whole_fd(fds[0]);
    close(fds[0]);
    waitpid(pid, status, 0);
    return out;
}

// Makes the read end of a pipe fed by a child our standard input for the
// lifetime of the object.
struct StdinFromChild {
    int saved = -1;
    pid_t pid = -1;
    explicit StdinFromChild(const std::vector<uint8_t> &data) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The child only writes. Closing its read end leaves the parent as the sole reader.
            close(fds[0]);
            size_t done = 0;
            while (done < data.size()) {
                // A pipe write may take only part of the data, so the loop goes on from the byte
                // after the last one accepted.
                ssize_t n = write(fds[1], data.data() + done, data.size() - done);
                if (n <= 0) _exit(1);
                done += static_cast<size_t>(n);
            }
            _exit(0);
        }
        // Leaves the child as the only writer, so its exit is what the reader sees as end of
        // input.
        close(fds[1]);
        // The original standard input has to be duplicated before dup2 replaces it; the destructor
        // puts it back from here.
        saved = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~StdinFromChild() {
        dup2(saved, STDIN_FILENO);
        close(saved);
        int status;
        // A test may stop reading early, so the wait must not depend on the child having written
        // all its data. A child that has already exited keeps its pid until waitpid collects it.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
};

}  // namespace

// SetUp has already appended both protocols, so the two calls here are repeats. The count of 2
// relies on definition order: the later size test adds a third entry that stays in the list.
TEST_F(ProtocolTest, RegistryKeepsOrderAndIgnoresRepeats) {
    protocol_list_append(&file_protocol);
    protocol_list_append(&pipe_protocol);
    int count = 0;
    for (Protocol *p = protocol_list_head(); p; p = p->next) count++;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(protocol_list_head(), &file_protocol);
    EXPECT_EQ(protocol_find_by_name("file"), &file_protocol);
    EXPECT_EQ(protocol_find_by_name("pipe"), &pipe_protocol);
    // Lookup by name is case-sensitive.
    EXPECT_EQ(protocol_find_by_name("File"), nullptr);
}

TEST_F(ProtocolTest, UrlSelectsProtocolByItsLetterPrefix) {
    // The URLs below are bare names, so the files they create must land in the temporary
    // directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Text before a colon counts as a protocol name only if it is two or more letters and nothing
    // else. One letter, no letter or a digit among them makes the whole text a file path, while
    // "zz:" is a name that has to be registered.
    struct Case {
        const char *url;
        const char *file_made;  // the file the text names, or null when nothing opens
        int result;
    } cases[] = {
        {"C:\\path\\clip.avi", "C:\\path\\clip.avi", 0},  // drive letter: the whole text is the path
        {"x:one", "x:one", 0},
        {":colon", ":colon", 0},
        {"a1:b", "a1:b", 0},  // a non-letter before the colon
        {"plain", "plain", 0},
        {"zz:nothing", nullptr, ResultCode::NotFound},  // unknown protocol, no fallback
        {"unknownproto:x", nullptr, ResultCode::NotFound},
    };
    for (const Case &c : cases) {
        // Starts as a bogus non-null pointer, so the null check in the failing cases proves that
        // open itself clears the handle.
        ProtocolHandle *h = reinterpret_cast<ProtocolHandle *>(1);
        EXPECT_EQ(protocol_handle_open(&h, c.url, ProtocolOpenFlag::WriteOnly), c.result) << c.url;
        if (c.result == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->protocol, &file_protocol) << c.url;
            EXPECT_STREQ(h->url, c.url);
            EXPECT_EQ(h->flags, ProtocolOpenFlag::WriteOnly);
            EXPECT_EQ(h->streamed, 0);
            EXPECT_EQ(protocol_handle_close(h), 0);
            EXPECT_EQ(access(c.file_made, F_OK), 0) << c.url;
        } else {
            EXPECT_EQ(h, nullptr);
            // Neither the full text nor the part behind the colon may have been created as a file.
            EXPECT_NE(access(c.url, F_OK), 0) << c.url;
            EXPECT_NE(access("nothing", F_OK), 0);
        }
    }
    // More than 127 letters are read but not all kept: still an unknown name.
    std::string long_name(300, 'q');
    ProtocolHandle *h = nullptr;
    EXPECT_EQ(protocol_handle_open(&h, (long_name + ":x").c_str(), 0), ResultCode::NotFound);
    // Leaves the temporary directory again, as TearDown removes it.
    ASSERT_EQ(chdir("/"), 0);

    // The file protocol skips its own prefix.
    write_file(path("f.bin"), {1, 2, 3});
    std::string url = "file:" + path("f.bin");
    ASSERT_EQ(protocol_handle_open(&h, url.c_str(), 0), 0);
    uint8_t got[8];
    EXPECT_EQ(protocol_handle_read(h, got, 8), 3);
    // Room for seven characters and the terminator, so the copy is cut to "file:/t". That expects
    // the temporary directory's path to start with /t. The stored URL keeps its prefix even though
    // the file protocol skips it when opening.
    char copy[8];
    protocol_handle_copy_url(h, copy, sizeof copy);
    EXPECT_STREQ(copy, "file:/t");
    protocol_handle_close(h);
}

TEST_F(ProtocolTest, ModesAndLimitsOfHandles) {
    write_file(path("r.bin"), pattern(100));
    ProtocolHandle *h = nullptr;
    ASSERT_EQ(protocol_handle_open(&h, path("r.bin").c_str(), ProtocolOpenFlag::Read), 0);
    uint8_t buffer[200];
    EXPECT_EQ(protocol_handle_write(h, buffer, 1), ResultCode::Io);
    EXPECT_EQ(protocol_handle_get_size(h), 100);
    EXPECT_EQ(protocol_handle_read(h, buffer, 40), 40);
    // Whence 1 seeks relative to the current position, so offset 0 just reports it: 40 after the
    // 40 bytes read.
    EXPECT_EQ(protocol_handle_seek(h, 0, 1), 40);
    protocol_handle_close(h);

    ASSERT_EQ(protocol_handle_open(&h, path("w.bin").c_str(), ProtocolOpenFlag::WriteOnly), 0);
    EXPECT_EQ(protocol_handle_read(h, buffer, 1), ResultCode::Io);
    // A write above the limit is refused as a whole, not split: 11 bytes fail, 10 pass, and the
    // size of 10 afterwards shows that the refused call left nothing in the file.
    h->max_write_size = 10;
    EXPECT_EQ(protocol_handle_get_max_write_size(h), 10);
    EXPECT_EQ(protocol_handle_write(h, buffer, 11), ResultCode::Io);
    EXPECT_EQ(protocol_handle_write(h, buffer, 10), 10);
    EXPECT_EQ(protocol_handle_write(h, buffer, -1), ResultCode::Invalid);
    EXPECT_EQ(protocol_handle_get_size(h), 10);
    protocol_handle_close(h);

    // Read-write truncates and allows both.
    ASSERT_EQ(protocol_handle_open(&h, path("r.bin").c_str(), ProtocolOpenFlag::ReadWrite), 0);
    // The file held 100 bytes before this open.
    EXPECT_EQ(protocol_handle_get_size(h), 0);
    EXPECT_EQ(protocol_handle_write(h, buffer, 5), 5);
    EXPECT_EQ(protocol_handle_seek(h, 0, 0), 0);
    EXPECT_EQ(protocol_handle_read(h, buffer + 100, 10), 5);
    // 7 is not a known whence value.
    EXPECT_EQ(protocol_handle_seek(h, 0, 7), ResultCode::Invalid);
    protocol_handle_close(h);

    // A platform failure comes back as a negated error number, not as -1. A
    // directory is refused at once: it would read as an empty file of no format.
    EXPECT_EQ(protocol_handle_open(&h, dir.c_str(), ProtocolOpenFlag::Read), -EISDIR);
    // Goes around protocol_handle_read, which turns down a read on a write-only handle with Io by
    // itself. Calling the file routine directly lets the system's own error through, here EBADF.
    ProtocolHandle raw{};
    ASSERT_EQ(file_protocol_open(&raw, path("w.bin").c_str(), ProtocolOpenFlag::WriteOnly), 0);
    EXPECT_EQ(file_protocol_read(&raw, buffer, 10), -EBADF);
    file_protocol_close(&raw);
    ASSERT_EQ(protocol_handle_open(&h, "/dev/null", ProtocolOpenFlag::Read), 0);
    EXPECT_EQ(file_protocol_seek(h, 0, PROTOCOL_SEEK_SIZE), ResultCode::Invalid);  // not a regular file
    protocol_handle_close(h);
}

TEST_F(ProtocolTest, SizeFallsBackToSeekingTheEnd) {
    // A protocol that refuses the size query, over a real file.
    static Protocol refusing = file_protocol;
    // The list links the protocol object itself through its next field, so the object has to
    // outlive this test; hence it is static.
    refusing.name = "nosize";
    refusing.seek = [](ProtocolHandle *h, int64_t offset, int whence) -> int64_t {
        // Only the size query is refused. Ordinary seeks still work, and they are what the
        // fallback uses to find the end.
        if (whence == PROTOCOL_SEEK_SIZE) return ResultCode::Invalid;
        return file_protocol_seek(h, offset, whence);
    };
    // The file protocol strips only its own "file:" prefix, so this one has to be taken off before
    // the path is passed on.
    refusing.open = [](ProtocolHandle *h, const char *url, int flags) {
        return file_protocol_open(h, url + strlen("nosize:"), flags);
    };
    protocol_list_append(&refusing);
    write_file(path("s.bin"), pattern(1234));
    ProtocolHandle *h = nullptr;
    ASSERT_EQ(protocol_handle_open(&h, ("nosize:" + path("s.bin")).c_str(), 0), 0);
    uint8_t buffer[100];
    // Moves off position 0, so that a fallback which failed to return from the end would be
    // noticed.
    protocol_handle_read(h, buffer, 100);
    EXPECT_EQ(protocol_handle_get_size(h), 1234);
    EXPECT_EQ(protocol_handle_seek(h, 0, 1), 100);  // the position is restored
    protocol_handle_close(h);

    ByteStream s;
    ASSERT_EQ(bytestream_open_url(&s, ("nosize:" + path("s.bin")).c_str(), 0), 0);
    // One byte is read first so that the size query comes in the middle of reading. The 1233 bytes
    // after it must continue at byte 1, whatever seeking the query did underneath.
    EXPECT_EQ(bytestream_read_u8(&s), pattern(1234)[0]);
    EXPECT_EQ(bytestream_get_size(&s), 1234);
    uint8_t rest[1233];
    EXPECT_EQ(bytestream_read_bytes(&s, rest, 1233), 1233);
    EXPECT_EQ(0, memcmp(rest, pattern(1234).data() + 1, 1233));
    EXPECT_EQ(bytestream_close(&s), 0);
}

TEST_F(ProtocolTest, CheckUrlExistsLeavesNothingOpen) {
    // The count is compared after a failed and after a successful check, since both paths could
    // leave a descriptor behind.
    int before = open_descriptor_count();
    EXPECT_EQ(protocol_check_url_exists(path("missing").c_str()), 0);
    EXPECT_EQ(open_descriptor_count(), before);
    write_file(path("there"), {1});
    EXPECT_EQ(protocol_check_url_exists(path("there").c_str()), 1);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(protocol_check_url_exists("zz:x"), 0);
    EXPECT_EQ(access(path("missing").c_str(), F_OK), -1);  // checking created nothing
}

TEST_F(ProtocolTest, InterruptCallback) {
    // The routine in place by default answers 0, meaning carry on. The setting is process-wide, so
    // a test that changes it has to reset it; passing null does that.
    EXPECT_EQ(protocol_get_interrupt_callback()(), 0);
    protocol_set_interrupt_callback([] { return 1; });
    EXPECT_EQ(protocol_get_interrupt_callback()(), 1);
    protocol_set_interrupt_callback(nullptr);
    EXPECT_EQ(protocol_get_interrupt_callback(), protocol_never_interrupt);
}

// The open flags pick the descriptor: plain reading takes standard input, and both writing modes,
// read-write included, take standard output. A pipe handle is marked as streamed, and seeks and
// size queries return NotSeekable.
TEST_F(ProtocolTest, PipeModes) {
    struct Case {
        int flags;
        intptr_t descriptor;
    } cases[] = {{0, 0}, {ProtocolOpenFlag::WriteOnly, 1}, {ProtocolOpenFlag::ReadWrite, 1}};
    for (const Case &c : cases) {
        ProtocolHandle *h = nullptr;
        ASSERT_EQ(protocol_handle_open(&h, "pipe:", c.flags), 0);
        EXPECT_EQ(h->protocol, &pipe_protocol);
        EXPECT_EQ(h->private_state, c.descriptor) << c.flags;
        EXPECT_EQ(h->streamed, 1);
        EXPECT_EQ(protocol_handle_seek(h, 0, 0), ResultCode::NotSeekable);
        EXPECT_EQ(protocol_handle_get_size(h), ResultCode::NotSeekable);
        // Closing the handle must leave the process's own descriptor open; later cases and the
        // test output still need it.
        EXPECT_EQ(protocol_handle_close(h), 0);
    }
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);  // still open
}

TEST_F(ProtocolTest, FilesCopyByteExactlyAcrossBufferSizes) {
    auto data = pattern(300000);
    for (int buffer_size : kBufferSizes) {
        std::string name = path("copy.bin");
        ByteStream w;
        ASSERT_EQ(bytestream_open_url(&w, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
        // Set before the first transfer, so that all the data passes through a buffer of this
        // size.
        ASSERT_EQ(bytestream_set_buffer_size(&w, buffer_size), 0);
        size_t done = 0;
        for (int i = 0; done < data.size(); i++) {
            // One round of the six chunks moves 75107 bytes. Three rounds make 225321, and in the
            // fourth the 70000-byte chunk is cut to the 69579 bytes still left. The 6 must match
            // the number of entries in kChunks.
            size_t n = std::min<size_t>(kChunks[i % 6], data.size() - done);
            if (n == 1)
                bytestream_write_u8(&w, data[done]);
            else
                bytestream_write_bytes(&w, data.data() + done, static_cast<int>(n));
            done += n;
        }
        EXPECT_EQ(bytestream_tell(&w), static_cast<int64_t>(data.size()));
        EXPECT_EQ(bytestream_close(&w), 0);
        // Compared only after close, which writes out what the buffer still holds.
        ASSERT_EQ(read_file(name), data) << "write, buffer " << buffer_size;

        ByteStream r;
        ASSERT_EQ(bytestream_open_url(&r, name.c_str(), ProtocolOpenFlag::Read), 0);
        ASSERT_EQ(bytestream_set_buffer_size(&r, buffer_size), 0);
        EXPECT_EQ(bytestream_get_size(&r), static_cast<int64_t>(data.size()));
        std::vector<uint8_t> got(data.size() + 10);
        done = 0;
        for (int i = 0; done < data.size(); i++) {
            int n = kChunks[i % 6];
            if (n == 1) {
                got[done++] = static_cast<uint8_t>(bytestream_read_u8(&r));
            } else {
                // The request is not cut to what is left, so a read near the end returns fewer
                // bytes than asked. The position therefore advances by the returned count.
                int r_n = bytestream_read_bytes(&r, got.data() + done, n);
                ASSERT_GT(r_n, 0);
                done += static_cast<size_t>(r_n);
            }
        }
        EXPECT_EQ(done, data.size());
        // This variant returns -1 at the end, a value no byte can have.
        EXPECT_EQ(bytestream_read_u8_or_eof(&r), -1);
        EXPECT_TRUE(bytestream_is_at_end(&r));
        got.resize(done);
        EXPECT_EQ(got, data) << "read, buffer " << buffer_size;
        EXPECT_EQ(bytestream_close(&r), 0);
    }
}

TEST_F(ProtocolTest, FileWriterPatchesBackAndForth) {
    std::string name = path("patch.bin");
    auto data = pattern(100000);
    ByteStream w;
    ASSERT_EQ(bytestream_open_url(&w, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    bytestream_write_u32be(&w, 0);  // size placeholder
    bytestream_write_bytes(&w, data.data(), 100000);
    // Goes back over data already written to fill in the size field, the usual way to complete a
    // header whose value is known only afterwards.
    EXPECT_EQ(bytestream_seek(&w, 0, 0), 0);
    bytestream_write_u32be(&w, 100000);
    // 4 bytes of size plus 100000 of data. Without this seek the following bytes would overwrite
    // the data behind the size field.
    EXPECT_EQ(bytestream_seek(&w, 100004, 0), 100004);
    // Empties the buffer, so the five tail bytes start a new one at file position 100004.
    bytestream_flush(&w);
    const uint8_t tail[5] = {0xAB, 0x01, 0x02, 0x03, 0x04};
    bytestream_write_bytes(&w, tail, 5);
    // Inside the buffer: patch and flush, then continue after the patch.
    EXPECT_EQ(bytestream_seek(&w, 100005, 0), 100005);
    bytestream_write_u8(&w, 0xCD);
    // The flush writes all five buffered bytes although the cursor stands after the second. The
    // cursor then stays at 100006, so the next byte replaces the third tail byte instead of being
    // appended.
    EXPECT_EQ(bytestream_flush(&w), 5);
    EXPECT_EQ(bytestream_tell(&w), 100006);
    bytestream_write_u8(&w, 0xEF);
    EXPECT_EQ(bytestream_close(&w), 0);
    // 100000 in big-endian form is 00 01 86 A0.
    auto expected = std::vector<uint8_t>{0x00, 0x01, 0x86, 0xA0};
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), tail, tail + 5);
    expected[100005] = 0xCD;
    expected[100006] = 0xEF;
    EXPECT_EQ(read_file(name), expected);
}

// Rows written from a picture's planes give the bytes of writing each row in
// turn, gathered straight to the file or not (small amounts, a cursor moved
// back by a seek, every buffer size), with more rows than one gathered write
// takes and pitches up and down the memory.
TEST_F(ProtocolTest, RowsGoOutAsTheRowsOneByOne) {
    // 37 * 2100 is 77700 bytes, more than the largest buffer in kBufferSizes.
    const int width = 37, rows = 2100;
    auto picture = pattern(size_t(width + 11) * rows);
    for (int buffer_size : kBufferSizes) {
        // The pitch is the distance in bytes from one row to the next: 48 leaves 11 unused bytes
        // between rows, -48 walks the picture from the bottom up, and 37 has the rows touching.
        for (ptrdiff_t pitch : {ptrdiff_t{width + 11}, -ptrdiff_t{width + 11}, ptrdiff_t{width}}) {
            // With a negative pitch the first row is the one highest in memory, so adding r *
            // pitch stays inside the picture for every r.
            const uint8_t *first = pitch < 0 ? picture.data() + (rows - 1) * size_t(width + 11) : picture.data();
            std::vector<uint8_t> expected = {1, 2, 3};
            for (int r = 0; r < rows; r++) expected.insert(expected.end(), first + r * pitch, first + r * pitch + width);
            // The second call below repeats the first three rows after the full picture.
            for (int r = 0; r < 3; r++) expected.insert(expected.end(), first + r * pitch, first + r * pitch + width);
            std::string name = path("rows.bin");
            ByteStream w;
            ASSERT_EQ(bytestream_open_url(&w, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
            ASSERT_EQ(bytestream_set_buffer_size(&w, buffer_size), 0);
            bytestream_write_bytes(&w, expected.data(), 3);
            bytestream_write_rows(&w, first, pitch, width, rows);
            EXPECT_EQ(bytestream_tell(&w), int64_t{3} + int64_t{width} * rows);
            // Patched back over the first rows: what follows lands there.
            const int64_t end = bytestream_tell(&w);
            // The 9 lands at position 77703, one past the rows. After the seek back, the first
            // repeated row overwrites it, so it must not turn up in the file.
            bytestream_write_u8(&w, 9);
            ASSERT_EQ(bytestream_seek(&w, end, 0), end);
            bytestream_write_rows(&w, first, pitch, width, 3);
            EXPECT_EQ(bytestream_close(&w), 0);
            EXPECT_EQ(read_file(name), expected) << "buffer " << buffer_size << " pitch " << pitch;
        }
    }
    // To a pipe, and a failing file keeps its error for close.
    int status = -1;
    // A test assertion failing in the child would not reach the parent, and its message would go
    // into the captured pipe. The body reports by exit code instead, with a different number for
    // each failing step.
    auto out = capture_child_stdout(
        [&] {
            ByteStream w;
            if (bytestream_open_url(&w, "pipe:", ProtocolOpenFlag::WriteOnly) != 0) return 2;
            bytestream_write_rows(&w, picture.data(), width + 11, width, rows);
            return bytestream_close(&w) == 0 ? 0 : 3;
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint8_t> expected;
    for (int r = 0; r < rows; r++)
        expected.insert(expected.end(), picture.data() + r * (width + 11), picture.data() + r * (width + 11) + width);
    EXPECT_EQ(out, expected);
    ByteStream full;
    // /dev/full can be opened normally but fails each write with ENOSPC.
    ASSERT_EQ(bytestream_open_url(&full, "/dev/full", ProtocolOpenFlag::WriteOnly), 0);
    bytestream_write_rows(&full, picture.data(), width + 11, width, rows);
    EXPECT_EQ(bytestream_close(&full), -ENOSPC);
}

TEST_F(ProtocolTest, CloseReportsWriteFailure) {
    ByteStream w;
    ASSERT_EQ(bytestream_open_url(&w, "/dev/full", ProtocolOpenFlag::WriteOnly), 0);
    // Nothing is reported at this point; the caller learns of the lost bytes from the result of
    // close.
    bytestream_write_u32le(&w, 1);
    EXPECT_EQ(bytestream_close(&w), -ENOSPC);
    // Opening for writing creates a file but not its missing parent directory.
    ASSERT_EQ(bytestream_open_url(&w, path("missing/x").c_str(), ProtocolOpenFlag::WriteOnly), ResultCode::NotFound);
}

TEST_F(ProtocolTest, PipeWriterGoesToStandardOutput) {
    auto data = pattern(200000);
    for (int flags : {int(ProtocolOpenFlag::WriteOnly), int(ProtocolOpenFlag::ReadWrite)}) {
        for (int buffer_size : kBufferSizes) {
            int status = -1;
            auto out = capture_child_stdout(
                [&] {
                    ByteStream w;
                    if (bytestream_open_url(&w, "pipe:", flags) != 0) return 2;
                    // Read-write on a pipe must also give a writing stream, since its handle
                    // stands on standard output.
                    if (!w.streamed || !w.writing) return 3;
                    if (bytestream_set_buffer_size(&w, buffer_size) != 0) return 4;
                    size_t done = 0;
                    for (int i = 0; done < data.size(); i++) {
                        size_t n = std::min<size_t>(kChunks[i % 6], data.size() - done);
                        bytestream_write_bytes(&w, data.data() + done, static_cast<int>(n));
                        done += n;
                    }
                    // The refused seek must not harm what was written: the parent still expects
                    // all the data, including what only close sends out.
                    if (bytestream_seek(&w, 0, 0) != ResultCode::NotSeekable) return 5;
                    return bytestream_close(&w) == 0 ? 0 : 6;
                },
                &status);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << flags << " " << buffer_size;
            EXPECT_EQ(out, data) << "flags " << flags << " buffer " << buffer_size;
        }
    }
}

TEST_F(ProtocolTest, PipeReaderFromStandardInput) {
    auto data = pattern(150000);
    for (int buffer_size : kBufferSizes) {
        // Built anew for each buffer size, as one child delivers the data once. Its destructor
        // restores standard input at the end of the pass, also when an assertion leaves the test
        // early.
        StdinFromChild feed(data);
        ByteStream r;
        ASSERT_EQ(bytestream_open_url(&r, "pipe:", ProtocolOpenFlag::Read), 0);
        ASSERT_EQ(bytestream_set_buffer_size(&r, buffer_size), 0);
        EXPECT_EQ(bytestream_get_size(&r), ResultCode::NotSeekable);
        std::vector<uint8_t> got;
        uint8_t chunk[70000];
        for (int i = 0;; i++) {
            // The loop stops on 0 or an error; the comparison below tells a full read from one
            // that ended too soon.
            int n = bytestream_read_bytes(&r, chunk, kChunks[i % 6]);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        EXPECT_EQ(got, data) << "buffer " << buffer_size;
        EXPECT_EQ(bytestream_close(&r), 0);
    }
}

TEST_F(ProtocolTest, PipeReaderSkipsForwardByReading) {
    auto data = pattern(150000);
    StdinFromChild feed(data);
    ByteStream r;
    ASSERT_EQ(bytestream_open_url(&r, "pipe:", ProtocolOpenFlag::Read), 0);
    // Skip returns the new position, not the distance: 1000 here, then 1001 after one byte, and
    // 61001 after 60000 more.
    EXPECT_EQ(bytestream_skip(&r, 1000), 1000);
    EXPECT_EQ(bytestream_read_u8(&r), data[1000]);
    EXPECT_EQ(bytestream_skip(&r, 60000), 61001);
    EXPECT_EQ(bytestream_read_u8(&r), data[61001]);
    // From 61002 this would reach 261002, beyond the 150000 bytes the child sends. Reading forward
    // cannot get there, so the result is NotSeekable.
    EXPECT_EQ(bytestream_skip(&r, 200000), ResultCode::NotSeekable);
    EXPECT_EQ(bytestream_close(&r), 0);
}

namespace {
// volatile sig_atomic_t is the type a signal handler may write while the normal flow reads it.
volatile sig_atomic_t interrupt_asked = 0;
void note_signal(int) { interrupt_asked = 1; }
int interrupt_when_signalled() { return interrupt_asked; }
}  // namespace

// A read blocked on an idle FIFO ends when a signal arrives and the interrupt
// routine asks to stop; without the request the read keeps waiting.
TEST_F(ProtocolTest, SignalEndsBlockedReadWhenInterruptAsks) {
    std::string fifo = path("idle.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Keep a writer open so the read blocks instead of seeing end of input.
    int keep = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep, 0);
    ProtocolHandle *h = nullptr;
    // Comes after the writer is open: opening a FIFO just for reading blocks until there is one.
    ASSERT_EQ(protocol_handle_open(&h, fifo.c_str(), 0), 0);

    struct sigaction action = {}, previous = {};
    // The flags stay zero, so SA_RESTART is off. The signal then makes the blocked system call
    // fail with EINTR instead of resuming it, which gives the read a chance to ask the interrupt
    // routine.
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    protocol_set_interrupt_callback(interrupt_when_signalled);
    // The flag is cleared and the routine installed before the timer starts, so a 1 seen
    // afterwards comes from this alarm.
    interrupt_asked = 0;
    itimerval timer = {};
    // 100000 microseconds is a tenth of a second. The interval stays zero, so the timer fires
    // once.
    timer.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    uint8_t byte;
    EXPECT_LT(protocol_handle_read(h, &byte, 1), 0);
    EXPECT_EQ(interrupt_asked, 1);

    // The interrupt routine and the signal handler belong to the whole process; left in place,
    // they would make later reads stop too.
    protocol_set_interrupt_callback(nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    protocol_handle_close(h);
    close(keep);
}
