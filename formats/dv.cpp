// DV frames: the splitter shared with the AVI and QuickTime readers, the raw
// DV reader and the DV writer.
#include "formats/dv.h"

#include <cstring>
#include <ctime>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/time_parse.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Turns whole DV frames into a video packet and up to two stereo PCM packets, and in the other
// direction puts sound, dates and time codes into video frames. A profile, picked from a few
// header bits or from the session's picture format, supplies the sizes and the shuffle table for
// both directions. Splitting a frame leaves its sound waiting in the splitter, and
// dv_splitter_get_packet has to fetch it before the next frame is split. The writer queues sound
// in fifos and releases a frame once the video and enough sound for it are there.
constexpr int DIF_BLOCK = 80;
constexpr int DIF_SEQUENCE = 150 * DIF_BLOCK;  // 12000 bytes
constexpr int HEADER_BYTES = 480;              // header, subcode and VAUX blocks of a sequence
// The 480 header bytes, three steps of 16 blocks of 80 bytes, and 3 bytes at the head of the
// block: 480 + 3840 + 3 = 4323.
constexpr int AUDIO_PACK_OFFSET = 4323;        // audio block 3 of sequence 0
constexpr int VAUX_SOURCE_CONTROL_OFFSET = 453;

// Audio shuffling of IEC 61834-2: sample n of channel c (c = 0 in the first
// half of the DIF sequences, 1 in the second) lies in sequence
// (n / 3 + 2 * (n % 3)) % half + c * half, audio block 3 * (n % 3) +
// (n % samples_per_row) / (samples_per_row / 3), at pair slot n / samples_per_row.
// The table holds the stereo-interleaved sample index of each block's first slot.
template <int Half>
struct ShuffleTable {
    uint8_t rows[2 * Half][9];
};

// Fills both halves of the table in one pass: the same n gives the even index of the first channel
// and, Half rows further down, the odd index of the second. For Half = 5 and n = 4, seq is 3 and
// block is 3, so rows[3][3] is 8 and rows[8][3] is 9. The largest entry, 107 for Half = 6, fits a
// byte.
template <int Half>
constexpr ShuffleTable<Half> make_shuffle() {
    ShuffleTable<Half> t{};
    constexpr int per_row = Half * 9;  // samples of one channel in one slot of every block
    for (int n = 0; n < per_row; n++) {
        int seq = (n / 3 + 2 * (n % 3)) % Half;
        int block = 3 * (n % 3) + (n % per_row) / (per_row / 3);
        t.rows[seq][block] = static_cast<uint8_t>(2 * n);
        t.rows[seq + Half][block] = static_cast<uint8_t>(2 * n + 1);
    }
    return t;
}

constexpr ShuffleTable<5> SHUFFLE_525 = make_shuffle<5>();
constexpr ShuffleTable<6> SHUFFLE_625 = make_shuffle<6>();

// The audio-block packs of IEC 61834-4: source, source control, recording
// date and time in blocks 3-6 of even sequences and 0-3 of odd ones.
int aaux_pack_id(int sequence, int block) {
    static constexpr uint8_t ids[4] = {0x50, 0x51, 0x52, 0x53};
    int first = (sequence & 1) ? 0 : 3;
    int k = block - first;
    // Sequence 3, block 2 gives 0x52; sequence 2, block 2 lies before the first pack and gives
    // 0xFF, for which dv_muxer_write_pack fills the whole pack with 0xFF.
    return (k >= 0 && k < 4) ? ids[k] : 0xFF;
}

int bcd(int value) { return ((value / 10) % 10) << 4 | (value % 10); }

// Expands a 12-bit nonlinear sample to 16 bits.
int16_t expand_12bit(int sample) {
    int s = sample < 0x800 ? sample : sample - 0x1000;  // sign from bit 11
    int k = (sample >> 8) & 0x0F;
    int r;
    // Values from -512 to 511 pass unchanged. Beyond them each step of 256 codes doubles the
    // scale: 0x300 has k = 3 and gives (768 - 512) * 4 = 1024, and 0x7FF gives 511 * 64 = 32704.
    if (k < 2 || k > 13) {
        r = s;
    } else if (k < 8) {
        r = (s - 256 * (k - 1)) * (1 << (k - 1));
    } else {
        // The negative side mirrors the positive one: 0xC00 is -1024 with m = 2 and gives (-1024 +
        // 512 + 1) * 4 - 1 = -2045, where 0x3FF gives 2044.
        int m = 14 - k;
        r = (s + 256 * m + 1) * (1 << m) - 1;
    }
    return static_cast<int16_t>(static_cast<uint16_t>(r));
}

void store_le16(uint8_t *buffer, int position, int value) {
    buffer[2 * position] = static_cast<uint8_t>(value);
    buffer[2 * position + 1] = static_cast<uint8_t>(value >> 8);
}

// Samples for one frame; 0 when the pack is missing or names a rate or
// quantisation this reader does not know.
int audio_size_of(const DvProfile *p, const uint8_t *frame, int *code, int *quant) {
    if (frame[AUDIO_PACK_OFFSET] != 0x50) return 0;
    const uint8_t *pack = frame + AUDIO_PACK_OFFSET;
    *code = (pack[4] >> 3) & 0x07;
    *quant = pack[4] & 0x07;
    // Both values are already stored when a frame is refused here, so dv_splitter_produce_packet
    // can name them in its message.
    if (*code > 2 || *quant > 1) return 0;
    // The pack holds the excess over the smallest count for the rate. At 48 kHz in a 525-line
    // frame, 1580 + 22 gives 1602 samples, times 4 bytes for a stereo pair: 6408.
    return (p->audio_min_samples[*code] + (pack[1] & 0x3F)) * 4;
}

// Undoes the shuffle by going through the frame in storage order and writing each sample to its
// place in the pair's buffer. The table gives the interleaved index for a block's first slot, and
// audio_stride the distance to the next: in 16-bit sound, 525-line sequence 3, block 3 writes
// indices 8, 98, 188 and so on.
void extract_audio(DvSplitter *sp, const uint8_t *frame, int size, int quant, int pairs) {
    const DvProfile *p = sp->profile;
    int half = p->difseg_size / 2;
    for (int chan = 0; chan < p->n_difchan; chan++) {
        for (int i = 0; i < p->difseg_size; i++) {
            // 16-bit: one pair per channel; 12-bit: one pair per half of a channel.
            int pair = quant == 0 ? chan : 2 * chan + (i >= half ? 1 : 0);
            if (pair >= pairs || !sp->audio_streams[pair]) continue;
            uint8_t *pcm = sp->audio_buffers[pair];
            const uint8_t *seq = frame + (chan * p->difseg_size + i) * DIF_SEQUENCE;
            for (int j = 0; j < 9; j++) {
                const uint8_t *block = seq + HEADER_BYTES + j * 16 * DIF_BLOCK;
                if (quant == 0) {
                    for (int d = 8; d < 80; d += 2) {
                        int position = p->audio_shuffle[i][j] + (d - 8) / 2 * p->audio_stride;
                        // The slots can hold more than a frame carries: 36 in a block times a
                        // stride of 90 make 3240 indices, against 3204 for 1602 stereo samples.
                        // The rest are left out.
                        if (2 * position >= size) continue;
                        int value = block[d] << 8 | block[d + 1];
                        // 0x8000, and 0x800 in the 12-bit branch, come out as silence and not as
                        // the lowest sample.
                        store_le16(pcm, position, value == 0x8000 ? 0 : value);
                    }
                } else {
                    for (int d = 8; d < 78; d += 3) {
                        // Three bytes hold two samples: 12 34 56 in hex gives left 0x125 and right
                        // 0x346.
                        int left = block[d] << 4 | block[d + 2] >> 4;
                        int right = block[d + 1] << 4 | (block[d + 2] & 0x0F);
                        int slot = (d - 8) / 3 * p->audio_stride;
                        // One sequence feeds both channels here, so it uses a table row from each
                        // half; rp is lp + 1.
                        int lp = p->audio_shuffle[i % half][j] + slot;
                        int rp = p->audio_shuffle[i % half + half][j] + slot;
                        // Both halves stay within the frame's audio size.
                        if (2 * lp < size) store_le16(pcm, lp, left == 0x800 ? 0 : expand_12bit(left));
                        if (2 * rp < size) store_le16(pcm, rp, right == 0x800 ? 0 : expand_12bit(right));
                    }
                }
            }
        }
    }
}

}  // namespace

// clang-format off
const DvProfile dv_profiles[DV_PROFILE_COUNT] = {
    // 525/60 25 Mbit/s
    {0, 120000, 10, 1, 30000, 1001, 30, 480, 720, {{10, 11}, {40, 33}}, nullptr, PixelLayout::Planar411, 90,
     {1580, 1452, 1053}, {1600, 1602, 1602, 1602, 1602}, SHUFFLE_525.rows},
    // 625/50 25 Mbit/s 4:2:0
    {1, 144000, 12, 1, 25, 1, 25, 576, 720, {{59, 54}, {118, 81}}, nullptr, PixelLayout::Planar420, 108,
     {1896, 1742, 1264}, {1920, 1920, 1920, 1920, 1920}, SHUFFLE_625.rows},
    // 625/50 25 Mbit/s 4:1:1
    {1, 144000, 12, 1, 25, 1, 25, 576, 720, {{59, 54}, {118, 81}}, nullptr, PixelLayout::Planar411, 108,
     {1896, 1742, 1264}, {1920, 1920, 1920, 1920, 1920}, SHUFFLE_625.rows},
    // 525/60 50 Mbit/s 4:2:2
    {0, 240000, 10, 2, 30000, 1001, 30, 480, 720, {{10, 11}, {40, 33}}, nullptr, PixelLayout::Planar422, 90,
     {1580, 1452, 1053}, {1600, 1602, 1602, 1602, 1602}, SHUFFLE_525.rows},
    // 625/50 50 Mbit/s 4:2:2
    {1, 288000, 12, 2, 25, 1, 25, 576, 720, {{59, 54}, {118, 81}}, nullptr, PixelLayout::Planar422, 108,
     {1896, 1742, 1264}, {1920, 1920, 1920, 1920, 1920}, SHUFFLE_625.rows},
};
// clang-format on

const DvProfile *dv_profile_for_frame(const uint8_t *frame) {
    // Looks as far as byte 451, so the caller needs the first HEADER_BYTES of a frame in memory.
    // Byte 3 tells 525 from 625 lines; only a 625-line frame that is not 4:2:2 needs byte 5 as
    // well, to tell 4:2:0 from 4:1:1.
    bool is422 = (frame[451] & 0x04) != 0;
    if ((frame[3] & 0x80) == 0) return is422 ? &dv_profiles[3] : &dv_profiles[0];
    if (is422) return &dv_profiles[4];
    return (frame[5] & 0x07) == 0 ? &dv_profiles[1] : &dv_profiles[2];
}

// Height and layout are enough to single out a profile, as no two entries share both. Null means
// that the session's size or layout fits none of them, or is not set yet.
const DvProfile *dv_profile_for_session(const CodecSession *cs) {
    if (cs->width != 720) return nullptr;
    for (const DvProfile &p : dv_profiles)
        if (p.height == cs->height && p.pixel_layout == cs->pixel_layout) return &p;
    return nullptr;
}

// ------------------------------------------------------------------ splitter

DvSplitter *dv_splitter_create(Container *c) {
    auto *sp = static_cast<DvSplitter *>(memory_alloc_zeroed(sizeof(DvSplitter)));
    if (!sp) return nullptr;
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) {
        memory_free(sp);
        return nullptr;
    }
    sp->container = c;
    sp->video_stream = st;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::DvVideo;
    cs->bit_rate = 25000000;
    st->first_timestamp = 0;
    return sp;
}

void dv_splitter_free(DvSplitter *sp) { memory_free(sp); }

// Returns the frame's size, or -1 when the data is too short. The video is not copied: the packet
// points into frame, and the sound packets into audio_buffers, so their contents last only until
// the caller refills frame or splits another one.
int dv_splitter_produce_packet(DvSplitter *sp, Packet *packet, uint8_t *frame, int size) {
    if (size < HEADER_BYTES || !frame) return -1;
    const DvProfile *p = dv_profile_for_frame(frame);
    if (size < p->frame_size) return -1;
    sp->profile = p;

    int code = 0, quant = 0;
    int audio_size = audio_size_of(p, frame, &code, &quant);
    int frame_pairs = 0;
    if (frame[AUDIO_PACK_OFFSET] == 0x50) {
        const uint8_t *pack = frame + AUDIO_PACK_OFFSET;
        int stype = pack[3] & 0x1F;
        // A second pair exists with a stype of 2, which the writer stores for profiles of two DIF
        // channels, or with 12-bit sound at 32 kHz.
        int pairs = (stype == 2 || (quant != 0 && code == 2)) ? 2 : 1;
        if (audio_size == 0) {
            if (sp->frame_counter == 0)
                log_message(sp->container, LogLevel::Info,
                            "DV audio with sample-rate code %d and quantisation %d is not read\n", code, quant);
            pairs = 0;
        }
        // Indexed by code without a check, because pairs is 0 unless audio_size_of has accepted a
        // code of 0 to 2.
        static constexpr int rates[3] = {48000, 44100, 32000};
        int made = 0;
        for (int i = 0; i < pairs; i++) {
            if (!sp->audio_streams[i]) {
                ContainerStream *st = container_add_stream(sp->container, 0);
                if (!st) break;
                container_stream_set_time_unit(st, 64, 1, 30000);
                st->codec_session->media_type = MediaType::Audio;
                st->codec_session->codec_id = CodecIdentifier::Pcm16Le;
                sp->audio_streams[i] = st;
                packet_init(&sp->audio_packets[i]);
                sp->audio_packets[i].payload = sp->audio_buffers[i];
                sp->audio_packets[i].stream_number = st->index;
                sp->audio_packets[i].flags |= PacketFlag::Key;
            }
            CodecSession *cs = sp->audio_streams[i]->codec_session;
            cs->sample_rate = rates[code];
            cs->channels = 2;
            cs->bit_rate = rates[code] * 32;
            sp->audio_streams[i]->first_timestamp = 0;
            made++;
        }
        // Audio found only after a seek counts from the frame sought, as the
        // reset would have had it counted.
        if (made > 0 && sp->audio_pairs == 0 && sp->frame_counter > 0)
            sp->audio_bytes =
                rescale(sp->frame_counter, int64_t{rates[code]} * 32 * p->frame_rate_base, int64_t{8} * p->frame_rate);
        // Only grows: a later frame with fewer pairs leaves the count alone and gets a payload
        // size of 0 for the missing one.
        if (made > sp->audio_pairs) sp->audio_pairs = made;
        frame_pairs = made;
    }
    if (frame_pairs == 0) audio_size = 0;

    for (int i = 0; i < 2; i++) {
        if (!sp->audio_streams[i]) continue;
        Packet *ap = &sp->audio_packets[i];
        // Only pairs this frame carries get a packet.
        ap->payload_size = i < frame_pairs ? audio_size : 0;
        int64_t rate = sp->audio_streams[i]->codec_session->bit_rate;
        // Bytes to 1/30000 s: 6408 bytes at 1536000 bit/s give 1001. audio_bytes counts one pair
        // and is raised only after this loop, so both pairs get the same start time.
        ap->pts = rate > 0 ? sp->audio_bytes * 240000 / rate : 0;
    }
    if (audio_size > 0) {
        extract_audio(sp, frame, audio_size, quant, frame_pairs);
        sp->audio_bytes += audio_size;
    }

    ContainerStream *vs = sp->video_stream;
    CodecSession *vc = vs->codec_session;
    container_stream_set_time_unit(vs, 64, p->frame_rate_base, p->frame_rate);
    vc->time_base = Ratio{p->frame_rate_base, p->frame_rate};
    if (vc->width == 0) {
        vc->width = p->width;
        vc->height = p->height;
    }
    vc->pixel_layout = p->pixel_layout;
    const uint8_t *vsc = frame + VAUX_SOURCE_CONTROL_OFFSET;
    int apt = frame[4] & 0x07;
    // Wide needs a pack with the id 0x61 and a 2 in the low three bits of its third byte; a 7
    // there counts as wide as well when apt is 0.
    bool wide = vsc[0] == 0x61 && ((vsc[2] & 0x07) == 2 || (apt == 0 && (vsc[2] & 0x07) == 7));
    vc->pixel_aspect = p->pixel_aspect[wide ? 1 : 0];
    vc->bit_rate = static_cast<int32_t>(int64_t{p->frame_size} * 8 * p->frame_rate / p->frame_rate_base);

    packet_init(packet);
    packet->flags |= PacketFlag::Key;
    packet->payload_size = p->frame_size;
    packet->payload = frame;
    packet->stream_number = vs->format_id;
    packet->pts = sp->frame_counter;
    sp->frame_counter++;
    return p->frame_size;
}

int dv_splitter_get_packet(DvSplitter *sp, Packet *packet) {
    for (int i = 0; i < sp->audio_pairs && i < 2; i++) {
        if (sp->audio_streams[i] && sp->audio_packets[i].payload_size > 0) {
            *packet = sp->audio_packets[i];
            // The caller's copy keeps its size; the 0 marks the stored packet as taken.
            sp->audio_packets[i].payload_size = 0;
            return packet->payload_size;
        }
    }
    return -1;
}

void dv_splitter_reset_offset(DvSplitter *sp, int64_t frame) {
    sp->frame_counter = static_cast<int32_t>(frame);
    if (sp->audio_streams[0] && sp->profile) {
        const DvProfile *p = sp->profile;
        int64_t rate = sp->audio_streams[0]->codec_session->bit_rate;
        // For 48 kHz and 525 lines, frame 30 begins after 1.001 s, and 30 * 1536000 * 1001 /
        // 240000 = 192192 bytes.
        sp->audio_bytes = rescale(frame, rate * p->frame_rate_base, int64_t{8} * p->frame_rate);
    }
    sp->audio_packets[0].payload_size = 0;
    sp->audio_packets[1].payload_size = 0;
}

// ------------------------------------------------------------------ raw reader

namespace {

DvDemuxState *demux_state(Container *c) { return static_cast<DvDemuxState *>(c->format_state); }

}  // namespace

int dv_demuxer_open(Container *c, const ContainerParameters *) {
    DvDemuxState *dv = demux_state(c);
    dv->splitter = dv_splitter_create(c);
    if (!dv->splitter) return -1;
    ByteStream *s = &c->byte_stream;
    // A failed open is not closed: the splitter goes here.
    if (bytestream_read_bytes(s, dv->frame, HEADER_BYTES) <= 0 || bytestream_seek(s, -HEADER_BYTES, 1) < 0) {
        dv_splitter_free(dv->splitter);
        dv->splitter = nullptr;
        return ResultCode::Io;
    }
    // The header bytes were read and stepped back over; the profile found here gives
    // dv_demuxer_next_packet the size of its first read.
    const DvProfile *p = dv_profile_for_frame(dv->frame);
    dv->splitter->profile = p;
    c->total_bit_rate = static_cast<int32_t>(int64_t{p->frame_size} * 8 * p->frame_rate / p->frame_rate_base);
    return 0;
}

int dv_demuxer_next_packet(Container *c, Packet *packet) {
    DvDemuxState *dv = demux_state(c);
    if (!dv->splitter || !dv->splitter->profile) return ResultCode::Io;
    // Waiting sound goes out first, since splitting the next frame would overwrite audio_buffers.
    int size = dv_splitter_get_packet(dv->splitter, packet);
    if (size >= 0) return size;
    int want = dv->splitter->profile->frame_size;
    int64_t start = bytestream_tell(&c->byte_stream);
    int got = bytestream_read_bytes(&c->byte_stream, dv->frame, want);
    if (got <= 0) return ResultCode::Io;
    // A frame of another system, or a cut-off last one: the splitter sees
    // only what was read and refuses what is too short.
    if (got == want && dv_profile_for_frame(dv->frame)->frame_size > want) {
        // When 120000 bytes were asked for and the header names a 144000-byte frame, 24000 more
        // complete it.
        int more = dv_profile_for_frame(dv->frame)->frame_size - want;
        int r = bytestream_read_bytes(&c->byte_stream, dv->frame + want, more);
        if (r > 0) got += r;
    }
    size = dv_splitter_produce_packet(dv->splitter, packet, dv->frame, got);
    if (size < 0) {
        log_message(c, LogLevel::Info, "incomplete DV frame of %d bytes at the end is dropped\n", got);
        return ResultCode::Io;
    }
    // A shorter frame than was read (the system changed): the rest is the next frame's.
    if (got > size) bytestream_seek(&c->byte_stream, size - got, 1);
    packet->byte_position = start;
    return size;
}

int dv_demuxer_seek(Container *c, int, int64_t timestamp, int) {
    DvDemuxState *dv = demux_state(c);
    if (!dv->splitter) return -1;
    const CodecSession *vc = dv->splitter->video_stream->codec_session;
    const DvProfile *p = dv_profile_for_session(vc);
    // Before the first frame is read the stream has no size yet; the header
    // already named the system. (The size stays unset until then, so that
    // stream discovery reads a frame and meets the audio streams.)
    if (!p && vc->width == 0) p = dv->splitter->profile;
    if (!p) return -1;
    int64_t file_size = bytestream_get_size(&c->byte_stream);
    // Start of the frame holding the last byte: 250000 bytes at 120000 a frame give 240000, while
    // exactly 240000 give 120000. With an unknown size it is 0, so each seek goes to the start.
    int64_t last = file_size > 0 ? (file_size - 1) / p->frame_size * p->frame_size : 0;
    int64_t offset;
    if (timestamp <= 0)
        offset = 0;
    else if (timestamp > last / p->frame_size)
        offset = last;
    else
        offset = timestamp * p->frame_size;
    // Counts from the clamped offset, not from timestamp, so the next packet's number matches the
    // bytes it comes from.
    dv_splitter_reset_offset(dv->splitter, offset / p->frame_size);
    int64_t r = bytestream_seek(&c->byte_stream, offset, 0);
    return r < 0 ? static_cast<int>(r) : 0;
}

int dv_demuxer_close(Container *c) {
    DvDemuxState *dv = demux_state(c);
    dv_splitter_free(dv->splitter);
    dv->splitter = nullptr;
    return 0;
}

// ------------------------------------------------------------------ writer

namespace {

DvMuxState *mux_state(Container *c) { return static_cast<DvMuxState *>(c->format_state); }

bool is_drop_frame_rate(const DvProfile *p) { return p->frame_rate == 30000 && p->frame_rate_base == 1001; }

// Whole seconds since the first frame.
int64_t seconds_of(const DvMuxState *m) {
    return int64_t{m->frame_counter} * m->profile->frame_rate_base / m->profile->frame_rate;
}

void free_fifos(DvMuxState *m) {
    for (ByteFifo &f : m->audio_fifos) byte_fifo_free(&f);
}

}  // namespace

// Writes the id and four data bytes and returns 5. Id 0x13 is the time code, 0x50 and 0x51
// describe the sound, 0x52 and 0x62 hold the date, 0x53 and 0x63 the time of day. Times follow
// from frame_counter, which stays put while a frame is filled, so the packs of one frame agree.
int dv_muxer_write_pack(const DvMuxState *m, uint8_t *out, int id, int channel_half) {
    const DvProfile *p = m->profile;
    int64_t t = seconds_of(m);
    struct tm tc {};
    out[0] = static_cast<uint8_t>(id);
    switch (id) {
    case 0x13: {
        time_split_calendar_fields(t, &tc);
        int64_t frame = m->frame_counter;
        // Numbers skipped by drop-frame counting: one per 30 s less one per 300 s, which makes 20
        // - 2 = 18 after 600 s.
        if (is_drop_frame_rate(p)) frame += t / 30 - t / 300;
        out[1] = static_cast<uint8_t>(0x40 | bcd(static_cast<int>(frame % p->ltc_divisor)));
        out[2] = static_cast<uint8_t>(0x80 | bcd(tc.tm_sec));
        out[3] = static_cast<uint8_t>(0x80 | bcd(tc.tm_min));
        out[4] = static_cast<uint8_t>(0xC0 | bcd(tc.tm_hour));
        break;
    }
    case 0x50:
        // Counterpart of audio_size_of: 1602 - 1580 = 22 is stored in the low six bits, giving
        // 0xD6.
        out[1] = static_cast<uint8_t>(0xC0 | (p->audio_samples_dist[m->frame_counter % 5] - p->audio_min_samples[0]));
        out[2] = channel_half ? 1 : 0;
        out[3] = static_cast<uint8_t>(0xC0 | p->dsf << 5 | (p->n_difchan & 2));
        // Reads back as rate code 0 and quantisation 0, 48 kHz and 16 bits, the one format
        // dv_muxer_init lets in.
        out[4] = 0x80;
        break;
    case 0x51:
        out[1] = 0x1C;
        out[2] = 0xCF;
        // Normal speed is coded 0x20 under IEC 61834 (APT 0, which every
        // 4:2:0 frame uses) and as the frame rate times 4 under SMPTE 314M;
        // decoders mute audio whose speed code is not normal.
        out[3] = static_cast<uint8_t>(
            p->pixel_layout == PixelLayout::Planar420 || (m->frame[4] & 0x07) == 0 ? 0xA0 : 0x80 + p->ltc_divisor * 4);
        out[4] = 0xFF;
        break;
    case 0x52:
    case 0x62:
        time_split_calendar_fields(int64_t{m->start_time} + t, &tc);
        out[1] = 0xFF;
        out[2] = static_cast<uint8_t>(0xC0 | bcd(tc.tm_mday));
        out[3] = static_cast<uint8_t>(bcd(tc.tm_mon));
        out[4] = static_cast<uint8_t>(bcd(tc.tm_year % 100));
        break;
    case 0x53:
    case 0x63:
        time_split_calendar_fields(int64_t{m->start_time} + t, &tc);
        out[1] = 0xFF;
        out[2] = static_cast<uint8_t>(0x80 | bcd(tc.tm_sec));
        out[3] = static_cast<uint8_t>(0x80 | bcd(tc.tm_min));
        out[4] = static_cast<uint8_t>(0xC0 | bcd(tc.tm_hour));
        break;
    default: out[1] = out[2] = out[3] = out[4] = 0xFF; break;
    }
    return 5;
}

int dv_muxer_init(Container *c, DvMuxState *m) {
    if (c->stream_count > 3) return -1;
    const ContainerStream *video = nullptr;
    int audio = 0;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        const CodecSession *cs = st->codec_session;
        if (cs->media_type == MediaType::Video) {
            if (video || cs->codec_id != CodecIdentifier::DvVideo) return -1;
            video = st;
        } else if (cs->media_type == MediaType::Audio) {
            if (audio >= 2 || cs->codec_id != CodecIdentifier::Pcm16Le || cs->sample_rate != 48000 || cs->channels != 2)
                return -1;
            m->audio_streams[audio++] = st;
        } else {
            return -1;
        }
    }
    if (!video) return -1;
    m->profile = dv_profile_for_session(video->codec_session);
    if (!m->profile) return -1;
    // Sound stream i goes into DIF channel i, and only the 50 Mbit/s profiles have a second one.
    if (audio > 1 && m->profile->n_difchan < 2) return -1;
    m->audio_stream_count = audio;
    m->start_time = static_cast<uint32_t>(c->creation_time);
    m->frame_counter = 0;
    m->audio_ready = 0;
    m->video_ready = 0;
    for (int i = 0; i < audio; i++) {
        if (byte_fifo_init(&m->audio_fifos[i], DV_MUX_FIFO_SIZE) != 0) {
            free_fifos(m);
            return -1;
        }
    }
    return 0;
}

namespace {

void inject_metadata(DvMuxState *m) {
    const DvProfile *p = m->profile;
    for (int chan = 0; chan < p->n_difchan; chan++) {
        for (int i = 0; i < p->difseg_size; i++) {
            uint8_t *seq = m->frame + (chan * p->difseg_size + i) * DIF_SEQUENCE;
            for (int j = 1; j < 3; j++) {
                uint8_t *b = seq + j * DIF_BLOCK;
                for (int k = 0; k < 6; k++) dv_muxer_write_pack(m, b + 6 + 8 * k, 0x13, 0);
                // In sequences 6 and up, four of the six time codes just written are replaced by
                // date and time; those at 6 and 30 remain.
                if (i > 5) {
                    dv_muxer_write_pack(m, b + 14, 0x62, 0);
                    dv_muxer_write_pack(m, b + 22, 0x63, 0);
                    dv_muxer_write_pack(m, b + 38, 0x62, 0);
                    dv_muxer_write_pack(m, b + 46, 0x63, 0);
                }
            }
            for (int j = 3; j < 6; j++) {
                uint8_t *b = seq + j * DIF_BLOCK;
                // These places leave bytes 48 to 57 of the block as they came with the video; in
                // block 5 they include byte 451 and the source control pack at 453, which the
                // reader uses.
                dv_muxer_write_pack(m, b + 13, 0x62, 0);
                dv_muxer_write_pack(m, b + 18, 0x63, 0);
                dv_muxer_write_pack(m, b + 58, 0x62, 0);
                dv_muxer_write_pack(m, b + 63, 0x63, 0);
            }
        }
    }
}

// Does the reverse of the 16-bit branch of extract_audio. The shuffle asks for samples out of
// order, so they are peeked at and stay in the fifo until the caller drains it; size bytes must
// already be queued.
void inject_audio(DvMuxState *m, int channel, int size) {
    const DvProfile *p = m->profile;
    ByteFifo *fifo = &m->audio_fifos[channel];
    for (int i = 0; i < p->difseg_size; i++) {
        uint8_t *seq = m->frame + (channel * p->difseg_size + i) * DIF_SEQUENCE;
        for (int j = 0; j < 9; j++) {
            uint8_t *block = seq + HEADER_BYTES + j * 16 * DIF_BLOCK;
            dv_muxer_write_pack(m, block + 3, aaux_pack_id(i, j), i >= p->difseg_size / 2);
            for (int d = 8; d < 80; d += 2) {
                int position = p->audio_shuffle[i][j] + (d - 8) / 2 * p->audio_stride;
                if (2 * position + 1 >= size) continue;
                // The fifo has the low byte first, the block the high byte.
                block[d] = *byte_fifo_peek(fifo, 2 * position + 1);
                block[d + 1] = *byte_fifo_peek(fifo, 2 * position);
            }
        }
    }
}

}  // namespace

// Takes one packet and returns the frame size once m->frame is complete, 0 while something is
// still missing, or a negative error. The caller has to use m->frame before the next video packet
// overwrites it.
int dv_muxer_assemble_frame(Container *c, DvMuxState *m, ContainerStream *st, const uint8_t *data, int size) {
    const DvProfile *p = m->profile;
    // 525-line frames need 1600, 1602, 1602, 1602 and 1602 samples in turn: 8008 in five frames,
    // exactly 48 kHz over 5 * 1001 / 30000 s.
    int needed = 4 * p->audio_samples_dist[m->frame_counter % 5];
    const CodecSession *cs = st->codec_session;
    if (cs->media_type == MediaType::Video) {
        if (size < p->frame_size) {
            log_message(c, LogLevel::Error, "DV video frame %d holds %d bytes, fewer than a frame of %d\n",
                        m->frame_counter, size, p->frame_size);
            return ResultCode::Invalid;
        }
        if (m->video_ready)
            log_message(c, LogLevel::Error, "DV frame %d: a second video frame arrived before its audio\n",
                        m->frame_counter);
        std::memcpy(m->frame, data, p->frame_size);
        m->video_ready = 1;
    } else {
        int i = 0;
        while (i < m->audio_stream_count && m->audio_streams[i] != st) i++;
        if (i == m->audio_stream_count) return 0;
        ByteFifo *fifo = &m->audio_fifos[i];
        int room = byte_fifo_space(fifo);
        if (size > room) {
            log_message(c, LogLevel::Error, "DV frame %d: audio buffer overflow, %d bytes dropped\n", m->frame_counter,
                        size - room);
            size = room;
        }
        if (size > 0) byte_fifo_write(fifo, data, size);
        if (byte_fifo_size(fifo) >= needed) m->audio_ready |= 1u << i;
    }

    // Without sound streams all is 0 and the video alone completes a frame; with two it is 3, and
    // both bits must be set.
    uint32_t all = (1u << m->audio_stream_count) - 1;
    if (!m->video_ready || (m->audio_ready & all) != all) return 0;

    // Packs and sound are written into the copied video frame, so they have to wait for it; the
    // packs use frame_counter, which must not be raised before.
    inject_metadata(m);
    for (int i = 0; i < m->audio_stream_count; i++) {
        inject_audio(m, i, needed);
        byte_fifo_drain(&m->audio_fifos[i], needed);
        m->audio_ready &= ~(1u << i);
    }
    m->video_ready = 0;
    m->frame_counter++;
    // The next frame may need other amounts.
    int next = 4 * p->audio_samples_dist[m->frame_counter % 5];
    // Enough sound may be queued already. Without this check the next frame would wait for another
    // sound packet, which may never come.
    for (int i = 0; i < m->audio_stream_count; i++)
        if (byte_fifo_size(&m->audio_fifos[i]) >= next) m->audio_ready |= 1u << i;
    return p->frame_size;
}

int dv_muxer_write_header(Container *c) {
    if (dv_muxer_init(c, mux_state(c)) < 0) {
        log_message(c, LogLevel::Error,
                    "DV holds one DV video stream and up to two 48 kHz stereo 16-bit PCM streams (two only "
                    "at 50 Mbit/s)\n");
        return -1;
    }
    return 0;
}

int dv_muxer_write_packet(Container *c, Packet *packet) {
    DvMuxState *m = mux_state(c);
    if (packet->stream_number < 0 || uint32_t(packet->stream_number) >= c->stream_count) return -1;
    ContainerStream *st = c->streams[packet->stream_number];
    int r = dv_muxer_assemble_frame(c, m, st, packet->payload, packet->payload_size);
    if (r < 0) return r;
    if (r > 0) {
        bytestream_write_bytes(&c->byte_stream, m->frame, r);
        bytestream_flush(&c->byte_stream);
    }
    return 0;
}

int dv_muxer_write_trailer(Container *c) {
    // A video frame or sound still waiting for its other half is not written.
    free_fifos(mux_state(c));
    return 0;
}

// clang-format off
Demuxer dv_demuxer = {
    "dv", "DV video format", sizeof(DvDemuxState), nullptr, dv_demuxer_open, dv_demuxer_next_packet,
    dv_demuxer_close, dv_demuxer_seek, nullptr, 0, "dv,dif", 0, nullptr, nullptr, nullptr,
};
// clang-format on

Muxer dv_muxer = {
    "dv",
    "DV video format",
    nullptr,
    "dv",
    sizeof(DvMuxState),
    CodecIdentifier::Pcm16Le,
    CodecIdentifier::DvVideo,
    dv_muxer_write_header,
    dv_muxer_write_packet,
    dv_muxer_write_trailer,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
