// The header packets of the codecs Ogg carries: Vorbis, Theora, FLAC and the
// two OGM stream headers. Each sets its stream's session and time unit and
// the container's texts, and keeps the headers as the codec's extra data.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "container/riff.h"
#include "formats/ogg.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/text.h"

namespace {


// Turns the first packets of an Ogg stream into codec parameters, time unit, extra data and texts,
// and later works out packet durations. The table at the end ties a magic to its functions, which
// find the current packet through packet_start and packet_size of the OggStream. Header functions
// answer 1 for a consumed header, 0 for data and -1 for a rejected header. What Vorbis and Theora
// learn from headers stays in parser_state, where their duration or granule functions pick it up,
// so the headers must be parsed first. vorbis_comment_parse also serves the FLAC comment block.
OggStream &stream_of(Container *c, int index) {
    return static_cast<OggReaderState *>(c->format_state)->streams[index];
}
// Points into the stream buffer and is no copy. Anything that must outlive the packet, such as the
// Vorbis headers, has to be copied out.
const uint8_t *packet_of(const OggStream &os) { return os.buffer + os.packet_start; }


// Appends bytes to the session's extra data, keeping zeroed padding behind it.
bool append_extra_data(CodecSession *cs, const uint8_t *data, int size) {
    // The session's pointer and size change only after the larger block is there, so on failure
    // both fields still hold their earlier values.
    const int total = cs->extra_data_size + size;
    void *grown = memory_realloc(cs->extra_data, total + PACKET_PADDING_SIZE);
    if (!grown) return false;
    cs->extra_data = static_cast<uint8_t *>(grown);
    std::memcpy(cs->extra_data + cs->extra_data_size, data, size);
    std::memset(cs->extra_data + total, 0, PACKET_PADDING_SIZE);
    cs->extra_data_size = total;
    return true;
}

// Bits of a packet, most significant first; positions past the end read 0.
uint64_t bits_at(const uint8_t *p, int size, int position, int count) {
    // Takes up to 64 bits. A count of 24 at position 56 reads bytes 7 to 9 as one big-endian
    // number. The zeroes past the end let callers read optional late fields without checking the
    // size each time.
    uint64_t v = 0;
    for (int i = 0; i < count; i++) {
        const int bit = position + i;
        const int byte = bit >> 3;
        v = v << 1 | (byte < size ? (p[byte] >> (7 - (bit & 7))) & 1 : 0);
    }
    return v;
}

// ------------------------------------------------------------------ Vorbis

struct VorbisHeaderStore {
    // Indexed by packet number, 0 to 2. The copies belong to the store and are freed by
    // vorbis_header_release.
    int32_t sizes[3];
    uint8_t *packets[3];
    // What packet durations need: the two block sizes, each mode's block
    // flag, and the previous packet's block size (0 before the first).
    int32_t block_sizes[2];
    // Stays 0 until vorbis_find_modes succeeds, and vorbis_packet_duration then reports 0, meaning
    // unknown.
    int32_t mode_count;
    // Width of the mode number in an audio packet: the smallest number of bits that can tell
    // mode_count modes apart.
    int32_t mode_bits;
    // Each entry is 0 or 1 and serves directly as the index into block_sizes.
    uint8_t mode_long[64];
    int32_t previous_block;
};

// Bit i of a Vorbis packet, which packs least significant bits first.
int vorbis_bit(const uint8_t *p, int64_t i) { return (p[i >> 3] >> (i & 7)) & 1; }

// The first bit read becomes the lowest of the result: from byte 0x06, two bits at position 1 give
// 3. There is no bounds check, so callers make sure that at + count stays inside the packet.
uint32_t vorbis_bits(const uint8_t *p, int64_t at, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; i++) v |= uint32_t(vorbis_bit(p, at + i)) << i;
    return v;
}

// The modes close the setup header: a 6-bit count less one, then per mode a
// block flag, two 16-bit zero fields and an 8-bit mapping, then the framing
// bit. They are found from the end, where no codebook has to be decoded.
void vorbis_find_modes(VorbisHeaderStore *store, const uint8_t *p, int size) {
    // Starts at the packet's last bit and walks down over zero padding. The highest set bit is
    // taken as the framing bit, and the last mode ends right before it.
    int64_t end = int64_t{size} * 8 - 1;
    while (end >= 0 && !vorbis_bit(p, end)) end--;  // the framing bit
    // A packet of zero bits has no framing bit. The store keeps its mode count, and durations
    // remain unknown.
    if (end < 0) return;
    int64_t at = end;
    int found = 0;
    uint8_t flags[64];
    // A mode takes 1 + 16 + 16 + 8 = 41 bits. With at just past a record, its flag is at at - 41
    // and the two zero fields start 1 and 17 bits later. Bits before the real modes may happen to
    // fit as well, so this only gathers candidates.
    while (found < 64 && at - 41 >= 0 && vorbis_bits(p, at - 41 + 1, 16) == 0 && vorbis_bits(p, at - 41 + 17, 16) == 0) {
        at -= 41;
        flags[found++] = static_cast<uint8_t>(vorbis_bit(p, at));
    }
    // The count field tells how many of the candidates are modes.
    for (int n = found; n > 0; n--) {
        // With n modes the 6-bit count sits right before the first of them. For n = 2 it starts at
        // end - 88 and must read 1. The search runs from the most candidates down, so the largest
        // count that fits wins.
        const int64_t count_at = end - 41 * int64_t{n} - 6;
        if (count_at >= 0 && static_cast<int>(vorbis_bits(p, count_at, 6)) == n - 1) {
            store->mode_count = n;
            // Flags were gathered from the last mode to the first, while packets number modes from
            // the first, so the order is reversed here.
            for (int m = 0; m < n; m++) store->mode_long[m] = flags[n - 1 - m];
            int bits = 0;
            while ((1 << bits) < n) bits++;
            // One mode needs 0 bits, two need 1, and three or four need 2.
            store->mode_bits = bits;
            return;
        }
    }
}

// Copies each of the first three packets, then acts on the type byte: 1 sets up the session, 3
// fills the texts, and anything else is handled as the setup header, which completes the extra
// data. The copies are needed because the extra data joins all three, and the earlier ones have
// left the packet by then.
int vorbis_header_parse(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    ContainerStream *st = c->streams[index];
    CodecSession *cs = st->codec_session;
    if (os.packet_number > 2) return 0;
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    if (os.packet_number == 0) {
        // Zeroed memory matters: null packets, no modes and no previous block are the starting
        // state that the other Vorbis functions test for.
        os.parser_state = memory_alloc_zeroed(sizeof(VorbisHeaderStore));
        if (!os.parser_state) return 0;
    }
    auto *store = static_cast<VorbisHeaderStore *>(os.parser_state);
    if (!store) return 0;
    const int n = os.packet_number;
    memory_free(store->packets[n]);
    store->packets[n] = static_cast<uint8_t *>(memory_alloc(size > 0 ? size : 1));
    if (!store->packets[n]) return 0;
    std::memcpy(store->packets[n], p, size);
    store->sizes[n] = size;

    if (size >= 1 && p[0] == 1) {
        // The fields read below reach byte 28, and the full identification header has 30 bytes.
        if (size < 30) return -1;
        // One byte holds both exponents, the short block in the low half. 0xB8 gives 1 << 8 = 256
        // and 1 << 11 = 2048.
        store->block_sizes[0] = 1 << (p[28] & 15);
        store->block_sizes[1] = 1 << (p[28] >> 4);
        cs->channels = p[11];
        const uint32_t rate = load_le32(p + 12);
        if (rate == 0 || rate > 0x7FFFFFFF) {
            log_message(c, LogLevel::Error, "Vorbis identification header states %u Hz\n", rate);
            return -1;
        }
        cs->sample_rate = static_cast<int>(rate);
        cs->bit_rate = static_cast<int32_t>(load_le32(p + 20));
        cs->media_type = MediaType::Audio;
        cs->codec_id = CodecIdentifier::Vorbis;
        // Vorbis granule positions count samples, so with a unit of one sample they serve as
        // timestamps directly, and the table needs no conversion function.
        container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    } else if (size >= 1 && p[0] == 3) {
        // The 7 bytes skipped are the type and "vorbis". The eighth byte taken off is the closing
        // framing byte, which would otherwise be reported as left over. A packet too short for
        // this gives a size below 4, which the parser turns away.
        vorbis_comment_parse(c, p + 7, size - 8);
    } else {
        vorbis_find_modes(store, p, size);
        // The setup header: the three packets Xiph-laced after a count byte.
        const int64_t total = int64_t{store->sizes[0]} + store->sizes[1] + store->sizes[2];
        // Lacing a size takes one byte per full 255 plus one more, so total / 255 and the spare 64
        // cover both laced sizes and the count byte.
        const int64_t room = total + total / 255 + 64;
        uint8_t *extra = static_cast<uint8_t *>(memory_alloc_zeroed(room + PACKET_PADDING_SIZE));
        if (!extra) return 1;
        int at = 0;
        // The count is stored less one, so 2 stands for three packets. Only the first two sizes
        // are written, as the third follows from what remains. Sizes 30 and 300 become 30, then
        // 255 and 45.
        extra[at++] = 2;
        at += lacing_write_size(extra + at, store->sizes[0]);
        at += lacing_write_size(extra + at, store->sizes[1]);
        for (int i = 0; i < 3; i++) {
            if (store->packets[i]) std::memcpy(extra + at, store->packets[i], store->sizes[i]);
            at += store->sizes[i];
        }
        memory_free(cs->extra_data);
        cs->extra_data = extra;
        cs->extra_data_size = at;
    }
    return 1;
}

// Samples a packet adds: a quarter of the previous and of its own block,
// nothing for the first.
int64_t vorbis_packet_duration(Container *c, int index) {
    // Depends on the packet before, so it has to be called once per packet and in order. The early
    // returns leave previous_block as it was.
    OggStream &os = stream_of(c, index);
    auto *store = static_cast<VorbisHeaderStore *>(os.parser_state);
    if (!store || store->mode_count == 0 || os.packet_size < 1) return 0;
    const uint8_t *p = packet_of(os);
    if (p[0] & 1) return 0;  // not an audio packet
    int mode = 0;
    if (store->mode_bits > 0) {
        // A packet too short to hold its mode number is refused here, since vorbis_bits would read
        // past it.
        if (1 + store->mode_bits > os.packet_size * 8) return 0;
        mode = static_cast<int>(vorbis_bits(p, 1, store->mode_bits));
    }
    if (mode >= store->mode_count) return 0;
    const int block = store->block_sizes[store->mode_long[mode]];
    // Neighbouring blocks overlap by half. After a block of 256, one of 2048 adds (256 + 2048) / 4
    // = 576 samples, and two of 2048 in a row add 1024.
    const int64_t duration = store->previous_block ? (store->previous_block + block) / 4 : 0;
    store->previous_block = block;
    return duration;
}

// Frees the three copies but not the store, which the parser table leaves to the owner of
// parser_state.
void vorbis_header_release(void *state) {
    for (uint8_t *packet : static_cast<VorbisHeaderStore *>(state)->packets) memory_free(packet);
}

// ------------------------------------------------------------------ Theora

struct TheoraGranuleShape {
    // Number of low granule bits that count frames since the last key frame; the bits above them
    // hold the key frame's own position. The mask selects the low part.
    int32_t shift;
    uint32_t mask;
};

// Fields are read by bit position, which moves with the bitstream version. Packets without the top
// bit in their first byte are data and end the headers. The granule shape must be known before
// theora_granule_to_timestamp can split a position.
int theora_header_parse(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    ContainerStream *st = c->streams[index];
    CodecSession *cs = st->codec_session;
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    if (size < 1 || !(p[0] & 0x80)) return 0;
    if (!os.parser_state) {
        os.parser_state = memory_alloc_zeroed(sizeof(TheoraGranuleShape));
        if (!os.parser_state) return -1;
    }
    auto *shape = static_cast<TheoraGranuleShape *>(os.parser_state);
    if (p[0] == 0x80) {
        // For version 3.2 the last field read, the 5-bit shift, starts at bit 112 + 48 + 16 + 112
        // + 38 = 326 and ends within the 336 bits of 42 bytes.
        if (size < 42) return -1;
        const uint32_t version = static_cast<uint32_t>(bits_at(p, size, 56, 24));
        if (version < 0x030100) {
            log_message(c, LogLevel::Error, "Theora bitstream version 0x%06x is too old\n", version);
            return -1;
        }
        // The coded size is stored in macroblocks of 16 pixels.
        const int coded_width = static_cast<int>(bits_at(p, size, 80, 16)) * 16;
        const int coded_height = static_cast<int>(bits_at(p, size, 96, 16)) * 16;
        codec_session_set_dimensions(cs, coded_width, coded_height);
        int at = 112 + (version >= 0x030400 ? 100 : 0);
        const int width = static_cast<int>(bits_at(p, size, at, 24));
        const int height = static_cast<int>(bits_at(p, size, at + 24, 24));
        // The visible size replaces the coded one only if it cuts less than one macroblock. A
        // height of 1080 fits a coded 1088, since it lies above 1072, while 1072 itself would be
        // ignored and the coded size kept.
        if (width <= coded_width && width > coded_width - 16 && height <= coded_height && height > coded_height - 16)
            codec_session_set_dimensions(cs, width, height);
        at += 48 + (version >= 0x030200 ? 16 : 0);
        const uint32_t rate_num = static_cast<uint32_t>(bits_at(p, size, at, 32));
        const uint32_t rate_den = static_cast<uint32_t>(bits_at(p, size, at + 32, 32));
        // A frame rate of 0 would divide every timestamp.
        if (rate_num == 0 || rate_den == 0 || rate_num > 0x7FFFFFFF || rate_den > 0x7FFFFFFF) {
            log_message(c, LogLevel::Error, "Theora frame rate %u/%u\n", rate_num, rate_den);
            return -1;
        }
        // The time base is the frame rate turned over: 30000/1001 frames per second gives a unit
        // of 1001/30000 s, so one tick is one frame.
        cs->time_base = Ratio{static_cast<int>(rate_den), static_cast<int>(rate_num)};
        container_stream_set_time_unit(st, 64, cs->time_base.num, cs->time_base.den);
        cs->pixel_aspect = Ratio{static_cast<int>(bits_at(p, size, at + 64, 24)),
                                 static_cast<int>(bits_at(p, size, at + 88, 24))};
        at += 112 + (version >= 0x030200 ? 38 : 0) + (version >= 0x304000 ? 2 : 0);
        shape->shift = static_cast<int>(bits_at(p, size, at, 5));
        // Five bits give a shift of at most 31, which keeps this shift defined for 32 bits. A
        // shift of 6 gives the mask 63.
        shape->mask = (1u << shape->shift) - 1;
        cs->media_type = MediaType::Video;
        cs->codec_id = CodecIdentifier::Theora;
    } else if (p[0] == 0x83) {
        vorbis_comment_parse(c, p + 7, size - 8);
    }
    // Every header goes into the extra data behind its 16-bit size.
    if (size <= 0xFFFF) {
        // High byte first: a header of 42 bytes is preceded by 00 2A. One too long for 16 bits is
        // left out of the extra data but still counts as consumed.
        const uint8_t length[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        if (!append_extra_data(cs, length, 2) || !append_extra_data(cs, p, size)) return -1;
    }
    return 1;
}

// A packet holds one frame, and the stream's time unit is one frame.
int64_t theora_packet_duration(Container *, int) { return 1; }

// Adds the key frame's position and the frames since it. With a shift of 6, granule 645 is 10 * 64
// + 5 and gives 15. Without a parsed header the granule is passed on as it is.
int64_t theora_granule_to_timestamp(Container *c, int index, uint64_t granule) {
    const auto *shape = static_cast<const TheoraGranuleShape *>(stream_of(c, index).parser_state);
    if (!shape) return static_cast<int64_t>(granule);
    return static_cast<int64_t>((granule >> shape->shift) + (granule & shape->mask));
}

// ------------------------------------------------------------------ FLAC

// The mapping's first packet: 0x7F "FLAC", version 1.0, the count of header
// packets that follow, "fLaC", then the STREAMINFO block with its header.
constexpr int FLAC_MAPPING_PREFIX = 9;
// Length of the block's content, without the 4-byte block header before it.
constexpr int FLAC_STREAMINFO_SIZE = 34;

// Handles the mapping packet and the metadata blocks that follow, one per packet. The first resets
// the extra data and the later ones add to it, so the order of the packets is the order of the
// blocks.
int flac_header_parse(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    ContainerStream *st = c->streams[index];
    CodecSession *cs = st->codec_session;
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    // 0xFF opens the sync code of an audio frame, so the headers are over. This test has to
    // precede the masking below, which would make 0xFF look like the mapping packet.
    if (size < 1 || p[0] == 0xFF) return 0;
    // The top bit only marks the last metadata block, so it is removed to get the block type.
    const int type = p[0] & 0x7F;
    if (type == 0x7F) {
        if (size < FLAC_MAPPING_PREFIX + 4 + 4 + FLAC_STREAMINFO_SIZE || p[5] != 1 ||
            ((p[13] << 24 | p[14] << 16 | p[15] << 8 | p[16]) & 0x7FFFFFFF) != FLAC_STREAMINFO_SIZE)
            return -1;
        // STREAMINFO begins at byte 17 and its 20-bit sample rate 10 bytes further on. Bytes 0A C4
        // 4x give 0xAC44, which is 44100. The channel count, less one, sits in the three bits
        // after it.
        const int rate = p[27] << 12 | p[28] << 4 | p[29] >> 4;
        if (rate == 0) return -1;
        cs->sample_rate = rate;
        cs->channels = ((p[29] >> 1) & 7) + 1;
        cs->media_type = MediaType::Audio;
        cs->codec_id = CodecIdentifier::Flac;
        container_stream_set_time_unit(st, 64, 1, rate);
        // The extra data is the native stream header: "fLaC" and every
        // metadata block, so that a copy can give back each header packet.
        memory_free(cs->extra_data);
        cs->extra_data = nullptr;
        cs->extra_data_size = 0;
        if (!append_extra_data(cs, p + FLAC_MAPPING_PREFIX, size - FLAC_MAPPING_PREFIX)) return -1;
    } else {
        // Type 4 is the comment block. Its 4-byte block header is skipped, and unlike in Vorbis no
        // framing byte follows.
        if (type == 4) vorbis_comment_parse(c, p + 4, size - 4);
        // Blocks are added only if the mapping packet has started the extra data, so the result
        // never begins in the middle of a native header.
        if (cs->extra_data_size > 0 && !append_extra_data(cs, p, size)) return -1;
    }
    return 1;
}

// Samples of a FLAC frame, from the block size code of its header.
int64_t flac_packet_duration(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    // The mask lets through both 0xF8 and 0xF9, which differ in whether blocks have a fixed or a
    // varying size. The minimum of 5 bytes makes p[4] readable further down.
    if (size < 5 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return 0;
    const int code = p[2] >> 4;
    if (code == 1) return 192;
    // Codes 2 to 5 give 576, 1152, 2304 and 4608; from 8 on the sizes are powers of two, so code
    // 12 means 256 << 4 = 4096.
    if (code >= 2 && code <= 5) return 576 << (code - 2);
    if (code >= 8) return 256 << (code - 8);
    if (code != 6 && code != 7) return 0;
    // The frame or sample number, UTF-8 coded, comes before the explicit size.
    int at = 4;
    int extra = 0;
    // The leading one bits of the first byte give the length of the coded number. 0xC2 starts with
    // two and takes 2 bytes; a byte below 0x80 has none and stands alone.
    for (int lead = p[at]; lead & 0x80; lead <<= 1) extra++;
    at += extra > 0 ? extra : 1;
    // The explicit size is stored less one, in 8 bits for code 6 and in 16 for code 7: a byte of
    // 0xFF means 256 samples. If the packet ends before it, the duration is unknown.
    if (code == 6) return at < size ? p[at] + 1 : 0;
    return at + 1 < size ? (p[at] << 8 | p[at + 1]) + 1 : 0;
}

// ------------------------------------------------------------------ OGM

int ogm_header_parse(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    ContainerStream *st = c->streams[index];
    CodecSession *cs = st->codec_session;
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    // An odd first byte marks a header. Type 1 carries the stream description, and other odd types
    // are consumed without being read.
    if (size < 1 || !(p[0] & 1)) return 0;
    if (p[0] != 1) return 1;
    // The last field used is the 4-byte one at 49.
    if (size < 53) return -1;
    const uint64_t time_unit = load_le64(p + 17), samples_per_unit = load_le64(p + 25);
    if (time_unit == 0 || samples_per_unit == 0) {
        log_message(c, LogLevel::Error, "OGM stream header states a time unit of 0\n");
        return -1;
    }
    if (p[1] == 'v') {
        cs->media_type = MediaType::Video;
        cs->codec_tag = load_le32(p + 9);
        cs->codec_id = riff_find_bitmap_id(cs->codec_tag);
        const uint32_t num = static_cast<uint32_t>(time_unit);
        // Times are in units of 100 ns, 10000000 to the second. A time unit of 400000 with one
        // sample per unit gives 400000/10000000, or 25 frames per second.
        const uint32_t den = static_cast<uint32_t>(samples_per_unit * 10000000);
        if (num == 0 || den == 0 || num > 0x7FFFFFFF || den > 0x7FFFFFFF) return -1;
        cs->time_base = Ratio{static_cast<int>(num), static_cast<int>(den)};
        codec_session_set_dimensions(cs, static_cast<int>(load_le32(p + 45)), static_cast<int>(load_le32(p + 49)));
        container_stream_set_time_unit(st, 64, cs->time_base.num, cs->time_base.den);
    } else {
        cs->media_type = MediaType::Audio;
        char hex[5] = {};
        // The audio format is stored as four hex digits in text, so "0055" has to be parsed to
        // 0x55 before the lookup. The fifth byte of hex stays zero and ends the string.
        std::memcpy(hex, p + 9, 4);
        cs->codec_id = riff_find_wave_id(static_cast<uint32_t>(std::strtoul(hex, nullptr, 16)));
        cs->channels = static_cast<int>(load_le16(p + 45));
        cs->bit_rate = static_cast<int32_t>(8 * int64_t{load_le32(p + 49)});
        // Samples per unit scaled up to one second: 48000 samples in a unit of 10000000 give 48000
        // Hz.
        const uint64_t rate = samples_per_unit * 10000000 / time_unit;
        if (rate == 0 || rate > 0x7FFFFFFF) return -1;
        cs->sample_rate = static_cast<int>(rate);
        container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    }
    return 1;
}

// Reads the older, longer stream header, which has fixed offsets of its own. The word at 96
// chooses between video and audio; with another value the header is consumed and the session stays
// as it was.
int ogm_legacy_header_parse(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    CodecSession *cs = c->streams[index]->codec_session;
    const uint8_t *p = packet_of(os);
    const int size = os.packet_size;
    if (size < 1 || !(p[0] & 1)) return 0;
    if (p[0] != 1) return 1;
    // The picture height at 180 is the last field read and ends at byte 184.
    if (size < 184) return -1;
    const uint32_t kind = load_le32(p + 96);
    if (kind == 0x05589F80) {
        cs->media_type = MediaType::Video;
        cs->codec_id = riff_find_bitmap_id(load_le32(p + 68));
        const uint32_t num = load_le32(p + 164);
        if (num == 0 || num > 0x7FFFFFFF) return -1;
        // The frame duration is in units of 100 ns, so 400000 means 1/25 s.
        cs->time_base = Ratio{static_cast<int>(num), 10000000};
        codec_session_set_dimensions(cs, static_cast<int>(load_le32(p + 176)), static_cast<int>(load_le32(p + 180)));
    } else if (kind == 0x05589F81) {
        cs->media_type = MediaType::Audio;
        cs->codec_id = riff_find_wave_id(load_le16(p + 124));
        cs->channels = static_cast<int>(load_le16(p + 126));
        cs->sample_rate = static_cast<int>(load_le32(p + 128) & 0x7FFFFFFF);
        cs->bit_rate = static_cast<int32_t>(8 * int64_t{load_le32(p + 132)});
    }
    return 1;
}

// OGM data packets start with a flag byte and up to 7 bytes of length.
void ogm_packet_strip_header(Container *c, int index) {
    OggStream &os = stream_of(c, index);
    if (os.packet_size < 1) return;
    const int b = packet_of(os)[0];
    // The number of length bytes is split up: bits 6 and 7 of the flag byte give its low two bits,
    // and bit 1 adds 4. A flag byte of 0x40 means one length byte, so two bytes are dropped in
    // all.
    const int n = ((b & 2) << 1) | (b >> 6);
    if (n + 1 > os.packet_size) return;  // nothing behind it: leave the packet whole
    // Start and size move by the same amount, so the end of the packet stays where it was and the
    // buffer is left alone.
    os.packet_start += n + 1;
    os.packet_size -= n + 1;
}

}  // namespace

// A magic is the header's type byte, written in octal, followed by the codec's name. The type byte
// alone would not do, as Vorbis and the OGM rows share 1. A null entry means that the codec does
// without that optional step.
const OggHeaderParser ogg_header_parsers[] = {
    {"\001vorbis", 7, vorbis_header_parse, nullptr, nullptr, vorbis_header_release, vorbis_packet_duration},
    {"\200theora", 7, theora_header_parse, nullptr, theora_granule_to_timestamp, nullptr, theora_packet_duration},
    {"\177FLAC", 5, flac_header_parse, nullptr, nullptr, nullptr, flac_packet_duration},
    {"\001video", 6, ogm_header_parse, ogm_packet_strip_header, nullptr, nullptr, nullptr},
    {"\001audio", 6, ogm_header_parse, ogm_packet_strip_header, nullptr, nullptr, nullptr},
    {"\001text", 5, ogm_header_parse, ogm_packet_strip_header, nullptr, nullptr, nullptr},
    {"\001Direct Show Samples embedded in Ogg", 35, ogm_legacy_header_parse, ogm_packet_strip_header, nullptr,
     nullptr, nullptr},
};
// Computed from the table, so a new row is counted without further change.
const int ogg_header_parser_count = sizeof ogg_header_parsers / sizeof ogg_header_parsers[0];

// Expects data to start at the vendor string's length, so callers first strip their codec's own
// prefix. Lengths are little-endian and are checked against the bytes left before the pointer
// moves, so damaged input ends the walk early while the texts found so far are kept.
void vorbis_comment_parse(Container *c, const uint8_t *data, int size) {
    if (size < 4) return;
    const uint8_t *p = data, *end = data + size;
    const uint32_t vendor = load_le32(p);
    p += 4;
    if (vendor > static_cast<uint32_t>(end - p) || end - p - vendor < 4) return;
    p += vendor;
    int64_t count = load_le32(p);
    p += 4;
    // Ends when the announced entries are read or when fewer than 4 bytes remain for another
    // length. The count comes from the file, so it is not trusted to bound the reading by itself.
    while (end - p >= 4 && count > 0) {
        const uint32_t length = load_le32(p);
        p += 4;
        if (length > static_cast<uint32_t>(end - p)) break;
        const char *entry = reinterpret_cast<const char *>(p);
        // Moves on before the entry is examined, so that each continue below drops just this entry
        // and the walk stays aligned.
        p += length;
        count--;
        // The first equals sign divides name and value, so a value may contain further ones.
        const char *equals = static_cast<const char *>(std::memchr(entry, '=', length));
        if (!equals) continue;
        const size_t key_length = equals - entry, value_length = length - key_length - 1;
        // 31 characters plus the terminator fill key, and the names looked for below are all
        // shorter.
        if (key_length == 0 || value_length == 0 || key_length > 31) continue;
        char key[32];
        // Field names are matched without regard to case. The cast to unsigned char is needed
        // because toupper is undefined for negative values.
        for (size_t i = 0; i < key_length; i++) key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[i])));
        key[key_length] = '\0';
        char value[512];
        // Longer values are cut to 511 bytes, which leaves room for the terminator.
        const size_t kept = value_length < sizeof value - 1 ? value_length : sizeof value - 1;
        std::memcpy(value, equals + 1, kept);
        value[kept] = '\0';
        if (!std::strcmp(key, "AUTHOR") || !std::strcmp(key, "ARTIST"))
            text_copy_bounded(c->author, value, sizeof c->author);
        else if (!std::strcmp(key, "TITLE"))
            text_copy_bounded(c->title, value, sizeof c->title);
        else if (!std::strcmp(key, "COPYRIGHT"))
            text_copy_bounded(c->copyright, value, sizeof c->copyright);
        else if (!std::strcmp(key, "DESCRIPTION"))
            text_copy_bounded(c->comment, value, sizeof c->comment);
        else if (!std::strcmp(key, "GENRE"))
            text_copy_bounded(c->genre, value, sizeof c->genre);
        else if (!std::strcmp(key, "TRACKNUMBER"))
            c->track = std::atoi(value);
        else if (!std::strcmp(key, "ALBUM"))
            text_copy_bounded(c->album, value, sizeof c->album);
    }
    if (p != end) log_message(c, LogLevel::Info, "%d bytes after the Vorbis comments\n", static_cast<int>(end - p));
    if (count > 0) log_message(c, LogLevel::Info, "%lld Vorbis comments announced but not found\n", static_cast<long long>(count));
}
