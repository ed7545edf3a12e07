// Prefix-code decoding and raw bit reading.
//
// The code is a Huffman code of 200 symbols over a Zipf-like distribution
// (p(i) ~ 1 / (i + 1)^1.1), the shape of a coefficient or token table; the
// stream is a million symbols drawn from that distribution, so short codes
// dominate as in real streams. Figures: cycles per symbol (time stamp
// counter) and decoded bits per second; for the raw reader, cycles per field
// and bits per second.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <random>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/vlc.h"

namespace {

// Measures prefix-code decoding, table building, raw field reads, Exp-Golomb reads and bit
// writing. The prefix-code benchmarks share one corpus, built on first use: a Huffman code and a
// symbol stream stored in both bit orders. The loops read the time stamp counter around the work
// of a pass and add up cycles, items and bits, which become the reported figures. Results are
// summed and passed to DoNotOptimize so that the compiler cannot drop the reads.
constexpr int kSymbols = 200;
constexpr int kStreamSymbols = 1 << 20;

// Symbol i has its length and both code forms at index i. The two streams hold the same symbols in
// the same order, so stream_bits applies to both.
struct Corpus {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> codes;      // most-significant-bit-first form
    std::vector<uint32_t> lsb_codes;  // least-significant-bit-first form
    std::vector<uint8_t> msb_stream;
    std::vector<uint8_t> lsb_stream;
    int64_t stream_bits = 0;
    int longest = 0;
};

// Mirrors the low n bits and drops the rest: 110 with n = 3 becomes 011.
uint32_t reverse(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}

const Corpus &corpus() {
    // A static local, so the corpus is built once, at the first call, and later callers share it.
    static Corpus c = [] {
        Corpus c;
        std::vector<double> weight(kSymbols);
        for (int i = 0; i < kSymbols; ++i) weight[i] = 1.0 / std::pow(i + 1, 1.1);
        // Huffman code lengths.
        struct Node {
            double w;
            int index;
        };
        // priority_queue puts the largest element on top; the reversed comparison brings up the
        // lightest node instead.
        auto cmp = [](const Node &a, const Node &b) { return a.w > b.w; };
        std::priority_queue<Node, std::vector<Node>, decltype(cmp)> heap(cmp);
        // Leaves are nodes 0 to 199 and merged nodes follow from 200. 200 leaves give 199 merges,
        // 399 nodes in all, so the 400 slots suffice. The root keeps -1.
        std::vector<int> parent(2 * kSymbols, -1);
        for (int i = 0; i < kSymbols; ++i) heap.push({weight[i], i});
        int next = kSymbols;
        while (heap.size() > 1) {
            Node a = heap.top();
            heap.pop();
            Node b = heap.top();
            heap.pop();
            parent[a.index] = parent[b.index] = next;
            heap.push({a.w + b.w, next++});
        }
        c.lengths.resize(kSymbols);
        for (int i = 0; i < kSymbols; ++i) {
            int len = 0;
            // The length of a code is the number of steps from its leaf to the root.
            for (int n = i; parent[n] >= 0; n = parent[n]) ++len;
            c.lengths[i] = (uint8_t)len;
            c.longest = std::max(c.longest, len);
        }
        // Canonical code words.
        std::vector<int> order(kSymbols);
        for (int i = 0; i < kSymbols; ++i) order[i] = i;
        // Canonical codes are given out by rising length; the stable sort keeps symbols of equal
        // length in index order.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return c.lengths[a] < c.lengths[b]; });
        c.codes.resize(kSymbols);
        c.lsb_codes.resize(kSymbols);
        uint32_t code = 0;
        int prev = 0;
        for (int i : order) {
            // Moving to a longer length appends zero bits to the next free code. Lengths 1, 2, 3,
            // 3 give 0, 10, 110 and 111. Going through the symbols in any other order could make
            // the shift negative or break the prefix property.
            code <<= c.lengths[i] - prev;
            prev = c.lengths[i];
            c.codes[i] = code++;
            c.lsb_codes[i] = reverse(c.codes[i], c.lengths[i]);
        }
        // The stream, in both bit orders.
        std::mt19937 rng(42);
        // The same weights that shaped the code drive the draw, so a symbol's frequency fits its
        // code length. The distribution normalises them itself.
        std::discrete_distribution<int> draw(weight.begin(), weight.end());
        std::vector<int> symbols(kStreamSymbols);
        for (int &s : symbols) s = draw(rng);
        // Room for 32 bits per symbol on average, cut down below to what was written.
        c.msb_stream.resize((size_t)kStreamSymbols * 4 + 8);
        BitWriter w;
        bitwriter_init(&w, c.msb_stream.data(), (int64_t)c.msb_stream.size());
        for (int s : symbols) bitwriter_put_bits(&w, c.lengths[s], c.codes[s]);
        // Taken before the flush, so it counts code bits only. The decoders compare their final
        // position with it.
        c.stream_bits = bitwriter_bit_count(&w);
        bitwriter_flush(&w);
        c.msb_stream.resize((size_t)(w.write_pointer - w.start));
        // Must start as zeros, because the bits are merged in with OR.
        c.lsb_stream.assign(c.msb_stream.size(), 0);
        int64_t bit = 0;
        // Fills each byte from its lowest bit upwards, lowest code bit first. Stream bit 10 goes
        // to byte 1, bit 2.
        for (int s : symbols)
            for (int k = 0; k < c.lengths[s]; ++k, ++bit)
                c.lsb_stream[bit >> 3] |= (uint8_t)(((c.lsb_codes[s] >> k) & 1) << (bit & 7));
        return c;
    }();
    return c;
}

// The pairs 1, 1 and 4, 4 match the byte-sized lengths and the four-byte codes. The code form and
// the flag have to agree on the bit order, so both follow from lsb. The caller frees the table.
VlcTable build_table(int index_bits, bool lsb) {
    const Corpus &c = corpus();
    VlcTable t{};
    const std::vector<uint32_t> &codes = lsb ? c.lsb_codes : c.codes;
    if (vlc_table_build(&t, index_bits, kSymbols, c.lengths.data(), 1, 1, codes.data(), 4, 4, nullptr, 0, 0,
                        lsb ? VlcFlag::LsbFirst : 0) != 0)
        std::abort();
    return t;
}

// bits/s is divided by the benchmark's measured time, whereas cycles/item comes from the counter
// readings, which cover only the inner loop.
void report(benchmark::State &state, uint64_t cycles, int64_t items, int64_t bits) {
    state.counters["cycles/item"] = benchmark::Counter((double)cycles / (double)items);
    state.counters["bits/s"] = benchmark::Counter((double)bits, benchmark::Counter::kIsRate);
    state.counters["longest"] = corpus().longest;
}

// MaxDepth is the number of table levels a read may walk, fixed at compile time. MaxDepth times
// the index width must reach the longest code: two levels of 9 bits cover 18. The "longest" and
// "depth" counters show whether a chosen pair fits.
template <int MaxDepth, bool Lsb>
void BM_VlcDecode(benchmark::State &state) {
    const Corpus &c = corpus();
    int index_bits = (int)state.range(0);
    VlcTable t = build_table(index_bits, Lsb);
    const std::vector<uint8_t> &stream = Lsb ? c.lsb_stream : c.msb_stream;
    uint64_t cycles = 0;
    int64_t items = 0, bits = 0;
    for (auto _ : state) {
        BitReader br;
        bitreader_init(&br, stream.data(), (int64_t)stream.size());
        int sum = 0;
        // The time stamp counter ticks at a constant rate on current x86 processors, so these are
        // reference cycles, not core clock cycles.
        uint64_t t0 = __rdtsc();
        for (int i = 0; i < kStreamSymbols; ++i)
            sum += Lsb ? bitreader_read_vlc_lsb<MaxDepth>(&br, t.entries, index_bits)
                       : bitreader_read_vlc<MaxDepth>(&br, t.entries, index_bits);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(sum);
        // Checks that the pass consumed exactly the bits written; a wrongly decoded length would
        // normally shift the end position.
        if (bitreader_position(&br) != c.stream_bits) state.SkipWithError("decoded stream length differs");
        items += kStreamSymbols;
        bits += c.stream_bits;
    }
    report(state, cycles, items, bits);
    state.counters["table entries"] = t.table_size;
    state.counters["depth"] = t.max_depth;
    vlc_table_free(&t);
}

// The generic walk, as many levels as the table has.
void BM_VlcDecodeAnyDepth(benchmark::State &state) {
    const Corpus &c = corpus();
    VlcTable t = build_table((int)state.range(0), false);
    uint64_t cycles = 0;
    int64_t items = 0, bits = 0;
    for (auto _ : state) {
        BitReader br;
        bitreader_init(&br, c.msb_stream.data(), (int64_t)c.msb_stream.size());
        int sum = 0;
        uint64_t t0 = __rdtsc();
        // Passes the whole table instead of its entries and a width, so the depth is not a
        // compile-time constant here.
        for (int i = 0; i < kStreamSymbols; ++i) sum += bitreader_read_vlc(&br, &t);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(sum);
        items += kStreamSymbols;
        bits += c.stream_bits;
    }
    report(state, cycles, items, bits);
    vlc_table_free(&t);
}

// Raw reads of fixed-width fields (1 MiB of input per pass).
template <bool Lsb>
void BM_BitReaderFields(benchmark::State &state) {
    int width = (int)state.range(0);
    std::vector<uint8_t> data(1 << 20);
    std::mt19937 rng(1);
    for (auto &b : data) b = (uint8_t)rng();
    // Rounded down, so the reads stay inside the data. Width 13 gives 645277 fields, or 8388601 of
    // the 8388608 bits.
    int64_t fields = (int64_t)data.size() * 8 / width;
    uint64_t cycles = 0;
    int64_t items = 0, bits = 0;
    for (auto _ : state) {
        BitReader br;
        bitreader_init(&br, data.data(), (int64_t)data.size());
        uint32_t sum = 0;
        uint64_t t0 = __rdtsc();
        for (int64_t i = 0; i < fields; ++i) sum += Lsb ? bitreader_read_lsb(&br, width) : bitreader_read(&br, width);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(sum);
        items += fields;
        bits += fields * width;
    }
    // Set here and not through report(), which would add the longest prefix code, a figure without
    // meaning for fixed fields.
    state.counters["cycles/item"] = benchmark::Counter((double)cycles / (double)items);
    state.counters["bits/s"] = benchmark::Counter((double)bits, benchmark::Counter::kIsRate);
}

// Exp-Golomb codes of small values, as in slice and macroblock headers.
void BM_BitReaderUe(benchmark::State &state) {
    constexpr int kCodes = 1 << 18;
    std::vector<uint8_t> data((size_t)kCodes * 4 + 8);
    BitWriter w;
    bitwriter_init(&w, data.data(), (int64_t)data.size());
    std::mt19937 rng(2);
    // Zero is the likeliest value, at 30 percent, and larger ones become steadily rarer. In
    // Exp-Golomb form 0 takes one bit and 4 takes five, 00101.
    std::geometric_distribution<int> value(0.3);
    for (int i = 0; i < kCodes; ++i) bitwriter_put_ue(&w, (uint32_t)value(rng));
    int64_t total = bitwriter_bit_count(&w);
    bitwriter_flush(&w);
    uint64_t cycles = 0;
    int64_t items = 0, bits = 0;
    for (auto _ : state) {
        BitReader br;
        // The reader is limited to the bytes written, not to the larger buffer.
        bitreader_init(&br, data.data(), w.write_pointer - w.start);
        uint32_t sum = 0;
        uint64_t t0 = __rdtsc();
        for (int i = 0; i < kCodes; ++i) sum += bitreader_read_ue(&br);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(sum);
        items += kCodes;
        bits += total;
    }
    state.counters["cycles/item"] = benchmark::Counter((double)cycles / (double)items);
    state.counters["bits/s"] = benchmark::Counter((double)bits, benchmark::Counter::kIsRate);
}

// The writer: random-width fields into a buffer that holds them.
void BM_BitWriterFields(benchmark::State &state) {
    constexpr int kFields = 1 << 18;
    std::vector<std::pair<int, uint32_t>> fields(kFields);
    std::mt19937 rng(3);
    int64_t total = 0;
    for (auto &f : fields) {
        // Widths run from 1 to 24. The braces fix the order of evaluation, so the width is drawn
        // before the value.
        f = {1 + (int)(rng() % 24), rng()};
        total += f.first;
    }
    // The eight extra bytes cover the last partial byte and leave some slack for the writer.
    std::vector<uint8_t> out((size_t)total / 8 + 8);
    uint64_t cycles = 0;
    int64_t items = 0, bits = 0;
    for (auto _ : state) {
        BitWriter w;
        bitwriter_init(&w, out.data(), (int64_t)out.size());
        uint64_t t0 = __rdtsc();
        for (auto [n, v] : fields) bitwriter_put_bits(&w, n, v);
        // The flush is inside the timed part, since the output is not complete without it.
        bitwriter_flush(&w);
        cycles += __rdtsc() - t0;
        benchmark::DoNotOptimize(out.data());
        items += kFields;
        bits += total;
    }
    state.counters["cycles/item"] = benchmark::Counter((double)cycles / (double)items);
    state.counters["bits/s"] = benchmark::Counter((double)bits, benchmark::Counter::kIsRate);
}

void BM_VlcBuild(benchmark::State &state) {
    // Builds the shared corpus before timing, so that the first iteration does not pay for it.
    corpus();
    for (auto _ : state) {
        VlcTable t = build_table((int)state.range(0), false);
        benchmark::DoNotOptimize(t.entries);
        // Freed inside the loop, so the figure covers a build together with its release.
        vlc_table_free(&t);
    }
}

}  // namespace

// The template arguments are the level limit and the bit order; Arg is the index width. Wider
// indexes need fewer levels but a larger first table.
BENCHMARK_TEMPLATE(BM_VlcDecode, 2, false)->Arg(9)->Arg(11)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_VlcDecode, 3, false)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_VlcDecode, 2, true)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlcDecodeAnyDepth)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BitReaderFields, false)->Arg(1)->Arg(8)->Arg(13)->Arg(25)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BitReaderFields, true)->Arg(13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitReaderUe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitWriterFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VlcBuild)->Arg(9)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
