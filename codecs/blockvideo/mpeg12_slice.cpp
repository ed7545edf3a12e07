// MPEG-1/2 slice layer: the slice header, macroblock addressing with
// escapes, stuffing and skipped runs, the vectors into the picture's tables,
// the end-of-picture check, and parallel slice jobs that each decode the
// slices of a band of macroblock rows.
#include <bit>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_internal.h"
#include "codecs/blockvideo/mpeg12_reconstruct.h"
#include "codecs/blockvideo/mpeg12_start_code.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"

namespace {

[[gnu::always_inline]] inline int read_increment(BitReader &br) {
    // The first table level in place: it holds every code but escapes and stuffing.
    const VlcEntry *const table = mpeg12_address_increment_vlc.entries;
    const VlcEntry e = table[bitreader_peek(&br, MPEG12_ADDRESS_VLC_BITS)];
    if (e.length >= 0) {
        bitreader_consume(&br, e.length);
        return e.symbol;
    }
    return bitreader_read_vlc<2>(&br, table, MPEG12_ADDRESS_VLC_BITS);
}

// Where store_vectors writes, the same through a slice.
struct VectorStore {
    int16_t (*mv[2])[2];
    int row_pitch;  // entries from one row of 8x8 blocks to the next in the picture's tables
    int origin;     // the second field's rows lie between the first's
    bool field_picture, bidirectional;
};

VectorStore vector_store_of(const MpegVideoState *s) {
    VectorStore v;
    v.field_picture = s->picture_structure != 3;
    v.bidirectional = s->picture_type == PictureType::Bidirectional;
    // A frame picture's tables start zero and only its own slices write
    // them: an intra picture's vectors and a P picture's backward ones stay
    // zero, and are not stored again.
    const bool intra = s->picture_type != PictureType::Predicted && !v.bidirectional;  // every macroblock
    v.mv[0] = v.field_picture || !intra ? s->this_picture.motion_vectors[0] : nullptr;
    v.mv[1] = v.field_picture || v.bidirectional ? s->this_picture.motion_vectors[1] : nullptr;
    v.row_pitch = s->block8_pitch << (v.field_picture ? 1 : 0);
    v.origin = v.field_picture && !s->first_field ? s->block8_pitch : 0;
    return v;
}

// Two entries of vector v as they lie in memory.
inline uint64_t vector_pair(const int v[2]) {
    const uint16_t x = static_cast<uint16_t>(v[0]), y = static_cast<uint16_t>(v[1]);
    uint32_t one;
    if constexpr (std::endian::native == std::endian::little)
        one = x | uint32_t(y) << 16;
    else
        one = uint32_t(x) << 16 | y;
    return one | uint64_t(one) << 32;
}

// Vectors of the macroblock just decoded, at entry xy of the tables, for
// both of its rows of 8x8 blocks (concealment and later pictures read them).
void store_vectors(const MpegVideoState *s, const VectorStore &store, ptrdiff_t xy) {
    const int w = store.row_pitch;
    // Both blocks of a row take the same vector: one store of the pair.
    uint64_t forward[2] = {}, backward[2] = {};
    if (!s->macroblock_is_intra) {
        const bool one_vector = s->vector_layout == VectorLayout::Single ||
                                (store.field_picture && s->vector_layout == VectorLayout::Field);
        forward[0] = vector_pair(s->vectors[0][0]);
        if (store.bidirectional) backward[0] = vector_pair(s->vectors[1][0]);
        if (one_vector) {
            forward[1] = forward[0];
            backward[1] = backward[0];
        } else {
            forward[1] = vector_pair(s->vectors[0][1]);
            if (store.bidirectional) backward[1] = vector_pair(s->vectors[1][1]);
        }
    }
    if (auto *mv = store.mv[0]) {
        std::memcpy(mv + xy, &forward[0], sizeof forward[0]);
        std::memcpy(mv + xy + w, &forward[1], sizeof forward[1]);
    }
    if (auto *mv = store.mv[1]) {
        std::memcpy(mv + xy, &backward[0], sizeof backward[0]);
        std::memcpy(mv + xy + w, &backward[1], sizeof backward[1]);
    }
}

// After store_vectors at entry xy: widens the range of entries holding
// unset forward vectors if it stored some; clears *more once both are known.
void note_unset_vectors(MpegVideoState *s, const VectorStore &store, ptrdiff_t xy, bool *more) {
    const bool first = s->vectors[0][0][0] == MPEG12_UNSET_VECTOR, second = s->vectors[0][1][0] == MPEG12_UNSET_VECTOR;
    if (!first && !second) {
        *more = false;
        return;
    }
    if (s->macroblock_is_intra) return;
    const bool one_vector = s->vector_layout == VectorLayout::Single ||
                            (store.field_picture && s->vector_layout == VectorLayout::Field);
    if (!first && (one_vector || !second)) return;
    const int32_t at = static_cast<int32_t>(xy);
    if (at < s->unset_vectors_first) s->unset_vectors_first = at;
    if (at > s->unset_vectors_last) s->unset_vectors_last = at;
}

// Entry of the tables for the macroblock at (x, y).
inline ptrdiff_t vector_entry(const VectorStore &store, int x, int y) {
    return 2 * (x + ptrdiff_t(y) * store.row_pitch) + store.origin;
}

// Bits past the last row: zero bits up to the next start code pass, other
// bits fail, except in the D-10 (IMX) streams whose slices end with padding.
bool picture_end_is_clean(MpegVideoState *s, BitReader &br) {
    const int left = bitreader_bits_left(&br);
    if (left == 0) return true;
    if (left < 0) {
        log_message(s->session, LogLevel::Error, "slice data overrun by %d bits at the end of the picture\n", -left);
        return false;
    }
    const CodecSession *session = s->session;
    const bool d10 = s->chroma_format == 2 && s->picture_type == PictureType::Intra && session &&
                     session->profile == 0 && session->level == 5 && s->intra_dc_precision == 2 &&
                     s->nonlinear_quantiser == 1 && s->alternate_scan == 0 && s->progressive_frame == 0;
    const int n = left < 23 ? left : 23;
    const uint32_t bits = bitreader_peek(&br, n);
    const bool strict = s->error_resilience_level >= 3;
    if ((bits == 0 || d10) && (!strict || left <= 8)) return true;
    log_message(s->session, LogLevel::Error, "%d bits left after the last macroblock (next bits 0x%x)\n", left, bits);
    return false;
}

// True when the next address code is the end of the slice: the zeros of
// the next start code (stuffing before it is passed over). Reads the code.
bool slice_ends_here(BitReader &br) {
    for (;;) {
        const int c = read_increment(br);
        if (c == MPEG12_ADDRESS_STUFFING) continue;
        return c == MPEG12_ADDRESS_END && bitreader_peek(&br, 15) == 0;
    }
}

void log_picture_parameters(const MpegVideoState *s) {
    log_message(s->session, LogLevel::Debug,
                "quantiser %d, f_codes %d %d %d %d, %s picture, progressive %d/%d, alternate scan %d, top field "
                "first %d, DC precision %d, structure %d, frame prediction %d, concealment %d, non-linear %d, "
                "intra VLC %d, repeat first field %d, 4:2:0 type %d\n",
                s->quantiser, s->mpeg_range_codes[0][0], s->mpeg_range_codes[0][1], s->mpeg_range_codes[1][0],
                s->mpeg_range_codes[1][1],
                s->picture_type == PictureType::Intra       ? "I"
                : s->picture_type == PictureType::Predicted ? "P"
                                                            : "B",
                s->progressive_sequence, s->progressive_frame, s->alternate_scan, s->top_field_first,
                s->intra_dc_precision, s->picture_structure, s->frame_pred_frame_dct, s->concealment_vectors,
                s->nonlinear_quantiser, s->intra_vlc_format, s->repeat_first_field, s->chroma_420_type);
}

}  // namespace

int mpeg_video_slice_row(const MpegVideoState *s, uint32_t code, const uint8_t *p, const uint8_t *end) {
    const int row = int(code) - 0x101;
    if (s->height <= MPEG12_TALL_PICTURE_LINES) return row;
    return p < end ? row + ((p[0] >> 5) << 7) : row;
}

int mpeg_video_decode_slice(MpegVideoState *s, int row, const uint8_t **p, int size) {
    const int field = s->picture_structure != 3 ? 1 : 0;
    s->slice_start_x = s->slice_start_y = -1;
    // Rows past the picture (or past a field's half of it) are not decoded.
    if (row < 0 || (row << field) >= s->macroblock_rows) {
        log_message(s->session, LogLevel::Error, "slice of row %d outside the picture's %d rows\n", row,
                    s->macroblock_rows >> field);
        return -1;
    }
    if (!s->this_picture.picture.planes[0] || !mpeg1_run_level_table.level_vlc[0] ||
        !mpeg12_address_increment_vlc.entries) {
        log_message(s->session, LogLevel::Error, "slice without a picture to decode into\n");
        return -1;
    }
    // The picture was begun for one structure; a later header of a damaged
    // stream may claim another, whose rows the planes do not have.
    if (s->this_picture_ref &&
        s->this_picture.picture.line_sizes[0] != (s->this_picture_ref->picture.line_sizes[0] << field)) {
        log_message(s->session, LogLevel::Error, "slice of row %d does not fit the picture structure it was begun with\n",
                    row);
        return -1;
    }
    BitReader br;
    bitreader_init(&br, *p, size > 0 ? size : 0);
    // The block layer dequantises as it reads.
    s->dequantise_intra = s->dequantise_inter = mpeg_video_dequantise_passthrough;
    mpeg12_forget_block_weights(s);
    mpeg_video_reset_predictors(s);
    s->interlaced_dct = 0;

    if (s->height > MPEG12_TALL_PICTURE_LINES) bitreader_consume(&br, 3);  // the row's extension, taken by the caller
    const int code = static_cast<int>(bitreader_read(&br, 5));
    if (code == 0) {
        log_message(s->session, LogLevel::Error, "slice of row %d with quantiser 0\n", row);
        return -1;
    }
    mpeg_video_set_qscale(s, code);
    // extra_information_slice: each flag 1 is followed by a byte.
    while (bitreader_read1(&br)) {
        bitreader_consume(&br, 8);
        if (bitreader_overread(&br)) break;
    }

    int x = 0;
    for (;;) {
        const int c = read_increment(br);
        if (c == MPEG12_ADDRESS_ESCAPE) {
            x += 33;
        } else if (c == MPEG12_ADDRESS_STUFFING) {
            continue;
        } else if (c >= 0 && c < MPEG12_ADDRESS_ESCAPE) {
            x += c;
            break;
        } else {
            log_message(s->session, LogLevel::Error, "damaged first macroblock address of the slice of row %d\n",
                        row);
            return -1;
        }
        if (x >= s->macroblock_columns) break;
    }
    if (x >= s->macroblock_columns) {
        log_message(s->session, LogLevel::Error, "slice of row %d starts at column %d of %d\n", row, x,
                    s->macroblock_columns);
        return -1;
    }
    s->slice_start_x = s->macroblock_x = x;
    s->slice_start_y = s->macroblock_y = row;
    s->skipped_run = 0;
    mpeg_video_place_macroblock(s, x - 1, row);
    if (x == 0 && row == 0 && (field == 0 || s->first_field) && s->session &&
        (s->session->debug_flags & DebugFlag::PictureInfo))
        log_picture_parameters(s);

    const bool mpeg2 = s->codec_id == CodecIdentifier::Mpeg2Video;
    Mpeg12Reconstruction reconstruction;
    mpeg12_begin_reconstruction(s, &reconstruction);
    const VectorStore vectors = vector_store_of(s);
    const bool store = s->this_picture.motion_vectors[0] && !s->encoding && (vectors.mv[0] || vectors.mv[1]);
    ptrdiff_t vector_at = vector_entry(vectors, s->macroblock_x, s->macroblock_y);
    // Vectors once known stay known: only a slice that begins with an unset
    // one looks for them.
    bool may_store_unset = store && vectors.mv[0] &&
                           (s->vectors[0][0][0] == MPEG12_UNSET_VECTOR || s->vectors[0][1][0] == MPEG12_UNSET_VECTOR);
    for (;;) {
        if (mpeg12_decode_macroblock(s, br) < 0) {
            s->bit_reader = br;
            return -1;
        }
        if (store) store_vectors(s, vectors, vector_at);
        if (may_store_unset) note_unset_vectors(s, vectors, vector_at, &may_store_unset);
        vector_at += 2;
        if (reconstruction.fast) {
            mpeg12_advance_macroblock(s, reconstruction);
            mpeg12_reconstruct_macroblock(s, reconstruction);
        } else {
            mpeg_video_advance_macroblock(s);
            mpeg_video_reconstruct_macroblock(s, s->blocks);
        }

        if (++s->macroblock_x >= s->macroblock_columns) {
            mpeg_video_report_rows(s, 16 * s->macroblock_y, 16);
            // An MPEG-2 slice ends with its row: what would run on is
            // damage, and would write the next row's macroblocks, which
            // belong to another slice (another job's when decoding in
            // parallel).
            if (mpeg2 && ((s->macroblock_y + 1) << field) < s->macroblock_rows) {
                if (s->skipped_run == -1 && slice_ends_here(br)) {
                    const int used = bitreader_position(&br) / 8 - 1;
                    *p += used > 0 ? used : 0;
                    return 0;
                }
                log_message(s->session, LogLevel::Error, "slice of row %d runs past the end of its row\n", row);
                s->macroblock_x = s->macroblock_columns - 1;
                return -1;
            }
            s->macroblock_x = 0;
            s->macroblock_y++;
            if ((s->macroblock_y << field) >= s->macroblock_rows) {
                if (!picture_end_is_clean(s, br)) return -1;
                break;
            }
            mpeg_video_start_row(s);
            vector_at = vector_entry(vectors, 0, s->macroblock_y);
        }

        if (s->skipped_run == -1) {
            s->skipped_run = 0;
            bool escaped = false;
            for (;;) {
                const int c = read_increment(br);
                if (c == MPEG12_ADDRESS_ESCAPE) {
                    s->skipped_run += 33;
                    escaped = true;
                } else if (c == MPEG12_ADDRESS_STUFFING) {
                    continue;
                } else if (c == MPEG12_ADDRESS_END) {
                    if (!escaped && bitreader_peek(&br, 15) == 0) {
                        // The zeros of the next start code: the slice ends.
                        const int used = bitreader_position(&br) / 8 - 1;
                        *p += used > 0 ? used : 0;
                        return 0;
                    }
                    log_message(s->session, LogLevel::Error, "slice of row %d ends in the middle of an address\n",
                                row);
                    return -1;
                } else if (c >= 0) {
                    s->skipped_run += c;
                    break;
                } else {
                    log_message(s->session, LogLevel::Error, "damaged macroblock address at macroblock %d,%d\n",
                                s->macroblock_x, s->macroblock_y);
                    return -1;
                }
            }
        }
    }
    const int used = bitreader_position(&br) / 8 - 1;
    *p += used > 0 ? used : 0;
    return 0;
}

int mpeg_video_slice_band_count(const CodecSession *session) {
    const int workers = session ? session->worker_count : 1;
    if (workers < 2) return 1;
    const int bands = workers * MPEG_VIDEO_BANDS_PER_WORKER;
    return bands < MPEG_VIDEO_MAX_SLICE_THREADS ? bands : MPEG_VIDEO_MAX_SLICE_THREADS;
}

bool mpeg_video_slice_job_ready(const MpegVideoState *job, const MpegVideoState *s) {
    return job->block_storage && job->scratch_pitch >= s->scratch_pitch;
}

void mpeg_video_refresh_slice_job(MpegVideoState *job, const MpegVideoState *s) {
    const int first_row = job->first_row, end_row = job->end_row;
    const BitReader reader = job->bit_reader;
    // Cannot fail: the job's buffers already serve s.
    (void)mpeg_video_update_thread_context(job, s);
    job->first_row = first_row;
    job->end_row = end_row;
    job->bit_reader = reader;
    job->error_count = 0;
}

MpegVideoBandPlan mpeg_video_band_plan(const MpegVideoState *s) {
    const int field = s->picture_structure != 3 ? 1 : 0;
    // A field picture has half the frame's rows to share out.
    return {mpeg_video_slice_band_count(s->session), s->macroblock_rows >> field};
}

bool mpeg_video_band_opens(const MpegVideoBandPlan &plan, int j, int row) {
    const int n = plan.bands, rows = plan.rows;
    if (n < 2 || rows <= 0 || row < 0 || row >= rows || j >= n) return false;
    // Bands shrink towards the picture's end (band j of n starts at
    // rows * (1 - ((n - j) / n)^2)): the threads that finish first share out
    // small last bands, so none is left alone with a large one.
    const int64_t left = n - j, squared = int64_t(n) * n;
    const int threshold = int(rows - (rows * left * left + squared / 2) / squared);
    return row >= threshold;
}

int mpeg_video_open_slice_job(MpegVideoState *s, int *count, int row, const uint8_t *data, const uint8_t *end,
                              bool defer) {
    const MpegVideoBandPlan plan = mpeg_video_band_plan(s);
    const int j = *count;
    if (!mpeg_video_band_opens(plan, j, row)) return 0;  // the open job's band goes on
    MpegVideoState *job = j ? s->slice_contexts[j] : s;
    if (!job) return ResultCode::NoMemory;
    if (j > 0) {
        (j > 1 ? s->slice_contexts[j - 1] : s)->end_row = row;
        if (!(defer && mpeg_video_slice_job_ready(job, s)) && mpeg_video_update_thread_context(job, s) < 0)
            return ResultCode::NoMemory;
    }
    job->first_row = row;
    job->end_row = plan.rows;
    job->error_count = 0;
    bitreader_init(&job->bit_reader, data, end > data ? end - data : 0);
    *count = j + 1;
    return 1;
}

int mpeg_video_slice_job(CodecSession *session, void *argument) {
    (void)session;
    return mpeg_video_run_band(static_cast<MpegVideoState *>(argument), nullptr, nullptr);
}

int mpeg_video_run_band(MpegVideoState *s, int (*band_end)(void *), void *context) {
    const uint8_t *p = s->bit_reader.data;
    const uint8_t *const end = s->bit_reader.data_end;
    int row = s->first_row;
    s->error_count = 0;
    for (bool first = true;; first = false) {
        const int r = mpeg_video_decode_slice(s, row, &p, static_cast<int>(end - p));
        // The band's end is needed from here on only.
        if (first && band_end) s->end_row = band_end(context);
        if (r < 0) {
            if (s->slice_start_x >= 0 && s->slice_start_y >= 0)
                error_resilience_note_slice(s, s->slice_start_x, s->slice_start_y, s->macroblock_x, s->macroblock_y,
                                            ErrorStatus::Damaged);
        } else {
            // Past the band's rows the next slice ends it, not this one: a
            // damaged stream may give the last row again, as one thread decodes it.
            error_resilience_note_slice(s, s->slice_start_x, s->slice_start_y, s->macroblock_x - 1, s->macroblock_y,
                                        ErrorStatus::Ended);
        }
        uint32_t code = 0xFFFFFFFFu;
        p = mpeg_video_next_start_code(s->find_prefix_end, p, end, &code);
        if (code < 0x101 || code > 0x1AF) return -1;
        row = mpeg_video_slice_row(s, code, p, end);
        // Only slices of the job's own band: another job writes the others.
        if (row < s->first_row || row >= s->end_row) return -1;
    }
}
