// Inputs cut short or damaged: the converter keeps what it could read and
// says that the file ended early and where, by the file's name; a file that
// ends cleanly raises no alarm. The game movies are built here byte by byte
// from their layouts (no tool on this machine writes them); the rest come
// from independent tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

using Bytes = std::string;

void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(char(v >> (8 * i)));
}
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(char(v >> (8 * i)));
}
void set_le(Bytes &b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b[at + i] = char(v >> (8 * i));
}
Bytes filler(size_t size, int seed) {
    Bytes b(size, '\0');
    for (size_t i = 0; i < size; i++) b[i] = char(seed + i * 7 + (i >> 5));
    return b;
}

// A built file and the byte positions its cases cut at.
struct Built {
    Bytes bytes;
    std::vector<size_t> packet_ends;  // a cut at each is at a packet boundary
};

constexpr int kFrames = 4;
constexpr size_t kPicture = 300;

// Sierra VMD: header, block table, frame records, then the pictures.
Built vmd_file() {
    Built f;
    Bytes &b = f.bytes;
    b.assign(816, '\0');
    set_le(b, 0, 814, 2);
    set_le(b, 6, kFrames, 2);
    set_le(b, 12, 64, 2);
    set_le(b, 14, 48, 2);
    set_le(b, 18, 1, 2);  // one frame per block
    set_le(b, 812, 816, 4);
    const size_t data = 816 + kFrames * 6 + kFrames * 16;
    for (int i = 0; i < kFrames; i++) {
        put_le(b, 0, 2);
        put_le(b, data + i * kPicture, 4);
    }
    for (int i = 0; i < kFrames; i++) {
        Bytes record(16, '\0');
        record[0] = 2;
        set_le(record, 2, kPicture, 4);
        b += record;
    }
    for (int i = 0; i < kFrames; i++) {
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// Smacker: header, frame sizes and types, no trees, frames of bare picture data.
Built smacker_file() {
    Built f;
    Bytes &b = f.bytes;
    b = "SMK2";
    put_le(b, 64, 4);
    put_le(b, 48, 4);
    put_le(b, kFrames, 4);
    put_le(b, 100, 4);  // 100 ms a frame
    b.append(104 - b.size(), '\0');
    for (int i = 0; i < kFrames; i++) put_le(b, kPicture, 4);
    b.append(kFrames, '\0');
    for (int i = 0; i < kFrames; i++) {
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// Tiertex SEQ: one frame buffer; each 6144-byte frame shows what its one
// piece put there, and carries sound.
Built tiertex_seq_file() {
    Built f;
    Bytes &b = f.bytes;
    b.assign(256, '\0');
    put_le(b, 1000, 2);
    b.append(6144 - b.size(), '\0');
    for (int i = 0; i < kFrames; i++) {
        Bytes frame(6144, '\0');
        set_le(frame, 0, 16, 2);  // sound at 16
        frame[4] = 0;             // shows buffer 0
        frame[5] = 0;             // piece 0 fills buffer 0
        set_le(frame, 8, 2000, 2);
        set_le(frame, 10, 3000, 2);
        frame.replace(16, 1764, filler(1764, i));
        frame.replace(2000, 1000, filler(1000, i + 50));
        b += frame;
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// C93: one block of frames on the second sector.
Built c93_file() {
    Built f;
    Bytes &b = f.bytes;
    Bytes frames;
    std::vector<uint32_t> offsets;
    for (int i = 0; i < kFrames; i++) {
        offsets.push_back(uint32_t(128 + frames.size()));
        put_le(frames, kPicture, 2);
        frames += filler(kPicture, i);
        put_le(frames, 0, 2);  // no palette
        put_le(frames, 0, 2);  // no sound
    }
    const size_t sectors = (128 + frames.size() + 2047) / 2048;
    b.assign(4096 + 2048 * sectors, '\0');
    set_le(b, 0, 1, 2);
    b[2] = char(sectors);
    b[3] = char(kFrames);
    for (int k = 1; k < 4; k++) set_le(b, 4 * k, 1 + sectors, 2);
    for (int i = 0; i < kFrames; i++) set_le(b, 2048 + 4 * i, offsets[i], 4);
    b.replace(2048 + 128, frames.size(), frames);
    b.resize(2048 + 128 + frames.size());
    for (int i = 0; i < kFrames; i++) f.packet_ends.push_back(2048 + offsets[i] + 2 + kPicture + 4);
    return f;
}

// DXA: header, then a FRAM chunk per frame.
Built dxa_file() {
    Built f;
    Bytes &b = f.bytes;
    b = "DEXA";
    b.push_back('\0');
    put_be(b, kFrames, 2);
    put_be(b, 100, 4);
    put_be(b, 64, 2);
    put_be(b, 48, 2);
    for (int i = 0; i < kFrames; i++) {
        b += "FRAM";
        b.push_back(char(2));
        put_be(b, kPicture, 4);
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// MM: the header chunk, then video chunks.
Built mm_file() {
    Built f;
    Bytes &b = f.bytes;
    put_le(b, 0, 2);
    put_le(b, 22, 4);
    put_le(b, kFrames, 2);
    put_le(b, 10, 2);  // frames a second
    put_le(b, 0, 2);
    put_le(b, 64, 2);
    put_le(b, 48, 2);
    b.append(12, '\0');
    for (int i = 0; i < kFrames; i++) {
        put_le(b, 0x0C, 2);
        put_le(b, kPicture, 2);
        put_le(b, 0, 2);
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// Delphine CIN: header, then frames of picture and sound.
Built delphine_cin_file() {
    Built f;
    Bytes &b = f.bytes;
    put_le(b, 0x55AA0000, 4);
    put_le(b, kPicture, 4);
    put_le(b, 64, 2);
    put_le(b, 48, 2);
    put_le(b, 22050, 4);
    b.push_back(char(16));
    b.push_back('\0');
    put_le(b, 200, 2);  // sound bytes a frame
    for (int i = 0; i < kFrames; i++) {
        b.push_back(char(9));
        b.push_back(char(1));
        put_le(b, 0, 2);
        put_le(b, kPicture, 4);
        put_le(b, 200, 4);
        put_le(b, 0xAA55AA55, 4);
        b += filler(kPicture, i);
        b += filler(200, i + 9);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

// Argonaut AVS: header, frames of one picture block each, the end marker.
Built avs_file() {
    Built f;
    Bytes &b = f.bytes;
    b = "wW";
    b.push_back(char(0x10));
    b.push_back('\0');
    put_le(b, 318, 2);
    put_le(b, 198, 2);
    put_le(b, 8, 2);
    put_le(b, 10, 2);
    put_le(b, kFrames, 4);
    for (int i = 0; i < kFrames; i++) {
        put_le(b, 1, 2);
        put_le(b, 4 + 4 + kPicture, 2);
        b.push_back('\0');
        b.push_back(char(1));  // picture block
        put_le(b, 4 + kPicture, 2);
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    put_le(b, 0, 2);
    return f;
}

// id CIN: header, Huffman tables, frames of a picture each.
Built idcin_file() {
    Built f;
    Bytes &b = f.bytes;
    put_le(b, 64, 4);
    put_le(b, 48, 4);
    b.append(12, '\0');  // no sound
    b += filler(65536, 3);
    for (int i = 0; i < kFrames; i++) {
        put_le(b, i == 0 ? 1 : 0, 4);  // the first frame brings a palette
        if (i == 0) b += filler(768, 5);
        put_le(b, 4 + kPicture, 4);
        put_le(b, 0, 4);
        b += filler(kPicture, i);
        f.packet_ends.push_back(b.size());
    }
    return f;
}

struct Outcome {
    int status;
    std::string said;  // empty: nothing is said about the input's end
};

struct CutCase {
    std::string where;
    size_t size;
    Outcome expected;
};

struct Format {
    const char *name;
    const char *extension;
    Built (*build)();
    size_t header_cut;            // a cut inside the header, which the open refuses
    std::string header_cut_says;  // and what it says then
    bool counts_frames;           // the header or a table tells how many frames follow
};

// The pictures are copied as they are read: their payloads are not pictures
// any decoder takes. Sound, where there is any, is read and left out.
std::vector<std::string> copy_args(const std::string &in, const std::string &out) {
    return {"-y", "-i", in, "-an", "-vcodec", "copy", "-f", "framecrc", out};
}

// Each case converts the file cut to its size: with output_args after the
// input when given, else copying the pictures.
void check_cases(const std::string &name, const std::string &extension, const Bytes &whole,
                 const std::vector<CutCase> &cases, const std::vector<std::string> &output_args = {}) {
    for (const CutCase &c : cases) {
        SCOPED_TRACE(name + ", " + c.where + " (" + std::to_string(c.size) + " of " +
                     std::to_string(whole.size()) + " bytes)");
        const std::string in = work_path("cut_" + name + "." + extension);
        e2e::write_file(in, whole.substr(0, c.size));
        std::vector<std::string> args = {"-y", "-i", in};
        args.insert(args.end(), output_args.begin(), output_args.end());
        if (output_args.empty()) args = copy_args(in, work_path("cut_" + name + ".crc"));
        const e2e::RunResult r = run_converter(args);
        EXPECT_EQ(r.status, c.expected.status) << r.messages;
        if (c.expected.said.empty()) {
            EXPECT_EQ(r.messages.find("truncated"), std::string::npos) << r.messages;
            EXPECT_EQ(r.messages.find("damaged"), std::string::npos) << r.messages;
        } else {
            EXPECT_NE(r.messages.find(c.expected.said), std::string::npos) << c.expected.said << "\n" << r.messages;
        }
    }
}

TEST(E2eCutInput, GameMoviesSayWhereTheyWereCut) {
    const Format formats[] = {
        {"vmd", "vmd", vmd_file, 820, "the file ends inside the VMD block table at byte 816", true},
        {"smacker", "smk", smacker_file, 110, "the file ends inside the Smacker frame size table at byte 104", true},
        {"tiertexseq", "seq", tiertex_seq_file, 6144 + 8, "the file ends inside the frame header at byte 6144",
         false},
        {"c93", "c93", c93_file, 1000, "the file ends inside the C93 block table at byte 0", true},
        {"dxa", "dxa", dxa_file, 10, "the file ends inside the DXA header at byte 0", true},
        {"mm", "mm", mm_file, 10, "the file ends inside the MM header at byte 0", false},
        // The probe needs 18 bytes of the 20.
        {"cin", "cin", delphine_cin_file, 19, "the file ends inside the CIN header at byte 0", false},
        {"avs", "avs", avs_file, 10, "the file ends inside the AVS header at byte 0", false},
        {"idcin", "cin", idcin_file, 3000, "the file ends inside the id CIN Huffman tables at byte 20", false},
    };
    for (const Format &format : formats) {
        const Built f = format.build();
        const std::string in = work_path(std::string("cut_") + format.name + "." + format.extension);
        const std::string name_said = in + ": truncated: ";
        const size_t second = f.packet_ends[1];
        std::vector<CutCase> cases = {
            {"whole", f.bytes.size(), {0, ""}},
            {"inside the third packet", second + (f.packet_ends[2] - second) / 2,
             {0, name_said + "the file ends inside the "}},
            {"one byte short", f.bytes.size() - 1, {0, name_said}},
            // A file that cannot tell how many frames follow ends cleanly there.
            {"behind the second packet", second,
             {0, format.counts_frames ? name_said : std::string()}},
            {"inside the header", format.header_cut, {1, format.header_cut_says}},
        };
        check_cases(format.name, format.extension, f.bytes, cases);
    }
}

TEST(E2eCutInput, DamagedFramesNameTheField) {
    struct Damage {
        const char *what;
        const char *extension;
        Built (*build)();
        size_t at;
        std::string bytes;  // written over the file's bytes from at
        Outcome expected;
    };
    const size_t third_cin_frame = delphine_cin_file().packet_ends[1];
    const Damage cases[] = {
        // The SEQ probe knows the format only by its leading zeros.
        {"a SEQ file's leading zeros", "seq", tiertex_seq_file, 100, "\x40",
         {1, "unknown format (the name says Tiertex SEQ, but the file does not start as one)"}},
        // Frames are checked at the open: it fails with the field at fault.
        {"a SEQ frame's piece buffer", "seq", tiertex_seq_file, 6144 * 3 + 5, "\x40",
         {1, "damaged: frame 3 at byte 18432: piece 1 names frame buffer 64 of 1"}},
        {"a SEQ frame's shown buffer", "seq", tiertex_seq_file, 6144 * 2 + 4, "\x07",
         {1, "damaged: frame 2 at byte 12288 shows frame buffer 7 of 1"}},
        {"a CIN frame's marker", "cin", delphine_cin_file, third_cin_frame + 13, std::string(1, '\0'),
         {0, "damaged: the frame header at byte " + std::to_string(third_cin_frame) +
                 " has the marker 0xAA550055, not 0xAA55AA55"}},
        // The third frame's picture block: frames of 308 bytes behind the 16 of the header.
        {"an AVS block's size", "avs", avs_file, 16 + 2 * 308 + 6, std::string("\x01\x00", 2),
         {0, "damaged: the block at byte 636 states 1 bytes, less than its own head"}},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        Bytes bytes = d.build().bytes;
        bytes.replace(d.at, d.bytes.size(), d.bytes);
        const std::string in = work_path(std::string("damaged.") + d.extension);
        e2e::write_file(in, bytes);
        const e2e::RunResult r = run_converter(copy_args(in, work_path("damaged.crc")));
        EXPECT_EQ(r.status, d.expected.status) << r.messages;
        EXPECT_NE(r.messages.find(d.expected.said), std::string::npos) << d.expected.said << "\n" << r.messages;
    }
}

// Files of independent tools cut short: inside their data, and inside the
// headers where the open refuses them.
TEST(E2eCutInput, ToolFilesSayWhereTheyWereCut) {
    for (const char *tool : {"gst-launch-1.0", "sox", "mpeg2enc", "mplex", "twolame", "ps2ts"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_dir();
    const std::string pictures =
        "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! ";
    ASSERT_EQ(run_bash("cd '" + dir + "' && " + pictures + "jpegenc ! avimux ! filesink location=t.avi && " + pictures +
                       "x264enc ! qtmux faststart=true ! filesink location=t.mov && " + pictures +
                       "x264enc ! flvmux ! filesink location=t.flv && " + pictures +
                       "theoraenc ! oggmux ! filesink location=t.ogg && " + pictures +
                       "jpegenc ! matroskamux ! filesink location=t.mkv && " + pictures +
                       "y4menc ! filesink location=t.y4m && sed -i '1s/ C420 / C420jpeg /' t.y4m && "
                       "sox -V1 -n -r 8000 -c 1 -b 16 t.wav synth 1 sine 440 && "
                       "sox -V1 -n -r 48000 -c 2 -b 16 t48.wav synth 1.2 sine 440 && "
                       "twolame -b 192 t48.wav t.mp2 >/dev/null 2>&1 && mpeg2enc -v 0 -f 3 -b 2500 -o t.m2v < t.y4m "
                       "&& mplex -v 0 -f 3 -o t.mpg t.m2v t.mp2 && ps2ts t.mpg t.ts >/dev/null 2>&1")
                  .status,
              0);
    // No tool here writes ASF: our writer's file, whose packets GStreamer reads back in the ASF tests.
    ASSERT_EQ(run_converter({"-y", "-i", dir + "/t.y4m", "-vcodec", "mpeg4", dir + "/t.asf"}).status, 0);

    struct File {
        const char *extension;
        double cut_at;     // of the file's size, inside its data (an Ogg file's first data page is half of it)
        std::string says;  // after "truncated: the file ends "; @ stands for where the file was cut
    };
    const File files[] = {
        {"avi", 0.66, "at byte @, inside the movie data that runs to byte"},
        {"mov", 0.66, "at byte @, before sample"},
        {"flv", 0.66, "inside the tag at byte"},
        {"ogg", 0.9, "inside the page at byte"},
        {"mkv", 0.66, "at byte @, inside the segment (0x18538067)"},
        {"wav", 0.66, "at byte @, inside the sound data that runs to byte 16044"},
        {"mpg", 0.66, "inside the PES packet at byte"},
        {"ts", 0.66, "inside the transport packet at byte"},
        {"asf", 0.66, "at byte @, inside the data object that runs to byte"},
    };
    for (const File &f : files) {
        const Bytes whole = e2e::read_file(dir + "/t." + f.extension);
        ASSERT_GT(whole.size(), 4000u) << f.extension;
        size_t inside = size_t(double(whole.size()) * f.cut_at);
        // A transport stream cut between its packets ends cleanly.
        if (std::string(f.extension) == "ts" && inside % 188 == 0) inside += 100;
        std::string says = f.says;
        if (says.find('@') != std::string::npos) says.replace(says.find('@'), 1, std::to_string(inside));
        const std::string name = std::string("tool_") + f.extension;
        check_cases(name, f.extension, whole,
                    {{"whole", whole.size(), {0, ""}},
                     {"inside the data", inside,
                      {0, "cut_" + name + "." + f.extension + ": truncated: the file ends " + says}}},
                    {"-f", "framecrc", work_path("cut_tool.crc")});
    }
    // Cut among the Ogg stream headers, the open says where.
    check_cases("tool_ogg", "ogg", e2e::read_file(dir + "/t.ogg"),
                {{"inside the headers", 100, {1, "the file ends inside the page at byte 70, before the first data packet"}}},
                {"-f", "framecrc", work_path("cut_tool.crc")});
}

}  // namespace
