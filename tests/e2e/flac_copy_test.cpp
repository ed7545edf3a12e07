// A native FLAC file's stream copied unchanged into FLAC, Matroska and Ogg:
// each output is checked by a reader we did not write and decodes to exactly
// the samples the flac tool decodes from the source, 24-bit ones included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

TEST(E2eFlacCopy, CopiesReadInOtherToolsToTheSourceSamples) {
    for (const char *tool : {"sox", "flac", "gst-launch-1.0", "mkvmerge", "oggz-validate"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Source {
        const char *name;
        int rate, channels, bits;
        const char *flac_options;
    };
    const Source sources[] = {
        {"16-bit stereo", 44100, 2, 16, "-5"},
        {"16-bit mono", 22050, 1, 16, "-8"},
        {"24-bit stereo", 48000, 2, 24, "-5"},
        {"24-bit mono, short blocks", 96000, 1, 24, "-5 --blocksize=1152"},
        // Metadata blocks other than STREAMINFO in front of the frames.
        {"16-bit stereo, tags and a picture of padding", 32000, 2, 16, "-5 -T TITLE=copy --padding=70000"},
    };
    struct Output {
        const char *ext;
        const char *check;   // bash, on out.<ext>; status 0 when the tool takes the file
        const char *decode;  // bash, decodes out.<ext> into dec.raw in the source's width
    };
    const Output outputs[] = {
        {"flac", "flac -s -t out.flac",
         "flac -s -f -d --force-raw-format --endian=little --sign=signed -o dec.raw out.flac"},
        {"mkv", "mkvmerge -J out.mkv | grep -q '\"codec\": \"FLAC\"'",
         "gst-launch-1.0 -q filesrc location=out.mkv ! matroskademux ! flacparse ! flacdec ! audioconvert ! "
         "audio/x-raw,format=$GST ! filesink location=dec.raw"},
        {"ogg", "oggz-validate out.ogg",
         "gst-launch-1.0 -q filesrc location=out.ogg ! oggdemux ! flacparse ! flacdec ! audioconvert ! "
         "audio/x-raw,format=$GST ! filesink location=dec.raw"},
    };
    int n = 0;
    for (const Source &src : sources) {
        const std::string dir = work_path("flac_copy" + std::to_string(n++));
        const std::string gst = src.bits == 24 ? "S24LE" : "S16LE";
        e2e::RunResult made = run_bash(
            "mkdir -p '" + dir + "' && cd '" + dir + "' && sox -V1 -n -r " + std::to_string(src.rate) + " -c " +
            std::to_string(src.channels) + " -b " + std::to_string(src.bits) +
            " in.wav synth 1.7 sine 200-9000 whitenoise gain -3 && flac -s -f " + src.flac_options +
            " -o in.flac in.wav && flac -s -f -d --force-raw-format --endian=little --sign=signed -o ref.raw in.flac");
        ASSERT_EQ(made.status, 0) << made.messages;
        const std::string reference = e2e::read_file(dir + "/ref.raw");
        ASSERT_EQ(reference.size(), size_t(src.rate * 17 / 10) * size_t(src.channels * src.bits / 8));
        for (const Output &out : outputs) {
            SCOPED_TRACE(std::string(src.name) + " into ." + out.ext);
            const std::string path = dir + "/out." + out.ext;
            e2e::RunResult run = run_converter({"-i", dir + "/in.flac", "-acodec", "copy", "-y", path});
            ASSERT_EQ(run.status, 0) << run.messages;
            e2e::RunResult checked = run_bash("cd '" + dir + "' && " + out.check);
            EXPECT_EQ(checked.status, 0) << checked.output << checked.messages;
            e2e::RunResult decoded = run_bash("cd '" + dir + "' && rm -f dec.raw && GST=" + gst + " && " + out.decode);
            ASSERT_EQ(decoded.status, 0) << decoded.messages;
            const std::string samples = e2e::read_file(dir + "/dec.raw");
            EXPECT_EQ(samples.size(), reference.size());
            EXPECT_TRUE(samples == reference);
        }
    }
}

// Frames are cut where flac put them, at the first sample's timestamp, also
// when bytes inside one frame are damaged (its CRC-16 no longer holds) or
// the file ends inside a frame: the frames around stay whole.
TEST(E2eFlacCopy, DamageStaysInsideItsFrame) {
    for (const char *tool : {"sox", "flac"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = work_path("flac_damage");
    e2e::RunResult made = run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                                   "' && sox -V1 -n -r 44100 -c 2 -b 16 in.wav synth 2 sine 200-9000 whitenoise "
                                   "gain -3 && flac -s -f -5 --blocksize=2304 -o in.flac in.wav");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string sound = e2e::read_file(dir + "/in.flac");
    auto frames_of = [&](const std::string &bytes, const char *name) {
        e2e::write_file(dir + "/" + name, bytes);
        e2e::RunResult r = run_converter({"-i", dir + "/" + name, "-acodec", "copy", "-f", "framecrc", "-"});
        EXPECT_EQ(r.status, 0) << r.messages;
        return e2e::frame_lines(r.output);
    };
    const std::vector<e2e::FrameLine> whole = frames_of(sound, "sound.flac");
    ASSERT_EQ(whole.size(), size_t((88200 + 2303) / 2304));
    size_t offset = sound.find("fLaC") + 4;
    // The metadata blocks, to the first frame.
    for (bool last = false; !last;) {
        last = uint8_t(sound[offset]) & 0x80;
        offset += 4 + (size_t(uint8_t(sound[offset + 1])) << 16 | size_t(uint8_t(sound[offset + 2])) << 8 |
                       size_t(uint8_t(sound[offset + 3])));
    }
    std::vector<size_t> starts;
    for (const e2e::FrameLine &f : whole) {
        // framecrc states the dts in 1/90000 s.
        EXPECT_NEAR(double(f.dts), 2304.0 * double(starts.size()) * 90000 / 44100, 1.0);
        starts.push_back(offset);
        offset += size_t(f.size);
    }
    ASSERT_EQ(offset, sound.size());

    // Damage in the middle of frame 10 (a byte pattern that holds no sync code).
    std::string damaged = sound;
    for (size_t i = starts[10] + 40; i < starts[11] - 40; i += 7) damaged[i] = char(damaged[i] ^ 0x5A);
    const std::vector<e2e::FrameLine> read = frames_of(damaged, "damaged.flac");
    ASSERT_EQ(read.size(), whole.size());
    for (size_t i = 0; i < read.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(read[i].size, whole[i].size);
        EXPECT_EQ(read[i].dts, whole[i].dts);
        EXPECT_EQ(read[i].checksum == whole[i].checksum, i != 10);
    }

    // The file ends inside frame 20: the frames before it are whole, the rest
    // of frame 20 is the last packet.
    const std::vector<e2e::FrameLine> cut = frames_of(sound.substr(0, starts[20] + 100), "cut.flac");
    ASSERT_EQ(cut.size(), 21u);
    for (size_t i = 0; i < 20; i++) EXPECT_EQ(cut[i].checksum, whole[i].checksum) << i;
    EXPECT_EQ(cut[20].size, 100);
}

}  // namespace
