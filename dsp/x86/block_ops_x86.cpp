// Member lists of block transfer, pixel statistics, byte rows and the fast
// inverse transform's outputs, and their installer.
#include "dsp/block_ops.h"
#include "dsp/idct.h"
#include "dsp/idct_clear.h"
#include "dsp/x86/dsp_x86.h"

namespace {

// Feature masks for the table rows. The wider sets include the Mmx bit too, but kAvx2 does not
// name Sse2, so the two are separate requirements.
constexpr uint32_t kMmx = CpuFeature::Mmx, kMmx2 = CpuFeature::Mmx | CpuFeature::Mmx2,
                   kSse2 = CpuFeature::Mmx | CpuFeature::Sse2, kAvx2 = CpuFeature::Mmx | CpuFeature::Avx2;
// Marks rows whose routine works in MMX registers. These share storage with the x87 stack, so
// floating-point code may run after such a routine only once emms has been executed; the MMX2
// median member does not execute it itself. A new row using these registers needs the flag.
constexpr uint32_t kUsesMmx = CpuVariantFlag::UsesMmxRegisters;

// A row gives a name, the mask of needed features, the routine and, where needed, flags. The plain
// row has mask 0, so it asks nothing of the processor. The tables below share this layout, with
// the plain row first and the wider instruction sets later.
constexpr CpuVariant<LoadBlockRoutine> load_block[] = {
    {"plain", 0, dsp_load_block},
    {"mmx", kMmx, dsp_load_block_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_load_block_sse2},
};
constexpr CpuVariant<SubtractBlocksRoutine> subtract_blocks[] = {
    {"plain", 0, dsp_subtract_blocks},
    {"mmx", kMmx, dsp_subtract_blocks_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_subtract_blocks_sse2},
    {"avx2", kAvx2, dsp_subtract_blocks_avx2},
};
constexpr CpuVariant<StoreBlockRoutine> store_block_clamped[] = {
    {"plain", 0, dsp_store_block_clamped},
    {"mmx", kMmx, dsp_store_block_clamped_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_store_block_clamped_sse2},
};
// There is no SSE2 row here, so the signed store has an MMX routine as its only alternative to the
// plain one.
constexpr CpuVariant<StoreBlockRoutine> store_block_signed[] = {
    {"plain", 0, dsp_store_block_signed},
    {"mmx", kMmx, dsp_store_block_signed_mmx, kUsesMmx},
};
// Adding to dst has the same signature as storing to it, hence the shared routine type; the
// compiler would not notice a store routine listed here by mistake.
constexpr CpuVariant<StoreBlockRoutine> add_block_clamped[] = {
    {"plain", 0, dsp_add_block_clamped},
    {"mmx", kMmx, dsp_add_block_clamped_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_add_block_clamped_sse2},
};
constexpr CpuVariant<ClearBlocksRoutine> clear_six_blocks[] = {
    {"plain", 0, dsp_clear_six_blocks},
    {"mmx", kMmx, dsp_clear_six_blocks_mmx, kUsesMmx},
};
constexpr CpuVariant<PixelStatisticRoutine> pixel_sum_16x16[] = {
    {"plain", 0, dsp_pixel_sum_16x16},
    {"mmx", kMmx, dsp_pixel_sum_16x16_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_pixel_sum_16x16_sse2},
    {"avx2", kAvx2, dsp_pixel_sum_16x16_avx2},
};
constexpr CpuVariant<PixelStatisticRoutine> pixel_energy_16x16[] = {
    {"plain", 0, dsp_pixel_energy_16x16},
    {"mmx", kMmx, dsp_pixel_energy_16x16_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_pixel_energy_16x16_sse2},
    {"avx2", kAvx2, dsp_pixel_energy_16x16_avx2},
};
// No row here uses MMX registers, unlike the sum and energy tables.
constexpr CpuVariant<PixelDeviationRoutine> pixel_deviation_16x16[] = {
    {"plain", 0, dsp_pixel_deviation_16x16},
    {"sse2", kSse2, dsp_pixel_deviation_16x16_sse2},
};
constexpr CpuVariant<AddByteRowsRoutine> add_byte_rows[] = {
    {"plain", 0, dsp_add_byte_rows},
    {"mmx", kMmx, dsp_add_byte_rows_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_add_byte_rows_sse2},
    {"avx2", kAvx2, dsp_add_byte_rows_avx2},
};
constexpr CpuVariant<SubtractByteRowsRoutine> subtract_byte_rows[] = {
    {"plain", 0, dsp_subtract_byte_rows},
    {"mmx", kMmx, dsp_subtract_byte_rows_mmx, kUsesMmx},
    {"sse2", kSse2, dsp_subtract_byte_rows_sse2},
    {"avx2", kAvx2, dsp_subtract_byte_rows_avx2},
};
// The second row needs kMmx2 rather than kMmx because pminub and pmaxub on MMX registers came with
// that extension. Members have to agree on the carried left and above-left values as well as on
// the output bytes, since those feed the next call; the MMX2 and SSE2 ones both reduce them to a
// byte even when n is zero.
constexpr CpuVariant<MedianPredictionRoutine> subtract_median_prediction[] = {
    {"plain", 0, dsp_subtract_median_prediction},
    {"mmx2", kMmx2, dsp_subtract_median_prediction_mmx2, kUsesMmx},
    {"sse2", kSse2, dsp_subtract_median_prediction_sse2},
};

// The leading :: names the plain routines at global scope. The installers compare slots with these
// same functions, so a plain row and its guard have to change together.
constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_store[] = {
    {"plain", 0, ::idct_fast_store},
    {"avx2", kAvx2, dsp_idct_fast_store_avx2},
};
constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_add[] = {
    {"plain", 0, ::idct_fast_add},
    {"avx2", kAvx2, dsp_idct_fast_add_avx2},
};

// The fast transform has AVX2 routines of its own for the clearing forms, where the accurate one
// wraps its ordinary members.
constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_store_clear[] = {
    {"plain", 0, ::idct_fast_store_clear},
    {"avx2", kAvx2, dsp_idct_fast_store_clear_avx2},
};
constexpr CpuVariant<InverseTransformOutputRoutine> fast_transform_add_clear[] = {
    {"plain", 0, ::idct_fast_add_clear},
    {"avx2", kAvx2, dsp_idct_fast_add_clear_avx2},
};

constexpr CpuVariant<InverseTransformOutputRoutine> default_transform_store[] = {
    {"plain", 0, ::idct_default_store},
    {"avx2", kAvx2, dsp_idct_default_store_avx2},
};
constexpr CpuVariant<InverseTransformOutputRoutine> default_transform_add[] = {
    {"plain", 0, ::idct_default_add},
    {"avx2", kAvx2, dsp_idct_default_add_avx2},
};
// The accurate transform's member keeps the block in memory between its
// passes: its clearing form is the member, then the clear.
constexpr CpuVariant<InverseTransformOutputRoutine> default_transform_store_clear[] = {
    {"plain", 0, ::idct_default_store_clear},
    {"avx2", kAvx2, dsp_idct_then_clear<dsp_idct_default_store_avx2>},
};
// The member is a template argument, so each instantiation is an ordinary function with its own
// address that fits the table like any other routine.
constexpr CpuVariant<InverseTransformOutputRoutine> default_transform_add_clear[] = {
    {"plain", 0, ::idct_default_add_clear},
    {"avx2", kAvx2, dsp_idct_then_clear<dsp_idct_default_add_avx2>},
};

}  // namespace

// Pastes the array name into the public name: load_block becomes dsp_load_block_variants, built
// from the array load_block. A const object at namespace scope is local to its source file unless
// already declared extern, so a new list needs such a declaration to be reachable from elsewhere.
#define DSP_LIST(type, name) const CpuVariantList<type> dsp_##name##_variants(name)
DSP_LIST(LoadBlockRoutine, load_block);
DSP_LIST(SubtractBlocksRoutine, subtract_blocks);
DSP_LIST(StoreBlockRoutine, store_block_clamped);
DSP_LIST(StoreBlockRoutine, store_block_signed);
DSP_LIST(StoreBlockRoutine, add_block_clamped);
DSP_LIST(ClearBlocksRoutine, clear_six_blocks);
DSP_LIST(PixelStatisticRoutine, pixel_sum_16x16);
DSP_LIST(PixelStatisticRoutine, pixel_energy_16x16);
DSP_LIST(PixelDeviationRoutine, pixel_deviation_16x16);
DSP_LIST(AddByteRowsRoutine, add_byte_rows);
DSP_LIST(SubtractByteRowsRoutine, subtract_byte_rows);
DSP_LIST(MedianPredictionRoutine, subtract_median_prediction);
#undef DSP_LIST
// The transform lists are spelled out since their public names do not follow from the array names:
// fast_transform_store feeds dsp_idct_fast_store_variants, a name the macro cannot form.
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_store_variants(fast_transform_store);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_add_variants(fast_transform_add);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_store_variants(default_transform_store);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_add_variants(default_transform_add);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_store_clear_variants(fast_transform_store_clear);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_fast_add_clear_variants(fast_transform_add_clear);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_store_clear_variants(default_transform_store_clear);
const CpuVariantList<InverseTransformOutputRoutine> dsp_idct_default_add_clear_variants(default_transform_add_clear);

// Offers the accurate transform's members only to slots that still hold its plain routine, so the
// plain pointers have to be in the kit before this call. A slot set to the fast transform or to
// some other routine is left alone.
void dsp_kit_init_x86_accurate_transform(DspKit *kit, uint32_t f, uint32_t excluded) {
    if (kit->inverse_dct_store == ::idct_default_store)
        cpu_variant_install(kit->inverse_dct_store, dsp_idct_default_store_variants, f, excluded);
    if (kit->inverse_dct_add == ::idct_default_add)
        cpu_variant_install(kit->inverse_dct_add, dsp_idct_default_add_variants, f, excluded);
    // The clearing slots are tested on their own, so a kit whose slots hold different transforms
    // is handled slot by slot.
    if (kit->inverse_dct_store_clear == ::idct_default_store_clear)
        cpu_variant_install(kit->inverse_dct_store_clear, dsp_idct_default_store_clear_variants, f, excluded);
    if (kit->inverse_dct_add_clear == ::idct_default_add_clear)
        cpu_variant_install(kit->inverse_dct_add_clear, dsp_idct_default_add_clear_variants, f, excluded);
}

// The first twelve slots are offered their lists whatever they hold, while the four transform
// slots are checked first. The feature mask f and the excluded mask go unchanged to each
// installation.
void dsp_kit_init_x86_block(DspKit *kit, uint32_t f, uint32_t excluded) {
    cpu_variant_install(kit->load_block, dsp_load_block_variants, f, excluded);
    cpu_variant_install(kit->subtract_blocks, dsp_subtract_blocks_variants, f, excluded);
    cpu_variant_install(kit->store_block_clamped, dsp_store_block_clamped_variants, f, excluded);
    cpu_variant_install(kit->store_block_signed, dsp_store_block_signed_variants, f, excluded);
    cpu_variant_install(kit->add_block_clamped, dsp_add_block_clamped_variants, f, excluded);
    cpu_variant_install(kit->clear_six_blocks, dsp_clear_six_blocks_variants, f, excluded);
    cpu_variant_install(kit->pixel_sum_16x16, dsp_pixel_sum_16x16_variants, f, excluded);
    cpu_variant_install(kit->pixel_energy_16x16, dsp_pixel_energy_16x16_variants, f, excluded);
    cpu_variant_install(kit->pixel_deviation_16x16, dsp_pixel_deviation_16x16_variants, f, excluded);
    cpu_variant_install(kit->add_byte_rows, dsp_add_byte_rows_variants, f, excluded);
    cpu_variant_install(kit->subtract_byte_rows, dsp_subtract_byte_rows_variants, f, excluded);
    cpu_variant_install(kit->subtract_median_prediction, dsp_subtract_median_prediction_variants, f, excluded);
    // The transform's slots follow the session's choice: only the fast
    // transform has members here.
    if (kit->inverse_dct_store == ::idct_fast_store)
        cpu_variant_install(kit->inverse_dct_store, dsp_idct_fast_store_variants, f, excluded);
    // A slot holding ::idct_default_add fails this test and is left to
    // dsp_kit_init_x86_accurate_transform. The two installers look for different plain routines,
    // so neither takes over a slot meant for the other.
    if (kit->inverse_dct_add == ::idct_fast_add)
        cpu_variant_install(kit->inverse_dct_add, dsp_idct_fast_add_variants, f, excluded);
    if (kit->inverse_dct_store_clear == ::idct_fast_store_clear)
        cpu_variant_install(kit->inverse_dct_store_clear, dsp_idct_fast_store_clear_variants, f, excluded);
    // Clearing and non-clearing slots need matching lists: a routine that does not clear,
    // installed here, would leave old coefficients in the block for a caller that relies on the
    // clear.
    if (kit->inverse_dct_add_clear == ::idct_fast_add_clear)
        cpu_variant_install(kit->inverse_dct_add_clear, dsp_idct_fast_add_clear_variants, f, excluded);
}
