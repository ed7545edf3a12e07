/*
 * Decodes files held in memory through a demuxer and the registered decoders, collecting return
 * codes and output for the tests to compare. The video path handles each packet as soon as it is
 * read, because palettes handed over by the demuxer must meet their own pictures. The audio path
 * opens a decoder for each audio stream first and then sends every packet to the entry with its
 * stream number. Both give the decoder a payload copy with zero padding but pass the unpadded
 * size, and both copy the output out before the next decode call.
 */
#include "codecs/game/game_decode_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/game/game_sample_helpers.h"
#include "codec/codec_calls.h"
#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "formats/memory_input.h"

// Lowest byte first: 0x1234 in 2 bytes appends 34 12. The count must not exceed 8, the width of
// the value.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// Highest byte first: 0x1234 in 2 bytes appends 12 34.
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

namespace {

std::string sample_name(const Demuxer *demuxer) {
    std::string extension = demuxer->extensions ? demuxer->extensions : demuxer->name;
    // Only the first of a comma-separated list is kept: "abc,def" gives "abc". Without a comma,
    // find returns npos and the whole string stays.
    extension = extension.substr(0, extension.find(','));
    return std::string(demuxer->name) + "." + extension;
}

}  // namespace

// A negative open_result comes from the demuxer or from the video decoder. If there is no video
// stream or no decoder for it, open_result stays 0 and the run is empty, with the failure recorded
// through the test framework.
DecodeRun decode_file(const Bytes &file, Demuxer *demuxer, bool with_audio) {
    DecodeRun run;
    keep_sample_file(file, sample_name(demuxer));
    MemoryInput in(file, demuxer);
    EXPECT_EQ(in.result, 0);
    if (in.result < 0) {
        run.open_result = in.result;
        return run;
    }
    int video = -1, audio = -1;
    for (uint32_t i = 0; i < in.c->stream_count; i++) {
        const int32_t type = in.c->streams[i]->codec_session->media_type;
        // The first stream of each type wins; later ones are skipped when packets are handed out.
        if (type == MediaType::Video && video < 0) video = int(i);
        if (type == MediaType::Audio && audio < 0 && with_audio) audio = int(i);
    }
    EXPECT_GE(video, 0);
    if (video < 0) return run;
    CodecSession *s = in.c->streams[video]->codec_session;
    const Codec *codec = codec_registry_find_decoder(s->codec_id);
    EXPECT_NE(codec, nullptr);
    if (!codec) return run;
    run.open_result = codec_session_open(s, codec);
    if (run.open_result < 0) return run;
    CodecSession *a = audio >= 0 ? in.c->streams[audio]->codec_session : nullptr;
    if (a) {
        const Codec *audio_codec = codec_registry_find_decoder(a->codec_id);
        EXPECT_NE(audio_codec, nullptr);
        if (!audio_codec || codec_session_open(a, audio_codec) < 0) {
            ADD_FAILURE() << "the audio decoder does not open";
            // Video decoding goes on without audio; with a null session, the audio packets fall
            // through to the stream check and are dropped.
            a = nullptr;
        }
    }
    for (;;) {
        Packet packet{};
        if (container_read_raw_packet(in.c, &packet) < 0) break;
        // The payload is copied before the packet is released, and size keeps the length from
        // before the padding is added.
        Bytes payload(packet.payload, packet.payload + packet.payload_size);
        const int stream = packet.stream_number, size = packet.payload_size;
        packet_release(&packet);
        payload.resize(payload.size() + 64, 0);
        if (a && stream == audio) {
            std::vector<int16_t> out(size_t(CODEC_MIN_AUDIO_OUTPUT_SIZE) / 2 + size_t(size));
            // The decoder counts in bytes and the vector in 16-bit samples, hence the doubling
            // here and the halving when samples are stored.
            int produced = int(out.size() * 2);
            const int r = codec_session_decode_audio(a, out.data(), &produced, payload.data(), size);
            run.audio_results.push_back(r);
            if (r >= 0) run.samples.insert(run.samples.end(), out.begin(), out.begin() + produced / 2);
            continue;
        }
        if (stream != video) continue;
        Picture picture{};
        int got = 0;
        const int r = codec_session_decode_video(s, &picture, &got, payload.data(), size);
        run.results.push_back(r);
        if (r < 0 || !got) continue;
        DecodedPicture d;
        d.width = s->width;
        d.height = s->height;
        // Any layout other than Palette8 is taken as 2 bytes per pixel, so this helper suits
        // palettised and 16-bit pictures only.
        d.bytes_per_pixel = s->pixel_layout == PixelLayout::Palette8 ? 1 : 2;
        for (int y = 0; y < d.height; y++) {
            const uint8_t *row = picture.planes[0] + ptrdiff_t(y) * picture.line_sizes[0];
            d.pixels.insert(d.pixels.end(), row, row + d.width * d.bytes_per_pixel);
        }
        if (s->pixel_layout == PixelLayout::Palette8) {
            d.palette.resize(256);
            // 256 entries of 4 bytes each make the 1024 bytes.
            std::memcpy(d.palette.data(), picture.planes[1], 1024);
        }
        d.palette_has_changed = picture.palette_has_changed;
        d.is_key = picture.is_key;
        run.pictures.push_back(std::move(d));
    }
    if (a) (void)codec_session_close(a);
    (void)codec_session_close(s);
    return run;
}

std::vector<DecodedAudio> decode_audio_file(const Bytes &file, Demuxer *demuxer) {
    std::vector<DecodedAudio> out;
    keep_sample_file(file, sample_name(demuxer));
    MemoryInput in(file, demuxer);
    EXPECT_EQ(in.result, 0);
    if (in.result < 0) return out;
    for (uint32_t i = 0; i < in.c->stream_count; i++) {
        CodecSession *s = in.c->streams[i]->codec_session;
        if (s->media_type != MediaType::Audio) continue;
        DecodedAudio a;
        a.stream = int(i);
        a.channels = s->channels;
        const Codec *codec = codec_registry_find_decoder(s->codec_id);
        EXPECT_NE(codec, nullptr) << "no decoder for stream " << i;
        // A stream whose decoder is missing or fails to open keeps its entry, so the caller sees a
        // negative open_result and no results.
        a.open_result = codec ? codec_session_open(s, codec) : -1;
        out.push_back(a);
    }
    // One buffer serves all streams; size is reset to its full byte capacity before each call,
    // since the decoder overwrites it with the bytes produced.
    std::vector<int16_t> room(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    for (const ReadPacket &p : in.packets()) {
        for (DecodedAudio &a : out) {
            if (a.stream != p.stream || a.open_result < 0) continue;
            CodecSession *s = in.c->streams[p.stream]->codec_session;
            Bytes payload = p.payload;
            payload.resize(payload.size() + 64, 0);
            int size = int(room.size() * 2);
            const int r = codec_session_decode_audio(s, room.data(), &size, payload.data(), int(p.payload.size()));
            a.results.push_back(r);
            if (r >= 0) a.samples.insert(a.samples.end(), room.begin(), room.begin() + size / 2);
        }
    }
    for (DecodedAudio &a : out)
        if (a.open_result == 0) (void)codec_session_close(in.c->streams[a.stream]->codec_session);
    return out;
}
