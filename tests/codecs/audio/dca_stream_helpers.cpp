/*
 * Builds DTS core frames field by field, without analysing any sound. For each frame write_frame
 * first draws all choices into Channel records, lets fixed settings and then faults override them,
 * and only then writes the fields in bitstream order. make_dca_stream collects the frames as loose
 * bits, pads them to one common size, fills in the frame size and packs the bytes. The random
 * generators run on through all frames, so adding, removing or reordering a draw changes
 * everything drawn after it.
 */
#include "codecs/audio/dca_stream_helpers.h"

#include <algorithm>
#include <random>

#include "codecs/audio/dca_tables.h"

namespace {

// Holds one bit per element, which lets a field be overwritten later at a plain bit position.
struct Bits {
    std::vector<uint8_t> bits;
    void put(int n, uint32_t v) {
        // Highest bit first: put(3, 5) appends 1, 0, 1. Negative values passed as uint32_t come
        // out as n-bit two's complement.
        for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
    }
    // index is a position in the book, not the coded value; callers shift the value first.
    void code(const DcaHuffmanBook &book, int index) { put(book.lengths[index], book.codes[index]); }
    void set(size_t at, int n, uint32_t v) {
        for (int i = 0; i < n; i++) bits[at + i] = (v >> (n - 1 - i)) & 1;
    }
};

// Subbands below vq_start are quantised, those from vq_start up to activity are vector-quantised.
// sel is indexed by ABITS 1 to 10; entry 0 is unused.
struct Channel {
    int activity, vq_start, thuff, shuff, bhuff;
    int sel[11];
    int abits[32];
    int pmode[32], pvq[32];
    int scale_index[32];
    int vq_index[32];
};

// Random value of the level range of ABITS a under selection sel.
int quantised_value(std::mt19937 &rng, int a, int sel) {
    // The three cases must match the choice of coding in the audio loop of write_frame, or a value
    // may not fit its code. A book of 5 entries gives limit 2, so values -2 to 2.
    int limit;
    if (a <= 10 && sel < 7 && dca_quantiser_books[a][sel].count)
        limit = (dca_quantiser_books[a][sel].count - 1) / 2;
    else if (a <= 7)
        limit = (dca_block_code_levels[a] - 1) / 2;
    else
        limit = (1 << (a - 4)) - 1;
    return (int)(rng() % (2 * limit + 1)) - limit;
}

// The LFE channel draws from its own generator, so a stream with and one
// without it carry the same primary channels.
void write_frame(const DcaStreamSettings &st, int frame, std::mt19937 &rng, std::mt19937 &lfe_rng, Bits &w,
                 size_t *fsize_at) {
    const bool faulty = frame == 0;
    const int nch = st.primary_channels;
    w.put(32, 0x7FFE8001u);
    w.put(1, 1);   // FTYPE
    w.put(5, 31);  // SHORT
    w.put(1, 0);   // CPF
    // 15 stands for 16 blocks of 32 samples, which the two subsubframes of 8 samples per subband
    // fill.
    w.put(7, 15);  // NBLKS
    *fsize_at = w.bits.size();
    // The size is known only once the longest frame is, so the position is kept for
    // make_dca_stream.
    w.put(14, 0);  // FSIZE, set later
    w.put(6, st.amode);
    w.put(4, st.sfreq_code);
    w.put(5, st.rate_code);
    w.put(1, 0);  // MIX
    w.put(1, 0);  // DYNF
    w.put(1, 0);  // TIMEF
    w.put(1, 0);  // AUXF
    w.put(1, 0);  // HDCD
    w.put(3, 0);  // EXT_AUDIO_ID
    w.put(1, 0);  // EXT_AUDIO
    w.put(1, 0);  // ASPF
    // A faulty flag changes this field alone; the LFE data below still follows st.lfe.
    w.put(2, faulty && st.lfe_field >= 0 ? st.lfe_field : st.lfe);
    w.put(1, 1);  // HFLAG
    w.put(1, st.perfect_reconstruction);
    w.put(4, 7);  // VERNUM
    w.put(2, 0);
    w.put(3, 0);
    w.put(1, 0);
    w.put(1, 0);
    w.put(4, 0);

    // Codings walk with the frame and channel; the allocation walks every row.
    Channel ch[5];
    for (int c = 0; c < nch; c++) {
        Channel &x = ch[c];
        // Numbers the channels through the whole stream: with five channels, channel 0 of frame 1
        // is turn 5. Activity thus cycles through 32, 27 and 22.
        const int turn = frame * nch + c;
        x.activity = 32 - (turn % 3) * 5;
        x.vq_start = st.high_frequency_vq && turn % 2 ? x.activity - 4 : x.activity;
        x.thuff = turn % 4;
        x.shuff = turn % 7;
        x.bhuff = turn % 7;
        for (int n = 1; n <= 10; n++) x.sel[n] = (turn + n) % (1 << dca_sel_widths[n]);
        for (int k = 0; k < 32; k++) {
            x.abits[k] = k < x.vq_start && k < x.activity ? 1 + (k + 7 * turn) % 26 : 0;
            // Bit-allocation Huffman books reach ABITS 12 at most, 4 bits 15.
            const int most = x.bhuff <= 4 ? 12 : x.bhuff == 5 ? 15 : 26;
            // Folds large values back into 1 to most: with most 12, 20 becomes 1 + 20 % 12 = 9.
            if (x.abits[k] > most) x.abits[k] = 1 + x.abits[k] % most;
            x.pmode[k] = st.prediction && k < x.activity && (k + turn) % 9 == 4;
            x.pvq[k] = (int)(rng() % 4096);
            // Gives 37 to 42, or 29 to 34 in predicted subbands, whose values are also quartered
            // in the audio loop.
            x.scale_index[k] = 37 + (int)(rng() % 6) - (x.pmode[k] ? 8 : 0);
            x.vq_index[k] = st.silent ? 0 : (int)(rng() % 1024);
        }
    }
    // Overrides come after the walk, so they do not disturb the draws above.
    for (int c = 0; c < nch; c++) {
        Channel &x = ch[c];
        if (st.fixed_shuff >= 0) x.shuff = st.fixed_shuff;
        if (st.fixed_bhuff >= 0) x.bhuff = st.fixed_bhuff;
        if (st.fixed_thuff >= 0) x.thuff = st.fixed_thuff;
        for (int n = 1; n <= 10; n++)
            if (st.fixed_sel >= 0) x.sel[n] = std::min(st.fixed_sel, (1 << dca_sel_widths[n]) - 1);
        for (int k = 0; k < x.vq_start; k++)
            if (st.fixed_abits >= 0) x.abits[k] = st.fixed_abits;
    }
    // Applied last, so a fault wins over a fixed book.
    if (faulty && st.bit_allocation_book >= 0) ch[0].bhuff = st.bit_allocation_book;
    if (faulty && st.scale_factor_book >= 0) ch[0].shuff = st.scale_factor_book;

    w.put(4, 0);  // SUBFS: one subframe
    w.put(3, (faulty && st.primary_channels_field > 0 ? st.primary_channels_field : nch) - 1);
    for (int c = 0; c < nch; c++) w.put(5, ch[c].activity - 2);
    for (int c = 0; c < nch; c++) w.put(5, ch[c].vq_start - 1);
    for (int c = 0; c < nch; c++) w.put(3, faulty && c == 0 && st.joint_intensity >= 0 ? st.joint_intensity : 0);
    for (int c = 0; c < nch; c++) w.put(2, ch[c].thuff);
    for (int c = 0; c < nch; c++) w.put(3, ch[c].shuff);
    for (int c = 0; c < nch; c++) w.put(3, ch[c].bhuff);
    for (int n = 1; n <= 10; n++)
        for (int c = 0; c < nch; c++) w.put(dca_sel_widths[n], ch[c].sel[n]);
    // ADJ per row. dcadec applies the adjustment of row SEL instead of row
    // ABITS, so every Huffman-coded row takes the adjustment of the row its
    // SEL names: both readings then agree, and most rows still carry one.
    int adj[5][11];
    for (int c = 0; c < nch; c++) {
        bool read[11] = {};
        for (int n = 0; n <= 10; n++) {
            read[n] = n >= 1 && ch[c].sel[n] < dca_adj_thresholds[n];
            adj[c][n] = read[n] ? (int)(rng() % 4) : 0;
        }
        // Rows can form chains: if row 3 names row 5 and row 5 names row 7, one pass leaves row 3
        // with the old value of row 5. Repeating carries the value along.
        for (int pass = 0; pass < 11; pass++)
            for (int n = 1; n <= 10; n++)
                if (read[n] && ch[c].sel[n] <= 10) adj[c][n] = adj[c][ch[c].sel[n]];
    }
    // Must use the same threshold test as read above, since a field too many or too few shifts
    // every later bit.
    for (int n = 1; n <= 10; n++)
        for (int c = 0; c < nch; c++)
            if (ch[c].sel[n] < dca_adj_thresholds[n]) w.put(2, adj[c][n]);

    // Subframe side information: two subsubframes, no transients.
    const int subsubframes = 2;
    w.put(2, subsubframes - 1);
    w.put(3, 0);  // PSC
    // Flags of all channels come before the first prediction index, so these loops cannot be
    // merged.
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < ch[c].activity; k++) w.put(1, ch[c].pmode[k]);
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < ch[c].activity; k++)
            if (ch[c].pmode[k]) w.put(12, ch[c].pvq[k]);
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < ch[c].vq_start; k++) {
            // The Huffman books start at ABITS 1, so ABITS 5 is written as index 4; the plain
            // 4-bit and 5-bit forms write the value itself.
            const int a = ch[c].abits[k];
            if (ch[c].bhuff == 6)
                w.put(5, a);
            else if (ch[c].bhuff == 5)
                w.put(4, a);
            else if (ch[c].bhuff <= 4)
                w.code(dca_bit_allocation_books[ch[c].bhuff], a == 0 ? 0 : a - 1);
        }
    for (int c = 0; c < nch; c++)
        for (int k = 0; k < ch[c].activity && k < ch[c].vq_start; k++)
            if (ch[c].abits[k] > 0) w.code(dca_transition_mode_books[ch[c].thuff], 0);
    for (int c = 0; c < nch; c++) {
        const Channel &x = ch[c];
        int r = 0;
        for (int k = 0; k < x.activity; k++) {
            // A quantised subband without bits has no scale factor and leaves the running value r
            // alone.
            if (!(k >= x.vq_start || x.abits[k] > 0)) continue;
            // SHUFF 6 writes 7 bits instead of 6, and the index doubles to suit: 40 becomes 80.
            int target = x.shuff == 6 ? 2 * x.scale_index[k] : x.scale_index[k];
            if (faulty && c == 0 && st.scale_index_leaves_table && k == 0) target = 70;
            if (x.shuff >= 5) {
                w.put(x.shuff + 1, target);
            } else {
                // Targets 37 then 40 give steps 37 and 3, written as indices 101 and 67. r follows
                // the clamped step, as a decoder's sum does.
                const int diff = std::clamp(target - r, -64, 64);
                w.code(dca_scale_factor_books[x.shuff], diff + 64);
                r += diff;
            }
        }
    }
    for (int c = 0; c < nch; c++)
        for (int k = ch[c].vq_start; k < ch[c].activity; k++) w.put(10, ch[c].vq_index[k]);
    if (st.lfe) {
        // LFF 1 gives 4 samples and LFF 2 gives 8; at 128x and 64x both cover the 512 output
        // samples.
        for (int i = 0; i < 2 * st.lfe * subsubframes; i++) w.put(8, st.silent ? 0u : (uint32_t)((int)(lfe_rng() % 201) - 100));
        w.put(8, 90 + lfe_rng() % 10);
    }

    // Audio data.
    for (int s = 0; s < subsubframes; s++) {
        for (int c = 0; c < nch; c++) {
            const Channel &x = ch[c];
            for (int k = 0; k < x.vq_start; k++) {
                const int a = x.abits[k];
                if (a == 0) continue;
                const int sel = a <= 10 ? x.sel[a] : 0;
                int q[8];
                for (int m = 0; m < 8; m++) q[m] = st.silent ? 0 : quantised_value(rng, a, sel) / (x.pmode[k] ? 4 : 1);
                if (a <= 10 && sel < 7 && dca_quantiser_books[a][sel].count) {
                    for (int m = 0; m < 8; m++) w.code(dca_quantiser_books[a][sel], q[m] - dca_quantiser_offsets[a]);
                } else if (a <= 7) {
                    const int levels = dca_block_code_levels[a];
                    for (int half = 0; half < 2; half++) {
                        uint32_t code = 0;
                        // Four levels become digits of one number, the first sample lowest. With 3
                        // levels, -1, 0, 1, 1 are digits 0, 1, 2, 2, so the code is 0 + 3 + 18 +
                        // 54 = 75.
                        for (int d = 3; d >= 0; d--) code = code * levels + (q[4 * half + d] + (levels - 1) / 2);
                        w.put(dca_block_code_bits[a], code);
                    }
                } else {
                    // Two's complement in a - 3 bits: ABITS 11 has 8 bits for -127 to 127.
                    for (int m = 0; m < 8; m++) w.put(a - 3, (uint32_t)q[m]);
                }
            }
        }
        // ASPF was written as 0, so the sync word follows only the last subsubframe.
        if (s == subsubframes - 1) w.put(16, 0xFFFF);
    }
}

}  // namespace

std::vector<uint8_t> make_dca_stream(const DcaStreamSettings &st) {
    std::mt19937 rng(st.seed), lfe_rng(st.seed + 1000);
    std::vector<Bits> frames(st.frames);
    std::vector<size_t> fsize_at(st.frames);
    size_t longest = 0;
    for (int f = 0; f < st.frames; f++) {
        write_frame(st, f, rng, lfe_rng, frames[f], &fsize_at[f]);
        longest = std::max(longest, frames[f].bits.size());
    }
    // Rounds up to whole 4-byte units: 3000 bits take 94 x 4 = 376 bytes. Frames therefore start
    // on even offsets, which the byte swap at the end relies on.
    const size_t bytes = std::max<size_t>(96, (longest + 31) / 32 * 4);
    std::vector<uint8_t> out;
    for (int f = 0; f < st.frames; f++) {
        Bits &w = frames[f];
        w.bits.resize(bytes * 8, 0);
        // FSIZE holds the size less one: 376 bytes are written as 375, or as 439 with an excess of
        // 64.
        w.set(fsize_at[f], 14, (uint32_t)(bytes - 1 + (f == 0 ? st.frame_size_excess : 0)));
        for (size_t i = 0; i < bytes; i++) {
            uint8_t v = 0;
            for (int b = 0; b < 8; b++) v = (uint8_t)(v << 1 | w.bits[8 * i + b]);
            out.push_back(v);
        }
    }
    if (st.little_endian)
        for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    return out;
}
