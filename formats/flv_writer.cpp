// FLV writing: the header, an onMetaData event whose duration and file size
// are filled in at the end on a seekable output, then one tag per packet.
// H.264 and AAC get a sequence-header tag with their configuration first.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_nal.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/avc_config.h"
#include "formats/flv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Writes packets as FLV tags and keeps the bookkeeping that the closing step needs. The header
// call checks the streams before any output, notes where the duration and file size values stand,
// and writes the decoder configurations, so it must come before the first packet. It also decides
// whether H.264 packets need converting, which each packet call then follows. Packet calls shift
// timestamps by the first packet's offset and track the latest end time. The trailer releases the
// conversion buffer and, if the output can seek, goes back to fill in the two noted values.
constexpr int FLV_AUDIO_CODEC_NELLYMOSER_8KHZ = 5;

FlvWriterState *state_of(Container *c) { return static_cast<FlvWriterState *>(c->format_state); }

// The audio tag's flag byte; -1 (after a message) when FLV cannot state it.
int audio_flags(Container *c, const CodecSession *cs) {
    if (cs->codec_id == CodecIdentifier::Aac) return FLV_AUDIO_CODEC_AAC << 4 | 0x0F;  // always 44.1 kHz stereo
    // Bit 1 of the flag byte means 16-bit samples. Either the session or the codec itself may
    // state the depth.
    int flags = cs->bits_per_sample == 16 || codec_id_get_sample_bits(cs->codec_id) == 16 ? 2 : 0;
    // Bits 2 and 3 hold the rate. 5512 and 8000 Hz both leave them at 0.
    switch (cs->sample_rate) {
    case 5512:
    case 8000: break;
    case 11025: flags |= 4; break;
    case 22050: flags |= 8; break;
    case 44100: flags |= 12; break;
    default:
        log_message(c, LogLevel::Error, "FLV holds 5512, 11025, 22050 and 44100 Hz audio, not %d Hz\n",
                    cs->sample_rate);
        return -1;
    }
    if (cs->channels > 1) flags |= 1;
    switch (cs->codec_id) {
    // Without a known codec the number in codec_tag goes into the upper four bits as it is.
    case CodecIdentifier::None: return flags | static_cast<int>(cs->codec_tag << 4);
    case CodecIdentifier::Pcm16Le: return flags | 0x32;
    case CodecIdentifier::Pcm16Be: return flags | 0x02;
    // 8-bit samples share codec number 3 with Pcm16Le, so the 16-bit flag has to be cleared for a
    // reader to tell them apart.
    case CodecIdentifier::Pcm8Unsigned: return (flags & ~2) | 0x30;
    case CodecIdentifier::FlashAdpcm: return flags | 0x12;
    // 0x22 is codec 2 with the 16-bit flag. At 44100 Hz in stereo the result is 0x22 | 12 | 1 =
    // 0x2F.
    case CodecIdentifier::Mp3: return flags | 0x22;
    default:
        log_message(c, LogLevel::Error, "audio codec %d cannot be written in FLV\n", cs->codec_id);
        return -1;
    }
}

// Writes the 11 bytes in front of a tag's data. The caller must keep data_size within 24 bits,
// write exactly that many bytes, and then add the size field of data_size + 11.
void write_tag_header(ByteStream *s, int type, int data_size, int64_t timestamp, uint32_t stream_id) {
    bytestream_write_u8(s, static_cast<unsigned>(type));
    bytestream_write_u24be(s, static_cast<unsigned>(data_size));
    bytestream_write_u24be(s, static_cast<unsigned>(timestamp & 0xFFFFFF));
    // Bits 24 to 30 of the timestamp follow its low 24 bits, so 0x01000001 is written as 00 00 01
    // and then 01.
    bytestream_write_u8(s, static_cast<unsigned>((timestamp >> 24) & 0x7F));
    bytestream_write_u24be(s, stream_id);
}

// One sequence-header tag (packet type 0) holding a decoder configuration.
void write_config_tag(ByteStream *s, int type, int flags, const uint8_t *config, int size, uint32_t stream_id) {
    // Video has the flag byte, the packet type and three bytes of composition time in front of the
    // configuration; audio has only the first two.
    const int header = type == FLV_TAG_VIDEO ? 5 : 2;
    write_tag_header(s, type, size + header, 0, stream_id);
    bytestream_write_u8(s, static_cast<unsigned>(flags));
    bytestream_write_u8(s, 0);
    if (type == FLV_TAG_VIDEO) bytestream_write_u24be(s, 0);
    bytestream_write_bytes(s, config, size);
    // Counts the whole tag but not this field: a 2-byte AAC configuration gives 2 + 2 + 11 = 15.
    bytestream_write_u32be(s, static_cast<uint32_t>(size + header + FLV_TAG_HEADER_SIZE));
}

// The H.264 configuration record: the extra data when it is one, else
// built from the parameter sets of a start-code configuration.
int write_avc_config(Container *c, const CodecSession *cs, uint32_t stream_id) {
    ByteStream *s = &c->byte_stream;
    if (h264_is_config_record(cs->extra_data, cs->extra_data_size)) {
        // 0x10 marks a key frame, so the flag byte becomes 0x17.
        write_config_tag(s, FLV_TAG_VIDEO, 0x10 | FLV_VIDEO_CODEC_H264, cs->extra_data, cs->extra_data_size,
                         stream_id);
        return 0;
    }
    // Extra data that is no configuration record means the packets use start codes as well. The
    // packet call reads this flag to convert them.
    state_of(c)->avc_start_codes = 1;
    ByteStream record{};
    if (bytestream_open_dynamic(&record) < 0) return ResultCode::NoMemory;
    const int written = avc_write_config_record(&record, cs->extra_data, cs->extra_data_size);
    uint8_t *data = nullptr;
    // Closing hands the buffer to this function even if writing the record failed, so both paths
    // below free it.
    const int size = bytestream_close_dynamic(&record, &data);
    if (written < 0 || size <= 0) {
        memory_free(data);
        log_message(c, LogLevel::Error, "the H.264 stream brings no sequence and picture parameter sets\n");
        return -1;
    }
    write_config_tag(s, FLV_TAG_VIDEO, 0x10 | FLV_VIDEO_CODEC_H264, data, size, stream_id);
    memory_free(data);
    return 0;
}

int flv_writer_write_header(Container *c) {
    FlvWriterState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    const CodecSession *video = nullptr;
    const CodecSession *audio = nullptr;
    double frame_rate = 0;
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        CodecSession *cs = st->codec_session;
        if (cs->media_type == MediaType::Video) {
            if (video) {
                log_message(c, LogLevel::Error, "FLV holds one video stream\n");
                return -1;
            }
            video = cs;
            if (st->base_frame_rate.num && st->base_frame_rate.den)
                frame_rate = static_cast<double>(st->base_frame_rate.num) / st->base_frame_rate.den;
            else if (cs->time_base.num)
                frame_rate = static_cast<double>(cs->time_base.den) / cs->time_base.num;
            state->has_video = 1;
            // The FLV codec number must already be in codec_tag when the header is written; 0
            // counts as none.
            if (cs->codec_tag == 0) {
                log_message(c, LogLevel::Error, "video codec %d cannot be written in FLV\n", cs->codec_id);
                return -1;
            }
        } else {
            if (audio) {
                log_message(c, LogLevel::Error, "FLV holds one audio stream\n");
                return -1;
            }
            audio = cs;
            state->has_audio = 1;
            // Tested before the first byte is written, so audio that FLV cannot state leaves no
            // partial header behind.
            if (audio_flags(c, cs) < 0) return -1;
        }
        // Timestamps stay whole here; the tags take their low 31 bits.
        container_stream_set_time_unit(st, 64, 1, 1000);
    }

    bytestream_write_chars(s, "FLV");
    bytestream_write_u8(s, 1);
    bytestream_write_u8(s, static_cast<unsigned>(state->has_audio * 4 + state->has_video));
    bytestream_write_u32be(s, 9);
    // The size of the tag before the first one. There is none, so it is 0.
    bytestream_write_u32be(s, 0);

    for (unsigned i = 0; i < c->stream_count; i++) {
        if (c->streams[i]->codec_session->codec_tag != FLV_AUDIO_CODEC_NELLYMOSER_8KHZ) continue;
        write_tag_header(s, FLV_TAG_AUDIO, 0, 0, 0);
        // The tag is empty, so its size is that of its header alone.
        bytestream_write_u32be(s, FLV_TAG_HEADER_SIZE);
        // The configuration and packet tags written later carry this id; the script tag below is
        // written with 0.
        state->stream_id_field = 5;
    }

    // This tag's header is written by hand, because its data size is only known after the metadata
    // has been written.
    bytestream_write_u8(s, FLV_TAG_SCRIPT);
    const int64_t size_position = bytestream_tell(s);
    bytestream_write_u24be(s, 0);
    bytestream_write_u24be(s, 0);
    // Covers the high timestamp byte and the 3-byte stream id. With the two fields above that
    // makes 10 bytes between size_position and the data.
    bytestream_write_u32be(s, 0);
    amf_write_string(s, "onMetaData");
    bytestream_write_u8(s, AmfType::MixedArray);
    // Five video keys, four audio keys, and duration and filesize for any file. The count must
    // change along with the keys below.
    bytestream_write_u32be(s, static_cast<uint32_t>(5 * state->has_video + 4 * state->has_audio + 2));
    amf_write_key(s, "duration");
    // Points at the type byte of the value, so the trailer can write a complete number over it
    // without changing the length.
    state->duration_position = bytestream_tell(s);
    amf_write_number(s, 0);
    if (video) {
        amf_write_key(s, "width");
        amf_write_number(s, video->width);
        amf_write_key(s, "height");
        amf_write_number(s, video->height);
        amf_write_key(s, "videodatarate");
        amf_write_number(s, c->total_bit_rate / 1024.0);
        amf_write_key(s, "framerate");
        amf_write_number(s, frame_rate);
        amf_write_key(s, "videocodecid");
        amf_write_number(s, video->codec_tag);
    }
    if (audio) {
        amf_write_key(s, "audiosamplerate");
        amf_write_number(s, audio->sample_rate);
        amf_write_key(s, "audiosamplesize");
        amf_write_number(s, audio->codec_id == CodecIdentifier::Pcm8Unsigned ? 8 : 16);
        amf_write_key(s, "stereo");
        amf_write_boolean(s, audio->channels == 2);
        amf_write_key(s, "audiocodecid");
        amf_write_number(s, audio->codec_tag);
    }
    amf_write_key(s, "filesize");
    state->file_size_position = bytestream_tell(s);
    amf_write_number(s, 0);
    amf_write_object_end(s);

    // The data size is known now: the header is patched in the buffer,
    // which a streamed output has not sent yet.
    const int64_t end = bytestream_tell(s);
    // Without the empty audio tag above, size_position is 14 and the data begins at 24, ten bytes
    // later.
    const int64_t data_size = end - size_position - 10;
    bytestream_seek(s, size_position, 0);
    bytestream_write_u24be(s, static_cast<unsigned>(data_size));
    bytestream_seek(s, end, 0);
    bytestream_write_u32be(s, static_cast<uint32_t>(data_size + FLV_TAG_HEADER_SIZE));

    if (video && video->codec_id == CodecIdentifier::H264 && write_avc_config(c, video, state->stream_id_field) < 0)
        return -1;
    // The configuration tag has to precede the first AAC frame, so missing extra data ends the
    // writing here.
    if (audio && audio->codec_id == CodecIdentifier::Aac) {
        if (audio->extra_data_size <= 0 || !audio->extra_data) {
            log_message(c, LogLevel::Error, "the AAC stream brings no configuration for FLV\n");
            return -1;
        }
        write_config_tag(s, FLV_TAG_AUDIO, audio_flags(c, audio), audio->extra_data, audio->extra_data_size,
                         state->stream_id_field);
    }
    // The first flush comes only after the size was patched; an earlier one could send the zero
    // size to an output that cannot go back.
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

// The packet's H.264 units with 4-byte lengths in place of start codes.
int convert_start_codes(FlvWriterState *state, const uint8_t *data, int size, const uint8_t **out) {
    const int64_t needed = avc_length_prefixed_size(data, size);
    // Refused before the allocation, as a tag's 24-bit size field could not hold the result
    // anyway.
    if (needed > (1 << 24)) return ResultCode::Invalid;
    if (needed > state->convert_capacity) {
        // The result goes into a variable of its own, so on failure the state still owns the old
        // buffer and the trailer frees it.
        auto *grown = static_cast<uint8_t *>(memory_realloc(state->convert_buffer, static_cast<size_t>(needed)));
        if (!grown) return ResultCode::NoMemory;
        state->convert_buffer = grown;
        state->convert_capacity = needed;
    }
    *out = state->convert_buffer;
    return avc_write_length_prefixed(data, size, state->convert_buffer);
}

int flv_writer_write_packet(Container *c, Packet *packet) {
    FlvWriterState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    const CodecSession *cs = c->streams[packet->stream_number]->codec_session;
    const uint8_t *payload = packet->payload;
    int size = packet->payload_size;
    // A packet with only one of the two times uses it for both.
    int64_t dts = packet->dts != TIMESTAMP_NONE ? packet->dts : packet->pts;
    const int64_t pts = packet->pts != TIMESTAMP_NONE ? packet->pts : dts;
    // Streams whose first decoding times lie before 0 (B-frames) start at 0.
    if (!state->first_dts_set) {
        // Fixed by the first packet of any stream and applied to all of them, which keeps audio
        // and video in step. With a first time of -80, that packet is written at 0 and one at 0 is
        // written at 80.
        state->first_dts = dts < 0 ? dts : 0;
        state->first_dts_set = 1;
    }
    dts -= state->first_dts;
    // Another stream may begin even earlier than the first packet did; its times are held at 0.
    if (dts < 0) dts = 0;

    int type, flags, header = 1;
    if (cs->media_type == MediaType::Video) {
        type = FLV_TAG_VIDEO;
        if (cs->codec_tag == 0) {
            log_message(c, LogLevel::Error, "video codec %d has no FLV number\n", cs->codec_id);
            return -1;
        }
        // The upper four bits are the frame type, 1 for a key frame and 2 for any other.
        flags = static_cast<int>(cs->codec_tag) | (packet->flags & PacketFlag::Key ? 0x10 : 0x20);
        if (cs->codec_id == CodecIdentifier::Vp6 || cs->codec_id == CodecIdentifier::Vp6Flash) header = 2;
        if (cs->codec_id == CodecIdentifier::H264) {
            header = 5;
            if (state->avc_start_codes) {
                // Points payload at the state's buffer, which is reused by the next packet, and
                // returns the new length, as start codes may be shorter than the 4-byte lengths.
                const int converted = convert_start_codes(state, payload, size, &payload);
                if (converted < 0) return converted;
                size = converted;
            }
        }
    } else {
        type = FLV_TAG_AUDIO;
        flags = audio_flags(c, cs);
        if (flags < 0) flags = 0xFF;
        if (cs->codec_id == CodecIdentifier::Aac) header = 2;
    }
    // Tested after the conversion, so the size is the one really written, and before the tag
    // header, so nothing of a refused packet is output.
    if (size + header > 0xFFFFFF) {
        log_message(c, LogLevel::Error, "a packet of %d bytes does not fit an FLV tag\n", size);
        return -1;
    }
    write_tag_header(s, type, size + header, dts, state->stream_id_field);
    bytestream_write_u8(s, static_cast<unsigned>(flags));
    if (cs->codec_id == CodecIdentifier::Vp6) bytestream_write_u8(s, 0);
    if (cs->codec_id == CodecIdentifier::Vp6Flash)
        bytestream_write_u8(s, cs->extra_data && cs->extra_data_size > 0 ? cs->extra_data[0] : 0);
    if (cs->codec_id == CodecIdentifier::H264) {
        // Packet type 1 marks frame data, where the configuration tag has 0.
        bytestream_write_u8(s, 1);
        // dts was shifted above but pts was not, so the shift is taken off here. With first_dts
        // -80, a packet with dts -80 and pts 0 gives 0 - 0 + 80 = 80. The mask keeps a negative
        // result as 24-bit two's complement.
        bytestream_write_u24be(s, static_cast<unsigned>((pts - dts - state->first_dts) & 0xFFFFFF));
    }
    if (cs->codec_id == CodecIdentifier::Aac) bytestream_write_u8(s, 1);
    bytestream_write_bytes(s, payload, size);
    bytestream_write_u32be(s, static_cast<uint32_t>(size + header + FLV_TAG_HEADER_SIZE));
    const int64_t end = pts - state->first_dts + packet->duration;
    // With B-frames the last packet written need not be the last one shown, so the largest end
    // time is kept.
    if (end > state->duration) state->duration = end;
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

int flv_writer_write_trailer(Container *c) {
    FlvWriterState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    memory_free_and_clear(&state->convert_buffer);
    state->convert_capacity = 0;
    if (!s->streamed) {
        // Taken before the seeks, while the output still stands at its end.
        const int64_t file_size = bytestream_tell(s);
        bytestream_seek(s, state->duration_position, 0);
        // The state counts milliseconds, the metadata seconds.
        amf_write_number(s, static_cast<double>(state->duration) / 1000);
        bytestream_seek(s, state->file_size_position, 0);
        amf_write_number(s, static_cast<double>(file_size));
        // Returns to the end, so the output is not left standing inside the metadata.
        bytestream_seek(s, file_size, 0);
    }
    bytestream_flush(s);
    return bytestream_get_error(s) < 0 ? -1 : 0;
}

const CodecTagEntry *const flv_writer_tag_lists[] = {flv_video_codec_tags, flv_audio_codec_tags, nullptr};

}  // namespace

// clang-format off
Muxer flv_muxer = {
    "flv", "Flash video", "video/x-flv", "flv", sizeof(FlvWriterState), CodecIdentifier::Mp3,
    CodecIdentifier::FlashH263, flv_writer_write_header, flv_writer_write_packet, flv_writer_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, flv_writer_tag_lists, nullptr,
};
// clang-format on
