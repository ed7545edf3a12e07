/*
 * Lists the noise-preserving compares in two sizes and installs one routine of each into a kit.
 * The plain entries take the encoder state directly, while the MMX ones take a number, so a
 * wrapper looks the weight up first. The choice reads the kit's cpu_features, which must therefore
 * be set before installation.
 */
#include "codecs/blockvideo/block_video_state_compares.h"

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/compare.h"
#include "dsp/compare_coding.h"
#if defined(__i386__) || defined(__x86_64__)
#include "dsp/x86/dsp_x86.h"
#endif

namespace {

#if defined(__i386__) || defined(__x86_64__)
// A member given its weight, with the weight read as the plain entry reads it.
template <int (*Weighted)(const uint8_t *, const uint8_t *, int, int, int)>
int with_session_weight(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int stride, int h) {
    // The weight is looked up on each call, so nothing about it is fixed at installation.
    return Weighted(a, b, stride, h, dsp_compare_noise_preserving_weight(s));
}
constexpr uint32_t kUsesMmx = CpuVariantFlag::UsesMmxRegisters;
#endif

// The plain entry asks for no CPU feature, which leaves a candidate on machines without MMX; on
// other architectures it is the whole list.
constexpr CpuVariant<CompareRoutine> noise_preserving_16[] = {
    {"plain", 0, dsp_compare_noise_preserving_16_for<MpegVideoState>},
#if defined(__i386__) || defined(__x86_64__)
    {"mmx", CpuFeature::Mmx, with_session_weight<dsp_compare_noise_preserving_weighted_16_mmx>, kUsesMmx},
#endif
};
constexpr CpuVariant<CompareRoutine> noise_preserving_8[] = {
    {"plain", 0, dsp_compare_noise_preserving_8_for<MpegVideoState>},
#if defined(__i386__) || defined(__x86_64__)
    {"mmx", CpuFeature::Mmx, with_session_weight<dsp_compare_noise_preserving_weighted_8_mmx>, kUsesMmx},
#endif
};

}  // namespace

const CpuVariantList<CompareRoutine> block_video_noise_preserving_16_variants(noise_preserving_16);
const CpuVariantList<CompareRoutine> block_video_noise_preserving_8_variants(noise_preserving_8);

void block_video_install_state_compares(DspKit *kit, const CodecSession *session) {
    // A null session counts as having neither flag set.
    const uint32_t excluded = cpu_variant_excluded(session && (session->flags & CodecFlag::BitExact),
                                                   session && (session->flags2 & CodecFlag2::Fast));
    const uint32_t features = kit->cpu_features;
    kit->compare_noise_preserving[0] = cpu_variant_choose(block_video_noise_preserving_16_variants, features, excluded);
    kit->compare_noise_preserving[1] = cpu_variant_choose(block_video_noise_preserving_8_variants, features, excluded);
}
