/*
 * Builds a lossless JPEG stream in memory, header segments first, then the entropy-coded data of
 * one scan after another. write_stream walks the unit grid of a scan, predicts each sample through
 * predict or a border rule, and hands the wrapped difference to a Coder, which turns it into
 * Huffman bits. Each scan gets a fresh Coder, and its bytes are appended to the stream only after
 * padding. Neighbours are read from the source samples, which equal the decoded ones because
 * nothing is lost.
 */
#include "lossless_jpeg_stream_helpers.h"

#include "codec/bit_writer.h"
#include "codecs/image/jpeg_tables.h"

namespace ljpeg_test {

// The halving cases rely on an arithmetic right shift, which rounds down: with a = 10, b = 3, c =
// 8, predictor 5 gives 10 + (-5 >> 1) = 7, where a division would give 8. Values outside 1 to 6
// take the average of a and b.
int predict(int predictor, int a, int b, int c) {
    switch (predictor) {
    case 1: return a;
    case 2: return b;
    case 3: return c;
    case 4: return a + b - c;
    case 5: return a + ((b - c) >> 1);
    case 6: return b + ((a - c) >> 1);
    default: return (a + b) >> 1;
    }
}

namespace {

struct Coder {
    std::vector<uint8_t> bytes;
    uint8_t lengths[256] = {};
    uint16_t codes[256] = {};
    uint32_t acc = 0;
    int count = 0;

    Coder() { jpeg_huffman_codes_from_counts(lengths, codes, jpeg_default_dc_luminance.counts, jpeg_default_dc_luminance.symbols); }
    // Writes the low n bits of v, highest first. A finished 0xFF byte is followed by a zero, so
    // that a decoder does not take it for the start of a marker.
    void put(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++count == 8) {
                bytes.push_back((uint8_t)acc);
                if (acc == 0xFF) bytes.push_back(0);
                acc = 0;
                count = 0;
            }
        }
    }
    // Fills the last byte with one bits; does nothing on a byte boundary.
    void pad() {
        while (count) put(1, 1);
    }
    // A difference, as a size category and its bits.
    void difference(int d) {
        // The size is the number of bits in the magnitude: 0 for 0, 2 for 2 and 3, 9 for 256.
        int magnitude = d < 0 ? -d : d, size = 0;
        while (magnitude >> size) size++;
        put(lengths[size], codes[size]);
        // Negative values are sent as the low bits of d - 1, so their top bit is 0: with size 2, 3
        // goes out as 11 and -3 as 00. A zero difference has no extra bits.
        if (size) put(size, (uint32_t)(d < 0 ? d - 1 : d));
    }
};

void put16(std::vector<uint8_t> &out, int v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

}  // namespace

std::vector<uint8_t> write_stream(int width, int height, const std::vector<Component> &comps,
                                  const StreamOptions &o) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    if (o.ljif_rgb) {
        const uint8_t ljif[] = {0xFF, 0xE0, 0, 15, 'L', 'J', 'I', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 2};
        out.insert(out.end(), ljif, ljif + sizeof ljif);
    }
    // DHT: the DC luminance table as table 0.
    out.push_back(0xFF);
    out.push_back(0xC4);
    // Two length bytes, one table class and number byte, sixteen counts, then the symbols.
    put16(out, 2 + 17 + jpeg_default_dc_luminance.symbol_count);
    out.push_back(0x00);
    for (int i = 1; i <= 16; i++) out.push_back(jpeg_default_dc_luminance.counts[i]);
    for (int i = 0; i < jpeg_default_dc_luminance.symbol_count; i++) out.push_back(jpeg_default_dc_luminance.symbols[i]);
    // SOF3.
    const int n = o.frame_components > 0 ? o.frame_components : (int)comps.size();
    out.push_back(0xFF);
    out.push_back(0xC3);
    put16(out, 8 + 3 * n);
    out.push_back((uint8_t)o.precision);
    put16(out, height);
    put16(out, width);
    out.push_back((uint8_t)n);
    int hmax = 1, vmax = 1;
    for (int i = 0; i < n; i++) {
        // When the frame announces more components than the list holds, the extra ones repeat the
        // first one's factors.
        const Component &c = comps[(size_t)i < comps.size() ? i : 0];
        out.push_back((uint8_t)(i + 1));
        out.push_back((uint8_t)(c.h << 4 | c.v));
        out.push_back(0);
        hmax = c.h > hmax ? c.h : hmax;
        vmax = c.v > vmax ? c.v : vmax;
    }
    if (o.restart_interval) {
        out.push_back(0xFF);
        out.push_back(0xDD);
        put16(out, 4);
        put16(out, o.restart_interval);
    }
    std::vector<std::vector<int>> scans = o.scans;
    if (scans.empty()) {
        scans.emplace_back();
        for (int i = 0; i < (int)comps.size(); i++) scans[0].push_back(i);
    }
    // Decides the prediction and wrapping rules below: frames without subsampling take the RGB
    // path even at 8 bits.
    const bool rgb_path = o.precision != 8 || (hmax == 1 && vmax == 1);
    for (const auto &scan : scans) {
        out.push_back(0xFF);
        out.push_back(0xDA);
        put16(out, 6 + 2 * (int)scan.size());
        out.push_back((uint8_t)scan.size());
        for (int ci : scan) {
            out.push_back((uint8_t)(ci + 1));
            out.push_back(0x00);
        }
        out.push_back((uint8_t)o.predictor);
        out.push_back(0);
        out.push_back(0);
        Coder coder;
        const bool interleaved = scan.size() > 1;
        // Unit grid: with one component in the scan each sample of the
        // component's own size (not rounded up to whole units) is a unit.
        const Component &only = comps[scan[0]];
        // For a width of 33 and hmax 2, an interleaved scan has 17 units a row; alone, luma with h
        // = 2 has 33 and chroma with h = 1 has 17.
        const int columns = interleaved ? (width + hmax - 1) / hmax : (width * only.h + hmax - 1) / hmax;
        const int rows = interleaved ? (height + vmax - 1) / vmax : (height * only.v + vmax - 1) / vmax;
        // The LJIF transform codes 9-bit values in an 8-bit frame.
        const int bits = o.ljif_rgb ? 9 : o.precision;
        const int start = 1 << (bits - 1);
        const int mask = (1 << bits) - 1;
        int units = 0, marker = 0;
        int top = 0;  // first unit row of the restart interval: predicted as the picture's first
        for (int my = 0; my < rows; my++)
            for (int mx = 0; mx < columns; mx++) {
                for (int ci : scan) {
                    const Component &c = comps[ci];
                    const int ch = interleaved ? c.h : 1, cv = interleaved ? c.v : 1;
                    for (int y = 0; y < cv; y++)
                        for (int x = 0; x < ch; x++) {
                            const int row = my * cv + y, col = mx * ch + x;
                            auto at = [&](int r, int k) { return c.samples[(size_t)r * c.width + k]; };
                            // With cv = 2 only the upper line of the unit row counts as first; the
                            // lower one already predicts from above.
                            const bool first_line = row == top * cv;
                            int p;
                            if (rgb_path) {
                                // The first line predicts from the left (the starting
                                // value at its start), the others start from above.
                                const int a = col ? at(row, col - 1) : start;
                                const int b = row ? at(row - 1, col) : start;
                                const int cc = (row && col) ? at(row - 1, col - 1) : start;
                                p = (col == 0 && !first_line) ? b : predict(first_line ? 1 : o.predictor, a, b, cc);
                                const int d = ((at(row, col) - p) & mask);
                                // Brings the difference into the signed half range, modulo 1 <<
                                // bits: at 8 bits, 200 becomes -56, and the decoder reaches the
                                // same sample after masking.
                                coder.difference(d > mask / 2 ? d - mask - 1 : d);
                            } else {
                                if (first_line)
                                    p = col == 0 ? 128 : at(row, col - 1);
                                else if (col == 0)
                                    p = at(row - 1, col);
                                else
                                    p = predict(o.predictor, at(row, col - 1), at(row - 1, col), at(row - 1, col - 1));
                                // Wraps modulo 256: sample 250 predicted as 3 gives 247, coded as
                                // -9.
                                const int d = (int8_t)(uint8_t)(at(row, col) - p);
                                coder.difference(d);
                            }
                        }
                }
                // No marker follows the last unit of the scan, even when it completes an interval.
                if (o.restart_interval && ++units == o.restart_interval &&
                    !(my == rows - 1 && mx == columns - 1)) {
                    units = 0;
                    // Prediction starts afresh only if the interval ends with a row; a marker
                    // inside a row leaves top alone.
                    if (mx == columns - 1) top = my + 1;
                    // The marker must start on a byte boundary, and it goes straight into bytes so
                    // that its 0xFF gets no stuffed zero.
                    coder.pad();
                    coder.bytes.push_back(0xFF);
                    coder.bytes.push_back((uint8_t)(0xD0 + (marker++ & 7)));
                }
            }
        coder.pad();
        out.insert(out.end(), coder.bytes.begin(), coder.bytes.end());
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace ljpeg_test
