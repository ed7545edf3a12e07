// Adler-32 checksum, continued from state (1 to start).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t adler32_update(uint32_t state, const uint8_t *data, size_t size);
