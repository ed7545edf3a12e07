#include "container/format_registry.h"

#include <cstring>

Demuxer *demuxer_list_head = nullptr;
Muxer *muxer_list_head = nullptr;

// Appending a listed descriptor again would cut the list after it (or close a
// loop), so a descriptor already listed is left where it is.
template <typename Descriptor>
static void list_append(Descriptor **head, Descriptor *descriptor) {
    Descriptor **link = head;
    while (*link) {
        if (*link == descriptor) return;
        link = &(*link)->next;
    }
    descriptor->next = nullptr;
    *link = descriptor;
}

template <typename Descriptor>
static Descriptor *list_find(Descriptor *head, const char *name) {
    if (!name) return nullptr;
    for (Descriptor *d = head; d; d = d->next)
        if (d->name && std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}

void demuxer_list_append(Demuxer *demuxer) { list_append(&demuxer_list_head, demuxer); }
void muxer_list_append(Muxer *muxer) { list_append(&muxer_list_head, muxer); }
Demuxer *demuxer_find_by_name(const char *name) { return list_find(demuxer_list_head, name); }
Muxer *muxer_find_by_name(const char *name) { return list_find(muxer_list_head, name); }
