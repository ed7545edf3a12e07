// Frame-rate and picture-size texts and a growing pointer array for formats
// and the front end.
#pragma once

// The codec layer's frame_rate_parse; its rate goes to *numerator and
// *denominator (also when it is refused). Returns 0 or -1.
int container_util_parse_frame_rate(int *numerator, int *denominator, const char *text);
// The codec layer's image_size_parse: 0 with the size stored, or -1.
int container_util_parse_image_size(int *width, int *height, const char *text);

// Appends element to the pointer array at *array_pointer (the address of a
// T ** variable) holding *count elements. The array grows to twice the count
// when the count is 0 (to 1) or a power of two, so it must only ever be grown
// here. Returns the new count; on failure (ResultCode::NoMemory, or
// ResultCode::Invalid for a negative count or one at INT_MAX) the
// array and the count are left as they were.
int pointer_array_append(void *array_pointer, int *count, void *element);
