// Starting, flushing and the state tables of the adaptive range coder.
#include "codec/range_coder.h"

#include <cstring>

void range_coder_start_writing(AdaptiveRangeCoder *c, uint8_t *buffer, int size) {
    c->start = c->position = buffer;
    c->end = buffer + (size > 0 ? size : 0);
    c->low = 0;
    c->range = 0xFF00;
    c->outstanding = 0;
    c->pending_byte = -1;
    c->overflowed = 0;
    c->invalid = 0;
}

// The decoder's low holds the first two bytes: the encoder's 16-bit low
// window, whose top byte is the first one produced.
void range_coder_start_reading(AdaptiveRangeCoder *c, const uint8_t *buffer, int size) {
    c->start = c->position = const_cast<uint8_t *>(buffer);
    c->end = c->start + (size > 0 ? size : 0);
    c->low = 0;
    for (int i = 0; i < 2; i++) {
        c->low <<= 8;
        if (c->position < c->end) c->low += *c->position;
        c->position++;
    }
    c->range = 0xFF00;
    c->outstanding = 0;
    c->pending_byte = -1;
    c->overflowed = 0;
    c->invalid = 0;
    // A corrupt start may lie above the interval; any value inside it decodes.
    if (c->low >= c->range) c->low = c->range - 1;
}

// A 1 moves the state a factor/2^32 share of the way up towards 256, a 0
// the same share down towards 0, each at least one step, kept within
// 256 - limit .. limit.
void range_coder_make_state_tables(AdaptiveRangeCoder *c, int64_t factor, int limit) {
    if (limit > 255) limit = 255;
    if (limit < 129) limit = 129;
    const int floor_state = 256 - limit;
    for (int s = 0; s < 256; s++) {
        const int64_t k = s < 1 ? 1 : s;
        int64_t up = ((256 - k) * factor) >> 32;
        int64_t down = (k * factor) >> 32;
        if (up < 1) up = 1;
        if (down < 1) down = 1;
        int64_t one = k + up, zero = k - down;
        if (one > limit) one = limit;
        if (one < floor_state) one = floor_state;
        if (zero < floor_state) zero = floor_state;
        if (zero > limit) zero = limit;
        c->after_one[s] = uint8_t(one);
        c->after_zero[s] = uint8_t(zero);
    }
}

// The final value is low rounded up to a multiple of 256: still inside the
// interval (range >= 256), and its low byte is 0, which the decoder reads
// past the end anyway, so only its top byte is written.
int range_coder_flush(AdaptiveRangeCoder *c) {
    c->low = (c->low + 0xFF) & ~0xFF;
    c->range = 0xFF;
    range_coder_renormalise_step(c);
    range_coder_emit(c, c->pending_byte);
    for (; c->outstanding; c->outstanding--) range_coder_emit(c, 0xFF);
    c->pending_byte = -1;
    return int(c->position - c->start);
}

void symbol_context_reset(SymbolContext *ctx) { std::memset(ctx->state, 128, sizeof ctx->state); }

int range_coder_put_symbol(AdaptiveRangeCoder *c, SymbolContext *ctx, int value, int is_signed) {
    uint8_t *st = ctx->state;
    if (value == 0) {
        range_coder_put_bit(c, st, 1);
        return 0;
    }
    const int a = value < 0 ? -value : value;
    if (a > RANGE_CODER_SYMBOL_MAX || (!is_signed && value < 0)) return -1;
    const int e = 31 - __builtin_clz(unsigned(a));
    range_coder_put_bit(c, st, 0);
    for (int i = 0; i < e; i++) range_coder_put_bit(c, st + 1 + i, 1);
    range_coder_put_bit(c, st + 1 + e, 0);
    for (int i = e - 1; i >= 0; i--) range_coder_put_bit(c, st + 22 + i, (a >> i) & 1);
    if (is_signed) range_coder_put_bit(c, st + 11 + e, value < 0);
    return 0;
}
