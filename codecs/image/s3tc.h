// S3TC (BC1/DXT1 and BC2/DXT3) texture blocks unpacked into 0xAARRGGBB words.
#pragma once

#include <cstdint>

// Bytes of a width x height texture: 8 (DXT1) or 16 (DXT3) per 4x4 block,
// partial blocks counted whole.
int64_t s3tc_texture_size(int width, int height, int block_bytes);
// Unpack a whole texture of width x height pixels from src (the caller has
// checked that s3tc_texture_size bytes are there) into dst, rows pitch bytes
// apart.
void s3tc_unpack_dxt1(const uint8_t *src, uint32_t *dst, int width, int height, int pitch);
void s3tc_unpack_dxt3(const uint8_t *src, uint32_t *dst, int width, int height, int pitch);
