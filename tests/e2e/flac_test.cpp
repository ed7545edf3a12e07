// mediaconv turns a FLAC file into a WAV file with the samples the flac tool decodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using test_support::read_file;

TEST(E2eFlac, WavEqualsFlacToolDecode) {
    if (!test_support::have_program("flac")) GTEST_SKIP() << "flac tool not installed";
    std::string dir = test_support::make_temp_dir("e2e_flac");
    ASSERT_FALSE(dir.empty());
    // Two channels of a 16-bit ramp with noise, 1.5 s, longer than the first 64 KiB the decoder holds.
    std::string make =
        "cd '" + dir +
        "' && head -c 264600 /dev/urandom > noise.raw && "
        "flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
        "--sample-rate=44100 -5 -o x.flac noise.raw && "
        "flac -s -f -d --force-raw-format --endian=little --sign=signed -o ref.raw x.flac && '" MEDIACONV_BINARY
        "' -y -i x.flac out.wav >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::vector<uint8_t> wav = read_file(dir + "/out.wav"), ref = read_file(dir + "/ref.raw");
    ASSERT_GT(wav.size(), 44u);
    std::string header(wav.begin(), wav.begin() + 44);
    size_t data = header.find("data");
    ASSERT_NE(data, std::string::npos);
    std::vector<uint8_t> pcm(wav.begin() + (long)data + 8, wav.end());
    EXPECT_EQ(pcm.size(), ref.size());
    EXPECT_TRUE(pcm == ref);
    test_support::remove_tree(dir);
}

// Tones compress well: each packet of the file holds many frames, and the
// decoder, giving one frame a call, still holds most of them at the end.
TEST(E2eFlac, CompressibleFileDecodesToItsLastSample) {
    if (!test_support::have_program("flac") || !test_support::have_program("sox"))
        GTEST_SKIP() << "flac or sox not installed";
    std::string dir = test_support::make_temp_dir("e2e_flac");
    ASSERT_FALSE(dir.empty());
    std::string make = "cd '" + dir +
                       "' && sox -n -r 44100 -c 2 -b 16 in.wav synth 10 sine 300 sine 500 && "
                       "flac -s -f -5 -o x.flac in.wav && sox in.wav -t raw ref.raw && '" MEDIACONV_BINARY
                       "' -y -i x.flac -f s16le out.raw >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::vector<uint8_t> out = read_file(dir + "/out.raw"), ref = read_file(dir + "/ref.raw");
    EXPECT_EQ(out.size(), ref.size());
    EXPECT_TRUE(out == ref);
    test_support::remove_tree(dir);
}

}  // namespace

namespace {

using e2e::run_bash;
using e2e::work_path;

// The top 16 bits of each little-endian sample of width bytes.
std::string top_16(const std::string &raw, int bytes) {
    std::string out;
    for (size_t i = 0; i + (size_t)bytes <= raw.size(); i += (size_t)bytes) out += raw.substr(i + bytes - 2, 2);
    return out;
}

// Noisy 24-bit audio from sox makes the flac tool use 5-bit Rice parameters
// and wide predictions; every frame must decode, to the tool's top 16 bits.
TEST(E2eFlacDeep, NoisySoxFilesDecodeToToolSamples) {
    if (!e2e::have_program("flac") || !e2e::have_program("sox")) GTEST_SKIP() << "flac or sox not installed";
    struct Case {
        const char *name;
        const char *sox;  // format and synth
        const char *level;
    } cases[] = {
        {"white6", "-r 96000 -c 6 -b 24 %s synth 2 whitenoise", "-5"},
        {"pink2", "-r 44100 -c 2 -b 24 %s synth 2 pinknoise", "-5"},
        {"white2", "-r 44100 -c 2 -b 24 %s synth 2 whitenoise", "-8"},
        {"pink6", "-r 96000 -c 6 -b 24 %s synth 1 pinknoise", "-0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = work_path(std::string(c.name) + ".wav");
        const std::string flac = work_path(std::string(c.name) + ".flac");
        const std::string ref = work_path(std::string(c.name) + ".ref"), out = work_path(std::string(c.name) + ".raw");
        char sox[256];
        std::snprintf(sox, sizeof sox, c.sox, ("'" + wav + "'").c_str());
        e2e::RunResult r = run_bash(std::string("sox -V1 -D -n ") + sox + " && flac -s -f " + c.level + " -o '" + flac +
                                    "' '" + wav +
                                    "' && flac -s -f -d --force-raw-format --endian=little "
                                    "--sign=signed -o '" +
                                    ref + "' '" + flac + "'");
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run_converter({"-y", "-i", flac, "-f", "s16le", out});
        EXPECT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(r.messages.find("rror"), std::string::npos) << r.messages.substr(0, 2000);
        const std::string want = top_16(e2e::read_file(ref), 3), got = e2e::read_file(out);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// Files shorter than the first probe round (2,048 bytes) or than the frame
// size the FLAC decoder holds before decoding: they open and convert whole,
// from a file and from a pipe.
TEST(E2eShortFiles, OpenAndConvertWhole) {
    if (!e2e::have_program("flac") || !e2e::have_program("sox")) GTEST_SKIP() << "flac or sox not installed";
    struct Case {
        const char *name;
        const char *make;  // bash; $f is the input file, $r the reference raw samples
        int width;         // bytes of a reference sample, of which the top two are wanted
    } cases[] = {
        {"s16.wav", "sox -V1 -n -r 44100 -c 2 -b 16 $f synth 0.01 sine 440 && sox $f -t raw $r", 2},
        {"u8.wav", "sox -V1 -n -r 8000 -c 1 -b 8 $f synth 0.02 sine 440 && sox $f -b 16 -e signed -t raw $r", 2},
        {"s24.wav", "sox -V1 -n -r 48000 -c 2 -b 24 $f synth 0.005 sine 440 && sox $f -t raw $r", 3},
        {"short.flac",
         "sox -V1 -n -r 44100 -c 2 -b 16 s.wav synth 1 sine 440 && flac -s -f -o $f s.wav && "
         "flac -s -f -d --force-raw-format --endian=little --sign=signed -o $r $f",
         2},
        {"tiny.flac",
         "sox -V1 -n -r 22050 -c 1 -b 16 s.wav synth 0.05 sine 440 && flac -s -f -o $f s.wav && "
         "flac -s -f -d --force-raw-format --endian=little --sign=signed -o $r $f",
         2},
        {"edge.flac",
         "sox -V1 -n -r 48000 -c 2 -b 16 s.wav synth 1.5 sine 440 sine 660 && "
         "flac -s -f -8 -o $f s.wav && "
         "flac -s -f -d --force-raw-format --endian=little --sign=signed -o $r $f",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = work_path(c.name), r = work_path(std::string(c.name) + ".ref");
        std::string make = "cd '" + e2e::work_dir() + "' && f='" + f + "' && r='" + r + "' && " + c.make;
        e2e::RunResult made = run_bash(make);
        ASSERT_EQ(made.status, 0) << made.messages;
        const std::string want = top_16(e2e::read_file(r), c.width);
        ASSERT_FALSE(want.empty());
        const std::string out = work_path(std::string(c.name) + ".raw");
        e2e::RunResult conv = e2e::run_converter({"-y", "-i", f, "-f", "s16le", out});
        EXPECT_EQ(conv.status, 0) << conv.messages;
        EXPECT_TRUE(e2e::read_file(out) == want) << "file";
        e2e::RunOptions piped;
        piped.stdin_path = f;
        conv = e2e::run_converter({"-y", "-i", "-", "-f", "s16le", out}, piped);
        EXPECT_EQ(conv.status, 0) << conv.messages;
        EXPECT_TRUE(e2e::read_file(out) == want) << "pipe";
    }
}

// -ss on a FLAC input: the seek lands on the frame that holds the asked
// sample, and the output starts with that frame; with -async 1 the samples
// before the asked one are dropped, so the output starts at it (within a
// sample: the input clock counts whole microseconds). Both are compared
// with the flac tool's decode of the whole file.
TEST(E2eFlacSeek, StartTimeLandsOnTheFrameHoldingTheSample) {
    if (!e2e::have_program("flac") || !e2e::have_program("sox")) GTEST_SKIP() << "flac or sox not installed";
    struct Case {
        const char *name;
        const char *sox;  // format and synth
        int rate, channels, width, block;
    } cases[] = {
        {"s16_stereo_4096", "-r 44100 -c 2 -b 16 %s synth 3 sine 300 whitenoise", 44100, 2, 2, 4096},
        {"s16_stereo_1152", "-r 44100 -c 2 -b 16 %s synth 3 sine 300 whitenoise", 44100, 2, 2, 1152},
        {"s24_mono_4096", "-r 48000 -c 1 -b 24 %s synth 3 pinknoise", 48000, 1, 3, 4096},
        {"s24_mono_1152", "-r 48000 -c 1 -b 24 %s synth 3 pinknoise", 48000, 1, 3, 1152},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = work_path(std::string(c.name) + ".wav");
        const std::string flac = work_path(std::string(c.name) + ".flac");
        const std::string ref = work_path(std::string(c.name) + ".ref");
        char sox[256];
        std::snprintf(sox, sizeof sox, c.sox, ("'" + wav + "'").c_str());
        e2e::RunResult r = run_bash(std::string("sox -V1 -D -n ") + sox + " && flac -s -f -5 -b " +
                                    std::to_string(c.block) + " -o '" + flac + "' '" + wav +
                                    "' && flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + ref +
                                    "' '" + flac + "'");
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string whole = top_16(e2e::read_file(ref), c.width);
        const long frame_bytes = 2L * c.channels;
        ASSERT_EQ((long)whole.size(), 3L * c.rate * frame_bytes);
        for (const char *start : {"1.0", "0.5", "2.3"}) {
            SCOPED_TRACE(std::string("-ss ") + start);
            const long sample = std::lround(std::atof(start) * c.rate);
            const std::string out = work_path(std::string(c.name) + ".raw");
            r = e2e::run_converter({"-y", "-ss", start, "-i", flac, "-f", "s16le", out});
            EXPECT_EQ(r.status, 0) << r.messages;
            EXPECT_EQ(r.messages.find("rror"), std::string::npos) << r.messages.substr(0, 2000);
            EXPECT_EQ(r.messages.find("could not seek"), std::string::npos) << r.messages.substr(0, 2000);
            const long first = sample / c.block * c.block;
            EXPECT_TRUE(e2e::read_file(out) == whole.substr((size_t)(first * frame_bytes))) << "from " << first;

            r = e2e::run_converter({"-y", "-async", "1", "-ss", start, "-i", flac, "-f", "s16le", out});
            EXPECT_EQ(r.status, 0) << r.messages;
            const std::string got = e2e::read_file(out);
            bool found = false;
            for (long at = sample - 1; at <= sample + 1 && !found; at++)
                found = got == whole.substr((size_t)(at * frame_bytes));
            EXPECT_TRUE(found) << "-async 1: " << got.size() / frame_bytes << " samples, "
                               << whole.size() / frame_bytes - sample << " after the asked one";
        }
    }
}

// A STREAMINFO with a maximum block size of 0 and a frame size (two bytes of
// a flac-made file changed, natively and as Matroska codec data) is refused
// with a message instead of crashing the converter.
TEST(E2eFlacDamaged, ZeroMaximumBlockSizeIsRefused) {
    if (!e2e::have_program("flac") || !e2e::have_program("sox") || !e2e::have_program("mkvmerge"))
        GTEST_SKIP() << "flac, sox or mkvmerge not installed";
    const std::string dir = e2e::work_dir();
    e2e::RunResult made = run_bash("cd '" + dir +
                                   "' && sox -V1 -n -r 44100 -c 2 -b 16 z.wav synth 3 sine 440 && "
                                   "flac -s -f -o z.flac z.wav && mkvmerge -q -o z.mkv z.flac");
    ASSERT_EQ(made.status, 0) << made.messages;
    for (const char *name : {"z.flac", "z.mkv"}) {
        SCOPED_TRACE(name);
        std::string bytes = e2e::read_file(work_path(name));
        const size_t marker = bytes.find("fLaC");
        ASSERT_NE(marker, std::string::npos);
        ASSERT_NE(bytes.substr(marker + 15, 3), std::string(3, '\0'));  // a maximum frame size is given
        bytes[marker + 10] = bytes[marker + 11] = '\0';
        const std::string damaged = work_path(std::string("damaged-") + name);
        e2e::write_file(damaged, bytes);
        e2e::RunResult r = e2e::run_converter({"-y", "-i", damaged, "-f", "s16le", work_path("damaged.raw")});
        EXPECT_NE(r.status, -1) << "killed by a signal";
        EXPECT_NE(r.messages.find("maximum block size"), std::string::npos) << r.messages.substr(0, 2000);
    }
}

}  // namespace
