// Whole runs of the converter on transport streams made by tstools' ps2ts
// from program streams of mjpegtools' mplex (video from mpeg2enc, MP2 audio
// from twolame): stream copy into a transport stream keeps every
// elementary byte as ts2es extracts it, tsinfo and tsreport read the output
// without CRC complaints, every PID counts on without a gap, our reader gives
// the same bytes back, and damaged inputs end without a crash or a hang.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

bool tools_present(std::string &missing) {
    for (const char *tool :
         {"gst-launch-1.0", "mpeg2enc", "mplex", "twolame", "sox", "ps2ts", "ts2es", "tsinfo", "tsreport"})
        if (!e2e::have_program(tool)) {
            missing = tool;
            return false;
        }
    return true;
}

// Files of one source: video.mpv, audio.mp2, in.mpg (mplex) and in.ts (ps2ts).
std::string make_sources(const std::string &name, int format) {
    const std::string d = work_path(name);
    const std::string f = std::to_string(format);
    const e2e::RunResult r =
        run_bash("mkdir -p " + d + " && cd " + d +
                 " && gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,format=I420,width=160,height=96,"
                 "framerate=25/1 ! y4menc ! filesink location=v.y4m"
                 " && sed -i '1s/ C420[a-z]* / C420jpeg /' v.y4m"
                 " && mpeg2enc -v 0 -f " +
                 f +
                 " -b 900 -o video.mpv < v.y4m"
                 " && sox -n -r 48000 -c 2 -b 16 a.wav synth 1.2 sine 500"
                 " && twolame --quiet -b 160 a.wav audio.mp2"
                 " && mplex -v 0 -f " +
                 f +
                 " -o in.mpg video.mpv audio.mp2"
                 " && ps2ts in.mpg in.ts");
    return r.status == 0 ? d : "";
}

std::string ts2es(const std::string &file, const char *which) {
    const std::string out = file + "." + which + ".es";
    run_bash(std::string("ts2es -q -") + which + " " + file + " " + out);
    return e2e::read_file(out);
}

// Continuity breaks per PID, from our own walk of the 188-byte packets:
// each packet with a payload carries the previous counter plus one.
int continuity_breaks(const std::string &f, int *packets) {
    std::map<int, int> last;
    int breaks = 0;
    *packets = 0;
    for (size_t at = 0; at + 188 <= f.size(); at += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
        if (p[0] != 0x47) return -1;
        ++*packets;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (!(p[3] & 0x10)) continue;
        const int cc = p[3] & 15;
        auto it = last.find(pid);
        if (it != last.end() && ((it->second + 1) & 15) != cc) breaks++;
        last[pid] = cc;
    }
    return breaks;
}

// The frames of an MP2 file, without a leading ID3v2 tag.
std::string without_id3(const std::string &f) {
    if (f.size() < 10 || f.compare(0, 3, "ID3") != 0) return f;
    const size_t size = size_t(f[6] & 0x7F) << 21 | size_t(f[7] & 0x7F) << 14 | size_t(f[8] & 0x7F) << 7 |
                        size_t(f[9] & 0x7F);
    return f.substr(10 + size);
}

struct Case {
    const char *name;
    int format;  // mpeg2enc and mplex: 0 MPEG-1, 3 MPEG-2
    const char *input;
};

class E2eMpegTs : public testing::TestWithParam<Case> {};

TEST_P(E2eMpegTs, StreamCopyKeepsEveryElementaryByte) {
    std::string missing;
    if (!tools_present(missing)) GTEST_SKIP() << missing << " is not installed";
    const Case &k = GetParam();
    const std::string d = make_sources(k.name, k.format);
    ASSERT_FALSE(d.empty());
    const std::string video = e2e::read_file(d + "/video.mpv");
    const std::string audio = e2e::read_file(d + "/audio.mp2");
    const std::string in = d + "/" + k.input;
    // What tstools take out of their own file is what went into mplex.
    if (std::string(k.input) == "in.ts") {
        ASSERT_EQ(ts2es(in, "video"), video);
        ASSERT_EQ(ts2es(in, "audio"), audio);
    }

    const std::string out = d + "/out.ts";
    const e2e::RunResult r = run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string written = e2e::read_file(out);
    EXPECT_EQ(ts2es(out, "video"), video);
    EXPECT_EQ(ts2es(out, "audio"), audio);

    int packets = 0;
    EXPECT_EQ(continuity_breaks(written, &packets), 0);
    EXPECT_EQ(size_t(packets) * 188, written.size());
    const e2e::RunResult info = run_bash("tsinfo " + out + " 2>&1; tsreport -b " + out + " 2>&1");
    EXPECT_EQ(info.output.find("CRC"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("PAT"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("duplicate packets: 0"), std::string::npos) << info.output;

    // Our own reader gives the same elementary bytes back.
    const std::string back_video = d + "/back.m2v", back_audio = d + "/back.mp2";
    ASSERT_EQ(run_converter({"-i", out, "-vcodec", "copy", "-an", "-f", "mpeg2video", "-y", back_video}).status, 0);
    ASSERT_EQ(run_converter({"-i", out, "-acodec", "copy", "-vn", "-f", "mp2", "-y", back_audio}).status, 0);
    EXPECT_EQ(e2e::read_file(back_video), video);
    EXPECT_EQ(without_id3(e2e::read_file(back_audio)), audio);
}

const Case cases[] = {
    {"ts_mpeg2", 3, "in.ts"},
    {"ts_mpeg1", 0, "in.ts"},
    {"ps_mpeg2", 3, "in.mpg"},
};

INSTANTIATE_TEST_SUITE_P(Sources, E2eMpegTs, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(E2eMpegTsPipe, PipedInputAndOutputKeepEveryElementaryByte) {
    std::string missing;
    if (!tools_present(missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string d = make_sources("pipe", 3);
    ASSERT_FALSE(d.empty());
    // A pipe cannot seek back: the tables are read and the start is taken
    // up again within what the input buffer holds.
    e2e::RunOptions options;
    options.stdin_path = d + "/in.ts";
    options.stdout_path = d + "/out.ts";
    const e2e::RunResult r = run_converter(
        {"-f", "mpegts", "-i", "pipe:", "-vcodec", "copy", "-acodec", "copy", "-f", "mpegts", "pipe:"}, options);
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(ts2es(d + "/out.ts", "video"), e2e::read_file(d + "/video.mpv"));
    EXPECT_EQ(ts2es(d + "/out.ts", "audio"), e2e::read_file(d + "/audio.mp2"));
}

TEST(E2eMpegTsDamage, DamagedInputsEndWithoutCrashOrHang) {
    std::string missing;
    if (!tools_present(missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string d = make_sources("damage", 3);
    ASSERT_FALSE(d.empty());
    const std::string f = e2e::read_file(d + "/in.ts");
    std::mt19937 rng(11);
    for (int round = 0; round < 9; round++) {
        std::string g = f;
        switch (round % 3) {
        case 0: g.resize(rng() % g.size()); break;
        case 1:
            for (int i = 0; i < 200; i++) g[rng() % g.size()] ^= char(1 << (rng() % 8));
            break;
        default:
            for (int i = 0; i < 40; i++) {
                const size_t at = (rng() % (g.size() / 188)) * 188;
                if (at + 188 <= g.size()) g.erase(at, 188);
            }
        }
        const std::string in = d + "/damaged" + std::to_string(round) + ".ts";
        e2e::write_file(in, g);
        e2e::RunOptions options;
        options.time_limit = 30;
        const e2e::RunResult r =
            run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", d + "/damaged_out.ts"}, options);
        EXPECT_FALSE(r.timed_out) << round;
        // An error exit is fine; a signal (status -1) is not.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << round << ": " << r.status << "\n" << r.messages;
        // A sanitizer build reports faults on standard error and exits with 1.
        EXPECT_EQ(r.messages.find("Sanitizer"), std::string::npos) << round << "\n" << r.messages;
        EXPECT_EQ(r.messages.find("runtime error"), std::string::npos) << round << "\n" << r.messages;
    }
}

}  // namespace
