// Whole conversions with the built converter, timed from outside: a 720p
// YUV4MPEG2 clip scaled to 640x360 with the default scaler, and a minute of
// 48 kHz stereo WAV resampled to 44.1 kHz. Wall time, best of three runs.
//
//   convert_bench [path of mediaconv]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

constexpr int RUNS = 3;

// The build supplies the default path as a macro; the first command-line argument replaces it.
const char *converter = MEDIACONV_BINARY;

// The fastest run is kept, as other work on the machine can only lengthen a run. A single failed
// run makes the whole result -1, so a converter that fails now and then is not given a time.
double best_of_runs(const std::vector<std::string> &args) {
    double best = -1;
    for (int i = 0; i < RUNS; i++) {
        const double t = bench_timed_run(converter, args);
        if (t < 0) return -1;
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A moving picture: diagonal luma ramps and chroma bands that shift every frame.
bool write_clip(const std::string &path, int width, int height, int frames) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", width, height);
    // One 4:2:0 picture: full-size luma plus two quarter-size chroma planes, 1280 * 720 * 3 / 2 =
    // 1382400 bytes.
    std::vector<uint8_t> picture(static_cast<size_t>(width * height * 3 / 2));
    for (int n = 0; n < frames; n++) {
        uint8_t *y = picture.data();
        // The remainder keeps luma between 16 and 235. For c = 10, r = 5 and n = 2 the sum is 34,
        // which gives 50.
        for (int r = 0; r < height; r++)
            for (int c = 0; c < width; c++) y[r * width + c] = static_cast<uint8_t>(16 + (c + 2 * r + 7 * n) % 220);
        // The planes lie back to back. At 1280x720 U starts at byte 921600 and V at 1152000.
        uint8_t *u = y + width * height, *v = u + width * height / 4;
        for (int r = 0; r < height / 2; r++)
            for (int c = 0; c < width / 2; c++) {
                // The swing of 100 around 128 stays within 28 to 228, so the cast to a byte cannot
                // wrap.
                u[r * (width / 2) + c] = static_cast<uint8_t>(128 + 100 * std::sin((c + n) * 0.05));
                v[r * (width / 2) + c] = static_cast<uint8_t>(128 + 100 * std::cos((r - n) * 0.07));
            }
        std::fputs("FRAME\n", f);
        std::fwrite(picture.data(), 1, picture.size(), f);
    }
    // Buffered bytes may reach the disk only at fclose, so its result matters: a full disk can
    // first show here.
    return std::fclose(f) == 0;
}

// Writes the low byte first whatever the byte order of the machine: 44100 (0xAC44) in two bytes
// becomes 44 AC.
void put_le(FILE *f, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) std::fputc(static_cast<int>(value >> (8 * i) & 0xFF), f);
}

// 16-bit stereo PCM of a few tones.
bool write_wav(const std::string &path, int rate, int seconds) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Four bytes per stereo sample pair: 48000 * 60 * 4 = 11520000.
    const uint32_t data = static_cast<uint32_t>(rate) * static_cast<uint32_t>(seconds) * 4;
    std::fputs("RIFF", f);
    // The RIFF size leaves out its own eight-byte start, so of the 44 header bytes 36 are counted
    // along with the data.
    put_le(f, 36 + data, 4);
    std::fputs("WAVEfmt ", f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);  // PCM
    // Channel count, then sample rate, bytes per second (48000 * 4 = 192000), bytes per sample
    // pair and bits per sample. The order and widths are fixed by the format.
    put_le(f, 2, 2);
    put_le(f, static_cast<uint32_t>(rate), 4);
    put_le(f, static_cast<uint32_t>(rate) * 4, 4);
    put_le(f, 4, 2);
    put_le(f, 16, 2);
    std::fputs("data", f);
    put_le(f, data, 4);
    std::vector<int16_t> block(static_cast<size_t>(rate) * 2);
    const double step = 2 * M_PI / rate;
    for (int s = 0; s < seconds; s++) {
        for (int i = 0; i < rate; i++) {
            // Time runs on across the one-second blocks, so the tones have no jump where one block
            // meets the next. step already holds 2 * pi / rate, which lets the factors below be
            // plain frequencies in hertz.
            const double t = (static_cast<double>(s) * rate + i) * step;
            // The two amplitudes add up to at most 13000, well within 16 bits.
            block[2 * static_cast<size_t>(i)] =
                static_cast<int16_t>(9000 * std::sin(440 * t) + 4000 * std::sin(3150 * t));
            block[2 * static_cast<size_t>(i) + 1] =
                static_cast<int16_t>(9000 * std::sin(660 * t) + 4000 * std::sin(5200 * t));
        }
        std::fwrite(block.data(), sizeof(int16_t), block.size(), f);
    }
    return std::fclose(f) == 0;
}

}  // namespace

// Runs the video race and then the audio race. A failure in the first sets the exit status but
// does not stop the second.
int main(int argc, char **argv) {
    if (argc > 1) converter = argv[1];
    char dir_name[] = "/tmp/convert_bench_XXXXXX";
    if (!mkdtemp(dir_name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_name;
    const std::string clip = dir + "/clip.y4m", scaled = dir + "/out.y4m";
    const std::string wav = dir + "/in.wav", resampled = dir + "/out.wav";
    int status = 0;

    constexpr int FRAMES = 100, SECONDS = 60;
    if (!write_clip(clip, 1280, 720, FRAMES)) {
        std::fprintf(stderr, "cannot write %s\n", clip.c_str());
        status = 1;
    } else {
        const double t = best_of_runs({"-i", clip, "-s", "640x360", "-y", scaled});
        const long picture = 640 * 360 * 3 / 2;
        if (t < 0) {
            std::printf("1280x720 -> 640x360 YUV4MPEG2: the conversion failed\n");
            status = 1;
        } else {
            // Every frame written: FRAME lines and pictures behind one header line.
            const long header = file_size(scaled) - FRAMES * (picture + 6);
            // What remains after 100 frames of 345606 bytes should be the short header line. A
            // missing frame makes it negative, as does a missing file, and an extra frame pushes
            // it far beyond 128. An odd size is only noted in the output; the exit status stays as
            // it was.
            const bool whole = header > 0 && header < 128;
            std::printf("1280x720 -> 640x360 YUV4MPEG2, %d frames, default scaler: %.3f s, %.1f frames/s%s\n", FRAMES,
                        t, FRAMES / t, whole ? "" : " (output size unexpected)");
        }
    }
    // Removed before the audio half starts. The scaled file may not exist after a failure, so the
    // result is ignored.
    std::remove(clip.c_str());
    std::remove(scaled.c_str());

    if (!write_wav(wav, 48000, SECONDS)) {
        std::fprintf(stderr, "cannot write %s\n", wav.c_str());
        status = 1;
    } else {
        const double t = best_of_runs({"-i", wav, "-ar", "44100", "-y", resampled});
        if (t < 0) {
            std::printf("48000 -> 44100 Hz WAV: the conversion failed\n");
            status = 1;
        } else {
            const double frames = 48000.0 * SECONDS;
            // Takes a 44-byte header and four bytes per sample pair. A full minute at 44100 Hz
            // would print 2646000; the number is shown, not checked.
            const long out_frames = (file_size(resampled) - 44) / 4;
            std::printf(
                "48000 -> 44100 Hz stereo WAV, %d s: %.3f s, %.2f million input samples/s per channel "
                "(%.0fx real time), %ld output samples\n",
                SECONDS, t, frames / t / 1e6, SECONDS / t, out_frames);
        }
    }
    std::remove(wav.c_str());
    std::remove(resampled.c_str());
    // rmdir removes only an empty directory, so it has to follow the removal of all four files.
    rmdir(dir.c_str());
    return status;
}
