#include "dsp/dsp_tables.h"

// The tables are constant-initialised: they hold their values from program
// load, so no codec, test or worker can read them before they are built.
namespace {

constexpr uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

constexpr uint8_t clip_entry(int i) {
    return static_cast<uint8_t>(i < DSP_CLIP_TABLE_ORIGIN         ? 0
                                : i < DSP_CLIP_TABLE_ORIGIN + 256 ? i - DSP_CLIP_TABLE_ORIGIN
                                                                  : 255);
}
constexpr int32_t square_entry(int i) { return (i - DSP_SQUARES_TABLE_ORIGIN) * (i - DSP_SQUARES_TABLE_ORIGIN); }
constexpr uint8_t zigzag_entry(int i) { return zigzag[i]; }
constexpr uint16_t inverse_zigzag_entry(int natural) {
    for (int i = 0; i < 64; i++)
        if (zigzag[i] == natural) return static_cast<uint16_t>(i + 1);
    return 0;
}

}  // namespace

// f(b), f(b + 1), ... in runs of 4^k, to spell out the initialisers.
#define DSP_RUN4(f, b) f(b), f((b) + 1), f((b) + 2), f((b) + 3)
#define DSP_RUN16(f, b) DSP_RUN4(f, b), DSP_RUN4(f, (b) + 4), DSP_RUN4(f, (b) + 8), DSP_RUN4(f, (b) + 12)
#define DSP_RUN64(f, b) DSP_RUN16(f, b), DSP_RUN16(f, (b) + 16), DSP_RUN16(f, (b) + 32), DSP_RUN16(f, (b) + 48)
#define DSP_RUN256(f, b) DSP_RUN64(f, b), DSP_RUN64(f, (b) + 64), DSP_RUN64(f, (b) + 128), DSP_RUN64(f, (b) + 192)
#define DSP_RUN1024(f, b) DSP_RUN256(f, b), DSP_RUN256(f, (b) + 256), DSP_RUN256(f, (b) + 512), DSP_RUN256(f, (b) + 768)

static_assert(DSP_CLIP_TABLE_SIZE == 2304 && DSP_SQUARES_TABLE_SIZE == 512);

alignas(32) const uint8_t dsp_clip_table_storage[DSP_CLIP_TABLE_SIZE] = {
    DSP_RUN1024(clip_entry, 0), DSP_RUN1024(clip_entry, 1024), DSP_RUN256(clip_entry, 2048)};
const uint8_t *const dsp_clip_table = dsp_clip_table_storage + DSP_CLIP_TABLE_ORIGIN;

alignas(32) const int32_t dsp_squares_table_storage[DSP_SQUARES_TABLE_SIZE] = {DSP_RUN256(square_entry, 0),
                                                                               DSP_RUN256(square_entry, 256)};
const int32_t *const dsp_squares_table = dsp_squares_table_storage + DSP_SQUARES_TABLE_ORIGIN;

// The JPEG / MPEG-1/2 zig-zag order over an 8x8 block in raster order.
const uint8_t dsp_zigzag_direct[64] = {DSP_RUN64(zigzag_entry, 0)};

const uint16_t dsp_inverse_zigzag_table[64] = {DSP_RUN64(inverse_zigzag_entry, 0)};
