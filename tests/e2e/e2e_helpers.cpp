/*
 * Runs the converter and outside tools as child processes and turns what they print or write into
 * values that tests can compare. Files pass between the steps through the work directory, so a
 * caller's name argument keeps one call's files apart from another's. Converter output takes the
 * path from run_converter through read_file to a parser, as decode_to_y4m does. The measures and
 * parsers work on strings and vectors in memory and keep no state between calls. Paths are put
 * between single quotes in shell commands, so they must not contain that character.
 */
#include "e2e_helpers.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

RunResult run_converter(const std::vector<std::string> &args, const RunOptions &options) {
    std::vector<std::string> argv = {MEDIACONV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

// Asks soxi for one value per call, so the order of the options in the loop must stay the order in
// which values is read below. The shell stops at the first failing call, and a missing or
// non-numeric line puts the stream into a failed state; either way the result is false and info
// stays untouched.
bool sox_info(const std::string &path, SoxInfo &info, std::string &error) {
    RunResult r = run_bash("for o in -c -r -b -s; do soxi -V1 $o '" + path + "' || exit 1; done");
    long values[4];
    std::istringstream lines(r.output);
    for (long &v : values) lines >> v;
    if (r.status != 0 || !lines) {
        error = r.messages;
        return false;
    }
    info.channels = static_cast<int>(values[0]);
    info.rate = static_cast<int>(values[1]);
    info.bits = static_cast<int>(values[2]);
    info.samples = values[3];
    return true;
}

// Dither is turned off with -D because its random noise would make conversions to fewer bits
// differ from the exact samples. The width options stand after the input path, since sox applies
// format options to the file that follows them, here the raw output.
std::string sox_raw(const std::string &path, int bits) {
    std::vector<std::string> argv = {"sox", "-V1", "-D", path};
    if (bits) argv.insert(argv.end(), {"-b", std::to_string(bits), "-e", bits == 8 ? "unsigned" : "signed"});
    argv.insert(argv.end(), {"-t", "raw", "-"});
    return run(argv).output;
}

// Joins little-endian byte pairs: 34 12 becomes 0x1234. An odd last byte is dropped. The bytes go
// through uint8_t because a negative char would be sign-extended and overwrite the high byte.
std::vector<int16_t> as_s16(const std::string &raw) {
    std::vector<int16_t> samples(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8);
    return samples;
}

// Tries each lag and keeps the largest coefficient. Lags with fewer than 16 common frames are
// skipped, since a short overlap can match by chance. If none qualifies the result is -2, below
// any real correlation, and best_lag is not written. On a tie the lag tried first stays.
double best_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int channels, int max_lag,
                        int *best_lag) {
    const long frames_a = static_cast<long>(a.size()) / channels, frames_b = static_cast<long>(b.size()) / channels;
    double best = -2;
    for (int lag = -max_lag; lag <= max_lag; lag++) {
        // a[i] against b[i + lag], over the frames both have.
        const long first = std::max(0L, -static_cast<long>(lag));
        // With 100 frames on both sides, lag 3 compares frames 0 to 96 of a, and lag -3 compares
        // frames 3 to 99, so i + lag stays inside b.
        const long end = std::min(frames_a, frames_b - lag);
        if (end - first < 16) continue;
        double ab = 0, aa = 0, bb = 0;
        for (long i = first; i < end; i++)
            for (int c = 0; c < channels; c++) {
                const double x = a[static_cast<size_t>(i * channels + c)];
                const double y = b[static_cast<size_t>((i + lag) * channels + c)];
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
        // Silence on either side would divide by zero; it counts as no correlation instead.
        const double r = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        if (r > best) {
            best = r;
            if (best_lag) *best_lag = lag;
        }
    }
    return best;
}

// Chroma sizes round up for odd pictures: 5x3 in 4:2:0 has 3x2 chroma planes and takes 15 + 2 * 6
// = 27 bytes. One byte per sample is assumed.
size_t y4m_picture_size(const std::string &chroma, int width, int height) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // A prefix match, because the 4:2:0 tag has variants such as 420jpeg and 420mpeg2 that differ
    // in chroma position but not in size.
    if (chroma.rfind("420", 0) == 0) return w * h + 2 * cw * ch;
    if (chroma == "422") return w * h + 2 * cw * h;
    if (chroma == "444") return 3 * w * h;
    if (chroma == "mono") return w * h;
    return 0;
}

// Mono has a picture size above but no name here, so callers must be ready for nullptr.
const char *gstreamer_format(const std::string &chroma) {
    if (chroma.rfind("420", 0) == 0) return "I420";
    if (chroma == "422") return "Y42B";
    if (chroma == "444") return "Y444";
    return nullptr;
}

Y4m decode_to_y4m(const std::vector<std::string> &args, const std::string &name) {
    const std::string out = work_path(name + ".y4m");
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-y", out});
    const RunResult r = run_converter(all);
    EXPECT_EQ(r.status, 0) << r.messages;
    return parse_y4m(read_file(out));
}

std::vector<DamagedCopy> damaged_copies(const std::string &whole) {
    std::vector<DamagedCopy> cases;
    cases.push_back({"cut", whole.substr(0, whole.size() * 2 / 3)});
    std::string flipped = whole;
    // XOR with a nonzero value changes the byte whatever it was. The first 300 bytes stay whole,
    // then offsets 300, 1297, 2294 and so on are hit.
    for (size_t at = 300; at < flipped.size(); at += 997) flipped[at] = char(flipped[at] ^ 0x5A);
    cases.push_back({"flipped", flipped});
    std::string lost = whole;
    // Each erase shortens the string, so at counts in what is left: the second cut, at 7000,
    // removes the bytes that began at 7700 in the whole file. The condition leaves at least one
    // byte after a cut.
    for (size_t at = 2000; at + 700 < lost.size(); at += 5000) lost.erase(at, 700);
    cases.push_back({"lost", lost});
    return cases;
}

// Reads the header's tags, derives the fixed picture size from them and steps through the frames
// by that size. On an error, the frames read so far are kept. A header with no frames after it is
// not an error.
Y4m parse_y4m(const std::string &bytes) {
    Y4m y;
    const size_t end = bytes.find('\n');
    if (bytes.compare(0, 10, "YUV4MPEG2 ") != 0 || end == std::string::npos) {
        y.error = "no YUV4MPEG2 header";
        return y;
    }
    y.header = bytes.substr(0, end);
    y.chroma = "420jpeg";
    std::istringstream words(y.header.substr(10));
    std::string word;
    // Tags other than these four are passed over. "W4 H2 F25:1" without a C tag keeps 420jpeg and
    // gives pictures of 8 + 2 * 2 = 12 bytes.
    while (words >> word) {
        if (word[0] == 'W')
            y.width = std::atoi(word.c_str() + 1);
        else if (word[0] == 'H')
            y.height = std::atoi(word.c_str() + 1);
        else if (word[0] == 'C')
            y.chroma = word.substr(1);
        else if (word[0] == 'F')
            y.rate = word.substr(1);
    }
    const size_t picture = y4m_picture_size(y.chroma, y.width, y.height);
    if (y.width <= 0 || y.height <= 0 || picture == 0) {
        y.error = "header without a usable size or chroma mode: " + y.header;
        return y;
    }
    size_t at = end + 1;
    while (at < bytes.size()) {
        const size_t line_end = bytes.find('\n', at);
        // The newline is searched for because a FRAME line may carry parameters. Picture data can
        // hold newlines too, so it is skipped by size and never searched.
        if (bytes.compare(at, 5, "FRAME") != 0 || line_end == std::string::npos) {
            y.error = "frame " + std::to_string(y.frames.size()) + " has no FRAME line";
            return y;
        }
        at = line_end + 1;
        // at is at most bytes.size() here, so the unsigned subtraction cannot wrap.
        if (bytes.size() - at < picture) {
            y.error = "frame " + std::to_string(y.frames.size()) + " is cut short";
            return y;
        }
        y.frames.push_back(bytes.substr(at, picture));
        at += picture;
    }
    return y;
}

std::string joined_frames(const Y4m &y4m) {
    std::string all;
    for (const std::string &f : y4m.frames) all += f;
    return all;
}

// Strings of different size, or empty ones, score 0, so a lost frame fails a minimum check. A
// difference of 1 in each byte gives 10 * log10(65025), about 48.1 dB.
double psnr(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        squares += d * d;
    }
    // Equal strings would divide by zero below.
    if (squares == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// The usual Adler-32 starts a at 1, so a library's default gives other values. For "ab", a runs
// 97, 195 and b runs 97, 292, which gives 0x012400C3.
uint32_t adler32_from_zero(const std::string &bytes) {
    uint32_t a = 0, b = 0;
    for (unsigned char ch : bytes) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::vector<FrameLine> frame_lines(const std::string &text) {
    std::vector<FrameLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        FrameLine l;
        // Lines where fewer than four fields convert, such as comment lines starting with #, are
        // left out. Spaces in the format match padding of any width.
        if (std::sscanf(text.substr(start, end - start).c_str(), "%d, %lld, %d, 0x%x", &l.stream, &l.dts, &l.size,
                        &l.checksum) == 4)
            lines.push_back(l);
        start = end + 1;
    }
    return lines;
}

// Has multifilesink write one file per buffer and reads them back in order. The directory is
// removed first, because files left by an earlier, longer run would be taken for buffers of this
// one.
std::vector<std::string> gst_pad_buffers(const std::string &file, const std::string &demuxer, const std::string &pad,
                                         const std::string &name, const std::vector<std::string> &others) {
    std::string rest;
    for (const std::string &o : others) rest += " d." + o + " ! queue ! fakesink";
    const std::string dir = work_path(name + "_buffers");
    RunResult r = run_bash("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && gst-launch-1.0 -q filesrc location='" +
                           file + "' ! " + demuxer + " name=d d." + pad + " ! queue ! multifilesink location='" + dir +
                           "/%06d'" + rest);
    EXPECT_EQ(r.status, 0) << r.messages;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no particular order; the zero-padded numbers make sorting by name the same as
    // sorting by buffer.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string &n : names) out.push_back(read_file(dir + "/" + n));
    return out;
}

std::vector<double> mkv_track_timestamps(const std::string &mkv, int track, const std::string &name) {
    const std::string ts = work_path(name + ".times");
    RunResult r = run_bash("mkvextract -q '" + mkv + "' timestamps_v2 " + std::to_string(track) + ":'" + ts + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    std::vector<double> out;
    const std::string text = read_file(ts);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // The format line at the top starts with # and is not a time.
        if (text[at] != '#') out.push_back(std::atof(text.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return out;
}

}  // namespace e2e
