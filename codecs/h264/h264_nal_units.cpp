// The NAL unit layer of the H.264 decoder: finds each unit of a buffer
// (after a start code or a length prefix), removes its emulation-prevention
// bytes, and hands it to the parameter-set, SEI, slice and partition handlers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_nal.h"
#include "util/log.h"

namespace {

// Zero bytes kept after every unescaped payload: readers that load whole
// words near the end see zeros, never what a longer earlier payload left.
constexpr int UNESCAPE_PADDING = 16;

// SEI user data unregistered: bytes of it read for the producer's text.
constexpr int USER_DATA_LIMIT = 271;

// A reader over bits bits at data; the empty reader when either is negative.
void open_reader(BitReader *br, const uint8_t *data, int bytes, int bits) {
    // The empty reader replaces whatever br held before, so no bits of an earlier unit can be read
    // through it.
    if (bytes < 0 || bits < 0) {
        *br = BitReader{};
        return;
    }
    bitreader_init_bits(br, data, bits);
}

// The producer's build number from the text of a user-data message (after
// its 16-byte identifier), when the message is long enough to hold text.
void read_user_data(H264DecoderState *h, BitReader *br, int payload_size) {
    CodecSession *session = h->s.session;
    // Only what the message holds, and only what the unit holds of it.
    const int in_unit = bitreader_bits_left(br) / 8;
    // count is the smallest of the declared size, the text limit and the whole bytes left in the
    // unit, and is not negative. A declared size of 300 gives 271 when 400 bytes are left and 40
    // when 40 are left.
    const int count = std::min(std::min(payload_size, USER_DATA_LIMIT), std::max(in_unit, 0));
    // Text begins at byte 16, so a count of 16 or less holds none. The declared size is still
    // skipped, to leave the reader where the message ends.
    if (payload_size <= 15 || count <= 16) {
        bitreader_skip(br, int64_t(payload_size) * 8);
        return;
    }
    char text[USER_DATA_LIMIT + 1];
    for (int i = 0; i < count; i++) text[i] = char(bitreader_read(br, 8));
    // The terminator fits because text has one byte more than the largest count; sscanf and the
    // log message both depend on it.
    text[count] = 0;
    int build = 0;
    if (std::sscanf(text + 16, "x264 - core %d", &build) == 1 && build >= 0) h->encoder_build = build;
    if (session && (session->debug_flags & DebugFlag::Workarounds))
        log_message(session, LogLevel::Debug, "user data: \"%s\"\n", text + 16);
    // count is at most payload_size, so this skip is not negative: a message of 300 bytes, of
    // which 271 were read, skips 29 more.
    bitreader_skip(br, int64_t(payload_size - count) * 8);
}

// Walks the messages of an SEI unit, each a type, a size and a payload. User data goes to
// read_user_data, which moves past the declared size itself; other types are skipped by size, so
// both ways leave the reader at the next message.
void read_sei(H264DecoderState *h) {
    BitReader *br = &h->s.bit_reader;
    // A type and a size take at least one byte each, so 16 bits or fewer cannot hold a message
    // with a payload.
    while (bitreader_position(br) + 16 < br->bit_count) {
        int type = 0, size = 0, byte;
        // A byte of 255 adds to the sum and announces another byte: FF 05 gives 255 + 5 = 260. The
        // overread test ends the loop when the unit runs out among such bytes.
        do {
            byte = int(bitreader_read(br, 8));
            type += byte;
        } while (byte == 255 && !bitreader_overread(br));
        do {
            byte = int(bitreader_read(br, 8));
            size += byte;
        } while (byte == 255 && !bitreader_overread(br));
        if (bitreader_overread(br)) return;
        if (type == 5)
            read_user_data(h, br, size);
        else
            bitreader_skip(br, int64_t(size) * 8);
        bitreader_align(br);
    }
}

// Whether the slice just parsed is decoded, by redundancy, hurry and skip level.
bool slice_passes(const H264DecoderState *h) {
    // The levels add up: 8 drops slices with nal_ref_idc 0, 16 also B slices, 32 all but intra
    // slices and 48 everything. At level 20 a P slice passes only when its nal_ref_idc is not 0.
    // Without a session the level is 0 and drops nothing.
    const int k = h->s.session ? h->s.session->picture_discard_level : 0;
    if (h->redundant_pic_count != 0 || h->s.hurry_level > 4) return false;
    if (k >= 48) return false;
    if (k >= 32 && h->slice_type != PictureType::Intra) return false;
    if (k >= 16 && h->slice_type == PictureType::Bidirectional) return false;
    if (k >= 8 && h->nal_ref_idc == 0) return false;
    return true;
}

void release_all_references(H264DecoderState *h) {
    // Goes over the whole array rather than long_term_count entries, and clears each slot so that
    // a later call cannot release the same picture twice.
    for (CodecPicture *&p : h->long_term_references) {
        if (p) release_h264_reference(h, p);
        p = nullptr;
    }
    for (int i = 0; i < h->short_term_count && i < 32; i++) {
        if (h->short_term_references[i]) release_h264_reference(h, h->short_term_references[i]);
        h->short_term_references[i] = nullptr;
    }
    h->long_term_count = 0;
    h->short_term_count = 0;
}

// A growable payload buffer with room for bytes and the zero padding.
uint8_t *payload_buffer(H264DecoderState *h, int index, int bytes) {
    // The sum is formed unsigned, so a count near INT32_MAX does not overflow when the padding is
    // added.
    const uint32_t needed = uint32_t(bytes) + UNESCAPE_PADDING;
    uint8_t *grown = static_cast<uint8_t *>(buffer_grow(h->unescaped_buffers[index], &h->unescaped_buffer_sizes[index],
                                                        needed));
    if (!grown) return nullptr;
    h->unescaped_buffers[index] = grown;
    return grown;
}

}  // namespace

// Handles the units of one buffer in order and returns the position reached, 0 for empty input, or
// -1 when memory runs out. A damaged slice header is logged and the walk goes on, but a bad length
// prefix ends it, since the next unit cannot be located without it.
int decode_h264_nal_units(H264DecoderState *h, const uint8_t *buf, int size) {
    MpegVideoState *s = &h->s;
    CodecSession *session = s->session;
    // With PartialPictures set, slice_number and the current picture carry over from the previous
    // call; otherwise they start afresh with each buffer.
    if (!(s->flags2 & CodecFlag2::PartialPictures)) {
        h->slice_number = 0;
        s->this_picture_ref = nullptr;
    }
    if (!buf || size <= 0) return 0;
    int pos = 0;
    for (;;) {
        const uint8_t *unit;
        int available, declared = -1;
        if (!h->length_prefixed) {
            const uint8_t *code = h264_find_start_code(buf + pos, buf + size);
            // A start code needs a header byte after it, so one that ends the buffer stops the
            // walk, as does finding none. pos then still stands just after the last unit.
            if (code + 3 >= buf + size) return pos;
            pos = int(code - buf) + 3;
            unit = buf + pos;
            available = size - pos;
        } else {
            if (pos >= size) return pos;
            if (h->length_size <= 0 || h->length_size > 4) {
                log_message(session, LogLevel::Error, "NAL unit length of %d bytes\n", h->length_size);
                return pos;
            }
            if (size - pos < h->length_size) {
                log_message(session, LogLevel::Error, "NAL unit length cut short\n");
                return pos;
            }
            uint32_t length = 0;
            for (int k = 0; k < h->length_size; k++) length = length << 8 | buf[pos + k];
            pos += h->length_size;
            if (length == 1) {
                pos++;
                continue;
            }
            // The end is computed in 64 bits because pos plus a large length would overflow an
            // int. An empty unit stops the walk here too.
            if (length == 0 || length > uint32_t(INT32_MAX) || int64_t(pos) + length > size) {
                log_message(session, LogLevel::Error, "NAL unit length %u does not fit the packet\n", length);
                return pos;
            }
            declared = int(length);
            unit = buf + pos;
            available = declared;
        }
        const uint8_t header = unit[0];
        h->nal_ref_idc = header >> 5;
        h->nal_unit_type = header & 31;
        const uint8_t *src = unit + 1;
        bool escaped;
        // The header byte is left out. In start-code form available runs to the end of the buffer,
        // and it is the extent that stops at the next start code.
        const int extent = h264_payload_extent(src, available - 1, &escaped);
        const uint8_t *payload = src;
        int length = extent;
        if (escaped) {
            const int index = h->nal_unit_type == 4 ? 1 : 0;
            uint8_t *dst = payload_buffer(h, index, extent);
            if (!dst) {
                log_message(session, LogLevel::Error, "out of memory for a NAL unit of %d bytes\n", extent);
                return -1;
            }
            length = h264_unescape_payload(src, extent, dst);
            std::memset(dst + length, 0, UNESCAPE_PADDING);
            payload = dst;
        }
        // Counts coded bytes plus the header, before unescaping and trimming shorten length,
        // because pos moves through the coded buffer.
        const int consumed = extent + 1;
        while (length > 0 && payload[length - 1] == 0) length--;
        // Drops the stop bit and the zeros below it. With 10 bytes ending in 0x58 (01011000) there
        // are 3 zeros, so 80 - 3 - 1 = 76 bits remain. The trimming above ensures a nonzero last
        // byte, without which __builtin_ctz is undefined.
        const int bits = length ? 8 * length - __builtin_ctz(payload[length - 1]) - 1 : 0;
        if (session && (session->debug_flags & DebugFlag::StartCodes))
            log_message(session, LogLevel::Debug, "NAL %d at %d of %d, %d bytes\n", h->nal_unit_type, pos, size,
                        length);
        if (declared >= 0 && consumed != declared)
            log_message(session, LogLevel::Error, "NAL unit of %d bytes where its length says %d\n", consumed,
                        declared);
        pos += consumed;

        // SEI units carry nal_ref_idc 0 as well, so their user data goes unread at these levels.
        // pos has already moved past the unit.
        if ((s->hurry_level == 1 || (session && session->picture_discard_level >= 8)) && h->nal_ref_idc == 0)
            continue;

        switch (h->nal_unit_type) {
            // An IDR picture refers to nothing decoded before it, so the references go before its
            // slice header is parsed.
            case 5:
                release_all_references(h);
                [[fallthrough]];
            case 1:
                open_reader(&s->bit_reader, payload, length, bits);
                // An unpartitioned slice has its residuals in the same bits as its header, so both
                // residual readers share the main one.
                h->intra_residual_reader = h->inter_residual_reader = &s->bit_reader;
                s->partitions_allowed = 0;
                if (const int parsed = h264_parse_slice_header(h); parsed < 0) {
                    if (parsed == H264_SLICE_AWAITS_DRAIN) return pos;
                    log_message(session, LogLevel::Error, "slice header damaged; slice skipped\n");
                    break;
                }
                if (s->this_picture_ref) s->this_picture_ref->picture.is_key = h->nal_unit_type == 5;
                if (slice_passes(h)) decode_h264_slice_data(h);
                break;
            case 2:
                open_reader(&s->bit_reader, payload, length, bits);
                // Partition A brings only the header here. Clearing both readers keeps partitions
                // of an earlier slice from being paired with this one; decoding waits for
                // partition C.
                h->intra_residual_reader = h->inter_residual_reader = nullptr;
                s->partitions_allowed = 1;
                if (const int parsed = h264_parse_slice_header(h); parsed == H264_SLICE_AWAITS_DRAIN)
                    return pos;
                else if (parsed < 0)
                    log_message(session, LogLevel::Error, "slice header of partition A damaged\n");
                break;
            case 3:
                open_reader(&h->partition_b_reader, payload, length, bits);
                h->intra_residual_reader = &h->partition_b_reader;
                break;
            case 4:
                open_reader(&h->partition_c_reader, payload, length, bits);
                h->inter_residual_reader = &h->partition_c_reader;
                // A partitioned slice is decoded only at this point, so one whose partition B has
                // not come since its partition A is left out. A plain slice in between clears
                // partitions_allowed and has the same effect.
                if (h->intra_residual_reader && s->partitions_allowed && s->context_ready && slice_passes(h))
                    decode_h264_slice_data(h);
                break;
            case 6:
                open_reader(&s->bit_reader, payload, length, bits);
                read_sei(h);
                break;
            case 7:
                open_reader(&s->bit_reader, payload, length, bits);
                h264_parse_sequence_parameter_set(h);
                if (s->flags & CodecFlag::LowDelay) s->no_reordering = 1;
                // Values above 1 are left alone, because parsing the set may just have raised the
                // count to its number of reference frames.
                if (session && session->has_reordered_frames <= 1)
                    session->has_reordered_frames = s->no_reordering ? 0 : 1;
                break;
            case 8:
                open_reader(&s->bit_reader, payload, length, bits);
                // The bit count lets the parser tell whether the optional tail of the set is
                // there.
                h264_parse_picture_parameter_set(h, bits);
                break;
            default:
                // Types 0 and 9 to 19, access unit delimiters among them, are passed over without
                // a message.
                if (h->nal_unit_type >= 20)
                    log_message(session, LogLevel::Error, "NAL unit type %d is not supported; skipped\n",
                                h->nal_unit_type);
                break;
        }
    }
}
