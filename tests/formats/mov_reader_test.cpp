// QuickTime/MP4 reading: files made by GStreamer's mp4mux, qtmux and 3gppmux
// read with the samples (bytes, sizes, timestamps, key flags) GStreamer's own
// qtdemux finds; 64-bit chunk offsets and compressed movie boxes are made from
// those files by hand; small built files cover the sample descriptions, the
// table edge cases and the DV splitter; damaged files never crash or hang.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/seek.h"
#include "formats/dv.h"
#include "formats/format_list.h"
#include "formats/mov.h"
#include "pipe_helpers.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is widened to 32 unsigned bits before it is shifted, so a first byte of 0x80 or more
// cannot overflow a signed int. There is no bounds check: the caller must know that at + 4 lies
// within the buffer, as list_boxes does by testing for a full 8-byte header first.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Overwrites four bytes in place and never grows the buffer, so the positions of all other boxes
// stay valid. That is why size words can be patched after a file has been put together.
void set_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
// Appends the low bytes of v, highest first: put_be(b, 0x1234, 2) gives 0x12, 0x34. A width above
// 8 pads with zeros in front, and the test on i keeps the shift below 64 bits; the builders use
// this to write runs of reserved zeros such as 16 or 72 bytes. A negative value arrives
// sign-extended, so -1 in 4 bytes becomes four 0xff bytes.
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}
// Copies exactly four characters whatever the string's length, so shorter codes must be padded by
// the caller, as in "rle " and "raw ".
void put_tag(Bytes &b, const char *tag) { b.insert(b.end(), tag, tag + 4); }
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// The size word counts its own 8-byte header, so an empty payload gives a box of size 8. The size
// is known only once the payload is complete, which is why the builders work from the innermost
// box outwards.
Bytes box(const char *type, const Bytes &payload) {
    Bytes b;
    put_be(b, payload.size() + 8, 4);
    put_tag(b, type);
    append(b, payload);
    return b;
}
// Version and flags, then the fields.
Bytes full(const Bytes &fields, uint8_t version = 0) {
    Bytes b{version, 0, 0, 0};
    append(b, fields);
    return b;
}

using test_support::read_file;
using test_support::shell_output;
using test_support::temp_path;
using test_support::write_file;

bool have_gstreamer() { return test_support::have_program("gst-launch-1.0"); }
// True only when the pipeline ran and exited with status 0. The string goes through the shell, and
// all output is dropped, so a failing pipeline shows up just as false.
bool gst(const std::string &pipeline) {
    const std::string command = "gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// One buffer as qtdemux hands it out.
struct GstBuffer {
    // A time that is missing or printed as "none" is kept as -1, since 0 is a real time.
    int64_t size;
    int64_t dts_ns;  // -1 when none
    int64_t pts_ns;
    bool key;
};

// Reads hours:minutes:seconds.fraction after the label and returns nanoseconds, so
// "0:00:01.040000000" becomes 1040000000. The fraction is taken as a whole number of nanoseconds,
// which is right only because nine digits are printed. A missing label, or text such as "none"
// that does not scan as four numbers, gives -1.
int64_t parse_gst_time(const std::string &line, const std::string &label) {
    const size_t at = line.find(label + ": ");
    if (at == std::string::npos) return -1;
    unsigned h, m, s;
    unsigned long ns;
    if (std::sscanf(line.c_str() + at + label.size() + 2, "%u:%u:%u.%lu", &h, &m, &s, &ns) != 4) return -1;
    return ((int64_t(h) * 60 + m) * 60 + s) * 1000000000LL + int64_t(ns);
}

// qtdemux's view of one of the file's pads ("video_0", "audio_0").
std::vector<GstBuffer> gst_buffers(const std::string &path, const std::string &pad) {
    // The sink reports each buffer it receives as a line of text when it is not silent and -v is
    // given. The error stream is merged in so that no such line is lost, whichever stream it is
    // printed on.
    const std::string out = shell_output("gst-launch-1.0 filesrc location=" + path + " ! qtdemux name=d d." + pad +
                                         " ! fakesink silent=false -v 2>&1");
    std::vector<GstBuffer> buffers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines with this mark describe a buffer; caps changes, state changes and other
        // verbose output are skipped.
        const size_t at = line.find("chain   ******* (");
        if (at == std::string::npos) continue;
        const size_t open = line.find(") (", at);
        GstBuffer b{};
        // The three characters of ") (" are stepped over to land on the byte count, and atoll
        // stops at the first character that is not a digit.
        b.size = std::atoll(line.c_str() + open + 3);
        b.dts_ns = parse_gst_time(line, "dts");
        b.pts_ns = parse_gst_time(line, "pts");
        // GStreamer flags buffers that depend on others as delta units, so a line without that
        // word is a key frame.
        b.key = line.find("delta-unit") == std::string::npos;
        buffers.push_back(b);
    }
    return buffers;
}

// Every byte qtdemux gives out on the pad, in order.
Bytes gst_payload(const std::string &path, const std::string &pad) {
    // The bytes go through a file of their own because the sink's text output gives only sizes and
    // times. Comparing this with joined() checks content, while gst_buffers checks where each
    // sample begins and when it plays.
    const std::string out = temp_path("pad.bin");
    EXPECT_TRUE(gst("filesrc location=" + path + " ! qtdemux name=d d." + pad + " ! filesink location=" + out));
    Bytes bytes = read_file(out);
    std::remove(out.c_str());
    return bytes;
}

// A packet copied out of the container so that it outlives packet_release. dts and pts are in
// ticks of the stream's own time unit; to_ns makes them comparable across streams.
struct Pkt {
    int stream;
    Bytes data;
    int64_t dts, pts;
    uint32_t flags;
};

// Collects raw packets up to the first negative result, so the end of the file and a read error
// look alike to the caller: tests must check the count or the content. The limit ends the loop
// even if a damaged file would go on giving packets.
std::vector<Pkt> read_packets(Container *c, size_t limit = 100000) {
    std::vector<Pkt> out;
    Packet p{};
    while (out.size() < limit) {
        if (container_read_raw_packet(c, &p) < 0) break;
        EXPECT_GE(p.payload_size, 0);
        Pkt k{p.stream_number, Bytes(), p.dts, p.pts, p.flags};
        // The bytes are copied before the packet is released below. An empty packet keeps an empty
        // vector, without its payload pointer being used at all.
        if (p.payload_size > 0) k.data.assign(p.payload, p.payload + p.payload_size);
        out.push_back(std::move(k));
        packet_release(&p);
    }
    return out;
}

// Holds one opened file and closes it on destruction, also after a failed opening. Tests must look
// at result before they use c or session(). With the default demuxer the format is forced; passing
// null leaves the choice to probing. Keep it as a local and do not copy it, as each copy would
// close the same container.
struct Opened {
    Container *c = nullptr;
    int result = 0;
    explicit Opened(const std::string &path, const Demuxer *demuxer = &mov_demuxer) {
        format_registry_register_all();
        result = container_open_input_file(&c, path.c_str(), demuxer, 0, nullptr);
    }
    ~Opened() { container_close_input(c); }
    CodecSession *session(int i) const { return c->streams[i]->codec_session; }
    std::vector<Pkt> read_all(size_t limit = 100000) const { return read_packets(c, limit); }
};

// Ticks times the time unit in seconds, rounded to whole nanoseconds: tick 40 in units of 1/1000 s
// gives 40000000. Tracks with time scales of 1000 and 8000 can then be compared directly.
int64_t to_ns(const ContainerStream *st, int64_t ts) {
    return static_cast<int64_t>(std::llround(double(ts) * st->time_unit.num * 1e9 / st->time_unit.den));
}

// Gives the first stream of the type, or -1, so callers assert on the result before indexing with
// it.
int stream_of_type(const Opened &o, int32_t type) {
    for (unsigned i = 0; i < o.c->stream_count; i++)
        if (o.session(int(i))->media_type == type) return int(i);
    return -1;
}

// Drops the packet boundaries and keeps the bytes in reading order. Raw sound needs this, because
// the reader and qtdemux may cut the same data into packets of different lengths.
Bytes joined(const std::vector<Pkt> &packets, int stream) {
    Bytes b;
    for (const Pkt &p : packets)
        if (p.stream == stream) append(b, p.data);
    return b;
}

// ------------------------------------------------------------ probe

TEST(MovReaderProbe, ScoresBySignatureBox) {
    struct Case {
        const char *name;
        Bytes data;
        int score;
    };
    Bytes ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    Bytes ftyp_moov = ftyp;
    append(ftyp_moov, box("moov", {}));
    // A first size word of 0 means the box runs to the end of the data, so there is no next box to
    // look at and the score stays at what skip alone earns.
    Bytes zero_skip{0, 0, 0, 0, 's', 'k', 'i', 'p', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes skip_then_unknown = box("skip", Bytes(4));
    append(skip_then_unknown, box("abcd", {}));
    // The scores show that the scan goes on past a box it knows: ftyp alone gives 50, but a moov
    // after it lifts the result to 100. An unknown box after a skip does not lower the 50 already
    // reached, and seven bytes cannot hold a box header, so they score 0.
    const Case cases[] = {
        {"ftyp then moov", ftyp_moov, 100},
        {"ftyp alone", ftyp, 50},
        {"free first", box("free", Bytes(8)), 95},
        {"mdat first", box("mdat", Bytes(8)), 100},
        {"skip of size 0 ends the scan", zero_skip, 50},
        {"skip then unknown box", skip_then_unknown, 50},
        {"unknown box", box("abcd", Bytes(8)), 0},
        {"too short", Bytes{0, 0, 0, 8, 'm', 'o', 'o'}, 0},
    };
    for (const Case &c : cases) {
        Bytes padded = c.data;
        // The buffer has 32 spare zero bytes behind the data while the size passed to the probe
        // leaves them out. A probe that looks a little ahead stays inside the allocation, and the
        // score must still follow from the stated size alone.
        padded.resize(padded.size() + 32);
        ProbeBuffer p{"", padded.data(), int32_t(c.data.size())};
        EXPECT_EQ(mov_demuxer.probe(&p), c.score) << c.name;
    }
}

// ------------------------------------------------------------ language codes

TEST(MovLanguage, CodesAndLetters) {
    struct Case {
        unsigned code;
        int stored;
        const char *letters;
    };
    // Two kinds of code share one number space. Packed codes hold three 5-bit letters, each offset
    // by 0x60: 5 x 1024 + 14 x 32 + 7 = 5575 is "eng". Small numbers are rows of the Macintosh
    // table, and 138 and 139 mark the border: 138 is still a row, while 139 unpacks to 0, 4, 11
    // and so to the bytes 0x60, 0x64, 0x6b.
    const Case cases[] = {
        {5575, 1, "eng"},                                            // packed: (5, 14, 7) + 0x60
        {0, 1, "eng"},                                               // Macintosh English
        {1, 1, "fra"},      {138, 1, "jav"},          {100, 0, ""},  // an empty row
        {0x55c4, 1, "und"}, {139, 1, "\x60\x64\x6b"},                // every packed code gives three characters
    };
    for (const Case &c : cases) {
        // All four bytes start at zero, so the three letters are terminated and a code that stores
        // nothing compares equal to "".
        char out[4] = {0, 0, 0, 0};
        EXPECT_EQ(qt_lang_code_to_iso(c.code, out), c.stored) << c.code;
        EXPECT_STREQ(out, c.letters) << c.code;
    }
    // The second argument picks the kind of code: 1 asks for a packed one, 0 for a row of the
    // Macintosh table. An unknown language gives 0 in table mode, which is also the row for
    // English, so the result alone does not tell a miss from English.
    EXPECT_EQ(qt_lang_iso_to_code("eng", 1), 5575);
    EXPECT_EQ(qt_lang_iso_to_code("", 1), qt_lang_iso_to_code("und", 1));
    EXPECT_EQ(qt_lang_iso_to_code("ENG", 1), 0);  // letters outside 0x60..0x7f
    EXPECT_EQ(qt_lang_iso_to_code("fra", 0), 1);
    EXPECT_EQ(qt_lang_iso_to_code("wel", 0), 128);
    EXPECT_EQ(qt_lang_iso_to_code("xyz", 0), 0);
}

// The codes a writer takes from the shared tables are the registered ones,
// and reading maps every alias back.
TEST(MovTags, WriterCodesAndAliases) {
    // Builds the number the tables hold from four characters, so expectations can be written as
    // readable codes.
    const auto tag = [](const char *t) { return codec_tag_make(t[0], t[1], t[2], t[3]); };
    // Several tags can lead to one codec, so the lookup by codec has to settle on a single tag.
    // These lines pin down which one that is, since the order of rows in a table could change it
    // without breaking any reading test.
    EXPECT_EQ(codec_tag_find_tag(qt_video_codec_tags, CodecIdentifier::H264), tag("avc1"));
    EXPECT_EQ(codec_tag_find_tag(qt_video_codec_tags, CodecIdentifier::Mpeg4Part2), tag("mp4v"));
    EXPECT_EQ(codec_tag_find_tag(qt_video_codec_tags, CodecIdentifier::Mjpeg), tag("jpeg"));
    EXPECT_EQ(codec_tag_find_tag(qt_audio_codec_tags, CodecIdentifier::Aac), tag("mp4a"));
    EXPECT_EQ(codec_tag_find_tag(qt_audio_codec_tags, CodecIdentifier::Pcm16Le), tag("sowt"));
    EXPECT_EQ(codec_tag_find_tag(qt_audio_codec_tags, CodecIdentifier::Pcm16Be), tag("twos"));
    EXPECT_EQ(codec_tag_find_tag(qt_audio_codec_tags, CodecIdentifier::AmrNb), tag("samr"));
    EXPECT_EQ(codec_tag_find_id(qt_audio_codec_tags, tag("twos")), CodecIdentifier::Pcm16Be);
    // This tag is not four letters: it is "ms" followed by the two bytes 0 and 0x55, so the string
    // helper above, which stands for printable codes, is not used.
    EXPECT_EQ(codec_tag_find_id(qt_audio_codec_tags, codec_tag_make('m', 's', 0, 0x55)), CodecIdentifier::Mp3);
    EXPECT_EQ(codec_tag_find_id(qt_video_codec_tags, tag("s263")), CodecIdentifier::H263);
    for (const char *t : {"mp4v", "MP4V", "FMP4", "XVID", "DIVX", "3IV2"})
        EXPECT_EQ(codec_tag_find_id(qt_video_codec_tags, tag(t)), CodecIdentifier::Mpeg4Part2) << t;
    for (const char *t : {"h263", "H263"})
        EXPECT_EQ(codec_tag_find_id(qt_video_codec_tags, tag(t)), CodecIdentifier::H263);
    EXPECT_EQ(codec_tag_find_id(qt_video_codec_tags, tag("dvpp")), CodecIdentifier::DvVideo);
    // MPEG-4 object types: MPEG-1 audio is 0x6B, MPEG-2 audio 0x69.
    EXPECT_EQ(codec_tag_find_tag(mp4_object_type_tags, CodecIdentifier::Mp3), 0x6Bu);
    // The two directions are not inverses of each other. Both Mp2 and Mp3 are written as 0x6B,
    // while 0x69 is read back as Mp3, so a round trip through the object type may change which of
    // the two ids comes out.
    EXPECT_EQ(codec_tag_find_tag(mp4_object_type_tags, CodecIdentifier::Mp2), 0x6Bu);
    EXPECT_EQ(codec_tag_find_tag(mp4_object_type_tags, CodecIdentifier::Aac), 0x40u);
    EXPECT_EQ(codec_tag_find_tag(mp4_object_type_tags, CodecIdentifier::H264), 0x21u);
    EXPECT_EQ(codec_tag_find_tag(mp4_object_type_tags, CodecIdentifier::Mpeg4Part2), 0x20u);
    EXPECT_EQ(codec_tag_find_id(mp4_object_type_tags, 0x69), CodecIdentifier::Mp3);
    EXPECT_EQ(codec_tag_find_id(mp4_object_type_tags, 0x67), CodecIdentifier::Aac);
    EXPECT_EQ(codec_tag_find_id(mp4_object_type_tags, 0x6A), CodecIdentifier::Mpeg1Video);
}

// ------------------------------------------------------------ GStreamer files

struct GstCase {
    // One pipeline and what the reader must find in its file. A codec of None means the file has
    // no such track, and expect_like_qtdemux then skips the checks for it. The rate and channel
    // defaults fit the 44100 Hz stereo sources below; other sources must state their own.
    const char *name;
    const char *file;
    std::string pipeline;  // with LOCATION for the output
    int32_t video_codec, audio_codec;
    int sample_rate = 44100, channels = 2;
};

// Replaces the first LOCATION only, 8 characters long. A pipeline without the word would make
// replace throw std::out_of_range, so every GstCase has to contain it.
std::string with_location(std::string pipeline, const std::string &path) {
    const size_t at = pipeline.find("LOCATION");
    pipeline.replace(at, 8, path);
    return pipeline;
}

// Two B-frames make decoding and presentation order differ, and a key frame at least every 10
// pictures gives the 30-picture clip both key and delta samples. The size of 160x120 is also
// written into expect_like_qtdemux, so the two must change together. The string ends in "! " so
// that a muxer can follow directly.
const std::string h264 =
    "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=2 "
    "key-int-max=10 ! ";
const std::string mp3 = "audiotestsrc num-buffers=30 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! ";
const std::string mjpeg = "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 ! jpegenc ! ";
// Ten buffers of 4410 samples make one second at 44100 Hz, the same length as the ten MJPEG
// pictures at 10 per second that this sound is muxed with.
const std::string pcm =
    "audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,format=S16LE,rate=44100,"
    "channels=2 ! ";

// A sound-only QuickTime file: a tone in the given raw form, through an
// encoder when one is named.
std::string pcm_only(const std::string &encoder, const std::string &caps) {
    // Without an encoder the element and its "!" are both left out, since an empty link would not
    // be a valid pipeline.
    return "audiotestsrc num-buffers=12 ! audio/x-raw," + caps + " ! " + (encoder.empty() ? "" : encoder + " ! ") +
           "qtmux ! filesink location=LOCATION";
}

// The muxer is named m so that the second branch can be linked to it with "m." at the end. Between
// them the cases cover the movie box before and after the media data, sample-served video and
// sound, and raw sound of different widths, signs and byte orders, where a wrong choice of codec
// id would still read the right bytes.
std::vector<GstCase> gst_cases() {
    return {
        {"mp4mux, movie box after the media data", "a.mp4",
         h264 + "mp4mux name=m ! filesink location=LOCATION " + mp3 + "m.", CodecIdentifier::H264,
         CodecIdentifier::Mp3},
        {"mp4mux, movie box first", "b.mp4",
         h264 + "mp4mux faststart=true name=m ! filesink location=LOCATION " + mp3 + "m.", CodecIdentifier::H264,
         CodecIdentifier::Mp3},
        {"qtmux, MJPEG and PCM", "c.mov", mjpeg + "qtmux name=m ! filesink location=LOCATION " + pcm + "m.",
         CodecIdentifier::Mjpeg, CodecIdentifier::Pcm16Le},
        {"qtmux, H.264 and MP3", "d.mov", h264 + "qtmux name=m ! filesink location=LOCATION " + mp3 + "m.",
         CodecIdentifier::H264, CodecIdentifier::Mp3},
        {"3gppmux, H.264", "e.3gp", h264 + "3gppmux ! filesink location=LOCATION", CodecIdentifier::H264,
         CodecIdentifier::None},
        {"3gppmux, H.264 and AMR-NB", "f.3gp",
         h264 + "3gppmux name=m ! filesink location=LOCATION audiotestsrc num-buffers=20 ! "
                "audio/x-raw,rate=8000,channels=1 ! amrnbenc ! m.",
         CodecIdentifier::H264, CodecIdentifier::AmrNb, 8000, 1},
        {"qtmux, PNG and A-law", "g.mov",
         "videotestsrc num-buffers=5 ! video/x-raw,width=160,height=120,framerate=5/1 ! pngenc ! qtmux name=m ! "
         "filesink location=LOCATION audiotestsrc num-buffers=10 ! audio/x-raw,rate=8000,channels=1 ! alawenc ! m.",
         CodecIdentifier::Png, CodecIdentifier::PcmALaw, 8000, 1},
        {"qtmux, mu-law", "h.mov", pcm_only("mulawenc", "rate=8000,channels=1"), CodecIdentifier::None,
         CodecIdentifier::PcmMuLaw, 8000, 1},
        {"qtmux, signed 8-bit", "i.mov", pcm_only("", "format=S8,rate=22050,channels=1"), CodecIdentifier::None,
         CodecIdentifier::Pcm8Signed, 22050, 1},
        {"qtmux, unsigned 8-bit", "j.mov", pcm_only("", "format=U8,rate=22050,channels=2"), CodecIdentifier::None,
         CodecIdentifier::Pcm8Unsigned, 22050, 2},
        {"qtmux, 16-bit big-endian", "k.mov", pcm_only("", "format=S16BE,rate=22050,channels=2"), CodecIdentifier::None,
         CodecIdentifier::Pcm16Be, 22050, 2},
        {"qtmux, 24-bit little-endian", "l.mov", pcm_only("", "format=S24LE,rate=22050,channels=2"),
         CodecIdentifier::None, CodecIdentifier::Pcm24Le, 22050, 2},
        {"qtmux, 24-bit big-endian", "m.mov", pcm_only("", "format=S24BE,rate=22050,channels=2"), CodecIdentifier::None,
         CodecIdentifier::Pcm24Be, 22050, 2},
        {"qtmux, 32-bit little-endian", "n.mov", pcm_only("", "format=S32LE,rate=22050,channels=1"),
         CodecIdentifier::None, CodecIdentifier::Pcm32Le, 22050, 1},
    };
}

// Boxes of a file, for the rewrites below: (start, size, type) of every box
// on the path to the sample tables.
struct BoxRef {
    // These positions go stale as soon as bytes are inserted or removed before them.
    size_t start, size;
    std::string type;
    int depth;
};
// Walks sibling boxes and enters only the listed container types, so a box like cmov is reported
// but not opened. A parent is always listed before its children, and boxes come in file order;
// rewrite_to_co64 depends on both.
void list_boxes(const Bytes &f, size_t at, size_t end, int depth, std::vector<BoxRef> &out) {
    static const char *containers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts"};
    while (at + 8 <= end) {
        const size_t size = be32(f, at);
        // A size of 0 (to the end), 1 (a 64-bit size follows) or one past the parent ends the walk
        // of this level. The test also makes sure each step moves forward by at least 8 bytes, so
        // the loop terminates.
        if (size < 8 || at + size > end) break;
        const std::string type(reinterpret_cast<const char *>(&f[at + 4]), 4);
        out.push_back({at, size, type, depth});
        for (const char *c : containers)
            if (type == c) list_boxes(f, at + 8, at + size, depth + 1, out);
        at += size;
    }
}

// The file's streams read as qtdemux reads them: per sample size, times and
// key flags for sample-served tracks, every byte for all.
void expect_like_qtdemux(const std::string &path, int32_t video_codec, int32_t audio_codec, int sample_rate = 44100,
                         int channels = 2) {
    // No demuxer is named here, so probing has to choose one, and the check of the demuxer below
    // confirms that it chose this reader for a real file.
    Opened o(path, nullptr);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.c->demuxer, &mov_demuxer);
    // The -1 of a missing stream is caught by the assertions below, before it is used as an index.
    const int v = stream_of_type(o, MediaType::Video);
    const int a = stream_of_type(o, MediaType::Audio);
    if (video_codec) {
        ASSERT_GE(v, 0);
        EXPECT_EQ(o.session(v)->codec_id, video_codec);
        EXPECT_EQ(o.session(v)->width, 160);
        EXPECT_EQ(o.session(v)->height, 120);
    }
    if (audio_codec) {
        ASSERT_GE(a, 0);
        EXPECT_EQ(o.session(a)->codec_id, audio_codec);
        EXPECT_EQ(o.session(a)->sample_rate, sample_rate);
        EXPECT_EQ(o.session(a)->channels, channels);
    }
    const std::vector<Pkt> packets = o.read_all();

    // Served in time order across the tracks.
    int64_t last_ns = INT64_MIN;
    for (const Pkt &p : packets) {
        const int64_t ns = to_ns(o.c->streams[p.stream], p.dts);
        // The tracks have different time units, so equal moments may differ after rounding to
        // nanoseconds; 1000 ns of slack absorbs that without hiding a real misordering.
        EXPECT_GE(ns + 1000, last_ns);
        last_ns = std::max(last_ns, ns);
    }

    // Sample-served tracks: every sample as qtdemux gives it out.
    const int checked = video_codec ? v : a;
    const std::string pad = video_codec ? "video_0" : "audio_0";
    // Raw sound is read in runs of many sample frames, whose limits need not match qtdemux's
    // buffers. Such tracks are compared as one run of bytes, while video and AMR-NB are compared
    // sample by sample.
    const bool per_sample = video_codec || audio_codec == CodecIdentifier::AmrNb;
    const std::vector<GstBuffer> reference = gst_buffers(path, pad);
    if (!per_sample) {
        const Bytes ours = joined(packets, a), theirs = gst_payload(path, "audio_0");
        ASSERT_FALSE(ours.empty());
        if (!video_codec) {
            // A sound-only file: its media data is the track.
            const Bytes file = read_file(path);
            std::vector<BoxRef> boxes;
            list_boxes(file, 0, file.size(), 0, boxes);
            for (const BoxRef &b : boxes) {
                if (b.type == "mdat") {
                    // The first 8 bytes of the box are its header, so the payload starts at start
                    // + 8. With a single track and nothing else in the media data, all of it must
                    // come out exactly once.
                    EXPECT_TRUE(ours == Bytes(file.begin() + long(b.start + 8), file.begin() + long(b.start + b.size)));
                }
            }
        }
        // qtdemux ends where the edit list ends, which its rounding places up
        // to one sample frame early.
        const size_t frame = size_t(std::max(1, o.session(a)->bits_per_sample / 8 * channels));
        // Checked before the comparison below, because std::equal walks the whole of theirs and
        // would run past the end of a shorter ours.
        ASSERT_GE(ours.size(), theirs.size());
        EXPECT_LE(ours.size() - theirs.size(), frame);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), ours.begin()));
        return;
    }
    std::vector<const Pkt *> video;
    for (const Pkt &p : packets)
        if (p.stream == checked) video.push_back(&p);
    ASSERT_EQ(video.size(), reference.size());
    ASSERT_FALSE(reference.empty());
    // qtdemux may shift every time by an edit list; the differences stay.
    const ContainerStream *st = o.c->streams[checked];
    // The shift is taken from the first sample, using its presentation time where qtdemux gives no
    // decoding time. The same shift is then applied to every later dts and pts, so an error in
    // spacing or in composition offsets still shows.
    const int64_t shift = (reference[0].dts_ns >= 0 ? reference[0].dts_ns : reference[0].pts_ns) -
                          to_ns(st, video[0]->dts);
    for (size_t i = 0; i < video.size(); i++) {
        // Size, times and key flag are compared one by one, so a failure names the sample. The
        // byte comparison after the loop then catches samples of the right size read from the
        // wrong place.
        EXPECT_EQ(int64_t(video[i]->data.size()), reference[i].size) << i;
        if (reference[i].dts_ns >= 0) {
            EXPECT_NEAR(to_ns(st, video[i]->dts) + shift, reference[i].dts_ns, 1000) << i;
        }
        EXPECT_NEAR(to_ns(st, video[i]->pts) + shift, reference[i].pts_ns, 1000) << i;
        EXPECT_EQ((video[i]->flags & PacketFlag::Key) != 0, reference[i].key) << i;
    }
    EXPECT_EQ(joined(packets, checked), gst_payload(path, pad));

    if (audio_codec && video_codec) {
        const Bytes audio = joined(packets, a);
        EXPECT_FALSE(audio.empty());
        EXPECT_EQ(audio, gst_payload(path, "audio_0"));
        if (audio_codec == CodecIdentifier::Mp3) {
            const std::vector<GstBuffer> frames = gst_buffers(path, "audio_0");
            size_t n = 0;
            for (const Pkt &p : packets)
                if (p.stream == a) {
                    // Asserted before indexing, so one packet too many ends the test instead of
                    // reading past the reference; the check after the loop catches one too few.
                    ASSERT_LT(n, frames.size());
                    EXPECT_EQ(int64_t(p.data.size()), frames[n].size);
                    // The reference times are made relative to the first frame and ours are not,
                    // so this also requires the sound to start at time 0.
                    EXPECT_NEAR(to_ns(o.c->streams[a], p.dts), frames[n].pts_ns - frames[0].pts_ns, 1000);
                    n++;
                }
            EXPECT_EQ(n, frames.size());
        }
    }
}

class MovReaderGst : public testing::TestWithParam<GstCase> {};

// Runs once per entry of gst_cases. The file is made afresh and compared with what qtdemux reads
// from that same file, so no reference data has to be stored and a different encoder version does
// not break the test.
TEST_P(MovReaderGst, ReadsWhatQtdemuxReads) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const GstCase &c = GetParam();
    const std::string path = temp_path(c.file);
    ASSERT_TRUE(gst(with_location(c.pipeline, path))) << c.name;
    expect_like_qtdemux(path, c.video_codec, c.audio_codec, c.sample_rate, c.channels);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, MovReaderGst, testing::ValuesIn(gst_cases()),
                         [](const testing::TestParamInfo<GstCase> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dot at index 1 is replaced: "a.mp4" becomes "a_mp4". This needs
                             // file names with a single character before the dot, and different
                             // names for different cases.
                             return std::string(info.param.file).replace(1, 1, "_");
                         });

// ------------------------------------------------------------ rewritten files

// Every stco becomes a co64 with the same offsets; the boxes around grow.
Bytes rewrite_to_co64(const Bytes &f) {
    // The box list is made once, from the untouched input, and all table entries are read from
    // there too; only the patched sizes are read from the output.
    std::vector<BoxRef> boxes;
    list_boxes(f, 0, f.size(), 0, boxes);
    Bytes out = f;
    // From the back, so earlier positions stay valid.
    for (size_t i = boxes.size(); i-- > 0;) {
        if (boxes[i].type != "stco") continue;
        const BoxRef b = boxes[i];
        // The count follows the 8-byte header and the 4 bytes of version and flags, at offset 12,
        // and the 32-bit offsets start at 16.
        const uint32_t count = be32(f, b.start + 12);
        Bytes co64;
        Bytes fields;
        put_be(fields, count, 4);
        for (uint32_t k = 0; k < count; k++) put_be(fields, be32(f, b.start + 16 + 4 * k), 8);
        co64 = box("co64", full(fields));
        // Each entry widens by 4 bytes: a table of 10 chunks goes from 56 to 96 bytes, a growth of
        // 40. Every box around it grows by the same amount, and the current size is read from the
        // output, since the movie box has already grown when a second track's table is replaced.
        const size_t growth = co64.size() - b.size;
        out.erase(out.begin() + long(b.start), out.begin() + long(b.start + b.size));
        out.insert(out.begin() + long(b.start), co64.begin(), co64.end());
        // Every enclosing box (listed before it, at a lower depth, around it) grows.
        for (size_t j = 0; j < i; j++)
            if (boxes[j].start < b.start && boxes[j].start + boxes[j].size > b.start)
                set_be32(out, boxes[j].start, be32(out, boxes[j].start) + uint32_t(growth));
    }
    return out;
}

TEST(MovReaderRewritten, SixtyFourBitChunkOffsetsReadAlike) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    // The movie box after the media data: growing it moves no sample.
    const std::string path = temp_path("co64_src.mp4");
    ASSERT_TRUE(gst(h264 + "mp4mux name=m ! filesink location=" + path + " " + mp3 + "m."));
    const Bytes original = read_file(path);
    const Bytes rewritten = rewrite_to_co64(original);
    ASSERT_GT(rewritten.size(), original.size());
    const std::string wide = temp_path("co64.mp4");
    write_file(wide, rewritten);
    // Makes sure the rewritten box is really there, as two files with plain tables would also read
    // alike.
    ASSERT_NE(std::string(rewritten.begin(), rewritten.end()).find("co64"), std::string::npos);

    Opened a(path), b(wide);
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(b.result, 0);
    // Both files are read in full and compared packet by packet, including the order across the
    // tracks.
    const auto pa = a.read_all(), pb = b.read_all();
    ASSERT_EQ(pa.size(), pb.size());
    // The clip has 30 pictures, so more than 30 packets means the sound was read as well.
    ASSERT_GT(pa.size(), 30u);
    for (size_t i = 0; i < pa.size(); i++) {
        EXPECT_EQ(pa[i].stream, pb[i].stream);
        EXPECT_EQ(pa[i].data, pb[i].data);
        EXPECT_EQ(pa[i].dts, pb[i].dts);
        EXPECT_EQ(pa[i].pts, pb[i].pts);
    }
    // And still what qtdemux reads.
    expect_like_qtdemux(wide, CodecIdentifier::H264, CodecIdentifier::Mp3);
    std::remove(path.c_str());
    std::remove(wide.c_str());
}

// The file with its movie box replaced by a compressed movie box.
Bytes compress_movie(const Bytes &f, const char *method = "zlib", int32_t stated_delta = 0) {
    // Replaces the first movie box and returns the input unchanged if there is none. The new box
    // has another size, so anything behind it moves while the chunk offsets stay as they were: the
    // result is readable only if the media data comes before the movie box.
    std::vector<BoxRef> boxes;
    list_boxes(f, 0, f.size(), 0, boxes);
    for (const BoxRef &b : boxes) {
        if (b.type != "moov") continue;
        // Only the children of the movie box are compressed, without its own header, so inflating
        // gives a list of boxes to be read in the place of the compressed one.
        const Bytes inner(f.begin() + long(b.start + 8), f.begin() + long(b.start + b.size));
        // compressBound gives the worst case to allocate; compress then stores the real length in
        // packed_size, and the buffer is cut to it so that no unused bytes end up in the box.
        uLongf packed_size = compressBound(inner.size());
        Bytes packed(packed_size);
        compress(packed.data(), &packed_size, inner.data(), inner.size());
        packed.resize(packed_size);
        Bytes dcom;
        put_tag(dcom, method);
        Bytes cmvd;
        // The stated size of the inflated movie comes first in the payload. stated_delta makes it
        // wrong on purpose: with -100 the reader is told to expect 100 bytes fewer than the data
        // inflates to.
        put_be(cmvd, uint32_t(int64_t(inner.size()) + stated_delta), 4);
        append(cmvd, packed);
        Bytes cmov = box("dcom", dcom);
        append(cmov, box("cmvd", cmvd));
        Bytes out(f.begin(), f.begin() + long(b.start));
        append(out, box("moov", box("cmov", cmov)));
        out.insert(out.end(), f.begin() + long(b.start + b.size), f.end());
        return out;
    }
    return f;
}

TEST(MovReaderRewritten, CompressedMovieBox) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const std::string path = temp_path("cmov_src.mov");
    // The movie box comes last here, so compressing it leaves the media data, and with it every
    // chunk offset, in place.
    ASSERT_TRUE(gst(mjpeg + "qtmux name=m ! filesink location=" + path + " " + pcm + "m."));
    const Bytes original = read_file(path);
    Opened plain(path);
    ASSERT_EQ(plain.result, 0);
    const auto expected = plain.read_all();
    ASSERT_FALSE(expected.empty());

    struct Case {
        const char *name;
        Bytes file;
        bool readable;
    };
    // A compressed movie box whose inflated movie holds another compressed box.
    Bytes nested = compress_movie(original);
    {
        std::vector<BoxRef> boxes;
        list_boxes(nested, 0, nested.size(), 0, boxes);
        for (const BoxRef &b : boxes)
            if (b.type == "moov") {
                // The movie box, already compressed, is passed through compress_movie again on its
                // own. Its payload is then a cmov box, so what the reader inflates is once more a
                // compressed movie, which it must not follow.
                const Bytes once(nested.begin() + long(b.start), nested.begin() + long(b.start + b.size));
                Bytes twice = compress_movie(once);
                Bytes out(nested.begin(), nested.begin() + long(b.start));
                append(out, twice);
                out.insert(out.end(), nested.begin() + long(b.start + b.size), nested.end());
                nested = out;
                // nested has just been replaced, so the remaining positions in boxes belong to the
                // earlier bytes and must not be used.
                break;
            }
    }
    // A box too short for its own header fields.
    Bytes short_box = original;
    {
        std::vector<BoxRef> boxes;
        list_boxes(original, 0, original.size(), 0, boxes);
        for (const BoxRef &b : boxes)
            if (b.type == "moov") {
                Bytes out(original.begin(), original.begin() + long(b.start));
                // The inner dcom header states 12 bytes, but only 10 are there, so the compression
                // method is cut off after two of its four letters.
                append(out, box("moov", box("cmov", Bytes{0, 0, 0, 12, 'd', 'c', 'o', 'm', 'z', 'l'})));
                out.insert(out.end(), original.begin() + long(b.start + b.size), original.end());
                short_box = out;
            }
    }
    // A stated size that is too large is accepted, because the whole movie still inflates; one
    // that is too small, or far beyond reason, yields no movie at all.
    const Case cases[] = {
        {"zlib", compress_movie(original), true},
        {"stated size larger than the movie", compress_movie(original, "zlib", 1000), true},
        {"stated size smaller than the movie", compress_movie(original, "zlib", -100), false},
        {"stated size absurd", compress_movie(original, "zlib", 0x7ff00000), false},
        {"unknown compression", compress_movie(original, "lzw "), false},
        {"nested compressed movie", nested, false},
        {"payload under its header", short_box, false},
    };
    for (const Case &c : cases) {
        const std::string p = temp_path("cmov.mov");
        write_file(p, c.file);
        Opened o(p);
        // The movie box counts as read either way; without it no stream.
        ASSERT_EQ(o.result, 0) << c.name;
        if (c.readable) {
            const auto got = o.read_all();
            ASSERT_EQ(got.size(), expected.size()) << c.name;
            // Only the bytes are compared, as the sizes, chunk map and offsets that lead to them
            // all come from the inflated movie.
            for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].data, expected[i].data) << c.name << " " << i;
        } else {
            EXPECT_TRUE(o.read_all().empty()) << c.name;
        }
        std::remove(p.c_str());
    }
    std::remove(path.c_str());
}

// ------------------------------------------------------------ built files

struct TrackSpec {
    // Everything track_box needs for one track. The defaults describe a video track with empty
    // tables, so a test sets only what it is about, and nothing checks that the tables agree with
    // each other: the edge cases depend on being able to contradict them.
    const char *handler = "vide";
    Bytes entry;  // one sample entry (or several)
    uint32_t entry_count = 1;
    uint32_t time_scale = 1000;
    // Runs of (sample count, ticks per sample), in units of time_scale.
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    // Separate from the table itself, so that an absent box and a present but empty one can both
    // be written.
    bool has_ctts = false;
    std::vector<std::pair<uint32_t, uint32_t>> ctts;
    // Rows of (first chunk, samples per chunk, sample description), with chunks counted from 1. A
    // row holds until the first chunk of the next row.
    std::vector<std::array<uint32_t, 3>> stsc;
    // When this is not 0 every sample has this size, sample_count gives the number of samples and
    // sizes is ignored. When it is 0, the length of sizes is the sample count.
    uint32_t common_size = 0;
    uint32_t sample_count = 0;  // with a common size
    std::vector<uint32_t> sizes;
    bool has_stss = false;
    // Numbers of the key samples, counted from 1.
    std::vector<uint32_t> stss;
    // Chunk offsets from the start of the file, not from the media data: in files made by
    // build_file the first media byte is at 8. They are written as 32-bit values.
    std::vector<uint64_t> chunks;
    uint16_t language = 0x55c4;
    Bytes extra_tables;  // further boxes at the end of the sample table
    Bytes edits;         // an edit box, placed before the media box
};

// The default colour table of -1 is written as 0xffff, meaning that no table follows. With 0 the
// table has to come first in extensions, since it is read straight after the fixed fields.
Bytes video_entry(const char *format, int width, int height, int depth = 24, int color_table = -1,
                  const Bytes &extensions = {}) {
    Bytes e;
    put_be(e, 0, 6);
    put_be(e, 1, 2);   // data reference
    put_be(e, 0, 16);  // version, revision, vendor, qualities
    put_be(e, width, 2);
    put_be(e, height, 2);
    put_be(e, 0x00480000, 4);
    put_be(e, 0x00480000, 4);
    put_be(e, 0, 4);
    put_be(e, 1, 2);
    Bytes name(32, 0);
    // The name is a length byte followed by the characters, in a field that is always 32 bytes
    // long; the reader has to hand out just the four letters.
    name[0] = 4;
    std::memcpy(&name[1], "test", 4);
    append(e, name);
    put_be(e, depth, 2);
    put_be(e, uint16_t(color_table), 2);
    append(e, extensions);
    return box(format, e);
}

Bytes sound_entry(const char *format, int channels, int bits, int rate, const Bytes &extensions = {}) {
    Bytes e;
    put_be(e, 0, 6);
    put_be(e, 1, 2);
    put_be(e, 0, 2);  // version
    put_be(e, 0, 6);
    put_be(e, channels, 2);
    put_be(e, bits, 2);
    put_be(e, 0, 4);
    put_be(e, uint32_t(rate) << 16, 4);
    append(e, extensions);
    return box(format, e);
}

// Builds the track from the inside out: the sample table first, then the media information, the
// media box and the track box around it. The edit box goes in front of the media box, so the
// reader meets the edits before it knows the track's time scale and tables.
Bytes track_box(const TrackSpec &t, int id) {
    Bytes tkhd;
    put_be(tkhd, 0, 8);
    put_be(tkhd, id, 4);
    put_be(tkhd, 0, 72);
    Bytes mdhd;
    put_be(mdhd, 0, 8);
    put_be(mdhd, t.time_scale, 4);
    put_be(mdhd, 0, 4);
    put_be(mdhd, t.language, 2);
    put_be(mdhd, 0, 2);
    Bytes hdlr;
    put_tag(hdlr, "mhlr");
    put_tag(hdlr, t.handler);
    put_be(hdlr, 0, 12);

    Bytes stsd;
    put_be(stsd, t.entry_count, 4);
    append(stsd, t.entry);
    Bytes stbl = box("stsd", full(stsd));
    Bytes stts;
    put_be(stts, t.stts.size(), 4);
    for (auto [n, d] : t.stts) put_be(stts, n, 4), put_be(stts, d, 4);
    append(stbl, box("stts", full(stts)));
    if (t.has_ctts) {
        Bytes ctts;
        put_be(ctts, t.ctts.size(), 4);
        for (auto [n, d] : t.ctts) put_be(ctts, n, 4), put_be(ctts, d, 4);
        append(stbl, box("ctts", full(ctts)));
    }
    Bytes stsc;
    put_be(stsc, t.stsc.size(), 4);
    for (auto &row : t.stsc)
        for (uint32_t v : row) put_be(stsc, v, 4);
    append(stbl, box("stsc", full(stsc)));
    Bytes stsz;
    put_be(stsz, t.common_size, 4);
    // The count comes from sample_count or from the list, never both; a common size is not
    // followed by a list, so the loop below is skipped for it.
    put_be(stsz, t.common_size ? t.sample_count : t.sizes.size(), 4);
    if (!t.common_size)
        for (uint32_t s : t.sizes) put_be(stsz, s, 4);
    append(stbl, box("stsz", full(stsz)));
    if (t.has_stss) {
        Bytes stss;
        put_be(stss, t.stss.size(), 4);
        for (uint32_t s : t.stss) put_be(stss, s, 4);
        append(stbl, box("stss", full(stss)));
    }
    Bytes stco;
    put_be(stco, t.chunks.size(), 4);
    for (uint64_t c : t.chunks) put_be(stco, c, 4);
    append(stbl, box("stco", full(stco)));
    // Added after the regular tables, so a box repeated here is read last and shows what a later
    // table does to an earlier one.
    append(stbl, t.extra_tables);

    Bytes minf = box("stbl", stbl);
    Bytes mdia = box("mdhd", full(mdhd));
    append(mdia, box("hdlr", full(hdlr)));
    append(mdia, box("minf", minf));
    Bytes trak = box("tkhd", full(tkhd));
    append(trak, t.edits);
    append(trak, box("mdia", mdia));
    return box("trak", trak);
}

// The movie time scale is the unit of edit durations, and it also stands in for a media time scale
// of 0, so some tests pass unusual values.
Bytes movie_header(uint32_t time_scale = 1000) {
    Bytes mvhd;
    put_be(mvhd, 0, 8);
    put_be(mvhd, time_scale, 4);
    put_be(mvhd, 0, 4);
    put_be(mvhd, 0x00010000, 4);
    put_be(mvhd, 0x0100, 2);
    put_be(mvhd, 0, 10 + 36 + 28);
    return box("mvhd", full(mvhd));
}

// The media data first (payload at offset 8), then the movie box.
Bytes build_file(const Bytes &media, const std::vector<TrackSpec> &tracks, const Bytes &before_tracks = {},
                 uint32_t movie_time_scale = 1000) {
    // With the media data first, its payload starts at 8 whatever the size of the movie box, so
    // chunk offsets can be written down before the movie exists. before_tracks goes between the
    // movie header and the first track.
    Bytes f = box("mdat", media);
    Bytes moov = movie_header(movie_time_scale);
    append(moov, before_tracks);
    for (size_t i = 0; i < tracks.size(); i++) append(moov, track_box(tracks[i], int(i) + 1));
    append(f, box("moov", moov));
    return f;
}

// As 7 is odd, the byte values repeat only after 256 bytes: 3, 10, 17 and so on. A sample read
// from a slightly wrong offset therefore differs from the expected one.
Bytes counting_bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + 3);
    return b;
}

// A video track of n samples of 10 bytes, one sample a chunk, 40 ticks apiece.
TrackSpec simple_video(uint32_t n) {
    // Sample i lies at offset 8 + 10 x i, so the media data must have at least 10 x n bytes and
    // come first in the file. At the default time scale of 1000 the samples are 40 ms apart.
    TrackSpec t;
    t.entry = video_entry("jpeg", 32, 16);
    t.stts = {{n, 40}};
    t.stsc = {{1, 1, 1}};
    t.sizes.assign(n, 10);
    for (uint32_t i = 0; i < n; i++) t.chunks.push_back(8 + 10 * i);
    return t;
}

// Keeps a built file on disk for the length of a scope. Declare it before the Opened that reads
// it: locals are destroyed in reverse order, so the container is closed before the file is
// removed.
struct Built {
    std::string path;
    explicit Built(const Bytes &f, const char *name = "built.mov") : path(temp_path(name)) { write_file(path, f); }
    ~Built() { std::remove(path.c_str()); }
};

TEST(MovReaderTables, TableEdgeCases) {
    const Bytes media = counting_bytes(40);
    struct Case {
        const char *name;
        TrackSpec track;
        Bytes before_tracks;
        uint32_t movie_time_scale;
        size_t packets;
        std::vector<bool> keys;
        std::vector<int64_t> pts;  // in ticks of 40
    };
    // Empty keys or pts mean that the case does not check them; the number of packets, their bytes
    // and their decoding times are checked for every case.
    std::vector<Case> cases;
    {
        Case c{"plain", simple_video(4), {}, 1000, 4, {true, true, true, true}, {0, 1, 2, 3}};
        cases.push_back(c);
    }
    {
        Case c{"empty key table: every sample key", simple_video(4), {}, 1000, 4, {true, true, true, true}, {}};
        // A present but empty key table must not turn all samples into delta samples: it counts as
        // if it were absent.
        c.track.has_stss = true;
        cases.push_back(c);
    }
    {
        Case c{"key table", simple_video(4), {}, 1000, 4, {true, false, false, true}, {}};
        c.track.has_stss = true;
        // Numbers count from 1, so the key samples are those at index 0 and 3.
        c.track.stss = {1, 4};
        cases.push_back(c);
    }
    {
        // Offsets for two samples only; the later ones keep their decoding time.
        Case c{"short composition table", simple_video(4), {}, 1000, 4, {}, {2, 3, 2, 3}};
        c.track.has_ctts = true;
        // One run covers the first two samples with 80 ticks each, which is 2 steps of 40: samples
        // 0 and 1 are shown at 2 and 3, while samples 2 and 3 fall back to an offset of 0.
        c.track.ctts = {{2, 80}};
        cases.push_back(c);
    }
    {
        // With neither scale usable no time can be worked out: the stream is still there, but
        // gives no packets. The expected times below would divide by 0, which does not happen
        // because that loop has nothing to run over.
        Case c{"zero time scales", simple_video(4), {}, 0, 0, {}, {}};
        c.track.time_scale = 0;
        cases.push_back(c);
    }
    {
        // The movie's scale of 500 steps in, so 40 ticks last 80 ms rather than 40.
        Case c{"zero media time scale takes the movie's", simple_video(4), {}, 500, 4, {}, {0, 1, 2, 3}};
        c.track.time_scale = 0;
        cases.push_back(c);
    }
    {
        Case c{"sample count 0", simple_video(4), {}, 1000, 0, {}, {}};
        c.track.sizes.clear();
        cases.push_back(c);
    }
    {
        Case c{"no chunk map", simple_video(4), {}, 1000, 0, {}, {}};
        c.track.stsc.clear();
        cases.push_back(c);
    }
    {
        // More samples in the chunks than the size table lists.
        Case c{"chunk map beyond the sample count", simple_video(4), {}, 1000, 2, {}, {}};
        // The chunk map still describes four samples, one in each of four chunks, but only two
        // have a size, so reading stops after two.
        c.track.sizes.resize(2);
        cases.push_back(c);
    }
    {
        // Track boxes' children before any track: passed over.
        Bytes early = box("tkhd", full(Bytes(80)));
        append(early, box("mdhd", full(Bytes(20))));
        append(early, box("hdlr", full(Bytes(20, 0))));
        append(early, box("stbl", box("stts", full(Bytes{0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 1}))));
        append(early, box("stsd", full(Bytes{0, 0, 0, 1})));
        Case c{"track boxes before any track", simple_video(4), early, 1000, 4, {}, {}};
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        Built b(build_file(media, {c.track}, c.before_tracks, c.movie_time_scale));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0) << c.name;
        ASSERT_EQ(o.c->stream_count, 1u) << c.name;
        const auto packets = o.read_all();
        ASSERT_EQ(packets.size(), c.packets) << c.name;
        const ContainerStream *st = o.c->streams[0];
        // The same fallback as in the reader: the media time scale if it is set, otherwise that of
        // the movie.
        const int64_t scale = c.track.time_scale ? c.track.time_scale : c.movie_time_scale;
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_EQ(packets[i].data, Bytes(media.begin() + long(10 * i), media.begin() + long(10 * i + 10)))
                << c.name << " " << i;
            EXPECT_EQ(to_ns(st, packets[i].dts), int64_t(i) * 40 * 1000000000LL / scale) << c.name;
            if (!c.keys.empty()) {
                EXPECT_EQ((packets[i].flags & PacketFlag::Key) != 0, c.keys[i]) << c.name << " " << i;
            }
            if (!c.pts.empty()) {
                EXPECT_EQ(to_ns(st, packets[i].pts), c.pts[i] * 40 * 1000000000LL / scale) << c.name << " " << i;
            }
        }
    }
}

// An edit box holding one edit list of (duration, media time) entries.
Bytes edit_box(const std::vector<std::pair<int64_t, int64_t>> &entries, uint8_t version = 0,
               size_t stated_count = 0) {
    // Durations count in the movie's time scale and media times in the track's. Version 1 widens
    // both to 8 bytes. A media time of -1 marks an empty edit, whose duration is a pause before
    // the track begins. A stated_count of 0 means the true number of entries; any other value is
    // written even if it does not fit.
    Bytes list;
    put_be(list, stated_count ? stated_count : entries.size(), 4);
    for (auto [duration, media_time] : entries) {
        put_be(list, uint64_t(duration), version ? 8 : 4);
        put_be(list, uint64_t(media_time), version ? 8 : 4);
        put_be(list, 0x00010000, 4);
    }
    return box("edts", box("elst", full(list, version)));
}

TEST(MovReaderEdits, EditListsPlaceTheFirstSample) {
    const Bytes media = counting_bytes(40);
    struct Case {
        const char *name;
        Bytes edits;
        uint32_t movie_time_scale;
        bool offsets;                // every sample shown 80 ticks after it is decoded
        std::vector<int64_t> dts, pts;  // milliseconds
        // Where the track starts: the movie's start, unless reordered
        // pictures are shown later than that.
        int64_t start;
    };
    // Times follow from dts = 40 x i - media time + pause. An edit at media time 80 moves the
    // first dts to -80, and with composition offsets of 80 that picture is shown at 0. A pause of
    // 300 in a movie scale of 600 is half a second, so the track starts at 500 ms; reading it in
    // the track's scale would give 300.
    const Case cases[] = {
        {"no edit list", {}, 1000, false, {0, 40, 80, 120}, {0, 40, 80, 120}, 0},
        {"the first edit skips the composition offset", edit_box({{160, 80}}), 1000, true, {-80, -40, 0, 40},
         {0, 40, 80, 120}, 0},
        {"reordered pictures without an edit list", {}, 1000, true, {0, 40, 80, 120}, {80, 120, 160, 200}, 80},
        {"an empty edit delays the track", edit_box({{500, -1}, {160, 0}}), 1000, false, {500, 540, 580, 620},
         {500, 540, 580, 620}, 0},
        {"empty edit in the movie's time scale", edit_box({{300, -1}, {160, 0}}), 600, false,
         {500, 540, 580, 620}, {500, 540, 580, 620}, 0},
        {"64-bit entries", edit_box({{160, 40}}, 1), 1000, false, {-40, 0, 40, 80}, {-40, 0, 40, 80}, 0},
        {"a media time past any file is ignored", edit_box({{160, int64_t{1} << 50}}, 1), 1000, false,
         {0, 40, 80, 120}, {0, 40, 80, 120}, 0},
        {"more entries stated than the box holds", edit_box({{160, 40}}, 0, 1000), 1000, false, {-40, 0, 40, 80},
         {-40, 0, 40, 80}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrackSpec t = simple_video(4);
        t.edits = c.edits;
        if (c.offsets) {
            t.has_ctts = true;
            // A single run covers all four samples, so their order stays the same and only the
            // distance between decoding and showing changes.
            t.ctts = {{4, 80}};
        }
        Built b(build_file(media, {t}, {}, c.movie_time_scale));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0);
        const std::vector<Pkt> packets = o.read_all();
        ASSERT_EQ(packets.size(), 4u);
        const ContainerStream *st = o.c->streams[0];
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(to_ns(st, packets[i].dts), c.dts[i] * 1000000) << i;
            EXPECT_EQ(to_ns(st, packets[i].pts), c.pts[i] * 1000000) << i;
        }
        // The start is checked apart from the packets because it is not always the first one's
        // time: a delayed track whose first packet is at 500 ms still starts at 0.
        EXPECT_EQ(to_ns(st, st->first_timestamp), c.start * 1000000);
    }
}

// Presentation times in milliseconds of one qtdemux pad as GStreamer plays
// them (running times, which matroskamux stores), in display order, and the
// time the last frame ends.
std::vector<int64_t> gst_running_ms(const std::string &path, const std::string &pad, const std::string &parser) {
    // GStreamer does not print running times for a pad, but the Matroska muxer stores them, so the
    // track is remuxed and its timestamps are then extracted as text. The extraction runs only if
    // the remuxing succeeded, and a failure of either step is reported with the whole command.
    const std::string mkv = temp_path("running.mkv"), list = temp_path("running.txt");
    const std::string command = "gst-launch-1.0 -q filesrc location=" + path + " ! qtdemux name=d d." + pad +
                                (parser.empty() ? "" : " ! " + parser) + " ! matroskamux ! filesink location=" + mkv +
                                " >/dev/null 2>&1 && mkvextract -q " + mkv + " timestamps_v2 0:" + list;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<int64_t> out;
    std::istringstream lines(shell_output("cat " + list));
    std::string line;
    // The timestamp file opens with a comment line starting with '#', which is left out; the other
    // lines are one time each in milliseconds, possibly with decimals.
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#') out.push_back(std::llround(std::atof(line.c_str())));
    return out;
}

TEST(MovReaderEdits, FirstTimesAreThoseGStreamerPlays) {
    if (!have_gstreamer() || !test_support::have_program("mkvextract"))
        GTEST_SKIP() << "GStreamer or mkvtoolnix not installed";
    // Both muxers are run because the reader has to undo the edit lists of each, and they need not
    // write the same ones.
    for (const char *muxer : {"mp4mux", "qtmux"}) {
        SCOPED_TRACE(muxer);
        const std::string path = temp_path(std::string("edits-") + muxer + ".mp4");
        // B-frames: the muxers' edit lists take the first composition offset back.
        ASSERT_TRUE(gst(h264 + muxer + " name=m ! filesink location=" + path + " " + mp3 + "mpegaudioparse ! m."));
        Opened o(path);
        ASSERT_EQ(o.result, 0);
        const std::vector<Pkt> packets = o.read_all();
        for (const auto &[type, pad, parser] :
             {std::tuple{MediaType::Video, "video_0", ""}, std::tuple{MediaType::Audio, "audio_0", "mpegaudioparse"}}) {
            SCOPED_TRACE(pad);
            const int s = stream_of_type(o, type);
            ASSERT_GE(s, 0);
            std::vector<int64_t> ours;
            // Matroska times are whole milliseconds here, so ours are rounded to the same unit
            // before the comparison.
            for (const Pkt &p : packets)
                if (p.stream == s) ours.push_back(std::llround(to_ns(o.c->streams[s], p.pts) / 1e6));
            // Packets arrive in decoding order, and with B-frames their presentation times go back
            // and forth, while the reference list is in display order.
            std::sort(ours.begin(), ours.end());
            const std::vector<int64_t> theirs = gst_running_ms(path, pad, parser);
            // The reference has one entry more than there are packets, because the end of the last
            // frame is listed too.
            ASSERT_EQ(ours.size() + 1, theirs.size());
            for (size_t i = 0; i < ours.size(); i++) EXPECT_NEAR(ours[i], theirs[i], 1) << i;
        }
        std::remove(path.c_str());
    }
}

TEST(MovReaderTables, SecondSizeBoxReplacesTheFirstTable) {
    // A table of 4 sizes, then a size box with a common size of 10 and 1000
    // samples; the last chunk holds 100 samples. The index follows the second
    // box and never reads the first table past its end.
    const Bytes media = counting_bytes(40);
    TrackSpec t = simple_video(4);
    t.stts = {{1000, 40}};
    // Chunks 1 to 3 hold one sample each and chunk 4, at offset 38, holds 100. With 10 bytes a
    // sample, those run past the 40 bytes of media data into the movie box and on to the end of
    // the file.
    t.stsc = {{1, 1, 1}, {4, 100, 1}};
    // The fields are a common size of 10 and a count of 0x3e8 = 1000. This box follows the regular
    // size table, so the reader already holds a list of 4 entries when the count changes to 1000.
    t.extra_tables = box("stsz", full(Bytes{0, 0, 0, 10, 0, 0, 0x03, 0xe8}));
    Built b(build_file(media, {t}));
    Opened o(b.path);
    ASSERT_EQ(o.result, 0);
    const auto packets = o.read_all();
    ASSERT_GE(packets.size(), 4u);
    // Only the last may be cut by the end of the file.
    for (size_t i = 0; i + 1 < packets.size(); i++) EXPECT_EQ(packets[i].data.size(), 10u) << i;
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(packets[i].data, Bytes(media.begin() + long(10 * i), media.begin() + long(10 * i + 10))) << i;
}

TEST(MovReaderTables, CompactSampleSizesAndChunkRuns) {
    // Three chunks of 2, 2 and 3 samples; sizes 1..7 in an 8-bit stz2 table.
    const Bytes media = counting_bytes(28);
    TrackSpec t = simple_video(7);
    // Chunks 1 and 2 hold two samples and chunk 3 holds three. With sizes 1 to 7 the chunks take 1
    // + 2 = 3, 3 + 4 = 7 and 5 + 6 + 7 = 18 bytes, 28 in all, and start at offsets 8, 11 and 18.
    t.stsc = {{1, 2, 1}, {3, 3, 1}};
    t.chunks = {8, 8 + 3, 8 + 3 + 7};
    t.sizes.clear();
    t.common_size = 0;
    Bytes f = build_file(media, {t});
    // Replace the empty stsz by a stz2 of the same place.
    const Bytes empty_stsz = box("stsz", full(Bytes(8, 0)));
    auto at = std::search(f.begin(), f.end(), empty_stsz.begin(), empty_stsz.end());
    ASSERT_NE(at, f.end());
    // The fields are the width of an entry in bits, 8, the count, 7, and then one byte per sample.
    Bytes stz2_fields{0, 0, 0, 8, 0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7};
    const Bytes stz2 = box("stz2", full(stz2_fields));
    const size_t place = size_t(at - f.begin());
    f.erase(at, at + long(empty_stsz.size()));
    f.insert(f.begin() + long(place), stz2.begin(), stz2.end());
    // Fix the sizes of the boxes around it.
    const int growth = int(stz2.size()) - int(empty_stsz.size());
    std::vector<BoxRef> boxes;
    list_boxes(f, 0, f.size(), 0, boxes);  // sizes still old: walk by hand instead
    // Each enclosing box occurs once, as there is a single track, so the first match of its name
    // is the right one. The size word lies 4 bytes before the name and grows by 27 - 20 = 7.
    for (const char *type : {"moov", "trak", "mdia", "minf", "stbl"}) {
        const std::string needle = std::string(type);
        auto p = std::search(f.begin(), f.end(), needle.begin(), needle.end());
        ASSERT_NE(p, f.end());
        const size_t start = size_t(p - f.begin()) - 4;
        set_be32(f, start, be32(f, start) + uint32_t(growth));
    }
    Built b(f);
    Opened o(b.path);
    ASSERT_EQ(o.result, 0);
    const auto packets = o.read_all();
    ASSERT_EQ(packets.size(), 7u);
    // Sample i has i + 1 bytes, so the expected start moves on by 1, 2, 3 and so forth. An error
    // in the chunk map would show from the first sample of the chunk it affects.
    size_t offset = 0;
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(packets[i].data, Bytes(media.begin() + long(offset), media.begin() + long(offset + i + 1))) << i;
        offset += i + 1;
    }
}

TEST(MovReaderDescriptions, SampleDescriptionForms) {
    const Bytes media = counting_bytes(64);
    // A grey 4-bit picture track.
    {
        TrackSpec t = simple_video(1);
        // A depth of 0x24 is 32 + 4, the QuickTime way of writing 4-bit grey. No colour table is
        // in the file, so the reader has to make the palette itself.
        t.entry = video_entry("rle ", 8, 8, 0x24);
        Built b(build_file(media, {t}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0);
        const CodecSession *cs = o.session(0);
        EXPECT_EQ(cs->codec_id, CodecIdentifier::QuicktimeRle);
        ASSERT_NE(cs->palette_control, nullptr);
        for (int i = 0; i < 16; i++) {
            // Sixteen even steps from white to black: index 0 is 255, index 1 is 238 and index 15
            // is 255 - 17 x 15 = 0.
            const uint32_t g = uint32_t(255 - 17 * i);
            EXPECT_EQ(cs->palette_control->palette[i], g << 16 | g << 8 | g) << i;
        }
        EXPECT_EQ(cs->palette_control->palette_changed, 1);
        EXPECT_STREQ(cs->codec_name, "test");
    }
    // A 2-bit picture with its own colour table of two entries.
    {
        TrackSpec t = simple_video(1);
        Bytes table;
        put_be(table, 0, 4);
        put_be(table, 0, 2);
        // The table states its last index, not its length, so 1 means two entries.
        put_be(table, 1, 2);
        // Each entry is an index followed by red, green and blue in 16 bits. Only the upper byte
        // of each colour is kept: 0x1234, 0x5678, 0x9abc becomes 0x12569a.
        for (uint16_t v : {0, 0x1234, 0x5678, 0x9abc, 0, 0xff00, 0x8000, 0x0100}) put_be(table, v, 2);
        t.entry = video_entry("smc ", 8, 8, 2, 0, table);
        Built b(build_file(media, {t}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0);
        ASSERT_NE(o.session(0)->palette_control, nullptr);
        EXPECT_EQ(o.session(0)->palette_control->palette[0], 0x12569au);
        EXPECT_EQ(o.session(0)->palette_control->palette[1], 0xff8001u);
    }
    // Sound descriptions.
    struct SoundCase {
        const char *name;
        Bytes entry;
        int32_t codec;
        int bits;
    };
    // The format code alone does not decide the codec. "twos" depends on the bit depth, and "in24"
    // is big-endian unless an enda box says 1, whether that box stands directly in the entry or
    // inside a wave box.
    const SoundCase sounds[] = {
        {"twos 16", sound_entry("twos", 2, 16, 8000), CodecIdentifier::Pcm16Be, 16},
        {"twos 8", sound_entry("twos", 1, 8, 8000), CodecIdentifier::Pcm8Signed, 8},
        {"sowt", sound_entry("sowt", 2, 16, 8000), CodecIdentifier::Pcm16Le, 16},
        {"in24 big-endian", sound_entry("in24", 2, 24, 8000), CodecIdentifier::Pcm24Be, 24},
        {"in24 with byte-order box", sound_entry("in24", 2, 24, 8000, box("enda", {0, 1})), CodecIdentifier::Pcm24Le,
         24},
        {"in24 inside a sound extension", sound_entry("in24", 2, 24, 8000, box("wave", box("enda", {0, 1}))),
         CodecIdentifier::Pcm24Le, 24},
        {"raw 8", sound_entry("raw ", 1, 8, 8000), CodecIdentifier::Pcm8Unsigned, 8},
        {"samr", sound_entry("samr", 2, 16, 44100), CodecIdentifier::AmrNb, 16},
    };
    for (const SoundCase &c : sounds) {
        TrackSpec t;
        t.handler = "soun";
        t.entry = c.entry;
        t.time_scale = 8000;
        t.stts = {{4, 1}};
        t.stsc = {{1, 4, 1}};
        // Raw sound tables state a size of 1 for each sample frame, whatever it really takes up,
        // so the reader has to work out the bytes from channels and bits.
        t.common_size = 1;
        t.sample_count = 4;
        t.chunks = {8};
        Built b(build_file(media, {t}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0) << c.name;
        const CodecSession *cs = o.session(0);
        EXPECT_EQ(cs->media_type, MediaType::Audio) << c.name;
        EXPECT_EQ(cs->codec_id, c.codec) << c.name;
        EXPECT_EQ(cs->bits_per_sample, c.bits) << c.name;
        const auto packets = o.read_all();
        // One chunk of four sample frames.
        ASSERT_EQ(packets.size(), 1u) << c.name;
        // The packet holds four sample frames: 24-bit stereo gives 4 x 2 x 24 / 8 = 24 bytes.
        // AMR-NB is not sized this way; for it the check is that the rate is 8000 although the
        // entry states 44100.
        if (c.codec != CodecIdentifier::AmrNb)
            EXPECT_EQ(packets[0].data.size(), size_t(4 * cs->channels * c.bits / 8)) << c.name;
        else
            EXPECT_EQ(cs->sample_rate, 8000);
    }
    // Only the first entry decides.
    {
        TrackSpec t = simple_video(1);
        t.entry = video_entry("jpeg", 8, 8);
        // The second entry differs in both codec and size, so a reader that let later entries
        // overwrite the first would fail either check below.
        append(t.entry, video_entry("avc1", 16, 16));
        t.entry_count = 2;
        Built b(build_file(media, {t}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.session(0)->codec_id, CodecIdentifier::Mjpeg);
        EXPECT_EQ(o.session(0)->width, 8);
    }
}

// Nests three descriptors, each a tag, a length and its content: the stream (3) holds the decoder
// description (4), which holds the configuration (5). Lengths are single bytes, so the content
// must stay under 128. declared_extra inflates only the innermost length: 2 bytes with an extra of
// 40 claim to be 42, while the lengths around it stay true.
Bytes esds_box(int object_type, const Bytes &config, int declared_extra = 0) {
    Bytes dsi{5, uint8_t(config.size() + declared_extra)};
    append(dsi, config);
    // The 13 bytes counted besides the inner descriptor are the object type, the stream type, 3
    // bytes of buffer size and 8 bytes of bit rates.
    Bytes dcd{4, uint8_t(13 + dsi.size()), uint8_t(object_type), 0x15, 0, 0, 0};
    put_be(dcd, 0, 8);
    append(dcd, dsi);
    Bytes es{3, uint8_t(3 + dcd.size()), 0, 1, 0};
    append(es, dcd);
    return box("esds", full(es));
}

TEST(MovReaderDescriptions, CodecConfiguration) {
    const Bytes media = counting_bytes(64);
    struct Case {
        const char *name;
        Bytes entry;
        const char *handler;
        int32_t codec;
        Bytes extra;
    };
    const Bytes aac_config{0x12, 0x10};
    Bytes avcc{1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 4, 0x67, 0x42, 0, 0x1e, 1, 0, 2, 0x68, 0xce};
    // The expected data is the box with its header, but the four size bytes are zero: the name and
    // payload are kept, the size is not. That makes 8 + 4 = 12 bytes.
    Bytes alac_whole(8, 0);
    alac_whole[4] = 'a', alac_whole[5] = 'l', alac_whole[6] = 'a', alac_whole[7] = 'c';
    alac_whole.insert(alac_whole.end(), {1, 2, 3, 4});
    const Case cases[] = {
        {"mp4a with AAC", sound_entry("mp4a", 2, 16, 44100, esds_box(0x40, aac_config)), "soun", CodecIdentifier::Aac,
         aac_config},
        {"mp4a with MP3", sound_entry("mp4a", 2, 16, 44100, esds_box(0x6B, {})), "soun", CodecIdentifier::Mp3, {}},
        {"mp4v",
         video_entry("mp4v", 64, 48, 24, -1, esds_box(0x20, {0, 0, 1, 0xb0})),
         "vide",
         CodecIdentifier::Mpeg4Part2,
         {0, 0, 1, 0xb0}},
        {"avc1 with its configuration", video_entry("avc1", 64, 48, 24, -1, box("avcC", avcc)), "vide",
         CodecIdentifier::H264, avcc},
        // A configuration that claims more than its box holds is left out.
        {"configuration past its box",
         sound_entry("mp4a", 2, 16, 44100, esds_box(0x40, aac_config, 40)),
         "soun",
         CodecIdentifier::Aac,
         {}},
        {"alac keeps its box header", sound_entry("alac", 2, 16, 44100, box("alac", {1, 2, 3, 4})), "soun",
         CodecIdentifier::Alac, alac_whole},
    };
    for (const Case &c : cases) {
        // The tables of a video track are used for the sound entries as well. Only the description
        // matters here, and two samples with sizes of their own give two packets for either
        // handler.
        TrackSpec t = simple_video(2);
        t.handler = c.handler;
        t.entry = c.entry;
        Built b(build_file(media, {t}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0) << c.name;
        const CodecSession *cs = o.session(0);
        EXPECT_EQ(cs->codec_id, c.codec) << c.name;
        // An empty expectation checks that nothing was stored, also in the case where the
        // configuration claims more than its box contains.
        EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + cs->extra_data_size), c.extra) << c.name;
        if (c.codec == CodecIdentifier::Mp3) {
            EXPECT_EQ(o.c->streams[0]->parse_mode, StreamParseMode::SplitFrames);
        }
        if (c.codec == CodecIdentifier::H264) {
            EXPECT_EQ(cs->width, 64);
        }
        EXPECT_EQ(o.read_all().size(), 2u) << c.name;
    }
}

TEST(MovReaderPackets, InterleavingChunksAndSeeking) {
    // Video: 10 samples of 10 bytes at 25 per second, a key every 5th; audio:
    // 16-bit stereo at 8000 Hz in chunks of 320 sample frames (0.04 s),
    // chunks of both tracks alternating in the media data.
    Bytes media;
    TrackSpec v = simple_video(10);
    v.time_scale = 1000;
    v.has_stss = true;
    // Samples 1 and 6 are the key samples, at 0 and 200 ms; the seeks below depend on these two
    // times.
    v.stss = {1, 6};
    v.chunks.clear();
    TrackSpec a;
    a.handler = "soun";
    a.entry = sound_entry("sowt", 2, 16, 8000);
    a.time_scale = 8000;
    a.stts = {{3200, 1}};
    a.stsc = {{1, 320, 1}};
    a.common_size = 1;
    a.sample_count = 3200;
    for (int i = 0; i < 10; i++) {
        // The offset is taken before the bytes are appended, and the 8 accounts for the media
        // box's header. Each chunk is filled with a value of its own, so a packet shows which
        // chunk it came from.
        v.chunks.push_back(8 + media.size());
        append(media, Bytes(10, uint8_t(i)));
        a.chunks.push_back(8 + media.size());
        append(media, Bytes(1280, uint8_t(0x80 + i)));
    }
    // The sound is listed first and becomes stream 0, although each video chunk lies before its
    // sound chunk in the file. At equal times the packets must follow the order of the tracks, not
    // of the bytes.
    Built b(build_file(media, {a, v}));
    Opened o(b.path);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.c->stream_count, 2u);
    auto packets = o.read_all();
    ASSERT_EQ(packets.size(), 20u);
    for (int i = 0; i < 10; i++) {
        // Equal times: the earlier track first.
        EXPECT_EQ(packets[2 * i].stream, 0);
        EXPECT_EQ(packets[2 * i].data, Bytes(1280, uint8_t(0x80 + i)));
        // A sound chunk covers 320 ticks at 8000 Hz, or 40 ms, which is exactly one picture, so
        // the two streams meet at every step.
        EXPECT_EQ(packets[2 * i].dts, 320 * i);
        EXPECT_EQ(packets[2 * i + 1].stream, 1);
        EXPECT_EQ(packets[2 * i + 1].data, Bytes(10, uint8_t(i)));
    }
    EXPECT_EQ(o.session(0)->samples_per_frame, 1);

    // Seeks on the audio place the video at the same time, key samples only
    // unless any sample is asked for.
    struct SeekCase {
        int64_t audio_ts;
        int flags;
        int64_t audio_dts, video_dts;
    };
    // Tick 2600 is 325 ms; going back lands on the chunk at 2560, or 320 ms, and the last video
    // key sample before that is at 200 ms. With Any the video may start on the sample at 320 ms
    // itself. Seeking forward from 1200 finds the chunk at 1280, or 160 ms, and the next key
    // sample after it is at 200 ms.
    const SeekCase seeks[] = {
        {2600, SeekFlag::Backward, 2560, 200},
        {2560, SeekFlag::Backward | SeekFlag::Any, 2560, 320},
        {1200, 0, 1280, 200},
    };
    for (const SeekCase &s : seeks) {
        ASSERT_EQ(mov_demuxer.seek(o.c, 0, s.audio_ts, s.flags), 0);
        // Four packets are just enough: after the first seek the video gives 200, 240 and 280 ms
        // before the sound's first packet at 320 ms.
        packets = o.read_all(4);
        ASSERT_FALSE(packets.empty());
        bool saw_audio = false, saw_video = false;
        for (const Pkt &p : packets) {
            if (p.stream == 0 && !saw_audio) {
                EXPECT_EQ(p.dts, s.audio_dts);
                saw_audio = true;
            }
            if (p.stream == 1 && !saw_video) {
                EXPECT_EQ(to_ns(o.c->streams[1], p.dts), s.video_dts * 1000000);
                saw_video = true;
            }
        }
        EXPECT_TRUE(saw_audio && saw_video);
    }
    // There is no stream 5, so the seek has to refuse the index rather than use it.
    EXPECT_EQ(mov_demuxer.seek(o.c, 5, 0, 0), -1);
}

// A version-1 sound description: samples per packet and bytes per frame
// follow the version-0 fields.
Bytes sound_entry_v1(const char *format, int channels, int rate, uint32_t samples_per_packet,
                     uint32_t bytes_per_frame) {
    // The four words at the end are samples per packet, bytes per packet of one channel, bytes per
    // frame of all channels and bytes per sample. With 2 samples and 34 bytes a sample takes 17
    // bytes on average, a figure the common size of 1 in the size table does not reveal.
    Bytes e;
    put_be(e, 0, 6);
    put_be(e, 1, 2);
    put_be(e, 1, 2);  // version
    put_be(e, 0, 6);
    put_be(e, channels, 2);
    put_be(e, 16, 2);
    put_be(e, 0xfffe, 2);  // compression id
    put_be(e, 0, 2);
    put_be(e, uint32_t(rate) << 16, 4);
    put_be(e, samples_per_packet, 4);
    put_be(e, bytes_per_frame / channels, 4);
    put_be(e, bytes_per_frame, 4);
    put_be(e, 2, 4);
    return box(format, e);
}

TEST(MovReaderPackets, ChunkSizesAndDurations) {
    // Compressed sound with a common sample size of 1. Chunks of 2, 10 and 1
    // samples; runs of 6 samples of 1 tick, then 7 of 2: the second chunk
    // starts with 4 samples left in the first run, so it lasts 4 + 6 x 2 = 16.
    // Without a frame layout a chunk reaches the next chunk of any track (a
    // video chunk sits at 60), the last one the end of the media data.
    struct Case {
        const char *name;
        bool iso_family;
        Bytes entry;
        std::vector<size_t> sizes;
    };
    // The sound chunks start at 8, 108 and 208 and the video chunk at 68. Without a layout the
    // sizes are therefore 68 - 8 = 60, 208 - 108 = 100 and 308 - 208 = 100. With 17 bytes a sample
    // they are 2 x 17 = 34, 10 x 17 = 170 and 17.
    const Case cases[] = {
        {"no frame layout", false, sound_entry("ima4", 1, 16, 8000), {60, 100, 100}},
        // 2 samples a packet in 34 bytes: 17 bytes a sample.
        {"frame layout", false, sound_entry_v1("ima4", 1, 8000, 2, 34), {34, 170, 17}},
        // The ISO family has no such extension: the four words are not read.
        {"frame layout in the ISO family", true, sound_entry_v1("ima4", 1, 8000, 2, 34), {60, 100, 100}},
    };
    for (const Case &c : cases) {
        Bytes media = counting_bytes(300);
        TrackSpec a;
        a.handler = "soun";
        a.entry = c.entry;
        a.time_scale = 8000;
        a.stts = {{6, 1}, {7, 2}};
        a.stsc = {{1, 2, 1}, {2, 10, 1}, {3, 1, 1}};
        a.common_size = 1;
        a.sample_count = 13;
        a.chunks = {8, 8 + 100, 8 + 200};
        TrackSpec v = simple_video(1);
        v.chunks = {8 + 60};
        Bytes f = build_file(media, {a, v});
        if (c.iso_family) {
            Bytes with_type = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
            // The media data moves by the file type box: so do the chunks.
            for (uint64_t &chunk : a.chunks) chunk += with_type.size();
            for (uint64_t &chunk : v.chunks) chunk += with_type.size();
            append(with_type, build_file(media, {a, v}));
            f = with_type;
        }
        Built b(f);
        Opened o(b.path);
        ASSERT_EQ(o.result, 0) << c.name;
        const auto packets = o.read_all();
        std::vector<size_t> sizes;
        std::vector<int64_t> audio_dts;
        for (const Pkt &p : packets) {
            if (p.stream == 0) {
                sizes.push_back(p.data.size());
                audio_dts.push_back(p.dts);
            }
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        // The times are the same for all cases: the first chunk lasts 2 ticks and the second 16,
        // so the third starts at 18. How many bytes a chunk yields must not influence when it
        // plays.
        EXPECT_EQ(audio_dts, (std::vector<int64_t>{0, 2, 18})) << c.name;
    }
}

TEST(MovReaderPackets, MediaDataReachingTheEndAndMediaDataAlone) {
    // The movie box first, then media data of size 0: it runs to the end.
    const Bytes media = counting_bytes(40);
    TrackSpec t = simple_video(4);
    Bytes moov = movie_header();
    append(moov, track_box(t, 1));
    // This first movie box is built only to learn its length. Offsets always take 4 bytes, so
    // filling in the real ones leaves the length unchanged, and the second build matches
    // data_start. The 8 is the header of the media box.
    const uint64_t data_start = box("moov", moov).size() + 8;
    for (uint32_t i = 0; i < 4; i++) t.chunks[i] = data_start + 10 * i;
    moov = movie_header();
    append(moov, track_box(t, 1));
    Bytes f = box("moov", moov);
    // Written by hand because box() would put in the true size, and here the size word must be 0.
    put_be(f, 0, 4);
    put_tag(f, "mdat");
    append(f, media);
    {
        Built b(f);
        Opened o(b.path);
        ASSERT_EQ(o.result, 0);
        const auto packets = o.read_all();
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[3].data, Bytes(media.begin() + 30, media.end()));
    }
    // Media data and no movie: opens, without streams.
    {
        Built b(box("mdat", media));
        Opened o(b.path);
        // A file with media data but no movie opens successfully, so a caller learns only from the
        // stream count that there is nothing to read.
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.c->stream_count, 0u);
        EXPECT_TRUE(o.read_all().empty());
    }
    // Neither: refused.
    {
        Built b(box("free", media));
        Opened o(b.path);
        EXPECT_LT(o.result, 0);
    }
}

// ------------------------------------------------------------ pipes

// Over a pipe the walk has no file size: a box of size 0 runs to the end of
// the input, and the sums of box sizes stay in range (the sanitizer run
// checks). A faststart file gives every sample it gives from the file, sorted
// by time per track; media data before the movie cannot be gone back to.
TEST(MovReaderPipe, FaststartFilesAndBoxesToTheEnd) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    const std::string faststart = temp_path("pipe_faststart.mp4"), plain = temp_path("pipe_plain.mp4"),
                      small = temp_path("pipe_small.mp4");
    ASSERT_TRUE(gst(h264 + "mp4mux faststart=true name=m ! filesink location=" + faststart + " " + mp3 + "m."));
    ASSERT_TRUE(gst(h264 + "mp4mux name=m ! filesink location=" + plain + " " + mp3 + "m."));
    // Media data that a pipe reads over within its read-ahead.
    ASSERT_TRUE(
        gst("videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! x264enc ! mp4mux ! filesink "
            "location=" +
            small));
    // Only a top-level box is changed, as a size of 0 is tested here for its meaning of reaching
    // to the end of the input. The function takes its own copy of the file, so the source can be
    // used for several cases.
    const auto with_size_zero = [](Bytes f, const char *type) {
        std::vector<BoxRef> boxes;
        list_boxes(f, 0, f.size(), 0, boxes);
        for (const BoxRef &b : boxes)
            if (b.type == type && b.depth == 0) set_be32(f, b.start, 0);
        return f;
    };
    const Bytes fast = read_file(faststart), slow = read_file(plain);
    enum Outcome { EverySample, Refused };
    struct Case {
        const char *name;
        Bytes file;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"faststart", fast, EverySample},
        {"faststart, media data to the end", with_size_zero(fast, "mdat"), EverySample},
        // The samples lie behind the movie: refused with a message rather
        // than opened to give none.
        {"movie last", slow, Refused},
        {"movie last, small media data", read_file(small), Refused},
        {"movie last, media data to the end", with_size_zero(slow, "mdat"), Refused},
        {"movie last, file type box to the end", with_size_zero(slow, "ftyp"), Refused},
    };
    // The reference is the faststart file opened by path, where seeking is possible. The variant
    // with an open-ended media box must match it too, since only its size word differs.
    Opened reference(faststart);
    ASSERT_EQ(reference.result, 0);
    const std::vector<Pkt> expected = reference.read_all();
    ASSERT_GT(expected.size(), 30u);
    for (const Case &c : cases) {
        PipeInput pipe(c.file);
        const int r = pipe.open(&mov_demuxer);
        if (c.outcome == Refused) {
            EXPECT_LT(r, 0) << c.name;
            continue;
        }
        ASSERT_EQ(r, 0) << c.name;
        const std::vector<Pkt> got = read_packets(pipe.container());
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        // The streams are compared one at a time, because over a pipe only the order within each
        // track is expected to match, not how the tracks are interleaved.
        for (unsigned stream = 0; stream < reference.c->stream_count; stream++) {
            std::vector<const Pkt *> a, b;
            for (const Pkt &p : expected)
                if (p.stream == int(stream)) a.push_back(&p);
            for (const Pkt &p : got)
                if (p.stream == int(stream)) b.push_back(&p);
            ASSERT_EQ(a.size(), b.size()) << c.name;
            for (size_t i = 0; i < a.size(); i++) {
                EXPECT_EQ(a[i]->data, b[i]->data) << c.name << " stream " << stream << " packet " << i;
                EXPECT_EQ(a[i]->dts, b[i]->dts) << c.name;
                EXPECT_EQ(a[i]->pts, b[i]->pts) << c.name;
                EXPECT_EQ(a[i]->flags, b[i]->flags) << c.name;
            }
        }
    }
    std::remove(faststart.c_str());
    std::remove(plain.c_str());
    std::remove(small.c_str());
}

// ------------------------------------------------------------ DV

// Zeroed NTSC DV frames with the header byte of their system and an audio
// source pack (48 kHz, 16 bits): enough for the splitter to find 1580 + 20
// sample pairs in each.
TEST(MovReaderDv, DvAudioTrackComesFromTheFrames) {
    const int frame_count = 3;
    Bytes frames;
    for (int f = 0; f < frame_count; f++) {
        Bytes frame(120000, 0);
        frame[3] = 0x00;
        frame[4323] = 0x50;
        // The low bits state how many sample pairs the frame holds above 1580, so 20 gives 1600,
        // the number one frame needs for the size checked below.
        frame[4324] = uint8_t(0xC0 | 20);
        frame[4327] = 0;
        // Gives each frame a different last byte, so a frame served twice or out of order does not
        // match.
        frame[119999] = uint8_t(f + 1);
        append(frames, frame);
    }

    // What the splitter itself makes of the frames.
    std::vector<Bytes> expected_audio;
    {
        // The splitter is run on the same frames without any file around them, so what the reader
        // gives can be compared with the splitter's own output.
        Container *dv = container_alloc();
        DvSplitter *splitter = dv_splitter_create(dv);
        ASSERT_NE(splitter, nullptr);
        for (int f = 0; f < frame_count; f++) {
            Packet p{};
            ASSERT_GT(dv_splitter_produce_packet(splitter, &p, &frames[120000 * size_t(f)], 120000), 0);
            Packet a{};
            // One frame may yield several sound packets, so the splitter is emptied before it gets
            // the next frame.
            while (dv_splitter_get_packet(splitter, &a) > 0)
                expected_audio.emplace_back(a.payload, a.payload + a.payload_size);
        }
        // The splitter was created on this container, so it is released first.
        dv_splitter_free(splitter);
        container_free(dv);
    }
    ASSERT_EQ(expected_audio.size(), size_t(frame_count));
    // 1600 sample pairs of two 16-bit values take 1600 x 4 = 6400 bytes.
    EXPECT_EQ(expected_audio[0].size(), 1600u * 4);

    struct Case {
        const char *name;
        const char *video_format;
        bool audio_expected;
    };
    const Case cases[] = {
        {"DV video feeds the splitter", "dvc ", true},
        // Frames of another coding are never handed to the splitter.
        {"other video does not", "jpeg", false},
    };
    for (const Case &c : cases) {
        TrackSpec v;
        v.entry = video_entry(c.video_format, 720, 480);
        v.time_scale = 30000;
        v.stts = {{uint32_t(frame_count), 1001}};
        v.stsc = {{1, 1, 1}};
        v.sizes.assign(frame_count, 120000);
        for (int f = 0; f < frame_count; f++) v.chunks.push_back(8 + 120000 * uint64_t(f));
        // The sound track is a copy of the video track, with the same chunks and sizes: both point
        // at the same DV frames. The sound has no bytes of its own and can come only from the
        // splitter.
        TrackSpec a = v;
        a.handler = "soun";
        a.entry = sound_entry("dvca", 2, 16, 48000);
        // Listed first: at equal times it still comes after its frame.
        Built b(build_file(frames, {a, v}));
        Opened o(b.path);
        ASSERT_EQ(o.result, 0) << c.name;
        EXPECT_EQ(o.session(0)->codec_id, CodecIdentifier::Pcm16Le);
        const auto packets = o.read_all();
        size_t video = 0, audio = 0;
        for (const Pkt &p : packets) {
            if (p.stream == 1) {
                // Video frames must pass through unchanged, whether or not the splitter has also
                // been given them.
                EXPECT_EQ(p.data,
                          Bytes(frames.begin() + long(120000 * video), frames.begin() + long(120000 * (video + 1))));
                video++;
            } else {
                EXPECT_FALSE(p.data.empty()) << c.name;  // never an empty pending packet
                // Asserted first, so that more sound packets than expected end the test instead of
                // reading past the list.
                ASSERT_LT(audio, expected_audio.size());
                EXPECT_EQ(p.data, expected_audio[audio]) << c.name << " " << audio;
                audio++;
            }
        }
        EXPECT_EQ(video, size_t(frame_count)) << c.name;
        if (c.audio_expected)
            EXPECT_EQ(audio, size_t(frame_count)) << c.name;
        else
            EXPECT_EQ(audio, 0u) << c.name;
    }
}

// ------------------------------------------------------------ damage

TEST(MovReaderDamage, TruncatedFlippedAndAbsurdFilesNeverCrash) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer not installed";
    // MOV_DAMAGE_ROUNDS raises the rounds per source for longer local runs.
    const char *env = std::getenv("MOV_DAMAGE_ROUNDS");
    // Text that is not a number reads as 0 and is raised to 1, so the loops always run at least
    // once.
    const int rounds = env ? std::max(1, std::atoi(env)) : 100;
    const std::string path = temp_path("damage_src");
    ASSERT_TRUE(gst(h264 + "mp4mux faststart=true name=m ! filesink location=" + path + " " + mp3 + "m."));
    const Bytes mp4 = read_file(path);
    ASSERT_TRUE(gst(mjpeg + "qtmux name=m ! filesink location=" + path + " " + pcm + "m."));
    const Bytes mov = read_file(path);
    std::remove(path.c_str());
    // The compressed form is a source of its own because damage there hits the packed data and its
    // stated size. list_boxes does not look inside it, so its inner tables are not picked one by
    // one.
    const Bytes sources[] = {mp4, mov, compress_movie(mov)};
    // The constant seed makes the same sources suffer the same damage on each run, so a failing
    // round can be repeated.
    std::mt19937 rng(1234);
    const std::string p = temp_path("damaged.mp4");
    for (const Bytes &original : sources) {
        std::vector<BoxRef> boxes;
        list_boxes(original, 0, original.size(), 0, boxes);
        ASSERT_FALSE(boxes.empty());
        for (int round = 0; round < rounds; round++) {
            Bytes f = original;
            const int kind = round % 3;
            if (kind == 0) {
                // The upper limit is one less than the full length, so the file is always cut,
                // possibly down to nothing.
                f.resize(std::uniform_int_distribution<size_t>(0, original.size() - 1)(rng));
            } else if (kind == 1) {
                // Flipped bytes inside boxes, mostly the small ones that hold the tables.
                for (int k = 0; k < 8; k++) {
                    // Boxes are picked with equal chance whatever their size. Picking positions in
                    // the whole file instead would put nearly all flips in the media data, where
                    // they do not disturb the reader.
                    const BoxRef &b = boxes[std::uniform_int_distribution<size_t>(0, boxes.size() - 1)(rng)];
                    const size_t at = b.start + std::uniform_int_distribution<size_t>(0, b.size - 1)(rng);
                    // The value is between 1 and 255, so a flip never leaves the byte as it was.
                    f[at] ^= uint8_t(1 + rng() % 255);
                }
            } else {
                // Absurd sizes and counts in one box header or its first fields.
                const BoxRef &b = boxes[std::uniform_int_distribution<size_t>(0, boxes.size() - 1)(rng)];
                const uint32_t values[] = {0, 1, 7, 0xffffffff, 0x7fffffff, 0x1fffffff, 0x40000000, 0x80000000};
                // Half the time the size word itself is hit, otherwise one of the first three
                // words after the header, where versions, counts and common sizes lie. The cap at
                // b.size - 4 keeps the write inside the box: in an empty box of 8 bytes it lands
                // on the type.
                const size_t at = b.start + (rng() % 2 ? 0 : std::min<size_t>(b.size - 4, 8 + 4 * (rng() % 3)));
                set_be32(f, at, values[rng() % 8]);
            }
            write_file(p, f);
            Opened o(p);
            // Refusing a damaged file is as good as opening it. Only when it opens must reading
            // come to an end.
            if (o.result == 0) {
                const auto packets = o.read_all(20000);
                // Staying below the limit shows that reading stopped by itself. Reaching it would
                // point to damaged tables making the reader give packets without end.
                EXPECT_LT(packets.size(), 20000u) << round;
                // The seek's result does not matter here; it is run so that the searches over
                // damaged tables are exercised as well.
                if (o.c->stream_count) mov_demuxer.seek(o.c, 0, 5, 0);
            }
        }
    }
    std::remove(p.c_str());

    // Deeply nested boxes end in a bounded walk, not in a stack overflow.
    for (const char *type : {"mdia", "trak"}) {
        // 200000 levels would exhaust the stack if the reader called itself once per level without
        // a bound.
        const int levels = 200000;
        Bytes f = box("mdat", Bytes(16));
        // All nested boxes are headers only, 8 bytes each, so the movie box holds 8 x 200000 bytes
        // plus its own header. Box i contains those after it and has the size 8 x (levels - i);
        // the innermost one is 8. The sizes are all consistent, so the reader cannot turn the file
        // down for a bad size.
        put_be(f, 8 + 8 * uint64_t(levels), 4);
        put_tag(f, "moov");
        for (int i = 0; i < levels; i++) {
            put_be(f, 8 * uint64_t(levels - i), 4);
            put_tag(f, type);
        }
        Built b(f);
        Opened o(b.path);
        EXPECT_EQ(o.result, 0) << type;
        // Each nested trak could ask for a stream of its own, so the limit on streams has to hold
        // as well as the limit on depth.
        EXPECT_LE(o.c->stream_count, unsigned(CONTAINER_MAX_STREAMS));
    }
}

}  // namespace
