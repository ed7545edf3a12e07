// AVI writing: a plain RIFF AVI with an 'idx1' index that continues past
// 1 GiB in 'AVIX' RIFF lists with OpenDML standard and master indexes.
#pragma once

#include <cstdint>

#include "container/container.h"

// One chunk of the current RIFF list, as the indexes need it.
struct AviIndexEntry {
    uint32_t flags;     // 0x10 for a key frame
    uint32_t position;  // chunk position minus AviMuxState.movi_start
    uint32_t size;      // payload size
};

inline constexpr int AVI_INDEX_CLUSTER_SIZE = 16384;

struct AviMuxIndex {
    int64_t master_index_position;  // data start of the reserved master index
    int32_t entry_count;            // entries of the current RIFF list
    int32_t entries_allocated;
    AviIndexEntry **clusters;  // blocks of AVI_INDEX_CLUSTER_SIZE entries
};

// Palette pictures: the palette a reader holds at this point of the file
// (the header's, then after each change) and where the header's table lies.
struct AviMuxPalette {
    int32_t active;
    int32_t seen;  // a packet was written: the header's table stands
    int64_t table_position;
    uint32_t entries[256];  // 0x00RRGGBB: AVI keeps no alpha
};

struct AviMuxState {
    int64_t riff_start;
    int64_t movi_start;
    int64_t odml_start;
    int64_t total_frames_position;
    int64_t length_position[CONTAINER_MAX_STREAMS];
    // 64 bits: a 32-bit count of audio bytes wraps after 4 GiB.
    int64_t audio_bytes[CONTAINER_MAX_STREAMS];
    int32_t riff_count;
    int64_t packet_count[CONTAINER_MAX_STREAMS];  // chunks written, empty ones included
    AviMuxIndex indexes[CONTAINER_MAX_STREAMS];
    AviMuxPalette palettes[CONTAINER_MAX_STREAMS];
};

// A RIFF list is closed once it grows past this many bytes.
inline constexpr int64_t AVI_RIFF_LIST_LIMIT = 0x40000000;
// Master indexes have room for this many RIFF lists.
inline constexpr int AVI_MAX_RIFF_LISTS = 256;
// At most this many empty chunks fill one jump of a stream's decoding time;
// a larger jump is cut short with a warning.
inline constexpr int64_t AVI_MAX_FILLER_CHUNKS = 1 << 16;

int avi_muxer_write_header(Container *container);
int avi_muxer_write_packet(Container *container, Packet *packet);
int avi_muxer_write_trailer(Container *container);

// Short name "avi", extension "avi"; raw video and 16-bit PCM by default, the
// codecs the converter can always encode.
extern Muxer avi_muxer;
