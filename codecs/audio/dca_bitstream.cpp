// DTS core bit stream: frame header, primary audio coding header, subframe
// side information and the subband samples of one subsubframe.
#include <cstring>
#include <mutex>

#include "codec/bit_reader.h"
#include "codec/vlc.h"
#include "codecs/audio/dca_decoder.h"
#include "codecs/audio/dca_tables.h"
#include "util/log.h"

namespace {

// These tables are shared by all decoders and are only read once dca_build_code_books has filled
// them.
VlcTable transition_mode_vlc[4];
VlcTable bit_allocation_vlc[5];
VlcTable scale_factor_vlc[5];
// Indexed by bit allocation and then by book selector. Row 0 is never built, and an empty book
// leaves entries null, which dca_decode_subsubframe tests to choose another sample coding.
VlcTable quantiser_vlc[11][7];

void build(VlcTable *t, const DcaHuffmanBook &b) {
    if (b.count == 0) return;
    const int bits = b.max_length < 9 ? b.max_length : 9;
    // The books are complete prefix codes; a failed build leaves the table
    // empty and every read from it fails, which refuses the frame.
    (void)vlc_table_build(t, bits, b.count, b.lengths, 1, 1, b.codes, 2, 2, nullptr, 0, 0, VlcFlag::Static);
}

// One Huffman value: symbol + offset, or false for a code the book lacks.
inline bool read_huffman(BitReader *br, const VlcTable *t, int offset, int *value) {
    const int symbol = bitreader_read_vlc(br, t);
    // The output is left untouched on failure, so the caller decides: the header parser refuses
    // the frame, while the sample decoder puts in a zero.
    if (symbol < 0) return false;
    *value = symbol + offset;
    return true;
}

// Returns -1 so that a parser can log and leave in one statement. Fields already written to the
// state stay as they are, so a refused frame leaves it partly updated.
int refuse(DcaDecoderState *st, const char *what, int value) {
    log_message(st->owner, LogLevel::Error, "dca: frame refused: %s (%d)\n", what, value);
    return -1;
}

// A scale index with book s: a Huffman difference added to *r (books 0-4) or
// an absolute index of s + 1 bits (5-7).
bool read_scale_index(BitReader *br, int book, int *r) {
    // The absolute form overwrites the running index, and later differences start from there. Book
    // 5 reads 6 bits (0-63) and book 6 reads 7 (0-127); range checks are left to the caller.
    if (book >= 5) {
        *r = (int)bitreader_read(br, book + 1);
        return true;
    }
    int diff;
    // The offset centres the differences: symbol 64 leaves the index alone and symbol 66 raises it
    // by 2.
    if (!read_huffman(br, &scale_factor_vlc[book], -64, &diff)) return false;
    *r += diff;
    return true;
}

}  // namespace

// Must have run before a frame is parsed. With call_once, decoders opened at the same time on
// different threads build the tables once, and the late ones wait until they are complete.
void dca_build_code_books() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 4; i++) build(&transition_mode_vlc[i], dca_transition_mode_books[i]);
        for (int i = 0; i < 5; i++) build(&bit_allocation_vlc[i], dca_bit_allocation_books[i]);
        for (int i = 0; i < 5; i++) build(&scale_factor_vlc[i], dca_scale_factor_books[i]);
        for (int a = 1; a <= 10; a++)
            for (int s = 0; s < 7; s++) build(&quantiser_vlc[a][s], dca_quantiser_books[a][s]);
    });
}

// Reads the fields strictly in stream order, so each read depends on the widths of those before
// it. The reader must stand at the start of the frame and stream_size must already hold the
// packet's size. Returns 0, or -1 through refuse.
int dca_parse_frame_header(DcaDecoderState *st) {
    BitReader *br = &st->reader;
    // Passes over the 32-bit sync word without testing it.
    bitreader_skip(br, 32);
    st->frame_type = (int)bitreader_read(br, 1);
    st->deficit_samples = (int)bitreader_read(br, 5) + 1;
    st->crc_present = (int)bitreader_read(br, 1);
    st->sample_blocks = (int)bitreader_read(br, 7) + 1;
    // Sizes and counts here are coded less one: a raw 94 is the smallest accepted frame, 95 bytes.
    st->frame_size = (int)bitreader_read(br, 14) + 1;
    if (st->frame_size < 95) return refuse(st, "frame size below 95 bytes", st->frame_size);
    if (st->frame_size > st->stream_size) return refuse(st, "frame size beyond the packet", st->frame_size);
    st->amode = (int)bitreader_read(br, 6);
    st->sample_rate = dca_sample_rates[bitreader_read(br, 4)];
    if (st->sample_rate == 0) return refuse(st, "reserved sampling frequency", 0);
    st->rate_code = (int)bitreader_read(br, 5);
    st->bit_rate = dca_bit_rates[st->rate_code];
    // Open, variable and lossless rates carry no number but are valid frames.
    if (st->bit_rate == 0 && st->rate_code < 29) return refuse(st, "reserved bit rate", st->rate_code);
    if (st->rate_code == 30) return refuse(st, "reserved bit rate", st->rate_code);
    st->embedded_downmix = (int)bitreader_read(br, 1);
    st->dynamic_range = (int)bitreader_read(br, 1);
    st->timestamp_present = (int)bitreader_read(br, 1);
    st->aux_present = (int)bitreader_read(br, 1);
    st->hdcd = (int)bitreader_read(br, 1);
    st->extension_id = (int)bitreader_read(br, 3);
    st->extension_present = (int)bitreader_read(br, 1);
    st->dsync_every_subsubframe = (int)bitreader_read(br, 1);
    st->lfe = (int)bitreader_read(br, 2);
    // Refusing 3 also bounds the LFE samples of a subframe: at most 2 x 2 x 4 = 16, the size of
    // the raw array in dca_parse_subframe_header.
    if (st->lfe == 3) return refuse(st, "LFE flag 3", st->lfe);
    st->predictor_history = (int)bitreader_read(br, 1);
    // The field exists only when flagged; reading it regardless would shift everything after it by
    // 16 bits.
    if (st->crc_present) st->header_crc = (int)bitreader_read(br, 16);
    st->perfect_reconstruction = (int)bitreader_read(br, 1);
    st->version = (int)bitreader_read(br, 4);
    st->copy_history = (int)bitreader_read(br, 2);
    st->source_pcm_resolution = (int)bitreader_read(br, 3);
    st->front_sum = (int)bitreader_read(br, 1);
    st->surround_sum = (int)bitreader_read(br, 1);
    st->dialog_norm = (int)bitreader_read(br, 4);

    st->subframes = (int)bitreader_read(br, 4) + 1;
    st->primary_channels = (int)bitreader_read(br, 3) + 1;
    // Three bits can announce eight channels, so this test has to come before the loops that index
    // the per-channel arrays.
    if (st->primary_channels > DCA_MAX_CHANNELS)
        return refuse(st, "more than five primary channels", st->primary_channels);
    const int nch = st->primary_channels;
    for (int c = 0; c < nch; c++) {
        // The raw 5 bits give 2 to 33, and 33 is cut to the 32 subbands there are.
        const int v = (int)bitreader_read(br, 5) + 2;
        st->subband_activity[c] = v < 32 ? v : 32;
    }
    for (int c = 0; c < nch; c++) {
        const int v = (int)bitreader_read(br, 5) + 1;
        st->vq_start_subband[c] = v < 32 ? v : 32;
    }
    for (int c = 0; c < nch; c++) {
        // Zero means no joint coding; otherwise this is the source channel plus one, so the limit
        // of nch keeps the later source index in range.
        st->joint_intensity[c] = (int)bitreader_read(br, 3);
        if (st->joint_intensity[c] > nch) return refuse(st, "joint intensity source channel", st->joint_intensity[c]);
    }
    for (int c = 0; c < nch; c++) st->transition_mode_book[c] = (int)bitreader_read(br, 2);
    for (int c = 0; c < nch; c++) {
        st->scale_factor_book[c] = (int)bitreader_read(br, 3);
        // Of the eight possible values, 0-4 choose Huffman books and 5 and 6 absolute indices.
        if (st->scale_factor_book[c] == 7) return refuse(st, "scale factor code book 7", 7);
    }
    for (int c = 0; c < nch; c++) {
        st->bit_allocation_book[c] = (int)bitreader_read(br, 3);
        if (st->bit_allocation_book[c] == 7) return refuse(st, "bit allocation code book 7", 7);
    }
    std::memset(st->quant_index_book, 0, sizeof st->quant_index_book);
    for (int n = 1; n <= 10; n++)
        for (int c = 0; c < nch; c++) st->quant_index_book[c][n] = (int)bitreader_read(br, dca_sel_widths[n]);
    // Unity is the default for each allocation whose selector brings no adjustment code.
    for (int c = 0; c < nch; c++)
        for (int n = 0; n <= 10; n++) st->scale_factor_adjust[c][n] = 1.0f;
    // A separate pass, because the stream sends the selectors of all channels first and the
    // adjustments after them.
    for (int n = 1; n <= 10; n++)
        for (int c = 0; c < nch; c++)
            if (st->quant_index_book[c][n] < dca_adj_thresholds[n])
                st->scale_factor_adjust[c][n] = dca_scale_factor_adjustment[bitreader_read(br, 2)];
    if (st->crc_present) bitreader_skip(br, 16);
    st->output_channels = nch + (st->lfe ? 1 : 0);
    // One test at the end covers every read above, so a cut-off header is refused here if no field
    // test refused it sooner.
    return bitreader_overread(br) ? refuse(st, "header beyond the frame", 0) : 0;
}

// Needs the channel counts, books and subband limits of an accepted frame header. Tables for
// modes, allocations and scale factors are cleared first, since only some entries are sent and old
// ones would otherwise leak in from the previous subframe.
int dca_parse_subframe_header(DcaDecoderState *st) {
    BitReader *br = &st->reader;
    const int nch = st->primary_channels;
    st->subsubframes = (int)bitreader_read(br, 2) + 1;
    st->partial_samples = (int)bitreader_read(br, 3);
    std::memset(st->prediction_mode, 0, sizeof st->prediction_mode);
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < st->subband_activity[c]; k++) st->prediction_mode[c][k] = (int)bitreader_read(br, 1);
    // The 12-bit vector numbers follow the flags of all channels, hence a second pass.
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < st->subband_activity[c]; k++)
            if (st->prediction_mode[c][k]) st->prediction_vq[c][k] = (int)bitreader_read(br, 12);

    std::memset(st->bit_allocation, 0, sizeof st->bit_allocation);
    for (int c = 0; c < nch; c++) {
        const int book = st->bit_allocation_book[c];
        // Runs to the VQ start even when that lies above the active subbands, because the stream
        // carries those allocations too.
        for (int k = 0; k < st->vq_start_subband[c]; k++) {
            int a;
            if (book == 6)
                a = (int)bitreader_read(br, 5);
            else if (book == 5)
                a = (int)bitreader_read(br, 4);
            else if (!read_huffman(br, &bit_allocation_vlc[book], 1, &a))
                return refuse(st, "bad bit allocation code", book);
            // Five raw bits reach 31. The limit protects the step size lookup and keeps the widest
            // plain sample at 26 - 3 = 23 bits.
            if (a > 26) return refuse(st, "bit allocation index above 26", a);
            st->bit_allocation[c][k] = a;
        }
    }

    std::memset(st->transition_mode, 0, sizeof st->transition_mode);
    for (int c = 0; c < nch; c++) {
        // With a single subsubframe there is no point at which the scale could change, so no codes
        // are sent and the modes stay 0.
        if (st->subsubframes <= 1) continue;
        for (int k = 0; k < st->subband_activity[c] && k < st->vq_start_subband[c]; k++) {
            if (st->bit_allocation[c][k] == 0) continue;
            int t;
            if (!read_huffman(br, &transition_mode_vlc[st->transition_mode_book[c]], 0, &t))
                return refuse(st, "bad transition mode code", 0);
            st->transition_mode[c][k] = t;
        }
    }

    std::memset(st->scale_factor, 0, sizeof st->scale_factor);
    for (int c = 0; c < nch; c++) {
        const int book = st->scale_factor_book[c];
        const int32_t *table = book == 6 ? dca_scale_factors_7bit : dca_scale_factors_6bit;
        const int size = book == 6 ? 128 : 64;
        // The index runs on through a channel's subbands and restarts at 0 for the next channel.
        // Differences of 20 and then 3 give indices 20 and 23; subbands that send no factor leave
        // it alone.
        int r = 0;
        for (int k = 0; k < st->subband_activity[c]; k++) {
            // VQ subbands have no bit allocation but still send one scale factor.
            const bool vq = k >= st->vq_start_subband[c];
            if (vq || st->bit_allocation[c][k] > 0) {
                if (!read_scale_index(br, book, &r)) return refuse(st, "bad scale factor code", book);
                // Differences can carry the index out of either end, so it is tested before the
                // table is read.
                if (r < 0 || r >= size) return refuse(st, "scale factor index outside its table", r);
                st->scale_factor[c][k][0] = table[r];
            }
            // The factor for after the transition is coded against the one just read, not against
            // the previous subband.
            if (!vq && st->transition_mode[c][k]) {
                if (!read_scale_index(br, book, &r)) return refuse(st, "bad scale factor code", book);
                if (r < 0 || r >= size) return refuse(st, "scale factor index outside its table", r);
                st->scale_factor[c][k][1] = table[r];
            }
        }
    }

    for (int c = 0; c < nch; c++)
        if (st->joint_intensity[c] > 0) st->joint_scale_book[c] = (int)bitreader_read(br, 3);
    for (int c = 0; c < nch; c++) {
        if (st->joint_intensity[c] == 0) continue;
        const int source = st->joint_intensity[c] - 1;
        if (source >= nch) return refuse(st, "joint intensity source channel", source);
        // Covers just the subbands that this channel lacks and its source has; none if the source
        // reaches no higher.
        for (int k = st->subband_activity[c]; k < st->subband_activity[source]; k++) {
            // Starts afresh for each subband, so these values do not build on each other. A
            // Huffman symbol 70 gives 6 here and is stored as 70.
            int r = 0;
            if (!read_scale_index(br, st->joint_scale_book[c], &r)) return refuse(st, "bad joint scale code", 0);
            st->joint_scale_factor[c][k] = r + 64;
        }
    }

    // Downmix codes are kept but never applied (see the header).
    if (nch > 2 && st->embedded_downmix) {
        for (int c = 0; c < nch; c++) {
            st->downmix_coefficient[c][0] = (int)bitreader_read(br, 7);
            st->downmix_coefficient[c][1] = (int)bitreader_read(br, 7);
        }
    }
    if (st->dynamic_range) st->dynamic_range_coefficient = (int)bitreader_read(br, 8);
    if (st->crc_present) bitreader_skip(br, 16);

    // One 10-bit number serves the whole subframe; dca_decode_subsubframe takes eight values of
    // its vector at a time.
    for (int c = 0; c < nch; c++)
        for (int k = st->vq_start_subband[c]; k < st->subband_activity[c]; k++)
            st->high_frequency_vq[c][k] = (int)bitreader_read(br, 10);

    if (st->lfe) {
        const int n = 2 * st->lfe * st->subsubframes;
        // New samples go behind the history kept by dca_finish_subframe, so a filter can run
        // across the subframe border.
        float *q = st->lfe_data + DCA_LFE_HISTORY;
        int raw[16];
        // Held as integers first because their common scale index comes after them in the stream.
        for (int i = 0; i < n; i++) raw[i] = bitreader_read_signed(br, 8);
        const int index = (int)bitreader_read(br, 8);
        if (index > 127) return refuse(st, "LFE scale index above 127", index);
        st->lfe_scale_factor = dca_scale_factors_7bit[index];
        const float step = (float)DCA_LFE_STEP;
        for (int i = 0; i < n; i++) q[i] = (float)raw[i] * (float)st->lfe_scale_factor * step;
    }
    return bitreader_overread(br) ? refuse(st, "side information beyond the frame", 0) : 0;
}

// Moves the newest decimated LFE samples to the history.
void dca_finish_subframe(DcaDecoderState *st) {
    if (!st->lfe) return;
    // Uses the counts of the subframe just finished, so it has to run before the next side
    // information is parsed and after the LFE samples have been used. The ranges can overlap,
    // hence memmove.
    const int n = 2 * st->lfe * st->subsubframes;
    std::memmove(st->lfe_data, st->lfe_data + n, DCA_LFE_HISTORY * sizeof(float));
}

// Decodes eight samples per active subband into block; rows at or above a channel's activity are
// not written. The caller sets current_subsubframe and goes through them in order, as both the
// reader and the prediction history carry over. Damaged codes are logged or zeroed here, and
// decoding goes on.
void dca_decode_subsubframe(DcaDecoderState *st, float block[DCA_MAX_CHANNELS][32][8]) {
    BitReader *br = &st->reader;
    const int s = st->current_subsubframe;
    const float *steps = st->rate_code == DCA_LOSSLESS_RATE_CODE ? dca_step_sizes_lossless : dca_step_sizes_lossy;
    const float adpcm_scale = (float)DCA_ADPCM_SCALE;
    for (int c = 0; c < st->primary_channels; c++) {
        const int activity = st->subband_activity[c];
        const int vq_start = st->vq_start_subband[c] < activity ? st->vq_start_subband[c] : activity;
        for (int k = 0; k < st->vq_start_subband[c]; k++) {
            const int a = st->bit_allocation[c][k];
            int q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            // Picks among three sample codings: Huffman when the selector names a built book, else
            // block codes for allocations up to 7, else plain signed numbers of a - 3 bits, such
            // as 5 bits for allocation 8.
            const int sel = a <= 10 ? st->quant_index_book[c][a] : 0;
            if (a == 0) {
            } else if (a <= 10 && sel < 7 && quantiser_vlc[a][sel].entries) {
                for (int m = 0; m < 8; m++) {
                    int v;
                    if (!read_huffman(br, &quantiser_vlc[a][sel], dca_quantiser_offsets[a], &v)) v = 0;
                    q[m] = v;
                }
            } else if (a <= 7) {
                const int levels = dca_block_code_levels[a];
                const int width = dca_block_code_bits[a];
                for (int half = 0; half < 2; half++) {
                    int code = (int)bitreader_read(br, width);
                    for (int d = 0; d < 4; d++) {
                        // One word packs four samples as digits in base levels, lowest first. With
                        // 3 levels, code 5 has the digits 2, 1, 0, 0 and gives 1, 0, -1, -1.
                        q[4 * half + d] = code % levels - (levels - 1) / 2;
                        code /= levels;
                    }
                    // A remainder means the word was larger than four digits can express; the
                    // samples are kept as decoded.
                    if (code != 0) log_message(nullptr, LogLevel::Error, "dca: block code out of range\n");
                }
            } else {
                for (int m = 0; m < 8; m++) q[m] = bitreader_read_signed(br, a - 3);
            }
            if (k >= activity) continue;  // read for the stream's sake, never heard
            float *x = block[c][k];
            const int tmode = st->transition_mode[c][k];
            // With transition mode 2, subsubframes 0 and 1 use the first factor and 2 and 3 the
            // second.
            const int sf = st->scale_factor[c][k][tmode && s >= tmode ? 1 : 0];
            const float adjust = a >= 1 && a <= 10 ? st->scale_factor_adjust[c][a] : 1.0f;
            const float factor = (float)sf * steps[a] * adjust;
            // A subband without bits comes through here as zeros and cannot be skipped, since the
            // prediction below may still add to it.
            for (int m = 0; m < 8; m++) x[m] = (float)q[m] * factor;
            if (k < vq_start && st->prediction_mode[c][k]) {
                const int16_t *p = dca_adpcm_vectors[st->prediction_vq[c][k]];
                const float *history = st->subband_history[c][k];
                // Works upwards in place, so each sample is predicted from finished ones. Before
                // the block starts, history stands in: for m = 0, n = 1 reads history[3], the
                // newest, and n = 4 reads history[0]. Without the history flag those terms are
                // left out.
                for (int m = 0; m < 8; m++) {
                    for (int n = 1; n <= 4; n++) {
                        if (m - n >= 0)
                            x[m] += (float)p[n - 1] * x[m - n] * adpcm_scale;
                        else if (st->predictor_history)
                            x[m] += (float)p[n - 1] * history[m - n + 4] * adpcm_scale;
                    }
                }
            }
        }
        for (int k = vq_start; k < activity; k++) {
            if (!(st->logged_once & 1)) {
                log_message(st->owner, LogLevel::Debug, "dca: stream uses high-frequency vector quantisation\n");
                st->logged_once |= 1;
            }
            // Subsubframe 2 takes entries 16 to 23 of the vector.
            const int8_t *v = dca_high_frequency_vq[st->high_frequency_vq[c][k]] + 8 * s;
            const float sf = (float)st->scale_factor[c][k][0];
            for (int m = 0; m < 8; m++) block[c][k][m] = (float)v[m] * sf * (float)DCA_VQ_SCALE;
        }
    }
    // The 16-bit sync word closes the last subsubframe, or each one if flagged, and must be
    // consumed even though a mismatch is only logged.
    if (st->dsync_every_subsubframe || s == st->subsubframes - 1) {
        if (bitreader_read(br, 16) != 0xFFFF) log_message(st->owner, LogLevel::Error, "dca: data sync word missing\n");
    }
    // Keeps the last four samples of each subband below the VQ range, predicted or not, because a
    // later subframe may switch prediction on.
    for (int c = 0; c < st->primary_channels; c++) {
        const int end = st->vq_start_subband[c] < st->subband_activity[c] ? st->vq_start_subband[c]
                                                                          : st->subband_activity[c];
        for (int k = 0; k < end; k++) std::memcpy(st->subband_history[c][k], block[c][k] + 4, 4 * sizeof(float));
    }
}
