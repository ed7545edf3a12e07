// Uncompressed palette pictures as our raw video encoder hands them to a
// muxer: width x height index bytes, then the palette (256 0xAARRGGBB words
// in machine order). Containers that keep the palette in their headers take
// it from here and store the indices alone.
#pragma once

#include <cstdint>

struct CodecSession;

inline constexpr int RAW_PALETTE_BYTES = 1024;

// Raw video in the palette layout, of a size with a picture.
bool raw_palette_stream(const CodecSession *session);

// Bytes of indices in a packet of such a stream (0 when it holds fewer than
// one picture's); *palette points at the packet's palette, or is null when
// the packet carries none.
int raw_palette_split(const CodecSession *session, const uint8_t *payload, int size, const uint8_t **palette);

// The palette a stream brings in its extra data (a copied AVI stream's
// colour table, B, G, R, 0 per entry) into out; the entries taken, 0 when none.
int raw_palette_from_extra_data(const CodecSession *session, uint32_t out[256]);
