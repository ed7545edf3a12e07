#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/bytestream.h"
#include "container/bytestream_peek.h"
#include "container/protocol.h"
#include "support/test_files.h"

namespace {

// Order-sensitive, so that a byte fed twice or skipped changes the result.
uint32_t rolling_checksum(uint32_t c, const uint8_t *data, unsigned size) {
    for (unsigned i = 0; i < size; i++) c = c * 31 + data[i] + 1;
    return c;
}

std::vector<uint8_t> numbered(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

void register_protocols() {
    protocol_list_append(&file_protocol);
    protocol_list_append(&pipe_protocol);
}

class PeekFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_protocols();
        path_ = test_support::temp_path("peek_test");
        data_ = numbered(100000);
        ASSERT_TRUE(test_support::write_file(path_, data_));
        ASSERT_EQ(bytestream_open_url(&s_, path_.c_str(), 0), 0);
    }
    void TearDown() override {
        bytestream_close(&s_);
        unlink(path_.c_str());
    }
    std::string path_;
    std::vector<uint8_t> data_;
    ByteStream s_{};
};

// Looking further ahead than the buffer grows it; nothing is consumed, so
// reading afterwards starts where the look-ahead did.
TEST_F(PeekFileTest, GrowsTheBufferAndConsumesNothing) {
    const uint8_t *p = nullptr;
    ASSERT_EQ(bytestream_peek(&s_, 65536, &p), 65536);
    EXPECT_EQ(memcmp(p, data_.data(), 65536), 0);
    EXPECT_EQ(bytestream_tell(&s_), 0);
    EXPECT_GE(s_.buffer_size, 65536);

    // After part of it is read, the look-ahead starts at the cursor.
    std::vector<uint8_t> got(1000);
    ASSERT_EQ(bytestream_read_bytes(&s_, got.data(), 1000), 1000);
    EXPECT_EQ(memcmp(got.data(), data_.data(), 1000), 0);
    ASSERT_EQ(bytestream_peek(&s_, 70000, &p), 70000);
    EXPECT_EQ(memcmp(p, data_.data() + 1000, 70000), 0);
    EXPECT_EQ(bytestream_tell(&s_), 1000);

    // Near the end only what is left is offered.
    ASSERT_EQ(bytestream_seek(&s_, 99000, 0), 99000);
    EXPECT_EQ(bytestream_peek(&s_, 5000, &p), 1000);
    EXPECT_EQ(memcmp(p, data_.data() + 99000, 1000), 0);

    // Everything read from the start matches the file.
    ASSERT_EQ(bytestream_seek(&s_, 0, 0), 0);
    std::vector<uint8_t> all(data_.size() + 10);
    EXPECT_EQ(bytestream_read_bytes(&s_, all.data(), static_cast<int>(all.size())), static_cast<int>(data_.size()));
    EXPECT_EQ(memcmp(all.data(), data_.data(), data_.size()), 0);
}

// A look-ahead that meets the end leaves the end unreported while bytes
// are held, as a refill does: readers that test for the end before reading
// a header must still see a file shorter than the look-ahead.
TEST_F(PeekFileTest, EndIsReportedOnceTheHeldBytesAreRead) {
    ASSERT_EQ(bytestream_seek(&s_, 99000, 0), 99000);
    const uint8_t *p = nullptr;
    ASSERT_EQ(bytestream_peek(&s_, 2048, &p), 1000);
    EXPECT_FALSE(bytestream_is_at_end(&s_));
    EXPECT_EQ(bytestream_peek(&s_, 4096, &p), 1000);
    std::vector<uint8_t> got(1000);
    ASSERT_EQ(bytestream_read_bytes(&s_, got.data(), 1000), 1000);
    EXPECT_EQ(memcmp(got.data(), data_.data() + 99000, 1000), 0);
    EXPECT_EQ(bytestream_read_u8_or_eof(&s_), -1);
    EXPECT_TRUE(bytestream_is_at_end(&s_));
    EXPECT_EQ(bytestream_peek(&s_, 10, &p), 0);
}

TEST_F(PeekFileTest, ChecksumSeesEveryByteOnceAcrossTheLookAhead) {
    bytestream_start_checksum(&s_, rolling_checksum, 5);
    std::vector<uint8_t> got(40000);
    ASSERT_EQ(bytestream_read_bytes(&s_, got.data(), 30000), 30000);
    ASSERT_EQ(bytestream_peek(&s_, 50000, nullptr), 50000);
    ASSERT_EQ(bytestream_read_bytes(&s_, got.data(), 40000), 40000);
    uint32_t expected = rolling_checksum(5, data_.data(), 70000);
    EXPECT_EQ(bytestream_end_checksum(&s_), expected);
}

TEST(PeekTest, MemoryStreamsOfferWhatTheyHold) {
    std::vector<uint8_t> data = numbered(300);
    ByteStream s{};
    ASSERT_EQ(bytestream_init_memory(&s, data.data(), 300, 0), 0);
    const uint8_t *p = nullptr;
    EXPECT_EQ(bytestream_peek(&s, 100, &p), 100);
    EXPECT_EQ(p, data.data());
    EXPECT_EQ(bytestream_peek(&s, 1000, &p), 300);
    EXPECT_EQ(bytestream_peek(&s, 0, &p), 0);
    EXPECT_EQ(bytestream_tell(&s), 0);
    EXPECT_EQ(bytestream_peek(&s, -1, &p), ResultCode::Invalid);

    uint8_t out[16];
    ByteStream w{};
    ASSERT_EQ(bytestream_init_memory(&w, out, sizeof out, 1), 0);
    EXPECT_EQ(bytestream_peek(&w, 4, &p), ResultCode::Invalid);
}

// A pipe hands out its bytes in pieces; the look-ahead gathers them all and
// the reader still gets them from the first byte on.
TEST(PeekTest, PipeLookAheadKeepsTheFirstBytes) {
    register_protocols();
    std::vector<uint8_t> data = numbered(200000);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (size_t done = 0; done < data.size();) {
            ssize_t w = write(fds[1], data.data() + done, std::min<size_t>(513, data.size() - done));
            if (w <= 0) _exit(1);
            done += static_cast<size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    ByteStream s{};
    ASSERT_EQ(bytestream_open_url(&s, "pipe:", 0), 0);
    const uint8_t *p = nullptr;
    for (int size : {2048, 4096, 131072}) {
        ASSERT_EQ(bytestream_peek(&s, size, &p), size);
        EXPECT_EQ(memcmp(p, data.data(), static_cast<size_t>(size)), 0);
    }
    std::vector<uint8_t> all(data.size());
    EXPECT_EQ(bytestream_read_bytes(&s, all.data(), static_cast<int>(all.size())), static_cast<int>(data.size()));
    EXPECT_EQ(all, data);
    bytestream_close(&s);
    dup2(saved, STDIN_FILENO);
    close(saved);
    waitpid(pid, nullptr, 0);
}

}  // namespace
