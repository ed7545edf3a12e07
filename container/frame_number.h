// File names with a frame-number pattern ("img%03d.png").
#pragma once

// Expands the one "%<width>d" directive of pattern with number (zero-padded to
// at least width digits; "%%" is a literal '%') into buffer of size bytes.
// Literal characters that do not fit are dropped. Returns 0, or -1 with the
// buffer terminated where it stands when the pattern has no directive or a
// second one, '%' is followed by anything else, or the number does not fit.
int file_name_expand_frame_number(char *buffer, int size, const char *pattern, int number);

// 1 when name expands with number 1, else 0 (also for a null name).
int file_name_test_frame_number(const char *name);
