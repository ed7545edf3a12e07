// Small audio file formats, each one audio stream: AIFF/AIFF-C, Sun AU, the
// AMR storage format, APC, SOL, D-Cinema audio, Musepack SV7, ADTS, Yamaha SMAF, TTA and WavPack (VOC is in
// voc.h, whose block reader game formats share).
#pragma once

#include <climits>
#include <cstdint>

#include "container/container.h"

struct AiffDemuxState {
    int64_t sound_end;  // where the SSND chunk's samples end; INT64_MAX when unknown
};

struct AiffMuxState {
    int64_t form_position;    // of the FORM size field
    int64_t frames_position;  // of the COMM sample frame count
    int64_t sound_position;   // of the SSND size field
};

inline constexpr int ADTS_HEADER_SIZE = 7;

struct AdtsMuxState {
    int32_t write_headers;          // the stream has an AudioSpecificConfig to build headers from
    int32_t object_type;            // AAC profile: object type - 1
    int32_t rate_index;             // sampling_frequency_index
    int32_t channel_configuration;
};

struct MusepackFrame {
    int64_t position;  // of the 32-bit word holding the frame's start
    int32_t size;      // bytes from that word on
    int32_t bit_offset;
};

struct MusepackDemuxState {
    int32_t version;
    uint32_t current_frame;
    uint32_t last_frame_read;  // UINT32_MAX before the first
    uint32_t frame_count;
    MusepackFrame *frames;     // rows of the frames read so far, in order
    uint32_t frames_noted;
    uint32_t frames_capacity;
    int32_t bit_offset;        // of the next frame's start in its word
    uint32_t settle_until;     // frames below this, read after a seek, only prime the decoder
};

struct MmfState {
    int64_t track_position;     // after the ATR chunk's size
    int64_t sequence_position;  // after the Atsq chunk's size
    int64_t wave_position;      // after the Awa chunk's size
    int64_t data_size;          // reader: audio bytes left
};

struct TtaDemuxerState {
    int32_t total_frames;
    int32_t current_frame;  // row of the seek index read next
};

struct WavPackDemuxerState {
    uint32_t data_size;  // of the current block, behind its header
    uint32_t flags;
    int32_t rate, channels, bits;  // 0 until the first block sets them
    uint32_t total_samples;
    uint32_t block_sample_index;
    int32_t block_parsed;        // the current block's data has been delivered
    uint8_t packet_header[12];   // block samples, flags and CRC, in front of each packet
    int64_t block_position;
};

// Bits per second of a sample coding, saturated: headers may state rates and
// channel counts whose product leaves 32 bits.
inline int32_t audio_file_bit_rate(int64_t bits, int64_t channels, int64_t rate) {
    const int64_t v = bits * channels * rate;
    return v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : static_cast<int32_t>(v);
}

// Bytes of the packets the size-cut readers hand out.
inline constexpr int AUDIO_FILE_PACKET_SIZE = 4096;

extern Demuxer aiff_demuxer;
extern Muxer aiff_muxer;
extern Demuxer au_demuxer;
extern Muxer au_muxer;
extern Demuxer amr_demuxer;
extern Muxer amr_muxer;
extern Demuxer apc_demuxer;
extern Demuxer sol_demuxer;
extern Demuxer daud_demuxer;
extern Muxer adts_muxer;
extern Demuxer mmf_demuxer;
extern Muxer mmf_muxer;
extern Demuxer tta_demuxer;
extern Demuxer wavpack_demuxer;
extern Demuxer musepack_demuxer;
