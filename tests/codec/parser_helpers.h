// Running a parser the way the container layer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec_session.h"
#include "codec/parser.h"

// Feeds the stream in packets of the sizes given (taken in turn), each
// followed by its padding, and hands every frame the parser gives out to
// on_frame. The parser is not flushed.
void feed_parser(ParserState *state, CodecSession *session, const std::vector<uint8_t> &stream,
                 const std::vector<size_t> &packet_sizes, const std::function<void(const uint8_t *, int)> &on_frame);
