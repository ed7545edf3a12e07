/*
 * Keeps the codec descriptors in a singly linked list, searched from the front, and builds the
 * shared CRC tables once. The list links the callers' own descriptors through Codec::next, so they
 * must outlive its use.
 */
#include "codec/codec_registry.h"

#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/tracked_alloc.h"
#include "util/crc.h"

const uint32_t *crc_table_32 = nullptr;
const uint32_t *crc_table_16 = nullptr;
const uint32_t *crc_table_8 = nullptr;

namespace {

// Written only during start-up, on the main thread; read-only afterwards.
Codec *g_first_codec = nullptr;

Codec *find_codec(bool want_decoder, int32_t codec_id, const char *name) {
    for (Codec *c = g_first_codec; c; c = c->next) {
        // Entries lacking the wanted direction are passed over, so a decoder and an encoder may
        // share an identifier or name as separate descriptors.
        if (want_decoder ? !c->decode : !c->encode) continue;
        if (name ? (c->name && std::strcmp(c->name, name) == 0) : c->id == codec_id) return c;
    }
    return nullptr;
}

const uint32_t *build_crc_table(int bits, uint32_t polynomial) {
    auto *table = static_cast<uint32_t *>(tracked_alloc_zeroed(CRC_TABLE_BYTES));
    // A table left unfilled would check every CRC wrong; callers treat null as missing.
    if (!table || crc_table_init(table, 0, bits, polynomial, CRC_TABLE_BYTES) < 0) return nullptr;
    return table;
}

}  // namespace

void codec_registry_add(Codec *codec) {
    // Walking the links themselves makes an empty list no special case. A descriptor must not be
    // added twice: with A, B, C listed, adding A again clears its next and leaves A alone.
    Codec **link = &g_first_codec;
    while (*link) link = &(*link)->next;
    *link = codec;
    codec->next = nullptr;
}

Codec *codec_registry_find_decoder(int32_t codec_id) { return find_codec(true, codec_id, nullptr); }
Codec *codec_registry_find_encoder(int32_t codec_id) { return find_codec(false, codec_id, nullptr); }

// A null name would make find_codec search for identifier 0 instead.
Codec *codec_registry_find_decoder_by_name(const char *name) { return name ? find_codec(true, 0, name) : nullptr; }

Codec *codec_registry_find_encoder_by_name(const char *name) { return name ? find_codec(false, 0, name) : nullptr; }

Codec *codec_registry_head() { return g_first_codec; }

void codec_layer_init_tables() {
    static std::once_flag once;
    // Failed allocations are not retried, since the routine still returns normally.
    std::call_once(once, [] {
        crc_table_32 = build_crc_table(32, 0x04C11DB7);
        crc_table_16 = build_crc_table(16, 0x8005);
        crc_table_8 = build_crc_table(8, 0x07);
    });
}
