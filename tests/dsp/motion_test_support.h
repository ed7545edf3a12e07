// Buffers for the motion-compensation tests. A source window and a
// destination block each live in one allocation of exactly the bytes a
// routine may touch, so the address sanitizer reports any read above, below,
// left of the first or right of the last row; the bytes between rows (the
// stride beyond the window) are scrambled between runs, so a read there shows
// up as a changed result, and a write there as a changed byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_kit.h"

namespace motion_test {

enum class Fill { Random, Extremes, NearExtremes };
inline const Fill all_fills[] = {Fill::Random, Fill::Extremes, Fill::NearExtremes};

inline const char *fill_name(Fill f) {
    switch (f) {
    case Fill::Random: return "random";
    case Fill::Extremes: return "0/255";
    case Fill::NearExtremes: return "near 0/255";
    }
    return "?";
}

inline uint8_t sample_for(Fill f, std::mt19937 &rng) {
    static const uint8_t near[] = {0, 1, 2, 3, 252, 253, 254, 255};
    switch (f) {
    case Fill::Random: return static_cast<uint8_t>(rng() & 255);
    case Fill::Extremes: return (rng() & 1) ? 255 : 0;
    case Fill::NearExtremes: return near[rng() & 7];
    }
    return 0;
}

// Rows top..h-1+bottom and columns left..w-1+right around the origin;
// pad further bytes a row, which lie outside the window.
class Window {
public:
    Window(int w, int h, int left, int top, int right, int bottom, int pad)
        : left_(left),
          top_(top),
          cols_(left + w + right),
          rows_(top + h + bottom),
          stride_(cols_ + pad),
          size_(static_cast<size_t>(rows_ - 1) * stride_ + cols_),
          mem_(new uint8_t[size_]) {
        std::memset(mem_.get(), 0, size_);
    }

    int stride() const { return stride_; }
    uint8_t *origin() { return mem_.get() + static_cast<ptrdiff_t>(top_) * stride_ + left_; }
    // x, y relative to the origin, inside the window.
    uint8_t &at(int x, int y) { return origin()[static_cast<ptrdiff_t>(y) * stride_ + x]; }
    int min_x() const { return -left_; }
    int max_x() const { return cols_ - left_ - 1; }
    int min_y() const { return -top_; }
    int max_y() const { return rows_ - top_ - 1; }

    void fill(Fill f, std::mt19937 &rng) {
        for (int y = min_y(); y <= max_y(); y++)
            for (int x = min_x(); x <= max_x(); x++) at(x, y) = sample_for(f, rng);
        scramble_outside(rng);
    }
    void fill_value(uint8_t v, std::mt19937 &rng) {
        for (int y = min_y(); y <= max_y(); y++)
            for (int x = min_x(); x <= max_x(); x++) at(x, y) = v;
        scramble_outside(rng);
    }
    // New random bytes between the rows' windows.
    void scramble_outside(std::mt19937 &rng) {
        for (int r = 0; r + 1 < rows_; r++)
            for (int c = cols_; c < stride_; c++) mem_[static_cast<size_t>(r) * stride_ + c] = rng() & 255;
    }

private:
    int left_, top_, cols_, rows_, stride_;
    size_t size_;
    std::unique_ptr<uint8_t[]> mem_;
};

// A destination block of w x h at the given stride, allocated exactly.
class Block {
public:
    Block(int w, int h, int stride)
        : w_(w),
          h_(h),
          stride_(stride),
          size_(h > 0 ? static_cast<size_t>(h - 1) * stride + w : 0),
          mem_(new uint8_t[size_ ? size_ : 1]) {
        std::memset(mem_.get(), 0, size_);
    }
    Block(const Block &other) : Block(other.w_, other.h_, other.stride_) {
        std::memcpy(mem_.get(), other.mem_.get(), size_);
    }

    uint8_t *data() { return mem_.get(); }
    uint8_t &at(int x, int y) { return mem_[static_cast<size_t>(y) * stride_ + x]; }
    uint8_t at(int x, int y) const { return mem_[static_cast<size_t>(y) * stride_ + x]; }
    int w() const { return w_; }
    int h() const { return h_; }

    void fill(Fill f, std::mt19937 &rng) {
        for (size_t i = 0; i < size_; i++) mem_[i] = sample_for(f, rng);
    }
    void fill_value(uint8_t v) { std::memset(mem_.get(), v, size_); }
    bool same_bytes(const Block &other) const { return std::memcmp(mem_.get(), other.mem_.get(), size_) == 0; }
    // Every byte outside the w x h block equal in both.
    bool same_outside(const Block &other) const {
        for (size_t i = 0; i < size_; i++)
            if (static_cast<int>(i % stride_) >= w_ && mem_[i] != other.mem_[i]) return false;
        return true;
    }
    // First differing sample of the block, as text, or "" when equal.
    std::string difference(const Block &expected) const {
        for (int y = 0; y < h_; y++)
            for (int x = 0; x < w_; x++)
                if (at(x, y) != expected.at(x, y))
                    return "sample (" + std::to_string(x) + ", " + std::to_string(y) + "): got " +
                           std::to_string(at(x, y)) + ", expected " + std::to_string(expected.at(x, y));
        return "";
    }

private:
    int w_, h_, stride_;
    size_t size_;
    std::unique_ptr<uint8_t[]> mem_;
};

// Row paddings tried: none, one that breaks 4-byte alignment, a wide one.
inline const int paddings[] = {0, 3, 13};

inline DspKit motion_kit() {
    DspKit kit;
    std::memset(&kit, 0, sizeof kit);
    dsp_kit_init_motion(&kit, nullptr);
    return kit;
}

// ISO/IEC 14496-2 7.6.2.1: the half sample between p(k) and p(k + 1) of the
// n + 1 samples p(0..n) of a reference block, with the filter (-8, 24, -48,
// 160, 160, -48, 24, -8) / 256 and the samples beyond the block mirrored
// about its end samples: (sum + 128 - rounding_control) / 256, clipped.
inline int mpeg4_half_sample(const std::function<int(int)> &p, int k, int n, int rounding_control) {
    static const int taps[8] = {-8, 24, -48, 160, 160, -48, 24, -8};
    int sum = 0;
    for (int t = 0; t < 8; t++) {
        int j = k - 3 + t;
        if (j < 0) j = -j - 1;
        if (j > n) j = 2 * n + 1 - j;
        sum += taps[t] * p(j);
    }
    int v = (sum + 128 - rounding_control) / 256;  // "/" truncates toward zero
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Pointers of a table, for checks that entries are distinct.
template <typename F>
void collect(std::vector<const void *> &out, F *entries, int n) {
    for (int i = 0; i < n; i++) out.push_back(reinterpret_cast<const void *>(entries[i]));
}

}  // namespace motion_test
