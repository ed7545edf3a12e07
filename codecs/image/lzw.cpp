// LZW reader (GIF and TIFF variants) and TIFF writer.
#include "codecs/image/lzw.h"

#include <cstring>

#include "util/memory.h"

namespace {

constexpr int MAX_BITS = 12;
constexpr int TABLE_SIZE = 1 << MAX_BITS;
// A string is at most one entry per table slot long, plus the repeated first
// byte of the code that is not yet in the table.
constexpr int STACK_SIZE = TABLE_SIZE + 1;

}  // namespace

struct LzwReader {
    const uint8_t *position;
    const uint8_t *end;
    int mode;
    int block_left;   // GIF: bytes left in the current sub-block
    bool data_ended;  // GIF: the empty sub-block was read
    bool finished;    // end code, end of data or a bad code
    uint32_t bit_buffer;
    int bit_count;
    int code_size, clear_code, end_code;
    int width, next_code, old_code, first_byte;
    int stack_top;
    uint16_t prefix[TABLE_SIZE];
    uint8_t suffix[TABLE_SIZE];
    uint8_t stack[STACK_SIZE];
};

int lzw_reader_open(LzwReader **state) {
    *state = static_cast<LzwReader *>(memory_alloc_zeroed(sizeof(LzwReader)));
    return *state ? 0 : -1;
}

void lzw_reader_close(LzwReader **state) { memory_free_and_clear(state); }

int lzw_reader_start(LzwReader *s, int code_size, const uint8_t *data, int size, int mode) {
    if (!s) return -1;
    s->finished = true;
    s->data_ended = true;
    s->stack_top = 0;
    if ((mode != LzwGif && mode != LzwTiff) || !data || size < 0) return -1;
    // Placed even when the code size is bad, so that the rest can be skipped.
    s->position = data;
    s->end = data + size;
    s->mode = mode;
    s->block_left = 0;
    s->data_ended = false;
    if (code_size < 1 || code_size > 8) return -1;
    s->finished = false;
    s->bit_buffer = 0;
    s->bit_count = 0;
    s->code_size = code_size;
    s->clear_code = 1 << code_size;
    s->end_code = s->clear_code + 1;
    s->width = code_size + 1;
    s->next_code = s->clear_code + 2;
    s->old_code = -1;
    s->first_byte = 0;
    s->stack_top = 0;
    return 0;
}

namespace {

// Next code, or -1 when the data ran out.
int read_code(LzwReader *s) {
    if (s->mode == LzwGif) {
        while (s->bit_count < s->width) {
            if (s->block_left == 0) {
                if (s->data_ended || s->position >= s->end) return -1;
                s->block_left = *s->position++;
                if (s->block_left == 0) {
                    s->data_ended = true;
                    return -1;
                }
            }
            if (s->position >= s->end) return -1;
            s->bit_buffer |= uint32_t{*s->position++} << s->bit_count;
            s->bit_count += 8;
            s->block_left--;
        }
        const int code = static_cast<int>(s->bit_buffer & ((1u << s->width) - 1));
        s->bit_buffer >>= s->width;
        s->bit_count -= s->width;
        return code;
    }
    while (s->bit_count < s->width) {
        if (s->position >= s->end) return -1;
        s->bit_buffer = s->bit_buffer << 8 | *s->position++;
        s->bit_count += 8;
    }
    s->bit_count -= s->width;
    return static_cast<int>((s->bit_buffer >> s->bit_count) & ((1u << s->width) - 1));
}

}  // namespace

int lzw_reader_fill(LzwReader *s, uint8_t *dst, int count) {
    if (!s) return 0;
    int written = 0;
    // TIFF widens one code before the table fills the width.
    const int early = s->mode == LzwTiff ? 1 : 0;
    while (written < count) {
        if (s->stack_top > 0) {
            while (s->stack_top > 0 && written < count) dst[written++] = s->stack[--s->stack_top];
            continue;
        }
        if (s->finished) break;
        int code = read_code(s);
        if (code < 0 || code == s->end_code) {
            s->finished = true;
            break;
        }
        if (code == s->clear_code) {
            s->width = s->code_size + 1;
            s->next_code = s->clear_code + 2;
            s->old_code = -1;
            continue;
        }
        if (s->old_code < 0) {
            if (code > s->clear_code) {
                s->finished = true;
                break;
            }
            dst[written++] = static_cast<uint8_t>(code);
            s->old_code = code;
            s->first_byte = code;
            continue;
        }
        const int in_code = code;
        if (code > s->next_code || (code == s->next_code && code >= TABLE_SIZE)) {
            s->finished = true;
            break;
        }
        int top = 0;
        if (code == s->next_code) {
            s->stack[top++] = static_cast<uint8_t>(s->first_byte);
            code = s->old_code;
        }
        // Every entry's prefix is a smaller code, so the walk ends; the stack
        // test only guards against a table that was never filled that way.
        while (code > s->end_code && top < STACK_SIZE - 1) {
            s->stack[top++] = s->suffix[code];
            code = s->prefix[code];
        }
        if (code > s->end_code) {
            s->finished = true;
            break;
        }
        s->stack[top++] = static_cast<uint8_t>(code);
        s->stack_top = top;
        s->first_byte = code;
        if (s->next_code < TABLE_SIZE) {
            s->prefix[s->next_code] = static_cast<uint16_t>(s->old_code);
            s->suffix[s->next_code] = static_cast<uint8_t>(code);
            s->next_code++;
            if (s->next_code + early >= (1 << s->width) && s->width < MAX_BITS) s->width++;
        }
        s->old_code = in_code;
    }
    return written;
}

void lzw_reader_skip_rest(LzwReader *s) {
    if (!s || s->mode != LzwGif || s->data_ended) return;
    s->finished = true;
    s->stack_top = 0;
    const auto skip = [s](int n) {
        const long left = s->end - s->position;
        s->position += n < left ? n : left;
    };
    skip(s->block_left);
    s->block_left = 0;
    while (s->position < s->end) {
        const int length = *s->position++;
        if (length == 0) break;
        skip(length);
    }
    s->data_ended = true;
}

const uint8_t *lzw_reader_position(const LzwReader *s) { return s ? s->position : nullptr; }

namespace {

// Open-addressed map from (prefix code, byte) to code; comfortably larger
// than the 4094 strings a table holds between clear codes.
constexpr int HASH_SIZE = 9001;

}  // namespace

struct LzwWriter {
    uint8_t *out;
    int room;
    int written;
    bool failed;
    uint32_t bits;
    int bit_count;
    int width;
    int next_code;
    int current;  // code of the string matched so far, -1 before the first byte
    bool started;  // the leading clear code is out
    int32_t keys[HASH_SIZE];  // (prefix << 8 | byte) + 1; 0 is an empty slot
    uint16_t codes[HASH_SIZE];
};

namespace {

constexpr int CLEAR = 256;
constexpr int END = 257;
constexpr int FIRST_FREE = 258;
// The writer clears the table one entry early so that a reader widening
// early never needs 13 bits.
constexpr int LAST_FREE = TABLE_SIZE - 2;

void put_code(LzwWriter *w, int code) {
    w->bits = w->bits << w->width | static_cast<uint32_t>(code);
    w->bit_count += w->width;
    while (w->bit_count >= 8) {
        w->bit_count -= 8;
        if (w->written >= w->room) {
            w->failed = true;
        } else {
            w->out[w->written++] = static_cast<uint8_t>(w->bits >> w->bit_count);
        }
    }
    w->bits &= (1u << w->bit_count) - 1;
}

void clear_table(LzwWriter *w) {
    memset(w->keys, 0, sizeof w->keys);
    w->width = 9;
    w->next_code = FIRST_FREE;
}

int slot_of(const LzwWriter *w, int32_t key) {
    unsigned slot = (static_cast<uint32_t>(key) * 2654435761u) % HASH_SIZE;
    while (w->keys[slot] != 0 && w->keys[slot] != key) slot = slot + 1 == HASH_SIZE ? 0 : slot + 1;
    return static_cast<int>(slot);
}

}  // namespace

int lzw_writer_state_size() { return static_cast<int>(sizeof(LzwWriter)); }

void lzw_writer_start(LzwWriter *w, uint8_t *out, int room, int max_bits) {
    w->out = out;
    w->room = room < 0 ? 0 : room;
    w->written = 0;
    w->failed = max_bits != MAX_BITS;
    w->bits = 0;
    w->bit_count = 0;
    w->current = -1;
    w->started = false;
    clear_table(w);
}

namespace {

void begin_stream(LzwWriter *w) {
    if (w->started) return;
    w->started = true;
    put_code(w, CLEAR);
}

}  // namespace

int lzw_writer_encode(LzwWriter *w, const uint8_t *src, int count) {
    const int before = w->written;
    begin_stream(w);
    for (int i = 0; i < count && !w->failed; i++) {
        const int byte = src[i];
        if (w->current < 0) {
            w->current = byte;
            continue;
        }
        const int32_t key = (w->current << 8 | byte) + 1;
        const int slot = slot_of(w, key);
        if (w->keys[slot] == key) {
            w->current = w->codes[slot];
            continue;
        }
        put_code(w, w->current);
        if (w->next_code == LAST_FREE) {
            put_code(w, CLEAR);
            clear_table(w);
        } else {
            w->keys[slot] = key;
            w->codes[slot] = static_cast<uint16_t>(w->next_code++);
            if (w->next_code >= 1 << w->width) w->width++;
        }
        w->current = byte;
    }
    return w->failed ? -1 : w->written - before;
}

int lzw_writer_flush(LzwWriter *w) {
    const int before = w->written;
    begin_stream(w);
    if (w->current >= 0) {
        put_code(w, w->current);
        // The reader adds an entry for this code too, and may widen before
        // it reads the end code.
        if (w->next_code + 1 >= 1 << w->width && w->width < MAX_BITS) w->width++;
        w->current = -1;
    }
    put_code(w, END);
    if (w->bit_count > 0) {
        w->bits <<= 8 - w->bit_count;
        w->bit_count = 8;
        const int width = w->width;
        w->width = 0;
        put_code(w, 0);
        w->width = width;
    }
    return w->failed ? -1 : w->written - before;
}
