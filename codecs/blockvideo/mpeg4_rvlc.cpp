// Reversible-VLC texture of data-partitioned MPEG-4 Part 2 video packets.
// The packet's whole texture is read before the macroblock walk: forward,
// and when that goes wrong, backward from the texture's end, so that only
// the macroblocks between the two places where the reads failed are lost.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_rvlc_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/memory.h"

struct Mpeg4RvlcMacroblock {
    int16_t levels[6][64];  // by scan index
    int8_t last[6];         // scan index of the block's last level
    uint8_t coded;          // coded block pattern, bit 5 = block 0
    uint8_t first;          // scan index of the first level (1 when the DC came with the partitions)
    uint8_t intra, damaged;
    uint8_t predicts;  // 1: AC prediction, 2: DC from the texture (both need intact neighbours)
};

namespace {

struct Event {
    int last, run, level;  // level signed
};

inline uint32_t reverse_bits(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r = (r << 1) | ((v >> i) & 1);
    return r;
}

bool read_forward(BitReader *br, const Mpeg4RvlcTable &t, Event *e) {
    const int sym = bitreader_read_vlc<2>(br, t.forward.entries, MPEG4_RVLC_VLC_BITS);
    if (sym < 0) return false;
    int magnitude;
    if (sym == MPEG4_RVLC_ESCAPE) {
        bitreader_skip(br, 1);  // written as 1; never relied on
        const uint32_t v = bitreader_read(br, 20);  // last, run 6, marker, level 11, marker
        if ((v & 0x1001) != 0x1001 || bitreader_read(br, 4) != 0) return false;
        e->last = (int)(v >> 19);
        e->run = (int)((v >> 13) & 63);
        magnitude = (int)((v >> 1) & 2047);
        if (magnitude == 0) return false;
    } else {
        e->last = t.last[sym];
        e->run = t.run[sym];
        magnitude = t.level[sym];
    }
    e->level = bitreader_read1(br) ? -magnitude : magnitude;
    return !bitreader_overread(br);
}

// Over the bit-reversed texture: the sign comes first, then the code word
// (or the escape's fields) from its end.
bool read_backward(BitReader *br, const Mpeg4RvlcTable &t, Event *e) {
    const bool negative = bitreader_read1(br);
    const int sym = bitreader_read_vlc<2>(br, t.backward.entries, MPEG4_RVLC_VLC_BITS);
    if (sym < 0) return false;
    int magnitude;
    if (sym == MPEG4_RVLC_ESCAPE) {
        const uint32_t v = bitreader_read(br, 20);  // marker, level 11, marker, run 6, last
        if ((v & 0x80080) != 0x80080) return false;
        magnitude = (int)reverse_bits((v >> 8) & 2047, 11);
        e->run = (int)reverse_bits((v >> 1) & 63, 6);
        e->last = (int)(v & 1);
        bitreader_skip(br, 1);
        if (bitreader_read(br, 4) != 0 || magnitude == 0) return false;
    } else {
        e->last = t.last[sym];
        e->run = t.run[sym];
        magnitude = t.level[sym];
    }
    e->level = negative ? -magnitude : magnitude;
    return !bitreader_overread(br);
}

inline const Mpeg4RvlcTable &table_of(const Mpeg4RvlcMacroblock &m) {
    const Mpeg4RvlcTables &t = mpeg4_rvlc_tables();
    return m.intra ? t.intra : t.inter;
}

// The first macroblock whose texture fails, or count.
int read_packet_forward(BitReader *br, Mpeg4RvlcMacroblock *mbs, int count) {
    for (int i = 0; i < count; ++i) {
        Mpeg4RvlcMacroblock &m = mbs[i];
        const Mpeg4RvlcTable &t = table_of(m);
        for (int n = 0; n < 6; ++n) {
            if (!(m.coded & (32 >> n))) continue;
            int pos = m.first - 1;
            for (;;) {
                Event e;
                if (!read_forward(br, t, &e)) return i;
                pos += e.run + 1;
                if (pos > 63) return i;
                m.levels[n][pos] = (int16_t)e.level;
                if (e.last) break;
            }
            m.last[n] = (int8_t)pos;
        }
    }
    return count;
}

// Macroblock of the coded block before block n of macroblock i (0 when none).
int previous_coded(const Mpeg4RvlcMacroblock *mbs, int i, int n) {
    if (mbs[i].coded & (0x3F << (6 - n)) & 63) return i;
    while (--i > 0 && !mbs[i].coded) {
    }
    return i > 0 ? i : 0;
}

// From the texture's end towards its start; the last macroblock (counting
// down) that could not be read whole, or -1 when all were. A block's events
// arrive last one first: an event with LAST ends the block before. *lowest
// receives the lowest macroblock the failure may lie in.
int read_packet_backward(BitReader *br, Mpeg4RvlcMacroblock *mbs, int count, int *lowest) {
    *lowest = -1;
    Event pending{};
    bool have_pending = false;
    for (int i = count - 1; i >= 0; --i) {
        Mpeg4RvlcMacroblock &m = mbs[i];
        const Mpeg4RvlcTable &t = table_of(m);
        for (int n = 5; n >= 0; --n) {
            if (!(m.coded & (32 >> n))) continue;
            Event events[64];
            int k = 0;
            if (!have_pending && !read_backward(br, t, &pending)) return i;
            have_pending = false;
            if (!pending.last) return i;
            events[k++] = pending;
            while (bitreader_bits_left(br) > 0) {
                Event e;
                // The event may already be the block's before.
                if (!read_backward(br, t, &e)) {
                    *lowest = previous_coded(mbs, i, n);
                    return i;
                }
                if (e.last) {
                    pending = e;
                    have_pending = true;
                    break;
                }
                if (k == 64) return i;
                events[k++] = e;
            }
            int pos = m.first - 1;
            for (int j = k - 1; j >= 0; --j) {
                pos += events[j].run + 1;
                if (pos > 63) return i;
            }
            int16_t levels[64] = {};
            pos = m.first - 1;
            for (int j = k - 1; j >= 0; --j) {
                pos += events[j].run + 1;
                levels[pos] = (int16_t)events[j].level;
            }
            std::memcpy(m.levels[n], levels, sizeof levels);
            m.last[n] = (int8_t)pos;
        }
    }
    // Bits left before the first block: the lengths do not add up.
    return have_pending || bitreader_bits_left(br) > 0 ? 0 : -1;
}

int marker_length(const MpegVideoState *s) {
    if (s->picture_type == PictureType::Intra) return 17;
    return s->forward_f_code + 16 < 17 ? 17 : s->forward_f_code + 16;
}

// Bit position just past the texture that starts at the reader: before the
// stuffing (a 0 and up to seven 1s) that ends the packet at the next resync
// marker, start code or the end of the data. -1 without valid stuffing.
int texture_end(const MpegVideoState *s) {
    BitReader br = s->bit_reader;
    const int start = br.bit_position;
    const int length = marker_length(s);
    bitreader_align(&br);
    int end = -1;
    while (end < 0) {
        const int left = bitreader_bits_left(&br);
        if (left <= 0 || (left >= 24 && bitreader_peek(&br, 24) == 1) || (left >= length && bitreader_peek(&br, length) == 1))
            end = br.bit_position;
        else
            bitreader_skip(&br, 8);
    }
    if (end >= br.bit_count) {
        end = br.bit_count & ~7;
        // Zero bytes that pad the data out.
        while (end - 8 > start && br.data[(end >> 3) - 1] == 0) end -= 8;
    }
    if (end - 8 < start || end < 8) return -1;
    const uint8_t last = br.data[(end >> 3) - 1];
    int ones = 0;
    while (ones < 8 && (last >> ones) & 1) ++ones;
    if (ones == 8) return -1;
    end -= ones + 1;
    return end >= start ? end : -1;
}

// The texture bits [start, end) in reverse order.
std::vector<uint8_t> reversed_texture(const BitReader &br, int start, int end) {
    const int bits = end - start;
    std::vector<uint8_t> out((size_t)(bits + 7) / 8 + 8, 0);
    for (int i = 0; i < bits; ++i) {
        const int p = end - 1 - i;
        if ((br.data[p >> 3] >> (7 - (p & 7))) & 1) out[(size_t)i >> 3] |= (uint8_t)(0x80 >> (i & 7));
    }
    return out;
}

// Intra macroblocks the walk would predict from a lost intra neighbour of
// the packet are lost too.
void spread_damage(const MpegVideoState *s, Mpeg4RvlcMacroblock *mbs, int count) {
    const int cols = s->macroblock_columns;
    auto lost_intra = [&](int i) { return i >= 0 && mbs[i].damaged && mbs[i].intra; };
    for (int i = 0; i < count; ++i) {
        Mpeg4RvlcMacroblock &m = mbs[i];
        if (m.damaged || !m.intra || !m.predicts) continue;
        const int x = (s->rvlc_first_macroblock + i) % cols;
        const bool left = x > 0 && lost_intra(i - 1), top = lost_intra(i - cols);
        const bool top_left = x > 0 && lost_intra(i - cols - 1);
        if (left || top || ((m.predicts & 2) && top_left)) m.damaged = 1;
    }
}

}  // namespace

int mpeg4_rvlc_read_texture(MpegVideoState *s, int count, int start_x, int start_y) {
    s->rvlc_macroblocks = 0;
    if (count <= 0) return 0;
    if (!mpeg4_rvlc_tables().ok || count > s->macroblock_count) return -1;
    if (s->rvlc_texture_capacity < count) {
        memory_free_and_clear(&s->rvlc_texture);
        s->rvlc_texture_capacity = 0;
        // The forward read's macroblocks, then room for the backward read's.
        s->rvlc_texture = memory_alloc(2 * (size_t)count * sizeof(Mpeg4RvlcMacroblock));
        if (!s->rvlc_texture) return -1;
        s->rvlc_texture_capacity = count;
    }
    auto *mbs = static_cast<Mpeg4RvlcMacroblock *>(s->rvlc_texture);
    const int cols = s->macroblock_columns;
    s->rvlc_first_macroblock = start_x + start_y * cols;
    s->rvlc_macroblocks = count;
    for (int i = 0; i < count; ++i) {
        const int xy = (s->rvlc_first_macroblock + i) % cols + (s->rvlc_first_macroblock + i) / cols * s->macroblock_pitch;
        const uint8_t pattern = s->partition_coded_patterns[xy];
        Mpeg4RvlcMacroblock &m = mbs[i];
        std::memset(&m, 0, sizeof m);
        std::memset(m.last, -1, sizeof m.last);
        if (pattern & Mpeg4PartitionFlag::NotCoded) continue;
        m.coded = pattern & 63;
        m.intra = (s->this_picture.macroblock_types[xy] & MacroblockType::Intra4x4) ? 1 : 0;
        if (m.intra) {
            const bool dc_in_texture = !mpeg4_dc_vlc_used(s, s->this_picture.quantiser_table[xy]);
            m.first = dc_in_texture ? 0 : 1;
            m.predicts = (uint8_t)(((pattern & Mpeg4PartitionFlag::AcPrediction) ? 1 : 0) | (dc_in_texture ? 2 : 0));
        }
    }
    const int start = s->bit_reader.bit_position;
    BitReader forward = s->bit_reader;
    int failed = read_packet_forward(&forward, mbs, count);
    const int forward_whole = failed;  // macroblocks the forward read finished
    const int end = texture_end(s);
    // A read that does not end where the texture does went wrong unnoticed.
    if (failed == count && end >= 0 && forward.bit_position != end) failed = count - 1;
    if (failed == count) {
        s->bit_reader = forward;
        return 0;
    }
    int first_lost = failed, last_lost = count - 1;
    if (end >= 0) {
        std::vector<uint8_t> reversed = reversed_texture(s->bit_reader, start, end);
        BitReader backward;
        Mpeg4RvlcMacroblock *back = mbs + s->rvlc_texture_capacity;
        std::memcpy(back, mbs, (size_t)count * sizeof *mbs);
        for (int i = 0; i < count; ++i) {
            std::memset(back[i].levels, 0, sizeof back[i].levels);
            std::memset(back[i].last, -1, sizeof back[i].last);
        }
        if (bitreader_init_bits(&backward, reversed.data(), end - start) == 0) {
            // The damage lies between where the backward read failed (or the
            // start, when it read through) and where the forward read did.
            int lowest;
            const int b = read_packet_backward(&backward, back, count, &lowest);
            if (lowest < 0 || lowest > b) lowest = b;
            first_lost = b < 0 ? 0 : lowest < failed ? lowest : failed;
            last_lost = b > failed ? b : failed;
            for (int i = last_lost + 1; i < count; ++i) mbs[i] = back[i];
            // Where both reads finished a macroblock alike, neither was misled.
            for (int i = first_lost; i <= last_lost; ++i)
                if (i < forward_whole && i > b && !std::memcmp(mbs[i].levels, back[i].levels, sizeof mbs[i].levels) &&
                    !std::memcmp(mbs[i].last, back[i].last, sizeof mbs[i].last))
                    mbs[i].damaged = 2;
        }
        bitreader_seek(&s->bit_reader, end);
    } else {
        s->bit_reader = forward;
    }
    // Macroblocks without texture bits cannot have been hit.
    for (int i = first_lost; i <= last_lost; ++i) mbs[i].damaged = mbs[i].coded && mbs[i].damaged != 2;
    spread_damage(s, mbs, count);
    return 0;
}

const Mpeg4RvlcMacroblock *mpeg4_rvlc_macroblock(const MpegVideoState *s) {
    const int i = s->macroblock_x + s->macroblock_y * s->macroblock_columns - s->rvlc_first_macroblock;
    if (!s->rvlc_texture || i < 0 || i >= s->rvlc_macroblocks) return nullptr;
    return static_cast<const Mpeg4RvlcMacroblock *>(s->rvlc_texture) + i;
}

bool mpeg4_rvlc_damaged(const Mpeg4RvlcMacroblock *m) { return !m || m->damaged; }

Mpeg4ReadBlock mpeg4_rvlc_block(const Mpeg4RvlcMacroblock *m, int n) { return {m->levels[n], m->last[n]}; }
