// MMX2 members of the H.264 DC-only additions: the DC split into a positive
// and a negative byte, added and subtracted with unsigned saturation.
#include "dsp/x86/mmx_ops.h"
#include "dsp/x86/x86_families.h"

using namespace mmx;

namespace {

template <int N>
void dc_add(uint8_t *dst, const int16_t *block, int stride) {
    const int dc = (block[0] + 32) >> 6;
    const int up = dc < 0 ? 0 : (dc > 255 ? 255 : dc), down = -dc < 0 ? 0 : (-dc > 255 ? 255 : -dc);
    const reg z = zero();
    const reg pos = packuswb(pshufw<0>(from_int(up)), z), neg = packuswb(pshufw<0>(from_int(down)), z);
    const reg pos8 = punpckldq(pos, pos), neg8 = punpckldq(neg, neg);
    for (int r = 0; r < N; r++, dst += stride) {
        if constexpr (N == 4)
            store4(dst, psubusb(paddusb(load4(dst), pos), neg));
        else
            store8(dst, psubusb(paddusb(load8(dst), pos8), neg8));
    }
}

}  // namespace

void dsp_h264_dc4_add_mmx2(uint8_t *dst, int16_t *block, int stride) { dc_add<4>(dst, block, stride); }
void dsp_h264_dc8_add_mmx2(uint8_t *dst, int16_t *block, int stride) { dc_add<8>(dst, block, stride); }
