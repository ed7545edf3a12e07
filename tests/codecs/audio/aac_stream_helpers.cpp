/*
 * Produces ADTS streams in two ways, by running a synthetic signal through the encoder library and
 * by packing noise-coded frames bit by bit, and then inspects, patches or decodes such streams.
 * Both producers put whole frames back to back, and adts_frames walks them by the length in each
 * header, which adts_as_mpeg4 uses to find the bytes it patches. No state lasts between calls, so
 * equal arguments give an equal signal. The functions that build a stream or a configuration
 * report failure as an empty vector, while faad_decode returns false with a message.
 */
#include "codecs/audio/aac_stream_helpers.h"

#include <cmath>
#include <cstring>

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include "support/test_files.h"

std::vector<int16_t> aac_test_signal(int rate, int channels, int periods) {
    std::vector<int16_t> s(size_t(periods) * size_t(channels));
    uint32_t seed = 12345;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < periods; ++i) {
        const double t = double(i) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            // The phase is f * t, so the pitch heard is 220 * (ch + 1) * (1 + t): the first
            // channel starts at 220 Hz and passes 440 Hz after one second.
            const double f = 220.0 * (ch + 1) * (1.0 + 0.5 * t);
            double v = 0.30 * std::sin(2 * pi * f * t) + 0.15 * std::sin(2 * pi * 3.1 * f * t + ch) +
                       0.08 * std::sin(2 * pi * 5000.0 * t * (1 + 0.1 * ch));
            seed = seed * 1664525u + 1013904223u;
            v += 0.02 * (double(seed >> 16) / 32768.0 - 1.0);
            // The amplitudes add up to at most 0.55, so the product stays near 18000 and cannot
            // overflow 16 bits.
            s[size_t(i) * size_t(channels) + size_t(ch)] = int16_t(std::lrint(v * 32767.0));
        }
    }
    return s;
}

std::vector<uint8_t> voaac_encode_adts(const std::vector<int16_t> &samples, int rate, int channels, int bit_rate) {
    std::vector<uint8_t> stream;
    VO_AUDIO_CODECAPI api;
    if (voGetAACEncAPI(&api) != VO_ERR_NONE) return stream;
    VO_MEM_OPERATOR memory;
    memory.Alloc = cmnMemAlloc;
    memory.Copy = cmnMemCopy;
    memory.Free = cmnMemFree;
    memory.Set = cmnMemSet;
    memory.Check = cmnMemCheck;
    VO_CODEC_INIT_USERDATA user;
    user.memflag = VO_IMF_USERMEMOPERATOR;
    // The library keeps allocating through this table, so it has to outlive the handle; both end
    // in this function, after Uninit.
    user.memData = &memory;
    VO_HANDLE handle = nullptr;
    if (api.Init(&handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE) return stream;
    AACENC_PARAM params;
    params.sampleRate = rate;
    params.bitRate = bit_rate;
    params.nChannels = short(channels);
    params.adtsUsed = 1;
    if (api.SetParam(handle, VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
        api.Uninit(handle);
        return stream;
    }
    const size_t frame = 1024 * size_t(channels);
    std::vector<int16_t> padded = samples;
    // Rounds up to whole frames: 5000 stereo samples become 3 * 2048 = 6144. Empty input stays
    // empty and the loop below does not run.
    padded.resize((padded.size() + frame - 1) / frame * frame, 0);
    // An ADTS length field has 13 bits, so no frame exceeds 8191 bytes.
    std::vector<uint8_t> out(8192);
    for (size_t at = 0; at < padded.size(); at += frame) {
        VO_CODECBUFFER input;
        std::memset(&input, 0, sizeof input);
        input.Buffer = reinterpret_cast<VO_PBYTE>(padded.data() + at);
        input.Length = VO_U32(frame * 2);
        api.SetInputData(handle, &input);
        VO_CODECBUFFER output;
        std::memset(&output, 0, sizeof output);
        output.Buffer = out.data();
        // Length goes in as the room available and comes back as the bytes written, so it is set
        // again for each frame.
        output.Length = VO_U32(out.size());
        VO_AUDIO_OUTPUTINFO info;
        std::memset(&info, 0, sizeof info);
        if (api.GetOutputData(handle, &output, &info) == VO_ERR_NONE) {
            stream.insert(stream.end(), out.begin(), out.begin() + long(output.Length));
        }
    }
    api.Uninit(handle);
    return stream;
}

namespace {

// Packs fields most significant bit first: put(5, 3) on an empty writer gives the byte 0xA0. Bits
// of the last byte that were never written stay 0, which pads a frame to a whole byte.
class Bits {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    std::vector<uint8_t> &bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;
};

// One long-window channel stream: noise over the first `bands` scale
// factor bands at level `level`, or nothing when bands is 0.
void write_channel_stream(Bits &w, int bands, int level) {
    constexpr int NOISE_CODEBOOK = 13;
    w.put(uint32_t(90 + level), 8);  // global_gain: the noise level starts from it
    w.put(0, 1);                     // ics_reserved_bit
    w.put(0, 2);                     // window_sequence: one long window
    w.put(0, 1);                     // window_shape
    w.put(uint32_t(bands), 6);       // max_sfb
    w.put(0, 1);                     // predictor_data_present
    if (bands > 0) {
        // One section of the noise codebook over every band.
        w.put(NOISE_CODEBOOK, 4);
        int length = bands;
        // A 5-bit length of 31 means that more follows, so 40 bands are written as 31 and 9.
        // Exactly 31 needs a closing 0, hence >= rather than >.
        while (length >= 31) {
            w.put(31, 5);
            length -= 31;
        }
        w.put(uint32_t(length), 5);
        // Noise energies: the first as a 9-bit offset (256 = none), the
        // rest as Huffman-coded differences, here all 0 (the 1-bit code 0).
        w.put(256, 9);
        for (int b = 1; b < bands; ++b) w.put(0, 1);
    }
    w.put(0, 1);  // pulse_data_present
    w.put(0, 1);  // tns_data_present
    w.put(0, 1);  // gain_control_data_present
}

}  // namespace

std::vector<uint8_t> make_adts_noise_stream(int rate_index, int channel_configuration, int frames) {
    std::vector<uint8_t> stream;
    if (channel_configuration != 1 && channel_configuration != 2 && channel_configuration != 6) return stream;
    constexpr int BANDS = 40;
    for (int f = 0; f < frames; ++f) {
        // Gives 64, 69, 74, 79, 68 and so on; 5 and 16 share no factor, so 16 frames pass before a
        // level repeats.
        const int level = 64 + (f * 5) % 16;
        Bits w;
        int tag = 0;
        auto single = [&](int bands) {
            w.put(0, 3);  // SCE
            w.put(uint32_t(tag++ & 15), 4);
            write_channel_stream(w, bands, level);
        };
        auto pair = [&]() {
            w.put(1, 3);  // CPE
            w.put(uint32_t(tag++ & 15), 4);
            // With no common window each channel stream must carry its own window fields, as
            // write_channel_stream writes them.
            w.put(0, 1);  // common_window
            write_channel_stream(w, BANDS, level);
            write_channel_stream(w, BANDS, level - 6);
        };
        if (channel_configuration == 1) single(BANDS);
        if (channel_configuration == 2) pair();
        if (channel_configuration == 6) {
            single(BANDS);
            pair();
            pair();
            w.put(3, 3);  // LFE, silent
            w.put(0, 4);
            write_channel_stream(w, 0, level);
        }
        w.put(7, 3);  // END
        std::vector<uint8_t> payload = w.bytes();
        // The length counts the header too. A mono frame has 94 bits, so 12 payload bytes and a
        // length of 19, stored as 2 in the fifth byte and 3 in the top bits of the sixth.
        const size_t length = payload.size() + 7;
        const uint8_t header[7] = {
            0xFF,
            0xF1,  // MPEG-4, layer 0, no CRC
            uint8_t((1 << 6) | (rate_index << 2) | (channel_configuration >> 2)),  // LC
            uint8_t(((channel_configuration & 3) << 6) | ((length >> 11) & 3)),
            uint8_t((length >> 3) & 0xFF),
            uint8_t(((length & 7) << 5) | 0x1F),  // buffer fullness 0x7FF: variable rate
            0xFC,
        };
        stream.insert(stream.end(), header, header + 7);
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    return stream;
}

std::vector<AdtsFrame> adts_frames(const std::vector<uint8_t> &s) {
    std::vector<AdtsFrame> frames;
    size_t at = 0;
    // The mask leaves out the MPEG version bit and the CRC bit, so both versions match, with or
    // without a CRC. The size check keeps the header reads below in bounds.
    while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF6) == 0xF0) {
        AdtsFrame f;
        f.offset = at;
        f.size = size_t(((s[at + 3] & 3) << 11) | (s[at + 4] << 3) | (s[at + 5] >> 5));
        f.header = (s[at + 1] & 1) ? 7 : 9;
        // A length no longer than the header ends the walk, as a zero would never advance it; a
        // last frame that is cut short is left out.
        if (f.size <= f.header || at + f.size > s.size()) break;
        frames.push_back(f);
        at += f.size;
    }
    return frames;
}

std::vector<uint8_t> adts_as_mpeg4(const std::vector<uint8_t> &stream) {
    std::vector<uint8_t> s = stream;
    // Clears only the version bit, so offsets and lengths hold; bytes after the last whole frame
    // are copied unchanged.
    for (const AdtsFrame &f : adts_frames(stream)) s[f.offset + 1] &= uint8_t(~0x08);
    return s;
}

std::vector<uint8_t> adts_audio_specific_config(const std::vector<uint8_t> &s) {
    if (s.size() < 7) return {};
    const int object = ((s[2] >> 6) & 3) + 1;
    const int rate_index = (s[2] >> 2) & 15;
    const int channels = ((s[2] & 1) << 2) | (s[3] >> 6);
    // Packs 5 bits of object type, 4 of rate index and 4 of channels, the index split across the
    // bytes: type 2, index 3 and 2 channels give 0x11 0x90.
    return {uint8_t(object << 3 | rate_index >> 1), uint8_t((rate_index & 1) << 7 | channels << 3)};
}

bool faad_decode(const std::string &path, std::vector<int16_t> *samples, std::string *error) {
    if (!test_support::have_program("faad")) {
        *error = "faad missing";
        return false;
    }
    // The raw output is written beside the input and left there, so the directory must be
    // writable.
    const std::string raw = path + ".faad.raw";
    const test_support::RunResult r = test_support::run({"faad", "-q", "-g", "-f", "2", "-b", "1", "-o", raw, path});
    if (r.status != 0) {
        *error = "faad failed: " + r.messages + r.output;
        return false;
    }
    const std::vector<uint8_t> bytes = test_support::read_file(raw);
    // An odd last byte is dropped. The copy takes the samples in the machine's own byte order.
    samples->resize(bytes.size() / 2);
    std::memcpy(samples->data(), bytes.data(), samples->size() * 2);
    return true;
}
