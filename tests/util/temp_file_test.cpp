/*
 * Checks that temporary files are created under TMPDIR with unique names and private permissions.
 * The fixture points TMPDIR at a fresh directory for each test and restores the old value
 * afterwards. On success the caller owns both the descriptor and the name, so tests close, unlink
 * and call memory_free.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/common.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        // Copied because the later setenv may invalidate the pointer from getenv. The separate
        // flag tells an unset variable from an empty one.
        if (old) old_tmpdir_ = old;
        dir_ = test_support::make_temp_dir("util_temp_file_test");
        ASSERT_FALSE(dir_.empty());
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // rmdir removes only an empty directory, so each test must unlink its files first.
        rmdir(dir_.c_str());
    }
    std::string dir_, old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(TempFileTest, CreatesUniquePrivateFilesInTmpdir) {
    char *first = nullptr, *second = nullptr;
    int fd1 = platform_temp_file_create("pass", &first);
    int fd2 = platform_temp_file_create("pass", &second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STRNE(first, second);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(first).rfind(dir_ + "/pass", 0), 0u) << first;

    struct stat st;
    ASSERT_EQ(lstat(first, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);

    ASSERT_EQ(write(fd1, "abc", 3), 3);
    // Without the rewind the read would start at offset 3 and return nothing.
    ASSERT_EQ(lseek(fd1, 0, SEEK_SET), 0);
    char back[3];
    ASSERT_EQ(read(fd1, back, 3), 3);
    EXPECT_EQ(memcmp(back, "abc", 3), 0);

    close(fd1);
    close(fd2);
    unlink(first);
    unlink(second);
    memory_free(first);
    memory_free(second);
}

TEST_F(TempFileTest, DefaultPrefixAndTrailingSlash) {
    setenv("TMPDIR", (dir_ + "/").c_str(), 1);
    char *name = nullptr;
    int fd = platform_temp_file_create(nullptr, &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).find("//"), std::string::npos) << name;
    close(fd);
    unlink(name);
    memory_free(name);
}

TEST_F(TempFileTest, Failures) {
    // A non-null start value shows that a failed call resets the name to null.
    char *name = reinterpret_cast<char *>(1);
    EXPECT_EQ(platform_temp_file_create("../escape", &name), ResultCode::Invalid);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(platform_temp_file_create("x", nullptr), ResultCode::Invalid);
    setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(platform_temp_file_create("x", &name), -ENOENT);
    EXPECT_EQ(name, nullptr);
}

}  // namespace
