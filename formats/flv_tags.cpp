// Flash codec numbers, shared by the FLV reader and writer and the SWF
// video stream definition; AMF0 writing.
#include "codec/codec_id.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/flv.h"
#include "util/float_bits.h"

#include <cstring>

const CodecTagEntry flv_video_codec_tags[] = {
    {CodecIdentifier::FlashH263, 2},
    {CodecIdentifier::FlashScreenVideo, 3},
    {CodecIdentifier::Vp6Flash, FLV_VIDEO_CODEC_VP6},
    {CodecIdentifier::H264, FLV_VIDEO_CODEC_H264},
    {CodecIdentifier::None, 0},
};

// The PCM rows are the writer's choice; the reader sets PCM apart by the
// sample-size bit.
const CodecTagEntry flv_audio_codec_tags[] = {
    {CodecIdentifier::Mp3, 2},
    {CodecIdentifier::Pcm16Be, 0},
    {CodecIdentifier::Pcm16Le, 3},
    {CodecIdentifier::Pcm8Unsigned, 3},
    {CodecIdentifier::FlashAdpcm, 1},
    {CodecIdentifier::Aac, FLV_AUDIO_CODEC_AAC},
    {CodecIdentifier::None, 0},
};

void amf_write_key(ByteStream *s, const char *text) {
    const size_t length = std::strlen(text);
    bytestream_write_u16be(s, static_cast<unsigned>(length));
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), static_cast<int>(length));
}

void amf_write_string(ByteStream *s, const char *text) {
    bytestream_write_u8(s, AmfType::String);
    amf_write_key(s, text);
}

void amf_write_number(ByteStream *s, double value) {
    bytestream_write_u8(s, AmfType::Number);
    bytestream_write_u64be(s, double_to_bits(value));
}

void amf_write_boolean(ByteStream *s, bool value) {
    bytestream_write_u8(s, AmfType::Boolean);
    bytestream_write_u8(s, value ? 1 : 0);
}

void amf_write_object_end(ByteStream *s) {
    bytestream_write_u16be(s, 0);
    bytestream_write_u8(s, AmfType::ObjectEnd);
}
