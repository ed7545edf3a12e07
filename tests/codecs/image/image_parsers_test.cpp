// The image-pipe splitters cut concatenated files that ImageMagick and netpbm
// make (PNG with many chunks, every binary Netpbm kind, PAM, BMP) back into
// exactly those files, whatever the input chunk sizes; damaged bytes come out
// as frames of their own without holding the images after them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "codecs/codec_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::run_bash;
using test_support::temp_path;

// Every frame the parser hands out for the stream fed in pieces of chunk bytes.
std::vector<Bytes> split(int32_t codec_id, const Bytes &stream, size_t chunk) {
    codec_layer_register_all();
    std::vector<Bytes> frames;
    ParserState *parser = parser_open(codec_id);
    EXPECT_NE(parser, nullptr);
    if (!parser) return frames;
    CodecSession session{};
    session.pixel_layout = -1;
    std::vector<uint8_t> piece;
    auto take = [&](const uint8_t *data, int size) {
        const uint8_t *frame = nullptr;
        int frame_size = 0;
        if (size == 0) {
            // Flushing hands out what is held, once.
            for (int k = 0; k < 3; k++) {
                parser_parse(parser, &session, &frame, &frame_size, nullptr, 0, 0, 0);
                if (frame_size <= 0) break;
                frames.emplace_back(frame, frame + frame_size);
            }
            return;
        }
        while (size > 0) {
            int used = parser_parse(parser, &session, &frame, &frame_size, data, size, 0, 0);
            if (frame_size > 0) frames.emplace_back(frame, frame + frame_size);
            data += used;
            size -= used;
        }
    };
    for (size_t at = 0; at < stream.size(); at += chunk) {
        size_t n = std::min(chunk, stream.size() - at);
        piece.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        piece.resize(n + PARSER_INPUT_PADDING, 0);
        take(piece.data(), static_cast<int>(n));
    }
    take(nullptr, 0);
    parser_close(parser);
    return frames;
}

struct Made {
    std::string name;
    int32_t codec_id;
    std::string command;  // makes $out
};

Bytes make(const Made &m, int index) {
    const std::string out = temp_path("split_" + std::to_string(index) + "_" + m.name);
    const auto r = run_bash("out='" + out + "'; " + m.command);
    EXPECT_EQ(r.status, 0) << m.command << "\n" << r.messages;
    return test_support::read_file(out);
}

bool tools_present() {
    return test_support::have_program("/usr/bin/convert") && test_support::have_program("pnmtopng") &&
           test_support::have_program("pamtopnm");
}

// Three different pictures of each kind, so that a frame cut at the wrong
// place cannot equal the file it stands for.
// Each command is run three times with $W growing by one, so that a frame
// cut at the wrong place cannot equal the file it stands for.
const Made KINDS[] = {
    {"png", CodecIdentifier::Png,
     "/usr/bin/convert -size ${W}x13 plasma:fractal -define png:compression-level=1 -set comment 'text chunk' "
     "png24:$out"},
    {"png16", CodecIdentifier::Png, "/usr/bin/convert -size ${W}x7 gradient:red-blue -depth 16 png48:$out"},
    {"pngpal", CodecIdentifier::Png,
     "/usr/bin/convert -size ${W}x5 xc:red -fill blue -draw 'point 1,1' -transparent red png8:$out"},
    {"pnmpng", CodecIdentifier::Png, "/usr/bin/convert -size ${W}x1 xc:gray ppm:- | pnmtopng -interlace > $out"},
    {"ppm", CodecIdentifier::Ppm, "/usr/bin/convert -size ${W}x13 plasma:fractal ppm:$out"},
    {"ppm16", CodecIdentifier::Ppm, "/usr/bin/convert -size ${W}x3 gradient:red-blue -depth 16 ppm:$out"},
    {"pgm", CodecIdentifier::Pgm, "/usr/bin/convert -size ${W}x7 gradient: pgm:- | sed '1a# a comment line' > $out"},
    {"pbm", CodecIdentifier::Pbm, "/usr/bin/convert -size ${W}x5 pattern:checkerboard -monochrome pbm:$out"},
    {"pam", CodecIdentifier::Pam, "/usr/bin/convert -size ${W}x3 xc:'rgba(10,20,30,0.5)' pam:$out"},
    {"bmp", CodecIdentifier::Bmp, "/usr/bin/convert -size ${W}x13 plasma:fractal bmp3:$out"},
    {"netpbmbmp", CodecIdentifier::Bmp, "/usr/bin/convert -size ${W}x1 xc:white ppm:- | ppmtobmp > $out"},
};

TEST(ImagePipeSplit, ConcatenatedFilesComeBackWhole) {
    if (!tools_present()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    for (const Made &kind : KINDS) {
        SCOPED_TRACE(kind.name);
        std::vector<Bytes> files;
        Bytes stream;
        for (int i = 0; i < 3; i++) {
            Made sized = kind;
            sized.command = "W=" + std::to_string(i + 1) + "; " + kind.command;
            files.push_back(make(sized, i));
            ASSERT_FALSE(files.back().empty());
            stream.insert(stream.end(), files.back().begin(), files.back().end());
        }
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const std::vector<Bytes> frames = split(kind.codec_id, stream, chunk);
            ASSERT_EQ(frames.size(), files.size());
            for (size_t i = 0; i < files.size(); i++) EXPECT_TRUE(frames[i] == files[i]) << "frame " << i;
        }
    }
}

// Bytes that cannot begin an image, and an image whose header cannot be
// used, come out as frames of their own (which the decoder refuses); the
// intact image behind them still comes out whole.
TEST(ImagePipeSplit, DamageStaysInItsOwnFrame) {
    if (!tools_present()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    struct Case {
        const char *name;
        int32_t codec_id;
        const char *command;
        std::string before;  // bytes in front of the intact file
    };
    const Case cases[] = {
        {"junk before png", CodecIdentifier::Png, "/usr/bin/convert -size 3x2 xc:red png:$out", "garbage"},
        {"png with a bad signature", CodecIdentifier::Png, "/usr/bin/convert -size 3x2 xc:red png:$out",
         std::string("\x89PNX\r\n\x1a\n\0\0\0\0IHDR", 16)},
        {"png chunk length past 2^31", CodecIdentifier::Png, "/usr/bin/convert -size 3x2 xc:red png:$out",
         std::string("\x89PNG\r\n\x1a\n\xff\xff\xff\xffIHDR", 16)},
        {"text netpbm", CodecIdentifier::Ppm, "/usr/bin/convert -size 3x2 xc:red ppm:$out", "P3\n1 1\n255\n1 2 3\n"},
        {"netpbm size of letters", CodecIdentifier::Ppm, "/usr/bin/convert -size 3x2 xc:red ppm:$out", "P6\nab"},
        {"netpbm header never ends", CodecIdentifier::Pgm, "/usr/bin/convert -size 3x2 xc:red pgm:$out",
         "P5\n" + std::string(2000, '#')},
        {"pam without end", CodecIdentifier::Pam, "/usr/bin/convert -size 3x2 xc:red pam:$out",
         "P7\nWIDTH 3\nHEIGHT x\n"},
        {"bmp size too small", CodecIdentifier::Bmp, "/usr/bin/convert -size 3x2 xc:red bmp3:$out",
         std::string("BM\x05\0\0\0", 6)},
    };
    int index = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = make({"dmg", c.codec_id, c.command}, index++);
        Bytes stream(c.before.begin(), c.before.end());
        stream.insert(stream.end(), file.begin(), file.end());
        for (size_t chunk : {size_t{1}, size_t{5}, stream.size()}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const std::vector<Bytes> frames = split(c.codec_id, stream, chunk);
            ASSERT_GE(frames.size(), 2u);
            EXPECT_TRUE(frames.back() == file);
            size_t held = 0;
            for (size_t i = 0; i + 1 < frames.size(); i++) held += frames[i].size();
            EXPECT_EQ(held, c.before.size());
        }
    }
}

}  // namespace
