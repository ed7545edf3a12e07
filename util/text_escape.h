// Escaping of text that came from files or users before it is shown.
#pragma once

#include <cstddef>

// Copies src into dest of size bytes with every control byte (below 32, and
// 127) written as "\xNN", so that a name taken from a file cannot move the
// cursor, recolour the terminal or start a fake log line. The copy is cut to
// fit, never inside an escape, and terminated (size 0 writes nothing; a null
// src is taken as empty). Returns the length the whole escaped text has.
size_t text_escape_controls(char *dest, const char *src, size_t size);
// The same for at most length bytes of src (stops earlier at a terminator).
size_t text_escape_controls_n(char *dest, const char *src, size_t length, size_t size);
