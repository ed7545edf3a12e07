// Derived DV tables: the windowed code lookup, the encoder's code map, the
// integer weights, and the 2-4-8 inverse transform.
#include "codecs/blockvideo/dv_tables.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

const DvCodecProfile dv_codec_profiles[DV_CODEC_PROFILE_COUNT] = {
    {0, 120000, 10, 1, 480, 720, dv_macroblock_places_row_0, PixelLayout::Planar411},
    {1, 144000, 12, 1, 576, 720, dv_macroblock_places_row_1, PixelLayout::Planar420},
    {1, 144000, 12, 1, 576, 720, dv_macroblock_places_row_2, PixelLayout::Planar411},
};

int dv_segment_offset(const DvCodecProfile *p, int k) {
    const int per_channel = DV_SEGMENTS_PER_SEQUENCE * p->sequence_count;
    const int c = k / per_channel, r = k % per_channel;
    const int s = r / DV_SEGMENTS_PER_SEQUENCE, v = r % DV_SEGMENTS_PER_SEQUENCE;
    return c * p->sequence_count * DV_SEQUENCE_BYTES + s * DV_SEQUENCE_BYTES + 560 + 1280 * (v / 3) + 400 * (v % 3);
}

namespace {

DvSharedTables *shared;

void fill_lookup(DvSharedTables *t, uint32_t code, int length, int level, int run_plus) {
    const int spare = 16 - length;
    for (uint32_t i = 0; i < (1u << spare); i++) {
        DvCodeLookup &e = t->lookup[(code << spare) | i];
        e.level = (int16_t)level;
        e.length = (uint8_t)length;
        e.run_plus = (uint8_t)run_plus;
    }
}

void build(DvSharedTables *t) {
    for (int i = 0; i < DV_AC_CODE_COUNT; i++) {
        const DvAcCode &c = dv_ac_code_table[i];
        if (c.run == 127) {
            fill_lookup(t, c.code, c.length, 0, 0);
        } else if (c.amplitude == 0) {
            fill_lookup(t, c.code, c.length, 0, c.run + 1);
        } else {
            fill_lookup(t, (uint32_t)c.code << 1, c.length + 1, c.amplitude, c.run + 1);
            fill_lookup(t, ((uint32_t)c.code << 1) | 1, c.length + 1, -c.amplitude, c.run + 1);
        }
    }
    for (int i = 0; i < DV_AC_CODE_COUNT; i++) {
        const DvAcCode &c = dv_ac_code_table[i];
        if (c.run >= 64) continue;
        DvCodeEntry &e = t->code_map[c.run][c.amplitude];
        if (e.size) continue;
        const int signed_code = c.amplitude != 0;
        e.code = (uint32_t)c.code << signed_code;
        e.size = (uint8_t)(c.length + signed_code);
    }
    for (int run = 0; run < 64; run++) {
        for (int level = 1; level < 256; level++) {
            DvCodeEntry &e = t->code_map[run][level];
            if (!e.size) {
                const DvCodeEntry &escape = t->code_map[run - 1][0], &tail = t->code_map[0][level];
                e.code = (escape.code << tail.size) | tail.code;
                e.size = (uint8_t)(escape.size + tail.size);
            }
            t->code_map[run][(-level) & 511] = {e.code | 1, e.size};
        }
    }
    // The decoder's steps carry one extra halving, folded into its weights.
    for (int p = 0; p < 64; p++) {
        const double w[2] = {dv_weights_88_by_scan[p], dv_weights_248_by_scan[p]};
        for (int m = 0; m < 2; m++) {
            t->inverse_weights[m][p] = (int32_t)std::lround(8192.0 / w[m]);
            t->weights[m][p] = (int32_t)std::lround(w[m] * (1 << 22) / 8.0);
        }
    }
    for (int i = 0; i < DV_MAX_SEGMENTS; i++) {
        t->job_indexes[i] = i;
        t->job_arguments[i] = &t->job_indexes[i];
    }
}

// cos_8[u][x] = C(u)/2 cos((2x + 1) u pi / 16); cos_4[v][z] = C(v) cos((2z + 1) v pi / 8).
struct InverseBasis {
    double cos_8[8][8];
    double cos_4[4][4];
    InverseBasis() {
        for (int u = 0; u < 8; u++)
            for (int x = 0; x < 8; x++)
                cos_8[u][x] = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
        for (int v = 0; v < 4; v++)
            for (int z = 0; z < 4; z++)
                cos_4[v][z] = (v ? 1.0 : 1.0 / std::sqrt(2.0)) * std::cos((2 * z + 1) * v * M_PI / 8);
    }
};
const InverseBasis basis;

}  // namespace

const DvSharedTables *dv_shared_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        shared = new (std::nothrow) DvSharedTables();
        if (shared) build(shared);
    });
    return shared;
}

void dv_inverse_248_store(uint8_t *dst, int stride, const int16_t c[64]) {
    // Rows: 8-point inverse of each (row, half) line.
    double rows[8][8];
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int u = 0; u < 8; u++) sum += basis.cos_8[u][x] * c[8 * r + u];
            rows[r][x] = sum;
        }
    // Columns: 4-point inverse of the sum (rows 2v) and difference (rows 2v + 1).
    for (int x = 0; x < 8; x++) {
        for (int z = 0; z < 4; z++) {
            double g0 = 0, g1 = 0;
            for (int v = 0; v < 4; v++) {
                g0 += basis.cos_4[v][z] * rows[2 * v][x];
                g1 += basis.cos_4[v][z] * rows[2 * v + 1][x];
            }
            const double top = (g0 + g1) / 2, bottom = (g0 - g1) / 2;
            const long a = std::lround(top), b = std::lround(bottom);
            dst[(2 * z) * stride + x] = (uint8_t)(a < 0 ? 0 : a > 255 ? 255 : a);
            dst[(2 * z + 1) * stride + x] = (uint8_t)(b < 0 ? 0 : b > 255 ? 255 : b);
        }
    }
}

