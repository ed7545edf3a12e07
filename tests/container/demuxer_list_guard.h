// Descriptors appended by a test are unlinked again so the process-wide list
// stays as other tests expect it.
#pragma once

#include "container/container.h"
#include "container/format_registry.h"

class DemuxerListGuard {
public:
    DemuxerListGuard() {
        Demuxer *last = demuxer_list_head;
        while (last && last->next) last = last->next;
        previous_tail_ = last;
    }
    ~DemuxerListGuard() {
        if (previous_tail_)
            previous_tail_->next = nullptr;
        else
            demuxer_list_head = nullptr;
    }
    DemuxerListGuard(const DemuxerListGuard &) = delete;
    DemuxerListGuard &operator=(const DemuxerListGuard &) = delete;

private:
    Demuxer *previous_tail_;
};
