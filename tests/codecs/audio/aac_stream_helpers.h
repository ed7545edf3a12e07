// AAC streams made in the test run by libvo-aacenc through its API (AAC LC,
// one or two channels, ADTS framing), the AudioSpecificConfig of such a
// stream, and FAAD2's own command-line decode of a file as the reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Interleaved music-like test signal: a few tones that glide, with a little
// noise, different in every channel.
std::vector<int16_t> aac_test_signal(int rate, int channels, int periods);

// ADTS stream of the samples (whole 1024-period frames; the tail is padded
// with silence); empty when the library refuses the settings.
std::vector<uint8_t> voaac_encode_adts(const std::vector<int16_t> &samples, int rate, int channels, int bit_rate);

// ADTS stream (MPEG-4 AAC LC) written bit by bit from the published raw
// data block syntax, for layouts no packaged encoder makes: channel
// configuration 1, 2 or 6 (centre, two pairs and LFE); every full-bandwidth
// channel is noise by perceptual noise substitution over its first 40 scale
// factor bands at a level that changes from frame to frame, the LFE is
// silent. rate_index: the ADTS sampling frequency index (3 = 48 kHz).
std::vector<uint8_t> make_adts_noise_stream(int rate_index, int channel_configuration, int frames);

// The ADTS frames of a stream: their offsets and lengths; stops at the first
// byte that does not start a frame.
struct AdtsFrame {
    size_t offset = 0;
    size_t size = 0;
    size_t header = 7;  // 9 with a CRC word
};
std::vector<AdtsFrame> adts_frames(const std::vector<uint8_t> &stream);

// The stream with every ADTS header saying MPEG-4 instead of MPEG-2 (the
// frames are the same; MP4 muxers take only MPEG-4 AAC).
std::vector<uint8_t> adts_as_mpeg4(const std::vector<uint8_t> &stream);

// The two-byte AudioSpecificConfig of an ADTS stream's first header.
std::vector<uint8_t> adts_audio_specific_config(const std::vector<uint8_t> &stream);

// faad's decode of a file into 16-bit interleaved samples (-f 2 raw, -g no
// gapless trimming); false with *error when faad fails or is missing.
bool faad_decode(const std::string &path, std::vector<int16_t> *samples, std::string *error);
