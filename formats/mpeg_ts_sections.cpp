// Transport-stream filters: one per PID, either gathering sections (program
// association and map tables, CRC-checked) or handing PES payloads on; the
// table handlers that make PES filters and streams.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ts.h"
#include "util/crc.h"
#include "util/memory.h"

namespace {

using Id = CodecIdentifier;

// Reads a table section within its bounds (the CRC is left out): reads past
// the end give -1.
struct SectionReader {
    // Cursor and limit: the table handlers also set p directly, to skip a block or to drop what is
    // left of a descriptor.
    const uint8_t *p;
    const uint8_t *end;
    // Reads past the end leave the cursor at the end.
    int u8() { return p < end ? *p++ : -1; }
    // Big-endian. A lone last byte is dropped by moving the cursor to the end, so loops that run
    // while p is below end still finish on a truncated entry.
    int u16() {
        if (end - p < 2) {
            p = end;
            return -1;
        }
        int v = p[0] << 8 | p[1];
        p += 2;
        return v;
    }
    int left() const { return int(end - p); }
};

using StreamKind = MpegStreamKind;

// Fallback for a PES state with stream type 0. Every id outside the two audio cases counts as
// video, so this never yields Id::None.
StreamKind kind_from_stream_id(int stream_id) {
    if (stream_id >= 0xC0 && stream_id <= 0xDF) return {MediaType::Audio, Id::Mp2};
    if (stream_id == 0xBD) return {MediaType::Audio, Id::Ac3};
    return {MediaType::Video, Id::Mpeg1Video};
}

// Frees the filter with what it owns: the section buffer, or the PES state. The table slot is
// cleared only if it still holds this filter, because a deferred close has emptied it earlier and
// the PID may have been given to another filter since.
void free_filter(MpegTsDemuxState *state, MpegTsFilter *filter) {
    if (state->filters[filter->pid] == filter) state->filters[filter->pid] = nullptr;
    if (filter->kind == MpegTsFilterKind::Section) {
        memory_free(filter->section_buffer);
    } else if (filter->pes) {
        // The stream keeps no pointer to a state that is gone.
        if (filter->pes->stream && filter->pes->stream->format_state == filter->pes)
            filter->pes->stream->format_state = nullptr;
        memory_free(filter->pes);
    }
    memory_free(filter);
}

// Returns null for a PID out of range or already taken. The filter is not yet in the table:
// callers enter it once their own setup has succeeded, so a failure before that needs only
// memory_free.
MpegTsFilter *new_filter(MpegTsDemuxState *state, int pid, int kind) {
    if (pid < 0 || pid >= MPEG_TS_PID_COUNT || state->filters[pid]) return nullptr;
    auto *filter = static_cast<MpegTsFilter *>(memory_alloc_zeroed(sizeof(MpegTsFilter)));
    if (!filter) return nullptr;
    filter->pid = pid;
    // No 4-bit continuity counter can equal -1, so the first packet cannot look like a repeat.
    filter->last_continuity = -1;
    filter->kind = kind;
    filter->owner = state;
    return filter;
}

// Calls a section handler; a close it asks for on its own filter is done
// here, afterwards. True when the filter is gone.
bool run_section_handler(MpegTsFilter *filter, int length) {
    MpegTsDemuxState *state = filter->owner;
    // While this is set, mpeg_ts_close_filter only marks the filter. Freeing it at once would pull
    // the section buffer from under the running handler.
    filter->in_handler = 1;
    filter->section_handler(filter, filter->section_buffer, length);
    filter->in_handler = 0;
    if (!filter->close_pending) return false;
    free_filter(state, filter);
    return true;
}

}  // namespace

MpegTsFilter *mpeg_ts_open_section_filter(MpegTsDemuxState *state, int pid, MpegTsSectionHandler handler,
                                          int verify_crc) {
    MpegTsFilter *filter = new_filter(state, pid, MpegTsFilterKind::Section);
    if (!filter) return nullptr;
    filter->section_buffer = static_cast<uint8_t *>(memory_alloc(MPEG_TS_SECTION_MAX_SIZE));
    if (!filter->section_buffer) {
        memory_free(filter);
        return nullptr;
    }
    // -1 means the length is not known yet; mpeg_ts_section_append sets it once three bytes are
    // in.
    filter->section_length = -1;
    filter->section_handler = handler;
    if (verify_crc) filter->section_flags = MpegTsSectionFlag::VerifyCrc;
    state->filters[pid] = filter;
    return filter;
}

// On success the filter owns pes and free_filter releases it. On null the caller still owns it.
MpegTsFilter *mpeg_ts_open_pes_filter(MpegTsDemuxState *state, int pid, MpegTsPesHandler handler, MpegTsPesState *pes) {
    MpegTsFilter *filter = new_filter(state, pid, MpegTsFilterKind::Pes);
    if (!filter) return nullptr;
    filter->pes_handler = handler;
    filter->pes = pes;
    state->filters[pid] = filter;
    return filter;
}

void mpeg_ts_close_filter(MpegTsDemuxState *state, MpegTsFilter *filter) {
    if (!filter) return;
    if (filter->in_handler) {
        filter->close_pending = 1;
        // Nothing reaches a filter that is about to go.
        if (state->filters[filter->pid] == filter) state->filters[filter->pid] = nullptr;
        return;
    }
    free_filter(state, filter);
}

// Gathers one section from pieces and runs the handler when it is whole. A result of 1 means the
// handler closed the filter and it is freed, so the caller must not touch f again; every other
// outcome gives 0.
int mpeg_ts_section_append(MpegTsFilter *f, const uint8_t *data, int size, int start) {
    if (size < 0) return 0;
    if (start) {
        if (size > MPEG_TS_SECTION_MAX_SIZE) size = MPEG_TS_SECTION_MAX_SIZE;
        std::memcpy(f->section_buffer, data, size_t(size));
        f->section_gathered = size;
        f->section_length = -1;
        f->section_flags &= ~uint32_t{MpegTsSectionFlag::Complete};
    } else {
        // Bytes after a finished section, such as stuffing, are ignored until the next start
        // clears the flag.
        if (f->section_flags & MpegTsSectionFlag::Complete) return 0;
        int room = MPEG_TS_SECTION_MAX_SIZE - f->section_gathered;
        if (size > room) size = room;
        if (size > 0) std::memcpy(f->section_buffer + f->section_gathered, data, size_t(size));
        f->section_gathered += size;
    }
    if (f->section_length < 0 && f->section_gathered >= 3) {
        // The low 12 bits count the bytes after the 3-byte header: B0 0D in bytes 1 and 2 gives 13
        // + 3 = 16 bytes in all.
        int length = ((f->section_buffer[1] << 8 | f->section_buffer[2]) & 0x0FFF) + 3;
        // The length stays at -1, so an oversized section never reaches the handler.
        if (length > MPEG_TS_SECTION_MAX_SIZE) return 0;
        f->section_length = length;
    }
    if (f->section_length < 0 || f->section_gathered < f->section_length) return 0;
    // Set before the CRC check, so a damaged section is also finished with and gathering resumes
    // only at the next start.
    f->section_flags |= MpegTsSectionFlag::Complete;
    if (f->section_flags & MpegTsSectionFlag::VerifyCrc) {
        if (!crc_table_32) return 0;
        // Run over the section together with its own trailing CRC, the register ends at zero when
        // the data is intact.
        if (crc_compute(crc_table_32, 0xFFFFFFFFu, f->section_buffer, size_t(f->section_length)) != 0) return 0;
    }
    return run_section_handler(f, f->section_length) ? 1 : 0;
}

// Makes the PES state and its filter only; the container stream comes from mpeg_ts_create_stream.
// If the PID is taken the state is freed here, since no filter took it over.
MpegTsPesState *mpeg_ts_add_pes_stream(MpegTsDemuxState *state, int pid, int clock_pid, int stream_type) {
    auto *pes = static_cast<MpegTsPesState *>(memory_alloc_zeroed(sizeof(MpegTsPesState)));
    if (!pes) return nullptr;
    pes->pid = pid;
    pes->clock_pid = clock_pid;
    pes->stream_type = stream_type;
    pes->owner = state;
    pes->container = state->container;
    pes->pts = TIMESTAMP_NONE;
    pes->dts = TIMESTAMP_NONE;
    if (!mpeg_ts_open_pes_filter(state, pid, mpeg_ts_on_pes_data, pes)) {
        memory_free(pes);
        return nullptr;
    }
    return pes;
}

// Repeated calls return the stream made first. Null means no container, no known codec or a failed
// allocation, and leaves pes->stream unset.
ContainerStream *mpeg_ts_create_stream(MpegTsPesState *pes, int stream_id) {
    if (pes->stream) return pes->stream;
    if (!pes->container) return nullptr;
    StreamKind kind = pes->stream_type ? mpeg_stream_type_kind(pes->stream_type) : kind_from_stream_id(stream_id);
    if (kind.codec_id == Id::None) return nullptr;
    ContainerStream *st = container_add_stream(pes->container, pes->pid);
    if (!st) return nullptr;
    st->codec_session->media_type = kind.media_type;
    st->codec_session->codec_id = kind.codec_id;
    container_stream_set_time_unit(st, 33, 1, 90000);
    // Back pointer that free_filter clears when the PES state goes first.
    st->format_state = pes;
    st->parse_mode = StreamParseMode::SplitFrames;
    pes->stream = st;
    return st;
}

// Opens a map filter per new program. Each one lowers completion_count by one, and this table and
// each finished map raise it by one: with two new maps it goes from 0 to -2, then -1, and reaches
// 1 only after both maps are read.
void mpeg_ts_on_pat(MpegTsFilter *filter, const uint8_t *section, int length) {
    MpegTsDemuxState *state = filter->owner;
    // Eight header bytes and four CRC bytes are the minimum; a 16-byte section leaves 4 bytes, one
    // program.
    if (length < 12 || section[0] != 0x00) return;
    SectionReader r{section + 8, section + length - 4};
    while (r.p < r.end) {
        int program = r.u16();
        int pid = r.u16();
        if (program < 0 || pid < 0) break;
        pid &= 0x1FFF;
        if (program == 0) continue;  // the network PID
        // A PMT PID that already has a filter (programs sharing one map)
        // brings no map of its own: counting it would keep the header read
        // waiting for a map that never comes.
        if (state->filters[pid]) continue;
        if (mpeg_ts_open_section_filter(state, pid, mpeg_ts_on_pmt, 1)) state->completion_count--;
    }
    state->completion_count++;
    mpeg_ts_close_filter(state, filter);
}

void mpeg_ts_on_pmt(MpegTsFilter *filter, const uint8_t *section, int length) {
    MpegTsDemuxState *state = filter->owner;
    if (length < 12 || section[0] != 0x02) return;
    const uint8_t *end = section + length - 4;
    SectionReader r{section + 8, end};
    // A failed read masks to 0x1FFF or 0x0FFF instead of staying negative, but it also leaves the
    // cursor at the end, so the length test below returns.
    int clock_pid = r.u16() & 0x1FFF;
    int info_length = r.u16() & 0x0FFF;
    if (info_length >= r.left()) return;  // no stream loop: the filter stays open and nothing is counted
    r.p += info_length;

    while (r.p < end) {
        int stream_type = r.u8();
        int pid = r.u16();
        int es_info_length = r.u16();
        if (stream_type < 0 || pid < 0 || es_info_length < 0) break;
        pid &= 0x1FFF;
        es_info_length &= 0x0FFF;
        if (es_info_length > r.left()) break;
        const uint8_t *es_end = r.p + es_info_length;

        // Zeroed for each stream: an empty first letter means no language was given, and the
        // fourth byte ends the string.
        char language[4] = {};
        int composition_page = 0, ancillary_page = 0;
        while (r.p < es_end) {
            int tag = r.u8();
            int size = r.u8();
            if (tag < 0 || size < 0) break;
            if (size > es_end - r.p) break;
            // Fixed before the branches read anything, so the loop moves on by the stated size
            // however much of the descriptor they used.
            const uint8_t *next = r.p + size;
            // Type 0x06 does not name a codec, so the descriptors decide. The first match replaces
            // the type, and later descriptors no longer pass this test.
            if (stream_type == 0x06) {
                if (tag == 0x6A || tag == 0x7A)
                    stream_type = 0x81;
                else if (tag == 0x7B)
                    stream_type = 0x8A;
                else if (tag == 0x05 && size == 4 && r.left() >= 4 && r.p[0] == 'D' && r.p[1] == 'T' &&
                         r.p[2] == 'S' && r.p[3] >= '1' && r.p[3] <= '3')
                    stream_type = 0x8A;  // registration "DTS1" to "DTS3"
            }
            if (tag == 0x0A || tag == 0x59) {
                for (int i = 0; i < 3; i++) language[i] = char(uint8_t(r.u8()));
            }
            if (tag == 0x59) {
                r.u8();  // subtitling type
                composition_page = r.u16() & 0xFFFF;
                ancillary_page = r.u16() & 0xFFFF;
                // Stream types are read from one byte, so 0x100 cannot come from the table itself
                // and marks subtitles unambiguously.
                if (stream_type == 0x06) stream_type = 0x100;
            }
            r.p = next;
        }
        r.p = es_end;

        // Tested after the descriptors, which may have changed the type, and after the cursor has
        // moved past them, so skipping goes on to the next entry.
        if (mpeg_stream_type_kind(stream_type).codec_id == Id::None) continue;
        ContainerStream *st = nullptr;
        MpegTsFilter *existing = state->filters[pid];
        if (existing) {
            // Only a PES filter has a stream; a PID that carries tables (its
            // own map, the association table) is not one.
            if (existing->kind != MpegTsFilterKind::Pes || !existing->pes) continue;
            // May still be null when the filter exists but its stream has not been made; the entry
            // is then skipped below.
            st = existing->pes->stream;
        } else {
            MpegTsPesState *pes = mpeg_ts_add_pes_stream(state, pid, clock_pid, stream_type);
            if (pes) st = mpeg_ts_create_stream(pes, 0);
        }
        if (!st) continue;
        if (language[0]) std::memcpy(st->language, language, 4);
        // Both page numbers share one value, ancillary in the high half: composition 1 and
        // ancillary 2 give 0x00020001.
        if (stream_type == 0x100)
            st->codec_session->variant_number = int32_t(uint32_t(ancillary_page) << 16 | uint32_t(composition_page));
    }
    // Makes up for the one mpeg_ts_on_pat took off when it opened this filter. Closing the filter
    // then keeps a repeated map from being counted twice.
    state->completion_count++;
    mpeg_ts_close_filter(state, filter);
}
