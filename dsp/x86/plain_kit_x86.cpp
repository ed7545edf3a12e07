// The plain kit that the x86 lists start from: dsp_kit_init_plain's, made once.
#include "codec/codec_session.h"
#include "dsp/dsp_kit.h"
#include "dsp/x86/x86_families.h"

const DspKit &dsp_x86_plain_kit() {
    static const DspKit kit = [] {
        DspKit k{};
        CodecSession session{};
        dsp_kit_init_plain(&k, &session);
        return k;
    }();
    return kit;
}
