// Binary range coder whose decisions each adapt an 8-bit probability state
// owned by the caller, and the integer coding built on it. The per-decision
// operations are inline: they sit in the callers' per-sample loops.
#pragma once

#include <cstdint>

struct AdaptiveRangeCoder {
    int32_t low;           // encoder: interval start; decoder: code offset above it
    int32_t range;         // at least 256 between decisions
    int32_t outstanding;   // encoder: 0xFF bytes held behind pending_byte
    int32_t pending_byte;  // encoder: held byte, -1 until the first one exists
    uint8_t after_zero[256];
    uint8_t after_one[256];
    uint8_t *start;
    uint8_t *position;  // next byte; the decoder counts on past end
    uint8_t *end;
    int32_t overflowed;  // encoder: a byte fell past end and was dropped
    int32_t invalid;     // decoder: a symbol longer than its 32 states allow was met
};

// 32 states coding one integer: zero flag, unary exponent, sign, mantissa.
struct SymbolContext {
    uint8_t state[32];
};

inline constexpr int RANGE_CODER_STATE_FACTOR = 214748364;
inline constexpr int RANGE_CODER_STATE_LIMIT = 248;
// Largest magnitude a SymbolContext codes: exponent 10.
inline constexpr int RANGE_CODER_SYMBOL_MAX = (1 << 11) - 1;

void range_coder_start_writing(AdaptiveRangeCoder *c, uint8_t *buffer, int size);
void range_coder_start_reading(AdaptiveRangeCoder *c, const uint8_t *buffer, int size);
// Same arguments on both sides give the same tables; every state stays in 1..255.
void range_coder_make_state_tables(AdaptiveRangeCoder *c, int64_t factor, int limit);
// Bytes written from start. A decoder that decoded exactly the coded
// decisions stands one byte past this count.
int range_coder_flush(AdaptiveRangeCoder *c);
// Sets every state of a context to 128.
void symbol_context_reset(SymbolContext *ctx);

inline void range_coder_emit(AdaptiveRangeCoder *c, int byte) {
    if (c->position < c->end)
        *c->position++ = uint8_t(byte);
    else
        c->overflowed = 1;
}

inline void range_coder_renormalise_step(AdaptiveRangeCoder *c) {
    if (c->pending_byte < 0) {
        c->pending_byte = c->low >> 8;
    } else if (c->low <= 0xFF00) {
        range_coder_emit(c, c->pending_byte);
        for (; c->outstanding; c->outstanding--) range_coder_emit(c, 0xFF);
        c->pending_byte = c->low >> 8;
    } else if (c->low >= 0x10000) {
        range_coder_emit(c, c->pending_byte + 1);
        for (; c->outstanding; c->outstanding--) range_coder_emit(c, 0x00);
        c->pending_byte = (c->low >> 8) & 0xFF;
    } else {
        c->outstanding++;
    }
    c->low = (c->low & 0xFF) << 8;
    c->range <<= 8;
}

inline void range_coder_put_bit(AdaptiveRangeCoder *c, uint8_t *state, int bit) {
    const int s = *state;
    const int r1 = (c->range * s) >> 8;
    if (!bit) {
        c->range -= r1;
        *state = c->after_zero[s];
    } else {
        c->low += c->range - r1;
        c->range = r1;
        *state = c->after_one[s];
    }
    while (c->range < 256) range_coder_renormalise_step(c);
}

inline int range_coder_get_bit(AdaptiveRangeCoder *c, uint8_t *state) {
    const int s = *state;
    const int r1 = (c->range * s) >> 8;
    c->range -= r1;
    int bit;
    if (c->low < c->range) {
        bit = 0;
        *state = c->after_zero[s];
    } else {
        bit = 1;
        c->low -= c->range;
        c->range = r1;
        *state = c->after_one[s];
    }
    if (c->range < 256) {
        c->range <<= 8;
        c->low <<= 8;
        if (c->position < c->end) c->low += *c->position;
        c->position++;
    }
    return bit;
}

// -1 when |value| exceeds RANGE_CODER_SYMBOL_MAX (nothing coded), else 0.
int range_coder_put_symbol(AdaptiveRangeCoder *c, SymbolContext *ctx, int value, int is_signed);

// A corrupt stream whose exponent would run past the context sets
// c->invalid and gives 0.
inline int range_coder_get_symbol(AdaptiveRangeCoder *c, SymbolContext *ctx, int is_signed) {
    uint8_t *st = ctx->state;
    if (range_coder_get_bit(c, st)) return 0;
    int e = 0;
    while (range_coder_get_bit(c, st + 1 + e)) {
        if (++e > 10) {
            c->invalid = 1;
            return 0;
        }
    }
    int a = 1;
    for (int i = e - 1; i >= 0; i--) a = 2 * a + range_coder_get_bit(c, st + 22 + i);
    if (is_signed && range_coder_get_bit(c, st + 11 + e)) return -a;
    return a;
}
