// Bookkeeping of the reference pictures around each picture, shared by the
// encoder and the decoder.
#pragma once

struct GlimmerState;

// Before a picture starts: gives back every reference from the limit's last
// slot on, so the record that becomes the current picture holds no memory
// (the limit may have shrunk with the last key header).
void glimmer_release_unused_references(GlimmerState *g);
// After a picture: gives back the oldest kept reference.
void glimmer_release_oldest_reference(GlimmerState *g);
