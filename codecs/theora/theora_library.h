// libtheora's legacy encoder routines, loaded when a Theora encoder is first
// opened. Debian's libtheoradec drags in about twenty graphics libraries, and
// libtheoraenc cannot load without it, so linking them would cost every run
// of the converter their start-up time.
#pragma once

#include <theora/theora.h>

struct TheoraLibrary {
    decltype(&theora_info_init) info_init;
    decltype(&theora_info_clear) info_clear;
    decltype(&theora_comment_init) comment_init;
    decltype(&theora_comment_clear) comment_clear;
    decltype(&theora_clear) clear;
    decltype(&theora_encode_init) encode_init;
    decltype(&theora_encode_header) encode_header;
    decltype(&theora_encode_comment) encode_comment;
    decltype(&theora_encode_tables) encode_tables;
    decltype(&theora_encode_YUVin) encode_yuv_in;
    decltype(&theora_encode_packetout) encode_packetout;
};

// The routines, or null with *why saying what could not be loaded. Loads once
// per process and never unloads; safe to call from several threads.
const TheoraLibrary *theora_library(const char **why);
