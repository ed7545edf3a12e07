// The command-line parser, the catch-all option with recording and replay,
// help and listings. Error exits run with a throwing exit routine; a few run
// the real exit in a forked child (death tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "container/container.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/settings.h"
#include "util/log.h"
#include "util/memory.h"

#include "command_line_helpers.h"

// Global to the process, so the test that raises it puts it back to 0 itself.
extern int qrx_no_wall_clock;

namespace {

using F = CommandLineOptionFlag;

// Targets of the rows in test_table. Being globals they outlive a test, so the fixture below
// resets them before each one.
char *t_text;
int32_t t_bool;
int32_t t_int;
int64_t t_int64;
float t_float;

// Shares the list that output names go to, so one vector shows the order of handler calls and file
// names together. A row without an argument passes null, which is written as "(null)" to tell it
// from an empty word.
void t_handler(const char *argument) {
    command_line_test_outputs.push_back(std::string("handler:") + (argument ? argument : "(null)"));
}

// A negative return tells the parser that the name is not known. "bad" triggers that path, and
// BadWordsEndWithStatusOneAndAMessage expects the unknown option message for it.
int t_named(const char *name, const char *argument) {
    if (std::strcmp(name, "bad") == 0) return -1;
    command_line_test_outputs.push_back(std::string("named:") + name + "=" + argument);
    return 0;
}

// One row for each kind of target. The last two numbers are the accepted range: "small" takes 0 to
// 10, while 0 and 0 set no such limit, as "n" accepts -7. The "default" row receives names that no
// other row has, and the row with a null name ends the table.
const CommandLineOption test_table[] = {
    {"text", F::String | F::HasArgument, &t_text, "a text", "t", 0, 0},
    {"flag", F::Bool, &t_bool, "a flag", nullptr, 0, 0},
    {"n", F::Int | F::HasArgument, &t_int, "an int", "n", 0, 0},
    {"small", F::Int | F::HasArgument, &t_int, "an int of 0 to 10", "n", 0, 10},
    {"big", F::Int64 | F::HasArgument, &t_int64, "a 64-bit int", "n", 0, 0},
    {"real", F::Float | F::HasArgument, &t_float, "a real", "x", 0, 0},
    {"act", F::HasArgument, t_handler, "a handler", "x", 0, 0},
    {"noarg", 0, t_handler, "a handler without argument", nullptr, 0, 0},
    {"default", F::HasArgument | F::NamedHandler, t_named, "catch-all", "value", 0, 0},
    {nullptr, 0, CommandLineTarget(), nullptr, nullptr, 0, 0},
};

// Without a "default" row the parser itself must refuse an unknown name, rather than learn it from
// a handler's return value.
const CommandLineOption table_without_catch_all[] = {
    {"flag", F::Bool, &t_bool, "a flag", nullptr, 0, 0},
    {nullptr, 0, CommandLineTarget(), nullptr, nullptr, 0, 0},
};

class CommandLineTest : public CommandLineFixture {
protected:
    // The base fixture runs first, then the row targets go back to null and zero, so a value left
    // by an earlier test cannot satisfy a check.
    void SetUp() override {
        CommandLineFixture::SetUp();
        t_text = nullptr;
        t_bool = 0;
        t_int = 0;
        t_int64 = 0;
        t_float = 0;
    }
    void TearDown() override {
        // Frees just the last stored text; a test that replaces the text has to free the earlier
        // one.
        memory_free_and_clear(&t_text);
        CommandLineFixture::TearDown();
    }
    std::vector<std::string> recorded() const {
        // The two pointers bound a range, so this copies the recorded names between them and does
        // not build a list of two strings.
        return {converter_recorded_options, converter_recorded_options + converter_recorded_option_count};
    }
};

// Splits at newlines and drops them. Empty lines inside the text are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b". The listing test relies on the empty lines to find
// the end of a block.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(CommandLineTest, StoresEachKindOfRow) {
    // "-7" follows an option that needs an argument, so it is taken as the value despite its dash.
    // 9000000000 does not fit in 32 bits, which shows that the 64-bit row is not narrowed.
    EXPECT_EQ(parse({"-flag", "-n", "-7", "-big", "9000000000", "-real", "0.25", "-text", "abc"}, test_table), -1);
    EXPECT_EQ(t_bool, 1);
    EXPECT_EQ(t_int, -7);
    EXPECT_EQ(t_int64, 9000000000LL);
    EXPECT_FLOAT_EQ(t_float, 0.25f);
    ASSERT_NE(t_text, nullptr);
    EXPECT_STREQ(t_text, "abc");
}

TEST_F(CommandLineTest, HandlersAndOutputNamesRunInCommandLineOrder) {
    // Covers the ways a word can be read. "-noarg" takes no argument, so the "-" after it is left
    // over and, being a lone dash, counts as an output name. "-zzz" goes to the catch-all row with
    // "5". After "--" even "-act", which would otherwise lack its argument, is passed on as a
    // name.
    EXPECT_EQ(parse({"-act", "1", "first.wav", "-noarg", "-", "-zzz", "5", "--", "-flag", "-act"}, test_table), -1);
    std::vector<std::string> expected = {"handler:1", "first.wav", "handler:(null)", "-", "named:zzz=5",
                                         "-flag",     "-act"};
    EXPECT_EQ(command_line_test_outputs, expected);
    EXPECT_EQ(t_bool, 0);  // after "--" a word is a name, not an option
}

TEST_F(CommandLineTest, StringRowReplacesWithoutFreeing) {
    ASSERT_EQ(parse({"-text", "one"}, test_table), -1);
    // Keeps the first pointer, because the second parse overwrites t_text and leaves the old text
    // without another owner.
    char *first = t_text;
    ASSERT_EQ(parse({"-text", "two"}, test_table), -1);
    EXPECT_NE(t_text, first);
    EXPECT_STREQ(first, "one");  // still readable: not freed by the parser
    EXPECT_STREQ(t_text, "two");
    // TearDown frees only what t_text points to now, so the replaced text is released here.
    memory_free(first);
}

TEST_F(CommandLineTest, BadWordsEndWithStatusOneAndAMessage) {
    struct Case {
        std::vector<std::string> words;
        const char *message;
    };
    // The cases probe the edges of number reading. Trailing letters, an empty word and a leading
    // blank are all refused. 99999999999 is a valid number above the 32-bit limit of 2147483647,
    // so it is out of range, whereas the 20-digit value overflows even 64 bits and is reported as
    // not a whole number. 1e39 exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {{"-n", "4x"}, "-n: '4x' is not a whole number"},
        {{"-n", ""}, "is not a whole number"},
        {{"-n", " 4"}, "is not a whole number"},
        {{"-n", "99999999999"}, "out of range"},
        {{"-small", "11"}, "-small: 11 is out of range (0 to 10)"},
        {{"-small", "-1"}, "out of range"},
        {{"-big", "99999999999999999999"}, "is not a whole number"},
        {{"-real", "nan"}, "is not a number"},
        {{"-real", "1e39"}, "out of range"},
        {{"-real", "x"}, "is not a number"},
        {{"-n"}, "mediaconv: option '-n' needs an argument"},
        {{"-bad", "1"}, "mediaconv: unknown option '-bad'"},
    };
    // One test can go through all the cases because the exit is thrown and caught inside parse,
    // which also replaces err_ on each call.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        EXPECT_EQ(parse(c.words, test_table), 1);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    }
    // Same message as for "-bad", but reached without a handler.
    EXPECT_EQ(parse({"-zzz"}, table_without_catch_all), 1);
    EXPECT_NE(err_.find("mediaconv: unknown option '-zzz'"), std::string::npos) << err_;
}

TEST_F(CommandLineTest, EchoedWordsHaveControlCharactersEscaped) {
    // An escape byte or newline echoed raw could act on the terminal, so they must come back as
    // the visible text \x1b and \x0a.
    EXPECT_EQ(parse({"-\x1b[2J\n"}, table_without_catch_all), 1);
    EXPECT_EQ(err_.find('\x1b'), std::string::npos);
    EXPECT_NE(err_.find("\\x1b[2J\\x0a"), std::string::npos) << err_;
}

TEST_F(CommandLineTest, RealExitStatusOfUnknownOptionAndHelp) {
    auto run_real = [](std::vector<std::string> words) {
        // Null selects the real process exit. The change is made in the child of the death test,
        // so the parent keeps its throwing routine.
        converter_exit_routine = nullptr;
        // Hides the listings written to standard output; the death test matches its pattern
        // against standard error. Status 8 marks a failure of this step, apart from the statuses
        // expected below.
        if (!std::freopen("/dev/null", "w", stdout)) std::exit(8);
        std::vector<char *> argv;
        static std::string program = "mediaconv";
        argv.push_back(program.data());
        for (std::string &w : words) argv.push_back(w.data());
        // The vector has no closing null here, so its size is the count.
        command_line_parse(static_cast<int>(argv.size()), argv.data(), converter_options);
        std::exit(7);  // not reached when the parser ends the process
    };
    EXPECT_EXIT(run_real({"-no_such_option", "1"}), ::testing::ExitedWithCode(1), "unknown option '-no_such_option'");
    // An empty pattern accepts any error text, so only the status is checked. Help ends with 1,
    // while the pixel format list below ends with 0.
    EXPECT_EXIT(run_real({"-h"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(run_real({"-pix_fmt", "list"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_real({"-ar"}), ::testing::ExitedWithCode(1), "needs an argument");
}

// ---- The catch-all option ----

struct GenericCase {
    std::vector<std::string> words;
    const char *recorded;  // canonical name recorded
};

TEST_F(CommandLineTest, CatchAllSetsTheRightHoldersAndRecordsTheCanonicalName) {
    // The holders keep their values from one parse to the next within this test, so the checks
    // build on each other and their order matters.
    CodecSession *video = converter_option_holders[MediaType::Video];
    CodecSession *audio = converter_option_holders[MediaType::Audio];
    CodecSession *data = converter_option_holders[MediaType::Data];
    CodecSession *subtitle = converter_option_holders[MediaType::Subtitle];

    // Video-only row: the video holder, and the data holder (any row of
    // that name reaches it), not the audio one.
    ASSERT_EQ(parse({"-b", "300000"}), -1);
    EXPECT_EQ(video->bit_rate, 300000);
    EXPECT_EQ(data->bit_rate, 300000);
    EXPECT_NE(audio->bit_rate, 300000);
    // Audio-only row: audio and data holders.
    ASSERT_EQ(parse({"-ab", "128000"}), -1);
    EXPECT_EQ(audio->bit_rate, 128000);
    EXPECT_EQ(data->bit_rate, 128000);
    // Still the value of the first parse: the audio-only row did not touch the video holder.
    EXPECT_EQ(video->bit_rate, 300000);
    // A row for every type reaches all four holders.
    ASSERT_EQ(parse({"-flags", "+qscale"}), -1);
    // The flag is tested by its bit, since the other flags may have defaults of their own.
    for (CodecSession *s : {video, audio, data, subtitle}) EXPECT_TRUE(s->flags & CodecFlag::FixedQuality);
    // "a" + a video row: the audio holder takes it under the row's own name.
    int32_t video_interval = video->key_interval;
    ASSERT_EQ(parse({"-ag", "7"}), -1);
    EXPECT_EQ(audio->key_interval, 7);
    EXPECT_EQ(video->key_interval, video_interval);
    ASSERT_EQ(parse({"-vb", "400000"}), -1);
    EXPECT_EQ(video->bit_rate, 400000);
    // Container, then scaler.
    ASSERT_EQ(parse({"-packetsize", "2324"}), -1);
    EXPECT_EQ(converter_container_holder->mux_packet_size, 2324);
    ASSERT_EQ(parse({"-sws_flags", "16"}), -1);
    // Read back by name through the option layer, in contrast to the direct field reads above.
    EXPECT_EQ(option_get_int64(converter_scaler_holder, "sws_flags", nullptr), 16);

    // Seven parses leave seven records, as parsing does not clear the list. "-ag" and "-vb" are
    // stored as "g" and "b", the names of the rows they reached, while "-ab" has a row of its own
    // and keeps its name.
    std::vector<std::string> expected = {"b", "ab", "flags", "g", "b", "packetsize", "sws_flags"};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(CommandLineTest, CatchAllRefusesUnknownNamesAndBadValues) {
    // A name no holder knows is unknown; a known option with a value it
    // refuses names the option and the value instead.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // "-a" is the audio prefix with no name after it, so it must be unknown as well.
    const Case cases[] = {
        {{"-zzz", "1"}, "unknown option '-zzz'"},
        {{"-b", "abc"}, "invalid value 'abc' for option '-b'"},
        {{"-ab", "abc"}, "invalid value 'abc' for option '-ab'"},
        {{"-qqq", "1"}, "unknown option '-qqq'"},
        {{"-a", "1"}, "unknown option '-a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        EXPECT_EQ(parse(c.words), 1);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        // Checks that the other kind of message is absent. For "-b abc" the expected text starts
        // with 'i', so "unknown option" must not appear; for "-zzz" it is the reverse.
        EXPECT_EQ(err_.find(c.message[0] == 'u' ? "invalid value" : "unknown option"), std::string::npos) << err_;
    }
    // A refused option must leave no record, or a later replay would try to apply it.
    EXPECT_EQ(converter_recorded_option_count, 0);
}

TEST_F(CommandLineTest, RecordedTwiceReplaysTwiceAndTheLaterValueWins) {
    ASSERT_EQ(parse({"-b", "100000", "-b", "250000", "-packetsize", "188"}), -1);
    // The repeated "b" is not merged: two records for it and one for "packetsize".
    ASSERT_EQ(converter_recorded_option_count, 3);

    // New sessions stand for the ones a conversion would open. They start from defaults, so
    // whatever changes in them comes from the replay.
    CodecSession *encoder = codec_session_alloc_for_type(MediaType::Video);
    CodecSession *decoder = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    // Taken before the replay, so the check does not depend on what the default is.
    int32_t default_rate = decoder->bit_rate;
    converter_replay_options(encoder, converter_option_holders[MediaType::Video],
                             OptionFlag::Encoding | OptionFlag::Video);
    // The records are names and the holder passed in already has the last value, so both replays
    // of "b" give 250000.
    EXPECT_EQ(encoder->bit_rate, 250000);
    // "b" is an encoding row: a decoder session does not take it.
    converter_replay_options(decoder, converter_option_holders[MediaType::Video],
                             OptionFlag::Decoding | OptionFlag::Video);
    EXPECT_EQ(decoder->bit_rate, default_rate);
    // These sessions and the containers below belong to the test; the fixture frees only the
    // holders.
    memory_free(encoder);
    memory_free(decoder);

    Container *output = container_alloc();
    Container *input = container_alloc();
    ASSERT_NE(output, nullptr);
    ASSERT_NE(input, nullptr);
    converter_replay_options(output, converter_container_holder, OptionFlag::Encoding);
    converter_replay_options(input, converter_container_holder, OptionFlag::Decoding);
    EXPECT_EQ(output->mux_packet_size, 188);
    // The same record that set 188 on the output is skipped for an input, because the replay asks
    // for decoding rows.
    EXPECT_EQ(input->mux_packet_size, 0);
    container_free(output);
    container_free(input);
}

TEST_F(CommandLineTest, BitExactAndDebugFlagsTakeEffectAtOnce) {
    // Cleared first, so that the 1 seen below must come from the option.
    qrx_no_wall_clock = 0;
    ASSERT_EQ(parse({"-flags", "+bitexact"}), -1);
    EXPECT_EQ(qrx_no_wall_clock, 1);
    ASSERT_EQ(parse({"-flags", "-bitexact"}), -1);
    EXPECT_EQ(qrx_no_wall_clock, 1);  // never cleared
    // Since no option clears it, leaving it at 1 would carry over into later tests.
    qrx_no_wall_clock = 0;

    // Holds because TearDown puts the log level back to Info after each test, including this one,
    // which raises it to Debug.
    EXPECT_EQ(log_get_level(), LogLevel::Info);
    ASSERT_EQ(parse({"-debug", "pts"}), -1);
    EXPECT_EQ(log_get_level(), LogLevel::Debug);
}

// ---- Help and listings ----

TEST_F(CommandLineTest, HelpPrintsSectionsAndTheOptionTablesThenStatusOne) {
    // The help routine ends by exiting, hence status 1 from run. The help text goes to standard
    // output and the banner to standard error, so they are checked apart.
    EXPECT_EQ(run([] { converter_print_help(); }), 1);
    for (const char *expected :
         {"usage: mediaconv", "Main options:\n", "-i filename", "Video options:\n", "-vcodec codec",
          "Advanced video options:\n", "Audio options:\n", "-ar rate", "Advanced audio options:\n",
          "Subtitle options:\n", "-scodec codec", "Capture options:\n", "-vc channel", "Advanced options:\n",
          "-default value", "options:\n"})
        EXPECT_NE(out_.find(expected), std::string::npos) << expected;
    // The codec table's rows come after the front end's.
    EXPECT_GT(out_.find("key picture interval"), out_.find("Advanced options:"));
    // -vcodec is a video option, not a main one.
    EXPECT_GT(out_.find("-vcodec"), out_.find("Video options:"));
    EXPECT_NE(err_.find("mediaconv version"), std::string::npos);  // banner
}

TEST_F(CommandLineTest, OptionHelpSectionPrintsNothingWhenNoRowMatchesAndBoundsTheName) {
    // No row of test_table matches 0x40, and then the header must be left out too.
    run([] { command_line_print_option_help(test_table, "Header:\n", 0x40, 0x40); });
    EXPECT_EQ(out_, "");

    // The table below keeps a pointer into this string, so it has to outlive the table.
    std::string long_name(80, 'x');
    const CommandLineOption table[] = {
        {long_name.c_str(), F::HasArgument, t_handler, "help text", "arg", 0, 0},
        {"short", F::HasArgument, t_handler, "other", "value", 0, 0},
        {nullptr, 0, CommandLineTarget(), nullptr, nullptr, 0, 0},
    };
    // A mask and value of 0 select every row.
    run([&] { command_line_print_option_help(table, "Header:\n", 0, 0); });
    std::vector<std::string> lines = lines_of(out_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Header:");
    // The name is cut so that 63 of its 80 characters follow the dash, and the argument "arg" is
    // lost with the rest. The help text still follows after two blanks.
    EXPECT_EQ(lines[1], "-" + std::string(63, 'x') + "  help text");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the column padding free.
    EXPECT_EQ(lines[2].rfind("-short value", 0), 0u);
    EXPECT_NE(lines[2].find("other"), std::string::npos);
}

TEST_F(CommandLineTest, BannerHasSevenLines) {
    run([] { converter_print_banner(); });
    // Newlines are counted, so the last line has to end with one as well.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 7);
    EXPECT_EQ(out_, "");
}

TEST_F(CommandLineTest, FormatListingIsSortedWithReadAndWriteMarks) {
    EXPECT_EQ(run([] { converter_list_formats_and_codecs(); }), 1);
    std::vector<std::string> lines = lines_of(out_);
    // The " --" line closes the legend; the format rows run from there to the first empty line.
    auto start = std::find(lines.begin(), lines.end(), " --");
    ASSERT_NE(start, lines.end());
    std::vector<std::string> names;
    // They start as false, so a format missing from the listing fails the test just as wrong marks
    // do.
    bool ac3 = false, aac = false, mpeg1video = false;
    for (auto it = start + 1; it != lines.end() && !it->empty(); ++it) {
        // The name starts at column 4, so a row needs at least five characters to have one.
        ASSERT_GE(it->size(), 5u);
        // For a row starting " DE ac3 " the blank after the name is at 7, so 7 - 4 = 3 characters
        // are taken. With no blank after it, the name runs to the end of the line.
        std::string name = it->substr(4, it->find(' ', 4) - 4);
        names.push_back(name);
        // Columns 1 and 2 show reading and writing, with a blank for whichever is absent: "D " can
        // only be read and " E" only written.
        std::string marks = it->substr(1, 2);
        if (name == "ac3") ac3 = marks == "DE";
        if (name == "aac") aac = marks == "D ";
        if (name == "mpeg1video") mpeg1video = marks == " E";
    }
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Finds repeats only when they are neighbours, which the sorted order checked above ensures.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name listed twice";
    EXPECT_TRUE(ac3);
    EXPECT_TRUE(aac);
    EXPECT_TRUE(mpeg1video);

    // rawvideo is a video decoder and encoder.
    auto raw = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        // Codec rows have their name at column 8, so a format of the same name, listed at column
        // 4, does not match. The length is tested first because substr throws when its start lies
        // past the end.
        return l.size() > 8 && l.substr(8) == "rawvideo" && l[0] == ' ';
    });
    ASSERT_NE(raw, lines.end());
    EXPECT_EQ(raw->substr(1, 3), "DEV");
    // Compares whole lines, so a longer line that merely contains "file" does not count.
    EXPECT_NE(std::find(lines.begin(), lines.end(), " file"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), " pipe"), lines.end());
    EXPECT_NE(out_.find(" zero full log phods epzs x1 hex umh iter"), std::string::npos);
}

TEST_F(CommandLineTest, VersionsNoticeAndPixelLayouts) {
    EXPECT_EQ(run([] { converter_print_versions(); }), 1);
    // The whole error output is compared, so a banner printed here as well would fail the test.
    EXPECT_EQ(err_, "mediaconv 0.1.0, codec layer 51.40.4, container layer 0.1.0\n");

    EXPECT_EQ(run([] { converter_print_fixed_notice(); }), 1);
    EXPECT_NE(err_.find("mediaconv version"), std::string::npos);
    EXPECT_NE(out_.find("no warranty"), std::string::npos);

    // Unlike the routines above, this one returns to its caller, so run gives -1.
    EXPECT_EQ(run([] { converter_list_pixel_layouts(); }), -1);  // returns
    std::vector<std::string> lines = lines_of(out_);
    // One heading and 37 layouts; a layout added to or removed from the listing changes this
    // count.
    ASSERT_EQ(lines.size(), 38u);
    EXPECT_EQ(lines[0].rfind("name", 0), 0u);
    // The blank after the name rules out a longer name that begins the same way.
    EXPECT_EQ(lines[1].rfind("yuv420p ", 0), 0u);
}

TEST_F(CommandLineTest, LogToStdoutIgnoresContextAndLevel) {
    run([] {
        // Installed inside run, so the message is written while standard output is being captured.
        log_set_callback(converter_log_to_stdout);
        log_message(nullptr, LogLevel::Error, "to %s\n", "stdout");
        // Removes the callback before the capture ends; TearDown does so again.
        log_set_callback(nullptr);
    });
    // The exact match shows that the null context adds no prefix and that an error-level message
    // still goes to standard output.
    EXPECT_EQ(out_, "to stdout\n");
    EXPECT_EQ(err_, "");
}

}  // namespace
