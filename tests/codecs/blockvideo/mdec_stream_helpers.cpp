/*
 * Writes MDEC frames from planar images and, in the same pass, works out the picture a decoder
 * should get from them. Each 8x8 block goes through a forward transform, quantisation and coding;
 * the reconstructed coefficients then pass through the inverse transform into the expected image.
 * One bit writer and one block coder last for a whole frame, so DC predictors and the escape count
 * carry over from block to block. Block order therefore matters for the stream as well as for the
 * predictors.
 */
#include "codecs/blockvideo/mdec_stream_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/bit_writer.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "dsp/dsp_tables.h"

namespace mdectest {

namespace {

constexpr double PI = 3.14159265358979323846;

double basis(int k, int x) {
    // The smaller factor for k = 0, with the division by 4 in the transforms, makes the DC 8 times
    // the mean: a flat block of 128 gives 1024.
    const double c = k ? 1.0 : std::sqrt(0.5);
    return c * std::cos((2 * x + 1) * k * PI / 16);
}

// Forward and inverse transforms with the MPEG scaling (DC = 8 x mean).
void forward_dct(const double in[64], double out[64]) {
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double sum = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) sum += in[y * 8 + x] * basis(u, x) * basis(v, y);
            out[v * 8 + u] = sum / 4;
        }
}

void inverse_dct(const int coefficients[64], uint8_t out[64]) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) sum += coefficients[v * 8 + u] * basis(u, x) * basis(v, y);
            out[y * 8 + x] = (uint8_t)std::clamp((int)std::lround(sum / 4), 0, 255);
        }
}

// Code index of (run, level) in the coefficient table, or -1.
int run_level_index(int run, int level) {
    for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT; i++)
        if (mpeg12_run_level_runs[i] == run && mpeg12_run_level_levels[i] == level) return i;
    return -1;
}

// Collects bits, most significant first, in a fixed 4 MiB buffer. The bit writer is set up on that
// buffer's storage, so the vector must not be resized while writing.
class Writer {
public:
    Writer() : buffer_(1 << 22) { bitwriter_init(&w_, buffer_.data(), (int64_t)buffer_.size()); }
    void bits(int n, uint32_t value) {
        // The mask turns negative values into n-bit two's complement, so -5 in 10 bits is 0x3FB.
        // 32 bits are handled apart because shifting by the full width is undefined, and n = 0
        // writes nothing.
        if (n) bitwriter_put_bits(&w_, n, value & (n == 32 ? ~0u : (1u << n) - 1));
    }
    void code(const uint16_t (*codes)[2], int index) { bits(codes[index][1], codes[index][0]); }
    int64_t count() const { return bitwriter_bit_count(&w_); }
    // Zero bits up to a whole 32-bit word, then each pair of bytes exchanged.
    std::vector<uint8_t> packet() {
        // The outer remainder keeps an already full word from gaining 32 more bits; 70 bits get 26
        // and become 96.
        bits((int)((32 - count() % 32) % 32), 0);
        bitwriter_flush(&w_);
        std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + bitwriter_byte_count(&w_));
        for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
        return out;
    }

private:
    std::vector<uint8_t> buffer_;
    BitWriter w_;
};

struct BlockCoder {
    Writer &w;
    const EncodeOptions &o;
    int predictors[3] = {0, 0, 0};
    int escapes = 0;

    // Codes the 8x8 samples of slot s; coefficients gets the values the
    // decoder reconstructs, natural order.
    void code_block(const double samples[64], int slot, int coefficients[64]) {
        double f[64];
        forward_dct(samples, f);
        std::fill(coefficients, coefficients + 64, 0);
        if (o.version == 2) {
            // Version 2 codes the DC without prediction, in steps of 2 around 1024: a mean of 128
            // gives 0 and a mean of 240 gives 448.
            const int v = std::clamp((int)std::lround((f[0] - 1024) / 2), -512, 511);
            w.bits(10, (uint32_t)v);
            coefficients[0] = 2 * v + 1024;
        } else {
            // Slots 0 to 3 share the luma predictor; slot 4 uses predictor 1 and slot 5 predictor
            // 2.
            int &p = predictors[slot < 4 ? 0 : slot - 3];
            const int value = (int)std::lround(f[0] / 8);
            const int diff = value - p;
            // size becomes the number of bits in |diff|: 0 for 0, 3 for 5.
            int size = 0;
            while ((std::abs(diff) >> size) != 0) size++;
            const Mpeg12Code &c = slot < 4 ? mpeg12_dc_size_luma_codes[size] : mpeg12_dc_size_chroma_codes[size];
            w.bits(c.length, c.code);
            // Negative differences are stored with an offset of 2^size - 1, so with size 3, 5 is
            // written as 101 and -5 as 010. A leading 0 thus marks a negative value.
            w.bits(size, (uint32_t)(diff > 0 ? diff : diff + (1 << size) - 1));
            p = value;
            coefficients[0] = 8 * p;
        }
        int run = 0;
        for (int i = 1; i < 64; i++) {
            const int n = dsp_zigzag_direct[i];
            const int weight = o.quantiser * mpeg1_default_intra_matrix[n];
            int level = (int)std::lround(std::fabs(f[n]) * 8 / weight);
            // The escape code has a signed 10-bit level, so 511 is the largest magnitude usable
            // for both signs.
            level = std::min(level, 511);
            if (level == 0) {
                run++;
                continue;
            }
            const bool negative = f[n] < 0;
            const int index = o.escape_everything ? -1 : run_level_index(run, level);
            int magnitude;
            if (index >= 0) {
                w.code(mpeg1_run_level_codes, index);
                w.bits(1, negative);
                // Rebuilds the value from the coded level, not from f. With weight 32, a
                // coefficient of 48 has level 12 and comes back as 384 >> 3 = 48.
                magnitude = (weight * level) >> 3;
            } else {
                w.code(mpeg1_run_level_codes, MPEG12_RUN_LEVEL_ESCAPE);
                w.bits(6, (uint32_t)run);
                w.bits(10, (uint32_t)(negative ? -level : level));
                // Escaped levels are forced to an odd magnitude, unlike table codes: the same
                // level 12 comes back as (48 - 1) | 1 = 47.
                magnitude = (((weight * level) >> 3) - 1) | 1;
                escapes++;
            }
            coefficients[n] = std::clamp(negative ? -magnitude : magnitude, -2048, 2047);
            run = 0;
        }
        // Zeros still counted in run are not written; the end-of-block code stands for them.
        w.code(mpeg1_run_level_codes, MPEG12_RUN_LEVEL_END_OF_BLOCK);
    }
};

}  // namespace

Image blank_image(int width, int height) {
    Image im;
    im.width = width;
    im.height = height;
    for (int c = 0; c < 3; c++) im.planes[c].assign((size_t)im.plane_width(c) * im.plane_height(c), 0);
    return im;
}

Encoded encode_frame(const Image &image, const EncodeOptions &o) {
    Writer w;
    w.bits(16, 0x0100);  // preamble as STR files carry it: code count and 0x3800
    w.bits(16, 0x0038);
    w.bits(16, (uint32_t)o.quantiser);
    w.bits(16, (uint32_t)o.version);
    Encoded e;
    e.expected = blank_image(image.width, image.height);
    // A new coder for each frame starts the predictors at 0.
    BlockCoder coder{w, o};
    // Slot s: plane and offset inside the macroblock.
    const struct {
        int plane, x, y;
    } slots[6] = {{0, 0, 0}, {0, 8, 0}, {0, 0, 8}, {0, 8, 8}, {1, 0, 0}, {2, 0, 0}};
    // Cr comes first, then Cb, then the four luma blocks.
    const int coded_order[6] = {5, 4, 0, 1, 2, 3};
    // The column is the outer loop, so macroblocks run down each column before moving right.
    for (int mx = 0; mx < image.width / 16; mx++)
        for (int my = 0; my < image.height / 16; my++)
            for (int slot : coded_order) {
                const int c = slots[slot].plane;
                const int x0 = (c ? 8 : 16) * mx + slots[slot].x, y0 = (c ? 8 : 16) * my + slots[slot].y;
                double samples[64];
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) samples[y * 8 + x] = image.at(c, x0 + x, y0 + y);
                int coefficients[64];
                coder.code_block(samples, slot, coefficients);
                uint8_t out[64];
                inverse_dct(coefficients, out);
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) e.expected.at(c, x0 + x, y0 + y) = out[y * 8 + x];
            }
    // Must be read before packet(), whose padding would be counted too.
    e.bits = w.count();
    e.escapes = coder.escapes;
    e.packet = w.packet();
    return e;
}

int max_difference(const Image &a, const Image &b) {
    int worst = 0;
    // The sizes of a set the bounds, so b needs planes at least as large.
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < a.planes[c].size(); i++) worst = std::max(worst, std::abs(a.planes[c][i] - b.planes[c][i]));
    return worst;
}

double psnr(const Image &a, const Image &b) {
    double sum = 0;
    size_t n = 0;
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < a.planes[c].size(); i++, n++) {
            const double d = a.planes[c][i] - b.planes[c][i];
            sum += d * d;
        }
    // Identical images would divide by zero below; 99 stands for a perfect match.
    if (sum == 0) return 99;
    // The error is pooled over all samples, so luma makes up two thirds of the result.
    return 10 * std::log10(255.0 * 255.0 * (double)n / sum);
}

}  // namespace mdectest
