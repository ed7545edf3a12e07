// Plane geometry shared by the picture routines and the picture buffers.
#pragma once

#include <cstdint>

// Luma plane followed by one plane of interleaved chroma pairs.
bool image_is_semi_planar(int32_t layout);
// Planes that hold picture rows (palettised: 2, the second being the palette).
int image_plane_count(int32_t layout);
// Bytes per row and rows of one plane of a width x height picture; chroma
// sizes round up so the last chroma row and column are kept. False when the
// plane holds no picture rows.
bool image_plane_extent(int32_t layout, int plane, int width, int height, int64_t *row_bytes, int64_t *rows);
