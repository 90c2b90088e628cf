/*
 * Builds an identity for a three-way spot that does not depend on how the suits are labelled.
 * canonical_spec_bytes writes the settings that carry no suits in a fixed order, with size lists
 * reduced to sorted sets and zeros of either sign written alike. suit_image relabels the board and
 * every range under one of the 24 suit permutations from suit_permutations. spec_identity tries
 * all 24 images, keeps the byte-wise smallest and appends it to the settings bytes. It hashes the
 * result with SHA-256 through OpenSSL and returns the hex digest together with the permutation
 * that gave that image, which suit_map_text prints.
 */
#include "multiway/save/spec_identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/fatal.h"
#include "common/le_bytes.h"

namespace kv {

namespace {

constexpr char SPEC_DOMAIN[] = "kestrivane-mw spec v1";  // written with its zero byte
constexpr char GATE_TAG[] = "allin_below";               // written with its zero byte

// Zero of either sign is written as +0 so that -0 and 0 name the same spot.
void put_value_f64(std::vector<uint8_t>& out, double v) { put_u64(out, v == 0.0 ? 0 : std::bit_cast<uint64_t>(v)); }
// The terminating zero is copied with the text, so one text can never run into the bytes that
// follow it.
void put_text_z(std::vector<uint8_t>& out, const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  out.insert(out.end(), text, text + n);
}

// A size list as a set: ascending, each value once, so the order and repetition in
// which sizes were typed do not change the bytes.
void put_size_list(std::vector<uint8_t>& out, const std::vector<double>& sizes, bool allin) {
  // Works on a copy so the spot's own list keeps its typed order. Example: {0.5, 0.33, 0.5}
  // becomes {0.33, 0.5}, written as a count of 2, the two values, then the all-in flag byte.
  std::vector<double> v = sizes;
  if (v.size() >= 2 && std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); }))
    internal_error("a size list holds NaN");
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  put_u32(out, v.size());
  for (double x : v) put_value_f64(out, x);
  put_u8(out, allin ? 1 : 0);
}

// Keeps the bits above the low two and replaces the low two (the suit) with its image. For card
// 13, 13 & 0xFC = 12 and 13 & 3 = 1, giving 12 + p[1].
Card map_card(Card c, const SuitPermutation& p) { return static_cast<Card>((c & 0xFC) + p[c & 3]); }

}  // namespace

const std::array<SuitPermutation, 24>& suit_permutations() {
  // Filled once, on the first call. next_permutation, started from the sorted {0,1,2,3}, steps
  // through all orderings in lexicographic order and returns false after the last, so exactly 24
  // entries are written.
  static const std::array<SuitPermutation, 24> perms = [] {
    std::array<SuitPermutation, 24> out{};
    SuitPermutation p{0, 1, 2, 3};
    std::size_t i = 0;
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return perms;
}

std::vector<uint8_t> canonical_spec_bytes(const Spot& spot, const BucketSettings& buckets, bool acc16) {
  std::vector<uint8_t> out;
  put_text_z(out, SPEC_DOMAIN);
  put_u8(out, spot.players);
  put_u8(out, spot.folded);
  put_value_f64(out, spot.pot);
  for (double s : spot.stacks) put_value_f64(out, s);
  put_value_f64(out, spot.bb);
  put_u8(out, spot.streets.size());
  for (std::size_t st = 0; st < spot.streets.size(); ++st) {
    const StreetSettings& street = spot.streets[st];
    put_u32(out, street.cap);
    for (uint64_t seat = 0; seat < spot.players; ++seat) {
      // A seat's own bet or raise list replaces the street list. With an own list, the all-in flag
      // is kept only if that list is non-empty, so an own empty list writes count 0 and flag 0.
      const SeatSizes* own = seat_sizes_of(spot, st, seat);
      if (own && own->bet)
        put_size_list(out, *own->bet, street.allin && !own->bet->empty());
      else
        put_size_list(out, street.bet, street.allin);
      if (own && own->raise)
        put_size_list(out, *own->raise, street.allin && !own->raise->empty());
      else
        put_size_list(out, street.raise, street.allin);
    }
  }
  // The gate block is written only when at least one street has a gate. It then holds a presence
  // byte per street, followed by the gate value after each present one.
  bool any_gate = false;
  for (std::size_t st = 0; st < spot.streets.size(); ++st) any_gate = any_gate || allin_gate_of(spot, st).has_value();
  if (any_gate) {
    put_text_z(out, GATE_TAG);
    for (std::size_t st = 0; st < spot.streets.size(); ++st) {
      const auto gate = allin_gate_of(spot, st);
      put_u8(out, gate ? 1 : 0);
      if (gate) put_value_f64(out, *gate);
    }
  }
  // Cluster counts are written as 0 when their mode is off, so a k left over in an unused mode
  // does not change the hash. The histogram bin count is written only for k-means turn buckets.
  const bool turn_kmeans = buckets.turn_mode != 0;
  put_u8(out, turn_kmeans ? 1 : 0);
  put_u64(out, turn_kmeans ? buckets.turn_k : 0);
  const bool river_bucketed = buckets.river_mode != 0;
  put_u8(out, river_bucketed ? 1 : 0);
  put_u64(out, river_bucketed ? buckets.river_k : 0);
  if (turn_kmeans) put_u32(out, buckets.turn_histogram_bins);
  put_u8(out, acc16 ? 1 : 0);
  return out;
}

std::vector<uint8_t> suit_image(const Spot& spot, std::span<const Range> ranges, const SuitPermutation& p) {
  std::vector<uint8_t> out;
  out.reserve(spot.board.size() + ranges.size() * NUM_COMBOS * 8);
  std::vector<Card> board;
  for (Card c : spot.board) board.push_back(map_card(c, p));
  std::sort(board.begin(), board.end());
  out.insert(out.end(), board.begin(), board.end());
  // The mask is of the unmapped board, matching the unmapped e.lo and e.hi. Combinations touching
  // the board are skipped, and since the relabelling is one-to-one, their mapped slots stay 0.
  const CardMask on_board = card_mask(spot.board);
  std::vector<double> moved(NUM_COMBOS);
  for (const Range& range : ranges) {
    std::fill(moved.begin(), moved.end(), 0.0);
    for (const ComboEntry& e : combo_table()) {
      if (on_board & (card_bit(e.lo) | card_bit(e.hi))) continue;
      moved[combo_index(map_card(e.lo, p), map_card(e.hi, p))] = range[e.index];
    }
    for (double w : moved) put_value_f64(out, w);
  }
  return out;
}

SpecIdentity spec_identity(const Spot& spot, std::span<const Range> ranges, const BucketSettings& buckets, bool acc16) {
  std::vector<uint8_t> bytes = canonical_spec_bytes(spot, buckets, acc16);
  const auto& perms = suit_permutations();
  std::vector<uint8_t> best = suit_image(spot, ranges, perms[0]);
  SuitPermutation best_perm = perms[0];
  for (std::size_t i = 1; i < perms.size(); ++i) {
    std::vector<uint8_t> image = suit_image(spot, ranges, perms[i]);
    // Unsigned bytes, first byte first; ties keep the earlier permutation.
    if (image < best) {
      best = std::move(image);
      best_perm = perms[i];
    }
  }
  // The digest input is the settings bytes followed by the smallest image, so the chosen
  // permutation itself is not hashed.
  bytes.insert(bytes.end(), best.begin(), best.end());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest reports the digest length in len; anything other than the 32 bytes of SHA-256 is
  // treated as a failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    internal_error("SHA-256 digest failed");
  static constexpr char HEX[] = "0123456789abcdef";
  SpecIdentity id;
  id.spec_hash.reserve(64);
  // Each byte becomes two hex digits, high nibble first, giving 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    id.spec_hash.push_back(HEX[digest[i] >> 4]);
    id.spec_hash.push_back(HEX[digest[i] & 15]);
  }
  id.suit_map = best_perm;
  return id;
}

std::string suit_map_text(const SuitPermutation& p) {
  static constexpr char SUITS[] = "cdhs";
  std::string out;
  for (int s = 0; s < 4; ++s) {
    if (s) out.push_back(' ');
    out.push_back(SUITS[s]);
    out.push_back('>');
    // The & 3 keeps the lookup inside the four suit letters.
    out.push_back(SUITS[p[s] & 3]);
  }
  return out;
}

}  // namespace kv
