// Card abstraction of the three-way solver: one player's hands on one turn or river
// board grouped into buckets that share regrets and strategies.
//   river "strength": hands of equal showdown strength share a bucket;
//   river "k<N>":     N buckets of weighted strength percentiles;
//   turn "k<N>":      N clusters of a weighted k-means over each hand's histogram
//                     of river strength percentiles.
// Every function is pure; the k-means seeds its own generator with a constant.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/range.h"

namespace kv {

inline constexpr uint32_t NO_STRENGTH_GROUP = 0xFFFFFFFFu;
inline constexpr uint64_t DEFAULT_HISTOGRAM_BINS = 20;
inline constexpr uint64_t KMEANS_SEED = 0x5eed0001;
inline constexpr int KMEANS_MAX_PASSES = 50;

struct BucketMap {
  std::vector<uint32_t> ids;  // bucket of each hand, in hand-list order
  uint64_t count = 0;         // buckets 0..count-1, each used

  bool operator==(const BucketMap&) const = default;
};

// Tie groups of the 1326 combinations on a complete five-card board (0 weakest,
// ascending by hand strength; NO_STRENGTH_GROUP for combinations touching the
// board). The same numbering as the group_of table of a river ranking. A board of
// other than five cards is an internal error.
std::vector<uint32_t> strength_groups(std::span<const Card> board);

// Renumbers raw bucket values in place to 0..m-1 keeping their order; returns m
// (1 for an empty list).
uint64_t count_buckets(std::vector<uint32_t>& ids);

// River buckets from the tie groups of the board (group_of: 1326 entries by
// ComboIndex, e.g. the group_of table of a river ranking). k = 0: "strength".
BucketMap river_buckets(std::span<const uint32_t> group_of, const HandList& hands, uint64_t k);
// The same from the five board cards.
BucketMap river_bucket_map(const HandList& hands, std::span<const Card> board, uint64_t k);

// 1326 f32 values: each combination's strength position on the board scaled to
// [0, 1] (a tie group at the mean of its positions); NaN when it touches the board.
std::vector<float> river_strength_percentiles(std::span<const Card> board);
// Cumulative histograms (bins entries each) of every combination's strength
// percentile over the river cards it does not block; board exactly four cards.
std::vector<std::vector<double>> turn_histograms(std::span<const ComboIndex> combos, std::span<const Card> board,
                                                 uint64_t bins);
// Weighted k-means (L1 distance, k-means++ seeding with a fixed xorshift seed, at
// most 50 Lloyd passes); the cluster of each point.
std::vector<uint32_t> kmeans_buckets(const std::vector<std::vector<double>>& points, std::span<const double> weights,
                                     uint64_t k);
// Turn buckets of one player's hands on a four-card board.
BucketMap turn_bucket_map(const HandList& hands, std::span<const Card> board, uint64_t k, uint64_t bins);

}  // namespace kv
