// The Glimmer picture header: the key flag, the stream parameters of key
// pictures and five per-picture values coded as changes from the last
// picture's.
#pragma once

struct GlimmerState;

void glimmer_write_header(GlimmerState *g);
// 0, or -1 after logging when the header is damaged or asks for what this
// decoder cannot do (another format version or level count, a wavelet it
// cannot invert, a block depth outside 0..1, values out of range). The
// picture must then be refused; the level count, the reference limit and
// every array size stay as set up, so later pictures stay inside them.
int glimmer_read_header(GlimmerState *g);
