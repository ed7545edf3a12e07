// Timing a whole program run from outside, for the benchmarks that compare
// the built converter with other programs.
#pragma once

#include <string>
#include <vector>

// Wall-clock seconds program takes with args (its standard streams on
// /dev/null), or -1 when it cannot start or does not exit with 0.
double bench_timed_run(const char *program, const std::vector<std::string> &args);
