// Giving back reference pictures the list no longer keeps.
#include "codecs/glimmer/glimmer_reference.h"

#include "codecs/glimmer/glimmer_state.h"

// Hands pictures back to the session, from the limit's last slot to the array's end or just that
// one slot, skipping slots whose first plane is null.
void glimmer_release_unused_references(GlimmerState *g) {
    CodecSession *s = g->session;
    for (int i = g->reference_limit - 1; i < GLIMMER_MAX_REFERENCES; i++)
        if (i >= 0 && g->reference_pictures[i].planes[0]) s->release_picture(s, &g->reference_pictures[i]);
}

void glimmer_release_oldest_reference(GlimmerState *g) {
    Picture &oldest = g->reference_pictures[g->reference_limit - 1];
    if (oldest.planes[0]) g->session->release_picture(g->session, &oldest);
}
