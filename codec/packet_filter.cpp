/*
 * Keeps registered filter descriptors in one intrusive list and runs packets through
 * heap-allocated states that point back at them. A descriptor must be registered before its name
 * can be opened, and must outlive the states made from it, since they hold its pointer and not a
 * copy.
 */
#include "codec/packet_filter.h"

#include <climits>
#include <cstring>

#include "codec/parser.h"
#include "util/memory.h"

namespace {

// Written only during start-up registration; read-only afterwards.
PacketFilter *g_filter_list = nullptr;

}  // namespace

void bitstream_filter_register(PacketFilter *filter) {
    if (!filter) return;
    // Compares descriptor addresses, not names: two descriptors sharing a name can both be listed,
    // and the later one hides the earlier from lookup by name.
    for (const PacketFilter *f = g_filter_list; f; f = f->next)
        if (f == filter) return;
    filter->next = g_filter_list;
    g_filter_list = filter;
}

PacketFilter *bitstream_filter_list_head() { return g_filter_list; }

PacketFilterState *bitstream_filter_open(const char *name) {
    if (!name) return nullptr;
    const PacketFilter *filter = g_filter_list;
    while (filter && !(filter->name && std::strcmp(filter->name, name) == 0)) filter = filter->next;
    if (!filter) return nullptr;

    auto *state = static_cast<PacketFilterState *>(memory_alloc_zeroed(sizeof(PacketFilterState)));
    if (!state) return nullptr;
    if (filter->private_size > 0) {
        state->private_state = memory_alloc_zeroed(static_cast<size_t>(filter->private_size));
        if (!state->private_state) {
            memory_free(state);
            return nullptr;
        }
    }
    state->filter = filter;
    return state;
}

int bitstream_filter_apply(PacketFilterState *state, CodecSession *session, const char *argument,
                           const uint8_t **output, int *output_size, const uint8_t *input, int input_size, int key) {
    *output = input;
    *output_size = input_size;
    return state->filter->filter(state, session, argument, output, output_size, input, input_size, key);
}

void bitstream_filter_close(PacketFilterState *state) {
    if (!state) return;
    // Descriptors carry no close routine, so only the block itself is freed, not memory it may
    // point to.
    memory_free(state->private_state);
    if (state->parser_state) parser_close(state->parser_state);
    memory_free(state);
}

uint8_t *bitstream_filter_alloc_output(int size) {
    // Keeps size plus padding within an int; size 0 passes and yields a block of padding alone.
    if (size < 0 || size > INT_MAX - PARSER_INPUT_PADDING) return nullptr;
    auto *bytes = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(size) + PARSER_INPUT_PADDING));
    if (bytes) std::memset(bytes + size, 0, PARSER_INPUT_PADDING);
    return bytes;
}
