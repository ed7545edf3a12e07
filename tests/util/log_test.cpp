/*
 * Checks the level threshold, the replaceable callback and the default stderr output of the log.
 * The callback and level outlast a single call, so the fixture puts both back after each test. A
 * capturing callback formats messages into a shared list, which the tests then inspect; the
 * default output is read by capturing stderr.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/option.h"

namespace {

// The log receives only the address of a record and knows nothing of this type, so the class
// pointer has to stay the first member.
struct Demo {
    const ObjectClass *object_class;
    const char *label;
};

const char *demo_item_name(void *record) { return static_cast<Demo *>(record)->label; }

const ObjectClass kDemoClass = {"Demo", demo_item_name, nullptr};
// Without a name function the default output falls back to the class name, "Plain".
const ObjectClass kNamelessClass = {"Plain", nullptr, nullptr};

struct Seen {
    const void *context;
    int level;
    std::string text;
};
std::vector<Seen> seen;

void capture(const void *context, int level, const char *format, va_list args) {
    char buffer[256];
    // The arguments are valid only during the call, so the text is formatted at once; anything
    // beyond 255 characters is cut.
    vsnprintf(buffer, sizeof buffer, format, args);
    seen.push_back({context, level, buffer});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = log_get_level();
        seen.clear();
    }
    void TearDown() override {
        // A null callback brings back the default output, which DefaultOutputNamesTheObject
        // depends on.
        log_set_callback(nullptr);
        log_set_level(saved_level_);
    }
    int saved_level_ = 0;
};

TEST_F(LogTest, ThresholdDropsHigherLevels) {
    EXPECT_EQ(log_get_level(), LogLevel::Info);  // the default
    log_set_callback(capture);
    log_message(nullptr, LogLevel::Error, "e%d", 1);
    log_message(nullptr, LogLevel::Info, "i%d", 2);
    log_message(nullptr, LogLevel::Debug, "d%d", 3);
    log_set_level(LogLevel::Debug);
    log_message(nullptr, LogLevel::Debug, "d%d", 4);
    log_set_level(LogLevel::Error);
    log_message(nullptr, LogLevel::Info, "i%d", 5);
    // Of the five messages, d3 is above the Info threshold and i5 above Error, which leaves three.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, "e1");
    EXPECT_EQ(seen[1].text, "i2");
    EXPECT_EQ(seen[1].level, LogLevel::Info);
    EXPECT_EQ(seen[2].text, "d4");
}

TEST_F(LogTest, CallbackGetsTheContext) {
    Demo demo = {&kDemoClass, "demo"};
    log_set_callback(capture);
    log_message(&demo, LogLevel::Error, "x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].context, &demo);
}

TEST_F(LogTest, DefaultOutputNamesTheObject) {
    Demo demo = {&kDemoClass, "mpeg4"};
    Demo plain = {&kNamelessClass, nullptr};
    Demo classless = {nullptr, nullptr};
    char expected[128];
    snprintf(expected, sizeof expected, "[mpeg4 @ %p] frame %d\n", static_cast<void *>(&demo), 7);
    char expected_plain[128];
    snprintf(expected_plain, sizeof expected_plain, "[Plain @ %p] b\n", static_cast<void *>(&plain));

    testing::internal::CaptureStderr();
    log_message(&demo, LogLevel::Error, "frame %d\n", 7);
    log_message(&plain, LogLevel::Info, "b\n");
    // With a null class pointer, as with a null context, the text is printed without a prefix.
    log_message(&classless, LogLevel::Info, "c\n");
    log_message(nullptr, LogLevel::Info, "d\n");
    log_message(nullptr, LogLevel::Debug, "hidden\n");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::string(expected) + expected_plain + "c\nd\n");
}

}  // namespace
