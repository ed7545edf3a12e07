// Glimmer's lifting wavelets: rows, columns and whole planes.
#include "codecs/glimmer/glimmer_wavelet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/glimmer/glimmer_lifting.h"

using glimmer_lifting::lift97_update;
using glimmer_lifting::mirror;

namespace {

// One row of scratch, kept per thread and only ever grown, so the row
// routines allocate nothing once the widest row has been seen.
class RowScratch {
public:
    // Every object on a thread shares this one vector. Two live at once would overwrite each
    // other, and a larger request may move the storage under an earlier pointer, so a row routine
    // must finish with its scratch before another takes it.
    explicit RowScratch(int n) {
        thread_local std::vector<int32_t> lines;
        if (lines.size() < static_cast<size_t>(n)) lines.resize(static_cast<size_t>(n));
        data_ = lines.data();
    }
    int32_t *data() { return data_; }

private:
    int32_t *data_;
};

// Rows of the step region: a separate pass per vertical lifting step, each
// reading rows of the other parity, mirrored at the edges.
template <class Op>
void vertical_pass(int32_t *buffer, int width, int height, ptrdiff_t stride, int parity, Op op) {
    // The pass can work in place because rows of one parity are changed from rows of the other,
    // which stay untouched until the next pass.
    for (int y = parity; y < height; y += 2) {
        int32_t *x = buffer + y * stride;
        const int32_t *a = buffer + mirror(y - 1, height) * stride;
        const int32_t *b = buffer + mirror(y + 1, height) * stride;
        for (int i = 0; i < width; i++) x[i] = op(x[i], a[i], b[i]);
    }
}

// Four-tap vertical pass of Lifting137: rows of the given parity get sign *
// (the 64-bit filter sum + 8) >> 4 with taps c1 (distance 1) and c3 (distance 3).
void vertical_pass_137(int32_t *buffer, int width, int height, ptrdiff_t stride, int parity, int c1, int c3, int sign) {
    for (int y = parity; y < height; y += 2) {
        int32_t *x = buffer + y * stride;
        const int32_t *a3 = buffer + mirror(y - 3, height) * stride;
        const int32_t *a1 = buffer + mirror(y - 1, height) * stride;
        const int32_t *b1 = buffer + mirror(y + 1, height) * stride;
        const int32_t *b3 = buffer + mirror(y + 3, height) * stride;
        for (int i = 0; i < width; i++) {
            // The products are summed in 64 bits so that large coefficients cannot overflow. On a
            // flat area of 100 with taps -9 and 1 the sum is -1592, the shift gives -100, and the
            // odd row becomes 0.
            const int64_t sum = int64_t(c3) * a3[i] + int64_t(c1) * a1[i] + int64_t(c1) * b1[i] + int64_t(c3) * b3[i] +
                                8;
            const int32_t term = static_cast<int32_t>(sum >> 4);
            // The sign is applied after rounding, so the opposite sign takes away exactly the term
            // that was added.
            x[i] = sign > 0 ? x[i] + term : x[i] - term;
        }
    }
}

// Horizontal Lifting137 pass on an interleaved row: positions of the parity
// get sign * term.
void horizontal_pass_137(int32_t *x, int width, int parity, int c1, int c3, int sign) {
    // Distances 1 and 3 both land on the other parity, so changing x[k] does not disturb later
    // positions of this pass.
    for (int k = parity; k < width; k += 2) {
        const int64_t sum = int64_t(c3) * x[mirror(k - 3, width)] + int64_t(c1) * x[mirror(k - 1, width)] +
                            int64_t(c1) * x[mirror(k + 1, width)] + int64_t(c3) * x[mirror(k + 3, width)] + 8;
        const int32_t term = static_cast<int32_t>(sum >> 4);
        x[k] = sign > 0 ? x[k] + term : x[k] - term;
    }
}

void deinterleave(int32_t *row, int width, int32_t *tmp) {
    // The low half gets the extra sample of an odd width: five samples a b c d e become a c e b d.
    const int w2 = (width + 1) >> 1;
    for (int i = 0; 2 * i < width; i++) tmp[i] = row[2 * i];
    for (int i = 0; 2 * i + 1 < width; i++) tmp[w2 + i] = row[2 * i + 1];
    std::memcpy(row, tmp, sizeof(int32_t) * static_cast<size_t>(width));
}

void interleave(int32_t *row, int width, int32_t *tmp) {
    const int w2 = (width + 1) >> 1;
    std::memcpy(tmp, row, sizeof(int32_t) * static_cast<size_t>(width));
    for (int i = 0; 2 * i < width; i++) row[2 * i] = tmp[i];
    for (int i = 0; 2 * i + 1 < width; i++) row[2 * i + 1] = tmp[w2 + i];
}

void horizontal_decompose(int32_t *row, int width, int kind) {
    switch (static_cast<GlimmerWaveletKind>(kind)) {
    case GlimmerWaveletKind::Lifting97: glimmer_horizontal_decompose_97(row, width); break;
    case GlimmerWaveletKind::Lifting53: glimmer_horizontal_decompose_53(row, width); break;
    case GlimmerWaveletKind::Lifting137: glimmer_horizontal_decompose_137(row, width); break;
    }
}

void forward_step(int32_t *buffer, int width, int height, ptrdiff_t stride, int kind) {
    // Rows are transformed before columns. The lifting steps round, so an inverse has to undo the
    // columns first to get back the same values.
    for (int y = 0; y < height; y++) horizontal_decompose(buffer + y * stride, width, kind);
    switch (static_cast<GlimmerWaveletKind>(kind)) {
    case GlimmerWaveletKind::Lifting97:
        // Four passes alternate between odd and even rows, each building on the one before, so
        // their order cannot change.
        vertical_pass(buffer, width, height, stride, 1,
                      [](int32_t x, int32_t a, int32_t b) { return x - ((3 * (a + b)) >> 1); });
        vertical_pass(buffer, width, height, stride, 0,
                      [](int32_t x, int32_t a, int32_t b) { return lift97_update(x, a + b); });
        vertical_pass(buffer, width, height, stride, 1, [](int32_t x, int32_t a, int32_t b) { return x + a + b; });
        vertical_pass(buffer, width, height, stride, 0,
                      [](int32_t x, int32_t a, int32_t b) { return x + ((3 * (a + b) + 4) >> 3); });
        break;
    case GlimmerWaveletKind::Lifting53:
        vertical_pass(buffer, width, height, stride, 1,
                      [](int32_t x, int32_t a, int32_t b) { return x - ((a + b) >> 1); });
        vertical_pass(buffer, width, height, stride, 0,
                      [](int32_t x, int32_t a, int32_t b) { return x + ((a + b + 2) >> 2); });
        break;
    case GlimmerWaveletKind::Lifting137:
        // Odd rows become the differences from a prediction by even rows, then even rows are
        // smoothed with those differences.
        vertical_pass_137(buffer, width, height, stride, 1, -9, 1, 1);
        vertical_pass_137(buffer, width, height, stride, 0, 5, -1, 1);
        break;
    }
}

}  // namespace

bool glimmer_wavelet_kind_invertible(int kind) {
    return kind == static_cast<int>(GlimmerWaveletKind::Lifting97) ||
           kind == static_cast<int>(GlimmerWaveletKind::Lifting53);
}

// Lifting137 reaches three samples to either side. With four samples, index -3 reflects to 3,
// which is still inside the region.
int glimmer_wavelet_min_region(int kind) { return kind == static_cast<int>(GlimmerWaveletKind::Lifting137) ? 4 : 2; }

bool glimmer_wavelet_levels_fit(int kind, int width, int height, int levels) {
    if (kind < 0 || kind > 2 || levels < 0 || levels > 8) return false;
    const int min = glimmer_wavelet_min_region(kind);
    // Every level halves the region, so the coarsest one decides. A width of 40 with five levels
    // ends at 40 >> 4 = 2, enough for a minimum of 2 but not of 4.
    for (int d = 0; d < levels; d++)
        if ((width >> d) < min || (height >> d) < min) return false;
    return true;
}

void glimmer_horizontal_decompose_97(int32_t *row, int width) {
    // The low half rounds up and the high half down, and hi starts right behind lo, so one copy at
    // the end writes both halves in place. The width must be at least 2, since the edge clamps
    // below need a high sample.
    const int w2 = (width + 1) >> 1, wh = width >> 1;
    RowScratch scratch(width);
    int32_t *lo = scratch.data(), *hi = lo + w2;
    for (int i = 0; i < wh; i++) {
        // At an even width the last odd sample has no right neighbour, so the left one counts
        // twice.
        const int32_t right = 2 * i + 2 < width ? row[2 * i + 2] : row[2 * i];
        // The negated product is shifted, which rounds the other way from the vertical pass. For a
        // neighbour sum of 1 this subtracts 2 where the vertical form subtracts 1, so the two
        // forms are not interchangeable and the compose must use this one.
        hi[i] = row[2 * i + 1] + ((-3 * (row[2 * i] + right)) >> 1);
    }
    for (int i = 0; i < w2; i++) {
        const int32_t s = hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1];
        lo[i] = lift97_update(row[2 * i], s);
    }
    for (int i = 0; i < wh; i++) hi[i] += lo[i] + lo[i + 1 < w2 ? i + 1 : w2 - 1];
    for (int i = 0; i < w2; i++) lo[i] += (3 * (hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1]) + 4) >> 3;
    std::memcpy(row, lo, sizeof(int32_t) * static_cast<size_t>(width));
}

void glimmer_horizontal_compose(int32_t *row, int width) {
    const int w2 = (width + 1) >> 1, wh = width >> 1;
    RowScratch scratch(width);
    int32_t *lo = scratch.data(), *hi = lo + w2;
    // The halves are copied out first, because writing the interleaved result would overwrite
    // coefficients still to be read.
    std::memcpy(lo, row, sizeof(int32_t) * static_cast<size_t>(width));
    // The four lifting steps are undone last to first. A low half of 100 with a high half of 0
    // returns to a flat row: hi becomes -200, the even samples 100 - (8 >> 4) = 100, and the odd
    // ones -200 + 300 = 100.
    for (int i = 0; i < w2; i++) lo[i] -= (3 * (hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1]) + 4) >> 3;
    for (int i = 0; i < wh; i++) hi[i] -= lo[i] + lo[i + 1 < w2 ? i + 1 : w2 - 1];
    for (int i = 0; i < w2; i++) {
        const int32_t s = hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1];
        // The term is worked out from the lifted value itself: lo = 100 with s = 0 gives (-392) >>
        // 4 = -25 and so 125.
        row[2 * i] = lo[i] - ((-s - 4 * lo[i] + 8) >> 4);
    }
    // This needs a loop of its own, as an odd sample depends on the even sample to its right,
    // which must be restored already.
    for (int i = 0; i < wh; i++) {
        const int32_t right = 2 * i + 2 < width ? row[2 * i + 2] : row[2 * i];
        row[2 * i + 1] = hi[i] - ((-3 * (row[2 * i] + right)) >> 1);
    }
}

void glimmer_vertical_compose(int32_t *row0, int32_t *row1, int32_t *row2, int32_t *row3, int32_t *row4, int32_t *row5,
                              int width) {
    // Columns do not depend on each other. The whole-plane inverse hands this routine to advance97
    // along with glimmer_horizontal_compose.
    for (int i = 0; i < width; i++)
        glimmer_lifting::compose97_column(row0[i], row1[i], row2[i], row3[i], row4[i], row5[i]);
}

void glimmer_horizontal_decompose_53(int32_t *row, int width) {
    const int w2 = (width + 1) >> 1, wh = width >> 1;
    RowScratch scratch(width);
    int32_t *lo = scratch.data(), *hi = lo + w2;
    // The row 10 12 14 17 gives the high values 0 and 3, the last from 17 - 14 because 14 is
    // mirrored. The low values are then 10 and 14 + ((0 + 3 + 2) >> 2) = 15, so the row ends as 10
    // 15 0 3.
    for (int i = 0; i < wh; i++) {
        const int32_t right = 2 * i + 2 < width ? row[2 * i + 2] : row[2 * i];
        hi[i] = row[2 * i + 1] + ((-(row[2 * i] + right)) >> 1);
    }
    for (int i = 0; i < w2; i++) lo[i] = row[2 * i] + ((hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1] + 2) >> 2);
    std::memcpy(row, lo, sizeof(int32_t) * static_cast<size_t>(width));
}

void glimmer_horizontal_compose_53(int32_t *row, int width) {
    const int w2 = (width + 1) >> 1, wh = width >> 1;
    RowScratch scratch(width);
    int32_t *lo = scratch.data(), *hi = lo + w2;
    std::memcpy(lo, row, sizeof(int32_t) * static_cast<size_t>(width));
    // Even samples come first, since they need only lo and hi; the odd ones then read them from
    // the row. For 10 15 0 3 this restores 10 and 14, then 12 and 17.
    for (int i = 0; i < w2; i++) row[2 * i] = lo[i] - ((hi[i > 0 ? i - 1 : 0] + hi[i < wh ? i : wh - 1] + 2) >> 2);
    for (int i = 0; i < wh; i++) {
        const int32_t right = 2 * i + 2 < width ? row[2 * i + 2] : row[2 * i];
        row[2 * i + 1] = hi[i] - ((-(row[2 * i] + right)) >> 1);
    }
}

void glimmer_horizontal_decompose_137(int32_t *row, int width) {
    // Lifting runs on the interleaved row and the halves are separated afterwards, so the inverse
    // has to interleave before it lifts.
    horizontal_pass_137(row, width, 1, -9, 1, 1);
    horizontal_pass_137(row, width, 0, 5, -1, 1);
    RowScratch scratch(width);
    deinterleave(row, width, scratch.data());
}

void glimmer_horizontal_compose_137(int32_t *row, int width) {
    {
        // The inner block ends the scratch's use before the lifting passes, which work in the row
        // itself.
        RowScratch scratch(width);
        interleave(row, width, scratch.data());
    }
    horizontal_pass_137(row, width, 0, 5, -1, -1);
    horizontal_pass_137(row, width, 1, -9, 1, -1);
}

void glimmer_inverse_step_137(int32_t *buffer, int width, int height, int stride) {
    // Even rows are restored first, because the odd rows were predicted from the original even
    // ones. The rows are composed once both column passes are done.
    vertical_pass_137(buffer, width, height, stride, 0, 5, -1, -1);
    vertical_pass_137(buffer, width, height, stride, 1, -9, 1, -1);
    for (int y = 0; y < height; y++) glimmer_horizontal_compose_137(buffer + static_cast<ptrdiff_t>(y) * stride, width);
}

void glimmer_forward_transform(int32_t *buffer, int width, int height, int stride, int kind, int levels) {
    if (kind < 0 || kind > 2) return;
    // After a step the low rows are the even ones and the low columns are packed to the left.
    // Doubling the stride and halving the width therefore selects just the low part: a 64 x 64
    // plane with stride 64 goes on as 32 x 32 with stride 128.
    for (int d = 0; d < levels; d++)
        forward_step(buffer, width >> d, height >> d, static_cast<ptrdiff_t>(stride) << d, kind);
}

void glimmer_inverse_transform(int32_t *buffer, int width, int height, int stride, int kind, int levels) {
    if (levels <= 0) return;
    if (kind == static_cast<int>(GlimmerWaveletKind::Lifting137)) {
        // The coarsest step runs first, because its output is the low part that the next finer
        // step reads.
        for (int d = levels - 1; d >= 0; d--) glimmer_inverse_step_137(buffer, width >> d, height >> d, stride << d);
        return;
    }
    if (kind != static_cast<int>(GlimmerWaveletKind::Lifting97) &&
        kind != static_cast<int>(GlimmerWaveletKind::Lifting53))
        return;
    // Every step advances in strips of four finest rows, so each row is
    // touched while it is in cache; the decoder's line pool follows the same order.
    GlimmerComposeCursor cursors[GLIMMER_WAVELET_MAX_LEVELS];
    // The cursor array has a fixed size, so a larger level count is cut down to it.
    if (levels > GLIMMER_WAVELET_MAX_LEVELS) levels = GLIMMER_WAVELET_MAX_LEVELS;
    const bool is97 = kind == static_cast<int>(GlimmerWaveletKind::Lifting97);
    // Every cursor is started before the first strip, as start reads coefficients the strips will
    // later change in place.
    for (int d = levels - 1; d >= 0; d--) {
        const ptrdiff_t step_stride = static_cast<ptrdiff_t>(stride) << d;
        auto rows = [&](int r) { return buffer + r * step_stride; };
        if (is97)
            glimmer_lifting::start97(&cursors[d], rows, height >> d);
        else
            glimmer_lifting::start53(&cursors[d], rows, height >> d);
    }
    for (int y = 0; y < height; y += 4) {
        // Within a strip the coarser steps go first, so the finer ones find their low rows
        // finished.
        for (int d = levels - 1; d >= 0; d--) {
            const int h = height >> d, w = width >> d;
            const ptrdiff_t step_stride = static_cast<ptrdiff_t>(stride) << d;
            auto rows = [&](int r) { return buffer + r * step_stride; };
            const int target = glimmer_lifting::synthesis_target(kind, y, d, h);
            // The target says how far this level must get for the current strip. The loop may run
            // several times or not at all, and it ends only because an advance moves next_row on.
            while (cursors[d].next_row <= target) {
                if (is97)
                    glimmer_lifting::advance97(&cursors[d], rows, w, h, glimmer_vertical_compose,
                                               glimmer_horizontal_compose);
                else
                    glimmer_lifting::advance53(&cursors[d], rows, w, h);
            }
        }
    }
}
