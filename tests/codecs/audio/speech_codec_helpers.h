// Sessions, signals and measures shared by the tests of the codecs over
// outside libraries (speech, MP3 and AAC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Codec;
struct CodecSession;

namespace speech_test {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// An audio session of the given codec, closed and freed at the end.
class Session {
public:
    Session(const Codec *codec, int rate, int channels, int bit_rate, uint32_t flags = 0, int fixed_quality = 0,
            int profile = -99);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int open_result() const { return result_; }
    CodecSession *get() { return session_; }
    // Decodes one packet through the codec layer; the samples are appended
    // to out. The decoder's result.
    int decode(const uint8_t *data, int size, Samples &out);
    // Every whole frame of the samples through the encoder, one packet per
    // call, then drain calls for encoders that hold frames back, and (with
    // a short last frame allowed) the tail.
    std::vector<Bytes> encode_all(const Samples &samples, bool drain);

private:
    CodecSession *session_;
    int result_;
};

// A voice-like test signal: harmonics of a gliding fundamental under a
// syllable envelope, with some noise; per channel a different pitch.
Samples voice_signal(int rate, int channels, double seconds, uint32_t seed = 1);
// Three tones apart from any common pitch (350, 810 and 1330 Hz) under a
// slow swell, mono: what a speech codec keeps the waveform of, so that the
// decoder's delay can be found.
Samples tone_mix(int rate, double seconds);
// Raw 16-bit samples of a file made by a tool (host order).
Samples read_samples(const std::string &path);
bool write_samples(const std::string &path, const Samples &samples);
Bytes concat(const std::vector<Bytes> &packets);
// Signal-to-noise ratio in dB of decoded against input (both interleaved),
// at the decoder delay up to max_lag samples per channel that gives the best
// ratio; *lag receives it.
double snr_db(const Samples &input, const Samples &decoded, int channels, int max_lag, int *lag);

}  // namespace speech_test
