// Matroska reading: the EBML element reader, the probe, and the header
// routine (EBML header, segment, seek head, segment information, tracks,
// cues) that turns tracks into streams.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/matroska.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

// Reading takes the first row whose text begins the track's codec ID;
// writing names a codec by the first row of its identifier. Rows that only
// give a codec its written name come after the row that reads the ID.
const MkvCodecRow mkv_codec_table[] = {
    {"V_UNCOMPRESSED", CodecIdentifier::RawVideo},
    {"V_MPEG4/ISO/AVC", CodecIdentifier::H264},
    {"V_MPEG4/ISO/ASP", CodecIdentifier::Mpeg4Part2},
    {"V_MPEG4/ISO/", CodecIdentifier::Mpeg4Part2},
    {"V_MPEG4/MS/V3", CodecIdentifier::MsMpeg4V3},
    {"V_MPEG1", CodecIdentifier::Mpeg1Video},
    {"V_MPEG2", CodecIdentifier::Mpeg2Video},
    {"V_MJPEG", CodecIdentifier::Mjpeg},
    {"V_REAL/RV10", CodecIdentifier::RealVideo1},
    {"V_REAL/RV20", CodecIdentifier::RealVideo2},
    {"V_REAL/RV30", CodecIdentifier::RealVideo3},
    {"V_REAL/RV40", CodecIdentifier::RealVideo4},
    {"V_THEORA", CodecIdentifier::Theora},
    {"A_MPEG/L3", CodecIdentifier::Mp3},
    {"A_MPEG/L2", CodecIdentifier::Mp2},
    {"A_PCM/INT/BIG", CodecIdentifier::Pcm16Be},
    {"A_PCM/INT/LIT", CodecIdentifier::Pcm16Le},
    // The sample width is the track's BitDepth.
    {"A_PCM/INT/LIT", CodecIdentifier::Pcm8Unsigned},
    {"A_PCM/INT/LIT", CodecIdentifier::Pcm24Le},
    {"A_PCM/INT/LIT", CodecIdentifier::Pcm32Le},
    {"A_PCM/INT/BIG", CodecIdentifier::Pcm8Signed},
    {"A_PCM/INT/BIG", CodecIdentifier::Pcm24Be},
    {"A_PCM/INT/BIG", CodecIdentifier::Pcm32Be},
    {"A_AC3", CodecIdentifier::Ac3},
    {"A_DTS", CodecIdentifier::Dts},
    {"A_VORBIS", CodecIdentifier::Vorbis},
    {"A_AAC", CodecIdentifier::Aac},
    {"A_FLAC", CodecIdentifier::Flac},
    {"A_TTA1", CodecIdentifier::Tta},
    {"A_WAVPACK4", CodecIdentifier::WavPack},
    {"A_REAL/14_4", CodecIdentifier::RealAudio144},
    {"A_REAL/28_8", CodecIdentifier::RealAudio288},
    {"A_REAL/COOK", CodecIdentifier::Cook},
    {"A_REAL/ATRC", CodecIdentifier::Atrac3},
    {nullptr, CodecIdentifier::None},
};

namespace {

constexpr const char MKV_DOC_TYPE[] = "matroska";
constexpr const char WEBM_DOC_TYPE[] = "webm";
constexpr const char MKV_VFW_ID[] = "V_MS/VFW/FOURCC";
constexpr const char MKV_ACM_ID[] = "A_MS/ACM";
// The position in this table is the profile number make_aac_config writes plus one, so the order
// of the names must stay.
constexpr const char *AAC_PROFILES[3] = {"MAIN", "LC", "SSR"};
constexpr const char AAC_SBR_MARKER[] = "SBR";
// make_aac_config writes the index into this table, not the rate, so entries must keep their
// order; 44100 is index 4.
constexpr int AAC_SAMPLE_RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                      24000, 22050, 16000, 12000, 11025, 8000};
// Level pushed for a jump through the seek head: it is bounded by the file
// only, not by the elements open where the jump started.
constexpr uint32_t MKV_JUMP_LEVEL = 0xFFFFFFFF;
// Bytes of a RealAudio header up to the last field read from it, and the
// header the Cook and ATRAC3 decoders do not take.
constexpr int REAL_AUDIO_HEADER_FIELDS = 46;
constexpr int REAL_AUDIO_HEADER_SIZE = 78;
constexpr int REAL_VIDEO_HEADER_SIZE = 26;
// Subpacket height and frame size are 16-bit values from the file, so their product could near 4
// GiB; this caps the allocation at 16 MiB.
constexpr int64_t MKV_MAX_INTERLEAVE_BUFFER = 1 << 24;

MkvDemuxState *state_of(Container *c) { return static_cast<MkvDemuxState *>(c->format_state); }
ByteStream *stream_of(MkvDemuxState *m) { return &m->container->byte_stream; }

// Tells mkv_peek_id which IDs end a cluster of unknown size. An ID that is not listed, Void for
// instance, is taken as part of the cluster.
bool is_top_level_id(uint32_t id) {
    switch (id) {
    case MkvId::Cluster:
    case MkvId::Cues:
    case MkvId::Tags:
    case MkvId::SeekHead:
    case MkvId::Info:
    case MkvId::Tracks:
    case MkvId::Chapters:
    case MkvId::Attachments:
    case MkvId::Segment:
    case MkvId::Ebml: return true;
    default: return false;
    }
}

// End of level i: its own end, bounded by the levels around it up to the
// nearest jump level. INT64_MAX when open. *cut (when given) tells whether
// that end is the end of a file cut short rather than a stated size.
int64_t effective_end(const MkvDemuxState *m, int i, bool *cut = nullptr) {
    // Without a jump level the scan starts at the outermost element, so every open level bounds
    // this one.
    int first = 0;
    for (int k = i; k >= 0; k--)
        if (m->levels[k].id == MKV_JUMP_LEVEL) {
            first = k;
            break;
        }
    int64_t end = INT64_MAX;
    bool end_cut = false;
    for (int k = first; k <= i; k++) {
        const MkvLevel &l = m->levels[k];
        // A level of unknown size sets no bound of its own but still inherits those of the levels
        // around it.
        if (l.length == MKV_OPEN_ENDED) continue;
        const int64_t level_end = l.start + static_cast<int64_t>(l.length);
        // When two levels end at the same byte, the one with a stated size decides. If a cut
        // segment and a complete cluster both end at byte 1000, the end counts as stated, and a
        // child reaching past it is an error rather than a cut.
        if (level_end < end || (level_end == end && !l.cut)) end_cut = l.cut != 0;
        end = std::min(end, level_end);
    }
    if (cut) *cut = end_cut;
    return end;
}

// Element ID and size; the size is MKV_OPEN_ENDED for an unknown size.
int read_header(MkvDemuxState *m, uint32_t *id, uint64_t *size) {
    uint32_t got = mkv_peek_id(m);
    // Both results mean there is no element here: 0 for a failed read, MKV_LEVEL_END when the
    // enclosing level is finished.
    if (!got || got == MKV_LEVEL_END) return ResultCode::Io;
    // The ID's bytes were already read by mkv_peek_id. Clearing the cached ID consumes it, and the
    // stream now stands on the size field.
    m->peeked_id = 0;
    *id = got;
    uint64_t v;
    // The length n is needed as well as the value, because the pattern for an unknown size depends
    // on how many bytes were used. With one byte, 0xFF yields 127, which equals (1 << 7) - 1, so
    // the size is open-ended; the same 127 written in two bytes is an ordinary size.
    const int n = mkv_read_number(m, 8, &v);
    if (n < 0) return n;
    *size = v == (uint64_t{1} << (7 * n)) - 1 ? MKV_OPEN_ENDED : v;
    return 0;
}

// An element whose stated size runs past the end of the file: the file was cut.
void note_cut(MkvDemuxState *m, uint32_t id, int64_t position, int64_t in_file) {
    const char *name = id == MkvId::Segment       ? "segment"
                       : id == MkvId::Cluster     ? "cluster"
                       : id == MkvId::SimpleBlock ? "block"
                       : id == MkvId::BlockGroup  ? "block group"
                                                  : "element";
    // Data start plus the bytes left in the file gives the file's end. When the data would start
    // past the end, the remainder is negative and the start itself is reported.
    container_note_damage(m->container, "truncated: the file ends at byte %lld, inside the %s (0x%X) whose data starts at byte %lld",
                          static_cast<long long>(position + std::max<int64_t>(in_file, 0)), name, id,
                          static_cast<long long>(position));
}

// Bytes left before the innermost end and before the end of the file. A
// parent the file's end cut short bounds its children only by that end: a
// child reaching past it is cut as well, not wrong.
void room_left(MkvDemuxState *m, int64_t *in_parent, int64_t *in_file) {
    // Callers have just read the element's header, so the room is measured from the first payload
    // byte. Either result can be negative when the header itself crossed a bound, which is why
    // callers clamp it to zero before comparing it with an unsigned size.
    const int64_t pos = bytestream_tell(stream_of(m));
    bool cut = false;
    const int64_t end = m->level_count > 0 ? effective_end(m, m->level_count - 1, &cut) : INT64_MAX;
    *in_parent = end == INT64_MAX || cut ? INT64_MAX : end - pos;
    *in_file = m->file_size < 0 ? INT64_MAX : m->file_size - pos;
}

// Header of an element whose payload is read whole: its size must lie
// inside the parent and the file.
int read_data_header(MkvDemuxState *m, uint32_t *id, uint64_t *size) {
    int r = read_header(m, id, size);
    if (r < 0) return r;
    int64_t in_parent, in_file;
    room_left(m, &in_parent, &in_file);
    const int64_t pos = bytestream_tell(stream_of(m));
    // The parent is checked before the file, so a size that contradicts the structure is Invalid
    // even in a short file. An unknown size is refused as well, since a payload read whole needs a
    // length.
    if (*size == MKV_OPEN_ENDED || *size > static_cast<uint64_t>(std::max<int64_t>(in_parent, 0))) {
        log_message(m->container, LogLevel::Error, "element 0x%X at %lld: size %llu exceeds its parent\n", *id,
                    static_cast<long long>(pos), static_cast<unsigned long long>(*size));
        return ResultCode::Invalid;
    }
    // The size fits the parent but not the file: the file is short rather than malformed, so the
    // damage is noted and the result is Io instead of Invalid.
    if (*size > static_cast<uint64_t>(std::max<int64_t>(in_file, 0))) {
        log_message(m->container, LogLevel::Error, "element 0x%X at %lld: size %llu exceeds the file\n", *id,
                    static_cast<long long>(pos), static_cast<unsigned long long>(*size));
        note_cut(m, *id, pos, in_file);
        return ResultCode::Io;
    }
    return 0;
}

}  // namespace

// Reads a number whose first byte states its own length: the zero bits before the first set bit
// count the further bytes. Returns the length in bytes, or a negative code; the value in *out
// excludes the length marker. Sizes and element IDs both come through here, IDs with a maximum of
// 4 bytes.
int mkv_read_number(MkvDemuxState *m, int max_length, uint64_t *out) {
    ByteStream *s = stream_of(m);
    const int64_t pos = bytestream_tell(s);
    const int first = bytestream_read_u8_or_eof(s);
    // A zero first byte has no marker bit and so no length; it must be turned away here because
    // __builtin_clz is undefined for zero. The end of the stream returns the same code but logs
    // nothing.
    if (first <= 0) {
        if (first == 0 && !bytestream_is_at_end(s))
            log_message(m->container, LogLevel::Error, "invalid EBML number at %lld\n", static_cast<long long>(pos));
        return ResultCode::Io;
    }
    // The byte sits in a 32-bit value, so 24 leading zeros are always there: 0x80 gives 24 - 23 =
    // 1 byte, 0x40 gives 2 and 0x01 gives 8.
    const int n = __builtin_clz(static_cast<unsigned>(first)) - 23;
    if (n > max_length) {
        log_message(m->container, LogLevel::Error, "EBML number with first byte 0x%02X at %lld is too long\n", first,
                    static_cast<long long>(pos));
        return ResultCode::Invalid;
    }
    // The mask drops the marker bit. For the bytes 42 86, n is 2, 0x42 & 0x3F leaves 0x02, and the
    // loop makes 0x0286.
    uint64_t v = static_cast<unsigned>(first) & (0xFFu >> n);
    for (int i = 1; i < n; i++) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) return ResultCode::Io;
        v = v << 8 | static_cast<unsigned>(b);
    }
    *out = v;
    return n;
}

// Looks at the next element's ID without consuming it and closes the levels that end before it.
// Returns the ID, MKV_LEVEL_END when levels ended before anything was read, or 0 on failure. The
// number of levels closed is left in level_up for mkv_parser_enter_child and mkv_parser_child_done
// to take off one at a time.
uint32_t mkv_peek_id(MkvDemuxState *m) {
    // The levels this ID closed were counted when it was first read; counting them again would end
    // the outer elements twice.
    if (m->peeked_id) {
        m->level_up = 0;
        return m->peeked_id;
    }
    // Levels that end here end before anything is read, so that an element
    // ending with the file is still complete.
    int64_t pos = bytestream_tell(stream_of(m));
    int closed = 0;
    // Nested elements often end at the same byte, so one pass may close several levels.
    while (m->level_count > 0 && effective_end(m, m->level_count - 1) <= pos) {
        m->level_count--;
        closed++;
    }
    // Nothing has been read and no ID is cached, so the next call starts reading at this same
    // position, now in the outer level.
    if (closed) {
        m->level_up = closed;
        return MKV_LEVEL_END;
    }
    uint64_t v;
    const int n = mkv_read_number(m, 4, &v);
    if (n < 0) return 0;
    // The marker is part of an ID as the MkvId constants are written, so it is put back: 0x0286
    // read from two bytes becomes 0x0286 | 1 << 14 = 0x4286.
    const uint32_t id = static_cast<uint32_t>(v | uint64_t{1} << (7 * n));
    pos = bytestream_tell(stream_of(m));
    m->peeked_id = id;
    m->level_up = 0;
    // A second pass, now that the ID is known: it closes levels that the ID itself overran and
    // levels of unknown size that this ID terminates. The ID stays cached and belongs to the level
    // that remains.
    while (m->level_count > 0) {
        const MkvLevel &l = m->levels[m->level_count - 1];
        bool closes = effective_end(m, m->level_count - 1) <= pos;
        // An element of unknown size ends where one of its own level or above begins.
        if (!closes && l.length == MKV_OPEN_ENDED) {
            // Clusters and segments are the only open-ended levels that an ID can close. A jump
            // level has no size either, but it stays until follow_seek_entry takes it off.
            if (l.id == MkvId::Cluster)
                closes = is_top_level_id(id);
            else if (l.id == MkvId::Segment)
                closes = id == MkvId::Segment || id == MkvId::Ebml;
        }
        // Inner levels close first; an outer level cannot be finished while the one inside it goes
        // on.
        if (!closes) break;
        m->level_count--;
        m->level_up++;
    }
    return id;
}

// Reads a big-endian unsigned element of 1 to 8 bytes, header included: the payload 01 2C gives
// 300. *out is written on success only, so callers can preset it with a default.
int mkv_read_uint(MkvDemuxState *m, uint64_t *out) {
    uint32_t id;
    uint64_t size;
    int r = read_data_header(m, &id, &size);
    if (r < 0) return r;
    // An empty payload is refused rather than read as zero, and more than 8 bytes would shift the
    // leading ones out of v.
    if (size < 1 || size > 8) {
        log_message(m->container, LogLevel::Error, "unsigned integer of %llu bytes at %lld\n",
                    static_cast<unsigned long long>(size), static_cast<long long>(bytestream_tell(stream_of(m))));
        return ResultCode::Invalid;
    }
    uint64_t v = 0;
    for (uint64_t i = 0; i < size; i++) v = v << 8 | static_cast<unsigned>(bytestream_read_u8(stream_of(m)));
    *out = v;
    return 0;
}

// Collects the bytes as mkv_read_uint does, then extends the sign from the payload's top bit.
int mkv_read_sint(MkvDemuxState *m, int64_t *out) {
    uint32_t id;
    uint64_t size;
    int r = read_data_header(m, &id, &size);
    if (r < 0) return r;
    if (size < 1 || size > 8) {
        log_message(m->container, LogLevel::Error, "signed integer of %llu bytes at %lld\n",
                    static_cast<unsigned long long>(size), static_cast<long long>(bytestream_tell(stream_of(m))));
        return ResultCode::Invalid;
    }
    uint64_t v = 0;
    for (uint64_t i = 0; i < size; i++) v = v << 8 | static_cast<unsigned>(bytestream_read_u8(stream_of(m)));
    // Moves the payload's sign bit to bit 63 so that the shift back copies it down. The payload FF
    // FE is 0xFFFE; shifted by 48 each way it becomes -2. The size check above keeps the shift
    // between 0 and 56.
    const int shift = 64 - 8 * static_cast<int>(size);
    *out = static_cast<int64_t>(v << shift) >> shift;
    return 0;
}

// The payload's size selects the format, 4 bytes for single and 8 for double precision; a float of
// any other size, an empty one included, is Invalid.
int mkv_read_float(MkvDemuxState *m, double *out) {
    uint32_t id;
    uint64_t size;
    int r = read_data_header(m, &id, &size);
    if (r < 0) return r;
    if (size == 4) {
        *out = bits_to_float(bytestream_read_u32be(stream_of(m)));
    } else if (size == 8) {
        *out = bits_to_double(bytestream_read_u64be(stream_of(m)));
    } else {
        log_message(m->container, LogLevel::Error, "float of %llu bytes at %lld\n",
                    static_cast<unsigned long long>(size), static_cast<long long>(bytestream_tell(stream_of(m))));
        return ResultCode::Invalid;
    }
    return 0;
}

namespace {

// Reads a whole payload into a new buffer, which the caller owns and releases with memory_free.
// *out and *out_size are set on success only; an empty element succeeds with a size of 0 and still
// hands over a buffer.
int read_payload(MkvDemuxState *m, uint8_t **out, int *out_size, bool terminate) {
    uint32_t id;
    uint64_t size;
    int r = read_data_header(m, &id, &size);
    if (r < 0) return r;
    // The buffer holds a terminator or the payload padding, so size + 1 must fit.
    if (size > static_cast<uint64_t>(INT_MAX - PACKET_PADDING_SIZE - 1)) {
        log_message(m->container, LogLevel::Error, "element of %llu bytes is too large\n",
                    static_cast<unsigned long long>(size));
        return ResultCode::Invalid;
    }
    const int n = static_cast<int>(size);
    // The padding after the payload is zeroed and is not counted in the size handed back.
    uint8_t *buffer = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(n) + PACKET_PADDING_SIZE));
    if (!buffer) {
        log_message(m->container, LogLevel::Error, "no memory for an element of %d bytes\n", n);
        return ResultCode::NoMemory;
    }
    const int64_t pos = bytestream_tell(stream_of(m));
    if (n > 0 && bytestream_read_bytes(stream_of(m), buffer, n) != n) {
        log_message(m->container, LogLevel::Error, "element at %lld is cut short\n", static_cast<long long>(pos));
        // A stream that reports an error failed to read; only without one is the missing data put
        // down to the file ending early.
        if (!bytestream_get_error(stream_of(m))) container_note_cut_short(m->container, "element", pos);
        memory_free(buffer);
        return ResultCode::Io;
    }
    if (terminate) buffer[n] = 0;
    *out = buffer;
    if (out_size) *out_size = n;
    return 0;
}

}  // namespace

// The result is zero-terminated and owned by the caller. Its length is not handed back, so text
// with a zero byte inside ends there for the string functions.
int mkv_read_string(MkvDemuxState *m, char **out) {
    uint8_t *b = nullptr;
    int r = read_payload(m, &b, nullptr, true);
    if (r < 0) return r;
    *out = reinterpret_cast<char *>(b);
    return 0;
}

int mkv_read_bytes(MkvDemuxState *m, uint8_t **out, int *size) { return read_payload(m, out, size, false); }

// Opens a container element: reads its header and pushes a level, so that what is read next is
// bounded by it. mkv_peek_id takes the level off again when its end is reached.
int mkv_read_master(MkvDemuxState *m) {
    uint32_t id;
    uint64_t size;
    int r = read_header(m, &id, &size);
    if (r < 0) return r;
    if (m->level_count >= MKV_MAX_LEVELS) {
        log_message(m->container, LogLevel::Error, "elements nested deeper than %d levels\n", MKV_MAX_LEVELS);
        return ResultCode::NotSupported;
    }
    int64_t in_parent, in_file;
    room_left(m, &in_parent, &in_file);
    const int64_t pos = bytestream_tell(stream_of(m));
    uint32_t cut = 0;
    // An unknown size is pushed as it is; such a level ends through its parents' bounds or through
    // an ID that mkv_peek_id recognizes.
    if (size != MKV_OPEN_ENDED) {
        if (size > static_cast<uint64_t>(std::max<int64_t>(in_parent, 0))) {
            log_message(m->container, LogLevel::Error, "element 0x%X at %lld: size %llu exceeds its parent\n", id,
                        static_cast<long long>(pos), static_cast<unsigned long long>(size));
            return ResultCode::Invalid;
        }
        // A file cut short keeps what it holds.
        if (size > static_cast<uint64_t>(std::max<int64_t>(in_file, 0))) {
            note_cut(m, id, pos, in_file);
            // The level is shortened to the file's end and marked as cut. room_left then lets
            // children reach past that end, so they are treated as cut too instead of failing as
            // larger than their parent.
            size = static_cast<uint64_t>(std::max<int64_t>(in_file, 0));
            cut = 1;
        }
    }
    // The start is the first payload byte, not the header, so start plus length is where the level
    // ends.
    m->levels[m->level_count++] = MkvLevel{pos, size, id, cut};
    return 0;
}

int mkv_skip_element(MkvDemuxState *m) {
    uint32_t id;
    uint64_t size;
    int r = read_header(m, &id, &size);
    if (r < 0) return r;
    int64_t in_parent, in_file;
    room_left(m, &in_parent, &in_file);
    // An unknown size gives no position to skip to. Elements of that kind have to be entered with
    // mkv_read_master instead.
    if (size == MKV_OPEN_ENDED || size > static_cast<uint64_t>(std::max<int64_t>(in_parent, 0))) {
        log_message(m->container, LogLevel::Error, "element 0x%X of size %llu cannot be skipped\n", id,
                    static_cast<unsigned long long>(size));
        return ResultCode::Invalid;
    }
    // Past the end of a file cut short: nothing more to read.
    if (size > static_cast<uint64_t>(std::max<int64_t>(in_file, 0))) {
        bytestream_skip(stream_of(m), std::max<int64_t>(in_file, 0));
        return ResultCode::Io;
    }
    // Both bounds from room_left are at most INT64_MAX, so the size fits the signed argument by
    // now.
    if (bytestream_skip(stream_of(m), static_cast<int64_t>(size)) < 0) return ResultCode::Io;
    return 0;
}

// Fetches the next child of the current level: 0 with its ID in *id, 1 when the level has ended,
// or Io. On 1 there is no child to handle, and *id may be MKV_LEVEL_END or an ID belonging further
// out, which stays cached.
int mkv_parser_enter_child(MkvDemuxState *m, uint32_t *id) {
    *id = mkv_peek_id(m);
    if (!*id) return ResultCode::Io;
    if (m->level_up > 0) {
        // Accounts for one closed level. If two levels closed together, the count goes from 2 to
        // 1, and mkv_parser_child_done ends the next level out with what remains.
        m->level_up--;
        return 1;
    }
    return 0;
}

// To be asked after a child was handled and before the next mkv_peek_id, which resets the count.
// Returns 1 when reading that child also finished the level around it.
int mkv_parser_child_done(MkvDemuxState *m) {
    if (m->level_up > 0) {
        m->level_up--;
        return 1;
    }
    return 0;
}

// The track with this number, or null; of duplicates the first one wins. track_count also counts
// entries that were dropped or refused, so it may exceed the table and some slots may be null,
// hence both checks.
MkvTrack *mkv_find_track(MkvDemuxState *m, uint64_t number) {
    for (int i = 0; i < m->track_count && i < MKV_MAX_TRACKS; i++)
        if (m->tracks[i] && m->tracks[i]->number == number) return m->tracks[i];
    return nullptr;
}

namespace {

// Keeps unknown elements from stopping the parse; Void is passed over without a log line.
int skip_unhandled(MkvDemuxState *m, uint32_t id) {
    if (id != MkvId::Void) log_message(m->container, LogLevel::Info, "element 0x%X not handled, skipped\n", id);
    return mkv_skip_element(m);
}

// Unsigned value that must fit a signed 32-bit field.
int read_int32(MkvDemuxState *m, int32_t *field) {
    uint64_t v;
    int r = mkv_read_uint(m, &v);
    if (r < 0) return r;
    if (v > INT32_MAX) {
        log_message(m->container, LogLevel::Info, "value %llu out of range, ignored\n",
                    static_cast<unsigned long long>(v));
        return 0;
    }
    *field = static_cast<int32_t>(v);
    return 0;
}

int read_flag(MkvDemuxState *m, MkvTrack *t, uint32_t bit) {
    uint64_t v;
    int r = mkv_read_uint(m, &v);
    if (r < 0) return r;
    if (v)
        t->flags |= bit;
    else
        t->flags &= ~bit;
    return 0;
}

// Sampling rates arrive as floats; out-of-range values are ignored.
int read_rate(MkvDemuxState *m, int32_t *a, int32_t *b) {
    double f;
    int r = mkv_read_float(m, &f);
    if (r < 0) return r;
    // The test is written as a negation so that NaN, which fails every comparison, is ignored as
    // well. The upper bound keeps the conversion to int32_t defined.
    if (!(f > 0 && f < INT32_MAX)) {
        log_message(m->container, LogLevel::Info, "sampling frequency %g ignored\n", f);
        return 0;
    }
    *a = static_cast<int32_t>(f);
    if (b) *b = *a;
    return 0;
}

int read_default_duration(MkvDemuxState *m, MkvTrack *t) {
    uint64_t v;
    int r = mkv_read_uint(m, &v);
    if (r < 0) return r;
    // Nanoseconds become ticks of the segment, rounded down: 40000000 at a scale of 1000000 is 40
    // ticks, and 41708333 is 41. The scale cannot be zero, as read_header_elements presets it and
    // parse_info refuses 0.
    t->default_duration = v / static_cast<uint64_t>(m->time_scale);
    return 0;
}

// Fills the picture settings of a track. FrameRate and DefaultDuration both write
// default_duration, so the later of them in the file holds.
int parse_video(MkvDemuxState *m, MkvTrack *t) {
    return mkv_walk_master(m, [&](uint32_t id) {
        int r = 0;
        switch (id) {
        case MkvId::PixelWidth: r = read_int32(m, &t->pixel_width); break;
        case MkvId::PixelHeight: r = read_int32(m, &t->pixel_height); break;
        case MkvId::DisplayWidth: r = read_int32(m, &t->display_width); break;
        case MkvId::DisplayHeight: r = read_int32(m, &t->display_height); break;
        case MkvId::ColourSpace: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            // The low 32 bits are kept as a bit pattern; going through uint32_t matters because
            // the code may have its top bit set.
            if (!r) t->fourcc = static_cast<int32_t>(static_cast<uint32_t>(v));
            break;
        }
        case MkvId::FlagInterlaced: r = read_flag(m, t, MkvTrackFlag::Interlaced); break;
        case MkvId::StereoMode:
        case MkvId::AspectRatioType: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            // The two modes share one path and differ only in their highest known value, 3 or 2. A
            // larger value is logged and the field stays unchanged.
            const uint64_t limit = id == MkvId::StereoMode ? 3 : 2;
            if (!r && v > limit)
                log_message(m->container, LogLevel::Info, "unknown mode %llu of 0x%X\n",
                            static_cast<unsigned long long>(v), id);
            else if (!r)
                (id == MkvId::StereoMode ? t->stereo_mode : t->aspect_ratio_type) = static_cast<int32_t>(v);
            break;
        }
        case MkvId::FrameRate: {
            double f;
            r = mkv_read_float(m, &f);
            if (r) break;
            // A rate becomes a duration in ticks: 25 frames per second at a scale of 1000000 gives
            // 1e9 / (1e6 * 25) = 40.
            const double d = 1e9 / (static_cast<double>(m->time_scale) * f);
            // Zero, negative and NaN rates fail the first test. The bound of 1.8e19 lies below
            // 2^64, about 1.84e19, so the conversion to uint64_t stays in range even for a tiny
            // rate.
            if (!(f > 0) || !(d >= 0 && d < 1.8e19))
                log_message(m->container, LogLevel::Info, "frame rate %g ignored\n", f);
            else
                t->default_duration = static_cast<uint64_t>(d);
            break;
        }
        case MkvId::DefaultDuration: r = read_default_duration(m, t); break;
        default: r = skip_unhandled(m, id); break;
        }
        return r;
    });
}

int parse_audio(MkvDemuxState *m, MkvTrack *t) {
    // Defaults for elements the file leaves out, set before the walk so that anything it does
    // state replaces them.
    t->channels = 1;
    t->output_sampling_rate = 8000;
    return mkv_walk_master(m, [&](uint32_t id) {
        int r = 0;
        switch (id) {
        case MkvId::Channels: r = read_int32(m, &t->channels); break;
        case MkvId::BitDepth: r = read_int32(m, &t->bit_depth); break;
        case MkvId::SamplingFrequency: r = read_rate(m, &t->sampling_rate, &t->output_sampling_rate); break;
        case MkvId::OutputSamplingFrequency: r = read_rate(m, &t->output_sampling_rate, nullptr); break;
        default: r = skip_unhandled(m, id); break;
        }
        return r;
    });
}

// Releases the track with everything it owns, the interleaving buffer included. Null is accepted,
// which lets callers pass an empty table slot.
void free_track(MkvTrack *t) {
    if (!t) return;
    memory_free(t->name);
    memory_free(t->language);
    memory_free(t->codec_id);
    memory_free(t->codec_name);
    memory_free(t->codec_private);
    memory_free(t->interleave_buffer);
    memory_free(t);
}

// The old text is released only once the new one has been read, so a failed read keeps the field
// valid and a repeated element leaks nothing.
int replace_text(MkvDemuxState *m, char **field) {
    char *text = nullptr;
    int r = mkv_read_string(m, &text);
    if (r < 0) return r;
    memory_free(*field);
    *field = text;
    return 0;
}

// One TrackEntry; the track is kept only when a TrackType element named it.
int parse_track_entry(MkvDemuxState *m) {
    const int entered = mkv_read_master(m);
    if (entered < 0) return entered;
    MkvTrack *t = static_cast<MkvTrack *>(memory_alloc_zeroed(sizeof(MkvTrack)));
    if (!t) return ResultCode::NoMemory;
    // Counted for each entry, even one that is dropped later, so a dropped entry leaves its slot
    // null and the count can pass MKV_MAX_TRACKS.
    m->track_count++;
    const int slot = m->track_count - 1;
    bool typed = false;
    const int result = mkv_walk_children(m, [&](uint32_t id) {
        int r = 0;
        switch (id) {
        case MkvId::TrackNumber: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            if (!r) t->number = static_cast<uint32_t>(v);
            break;
        }
        case MkvId::TrackUid: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            if (!r) t->uid = static_cast<uint32_t>(v);
            break;
        }
        case MkvId::TrackType: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            if (r) break;
            // Other values become type 0, which is still a recorded type: the track stays in the
            // table.
            int type = v == 1 || v == 2 || v == 17 ? static_cast<int>(v) : 0;
            // The first known type wins, whether it came from a TrackType or from Video or Audio
            // settings. A contradicting value does not set typed either, so a track whose only
            // TrackType disagrees with its settings is dropped.
            if (t->type && t->type != type) {
                log_message(m->container, LogLevel::Info, "track type %llu contradicts type %d, ignored\n",
                            static_cast<unsigned long long>(v), t->type);
                break;
            }
            if (!type)
                log_message(m->container, LogLevel::Info, "unknown track type %llu\n",
                            static_cast<unsigned long long>(v));
            t->type = type;
            typed = true;
            break;
        }
        case MkvId::Name: r = replace_text(m, &t->name); break;
        case MkvId::Language: r = replace_text(m, &t->language); break;
        case MkvId::CodecId: r = replace_text(m, &t->codec_id); break;
        case MkvId::CodecName: r = replace_text(m, &t->codec_name); break;
        case MkvId::CodecPrivate: {
            uint8_t *b = nullptr;
            int n = 0;
            r = mkv_read_bytes(m, &b, &n);
            if (r) break;
            // A repeated element replaces the earlier data, and the size changes together with the
            // pointer.
            memory_free(t->codec_private);
            t->codec_private = b;
            t->codec_private_size = n;
            break;
        }
        case MkvId::DefaultDuration: r = read_default_duration(m, t); break;
        case MkvId::FlagEnabled: r = read_flag(m, t, MkvTrackFlag::Enabled); break;
        case MkvId::FlagDefault: r = read_flag(m, t, MkvTrackFlag::Default); break;
        case MkvId::FlagLacing: r = read_flag(m, t, MkvTrackFlag::Lacing); break;
        case MkvId::Video:
            // Type 0 means not known yet, so the settings may come before the TrackType. They then
            // fix the type, but the track still needs a TrackType to be kept.
            if (t->type != 0 && t->type != MkvTrackType::Video) {
                log_message(m->container, LogLevel::Info, "video settings in a track of type %d\n", t->type);
                r = ResultCode::Invalid;
                break;
            }
            t->type = MkvTrackType::Video;
            r = parse_video(m, t);
            break;
        case MkvId::Audio:
            if (t->type != 0 && t->type != MkvTrackType::Audio) {
                log_message(m->container, LogLevel::Info, "audio settings in a track of type %d\n", t->type);
                r = ResultCode::Invalid;
                break;
            }
            t->type = MkvTrackType::Audio;
            r = parse_audio(m, t);
            break;
        case MkvId::MinCache:
        case MkvId::MaxCache:
        case MkvId::CodecInfoUrl:
        case MkvId::CodecDownloadUrl:
        case MkvId::Void: r = mkv_skip_element(m); break;
        default: r = skip_unhandled(m, id); break;
        }
        return r;
    });
    // Entries beyond the table are parsed to their end, so the ones after them are still read in
    // step, and are then released here.
    if (typed && slot >= MKV_MAX_TRACKS) {
        log_message(m->container, LogLevel::Error, "more than %d tracks: track %u refused\n", MKV_MAX_TRACKS,
                    t->number);
        typed = false;
    }
    // This runs even when the walk failed, so a track cut off by the end of the file keeps what
    // was read of it. Once stored it belongs to the table and is released by mkv_free_track_table.
    if (typed) {
        free_track(m->tracks[slot]);
        m->tracks[slot] = t;
    } else {
        free_track(t);
    }
    return result;
}

// The caller has already opened the Tracks element with mkv_read_master; only its children are
// walked here. parse_info and parse_cues expect the same.
int parse_tracks(MkvDemuxState *m) {
    log_message(m->container, LogLevel::Debug, "parsing tracks\n");
    return mkv_walk_children(
        m, [m](uint32_t id) { return id == MkvId::TrackEntry ? parse_track_entry(m) : skip_unhandled(m, id); });
}

int parse_info(MkvDemuxState *m) {
    Container *c = m->container;
    log_message(c, LogLevel::Debug, "parsing segment information\n");
    return mkv_walk_children(m, [&](uint32_t id) {
        int r = 0;
        switch (id) {
        case MkvId::TimecodeScale: {
            uint64_t v;
            r = mkv_read_uint(m, &v);
            if (r) break;
            // The tick feeds a 32-bit time unit and every division by it.
            if (v == 0 || v > INT32_MAX)
                log_message(c, LogLevel::Error, "timecode scale %llu refused, %lld kept\n",
                            static_cast<unsigned long long>(v), static_cast<long long>(m->time_scale));
            else
                m->time_scale = static_cast<int64_t>(v);
            break;
        }
        case MkvId::Duration: {
            double d;
            r = mkv_read_float(m, &d);
            if (r) break;
            // The duration is stated in ticks: 5000 at a scale of 1000000 gives 5000 * 1000000 /
            // 1000 = 5000000 microseconds. The scale used is the one known when this element is
            // read.
            const double us = d * static_cast<double>(m->time_scale) / 1000.0;
            // NaN and negative values fail the test, and 9.2e18 is just below INT64_MAX, so the
            // conversion cannot overflow.
            if (us >= 0 && us < 9.2e18) c->duration_us = static_cast<int64_t>(us);
            break;
        }
        case MkvId::Title: {
            char *text = nullptr;
            r = mkv_read_string(m, &text);
            if (r) break;
            std::strncpy(c->title, text, sizeof(c->title) - 1);
            // strncpy writes no terminator when the title fills the field, so the last byte is set
            // by hand.
            c->title[sizeof(c->title) - 1] = 0;
            memory_free(text);
            break;
        }
        case MkvId::WritingApp: r = replace_text(m, &m->writing_app); break;
        case MkvId::MuxingApp: r = replace_text(m, &m->muxing_app); break;
        case MkvId::DateUtc: r = mkv_read_sint(m, &m->created); break;
        default: r = skip_unhandled(m, id); break;
        }
        return r;
    });
}

// Appends one cue, growing the array by 32 entries whenever the count reaches a multiple of 32.
// That includes 0, so the first entry allocates as well.
int add_index_entry(MkvDemuxState *m, int64_t position, uint16_t track, uint64_t time) {
    if (m->index_count % 32 == 0) {
        // Keeps index_count + 32 inside the range of int.
        if (m->index_count > INT32_MAX - 64) return ResultCode::NoMemory;
        void *p = memory_realloc(m->index, sizeof(MkvIndexEntry) * static_cast<size_t>(m->index_count + 32));
        if (!p) return ResultCode::NoMemory;
        m->index = static_cast<MkvIndexEntry *>(p);
    }
    m->index[m->index_count++] = MkvIndexEntry{position, track, time};
    return 0;
}

int parse_cue_point(MkvDemuxState *m) {
    // MKV_OPEN_ENDED stands for a value not seen yet; an entry needs all three.
    uint64_t time = MKV_OPEN_ENDED, track = MKV_OPEN_ENDED, position = MKV_OPEN_ENDED;
    const auto track_position = [&](uint32_t child) {
        uint64_t v;
        int r;
        if (child == MkvId::CueTrack) {
            r = mkv_read_uint(m, &v);
            // The index stores track numbers in 16 bits, so a larger number is cut here.
            if (!r) track = v & 0xFFFF;
        } else if (child == MkvId::CueClusterPosition) {
            r = mkv_read_uint(m, &v);
            // Cue positions count from the segment's first payload byte. With the segment at 40, a
            // stated 1000 becomes byte 1040 of the file. Testing before adding keeps the sum
            // inside int64_t; a position too large stays unset and the cue is left out.
            if (!r && v < static_cast<uint64_t>(INT64_MAX - m->segment_start))
                position = v + static_cast<uint64_t>(m->segment_start);
        } else {
            r = skip_unhandled(m, child);
        }
        return r;
    };
    int r = mkv_walk_master(m, [&](uint32_t id) {
        if (id == MkvId::CueTrackPositions) return mkv_walk_master(m, track_position);
        if (id != MkvId::CueTime) return skip_unhandled(m, id);
        uint64_t v;
        const int read = mkv_read_uint(m, &v);
        // A time that does not fit int64_t counts as missing, since make_streams hands times on as
        // signed values.
        if (!read) time = v <= static_cast<uint64_t>(INT64_MAX) ? v : MKV_OPEN_ENDED;
        return read;
    });
    // A cue point that broke off after its three values is still recorded. Each cue point gives at
    // most one entry; with several position groups, the values read last are used.
    if (time != MKV_OPEN_ENDED && track != MKV_OPEN_ENDED && position != MKV_OPEN_ENDED) {
        int a = add_index_entry(m, static_cast<int64_t>(position), static_cast<uint16_t>(track), time);
        // The reading error came first and is the one reported; a failed append shows only when
        // reading went well.
        if (a < 0 && !r) r = a;
    }
    return r;
}

int parse_cues(MkvDemuxState *m) {
    log_message(m->container, LogLevel::Debug, "parsing cues\n");
    return mkv_walk_children(
        m, [m](uint32_t id) { return id == MkvId::CuePoint ? parse_cue_point(m) : skip_unhandled(m, id); });
}

// Tags are stepped over child by child rather than as one block, so a Tags element of unknown size
// can be passed too.
int skip_tags(MkvDemuxState *m) {
    return mkv_walk_children(m, [m](uint32_t id) { return skip_unhandled(m, id); });
}

int read_cues(MkvDemuxState *m) {
    int r = mkv_read_master(m);
    if (!r) r = parse_cues(m);
    // A cue list cut off by the end of the file counts as read, and its entries are used. After
    // another failure the flag stays 0: make_streams then ignores the entries, and a later Cues
    // element is still read.
    if (r == 0 || bytestream_is_at_end(stream_of(m))) m->cues_read = 1;
    return r;
}

int read_tags(MkvDemuxState *m) {
    int r = mkv_read_master(m);
    if (!r) r = skip_tags(m);
    // Set even after a failure, unlike cues_read, so tags are attempted once and later ones are
    // skipped.
    m->tags_read = 1;
    return r;
}

// Follows one seek-head entry to the cues or tags and comes back.
int follow_seek_entry(MkvDemuxState *m, uint32_t wanted, uint64_t offset) {
    ByteStream *s = stream_of(m);
    // A pipe would not come back: what lies ahead is read when it comes.
    if (s->streamed) return 0;
    // Following the entry moves the stream and replaces the cached ID, the closed-level count and
    // the level stack. All of it is saved here because the seek head's walk goes on afterwards.
    const uint32_t saved_id = m->peeked_id;
    const int saved_up = m->level_up;
    const int saved_levels = m->level_count;
    const int64_t saved_pos = bytestream_tell(s);
    // Offsets count from the segment's start. The first test runs before the cast and the sum, so
    // neither can overflow; the second needs a known file size.
    if (offset >= static_cast<uint64_t>(INT64_MAX - m->segment_start) ||
        (m->file_size >= 0 && static_cast<int64_t>(offset) + m->segment_start >= m->file_size)) {
        log_message(m->container, LogLevel::Info, "seek-head entry for 0x%X points past the file\n", wanted);
        return 0;
    }
    if (bytestream_seek(s, m->segment_start + static_cast<int64_t>(offset), 0) < 0) return 0;
    if (m->level_count >= MKV_MAX_LEVELS) {
        log_message(m->container, LogLevel::Info, "no level left to follow the seek head\n");
        return ResultCode::Invalid;
    }
    // Without this level the target would be measured against the seek head still open on the
    // stack, whose end usually lies before it, and would be closed at once. effective_end stops
    // looking outward here, and as the level has no end itself, the saved levels below cannot be
    // popped.
    m->levels[m->level_count++] = MkvLevel{bytestream_tell(s), MKV_OPEN_ENDED, MKV_JUMP_LEVEL, 0};
    // The cached ID belongs to the old position; left in place, it would be returned in place of
    // the one at the target.
    m->peeked_id = 0;
    const uint32_t id = mkv_peek_id(m);
    if (id != wanted) {
        log_message(m->container, LogLevel::Info, "seek head: 0x%X expected, 0x%X found at %lld\n", wanted, id,
                    static_cast<long long>(m->segment_start + static_cast<int64_t>(offset)));
    } else if (wanted == MkvId::Cues) {
        // The result is dropped on purpose: cues that cannot be read do not fail the header, and
        // cues_read tells whether they are usable.
        read_cues(m);
    } else {
        read_tags(m);
    }
    // Takes off the jump level together with any level a failed parse left open above it.
    m->level_count = saved_levels;
    const int64_t r = bytestream_seek(s, saved_pos, 0);
    if (r < 0) return static_cast<int>(r);
    m->peeked_id = saved_id;
    m->level_up = saved_up;
    return 0;
}

// One Seek entry: the element it names and where.
int parse_seek_entry(MkvDemuxState *m) {
    uint64_t seek_id = 0, position = MKV_OPEN_ENDED;
    int r = mkv_walk_master(m, [&](uint32_t child) {
        if (child == MkvId::SeekPosition) return mkv_read_uint(m, &position);
        if (child != MkvId::SeekId) return skip_unhandled(m, child);
        uint8_t *b = nullptr;
        int n = 0;
        const int read = mkv_read_bytes(m, &b, &n);
        if (read) return read;
        seek_id = 0;
        // At most four bytes are joined, big-endian and with the marker bit kept, which is the
        // form of the MkvId constants. An empty ID leaves 0 and is reported as incomplete below.
        for (int i = 0; i < n && i < 4; i++) seek_id = seek_id << 8 | b[i];
        memory_free(b);
        return 0;
    });
    if (r) return r;
    if (!seek_id || position == MKV_OPEN_ENDED) {
        log_message(m->container, LogLevel::Info, "incomplete seek-head entry\n");
    } else if (seek_id == MkvId::Cues || seek_id == MkvId::Tags) {
        // The flags keep an element that was already read from being read a second time, for
        // instance when two entries name the cues.
        if (seek_id == MkvId::Cues ? !m->cues_read : !m->tags_read)
            r = follow_seek_entry(m, static_cast<uint32_t>(seek_id), position);
    } else {
        log_message(m->container, LogLevel::Info, "seek-head entry for 0x%X ignored\n", static_cast<unsigned>(seek_id));
    }
    return r;
}

int parse_seek_head(MkvDemuxState *m) {
    return mkv_walk_master(
        m, [m](uint32_t id) { return id == MkvId::Seek ? parse_seek_entry(m) : skip_unhandled(m, id); });
}

bool has_prefix(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Matches exact rates only: 48000 gives 3, while an unlisted rate gives 12, one past the table.
int aac_rate_index(int rate) {
    for (int i = 0; i < 12; i++)
        if (AAC_SAMPLE_RATES[i] == rate) return i;
    return 12;
}

// The codec table maps every integer PCM track to 16 bits; this picks the real width.
// Little-endian goes through the wave format lookup, where tag 1 is PCM, and a depth of 0 keeps 16
// bits. Big-endian keeps the given codec for 16 and for any depth not listed.
int pcm_codec_for_depth(int32_t codec, int bits) {
    if (codec == CodecIdentifier::Pcm16Le) return bits ? riff_find_wave_codec_id(1, bits) : codec;
    switch (bits) {
    case 8: return CodecIdentifier::Pcm8Signed;
    case 24: return CodecIdentifier::Pcm24Be;
    case 32: return CodecIdentifier::Pcm32Be;
    default: return codec;
    }
}

bool is_interleaved_real_audio(int32_t codec) {
    return codec == CodecIdentifier::RealAudio288 || codec == CodecIdentifier::Cook || codec == CodecIdentifier::Atrac3;
}

// The RealAudio header in the private data gives the interleaving pattern.
// false when it is too short or describes a pattern that cannot be served.
bool read_real_audio_header(MkvDemuxState *m, MkvTrack *t, int32_t codec) {
    const uint8_t *p = t->codec_private;
    if (t->codec_private_size < REAL_AUDIO_HEADER_FIELDS) {
        log_message(m->container, LogLevel::Error, "RealAudio private data of %d bytes is too short\n",
                    t->codec_private_size);
        return false;
    }
    // The first byte is widened to unsigned before the shift by 24, because a value of 0x80 or
    // more would not fit a signed int.
    t->coded_frame_size =
        static_cast<int32_t>(uint32_t{p[24]} << 24 | uint32_t{p[25]} << 16 | uint32_t{p[26]} << 8 | p[27]);
    t->subpacket_height = p[40] << 8 | p[41];
    t->frame_size = p[42] << 8 | p[43];
    t->subpacket_size = p[44] << 8 | p[45];
    // RealAudio288 is cut into blocks of the coded frame size, the other two into subpackets.
    t->block_align = codec == CodecIdentifier::RealAudio288 ? t->coded_frame_size : t->subpacket_size;
    // Two 16-bit factors can exceed 32 bits, so the product is formed in 64 bits before it is
    // compared with the cap.
    const int64_t buffer = int64_t{t->subpacket_height} * t->frame_size;
    // A zero would leave nothing to interleave, and a block larger than the buffer could not be
    // taken from it. Only the codecs whose block is the subpacket need a subpacket size.
    if (t->subpacket_height <= 0 || t->frame_size <= 0 || t->block_align <= 0 || buffer > MKV_MAX_INTERLEAVE_BUFFER ||
        t->block_align > buffer || (codec != CodecIdentifier::RealAudio288 && t->subpacket_size <= 0)) {
        log_message(m->container, LogLevel::Error,
                    "RealAudio interleaving %d x %d, block %d, subpacket %d is unusable\n", t->subpacket_height,
                    t->frame_size, t->block_align, t->subpacket_size);
        return false;
    }
    t->interleave_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(buffer)));
    if (!t->interleave_buffer) return false;
    t->interleave_buffer_size = static_cast<int32_t>(buffer);
    return true;
}

// What a track's codec ID and private data make of its codec: the codec,
// and the extra data it gets (made here, or else the private data from an
// offset on).
struct TrackCodec {
    int32_t codec;
    // Owned by this struct until attach_extra_data hands it to the session; make_stream releases
    // it if no stream can be added.
    uint8_t *extra;
    int extra_size;
    // Used only when extra is null. An offset at or past the end of the private data means the
    // codec gets none.
    int private_offset;
};

// The first matching row wins, so longer prefixes must stand before shorter ones: V_MPEG4/ISO/AVC
// has to come before V_MPEG4/ISO/, which would match it too. The null prefix ends the table, and
// an ID that matches no row gives None.
int32_t codec_of_id(const char *codec_id) {
    for (const MkvCodecRow *row = mkv_codec_table; row->prefix; row++)
        if (has_prefix(codec_id, row->prefix)) return row->codec_id;
    return CodecIdentifier::None;
}

// The size recorded excludes the zeroed padding behind it. On failure it returns null and leaves
// extra_size untouched.
uint8_t *alloc_extra(TrackCodec *tc, int size) {
    tc->extra = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING_SIZE));
    if (tc->extra) tc->extra_size = size;
    return tc->extra;
}

// A Video for Windows bitmap header: the codec comes from its four-character code.
void read_vfw_header(MkvTrack *t, TrackCodec *tc) {
    const uint8_t *p = t->codec_private;
    t->fourcc =
        static_cast<int32_t>(uint32_t{p[16]} | uint32_t{p[17]} << 8 | uint32_t{p[18]} << 16 | uint32_t{p[19]} << 24);
    tc->codec = codec_tag_find_id(riff_bitmap_codec_tags, static_cast<uint32_t>(t->fourcc));
    if (!t->bit_depth) t->bit_depth = p[14] | p[15] << 8;
    tc->private_offset = 40;
}

// A wave format header: the codec comes from its tag and sample width.
void read_acm_header(MkvTrack *t, TrackCodec *tc) {
    const uint8_t *p = t->codec_private;
    const int bits = p[14] | p[15] << 8;
    // The tag table alone would take every PCM width for 16 bits.
    t->fourcc = p[0] | p[1] << 8;
    tc->codec = riff_find_wave_codec_id(static_cast<uint32_t>(t->fourcc), bits);
    if (!t->block_align) t->block_align = p[12] | p[13] << 8;
    if (!t->bit_depth) t->bit_depth = bits;
    tc->private_offset = 18;
}

// AAC without private data: the audio specific configuration is made from the
// profile the codec ID names and the track's rates and channels.
bool make_aac_config(MkvTrack *t, TrackCodec *tc) {
    uint8_t *extra = alloc_extra(tc, 5);
    if (!extra) return false;
    // Room for five bytes is allocated, but only two count unless the codec ID also names SBR
    // below.
    tc->extra_size = 2;
    // Kept when the codec ID contains none of the three profile names.
    int profile = 3;
    for (int i = 0; i < 3; i++)
        if (std::strstr(t->codec_id, AAC_PROFILES[i])) {
            profile = i;
            break;
        }
    const int s = aac_rate_index(t->sampling_rate);
    // The rate index spans both bytes: three bits here, the lowest in the next. LC at 44100 Hz in
    // stereo has profile 1 and index 4, which gives 2 << 3 | 2 = 0x12 and then 0 << 7 | 2 << 3 =
    // 0x10.
    extra[0] = static_cast<uint8_t>((profile + 1) << 3 | ((s >> 1) & 7));
    extra[1] = static_cast<uint8_t>((s & 1) << 7 | (t->channels << 3));
    if (std::strstr(t->codec_id, AAC_SBR_MARKER)) {
        const int s2 = aac_rate_index(t->output_sampling_rate);
        extra[2] = 0x56;
        extra[3] = 0xE5;
        // The index of the output rate goes above the low three bits: 44100 gives 4 << 3 | 0x80 =
        // 0xA0.
        extra[4] = static_cast<uint8_t>(s2 << 3 | 0x80);
        tc->extra_size = 5;
    }
    // Replaces any duration the track stated. Integer division gives 1024000 / 44100 = 23, and the
    // test keeps a missing rate of 0 out of the divisor.
    if (t->sampling_rate > 0) t->default_duration = 1024000 / static_cast<unsigned>(t->sampling_rate);
    return true;
}

// TTA: the decoder wants the file header, made from the track and the duration.
bool make_tta_header(const MkvDemuxState *m, const MkvTrack *t, TrackCodec *tc) {
    uint8_t *q = alloc_extra(tc, 30);
    if (!q) return false;
    const uint32_t rate = static_cast<uint32_t>(t->output_sampling_rate);
    // Sample count from rate and duration, rounded toward zero: 44100 Hz for 2000000 microseconds
    // gives 88200. The duration is known by now because streams are made after the header elements
    // have been read.
    const uint32_t samples = static_cast<uint32_t>(
        rescale_rounded(int64_t{t->output_sampling_rate}, m->container->duration_us, 1000000, RoundingMode::Zero));
    // Writes the low bytes first and moves q along, so the calls below must follow the header's
    // field order. They fill 18 of the 30 bytes; the rest stay zero from the allocation.
    auto put = [&q](uint32_t v, int bytes) {
        for (int k = 0; k < bytes; k++) *q++ = static_cast<uint8_t>(v >> (8 * k));
    };
    put(codec_tag_make('T', 'T', 'A', '1'), 4);
    put(1, 2);
    put(static_cast<uint32_t>(t->channels), 2);
    put(static_cast<uint32_t>(t->bit_depth), 2);
    put(rate, 4);
    put(samples, 4);
    return true;
}

bool is_real_video(int32_t codec) {
    return codec == CodecIdentifier::RealVideo1 || codec == CodecIdentifier::RealVideo2 ||
           codec == CodecIdentifier::RealVideo3 || codec == CodecIdentifier::RealVideo4;
}

// The codec of a track and what its private data holds. 1 when the track
// gets no stream (an unusable RealAudio header), 0, or a negative failure.
int interpret_codec(MkvDemuxState *m, MkvTrack *t, TrackCodec *tc) {
    tc->codec = codec_of_id(t->codec_id);
    // The two wrapper IDs must match whole and have no row in the codec table, so their codec
    // comes from the header they carry. When the private data is too short, no later branch
    // applies and the codec stays None.
    if (!std::strcmp(t->codec_id, MKV_VFW_ID) && t->codec_private_size >= 40) {
        read_vfw_header(t, tc);
        t->flags |= MkvTrackFlag::DecodeOrderTimes;
    } else if (!std::strcmp(t->codec_id, MKV_ACM_ID) && t->codec_private_size > 17) {
        read_acm_header(t, tc);
    } else if (tc->codec == CodecIdentifier::Aac && !t->codec_private_size) {
        // Only for AAC that brings no private data; otherwise that data is passed on whole, as the
        // offset is 0.
        if (!make_aac_config(t, tc)) return ResultCode::NoMemory;
    } else if (tc->codec == CodecIdentifier::Tta) {
        if (!make_tta_header(m, t, tc)) return ResultCode::NoMemory;
    } else if (is_real_video(tc->codec)) {
        tc->private_offset = REAL_VIDEO_HEADER_SIZE;
        t->flags |= MkvTrackFlag::RealVideoSlices;
    } else if (tc->codec == CodecIdentifier::RealAudio144) {
        // These fixed values replace whatever the track's audio settings said.
        t->output_sampling_rate = 8000;
        t->channels = 1;
    } else if (is_interleaved_real_audio(tc->codec)) {
        if (!read_real_audio_header(m, t, tc->codec)) return 1;
        // For RealAudio288 the offset equals the size, so attach_extra_data finds nothing left to
        // copy.
        tc->private_offset = tc->codec == CodecIdentifier::RealAudio288 ? t->codec_private_size
                                                                        : REAL_AUDIO_HEADER_SIZE;
    } else if (tc->codec == CodecIdentifier::Pcm16Le || tc->codec == CodecIdentifier::Pcm16Be) {
        // By this point the bit depth has been read from the track; the codec ID alone tells only
        // the byte order.
        tc->codec = pcm_codec_for_depth(tc->codec, t->bit_depth);
    }
    // Logged but not refused: a track with an unknown codec still gets its stream.
    if (tc->codec == CodecIdentifier::None)
        log_message(m->container, LogLevel::Info, "unknown codec id '%s'\n", t->codec_id);
    return 0;
}

// The extra data made for the codec, else the private data past its headers.
// The session owns it from here.
int attach_extra_data(CodecSession *cs, const MkvTrack *t, TrackCodec *tc) {
    // Data made for the codec takes precedence. A copy is made because the private data stays with
    // the track and is released along with it.
    if (!tc->extra && tc->private_offset < t->codec_private_size) {
        if (!alloc_extra(tc, t->codec_private_size - tc->private_offset)) return ResultCode::NoMemory;
        std::memcpy(tc->extra, t->codec_private + tc->private_offset, static_cast<size_t>(tc->extra_size));
    }
    if (tc->extra) {
        cs->extra_data = tc->extra;
        cs->extra_data_size = tc->extra_size;
        // With the pointer cleared, the session is the only owner left.
        tc->extra = nullptr;
    }
    return 0;
}

// Ticks of the segment's scale; a frame duration becomes the codec's time base.
void set_stream_timing(const MkvDemuxState *m, ContainerStream *st, const MkvTrack *t) {
    // One tick is time_scale / 1000000000 seconds, so the preset scale of 1000000 gives
    // milliseconds.
    container_stream_set_time_unit(st, 64, static_cast<int>(m->time_scale), 1000000000);
    st->first_timestamp = 0;
    // The bound keeps the product on the next lines within int64_t. A track without a duration, or
    // with one too large, leaves the session's time base as it was.
    if (t->default_duration && t->default_duration <= static_cast<uint64_t>(INT64_MAX / m->time_scale)) {
        int num, den;
        // Ticks go back to nanoseconds over a second: 40 ticks at 1000000 are 40000000 /
        // 1000000000, which is 1/25.
        ratio_reduce(&num, &den, static_cast<int64_t>(t->default_duration) * m->time_scale, 1000000000, 30000);
        if (num > 0 && den > 0) st->codec_session->time_base = Ratio{num, den};
    }
}

void set_language(ContainerStream *st, const MkvTrack *t) {
    // "und" is the language code for undetermined, so it is treated like a missing language and
    // the stream's field is left alone.
    if (!t->language || !std::strcmp(t->language, "und")) return;
    std::strncpy(st->language, t->language, sizeof(st->language) - 1);
    st->language[sizeof(st->language) - 1] = 0;
}

void set_video(ContainerStream *st, MkvTrack *t) {
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_tag = static_cast<uint32_t>(t->fourcc);
    cs->width = t->pixel_width;
    cs->height = t->pixel_height;
    // A missing display size falls back to the coded size, which makes the pixels square.
    if (!t->display_width) t->display_width = t->pixel_width;
    if (!t->display_height) t->display_height = t->pixel_height;
    if (t->display_width > 0 && t->display_height > 0 && t->pixel_width > 0 && t->pixel_height > 0) {
        int num, den;
        // Pixel shape is the display ratio divided by the coded ratio. A 720 x 576 picture shown
        // at 1024 x 576 gives 1024 * 576 / (576 * 720) = 64/45. One factor is widened first
        // because the products can exceed 32 bits.
        ratio_reduce(&num, &den, int64_t{t->display_width} * t->pixel_height,
                     int64_t{t->display_height} * t->pixel_width, 255);
        cs->pixel_aspect = Ratio{num, den};
    }
    if (t->bit_depth) cs->bits_per_sample = t->bit_depth;
    st->parse_mode = StreamParseMode::HeadersOnly;
}

void set_audio(ContainerStream *st, const MkvTrack *t) {
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->sample_rate = t->output_sampling_rate;
    cs->channels = t->channels;
    cs->block_align = t->block_align;
    if (t->bit_depth) cs->bits_per_sample = t->bit_depth;
    cs->codec_tag = static_cast<uint32_t>(t->fourcc);
    // MPEG audio and AC-3 frames carry the frame size and bit rate other
    // containers need; their parsers take them from the headers.
    if (cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3 ||
        cs->codec_id == CodecIdentifier::Ac3)
        st->parse_mode = StreamParseMode::SplitFrames;
    // PCM tracks carry no block size or bit rate, yet writers of PCM need them.
    const int bits = codec_id_get_sample_bits(cs->codec_id);
    // Formats without a fixed sample width are passed over here, and the channel limit keeps the
    // block size product small.
    if (bits > 0 && cs->channels > 0 && cs->channels < 256 && cs->sample_rate > 0) {
        // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes. A block size taken from a wave header is
        // kept.
        if (!cs->block_align) cs->block_align = cs->channels * bits / 8;
        // 44100 Hz in stereo at 16 bits is 1411200 bits per second. The product is formed in 64
        // bits, and a rate that does not fit the 32-bit field is left unset.
        const int64_t rate = int64_t{cs->sample_rate} * cs->channels * bits;
        if (rate <= INT32_MAX) cs->bit_rate = static_cast<int32_t>(rate);
    }
}

// Makes the stream of one track; 0 also when the track gets none.
int make_stream(MkvDemuxState *m, MkvTrack *t) {
    // -1 marks a track without a stream, which make_streams checks before it adds cues. It has to
    // be set before the first return.
    t->stream_index = -1;
    if (t->type == MkvTrackType::Subtitle || t->type == MkvTrackType::None || !t->codec_id) return 0;
    TrackCodec tc{CodecIdentifier::None, nullptr, 0, 0};
    int r = interpret_codec(m, t, &tc);
    // A positive result means the track is left out but the file is still usable, so it must not
    // reach the caller as a failure.
    if (r) return r > 0 ? 0 : r;
    ContainerStream *st = container_add_stream(m->container, m->stream_count);
    if (!st) {
        // The made data has not been passed to a session yet, so it is released here.
        memory_free(tc.extra);
        return ResultCode::NoMemory;
    }
    // Streams are numbered without gaps, so a stream's index differs from its track's slot once a
    // track has been left out.
    t->stream_index = m->stream_count++;
    // Must precede set_audio, which chooses the parse mode and the sample width from the session's
    // codec.
    st->codec_session->codec_id = tc.codec;
    set_stream_timing(m, st, t);
    r = attach_extra_data(st->codec_session, t, &tc);
    if (r < 0) return r;
    set_language(st, t);
    if (t->type == MkvTrackType::Video)
        set_video(st, t);
    else if (t->type == MkvTrackType::Audio)
        set_audio(st, t);
    return 0;
}

int make_streams(MkvDemuxState *m) {
    const int n = std::min(m->track_count, MKV_MAX_TRACKS);
    for (int i = 0; i < n; i++) {
        if (!m->tracks[i]) continue;
        int r = make_stream(m, m->tracks[i]);
        if (r < 0) return r;
    }
    if (!m->cues_read) return 0;
    // Cues are added only after all streams exist, because the cue list may be read before the
    // tracks it refers to.
    for (int i = 0; i < m->index_count; i++) {
        const MkvIndexEntry &e = m->index[i];
        MkvTrack *t = mkv_find_track(m, e.track);
        // Cues for tracks that are unknown or got no stream are dropped.
        if (!t || t->stream_index < 0) continue;
        seek_index_add(m->container->streams[t->stream_index], e.position, static_cast<int64_t>(e.time), 0, 0,
                       PacketFlag::Key);
    }
    return 0;
}

int read_ebml_header(MkvDemuxState *m) {
    Container *c = m->container;
    const uint32_t id = mkv_peek_id(m);
    if (id != MkvId::Ebml) {
        log_message(c, LogLevel::Error, "element 0x%X found, EBML header 0x%X expected\n", id,
                    static_cast<unsigned>(MkvId::Ebml));
        return ResultCode::Invalid;
    }
    char *doc_type = nullptr;
    // A file that leaves the version out is taken as version 1 and passes the check below.
    uint64_t read_version = 1;
    int result = mkv_walk_master(m, [&](uint32_t child) {
        int r = 0;
        uint64_t v = 0;
        switch (child) {
        case MkvId::EbmlReadVersion:
        case MkvId::EbmlMaxIdLength:
        case MkvId::EbmlMaxSizeLength: {
            r = mkv_read_uint(m, &v);
            // The limits match the reader: mkv_peek_id accepts IDs of up to 4 bytes and
            // read_header sizes of up to 8, so a file that allows longer ones is refused at the
            // start.
            const uint64_t limit = child == MkvId::EbmlReadVersion ? 1 : child == MkvId::EbmlMaxIdLength ? 4 : 8;
            if (!r && v > limit) {
                log_message(c, LogLevel::Error, "EBML header value %llu of 0x%X is above %llu\n",
                            static_cast<unsigned long long>(v), child, static_cast<unsigned long long>(limit));
                r = ResultCode::Invalid;
            }
            break;
        }
        case MkvId::DocType: r = replace_text(m, &doc_type); break;
        case MkvId::DocTypeReadVersion: r = mkv_read_uint(m, &read_version); break;
        case MkvId::EbmlVersion:
        case MkvId::DocTypeVersion:
        case MkvId::Void: r = mkv_skip_element(m); break;
        default: r = skip_unhandled(m, child); break;
        }
        return r;
    });
    // A missing document type is refused like an unknown one; strcmp returns 0 on a match, so both
    // names must differ for the error.
    if (!result && (!doc_type || (std::strcmp(doc_type, MKV_DOC_TYPE) && std::strcmp(doc_type, WEBM_DOC_TYPE)))) {
        log_message(c, LogLevel::Error, "document type '%s' is not Matroska\n", doc_type ? doc_type : "(none)");
        result = ResultCode::UnknownFormat;
    }
    if (!result && read_version > 2) {
        log_message(c, LogLevel::Error, "document read version %llu is not supported\n",
                    static_cast<unsigned long long>(read_version));
        result = ResultCode::UnknownFormat;
    }
    // Reached on success and on every failure after the walk began; doc_type may still be null
    // here.
    memory_free(doc_type);
    return result;
}

// Reads from the start of the file to the first cluster or the end, then makes the streams. The
// order is fixed: the EBML header, any stray elements before the segment, then the segment's
// children, in whatever order the file has them.
int read_header_elements(Container *c) {
    MkvDemuxState *m = state_of(c);
    m->container = c;
    ByteStream *s = &c->byte_stream;
    m->file_size = s->streamed ? -1 : bytestream_get_size(s);
    // A size of -1 means unknown: room_left then sets no file bound, and follow_seek_entry leaves
    // out its test against the file's end.
    if (m->file_size <= 0) m->file_size = -1;
    int r = read_ebml_header(m);
    if (r < 0) return r;
    for (;;) {
        const uint32_t id = mkv_peek_id(m);
        if (!id) return ResultCode::Io;
        // The ID was only peeked at, so mkv_read_master below still finds the segment's header.
        if (id == MkvId::Segment) break;
        log_message(c, LogLevel::Info, "element 0x%X found where the segment 0x%X was expected\n", id,
                    static_cast<unsigned>(MkvId::Segment));
        r = mkv_skip_element(m);
        if (r < 0) return r;
    }
    r = mkv_read_master(m);
    if (r < 0) return r;
    // Must be set before any child is parsed, because durations are divided by it and the file may
    // leave TimecodeScale out.
    m->time_scale = 1000000;
    // The segment's header has just been read, so this is its first payload byte, the origin of
    // seek-head and cue positions.
    m->segment_start = bytestream_tell(s);
    // A copy, since the entry on the stack can be popped and overwritten.
    m->segment_level = m->levels[m->level_count - 1];
    for (;;) {
        uint32_t id;
        r = mkv_parser_enter_child(m, &id);
        if (r) {
            // A segment without clusters still describes its streams.
            if (r > 0 || (r == ResultCode::Io && bytestream_is_at_end(s))) {
                m->done = 1;
                r = 0;
                break;
            }
            return r;
        }
        // The cluster's ID stays cached and its header unread, so reading can go on from exactly
        // here.
        if (id == MkvId::Cluster) break;
        switch (id) {
        case MkvId::SeekHead: r = parse_seek_head(m); break;
        case MkvId::Info:
            r = mkv_read_master(m);
            if (!r) r = parse_info(m);
            break;
        case MkvId::Tracks:
            r = mkv_read_master(m);
            if (!r) r = parse_tracks(m);
            break;
        // Cues already loaded through the seek head are stepped over when the walk reaches them,
        // which keeps the index free of duplicates.
        case MkvId::Cues: r = m->cues_read ? mkv_skip_element(m) : read_cues(m); break;
        case MkvId::Tags: r = m->tags_read ? mkv_skip_element(m) : read_tags(m); break;
        default: r = skip_unhandled(m, id); break;
        }
        if (r) {
            // The file ended inside an element. What was read up to there is kept, and the streams
            // are made from it.
            if (r == ResultCode::Io && bytestream_is_at_end(s)) {
                m->done = 1;
                break;
            }
            return r;
        }
        // After the child has been handled, a count still above zero means the segment closed
        // along with it.
        if (m->level_up > 0) {
            m->done = 1;
            break;
        }
    }
    return make_streams(m);
}

int mkv_read_header(Container *c, const ContainerParameters *) {
    const int r = read_header_elements(c);
    // The container layer does not close a demuxer whose header failed.
    if (r < 0) mkv_read_close(c);
    return r;
}

// Scores 100 for a complete EBML header that names a known document type, and 0 otherwise. It
// works on the probe buffer alone and checks each length against its size before reading.
int mkv_probe(const ProbeBuffer *probe) {
    const uint8_t *d = probe->data;
    const int size = probe->size;
    if (!d || size < 5) return 0;
    // The bytes are joined low byte first, so the constant stands for 1A 45 DF A3 in file order.
    if ((d[0] | d[1] << 8 | d[2] << 16 | uint32_t{d[3]} << 24) != 0xA3DF451Au) return 0;
    // A zero byte has no length marker, and __builtin_clz is undefined for zero.
    if (!d[4]) return 0;
    const int n = __builtin_clz(static_cast<unsigned>(d[4])) - 23;
    if (4 + n > size) return 0;
    uint64_t length = d[4] & (0xFFu >> n);
    for (int i = 1; i < n; i++) length = length << 8 | d[4 + i];
    // The whole header must lie inside the buffer. The first test bounds length by size, which
    // keeps the sum in the second from overflowing.
    if (length > static_cast<uint64_t>(size) || 4 + n + static_cast<int64_t>(length) > size) return 0;
    const int start = 4 + n, len = static_cast<int>(length);
    // The name is searched for at every offset instead of parsing the elements; the loop bound
    // keeps all 8 compared bytes inside the header.
    for (int i = start; i + 8 <= start + len; i++)
        if (!std::memcmp(d + i, MKV_DOC_TYPE, 8)) return 100;
    // WebM files name their own document type in the same header.
    for (int i = start; i + 4 <= start + len; i++)
        if (!std::memcmp(d + i, WEBM_DOC_TYPE, 4)) return 100;
    return 0;
}

}  // namespace

// Goes through the full table instead of track_count, which can be larger than the table. Clearing
// each pointer makes a second call harmless.
int mkv_free_track_table(MkvDemuxState *m) {
    for (int i = 0; i < MKV_MAX_TRACKS; i++) {
        free_track(m->tracks[i]);
        m->tracks[i] = nullptr;
    }
    return 0;
}

// clang-format off
Demuxer matroska_demuxer = {
    "matroska", "Matroska / WebM", sizeof(MkvDemuxState), mkv_probe, mkv_read_header, mkv_read_packet,
    mkv_read_close, mkv_read_seek, nullptr, 0, "mkv,mka,webm", 0, nullptr, nullptr, nullptr,
};
// clang-format on
