#include "container/stream_info.h"

#include <cmath>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/raw_video.h"
#include "container/input_open.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Candidate frame rates: index i stands for candidate_rate(i) / 12012 frames
// per second; index 0 is unused. The i/12 series runs up to and including 240
// frames per second, so high-rate captures (120, 144, 240 fps) are recognised
// rather than matched by some tiny rate; the NTSC-style rates follow it.
constexpr int RATE_SERIES_END = 240 * 12;
constexpr int64_t NTSC_STYLE_RATES[] = {24, 30, 60, 12, 15, 120, 240};
constexpr int RATE_CANDIDATES = RATE_SERIES_END + 1 + int(sizeof NTSC_STYLE_RATES / sizeof NTSC_STYLE_RATES[0]);
constexpr int64_t RATE_DENOMINATOR = 12012;
// A video stream with a fine codec time base is read until this many
// timestamp spacings were measured.
constexpr int MIN_RATE_SPACINGS = 20;
// Scales the frame-rate threshold: at 30 frames per second a candidate is
// accepted while the RMS distance of the spacings from whole frames stays
// below two time units (the weight by rate tightens it for faster rates).
constexpr double RATE_THRESHOLD_FACTOR = 1000.0 * 12.0 * 30.0;
// Description line of an incomplete stream.
constexpr int DESCRIPTION_SIZE = 256;

// Short names of the demuxers whose duration is measured from the
// timestamps at both ends of the file (program and transport streams).
const char *const timestamp_estimate_demuxers[] = {"mpeg", "mpegts"};

int64_t candidate_rate(int i) {
    return i <= RATE_SERIES_END ? int64_t(i) * 1001 : 12000 * NTSC_STYLE_RATES[i - RATE_SERIES_END - 1];
}

// Work done per stream during one call.
struct StreamWork {
    int32_t prepared;
    int32_t duration_count;  // timestamp spacings measured
    int32_t packets_with_duration;
    int64_t duration_sum;  // time units, from the third packet with a duration on
    int64_t last_dts;
    int64_t previous_dts;     // the packet before, for the spacing of neighbours
    double shortest_spacing;  // seconds between neighbouring packets; 0 until measured
    uint8_t *probe_data;      // payloads of an unknown audio codec, PROBE_PADDING_SIZE zeroed bytes after them
    int32_t probe_size;
    int32_t probe_capacity;  // bytes allocated, padding included
    int32_t identified_by_probing;
};

struct Discovery {
    Container *container = nullptr;
    double *rate_errors = nullptr;  // CONTAINER_MAX_STREAMS rows of RATE_CANDIDATES
    StreamWork work[CONTAINER_MAX_STREAMS] = {};

    ~Discovery() {
        memory_free(rate_errors);
        for (StreamWork &w : work) memory_free(w.probe_data);
    }
    double *errors_of(int index) { return rate_errors + size_t(index) * RATE_CANDIDATES; }
};

// Streams in use; a corrupted count never walks past the table.
uint32_t used_streams(const Container *c) {
    return c->stream_count < CONTAINER_MAX_STREAMS ? c->stream_count : CONTAINER_MAX_STREAMS;
}

ContainerStream *stream_at(const Container *c, uint32_t i) {
    ContainerStream *st = c->streams[i];
    return st && st->codec_session ? st : nullptr;
}

bool unit_valid(Ratio r) { return r.num > 0 && r.den > 0; }

// Finer than 1/101 second.
bool fine_time_base(Ratio r) { return int64_t(r.num) * 101 <= r.den; }

bool has_extra_data(const CodecSession *s) { return s->extra_data && s->extra_data_size > 0; }

bool has_parameters(const CodecSession *s) {
    if (s->media_type == MediaType::Video) return s->width != 0 && s->pixel_layout != -1;
    // AAC headers state a rate that implicit SBR doubles and a channel count
    // that parametric stereo raises: only its decoder tells the channels.
    if (s->media_type == MediaType::Audio)
        return s->sample_rate != 0 && (s->channels != 0 || s->codec_id != CodecIdentifier::Aac);
    return true;
}

bool needs_rate_evidence(const CodecSession *s) {
    return s->media_type == MediaType::Video &&
           (fine_time_base(s->time_base) || s->codec_id == CodecIdentifier::Mpeg2Video);
}

bool split_pending(const ContainerStream *st) {
    const ParserState *ps = st->parser_state;
    return ps && ps->parser && ps->parser->split && !has_extra_data(st->codec_session);
}

bool incomplete(const ContainerStream *st, const StreamWork &w) {
    const CodecSession *s = st->codec_session;
    if (!has_parameters(s)) return true;
    if (needs_rate_evidence(s) && w.duration_count < MIN_RATE_SPACINGS) return true;
    if (split_pending(st)) return true;
    // Audio whose frame length its parser takes from the first frames:
    // muxers time the stream by it, so wait for a frame of it (other streams
    // completing first must not end the search). That includes a parser the
    // first packet opens, for a codec the format names only after the start
    // (FLV metadata); a codec without a parser turns the parse mode off there.
    if (s->media_type == MediaType::Audio && s->samples_per_frame == 0 &&
        ((st->parser_state && st->parser_state->parser) ||
         (!st->parser_state && st->parse_mode != StreamParseMode::Off)))
        return true;
    return s->media_type == MediaType::Audio && s->codec_id == CodecIdentifier::None;
}

// Once per stream, at the start or when the stream first shows up.
void prepare_stream(ContainerStream *st, StreamWork &w) {
    w.prepared = 1;
    w.last_dts = TIMESTAMP_NONE;
    w.previous_dts = TIMESTAMP_NONE;
    CodecSession *s = st->codec_session;
    if (s->media_type == MediaType::Video && s->time_base.num == 0) s->time_base = st->time_unit;
    if (!st->parser_state) {
        // Opened whatever the parse mode: its split routine finds extra data.
        st->parser_state = parser_open(s->codec_id);
        if (st->parser_state && st->parse_mode == StreamParseMode::HeadersOnly)
            st->parser_state->flags |= ParserFlag::CompleteFrames;
    }
}

// Appends a queued packet's payload to the stream's probe data, up to the
// read cap; false when memory fails.
bool collect_probe_data(StreamWork &w, const Packet &pkt) {
    int64_t wanted = int64_t(w.probe_size) + pkt.payload_size;
    if (pkt.payload_size <= 0 || wanted > STREAM_INFO_MAX_READ_BYTES) return true;
    if (wanted + PROBE_PADDING_SIZE > w.probe_capacity) {
        int64_t capacity = int64_t(w.probe_capacity) * 2;
        if (capacity < wanted + PROBE_PADDING_SIZE) capacity = wanted + PROBE_PADDING_SIZE;
        if (capacity > STREAM_INFO_MAX_READ_BYTES + PROBE_PADDING_SIZE)
            capacity = STREAM_INFO_MAX_READ_BYTES + PROBE_PADDING_SIZE;
        auto *grown = static_cast<uint8_t *>(memory_realloc(w.probe_data, size_t(capacity)));
        if (!grown) return false;
        w.probe_data = grown;
        w.probe_capacity = int32_t(capacity);
    }
    std::memcpy(w.probe_data + w.probe_size, pkt.payload, size_t(pkt.payload_size));
    w.probe_size = int32_t(wanted);
    std::memset(w.probe_data + w.probe_size, 0, PROBE_PADDING_SIZE);
    return true;
}

// Squared distance of a decoding-timestamp spacing from whole frames of every
// candidate rate.
void add_rate_evidence(Discovery &d, const ContainerStream *st, StreamWork &w, const Packet &pkt) {
    const Ratio unit = st->time_unit;
    int64_t delta;
    if (pkt.dts != TIMESTAMP_NONE && w.last_dts != TIMESTAMP_NONE && unit_valid(unit) &&
        !__builtin_sub_overflow(pkt.dts, w.last_dts, &delta) && delta > 0) {
        const float seconds = float(delta) * (float(unit.num) / float(unit.den));
        double *errors = d.errors_of(st->index);
        // Only this stream's early evidence is discarded; the others keep theirs.
        if (w.duration_count < 2) std::memset(errors, 0, sizeof(double) * RATE_CANDIDATES);
        for (int i = 1; i < RATE_CANDIDATES; i++) {
            const int64_t rate = candidate_rate(i);
            const double ticks = std::nearbyint(seconds * float(rate) / float(RATE_DENOMINATOR));
            const double error = double(seconds) - ticks * double(RATE_DENOMINATOR) / double(rate);
            errors[i] += error * error;
        }
        w.duration_count++;
    }
    // Later spacings are measured from a fixed early timestamp, across many frames.
    if (w.last_dts == TIMESTAMP_NONE || w.duration_count < 2) w.last_dts = pkt.dts;

    int64_t step;
    if (pkt.dts != TIMESTAMP_NONE && w.previous_dts != TIMESTAMP_NONE && unit_valid(unit) &&
        !__builtin_sub_overflow(pkt.dts, w.previous_dts, &step) && step > 0) {
        const double seconds = double(step) * unit.num / unit.den;
        if (w.shortest_spacing == 0 || seconds < w.shortest_spacing) w.shortest_spacing = seconds;
    }
    if (pkt.dts != TIMESTAMP_NONE) w.previous_dts = pkt.dts;
}

// Whether frames of a candidate rate could stand as close as the closest
// neighbours measured (one time unit of rounding allowed). A rate whose
// frames lie further apart is not the stream's, however well its multiples
// fit: it kept streams faster than every candidate at a fraction of a frame
// per second.
bool rate_fits_spacing(const StreamWork &w, int candidate, double unit_seconds) {
    if (w.shortest_spacing <= 0) return true;
    const double period = double(RATE_DENOMINATOR) / double(candidate_rate(candidate));
    return period <= w.shortest_spacing * 1.01 + unit_seconds;
}

// The parser's in-band global header becomes the session's extra data.
int take_split_header(ContainerStream *st, const Packet &pkt) {
    if (!split_pending(st) || pkt.payload_size <= 0) return 0;
    CodecSession *s = st->codec_session;
    const int n = st->parser_state->parser->split(s, pkt.payload, pkt.payload_size);
    if (n <= 0 || n > pkt.payload_size) return 0;
    auto *copy = static_cast<uint8_t *>(memory_alloc(size_t(n) + PACKET_PADDING_SIZE));
    if (!copy) return ResultCode::NoMemory;
    std::memcpy(copy, pkt.payload, size_t(n));
    std::memset(copy + n, 0, PACKET_PADDING_SIZE);
    memory_free(s->extra_data);
    s->extra_data = copy;
    s->extra_data_size = n;
    return 0;
}

// Opens a decoder and decodes one packet for a stream that still lacks its
// parameters. Every failure is ignored: the next packet tries again.
void trial_decode(CodecSession *s, const Packet &pkt) {
    if (s->media_type != MediaType::Video && s->media_type != MediaType::Audio) return;
    if (has_parameters(s)) return;
    if (!s->codec) {
        const Codec *decoder = codec_registry_find_decoder(s->codec_id);
        if (!decoder || codec_session_open(s, decoder) < 0) return;
    }
    if (has_parameters(s) || !s->codec || !s->codec->decode) return;
    if (s->media_type == MediaType::Video) {
        Picture picture;
        std::memset(&picture, 0, sizeof picture);
        int got_picture = 0;
        codec_session_decode_video(s, &picture, &got_picture, pkt.payload, pkt.payload_size);
    } else {
        int room = pkt.payload_size > CODEC_MIN_AUDIO_OUTPUT_SIZE ? pkt.payload_size : CODEC_MIN_AUDIO_OUTPUT_SIZE;
        room &= ~1;
        auto *samples = static_cast<int16_t *>(memory_alloc(size_t(room)));
        if (!samples) return;
        int size = room;
        codec_session_decode_audio(s, samples, &size, pkt.payload, pkt.payload_size);
        memory_free(samples);
    }
}

bool frame_usable(const Container *c, const Packet &pkt) {
    if (pkt.stream_number < 0 || uint32_t(pkt.stream_number) >= used_streams(c) ||
        !stream_at(c, uint32_t(pkt.stream_number))) {
        log_message(c, LogLevel::Error, "frame for stream %d, but the input has %u streams\n", pkt.stream_number,
                    c->stream_count);
        return false;
    }
    if (pkt.payload_size < 0 || (pkt.payload_size > 0 && !pkt.payload)) {
        log_message(c, LogLevel::Error, "frame of stream %d has an invalid size %d\n", pkt.stream_number,
                    pkt.payload_size);
        return false;
    }
    return true;
}

// Reads frames into the queue until every stream is complete or a limit is met.
int read_ahead(Discovery &d) {
    Container *c = d.container;
    PacketListNode *tail = c->packet_queue;
    while (tail && tail->next) tail = tail->next;
    int64_t count = 0;
    int64_t packets_seen = 0;
    int64_t read_size = 0;

    for (;;) {
        const uint32_t streams = used_streams(c);
        bool all_complete = true;
        for (uint32_t i = 0; i < streams; i++) {
            ContainerStream *st = stream_at(c, i);
            if (!st) continue;
            if (!d.work[i].prepared) prepare_stream(st, d.work[i]);
            if (all_complete && incomplete(st, d.work[i])) all_complete = false;
        }
        const int64_t frames = count > INT32_MAX ? INT32_MAX : count;
        if (all_complete && !(c->discovery_flags & 1)) return int(frames);
        if (read_size >= STREAM_INFO_MAX_READ_BYTES || packets_seen >= STREAM_INFO_MAX_READ_PACKETS) return int(frames);

        Packet pkt;
        std::memset(&pkt, 0, sizeof pkt);
        const int read_result = container_read_frame_internal(c, &pkt);
        if (read_result < 0) {
            int result = -1;
            for (uint32_t i = 0; i < used_streams(c); i++) {
                ContainerStream *st = stream_at(c, i);
                if (!st) continue;
                const CodecSession *s = st->codec_session;
                if (has_parameters(s)) {
                    result = 0;
                } else {
                    // A picture size from the container is enough to copy the
                    // stream; a conversion fails later, at the decoder, with
                    // a message that says why.
                    if (s->media_type == MediaType::Video && s->width > 0 && s->height > 0) result = 0;
                    char description[DESCRIPTION_SIZE];
                    codec_session_describe(description, sizeof description, s, 0);
                    log_message(c, LogLevel::Info, "stream %u: codec parameters not found (%s)\n", i, description);
                }
            }
            return result;
        }
        packets_seen++;
        if (!frame_usable(c, pkt)) {
            packet_release(&pkt);
            continue;
        }
        // The queued copy owns its payload; appending after the tail keeps this linear.
        PacketListNode **link = tail ? &tail->next : &c->packet_queue;
        if (packet_queue_append(link, &pkt) < 0) {
            packet_release(&pkt);
            return ResultCode::NoMemory;
        }
        tail = *link;
        const Packet &queued = tail->packet;
        ContainerStream *st = c->streams[queued.stream_number];
        StreamWork &w = d.work[queued.stream_number];
        if (!w.prepared) prepare_stream(st, w);
        CodecSession *s = st->codec_session;

        // A pipe cannot be scanned from its start later, and without a start
        // time the front end would fill the gap before the first picture.
        if (c->byte_stream.streamed && st->first_timestamp == TIMESTAMP_NONE && queued.pts != TIMESTAMP_NONE)
            st->first_timestamp = queued.pts;

        if (w.packets_with_duration >= 2) w.duration_sum += queued.duration;
        if (queued.duration != 0) w.packets_with_duration++;

        add_rate_evidence(d, st, w, queued);

        if (s->codec_id == CodecIdentifier::None && s->media_type == MediaType::Audio && !collect_probe_data(w, queued))
            return ResultCode::NoMemory;

        if (take_split_header(st, queued) < 0) return ResultCode::NoMemory;

        trial_decode(s, queued);

        if (unit_valid(st->time_unit) &&
            rescale(w.duration_sum, int64_t(st->time_unit.num) * 1000000, st->time_unit.den) >= c->analyze_limit_us)
            return 0;

        count++;
        read_size += queued.payload_size;
    }
}

void guess_video_rates(Discovery &d) {
    Container *c = d.container;
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = stream_at(c, i);
        if (!st || st->codec_session->media_type != MediaType::Video) continue;
        CodecSession *s = st->codec_session;
        const StreamWork &w = d.work[i];

        if (s->codec_id == CodecIdentifier::RawVideo && s->codec_tag == 0 && s->bits_per_sample == 0)
            s->codec_tag = raw_video_tag_for_layout(s->pixel_layout);

        // A rate the demuxer took from the file's header is not second-guessed.
        const bool stated = st->base_frame_rate.num != 0 && st->base_frame_rate.den != 0;
        if (!stated && w.duration_count > 0 && needs_rate_evidence(s) && unit_valid(st->time_unit)) {
            const double unit = double(st->time_unit.num) / double(st->time_unit.den);
            double threshold = w.duration_count * (2 * unit) * (2 * unit) * RATE_THRESHOLD_FACTOR;
            const double *errors = d.errors_of(int(i));
            for (int j = 1; j < RATE_CANDIDATES; j++) {
                const double error = errors[j] * double(candidate_rate(j));
                if (error < threshold && rate_fits_spacing(w, j, unit)) {
                    threshold = error;
                    ratio_reduce(&st->base_frame_rate.num, &st->base_frame_rate.den, candidate_rate(j),
                                 RATE_DENOMINATOR, INT32_MAX);
                }
            }
        }

        if (st->base_frame_rate.num == 0) {
            // The coarser of the two units; a zero term never becomes a rate.
            const Ratio unit = st->time_unit;
            const Ratio base = s->time_base;
            const bool base_finer = int64_t(base.num) * unit.den < int64_t(unit.num) * base.den;
            const Ratio first = base_finer ? unit : base;
            const Ratio second = base_finer ? base : unit;
            if (unit_valid(first))
                st->base_frame_rate = Ratio{first.den, first.num};
            else if (unit_valid(second))
                st->base_frame_rate = Ratio{second.den, second.num};
        }
    }
}

bool name_has_prefix(const char *name, const char *prefix) {
    return name && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

void identify_audio(Discovery &d) {
    Container *c = d.container;
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = stream_at(c, i);
        if (!st || st->codec_session->media_type != MediaType::Audio) continue;
        CodecSession *s = st->codec_session;
        StreamWork &w = d.work[i];
        if (s->codec_id == CodecIdentifier::None && w.probe_size > 0) {
            ProbeBuffer probe;
            probe.file_name = "";
            probe.data = w.probe_data;
            probe.size = w.probe_size;
            const Demuxer *found = demuxer_probe(&probe, 1);
            if (found) {
                if (name_has_prefix(found->name, "mp3"))
                    s->codec_id = CodecIdentifier::Mp3;
                else if (name_has_prefix(found->name, "ac3"))
                    s->codec_id = CodecIdentifier::Ac3;
                w.identified_by_probing = 1;
                st->parse_mode = StreamParseMode::SplitFrames;
            }
        }
        if (s->bits_per_sample == 0) s->bits_per_sample = codec_id_get_sample_bits(s->codec_id);
    }
}

bool all_streams_have_first_timestamp(const Container *c) {
    for (uint32_t i = 0; i < used_streams(c); i++) {
        const ContainerStream *st = stream_at(c, i);
        if (st && st->first_timestamp == TIMESTAMP_NONE) return false;
    }
    return true;
}

// Reads packets without parsing from the current position until reading
// fails or the byte budget is spent. For first timestamps it also stops once
// every stream has one; for durations it reads on, since the last timestamps
// near the end, not the first ones met there, give the duration.
void scan_timestamps(Container *c, bool durations) {
    int64_t bytes = 0;
    for (int64_t packets = 0; bytes < STREAM_INFO_TIMESTAMP_SCAN_BYTES && packets < STREAM_INFO_MAX_READ_PACKETS;
         packets++) {
        if (!durations && all_streams_have_first_timestamp(c)) return;
        Packet pkt;
        std::memset(&pkt, 0, sizeof pkt);
        if (container_read_raw_packet(c, &pkt) < 0) return;
        ContainerStream *st = stream_at(c, uint32_t(pkt.stream_number));
        if (st && pkt.pts != TIMESTAMP_NONE) {
            if (!durations) {
                if (st->first_timestamp == TIMESTAMP_NONE) st->first_timestamp = pkt.pts;
            } else if (st->first_timestamp != TIMESTAMP_NONE) {
                int64_t span;
                if (!__builtin_sub_overflow(pkt.pts, st->first_timestamp, &span) && span > 0 &&
                    (st->duration == TIMESTAMP_NONE || span > st->duration))
                    st->duration = span;
            }
        }
        if (pkt.payload_size > 0) bytes += pkt.payload_size;
        packet_release(&pkt);
    }
}

void estimate_from_timestamps(Container *c, int64_t file_size) {
    // The frames read ahead are dropped; the caller reads them again after
    // the seek back, with fresh timestamp state.
    container_flush_read_state(c);
    if (bytestream_seek(&c->byte_stream, 0, 0) >= 0) scan_timestamps(c, false);
    int64_t tail = file_size - STREAM_INFO_TIMESTAMP_SCAN_BYTES;
    if (tail < 0) tail = 0;
    if (bytestream_seek(&c->byte_stream, tail, 0) >= 0) scan_timestamps(c, true);
}

void estimate_from_bit_rate(Container *c, int64_t file_size) {
    if (c->total_bit_rate == 0) {
        int64_t sum = 0;
        for (uint32_t i = 0; i < used_streams(c); i++) {
            const ContainerStream *st = stream_at(c, i);
            if (st && st->codec_session->bit_rate > 0) sum += st->codec_session->bit_rate;
        }
        c->total_bit_rate = int32_t(sum > INT32_MAX ? INT32_MAX : sum);
    }
    if (c->duration_us != TIMESTAMP_NONE || c->total_bit_rate <= 0 || file_size <= 0 || file_size > INT64_MAX / 8)
        return;
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = stream_at(c, i);
        if (!st || !unit_valid(st->time_unit)) continue;
        if (st->first_timestamp != TIMESTAMP_NONE && st->duration != TIMESTAMP_NONE) continue;
        st->first_timestamp = 0;
        st->duration = rescale(8 * file_size, st->time_unit.den, int64_t(c->total_bit_rate) * st->time_unit.num);
    }
}

bool any_stream_has_timing(const Container *c) {
    for (uint32_t i = 0; i < used_streams(c); i++) {
        const ContainerStream *st = stream_at(c, i);
        if (st && st->first_timestamp != TIMESTAMP_NONE && st->duration != TIMESTAMP_NONE) return true;
    }
    return false;
}

int64_t to_microseconds(int64_t t, Ratio unit) { return rescale(t, int64_t(unit.num) * 1000000, unit.den); }

// Start, duration and bit rate of the container from its streams' timings.
void update_container_timing(Container *c, int64_t file_size) {
    bool have_start = false, have_end = false;
    int64_t start = INT64_MAX, end = INT64_MIN;
    for (uint32_t i = 0; i < used_streams(c); i++) {
        const ContainerStream *st = stream_at(c, i);
        if (!st || st->first_timestamp == TIMESTAMP_NONE || !unit_valid(st->time_unit)) continue;
        const int64_t first_us = to_microseconds(st->first_timestamp, st->time_unit);
        if (first_us == TIMESTAMP_NONE) continue;
        have_start = true;
        if (first_us < start) start = first_us;
        int64_t last;
        if (st->duration == TIMESTAMP_NONE || __builtin_add_overflow(st->first_timestamp, st->duration, &last))
            continue;
        const int64_t last_us = to_microseconds(last, st->time_unit);
        if (last_us == TIMESTAMP_NONE) continue;
        have_end = true;
        if (last_us > end) end = last_us;
    }
    if (!have_start) return;
    c->start_us = start;
    int64_t duration;
    if (!have_end || __builtin_sub_overflow(end, start, &duration) || duration == TIMESTAMP_NONE) return;
    c->duration_us = duration;
    if (file_size > 0 && file_size <= INT64_MAX / 8 && duration > 0) {
        const int64_t rate = rescale(file_size * 8, 1000000, duration);
        c->total_bit_rate = int32_t(rate > INT32_MAX ? INT32_MAX : rate);
    }
}

void fill_stream_timing(Container *c) {
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = stream_at(c, i);
        if (!st || st->first_timestamp != TIMESTAMP_NONE || !unit_valid(st->time_unit)) continue;
        const int64_t per_second = int64_t(st->time_unit.num) * 1000000;
        if (c->start_us != TIMESTAMP_NONE) st->first_timestamp = rescale(c->start_us, st->time_unit.den, per_second);
        if (c->duration_us != TIMESTAMP_NONE) st->duration = rescale(c->duration_us, st->time_unit.den, per_second);
    }
}

bool estimates_from_timestamps(const Demuxer *demuxer) {
    if (!demuxer || !demuxer->name) return false;
    for (const char *name : timestamp_estimate_demuxers)
        if (std::strcmp(demuxer->name, name) == 0) return true;
    return false;
}

void estimate_timing(Container *c, int64_t start_position) {
    const bool has_file = c->demuxer && !(c->demuxer->flags & FormatFlag::NoFile);
    int64_t file_size = has_file ? bytestream_get_size(&c->byte_stream) : 0;
    if (file_size < 0) file_size = 0;
    c->total_bytes = file_size;

    if (has_file && file_size > 0 && !c->byte_stream.streamed && estimates_from_timestamps(c->demuxer)) {
        estimate_from_timestamps(c, file_size);
        update_container_timing(c, file_size);
        fill_stream_timing(c);
        bytestream_seek(&c->byte_stream, start_position, 0);
    } else if (any_stream_has_timing(c)) {
        update_container_timing(c, file_size);
        fill_stream_timing(c);
    } else {
        estimate_from_bit_rate(c, file_size);
    }
    update_container_timing(c, file_size);
}

}  // namespace

int container_find_stream_info(Container *container) {
    Discovery d;
    d.container = container;
    Container *c = container;
    const bool has_file = c->demuxer && !(c->demuxer->flags & FormatFlag::NoFile);
    const int64_t start_position = has_file ? bytestream_tell(&c->byte_stream) : 0;

    // Nothing to read streams from and none to appear.
    if (used_streams(c) == 0 && !(c->discovery_flags & 1)) return -1;

    d.rate_errors =
        static_cast<double *>(memory_alloc_zeroed(sizeof(double) * CONTAINER_MAX_STREAMS * RATE_CANDIDATES));
    if (!d.rate_errors) return ResultCode::NoMemory;

    int result = read_ahead(d);

    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = stream_at(c, i);
        if (st && st->codec_session->codec) codec_session_close(st->codec_session);
    }
    if (result == ResultCode::NoMemory) return result;
    if (used_streams(c) == 0) return -1;

    guess_video_rates(d);
    identify_audio(d);
    estimate_timing(c, start_position);

    for (uint32_t i = 0; i < used_streams(c); i++) {
        if (!d.work[i].identified_by_probing) continue;
        container_flush_read_state(c);
        // A pipe cannot go back to the start; a seek there would read on
        // to the stream's first key frame and drop what comes before it.
        if (c->byte_stream.streamed) continue;
        container_seek(c, int(i), 0, 0);
        if (has_file) bytestream_seek(&c->byte_stream, c->first_packet_position, 0);
    }
    return result;
}
