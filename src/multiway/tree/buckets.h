// Card-abstraction settings: the session keeps them, the solver builds its bucket
// maps from them.
#pragma once
#include <cstdint>

namespace kv {

struct BucketSettings {
  uint64_t turn_mode = 0;   // 0 exact, 1 k-means buckets on the turn
  uint64_t turn_k = 0;      // read only when turn_mode is 1
  uint64_t river_mode = 0;  // 0 exact, 1 bucketed on the river
  uint64_t river_k = 0;     // read only when river_mode is 1: 0 strength groups, N buckets
  uint64_t turn_histogram_bins = 20;

  bool operator==(const BucketSettings&) const = default;
};

}  // namespace kv
