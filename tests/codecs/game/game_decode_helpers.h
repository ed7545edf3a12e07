// Decoding of files built in the tests: through the real demuxer and the
// registered decoder, every picture copied out with its palette.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Demuxer;

using Bytes = std::vector<uint8_t>;

struct DecodedPicture {
    int width = 0, height = 0, bytes_per_pixel = 1;
    Bytes pixels;                    // rows without padding
    std::vector<uint32_t> palette;   // 256 entries for palettised pictures
    int palette_has_changed = 0, is_key = 0;
};

struct DecodeRun {
    int open_result = 0;
    std::vector<int> results;  // per packet of the video stream
    std::vector<DecodedPicture> pictures;
    std::vector<int> audio_results;  // per packet of the audio stream, when decoded
    std::vector<int16_t> samples;
};

// Each packet is decoded as soon as it is read, as the conversion loop does,
// so palettes the demuxer hands over arrive with their pictures. with_audio
// also decodes the first audio stream.
DecodeRun decode_file(const Bytes &file, Demuxer *demuxer, bool with_audio = false);

// Every audio stream of a file, in stream order, through its registered decoder.
struct DecodedAudio {
    int stream = -1, channels = 0, open_result = 0;
    std::vector<int> results;  // per packet
    std::vector<int16_t> samples;
};

std::vector<DecodedAudio> decode_audio_file(const Bytes &file, Demuxer *demuxer);

void put_le(Bytes &b, uint64_t v, int bytes);
void put_be(Bytes &b, uint64_t v, int bytes);
void append(Bytes &b, const Bytes &more);
