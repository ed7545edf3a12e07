// DQT and DHT segments of the Motion JPEG decoder, the decoding tables built
// from them, and the typical tables loaded when the decoder opens (streams of
// AVI MJPEG often carry no DHT at all).
#include <algorithm>
#include <cstring>

#include "codecs/image/jpeg_tables.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"

namespace {

// Size categories a difference or coefficient can have: lossless
// differences go up to 16 (the 32768 difference), DCT coefficients up to 15.
constexpr int MAX_DC_CATEGORY = 16;
constexpr int MAX_AC_CATEGORY = 15;

// A partly read byte does not count, as the shift rounds down to whole bytes.
int bytes_left(const BitReader *br) { return bitreader_bits_left(br) >> 3; }

// Entries for every code of at most MJPEG_FAST_BITS bits whose magnitude
// bits fit behind it too. Runs without a level (sixteen zeros included) are
// left to the full decoder, which knows their rules.
void build_fast_table(MjpegFastEntry *fast, const uint8_t *lengths, const uint16_t *codes, int slot_count,
                      bool is_ac) {
    constexpr int n = MJPEG_FAST_BITS;
    // Entries the loop below does not fill stay all zero, so their bit count of 0 tells them from
    // real ones, which consume at least one bit.
    std::memset(fast, 0, sizeof(MjpegFastEntry) << n);
    for (int symbol = 0; symbol < slot_count; symbol++) {
        const int length = lengths[symbol];
        const bool end_of_block = is_ac && symbol == 0;
        const int size = is_ac ? symbol & 15 : symbol;
        // Skipped are unused symbols, codes longer than the index, AC runs without a level, and
        // codes whose magnitude bits would reach past the n bits looked up.
        if (length == 0 || length > n || (is_ac && size == 0 && !end_of_block) || length + size > n) continue;
        const int free_bits = n - length;
        // The code is moved to the top of the n-bit index. With n = 9, a code of 4 bits leaves 5
        // free bits and so fills 32 neighbouring entries, one for each value of the bits behind
        // it.
        const int first = codes[symbol] << free_bits;
        for (int rest = 0; rest < 1 << free_bits; rest++) {
            MjpegFastEntry e{0, 0, (uint8_t)(length + size)};
            if (!end_of_block) {
                // The magnitude is the top size bits of rest; the bits below belong to whatever
                // follows, so entries differing only there are equal.
                int v = size ? rest >> (free_bits - size) : 0;
                // A leading 0 bit means a negative value: for size 3, bits 010 give 2 - 7 = -5,
                // while 101 stays 5.
                if (size && v < 1 << (size - 1)) v -= (1 << size) - 1;
                e.value = (int16_t)v;
                // The step counts the skipped zeros and the coefficient itself: AC symbol 0x21
                // (run 2, size 1) steps by 3. End of block keeps step 0, which no other filled
                // entry has.
                e.step = (uint8_t)(is_ac ? (symbol >> 4) + 1 : 1);
            }
            fast[first + rest] = e;
        }
    }
}

}  // namespace

// Turns counts per code length and the symbols in code order into the full table and, when fast is
// given, the short-code table. slot_count must be above the largest symbol, as symbols at or past
// it get no entry. A negative result leaves fast cleared, so no codes of an earlier table survive
// in it.
int mjpeg_build_huffman_table(VlcTable *table, const uint8_t *counts, const uint8_t *symbols, int slot_count,
                              int is_static, int is_ac, MjpegFastEntry *fast) {
    uint8_t lengths[256 + 16] = {};
    uint16_t codes[256 + 16] = {};
    if (fast) std::memset(fast, 0, sizeof(MjpegFastEntry) << MJPEG_FAST_BITS);
    if (slot_count < 1 || slot_count > 256) return ResultCode::Invalid;
    if (jpeg_huffman_codes_from_counts(lengths, codes, counts, symbols) < 0) return ResultCode::Invalid;
    // This has to come before the shift below, because the fast table reads run and size straight
    // from the unshifted symbol.
    if (fast) build_fast_table(fast, lengths, codes, slot_count, is_ac != 0);
    if (is_ac) {
        // AC symbols move up by 16 slots, which the scan decoders subtract again: symbol 0x21 sits
        // in slot 49, and 49 - 16 = 33 splits into run 2, size 1. The ranges overlap, hence
        // memmove, and the 16 slots freed get length 0 so that no code leads to them.
        std::memmove(lengths + 16, lengths, (size_t)slot_count);
        std::memmove(codes + 16, codes, (size_t)slot_count * sizeof(codes[0]));
        std::memset(lengths, 0, 16);
        std::memset(codes, 0, 16 * sizeof(codes[0]));
        slot_count += 16;
    }
    const int r = vlc_table_build(table, MJPEG_HUFFMAN_INDEX_BITS, slot_count, lengths, 1, 1, codes, 2, 2, nullptr,
                                  0, 0, is_static ? VlcFlag::Static : 0);
    if (r < 0 && fast) std::memset(fast, 0, sizeof(MjpegFastEntry) << MJPEG_FAST_BITS);
    return r;
}

void mjpeg_load_default_huffman_tables(MjpegDecoderState *s) {
    struct Default {
        int table_class, index;
        const JpegHuffmanSource *source;
        int slots;
    };
    static const Default defaults[4] = {
        {0, 0, &jpeg_default_dc_luminance, 12},
        {0, 1, &jpeg_default_dc_chrominance, 12},
        {1, 0, &jpeg_default_ac_luminance, 251},
        {1, 1, &jpeg_default_ac_chrominance, 251},
    };
    for (const Default &d : defaults) {
        VlcTable *t = &s->huffman_tables[d.table_class][d.index];
        // No DHT table has a source size of 0 (the least is 16), so the first one sent for this
        // slot is built and not taken as unchanged.
        s->huffman_source_sizes[d.table_class][d.index] = 0;
        vlc_table_free(t);
        (void)mjpeg_build_huffman_table(t, d.source->counts, d.source->symbols, d.slots, 0, d.table_class,
                                        s->fast_tables[d.table_class][d.index]);
    }
}

// Reads one table after another while at least 65 bytes remain. A length of 132 leaves 130 bytes
// behind the length field, enough for two 8-bit tables. Tables stored before an error stay in
// place.
int mjpeg_read_dqt(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    const int length = (int)bitreader_read(br, 16);
    if (length < 2 || length - 2 > bytes_left(br)) {
        log_message(s->session, LogLevel::Error, "quantiser table segment of length %d holds %d bytes\n", length,
                    bytes_left(br) + 2);
        return -1;
    }
    int left = length - 2;
    while (left > 64) {
        // 16-bit tables come from encoders asked for very low qualities
        // (their frames are extended sequential, decoded like baseline ones).
        const int precision = (int)bitreader_read(br, 4);
        // A 16-bit table takes 1 + 128 bytes, so the loop's test for 65 is not enough for it.
        if (precision > 1 || (precision == 1 && left < 129)) {
            log_message(s->session, LogLevel::Error, "quantiser table precision %d in %d bytes is unusable\n",
                        precision, left);
            return -1;
        }
        const int value_bits = precision ? 16 : 8;
        const int index = (int)bitreader_read(br, 4);
        if (index > 3) {
            log_message(s->session, LogLevel::Error, "quantiser table index %d is above 3\n", index);
            return -1;
        }
        log_message(s->session, LogLevel::Debug, "quantiser table %d\n", index);
        int16_t *matrix = s->quantiser_matrices[index];
        for (int i = 0; i < 64; i++)
            matrix[s->scan.permutated[i]] = (int16_t)std::min<uint32_t>(bitreader_read(br, value_bits), INT16_MAX);
        s->quantiser_scale[index] =
            std::max(matrix[s->scan.permutated[1]], matrix[s->scan.permutated[8]]) >> 1;
        log_message(s->session, LogLevel::Debug, "quantiser table %d scale %d\n", index, s->quantiser_scale[index]);
        left -= 1 + 64 * (value_bits / 8);
    }
    return 0;
}

int mjpeg_read_dht(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    const int length = (int)bitreader_read(br, 16);
    int left = length - 2;
    if (left > bytes_left(br)) {
        log_message(s->session, LogLevel::Error, "Huffman table segment of length %d holds %d bytes\n", length,
                    bytes_left(br) + 2);
        return -1;
    }
    if (left <= 0) return 0;
    for (;;) {
        // Each table opens with 17 bytes: class and index, then 16 counts.
        if (left <= 16) return -1;
        const int table_class = (int)bitreader_read(br, 4);
        if (table_class > 1) return -1;
        const int index = (int)bitreader_read(br, 4);
        if (index > 3) return -1;
        uint8_t counts[17] = {};
        int n = 0;
        for (int i = 1; i <= 16; i++) {
            counts[i] = (uint8_t)bitreader_read(br, 8);
            n += counts[i];
        }
        left -= 17;
        // The counts can add up to 4080, so this bound must hold before symbols is filled.
        if (n > left || n > 256) return -1;
        uint8_t symbols[256];
        int largest = -1;
        for (int i = 0; i < n; i++) {
            symbols[i] = (uint8_t)bitreader_read(br, 8);
            // A DC symbol is the category itself; an AC symbol has it in the low four bits, below
            // the run.
            const int category = table_class ? symbols[i] & 15 : symbols[i];
            if (category > (table_class ? MAX_AC_CATEGORY : MAX_DC_CATEGORY)) {
                log_message(s->session, LogLevel::Error, "Huffman table %d/%d symbol 0x%02x has no size category\n",
                            table_class, index, symbols[i]);
                return -1;
            }
            largest = std::max<int>(largest, symbols[i]);
        }
        left -= n;
        VlcTable *t = &s->huffman_tables[table_class][index];
        uint8_t *source = s->huffman_sources[table_class][index];
        int32_t *source_size = &s->huffman_source_sizes[table_class][index];
        // A table identical to the one in force is kept, which saves the rebuild when a stream
        // repeats its tables with every picture.
        if (t->entries && *source_size == 16 + n && std::memcmp(source, counts + 1, 16) == 0 &&
            std::memcmp(source + 16, symbols, (size_t)n) == 0) {
            log_message(s->session, LogLevel::Debug, "Huffman table class %d index %d unchanged\n", table_class,
                        index);
            if (left <= 0) return 0;
            continue;
        }
        *source_size = 0;
        // A table without symbols leaves largest at -1 and still gets one slot, as the builder
        // refuses a count below 1.
        const int slots = largest + 1 > 0 ? largest + 1 : 1;
        vlc_table_free(t);
        log_message(s->session, LogLevel::Debug, "Huffman table class %d index %d, %d slots\n", table_class, index,
                    slots);
        if (mjpeg_build_huffman_table(t, counts, symbols, slots, 0, table_class > 0,
                                      s->fast_tables[table_class][index]) < 0)
            return -1;
        // The source is recorded only after a successful build. Its size was zeroed before, so a
        // repeat of a table that failed is built again and not matched.
        std::memcpy(source, counts + 1, 16);
        std::memcpy(source + 16, symbols, (size_t)n);
        *source_size = 16 + n;
        if (left <= 0) return 0;
    }
}
