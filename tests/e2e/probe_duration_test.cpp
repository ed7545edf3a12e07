// The duration the converter states for an input, against the length of the
// sound that went into the tool that made the file: VBR MP3 (from the frame
// count of its Xing tag, not the first frame's bit rate), CBR MP3 with an
// Info tag, native FLAC (STREAMINFO's sample count) and VOC of every width
// and channel count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// The "Duration: hh:mm:ss.t" of the input's description, in seconds; -1 when
// there is none (also for a duration not available).
double stated_duration(const std::string &messages) {
    const size_t at = messages.find("Duration: ");
    int hours = 0, minutes = 0, seconds = 0, tenths = 0;
    if (at == std::string::npos ||
        std::sscanf(messages.c_str() + at, "Duration: %d:%d:%d.%d", &hours, &minutes, &seconds, &tenths) != 4)
        return -1;
    return hours * 3600.0 + minutes * 60.0 + seconds + tenths / 10.0;
}

TEST(E2eProbeDuration, StatedDurationIsTheSoundsLength) {
    for (const char *tool : {"sox", "lame", "flac"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char *name;
        const char *make;  // bash: writes f.<ext> from in.wav
        const char *ext;
        int rate, channels;
        // The encoder's own delay and padding: up to this much more sound.
        double slack;
    };
    // MP3: lame adds 1105 samples of delay and pads the last frame.
    const Case cases[] = {
        {"lame -V 2", "lame --quiet -V 2 in.wav f.mp3", "mp3", 44100, 2, 2 * 1152 / 44100.0},
        {"lame -V 2, ID3v2 tag", "lame --quiet -V 2 --add-id3v2 --tt title in.wav f.mp3", "mp3", 44100, 2,
         2 * 1152 / 44100.0},
        {"lame -V 0 mono at 22050 Hz", "lame --quiet -V 0 in.wav f.mp3", "mp3", 22050, 1, 2 * 1152 / 22050.0},
        {"lame CBR, Info tag", "lame --quiet -b 128 in.wav f.mp3", "mp3", 44100, 2, 2 * 1152 / 44100.0},
        {"FLAC 16-bit stereo", "flac -s -f -o f.flac in.wav", "flac", 44100, 2, 0},
        {"FLAC 24-bit mono", "sox -V1 in.wav -b 24 in24.wav && flac -s -f -o f.flac in24.wav", "flac", 96000, 1, 0},
        {"VOC 8-bit mono", "$CONV -i in.wav -acodec pcm_u8 f.voc", "voc", 44100, 1, 0},
        {"VOC 8-bit stereo", "$CONV -i in.wav -acodec pcm_u8 f.voc", "voc", 22050, 2, 0},
        {"VOC 16-bit mono", "$CONV -i in.wav -acodec pcm_s16le f.voc", "voc", 44100, 1, 0},
        {"VOC 16-bit stereo", "$CONV -i in.wav -acodec pcm_s16le f.voc", "voc", 48000, 2, 0},
        // sox's own: a type 8 block for the channels before the sound block.
        {"VOC 8-bit stereo by sox", "sox -V1 in.wav -b 8 f.voc", "voc", 8000, 2, 0},
    };
    constexpr double LENGTH = 3.03;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_path("probe_duration" + std::to_string(n++));
        e2e::RunResult made = run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                                       "' && CONV='" MEDIACONV_BINARY "' && sox -V1 -n -r " + std::to_string(c.rate) +
                                       " -c " + std::to_string(c.channels) + " -b 16 in.wav synth " +
                                       std::to_string(LENGTH) + " sine 100-12000 pinknoise gain -6 && " + c.make);
        ASSERT_EQ(made.status, 0) << made.messages;
        e2e::RunResult probed = run_converter({"-i", dir + "/f." + c.ext});
        const double stated = stated_duration(probed.messages);
        // Stated in tenths of a second, cut off.
        EXPECT_GT(stated, LENGTH - 0.1) << probed.messages;
        EXPECT_LT(stated, LENGTH + c.slack + 0.001) << probed.messages;
    }
}

}  // namespace
