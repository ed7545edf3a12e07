// AC-3 streams decoded by liba52 through its API, as the reference for our
// AC-3 encoder's output and our AC-3 decoder: every syncframe found with
// a52_syncinfo, its two CRC words checked, a52_frame and six a52_block calls
// of 256 samples each; what was found wrong is counted, never hidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// liba52's layout codes (the flags of a52_syncinfo and a52_frame).
inline constexpr int A52_LAYOUT_MONO = 1;
inline constexpr int A52_LAYOUT_STEREO = 2;
inline constexpr int A52_LAYOUT_MASK = 15;
inline constexpr int A52_LAYOUT_LFE = 16;
inline constexpr int A52_LAYOUT_ADJUST_LEVEL = 32;

struct A52DecodeOptions {
    // Output layout asked of a52_frame: -1 = each frame's own layout with
    // A52_LAYOUT_ADJUST_LEVEL (LFE included), else A52_LAYOUT_MONO,
    // A52_LAYOUT_STEREO ... as liba52 takes it.
    int layout = -1;
    // Planes of liba52's sample buffer taken per block; 0 = every channel of
    // the layout a52_frame reports back.
    int channels = 0;
    // Stop after this many frames; 0 = all of them.
    int max_frames = 0;
};

struct A52FrameInfo {
    size_t offset = 0;     // of the syncword in the input
    int size = 0;          // bytes, as a52_syncinfo gave it
    int flags = 0;         // a52_syncinfo's flags: acmod in bits 0-2, A52_LAYOUT_LFE
    int sample_rate = 0;
    int bit_rate = 0;      // bits per second
    bool crc1_ok = false;  // first five eighths of the frame
    bool crc2_ok = false;  // the rest
    bool decode_ok = false;  // a52_frame and all six a52_block calls returned 0
};

struct A52Decoding {
    std::vector<A52FrameInfo> frames;  // every syncframe a52_syncinfo accepted, in order
    int sync_losses = 0;     // places where bytes had to be skipped to find the next syncframe
    size_t skipped_bytes = 0;  // bytes skipped in those places, a cut-off last frame included
    int crc_errors = 0;      // frames with a CRC word that does not check
    int decode_errors = 0;   // frames liba52 refused (a52_frame or a52_block non-zero)
    int sample_rate = 0;     // of the first frame
    int bit_rate = 0;        // of the first frame
    int stream_channels = 0;  // of the first frame, LFE included
    int channels = 0;        // channels per sample period of the output below
    // Interleaved output of the frames liba52 decoded (6 x 256 periods each),
    // in liba52's channel order; floats nominally in -1..1, and the same
    // rounded to 16 bits as a 16-bit player of liba52 has them (1.0 = 32768,
    // clipped).
    std::vector<float> samples;
    std::vector<int16_t> samples16;

    // Frames with no fault of any kind and no bytes skipped anywhere.
    bool clean() const {
        return sync_losses == 0 && skipped_bytes == 0 && crc_errors == 0 && decode_errors == 0 && !frames.empty();
    }
    size_t periods() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// liba52's planes of a stream's own layout (the LFE first, then the coding
// mode's channels: L C R and the surrounds) reordered as WAV files hold them:
// L R C LFE and the surrounds. flags as in A52FrameInfo.
std::vector<int16_t> a52_in_wav_order(const std::vector<int16_t> &samples, int flags);

// Channels of an a52 flags word: the full-bandwidth channels of its layout
// plus one for A52_LAYOUT_LFE.
int a52_layout_channels(int flags);

// Decodes a whole stream. Damaged input is decoded as far as liba52 takes it.
A52Decoding a52_decode(const uint8_t *data, size_t size, const A52DecodeOptions &options = {});
inline A52Decoding a52_decode(const std::vector<uint8_t> &stream, const A52DecodeOptions &options = {}) {
    return a52_decode(stream.data(), stream.size(), options);
}
// An unreadable file gives an empty decoding (no frames).
A52Decoding a52_decode_file(const std::string &path, const A52DecodeOptions &options = {});

// Signal-to-noise ratio in dB of decoded against reference, both interleaved
// with the same channel count, decoded shifted by delay periods (the
// codec's latency: decoded period delay + i is compared with reference period
// i), over the periods both have.
double a52_snr_db(const std::vector<float> &reference, const std::vector<float> &decoded, int channels, int delay);
