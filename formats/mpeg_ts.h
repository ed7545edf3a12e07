// MPEG-2 transport streams: the reader (program association and map tables,
// PES reassembly into packets of elementary streams; 188-, 192- and 204-byte
// packet strides), the raw reader that hands out whole transport packets with
// 27 MHz timestamps, a parser of transport packets held in memory, and the
// writer of single-program streams with PAT, SDT, PMT, PES and PCR.
#pragma once

#include <cstdint>

#include "container/container.h"

inline constexpr int MPEG_TS_PACKET_SIZE = 188;
inline constexpr int MPEG_TS_SYNC_BYTE = 0x47;
inline constexpr int MPEG_TS_PID_COUNT = 8192;
inline constexpr int MPEG_TS_NULL_PID = 0x1FFF;
inline constexpr int MPEG_TS_SECTION_MAX_SIZE = 4096;
// Largest PES header: 9 fixed bytes and up to 255 optional ones.
inline constexpr int MPEG_TS_PES_HEADER_MAX_SIZE = 264;
// A lost sync is searched for over this many bytes.
inline constexpr int MPEG_TS_RESYNC_LIMIT = 4096;

// ------------------------------------------------------------------ reading

struct MpegTsDemuxState;
// PES starts a seek remembers while reading on to a key picture.
constexpr int MPEG_TS_SEEK_MARKS = 64;
struct MpegTsFilter;

struct MpegTsFilterKind {
    enum : int32_t { Pes = 0, Section = 1 };
};

struct MpegTsSectionFlag {
    enum : uint32_t { VerifyCrc = 0x1, Complete = 0x2 };
};

struct MpegTsPesPhase {
    enum : int32_t { Header = 0, HeaderFill = 1, Payload = 2, Skip = 3 };
};

using MpegTsSectionHandler = void (*)(MpegTsFilter *filter, const uint8_t *section, int length);
using MpegTsPesHandler = void (*)(MpegTsFilter *filter, const uint8_t *data, int size, int start);

struct MpegTsPesState {
    int32_t pid;
    int32_t clock_pid;    // PCR PID from the map; -1 for guessed PIDs
    int32_t stream_type;  // from the map; 0 for guessed PIDs, 0x100 for DVB subtitles
    MpegTsDemuxState *owner;
    Container *container;
    ContainerStream *stream;  // null until created
    int32_t phase;            // MpegTsPesPhase
    int32_t gathered;         // header bytes gathered, then header and payload bytes of the packet
    int32_t total_size;       // PES_packet_length + 6; 0 = unbounded
    int32_t header_size;      // 9 + PES_header_data_length
    int64_t pts;
    int64_t dts;
    uint8_t header[MPEG_TS_PES_HEADER_MAX_SIZE];
};

struct MpegTsFilter {
    int32_t pid;
    int32_t last_continuity;  // -1 until a packet was seen
    int32_t kind;             // MpegTsFilterKind
    // The handler is running: a close is carried out once it returns, so
    // that the caller never touches a freed filter.
    int32_t in_handler;
    int32_t close_pending;
    // Section filters.
    int32_t section_gathered;
    int32_t section_length;   // -1 while unknown
    uint8_t *section_buffer;  // MPEG_TS_SECTION_MAX_SIZE bytes
    uint32_t section_flags;   // MpegTsSectionFlag
    MpegTsSectionHandler section_handler;
    MpegTsDemuxState *owner;
    // PES filters.
    MpegTsPesHandler pes_handler;
    MpegTsPesState *pes;
};

struct MpegTsDemuxState {
    Container *container;
    int32_t packet_stride;           // 188, 192 or 204; -1 after a failed detection
    int32_t guess_unknown_pids;      // a PID that starts a payload without a filter gets a PES filter
    int32_t timestamp_every_packet;  // raw reader: every packet carries a 27 MHz timestamp
    int64_t next_clock;              // raw reader: clock of the next packet
    int32_t clock_per_packet;        // raw reader: ticks per transport packet
    int32_t completion_count;        // the packet loop stops when it becomes positive
    Packet *target_packet;           // where the PES handler writes
    int64_t packet_position;         // start of the transport packet being routed; -1 when unknown
    // While a seek looks for a key picture: where the last PES packets with
    // times began, so that reading can go back to the one of the key picture.
    int32_t marking;
    int32_t mark_next;  // ring slot written next; an unused slot has position -1
    struct {
        int64_t pts, dts, position;
    } marks[MPEG_TS_SEEK_MARKS];
    MpegTsFilter *filters[MPEG_TS_PID_COUNT];
};

int mpeg_ts_demuxer_probe(const ProbeBuffer *probe);
int mpeg_ts_demuxer_open(Container *container, const ContainerParameters *parameters);
int mpeg_ts_demuxer_next_packet(Container *container, Packet *packet);
int mpeg_ts_raw_demuxer_next_packet(Container *container, Packet *packet);
int mpeg_ts_demuxer_close(Container *container);
int mpeg_ts_demuxer_seek(Container *container, int stream_index, int64_t timestamp, int flags);
// Decoding time (else presentation time) of the first PES header of the
// stream at or after *position (rounded up to the stride), whose transport
// packet's position replaces *position; NONE when none is found.
int64_t mpeg_ts_demuxer_timestamp_at(Container *container, int stream_index, int64_t *position, int64_t position_limit);

// Parsing of transport packets held in memory, with stride 188 and guessing
// on. parse returns the bytes consumed once a Packet was produced, else -1.
MpegTsDemuxState *mpeg_ts_parser_open(Container *container);
int mpeg_ts_parser_parse(MpegTsDemuxState *state, Packet *packet, const uint8_t *data, int size);
void mpeg_ts_parser_close(MpegTsDemuxState *state);

// 0; ResultCode::Io when fewer than 188 bytes remain; ResultCode::Invalid
// when no sync byte is found within MPEG_TS_RESYNC_LIMIT bytes.
int mpeg_ts_read_raw_packet(ByteStream *stream, uint8_t *buffer, int stride);
// Largest count of 0x47 bytes at one offset modulo the stride; *phase (when
// given) receives the first offset that reached it.
int mpeg_ts_count_sync_phase(const uint8_t *data, int size, int stride, int *phase);
void mpeg_ts_handle_packet(MpegTsDemuxState *state, const uint8_t *packet);
// 1 when the append completed a section whose handler closed the filter
// (the filter is then gone), else 0.
int mpeg_ts_section_append(MpegTsFilter *filter, const uint8_t *data, int size, int start);
// PCR (27 MHz) of a transport packet's adaptation field; false when it has
// none (null packets and overlong adaptation fields have none).
bool mpeg_ts_packet_pcr(const uint8_t *packet, int64_t *pcr);

// Filters (mpeg_ts_sections.cpp).
MpegTsFilter *mpeg_ts_open_section_filter(MpegTsDemuxState *state, int pid, MpegTsSectionHandler handler,
                                          int verify_crc);
MpegTsFilter *mpeg_ts_open_pes_filter(MpegTsDemuxState *state, int pid, MpegTsPesHandler handler, MpegTsPesState *pes);
// Closes at once, or after the filter's running handler returns.
void mpeg_ts_close_filter(MpegTsDemuxState *state, MpegTsFilter *filter);
void mpeg_ts_on_pat(MpegTsFilter *filter, const uint8_t *section, int length);
void mpeg_ts_on_pmt(MpegTsFilter *filter, const uint8_t *section, int length);
void mpeg_ts_on_pes_data(MpegTsFilter *filter, const uint8_t *data, int size, int start);
// A PES state for a PID with its PES filter; null when memory fails.
MpegTsPesState *mpeg_ts_add_pes_stream(MpegTsDemuxState *state, int pid, int clock_pid, int stream_type);
// Creates the PES state's stream from its stream type, or for guessed PIDs
// (type 0) from the PES stream id; null when the container refuses one.
ContainerStream *mpeg_ts_create_stream(MpegTsPesState *pes, int stream_id);

// ------------------------------------------------------------------ writing

inline constexpr int MPEG_TS_PES_PAYLOAD_MAX = 2930;
inline constexpr int MPEG_TS_SECTION_BUFFER_SIZE = 1024;

struct MpegTsSectionWriter {
    int32_t pid;
    int32_t continuity;  // increased before each packet, so the first carries 1
    void (*emit)(MpegTsSectionWriter *writer, const uint8_t *packet);
    Container *container;
};

// Names are held in the record, so an output closed without its trailer
// leaves nothing behind.
inline constexpr int MPEG_TS_SERVICE_NAME_SIZE = 256;

struct MpegTsService {
    MpegTsSectionWriter pmt;
    int32_t service_id;
    char name[MPEG_TS_SERVICE_NAME_SIZE];
    char provider_name[MPEG_TS_SERVICE_NAME_SIZE];
    int32_t pcr_pid;  // 0x1FFF until chosen
    int32_t packets_since_pcr;
    int32_t pcr_interval;
};

struct MpegTsMuxState {
    MpegTsSectionWriter pat;
    MpegTsSectionWriter sdt;
    MpegTsService service;  // the one service
    int32_t service_count;
    int32_t packets_since_sdt;
    int32_t sdt_interval;
    int32_t packets_since_pat;
    int32_t pat_interval;
    int32_t original_network_id;
    int32_t transport_stream_id;
    // The mux clock (27 MHz, modulo 2^33 x 300) that PCRs are read from: it
    // runs at the total bit rate from an anchor, the decoding time of a PES
    // packet less the preload, and is held at most clock_window past it. A
    // later decoding time moves the anchor forward, never back. NONE until a
    // PES packet had a timestamp.
    int64_t clock_anchor;
    int64_t clock_packets;  // transport packets written since the anchor
    int64_t packet_ticks;   // 27 MHz ticks of one transport packet at the total bit rate
    int64_t clock_window;
    int64_t clock_preload;  // 90 kHz
    // Added to every timestamp written (90 kHz; TIMESTAMP_NONE until the
    // first timestamped packet): the mux delay, and more when the first
    // decoding time lies below zero.
    int64_t timestamp_shift;
};

struct MpegTsMuxStream {
    MpegTsService *service;
    int32_t pid;
    int32_t continuity;
    int64_t pending_pts;
    int64_t pending_dts;
    int32_t pending_size;
    // A frame starts in the pending bytes: the timestamps are its own, the
    // ones a PES header stands for.
    int32_t pending_has_frame_start;
    uint8_t pending[MPEG_TS_PES_PAYLOAD_MAX];
};

int mpeg_ts_muxer_write_header(Container *container);
int mpeg_ts_muxer_write_packet(Container *container, Packet *packet);
int mpeg_ts_muxer_write_trailer(Container *container);
void mpeg_ts_muxer_write_section(MpegTsSectionWriter *writer, int table_id, int id, const uint8_t *data, int size);
void mpeg_ts_muxer_write_pes(Container *container, ContainerStream *stream, const uint8_t *payload, int size,
                             int64_t pts, int64_t dts);

// "mpegts" (.ts) and "mpegtsraw" (whole transport packets of one data stream).
extern Demuxer mpeg_ts_demuxer;
extern Demuxer mpeg_ts_raw_demuxer;
extern Muxer mpeg_ts_muxer;
