// Whole runs of the built converter, checked with independent tools (sox,
// mjpegtools, GStreamer): running processes, reading samples and pictures,
// and the measures the checks use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace e2e {

using test_support::have_program;
using test_support::run;
using test_support::run_bash;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::write_file;

// Runs the converter under test with args.
RunResult run_converter(const std::vector<std::string> &args, const RunOptions &options = {});

// A fresh directory for one test process, removed at exit.
inline const std::string &work_dir() { return test_support::temp_dir(); }
inline std::string work_path(const std::string &name) { return test_support::temp_path(name); }
inline std::string read_file(const std::string &path) { return test_support::read_text(path); }

// sox's view of a sound file: its header values and its samples as bare bytes.
struct SoxInfo {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    long samples = -1;  // per channel
};
bool sox_info(const std::string &path, SoxInfo &info, std::string &error);
// The file's samples as sox decodes them, in their own width unless bits is given.
std::string sox_raw(const std::string &path, int bits = 0);
std::vector<int16_t> as_s16(const std::string &raw);

// Normalised cross-correlation of two interleaved signals of channels
// channels, at the lag (in frames, b shifted against a) within
// [-max_lag, max_lag] where it is largest.
double best_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int channels, int max_lag,
                        int *best_lag = nullptr);

// A YUV4MPEG2 stream cut into its header and pictures.
struct Y4m {
    std::string header;  // the first line, without its end
    int width = 0;
    int height = 0;
    std::string chroma;  // the C tag's value, "420jpeg" when absent
    std::string rate;    // the F tag's value
    std::vector<std::string> frames;
    std::string error;  // empty when the stream was whole
};
Y4m parse_y4m(const std::string &bytes);
// Runs the converter with args and "-y name.y4m" in the work directory (a
// failed run is a test failure) and parses what it wrote.
Y4m decode_to_y4m(const std::vector<std::string> &args, const std::string &name);

// A file as a broken transfer leaves it: "cut" at two thirds, "flipped"
// bytes every 997, and "lost" runs of 700 bytes every 5,000.
struct DamagedCopy {
    std::string name;
    std::string bytes;
};
std::vector<DamagedCopy> damaged_copies(const std::string &whole);
// Bytes of one picture of that chroma mode; 0 for an unknown mode.
size_t y4m_picture_size(const std::string &chroma, int width, int height);
// GStreamer's name of the planar layout of a chroma mode; nullptr if none.
const char *gstreamer_format(const std::string &chroma);
std::string joined_frames(const Y4m &y4m);

// Peak signal-to-noise ratio of two byte strings of equal size (99 when equal).
double psnr(const std::string &a, const std::string &b);

// Adler-32 started from 0, as the framecrc output's lines give it.
uint32_t adler32_from_zero(const std::string &bytes);
// The framecrc output's lines: stream, dts, payload size and checksum each.
struct FrameLine {
    int stream = -1, size = -1;
    long long dts = -1;
    unsigned checksum = 0;
};
std::vector<FrameLine> frame_lines(const std::string &text);

// Every buffer GStreamer hands out of one pad of a demuxer, in order; the
// pads named in others go to fakesink, so that the demuxer does not stop for
// a pad left unlinked. name keeps the files of one call apart.
std::vector<std::string> gst_pad_buffers(const std::string &file, const std::string &demuxer, const std::string &pad,
                                         const std::string &name, const std::vector<std::string> &others = {});
// Block times in milliseconds of one track of a Matroska file (mkvextract),
// the last line being the track's end.
std::vector<double> mkv_track_timestamps(const std::string &mkv, int track, const std::string &name);

}  // namespace e2e
