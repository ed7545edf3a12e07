// The six calls and the configuration record of the libfaac encoder API,
// built on the VisualOn AAC encoder (vo-aacenc), so that the AAC encoder
// wrapper is written against libfaac's interface.
//
// What vo-aacenc cannot do, and so what this layer does not honour:
// - object types other than low complexity (faacEncSetConfiguration refuses
//   Main, SSR and LTP);
// - more than two channels (faacEncOpen gives null) and input formats other
//   than 16-bit samples (refused);
// - bandWidth, allowMidside, useTns, useLfe, shortctl and the psychoacoustic
//   model choice: the library chooses its bandwidth from the bit rate and
//   decides mid/side and temporal noise shaping itself; the fields are kept
//   but change nothing;
// - quality mode (bitRate 0): the library codes at a constant rate only, so
//   quantqual picks a rate of quantqual x 640 bit/s per channel (libfaac's
//   default quality 100 gives 64 kbit/s), within the library's limits.
// mpegVersion is honoured in ADTS headers (the ID bit); raw frames carry none.
#pragma once

#include <cstdint>

using faacEncHandle = void *;

inline constexpr int FAAC_CFG_VERSION = 104;
// mpegVersion
inline constexpr unsigned FAAC_MPEG4 = 0;
inline constexpr unsigned FAAC_MPEG2 = 1;
// aacObjectType
inline constexpr unsigned FAAC_MAIN = 1;
inline constexpr unsigned FAAC_LOW = 2;
inline constexpr unsigned FAAC_SSR = 3;
inline constexpr unsigned FAAC_LTP = 4;
// inputFormat
inline constexpr unsigned FAAC_INPUT_16BIT = 1;
inline constexpr unsigned FAAC_INPUT_32BIT = 3;
// Samples per channel of one AAC frame.
inline constexpr int FAAC_FRAME_LENGTH = 1024;

struct faacEncConfiguration {
    int version;  // FAAC_CFG_VERSION
    const char *name;
    const char *copyright;
    unsigned int mpegVersion;
    unsigned int aacObjectType;
    unsigned int allowMidside;
    unsigned int useLfe;
    unsigned int useTns;
    unsigned long bitRate;  // per channel, bit/s; 0 = quality mode
    unsigned int bandWidth;
    unsigned long quantqual;
    unsigned int outputFormat;  // 0 raw frames, 1 ADTS
    void *psymodellist;
    unsigned int psymodelidx;
    unsigned int inputFormat;
    int shortctl;
    int channel_map[64];
};

// Null for a sample rate AAC has no index for or a channel count other than
// 1 or 2. *inputSamples: samples (all channels) per faacEncEncode call;
// *maxOutputBytes: most bytes one call writes.
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long *inputSamples,
                          unsigned long *maxOutputBytes);
// The handle's record, changed in place and applied by faacEncSetConfiguration.
faacEncConfiguration *faacEncGetCurrentConfiguration(faacEncHandle handle);
// 1 when accepted, 0 when refused (the previous settings stay).
int faacEncSetConfiguration(faacEncHandle handle, faacEncConfiguration *config);
// The AudioSpecificConfig of the stream, in a buffer the caller frees with
// the runtime's free. 0 on success.
int faacEncGetDecoderSpecificInfo(faacEncHandle handle, unsigned char **ppBuffer,
                                  unsigned long *pSizeOfDecoderSpecificInfo);
// Codes samplesInput samples (all channels, at most *inputSamples; fewer
// are padded with silence to a whole frame; 0 codes nothing). The samples
// are 16-bit values although the pointer is typed as in libfaac. Bytes
// written, or -1 (bad count, too small an output, or a library failure).
int faacEncEncode(faacEncHandle handle, int32_t *inputBuffer, unsigned int samplesInput, unsigned char *outputBuffer,
                  unsigned int bufferSize);
int faacEncClose(faacEncHandle handle);
