// Timers of the benchmarks: a whole program run from outside, for those that
// compare the built converter with other programs, and the calling thread's
// processor time, for those that time library calls in-process.
#pragma once

#include <string>
#include <vector>

// Wall-clock seconds program takes with args (its standard streams on
// /dev/null), or -1 when it cannot start or does not exit with 0.
double bench_timed_run(const char *program, const std::vector<std::string> &args);

// Wall-clock and processor (user + system) seconds of one such run, both -1
// when it fails. On a busy machine the processor time is the steadier figure.
struct BenchRunTimes {
    double wall = -1, cpu = -1;
};
BenchRunTimes bench_timed_run_times(const char *program, const std::vector<std::string> &args);

// The same for a shell command line (run by /bin/sh -c), for races whose
// commands redirect their output.
BenchRunTimes bench_shell_run_times(const std::string &command);

// The one-minute load average, or -1 when it cannot be read: printed beside
// each figure, as other work on a shared machine moves the times.
double bench_load_average();

// Processor seconds the calling thread has used so far.
double bench_thread_seconds();
