// AVI files: a RIFF "AVI " form with an "hdrl" list of stream headers, a
// "movi" list of chunks tagged by stream number and kind ("00dc", "01wb"),
// an optional "idx1" index and, in OpenDML files, "AVIX" continuation forms
// with "indx" super and standard indexes. Shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "container/container.h"
#include "container/riff.h"

struct DvSplitter;

// Four-character codes, first character in the low byte.
inline constexpr uint32_t AVI_TAG_RIFF = codec_tag_make('R', 'I', 'F', 'F');
inline constexpr uint32_t AVI_TAG_LIST = codec_tag_make('L', 'I', 'S', 'T');
inline constexpr uint32_t AVI_TAG_AVI = codec_tag_make('A', 'V', 'I', ' ');
inline constexpr uint32_t AVI_TAG_AVIX = codec_tag_make('A', 'V', 'I', 'X');
inline constexpr uint32_t AVI_TAG_AVI_19 = codec_tag_make('A', 'V', 'I', '\x19');
inline constexpr uint32_t AVI_TAG_HDRL = codec_tag_make('h', 'd', 'r', 'l');
inline constexpr uint32_t AVI_TAG_STRL = codec_tag_make('s', 't', 'r', 'l');
inline constexpr uint32_t AVI_TAG_ODML = codec_tag_make('o', 'd', 'm', 'l');
inline constexpr uint32_t AVI_TAG_INFO = codec_tag_make('I', 'N', 'F', 'O');
inline constexpr uint32_t AVI_TAG_MOVI = codec_tag_make('m', 'o', 'v', 'i');
inline constexpr uint32_t AVI_TAG_AVIH = codec_tag_make('a', 'v', 'i', 'h');
inline constexpr uint32_t AVI_TAG_STRH = codec_tag_make('s', 't', 'r', 'h');
inline constexpr uint32_t AVI_TAG_STRF = codec_tag_make('s', 't', 'r', 'f');
inline constexpr uint32_t AVI_TAG_STRN = codec_tag_make('s', 't', 'r', 'n');
inline constexpr uint32_t AVI_TAG_DMLH = codec_tag_make('d', 'm', 'l', 'h');
inline constexpr uint32_t AVI_TAG_INDX = codec_tag_make('i', 'n', 'd', 'x');
inline constexpr uint32_t AVI_TAG_IDX1 = codec_tag_make('i', 'd', 'x', '1');
inline constexpr uint32_t AVI_TAG_JUNK = codec_tag_make('J', 'U', 'N', 'K');
// Stream header kinds.
inline constexpr uint32_t AVI_TAG_VIDS = codec_tag_make('v', 'i', 'd', 's');
inline constexpr uint32_t AVI_TAG_AUDS = codec_tag_make('a', 'u', 'd', 's');
inline constexpr uint32_t AVI_TAG_TXTS = codec_tag_make('t', 'x', 't', 's');
inline constexpr uint32_t AVI_TAG_PADS = codec_tag_make('p', 'a', 'd', 's');
inline constexpr uint32_t AVI_TAG_IAVS = codec_tag_make('i', 'a', 'v', 's');
inline constexpr uint32_t AVI_TAG_IVAS = codec_tag_make('i', 'v', 'a', 's');

// Bits of the "avih" flags.
struct AviHeaderFlag {
    enum : uint32_t {
        HasIndex = 0x10,
        MustUseIndex = 0x20,
        IsInterleaved = 0x100,
        TrustChunkType = 0x800,
    };
};

// Bit of an "idx1" entry's flags: the chunk holds a key frame.
inline constexpr uint32_t AVI_INDEX_KEY_FRAME = 0x10;
// Kinds of an OpenDML "indx" / "ix##" index.
inline constexpr int AVI_INDEX_OF_INDEXES = 0;
inline constexpr int AVI_INDEX_OF_CHUNKS = 1;
// Standard index entries mark non-key chunks with this bit of their size.
inline constexpr uint32_t AVI_INDEX_DELTA_FRAME = 0x80000000u;

// Reader: the Container's private state.
struct AviDemuxState {
    int64_t riff_end;         // where the current RIFF form ends
    int64_t movi_end;         // where the "movi" data ends
    int64_t movi_stated_end;  // where its list says it ends, when beyond the file: a file cut short
    int64_t movi_start;       // position of the "movi" list type; base of idx1 offsets
    int32_t index_loaded;     // an index was read, or reading one is no longer wanted
    int32_t open_dml;         // a "dmlh" chunk was seen
    int32_t non_interleaved;  // packets are served through the index
    int32_t current_stream;   // stream of the chunk being handed out, -1 between chunks
    DvSplitter *dv_splitter;  // type-1 DV only
};

// Reader: each stream's ContainerStream.format_state.
struct AviDemuxStreamState {
    int64_t frame_offset;  // next packet in the stream's counting: bytes with a sample size, else chunks
    int32_t remaining;     // bytes of the current chunk not yet handed out
    int32_t chunk_size;    // current chunk with its 8-byte header; 0 when none
    int32_t scale;         // time unit scale/rate
    int32_t rate;
    int32_t sample_size;        // 0 for video
    int64_t cumulative_length;  // running count while an index is read
    int32_t prefix;             // last two tag characters of the stream's chunks (third x 256 + fourth)
    int32_t prefix_count;       // chunks in a row with that prefix
    // MPEG audio declared with a byte rate is often VBR: its chunks' byte
    // counts do not give their times. Such a stream is timed in samples, with
    // only the first packet after opening or a seek stamped from the bytes;
    // the parser's frame durations time the rest. The index stays in bytes.
    int32_t frame_timed;
    int32_t sample_rate;  // of a frame-timed stream
    int32_t stamp_next;   // the next packet of a frame-timed stream carries a time
};

// Probe score: 100 for "RIFF" .. "AVI " (or "AVI" and byte 0x19), else 0.
int avi_demuxer_probe(const ProbeBuffer *probe);
// 0, or -1 for anything that is not a usable AVI header (streams made are released).
int avi_demuxer_open(Container *container, const ContainerParameters *parameters);
// Bytes handed out (0 or more), -1 at the end of the data.
int avi_demuxer_next_packet(Container *container, Packet *packet);
int avi_demuxer_close(Container *container);
// timestamp in the stream's own time unit; 0 or -1.
int avi_demuxer_seek(Container *container, int stream_index, int64_t timestamp, int flags);
// Reads the "idx1" behind the "movi" data into the seek indexes; the position is kept.
int avi_demuxer_load_idx1(Container *container);
// Reads the OpenDML index at the current position (super indexes are followed
// to their standard indexes); 0, or -1 for an unusable index.
int avi_demuxer_read_odml_index(Container *container, int frame_number);

// Short name "avi", extension "avi".
extern Demuxer avi_demuxer;
// The same files read through the AVI-file interface layer (-f avifile).
extern Demuxer avi_file_demuxer;
