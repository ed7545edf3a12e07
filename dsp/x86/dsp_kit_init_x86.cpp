// The x86 initialiser: after dsp_kit_init has stored every plain routine,
// each routine family installs, slot by slot, the best member its list
// allows under the kit's features and the session's bit-exact setting.
#include "codec/codec_session.h"
#include "codec/dsp_choices.h"
#include "codec/media_enums.h"
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/half_pel_x86.h"
#include "dsp/x86/motion_compare_x86.h"
#include "dsp/x86/x86_families.h"
#include "util/log.h"

void dsp_kit_init_x86(DspKit *kit, CodecSession *session) {
    // The processor's features stay as detected; this kit keeps its own
    // masked copy, which never holds a feature the processor lacks.
    const uint32_t f = cpu_features_usable(session->cpu_feature_mask);
    const bool bit_exact = (session->flags & CodecFlag::BitExact) != 0;
    const bool fast = (session->flags2 & CodecFlag2::Fast) != 0;
    const uint32_t excluded = cpu_variant_excluded(bit_exact, fast);
    kit->cpu_features = f;
    log_message(session, LogLevel::Debug,
                "signal-processing kit: processor features 0x%x, session mask %d, kit features 0x%x%s\n",
                cpu_features_detected(), session->cpu_feature_mask, f,
                bit_exact ? ", bit-exact members only" : fast ? ", approximate members allowed" : "");
    // Every x86 member is gated on MMX as well: a word without it leaves the kit plain.
    if (!(f & CpuFeature::Mmx)) return;
    dsp_kit_init_x86_block(kit, f, excluded);
    if (session->idct_choice != IdctChoice::PlainOnly) dsp_kit_init_x86_accurate_transform(kit, f, excluded);
    dsp_kit_init_x86_vectors(kit, f, excluded);
    dsp_kit_init_x86_half_pel(kit, f, excluded);
    dsp_kit_init_x86_misc(kit, f, excluded);
    dsp_kit_init_x86_compare(kit, f, excluded);
    dsp_kit_init_x86_chroma_weighted(kit, f, excluded);
    dsp_kit_init_x86_h264_qpel(kit, f, excluded);
    dsp_kit_init_x86_bilinear_qpel(kit, f, excluded);
    dsp_kit_init_x86_h264_transform(kit, f, excluded);
    dsp_kit_init_x86_h264_deblock(kit, f, excluded);
    dsp_kit_init_x86_mpeg4_qpel(kit, f, excluded);
    // SSE2 block differences, equal to the plain routines; these slots have
    // no lists of their own yet.
    dsp_kit_init_motion_compare_x86(kit, f);
}
