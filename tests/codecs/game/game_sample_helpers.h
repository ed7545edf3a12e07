// The files the tests build, kept for running the converter on them by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes file as GAME_SAMPLE_FILES/<count>-name when that directory is set.
void keep_sample_file(const std::vector<uint8_t> &file, const std::string &name);
