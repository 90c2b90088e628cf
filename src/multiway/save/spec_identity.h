// The identity of a three-way spot: a SHA-256 digest that does not depend on how the
// four suits are labelled. The digest covers the suit-free settings (players, pot,
// stacks, sizes, gates, card abstraction, accumulator storage) and the smallest of
// the 24 suit relabellings of the board and ranges; the suit map names the
// relabelling that gave it. Two spots that differ only by a suit relabelling, or by
// the order and repetition of typed bet sizes, share one hash.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/range.h"
#include "multiway/tree/buckets.h"
#include "multiway/tree/spot.h"

namespace kv {

// Byte s is the image of suit s.
using SuitPermutation = std::array<uint8_t, 4>;

struct SpecIdentity {
  std::string spec_hash;  // 64 lower-case hex digits
  SuitPermutation suit_map{0, 1, 2, 3};
};

// The 24 permutations of the four suits in lexicographic order of their bytes,
// identity first.
const std::array<SuitPermutation, 24>& suit_permutations();

// The suit-free bytes of a spot: what the digest covers before the suit image.
std::vector<uint8_t> canonical_spec_bytes(const Spot& spot, const BucketSettings& buckets, bool acc16);
// The board and ranges relabelled by p: the mapped board sorted, then per player the
// 1326 weights moved to the mapped combinations (combinations touching the board 0).
std::vector<uint8_t> suit_image(const Spot& spot, std::span<const Range> ranges, const SuitPermutation& p);

// The identity of a spot (not validated here) with one range per player.
SpecIdentity spec_identity(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets, bool acc16);

// "c>c d>d h>h s>s" for the identity: each suit and its image, suits in c d h s order.
std::string suit_map_text(const SuitPermutation& p);

}  // namespace kv
