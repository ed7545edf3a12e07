// AVI writing. The header reserves room for OpenDML master indexes and the
// extended header as JUNK chunks; they only become real once the first RIFF
// list passes 1 GiB, so smaller files stay plain AVI with 'idx1'.
#include "formats/avi_writer.h"

#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/raw_palette.h"
#include "container/riff.h"
#include "formats/avi.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// strh length of a stream whose length is never patched.
constexpr uint32_t AVI_STREAMED_LENGTH = 0x40000000;
// Master index: 24 header bytes, then one 16-byte entry per RIFF list.
constexpr int AVI_MASTER_INDEX_SIZE = 24 + 16 * AVI_MAX_RIFF_LISTS;
// Payload of the extended header. The trailer fills the first four bytes with a frame count when
// the file has continued past its first RIFF list; the other bytes stay zero.
constexpr int AVI_DMLH_SIZE = 248;
constexpr int AVI_TAG_EDIT_ROOM = 1016;
// Eleven characters and the terminator.
constexpr char AVI_SOFTWARE_NAME[12] = "mediaconv-1";

AviMuxState *state_of(Container *c) { return static_cast<AviMuxState *>(c->format_state); }

// "NNdc" for video, "NNwb" for every other kind.
void chunk_id(char id[5], int stream, int32_t media_type) {
    // The number takes two decimal digits, so video stream 7 gives "07dc" and audio stream 12
    // gives "12wb".
    id[0] = char('0' + stream / 10 % 10);
    id[1] = char('0' + stream % 10);
    id[2] = media_type == MediaType::Video ? 'd' : 'w';
    id[3] = media_type == MediaType::Video ? 'c' : 'b';
    id[4] = 0;
}

// Tag of a stream's standard index chunk. The digits come last here and first in chunk_id: stream
// 7 gives "ix07".
void index_tag(char tag[5], int stream) {
    tag[0] = 'i';
    tag[1] = 'x';
    tag[2] = char('0' + stream / 10 % 10);
    tag[3] = char('0' + stream % 10);
    tag[4] = 0;
}

// Writes from a fixed zero block in pieces, so a large reserve needs no buffer of its own: 1016
// bytes go out as three pieces of 256 and one of 248. A count of zero or less writes nothing.
void write_zeros(ByteStream *s, int count) {
    static const uint8_t zeros[256] = {};
    while (count > 0) {
        int n = count < int(sizeof zeros) ? count : int(sizeof zeros);
        bytestream_write_bytes(s, zeros, n);
        count -= n;
    }
}

// Header fields hold 32 bits while the counters hold 64. A value out of range is pinned to the
// nearest end instead of wrapping to a small, plausible number.
uint32_t clamp_u32(int64_t v) {
    if (v < 0) return 0;
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

// Finds entry k in the clustered array: entry 20000 lies in cluster 1 at slot 3616. The caller
// keeps k below entries_allocated, since nothing is checked here.
AviIndexEntry *index_entry(AviMuxIndex *index, int32_t k) {
    return &index->clusters[k / AVI_INDEX_CLUSTER_SIZE][k % AVI_INDEX_CLUSTER_SIZE];
}

// One INFO entry: tag, length with the terminator, text, terminator, pad.
void write_info_text(ByteStream *s, const char *tag, const char *text, size_t capacity) {
    // The scan stops one short of the capacity, so a field filled without a terminator cannot be
    // read past its end.
    size_t length = strnlen(text, capacity - 1);
    // An empty text leaves the entry out altogether.
    if (length == 0) return;
    bytestream_write_chars(s, tag);
    bytestream_write_u32le(s, uint32_t(length + 1));
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), int(length));
    bytestream_write_u8(s, 0);
    // RIFF chunks start at even offsets. The pad byte is not part of the stated length: "abcd"
    // states 5 and takes 6 bytes.
    if ((length + 1) & 1) bytestream_write_u8(s, 0);
}

// Builds the header in s, a memory stream standing for the output from its
// current position; positions are kept relative to the memory stream and
// moved to file positions by the caller. A memory stream can be patched
// even when the output cannot, so the hdrl chunks carry their sizes on a
// pipe too.
int build_header(Container *c, ByteStream *s, bool streamed) {
    AviMuxState *avi = state_of(c);
    const int count = int(c->stream_count);

    // The RIFF list is left open on return, as is 'movi' at the end. On a seekable output their
    // sizes are filled in by start_continuation or the trailer.
    avi->riff_start = riff_start_chunk(s, "RIFF");
    bytestream_write_chars(s, "AVI ");
    int64_t hdrl = riff_start_chunk(s, "LIST");
    bytestream_write_chars(s, "hdrl");

    // The main header describes one picture stream; with several, the last one supplies the frame
    // time and the dimensions.
    const CodecSession *last_video = nullptr;
    int64_t bit_rate = 0;
    for (int i = 0; i < count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        bit_rate += cs->bit_rate;
        if (cs->media_type == MediaType::Video) last_video = cs;
    }

    int64_t avih = riff_start_chunk(s, "avih");
    uint32_t frame_us = 0;
    // Microseconds per frame: a time base of 1/25 gives 1000000 * 1 / 25 = 40000. Without video,
    // or with a zero denominator, the field stays 0.
    if (last_video && last_video->time_base.den > 0)
        frame_us = uint32_t(int64_t{1000000} * last_video->time_base.num / last_video->time_base.den);
    bytestream_write_u32le(s, frame_us);
    // The streams state bits per second and this field takes bytes per second, summed over the
    // streams.
    bytestream_write_u32le(s, clamp_u32(bit_rate / 8));
    bytestream_write_u32le(s, 0);
    const uint32_t flags = AviHeaderFlag::TrustChunkType | AviHeaderFlag::IsInterleaved;
    // 'idx1' is written when a RIFF list is closed, which happens on seekable outputs alone, so a
    // pipe must not announce an index.
    bytestream_write_u32le(s, streamed ? flags : flags | AviHeaderFlag::HasIndex);
    // The frame count is not known yet. avi_muxer_write_counters seeks back to this place.
    avi->total_frames_position = bytestream_tell(s);
    bytestream_write_u32le(s, 0);
    bytestream_write_u32le(s, 0);
    bytestream_write_u32le(s, uint32_t(count));
    bytestream_write_u32le(s, 0x100000);
    bytestream_write_u32le(s, last_video ? uint32_t(last_video->width) : 0);
    bytestream_write_u32le(s, last_video ? uint32_t(last_video->height) : 0);
    // Four reserved words, which bring the chunk to its standard 56 bytes.
    write_zeros(s, 16);
    riff_end_chunk(s, avih);

    for (int i = 0; i < count; i++) {
        ContainerStream *st = c->streams[i];
        CodecSession *cs = st->codec_session;
        const int32_t type = cs->media_type;
        if (type != MediaType::Video && type != MediaType::Audio && type != MediaType::Data) {
            log_message(c, LogLevel::Error, "stream %d: AVI holds no streams of this kind\n", i);
            return -1;
        }
        int64_t strl = riff_start_chunk(s, "LIST");
        bytestream_write_chars(s, "strl");
        // A tag that came with the stream is kept; the table is asked when there is none.
        if (cs->codec_tag == 0) cs->codec_tag = riff_find_bitmap_tag(cs->codec_id);
        // Code 0 reads back as uncompressed pictures: only raw video may carry it.
        if (type == MediaType::Video && cs->codec_tag == 0 && cs->codec_id != CodecIdentifier::RawVideo) {
            log_message(c, LogLevel::Error, "stream %d: %s has no AVI code and cannot be written\n", i,
                        codec_identifier_name(cs->codec_id) ? codec_identifier_name(cs->codec_id) : "its codec");
            return -1;
        }
        // Untagged palette pictures are named by their depth; without it they
        // would read back as 24-bit ones.
        if (type == MediaType::Video && cs->codec_tag == 0 && cs->bits_per_sample == 0 &&
            cs->pixel_layout == PixelLayout::Palette8)
            cs->bits_per_sample = 8;

        int rate = 0, sample_size = 0, scale = 0;
        riff_compute_rate_scale(cs, &rate, &sample_size, &scale);
        // A zero rate or scale gives the stream no time unit at all.
        if (rate <= 0 || scale <= 0) {
            log_message(c, LogLevel::Error, "stream %d: no time scale can be found (rate %d, scale %d)\n", i, rate,
                        scale);
            return -1;
        }

        int64_t strh = riff_start_chunk(s, "strh");
        bytestream_write_chars(s, type == MediaType::Video ? "vids" : type == MediaType::Audio ? "auds" : "dats");
        bytestream_write_u32le(s, type == MediaType::Video ? cs->codec_tag : 1);
        bytestream_write_u32le(s, 0);
        bytestream_write_u16le(s, 0);
        bytestream_write_u16le(s, 0);
        bytestream_write_u32le(s, 0);
        bytestream_write_u32le(s, uint32_t(scale));
        bytestream_write_u32le(s, uint32_t(rate));
        // The stream counts time in the same scale and rate that the header states. At scale 1 and
        // rate 25 one tick is 1/25 s, and avi_muxer_write_packet relies on this when it compares
        // decoding times with chunk counts.
        container_stream_set_time_unit(st, 64, scale, rate);
        bytestream_write_u32le(s, 0);
        // Remembered so that avi_muxer_write_counters can put in the real length. A streamed
        // output cannot be patched and gets a fixed large value instead.
        avi->length_position[i] = bytestream_tell(s);
        bytestream_write_u32le(s, streamed ? AVI_STREAMED_LENGTH : 0);
        bytestream_write_u32le(s, type == MediaType::Video ? 0x100000 : type == MediaType::Audio ? 0x3000 : 0);
        bytestream_write_u32le(s, 0xFFFFFFFF);
        bytestream_write_u32le(s, uint32_t(sample_size));
        bytestream_write_u32le(s, 0);
        bytestream_write_u16le(s, unsigned(cs->width));
        bytestream_write_u16le(s, unsigned(cs->height));
        riff_end_chunk(s, strh);

        // Data streams get no 'strf' chunk, as there is no picture or wave header to describe
        // them.
        if (type != MediaType::Data) {
            int64_t strf = riff_start_chunk(s, "strf");
            if (type == MediaType::Video && cs->codec_tag == 0 && raw_palette_stream(cs)) {
                // The table is the first packet's palette: written again
                // when that comes, or followed by a change on a streamed output.
                AviMuxPalette *p = &avi->palettes[i];
                p->active = 1;
                raw_palette_from_extra_data(cs, p->entries);
                p->table_position = riff_write_palette_bitmap_header(s, cs, p->entries);
            } else if (type == MediaType::Video) {
                // A copied palette stream's table: what its changes are told from.
                raw_palette_from_extra_data(cs, avi->palettes[i].entries);
                riff_write_bitmap_header(s, cs);
            } else if (riff_write_wave_header(s, cs) < 0) {
                log_message(c, LogLevel::Error, "stream %d: codec tag 0x%x cannot be stored in a wave header\n", i,
                            cs->codec_tag);
                return -1;
            }
            riff_end_chunk(s, strf);
        }

        // Reserve for the master index, laid out as a valid but empty index under the tag JUNK.
        // Turning it into a real one later takes a new tag, an entry count and the entries, with
        // no data moved.
        if (!streamed) {
            char id[5];
            chunk_id(id, i, type);
            avi->indexes[i].master_index_position = riff_start_chunk(s, "JUNK");
            // Entry size in 32-bit words: 4 words are the 16 bytes per RIFF list counted in
            // AVI_MASTER_INDEX_SIZE.
            bytestream_write_u16le(s, 4);
            bytestream_write_u8(s, 0);
            bytestream_write_u8(s, 0);
            bytestream_write_u32le(s, 0);
            bytestream_write_chars(s, id);
            // Twelve bytes are written so far (2 + 1 + 1 + 4 + 4). The zeros cover the other 12
            // header bytes and the 256 entries of 16 bytes, 4108 in total.
            write_zeros(s, AVI_MASTER_INDEX_SIZE - 12);
            riff_end_chunk(s, avi->indexes[i].master_index_position);
        }
        riff_end_chunk(s, strl);
    }

    if (!streamed) {
        // Reserve for the extended header. Its payload is already a complete 'odml' list body, so
        // changing the tag from JUNK to LIST is enough to bring it to life. The trailer counts on
        // this layout: the tag lies 8 bytes before odml_start and the frame count 12 bytes after
        // it.
        avi->odml_start = riff_start_chunk(s, "JUNK");
        bytestream_write_chars(s, "odml");
        bytestream_write_chars(s, "dmlh");
        bytestream_write_u32le(s, AVI_DMLH_SIZE);
        write_zeros(s, AVI_DMLH_SIZE);
        riff_end_chunk(s, avi->odml_start);
    }
    riff_end_chunk(s, hdrl);

    int64_t info = riff_start_chunk(s, "LIST");
    bytestream_write_chars(s, "INFO");
    write_info_text(s, "INAM", c->title, sizeof c->title);
    write_info_text(s, "IART", c->author, sizeof c->author);
    write_info_text(s, "ICOP", c->copyright, sizeof c->copyright);
    write_info_text(s, "ICMT", c->comment, sizeof c->comment);
    write_info_text(s, "IPRD", c->album, sizeof c->album);
    write_info_text(s, "IGNR", c->genre, sizeof c->genre);
    if (c->track) {
        char track[4];
        std::snprintf(track, sizeof track, "%d", c->track);
        write_info_text(s, "IPRT", track, sizeof track);
    }
    // The program's name is left out when the first stream asks for bit-exact output. A file
    // without streams gets it.
    if (count == 0 || !(c->streams[0]->codec_session->flags & CodecFlag::BitExact))
        write_info_text(s, "ISFT", AVI_SOFTWARE_NAME, sizeof AVI_SOFTWARE_NAME);
    riff_end_chunk(s, info);

    // Spare bytes between the INFO list and 'movi', so that the texts can grow in place without
    // moving the chunks behind them.
    int64_t junk = riff_start_chunk(s, "JUNK");
    write_zeros(s, AVI_TAG_EDIT_ROOM);
    riff_end_chunk(s, junk);

    // Must come last: movi_start is the base of the chunk positions in the indexes, and packets
    // are appended directly behind the four letters "movi". The first chunk of a list therefore
    // has position 4.
    avi->movi_start = riff_start_chunk(s, "LIST");
    bytestream_write_chars(s, "movi");
    return 0;
}

// Sum of the payload sizes of the stream's entries in the current RIFF list.
int64_t index_bytes(AviMuxIndex *index) {
    int64_t total = 0;
    for (int32_t k = 0; k < index->entry_count; k++) total += index_entry(index, k)->size;
    return total;
}

// Appends one standard index per stream at the current position, then seeks back to enter it in
// that stream's master index. It must run while the 'movi' list is still open and before
// movi_start or entry_count change, because the entries are relative to that list.
int avi_muxer_write_odml_indexes(Container *c) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    // The entry of list 256 ends at 8 + 16 * 256 + 16 = 4120, exactly the size of the reserve. One
    // more list would write over the header data behind it, so nothing is written at all.
    if (avi->riff_count > AVI_MAX_RIFF_LISTS) return -1;
    for (int i = 0; i < int(c->stream_count); i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        AviMuxIndex *index = &avi->indexes[i];
        char tag[5], id[5];
        index_tag(tag, i);
        chunk_id(id, i, cs->media_type);

        int64_t ix = bytestream_tell(s);
        bytestream_write_chars(s, tag);
        // The payload is 24 fixed bytes and 8 per entry: 100 chunks make 824.
        bytestream_write_u32le(s, uint32_t(index->entry_count) * 8 + 24);
        // Two 32-bit words per entry, and index type 1 below: the entries point at chunks, unlike
        // the master index, whose entries point at other indexes.
        bytestream_write_u16le(s, 2);
        bytestream_write_u8(s, 0);
        bytestream_write_u8(s, 1);
        bytestream_write_u32le(s, uint32_t(index->entry_count));
        bytestream_write_chars(s, id);
        // Full 64-bit base of the offsets that follow. The entries can stay at 32 bits because
        // they are counted from here and not from the start of the file.
        bytestream_write_u64le(s, uint64_t(avi->movi_start));
        bytestream_write_u32le(s, 0);
        for (int32_t k = 0; k < index->entry_count; k++) {
            const AviIndexEntry *e = index_entry(index, k);
            // The stored position is that of the chunk's tag. A standard index points at the
            // payload, 8 bytes on, behind tag and size.
            bytestream_write_u32le(s, e->position + 8);
            // The size field doubles as the key frame mark, with the opposite sense to 'idx1': the
            // extra bit marks chunks that are not key frames.
            bytestream_write_u32le(s, e->size | (e->flags & AVI_INDEX_KEY_FRAME ? 0 : AVI_INDEX_DELTA_FRAME));
        }
        bytestream_flush(s);
        int64_t pos = bytestream_tell(s);

        // The span of a list is counted in the stream's own ticks: samples
        // for audio with a sample size, chunks otherwise.
        int rate = 0, sample_size = 0, scale = 0;
        riff_compute_rate_scale(cs, &rate, &sample_size, &scale);
        int64_t duration = sample_size > 0 ? index_bytes(index) / sample_size : index->entry_count;

        const int64_t master = index->master_index_position;
        // Steps back from the payload over size and tag, and renames JUNK to 'indx'. Later lists
        // write the same tag again, which changes nothing.
        bytestream_seek(s, master - 8, 0);
        bytestream_write_chars(s, "indx");
        bytestream_seek(s, master + 4, 0);
        // Number of entries in use, behind the entry size and type bytes. Lists are closed in
        // order, so it equals the number of the current list.
        bytestream_write_u32le(s, uint32_t(avi->riff_count));
        // Lists count from 1 and entries start 24 bytes in: list 1 lands at 24, list 2 at 40.
        bytestream_seek(s, master + 8 + 16 * int64_t{avi->riff_count}, 0);
        bytestream_write_u64le(s, uint64_t(ix));
        // The size entered here includes the 8 bytes of the index chunk's own tag and size.
        bytestream_write_u32le(s, uint32_t(pos - ix));
        bytestream_write_u32le(s, clamp_u32(duration));
        // Back to the end of the output, where the next stream's index or the next list goes.
        bytestream_seek(s, pos, 0);
    }
    return 0;
}

// Patches the stream lengths in the header from the running totals and restores the write
// position, so it may be called in the middle of writing. The totals cover the whole file so far,
// not just the current RIFF list.
void avi_muxer_write_counters(Container *c, int riff_number) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    int64_t here = bytestream_tell(s);
    int64_t frames = 0;
    for (int i = 0; i < int(c->stream_count); i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        int rate = 0, sample_size = 0, scale = 0;
        riff_compute_rate_scale(cs, &rate, &sample_size, &scale);
        bytestream_seek(s, avi->length_position[i], 0);
        // Streams with a sample size count samples: 176400 bytes at 4 bytes per sample give 44100.
        // The others count chunks, empty ones included.
        int64_t length = sample_size > 0 ? avi->audio_bytes[i] / sample_size : avi->packet_count[i];
        bytestream_write_u32le(s, clamp_u32(length));
        if (cs->media_type == MediaType::Video && avi->packet_count[i] > frames) frames = avi->packet_count[i];
    }
    // The main header's frame count belongs to the first RIFF list. Calls made with a higher
    // number leave it alone, and the extended header carries the count for the whole file.
    if (riff_number == 1) {
        bytestream_seek(s, avi->total_frames_position, 0);
        bytestream_write_u32le(s, clamp_u32(frames));
    }
    bytestream_seek(s, here, 0);
}

// Merges the per-stream indexes into one 'idx1' in file order. Each stream's entries are already
// sorted by position, so it is enough to compare the next unwritten entry of every stream and take
// the lowest: positions 4 and 5000 in one stream and 3000 in another come out as 4, 3000, 5000.
int avi_muxer_write_idx1(Container *c) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    const int count = int(c->stream_count);
    int32_t next[CONTAINER_MAX_STREAMS] = {};
    char ids[CONTAINER_MAX_STREAMS][5];
    for (int i = 0; i < count; i++) chunk_id(ids[i], i, c->streams[i]->codec_session->media_type);

    int64_t idx1 = riff_start_chunk(s, "idx1");
    for (;;) {
        int best = -1;
        uint32_t best_position = 0;
        for (int i = 0; i < count; i++) {
            AviMuxIndex *index = &avi->indexes[i];
            // A stream whose entries are used up drops out. When no stream is left, best stays -1
            // and the merge ends.
            if (next[i] >= index->entry_count) continue;
            uint32_t p = index_entry(index, next[i])->position;
            if (best < 0 || p < best_position) {
                best = i;
                best_position = p;
            }
        }
        if (best < 0) break;
        const AviIndexEntry *e = index_entry(&avi->indexes[best], next[best]++);
        bytestream_write_chars(s, ids[best]);
        bytestream_write_u32le(s, e->flags);
        // Counted from the letters "movi" to the chunk's tag, without the 8 bytes that the
        // standard index adds.
        bytestream_write_u32le(s, e->position);
        bytestream_write_u32le(s, e->size);
    }
    riff_end_chunk(s, idx1);
    // Done here so that the lengths are patched both when the first list is closed for a
    // continuation and when a file ends within it.
    avi_muxer_write_counters(c, avi->riff_count);
    return 0;
}

// Room for one more entry of the current RIFF list; -1 when memory fails.
int reserve_entry(AviMuxIndex *index) {
    // Entries freed up by a new RIFF list are used again before more memory is asked for.
    if (index->entry_count < index->entries_allocated) return 0;
    // Memory grows one cluster at a time. Just the table of pointers is reallocated, so existing
    // entries stay where they are and a long index is not copied.
    const int32_t blocks = index->entries_allocated / AVI_INDEX_CLUSTER_SIZE;
    auto *grown =
        static_cast<AviIndexEntry **>(memory_realloc(index->clusters, sizeof(AviIndexEntry *) * (size_t(blocks) + 1)));
    if (!grown) return -1;
    // Stored before the next allocation can fail, since the old table may already be gone.
    index->clusters = grown;
    grown[blocks] = static_cast<AviIndexEntry *>(memory_alloc(sizeof(AviIndexEntry) * AVI_INDEX_CLUSTER_SIZE));
    if (!grown[blocks]) return -1;
    // Raised last: the trailer frees as many clusters as this count covers, so a cluster that
    // could not be had must not be counted.
    index->entries_allocated += AVI_INDEX_CLUSTER_SIZE;
    return 0;
}

// Closes the current RIFF list and opens an 'AVIX' continuation.
void start_continuation(Container *c) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    // The standard indexes belong inside the 'movi' list, so they are written before its size is
    // settled.
    avi_muxer_write_odml_indexes(c);
    riff_end_chunk(s, avi->movi_start);
    // 'idx1' follows 'movi' in the first RIFF list alone. Chunks in later lists are reached
    // through the standard and master indexes.
    if (avi->riff_count == 1) avi_muxer_write_idx1(c);
    riff_end_chunk(s, avi->riff_start);
    avi->riff_count++;
    // The entries described the closed list and are relative to its movi_start. The clusters are
    // kept and filled again.
    for (int i = 0; i < int(c->stream_count); i++) avi->indexes[i].entry_count = 0;
    avi->riff_start = riff_start_chunk(s, "RIFF");
    bytestream_write_chars(s, "AVIX");
    avi->movi_start = riff_start_chunk(s, "LIST");
    bytestream_write_chars(s, "movi");
}

// Writes one chunk and, on a seekable output, its index entry, starting a new RIFF list first if
// the current one is full. An empty chunk passes a null payload with size 0 and still counts as
// one tick of its stream.
int write_chunk(Container *c, int n, const uint8_t *payload, int size, uint32_t packet_flags) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    const CodecSession *cs = c->streams[n]->codec_session;
    const bool seekable = !s->streamed;

    avi->packet_count[n]++;
    // Tested before the chunk is written, so a list may exceed the limit by its last chunk and its
    // indexes. It has to precede the index entry, which must be relative to the new list's
    // movi_start.
    if (seekable && bytestream_tell(s) - avi->riff_start > AVI_RIFF_LIST_LIMIT) start_continuation(c);
    if (cs->media_type == MediaType::Audio) avi->audio_bytes[n] += size;

    if (seekable) {
        AviMuxIndex *index = &avi->indexes[n];
        if (reserve_entry(index) < 0) {
            log_message(c, LogLevel::Error, "no memory for the index\n");
            return -1;
        }
        AviIndexEntry *e = index_entry(index, index->entry_count);
        e->flags = packet_flags & PacketFlag::Key ? AVI_INDEX_KEY_FRAME : 0;
        // Taken before the tag is written, so it names the start of the chunk. It fits 32 bits
        // because a list is closed soon after 1 GiB.
        e->position = uint32_t(bytestream_tell(s) - avi->movi_start);
        e->size = uint32_t(size);
        index->entry_count++;
    }

    char id[5];
    chunk_id(id, n, cs->media_type);
    bytestream_write_chars(s, id);
    bytestream_write_u32le(s, uint32_t(size));
    if (size > 0) bytestream_write_bytes(s, payload, size);
    // The pad keeps the next chunk at an even offset. Neither the size field nor the index counts
    // it.
    if (size & 1) bytestream_write_u8(s, 0);
    bytestream_flush(s);
    return 0;
}

}  // namespace

// Prepares the whole header in memory and copies it out in one piece. If a stream is refused,
// nothing has reached the output.
int avi_muxer_write_header(Container *c) {
    AviMuxState *avi = state_of(c);
    ByteStream *out = &c->byte_stream;
    const bool streamed = out->streamed != 0;
    if (c->stream_count > CONTAINER_MAX_STREAMS) return -1;

    ByteStream h{};
    if (bytestream_open_dynamic(&h) < 0) return ResultCode::NoMemory;
    int r = build_header(c, &h, streamed);
    uint8_t *bytes = nullptr;
    int size = bytestream_close_dynamic(&h, &bytes);
    if (r < 0 || size < 0) {
        // The buffer belongs to this function once the memory stream is closed, so the failure
        // path has to free it too.
        memory_free(bytes);
        return r < 0 ? r : size;
    }

    int64_t base = bytestream_tell(out);
    avi->riff_start += base;
    avi->movi_start += base;
    avi->odml_start += base;
    avi->total_frames_position += base;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        avi->length_position[i] += base;
        avi->indexes[i].master_index_position += base;
    }
    // Lists count from 1. avi_muxer_write_odml_indexes uses the number directly to find the master
    // index entry.
    avi->riff_count = 1;
    bytestream_write_bytes(out, bytes, size);
    memory_free(bytes);
    bytestream_flush(out);
    return 0;
}

namespace {

// Palette pictures carry their palette in each packet; the file carries it
// in the header and in a palette-change chunk (first index, count with 0 for
// 256, flags, then red, green, blue, 0 per entry) where it changes.
int write_palette(Container *c, int n, const uint8_t *palette) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    AviMuxPalette *p = &avi->palettes[n];
    const bool first_packet = !p->seen;
    // Set even if the packet brings no palette: its picture then relies on the table in the
    // header, which must not be changed afterwards.
    p->seen = 1;
    if (!palette) return 0;
    uint32_t next[256];
    std::memcpy(next, palette, sizeof next);
    int first = -1, last = -1;
    for (int i = 0; i < 256; i++) {
        // The top byte is cleared because AVI keeps no alpha. Otherwise two palettes differing
        // just in alpha would look like a change.
        next[i] &= 0xFFFFFF;
        if (next[i] == p->entries[i]) continue;
        if (first < 0) first = i;
        last = i;
    }
    // The reader already holds these colours, so nothing needs to be written.
    if (first < 0) return 0;
    std::memcpy(p->entries, next, sizeof next);
    if (first_packet && !s->streamed && p->table_position > 0) {
        const int64_t here = bytestream_tell(s);
        bytestream_seek(s, p->table_position, 0);
        riff_write_colour_table(s, p->entries);
        bytestream_seek(s, here, 0);
        return 0;
    }
    char id[5];
    chunk_id(id, n, MediaType::Video);
    // Palette changes take the letters "pc" in place of "dc". The chunk is written directly and
    // not through write_chunk, so it does not count as a tick of the stream.
    id[2] = 'p', id[3] = 'c';
    // One chunk covers the whole span between the first and last change, unchanged entries
    // included: changes at 10 and 12 give first 10, count 3 and a payload of 16 bytes.
    const int count = last - first + 1;
    bytestream_write_chars(s, id);
    bytestream_write_u32le(s, uint32_t(4 + 4 * count));
    bytestream_write_u8(s, unsigned(first));
    bytestream_write_u8(s, unsigned(count & 0xFF));
    bytestream_write_u16le(s, 0);
    for (int i = first; i <= last; i++) {
        bytestream_write_u8(s, p->entries[i] >> 16 & 0xFF);
        bytestream_write_u8(s, p->entries[i] >> 8 & 0xFF);
        bytestream_write_u8(s, p->entries[i] & 0xFF);
        bytestream_write_u8(s, 0);
    }
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

}  // namespace

// Fills gaps in time, takes a palette off the payload if there is one, and writes the rest as one
// chunk. The palette has to come first, as it applies to the pictures behind it.
int avi_muxer_write_packet(Container *c, Packet *packet) {
    AviMuxState *avi = state_of(c);
    const int n = packet->stream_number;
    if (n < 0 || n >= int(c->stream_count)) return -1;
    const CodecSession *cs = c->streams[n]->codec_session;

    // Chunks stand for ticks of streams without a fixed block size: a jump in
    // decoding time is filled with empty chunks so later frames keep their
    // times, but a wild jump would fill the disk, so the run is bounded.
    if (cs->block_align == 0 && packet->dts != TIMESTAMP_NONE && packet->dts > avi->packet_count[n]) {
        // The number of chunks written is the stream's current tick. With 2 chunks written and a
        // decoding time of 5, three empty chunks follow and the packet becomes chunk 5, counted
        // from 0.
        int64_t gap = packet->dts - avi->packet_count[n];
        if (gap > AVI_MAX_FILLER_CHUNKS) {
            log_message(c, LogLevel::Info,
                        "stream %d: decoding time jumps by %lld ticks; only %lld empty chunks are written\n", n,
                        static_cast<long long>(gap), static_cast<long long>(AVI_MAX_FILLER_CHUNKS));
            gap = AVI_MAX_FILLER_CHUNKS;
        }
        for (int64_t k = 0; k < gap; k++) {
            int r = write_chunk(c, n, nullptr, 0, 0);
            if (r < 0) return r;
        }
    }
    int size = packet->payload_size;
    if ((packet->flags & PacketFlag::Palette) && cs->media_type == MediaType::Video && packet->payload &&
        size >= RAW_PALETTE_BYTES) {
        // The palette is the tail of the payload. It is cut off here so that the chunk holds
        // picture data alone.
        size -= RAW_PALETTE_BYTES;
        if (write_palette(c, n, packet->payload + size) < 0) return -1;
    } else if (avi->palettes[n].active) {
        const uint8_t *palette = nullptr;
        // Raw palette pictures hold indices and palette in one payload. If the split finds no
        // indices, the payload is written at its full size.
        const int indices = raw_palette_split(cs, packet->payload, size, &palette);
        if (indices > 0) size = indices;
        if (write_palette(c, n, palette) < 0) return -1;
    }
    return write_chunk(c, n, packet->payload, size, packet->flags);
}

// Closes the open lists, patches the header and frees the index. On a streamed output nothing can
// be patched, so only the flush and the freeing remain.
int avi_muxer_write_trailer(Container *c) {
    AviMuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    int result = 0;
    if (!s->streamed) {
        // A file that fits one RIFF list gets 'idx1' and no OpenDML index. The reserved chunks
        // keep their JUNK tag and readers pass over them.
        if (avi->riff_count == 1) {
            riff_end_chunk(s, avi->movi_start);
            result = avi_muxer_write_idx1(c);
            riff_end_chunk(s, avi->riff_start);
        } else {
            // The last list has not been through start_continuation, so its standard indexes are
            // still due, again before 'movi' is closed.
            avi_muxer_write_odml_indexes(c);
            riff_end_chunk(s, avi->movi_start);
            riff_end_chunk(s, avi->riff_start);

            int64_t frames = 0;
            for (int i = 0; i < int(c->stream_count); i++) {
                const CodecSession *cs = c->streams[i]->codec_session;
                if (cs->media_type == MediaType::Video && avi->packet_count[i] > frames) frames = avi->packet_count[i];
            }
            for (int i = 0; i < int(c->stream_count); i++) {
                const int32_t id = c->streams[i]->codec_session->codec_id;
                if (id == CodecIdentifier::Mp2 || id == CodecIdentifier::Mp3) frames += avi->packet_count[i];
            }
            int64_t here = bytestream_tell(s);
            // Renames the reserved JUNK chunk to LIST, then fills in the frame count behind
            // "odml", "dmlh" and the size of 'dmlh', 4 bytes each.
            bytestream_seek(s, avi->odml_start - 8, 0);
            bytestream_write_chars(s, "LIST");
            bytestream_seek(s, avi->odml_start + 12, 0);
            bytestream_write_u32le(s, clamp_u32(frames));
            bytestream_seek(s, here, 0);
            avi_muxer_write_counters(c, avi->riff_count);
        }
    }
    bytestream_flush(s);

    // Goes over the full array and not just the streams in use. Unused slots have no clusters
    // counted, so nothing is freed for them.
    for (auto &index : avi->indexes) {
        for (int32_t b = 0; b < index.entries_allocated / AVI_INDEX_CLUSTER_SIZE; b++) memory_free(index.clusters[b]);
        memory_free_and_clear(&index.clusters);
        index.entries_allocated = 0;
        index.entry_count = 0;
    }
    return result;
}

namespace {
// Picture codes first, then wave codes; the null pointer ends the list.
const CodecTagEntry *const avi_codec_tags[] = {riff_bitmap_codec_tags, riff_wave_codec_tags, nullptr};
}

Muxer avi_muxer = {
    "avi",
    "AVI format",
    "video/x-msvideo",
    "avi",
    sizeof(AviMuxState),
    CodecIdentifier::Pcm16Le,
    CodecIdentifier::RawVideo,
    avi_muxer_write_header,
    avi_muxer_write_packet,
    avi_muxer_write_trailer,
    FormatFlag::PaletteChanges,
    nullptr,
    nullptr,
    avi_codec_tags,
    nullptr,
};
