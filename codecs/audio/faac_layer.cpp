// libfaac's encoder calls over vo-aacenc.
#include "codecs/audio/faac_layer.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <cstdlib>
#include <cstring>

#include "util/memory.h"

namespace {

// Offers the libfaac call sequence on top of vo-aacenc. A handle is one heap-allocated layer
// holding the library's handle, the settings and a buffer each for input and coded output. Opening
// sends the library no stream parameters: the caller fetches the configuration, switches the input
// format to 16-bit and sets it, and only then encodes. Each encode call pads its samples to a
// whole frame, codes into the layer's buffer and copies the result out.
constexpr int32_t aac_sample_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                          24000, 22050, 16000, 12000, 11025, 8000};
// Largest raw frame: 6144 bits per channel; ADTS adds 7 header bytes.
constexpr int ADTS_HEADER_SIZE = 7;
// Stereo gives 768 * 2 + 7 = 1543 bytes. Being constexpr, it also sizes the coded buffer in the
// layer.
constexpr int max_frame_bytes(int channels) { return 6144 / 8 * channels + ADTS_HEADER_SIZE; }

struct FaacLayer {
    VO_AUDIO_CODECAPI api;
    VO_HANDLE handle;
    // Kept in the layer because Init receives its address through user_data, and the pointer must
    // outlive that call.
    VO_MEM_OPERATOR memory;
    VO_CODEC_INIT_USERDATA user_data;
    faacEncConfiguration config;
    int sample_rate_index;
    int channels;
    int mpeg2_headers;  // ADTS ID bit to write
    int adts;
    int16_t frame[2 * FAAC_FRAME_LENGTH];
    uint8_t coded[max_frame_bytes(2)];
};

// The position in the table doubles as the sampling-frequency index of the AudioSpecificConfig, so
// the order of the rates is fixed. Only exact rates match: 44100 gives 4, 44000 gives -1.
int sample_rate_index(unsigned long rate) {
    for (int i = 0; i < 12; i++)
        if (static_cast<unsigned long>(aac_sample_rates[i]) == rate) return i;
    return -1;
}

FaacLayer *layer_of(faacEncHandle h) { return static_cast<FaacLayer *>(h); }

// The rate in bit/s the library gets for the whole stream.
int stream_bit_rate(const faacEncConfiguration &c, int channels) {
    // A zero bitRate selects by quality: 100 gives 64000 per channel, or 128000 for stereo.
    // Quality 10 gives 6400, raised to 8000; 300 gives 192000, cut to 160000.
    unsigned long per_channel = c.bitRate ? c.bitRate : c.quantqual * 640;
    // vo-aacenc takes 8 to 160 kbit/s per channel.
    if (per_channel < 8000) per_channel = 8000;
    if (per_channel > 160000) per_channel = 160000;
    return int(per_channel) * channels;
}

}  // namespace

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long *inputSamples,
                          unsigned long *maxOutputBytes) {
    const int index = sample_rate_index(sampleRate);
    if (index < 0 || numChannels < 1 || numChannels > 2 || !inputSamples || !maxOutputBytes) return nullptr;
    auto *l = static_cast<FaacLayer *>(memory_alloc_zeroed(sizeof(FaacLayer)));
    if (!l) return nullptr;
    l->sample_rate_index = index;
    l->channels = int(numChannels);
    if (voGetAACEncAPI(&l->api) != VO_ERR_NONE) {
        memory_free(l);
        return nullptr;
    }
    // Filled by position, so the functions must follow the member order of VO_MEM_OPERATOR.
    l->memory = {cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy, cmnMemCheck, cmnMemCompare, cmnMemMove};
    l->user_data.memflag = VO_IMF_USERMEMOPERATOR;
    l->user_data.memData = &l->memory;
    if (l->api.Init(&l->handle, VO_AUDIO_CodingAAC, &l->user_data) != VO_ERR_NONE) {
        memory_free(l);
        return nullptr;
    }
    faacEncConfiguration &c = l->config;
    c.version = FAAC_CFG_VERSION;
    c.name = "vo-aacenc";
    c.copyright = "";
    c.mpegVersion = FAAC_MPEG4;
    c.aacObjectType = FAAC_LOW;
    c.allowMidside = 1;
    c.bitRate = 64000;
    c.quantqual = 100;
    c.outputFormat = 1;
    // This default is refused by faacEncSetConfiguration, so a caller must choose 16-bit input
    // itself.
    c.inputFormat = FAAC_INPUT_32BIT;
    for (int i = 0; i < 64; i++) c.channel_map[i] = i;
    *inputSamples = FAAC_FRAME_LENGTH * numChannels;
    *maxOutputBytes = unsigned(max_frame_bytes(int(numChannels)));
    return l;
}

// The pointer leads to the layer's own settings, not a copy. Edits reach the library only through
// faacEncSetConfiguration.
faacEncConfiguration *faacEncGetCurrentConfiguration(faacEncHandle handle) {
    return handle ? &layer_of(handle)->config : nullptr;
}

// Returns 1 when the settings are taken and 0 when refused.
int faacEncSetConfiguration(faacEncHandle handle, faacEncConfiguration *config) {
    if (!handle || !config || config->version != FAAC_CFG_VERSION) return 0;
    FaacLayer *l = layer_of(handle);
    if (config->aacObjectType != FAAC_LOW || config->inputFormat != FAAC_INPUT_16BIT || config->outputFormat > 1 ||
        config->mpegVersion > FAAC_MPEG2)
        return 0;
    AACENC_PARAM p{};
    // Rate and channel count come from the open call; the configuration cannot change them.
    p.sampleRate = aac_sample_rates[l->sample_rate_index];
    p.bitRate = stream_bit_rate(*config, l->channels);
    p.nChannels = short(l->channels);
    p.adtsUsed = short(config->outputFormat);
    if (l->api.SetParam(l->handle, VO_PID_AAC_ENCPARAM, &p) != VO_ERR_NONE) return 0;
    // The caller may pass back the layer's own configuration, which needs no copy. The layer's
    // fields change only after the library has accepted the parameters.
    if (config != &l->config) l->config = *config;
    l->adts = int(config->outputFormat);
    l->mpeg2_headers = config->mpegVersion == FAAC_MPEG2;
    return 1;
}

int faacEncGetDecoderSpecificInfo(faacEncHandle handle, unsigned char **ppBuffer,
                                  unsigned long *pSizeOfDecoderSpecificInfo) {
    if (!handle || !ppBuffer || !pSizeOfDecoderSpecificInfo) return -1;
    const FaacLayer *l = layer_of(handle);
    // The buffer passes to the caller, who releases it with free; the layer keeps no pointer to
    // it.
    auto *b = static_cast<unsigned char *>(std::malloc(2));
    if (!b) return -1;
    // AudioSpecificConfig: object type (5 bits), sampling-frequency index
    // (4), channel configuration (4), then 1024-sample frames, no core
    // coder, no extension.
    const unsigned v = (l->config.aacObjectType << 11) | (unsigned(l->sample_rate_index) << 7) |
                       (unsigned(l->channels) << 3);
    // High byte first. Low complexity (2) at 44100 Hz (index 4) in stereo gives 0x1000 + 0x200 +
    // 0x10 = 0x1210, so bytes 12 10.
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
    *ppBuffer = b;
    *pSizeOfDecoderSpecificInfo = 2;
    return 0;
}

// samplesInput counts samples over all channels. Returns the coded size in bytes, 0 when there is
// no output, or -1 on failure.
int faacEncEncode(faacEncHandle handle, int32_t *inputBuffer, unsigned int samplesInput, unsigned char *outputBuffer,
                  unsigned int bufferSize) {
    if (!handle) return -1;
    FaacLayer *l = layer_of(handle);
    const unsigned whole = unsigned(FAAC_FRAME_LENGTH * l->channels);
    if (samplesInput == 0) return 0;
    if (samplesInput > whole || !inputBuffer || !outputBuffer) return -1;
    // Despite the int32_t pointer, the input is read as packed 16-bit samples, the one format the
    // configuration accepts.
    std::memcpy(l->frame, inputBuffer, samplesInput * sizeof(int16_t));
    // A short last frame is filled up with silence, as the library is given whole frames.
    std::memset(l->frame + samplesInput, 0, (whole - samplesInput) * sizeof(int16_t));

    VO_CODECBUFFER in{};
    in.Buffer = reinterpret_cast<VO_PBYTE>(l->frame);
    in.Length = whole * sizeof(int16_t);
    if (l->api.SetInputData(l->handle, &in) != VO_ERR_NONE) return -1;
    VO_CODECBUFFER out{};
    // Coding into the layer's buffer lets the size be checked against bufferSize before the
    // caller's memory is touched.
    out.Buffer = l->coded;
    out.Length = sizeof(l->coded);
    VO_AUDIO_OUTPUTINFO info{};
    const VO_U32 r = l->api.GetOutputData(l->handle, &out, &info);
    // The library wants more input first, which is no error.
    if (r == VO_ERR_INPUT_BUFFER_SMALL) return 0;
    if (r != VO_ERR_NONE || out.Length > sizeof(l->coded)) return -1;
    if (out.Length > bufferSize) return -1;
    std::memcpy(outputBuffer, l->coded, out.Length);
    // Bit 3 of the second ADTS byte is the MPEG version: F1 for MPEG-4 becomes F9 for MPEG-2. Raw
    // output has payload there and must stay untouched.
    if (l->adts && out.Length >= unsigned(ADTS_HEADER_SIZE))
        outputBuffer[1] = uint8_t((outputBuffer[1] & ~0x08) | (l->mpeg2_headers ? 0x08 : 0));
    return int(out.Length);
}

int faacEncClose(faacEncHandle handle) {
    if (!handle) return -1;
    FaacLayer *l = layer_of(handle);
    // Uninit comes before the free, because the memory operators given to the library live inside
    // the layer.
    l->api.Uninit(l->handle);
    memory_free(l);
    return 0;
}
