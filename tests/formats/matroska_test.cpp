// Matroska reading: files made by mkvmerge and GStreamer are read with the
// frames (sizes, Adler-32 sums, timestamps, key flags) that mkvinfo lists,
// and seeks land on mkvinfo's cue points. Hand-built files cover lacing,
// block groups, unknown sizes, codec set-up and damaged headers; random
// truncation and byte flips never crash or hang.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/matroska.h"
#include "util/adler32.h"
#include "util/log.h"
#include "support/test_files.h"
#include "pipe_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

using test_support::have_program;
using test_support::read_file;
using test_support::shell_output;
using test_support::temp_path;
using test_support::write_file;

// ------------------------------------------------------------ EBML writing

Bytes id_bytes(uint32_t id) {
    // Ids already contain their length marker, so they are written as they are, without leading
    // zero bytes: 0x4286 becomes 42 86. The test for shift 0 gives id 0 one byte.
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || !b.empty() || shift == 0) b.push_back(uint8_t(id >> shift));
    return b;
}

// Writes an EBML number in the fewest bytes: n bytes carry 7 * n bits, and the marker bit in the
// first byte tells n. All ones is reserved for an unknown size, hence the - 1: 126 is FE, but 127
// needs two bytes, 40 7F; 300 is 41 2C. Also used for track numbers in blocks. The value must be
// below 2^56 - 1.
Bytes size_bytes(uint64_t size) {
    int n = 1;
    while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) n++;
    Bytes b(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; i--, size >>= 8) b[size_t(i)] = uint8_t(size);
    b[0] |= uint8_t(0x80 >> (n - 1));
    return b;
}

// Returns a new vector, so a caller may pass the variable it assigns to, as in tracks =
// cat({tracks, ...}).
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The size is taken from the finished payload, so elements are built from the inside out.
Bytes el(uint32_t id, const Bytes &payload) { return cat({id_bytes(id), size_bytes(payload.size()), payload}); }
// An element of unknown size.
Bytes open_el(uint32_t id, const Bytes &payload) {
    // 0x01 announces eight bytes, and the 56 one bits are the reserved value that size_bytes
    // avoids. The reader has to find the end of the element by itself.
    return cat({id_bytes(id), Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, payload});
}
// Big-endian in as few bytes as hold the value: 1000000 is 0F 42 40. The do loop runs once for 0
// too, which gives a payload of one zero byte instead of an empty one.
Bytes uint_el(uint32_t id, uint64_t v) {
    Bytes b;
    do {
        b.insert(b.begin(), uint8_t(v));
        v >>= 8;
    } while (v);
    return el(id, b);
}
Bytes str_el(uint32_t id, const std::string &s) { return el(id, Bytes(s.begin(), s.end())); }
// Always the 8-byte form: the bits of the double, most significant byte first, so 1.0 starts with
// 3F F0. memcpy reads the bits without breaking the aliasing rules.
Bytes float_el(uint32_t id, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Bytes b(static_cast<size_t>(8));
    for (int i = 7; i >= 0; i--, bits >>= 8) b[size_t(i)] = uint8_t(bits);
    return el(id, b);
}

Bytes ebml_header(const std::string &doc_type = "matroska") {
    return el(MkvId::Ebml, cat({uint_el(MkvId::EbmlVersion, 1), uint_el(MkvId::EbmlReadVersion, 1),
                                uint_el(MkvId::EbmlMaxIdLength, 4), uint_el(MkvId::EbmlMaxSizeLength, 8),
                                str_el(MkvId::DocType, doc_type), uint_el(MkvId::DocTypeReadVersion, 2)}));
}

// more comes last in the entry, behind TrackType and CodecId. A test that needs another order of
// the children has to build the entry itself.
Bytes track(int number, int type, const std::string &codec, const Bytes &more = {}) {
    return el(MkvId::TrackEntry, cat({uint_el(MkvId::TrackNumber, uint64_t(number)),
                                      uint_el(MkvId::TrackType, uint64_t(type)), str_el(MkvId::CodecId, codec), more}));
}

Bytes audio(double rate, int channels) {
    return el(MkvId::Audio,
              cat({float_el(MkvId::SamplingFrequency, rate), uint_el(MkvId::Channels, uint64_t(channels))}));
}

Bytes video(int w, int h, const Bytes &more = {}) {
    return el(MkvId::Video,
              cat({uint_el(MkvId::PixelWidth, uint64_t(w)), uint_el(MkvId::PixelHeight, uint64_t(h)), more}));
}

// Layout: track number as an EBML number (1 is 0x81), a signed 16-bit time relative to the
// cluster's Timecode, then the flags. In the flags 0x80 marks a key frame and 0x02, 0x04 and 0x06
// select Xiph, fixed-size and EBML lacing. With lacing, body must begin with the lace count and
// sizes.
Bytes simple_block(int track_number, int16_t timecode, uint8_t flags, const Bytes &body) {
    return el(MkvId::SimpleBlock,
              cat({size_bytes(uint64_t(track_number)), Bytes{uint8_t(timecode >> 8), uint8_t(timecode), flags}, body}));
}

// Steps of 7 run through all 256 byte values before repeating, so data cut at a wrong offset
// compares unequal: filled(4, 0) is 0, 7, 14, 21.
Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Info stands before Tracks and the clusters. The default scale of 1000000 ns makes a tick 1 ms,
// so timestamps in the tests read as milliseconds.
Bytes file_of(const Bytes &tracks, const Bytes &clusters, const Bytes &info = uint_el(MkvId::TimecodeScale, 1000000)) {
    return cat({ebml_header(), el(MkvId::Segment, cat({el(MkvId::Info, info), el(MkvId::Tracks, tracks), clusters}))});
}

// ------------------------------------------------------------ reading

struct Frame {
    int stream;
    Bytes data;
    // In ticks of the stream's time unit, not always milliseconds.
    int64_t pts;
    bool key;
    int duration;
    int64_t position;
};

// The first failed read ends the list whatever its cause, so callers compare the number of frames
// to notice an early stop. limit keeps a damaged file from being read without end.
std::vector<Frame> read_frames(Container *c, size_t limit = 200000) {
    std::vector<Frame> out;
    Packet p{};
    while (out.size() < limit) {
        if (container_read_raw_packet(c, &p) < 0) break;
        EXPECT_GE(p.payload_size, 0);
        // The bytes are copied before the packet is released. An empty packet gives an empty
        // vector without its payload pointer being used, since zero-length laces are valid.
        out.push_back({p.stream_number, p.payload_size > 0 ? Bytes(p.payload, p.payload + p.payload_size) : Bytes(),
                       p.pts, (p.flags & PacketFlag::Key) != 0, p.duration, p.byte_position});
        packet_release(&p);
    }
    return out;
}

struct Opened {
    Container *c = nullptr;
    int result = 0;
    explicit Opened(const std::string &path) {
        format_registry_register_all();
        // No demuxer is named, so the file's content has to identify the format, unlike in the
        // pipe test, which names matroska_demuxer.
        result = container_open_input_file(&c, path.c_str(), nullptr, 0, nullptr);
    }
    ~Opened() { container_close_input(c); }
    std::vector<Frame> read_all(size_t limit = 200000) { return read_frames(c, limit); }
    CodecSession *session(int i) { return c->streams[i]->codec_session; }
};

// The caller owns the result and wraps it in a unique_ptr. The name becomes the file's name: using
// it again while the earlier object is open would overwrite a file still being read.
Opened *open_bytes(const Bytes &file, const std::string &name) {
    const std::string path = temp_path(name + ".mkv");
    write_file(path, file);
    return new Opened(path);
}

// ------------------------------------------------------------ mkvinfo's view

struct ListedFrame {
    int track;
    bool key;
    int64_t ms;
    size_t size;
    uint32_t adler;
};

struct Listing {
    std::vector<int> tracks;  // track numbers in file order
    std::vector<ListedFrame> frames;
};

// Turns mkvinfo's summary into the reference the reader is compared with. Lines matching neither
// expression are skipped, so changed output from the tool shows up as a short list and not as a
// parse error; the caller checks the counts for that reason.
Listing mkvinfo_summary(const std::string &path) {
    Listing l;
    std::istringstream in(shell_output("mkvinfo -s '" + path + "'"));
    std::string line;
    const std::regex track_re("^Track ([0-9]+):");
    const std::regex frame_re(
        "^([A-Z]) frame, track ([0-9]+), timestamp ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+), "
        "(?:duration [^,]*, )?size ([0-9]+), adler 0x([0-9a-f]+)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, track_re)) {
            l.tracks.push_back(std::stoi(m[1]));
        } else if (std::regex_search(line, m, frame_re)) {
            // The fraction is added as nanoseconds, which needs all nine digits:
            // 00:01:02.040000000 gives 62040 ms. What is below a millisecond is cut off.
            const int64_t ns = ((std::stoll(m[3]) * 60 + std::stoll(m[4])) * 60 + std::stoll(m[5])) * 1000000000 +
                               std::stoll(m[6]);
            l.frames.push_back({std::stoi(m[2]), m[1] == "I", ns / 1000000, std::stoul(m[7]),
                                uint32_t(std::stoul(m[8], nullptr, 16))});
        }
    }
    return l;
}

struct ToolCase {
    // Names both the working directory and the test, so it must be letters, digits and
    // underscores.
    const char *name;
    const char *script;  // makes out.mkv in the current directory
    int streams;
};

class MatroskaToolFiles : public testing::TestWithParam<ToolCase> {};

// 40 pictures at 25 per second last 1.6 s, with key frames at most 10 pictures apart, so the seek
// test finds at least three cue points. The string must end in a separator, because the case's own
// commands follow it directly.
constexpr const char *SOURCES =
    "gst-launch-1.0 -q videotestsrc num-buffers=40 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
    "x264enc key-int-max=10 bframes=2 ! avimux ! filesink location=v.avi; "
    "gst-launch-1.0 -q audiotestsrc num-buffers=30 ! lamemp3enc ! filesink location=a.mp3; "
    "sox -n -r 22050 -c 2 -b 16 a.wav synth 1.5 sine 440; ";

// Runs the case's script in a fresh directory; "X;" at its start stands for
// the commands that make the shared sources.
std::string make_with_tools(const ToolCase &k) {
    const std::string dir = temp_path(k.name);
    std::string body = k.script;
    // The mark counts only at the very start of the script; substr drops its two characters.
    if (body.rfind("X;", 0) == 0) body = SOURCES + body.substr(2);
    const std::string script_path = dir + ".sh";
    // set -e makes the first failing command fail the script, and the directory is removed first
    // so that an out.mkv from an earlier run cannot pass for a new one.
    const std::string script = "set -e\nrm -rf '" + dir + "'\nmkdir -p '" + dir + "'\ncd '" + dir + "'\n" + body + "\n";
    write_file(script_path, script);
    // An empty path tells the caller that a tool failed.
    if (std::system(("bash '" + script_path + "' >/dev/null 2>&1").c_str()) != 0) return "";
    return dir + "/out.mkv";
}

TEST_P(MatroskaToolFiles, FramesAreThoseMkvinfoLists) {
    if (!have_program("mkvinfo") || !have_program("gst-launch-1.0") || !have_program("sox"))
        GTEST_SKIP() << "mkvtoolnix, GStreamer or sox missing";
    const ToolCase &k = GetParam();
    const std::string path = make_with_tools(k);
    ASSERT_FALSE(path.empty()) << k.script;
    const Listing listed = mkvinfo_summary(path);
    ASSERT_EQ(int(listed.tracks.size()), k.streams);
    // Keeps an empty or tiny listing from letting the comparison pass with nothing compared.
    ASSERT_GT(listed.frames.size(), 10u);

    Opened in(path);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(int(in.c->stream_count), k.streams);
    const std::vector<Frame> got = in.read_all();
    ASSERT_EQ(got.size(), listed.frames.size());
    // Streams are numbered in the order of the track entries, while mkvinfo names tracks by
    // number. A number not in the listing would read as stream 0 here.
    std::map<int, int> stream_of_track;
    for (size_t i = 0; i < listed.tracks.size(); i++) stream_of_track[listed.tracks[i]] = int(i);
    for (size_t i = 0; i < got.size(); i++) {
        const ListedFrame &want = listed.frames[i];
        const Frame &f = got[i];
        ASSERT_EQ(f.stream, stream_of_track[want.track]) << "frame " << i;
        ASSERT_EQ(f.data.size(), want.size) << "frame " << i;
        // 1 is the starting value of an Adler-32 sum.
        ASSERT_EQ(adler32_update(1, f.data.data(), f.data.size()), want.adler) << "frame " << i;
        if (in.session(f.stream)->media_type == MediaType::Video) {
            // Video is never laced here: every frame has its own block.
            const Ratio unit = in.c->streams[f.stream]->time_unit;
            // Converts ticks to milliseconds: with a unit of 1/10000, as a timestamp scale of
            // 100000 ns gives, 400 ticks are 400 * 1 / 10 = 40 ms. The denominator must be at
            // least 1000.
            EXPECT_EQ(f.pts * unit.num / (unit.den / 1000), want.ms) << "frame " << i;
            EXPECT_EQ(f.key, want.key) << "frame " << i;
        }
    }
    // From a pipe the seek head cannot be followed to the cues and back:
    // the frames are the same all the same.
    PipeInput pipe(read_file(path));
    ASSERT_EQ(pipe.open(&matroska_demuxer), 0);
    const std::vector<Frame> piped = read_frames(pipe.container());
    ASSERT_EQ(piped.size(), got.size());
    // The first reading has already been checked against mkvinfo, so it serves as the reference
    // here, for audio times and key flags too.
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(piped[i].stream, got[i].stream) << "frame " << i;
        EXPECT_TRUE(piped[i].data == got[i].data) << "frame " << i;
        EXPECT_EQ(piped[i].pts, got[i].pts) << "frame " << i;
        EXPECT_EQ(piped[i].key, got[i].key) << "frame " << i;
    }
}

// The function at the end makes readable test names, such as
// Made/MatroskaToolFiles.FramesAreThoseMkvinfoLists/webmmux.
INSTANTIATE_TEST_SUITE_P(
    Made, MatroskaToolFiles,
    testing::Values(
        ToolCase{"mkvmerge_avi_wav", "X; mkvmerge -q -o out.mkv v.avi a.wav", 2},
        ToolCase{"mkvmerge_unlaced", "X; mkvmerge -q -o out.mkv --disable-lacing v.avi a.mp3", 2},
        ToolCase{"mkvmerge_laced_mp3", "X; mkvmerge -q -o out.mkv a.mp3 a.wav", 2},
        ToolCase{"mkvmerge_timecode_scale", "X; mkvmerge -q -o out.mkv --timestamp-scale 100000 v.avi a.mp3", 2},
        ToolCase{
            "matroskamux",
            "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
            "x264enc key-int-max=10 ! matroskamux name=m ! filesink location=out.mkv audiotestsrc num-buffers=20 ! "
            "lamemp3enc ! mpegaudioparse ! m.",
            2},
        ToolCase{"matroskamux_streamable",
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                 "x264enc key-int-max=10 ! matroskamux streamable=true name=m ! filesink location=out.mkv audiotestsrc "
                 "num-buffers=20 ! lamemp3enc ! mpegaudioparse ! m.",
                 2},
        ToolCase{"webmmux",
                 "gst-launch-1.0 -q audiotestsrc num-buffers=30 ! vorbisenc ! webmmux ! filesink location=out.mkv", 1}),
    [](const testing::TestParamInfo<ToolCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ------------------------------------------------------------ cues and seeking

struct Cue {
    // Comparable with index timestamps directly only while a tick is 1 ms, as in the file of the
    // seek test.
    int64_t ms;
    int track;
    int64_t cluster_position;  // relative to the segment's payload
};

// Cue points and the segment payload's position as mkvinfo shows them.
std::vector<Cue> mkvinfo_cues(const std::string &path, int64_t *segment_start) {
    // A time line starts a new cue with track 0 and position -1, and the track and position lines
    // after it fill in the newest cue. Of several positions under one cue the last one stays.
    std::vector<Cue> cues;
    std::istringstream in(shell_output("mkvinfo -v -v '" + path + "'"));
    std::string line;
    std::smatch m;
    const std::regex time_re("Cue time: ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+)");
    const std::regex track_re("Cue track: ([0-9]+)");
    const std::regex pos_re("Cue cluster position: ([0-9]+)");
    const std::regex child_re("^\\|\\+ .* at ([0-9]+)");
    *segment_start = -1;
    // The EBML header has children of its own that child_re would match. Only the first child
    // after the segment line tells where the segment's payload begins; without one, segment_start
    // stays -1 and the test stops.
    bool in_segment = false;
    while (std::getline(in, line)) {
        if (line.rfind("+ Segment", 0) == 0) in_segment = true;
        if (in_segment && *segment_start < 0 && std::regex_search(line, m, child_re)) *segment_start = std::stoll(m[1]);
        if (std::regex_search(line, m, time_re)) {
            const int64_t ns = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000000 +
                               std::stoll(m[4]);
            cues.push_back({ns / 1000000, 0, -1});
        } else if (std::regex_search(line, m, track_re) && !cues.empty()) {
            cues.back().track = std::stoi(m[1]);
        } else if (std::regex_search(line, m, pos_re) && !cues.empty()) {
            cues.back().cluster_position = std::stoll(m[1]);
        }
    }
    return cues;
}

TEST(MatroskaSeek, CuesAfterTheClustersBecomeTheIndexAndSeeksLandOnThem) {
    if (!have_program("mkvinfo") || !have_program("gst-launch-1.0")) GTEST_SKIP() << "mkvtoolnix or GStreamer missing";
    // Clusters of 200 ms spread the 1.6 s of video over several, so the cues point to different
    // places in the file.
    const ToolCase k{"seek", "X; mkvmerge -q -o out.mkv --cluster-length 200ms v.avi a.mp3", 2};
    const std::string path = make_with_tools(k);
    ASSERT_FALSE(path.empty());
    int64_t segment_start = -1;
    const std::vector<Cue> cues = mkvinfo_cues(path, &segment_start);
    ASSERT_GE(cues.size(), 3u);
    ASSERT_GT(segment_start, 0);

    Opened in(path);
    ASSERT_EQ(in.result, 0);
    ContainerStream *video = in.c->streams[0];
    ASSERT_EQ(video->codec_session->media_type, MediaType::Video);
    // mkvmerge writes the cues behind the clusters: only the seek head finds them.
    ASSERT_EQ(video->seek_index_count, int(cues.size()));
    for (size_t i = 0; i < cues.size(); i++) {
        EXPECT_EQ(video->seek_index[i].timestamp, cues[i].ms);
        // Cue positions count from the start of the segment's payload, index positions from the
        // start of the file.
        EXPECT_EQ(video->seek_index[i].position, segment_start + cues[i].cluster_position);
    }
    // The second cue, the last and then the first: the last jump goes back over the whole file
    // after reading near its end. Index 1 exists because at least three cues were asserted.
    for (size_t i : {size_t(1), cues.size() - 1, size_t(0)}) {
        // A target just after the cue goes back to it.
        ASSERT_EQ(container_seek(in.c, 0, cues[i].ms + 5, SeekFlag::Backward), 0);
        Packet p{};
        ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
        EXPECT_EQ(p.stream_number, 0);
        EXPECT_TRUE(p.flags & PacketFlag::Key);
        EXPECT_EQ(p.pts, cues[i].ms);
        // The block lies inside the cluster, behind its header, so its position is after the cue's
        // and not equal to it.
        EXPECT_GE(p.byte_position, segment_start + cues[i].cluster_position);
        packet_release(&p);
    }
}

// ------------------------------------------------------------ hand-built files

const Bytes PCM_TRACK = track(1, 2, "A_PCM/INT/LIT", cat({uint_el(MkvId::DefaultDuration, 40000000), audio(8000, 1)}));

struct LaceCase {
    const char *name;
    uint8_t lacing_flags;
    Bytes header;  // lace count and sizes
    std::vector<size_t> sizes;
};

class MatroskaLacing : public testing::TestWithParam<LaceCase> {};

// All frames share one block, so only the first has a stored time; the others must be worked out
// from the track's default duration.
TEST_P(MatroskaLacing, LacesBecomePacketsWithRunningTimestamps) {
    const LaceCase &k = GetParam();
    size_t total = 0;
    for (size_t s : k.sizes) total += s;
    const Bytes data = filled(total, 3);
    // Cluster time 1000 and block time 20 put the first frame at 1020.
    const Bytes cluster =
        el(MkvId::Cluster, cat({uint_el(MkvId::Timecode, 1000),
                                simple_block(1, 20, uint8_t(0x80 | k.lacing_flags), cat({k.header, data}))}));
    std::unique_ptr<Opened> in(open_bytes(file_of(PCM_TRACK, cluster), k.name));
    ASSERT_EQ(in->result, 0);
    const std::vector<Frame> got = in->read_all();
    ASSERT_EQ(got.size(), k.sizes.size());
    size_t at = 0;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].data, Bytes(data.begin() + long(at), data.begin() + long(at + k.sizes[i]))) << i;
        at += k.sizes[i];
        // The times run 1020, 1060, 1100 and so on. The step is the same after a lace of zero
        // bytes, which still counts as a packet.
        EXPECT_EQ(got[i].pts, 1020 + 40 * int64_t(i));
        EXPECT_EQ(got[i].duration, 40);
        // The block's key flag goes to its first frame alone.
        EXPECT_EQ(got[i].key, i == 0);
    }
}

// The first header byte is the number of frames less one, and the last size is never stored: it is
// what remains of the block. In "xiph", 2 means three frames, of 255 + 45 = 300, 20 and the
// remaining 77 bytes. A size of exactly 255 needs a closing 0, as in "xiph_zero_lace". "fixed"
// stores no sizes: 1000 bytes over 4 frames make 250 each. In "ebml", 8191 - 280 = 7911 is written
// as 5E E7, and 300 - 280 = 20, 20 + 5 = 25, leaving 31.
INSTANTIATE_TEST_SUITE_P(Kinds, MatroskaLacing,
                         testing::Values(
                             // Xiph: 300 = 255 + 45.
                             LaceCase{"xiph", 0x02, Bytes{2, 255, 45, 20}, {300, 20, 77}},
                             LaceCase{"xiph_zero_lace", 0x02, Bytes{2, 0, 255, 0}, {0, 255, 9}},
                             LaceCase{"fixed", 0x04, Bytes{3}, {250, 250, 250, 250}},
                             // EBML: 300 as a 2-byte number, then differences -280 and +5 (biased by 8191).
                             LaceCase{"ebml",
                                      0x06,
                                      Bytes{3, 0x41, 0x2C, uint8_t(0x40 | (8191 - 280) >> 8),
                                            uint8_t((8191 - 280) & 0xFF), 0xC4 /* +5 in one byte: 63 + 5 */},
                                      {300, 20, 25, 31}},
                             LaceCase{"none", 0x00, Bytes{}, {123}}),
                         [](const testing::TestParamInfo<LaceCase> &i) { return std::string(i.param.name); });

// A Block in a group has no key flag: it is a key frame when its group has no ReferenceBlock.
TEST(MatroskaBlocks, KeyFlagsComeFromSimpleBlockFlagsAndReferenceBlocks) {
    // The Block has time 40 and flags 0. 0xD8 is -40 as a signed byte, a reference back to the
    // block at time 0. The stored duration of 7 must win over the track's 40.
    const Bytes group_ref =
        el(MkvId::BlockGroup, cat({el(MkvId::Block, cat({size_bytes(1), Bytes{0, 40, 0}, filled(10, 1)})),
                                   uint_el(MkvId::BlockDuration, 7), el(MkvId::ReferenceBlock, Bytes{0xD8})}));
    // Neither a reference nor a duration: a key frame of the default 40 ms.
    const Bytes group_key =
        el(MkvId::BlockGroup, cat({el(MkvId::Block, cat({size_bytes(1), Bytes{0, 60, 0}, filled(11, 2)}))}));
    const Bytes cluster = el(MkvId::Cluster, cat({uint_el(MkvId::Timecode, 0), simple_block(1, 0, 0x80, filled(5, 0)),
                                                  simple_block(1, 20, 0x01, filled(6, 0)), group_ref, group_key}));
    std::unique_ptr<Opened> in(open_bytes(file_of(PCM_TRACK, cluster), "keys"));
    ASSERT_EQ(in->result, 0);
    const std::vector<Frame> got = in->read_all();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].key);
    EXPECT_FALSE(got[1].key);
    EXPECT_FALSE(got[2].key);
    EXPECT_EQ(got[2].duration, 7);
    EXPECT_EQ(got[2].pts, 40);
    EXPECT_TRUE(got[3].key);
    EXPECT_EQ(got[3].duration, 40);
    EXPECT_EQ(got[3].data, filled(11, 2));
}

TEST(MatroskaBlocks, UnknownSizeClustersEndWhereTheNextBegins) {
    const Bytes c1 = open_el(MkvId::Cluster, cat({uint_el(MkvId::Timecode, 0), simple_block(1, 0, 0x80, filled(9, 1)),
                                                  simple_block(1, 40, 0x80, filled(9, 2))}));
    // The block's own time is 0, so its expected pts of 80 comes from this cluster's Timecode and
    // shows that the reader moved on from the first cluster's.
    const Bytes c2 =
        open_el(MkvId::Cluster, cat({uint_el(MkvId::Timecode, 80), simple_block(1, 0, 0x80, filled(9, 3))}));
    // Follows the second cluster directly: here it is the Cues element, and not another cluster,
    // that has to end an element of unknown size.
    const Bytes cues =
        el(MkvId::Cues,
           el(MkvId::CuePoint, cat({uint_el(MkvId::CueTime, 0),
                                    el(MkvId::CueTrackPositions,
                                       cat({uint_el(MkvId::CueTrack, 1), uint_el(MkvId::CueClusterPosition, 0)}))})));
    // An unknown-size segment too, as live writers make it.
    const Bytes file =
        cat({ebml_header("webm"), open_el(MkvId::Segment, cat({el(MkvId::Info, uint_el(MkvId::TimecodeScale, 1000000)),
                                                               el(MkvId::Tracks, PCM_TRACK), c1, c2, cues}))});
    std::unique_ptr<Opened> in(open_bytes(file, "unknown_size"));
    ASSERT_EQ(in->result, 0);
    const std::vector<Frame> got = in->read_all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pts, 0);
    EXPECT_EQ(got[1].pts, 40);
    EXPECT_EQ(got[2].pts, 80);
    EXPECT_EQ(got[2].data, filled(9, 3));
}

TEST(MatroskaTracks, CodecSetUpFromTrackEntries) {
    // The two wrapped formats carry Windows structures. The private data of track 6 is a bitmap
    // header of 20 + 20 = 40 bytes and two bytes of codec data; that of track 7 is an 18-byte wave
    // format with tag 0x55, 1 channel, 0x1F40 = 8000 Hz and 0x03E8 = 1000 bytes per second.
    const Bytes tracks = cat({
        track(1, 2, "A_AAC/MPEG4/LC", audio(48000, 2)),
        track(2, 1, "V_MPEG4/ISO/AVC",
              video(720, 576, cat({uint_el(MkvId::DisplayWidth, 640), uint_el(MkvId::DisplayHeight, 360)}))),
        // A Video element and then TrackType 2: the video type stays and the track is not kept.
        el(MkvId::TrackEntry, cat({uint_el(MkvId::TrackNumber, 3), video(16, 16), uint_el(MkvId::TrackType, 2),
                                   str_el(MkvId::CodecId, "V_MPEG2")})),
        track(4, 2, "A_PCM/INT/LIT",
              el(MkvId::Audio, cat({float_el(MkvId::SamplingFrequency, 44100), uint_el(MkvId::Channels, 2),
                                    uint_el(MkvId::BitDepth, 24)}))),
        track(5, 17, "S_TEXT/UTF8"),
        track(6, 1, "V_MS/VFW/FOURCC",
              cat({video(32, 16), el(MkvId::CodecPrivate,
                                     cat({Bytes{40, 0, 0, 0, 32, 0, 0, 0, 16, 0, 0, 0, 1, 0, 24, 0, 'M', 'J', 'P', 'G'},
                                          Bytes(20, 0), Bytes{0xAA, 0xBB}}))})),
        track(7, 2, "A_MS/ACM",
              cat({audio(8000, 1), el(MkvId::CodecPrivate,
                                      Bytes{0x55, 0, 1, 0, 0x40, 0x1F, 0, 0, 0xE8, 0x03, 0, 0, 1, 0, 0, 0, 0, 0})})),
        track(8, 2, "A_AAC/MPEG4/LC/SBR",
              el(MkvId::Audio, cat({float_el(MkvId::SamplingFrequency, 24000), uint_el(MkvId::Channels, 2),
                                    float_el(MkvId::OutputSamplingFrequency, 48000)}))),
        track(9, 2, "A_TTA1",
              el(MkvId::Audio, cat({float_el(MkvId::SamplingFrequency, 44100), uint_el(MkvId::Channels, 2),
                                    uint_el(MkvId::BitDepth, 16)}))),
    });
    // 2.5 s of 1 ms ticks.
    std::unique_ptr<Opened> in(open_bytes(
        file_of(tracks, Bytes{}, cat({uint_el(MkvId::TimecodeScale, 1000000), float_el(MkvId::Duration, 2500)})),
        "codecs"));
    ASSERT_EQ(in->result, 0);
    // Of nine entries, track 3 (conflicting types) and track 5 (a subtitle) give no stream.
    // Sessions 0 to 6 are therefore tracks 1, 2, 4, 6, 7, 8 and 9.
    ASSERT_EQ(in->c->stream_count, 7u);
    CodecSession *aac = in->session(0);
    EXPECT_EQ(aac->codec_id, CodecIdentifier::Aac);
    // The track has no private data, so these bytes are made from the entry: object type 2 in five
    // bits, frequency index 3 for 48000 Hz and 2 channels in four bits each, then zeros: 00010
    // 0011 0010 000 is 11 90.
    ASSERT_EQ(aac->extra_data_size, 2);
    EXPECT_EQ(aac->extra_data[0], 0x11);
    EXPECT_EQ(aac->extra_data[1], 0x90);
    EXPECT_EQ(aac->sample_rate, 48000);
    EXPECT_EQ(aac->channels, 2);
    EXPECT_EQ(aac->time_base.num, 21);  // 1024000 / 48000 ticks of 1 ms
    EXPECT_EQ(aac->time_base.den, 1000);
    CodecSession *avc = in->session(1);
    EXPECT_EQ(avc->codec_id, CodecIdentifier::H264);
    // Display shape over coded shape: (640 / 360) * (576 / 720) = 64 / 45 in lowest terms.
    EXPECT_EQ(avc->pixel_aspect.num, 64);
    EXPECT_EQ(avc->pixel_aspect.den, 45);
    // The codec string is the one PCM_TRACK uses; the BitDepth of 24 selects the 24-bit codec.
    EXPECT_EQ(in->session(2)->codec_id, CodecIdentifier::Pcm24Le);
    CodecSession *vfw = in->session(3);
    EXPECT_EQ(vfw->codec_id, CodecIdentifier::Mjpeg);
    EXPECT_EQ(vfw->codec_tag, codec_tag_make('M', 'J', 'P', 'G'));
    // The 42 private bytes less the 40-byte bitmap header.
    ASSERT_EQ(vfw->extra_data_size, 2);
    EXPECT_EQ(vfw->extra_data[0], 0xAA);
    EXPECT_EQ(in->session(4)->codec_id, CodecIdentifier::Mp3);
    // AudioSpecificConfig: LC at 24000 Hz, then the SBR sync extension 0x2B7,
    // object type 5, SBR present and the 48000 Hz index.
    const CodecSession *sbr = in->session(5);
    ASSERT_EQ(sbr->extra_data_size, 5);
    EXPECT_EQ(Bytes(sbr->extra_data, sbr->extra_data + 5), (Bytes{0x13, 0x10, 0x56, 0xE5, 0x98}));
    // The output rate is reported, not the 24000 Hz of the core codec.
    EXPECT_EQ(sbr->sample_rate, 48000);
    // TTA header: signature, format 1, channels, bits, rate, samples (all little-endian).
    const CodecSession *tta = in->session(6);
    // Only the first 22 of the 30 bytes are compared below.
    ASSERT_EQ(tta->extra_data_size, 30);
    // 2.5 s at 44100 Hz are 110250 samples, stored as AA AE 01 00. The count comes from the
    // Duration in Info, as the track entry has none.
    const uint32_t samples = 44100 * 5 / 2;
    EXPECT_EQ(Bytes(tta->extra_data, tta->extra_data + 22), (Bytes{'T',
                                                                   'T',
                                                                   'A',
                                                                   '1',
                                                                   1,
                                                                   0,
                                                                   2,
                                                                   0,
                                                                   16,
                                                                   0,
                                                                   0x44,
                                                                   0xAC,
                                                                   0,
                                                                   0,
                                                                   uint8_t(samples),
                                                                   uint8_t(samples >> 8),
                                                                   uint8_t(samples >> 16),
                                                                   0,
                                                                   0,
                                                                   0,
                                                                   0,
                                                                   0}));
    EXPECT_EQ(in->c->duration_us, 2500000);
}

}  // namespace

namespace {

// ------------------------------------------------------------ damaged and hostile input

Bytes real_audio_private(int coded_frame_size, int height, int frame_size, int subpacket_size, size_t length) {
    // A block of zeros with four big-endian fields at fixed offsets. Fields, or parts of them,
    // that fall past length are dropped by the bound in the loop, so a header that is too short
    // can be made: with length 40 only the coded frame size at 24 is written.
    Bytes p(length, 0);
    auto be = [&p](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes && at + size_t(i) < p.size(); i++)
            p[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    be(24, uint32_t(coded_frame_size), 4);
    be(40, uint32_t(height), 2);
    be(42, uint32_t(frame_size), 2);
    be(44, uint32_t(subpacket_size), 2);
    return p;
}

TEST(MatroskaFaults, HeaderValuesThatWouldBreakTheReaderAreRefused) {
    log_set_level(LogLevel::Error);
    // TimecodeScale 0 keeps the default tick; a frame rate of 0 leaves the default duration alone.
    {
        // Dividing by this rate would give no usable frame duration.
        const Bytes t = track(1, 1, "V_MPEG2", video(16, 16, float_el(MkvId::FrameRate, 0.0)));
        std::unique_ptr<Opened> in(open_bytes(file_of(t, Bytes{}, uint_el(MkvId::TimecodeScale, 0)), "scale0"));
        ASSERT_EQ(in->result, 0);
        const Ratio unit = in->c->streams[0]->time_unit;
        // Cross-multiplied, so 1/1000 and any unreduced form of it pass. The cast keeps a large
        // numerator from overflowing.
        EXPECT_EQ(int64_t(unit.num) * 1000, unit.den);
        // A numerator of 0 means that no frame duration was set.
        EXPECT_EQ(in->session(0)->time_base.num, 0);
    }
    // 21 track entries: 20 streams, the 21st refused.
    {
        Bytes tracks;
        for (int i = 1; i <= 21; i++) tracks = cat({tracks, track(i, 2, "A_PCM/INT/LIT", audio(8000, 1))});
        // The block of the refused track 21 comes first: it must be skipped without stopping the
        // block of track 20, which is stream 19 counted from 0.
        const Bytes cluster =
            el(MkvId::Cluster, cat({simple_block(21, 0, 0x80, filled(4, 0)), simple_block(20, 0, 0x80, filled(4, 0))}));
        std::unique_ptr<Opened> in(open_bytes(file_of(tracks, cluster), "tracks21"));
        ASSERT_EQ(in->result, 0);
        EXPECT_EQ(in->c->stream_count, 20u);
        const std::vector<Frame> got = in->read_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].stream, 19);
    }
    // RealAudio: short private data, a zero block size and a pattern larger than allowed give no stream.
    {
        // In order: 40 bytes of private data are too few, the sub-packet size is 0, the coded
        // frame size is 0, and 65535 * 65535 = 4294836225 bytes are too large a pattern. Only the
        // fifth is valid.
        const Bytes tracks = cat({
            track(1, 2, "A_REAL/COOK",
                  cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(100, 4, 100, 25, 40))})),
            track(2, 2, "A_REAL/COOK",
                  cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(100, 4, 100, 0, 80))})),
            track(3, 2, "A_REAL/28_8",
                  cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(0, 4, 100, 25, 80))})),
            track(4, 2, "A_REAL/ATRC",
                  cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(10, 65535, 65535, 5, 80))})),
            track(5, 2, "A_REAL/COOK",
                  cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(100, 2, 8, 4, 80))})),
        });
        std::unique_ptr<Opened> in(open_bytes(file_of(tracks, Bytes{}), "real_audio"));
        ASSERT_EQ(in->result, 0);
        ASSERT_EQ(in->c->stream_count, 1u);
        // The sub-packet size, since that is the size of the packets handed out.
        EXPECT_EQ(in->session(0)->block_align, 4);
        EXPECT_EQ(in->session(0)->extra_data_size, 2);  // 80 - 78
    }
}

TEST(MatroskaFaults, RealAudioFramesAreDeinterleaved) {
    // Height 2, frame 8, subpacket 4: two 8-byte frames fill the buffer; frame x, sub-packet j
    // goes to 4 * (2 * j + (x & 1)).
    const Bytes t = track(1, 2, "A_REAL/COOK",
                          cat({audio(8000, 1), el(MkvId::CodecPrivate, real_audio_private(100, 2, 8, 4, 78))}));
    // The tens digit tells the frame, so the expected packets show where each byte came from.
    const Bytes a{0, 1, 2, 3, 4, 5, 6, 7}, b{10, 11, 12, 13, 14, 15, 16, 17};
    // The third frame is too short for the pattern and is dropped.
    const Bytes cluster = el(MkvId::Cluster, cat({simple_block(1, 0, 0x80, a), simple_block(1, 10, 0x80, b),
                                                  simple_block(1, 20, 0x80, Bytes{1, 2, 3})}));
    std::unique_ptr<Opened> in(open_bytes(file_of(t, cluster), "real_interleave"));
    ASSERT_EQ(in->result, 0);
    const std::vector<Frame> got = in->read_all();
    // Frame a goes to offsets 0 and 8, frame b to 4 and 12. The 16 bytes then leave in packets of
    // 4, which alternate between a and b.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(got[1].data, (Bytes{10, 11, 12, 13}));
    EXPECT_EQ(got[2].data, (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(got[3].data, (Bytes{14, 15, 16, 17}));
}

TEST(MatroskaFaults, RealVideoSliceTablesAreChecked) {
    const Bytes t = track(1, 1, "V_REAL/RV40", cat({video(16, 16), el(MkvId::CodecPrivate, Bytes(30, 0))}));
    // The first byte is the number of slices less one, so offsets must not be empty. Eight bytes
    // follow for each slice: the value 1 and the offset, both little-endian, with offsets counted
    // from the end of the table.
    auto slices = [](std::vector<uint32_t> offsets, const Bytes &data) {
        Bytes b{uint8_t(offsets.size() - 1)};
        for (uint32_t o : offsets)
            b = cat({b, Bytes{1, 0, 0, 0, uint8_t(o), uint8_t(o >> 8), uint8_t(o >> 16), uint8_t(o >> 24)}});
        return cat({b, data});
    };
    // The first block is valid. In the last, 200 announces 201 slices, a table of 1608 bytes in a
    // frame of 10.
    const Bytes cluster =
        el(MkvId::Cluster,
           cat({
               simple_block(1, 0, 0x80, slices({0, 3}, filled(7, 1))),
               simple_block(1, 40, 0x80, slices({0, 9}, filled(7, 2))),            // offset past the data
               simple_block(1, 80, 0x80, slices({4, 2}, filled(7, 3))),            // offsets going back
               simple_block(1, 120, 0x80, Bytes{200, 0, 0, 0, 0, 0, 0, 0, 0, 1}),  // table longer than the frame
           }));
    std::unique_ptr<Opened> in(open_bytes(file_of(t, cluster), "real_video"));
    ASSERT_EQ(in->result, 0);
    // 26 of the 30 private bytes are not passed on.
    EXPECT_EQ(in->session(0)->extra_data_size, 4);
    const std::vector<Frame> got = in->read_all();
    // Both packets come from the first block: offset 0 up to 3, then 3 up to the end of its 7
    // bytes. The damaged blocks add none.
    ASSERT_EQ(got.size(), 2u);
    const Bytes first = filled(7, 1);
    EXPECT_EQ(got[0].data, Bytes(first.begin(), first.begin() + 3));
    EXPECT_EQ(got[1].data, Bytes(first.begin() + 3, first.end()));
}

TEST(MatroskaFaults, LaceSizesPastTheBlockEndTheDataAfterWhatCameBefore) {
    const Bytes good = simple_block(1, 0, 0x80, filled(10, 1));
    // Each entry starts with the flags and the frame count less one. The first size of the first
    // entry is 255 + 255 + 10 = 520, that of the second is 0x40FF, or 255. The third has size 1
    // and then the difference 127 - 63 = 64, so its second frame would need 65 bytes. The block
    // has only about 20.
    for (const Bytes &lacing :
         {Bytes{0x02, 1, 255, 255, 10}, Bytes{0x06, 1, 0x40, 0xFF}, Bytes{0x06, 2, 0x81, 0xFF, 0xFF}}) {
        const Bytes bad = cat({size_bytes(1), Bytes{0, 0}, lacing, filled(20, 2)});
        const Bytes cluster = el(MkvId::Cluster, cat({good, el(MkvId::SimpleBlock, bad), good}));
        std::unique_ptr<Opened> in(open_bytes(file_of(PCM_TRACK, cluster), "lace_overrun"));
        ASSERT_EQ(in->result, 0);
        const std::vector<Frame> got = in->read_all();
        // The good block behind the damaged one is not delivered either: reading ends at the
        // damage.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, filled(10, 1));
    }
}

struct HeaderFault {
    const char *name;
    Bytes file;
    // Whether opening is expected to succeed, damage or not.
    bool opens;
};

class MatroskaHeaderFaults : public testing::TestWithParam<HeaderFault> {};

TEST_P(MatroskaHeaderFaults, OpenOrRefuseWithoutHarm) {
    // One level below Error keeps the expected messages quiet. The check that follows is an
    // EXPECT, so a failure still gets to the last line, which sets the level back.
    log_set_level(LogLevel::Error - 1);
    std::unique_ptr<Opened> in(open_bytes(GetParam().file, GetParam().name));
    EXPECT_EQ(in->result == 0, GetParam().opens);
    // The files that open are read as well, with a limit, since damage may show only there.
    if (in->result == 0) in->read_all(1000);
    log_set_level(LogLevel::Error);
}

// "not_ebml" differs from the EBML id 1A 45 DF A3 in its last byte only. A child larger than its
// parent is refused, but a segment claiming 100000 bytes in a much shorter file still opens, like
// a recording that was cut off. In "seek_head_astray", position 0 is the seek head itself, not the
// Tags it promises.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatroskaHeaderFaults,
    testing::Values(
        HeaderFault{"doc_type", cat({ebml_header("mp4"), el(MkvId::Segment, Bytes{})}), false},
        HeaderFault{"read_version",
                    cat({el(MkvId::Ebml, cat({uint_el(MkvId::EbmlReadVersion, 2), str_el(MkvId::DocType, "matroska")})),
                         el(MkvId::Segment, Bytes{})}),
                    false},
        HeaderFault{"not_ebml", Bytes{0x1A, 0x45, 0xDF, 0xA4, 0x80}, false},
        // A track entry whose size reaches past the tracks element.
        HeaderFault{"child_past_parent",
                    cat({ebml_header(),
                         el(MkvId::Segment,
                            el(MkvId::Tracks, cat({id_bytes(MkvId::TrackEntry), size_bytes(1000), Bytes(20, 0x88)})))}),
                    false},
        // A string of 2^56 - 2 bytes: never allocated.
        HeaderFault{
            "huge_string",
            cat({ebml_header(),
                 el(MkvId::Segment, el(MkvId::Info, cat({id_bytes(MkvId::Title),
                                                         Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}})))}),
            false},
        // Seek-head entries pointing past the file or at the wrong element are ignored.
        HeaderFault{
            "seek_head_astray",
            cat({ebml_header(),
                 el(MkvId::Segment,
                    cat({el(MkvId::SeekHead, cat({el(MkvId::Seek, cat({el(MkvId::SeekId, id_bytes(MkvId::Cues)),
                                                                       uint_el(MkvId::SeekPosition, 1ull << 60)})),
                                                  el(MkvId::Seek, cat({el(MkvId::SeekId, id_bytes(MkvId::Tags)),
                                                                       uint_el(MkvId::SeekPosition, 0)}))})),
                         el(MkvId::Tracks, PCM_TRACK), el(MkvId::Cluster, simple_block(1, 0, 0x80, filled(5, 1)))}))}),
            true},
        HeaderFault{"no_clusters", file_of(PCM_TRACK, Bytes{}), true},
        HeaderFault{"segment_past_file",
                    cat({ebml_header(), id_bytes(MkvId::Segment), size_bytes(100000), el(MkvId::Tracks, PCM_TRACK),
                         el(MkvId::Cluster, simple_block(1, 0, 0x80, filled(5, 1)))}),
                    true}),
    [](const testing::TestParamInfo<HeaderFault> &i) { return std::string(i.param.name); });

TEST(MatroskaProbe, ScoresTheDocumentType) {
    format_registry_register_all();
    // "quicktim" has as many letters as "matroska", so the two headers differ in the name alone
    // and not in any size.
    const Bytes mkv = ebml_header(), webm = ebml_header("webm"), other = ebml_header("quicktim");
    auto score = [](Bytes b, size_t cut) {
        // The 32 zero bytes are padding behind the data for a probe that reads ahead; the size
        // given to it leaves them out. A cut of 1000 is longer than the headers and keeps them
        // whole.
        b.resize(std::min(b.size(), cut));
        b.resize(b.size() + 32, 0);
        ProbeBuffer p{"", b.data(), int(b.size() - 32)};
        return matroska_demuxer.probe(&p);
    };
    EXPECT_EQ(score(mkv, 1000), 100);
    EXPECT_EQ(score(webm, 1000), 100);
    EXPECT_EQ(score(other, 1000), 0);
    // One byte less than the header announces is enough to score 0, although the document type
    // itself is complete.
    EXPECT_EQ(score(mkv, mkv.size() - 1), 0);
    EXPECT_EQ(score(mkv, 4), 0);
}

TEST(MatroskaFaults, TruncatedAndFlippedFilesNeverCrashOrHang) {
    if (!have_program("mkvmerge") || !have_program("gst-launch-1.0")) GTEST_SKIP() << "mkvtoolnix or GStreamer missing";
    log_set_level(LogLevel::Error - 1);
    // A file with cues and lacing, and one of unknown sizes as live writers make them.
    const std::string mkvmerge = make_with_tools({"fuzz_source", "X; mkvmerge -q -o out.mkv v.avi a.mp3", 2});
    const std::string live = make_with_tools({"fuzz_live",
                                              "gst-launch-1.0 -q videotestsrc num-buffers=20 ! x264enc ! matroskamux "
                                              "streamable=true ! filesink location=out.mkv",
                                              1});
    ASSERT_FALSE(mkvmerge.empty());
    ASSERT_FALSE(live.empty());
    const Bytes sources[] = {read_file(mkvmerge), read_file(live)};
    // A fixed seed makes a failing round come back on the next run with the same input files and
    // standard library.
    std::mt19937 rng(1234);
    for (int round = 0; round < 80; round++) {
        // Even rounds damage the first file, odd rounds the second.
        const Bytes &original = sources[round % 2];
        Bytes b = original;
        // Every third round truncates, possibly to nothing; the others change 1 or 20 bytes
        // depending on round % 4. Round 0 cuts, round 1 changes one byte and round 2 changes
        // twenty.
        if (round % 3 == 0) {
            b.resize(std::uniform_int_distribution<size_t>(0, b.size())(rng));
        } else {
            const int flips = round % 4 < 2 ? 1 : 20;
            // The mask is 1 to 255 and never 0, so each step really changes its byte.
            for (int i = 0; i < flips; i++)
                b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^= uint8_t(1 + rng() % 255);
        }
        // The file name is the same in every round, which works because the container is closed at
        // the end of the round, before the file is written again.
        std::unique_ptr<Opened> in(open_bytes(b, "fuzz"));
        if (in->result != 0) continue;
        in->read_all(5000);
        // Damage may leave a file that opens without streams, and the seek names stream 0. Whether
        // the seek works does not matter: reading on afterwards must also come to an end.
        if (in->c->stream_count > 0) {
            container_seek(in->c, 0, 500, SeekFlag::Backward);
            in->read_all(100);
        }
    }
    log_set_level(LogLevel::Error);
}

}  // namespace
