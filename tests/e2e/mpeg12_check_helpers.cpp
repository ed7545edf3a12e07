/*
 * Builds synthetic YUV4MPEG2 clips in memory and cuts a run of PGM pictures back into planar
 * frames. The clips depend only on their arguments, so a test can regenerate its source instead of
 * storing it. Generated frames and extracted pictures both hold Y, then Cb, then Cr without row
 * padding, so they can be compared byte by byte once the FRAME lines are skipped.
 */
#include "mpeg12_check_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

namespace e2e {

// The interlaced flag changes only the header, not the picture. Width and height should be even,
// as the chroma sizes are plain halves.
std::string mpeg12_scene_y4m(int w, int h, int frames, bool interlaced, const std::string &chroma) {
    const bool c422 = chroma == "422";
    std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 " +
                      (interlaced ? "It" : "Ip") + " A1:1 C" + chroma + "\n";
    std::mt19937 rng(7);
    // Each noise row is 4 * frames wider than the picture because frame k reads it from column 4 *
    // k on.
    std::vector<uint8_t> noise(size_t(w + 4 * frames) * h);
    for (uint8_t &v : noise) v = uint8_t(rng() % 48);
    const int cw = w / 2, ch = c422 ? h : h / 2;
    for (int k = 0; k < frames; k++) {
        out += "FRAME\n";
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double v = 110 + 50 * std::sin((x + 3 * k) / 17.0) * std::cos((y - 2 * k) / 23.0);
                // The offsets keep both remainders from going negative, which holds up to frame
                // 200.
                if ((x - 2 * k + 400) % 200 < 60 && (y - k + 300) % 150 < 50) v = 225 - ((x + y) & 31);
                if (y > h / 2) v += noise[size_t(y) * (w + 4 * frames) + x + 4 * k] - 24;
                out += char(std::clamp(int(v), 16, 235));
            }
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) out += char(128 + int(40 * std::sin((x + k) / 11.0)));
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) out += char(128 + int(40 * std::cos((y - k) / 13.0)));
    }
    return out;
}

std::string mpeg12_parting_fields_y4m(int w, int h, int frames) {
    std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 It A1:1 C420jpeg\n";
    for (int k = 0; k < frames; k++) {
        out += "FRAME\n";
        for (int y = 0; y < h; y++) {
            // Even lines move right and odd lines left, so at frame 4 the fields are 24 pixels
            // apart and no single frame vector fits both.
            const double shift = (y & 1) ? -3.0 * k : 3.0 * k;
            for (int x = 0; x < w; x++) {
                const double u = x - shift;
                double v = 110 + 50 * std::sin(u / 9.0) * std::cos(y / 13.0) + 30 * std::sin((u + y) / 23.0);
                if (std::fmod(u + 400, 160) < 40 && y % 96 < 48) v = 210 - std::fmod(u + 400, 40);
                out += char(std::clamp(int(v), 16, 235));
            }
        }
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) out += char(128 + int(30 * std::sin((x + 0.5 * k) / 11.0)));
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) out += char(128 + int(30 * std::cos((y - 0.5 * k) / 13.0)));
    }
    return out;
}

// Reading stops at the first header that does not fit or picture cut short, and the pictures
// before it are returned, so callers should check the count.
std::vector<std::string> read_pgm_pictures(const std::string &bytes, int width, int height, bool chroma_422) {
    std::vector<std::string> out;
    size_t i = 0;
    // 4:2:0 pictures come as W x 3H/2, 4:2:2 ones as W x 2H.
    const int chroma_rows = chroma_422 ? height : height / 2;
    while (i < bytes.size()) {
        int w = 0, h = 0, n = 0;
        if (std::sscanf(bytes.c_str() + i, "P5 %d %d 255%n", &w, &h, &n) != 2 || w < width || h < height) break;
        i += size_t(n) + 1;
        // The coded height may exceed the wanted one: 1632 rows of 4:2:0 give 1088 luma rows, so
        // for a height of 1080 chroma still starts at row 1088. Cb and Cr share each row, left and
        // right.
        const int coded_height = chroma_422 ? h / 2 : h * 2 / 3, cw = w / 2;
        if (i + size_t(w) * h > bytes.size()) break;
        const char *p = bytes.data() + i;
        std::string y, cb, cr;
        for (int r = 0; r < height; r++) y.append(p + size_t(w) * r, size_t(width));
        for (int r = 0; r < chroma_rows; r++) {
            cb.append(p + size_t(w) * (coded_height + r), size_t(width / 2));
            cr.append(p + size_t(w) * (coded_height + r) + cw, size_t(width / 2));
        }
        out.push_back(y + cb + cr);
        i += size_t(w) * h;
    }
    return out;
}

}  // namespace e2e
