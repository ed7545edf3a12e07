// Races whole commands against each other: one warm-up run of each, then
// RUNS rounds in which every command runs once, in turn, so that a change of
// load on a shared machine falls on all of them alike. Prints, per command,
// the mean and fastest wall time and the mean processor time, and for every
// command after the first the ratio of its time to the first's (above 1: the
// first command is faster), with the load average at the start and the end.
//
// usage: process_race [--prepare COMMAND] RUNS NAME COMMAND [NAME COMMAND]...
//        (each COMMAND is run by /bin/sh -c; a failing run stops the race;
//        the --prepare command runs untimed before every run)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

struct Entry {
    std::string name, command;
    double wall = 0, cpu = 0, fastest = 1e30;
};

}  // namespace

int main(int argc, char **argv) {
    const char *program = argv[0];
    std::string prepare;
    if (argc > 2 && std::string(argv[1]) == "--prepare") {
        prepare = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: %s [--prepare COMMAND] RUNS NAME COMMAND [NAME COMMAND]...\n", program);
        return 2;
    }
    auto run = [&](const Entry &e) {
        if (!prepare.empty() && bench_shell_run_times(prepare).wall < 0) return BenchRunTimes{};
        return bench_shell_run_times(e.command);
    };
    const int runs = std::atoi(argv[1]);
    if (runs < 1 || runs > 1000) {
        std::fprintf(stderr, "runs must be 1..1000\n");
        return 2;
    }
    std::vector<Entry> entries;
    for (int i = 2; i + 1 < argc; i += 2) entries.push_back({argv[i], argv[i + 1]});
    const double load_before = bench_load_average();
    for (Entry &e : entries) {
        if (run(e).wall < 0) {
            std::fprintf(stderr, "%s failed: %s\n", e.name.c_str(), e.command.c_str());
            return 1;
        }
    }
    for (int r = 0; r < runs; r++) {
        for (Entry &e : entries) {
            const BenchRunTimes t = run(e);
            if (t.wall < 0) {
                std::fprintf(stderr, "%s failed: %s\n", e.name.c_str(), e.command.c_str());
                return 1;
            }
            e.wall += t.wall;
            e.cpu += t.cpu;
            if (t.wall < e.fastest) e.fastest = t.wall;
        }
    }
    const double load_after = bench_load_average();
    for (Entry &e : entries) {
        e.wall /= runs;
        e.cpu /= runs;
        std::printf("%-28s mean %7.3f s  fastest %7.3f s  processor %7.3f s\n", e.name.c_str(), e.wall, e.fastest,
                    e.cpu);
    }
    const Entry &ours = entries[0];
    for (size_t i = 1; i < entries.size(); i++) {
        const Entry &e = entries[i];
        std::printf("ratio %s / %s: %.2f (fastest runs %.2f, processor time %.2f)\n", e.name.c_str(),
                    ours.name.c_str(), e.wall / ours.wall, e.fastest / ours.fastest, e.cpu / ours.cpu);
    }
    std::printf("load average %.2f at the start, %.2f at the end (%d runs each, alternating)\n", load_before,
                load_after, runs);
    return 0;
}
