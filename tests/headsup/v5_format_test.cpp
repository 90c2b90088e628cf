// The flop file's byte layer: digests, the index and its refusals, the block cursor,
// the strategy and cut-value codecs, share quantisation, block fetches and part files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "headsup/fixtures.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_format.h"
#include "headsup/save/v5_parts.h"
#include "headsup/save/v5_quantise.h"
#include "headsup/temp_dir.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte becomes two lowercase hex digits, high nibble first, so a 16-byte digest reads as 32
// characters; byte 0xba gives "ba".
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// ---- digests ----

TEST(V5Digest, IsTheFirstSixteenBytesOfSha256) {
  // FIPS 180-2 example: SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 ...
  const std::string abc = "abc";
  const Bytes b(abc.begin(), abc.end());
  EXPECT_EQ(hex(v5_digest(b)), "ba7816bf8f01cfea414140de5dae2223");
  // Two parts digest like their concatenation.
  const Bytes a1{'a'}, a2{'b', 'c'};
  EXPECT_EQ(v5_digest(a1, a2), v5_digest(b));
}

// ---- index ----

struct TestEntry {
  // Aggregate order is kind, card, stored, raw, so {0, 255, 10, 20} is a kind-0 block for card 255
  // whose 10 stored bytes expand to 20.
  uint8_t kind = 1, card = 0;
  uint32_t stored = 10, raw = 20;
};

// The index digest covers these header bytes too, so every index here is built and parsed against
// this same header; its flop is cards 0, 5 and 10.
Bytes header_bytes() {
  const std::array<Card, 3> flop{0, 5, 10};
  return v5_header_bytes(5, V5_BASE_FLAGS, 100, 20.0, 100.0, 0.0, 0.0, flop);
}

// An index written out field by field, independently of the writer; offsets contiguous
// from 59 + L unless `offset_shift` moves one; the digest over the given header.
Bytes make_index(const std::vector<TestEntry>& entries, const Bytes& header, std::array<uint8_t, 52> table,
                 uint32_t length_override = 0, int shifted_entry = -1) {
  // An index with B entries is a 16-byte head of four u32 fields, 40 bytes per entry, the 52-byte
  // card table and the 16-byte digest: 84 + 40 B, so one block gives 124 and sixty-four give 2644.
  const uint32_t B = static_cast<uint32_t>(entries.size());
  const uint32_t L = length_override ? length_override : 84 + 40 * B;
  Bytes ix;
  // The fourth u32 is the block count, whose low byte sits at offset 12.
  put_u32(ix, L);
  put_u32(ix, 100);
  put_u32(ix, 90);
  put_u32(ix, B);
  // Offsets follow the true length even when length_override is set, so the first block begins
  // right after the 59 bytes before the index plus the index itself: 59 + 124 = 183 for one entry.
  uint64_t off = 59 + uint64_t{84 + 40 * B};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put_u8(ix, entries[i].kind);
    put_u8(ix, entries[i].card);
    put_u16(ix, 0);
    put_u32(ix, 0);
    // Only the chosen entry moves, by one byte; off itself is not bumped, so the entries after it
    // stay where the contiguous layout puts them.
    put_u64(ix, off + (static_cast<int>(i) == shifted_entry ? 1 : 0));
    put_u32(ix, entries[i].stored);
    put_u32(ix, entries[i].raw);
    // Sixteen zero bytes close each 40-byte entry: 1 + 1 + 2 + 4 + 8 + 4 + 4 + 16.
    for (int k = 0; k < 16; ++k) put_u8(ix, 0);
    off += entries[i].stored;
  }
  // The digest is taken once the card table is in place, over the header followed by every index
  // byte so far, and becomes the last 16 bytes; any later edit must recompute it, as the
  // blocks-vs-length case does.
  ix.insert(ix.end(), table.begin(), table.end());
  const V5Digest d = v5_digest(header, ix);
  ix.insert(ix.end(), d.begin(), d.end());
  return ix;
}

// 255 in every slot maps no card to a turn block, which the parser accepts; tests then set single
// slots to a block number.
std::array<uint8_t, 52> empty_table() {
  std::array<uint8_t, 52> t;
  t.fill(255);
  return t;
}

// Folding the result into a string lets each refusal be checked with one EXPECT_EQ, "ok" standing
// for success.
std::string index_error(const Bytes& ix, const Bytes& header) {
  auto r = parse_v5_index(ix, header);
  return r ? std::string("ok") : r.error().text;
}

TEST(V5Index, AcceptsTheSmallestAndTheLargestIndex) {
  const Bytes h = header_bytes();
  auto one = parse_v5_index(make_index({{0, 255, 10, 20}}, h, empty_table()), h);
  ASSERT_TRUE(one) << one.error().text;
  // One entry: 84 + 40 = 124 bytes, so data starts at 59 + 124 = 183, where the only block sits.
  EXPECT_EQ(one->length, 124u);
  EXPECT_EQ(one->data_start, 59u + 124u);
  EXPECT_EQ(one->entries[0].offset, 183u);

  std::vector<TestEntry> many{{0, 255, 10, 20}};
  // Sixty-three turn blocks after the flop block make 64; cards i % 52 wrap, so cards 0 to 11
  // appear twice and the parser accepts repeated cards.
  for (int i = 1; i < 64; ++i) many.push_back({1, static_cast<uint8_t>(i % 52), 7, 9});
  auto t = empty_table();
  t[51] = 63;
  auto full = parse_v5_index(make_index(many, h, t), h);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->length, 2644u);
  // Past the index come the flop block's 10 stored bytes and 62 turn blocks of 7: 59 + 2644 + 10 +
  // 434 = 3147.
  EXPECT_EQ(full->entries[63].offset, 59u + 2644u + 10u + 62u * 7u);
  EXPECT_EQ(full->card_table[51], 63);
}

TEST(V5Index, RefusesEachDamageWithItsMessage) {
  const Bytes h = header_bytes();
  const std::vector<TestEntry> two{{0, 255, 10, 20}, {1, 7, 10, 20}};
  auto table = empty_table();
  // Slot 7 maps card 7 to block 1, the turn block for that card, so this pair is a valid index.
  table[7] = 1;
  const Bytes good = make_index(two, h, table);
  ASSERT_EQ(index_error(good, h), "ok");

  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    Bytes b = good;
    // Bytes 0 and 1 are the low half of the little-endian length: 0x0A55 = 2645, one past the
    // 64-block maximum of 2644, and 83 is under the 84 bytes of an index with no blocks. Both fail
    // on length, ahead of the digest these edits also break.
    b[0] = 0x55;
    b[1] = 0x0A;  // 2645
    cases.push_back({"length 2645", b, "v5 index: 2645 bytes"});
    b[0] = 83;
    b[1] = 0;
    cases.push_back({"length 83", b, "v5 index: 83 bytes"});
  }
  // Every 37th byte from offset 4 gets a bit flipped, stepping over the length field and stopping
  // before the digest; each must fail on the digest, so the digest is checked before the entries
  // and table are judged.
  for (std::size_t i = 4; i + 16 < good.size(); i += 37) {
    Bytes b = good;
    b[i] ^= 0x40;
    cases.push_back({"flipped index byte", b, "v5 index: digest mismatch (a damaged or altered file)"});
  }
  // Block 0 must be kind 0 with card 255 and each later block kind 1 with a card up to 51; each of
  // the next four cases breaks one of these.
  cases.push_back({"later flop entry", make_index({{0, 255, 10, 20}, {0, 255, 10, 20}}, h, empty_table()),
                   "v5 index: block 1 is kind 0 card 255"});
  cases.push_back({"turn first", make_index({{1, 7, 10, 20}}, h, empty_table()), "v5 index: block 0 is kind 1 card 7"});
  cases.push_back({"kind 2", make_index({{0, 255, 10, 20}, {2, 7, 10, 20}}, h, empty_table()),
                   "v5 index: block 1 is kind 2 card 7"});
  cases.push_back({"card 52", make_index({{0, 255, 10, 20}, {1, 52, 10, 20}}, h, empty_table()),
                   "v5 index: block 1 is kind 1 card 52"});
  // Two entries give L = 164 and data at 223; block 0 spans 223 to 233, so the shifted block 1 at
  // 234 leaves a one-byte gap.
  cases.push_back({"gap", make_index(two, h, table, 0, 1), "v5 index: block 1 at 234 (20 raw bytes)"});
  // 5000 raw bytes are past the 4096 + 64 × 10 = 4736 allowed for 10 stored bytes.
  cases.push_back({"expands", make_index({{0, 255, 10, 5000}}, h, empty_table()),
                   "v5 index: block 0: 5000 raw bytes from 10 stored; no block expands more than 64 times"});
  // 268435457 is 2^28 + 1 stored bytes, one over the per-block limit, refused though its raw size
  // is small.
  cases.push_back({"too large", make_index({{0, 255, 268435457, 20}}, h, empty_table()),
                   "v5 index: block 0: 268435457 bytes stored, 20 raw; no block is larger than 268435456"});
  {
    auto t = empty_table();
    // Slot 3 points at block 0, the flop block, which no card may map to.
    t[3] = 0;
    cases.push_back(
        {"card to the flop block", make_index({{0, 255, 10, 20}}, h, t), "v5 index: a card mapped to no turn block"});
    // With two blocks, block 2 does not exist.
    t[3] = 2;
    cases.push_back({"card past the blocks", make_index(two, h, t), "v5 index: a card mapped to no turn block"});
  }
  {
    std::vector<TestEntry> big{{0, 255, 268435456, 268435456}};
    // Each block sits exactly at the 2^28 limit and passes alone; seventeen expand to 17 ×
    // 268435456 = 4563402752, past the 2^32 total.
    for (int i = 1; i < 17; ++i) big.push_back({1, static_cast<uint8_t>(i), 268435456, 268435456});
    cases.push_back({"raw total", make_index(big, h, empty_table()),
                     "v5 index: the blocks expand to 4563402752 bytes; no file expands past 4294967296"});
  }
  {
    // A count of blocks that does not fit the length (the digest is right).
    Bytes b = make_index(two, h, table);
    // Dropping the digest, setting the count's low byte to 3 and re-digesting leaves a sealed
    // index whose 164 bytes hold only two entries.
    b.resize(b.size() - 16);
    b[12] = 3;
    const V5Digest d = v5_digest(h, b);
    b.insert(b.end(), d.begin(), d.end());
    cases.push_back({"blocks vs length", b, "v5 index: 3 blocks in 164 bytes"});
  }
  for (const Case& c : cases) EXPECT_EQ(index_error(c.bytes, h), c.expected) << c.what;

  // The stored pot is covered by the digest, before any other check.
  Bytes other = h;
  // Only the header changes and the index bytes are the good ones, so the mismatch comes from the
  // header's share of the digest alone.
  other[20] ^= 1;
  EXPECT_EQ(index_error(good, other), "v5 index: digest mismatch (a damaged or altered file)");
  // Too few bytes for the declared length.
  Bytes cut(good.begin(), good.end() - 1);
  // One byte short of the declared length is a read failure of kind UnexpectedEof with a generic
  // text, not a v5 refusal.
  auto r = parse_v5_index(cut, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, V5ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
}

TEST(V5Index, BlockSizeLimits) {
  // The allowance is 4096 raw bytes plus 64 per stored byte: 0 stored allows 4096, 10 stored
  // allows 4096 + 640 = 4736, and one byte more is refused. The label is set into the message
  // after "v5 ".
  EXPECT_TRUE(check_v5_block_size("x", 0, 4096));
  EXPECT_FALSE(check_v5_block_size("x", 0, 4097));
  EXPECT_TRUE(check_v5_block_size("x", 10, 4736));
  EXPECT_EQ(check_v5_block_size("block (card 255)", 10, 4737).error().text,
            "v5 block (card 255): 4737 raw bytes from 10 stored; no block expands more than 64 times");
}

// ---- quantisation ----

TEST(V5Quantise, SharesOfTheEdgeCases) {
  struct Case {
    std::vector<double> p;
    std::vector<uint16_t> want;
  };
  const double third = 1.0 / 3.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In every case but all-zero input the outputs sum to 65535; all zeros stay zero, a positive
  // share never falls to 0 (0.000001 becomes 1), and the negative and NaN entries here come out 0.
  std::vector<Case> cases{
      {{1.0}, {65535}},
      {{0.5, 0.5}, {32768, 32767}},
      {{0.3, 0.3, 0.4}, {19661, 19660, 26214}},
      {{third, third, third}, {21845, 21845, 21845}},
      {{0.0, 1.0}, {0, 65535}},
      {{0.0, 0.0}, {0, 0}},
      {{0.6, 0.6}, {32767, 32768}},
      {{0.000001, 0.999999}, {1, 65534}},
      {{0.0005, 0.0005, 0.999}, {33, 33, 65469}},
      {{0.001, 0.999}, {65, 65470}},
      {{0.001001, 0.003, 0.995999}, {66, 197, 65272}},
      {{0.0005, 0.0}, {65, 65470}},
      {{-0.5, 1.0}, {0, 65535}},
      {{nan, 1.0}, {0, 65535}},
  };
  {
    std::vector<double> p(10, 0.0001);
    p.push_back(0.999);
    // Ten shares of 0.0001 split 66 units as six 7s then four 6s, the earlier hands taking the odd
    // units.
    cases.push_back({p, {7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 65469}});
  }
  for (const Case& c : cases) {
    // One guard slot past the actions, preset to 7777, catches any write beyond p.size().
    std::vector<uint16_t> out(c.p.size() + 1, 7777);
    quantise_shares(c.p, out);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.end() - 1), c.want) << "p[0]=" << c.p[0];
    EXPECT_EQ(out.back(), 7777) << "wrote past the actions";
  }
}

TEST(V5Quantise, RandomStrategiesKeepTheirPromises) {
  // A fixed seed makes the 3000 trials the same on every run.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t k = 1 + rng() % 8;
    std::vector<double> p(k);
    double total = 0;
    for (double& x : p) {
      const int kind = static_cast<int>(rng() % 4);
      // Each entry is zero, tiny (below 0.002) or anywhere in [0, 1), so zeros, shares near the
      // 0.001 line and ordinary shares all occur.
      x = kind == 0 ? 0.0 : kind == 1 ? u(rng) * 0.002 : u(rng);
      total += x;
    }
    // An all-zero draw cannot be normalised, so that trial is skipped.
    if (total == 0) continue;
    for (double& x : p) x /= total;
    std::vector<uint16_t> s(k);
    quantise_shares(p, s);
    uint64_t sum = 0;
    for (std::size_t a = 0; a < k; ++a) {
      sum += s[a];
      if (p[a] == 0) {
        EXPECT_EQ(s[a], 0);
      }
      if (p[a] > 0) {
        EXPECT_GE(s[a], 1);
      }
      // Within a few units of the exact share, except where the 0.001 line moved it.
      if (p[a] > 0.002 && p[a] < 0.998) {
        // The allowed error grows with k, 67 units per action.
        EXPECT_NEAR(s[a], p[a] * 65535, 67 * static_cast<double>(k));
      }
    }
    EXPECT_EQ(sum, 65535u);
  }
}

// ---- strategy records and cut values ----

TEST(V5Codecs, StrategyRecordsRoundTripWithTwinsPureAndMixedHands) {
  // A monotone flop: the three other suits are interchangeable, so hands have twins.
  const std::vector<Card> board = board_of("Ks 7s 2s");
  const Range r = full_range();
  const std::array<HandList, 2> hands{build_hand_list(r, board), build_hand_list(r, board)};
  const std::vector<Card> turn_board = board_of("Ks 7s 2s");
  std::mt19937 rng(5);
  std::vector<DecisionShares> recs;
  // Six records at nodes 10, 13, up to 25; actors alternate; action counts cycle 1, 2, 3, 4, 1, 2;
  // the first three are flop records, the last three turn records for card 51.
  for (uint32_t i = 0; i < 6; ++i) {
    DecisionShares d;
    d.node = 10 + i * 3;
    d.actor = static_cast<uint8_t>(i % 2);
    d.actions = static_cast<uint8_t>(1 + i % 4);
    d.turn_card = i < 3 ? V5_NO_CARD : 51;
    const std::size_t M = hands[d.actor].size();
    d.shares.assign(M * d.actions, 0);
    d.leave_out.assign(M, 0);
    for (std::size_t h = 0; h < M; ++h) {
      // Each hand is left out, pure (all 65535 on one random action) or mixed, about a quarter, a
      // quarter and a half; with one action, pure and mixed both give 65535.
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) {
        d.leave_out[h] = 1;
      } else if (kind == 1) {
        d.shares[h * d.actions + rng() % d.actions] = 65535;
      } else {
        uint32_t left = 65535;
        for (uint32_t a = 0; a + 1 < d.actions; ++a) {
          // Each draw is at most what is left, so the running total never passes 65535 and the
          // last action takes the remainder, making the shares sum to exactly 65535.
          const uint32_t x = rng() % (left + 1);
          d.shares[h * d.actions + a] = static_cast<uint16_t>(x);
          left -= x;
        }
        d.shares[h * d.actions + d.actions - 1] = static_cast<uint16_t>(left);
      }
    }
    recs.push_back(std::move(d));
  }
  // Make every suit image of a stored hand equal to it at the first record, so twins occur.
  {
    // rep[h] equals h for a stored hand and names another hand for a suit image; record 0 belongs
    // to actor 0, matching the 0 passed here.
    const std::vector<uint32_t> rep = v5_hand_map(board, hands[0], hands[1], 0);
    DecisionShares& d = recs[0];
    for (std::size_t h = 0; h < rep.size(); ++h)
      if (rep[h] != h) {
        d.leave_out[h] = d.leave_out[rep[h]];
        for (uint32_t a = 0; a < d.actions; ++a) d.shares[h * d.actions + a] = d.shares[rep[h] * d.actions + a];
      }
  }
  // The flop records and the turn records go to separate sections, as in the file.
  std::vector<DecisionShares> flop(recs.begin(), recs.begin() + 3), turn(recs.begin() + 3, recs.end());
  for (auto* part : {&flop, &turn}) {
    // Each section is encoded and decoded on its own: the turn section with turn card 51, the flop
    // section with none.
    const Bytes bytes = encode_strategy_records(*part, hands, board);
    BlockCursor cur(bytes, "turn block");
    std::vector<StrategyRecord> out;
    const std::optional<Card> t = part == &turn ? std::optional<Card>(51) : std::nullopt;
    auto ok = decode_strategy_records(cur, hands, turn_board, t, out);
    ASSERT_TRUE(ok) << ok.error().text;
    // The decoder must consume its section exactly, leaving nothing for the next one to misread.
    EXPECT_EQ(cur.remaining(), 0u);
    ASSERT_EQ(out.size(), part->size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const DecisionShares& d = (*part)[i];
      const std::size_t M = hands[d.actor].size();
      EXPECT_EQ(out[i].node, d.node);
      ASSERT_EQ(out[i].weights.size(), M * d.actions);
      for (std::size_t h = 0; h < M; ++h)
        for (uint32_t a = 0; a < d.actions; ++a) {
          // Left-out hands decode to 0 for every action, others to their share as a float; the
          // input is hand-major (h * actions + a) but the decoded weights are action-major (a * M
          // + h).
          const float want = d.leave_out[h] ? 0.0f : static_cast<float>(d.shares[h * d.actions + a]);
          ASSERT_EQ(out[i].weights[a * M + h], want) << "record " << i << " hand " << h << " action " << a;
        }
    }
  }
  // The symmetric flop gives twins: the first record is shorter than without them.
  const std::vector<uint32_t> rep = v5_hand_map(board, hands[0], hands[1], 0);
  std::size_t twins = 0;
  for (std::size_t h = 0; h < rep.size(); ++h) twins += rep[h] != h;
  EXPECT_GT(twins, 0u);
}

// One record section written by hand: N records with the given actors, action counts,
// codes and shares.
Bytes section(const std::vector<std::tuple<uint32_t, uint8_t, uint8_t>>& heads, const std::vector<Bytes>& codes,
              const std::vector<uint16_t>& shares) {
  // Fields go column by column: the count, every node id, every actor, every action count, then
  // all hand codes and all u16 shares.
  Bytes b;
  put_u32(b, static_cast<uint32_t>(heads.size()));
  for (auto& [n, a, k] : heads) put_u32(b, n);
  for (auto& [n, a, k] : heads) put_u8(b, a);
  for (auto& [n, a, k] : heads) put_u8(b, k);
  for (const Bytes& c : codes) b.insert(b.end(), c.begin(), c.end());
  for (uint16_t s : shares) put_u16(b, s);
  return b;
}

TEST(V5Codecs, StrategyDecoderRefusals) {
  const std::vector<Card> board = board_of("Ks 7d 2c");
  // Three hands per player, none of them suit images of another on this board.
  const Range r = range_of({"AhAd", "QcJc", "9s8s"});
  const std::array<HandList, 2> hands{build_hand_list(r, board), build_hand_list(r, board)};
  // No hand on this rainbow board is another's suit image, so each record carries one code per
  // hand, three codes.
  ASSERT_EQ(hands[0].size(), 3u);
  const auto decode = [&](const Bytes& b) -> std::string {
    BlockCursor cur(b, "flop block");
    std::vector<StrategyRecord> out;
    auto res = decode_strategy_records(cur, hands, board, std::nullopt, out);
    if (!res) return res.error().text;
    // For a single record the text carries its last weight, e.g. "ok 65535.000000".
    return out.size() == 1 ? "ok " + std::to_string(out[0].weights.back()) : "ok";
  };
  // A mixed hand of a 1-action record reads no share and decodes to 65535.
  EXPECT_EQ(decode(section({{4, 0, 1}}, {{254, 0, 0}}, {})), "ok 65535.000000");
  {
    const Bytes all_mixed = section({{4, 0, 1}}, {{254, 254, 254}}, {});
    BlockCursor cur(all_mixed, "flop block");
    std::vector<StrategyRecord> out;
    auto res = decode_strategy_records(cur, hands, board, std::nullopt, out);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(out[0].weights, (std::vector<float>{65535, 65535, 65535}));
  }
  // With three actions, code 254 reads two u16 shares; 40000 + 30000 = 70000 is over 65535.
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{254, 255, 255}}, {40000, 30000})), "v5 node 4: hand 0's shares exceed 65535");
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{0, 253, 255}}, {})), "v5 node 4: hand 1 is the twin of a hand not stored");
  // With three actions a pure code must be 0, 1 or 2; 3 and 252 are refused.
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{3, 255, 255}}, {})), "v5 node 4: hand 0 has code 3 with 3 actions");
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{252, 255, 255}}, {})), "v5 node 4: hand 0 has code 252 with 3 actions");
  // Actors must be 0 or 1 and action counts 1 to 64.
  EXPECT_EQ(decode(section({{4, 2, 3}}, {{0, 0, 0}}, {})), "v5 strategy record 4: actor 2 with 3 actions");
  EXPECT_EQ(decode(section({{4, 1, 0}}, {{0, 0, 0}}, {})), "v5 strategy record 4: actor 1 with 0 actions");
  EXPECT_EQ(decode(section({{4, 1, 65}}, {{0, 0, 0}}, {})), "v5 strategy record 4: actor 1 with 65 actions");
  // Two codes for three hands leave one byte missing; one share after a 254 leaves the second
  // share's two bytes missing.
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{254, 255}}, {})), "v5 flop block: ends 1 bytes early");
  EXPECT_EQ(decode(section({{4, 0, 3}}, {{254, 255, 255}}, {7})), "v5 flop block: ends 2 bytes early");
  {
    Bytes b;
    // A count of 1000 in a 100-byte block is refused up front, before any column is read.
    put_u32(b, 1000);
    b.resize(100);
    EXPECT_EQ(decode(b), "v5 flop block: declares 1000 entries, more than the block holds");
    // Two bytes cannot hold the four-byte count.
    EXPECT_EQ(decode(Bytes{1, 0}), "v5 flop block: ends 2 bytes early");
  }
  // 64 actions over 3 hands decode to 768 bytes from a section of 13 (+ padding).
  {
    // Three pure hands over 64 actions decode to 3 × 64 float weights, 768 bytes; the section is 4
    // + 4 + 1 + 1 + 3 = 13 bytes, zero-padded to 23, and 32 × 23 = 736 falls short.
    Bytes b = section({{4, 0, 64}}, {{0, 1, 2}}, {});
    b.resize(23, 0);
    EXPECT_EQ(decode(b),
              "v5 flop block: 1 strategy records decode to 768 bytes from a block of 23; no block may "
              "decode to more than 32 times its size");
  }
}

TEST(V5Codecs, CutValuesRoundTripAndByteLayout) {
  // The scales include a zero and a negative zero, and the codes reach both 32767 and -32767.
  std::vector<CutRecord> cuts(2);
  cuts[0].node = 7;
  cuts[0].scales = {2.5f, 0.0f};
  cuts[0].codes = {std::vector<int16_t>{1, -2, 32767}, std::vector<int16_t>{0, 0}};
  cuts[1].node = 9;
  cuts[1].scales = {1.0f, -0.0f};
  cuts[1].codes = {std::vector<int16_t>{-32767, 0x1234, 5}, std::vector<int16_t>{-1, 300}};
  // Hand counts are 3 for OOP and 2 for IP, the lengths of each cut's two code vectors.
  const Bytes b = encode_cut_values(cuts, {3, 2});
  // count, nodes, scales, OOP planes (6 high then 6 low bytes, hand-major), IP planes.
  ASSERT_EQ(b.size(), 4u + 8u + 16u + 12u + 8u);
  // The OOP planes start after the count, nodes and scales: 4 + 8 + 16 = 28.
  const uint8_t* oop = b.data() + 28;
  // Element h * n + j: hand 1 of cut 1 is element 3.
  EXPECT_EQ(oop[3], 0x12);
  EXPECT_EQ(oop[6 + 3], 0x34);
  BlockCursor cur(b, "turn block");
  std::vector<CutRecord> out;
  ASSERT_TRUE(decode_cut_values(cur, {3, 2}, out));
  ASSERT_EQ(out.size(), 2u);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(out[j].node, cuts[j].node);
    // Comparing scale bits keeps -0.0f distinct from 0.0f, which == would not.
    EXPECT_EQ(std::memcmp(out[j].scales.data(), cuts[j].scales.data(), 8), 0);
    EXPECT_EQ(out[j].codes, cuts[j].codes);
  }
  // The encoder writes these scales as given; decoding refuses a negative, infinite or NaN one.
  for (float bad : {-1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<CutRecord> c = cuts;
    c[1].scales[0] = bad;
    const Bytes e = encode_cut_values(c, {3, 2});
    BlockCursor cc(e, "turn block");
    std::vector<CutRecord> o;
    auto r = decode_cut_values(cc, {3, 2}, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("v5 cut values: a scale of ")) << r.error().text;
  }
}

// ---- blocks ----

TEST(V5Blocks, FetchChecksDigestSizeAndLength) {
  Bytes raw(3000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 % 13);
  auto stored = compress_v5_block(raw);
  ASSERT_TRUE(stored);
  V5BlockEntry e;
  e.kind = 1;
  e.card = 40;
  e.stored = static_cast<uint32_t>(stored->size());
  e.raw = 3000;
  // The digest covers the stored, compressed bytes, not the raw ones.
  e.digest = v5_digest(*stored);
  auto back = fetch_v5_block(e, *stored);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, raw);

  Bytes flipped = *stored;
  flipped[flipped.size() / 2] ^= 1;
  // A flipped byte and a dropped last byte both fail on the digest, so it is checked before
  // decompression; the card in the message comes from the entry.
  EXPECT_EQ(fetch_v5_block(e, flipped).error().text, "v5 block (card 40): digest mismatch");
  EXPECT_EQ(fetch_v5_block(e, Bytes(stored->begin(), stored->end() - 1)).error().text,
            "v5 block (card 40): digest mismatch");
  V5BlockEntry longer = e;
  longer.raw = 3001;
  // When the stored bytes decompress cleanly, a raw size that differs is reported with both
  // counts.
  EXPECT_EQ(fetch_v5_block(longer, *stored).error().text, "v5 block (card 40): 3000 bytes, the index says 3001");
  V5BlockEntry shorter = e;
  shorter.raw = 2999;
  auto r = fetch_v5_block(shorter, *stored);
  ASSERT_FALSE(r);  // the frame needs more room than the index gives it
}

Bytes flop_block_bytes(const std::vector<Card>& board, const Range& r) {
  Bytes b;
  put_u32(b, 1);  // one line: 0, 10
  put_u32(b, 2);
  put_u64(b, 0);
  put_u64(b, 10);
  // Both players' range weights follow as floats over every entry of the Range.
  for (int p = 0; p < 2; ++p)
    for (double w : r) put_f32(b, static_cast<float>(w));
  put_u32(b, 0);  // no locks
  const std::array<HandList, 2> hands{build_hand_list(r, board), build_hand_list(r, board)};
  // Empty strategy and cut sections still write their counts, so the block carries every section.
  const Bytes strat = encode_strategy_records({}, hands, board);
  b.insert(b.end(), strat.begin(), strat.end());
  const Bytes cuts = encode_cut_values({}, {hands[0].size(), hands[1].size()});
  b.insert(b.end(), cuts.begin(), cuts.end());
  put_u32(b, 1);  // one flop store record with two hands
  // Node 3 and, after one more u32, the hand count 2, then hand indices 0 and 2 and their values
  // 1.5 and -2.0.
  put_u32(b, 3);
  put_u32(b, 1);
  put_u32(b, 2);
  put_u16(b, 0);
  put_u16(b, 2);
  put_f32(b, 1.5f);
  put_f32(b, -2.0f);
  return b;
}

TEST(V5Blocks, FlopAndTurnBlocksRefuseTrailingBytesAndBadStores) {
  const std::vector<Card> board = board_of("Ks 7d 2c");
  const Range r = range_of({"AhAd", "QcJc", "9s8s"});
  const Bytes good = flop_block_bytes(board, r);
  V5Contents c;
  // {3, 3} are the index's hand counts; they must match the ranges, as the {3, 4} case shows.
  auto ok = decode_flop_block(good, board, {3, 3}, c);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(c.lines, (std::vector<std::vector<int64_t>>{{0, 10}}));
  ASSERT_EQ(c.off_tree.size(), 1u);
  EXPECT_EQ(c.off_tree[0].values, (std::vector<std::pair<uint16_t, float>>{{0, 1.5f}, {2, -2.0f}}));

  Bytes extra = good;
  extra.push_back(0);
  V5Contents c2;
  EXPECT_EQ(decode_flop_block(extra, board, {3, 3}, c2).error().text, "v5 flop block: bytes past its last section");
  V5Contents c3;
  EXPECT_EQ(decode_flop_block(good, board, {3, 4}, c3).error().text,
            "v5: the index's hand counts do not match the file's ranges");
  Bytes inf = good;
  const float v = std::numeric_limits<float>::infinity();
  // The last four bytes are the second stored value, so -2.0 becomes infinity.
  std::memcpy(inf.data() + inf.size() - 4, &v, 4);
  V5Contents c4;
  EXPECT_EQ(decode_flop_block(inf, board, {3, 3}, c4).error().text, "v5 flop store: node 3 holds inf");
  Bytes many = good;
  // The store's hand count sits 16 bytes before the end: two floats, two u16 indices and the count
  // itself.
  const std::size_t k_at = good.size() - 4 - 4 - 2 - 2 - 4;
  many.resize(k_at);
  put_u32(many, 1327);
  // Six bytes per declared hand, a u16 index and a float, are all present, so the refusal comes
  // from the count and not a short block.
  many.resize(many.size() + 1327 * 6, 0);
  V5Contents c5;
  EXPECT_EQ(decode_flop_block(many, board, {3, 3}, c5).error().text, "v5 flop store: node 3 declares 1327 hands");

  const std::array<HandList, 2> hands{build_hand_list(r, board), build_hand_list(r, board)};
  // A turn block is a strategy section followed by a cut-value section, here both empty.
  Bytes turn = encode_strategy_records({}, hands, board);
  const Bytes cuts = encode_cut_values({}, {3, 3});
  turn.insert(turn.end(), cuts.begin(), cuts.end());
  std::vector<StrategyRecord> s;
  std::vector<CutRecord> cu;
  EXPECT_TRUE(decode_turn_block(turn, 40, board, hands, s, cu));
  // One extra byte after the cut section is refused, as for the flop block.
  turn.push_back(9);
  EXPECT_EQ(decode_turn_block(turn, 40, board, hands, s, cu).error().text,
            "v5 turn block 40: bytes past its last section");
}

// ---- part files ----

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  // Binary mode keeps the bytes exactly as given.
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(V5Parts, NewestCoveringPartWinsAndShortPartsAreSkipped) {
  TempDir dir;
  Bytes main(100);
  // Each byte equals its offset, so any slice is easy to name.
  for (int i = 0; i < 100; ++i) main[i] = static_cast<uint8_t>(i);
  write_file(dir / "main", Bytes(main.begin(), main.begin() + 40));  // a partial download
  PartList parts = open_part_list(dir / "main");
  // Ranges are start and length: 10..+30 ends exactly at 40 and is served, while 10..+31 needs
  // byte 40, which is not there.
  EXPECT_EQ(*read_part_range(parts, 10, 30), Bytes(main.begin() + 10, main.begin() + 40));
  EXPECT_EQ(read_part_range(parts, 10, 31).error().text, "v5: bytes 10..+31 are not in this file (not downloaded)");

  // Two parts for bytes 50.. : the one added last is read.
  write_file(dir / "older", Bytes(30, 0xAA));
  write_file(dir / "newer", Bytes(30, 0xBB));
  // Both parts start at 50 and cover 50 to 80.
  add_part_file(parts, 50, dir / "older");
  add_part_file(parts, 50, dir / "newer");
  EXPECT_EQ(*read_part_range(parts, 55, 10), Bytes(10, 0xBB));
  // A newer part one byte short of the range is skipped for the older one.
  write_file(dir / "short", Bytes(14, 0xCC));
  // "short" covers 50 to 63: 55..+10 needs byte 64, so the full newer part serves it, while 55..+9
  // ends at 63 and the newest part, "short", wins.
  add_part_file(parts, 50, dir / "short");
  EXPECT_EQ(*read_part_range(parts, 55, 10), Bytes(10, 0xBB));
  EXPECT_EQ(*read_part_range(parts, 55, 9), Bytes(9, 0xCC));
  // A part that grows later (a download going on) serves the range once it reaches it.
  write_file(dir / "short", Bytes(15, 0xCC));
  EXPECT_EQ(*read_part_range(parts, 55, 10), Bytes(10, 0xCC));
  // A missing part file is skipped; a part starting after the range never serves it.
  add_part_file(parts, 0, dir / "gone");
  // Re-added at 56, "newer" is now the newest part but starts after 55, so "short" still serves.
  add_part_file(parts, 56, dir / "newer");
  EXPECT_EQ(*read_part_range(parts, 55, 10), Bytes(10, 0xCC));
  // Bytes 45 to 54 lie past the main file's 40 bytes and before every part that exists, so nothing
  // covers them.
  EXPECT_EQ(read_part_range(parts, 45, 10).error().text, "v5: bytes 45..+10 are not in this file (not downloaded)");
}

}  // namespace
}  // namespace kv
