/*
 * Builds AC-3 syncframes in memory as test input. make_ac3_noise_stream checks the settings,
 * writes each frame's fields through a fresh BitWriter, pads the result to the size from
 * ac3_frame_bytes, fills in both CRC words and appends the frame to the stream. One Random runs
 * through the whole stream, so equal settings give equal bytes while exponents differ between
 * frames. The CRCs have to come last, because they cover the padding as well as the fields.
 */
#include "codecs/audio/ac3_stream_helpers.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Order matters: twice the index is the frame size code written to the header, so 192 at index 10
// becomes code 20.
constexpr int RATES_KBPS[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

class BitWriter {
public:
    // Appends the low bits of value, highest first. A zero byte is added whenever used_ reaches a
    // multiple of 8, so the unused tail of the last byte stays zero. On an empty writer, put(5, 3)
    // gives 0xA0.
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    size_t bits() const { return used_; }
    std::vector<uint8_t> &bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

// Plain bitwise CRC-16 (x^16 + x^15 + x^2 + 1), most significant bit first,
// register starting at zero.
uint16_t crc16(const uint8_t *data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t(data[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
        // The shifts push bits above bit 15 into the wider register. The loop tests bit 15 alone,
        // so one mask per byte is enough.
        crc &= 0xFFFF;
    }
    return uint16_t(crc);
}

// The word at data[0..1] that makes the CRC over data[0..size) zero. The CRC
// is linear in that word, so solve for its sixteen bits.
uint16_t leading_crc_word(uint8_t *data, size_t size) {
    // With the word cleared, target is what the rest of the data contributes; the word has to
    // contribute the same value to cancel it.
    data[0] = data[1] = 0;
    const uint16_t target = crc16(data, size);
    uint16_t column[16];
    for (int k = 0; k < 16; ++k) {
        data[0] = uint8_t((1u << k) >> 8);
        data[1] = uint8_t((1u << k) & 0xFF);
        // XOR with target removes the contribution of the rest, leaving the effect of word bit k
        // alone.
        column[k] = uint16_t(crc16(data, size) ^ target);
    }
    // Gaussian elimination over GF(2): rows are result bits, columns word bits.
    uint32_t rows[16];
    for (int r = 0; r < 16; ++r) {
        uint32_t row = 0;
        for (int k = 0; k < 16; ++k) row |= uint32_t((column[k] >> r) & 1) << k;
        // Bit 16 carries the right-hand side, so the row operations below update it together with
        // the coefficients.
        rows[r] = row | (uint32_t((target >> r) & 1) << 16);
    }
    int pivot_row = 0;
    int pivot_of[16];
    for (int k = 0; k < 16; ++k) {
        pivot_of[k] = -1;
        int found = -1;
        for (int r = pivot_row; r < 16; ++r) {
            if ((rows[r] >> k) & 1) {
                found = r;
                break;
            }
        }
        if (found < 0) continue;
        std::swap(rows[found], rows[pivot_row]);
        // Clearing column k above the pivot as well as below makes back substitution unnecessary:
        // each solved bit can be read straight from bit 16 of its pivot row.
        for (int r = 0; r < 16; ++r) {
            if (r != pivot_row && ((rows[r] >> k) & 1)) rows[r] ^= rows[pivot_row];
        }
        pivot_of[k] = pivot_row++;
    }
    uint16_t word = 0;
    for (int k = 0; k < 16; ++k) {
        if (pivot_of[k] >= 0 && ((rows[pivot_of[k]] >> 16) & 1)) word |= uint16_t(1u << k);
    }
    // Replaces the trial bits left by the last column pass; callers get the result in data itself.
    data[0] = uint8_t(word >> 8);
    data[1] = uint8_t(word & 0xFF);
    return word;
}

struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        // The low bits of a generator modulo a power of two repeat quickly, so the lowest eight
        // are dropped.
        return state >> 8;
    }
};

// Groups of exponents for the strategy (1 D15, 2 D25, 3 D45) over bins.
int exponent_groups(int strategy, int bins) {
    // Bin 0 has the absolute exponent; a group's three deltas then span 3, 6 or 12 bins, rounded
    // up for the coarser two. For 253 bins that gives 84, 42 or 21 groups.
    switch (strategy) {
        case 1: return (bins - 1) / 3;
        case 2: return (bins - 1 + 3) / 6;
        default: return (bins - 1 + 9) / 12;
    }
}

// One wandering exponent set: the absolute first exponent, then groups of
// three deltas kept inside [loudest, quietest].
void write_exponents(BitWriter &w, Random &random, int groups, int loudest, int quietest) {
    int e = loudest + int(random.next() % uint32_t((quietest < 15 ? quietest : 15) - loudest + 1));
    // The field has four bits, which is why the starting exponent is capped at 15 even when
    // quietest is higher.
    w.put(uint32_t(e), 4);
    for (int g = 0; g < groups; ++g) {
        int code = 0;
        for (int k = 0; k < 3; ++k) {
            int d = int(random.next() % 5) - 2;
            // A step that would leave the range is mirrored, and dropped if the mirrored one
            // leaves it too, as happens when loudest equals quietest.
            if (e + d < loudest || e + d > quietest) d = -d;
            if (e + d < loudest || e + d > quietest) d = 0;
            e += d;
            // Three base-5 digits, first delta most significant: +1, 0, -2 become 3, 2, 0 and code
            // 85. The largest code, 124, fits seven bits.
            code = code * 5 + (d + 2);
        }
        w.put(uint32_t(code), 7);
    }
}

}  // namespace

int ac3_frame_bytes(int bit_rate, int sample_rate) {
    for (int k = 0; k < 19; ++k) {
        if (RATES_KBPS[k] != bit_rate) continue;
        if (sample_rate == 48000) return 4 * bit_rate;
        if (sample_rate == 32000) return 6 * bit_rate;
        // The divisions truncate to whole 16-bit words before doubling: 192 kbit/s gives 417
        // words, 834 bytes.
        if (sample_rate == 44100) return 2 * int(int64_t(bit_rate) * 1536000 / 44100 / 16);
    }
    return 0;
}

std::vector<uint8_t> make_ac3_noise_stream(const Ac3NoiseStreamSettings &s) {
    static constexpr int full_bandwidth[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    const int frame_bytes = ac3_frame_bytes(s.bit_rate, s.sample_rate);
    if (frame_bytes == 0 || s.acmod < 1 || s.acmod > 7 || s.loudest < 0 || s.quietest > 24 ||
        s.loudest > s.quietest) {
        return {};
    }
    // The search ends because a nonzero frame_bytes proves the rate is in the table. The even code
    // of each pair selects the shorter 44.1 kHz size, matching ac3_frame_bytes.
    int frmsizecod = 0;
    while (RATES_KBPS[frmsizecod] != s.bit_rate) ++frmsizecod;
    frmsizecod *= 2;
    const int fscod = s.sample_rate == 48000 ? 0 : s.sample_rate == 44100 ? 1 : 2;
    const int channels = full_bandwidth[s.acmod];
    const int bandwidth_code = 60;
    const int bins = (bandwidth_code + 12) * 3 + 37;
    Random random{s.seed * 2654435761u + 12345};
    const int loudest = s.greedy ? 0 : s.loudest;
    const int quietest = s.greedy ? 4 : s.quietest;

    std::vector<uint8_t> stream;
    for (int f = 0; f < s.frames; ++f) {
        std::vector<uint8_t> frame;
        // Frames rotate through the three strategies; one that overflows is rewritten with
        // strategy 3 and new random exponents. Per channel, strategy 1 costs 4 + 84 * 7 + 2 = 594
        // bits, strategy 3 only 153.
        for (int strategy = 1 + f % 3;; strategy = 3) {
            BitWriter w;
            w.put(0x0B77, 16);
            w.put(0, 16);  // crc1, below
            w.put(uint32_t(fscod), 2);
            w.put(uint32_t(frmsizecod), 6);
            // Bit stream information.
            w.put(8, 5);  // bsid
            w.put(0, 3);  // bsmod: complete main
            w.put(uint32_t(s.acmod), 3);
            // These fields exist only in certain modes, and a decoder applies the same conditions,
            // so a surplus or absent one would shift everything after it.
            if ((s.acmod & 1) && s.acmod != 1) w.put(0, 2);  // cmixlev -3 dB
            if (s.acmod & 4) w.put(0, 2);                     // surmixlev -3 dB
            if (s.acmod == 2) w.put(0, 2);                    // dsurmod
            w.put(s.lfe ? 1 : 0, 1);
            w.put(27, 5);  // dialnorm
            w.put(0, 1);   // compre
            w.put(0, 1);   // langcode
            w.put(0, 1);   // audprodie
            w.put(0, 1);   // copyrightb
            w.put(1, 1);   // origbs
            w.put(0, 1);   // timecod1e
            w.put(0, 1);   // timecod2e
            w.put(0, 1);   // addbsie
            // Six audio blocks; new exponents and allocation in block 0 only.
            for (int block = 0; block < 6; ++block) {
                const bool first = block == 0;
                for (int ch = 0; ch < channels; ++ch) w.put(0, 1);  // blksw: long transforms
                for (int ch = 0; ch < channels; ++ch) w.put(1, 1);  // dithflag
                w.put(0, 1);                                        // dynrnge
                w.put(first ? 1 : 0, 1);                            // cplstre
                if (first) w.put(0, 1);                             // cplinu
                if (s.acmod == 2) {
                    w.put(first ? 1 : 0, 1);  // rematstr
                    if (first) w.put(0, 4);   // rematflg
                }
                for (int ch = 0; ch < channels; ++ch) w.put(first ? uint32_t(strategy) : 0, 2);
                if (s.lfe) w.put(first ? 1 : 0, 1);
                if (first) {
                    for (int ch = 0; ch < channels; ++ch) w.put(uint32_t(bandwidth_code), 6);
                    for (int ch = 0; ch < channels; ++ch) {
                        write_exponents(w, random, exponent_groups(strategy, bins), loudest, quietest);
                        w.put(0, 2);  // gainrng
                    }
                    // The LFE channel has seven bins, hence two groups, and no gain range follows.
                    if (s.lfe) write_exponents(w, random, 2, loudest, quietest);
                }
                w.put(first ? 1 : 0, 1);  // baie
                if (first) {
                    w.put(2, 2);  // sdcycod
                    w.put(1, 2);  // fdcycod
                    w.put(1, 2);  // sgaincod
                    w.put(2, 2);  // dbpbcod
                    w.put(4, 3);  // floorcod
                }
                w.put(first ? 1 : 0, 1);  // snroffste
                if (first) {
                    // Every offset zero: no mantissa gets bits, the decoder
                    // fills all of them with dither.
                    w.put(s.greedy ? 63 : 0, 6);
                    for (int ch = 0; ch < channels + (s.lfe ? 1 : 0); ++ch) {
                        w.put(s.greedy ? 15 : 0, 4);
                        w.put(4, 3);
                    }
                }
                w.put(0, 1);  // deltbaie
                w.put(s.greedy ? 1 : 0, 1);  // skiple
                if (s.greedy) {
                    w.put(511, 9);
                    // Leaves only the block loop, so a greedy frame ends right after the skip
                    // length.
                    break;
                }
            }
            // The 18 bits reserve auxdatae, crcrsv and the 16-bit crc2. If even strategy 3 does
            // not fit, the whole stream is given up, earlier frames included.
            if (!s.greedy && w.bits() + 18 > size_t(frame_bytes) * 8) {
                if (strategy == 3) return {};
                continue;
            }
            frame = w.bytes();
            if (frame.size() > size_t(frame_bytes) - 2) frame.resize(size_t(frame_bytes) - 2);
            break;
        }
        frame.resize(size_t(frame_bytes), 0);  // auxiliary bits, auxdatae 0, crcrsv 0
        const size_t words = size_t(frame_bytes) / 2;
        // The first CRC covers five eighths of the frame, counted in words: 768 bytes are 384
        // words, so 192 + 48 = 240 words, or 480 bytes.
        const size_t five_eighths = 2 * ((words >> 1) + (words >> 3));
        // Starts behind the sync word, which the CRC leaves out, so the solved word lands in the
        // crc1 placeholder.
        leading_crc_word(frame.data() + 2, five_eighths - 2);
        // A plain CRC stored behind its data brings the register to zero, so no solving is needed
        // here.
        const uint16_t crc2 = crc16(frame.data() + five_eighths, size_t(frame_bytes) - five_eighths - 2);
        frame[size_t(frame_bytes) - 2] = uint8_t(crc2 >> 8);
        frame[size_t(frame_bytes) - 1] = uint8_t(crc2 & 0xFF);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}
