// AVI files read through the AVI-file interface layer give the same pictures
// and the same sound, in turn, as the AVI reader itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "container/input_open.h"
#include "formats/avi.h"
#include "formats/avi_file_interface.h"
#include "formats/format_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one pass over a file yields. Picture bytes stay split per packet, while sound is joined, so
// two readers that cut the sound into different packets can still compare equal.
struct Read {
    std::vector<Bytes> video;  // one entry per picture
    Bytes audio;               // all sound, in order
    std::vector<int> order;    // media type of each packet
    std::vector<int64_t> audio_pts;
    std::vector<int> audio_sizes;
    // Holds the failed open's code, or else the result of the last read, which is negative once
    // the packets have run out.
    int end = 0;
};

// The given demuxer is passed to the open call. A drop_stream of 0 or more marks that stream
// before the first packet is read; -1 keeps every stream.
Read read_all(const std::string &path, const Demuxer *demuxer, int drop_stream = -1) {
    format_registry_register_all();
    Read out;
    Container *c = nullptr;
    out.end = container_open_input_file(&c, path.c_str(), demuxer, 0, nullptr);
    if (out.end < 0) return out;
    if (drop_stream >= 0) c->streams[drop_stream]->discard_level = DiscardLevel::DropAll;
    // The cap turns an endless reader into a failure: after 100000 packets the loop stops with a
    // non-negative end, which no check for an error code accepts.
    for (int n = 0; n < 100000; n++) {
        Packet p{};
        out.end = container_read_raw_packet(c, &p);
        if (out.end < 0) break;
        // Whatever is not video is gathered as sound, so the files used here should carry just
        // those two kinds.
        const int type = c->streams[p.stream_number]->codec_session->media_type;
        out.order.push_back(type);
        if (type == MediaType::Video) {
            out.video.emplace_back(p.payload, p.payload + p.payload_size);
        } else {
            out.audio.insert(out.audio.end(), p.payload, p.payload + p.payload_size);
            out.audio_pts.push_back(p.pts);
            out.audio_sizes.push_back(p.payload_size);
        }
        packet_release(&p);
    }
    container_close_input(c);
    return out;
}

// True only when the shell command exits with status 0, so a pipeline error stops a test at its
// ASSERT_TRUE instead of leaving it with a bad file.
bool gst(const std::string &pipeline) {
    return std::system(("gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(AviFileTest, SameFramesAndSoundAsTheAviReader) {
    if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    struct Case {
        const char *name;
        std::string pipeline;
        bool has_audio;
    };
    const std::string video = "videotestsrc num-buffers=25 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! m. ";
    const std::string pcm = "audiotestsrc num-buffers=20 samplesperbuffer=2205 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! m. ";
    const std::string mp3 = "audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! m. ";
    const std::vector<Case> cases = {
        {"mjpeg_pcm", video + pcm, true},
        {"mjpeg_mp3", video + mp3, true},
        {"mjpeg_only", video, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = test_support::temp_path(std::string(k.name) + ".avi");
        ASSERT_TRUE(gst("avimux name=m ! filesink location=" + path + " " + k.pipeline));
        const Read direct = read_all(path, &avi_demuxer);
        const Read layered = read_all(path, &avi_file_demuxer);
        // The layered reader reports the end of the file as Io, so a failed open with another code
        // or a loop that hit the cap shows here.
        ASSERT_EQ(layered.end, ResultCode::Io);
        // Pinned to num-buffers=25, so that two empty readings cannot pass as equal.
        ASSERT_EQ(direct.video.size(), 25u);
        EXPECT_EQ(layered.video, direct.video);
        EXPECT_EQ(layered.audio, direct.audio);
        if (k.has_audio) {
            // Interleaved by construction: sound and pictures take turns while both last.
            ASSERT_GE(layered.order.size(), 4u);
            EXPECT_NE(layered.order[0], layered.order[1]);
            EXPECT_NE(layered.order[1], layered.order[2]);
        }
    }
}

TEST(AviFileTest, SoundComesInFrameDurationsAndDroppedStreamsArePassedOver) {
    if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string path = test_support::temp_path("pcm25.avi");
    ASSERT_TRUE(gst("avimux name=m ! filesink location=" + path +
                    " videotestsrc num-buffers=10 ! video/x-raw,width=32,height=32,framerate=25/1 ! jpegenc ! m. "
                    "audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! m."));
    const Read r = read_all(path, &avi_file_demuxer);
    ASSERT_GE(r.audio_sizes.size(), 2u);
    // The generator hands over 4410 samples (17640 bytes) at a time, so a first packet of 7056
    // bytes shows that the layer cuts sound by the picture duration: 44100 / 25 = 1764 samples of
    // 4 bytes.
    EXPECT_EQ(r.audio_sizes[0], 7056);  // 1764 samples of 16-bit stereo: 1/25 s
    EXPECT_EQ(r.audio_pts[1], 1764);    // counted in samples
    // Stream 0 is the video. Dropping it must leave the sound byte for byte as in the full
    // reading; dropping stream 1 below must leave the 10 pictures.
    const Read no_video = read_all(path, &avi_file_demuxer, 0);
    EXPECT_TRUE(no_video.video.empty());
    EXPECT_EQ(no_video.audio, r.audio);
    const Read no_audio = read_all(path, &avi_file_demuxer, 1);
    EXPECT_EQ(no_audio.video.size(), 10u);
}

TEST(AviFileTest, DamagedFilesEndCleanly) {
    if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string path = test_support::temp_path("whole.avi");
    ASSERT_TRUE(gst("avimux name=m ! filesink location=" + path +
                    " videotestsrc num-buffers=5 ! video/x-raw,width=32,height=32,framerate=25/1 ! jpegenc ! m. "
                    "audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=22050,channels=1 ! m."));
    const Bytes whole = test_support::read_file(path);
    ASSERT_GT(whole.size(), 1000u);
    const std::string damaged = test_support::temp_path("damaged.avi");
    // Steps through about 23 lengths from zero upward: a file of 1001 bytes is cut at 0, 44, 88
    // and so on to 968.
    for (size_t cut = 0; cut < whole.size(); cut += whole.size() / 23 + 1) {
        for (int flip = 0; flip < 3; flip++) {
            Bytes b(whole.begin(), whole.begin() + long(cut));
            // Changes 0, 4 or 8 byte positions worked out from the cut, so a failure repeats for
            // the same file. The empty check keeps the modulo from dividing by zero.
            for (int k = 0; k < flip * 4 && !b.empty(); k++) b[(cut * 7 + size_t(k) * 131) % b.size()] ^= 0x5A;
            ASSERT_TRUE(test_support::write_file(damaged, b));
            // The result is not looked at, since either outcome is allowed; the point is that the
            // call returns.
            read_all(damaged, &avi_file_demuxer);
        }
    }
}

TEST(AviFileTest, InterfaceRefusesWhatItCannotServe) {
    // A non-null dummy that is never dereferenced here, so the null check below proves that a
    // failed open overwrites the caller's pointer.
    AviFileHandle *file = reinterpret_cast<AviFileHandle *>(1);
    EXPECT_EQ(AVIFileOpenA(&file, "/nonexistent/x.avi", 0x20, nullptr), AVI_ERROR_FILE_OPEN);
    EXPECT_EQ(file, nullptr);
    const std::string junk = test_support::temp_path("junk.avi");
    // This file exists but has no RIFF signature, so the refusal must come from its content and
    // not from a missing path.
    test_support::write_file(junk, Bytes(100, 0x41));
    EXPECT_EQ(AVIFileOpenA(&file, junk.c_str(), 0x20, nullptr), AVI_ERROR_FILE_OPEN);
    format_registry_register_all();
    Container *c = nullptr;
    EXPECT_LT(container_open_input_file(&c, junk.c_str(), &avi_file_demuxer, 0, nullptr), 0);
}

}  // namespace
