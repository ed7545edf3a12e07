// NUT: startcoded header packets (main, stream, info, syncpoint, index), each
// with a forward pointer and a CRC, and frames whose headers are mostly
// implied by a 256-entry frame-code table. Our own reader lives in
// nut_reader.cpp; writing (and a second reader) go through the small NUT
// library of nut_library.h.
#pragma once

#include <cstdint>

#include "container/container.h"
#include "util/common.h"

struct NutStartcode {
    static constexpr uint64_t Main = 0x4E4D7A561F5F04ADull;
    static constexpr uint64_t Stream = 0x4E5311405BF2F9DBull;
    static constexpr uint64_t Syncpoint = 0x4E4BE4ADEECA4569ull;
    static constexpr uint64_t Index = 0x4E58DD672F23E64Eull;
    static constexpr uint64_t Info = 0x4E49AB68B596BA78ull;
};

struct NutFrameFlag {
    enum : uint32_t {
        Key = 0x1,
        EndOfRelevance = 0x2,
        CodedPts = 0x8,
        StreamId = 0x10,
        SizeMsb = 0x20,
        Checksum = 0x40,
        Reserved = 0x80,
        SideData = 0x100,
        HeaderIndex = 0x400,
        MatchTime = 0x800,
        Coded = 0x1000,
        Invalid = 0x2000,
    };
};

// The file identification string, its terminating zero included.
inline constexpr char NUT_FILE_ID[] = "nut/multimedia container";
inline constexpr int NUT_FILE_ID_SIZE = 25;
// Header packets longer than this carry a checksum of their start as well.
inline constexpr uint64_t NUT_HEADER_CHECKSUM_THRESHOLD = 4096;
inline constexpr int NUT_MAX_STREAMS = CONTAINER_MAX_STREAMS;
inline constexpr uint32_t NUT_MAX_TIME_BASES = 0x0FFFFFFE;
inline constexpr uint32_t NUT_MAX_SYNCPOINTS = 0x0FFFFFFE;
inline constexpr uint32_t NUT_MAX_DISTANCE = 65536;
// Seconds of the syncpoints' common time scale are counted in microseconds.
inline constexpr double NUT_COMMON_SCALE = 1000000.0;

struct NutFrameCode {
    uint16_t flags;
    uint8_t stream_id;
    uint16_t size_mul;
    uint16_t size_lsb;
    int16_t pts_delta;
    uint8_t reserved_count;
};

struct NutStreamState {
    uint32_t last_flags;
    uint32_t skip_until_key_frame;
    int64_t last_pts;
    uint32_t time_base_id;
    Ratio time_base;  // numerator 0 until the stream header is read
    uint32_t msb_pts_shift;
    uint32_t max_pts_distance;
    uint32_t decode_delay;
};

struct NutSyncpoint {
    int64_t pos;
    int64_t back_ptr;
    int64_t ts;
};

struct TreeNode;

struct NutReaderState {
    Container *container;
    NutFrameCode frame_codes[256];
    uint64_t next_startcode;
    NutStreamState *streams;
    uint32_t stream_count;
    uint32_t max_distance;
    uint32_t time_base_count;
    int64_t last_syncpoint_pos;
    Ratio *time_bases;
    TreeNode *syncpoints;
};

// The NUT CRC (0x04C11DB7, most significant bit first, start 0, no final
// inversion) continued over size bytes, in crc_compute's byte order: a message
// followed by its stored big-endian CRC gives 0.
uint32_t nut_checksum_update(uint32_t crc, const uint8_t *data, unsigned size);

// A v-number from the stream; *bad is set when it is cut short or longer
// than 64 bits can hold.
uint64_t nut_read_v(ByteStream *s, bool *bad);
// t in time base from, in time base to, rounded down: how a syncpoint's time
// becomes every stream's last_pts, for reader and writer alike.
int64_t nut_convert_timestamp(int64_t t, Ratio from, Ratio to);

struct CodecSession;
// PCM carries no block size or bit rate, yet writers of PCM need them: both
// are filled in from the sample coding, rate and channels.
void nut_fill_audio_rates(CodecSession *session);

int nut_syncpoint_compare_position(const void *a, const void *b);
int nut_syncpoint_compare_timestamp(const void *a, const void *b);

extern Demuxer nut_demuxer;
// Through the NUT library (nut_library_format.cpp).
extern Demuxer nut_library_demuxer;
extern Muxer nut_muxer;
