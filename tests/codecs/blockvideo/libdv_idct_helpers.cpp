/*
 * Gets libdv's inverse transform results for chosen blocks by overwriting the macroblock data of a
 * real PAL frame and decoding it. Blocks are first checked for codability, then written one per
 * macroblock into copies of a cached base frame, and their samples are found again through the
 * profile's macroblock places. The same block description can also be dequantised into fixed-point
 * input, so both paths start from equal levels.
 */
#include "libdv_idct_helpers.h"

#include <cstring>
#include <string>

#include "codecs/blockvideo/dv_tables.h"
#include "codecs/blockvideo/libdv_helpers.h"

namespace libdvtest {

namespace {

// Four luma and two chroma areas make 4 * 112 + 2 * 80 = 608 bits, which with the 4 leading bytes
// fill an 80-byte DIF block.
constexpr int LUMA_BITS = 112, CHROMA_BITS = 80;

// A PAL frame of libdv's own making, for its headers and layout.
const std::string &base_frame() {
    static const std::string frame = libdv_encode(true, {natural_rgb(720, 576, 0)}, 0);
    return frame;
}

int code_bits(const DvCodedBlock &b) {
    const DvSharedTables *t = dv_shared_tables();
    // 12 bits hold DC, transform mode and class, and 4 the end-of-block code. The loop needs
    // ascending positions, since the run p - last - 1 is an index; masking with 511 maps level -1
    // to 511.
    int bits = 12 + 4, last = 0;
    for (const auto &[p, level] : b.levels) bits += t->code_map[p - last - 1][level & 511].size, last = p;
    return bits;
}

}  // namespace

bool dv_block_fits(const DvCodedBlock &b) {
    int last = 0;
    for (const auto &[p, level] : b.levels) {
        // With last starting at 0, this refuses position 0 (the DC) as well as repeated or
        // descending positions.
        if (p <= last || p > 63 || !level || level < -255 || level > 255) return false;
        last = p;
    }
    return b.dc >= -256 && b.dc < 256 && b.class_number >= 0 && b.class_number < 4 && b.qno >= 0 && b.qno < 16 &&
           code_bits(b) <= LUMA_BITS;
}

void dv_block_fixed_input(const DvCodedBlock &b, int32_t fixed[64], unsigned *rows) {
    const DvSharedTables *t = dv_shared_tables();
    const int32_t *steps = t->fixed_steps[b.class_number == 3][dv_class_offsets[b.class_number] + b.qno];
    std::memset(fixed, 0, 64 * sizeof *fixed);
    fixed[0] = b.dc * 64;
    *rows = 0;
    for (const auto &[p, level] : b.levels) {
        // The step is looked up by scan position, the output by natural position. The row bit is
        // the natural position divided by 8, so position 17 sets bit 2; the DC sets none.
        fixed[dv_scan_88[p]] = level * steps[p];
        *rows |= 1u << (dv_scan_88[p] >> 3);
    }
}

bool libdv_decode_88_blocks(const std::vector<DvCodedBlock> &blocks, std::vector<std::array<uint8_t, 64>> *out) {
    const DvSharedTables *t = dv_shared_tables();
    const DvCodecProfile *profile = &dv_codec_profiles[1];
    // A 720x576 picture has 45 * 36 = 1620 macroblocks, so block 1620 opens a second frame.
    const int macroblocks = 5 * DV_SEGMENTS_PER_SEQUENCE * profile->sequence_count;
    out->clear();
    for (const DvCodedBlock &b : blocks)
        if (!dv_block_fits(b)) return false;
    std::string stream;
    for (size_t first = 0; first < blocks.size(); first += macroblocks) {
        std::string frame = base_frame();
        for (int i = 0; i < macroblocks; i++) {
            const DvCodedBlock empty, &b = first + i < blocks.size() ? blocks[first + i] : empty;
            uint8_t *dif = (uint8_t *)frame.data() + dv_segment_offset(profile, i / 5) + i % 5 * DV_DIF_BLOCK_BYTES;
            // The 3-byte block ID stays; the rest must be zero because put only sets bits.
            std::memset(dif + 3, 0, DV_DIF_BLOCK_BYTES - 3);
            dif[3] = (uint8_t)b.qno;
            int bit = 32;
            auto put = [&](uint32_t value, int count) {
                for (int j = count - 1; j >= 0; j--, bit++)
                    if (value >> j & 1) dif[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
            };
            for (int j = 0; j < 6; j++) {
                const int start = bit;
                if (j < 4) {
                    // 9 bits of DC, a zero for the 8-8 transform, 2 bits of class: DC -1 with
                    // class 2 gives 0xFFA.
                    put((uint32_t)(b.dc & 511) << 3 | (uint32_t)b.class_number, 12);
                    int last = 0;
                    for (const auto &[p, level] : b.levels) {
                        const DvCodeEntry &e = t->code_map[p - last - 1][level & 511];
                        put(e.code, e.size);
                        last = p;
                    }
                } else {
                    put(0, 12);
                }
                put(0x6, 4);
                // Each area has a fixed start, so the unused bits after the end-of-block code are
                // skipped.
                bit = start + (j < 4 ? LUMA_BITS : CHROMA_BITS);
            }
        }
        stream += frame;
    }
    const std::vector<Planes> pictures = libdv_decode(stream);
    // Fewer pictures than needed means libdv stopped at a frame.
    if (pictures.size() * macroblocks < blocks.size()) return false;
    for (size_t n = 0; n < blocks.size(); n++) {
        const Planes &p = pictures[n / macroblocks];
        // The low byte is the column and the high byte the row, in units of 8 samples: 0x0204 is x
        // 32, y 16.
        const uint16_t place = profile->macroblock_places[n % macroblocks];
        const int x0 = (place & 0xFF) * 8, y0 = (place >> 8) * 8;
        std::array<uint8_t, 64> samples;
        for (int i = 0; i < 64; i++) samples[i] = p.y[(size_t)(y0 + i / 8) * p.width + x0 + i % 8];
        // All four luma blocks carry the block: a misplaced read shows.
        for (int q = 1; q < 4; q++)
            for (int i = 0; i < 64; i++)
                if (p.y[(size_t)(y0 + q / 2 * 8 + i / 8) * p.width + x0 + q % 2 * 8 + i % 8] != samples[i])
                    return false;
        out->push_back(samples);
    }
    return true;
}

}  // namespace libdvtest
