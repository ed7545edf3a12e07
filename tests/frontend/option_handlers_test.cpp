// Option handlers and target presets, run through the parser with the real
// option table; each table row is one argument form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/packet_filter.h"
#include "codec/pixel_layout.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "frontend/command_line.h"
#include "frontend/option_handlers.h"
#include "frontend/settings.h"
#include "util/log.h"

#include "command_line_helpers.h"

namespace {

using Words = std::vector<std::string>;

// A command line that must parse to its end, and a check of the globals it leaves behind.
struct Accepted {
    Words words;
    std::function<void()> check;
};

// A command line that must end the program with status 1. Only a part of the message is compared,
// so the wording around it can change.
struct Refused {
    Words words;
    const char *message;  // part of the message on standard error
};

// Runs tables of command lines through parse. The tests expect -1 from it when parsing got to the
// end, 1 when an option ended the program with an error, and 0 when an option ended it normally,
// as the pixel layout list does. err_ and out_ hold what was printed.
class OptionHandlersTest : public CommandLineFixture {
protected:
    void accept_all(const std::vector<Accepted> &cases) {
        for (const Accepted &c : cases) {
            SCOPED_TRACE(join(c.words));
            // Starts each row from fresh globals. gtest has already called SetUp once and calls
            // TearDown once more at the end, so this order keeps the calls paired. The state of
            // the last row stays in place after the loop.
            TearDown();
            SetUp();
            // A fatal failure leaves only this function: the remaining rows are skipped, but the
            // calling test goes on with its next statement.
            ASSERT_EQ(parse(c.words), -1) << err_;
            c.check();
        }
    }
    void refuse_all(const std::vector<Refused> &cases) {
        for (const Refused &c : cases) {
            SCOPED_TRACE(join(c.words));
            TearDown();
            SetUp();
            // Not fatal, so the message is still compared and later rows still run.
            EXPECT_EQ(parse(c.words), 1);
            EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        }
    }
    // Gives the trace text of a row, for example -s 640x480 -croptop 16.
    static std::string join(const Words &words) {
        std::string s;
        for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
        return s;
    }
};

TEST_F(OptionHandlersTest, CropReducesTheSizeAndRefusesOddNegativeOrWholeCrops) {
    // A crop is applied at once to the size set before it, so -s comes first: 480 - 16 = 464.
    accept_all({
        {{"-s", "640x480", "-croptop", "16"},
         [] {
             EXPECT_EQ(converter_crop_top, 16);
             EXPECT_EQ(converter_frame_height, 464);
             EXPECT_EQ(converter_frame_width, 640);
         }},
        {{"-s", "640x480", "-cropleft", "16", "-cropright", "32", "-cropbottom", "2"},
         [] {
             // Crops of opposite sides add up: 640 - 16 - 32 = 592. The bottom alone gives 480 - 2
             // = 478.
             EXPECT_EQ(converter_frame_width, 592);
             EXPECT_EQ(converter_frame_height, 478);
             EXPECT_EQ(converter_crop_left, 16);
             EXPECT_EQ(converter_crop_right, 32);
             EXPECT_EQ(converter_crop_bottom, 2);
         }},
    });
    // A crop as large as the picture leaves 480 - 480 = 0 rows and is refused, even though the
    // number itself is even and positive.
    refuse_all({
        {{"-s", "640x480", "-croptop", "15"}, "even"},
        {{"-s", "640x480", "-cropbottom", "-2"}, "positive"},
        {{"-s", "640x480", "-croptop", "480"}, "leaves nothing of the height of 480"},
        {{"-s", "640x480", "-cropleft", "640"}, "width"},
        {{"-croptop", "0"}, "leaves nothing"},  // no size known yet
        {{"-s", "640x480", "-cropleft", "2x"}, "not a whole number"},
    });
}

TEST_F(OptionHandlersTest, PaddingSizesAndColour) {
    // -padbottom 0 passes: a side without padding is allowed.
    accept_all({
        {{"-padtop", "8", "-padbottom", "0", "-padleft", "16", "-padright", "2"},
         [] {
             EXPECT_EQ(converter_pad_top, 8);
             EXPECT_EQ(converter_pad_left, 16);
             EXPECT_EQ(converter_pad_right, 2);
         }},
    });
    // The colour is read as hexadecimal even without a prefix. 1000000 is then one more than
    // FFFFFF and out of range, while as a decimal number it would fit in 24 bits.
    refuse_all({
        {{"-padtop", "7"}, "even"},
        {{"-padleft", "-8"}, "positive"},
        {{"-padright", "20000"}, "larger than"},
        {{"-padbottom", "x"}, "not a whole number"},
        {{"-padcolor", "1000000"}, "out of range"},
        {{"-padcolor", "green"}, "not a whole number"},
    });
    // Y, U, V from the fixed-point formula, worked by hand.
    struct Colour {
        const char *rgb;
        int yuv[3];
    };
    // The values use the full range, so white gives Y 255. Greys have no colour difference, and U
    // and V stay in the middle at 128. Pure red adds about 0.299 x 255 = 76 to Y and pushes V to
    // 255; pure blue adds about 0.114 x 255 = 29 and pushes U to 255.
    const Colour colours[] = {
        {"FFFFFF", {255, 128, 128}}, {"000000", {0, 128, 128}},     {"FF0000", {76, 85, 255}},
        {"0000ff", {29, 255, 107}},  {"0x808080", {128, 128, 128}},
    };
    for (const Colour &c : colours) {
        SCOPED_TRACE(c.rgb);
        // The loop does not reset between rows: each colour overwrites the three values of the one
        // before.
        ASSERT_EQ(parse({"-padcolor", c.rgb}), -1) << err_;
        EXPECT_EQ(converter_pad_colour[0], c.yuv[0]);
        EXPECT_EQ(converter_pad_colour[1], c.yuv[1]);
        EXPECT_EQ(converter_pad_colour[2], c.yuv[2]);
    }
}

TEST_F(OptionHandlersTest, TagsFromNumbersOrUpToFourCharacters) {
    struct Tag {
        const char *text;
        // A character of 0xff is negative where char is signed and is widened with its sign, so it
        // fills the bytes above it as well: a followed by 0xff gives 0xFFFFFF61.
        uint32_t tag;
    };
    // Text that is a number in C notation gives that number, so 010 is octal 8. Other text is
    // packed from its first four characters, the first in the lowest byte: a, b, c, d are 0x61 to
    // 0x64 and give 0x64636261, and the e of abcde is dropped.
    const Tag tags[] = {
        {"abcd", 0x64636261u},
        {"abcde", 0x64636261u},
        {"0x10", 16},
        {"16", 16},
        {"010", 8},
        {"ab", 0x6261u},
        {"a", 0x61u},
        {"", 0},
        {"\xff", 0xFFFFFFFFu},
        {"a\xff", 0xFFFFFF61u},
        {"XVID", 0x44495658u},
    };
    for (const Tag &t : tags) {
        SCOPED_TRACE(t.text);
        // An exactly sized heap copy: reading past the terminator shows under
        // the address sanitizer.
        size_t n = std::strlen(t.text) + 1;
        char *copy = static_cast<char *>(std::malloc(n));
        std::memcpy(copy, t.text, n);
        uint32_t tag = 0;
        EXPECT_EQ(converter_parse_tag(copy, &tag), 0);
        EXPECT_EQ(tag, t.tag);
        std::free(copy);
    }
    uint32_t tag = 0;
    // 4294967296 is 2 to the 32nd, one more than a tag can hold. Text that reads as a number but
    // does not fit is refused and not packed as characters.
    EXPECT_EQ(converter_parse_tag("4294967296", &tag), -1);
    EXPECT_EQ(converter_parse_tag("-1", &tag), -1);

    ASSERT_EQ(parse({"-vtag", "DIV3", "-atag", "0x55"}), -1);
    // D, I, V, 3 are 0x44, 0x49, 0x56, 0x33, again with the first in the lowest byte.
    EXPECT_EQ(converter_video_tag, 0x33564944u);
    EXPECT_EQ(converter_audio_tag, 0x55u);
    // The same limit seen through the parser, where it ends the program.
    EXPECT_EQ(parse({"-atag", "0x100000000"}), 1);
    EXPECT_NE(err_.find("does not fit 32 bits"), std::string::npos);
}

// Counts up from first, so numbers(3, 100) gives 100,101,102; a count of 0 gives an empty string.
std::string numbers(int count, int first = 1) {
    std::string s;
    for (int i = 0; i < count; i++) s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

TEST_F(OptionHandlersTest, MatricesNeedSixtyFourValuesOfOneTo255) {
    // The intra list is 1 to 64. The inter list runs from 100 to 164, which is one value too many;
    // the last is ignored without an error.
    ASSERT_EQ(parse({"-intra_matrix", numbers(64), "-inter_matrix", numbers(65, 100)}), -1);
    ASSERT_NE(converter_intra_matrix, nullptr);
    ASSERT_NE(converter_inter_matrix, nullptr);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(converter_intra_matrix[i], i + 1);
        EXPECT_EQ(converter_inter_matrix[i], i + 100);
    }
    // Reading stops at the first text that is not a number, so 8,16,x counts as 2 values. Count
    // and range are separate checks: the last two rows have exactly 64 values, with a bad one in
    // the first and in the last position.
    refuse_all({
        {{"-intra_matrix", numbers(63)}, "has 63 values, 64 are needed"},
        {{"-inter_matrix", "8,16,x"}, "has 2 values"},
        {{"-inter_matrix", ""}, "has 0 values"},
        {{"-intra_matrix", "0," + numbers(63)}, "out of range (1 to 255)"},
        {{"-intra_matrix", numbers(63) + ",256"}, "position 64 is out of range"},
    });
}

TEST_F(OptionHandlersTest, AspectRatioFormsAndErrors) {
    struct Aspect {
        const char *text;
        float ratio;
    };
    // Two forms are taken: a ratio of whole numbers, where 4:3 gives about 1.3333, and a plain
    // decimal number.
    for (const Aspect &a :
         {Aspect{"4:3", 4.0f / 3}, Aspect{"16:9", 16.0f / 9}, Aspect{"1.7777", 1.7777f}, Aspect{"2", 2.0f}}) {
        SCOPED_TRACE(a.text);
        ASSERT_EQ(parse({"-aspect", a.text}), -1);
        EXPECT_FLOAT_EQ(converter_aspect_ratio, a.ratio);
    }
    // Both sides of a ratio must be above zero, as 4:0 would otherwise give an infinite ratio.
    // Text left over after a number is refused too.
    refuse_all({
        {{"-aspect", "4:0"}, "aspect ratio"},
        {{"-aspect", "0:3"}, "aspect ratio"},
        {{"-aspect", "0"}, "aspect ratio"},
        {{"-aspect", "-1.5"}, "aspect ratio"},
        {{"-aspect", "4x:3"}, "aspect ratio"},
        {{"-aspect", "4:3x"}, "aspect ratio"},
        {{"-aspect", ":3"}, "aspect ratio"},
        {{"-aspect", "wide"}, "aspect ratio"},
    });
}

TEST_F(OptionHandlersTest, FrameSizeAndRate) {
    // Folding two numbers into one compares both in a single check: 640 x 10000 + 480 = 6400480
    // for the size, and 30000 x 10000 + 1001 = 300001001 for the rate. For -r 10 only the quotient
    // is compared, so the denominator is free.
    accept_all({
        {{"-s", "640x480"}, [] { EXPECT_EQ(converter_frame_width * 10000 + converter_frame_height, 6400480); }},
        {{"-s", "vga"}, [] { EXPECT_EQ(converter_frame_width * 10000 + converter_frame_height, 6400480); }},
        {{"-r", "30000/1001"},
         [] {
             EXPECT_EQ(converter_frame_rate.num, 30000);
             EXPECT_EQ(converter_frame_rate.den, 1001);
         }},
        {{"-r", "ntsc"}, [] { EXPECT_EQ(converter_frame_rate.num * 10000 + converter_frame_rate.den, 300001001); }},
        {{"-r", "10"}, [] { EXPECT_EQ(converter_frame_rate.num, 10 * converter_frame_rate.den); }},
    });
    // Width and height are checked separately for being even, and a rate of zero is refused like a
    // negative one.
    refuse_all({
        {{"-s", "641x480"}, "even"},
        {{"-s", "640x481"}, "even"},
        {{"-s", "big"}, "is not WxH"},
        {{"-s", "32768x2"}, "larger than"},
        {{"-r", "fast"}, "frame rate"},
        {{"-r", "0"}, "frame rate"},
        {{"-r", "-25"}, "frame rate"},
    });
}

TEST_F(OptionHandlersTest, DurationsAndDates) {
    // Durations are kept in microseconds: 1:00:00.5 is 3600.5 s and gives 3600500000, and 1:02:03
    // is 3600 + 120 + 3 = 3723 s. The recording date counts whole seconds from 1970, so ten
    // seconds past the start gives 10.
    accept_all({
        {{"-t", "10"}, [] { EXPECT_EQ(converter_recording_duration, 10000000); }},
        {{"-t", "0.25"}, [] { EXPECT_EQ(converter_recording_duration, 250000); }},
        {{"-t", "1:00:00.5"}, [] { EXPECT_EQ(converter_recording_duration, 3600500000LL); }},
        {{"-ss", "1:02:03"}, [] { EXPECT_EQ(converter_start_time, 3723000000LL); }},
        {{"-itsoffset", "-2.5"}, [] { EXPECT_EQ(converter_input_timestamp_offset, -2500000); }},
        {{"-timestamp", "1970-01-01T00:00:10Z"}, [] { EXPECT_EQ(converter_recording_date, 10); }},
    });
    // The clock form needs hours, minutes and seconds, so 1:2 is refused, and so are 75 minutes. A
    // negative value is an error for -t and -ss, while -itsoffset takes -2.5 above.
    refuse_all({
        {{"-t", "abc"}, "not a duration"},
        {{"-t", "10s"}, "not a duration"},
        {{"-t", "1:75:00"}, "not a duration"},
        {{"-t", "1:2"}, "not a duration"},
        {{"-t", "-5"}, "negative"},
        {{"-ss", "-1"}, "negative"},
        {{"-itsoffset", ""}, "not a duration"},
    });
}

TEST_F(OptionHandlersTest, StreamAndMetadataMaps) {
    // Numbers follow C notation here too, so 0x1:010 means file 1, stream 8. The arguments use
    // colon, dot and comma as separators.
    ASSERT_EQ(parse({"-map", "0:1", "-map", "1.2.3.4", "-map", "0x1:010", "-map_meta_data", "0:1", "-map_meta_data",
                     "2,0x3"}),
              -1)
        << err_;
    ASSERT_EQ(converter_stream_map_count, 3);
    // With two numbers the stream is its own sync source, so 0:1 fills the entry as 0, 1, 0, 1.
    // Four numbers name the sync file and stream apart.
    const StreamMapEntry expected[3] = {{0, 1, 0, 1}, {1, 2, 3, 4}, {1, 8, 1, 8}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(converter_stream_maps[i].file_index, expected[i].file_index);
        EXPECT_EQ(converter_stream_maps[i].stream_index, expected[i].stream_index);
        EXPECT_EQ(converter_stream_maps[i].sync_file_index, expected[i].sync_file_index);
        EXPECT_EQ(converter_stream_maps[i].sync_stream_index, expected[i].sync_stream_index);
    }
    ASSERT_EQ(converter_metadata_map_count, 2);
    // The output file comes first on the command line: 2,0x3 stores output 2 and input 3.
    EXPECT_EQ(converter_metadata_maps[1].output_file, 2);
    EXPECT_EQ(converter_metadata_maps[1].input_file, 3);

    // A stream map takes two or four numbers, not one, three or five. 99999999999 does not fit 32
    // bits and is refused like bad syntax.
    refuse_all({
        {{"-map", "0"}, "is not file:stream"},
        {{"-map", "0:1:2"}, "is not file:stream"},
        {{"-map", "0:1:2:3:4"}, "is not file:stream"},
        {{"-map", "a:b"}, "is not file:stream"},
        {{"-map", "0:"}, "is not file:stream"},
        {{"-map", "0:99999999999"}, "is not file:stream"},
        {{"-map_meta_data", "0"}, "is not outfile:infile"},
        {{"-map_meta_data", "0:1:2"}, "is not outfile:infile"},
    });

    Words twenty_one;
    // One more than the table takes. refuse_all reset the globals before its last row, which had
    // no -map, so the twenty entries counted below come from this command line.
    for (int i = 0; i < 21; i++) twenty_one.insert(twenty_one.end(), {"-map", "0:0"});
    EXPECT_EQ(parse(twenty_one), 1);
    EXPECT_NE(err_.find("at most 20 stream maps"), std::string::npos);
    // The twenty-first entry is refused and not counted.
    EXPECT_EQ(converter_stream_map_count, 20);
    Words meta;
    for (int i = 0; i < 21; i++) meta.insert(meta.end(), {"-map_meta_data", "0:0"});
    EXPECT_EQ(parse(meta), 1);
    EXPECT_NE(err_.find("at most 20 metadata maps"), std::string::npos);
}

TEST_F(OptionHandlersTest, WholeNumbersWithTheirRanges) {
    // Several rows sit on the edge of a range: -qdiff takes 0 and 31 here and refuses -1 and 32
    // below, and -qscale takes 255 but not 256. The rows with -2 and -3 show that a word starting
    // with a dash is taken as the argument when the option before it needs one.
    accept_all({
        {{"-pass", "2"}, [] { EXPECT_EQ(converter_pass, 2); }},
        {{"-qdiff", "31"}, [] { EXPECT_EQ(converter_video_value_up_to_31, 31); }},
        {{"-qdiff", "0"}, [] { EXPECT_EQ(converter_video_value_up_to_31, 0); }},
        {{"-ar", "48000", "-ac", "2"},
         [] {
             EXPECT_EQ(converter_audio_sample_rate, 48000);
             EXPECT_EQ(converter_audio_channels, 2);
         }},
        {{"-threads", "4"}, [] { EXPECT_EQ(converter_thread_count, 4); }},
        {{"-top", "0"}, [] { EXPECT_EQ(converter_top_field_first, 0); }},
        {{"-strict", "-2"}, [] { EXPECT_EQ(converter_compliance_level, -2); }},
        {{"-me_threshold", "5"}, [] { EXPECT_EQ(converter_motion_reuse_threshold, 5); }},
        {{"-vc", "0x3"}, [] { EXPECT_EQ(converter_input_extra_number, 3); }},
        {{"-v", "2"},
         [] {
             // -v sets two things, the converter's own verbosity and the level of the log.
             EXPECT_EQ(converter_verbosity, 2);
             EXPECT_EQ(log_get_level(), 2);
         }},
        {{"-vframes", "10", "-aframes", "5", "-dframes", "0", "-sframes", "3"},
         [] {
             // The four limits share one array indexed by media type, so a handler with the wrong
             // index would show up as a value in another slot.
             EXPECT_EQ(converter_max_frames[MediaType::Video], 10);
             EXPECT_EQ(converter_max_frames[MediaType::Audio], 5);
             EXPECT_EQ(converter_max_frames[MediaType::Data], 0);
             EXPECT_EQ(converter_max_frames[MediaType::Subtitle], 3);
         }},
        {{"-dc", "10", "-vol", "512", "-fs", "1000000", "-loop_output", "-1"},
         [] {
             EXPECT_EQ(converter_dc_precision, 10);
             EXPECT_EQ(converter_audio_volume, 512);
             EXPECT_EQ(converter_size_limit, 1000000);
             EXPECT_EQ(converter_output_loop_count, -1);
         }},
        {{"-muxdelay", "0.5", "-muxpreload", "0", "-aq", "-3"},
         [] {
             EXPECT_FLOAT_EQ(converter_max_delay, 0.5f);
             EXPECT_FLOAT_EQ(converter_preload, 0.0f);
             EXPECT_FLOAT_EQ(converter_audio_quality, -3.0f);
         }},
        {{"-qscale", "255"}, [] { EXPECT_FLOAT_EQ(converter_video_quality, 255.0f); }},
        {{"-me", "zero"}, [] { EXPECT_EQ(converter_motion_search_method, 1); }},
        {{"-me", "iter"}, [] { EXPECT_EQ(converter_motion_search_method, 9); }},
    });
    // nan needs a row of its own: it compares false with both ends of a range, so a check for too
    // small or too large would let it pass. Where a message names the option or its limits, the
    // row compares those too, as for -dc with 8 to 11.
    refuse_all({
        {{"-pass", "3"}, "1 or 2"},
        {{"-pass", "1a"}, "1 or 2"},
        {{"-qdiff", "32"}, "0 to 31"},
        {{"-qdiff", "-1"}, "0 to 31"},
        {{"-ar", "0"}, "audio sample rate: 0 is out of range"},
        {{"-ar", "44.1k"}, "not a whole number"},
        {{"-ac", "65"}, "audio channels"},
        {{"-threads", "0"}, "thread count"},
        {{"-threads", "65"}, "thread count"},
        {{"-top", "2"}, "top field first"},
        {{"-strict", "3"}, "compliance level"},
        {{"-me_threshold", "-1"}, "motion threshold"},
        {{"-v", "loud"}, "verbosity"},
        {{"-vframes", "-1"}, "-vframes: -1 is out of range"},
        {{"-dc", "12"}, "-dc: 12 is out of range (8 to 11)"},
        {{"-vol", "70000"}, "-vol"},
        {{"-fs", "-1"}, "-fs"},
        {{"-muxdelay", "1e10"}, "-muxdelay"},
        {{"-vsync", "2"}, "-vsync"},
        {{"-vdt", "49"}, "-vdt"},
        {{"-qscale", "0"}, "fixed quality"},
        {{"-qscale", "256"}, "fixed quality"},
        {{"-qscale", "nan"}, "fixed quality"},
        {{"-me", "bogus"}, "unknown motion search method 'bogus'"},
    });
}

TEST_F(OptionHandlersTest, TextsFlagsAndKeptPointers) {
    // The title texts all differ, so two handlers that write to each other's variable would show.
    ASSERT_EQ(parse({"-title", "T",      "-author", "A",         "-copyright",   "C",         "-comment",     "N",
                     "-album", "L",      "-alang",  "eng",       "-slang",       "fre",       "-passlogfile", "log",
                     "-tvstd", "pal",    "-y",      "-an",       "-vn",          "-shortest", "-copyts",      "-sameq",
                     "-re",    "-isync", "-rc_eq",  "tex^qComp", "-rc_override", "0,10,2"}),
              -1);
    EXPECT_STREQ(converter_title, "T");
    EXPECT_STREQ(converter_author, "A");
    EXPECT_STREQ(converter_copyright, "C");
    EXPECT_STREQ(converter_comment, "N");
    EXPECT_STREQ(converter_album, "L");
    EXPECT_STREQ(converter_audio_language, "eng");
    EXPECT_STREQ(converter_subtitle_language, "fre");
    EXPECT_STREQ(converter_pass_log_prefix, "log");
    EXPECT_STREQ(converter_input_extra_text, "pal");
    for (int32_t flag :
         {converter_overwrite, converter_audio_disable, converter_video_disable, converter_shortest,
          converter_copy_timestamps, converter_same_quality, converter_rate_emulation, converter_input_sync})
        EXPECT_EQ(flag, 1);
    // Kept by pointer: the argument text itself.
    EXPECT_EQ(converter_rate_expression, argv_storage_[argv_storage_.size() - 3].c_str());
    EXPECT_EQ(converter_rate_override_text, argv_storage_.back().c_str());
}

TEST_F(OptionHandlersTest, PixelLayoutsAndCodecs) {
    accept_all({
        {{"-pix_fmt", "yuv422p"}, [] { EXPECT_EQ(converter_pixel_layout, pixel_layout_find_by_name("yuv422p")); }},
        {{"-vcodec", "rawvideo"}, [] { EXPECT_EQ(converter_video_codec, CodecIdentifier::RawVideo); }},
        {{"-acodec", "pcm_s16le"}, [] { EXPECT_EQ(converter_audio_codec, CodecIdentifier::Pcm16Le); }},
        {{"-vcodec", "copy", "-acodec", "copy", "-scodec", "copy"},
         [] {
             // copy is not looked up as a codec name: it sets the copy flag of its media type, and
             // the video codec stays 0.
             EXPECT_EQ(converter_video_copy, 1);
             EXPECT_EQ(converter_audio_copy, 1);
             EXPECT_EQ(converter_subtitle_copy, 1);
             EXPECT_EQ(converter_video_codec, 0);
         }},
    });
    // A codec has to match the media type of the option, so pcm_s16le, which -acodec accepts,
    // fails with -scodec.
    refuse_all({
        {{"-pix_fmt", "yuv999"}, "unknown pixel layout 'yuv999'"},
        {{"-vcodec", "bogus"}, "unknown codec 'bogus'"},
        {{"-acodec", "rawvideo"}, "unknown codec 'rawvideo'"},  // a video codec
        {{"-scodec", "pcm_s16le"}, "unknown codec"},
    });
    // The word list prints the names on standard output and ends the program normally, so the
    // status is 0 and not -1.
    EXPECT_EQ(parse({"-pix_fmt", "list"}), 0);
    EXPECT_NE(out_.find("yuv420p"), std::string::npos);
    EXPECT_NE(out_.find("gray16le"), std::string::npos);
}

TEST_F(OptionHandlersTest, ContainerFormats) {
    // -f is looked up among demuxers and muxers at once, since the option can stand before an
    // input or an output. One hit is enough: ac3 gives both, aac only a demuxer, mpeg1video only a
    // muxer. A name found in neither list is an error.
    accept_all({
        {{"-f", "ac3"},
         [] {
             // A fatal failure returns from this lambda, which keeps the name checks below from
             // reading through a null pointer.
             ASSERT_NE(converter_forced_demuxer, nullptr);
             ASSERT_NE(converter_forced_muxer, nullptr);
             EXPECT_STREQ(converter_forced_demuxer->name, "ac3");
             EXPECT_STREQ(converter_forced_muxer->name, "ac3");
         }},
        {{"-f", "aac"},
         [] {
             EXPECT_NE(converter_forced_demuxer, nullptr);
             EXPECT_EQ(converter_forced_muxer, nullptr);
         }},
        {{"-f", "mpeg1video"},
         [] {
             EXPECT_EQ(converter_forced_demuxer, nullptr);
             EXPECT_NE(converter_forced_muxer, nullptr);
         }},
    });
    refuse_all({{{"-f", "bogus"}, "unknown format 'bogus'"}});

    // The legacy name stands for its substitute and marks later inputs.
    int status = parse({"-f", CONVERTER_LEGACY_FORMAT_NAME});
    EXPECT_EQ(converter_legacy_format_name, 1);
    EXPECT_NE(err_.find(CONVERTER_LEGACY_FORMAT_SUBSTITUTE), std::string::npos);
    if (!demuxer_find_by_name(CONVERTER_LEGACY_FORMAT_SUBSTITUTE)) {
        EXPECT_EQ(status, 1);
    }
}

// Has the signature a packet filter needs and ignores its arguments; the test below counts opened
// filters and passes no packet through them.
int test_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **, int *, const uint8_t *, int, int) {
    return 0;
}

// Has static storage because registering hands over its address, which must stay valid for later
// lookups.
PacketFilter test_packet_filter = {"cmdline_test_filter", 0, test_filter, nullptr};

TEST_F(OptionHandlersTest, PacketFiltersAppendInOrder) {
    bitstream_filter_register(&test_packet_filter);
    ASSERT_EQ(parse({"-vbsf", "cmdline_test_filter", "-vbsf", "cmdline_test_filter", "-absf", "cmdline_test_filter"}),
              -1);
    // Naming one filter twice opens it twice, so the video list has two nodes and the audio list
    // one. The fatal checks stop the test before a null node is followed.
    ASSERT_NE(converter_pending_video_filters, nullptr);
    ASSERT_NE(converter_pending_video_filters->next, nullptr);
    EXPECT_EQ(converter_pending_video_filters->next->next, nullptr);
    ASSERT_NE(converter_pending_audio_filters, nullptr);
    EXPECT_EQ(converter_pending_audio_filters->next, nullptr);
    EXPECT_EQ(parse({"-absf", "no_such_filter"}), 1);
    EXPECT_NE(err_.find("unknown bitstream filter 'no_such_filter'"), std::string::npos);
}

TEST_F(OptionHandlersTest, StatisticsFileNamesAndFrameHooks) {
    // Without a file name the option makes one up. It is matched by pattern because the six digits
    // are not fixed.
    ASSERT_EQ(parse({"-vstats"}), -1);
    ASSERT_NE(converter_video_stats_name, nullptr);
    EXPECT_TRUE(std::regex_match(converter_video_stats_name, std::regex("vstats_[0-9]{6}\\.log")))
        << converter_video_stats_name;
    // A later name replaces an earlier one, here both the generated name and a.log.
    ASSERT_EQ(parse({"-vstats_file", "a.log", "-vstats_file", "b.log"}), -1);
    EXPECT_STREQ(converter_video_stats_name, "b.log");

    EXPECT_EQ(parse({"-vhook", "blur -r 2"}), 1);
    // The flag is set although loading fails, so it does not tell that a filter is loaded.
    EXPECT_EQ(converter_frame_hooks_active, 1);
    EXPECT_NE(err_.find("picture filter 'blur -r 2' cannot be loaded"), std::string::npos) << err_;
}

TEST_F(OptionHandlersTest, StreamOptionsNeedAnOutputFile) {
    for (const char *option : {"-newvideo", "-newaudio", "-newsubtitle"}) {
        SCOPED_TRACE(option);
        // No output has been opened, so there is no file to add a stream to and the program ends.
        EXPECT_EQ(parse({option}), 1);
    }
}

// ---- Target presets ----

// Stand-ins for the disc and DV muxers while the real ones are not registered.
Muxer preset_muxers[4] = {
    {"vcd", "test VCD", nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
    {"svcd", "test SVCD", nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
    {"dvd", "test DVD", nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
    {"dv", "test DV", nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// Tests -target, which sets a group of options from one name: an optional norm prefix (pal-, ntsc-
// or film-) and a disc or tape kind. The results land in three places: the plain settings, the
// option holders, and the list of recorded option names that opening a file replays.
class PresetTest : public OptionHandlersTest {
protected:
    static void SetUpTestSuite() {
        // gtest calls the static function of the fixture class itself, so the base version runs
        // only because it is called here.
        OptionHandlersTest::SetUpTestSuite();
        // A muxer is added only when its name is found in neither list, so a registered format is
        // left alone and a repeated call adds nothing twice.
        for (Muxer &m : preset_muxers)
            if (!demuxer_find_by_name(m.name) && !muxer_find_by_name(m.name)) muxer_list_append(&m);
    }
    // Turns the filled part of the array into strings, so that the comparison is by text and not
    // by pointer.
    std::vector<std::string> recorded() const {
        return {converter_recorded_options, converter_recorded_options + converter_recorded_option_count};
    }
};

TEST_F(PresetTest, PalVcd) {
    ASSERT_EQ(parse({"-target", "pal-vcd"}), -1) << err_;
    EXPECT_STREQ(converter_forced_muxer->name, "vcd");
    EXPECT_EQ(converter_frame_width, 352);
    EXPECT_EQ(converter_frame_height, 288);
    // Compares the quotient, so 25/1 and 25000/1000 would both pass.
    EXPECT_EQ(converter_frame_rate.num, 25 * converter_frame_rate.den);
    EXPECT_EQ(converter_audio_sample_rate, 44100);
    EXPECT_EQ(converter_audio_channels, 2);
    EXPECT_FLOAT_EQ(converter_preload, 0.44f);
    EXPECT_NE(converter_video_codec, 0);
    EXPECT_NE(converter_audio_codec, 0);
    CodecSession *video = converter_option_holders[MediaType::Video];
    CodecSession *audio = converter_option_holders[MediaType::Audio];
    EXPECT_EQ(video->key_interval, 15);
    // Average, maximum and minimum are equal, which asks for a constant video rate.
    EXPECT_EQ(video->bit_rate, 1150000);
    EXPECT_EQ(video->max_bit_rate, 1150000);
    EXPECT_EQ(video->min_bit_rate, 1150000);
    EXPECT_EQ(video->rate_buffer_size, 327680);
    EXPECT_EQ(audio->bit_rate, 224000);
    EXPECT_EQ(converter_container_holder->mux_packet_size, 2324);
    EXPECT_EQ(converter_container_holder->mux_bit_rate, 1411200);
    EXPECT_EQ(video->max_consecutive_b_frames, 2);
    // The names stand in the order in which the preset sets them. Picture size, frame rate, sample
    // rate and channels are missing because they are plain settings and not options of a holder. A
    // preset step that is added or moved has to be repeated here.
    std::vector<std::string> expected = {"g",   "bf", "b",          "maxrate", "minrate",
                                         "bufsize", "ab", "packetsize", "muxrate"};
    EXPECT_EQ(recorded(), expected);
}

TEST_F(PresetTest, NtscSvcdAndFilmDvd) {
    ASSERT_EQ(parse({"-target", "ntsc-svcd"}), -1) << err_;
    EXPECT_STREQ(converter_forced_muxer->name, "svcd");
    EXPECT_EQ(converter_frame_width, 480);
    EXPECT_EQ(converter_frame_height, 480);
    EXPECT_EQ(converter_frame_rate.num, 30000);
    EXPECT_EQ(converter_frame_rate.den, 1001);
    EXPECT_EQ(converter_audio_sample_rate, 44100);
    EXPECT_EQ(converter_audio_channels, 1);  // svcd leaves the channels alone
    CodecSession *video = converter_option_holders[MediaType::Video];
    EXPECT_EQ(video->key_interval, 18);
    EXPECT_EQ(video->bit_rate, 2040000);
    EXPECT_TRUE(video->flags & CodecFlag::SvcdScanOffset);
    EXPECT_EQ(converter_video_codec, CodecIdentifier::Mpeg2Video);

    // Starts over, since a preset leaves some settings alone and values from svcd could show
    // through in the dvd checks.
    TearDown();
    SetUp();
    ASSERT_EQ(parse({"-target", "film-dvd"}), -1) << err_;
    EXPECT_STREQ(converter_forced_muxer->name, "dvd");
    EXPECT_EQ(converter_frame_width, 720);
    EXPECT_EQ(converter_frame_height, 480);
    // Film keeps the 480 lines of ntsc but runs at 24000/1001, about 23.976 pictures a second.
    EXPECT_EQ(converter_frame_rate.num, 24000);
    EXPECT_EQ(converter_frame_rate.den, 1001);
    EXPECT_EQ(converter_audio_sample_rate, 48000);
    EXPECT_EQ(converter_option_holders[MediaType::Audio]->bit_rate, 448000);
    EXPECT_EQ(converter_container_holder->mux_packet_size, 2048);
    EXPECT_EQ(converter_container_holder->mux_bit_rate, 10080000);
}

TEST_F(PresetTest, DvLayoutsAndDeducedNorms) {
    struct Case {
        Words words;
        // dv50 takes yuv422p, while plain dv takes yuv411p for ntsc and film and yuv420p for pal.
        const char *layout;
        int height;
        // The numerator is enough to tell ntsc from film, which share the height of 480.
        int rate_num;
        const char *norm_message;  // null: the norm was given
    };
    // Without a prefix the norm comes from the rate given before it: 25 means pal, and 29.97 or
    // 24000/1001 means ntsc. The preset then writes the rate of the norm, so the numerator 24000
    // turns into 30000. A prefix wins over the rate: pal-dv after -r 30000/1001 still gives 25.
    const Case cases[] = {
        {{"-r", "25", "-target", "dv50"}, "yuv422p", 576, 25, "target norm: pal"},
        {{"-r", "29.97", "-target", "dv"}, "yuv411p", 480, 30000, "target norm: ntsc"},
        {{"-r", "24000/1001", "-target", "dv"}, "yuv411p", 480, 30000, "target norm: ntsc"},
        {{"-r", "30000/1001", "-target", "pal-dv"}, "yuv420p", 576, 25, nullptr},
        {{"-target", "film-dv"}, "yuv411p", 480, 24000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.words));
        TearDown();
        SetUp();
        ASSERT_EQ(parse(c.words), -1) << err_;
        EXPECT_EQ(converter_pixel_layout, pixel_layout_find_by_name(c.layout));
        EXPECT_EQ(converter_frame_width, 720);
        EXPECT_EQ(converter_frame_height, c.height);
        EXPECT_EQ(converter_frame_rate.num, c.rate_num);
        EXPECT_EQ(converter_audio_channels, 2);
        EXPECT_EQ(converter_audio_sample_rate, 48000);
        EXPECT_EQ(converter_video_codec, 0);  // dv sets no codec
        if (c.norm_message)
            EXPECT_NE(err_.find(c.norm_message), std::string::npos) << err_;
        else
            EXPECT_EQ(err_.find("target norm"), std::string::npos) << err_;
    }
    // Quiet: no message about the deduced norm.
    ASSERT_EQ(parse({"-v", "0", "-r", "25", "-target", "dv"}), -1);
    EXPECT_EQ(err_, "");
}

TEST_F(PresetTest, NormFromAnOpenedInput) {
    Container *input = container_alloc();
    ASSERT_NE(input, nullptr);
    ContainerStream *audio = container_add_stream(input, 0);
    ContainerStream *video = container_add_stream(input, 1);
    ASSERT_NE(video, nullptr);
    audio->codec_session->media_type = MediaType::Audio;
    // The audio stream stands first and its time base matches no norm, so the search has to go on
    // to the video stream.
    audio->codec_session->time_base = Ratio{1, 44100};
    video->codec_session->media_type = MediaType::Video;
    // The time base is the length of one picture, 1001/30000 s, which is the inverse of the ntsc
    // rate of 30000/1001.
    video->codec_session->time_base = Ratio{1001, 30000};
    converter_input_files[0] = input;
    converter_input_file_count = 1;
    // -r 30 decides no norm by itself, as the next test shows, so the norm has to come from the
    // input.
    int status = parse({"-r", "30", "-target", "vcd"});
    // Undone before the status is checked: a fatal failure returns at once and would leave the
    // globals pointing to this container.
    converter_input_files[0] = nullptr;
    converter_input_file_count = 0;
    container_free(input);
    ASSERT_EQ(status, -1) << err_;
    EXPECT_EQ(converter_frame_height, 240);
    EXPECT_EQ(converter_frame_rate.num, 30000);
}

TEST_F(PresetTest, UndecidableNormAndUnknownKindsEndTheProgram) {
    // 30 is taken neither for 25 nor for 30000/1001, and no input is open to settle the norm.
    EXPECT_EQ(parse({"-r", "30", "-target", "vcd"}), 1);
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 3) << err_;
    // The message gives the kind without its norm prefix, so ntsc- leaves an empty name.
    refuse_all({
        {{"-target", "pal-xyz"}, "unknown target 'xyz'"},
        {{"-target", "ntsc-"}, "unknown target ''"},
        {{"-target", "cd"}, "unknown target 'cd'"},
    });
}

}  // namespace
