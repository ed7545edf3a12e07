// Picture filter hooks. There is no loader, so frame_hook_add only reports
// that; the list and its calling path are complete for when one exists.
#include "frontend/frame_hooks.h"

#include "util/log.h"
#include "util/memory.h"

FrameHook *frame_hook_list = nullptr;

int frame_hook_add(int word_count, char **words) {
    (void)word_count;
    (void)words;
    log_message(nullptr, LogLevel::Error, "picture filter hooks cannot be loaded in this build\n");
    return 1;
}

void frame_hook_process_all(ImagePlanes *picture, int32_t layout, int width, int height, int64_t pts) {
    for (FrameHook *hook = frame_hook_list; hook; hook = hook->next)
        hook->process(hook->context, picture, layout, width, height, pts);
}

void frame_hook_release_all() {
    FrameHook *hook = frame_hook_list;
    frame_hook_list = nullptr;
    while (hook) {
        FrameHook *next = hook->next;
        if (hook->release) hook->release(hook->context);
        memory_free(hook);
        hook = next;
    }
}
