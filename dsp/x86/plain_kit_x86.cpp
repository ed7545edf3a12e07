// The plain kit that the x86 lists start from.
#include "dsp/dsp_kit.h"
#include "dsp/h264_transform.h"
#include "dsp/x86/x86_families.h"

const DspKit &dsp_x86_plain_kit() {
    static const DspKit kit = [] {
        DspKit k{};
        dsp_kit_init_motion(&k, nullptr);
        dsp_kit_init_filters(&k, nullptr);
        k.h264_transform4_add = h264_transform4_add_plain;
        k.h264_transform8_add = h264_transform8_add_plain;
        k.h264_dc4_add = h264_dc4_add_plain;
        k.h264_dc8_add = h264_dc8_add_plain;
        return k;
    }();
    return kit;
}
