/*
 * Passes frame-rate and picture-size texts on to the codec layer's parsers, and appends to pointer
 * arrays whose capacity is implied by their count.
 */
#include "container/container_util.h"

#include <climits>
#include <cstring>

#include "codec/codec_util.h"
#include "util/common.h"
#include "util/memory.h"

int container_util_parse_frame_rate(int *numerator, int *denominator, const char *text) {
    Ratio rate{0, 0};
    int result = frame_rate_parse(&rate, text);
    *numerator = rate.num;
    *denominator = rate.den;
    return result;
}

int container_util_parse_image_size(int *width, int *height, const char *text) {
    return image_size_parse(width, height, text);
}

int pointer_array_append(void *array_pointer, int *count, void *element) {
    int n = *count;
    // Refusing INT_MAX keeps n + 1 below from overflowing.
    if (n < 0 || n == INT_MAX) return ResultCode::Invalid;
    // The variable is read and written as bytes: it may be any T **.
    void **array;
    memcpy(&array, array_pointer, sizeof array);
    // True for 0 and powers of two, when the array is full: at 4 it grows to 8, and 5, 6 and 7
    // then fit without reallocating.
    if ((n & (n - 1)) == 0) {
        size_t capacity = n == 0 ? 1 : static_cast<size_t>(n) * 2;
        void **grown = static_cast<void **>(memory_realloc(array, capacity * sizeof *array));
        if (!grown) return ResultCode::NoMemory;
        array = grown;
        memcpy(array_pointer, &array, sizeof array);
    }
    array[n] = element;
    *count = n + 1;
    return n + 1;
}
