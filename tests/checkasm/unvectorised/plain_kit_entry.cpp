// The one symbol the unvectorised copy of the plain kit keeps global (see
// tests/CMakeLists.txt): everything else in that copy is made local, so its
// routines sit beside the kit's own under the same names without clashing.
#include "codec/codec_session.h"
#include "dsp/dsp_kit.h"

extern "C" int checkasm_dsp_kit_init_unvectorised(DspKit *kit, CodecSession *session) {
    return dsp_kit_init_plain(kit, session);
}
