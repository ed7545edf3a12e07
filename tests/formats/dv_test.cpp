/*
 * Exercises DV reading and writing at three levels: the splitter that takes one frame apart, the
 * raw file demuxer, and the muxer that puts audio, timecode and dates back into frames. One group
 * of tests encodes real clips with libdv at run time and is skipped when that library is absent;
 * the others use frames built byte by byte and need no encoder. Data mostly makes a round trip: a
 * clip with known PCM goes through the splitter, or through a temporary file and the reader, and
 * must come back sample for sample. Video is compared byte for byte, while muxer output is
 * compared only in the video blocks, since the writer fills in the rest. A splitter takes a whole
 * frame first and is then asked for that frame's audio packets until it returns a negative value.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/protocol.h"
#include "container/stream_info.h"
#include "formats/dv.h"
#include "formats/format_list.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// A DIF sequence is 150 blocks of 80 bytes, or 12000 bytes. A 625/50 frame at 25 Mbit/s has 12 of
// them (144000), a 525/60 frame has 10 (120000).
constexpr int PAL_SIZE = 144000;
constexpr int NTSC_SIZE = 120000;
// Offset of the audio source pack's id byte in the first sequence: block 54 starts at 54 * 80 =
// 4320, and its three block ID bytes come before the pack. The id there is 0x50 when the frame
// carries audio.
constexpr int AUDIO_PACK_AT = 4323;

// libdv's encoder, reached without its headers: the encoder record begins
// with isPAL and is16x9.
struct LibDv {
    // Loading at run time keeps libdv out of the build and lets a machine without it skip tests
    // instead of failing to link. The handle is initialised before the constructor body runs,
    // which relies on it.
    void *lib = dlopen("libdv.so.4", RTLD_NOW);
    void *(*encoder_new)(int, int, int) = nullptr;
    void (*encoder_free)(void *) = nullptr;
    int (*encode_frame)(void *, uint8_t **, int, uint8_t *) = nullptr;
    int (*encode_audio)(void *, int16_t **, int, int, uint8_t *) = nullptr;
    LibDv() {
        // A null handle must not reach dlsym: glibc treats it as RTLD_DEFAULT and would search the
        // libraries already loaded.
        if (!lib) return;
        encoder_new = reinterpret_cast<void *(*)(int, int, int)>(dlsym(lib, "dv_encoder_new"));
        encoder_free = reinterpret_cast<void (*)(void *)>(dlsym(lib, "dv_encoder_free"));
        encode_frame =
            reinterpret_cast<int (*)(void *, uint8_t **, int, uint8_t *)>(dlsym(lib, "dv_encode_full_frame"));
        encode_audio =
            reinterpret_cast<int (*)(void *, int16_t **, int, int, uint8_t *)>(dlsym(lib, "dv_encode_full_audio"));
    }
    // dlsym gives null for a symbol it cannot find, so each pointer is tested as well as the
    // handle. Callers of make_clip need this to be true, because the clip builder calls the
    // pointers unchecked.
    bool ok() const { return lib && encoder_new && encoder_free && encode_frame && encode_audio; }
};

// The function-local static loads the library on the first call, and later calls share the same
// instance.
LibDv &libdv() {
    static LibDv instance;
    return instance;
}

// Samples the frame's audio source pack announces (48 kHz rows).
int announced_samples(const uint8_t *frame, bool pal) { return (pal ? 1896 : 1580) + (frame[4324] & 0x3F); }

struct DvClip {
    Bytes frames;              // n frames back to back
    std::vector<int16_t> pcm;  // interleaved stereo, as the frames carry it
    int frame_size = 0;
    std::vector<int> samples;  // per frame
};

// n frames of a moving RGB pattern with two 48 kHz tones, encoded by libdv.
DvClip make_clip(bool pal, int n, bool audio) {
    DvClip clip;
    LibDv &dv = libdv();
    const int w = 720, h = pal ? 576 : 480;
    clip.frame_size = pal ? PAL_SIZE : NTSC_SIZE;
    void *enc = dv.encoder_new(0, 0, 0);
    // The encoder record is opaque here, so its first two ints, isPAL and is16x9, are written
    // through a cast. This has to happen before the first frame is encoded, because the system
    // decides how many bytes are produced.
    static_cast<int *>(enc)[0] = pal ? 1 : 0;
    static_cast<int *>(enc)[1] = 0;
    Bytes rgb(size_t(w) * h * 3);
    // 4000 samples exceed the largest count a frame can announce, 1896 + 63 = 1959, so reading the
    // first count entries below stays inside both buffers.
    std::vector<int16_t> left(4000), right(4000);
    long t = 0;
    for (int k = 0; k < n; k++) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
                p[0] = uint8_t(x + 5 * k);
                p[1] = uint8_t(y);
                p[2] = uint8_t((x ^ y) + k);
            }
        Bytes frame(clip.frame_size);
        // The picture is packed RGB, three bytes a pixel, so only the first plane pointer is used.
        uint8_t *planes[3] = {rgb.data(), nullptr, nullptr};
        dv.encode_frame(enc, planes, 1, frame.data());
        if (audio) {
            for (size_t i = 0; i < left.size(); i++) {
                // The ramps depend on the running sample number t and not on the frame, so the
                // tone continues across frame borders. Different steps and moduli for left and
                // right make swapped channels or a shifted sample show up in a comparison.
                left[i] = int16_t(((t + long(i)) * 37) % 20001 - 10000);
                right[i] = int16_t(((t + long(i)) * 91) % 30001 - 15000);
            }
            int16_t *pcm[4] = {left.data(), right.data(), left.data(), right.data()};
            dv.encode_audio(enc, pcm, 2, 48000, frame.data());
            // The count can be read only after encode_audio has written the source pack into the
            // frame.
            int count = announced_samples(frame.data(), pal);
            clip.samples.push_back(count);
            for (int i = 0; i < count; i++) {
                clip.pcm.push_back(left[i]);
                clip.pcm.push_back(right[i]);
            }
            // Advances by what the frame took and not by the 4000 generated, so the next frame
            // starts at the first sample this one left out.
            t += count;
        }
        clip.frames.insert(clip.frames.end(), frame.begin(), frame.end());
    }
    dv.encoder_free(enc);
    return clip;
}

std::string temp_name(const char *stem) { return test_support::temp_path(stem); }

using test_support::read_file;
using test_support::write_file;

// Is byte offset within a frame inside a video DIF block?
bool is_video_byte(int offset) {
    int block = (offset % 12000) / 80;
    return block >= 6 && (block - 6) % 16 != 0;
}

// Fixture for tests that need libdv. A skip in SetUp keeps the test body from running, so
// make_clip is not reached without an encoder.
class DvLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        format_registry_register_all();
        if (!libdv().ok()) GTEST_SKIP() << "libdv is not installed";
    }
};

// Everything read_dv collected from one file. Samples of all the audio streams are appended to one
// pcm vector in arrival order, so it is meaningful as a signal only for files with a single stereo
// pair.
struct ReadResult {
    std::vector<Bytes> video;
    std::vector<int64_t> video_pts;
    std::vector<int16_t> pcm;
    std::vector<int64_t> audio_pts;
    int audio_streams = 0;
};

// Reads a file to its end through the container layer, optionally seeking video stream 0 to a
// frame number first. A file that cannot be opened gives an empty result and no test failure, so
// callers that expect data must check the sizes themselves.
ReadResult read_dv(const std::string &name, int64_t seek_to = -1) {
    ReadResult r;
    Container *c = nullptr;
    if (container_open_input_file(&c, name.c_str(), &dv_demuxer, 0, nullptr) != 0) return r;
    if (seek_to >= 0) {
        EXPECT_EQ(dv_demuxer_seek(c, 0, seek_to, 0), 0);
    }
    // The bound turns a demuxer that never reports the end into a finite loop, which matters for
    // the damaged files.
    for (int guard = 0; guard < 10000; guard++) {
        Packet p{};
        int size = container_read_raw_packet(c, &p);
        if (size < 0) break;
        if (p.stream_number == 0) {
            // The payload is copied because the packet is released at the end of each pass.
            r.video.emplace_back(p.payload, p.payload + p.payload_size);
            r.video_pts.push_back(p.pts);
        } else {
            const uint8_t *b = p.payload;
            // Joins little-endian byte pairs: 0x34 followed by 0x12 becomes 0x1234. The i + 1
            // bound leaves out an odd last byte.
            for (int i = 0; i + 1 < p.payload_size; i += 2) r.pcm.push_back(int16_t(b[i] | b[i + 1] << 8));
            r.audio_pts.push_back(p.pts);
        }
        packet_release(&p);
    }
    // Stream 0 is video, so the remaining streams are audio. The count has to be taken before the
    // container is closed.
    r.audio_streams = int(c->stream_count) - 1;
    container_close_input(c);
    return r;
}

TEST_F(DvLibTest, SplitterHandsOutTheFrameAndItsExactAudio) {
    for (bool pal : {true, false}) {
        SCOPED_TRACE(pal ? "625/50" : "525/60");
        DvClip clip = make_clip(pal, 6, true);
        Container *c = container_alloc();
        DvSplitter *sp = dv_splitter_create(c);
        ASSERT_NE(sp, nullptr);
        size_t sample = 0;
        int64_t bytes = 0;
        for (int k = 0; k < 6; k++) {
            uint8_t *frame = clip.frames.data() + size_t(k) * clip.frame_size;
            Packet p{};
            ASSERT_EQ(dv_splitter_produce_packet(sp, &p, frame, clip.frame_size), clip.frame_size);
            // The video packet points into the caller's frame instead of holding a copy, so the
            // frame buffer must outlive the packet.
            EXPECT_EQ(p.payload, frame);
            EXPECT_EQ(p.payload_size, clip.frame_size);
            EXPECT_EQ(p.pts, k);
            EXPECT_EQ(p.stream_number, 0);
            Packet a{};
            int size = dv_splitter_get_packet(sp, &a);
            ASSERT_EQ(size, clip.samples[k] * 4);
            // Audio time is derived from the bytes handed out so far, in units of 1/30000 s. 48000
            // Hz * 2 channels * 16 bits is 1536000 bit/s, and 240000 is 8 bits * 30000. One 625/50
            // frame of 7680 bytes gives 1200, which is 1/25 s.
            EXPECT_EQ(a.pts, bytes * 240000 / 1536000);
            EXPECT_EQ(a.stream_number, 1);
            // The index sample runs on across frames, so a sample lost or repeated at a frame
            // border shifts everything after it and fails here.
            for (int i = 0; i < size / 2; i++, sample++)
                ASSERT_EQ(int16_t(a.payload[2 * i] | a.payload[2 * i + 1] << 8), clip.pcm[sample])
                    << "frame " << k << " sample " << i;
            bytes += size;
            // A frame with one stereo pair yields one audio packet; asking again must report that
            // nothing is left.
            EXPECT_EQ(dv_splitter_get_packet(sp, &a), -1);
        }
        EXPECT_EQ(c->stream_count, 2u);
        const CodecSession *vc = c->streams[0]->codec_session;
        EXPECT_EQ(vc->codec_id, Id::DvVideo);
        EXPECT_EQ(vc->width, 720);
        EXPECT_EQ(vc->height, pal ? 576 : 480);
        EXPECT_EQ(vc->pixel_layout, pal ? PixelLayout::Planar420 : PixelLayout::Planar411);
        EXPECT_EQ(c->streams[0]->time_unit.num, pal ? 1 : 1001);
        EXPECT_EQ(c->streams[0]->time_unit.den, pal ? 25 : 30000);
        const CodecSession *ac = c->streams[1]->codec_session;
        EXPECT_EQ(ac->codec_id, Id::Pcm16Le);
        EXPECT_EQ(ac->sample_rate, 48000);
        EXPECT_EQ(ac->channels, 2);
        dv_splitter_free(sp);
        container_free(c);
    }
}

TEST_F(DvLibTest, RawReaderReadsSeeksAndDropsACutLastFrame) {
    DvClip clip = make_clip(true, 5, true);
    std::string name = temp_name("dv_read");
    write_file(name, clip.frames);
    ReadResult all = read_dv(name);
    ASSERT_EQ(all.video.size(), 5u);
    EXPECT_EQ(all.audio_streams, 1);
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(all.video_pts[k], k);
        EXPECT_TRUE(all.video[k] ==
                    Bytes(clip.frames.begin() + k * PAL_SIZE, clip.frames.begin() + (k + 1) * PAL_SIZE));
    }
    EXPECT_EQ(all.pcm, clip.pcm);

    ReadResult tail = read_dv(name, 3);
    ASSERT_EQ(tail.video.size(), 2u);
    EXPECT_EQ(tail.video_pts[0], 3);
    EXPECT_TRUE(tail.video[0] == all.video[3]);
    ASSERT_FALSE(tail.audio_pts.empty());
    // 3 frames of 1920 samples, 4 bytes each, at 1536000 bit/s in 1/30000 s.
    EXPECT_EQ(tail.audio_pts[0], int64_t{3} * 1920 * 4 * 240000 / 1536000);
    // A seek past the end lands on the last whole frame: with five frames, 99 is expected to give
    // frame 4 and then the end of the file.
    ReadResult beyond = read_dv(name, 99);
    ASSERT_EQ(beyond.video.size(), 1u);
    EXPECT_EQ(beyond.video_pts[0], 4);

    // A cut-off last frame is not handed out as a whole one.
    Bytes cut(clip.frames.begin(), clip.frames.end() - 1000);
    write_file(name, cut);
    ReadResult shorter = read_dv(name);
    EXPECT_EQ(shorter.video.size(), 4u);
    unlink(name.c_str());
}

// The splitter adds audio streams only when it meets a frame with a usable audio source pack, so a
// caller that wants both streams up front depends on stream discovery having parsed a frame.
TEST_F(DvLibTest, StreamDiscoveryFindsTheAudio) {
    DvClip clip = make_clip(true, 3, true);
    std::string name = temp_name("dv_info");
    write_file(name, clip.frames);
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, name.c_str(), &dv_demuxer, 0, nullptr), 0);
    EXPECT_GE(container_find_stream_info(c), 0);
    ASSERT_EQ(c->stream_count, 2u);
    EXPECT_EQ(c->streams[0]->codec_session->width, 720);
    EXPECT_EQ(c->streams[1]->codec_session->codec_id, Id::Pcm16Le);
    EXPECT_EQ(c->streams[1]->codec_session->sample_rate, 48000);
    container_close_input(c);
    unlink(name.c_str());
}

// Holds a muxing container and its temporary file for one test. The expected order is to add the
// streams, open the file, write the header, put packets and write the trailer. Packets go straight
// to dv_muxer_write_packet without an interleaver, so the test itself decides the order in which
// audio and video arrive.
struct DvWriter {
    Container *c = container_alloc();
    std::string name = temp_name("dv_write");
    DvWriter() {
        c->muxer = &dv_muxer;
        // The muxer keeps its state in format_state, and it must exist, zeroed, before the header
        // is written.
        c->format_state = memory_alloc_zeroed(sizeof(DvMuxState));
        c->creation_time = 1000000000;  // 2001-09-09 01:46:40 UTC
    }
    ContainerStream *video(int height, int32_t layout, int32_t codec = Id::DvVideo) {
        ContainerStream *st = container_add_stream(c, int(c->stream_count));
        st->codec_session->media_type = MediaType::Video;
        st->codec_session->codec_id = codec;
        st->codec_session->width = 720;
        st->codec_session->height = height;
        st->codec_session->pixel_layout = layout;
        return st;
    }
    ContainerStream *audio(int rate = 48000) {
        ContainerStream *st = container_add_stream(c, int(c->stream_count));
        st->codec_session->media_type = MediaType::Audio;
        st->codec_session->codec_id = Id::Pcm16Le;
        st->codec_session->sample_rate = rate;
        st->codec_session->channels = 2;
        return st;
    }
    bool open() { return bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly) == 0; }
    int put(int stream, const uint8_t *data, int size) {
        Packet p{};
        packet_init(&p);
        // Packet has a mutable payload pointer, hence the cast. The data stays the caller's and is
        // only borrowed for this call.
        p.payload = const_cast<uint8_t *>(data);
        p.payload_size = size;
        p.stream_number = stream;
        return dv_muxer_write_packet(c, &p);
    }
    // Closes the stream before the container that contains it is freed, and removes the file last.
    ~DvWriter() {
        bytestream_close(&c->byte_stream);
        container_free(c);
        unlink(name.c_str());
    }
};

TEST_F(DvLibTest, WriterRewrapsVideoUnchangedWithReadableAudio) {
    for (bool pal : {true, false}) {
        SCOPED_TRACE(pal ? "625/50" : "525/60");
        const int n = 7;
        DvClip clip = make_clip(pal, n, true);
        DvWriter w;
        w.video(pal ? 576 : 480, pal ? PixelLayout::Planar420 : PixelLayout::Planar411);
        w.audio();
        ASSERT_TRUE(w.open());
        ASSERT_EQ(dv_muxer_write_header(w.c), 0);
        // Audio is handed over in pieces that do not match the frames.
        std::vector<uint8_t> pcm_bytes;
        for (int16_t s : clip.pcm) {
            pcm_bytes.push_back(uint8_t(s));
            pcm_bytes.push_back(uint8_t(uint16_t(s) >> 8));
        }
        size_t sent = 0;
        for (int k = 0; k < n; k++) {
            ASSERT_EQ(w.put(0, clip.frames.data() + size_t(k) * clip.frame_size, clip.frame_size), 0);
            // Audio runs ahead of the video, as an interleaver by time would send it.
            size_t piece = std::min<size_t>(pcm_bytes.size() - sent, k == 0 ? 12000 : 7000);
            ASSERT_EQ(w.put(1, pcm_bytes.data() + sent, int(piece)), 0);
            sent += piece;
        }
        if (sent < pcm_bytes.size()) {
            ASSERT_EQ(w.put(1, pcm_bytes.data() + sent, int(pcm_bytes.size() - sent)), 0);
        }
        ASSERT_EQ(dv_muxer_write_trailer(w.c), 0);
        // The file is read back by name while the stream is still open, so buffered bytes have to
        // be pushed out first.
        bytestream_flush(&w.c->byte_stream);

        Bytes out = read_file(w.name);
        // One missing frame at the end is tolerated; the checks below use the number of frames
        // actually written.
        ASSERT_GE(out.size(), size_t(n - 1) * clip.frame_size);
        int frames = int(out.size() / clip.frame_size);
        for (int k = 0; k < frames; k++)
            for (int o = 0; o < clip.frame_size; o++)
                if (is_video_byte(o)) {
                    ASSERT_EQ(out[size_t(k) * clip.frame_size + o], clip.frames[size_t(k) * clip.frame_size + o])
                        << "frame " << k << " byte " << o;
                }

        // Our reader gives the audio back: 1920 (or 1600/1602) samples a frame.
        ReadResult back = read_dv(w.name);
        EXPECT_EQ(int(back.video.size()), frames);
        ASSERT_GE(back.pcm.size(), size_t(frames) * (pal ? 3840 : 3200));
        // Compares a prefix: if fewer frames came out than went in, the clip holds more PCM than
        // was read back.
        EXPECT_TRUE(std::equal(back.pcm.begin(), back.pcm.end(), clip.pcm.begin()));

        // So does GStreamer's DV demuxer.
        if (std::system("gst-inspect-1.0 dvdemux >/dev/null 2>&1") == 0) {
            std::string raw = w.name + ".raw";
            std::string cmd = "gst-launch-1.0 -q filesrc location=" + w.name +
                              " ! dvdemux name=d d.audio ! audio/x-raw ! filesink location=" + raw + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            Bytes g = read_file(raw);
            unlink(raw.c_str());
            EXPECT_EQ(g.size(), back.pcm.size() * 2);
            std::vector<int16_t> gs;
            for (size_t i = 0; i + 1 < g.size(); i += 2) gs.push_back(int16_t(g[i] | g[i + 1] << 8));
            auto diff = std::mismatch(gs.begin(), gs.end(), clip.pcm.begin());
            EXPECT_TRUE(diff.first == gs.end()) << "first difference at sample " << (diff.first - gs.begin()) << ": "
                                                << *diff.first << " against " << *diff.second;
        }
    }
}

TEST_F(DvLibTest, DamagedFilesEndCleanly) {
    // Systems mixed in one file, bytes flipped where the headers and packs
    // live and anywhere else, cut at random points.
    DvClip pal = make_clip(true, 3, true);
    DvClip ntsc = make_clip(false, 2, true);
    Bytes base = ntsc.frames;
    base.insert(base.end(), pal.frames.begin(), pal.frames.end());
    std::string name = temp_name("dv_damaged");
    // Undamaged, every frame of either system comes out whole, each system change included.
    Bytes mixed = base;
    // The extra 525/60 frame adds a change back from the larger frame size to the smaller one, so
    // both directions are covered.
    mixed.insert(mixed.end(), ntsc.frames.begin(), ntsc.frames.begin() + NTSC_SIZE);
    write_file(name, mixed);
    ReadResult whole = read_dv(name);
    ASSERT_EQ(whole.video.size(), 6u);
    const int sizes[6] = {NTSC_SIZE, NTSC_SIZE, PAL_SIZE, PAL_SIZE, PAL_SIZE, NTSC_SIZE};
    size_t at = 0;
    for (int k = 0; k < 6; k++) {
        ASSERT_EQ(int(whole.video[k].size()), sizes[k]);
        EXPECT_TRUE(std::equal(whole.video[k].begin(), whole.video[k].end(), mixed.begin() + long(at))) << k;
        at += size_t(sizes[k]);
    }
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed makes every run damage the same bytes. The
    // comma expression advances the state first and then returns it without its low eight bits,
    // which repeat after short periods in this kind of generator.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 40; round++) {
        Bytes b = base;
        for (int i = 0; i < 60; i++) {
            // Even passes strike the first 6000 bytes of a frame, where the header and the source
            // pack at 4323 lie; odd passes strike anywhere in the first 120000.
            size_t frame = next() % 5, at = next() % (i % 2 ? 120000 : 6000);
            // Turns a frame number into a file offset, with two small frames ahead of the large
            // ones: frame 3 starts at 2 * 120000 + 144000 = 384000.
            size_t offset = (frame < 2 ? frame * NTSC_SIZE : 2 * NTSC_SIZE + (frame - 2) * PAL_SIZE) + at;
            if (offset < b.size()) b[offset] = uint8_t(next());
        }
        // Two rounds in three are also cut, possibly to nothing. The cut comes after the damage,
        // so the offsets above refer to the full file.
        if (round % 3) b.resize(next() % b.size());
        write_file(name, b);
        ReadResult r = read_dv(name, round % 4 == 0 ? int64_t(next() % 6) : -1);
        // The main point is that reading ends at all. The undamaged base is 672000 bytes, room for
        // five frames of 120000, so the limit leaves some slack.
        EXPECT_LE(r.video.size(), 8u);
    }
    unlink(name.c_str());
}

// A file shorter than a frame header is refused, and the refused open keeps
// nothing (the sanitizer run shows a leak).
TEST(DvReaderTest, FilesShorterThanTheHeaderAreRefused) {
    // The header part of a sequence is six blocks of 80 bytes, or 480, so 479 is the longest
    // length that must fail. Zero covers an empty stream.
    for (int size : {0, 3, 479}) {
        Bytes file(size_t(size), 0x1F);
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, file.data(), size, 0), 0);
        Container *c = nullptr;
        EXPECT_LT(container_open_input_stream(&c, &s, "short.dv", &dv_demuxer, nullptr), 0) << size;
        EXPECT_EQ(c, nullptr);
    }
}

// ------------------------------------------------------------ hand-made frames

// A zeroed frame with the header bytes of a system and, when rate_code >= 0,
// an audio source pack.
Bytes plain_frame(bool pal, int rate_code, int quant, int beyond = 0) {
    Bytes f(pal ? PAL_SIZE : NTSC_SIZE, 0);
    f[3] = pal ? 0x80 : 0x00;
    if (rate_code >= 0) {
        f[4323] = 0x50;
        f[4324] = uint8_t(0xC0 | beyond);
        f[4326] = 0;
        f[4327] = uint8_t(rate_code << 3 | quant);
    }
    return f;
}

// Indexes 16-bit values in interleaved stereo, so even indexes are left and odd ones right.
int16_t sample_at(const Packet &a, int index) { return int16_t(a.payload[2 * index] | a.payload[2 * index + 1] << 8); }

TEST(DvSplitterTest, ShortFramesAndUnknownAudioCodes) {
    Container *c = container_alloc();
    DvSplitter *sp = dv_splitter_create(c);
    Packet p{};
    Bytes f = plain_frame(true, -1, 0);
    EXPECT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), 479), -1);
    EXPECT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), PAL_SIZE - 1), -1);
    // No audio source pack: video only, and no audio stream.
    EXPECT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), PAL_SIZE), PAL_SIZE);
    EXPECT_EQ(dv_splitter_get_packet(sp, &p), -1);
    EXPECT_EQ(c->stream_count, 1u);
    // Sample-rate codes past 32 kHz name no table row.
    for (int code = 3; code < 8; code++) {
        Bytes g = plain_frame(true, code, 0, 63);
        EXPECT_EQ(dv_splitter_produce_packet(sp, &p, g.data(), PAL_SIZE), PAL_SIZE);
        EXPECT_EQ(dv_splitter_get_packet(sp, &p), -1);
    }
    EXPECT_EQ(c->stream_count, 1u);
    dv_splitter_free(sp);
    container_free(c);
}

TEST(DvSplitterTest, RandomFramesStayInBounds) {
    Container *c = container_alloc();
    DvSplitter *sp = dv_splitter_create(c);
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 60; round++) {
        // Exactly as long as the system the bytes name, or shorter.
        Bytes f(DV_MAX_FRAME_SIZE);
        for (uint8_t &x : f) x = uint8_t(next());
        // Odd rounds force the pack id, since random bytes would seldom match it and the audio
        // path would hardly run.
        f[AUDIO_PACK_AT] = round % 2 ? 0x50 : f[AUDIO_PACK_AT];
        const DvProfile *p = dv_profile_for_frame(f.data());
        // Every fifth round passes a shorter length, which must be refused with -1 even though the
        // bytes name a valid system.
        int size = round % 5 ? p->frame_size : int(next() % p->frame_size);
        Bytes exact(f.begin(), f.begin() + size);  // lets the sanitizer see any read past it
        Packet v{}, a{};
        int r = dv_splitter_produce_packet(sp, &v, exact.data(), size);
        EXPECT_EQ(r, size == p->frame_size ? p->frame_size : -1);
        int guard = 0;
        // The guard counts the packets handed out and also ends the loop if the splitter does not
        // stop. The check after it allows two, one per stereo pair. It runs after refused frames
        // too.
        while (dv_splitter_get_packet(sp, &a) >= 0 && guard++ < 4) {
            EXPECT_LE(a.payload_size, DV_AUDIO_BUFFER_SIZE);
        }
        EXPECT_LE(guard, 2);
    }
    dv_splitter_free(sp);
    container_free(c);
}

TEST(DvSplitterTest, SixteenBitSamplesAndTheirErrorCode) {
    Container *c = container_alloc();
    DvSplitter *sp = dv_splitter_create(c);
    Bytes f = plain_frame(false, 0, 0, 20);
    // Block 6 is the first audio block. Its samples start at byte 8, after three ID bytes and a
    // five-byte pack, and are stored high byte first, so 0x12, 0x34 is the sample 0x1234.
    uint8_t *block = f.data() + 480;  // sequence 0, audio block 0
    block[8] = 0x80;                  // 0x8000 marks a bad sample
    block[9] = 0x00;
    block[10] = 0x12;
    block[11] = 0x34;
    Packet p{}, a{};
    ASSERT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), NTSC_SIZE), NTSC_SIZE);
    ASSERT_EQ(dv_splitter_get_packet(sp, &a), (1580 + 20) * 4);
    EXPECT_EQ(a.pts, 0);
    EXPECT_EQ(sample_at(a, 0), 0);
    EXPECT_EQ(sample_at(a, 90), 0x1234);  // second slot: one stride of 90 on
    ASSERT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), NTSC_SIZE), NTSC_SIZE);
    ASSERT_EQ(dv_splitter_get_packet(sp, &a), 6400);
    // The splitter carries its byte count from frame to frame, so the second packet starts where
    // the first ended: 6400 * 240000 / 1536000 = 1000, or 1/30 s.
    EXPECT_EQ(a.pts, 6400 * 240000 / 1536000);
    dv_splitter_free(sp);
    container_free(c);
}

TEST(DvSplitterTest, TwelveBitSamplesExpandToSixteen) {
    Container *c = container_alloc();
    DvSplitter *sp = dv_splitter_create(c);
    Bytes f = plain_frame(true, 2, 1);  // 32 kHz, 12-bit: two pairs
    uint8_t *block = f.data() + 480;
    // Slot 0: left 0x800 (bad sample), right 0x234 (segment 2).
    block[8] = 0x80, block[9] = 0x23, block[10] = 0x04;
    // Slot 1: left 0x7F0 (segment 7), right 0xF00 (negative, kept).
    block[11] = 0x7F, block[12] = 0xF0, block[13] = 0x00;
    // Second half (sequence 6) feeds the second pair.
    uint8_t *second = f.data() + 6 * 12000 + 480;
    second[8] = 0x10, second[9] = 0x00, second[10] = 0x00;  // left 0x100 (segment 1: kept)
    Packet p{}, a{}, b{};
    ASSERT_EQ(dv_splitter_produce_packet(sp, &p, f.data(), PAL_SIZE), PAL_SIZE);
    ASSERT_EQ(c->stream_count, 3u);
    ASSERT_EQ(dv_splitter_get_packet(sp, &a), 1264 * 4);
    // Both packets are fetched before either is examined, so the second pair must not overwrite
    // the buffer the first packet points to.
    ASSERT_EQ(dv_splitter_get_packet(sp, &b), 1264 * 4);
    EXPECT_EQ(a.stream_number, 1);
    EXPECT_EQ(b.stream_number, 2);
    EXPECT_EQ(sample_at(a, 0), 0);
    // Expansion undoes the companding segment by segment: 0x234 is 564, and (564 - 256) << 1 is
    // 616. In the top segment, 0x7F0 is 2032, and (2032 - 1536) << 6 is 31744.
    EXPECT_EQ(sample_at(a, 1), (0x234 - 256) << 1);
    // Slot 1 lands one stride further on, which is 108 values in a 625/50 frame.
    EXPECT_EQ(sample_at(a, 108), (0x7F0 - 256 * 6) << 6);
    EXPECT_EQ(sample_at(a, 109), -256);
    EXPECT_EQ(sample_at(b, 0), 0x100);
    EXPECT_EQ(c->streams[1]->codec_session->sample_rate, 32000);
    dv_splitter_free(sp);
    container_free(c);
}

TEST(DvSplitterTest, ShuffleTablesPlaceEverySampleOnce) {
    // First DIF sequence of the 525/60 table, from the standard's shuffling formula.
    const uint8_t first525[9] = {0, 30, 60, 20, 50, 80, 10, 40, 70};
    for (int j = 0; j < 9; j++) EXPECT_EQ(dv_profiles[0].audio_shuffle[0][j], first525[j]);
    for (const DvProfile &p : dv_profiles) {
        std::vector<int> seen(size_t(p.difseg_size) * 9, 0);
        for (int i = 0; i < p.difseg_size; i++)
            for (int j = 0; j < 9; j++) {
                // A table entry is the position in the interleaved output of the block's first
                // sample; later slots add the stride. A repeated entry would overwrite a sample
                // and leave another position unfilled, so each position must be seen exactly once.
                int v = p.audio_shuffle[i][j];
                ASSERT_LT(v, p.audio_stride);
                seen[size_t(v)]++;
                EXPECT_EQ(v & 1, i < p.difseg_size / 2 ? 0 : 1);  // left channel in the first half
            }
        for (int v : seen) EXPECT_EQ(v, 1);
    }
}

TEST(DvMuxerTest, PacksCarryTimecodeDateAndAudioFields) {
    DvMuxState m{};
    m.start_time = 1000000000;  // 2001-09-09 01:46:40 UTC
    uint8_t b[5];
    m.profile = &dv_profiles[0];  // 30000/1001
    m.frame_counter = 1800;       // t = 60 s: two frame numbers dropped
    dv_muxer_write_pack(&m, b, 0x13, 0);
    // Timecode is counted from the start of the recording, not from the clock. The skipped numbers
    // turn frame 1800 into 1802, which reads 00:01:00:02: BCD digits, lowest unit first, under
    // fixed flag bits.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x13, 0x42, 0x80, 0x81, 0xC0}));
    m.profile = &dv_profiles[1];  // 25 fps: no drop-frame count
    m.frame_counter = 1801;       // t = 72 s
    dv_muxer_write_pack(&m, b, 0x13, 0);
    // 1801 is 72 * 25 + 1, so the fields read 00:01:12:01.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x13, 0x41, 0x92, 0x81, 0xC0}));
    m.frame_counter = 0;
    dv_muxer_write_pack(&m, b, 0x62, 0);
    // The date is stored as BCD day, month and year: 09, 09, 01, with flag bits set on the day.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x62, 0xFF, 0xC9, 0x09, 0x01}));
    dv_muxer_write_pack(&m, b, 0x53, 0);
    // Clock time for 01:46:40 in BCD, seconds first: 0x40, 0x46 and 0x01 appear as 0xC0, 0xC6 and
    // 0xC1 once the flag bits are added.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x53, 0xFF, 0xC0, 0xC6, 0xC1}));
    dv_muxer_write_pack(&m, b, 0x50, 1);
    // 1896 + 24 = 1920, the 48 kHz samples in 1/25 s.
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x50, 0xC0 | 24, 0x01, 0xE0, 0x80}));
    dv_muxer_write_pack(&m, b, 0x51, 0);
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x51, 0x1C, 0xCF, 0xA0, 0xFF}));
    m.profile = &dv_profiles[0];  // consumer DV (APT 0) at 525/60: normal speed is 0x20
    dv_muxer_write_pack(&m, b, 0x51, 0);
    EXPECT_EQ(b[3], 0xA0);
    m.profile = &dv_profiles[4];
    // The pack writer looks at the stored frame's own header to choose the speed coding, so the
    // byte has to be set before the call. At 25 frames a second the field becomes 25 * 4 = 100.
    m.frame[4] = 0x01;  // SMPTE 314M: the frame rate times 4
    dv_muxer_write_pack(&m, b, 0x51, 0);
    EXPECT_EQ(b[3], 0x80 + 100);
    dv_muxer_write_pack(&m, b, 0x50, 0);
    EXPECT_EQ(b[3], 0xE2);
    dv_muxer_write_pack(&m, b, 0x70, 0);
    EXPECT_EQ(Bytes(b, b + 5), (Bytes{0x70, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(DvMuxerTest, FiftyMegabitFramesCarryTwoPairs) {
    format_registry_register_all();
    // A 525/60 4:2:2 frame: the video blocks hold a pattern the writer must keep.
    Bytes frame(240000);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7 + (i >> 9));
    for (int seq = 0; seq < 20; seq++)
        for (int b = 0; b < 6; b++) std::memset(&frame[size_t(seq) * 12000 + b * 80], 0xFF, 80);
    // These three bytes lie in the blocks just filled with 0xFF, so they must be set after that
    // loop. They are what marks the frame as 525/60 4:2:2, with 20 sequences of 12000 bytes.
    frame[3] = 0x3F;    // DSF 0
    frame[4] = 0x01;    // SMPTE 314M
    frame[451] = 0x04;  // 4:2:2
    DvWriter w;
    w.video(480, PixelLayout::Planar422);
    w.audio();
    w.audio();
    ASSERT_TRUE(w.open());
    ASSERT_EQ(dv_muxer_write_header(w.c), 0);
    std::vector<Bytes> pairs(2);
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < 8008 * 4; i++) pairs[p].push_back(uint8_t(i * (p ? 31 : 17) + p));
    for (int k = 0; k < 5; k++) {
        ASSERT_EQ(w.put(0, frame.data(), int(frame.size())), 0);
        // The first frame takes 1600 samples and the others 1602, so frame k starts at 6400 + (k -
        // 1) * 6408; the fifth ends at 32032, the full length.
        const int at = k == 0 ? 0 : 6400 + (k - 1) * 6408, size = k == 0 ? 6400 : 6408;
        for (int p = 0; p < 2; p++) ASSERT_EQ(w.put(1 + p, pairs[p].data() + at, size), 0);
    }
    dv_muxer_write_trailer(w.c);
    bytestream_flush(&w.c->byte_stream);
    Bytes out = read_file(w.name);
    ASSERT_EQ(out.size(), 5u * 240000);

    Container *c = container_alloc();
    DvSplitter *sp = dv_splitter_create(c);
    std::vector<Bytes> got(2);
    for (int k = 0; k < 5; k++) {
        Packet v{}, a{};
        uint8_t *f = out.data() + size_t(k) * 240000;
        ASSERT_EQ(dv_splitter_produce_packet(sp, &v, f, 240000), 240000);
        for (int o = 0; o < 240000; o++)
            if (is_video_byte(o)) {
                ASSERT_EQ(f[o], frame[size_t(o)]) << "frame " << k << " byte " << o;
            }
        while (dv_splitter_get_packet(sp, &a) > 0) {
            int p = a.stream_number - 1;
            ASSERT_TRUE(p == 0 || p == 1);
            EXPECT_EQ(a.payload_size, (k % 5 ? 1602 : 1600) * 4);
            got[size_t(p)].insert(got[size_t(p)].end(), a.payload, a.payload + a.payload_size);
        }
    }
    EXPECT_EQ(c->streams[0]->codec_session->pixel_layout, PixelLayout::Planar422);
    for (int p = 0; p < 2; p++) {
        ASSERT_EQ(got[p].size(), 8008u * 4);
        EXPECT_TRUE(std::equal(got[p].begin(), got[p].end(), pairs[p].begin())) << "pair " << p;
    }
    dv_splitter_free(sp);
    container_free(c);
}

TEST(DvMuxerTest, AudioBeyondTheBufferIsDroppedNotOverflowed) {
    format_registry_register_all();
    DvWriter w;
    w.video(576, PixelLayout::Planar420);
    w.audio();
    ASSERT_TRUE(w.open());
    ASSERT_EQ(dv_muxer_write_header(w.c), 0);
    Bytes chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i);
    // Twenty pieces of 1 MiB arrive with no video to use them up. Each call must still return 0,
    // since dropped audio is not an error.
    for (int i = 0; i < 20; i++) ASSERT_EQ(w.put(1, chunk.data(), int(chunk.size())), 0);
    auto *m = static_cast<DvMuxState *>(w.c->format_state);
    // The FIFO is full one byte below its allocated size, as is usual for a ring buffer that must
    // tell full from empty.
    EXPECT_EQ(byte_fifo_size(&m->audio_fifos[0]), DV_MUX_FIFO_SIZE - 1);
    // Frames still come out, each taking its 1920 samples.
    Bytes frame = plain_frame(true, -1, 0);
    ASSERT_EQ(w.put(0, frame.data(), PAL_SIZE), 0);
    EXPECT_EQ(m->frame_counter, 1);
    // One 625/50 frame removes 1920 * 4 = 7680 bytes, which shows that the queue still works after
    // having been full.
    EXPECT_EQ(byte_fifo_size(&m->audio_fifos[0]), DV_MUX_FIFO_SIZE - 1 - 7680);
    dv_muxer_write_trailer(w.c);
}

TEST(DvMuxerTest, HeaderRefusesWhatDvCannotHold) {
    format_registry_register_all();
    // The audio field is the number of stereo streams to add, and expected is the return value of
    // dv_muxer_write_header. The codec and audio rate vary along with the picture format, so each
    // refusal has its own row.
    struct Case {
        const char *what;
        int height;
        int32_t layout;
        int32_t codec;
        int audio;
        int rate;
        int expected;
    };
    const Case cases[] = {
        {"25 Mbit/s with one pair", 576, PixelLayout::Planar420, Id::DvVideo, 1, 48000, 0},
        {"25 Mbit/s with two pairs", 576, PixelLayout::Planar420, Id::DvVideo, 2, 48000, -1},
        {"50 Mbit/s with two pairs", 480, PixelLayout::Planar422, Id::DvVideo, 2, 48000, 0},
        {"not DV video", 576, PixelLayout::Planar420, Id::None, 0, 48000, -1},
        {"no DV system", 720, PixelLayout::Planar420, Id::DvVideo, 0, 48000, -1},
        {"44.1 kHz audio", 576, PixelLayout::Planar420, Id::DvVideo, 1, 44100, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh writer for each case keeps streams and muxer state from one row out of the next.
        DvWriter w;
        w.video(k.height, k.layout, k.codec);
        for (int i = 0; i < k.audio; i++) w.audio(k.rate);
        ASSERT_TRUE(w.open());
        EXPECT_EQ(dv_muxer_write_header(w.c), k.expected);
        if (k.expected == 0) {
            // A short video packet is refused rather than read past its end.
            uint8_t small[100] = {};
            EXPECT_LT(w.put(0, small, sizeof small), 0);
            dv_muxer_write_trailer(w.c);
        }
    }
}

}  // namespace
