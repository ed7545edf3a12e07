// Small audio file formats, each one audio stream: AIFF/AIFF-C, Sun AU, the
// AMR storage format, APC, SOL and D-Cinema audio (VOC is in voc.h, whose block
// reader game formats share).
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
