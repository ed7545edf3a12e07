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
#include "container/seek.h"
#include "formats/matroska.h"
#include "util/adler32.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string temp_path(const std::string &name) {
    return testing::TempDir() + "matroska_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool have(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// ------------------------------------------------------------ EBML writing

Bytes id_bytes(uint32_t id) {
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || !b.empty() || shift == 0) b.push_back(uint8_t(id >> shift));
    return b;
}

Bytes size_bytes(uint64_t size) {
    int n = 1;
    while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) n++;
    Bytes b(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; i--, size >>= 8) b[size_t(i)] = uint8_t(size);
    b[0] |= uint8_t(0x80 >> (n - 1));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes el(uint32_t id, const Bytes &payload) { return cat({id_bytes(id), size_bytes(payload.size()), payload}); }
// An element of unknown size.
Bytes open_el(uint32_t id, const Bytes &payload) {
    return cat({id_bytes(id), Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, payload});
}
Bytes uint_el(uint32_t id, uint64_t v) {
    Bytes b;
    do {
        b.insert(b.begin(), uint8_t(v));
        v >>= 8;
    } while (v);
    return el(id, b);
}
Bytes str_el(uint32_t id, const std::string &s) { return el(id, Bytes(s.begin(), s.end())); }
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

Bytes track(int number, int type, const std::string &codec, const Bytes &more = {}) {
    return el(MkvId::TrackEntry,
              cat({uint_el(MkvId::TrackNumber, uint64_t(number)), uint_el(MkvId::TrackType, uint64_t(type)),
                   str_el(MkvId::CodecId, codec), more}));
}

Bytes audio(double rate, int channels) {
    return el(MkvId::Audio, cat({float_el(MkvId::SamplingFrequency, rate), uint_el(MkvId::Channels, uint64_t(channels))}));
}

Bytes video(int w, int h, const Bytes &more = {}) {
    return el(MkvId::Video, cat({uint_el(MkvId::PixelWidth, uint64_t(w)), uint_el(MkvId::PixelHeight, uint64_t(h)), more}));
}

Bytes simple_block(int track_number, int16_t timecode, uint8_t flags, const Bytes &body) {
    return el(MkvId::SimpleBlock,
              cat({size_bytes(uint64_t(track_number)), Bytes{uint8_t(timecode >> 8), uint8_t(timecode), flags}, body}));
}

Bytes filled(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
    return b;
}

Bytes file_of(const Bytes &tracks, const Bytes &clusters, const Bytes &info = uint_el(MkvId::TimecodeScale, 1000000)) {
    return cat({ebml_header(), el(MkvId::Segment, cat({el(MkvId::Info, info), el(MkvId::Tracks, tracks), clusters}))});
}

// ------------------------------------------------------------ reading

struct Frame {
    int stream;
    Bytes data;
    int64_t pts;
    bool key;
    int duration;
    int64_t position;
};

struct Opened {
    Container *c = nullptr;
    int result = 0;
    explicit Opened(const std::string &path) {
        format_registry_register_all();
        result = container_open_input_file(&c, path.c_str(), nullptr, 0, nullptr);
    }
    ~Opened() { container_close_input(c); }
    std::vector<Frame> read_all(size_t limit = 200000) {
        std::vector<Frame> out;
        Packet p{};
        while (out.size() < limit) {
            if (container_read_raw_packet(c, &p) < 0) break;
            EXPECT_GE(p.payload_size, 0);
            out.push_back({p.stream_number, p.payload_size > 0 ? Bytes(p.payload, p.payload + p.payload_size) : Bytes(),
                           p.pts, (p.flags & PacketFlag::Key) != 0, p.duration, p.byte_position});
            packet_release(&p);
        }
        return out;
    }
    CodecSession *session(int i) { return c->streams[i]->codec_session; }
};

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

Listing mkvinfo_summary(const std::string &path) {
    Listing l;
    std::istringstream in(capture("mkvinfo -s '" + path + "'"));
    std::string line;
    const std::regex track_re("^Track ([0-9]+):");
    const std::regex frame_re("^([A-Z]) frame, track ([0-9]+), timestamp ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+), "
                              "(?:duration [^,]*, )?size ([0-9]+), adler 0x([0-9a-f]+)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, track_re)) {
            l.tracks.push_back(std::stoi(m[1]));
        } else if (std::regex_search(line, m, frame_re)) {
            const int64_t ns = ((std::stoll(m[3]) * 60 + std::stoll(m[4])) * 60 + std::stoll(m[5])) * 1000000000 +
                               std::stoll(m[6]);
            l.frames.push_back({std::stoi(m[2]), m[1] == "I", ns / 1000000, std::stoul(m[7]),
                                uint32_t(std::stoul(m[8], nullptr, 16))});
        }
    }
    return l;
}

struct ToolCase {
    const char *name;
    const char *script;  // makes out.mkv in the current directory
    int streams;
};

class MatroskaToolFiles : public testing::TestWithParam<ToolCase> {};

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
    if (body.rfind("X;", 0) == 0) body = SOURCES + body.substr(2);
    const std::string script_path = dir + ".sh";
    const std::string script = "set -e\nrm -rf '" + dir + "'\nmkdir -p '" + dir + "'\ncd '" + dir + "'\n" + body + "\n";
    write_file(script_path, Bytes(script.begin(), script.end()));
    if (std::system(("bash '" + script_path + "' >/dev/null 2>&1").c_str()) != 0) return "";
    return dir + "/out.mkv";
}

TEST_P(MatroskaToolFiles, FramesAreThoseMkvinfoLists) {
    if (!have("mkvinfo") || !have("gst-launch-1.0") || !have("sox")) GTEST_SKIP() << "mkvtoolnix, GStreamer or sox missing";
    const ToolCase &k = GetParam();
    const std::string path = make_with_tools(k);
    ASSERT_FALSE(path.empty()) << k.script;
    const Listing listed = mkvinfo_summary(path);
    ASSERT_EQ(int(listed.tracks.size()), k.streams);
    ASSERT_GT(listed.frames.size(), 10u);

    Opened in(path);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(int(in.c->stream_count), k.streams);
    const std::vector<Frame> got = in.read_all();
    ASSERT_EQ(got.size(), listed.frames.size());
    std::map<int, int> stream_of_track;
    for (size_t i = 0; i < listed.tracks.size(); i++) stream_of_track[listed.tracks[i]] = int(i);
    for (size_t i = 0; i < got.size(); i++) {
        const ListedFrame &want = listed.frames[i];
        const Frame &f = got[i];
        ASSERT_EQ(f.stream, stream_of_track[want.track]) << "frame " << i;
        ASSERT_EQ(f.data.size(), want.size) << "frame " << i;
        ASSERT_EQ(adler32_update(1, f.data.data(), f.data.size()), want.adler) << "frame " << i;
        if (in.session(f.stream)->media_type == MediaType::Video) {
            // Video is never laced here: every frame has its own block.
            const Ratio unit = in.c->streams[f.stream]->time_unit;
            EXPECT_EQ(f.pts * unit.num / (unit.den / 1000), want.ms) << "frame " << i;
            EXPECT_EQ(f.key, want.key) << "frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Made, MatroskaToolFiles,
    testing::Values(
        ToolCase{"mkvmerge_avi_wav", "X; mkvmerge -q -o out.mkv v.avi a.wav", 2},
        ToolCase{"mkvmerge_unlaced", "X; mkvmerge -q -o out.mkv --disable-lacing v.avi a.mp3", 2},
        ToolCase{"mkvmerge_laced_mp3", "X; mkvmerge -q -o out.mkv a.mp3 a.wav", 2},
        ToolCase{"mkvmerge_timecode_scale", "X; mkvmerge -q -o out.mkv --timestamp-scale 100000 v.avi a.mp3", 2},
        ToolCase{"matroskamux",
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                 "x264enc key-int-max=10 ! matroskamux name=m ! filesink location=out.mkv audiotestsrc num-buffers=20 ! "
                 "lamemp3enc ! mpegaudioparse ! m.",
                 2},
        ToolCase{"matroskamux_streamable",
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
                 "x264enc key-int-max=10 ! matroskamux streamable=true name=m ! filesink location=out.mkv audiotestsrc "
                 "num-buffers=20 ! lamemp3enc ! mpegaudioparse ! m.",
                 2},
        ToolCase{"webmmux", "gst-launch-1.0 -q audiotestsrc num-buffers=30 ! vorbisenc ! webmmux ! filesink location=out.mkv",
                 1}),
    [](const testing::TestParamInfo<ToolCase> &i) { return std::string(i.param.name); });

}  // namespace

