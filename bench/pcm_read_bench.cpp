// Reading a large headerless PCM file packet by packet through an opened
// input (frame reading with timestamp completion) against plain read() of the
// same file in 32 KiB blocks. The file (256 MiB of 16-bit stereo) stays in
// the page cache, so the comparison measures the per-byte and per-packet
// costs of the input path, not the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "platform/temp_file.h"
#include "util/memory.h"

namespace {

// Compares the container input path with bare read() calls over one shared temporary file.
// Whichever benchmark runs first creates the file through input_file(), and an exit handler
// deletes it. Both count the bytes they receive against the file size, and both report throughput
// in wall time.
constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr size_t kBlockBytes = 32 << 10;

std::string g_input;

// Registered after g_input was constructed, so it runs before that string is destroyed.
void remove_input() {
    if (!g_input.empty()) unlink(g_input.c_str());
}

// An empty g_input means the file is not made yet; later calls just return the path. The first
// call also registers the formats, so it must come before any demuxer lookup.
const std::string &input_file() {
    if (g_input.empty()) {
        format_registry_register_all();
        char *name = nullptr;
        int fd = platform_temp_file_create("pcmbench", &name);
        if (fd < 0) {
            fprintf(stderr, "cannot create a temporary file\n");
            exit(1);
        }
        g_input = name;
        memory_free(name);
        // From here on the exit(1) after a failed write removes the partial file too.
        atexit(remove_input);
        std::vector<uint8_t> chunk(1 << 20);
        uint32_t seed = 1;
        for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(chunk.size())) {
            // The generator wraps modulo 2^32 and bits 16 to 23 are kept, as its low bits repeat
            // quickly. Seed 1 steps to 0x41C67EA6, giving a first byte of 0xC6.
            for (auto &b : chunk) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) exit(1);
        }
        close(fd);
    }
    return g_input;
}

void BM_PlainRead32KiB(benchmark::State &state) {
    const std::string &path = input_file();
    std::vector<uint8_t> block(kBlockBytes);
    for (auto _ : state) {
        // Reopening puts the offset back to 0 for each pass.
        int fd = open(path.c_str(), O_RDONLY);
        int64_t total = 0;
        ssize_t n;
        while ((n = read(fd, block.data(), block.size())) > 0) total += n;
        close(fd);
        if (total != kFileBytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_PlainRead32KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PcmReadFrames(benchmark::State &state) {
    const std::string &path = input_file();
    const Demuxer *s16le = demuxer_find_by_name("s16le");
    ContainerParameters parameters{};
    // Headerless PCM carries no rate or channel count, so the caller must supply them.
    parameters.sample_rate = 44100;
    parameters.channels = 2;
    int64_t packets = 0;
    for (auto _ : state) {
        Container *in = nullptr;
        if (container_open_input_file(&in, path.c_str(), s16le, 0, &parameters) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        int64_t total = 0;
        Packet p{};
        // End of file and errors both end this loop; the byte total tells them apart.
        while (container_read_frame(in, &p) == 0) {
            total += p.payload_size;
            benchmark::DoNotOptimize(p.payload);
            packets++;
            // Each packet is released before p is filled again.
            packet_release(&p);
        }
        container_close_input(in);
        if (total != kFileBytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    // packets runs over all iterations, so dividing gives the count for one pass.
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets) / state.iterations());
}
BENCHMARK(BM_PcmReadFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
