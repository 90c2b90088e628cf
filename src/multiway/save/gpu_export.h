// The file a separate GPU solver reads: magic "MWGPUX01", then named arrays back to
// back (16-byte blank-padded name, a type letter, a u64 element count and the
// little-endian elements): ranges, the tree as flat arrays, pot layers, river
// strength groups, and, where they apply, the bucket maps and the suit symmetries.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "multiway/save/container.h"
#include "multiway/solver/solver.h"

namespace kv::mw {

// Appends one array: name, type letter ('d' f64, 'u' u8, 'i' u32, 'q' u64, 'h' u16),
// element count, then the element bytes.
void put_gpu_array(std::vector<uint8_t>& out, std::string_view name, char type, uint64_t count,
                   std::span<const uint8_t> bytes);
// The whole file of a three-player solver (its NodeImages are read, nothing else changes).
std::vector<uint8_t> build_gpu_export(const ThreeWaySolver& solver, const BucketSettings& buckets);
// Writes the file through "<path>.part", synced before the rename; a failure leaves
// no part file. Returns the file's size.
IoResult<uint64_t> write_gpu_export(const ThreeWaySolver& solver, const BucketSettings& buckets,
                                    const std::string& path);

}  // namespace kv::mw
