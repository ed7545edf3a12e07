// AIFF and AIFF-C: a big-endian IFF FORM of chunks; the sample rate is an
// 80-bit extended float.
#include <cstdint>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/audio_formats.h"
#include "formats/raw_formats.h"
#include "util/float_bits.h"
#include "util/log.h"

namespace {

using Id = CodecIdentifier;

// Reads and writes sampled sound in IFF chunks. The demuxer walks the chunks until it has both the
// COMM layout and the place of the SSND samples, seeks there and hands out whole blocks up to
// sound_end. The muxer writes zeros for the sizes it cannot know yet, notes their positions in
// AiffMuxState, appends payloads and fills the sizes in from the trailer. Tags are read as
// little-endian words to match codec_tag_make, while sizes and numbers are big-endian. Both halves
// divide by block_align, so it must be at least 1 once the headers are done.
constexpr uint32_t AIFF_C_VERSION_1 = 0xA2805140;
// Also the muxer's sign that plain AIFF will do; see aifc in aiff_muxer_write_header.
constexpr uint32_t TAG_NONE = codec_tag_make('N', 'O', 'N', 'E');

// Compression types of AIFF-C; the first row of an identifier is what the
// writer stores. "NONE" and "twos" are big-endian PCM of the COMM bit count.
const CodecTagEntry aiff_codec_tags[] = {
    {Id::Pcm16Be, TAG_NONE},
    {Id::Pcm8Signed, TAG_NONE},
    {Id::Pcm24Be, TAG_NONE},
    {Id::Pcm32Be, TAG_NONE},
    {Id::Pcm16Be, codec_tag_make('t', 'w', 'o', 's')},
    {Id::Pcm16Le, codec_tag_make('s', 'o', 'w', 't')},
    {Id::PcmMuLaw, codec_tag_make('u', 'l', 'a', 'w')},
    {Id::PcmALaw, codec_tag_make('a', 'l', 'a', 'w')},
    {Id::ImaAdpcmQuickTime, codec_tag_make('i', 'm', 'a', '4')},
    {Id::Mace3, codec_tag_make('M', 'A', 'C', '3')},
    {Id::Mace6, codec_tag_make('M', 'A', 'C', '6')},
    {Id::Gsm, codec_tag_make('G', 'S', 'M', ' ')},
    {Id::Qdm2, codec_tag_make('Q', 'D', 'M', '2')},
    {Id::None, 0},
};
const CodecTagEntry *const aiff_codec_tag_lists[] = {aiff_codec_tags, nullptr};

// The size leaves out the 8 header bytes and the pad byte. It is 64 bits wide so that rounding
// 0x7FFFFFFF up to even cannot overflow.
struct ChunkHeader {
    uint32_t tag;
    int64_t size;
};

// false at the end of the input.
bool read_chunk_header(ByteStream *s, ChunkHeader *h) {
    if (bytestream_is_at_end(s)) return false;
    h->tag = bytestream_read_u32le(s);
    uint32_t size = bytestream_read_u32be(s);
    if (bytestream_is_at_end(s)) return false;
    // An unpatched size of 0xFFFFFFFF becomes 0x7FFFFFFF, which aiff_demuxer_open takes as an
    // unknown length for the sound chunk.
    h->size = size > 0x7FFFFFFF ? 0x7FFFFFFF : size;
    return true;
}

// Rounds odd widths up to the next whole-byte sample: 12 bits are read as 16-bit samples, 20 as
// 24-bit ones. Counts outside 1 to 32 give None, which read_common refuses.
int32_t pcm_id_for_bits(int bits) {
    if (bits <= 0) return Id::None;
    if (bits <= 8) return Id::Pcm8Signed;
    if (bits <= 16) return Id::Pcm16Be;
    if (bits <= 24) return Id::Pcm24Be;
    if (bits <= 32) return Id::Pcm32Be;
    return Id::None;
}

// Bytes of one coded block of every channel, for the codecs that code
// fixed-size frames rather than whole samples.
int frame_block_align(int32_t id, int channels) {
    // Stereo ima4 gives 2 * 34 = 68 bytes, while a GSM frame is 33 whatever the channel count. 0
    // tells read_common to work the block out from the sample bits.
    switch (id) {
    case Id::ImaAdpcmQuickTime: return 34 * channels;
    case Id::Mace3: return 2 * channels;
    case Id::Mace6: return channels;
    case Id::Gsm: return 33;
    default: return 0;
    }
}

void read_text(ByteStream *s, int64_t size, char *out, int capacity) {
    // Text that does not fit is cut to leave room for the terminator; the skip below then passes
    // over the rest and the pad byte. With 5 characters and room enough, 5 are read and 1 is
    // skipped.
    const int count = size < capacity - 1 ? static_cast<int>(size) : capacity - 1;
    int got = bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(out), count);
    out[got > 0 ? got : 0] = '\0';
    bytestream_skip(s, ((size + 1) & ~int64_t{1}) - count);
}

// The COMM chunk into the stream's session. 0, or -22 when it is too short or
// states a layout nothing can be made of.
int read_common(Container *c, ByteStream *s, CodecSession *cs, int64_t size, uint32_t version) {
    const int64_t padded = (size + 1) & ~int64_t{1};
    // Channels, frame count, sample bits and rate take 2 + 4 + 2 + 10 = 18 bytes; AIFF-C adds a
    // 4-byte compression type.
    const int64_t used = version == AIFF_C_VERSION_1 ? 22 : 18;
    if (padded < used) {
        log_message(c, LogLevel::Error, "COMM chunk of %lld bytes is too short\n", static_cast<long long>(size));
        return ResultCode::Invalid;
    }
    cs->media_type = MediaType::Audio;
    cs->channels = static_cast<int16_t>(bytestream_read_u16be(s));
    const uint32_t frames = bytestream_read_u32be(s);
    // Read as signed, so 0xFFFF becomes -1 and finds no PCM codec; a channel count of that kind
    // fails the check for 0 or less.
    int bits = static_cast<int16_t>(bytestream_read_u16be(s));
    uint8_t rate[10];
    bytestream_read_bytes(s, rate, 10);
    const double sample_rate = extended_to_double(rate);
    int32_t id;
    if (version == AIFF_C_VERSION_1) {
        cs->codec_tag = bytestream_read_u32le(s);
        id = codec_tag_find_id(aiff_codec_tags, cs->codec_tag);
        // Pcm16Be stands here for big-endian PCM of any width, so the bit count picks the real
        // codec: "NONE" with 24 bits becomes Pcm24Be. "sowt" maps to Pcm16Le and is left alone.
        if (id == Id::Pcm16Be) id = pcm_id_for_bits(bits);
    } else {
        id = pcm_id_for_bits(bits);
    }
    if (id == Id::None) {
        log_message(c, LogLevel::Error, "no codec for %d-bit samples of compression type 0x%08x\n", bits,
                    cs->codec_tag);
        return ResultCode::Invalid;
    }
    // A rate or channel count of 0 would divide below and in the time unit.
    if (cs->channels <= 0 || !(sample_rate >= 1 && sample_rate <= 0x7FFFFFFF)) {
        // The range test is negated as a whole so that a NaN rate, for which both comparisons are
        // false, ends up here too.
        log_message(c, LogLevel::Error, "COMM chunk states %d channels at %g Hz\n", cs->channels, sample_rate);
        return ResultCode::Invalid;
    }
    cs->codec_id = id;
    cs->sample_rate = static_cast<int32_t>(sample_rate);
    // The codec's own sample size wins over the COMM count, since that is how samples are stored:
    // 12-bit stereo counts as 16 bits, which makes the block 16 * 2 / 8 = 4 bytes.
    if (codec_id_get_sample_bits(id) > 0) bits = codec_id_get_sample_bits(id);
    cs->bits_per_sample = bits;
    cs->block_align = frame_block_align(id, cs->channels);
    if (cs->block_align == 0) cs->block_align = bits * cs->channels / 8;
    // A bit count of 0, or a few bits on one channel, comes to 0 above; aiff_demuxer_next_packet
    // divides by this.
    if (cs->block_align <= 0) cs->block_align = 1;
    cs->bit_rate = audio_file_bit_rate(bits, cs->channels, cs->sample_rate);
    // Passes over what is left of the chunk, such as the compression name of AIFF-C, so the caller
    // stands at the next chunk header.
    bytestream_skip(s, padded - used);
    c->streams[0]->frame_count = frames;
    return 0;
}

int aiff_demuxer_probe(const ProbeBuffer *probe) {
    // Twelve bytes cover "FORM", its size, which is not looked at, and the form type.
    if (probe->size < 12 || !probe->data) return 0;
    const uint8_t *d = probe->data;
    if (std::memcmp(d, "FORM", 4) == 0 && std::memcmp(d + 8, "AIF", 3) == 0 && (d[11] == 'F' || d[11] == 'C'))
        return 100;
    return 0;
}

int aiff_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    ChunkHeader h;
    if (!read_chunk_header(s, &h) || h.tag != codec_tag_make('F', 'O', 'R', 'M')) return ResultCode::Invalid;
    const uint32_t form = bytestream_read_u32le(s);
    uint32_t version;
    if (form == codec_tag_make('A', 'I', 'F', 'F'))
        version = 0;
    else if (form == codec_tag_make('A', 'I', 'F', 'C'))
        version = AIFF_C_VERSION_1;
    else
        return ResultCode::Invalid;
    // The stream has to exist before the chunk loop, because read_common fills its session and
    // frame count.
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    int64_t remaining = h.size - 4;
    if (remaining <= 0) return ResultCode::Invalid;

    bool have_common = false;
    int64_t sound_offset = -1, sound_size = 0;
    for (;;) {
        if (!read_chunk_header(s, &h)) return ResultCode::Io;
        bool found = false;
        switch (h.tag) {
        case codec_tag_make('C', 'O', 'M', 'M'): {
            int r = read_common(c, s, cs, h.size, version);
            if (r < 0) return r;
            have_common = true;
            // When SSND came first its position is already known, and the seek after the loop goes
            // back to it.
            found = sound_offset >= 0;
            break;
        }
        case codec_tag_make('F', 'V', 'E', 'R'):
            if (h.size < 4) return ResultCode::Invalid;
            // Replaces the version taken from the form type, and so decides how a COMM chunk that
            // follows is laid out.
            version = bytestream_read_u32be(s);
            bytestream_skip(s, ((h.size + 1) & ~int64_t{1}) - 4);
            break;
        case codec_tag_make('N', 'A', 'M', 'E'): read_text(s, h.size, c->title, sizeof c->title); break;
        case codec_tag_make('A', 'U', 'T', 'H'): read_text(s, h.size, c->author, sizeof c->author); break;
        case codec_tag_make('(', 'c', ')', ' '): read_text(s, h.size, c->copyright, sizeof c->copyright); break;
        case codec_tag_make('A', 'N', 'N', 'O'): read_text(s, h.size, c->comment, sizeof c->comment); break;
        case codec_tag_make('S', 'S', 'N', 'D'): {
            if (h.size < 8) return ResultCode::Invalid;
            const uint32_t offset = bytestream_read_u32be(s);
            bytestream_read_u32be(s);  // block size
            // The position is now past both 4-byte fields, and the offset counts from there to the
            // first sample.
            sound_offset = bytestream_tell(s) + offset;
            // The chunk size includes the two fields: 1008 with offset 0 means 1000 bytes of
            // samples. 0 marks an unknown length.
            sound_size = h.size == 0x7FFFFFFF ? 0 : h.size - 8 - int64_t{offset};
            if (have_common) {
                found = true;
            } else if (s->streamed) {
                // Reading on to COMM would pass the samples, and a streamed input cannot seek back
                // to them.
                log_message(c, LogLevel::Error, "the sound data comes before the COMM chunk on a stream\n");
                return -1;
            } else {
                // The two fields read above are 8 bytes of the chunk, so only the rest is skipped.
                bytestream_skip(s, ((h.size + 1) & ~int64_t{1}) - 8);
            }
            break;
        }
        default: bytestream_skip(s, (h.size + 1) & ~int64_t{1}); break;
        }
        // A break inside the switch leaves only the switch, so found carries the decision out to
        // the loop. The chunk that completes the pair is not charged to remaining, so its size
        // cannot fail the open.
        if (found) break;
        remaining -= h.size + 8;
        if (remaining <= 0 || bytestream_is_at_end(s)) return ResultCode::Invalid;
    }

    // 44100 frames of 4 bytes make 176400 bytes. A frame count of 0 leaves total_bytes as it was.
    if (st->frame_count != 0) c->total_bytes = st->frame_count * cs->block_align;
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    st->first_timestamp = 0;
    st->duration = st->frame_count;
    // Needed even when SSND came last, because its offset may put the first sample further on.
    if (bytestream_seek(s, sound_offset, 0) < 0) return ResultCode::Io;
    // The pad byte and any chunks after the samples are not samples. Writers
    // that could not patch the size (on a pipe) leave it at 0 or all ones.
    AiffDemuxState *state = static_cast<AiffDemuxState *>(c->format_state);
    // With INT64_MAX the limit never takes effect, and packets go on until the input ends.
    state->sound_end = sound_size > 0 ? sound_offset + sound_size : INT64_MAX;
    return 0;
}

int aiff_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (c->stream_count < 1 || bytestream_is_at_end(s)) return ResultCode::Io;
    const int block_align = c->streams[0]->codec_session->block_align;
    // Rounds down to whole blocks so that no packet splits a sample: a packet size of 1000 with
    // 6-byte blocks would give 996.
    int size = AUDIO_FILE_PACKET_SIZE / block_align * block_align;
    // A block larger than the packet size would round to 0, so it is read as one packet.
    if (size == 0) size = block_align;
    const int64_t left = static_cast<AiffDemuxState *>(c->format_state)->sound_end - bytestream_tell(s);
    if (left <= 0) return ResultCode::Io;
    // Keeps the pad byte and later chunks out of the last packet, which may therefore be shorter
    // than the others.
    if (size > left) size = static_cast<int>(left);
    int count = packet_read_from_bytestream(s, packet, size);
    if (count < 0) return count;
    if (count == 0) return ResultCode::Io;
    packet->stream_number = 0;
    return 0;
}

int aiff_demuxer_close(Container *) { return 0; }

AiffMuxState *mux_state(Container *c) { return static_cast<AiffMuxState *>(c->format_state); }

int aiff_muxer_write_header(Container *c) {
    AiffMuxState *state = mux_state(c);
    ByteStream *s = &c->byte_stream;
    if (c->stream_count != 1) {
        log_message(c, LogLevel::Error, "an AIFF file holds exactly one audio stream\n");
        return -1;
    }
    ContainerStream *st = c->streams[0];
    CodecSession *cs = st->codec_session;
    // The tag must be set before this call, as it also chooses between the two file forms below.
    if (cs->codec_tag == 0) {
        log_message(c, LogLevel::Error, "%s cannot be stored in AIFF\n", codec_identifier_name(cs->codec_id));
        return -1;
    }
    // Plain AIFF has no field for a compression type, so anything but "NONE" needs AIFF-C.
    const bool aifc = cs->codec_tag != TAG_NONE;

    bytestream_write_chars(s, "FORM");
    // This and the two positions below are those of the fields themselves, not of the bytes after
    // them; the trailer's sums depend on that.
    state->form_position = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    if (aifc) {
        bytestream_write_chars(s, "AIFCFVER");
        bytestream_write_u32be(s, 4);
        bytestream_write_u32be(s, AIFF_C_VERSION_1);
    } else {
        bytestream_write_chars(s, "AIFF");
    }

    bytestream_write_chars(s, "COMM");
    // 24 is the 18 bytes of plain AIFF, the 4-byte compression type and a 2-byte empty name.
    bytestream_write_u32be(s, aifc ? 24 : 18);
    bytestream_write_u16be(s, cs->channels);
    state->frames_position = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    if (cs->bits_per_sample == 0) cs->bits_per_sample = codec_id_get_sample_bits(cs->codec_id);
    if (cs->bits_per_sample == 0) {
        log_message(c, LogLevel::Error, "the sample size of %s is not known\n", codec_identifier_name(cs->codec_id));
        return -1;
    }
    // 16-bit stereo gives 4. The trailer divides by this to get the frame count, hence the check
    // that follows.
    if (cs->block_align == 0) cs->block_align = cs->bits_per_sample * cs->channels / 8;
    if (cs->block_align <= 0 || cs->sample_rate <= 0) {
        log_message(c, LogLevel::Error, "%d channels at %d Hz cannot be stored\n", cs->channels, cs->sample_rate);
        return -1;
    }
    bytestream_write_u16be(s, cs->bits_per_sample);
    uint8_t rate[10];
    double_to_extended(rate, cs->sample_rate);
    bytestream_write_bytes(s, rate, 10);
    if (aifc) {
        bytestream_write_u32le(s, cs->codec_tag);
        // An empty compression name: a length byte of 0 and its pad byte.
        bytestream_write_u16be(s, 0);
    }

    bytestream_write_chars(s, "SSND");
    // Three zero words follow: the chunk size, the offset and the block size. The samples thus
    // start 12 bytes after sound_position.
    state->sound_position = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 0);
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    bytestream_flush(s);
    return bytestream_get_error(s);
}

// Keeps no count of its own; the trailer works the sizes out from the file position.
int aiff_muxer_write_packet(Container *c, Packet *packet) {
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    return 0;
}

// Values too big for the field are held at 0xFFFFFFFF. The stream is left just after the field, so
// the caller has to seek back.
void patch_u32be(ByteStream *s, int64_t position, int64_t value) {
    bytestream_seek(s, position, 0);
    bytestream_write_u32be(s, value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(value));
}

int aiff_muxer_write_trailer(Container *c) {
    AiffMuxState *state = mux_state(c);
    ByteStream *s = &c->byte_stream;
    // Taken before the pad byte, which belongs neither to the samples nor to the size of their
    // chunk.
    const int64_t file_size = bytestream_tell(s);
    if (file_size & 1) bytestream_write_u8(s, 0);
    // Output that cannot seek keeps the zeros written with the header.
    if (!s->streamed) {
        const CodecSession *cs = c->streams[0]->codec_session;
        const int64_t end = bytestream_tell(s);
        patch_u32be(s, state->form_position, file_size - state->form_position - 4);
        // 4000 bytes of samples put file_size 4012 past sound_position: less 12 and divided by a
        // block of 4, that is 1000 frames. The SSND size below is 4012 - 4 = 4008, the samples and
        // two 4-byte fields.
        patch_u32be(s, state->frames_position, (file_size - state->sound_position - 12) / cs->block_align);
        patch_u32be(s, state->sound_position, file_size - state->sound_position - 4);
        // Patching left the position inside the header; this returns it to the end of the file,
        // after any pad byte.
        bytestream_seek(s, end, 0);
    }
    bytestream_flush(s);
    return bytestream_get_error(s);
}

}  // namespace

// clang-format off
Demuxer aiff_demuxer = {
    "aiff", "Audio IFF", sizeof(AiffDemuxState), aiff_demuxer_probe, aiff_demuxer_open, aiff_demuxer_next_packet, aiff_demuxer_close,
    pcm_seek_by_blocks, nullptr, 0, "aif,aiff,aifc", 0, nullptr, nullptr, nullptr,
};

Muxer aiff_muxer = {
    "aiff", "Audio IFF", "audio/aiff", "aif,aiff,afc,aifc", sizeof(AiffMuxState), CodecIdentifier::Pcm16Be,
    CodecIdentifier::None, aiff_muxer_write_header, aiff_muxer_write_packet, aiff_muxer_write_trailer, 0, nullptr,
    nullptr, aiff_codec_tag_lists, nullptr,
};
// clang-format on
