// Fuzz targets of the flop-file readers, each taking one input of bytes. A target must
// return for every input (refusing is fine); a crash, a hang or a sanitizer report is
// a finding. They plug into any driver: a mutation loop or a coverage-guided engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv::fuzz {

// The index parser: the first 59 bytes are taken as the header the digest covers, the
// rest as the index.
void v5_index_target(std::span<const uint8_t> data);

// The block decoders: the input is decoded as a raw flop block on a fixed flop, then
// as a raw turn block with the hand lists of two fixed ranges.
void v5_blocks_target(std::span<const uint8_t> data);

// The part-file reader and the lazy open: the input is written to `dir`/main as a
// flop file, opened lazily, and every turn block is read, verified and decoded; the
// second half of the input is also registered as a part file at each block's offset.
void v5_parts_target(std::span<const uint8_t> data, const std::string& dir);

}  // namespace kv::fuzz
