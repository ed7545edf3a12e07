// VC-1 decoders: wmv3 (simple and main profile, the sequence header as
// extra data, one picture a packet) and vc1 (advanced profile, start codes
// and emulation prevention). Progressive pictures only.
#pragma once

#include "codec/codec.h"

extern Codec wmv3_decoder;
extern Codec vc1_decoder;
