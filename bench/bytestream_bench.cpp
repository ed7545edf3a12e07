// Byte streams over the file protocol against plain read()/write() moving the
// same bytes in the same chunk sizes, over a 64 MiB file in the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/bytestream.h"
#include "container/protocol.h"
#include "platform/temp_file.h"
#include "util/memory.h"

namespace {

// 67108864 bytes: a whole number of 1 MiB fill chunks, of 4-byte words and of each block size
// registered below, so every loop ends exactly on it. Keep that property when changing the size.
constexpr int64_t kFileBytes = 64 << 20;

// Only the name is kept: the descriptor is closed at once and the benchmarks reopen the file by
// path. The name is copied into a string before memory_free releases the original.
std::string make_temp(const char *prefix) {
    char *name = nullptr;
    int fd = platform_temp_file_create(prefix, &name);
    if (fd < 0) {
        fprintf(stderr, "cannot create a temporary file\n");
        exit(1);
    }
    close(fd);
    std::string path = name;
    memory_free(name);
    return path;
}

// An empty g_input means that nothing has been set up yet. input_file fills both names together.
std::string g_input, g_output;

void remove_files() {
    if (!g_input.empty()) unlink(g_input.c_str());
    if (!g_output.empty()) unlink(g_output.c_str());
}

// Builds the input on the first call and returns the same path afterwards. The benchmarks call it
// ahead of their timing loops, so neither the 64 MiB fill nor the protocol registration is
// measured.
const std::string &input_file() {
    if (g_input.empty()) {
        // Inside the first-call branch, so the protocol is appended to the list only once however
        // many benchmarks run.
        protocol_list_append(&file_protocol);
        g_input = make_temp("bsbench_in");
        g_output = make_temp("bsbench_out");
        // Registered as soon as both names exist and before the fill, so the exit(1) on a failed
        // write below also removes the files.
        atexit(remove_files);
        std::vector<uint8_t> chunk(1 << 20);
        uint32_t seed = 1;
        int fd = open(g_input.c_str(), O_WRONLY | O_TRUNC);
        for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(chunk.size())) {
            // A linear congruential generator that wraps modulo 2^32. Bits 16 to 23 are taken
            // because the low bits of such a generator repeat after short periods. From seed 1 the
            // first state is 1103527590, which shifted by 16 is 16838, so the first byte is 198.
            for (auto &b : chunk) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) exit(1);
        }
        close(fd);
    }
    return g_input;
}

const std::string &output_file() {
    // Called for its side effect: it creates the output name along with the input.
    input_file();
    return g_output;
}

void open_stream(benchmark::State &state, ByteStream *s, const std::string &path, int flags) {
    if (bytestream_open_url(s, path.c_str(), flags) != 0) state.SkipWithError("open failed");
}

// ---- reading

void BM_StreamReadU8(benchmark::State &state) {
    const std::string &path = input_file();
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, 0);
        unsigned sum = 0;
        // One call per byte, 67108864 per iteration, so the figure is dominated by the cost of a
        // single small read. The unsigned sum may wrap, which does no harm.
        for (int64_t i = 0; i < kFileBytes; i++) sum += static_cast<unsigned>(bytestream_read_u8(&s));
        // Makes the sum count as used, so the compiler cannot discard the reads that produced it.
        benchmark::DoNotOptimize(sum);
        bytestream_close(&s);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_StreamReadU32(benchmark::State &state) {
    const std::string &path = input_file();
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, 0);
        uint32_t sum = 0;
        // A quarter as many calls as the byte version for the same data: 16777216 words of four
        // bytes.
        for (int64_t i = 0; i < kFileBytes / 4; i++) sum += bytestream_read_u32le(&s);
        benchmark::DoNotOptimize(sum);
        bytestream_close(&s);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The same decoding done by hand over 32 KiB read() chunks.
void BM_PlainReadU32(benchmark::State &state) {
    const std::string &path = input_file();
    // Sized like the stream's default buffer and allocated before the loop, so the comparison with
    // the stream version rests on equal chunks.
    std::vector<uint8_t> buffer(BYTESTREAM_DEFAULT_BUFFER_SIZE);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        uint32_t sum = 0;
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            const uint8_t *p = buffer.data();
            // The bound keeps the four-byte load inside what read() returned. A full chunk of
            // 32768 bytes divides by four without remainder, and the file is 2048 such chunks.
            for (ssize_t i = 0; i + 4 <= n; i += 4)
                sum += p[i] | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
        }
        benchmark::DoNotOptimize(sum);
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_StreamReadBlocks(benchmark::State &state) {
    const std::string &path = input_file();
    // The block size comes from the Arg values given at registration.
    const int chunk = static_cast<int>(state.range(0));
    std::vector<uint8_t> out(static_cast<size_t>(chunk));
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, 0);
        int64_t total = 0;
        int n;
        while ((n = bytestream_read_bytes(&s, out.data(), chunk)) > 0) total += n;
        // The loop above ends on zero and on a negative result alike, so the byte count is what
        // tells a complete pass from one cut short, which would otherwise show up as a faster
        // time.
        if (total != kFileBytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
        bytestream_close(&s);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_PlainReadBlocks(benchmark::State &state) {
    const std::string &path = input_file();
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> out(chunk);
    // Same loop and same check as the stream version, but each block is a system call of its own:
    // 16384 data-carrying reads at 4096 bytes, 1024 at 65536.
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        int64_t total = 0;
        ssize_t n;
        while ((n = read(fd, out.data(), chunk)) > 0) total += n;
        if (total != kFileBytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// ---- writing

void BM_StreamWriteU8(benchmark::State &state) {
    const std::string &path = output_file();
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, ProtocolOpenFlag::WriteOnly);
        for (int64_t i = 0; i < kFileBytes; i++) bytestream_write_u8(&s, static_cast<unsigned>(i));
        // Closing is part of the timed work, and its result is the one place where this benchmark
        // looks for a write error.
        if (bytestream_close(&s) != 0) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_StreamWriteU32(benchmark::State &state) {
    const std::string &path = output_file();
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, ProtocolOpenFlag::WriteOnly);
        // Written big-endian, whereas the reading benchmarks take little-endian words; the plain
        // version below lays out its bytes in the same big-endian order.
        for (int64_t i = 0; i < kFileBytes / 4; i++) bytestream_write_u32be(&s, static_cast<uint32_t>(i));
        if (bytestream_close(&s) != 0) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The same encoding done by hand into a 32 KiB buffer written with write().
void BM_PlainWriteU32(benchmark::State &state) {
    const std::string &path = output_file();
    std::vector<uint8_t> buffer(BYTESTREAM_DEFAULT_BUFFER_SIZE);
    for (auto _ : state) {
        // O_TRUNC empties the file, so each iteration writes it from the start again instead of
        // growing it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        size_t used = 0;
        for (int64_t i = 0; i < kFileBytes / 4; i++) {
            uint32_t v = static_cast<uint32_t>(i);
            uint8_t *p = buffer.data() + used;
            // Highest byte first: 0x01020304 is stored as 01 02 03 04.
            p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
            used += 4;
            // The equality test works because used grows in steps of four and the buffer size is a
            // multiple of four. With any other size the fill would step past the end without a
            // flush.
            if (used == buffer.size()) {
                if (write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) state.SkipWithError("write failed");
                used = 0;
            }
        }
        // Writes a partly filled buffer. With the present sizes 2048 full flushes leave used at 0,
        // so this matters only when the file size stops being a multiple of the buffer.
        if (used && write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) state.SkipWithError("write failed");
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_StreamWriteBlocks(benchmark::State &state) {
    const std::string &path = output_file();
    const int chunk = static_cast<int>(state.range(0));
    // Filled before the loop, so the timing covers moving the bytes and not producing them.
    std::vector<uint8_t> data(static_cast<size_t>(chunk), 0x5A);
    for (auto _ : state) {
        ByteStream s;
        open_stream(state, &s, path, ProtocolOpenFlag::WriteOnly);
        // done counts bytes handed over, not calls: with 4096-byte blocks the loop makes 16384
        // calls.
        for (int64_t done = 0; done < kFileBytes; done += chunk) bytestream_write_bytes(&s, data.data(), chunk);
        if (bytestream_close(&s) != 0) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_PlainWriteBlocks(benchmark::State &state) {
    const std::string &path = output_file();
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(chunk, 0x5A);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(chunk))
            if (write(fd, data.data(), chunk) != static_cast<ssize_t>(chunk)) state.SkipWithError("write failed");
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

}  // namespace

BENCHMARK(BM_StreamReadU8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReadU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadU32)->Unit(benchmark::kMillisecond);
// The block sizes lie below, at and above the 32 KiB stream buffer. The plain versions must keep
// the same list for the pairs to be comparable.
BENCHMARK(BM_StreamReadBlocks)->Arg(4096)->Arg(32768)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadBlocks)->Arg(4096)->Arg(32768)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWriteU8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWriteU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteU32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWriteBlocks)->Arg(4096)->Arg(32768)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteBlocks)->Arg(4096)->Arg(32768)->Arg(65536)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
