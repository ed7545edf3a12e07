// Sets disable_deblocking_filter_idc in every slice header of an x264 stream
// without B pictures or field coding (CAVLC or CABAC), so that a stream whose
// edges x264 filtered everywhere can be made to stop the filter at slice
// edges (idc 2), which x264 itself never asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Rewrites the Annex B access units in place; false with *error when a
// unit is not of the kind described above.
bool rewrite_deblocking_idc(std::vector<std::vector<uint8_t>> *packets, int idc, std::string *error);
