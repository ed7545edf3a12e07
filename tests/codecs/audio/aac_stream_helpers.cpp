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
            const double f = 220.0 * (ch + 1) * (1.0 + 0.5 * t);
            double v = 0.30 * std::sin(2 * pi * f * t) + 0.15 * std::sin(2 * pi * 3.1 * f * t + ch) +
                       0.08 * std::sin(2 * pi * 5000.0 * t * (1 + 0.1 * ch));
            seed = seed * 1664525u + 1013904223u;
            v += 0.02 * (double(seed >> 16) / 32768.0 - 1.0);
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
    padded.resize((padded.size() + frame - 1) / frame * frame, 0);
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

std::vector<AdtsFrame> adts_frames(const std::vector<uint8_t> &s) {
    std::vector<AdtsFrame> frames;
    size_t at = 0;
    while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF6) == 0xF0) {
        AdtsFrame f;
        f.offset = at;
        f.size = size_t(((s[at + 3] & 3) << 11) | (s[at + 4] << 3) | (s[at + 5] >> 5));
        f.header = (s[at + 1] & 1) ? 7 : 9;
        if (f.size <= f.header || at + f.size > s.size()) break;
        frames.push_back(f);
        at += f.size;
    }
    return frames;
}

std::vector<uint8_t> adts_as_mpeg4(const std::vector<uint8_t> &stream) {
    std::vector<uint8_t> s = stream;
    for (const AdtsFrame &f : adts_frames(stream)) s[f.offset + 1] &= uint8_t(~0x08);
    return s;
}

std::vector<uint8_t> adts_audio_specific_config(const std::vector<uint8_t> &s) {
    if (s.size() < 7) return {};
    const int object = ((s[2] >> 6) & 3) + 1;
    const int rate_index = (s[2] >> 2) & 15;
    const int channels = ((s[2] & 1) << 2) | (s[3] >> 6);
    return {uint8_t(object << 3 | rate_index >> 1), uint8_t((rate_index & 1) << 7 | channels << 3)};
}

bool faad_decode(const std::string &path, std::vector<int16_t> *samples, std::string *error) {
    if (!test_support::have_program("faad")) {
        *error = "faad missing";
        return false;
    }
    const std::string raw = path + ".faad.raw";
    const test_support::RunResult r = test_support::run({"faad", "-q", "-g", "-f", "2", "-b", "1", "-o", raw, path});
    if (r.status != 0) {
        *error = "faad failed: " + r.messages + r.output;
        return false;
    }
    const std::vector<uint8_t> bytes = test_support::read_file(raw);
    samples->resize(bytes.size() / 2);
    std::memcpy(samples->data(), bytes.data(), samples->size() * 2);
    return true;
}
