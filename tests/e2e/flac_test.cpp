// mediaconv turns a FLAC file into a WAV file with the samples the flac tool decodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<char> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(E2eFlac, WavEqualsFlacToolDecode)
{
    if (std::system("command -v flac >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "flac tool not installed";
    char pattern[] = "/tmp/e2e_flacXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    // Two channels of a 16-bit ramp with noise, 1.5 s, longer than the first 64 KiB the decoder holds.
    std::string make = "cd '" + dir + "' && head -c 264600 /dev/urandom > noise.raw && "
                       "flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                       "--sample-rate=44100 -5 -o x.flac noise.raw && "
                       "flac -s -f -d --force-raw-format --endian=little --sign=signed -o ref.raw x.flac && '"
                       MEDIACONV_BINARY "' -y -i x.flac out.wav >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::vector<char> wav = slurp(dir + "/out.wav"), ref = slurp(dir + "/ref.raw");
    ASSERT_GT(wav.size(), 44u);
    std::string header(wav.begin(), wav.begin() + 44);
    size_t data = header.find("data");
    ASSERT_NE(data, std::string::npos);
    std::vector<char> pcm(wav.begin() + (long)data + 8, wav.end());
    EXPECT_EQ(pcm.size(), ref.size());
    EXPECT_TRUE(pcm == ref);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// Tones compress well: each packet of the file holds many frames, and the
// decoder, giving one frame a call, still holds most of them at the end.
TEST(E2eFlac, CompressibleFileDecodesToItsLastSample)
{
    if (std::system("command -v flac >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "flac or sox not installed";
    char pattern[] = "/tmp/e2e_flacXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string make = "cd '" + dir + "' && sox -n -r 44100 -c 2 -b 16 in.wav synth 10 sine 300 sine 500 && "
                       "flac -s -f -5 -o x.flac in.wav && sox in.wav -t raw ref.raw && '"
                       MEDIACONV_BINARY "' -y -i x.flac -f s16le out.raw >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::vector<char> out = slurp(dir + "/out.raw"), ref = slurp(dir + "/ref.raw");
    EXPECT_EQ(out.size(), ref.size());
    EXPECT_TRUE(out == ref);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
