// Seeds of the decoder fuzz targets from files built in the tests: one
// stream's session parameters, extra data and packets, read through the real
// demuxer, in the fuzz harness's session input layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Demuxer;

// Writes dir/target/name when dir (the GAME_FUZZ_SEEDS directory) is set;
// the first stream of media_type is taken.
void write_game_fuzz_seed(const std::vector<uint8_t> &file, Demuxer *demuxer, int media_type, const char *target,
                          const char *name);
