// Packets written into a file by our muxer for the file name's format, read
// back by its demuxer and decoded: the game codecs' streams through their
// real containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec_session.h"

namespace game_test {

using Bytes = std::vector<uint8_t>;

// Hands each decoded picture to check; patch, when given, edits the written
// file before it is read back.
void through_container(const std::string &name, int32_t codec_id, int width, int height, int bits_per_sample,
                       const Bytes &extra, const std::vector<Bytes> &packets,
                       const std::function<void(const CodecSession *, const Picture &, size_t)> &check,
                       const std::function<void(Bytes &)> &patch = nullptr);

}  // namespace game_test
