// Progressive JPEG frames (ITU-T T.81 G.1.2): every scan adds to the
// quantised coefficients of the frame's blocks, which are kept for the whole
// frame, and the picture is made from them by one inverse transform per
// block when the frame ends. Spectral selection splits the coefficients of a
// block between scans; successive approximation sends their high bits first
// and one more bit per refinement scan.
#include <algorithm>
#include <cstring>

#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Restart intervals above this are taken as a stream that has no restart
// markers at all (as for sequential scans).
constexpr int MAX_RESTART_INTERVAL = 1349;
// DC predictors are held within this bound, so that damaged pictures of any
// size cannot overflow them.
constexpr int PREDICTOR_LIMIT = 1 << 24;

int ceil_div(int a, int b) { return (a + b - 1) / b; }

int16_t clamp16(int64_t v) { return (int16_t)std::clamp<int64_t>(v, INT16_MIN, INT16_MAX); }

// EXTEND of ITU-T T.81 F.2.2.1: n (1..16) bits as a signed magnitude.
int read_magnitude(BitReader *br, int n) {
    const int v = (int)bitreader_read(br, n);
    return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
}

struct ProgressiveComponent {
    int c;  // frame component
    const VlcEntry *dc, *ac;
    int h, v;  // blocks of a unit (1 x 1 in a scan of one component)
};

int16_t *blocks_of(MjpegDecoderState *s, int c) { return s->coefficients + s->coefficient_offsets[c]; }

// The block of component c at block column bx, row by (inside its grid).
int16_t *block_at(MjpegDecoderState *s, int c, int bx, int by) {
    return blocks_of(s, c) + 64 * ((int64_t)by * s->block_columns[c] + bx);
}

// DC of a first scan: the difference of the block's DC from the last one,
// scaled by the point transform.
int dc_first(MjpegDecoderState *s, BitReader *br, const ProgressiveComponent &pc, int32_t *predictor, int16_t *coef,
             int al) {
    const int size = bitreader_read_vlc<2>(br, pc.dc, MJPEG_HUFFMAN_INDEX_BITS);
    if (size < 0) {
        log_message(s->session, LogLevel::Info, "invalid DC code\n");
        return -1;
    }
    const int diff = size ? read_magnitude(br, size) : 0;
    if (diff == 65535) {
        log_message(s->session, LogLevel::Info, "invalid DC difference\n");
        return -1;
    }
    *predictor = std::clamp(*predictor + diff, -PREDICTOR_LIMIT, PREDICTOR_LIMIT);
    coef[0] = clamp16(int64_t{*predictor} * (1 << al));
    return 0;
}

// AC of a first scan: the band ss..se of one block, or a part of an
// end-of-band run.
int ac_first(MjpegDecoderState *s, BitReader *br, const ProgressiveComponent &pc, int16_t *coef, int ss, int se, int al,
             int *eob_run) {
    if (*eob_run > 0) {
        --*eob_run;
        return 0;
    }
    for (int k = ss; k <= se;) {
        const int slot = bitreader_read_vlc<2>(br, pc.ac, MJPEG_HUFFMAN_INDEX_BITS);
        if (slot < 0) {
            log_message(s->session, LogLevel::Info, "invalid AC code\n");
            return -1;
        }
        const int t = slot - 16, r = t >> 4, size = t & 15;
        if (size) {
            k += r;
            if (k > se) {
                log_message(s->session, LogLevel::Error, "coefficient index %d past the band end %d\n", k, se);
                return -1;
            }
            coef[k] = clamp16(int64_t{read_magnitude(br, size)} * (1 << al));
            k++;
        } else if (r == 15) {
            k += 16;
            if (k > se + 1) {
                log_message(s->session, LogLevel::Error, "coefficient index %d past the band end %d\n", k, se);
                return -1;
            }
        } else {
            // This block ends the first of the run's blocks.
            *eob_run = (1 << r) - 1 + (r ? (int)bitreader_read(br, r) : 0);
            break;
        }
    }
    return 0;
}

// One correction bit for a coefficient already known to be non-zero: it adds
// the bit of weight 1 << al to the magnitude.
void refine_nonzero(BitReader *br, int16_t *coef, int al) {
    if (!bitreader_read1(br)) return;
    const int bit = 1 << al;
    if (*coef & bit) return;
    *coef = clamp16(*coef >= 0 ? int64_t{*coef} + bit : int64_t{*coef} - bit);
}

// AC refinement (T.81 G.1.2.3): each symbol places one new coefficient of
// magnitude 1 << al after r zero coefficients still zero, and every
// coefficient already non-zero that the run passes over gets a correction
// bit; the end-of-band run's blocks get correction bits only.
int ac_refine(MjpegDecoderState *s, BitReader *br, const ProgressiveComponent &pc, int16_t *coef, int ss, int se,
              int al, int *eob_run) {
    int k = ss;
    if (*eob_run == 0) {
        for (; k <= se; k++) {
            const int slot = bitreader_read_vlc<2>(br, pc.ac, MJPEG_HUFFMAN_INDEX_BITS);
            if (slot < 0) {
                log_message(s->session, LogLevel::Info, "invalid AC code\n");
                return -1;
            }
            const int t = slot - 16, size = t & 15;
            int r = t >> 4;
            int value = 0;
            if (size) {
                // Only magnitude 1 is new in a refinement; other sizes are
                // read as 1, as their one bit is the sign.
                value = bitreader_read1(br) ? 1 << al : -(1 << al);
            } else if (r != 15) {
                *eob_run = (1 << r) + (r ? (int)bitreader_read(br, r) : 0);
                break;
            }
            for (; k <= se; k++) {
                if (coef[k] != 0)
                    refine_nonzero(br, &coef[k], al);
                else if (--r < 0)
                    break;
            }
            if (value) {
                if (k > se) {
                    log_message(s->session, LogLevel::Error, "coefficient index %d past the band end %d\n", k, se);
                    return -1;
                }
                coef[k] = (int16_t)value;
            }
        }
    }
    if (*eob_run > 0) {
        for (; k <= se; k++)
            if (coef[k] != 0) refine_nonzero(br, &coef[k], al);
        --*eob_run;
    }
    return 0;
}

}  // namespace

int mjpeg_progressive_start(MjpegDecoderState *s) {
    s->coefficients_ready = 0;
    const int unit_columns = ceil_div(s->width, 8 * s->max_horizontal_factor);
    const int unit_rows = ceil_div(s->height, 8 * s->max_vertical_factor);
    int64_t total = 0;
    for (int c = 0; c < s->component_count; c++) {
        s->block_columns[c] = unit_columns * s->horizontal_factors[c];
        s->block_rows[c] = unit_rows * s->vertical_factors[c];
        s->coefficient_offsets[c] = total;
        total += 64 * (int64_t)s->block_columns[c] * s->block_rows[c];
        s->component_coded[c] = 0;
    }
    const int64_t bytes = total * (int64_t)sizeof(int16_t);
    if (bytes > s->coefficient_bytes) {
        memory_free_and_clear(&s->coefficients);
        s->coefficient_bytes = 0;
        s->coefficients = static_cast<int16_t *>(memory_alloc((size_t)bytes));
        if (!s->coefficients) {
            log_message(s->session, LogLevel::Error, "no memory for the coefficients of a %dx%d progressive frame\n",
                        s->width, s->height);
            return -1;
        }
        s->coefficient_bytes = bytes;
    }
    std::memset(s->coefficients, 0, (size_t)bytes);
    s->coefficients_ready = 1;
    return 0;
}

int mjpeg_decode_progressive_scan(MjpegDecoderState *s, int n, int ss, int se, int ah, int al) {
    CodecSession *session = s->session;
    if (!s->coefficients_ready) {
        log_message(session, LogLevel::Error, "scan without a usable frame header\n");
        return -1;
    }
    // DC and AC never share a scan, and AC bands belong to one component.
    if ((ss == 0 && se != 0) || (ss > 0 && n != 1)) {
        log_message(session, LogLevel::Error, "progressive scan of band %d-%d over %d components is invalid\n", ss, se,
                    n);
        return -1;
    }
    const bool dc = ss == 0, refine = ah != 0;
    ProgressiveComponent comps[MJPEG_MAX_COMPONENTS];
    for (int i = 0; i < n; i++) {
        ProgressiveComponent &pc = comps[i];
        pc.c = s->scan_components[i];
        pc.dc = s->huffman_tables[0][s->dc_table_index[i]].entries;
        pc.ac = s->huffman_tables[1][s->ac_table_index[i]].entries;
        if ((dc && !refine && !pc.dc) || (!dc && !pc.ac)) {
            log_message(session, LogLevel::Error, "scan uses a Huffman table that was never defined\n");
            return -1;
        }
        pc.h = n > 1 ? s->horizontal_factors[pc.c] : 1;
        pc.v = n > 1 ? s->vertical_factors[pc.c] : 1;
        // A component's quantisers are those in force at its first scan.
        if (!s->component_coded[pc.c])
            std::memcpy(s->component_quantisers[pc.c], s->quantiser_matrices[s->quantiser_index[pc.c]],
                        sizeof s->component_quantisers[pc.c]);
        s->component_coded[pc.c] = 1;
    }
    // A scan of one component covers that component's own blocks only, not
    // the padding of the units.
    int columns, rows;
    if (n > 1) {
        columns = ceil_div(s->width, 8 * s->max_horizontal_factor);
        rows = ceil_div(s->height, 8 * s->max_vertical_factor);
    } else {
        const int c = comps[0].c;
        columns = ceil_div(ceil_div(s->width * s->horizontal_factors[c], s->max_horizontal_factor), 8);
        rows = ceil_div(ceil_div(s->height * s->vertical_factors[c], s->max_vertical_factor), 8);
    }
    int32_t predictors[MJPEG_MAX_COMPONENTS] = {};
    int eob_run = 0;
    const int interval = s->restart_interval;
    const bool restarts = interval > 0 && interval <= MAX_RESTART_INTERVAL;
    int to_restart = interval;
    BitReader br = s->bit_reader;
    int status = 0;
    for (int row = 0; row < rows && status == 0; row++) {
        for (int col = 0; col < columns; col++) {
            for (int i = 0; i < n && status == 0; i++) {
                const ProgressiveComponent &pc = comps[i];
                for (int y = 0; y < pc.v && status == 0; y++) {
                    for (int x = 0; x < pc.h; x++) {
                        int16_t *coef = block_at(s, pc.c, col * pc.h + x, row * pc.v + y);
                        int r;
                        if (dc && !refine) {
                            r = dc_first(s, &br, pc, &predictors[i], coef, al);
                        } else if (dc) {
                            if (bitreader_read1(&br)) coef[0] = (int16_t)(coef[0] | (1 << al));
                            r = 0;
                        } else if (!refine) {
                            r = ac_first(s, &br, pc, coef, ss, se, al, &eob_run);
                        } else {
                            r = ac_refine(s, &br, pc, coef, ss, se, al, &eob_run);
                        }
                        if (r < 0) {
                            status = -1;
                            break;
                        }
                    }
                }
            }
            if (status == 0 && bitreader_overread(&br)) {
                log_message(session, LogLevel::Error, "scan data ends before its last unit\n");
                status = -1;
            }
            if (status < 0) {
                log_message(session, LogLevel::Error, "scan stops at unit %d,%d\n", col, row);
                break;
            }
            // Each interval starts afresh: predictors, and no run of empty bands.
            if (restarts && --to_restart == 0 && (row + 1 < rows || col + 1 < columns)) {
                bitreader_align(&br);
                const uint32_t marker = bitreader_peek(&br, 16);
                if (marker >= 0xFFD0 && marker <= 0xFFD7) bitreader_skip(&br, 16);
                std::fill(predictors, predictors + MJPEG_MAX_COMPONENTS, 0);
                eob_run = 0;
                to_restart = interval;
            }
        }
    }
    s->bit_reader = br;
    return status;
}

void mjpeg_progressive_finish(MjpegDecoderState *s) {
    if (!s->coefficients_ready) return;
    s->coefficients_ready = 0;
    const int lowres = s->session->lowres_factor;
    const uint8_t *perm = s->scan.permutated;
    int16_t *block = s->block;
    for (int c = 0; c < s->plane_components; c++) {
        uint8_t *base = s->picture.planes[c];
        if (!base || !s->component_coded[c]) continue;
        if (s->interlaced && s->bottom_field) base += s->picture.line_sizes[c];
        const int line = s->line_sizes[c];
        const int16_t *quantiser = s->component_quantisers[c];
        for (int by = 0; by < s->block_rows[c]; by++) {
            for (int bx = 0; bx < s->block_columns[c]; bx++) {
                const int16_t *coef = block_at(s, c, bx, by);
                // The starting DC of 128 x 8 is the level shift of T.81 A.3.1.
                block[0] = clamp16(int64_t{coef[0]} * quantiser[0] + 1024);
                for (int k = 1; k < 64; k++) block[perm[k]] = clamp16(int64_t{coef[k]} * quantiser[perm[k]]);
                const int64_t offset = (8 * ((int64_t)by * line + bx)) >> lowres;
                s->dsp.inverse_dct_store(base + offset, line, block);
            }
        }
    }
}
