// AVS video decoder: start-code scan, sequence and picture headers, slices
// and the macroblock loop, reference pictures and output order.
#include "codecs/blockvideo/cavs_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int SEQUENCE_HEADER = 0xB0, SEQUENCE_END = 0xB1, I_PICTURE = 0xB3, PB_PICTURE = 0xB6;
constexpr int LAST_SLICE_CODE = 0xAF;
// Highest frame_rate_code the shared table gives a rate for.
constexpr int LAST_FRAME_RATE_CODE = 8;
constexpr CavsVector UNAVAILABLE = {0, 0, 0, CAVS_REF_UNAVAILABLE};
constexpr CavsVector PENDING = {0, 0, 0, CAVS_REF_PENDING};

// Offset of the next 00 00 01 prefix at or after from, or -1.
int find_start_code(const uint8_t *data, int from, int size) {
    // The bound i + 3 < size guarantees that the code byte after the prefix exists, so callers may
    // read data[at + 3] for any result that is not -1.
    for (int i = std::max(from, 0); i + 3 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return -1;
}

// Clearing the record makes a second call on the same slot harmless, as its planes are then null.
void give_back(CavsDecoderState *s, CavsPicture *p) {
    if (p->picture.planes[0] && s->session->release_picture) s->session->release_picture(s->session, &p->picture);
    std::memset(p, 0, sizeof *p);
}

// The caller may still be reading the picture it was given last, so that one moves to parked
// instead of going back to the session. The slot is emptied either way, which leaves each buffer
// with one owner.
void release(CavsDecoderState *s, CavsPicture *p) {
    if (p->picture.planes[0] && p->picture.planes[0] == s->handed_out) {
        give_back(s, &s->parked);
        s->parked = *p;
        std::memset(p, 0, sizeof *p);
        return;
    }
    give_back(s, p);
}

// At the start of a call the caller is done with what it was given.
void end_hand_out(CavsDecoderState *s) {
    // From here on release() returns buffers directly until the next hand_out().
    s->handed_out = nullptr;
    give_back(s, &s->parked);
}

// Zeroing the recorded size makes the next usable sequence header allocate again, since a real
// picture is at least one macroblock wide and high.
void free_tables(CavsDecoderState *s) {
    memory_free_and_clear(&s->top_quantisers);
    memory_free_and_clear(&s->top_vectors[0]);
    memory_free_and_clear(&s->top_vectors[1]);
    memory_free_and_clear(&s->top_intra_modes);
    memory_free_and_clear(&s->top_border_luma);
    memory_free_and_clear(&s->top_border_cb);
    memory_free_and_clear(&s->top_border_cr);
    memory_free_and_clear(&s->colocated_vectors);
    memory_free_and_clear(&s->colocated_types);
    s->tables_mb_width = s->tables_mb_height = 0;
}

// Per-stream tables for the current macroblock size; false without memory.
bool allocate_tables(CavsDecoderState *s) {
    free_tables(s);
    const size_t w = (size_t)s->mb_width, count = w * (size_t)s->mb_height;
    s->top_quantisers = static_cast<uint8_t *>(memory_alloc_zeroed(w));
    // Two vectors per macroblock column plus two spare entries: 45 macroblocks need 92.
    for (auto &t : s->top_vectors) t = static_cast<CavsVector *>(memory_alloc_zeroed((2 * w + 2) * sizeof(CavsVector)));
    s->top_intra_modes = static_cast<int32_t *>(memory_alloc_zeroed(2 * w * sizeof(int32_t)));
    s->top_border_luma = static_cast<uint8_t *>(memory_alloc_zeroed((w + 1) * 16));
    s->top_border_cb = static_cast<uint8_t *>(memory_alloc_zeroed((w + 1) * 10));
    s->top_border_cr = static_cast<uint8_t *>(memory_alloc_zeroed((w + 1) * 10));
    // Four vectors and one type are kept for each macroblock of the whole picture, unlike the
    // tables above, which cover a single row.
    s->colocated_vectors = static_cast<CavsVector *>(memory_alloc_zeroed(4 * count * sizeof(CavsVector)));
    s->colocated_types = static_cast<uint8_t *>(memory_alloc_zeroed(count));
    // All or nothing: one failed allocation frees the others, so the recorded size is non-zero
    // only while the full set exists.
    if (!s->top_quantisers || !s->top_vectors[0] || !s->top_vectors[1] || !s->top_intra_modes ||
        !s->top_border_luma || !s->top_border_cb || !s->top_border_cr || !s->colocated_vectors ||
        !s->colocated_types) {
        free_tables(s);
        return false;
    }
    s->tables_mb_width = s->mb_width;
    s->tables_mb_height = s->mb_height;
    return true;
}

// Checks come before any change of state, so a truncated header or one with an unusable size
// leaves the previous sequence in force. A header that keeps the macroblock size also keeps the
// references, which allows it to be repeated in mid-stream.
void read_sequence_header(CavsDecoderState *s, const uint8_t *body, int size) {
    CodecSession *session = s->session;
    BitReader *br = &s->bit_reader;
    bitreader_init(br, body, size);
    bitreader_skip(br, 8 + 8 + 1);  // profile, level, progressive_sequence
    const int width = (int)bitreader_read(br, 14), height = (int)bitreader_read(br, 14);
    bitreader_skip(br, 2 + 3 + 4);  // chroma format, sample precision, aspect ratio
    const int frame_rate_code = (int)bitreader_read(br, 4);
    bitreader_skip(br, 18 + 1 + 12);  // bit rate and its marker
    const int low_delay = (int)bitreader_read1(br);
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "truncated AVS sequence header\n");
        return;
    }
    if (width == 0 || height == 0 || image_check_dimensions(session, width, height) < 0) {
        log_message(session, LogLevel::Error, "AVS sequence header with unusable size %dx%d\n", width, height);
        return;
    }
    // Rounds up to whole macroblocks: a height of 1080 gives 1095 >> 4 = 68 rows, or 1088 lines in
    // the picture buffer.
    const int mb_width = (width + 15) >> 4, mb_height = (height + 15) >> 4;
    if (mb_width != s->tables_mb_width || mb_height != s->tables_mb_height) {
        // Pictures of the old size cannot serve as references of the new one.
        release(s, &s->references[0]);
        release(s, &s->references[1]);
        release(s, &s->current);
        s->output_pending = 0;
        s->mb_width = mb_width;
        s->mb_height = mb_height;
        if (!allocate_tables(s)) {
            log_message(session, LogLevel::Error, "no memory for AVS tables of %dx%d\n", width, height);
            // Pictures are refused until a later header manages to allocate the tables.
            s->sequence_seen = 0;
            return;
        }
    }
    s->width = width;
    s->height = height;
    s->low_delay = low_delay;
    session->width = width;
    session->height = height;
    session->coded_width = width;
    session->coded_height = height;
    session->picture_buffer_width = 16 * mb_width;
    session->picture_buffer_height = 16 * mb_height;
    // A code outside the table leaves the session's time base as it was. Otherwise the time base
    // is the inverse of the rate, so 25/1 becomes 1/25.
    if (frame_rate_code >= 1 && frame_rate_code <= LAST_FRAME_RATE_CODE) {
        const Ratio rate = mpeg12_frame_rates[frame_rate_code];
        session->time_base = Ratio{rate.den, rate.num};
    }
    s->sequence_seen = 1;
}

// Bit offset where the payload of a unit of size bytes ends: before its
// trailing zero bytes and the final 1 bit of its stuffing.
int64_t payload_end_bits(const uint8_t *data, int size) {
    while (size > 0 && data[size - 1] == 0) size--;
    if (size == 0) return 0;
    // The lowest set bit of the last non-zero byte is the stuffing bit, and it is excluded with
    // the zeros after it: three bytes ending in 0x90 give 24 - (4 + 1) = 19.
    return int64_t{8} * size - (__builtin_ctz(data[size - 1]) + 1);
}

// The macroblocks of one slice from the reader's position; the slice's
// payload ends at end_bits.
void decode_slice(CavsDecoderState *s, int64_t end_bits) {
    BitReader *br = &s->bit_reader;
    auto more = [&] { return bitreader_position(br) < end_bits; };
    const int total = s->mb_width * s->mb_height;
    for (;;) {
        if (s->picture_type == 1) {
            cavs_decode_intra_macroblock(s, 0);
        } else {
            // With skip mode on, each coded macroblock is preceded by a count of skipped ones. An
            // unreadable count is taken as the rest of the picture, and a large one is cut to what
            // is left, so the loop stays within the picture.
            if (s->skip_mode_flag) {
                const uint32_t run = bitreader_read_ue(br);
                const int64_t left = total - (int64_t{s->macroblock_y} * s->mb_width + s->macroblock_x);
                const int64_t skips = std::min<int64_t>(run == BITREADER_UE_INVALID ? left : run, left);
                for (int64_t i = 0; i < skips; i++) {
                    if (s->picture_type == 2) cavs_decode_p_macroblock(s, 1);
                    else cavs_decode_b_macroblock(s, 6);
                    if (!cavs_advance_macroblock(s)) return;
                }
                // A slice may end with a run of skipped macroblocks and no coded one after it.
                if (!more()) return;
            }
            const uint32_t k = bitreader_read_ue(br);
            // Skipped macroblocks have type 1 in P and 6 in B pictures. When runs already express
            // them, the coded numbers start one type higher.
            const int64_t base = s->picture_type == 2 ? (s->skip_mode_flag ? 2 : 1) : (s->skip_mode_flag ? 7 : 6);
            // The sum is formed in 64 bits and capped so that the conversions to int below cannot
            // overflow. Types past the inter range are intra: in a P picture with skip mode, k 4
            // gives type 6 and intra argument 0.
            const int64_t t = std::min<int64_t>(int64_t{k} + base, 1 << 20);
            if (s->picture_type == 2) {
                if (t <= 5) cavs_decode_p_macroblock(s, (int)t);
                else cavs_decode_intra_macroblock(s, (int)(t - 6));
            } else {
                if (t <= 29) cavs_decode_b_macroblock(s, (int)t);
                else cavs_decode_intra_macroblock(s, (int)(t - 30));
            }
        }
        if (!cavs_advance_macroblock(s)) return;
        // The overread test ends a damaged slice whose reading ran past the data.
        if (!more() || bitreader_overread(br)) return;
    }
}

// Slice header and macroblocks of the slice in data[0..size), whose start
// code has the given position.
void decode_slice_unit(CavsDecoderState *s, int position, const uint8_t *data, int size) {
    // The start code's last byte is the macroblock row, so a damaged code could name a row beyond
    // the tables.
    if (position >= s->mb_height) {
        log_message(s->session, LogLevel::Error, "slice at macroblock row %d of a picture of %d rows refused\n",
                    position, s->mb_height);
        return;
    }
    BitReader *br = &s->bit_reader;
    bitreader_init(br, data, size);
    if (s->height > 2800) bitreader_skip(br, 3);  // slice_vertical_position_extension
    // Without a fixed picture quantiser each slice brings its own and replaces the one from the
    // picture header.
    if (!s->picture_fixed_qp) {
        s->fixed_quantiser = (int)bitreader_read1(br);
        s->quantiser = (int)bitreader_read(br, 6);
    }
    // The bit has to be read even though its value only leads to a log message, because the
    // macroblock data follows it.
    if (s->picture_type != 1 || (s->picture_structure == 0 && position >= s->mb_height / 2)) {
        if (bitreader_read1(br))
            log_message(s->session, LogLevel::Error, "AVS weighted prediction is not supported; decoding without it\n");
    }
    cavs_start_row(s, position, true);
    decode_slice(s, payload_end_bits(data, size));
}

// The caller gets a copy of the descriptor while the decoder keeps the buffer. planes[0]
// identifies it, so that release() can hold it back until the next decode call.
void hand_out(CavsDecoderState *s, CavsPicture *p, Picture *out, int *out_size) {
    s->handed_out = p->picture.planes[0];
    *out = p->picture;
    *out_size = 32;
}

// Parses the header, checks that the needed references exist, acquires a buffer, decodes the
// slices and then settles output order. A refused picture leaves *out_size at 0 and the references
// in place, though header fields already read stay in the state.
void decode_picture(CavsDecoderState *s, int code, const uint8_t *body, int size, Picture *out, int *out_size) {
    CodecSession *session = s->session;
    *out_size = 0;
    if (!s->sequence_seen) {
        log_message(session, LogLevel::Error, "AVS picture before any sequence header refused\n");
        return;
    }
    if (code == I_PICTURE) {
        if (!s->key_picture_seen) {
            release(s, &s->references[0]);
            release(s, &s->references[1]);
            s->output_pending = 0;
            s->key_picture_seen = 1;
        }
    } else if (!s->key_picture_seen) {
        return;
    }
    BitReader *br = &s->bit_reader;
    bitreader_init(br, body, size);
    bitreader_skip(br, 16);  // bbv_delay
    int type = 1;
    if (code == PB_PICTURE) {
        // The two bits give 1 to 4, where 2 is P and 3 is B; 1 and 4 are refused further down.
        type = (int)bitreader_read(br, 2) + 1;
    } else {
        if (bitreader_read1(br)) bitreader_skip(br, 24);  // time_code
        bitreader_skip(br, 1);                            // marker bit
    }
    const int picture_distance = (int)bitreader_read(br, 8);
    if (s->low_delay) bitreader_read_ue(br);  // bbv_check_times
    s->progressive_frame = (int)bitreader_read1(br);
    s->picture_structure = s->progressive_frame ? 1 : (int)bitreader_read1(br);
    if (code == PB_PICTURE && s->picture_structure == 0) bitreader_skip(br, 1);  // advanced_pred_mode_disable
    bitreader_skip(br, 2);  // top_field_first, repeat_first_field
    s->picture_fixed_qp = s->fixed_quantiser = (int)bitreader_read1(br);
    s->quantiser = (int)bitreader_read(br, 6);
    if (code == I_PICTURE) {
        if (!s->progressive_frame && !s->picture_structure) bitreader_skip(br, 1);
    } else if (type == 2 || s->picture_structure == 0) {
        s->picture_reference_flag = (int)bitreader_read1(br);
    }
    bitreader_skip(br, 4);  // reserved
    if (code == PB_PICTURE) s->skip_mode_flag = (int)bitreader_read1(br);
    s->loop_filter_disable = (int)bitreader_read1(br);
    // The offsets are reset for each picture, so one that carries none does not inherit the
    // previous ones. Unreadable values count as 0.
    s->alpha_offset = s->beta_offset = 0;
    if (!s->loop_filter_disable && bitreader_read1(br)) {
        const int32_t a = bitreader_read_se(br), b = bitreader_read_se(br);
        s->alpha_offset = std::clamp(a == BITREADER_SE_INVALID ? 0 : a, -64, 64);
        s->beta_offset = std::clamp(b == BITREADER_SE_INVALID ? 0 : b, -64, 64);
    }
    if (bitreader_overread(br)) {
        log_message(session, LogLevel::Error, "truncated AVS picture header\n");
        return;
    }
    if (s->picture_structure == 0 && !s->field_coding_logged) {
        // Decoded as one frame: the fields' own predictions are not formed.
        log_message(session, LogLevel::Error, "AVS field-coded pictures are not supported; decoding them as frames\n");
        s->field_coding_logged = 1;
    }
    if (code == PB_PICTURE && (type < 2 || type > 3)) {
        log_message(session, LogLevel::Error, "AVS picture coding type %d refused\n", type - 1);
        return;
    }
    if (type >= 2 && !s->references[0].picture.planes[0]) return;
    if (type == 3 && !s->references[1].picture.planes[0]) return;
    s->picture_type = type;

    // A B picture stays in current after its output, and this is where its buffer is given up.
    release(s, &s->current);
    if (session->acquire_picture(session, &s->current.picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for an AVS picture\n");
        // Clears whatever the failed call may have left, so that a later release() does not return
        // a buffer that was never acquired.
        std::memset(&s->current, 0, sizeof s->current);
        return;
    }
    Picture &pic = s->current.picture;
    pic.picture_type = type;
    pic.is_key = type == 1;
    s->current.picture_type = type;
    s->luma_pitch = pic.line_sizes[0];
    s->chroma_pitch = pic.line_sizes[1];
    // Offsets of the four 8x8 luma blocks within a macroblock, recomputed because the pitch comes
    // with each acquired picture.
    s->luma_block_offsets[0] = 0;
    s->luma_block_offsets[1] = 8;
    s->luma_block_offsets[2] = 8 * s->luma_pitch;
    s->luma_block_offsets[3] = 8 * s->luma_pitch + 8;
    for (int e : {0, 4, 8, 12, 16, 20, 7, 19}) s->vector_cache[e] = UNAVAILABLE;
    // The entries 12 further on hold the same blocks for the second set of vectors, so both start
    // out as pending.
    for (int e : {CAVS_BLOCK0, CAVS_BLOCK1, CAVS_BLOCK2, CAVS_BLOCK3})
        s->vector_cache[e] = s->vector_cache[e + 12] = PENDING;
    s->left_quantiser = s->quantiser;

    const int d = 2 * picture_distance;
    s->current.display_order = d;
    const int r0 = s->references[0].display_order, r1 = s->references[1].display_order;
    // Distances wrap modulo 512: a reference at 508 and a picture at 2 are 2 - 508 + 512 = 6
    // apart. For B pictures references[0] is the later one in display order, hence the reversed
    // subtraction.
    s->reference_distance[0] = type == 3 ? (r0 - d + 512) % 512 : (d - r0 + 512) % 512;
    s->reference_distance[1] = (d - r1 + 512) % 512;
    for (int i = 0; i < 2; i++) {
        const int dist = s->reference_distance[i];
        // A distance of 0 would divide by zero and gets a factor of 0 instead.
        s->scale_denominators[i] = dist ? 512 / dist : 0;
        if (type != 3) s->direct_denominators[i] = dist ? 16384 / dist : 0;
    }
    // The ratio of the two distances with 512 standing for 1: distances 4 and 2 give 4 * 256 =
    // 1024, a factor of 2.
    if (type == 3) s->symmetric_factor = s->reference_distance[0] * s->scale_denominators[1];

    // Slices: each starts with a start code after the header's stuffing;
    // without one the macroblocks follow the header directly.
    const int header_end = (bitreader_position(br) + 7) >> 3;
    int at = find_start_code(body, header_end, size);
    // When no start code is found, at is -1 and differs from header_end, so body[at + 3] is not
    // evaluated. decode_slice then continues at the header's bit position, and its end is counted
    // from the same start of body.
    if (at != header_end || body[at + 3] > LAST_SLICE_CODE) {
        cavs_start_row(s, 0, true);
        decode_slice(s, payload_end_bits(body, at < 0 ? size : at));
    }
    while (at >= 0) {
        const int slice_code = body[at + 3];
        const int next = find_start_code(body, at + 4, size);
        if (slice_code <= LAST_SLICE_CODE)
            decode_slice_unit(s, slice_code, body + at + 4, (next < 0 ? size : next) - (at + 4));
        at = next;
    }

    // B pictures are not used as references and are already in display order, so they go out at
    // once and stay in current.
    if (type == 3) {
        hand_out(s, &s->current, out, out_size);
        return;
    }
    // The order matters: the older reference is released before its slot is overwritten, and
    // current is cleared last so that the new reference has a single owner.
    release(s, &s->references[1]);
    s->references[1] = s->references[0];
    s->references[0] = s->current;
    std::memset(&s->current, 0, sizeof s->current);
    if (s->low_delay) {
        // Without B pictures nothing is reordered: out at once.
        hand_out(s, &s->references[0], out, out_size);
        s->output_pending = 0;
        return;
    }
    if (s->output_pending && s->references[1].picture.planes[0]) hand_out(s, &s->references[1], out, out_size);
    s->output_pending = 1;
}

}  // namespace

int cavs_decoder_init(CodecSession *session) {
    auto *s = static_cast<CavsDecoderState *>(session->private_state);
    s->session = session;
    session->pixel_layout = PixelLayout::Planar420;
    return 0;
}

// Returns the number of bytes consumed, which is the whole packet. If a packet holds several
// pictures that produce output, the last one is what the caller receives. Null or empty data
// drains the decoder.
int cavs_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *data, int size) {
    auto *s = static_cast<CavsDecoderState *>(session->private_state);
    s->session = session;
    // Calling the decoder again ends the caller's right to the previous picture, even if this
    // packet yields nothing.
    end_hand_out(s);
    if (!data || size <= 0) {
        *out_size = 0;
        if (s->output_pending && s->references[0].picture.planes[0]) {
            hand_out(s, &s->references[0], out, out_size);
            // Cleared so that a second empty packet returns no picture instead of the same one
            // again.
            s->output_pending = 0;
        }
        return 0;
    }
    *out_size = 0;
    int at = find_start_code(data, 0, size);
    while (at >= 0) {
        const int code = data[at + 3];
        const int body = at + 4;
        int next = find_start_code(data, body, size);
        if (code == SEQUENCE_HEADER) {
            // Remembered to detect a header that changes the size after a picture was already
            // output from this packet.
            const int width = session->width, height = session->height;
            read_sequence_header(s, data + body, (next < 0 ? size : next) - body);
            // A picture handed out earlier in this packet cannot be read
            // with the new size: it is withdrawn.
            if (*out_size && (session->width != width || session->height != height)) {
                *out_size = 0;
                s->handed_out = nullptr;
            }
        } else if (code == I_PICTURE || code == PB_PICTURE) {
            // The picture runs up to the next start code that is not a slice.
            while (next >= 0 && data[next + 3] <= LAST_SLICE_CODE) next = find_start_code(data, next + 4, size);
            int got = 0;
            // A local result is needed because decode_picture zeroes its size first; a later
            // picture without output would otherwise erase an earlier one.
            Picture picture;
            decode_picture(s, code, data + body, (next < 0 ? size : next) - body, &picture, &got);
            if (got) {
                *out = picture;
                *out_size = got;
            }
        } else if (code == SEQUENCE_END) {
            // Nothing to do: the next sequence header sets up what changes.
        }
        at = next;
    }
    return size;
}

void cavs_decoder_flush(CodecSession *session) {
    auto *s = static_cast<CavsDecoderState *>(session->private_state);
    s->key_picture_seen = 0;
    s->output_pending = 0;
}

int cavs_decoder_close(CodecSession *session) {
    auto *s = static_cast<CavsDecoderState *>(session->private_state);
    s->session = session;
    // Comes before the releases: with handed_out still set, one of them would move its picture to
    // parked, and nothing afterwards would give it back.
    end_hand_out(s);
    release(s, &s->current);
    release(s, &s->references[0]);
    release(s, &s->references[1]);
    free_tables(s);
    return 0;
}

Codec cavs_decoder = {
    .name = "cavs",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::AvsVideo,
    .private_size = sizeof(CavsDecoderState),
    .init = cavs_decoder_init,
    .encode = nullptr,
    .close = cavs_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return cavs_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = CodecCapability::DelayedOutput,
    .next = nullptr,
    .flush = cavs_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
