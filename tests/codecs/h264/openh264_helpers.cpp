// libopenh264's decoder behind the helper declared with the x264 ones; its
// headers and x264's name the same NAL unit constants, so they live apart.
#include <wels/codec_api.h>

#include <cstring>

#include "codecs/h264/x264_helpers.h"

namespace {

// Rounds up, so an odd size keeps its last chroma sample: 5 luma samples give 3, and 6 give 3 as
// well.
int chroma_size(int v) { return (v + 1) / 2; }

}  // namespace

// Feeds the packets one at a time, collecting what each call puts out, then drains the decoder.
// Pictures are appended to frames, which is not cleared first. A decoding error does not stop the
// loop but turns the final result false, so frames may hold pictures even then.
bool openh264_decode(const std::vector<std::vector<uint8_t>> &packets, std::vector<PlanarFrame> *frames,
                     std::string *error) {
    ISVCDecoder *decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || !decoder) {
        *error = "WelsCreateDecoder failed";
        return false;
    }
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    // Until Initialize succeeds there is only the decoder object to give back, hence no
    // Uninitialize on this path.
    if (decoder->Initialize(&param) != 0) {
        WelsDestroyDecoder(decoder);
        *error = "openh264 Initialize failed";
        return false;
    }
    // The planes stay the decoder's memory and have padded rows, so a picture is copied out,
    // tightly packed, before the next decode call can reuse them.
    auto take = [&](uint8_t *const planes[3], const SBufferInfo &info) {
        if (info.iBufferStatus != 1) return;
        const int w = info.UsrData.sSystemBuffer.iWidth, h = info.UsrData.sSystemBuffer.iHeight;
        PlanarFrame f;
        f.width = w;
        f.height = h;
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? chroma_size(w) : w, ph = p ? chroma_size(h) : h;
            // Two strides are read: one for luma, one shared by both chroma planes.
            const int stride = info.UsrData.sSystemBuffer.iStride[p ? 1 : 0];
            f.planes[p].resize((size_t)pw * ph);
            for (int y = 0; y < ph; ++y) std::memcpy(&f.planes[p][(size_t)y * pw], planes[p] + (size_t)y * stride, pw);
        }
        frames->push_back(std::move(f));
    };
    bool ok = true;
    for (const auto &packet : packets) {
        uint8_t *planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        const DECODING_STATE state = decoder->DecodeFrameNoDelay(packet.data(), (int)packet.size(), planes, &info);
        if (state != dsErrorFree) ok = false;
        take(planes, info);
    }
    // Whatever the decoder still holds back.
    for (int guard = 0; guard < 32; ++guard) {
        uint8_t *planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        int end_of_stream = 1;
        decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end_of_stream);
        decoder->DecodeFrameNoDelay(nullptr, 0, planes, &info);
        // The first call without a picture ends the draining; otherwise the guard does after 32.
        if (info.iBufferStatus != 1) break;
        take(planes, info);
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    if (!ok) *error = "openh264 reported a decoding error";
    return ok;
}

