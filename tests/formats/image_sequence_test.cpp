// Numbered image files read as one stream: where the sequence starts and
// ends (gaps included), single images, the input loop, raw planes in three
// files both ways, and files too large for a packet.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/pixel_layout.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "formats/image_sequence.h"
#include "support/test_files.h"

namespace {

using test_support::temp_path;

// A directory of its own per case, holding "img<number>" files whose bytes
// name their number.
std::string make_files(const std::string &dir_name, const std::string &pattern, const std::set<int> &numbers) {
    const std::string dir = temp_path(dir_name);
    // The result is not checked, so a directory that exists already is used together with the
    // files in it.
    mkdir(dir.c_str(), 0700);
    for (int n : numbers) {
        char name[256];
        // The pattern is a printf format taking at most one int. Without a conversion the number
        // is ignored, which is how "one.JPG" is made; several numbers would then write the same
        // file again and again.
        std::snprintf(name, sizeof name, pattern.c_str(), n);
        EXPECT_TRUE(test_support::write_file(dir + "/" + name, "picture " + std::to_string(n)));
    }
    return dir + "/" + pattern;
}

// Both ends are included, and more is the set to add to, which is how gaps are made: range(1, 99,
// range(101, 250)) lacks only 100.
std::set<int> range(int from, int to, std::set<int> more = {}) {
    for (int n = from; n <= to; n++) more.insert(n);
    return more;
}

// Opens a name with the image sequence demuxer and closes it on destruction. A copy would share c
// and close it a second time, so objects are made in place. When result is negative, c must not be
// used.
struct Opened {
    Container *c = nullptr;
    int result = 0;
    Opened(const std::string &name, int loop = 0) {
        format_registry_register_all();
        ContainerParameters parameters{};
        // The braces zero the other fields; the layout is set by name because zero need not mean
        // None.
        parameters.pixel_layout = PixelLayout::None;
        result = container_open_input_file(&c, name.c_str(), &image_sequence_demuxer, 0, &parameters);
        // Set after opening, so it bears on the reads and not on the search for the first and last
        // number.
        if (c) c->input_loop = loop;
    }
    ~Opened() { container_close_input(c); }
    // The cast checks nothing: it holds because the constructor names image_sequence_demuxer, and
    // it needs an open container.
    ImageSequenceState *state() { return static_cast<ImageSequenceState *>(c->format_state); }
    // Payloads of the next count packets ("" for a failed read).
    std::vector<std::string> read(int count) {
        std::vector<std::string> got;
        for (int i = 0; i < count; i++) {
            Packet p;
            // A failed read adds an empty string and the loop goes on, so the result has exactly
            // count entries and callers may index it. The packet is released only after a read
            // that worked. An empty payload would look like a failure.
            if (container_read_raw_packet(c, &p) < 0) {
                got.emplace_back();
                continue;
            }
            // Copied with its length before the release, since image data may hold zero bytes and
            // the payload is given up on the next line.
            got.emplace_back(reinterpret_cast<const char *>(p.payload), static_cast<size_t>(p.payload_size));
            packet_release(&p);
        }
        return got;
    }
};

// Must stay the same text that make_files writes, as the payloads are compared with it.
std::string picture(int n) { return "picture " + std::to_string(n); }

TEST(ImageSequenceRead, RangeSingleImagesAndLoop) {
    struct Case {
        const char *name;
        const char *pattern;  // printf pattern of the files made, and the name opened
        std::set<int> files;
        int loop;
        int first, last;                 // expected
        std::vector<std::string> reads;  // payloads of the reads in order ("" = end)
    };
    // A gap does not always end the sequence: without 100 the range still runs to 250, while
    // without 2 it ends at 1. Cases with an empty reads list check only the range, codec and
    // duration. In the loop cases no "" appears, because the read after the last image already
    // gives the first one again.
    const Case cases[] = {
        {"250 from 1", "img%03d.png", range(1, 250), 0, 1, 250, {picture(1), picture(2)}},
        {"gap of one passed over", "img%03d.png", range(1, 99, range(101, 250)), 0, 1, 250, {}},
        {"gap at 2 ends the sequence", "img%d.jpg", range(3, 10, {1}), 0, 1, 1, {picture(1), ""}},
        {"starts at 0", "f%d.bmp", range(0, 2), 0, 0, 2, {picture(0), picture(1), picture(2), ""}},
        {"starts at 4", "f%02d.tga", range(4, 5), 0, 4, 5, {picture(4), picture(5), ""}},
        {"loop restarts at the first",
         "s%d.ppm",
         range(2, 4),
         1,
         2,
         4,
         {picture(2), picture(3), picture(4), picture(2), picture(3), picture(4), picture(2)}},
        {"one past a power of two", "p%d.gif", range(1, 17), 0, 1, 17, {}},
        {"a name without a number is one image", "one.JPG", {1}, 0, 1, 1, {picture(1), ""}},
        {"looping one image", "one.pgm", {1}, 1, 1, 1, {picture(1), picture(1), picture(1)}},
    };
    // Gives each case its own directory; files left by one case could otherwise lengthen the
    // sequence of the next.
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = make_files("seq" + std::to_string(index++), c.pattern, c.files);
        Opened in(name, c.loop);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.state()->first_number, c.first);
        EXPECT_EQ(in.state()->last_number, c.last);
        // One tick for each number in the range, both ends counted, so the case with 100 missing
        // still lasts 250.
        EXPECT_EQ(in.c->streams[0]->duration, c.last - c.first + 1);
        // Compared with the library's own lookup by extension, not with a fixed codec, so this
        // shows that the demuxer uses the lookup and not that the lookup is right.
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, image_sequence_codec_for_extension(c.pattern));
        EXPECT_EQ(in.read(static_cast<int>(c.reads.size())), c.reads);
    }
}

TEST(ImageSequenceRead, MissingImagesAndUnknownCodecsAreRefused) {
    const std::string dir = temp_path("single");
    mkdir(dir.c_str(), 0700);
    EXPECT_LT(Opened(dir + "/none.png").result, 0);
    // Numbers 0 to 4 are looked for; a sequence starting at 5 is not found.
    EXPECT_LT(Opened(make_files("from5", "x%d.png", range(5, 8))).result, 0);
    // No codec for the extension.
    ASSERT_TRUE(test_support::write_file(dir + "/a1.xyz", "x"));
    // a1.xyz exists, so the refusal comes from the extension and not from a missing file.
    EXPECT_LT(Opened(dir + "/a%d.xyz").result, 0);
    // Unless the first image's signature tells it.
    struct Signed {
        std::string bytes;
        int32_t codec;
    };
    // A std::string made from a literal ends at the first zero byte, so the BMP file holds just
    // the three bytes 42 4D 3A.
    const Signed signatures[] = {{"\x89PNG\r\n\x1a\n....", CodecIdentifier::Png},
                                 {"\xff\xd8\xff\xe0", CodecIdentifier::Mjpeg},
                                 {"BM\x3a\0\0\0", CodecIdentifier::Bmp},
                                 {"P5\n3 2\n255\n", CodecIdentifier::Pgm},
                                 {"P7\nWIDTH 1\n", CodecIdentifier::Pam}};
    for (const Signed &s : signatures) {
        // Every round writes b0.xyz anew. The Opened of the round before has been closed by then,
        // and number 0 alone is enough for a sequence.
        ASSERT_TRUE(test_support::write_file(dir + "/b0.xyz", s.bytes));
        Opened in(dir + "/b%d.xyz");
        ASSERT_EQ(in.result, 0) << s.bytes;
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, s.codec) << s.bytes;
    }
}

// A file larger than a packet can hold is refused, not cut to its size
// modulo 2^32 (a sparse file: no disk space is used).
TEST(ImageSequenceRead, FileTooLargeForAPacketIsRefused) {
    const std::string dir = temp_path("huge");
    mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/h1.bmp";
    ASSERT_TRUE(test_support::write_file(file, "BM"));
    // The size is 4294967396, whose low 32 bits are 100: a size cut to 32 bits would pass for a
    // small image. truncate needs the file to exist, hence the two bytes written first.
    ASSERT_EQ(truncate(file.c_str(), (int64_t{1} << 32) + 100), 0);
    Opened in(dir + "/h%d.bmp");
    // Opening works; the size is refused only when the packet is read.
    ASSERT_EQ(in.result, 0);
    Packet p;
    EXPECT_LT(container_read_raw_packet(in.c, &p), 0);
    unlink(file.c_str());
}

// A raw 352x288 4:2:0 picture goes out as a luma file and two chroma files
// and comes back as the same packet, its size found from the luma file.
TEST(ImageSequenceRaw, ThreeFilesPerFrameBothWays) {
    format_registry_register_all();
    const std::string dir = temp_path("raw");
    mkdir(dir.c_str(), 0700);
    const std::string pattern = dir + "/cif%d.Y";
    std::vector<uint8_t> frames[2];
    for (int f = 0; f < 2; f++) {
        // 352 * 288 luma bytes and twice 176 * 144 chroma bytes: 101376 + 2 * 25344 = 152064. The
        // padding behind them is zeroed by resize and is not part of the payload.
        frames[f].resize(152064 + PACKET_PADDING_SIZE);
        // i * 13 alone repeats every 256 bytes; adding i >> 8 moves each block of 256 on by one,
        // so swapped or shifted planes do not compare equal. f * 7 sets the two frames apart.
        for (size_t i = 0; i < 152064; i++) frames[f][i] = static_cast<uint8_t>(i * 13 + f * 7 + (i >> 8));
    }

    // The muxer's functions are called directly here, so the test keeps their order itself: stream
    // and codec fields first, then the output parameters, the header and the packets.
    Container *out = container_alloc();
    ASSERT_NE(out, nullptr);
    out->muxer = &image_sequence_muxer;
    std::snprintf(out->file_name, sizeof out->file_name, "%s", pattern.c_str());
    ContainerStream *stream = container_add_stream(out, 0);
    ASSERT_NE(stream, nullptr);
    stream->codec_session->media_type = MediaType::Video;
    stream->codec_session->codec_id = CodecIdentifier::RawVideo;
    stream->codec_session->width = 352;
    stream->codec_session->height = 288;
    ContainerParameters none{};
    ASSERT_EQ(container_set_output_parameters(out, &none), 0);
    ASSERT_EQ(image_sequence_muxer_write_header(out), 0);
    for (auto &frame : frames) {
        Packet p;
        packet_init(&p);
        // The payload points into the frame's vector, which keeps ownership, so these packets are
        // not released.
        p.payload = frame.data();
        p.payload_size = 152064;
        ASSERT_EQ(image_sequence_muxer_write_packet(out, &p), 0);
    }
    // A packet smaller than its luma plane is refused, not written with
    // negative chroma sizes.
    Packet short_one;
    packet_init(&short_one);
    short_one.payload = frames[0].data();
    // 101375 bytes, one less than the luma plane.
    short_one.payload_size = 352 * 288 - 1;
    EXPECT_LT(image_sequence_muxer_write_packet(out, &short_one), 0);
    container_free(out);

    struct stat st;
    for (const char *name : {"cif1.Y", "cif1.U", "cif1.V", "cif2.V"}) {
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
        // Character 5 of "cif1.Y" is the plane letter. Numbering of the written files starts at 1.
        EXPECT_EQ(st.st_size, name[5] == 'Y' ? 352 * 288 : 25344) << name;
    }

    Opened in(pattern);
    ASSERT_EQ(in.result, 0);
    // Also shows that the refused short packet left no third picture behind.
    EXPECT_EQ(in.state()->last_number, 2);
    // Two frames and one read past the end; read returns three entries even so, which makes got[2]
    // valid.
    const std::vector<std::string> got = in.read(3);
    const CodecSession *s = in.c->streams[0]->codec_session;
    EXPECT_EQ(s->codec_id, CodecIdentifier::RawVideo);
    EXPECT_EQ(s->width, 352);
    EXPECT_EQ(s->height, 288);
    EXPECT_EQ(s->pixel_layout, PixelLayout::Planar420);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 152064 bytes. The
    // padding is left out.
    for (int f = 0; f < 2; f++)
        EXPECT_TRUE(got[f] == std::string(frames[f].begin(), frames[f].begin() + 152064)) << "frame " << f;
    EXPECT_EQ(got[2], "");
}

// The pipe reads concatenated images through the codec's splitter, one
// picture per frame; a codec without a splitter is refused at once.
TEST(ImageSequencePipe, ConcatenatedImagesComeOutOnePerFrame) {
    if (!test_support::have_program("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
    format_registry_register_all();
    struct Case {
        int32_t codec;  // 0: from the first bytes
        const char *format;
        int expected_codec;
        // When false, opening must fail and nothing is read.
        bool opens;
    };
    const Case cases[] = {
        {CodecIdentifier::Png, "png", CodecIdentifier::Png, true},
        {0, "png", CodecIdentifier::Png, true},
        {0, "ppm", CodecIdentifier::Ppm, true},
        {0, "bmp3", CodecIdentifier::Bmp, true},
        {0, "jpeg", CodecIdentifier::Mjpeg, true},
        {CodecIdentifier::Tiff, "tiff", CodecIdentifier::Tiff, false},
    };
    // Counts files, not cases: three for each case, so no picture overwrites another.
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<std::string> files;
        std::string all;
        for (int i = 0; i < 3; i++) {
            const std::string name = temp_path("pipe" + std::to_string(index++));
            // Widths 5, 6 and 7 make the three pictures differ, so a repeated or swapped one is
            // noticed. The format goes in front of the name because the name has no extension to
            // tell it.
            const auto r = test_support::run_bash("/usr/bin/convert -size " + std::to_string(5 + i) +
                                                  "x3 plasma:fractal " + c.format + ":" + name);
            ASSERT_EQ(r.status, 0) << r.messages;
            files.push_back(test_support::read_text(name));
            all += files.back();
        }
        // The stream is given a pointer into this vector, which lives to the end of the round,
        // past the closing of the container.
        std::vector<uint8_t> bytes(all.begin(), all.end());
        ByteStream s{};
        ASSERT_EQ(bytestream_init_memory(&s, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
        ContainerParameters parameters{};
        parameters.pixel_layout = PixelLayout::None;
        parameters.video_codec = c.codec;
        Container *in = nullptr;
        const int r = container_open_input_stream(&in, &s, "pipe:", &image_sequence_pipe_demuxer, &parameters);
        // After a refused open the byte stream is still the test's to close; after a successful
        // one only the container is closed.
        if (!c.opens) {
            EXPECT_LT(r, 0);
            bytestream_close(&s);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(in->streams[0]->codec_session->codec_id, c.expected_codec);
        std::vector<std::string> frames;
        Packet p;
        while (container_read_frame(in, &p) == 0) {
            frames.emplace_back(reinterpret_cast<const char *>(p.payload), static_cast<size_t>(p.payload_size));
            packet_release(&p);
        }
        // Checks count, order and bytes at once. The third picture has nothing behind it to mark
        // its end and must come out all the same.
        EXPECT_EQ(frames, files);
        container_close_input(in);
    }
}

TEST(ImageSequenceWrite, NameWithoutNumberTakesOnePicture) {
    format_registry_register_all();
    const std::string dir = temp_path("one_out");
    mkdir(dir.c_str(), 0700);
    // For png the extension alone picks the image muxer; for mjpeg the name must also hold a
    // number, since x.mjpeg goes to something else.
    EXPECT_EQ(muxer_guess(nullptr, (dir + "/x.png").c_str(), nullptr), &image_sequence_muxer);
    EXPECT_EQ(muxer_guess(nullptr, (dir + "/x%02d.mjpeg").c_str(), nullptr), &image_sequence_muxer);
    EXPECT_NE(muxer_guess(nullptr, (dir + "/x.mjpeg").c_str(), nullptr), &image_sequence_muxer);
    Container *out = container_alloc();
    ASSERT_NE(out, nullptr);
    out->muxer = &image_sequence_muxer;
    std::snprintf(out->file_name, sizeof out->file_name, "%s/x.png", dir.c_str());
    ContainerParameters none{};
    ASSERT_EQ(container_set_output_parameters(out, &none), 0);
    ASSERT_EQ(image_sequence_muxer_write_header(out), 0);
    uint8_t bytes[4 + PACKET_PADDING_SIZE] = {1, 2, 3, 4};
    Packet p;
    packet_init(&p);
    p.payload = bytes;
    p.payload_size = 4;
    EXPECT_EQ(image_sequence_muxer_write_packet(out, &p), 0);
    // The name has no number to make a second file from, so the second packet is refused, and the
    // file read back below holds just the first packet's four bytes.
    EXPECT_LT(image_sequence_muxer_write_packet(out, &p), 0);
    container_free(out);
    EXPECT_EQ(test_support::read_text(dir + "/x.png"), std::string("\1\2\3\4"));
}

}  // namespace
