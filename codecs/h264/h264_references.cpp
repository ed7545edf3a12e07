// Reference picture marking: the memory management operations of a
// finished picture (or the sliding window the slice header substituted),
// the short-term list newest first, the long-term list by index, and the one
// rule by which a picture gives up its reference mark.
#include <algorithm>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"

namespace {

constexpr int MAX_SHORT_TERM = 32;
constexpr int MAX_LONG_TERM = 16;

bool tracing(const H264DecoderState *h) {
    return h->s.session && (h->s.session->debug_flags & DebugFlag::ReferenceManagement);
}

// Takes the short-term picture with frame_num n out of the list; null when none has it.
CodecPicture *remove_short_term(H264DecoderState *h, int n) {
    if (tracing(h)) log_message(h->s.session, LogLevel::Debug, "looking for frame_num %d among %d\n", n, h->short_term_count);
    for (int i = 0; i < h->short_term_count; i++) {
        CodecPicture *p = h->short_term_references[i];
        if (tracing(h)) log_message(h->s.session, LogLevel::Debug, "  %d: frame_num %d (%p)\n", i, p->frame_num, (void *)p);
        if (p->frame_num != n) continue;
        std::memmove(&h->short_term_references[i], &h->short_term_references[i + 1],
                     (h->short_term_count - i - 1) * sizeof(CodecPicture *));
        h->short_term_references[--h->short_term_count] = nullptr;
        return p;
    }
    return nullptr;
}

CodecPicture *remove_long_term(H264DecoderState *h, int index) {
    if (index < 0 || index >= MAX_LONG_TERM) return nullptr;
    CodecPicture *p = h->long_term_references[index];
    h->long_term_references[index] = nullptr;
    if (p) h->long_term_count--;
    return p;
}

void release_if(H264DecoderState *h, CodecPicture *p) {
    if (p) release_h264_reference(h, p);
}

// The field a field picture number names: frame_num from 2 * FrameNumWrap +
// 1 (same parity as the current field) or 2 * FrameNumWrap (the other one).
CodecPicture *short_term_field(H264DecoderState *h, int32_t pic_num, int32_t *field) {
    const int32_t mask = (1 << h->active_sps.log2_max_frame_num) - 1;
    const int32_t own = h->s.picture_structure == 2 ? 2 : 1;
    *field = (pic_num & 1) ? own : 3 - own;
    const int32_t frame_num = (pic_num >> 1) & mask;
    for (int i = 0; i < h->short_term_count; i++) {
        CodecPicture *p = h->short_term_references[i];
        if (p->frame_num == frame_num && (p->reference_fields & *field)) return p;
    }
    return nullptr;
}

// Takes one field's mark; the frame leaves the list with its last field.
void unmark_short_term_field(H264DecoderState *h, int32_t pic_num) {
    int32_t field;
    CodecPicture *p = short_term_field(h, pic_num, &field);
    if (!p) return;
    p->reference_fields &= ~field;
    if (p->reference_fields & 3) return;
    remove_short_term(h, p->frame_num);
    if (p != h->s.this_picture_ref) release_h264_reference(h, p);
}

void unmark_long_term_field(H264DecoderState *h, int32_t long_term_pic_num) {
    const int index = long_term_pic_num >> 1;
    if (index < 0 || index >= MAX_LONG_TERM || !h->long_term_references[index]) return;
    CodecPicture *p = h->long_term_references[index];
    const int32_t own = h->s.picture_structure == 2 ? 2 : 1;
    p->reference_fields &= ~((long_term_pic_num & 1) ? own : 3 - own);
    if (p->reference_fields & 3) return;
    remove_long_term(h, index);
    if (p != h->s.this_picture_ref) release_h264_reference(h, p);
}

// A short-term field becomes long-term. Its frame moves with it: a frame's
// fields are long-term under one index, which the stream gives each field in turn.
void long_term_field(H264DecoderState *h, int32_t pic_num, int index) {
    int32_t field;
    CodecPicture *p = short_term_field(h, pic_num, &field);
    CodecPicture *held = h->long_term_references[index];
    if (!p) return;  // the frame may have moved with its other field already
    if (held && held != p) release_h264_reference(h, remove_long_term(h, index));
    for (int k = 0; k < MAX_LONG_TERM; k++)
        if (k != index && h->long_term_references[k] == p) remove_long_term(h, k);
    remove_short_term(h, p->frame_num);
    if (h->long_term_references[index] != p) {
        h->long_term_references[index] = p;
        h->long_term_count++;
    }
    p->long_term = 1;
}

}  // namespace

void trace_h264_references(const H264DecoderState *h) {
    if (!tracing(h)) return;
    for (int i = 0; i < h->short_term_count; i++) {
        const CodecPicture *p = h->short_term_references[i];
        log_message(h->s.session, LogLevel::Debug, "short-term %d: frame_num %d, poc %d, %p\n", i, p->frame_num,
                    p->display_order, (void *)p->picture.planes[0]);
    }
    for (int i = 0; i < MAX_LONG_TERM; i++) {
        const CodecPicture *p = h->long_term_references[i];
        if (p)
            log_message(h->s.session, LogLevel::Debug, "long-term %d: frame_num %d, poc %d, %p\n", i, p->frame_num,
                        p->display_order, (void *)p->picture.planes[0]);
    }
}

namespace {

// After operation 5 the picture counts as frame_num 0 and its order count
// becomes 0 (a field pair keeps the distance between its fields): the
// pictures that follow number and order themselves from it as from an IDR.
void restart_numbering(H264DecoderState *h, CodecPicture *current) {
    const int structure = h->s.picture_structure;
    const int32_t order = structure == 1   ? current->field_poc[0]
                          : structure == 2 ? current->field_poc[1]
                                           : std::min(current->field_poc[0], current->field_poc[1]);
    current->field_poc[0] -= order;
    current->field_poc[1] -= order;
    current->display_order -= order;
    current->frame_num = 0;
    h->s.this_picture.field_poc[0] = current->field_poc[0];
    h->s.this_picture.field_poc[1] = current->field_poc[1];
    h->s.this_picture.display_order = current->display_order;
    h->s.this_picture.frame_num = 0;
    h->frame_num = 0;
    h->prev_frame_num = 0;
    h->prev_frame_num_offset = 0;
    h->prev_poc_msb = 0;
    h->prev_poc_lsb = structure == 2 ? 0 : current->field_poc[0];
}

}  // namespace

void release_h264_reference(H264DecoderState *h, CodecPicture *picture) {
    picture->picture.is_reference = 0;
    bool waiting = picture == h->delayed_output_picture;
    for (int i = 0; !waiting && i < H264_MAX_DELAYED && h->delayed_pictures[i]; i++)
        waiting = h->delayed_pictures[i] == picture;
    if (waiting) picture->picture.is_reference = 1;
}

void execute_h264_reference_marking(H264DecoderState *h) {
    CodecPicture *current = h->s.this_picture_ref;
    if (!current) return;
    bool current_is_long = false;
    if (tracing(h) && h->memory_operation_count == 0)
        log_message(h->s.session, LogLevel::Debug, "no memory management operation\n");
    const int count = h->memory_operation_count < 0                            ? 0
                      : h->memory_operation_count > H264_MAX_MEMORY_OPERATIONS ? H264_MAX_MEMORY_OPERATIONS
                                                                               : h->memory_operation_count;
    for (int i = 0; i < count; i++) {
        const MemoryOperation &op = h->memory_operations[i];
        if (tracing(h))
            log_message(h->s.session, LogLevel::Debug, "operation %d: frame_num %d, long-term index %d\n", op.opcode,
                        op.short_term_number, op.long_term_index);
        switch (op.opcode) {
        case 1: {
            if (op.field) {
                unmark_short_term_field(h, op.short_term_number);
                break;
            }
            CodecPicture *p = remove_short_term(h, op.short_term_number);
            if (p)
                release_h264_reference(h, p);
            else if (tracing(h))
                log_message(h->s.session, LogLevel::Debug, "operation 1: no short-term frame_num %d\n",
                            op.short_term_number);
            break;
        }
        case 2: {
            if (op.field) {
                unmark_long_term_field(h, op.long_term_index);
                break;
            }
            CodecPicture *p = remove_long_term(h, op.long_term_index);
            if (p)
                release_h264_reference(h, p);
            else if (tracing(h))
                log_message(h->s.session, LogLevel::Debug, "operation 2: long-term index %d is empty\n",
                            op.long_term_index);
            break;
        }
        case 3: {
            if (op.long_term_index < 0 || op.long_term_index >= MAX_LONG_TERM) break;
            if (op.field) {
                long_term_field(h, op.short_term_number, op.long_term_index);
                break;
            }
            release_if(h, remove_long_term(h, op.long_term_index));
            CodecPicture *p = remove_short_term(h, op.short_term_number);
            h->long_term_references[op.long_term_index] = p;
            if (p) {
                p->long_term = 1;
                h->long_term_count++;
            }
            break;
        }
        case 4:
            for (int k = op.long_term_index < 0 ? 0 : op.long_term_index; k < MAX_LONG_TERM; k++)
                release_if(h, remove_long_term(h, k));
            break;
        case 5:
            while (h->short_term_count > 0)
                release_if(h, remove_short_term(h, h->short_term_references[0]->frame_num));
            for (int k = 0; k < MAX_LONG_TERM; k++) release_if(h, remove_long_term(h, k));
            current->memory_reset = 1;
            break;
        case 6: {
            if (op.long_term_index < 0 || op.long_term_index >= MAX_LONG_TERM) break;
            CodecPicture *old = remove_long_term(h, op.long_term_index);
            if (old && old != current) release_h264_reference(h, old);
            // The current picture may be long-term already (a second operation 6).
            for (int k = 0; k < MAX_LONG_TERM; k++)
                if (h->long_term_references[k] == current) remove_long_term(h, k);
            h->long_term_references[op.long_term_index] = current;
            current->long_term = 1;
            h->long_term_count++;
            current_is_long = true;
            break;
        }
        default:
            break;
        }
    }

    const int structure = h->s.picture_structure;
    const int32_t own_field = structure == 1 ? 1 : structure == 2 ? 2 : 3;
    // The second field of a pair joins its first field's entry, in either list.
    const bool joins = h->second_field && (current->reference_fields & 3) && (current->reference_fields & own_field) == 0;
    if (!current_is_long && joins && current->long_term) {
        bool held = false;
        for (int k = 0; k < MAX_LONG_TERM; k++) held = held || h->long_term_references[k] == current;
        current_is_long = held;
    }
    current->reference_fields = joins ? (current->reference_fields | own_field) : own_field;
    if (!current_is_long) {
        CodecPicture *same = remove_short_term(h, current->frame_num);
        if (same && same != current) {
            release_h264_reference(h, same);
            log_message(h->s.session, LogLevel::Error, "a second reference picture with frame_num %d\n",
                        current->frame_num);
        }
        // Adaptive operations may never remove a picture: the list keeps its
        // 32 newest.
        if (h->short_term_count >= MAX_SHORT_TERM) {
            CodecPicture *oldest = h->short_term_references[--h->short_term_count];
            h->short_term_references[h->short_term_count] = nullptr;
            release_h264_reference(h, oldest);
        }
        std::memmove(&h->short_term_references[1], &h->short_term_references[0],
                     h->short_term_count * sizeof(CodecPicture *));
        h->short_term_references[0] = current;
        current->long_term = 0;
        h->short_term_count++;
    }
    if (current->memory_reset) restart_numbering(h, current);
    h->prev_ref_frame_num = current->frame_num;
    trace_h264_references(h);
}

void h264_sliding_window_operations(H264DecoderState *h) {
    // The oldest short-term pictures make room once the references fill
    // what the sequence allows, or overfill it (adaptive commands of earlier
    // pictures may have kept more): one operation 1 each, oldest first.
    // The second field of a reference frame takes no room of its own.
    const CodecPicture *current = h->s.this_picture_ref;
    if (h->second_field && current && (current->reference_fields & 3)) {
        h->memory_operation_count = 0;
        return;
    }
    const int limit = h->active_sps.ref_frame_count > 1 ? h->active_sps.ref_frame_count : 1;
    int excess = h->short_term_count + h->long_term_count - limit + 1;
    int n = 0;
    for (; excess > 0 && n < h->short_term_count && n < H264_MAX_MEMORY_OPERATIONS; excess--, n++)
        h->memory_operations[n] =
            MemoryOperation{1, h->short_term_references[h->short_term_count - 1 - n]->frame_num, 0, 0};
    h->memory_operation_count = n;
}
