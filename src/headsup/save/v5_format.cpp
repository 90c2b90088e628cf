// The version-5 flop file's byte layout: header, index, digests and section codecs.
#include "headsup/save/v5_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "common/fatal.h"
#include "common/iso.h"
#include "common/numtext.h"

namespace kv {

// Thin wrappers that give every v5 error its shared kind and text.
std::unexpected<V5Error> v5_invalid(std::string text) { return invalid_file_data(std::move(text)); }
std::unexpected<V5Error> v5_eof() { return short_read_error(); }
std::unexpected<V5Error> v5_oom() { return file_error(V5ErrorKind::OutOfMemory, V5_OOM_TEXT); }

V5Digest v5_digest(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Failures here are internal errors, not file errors; the context is freed before each one.
  if (ctx == nullptr) internal_error("SHA-256 context");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx, second.data(), second.size()) != 1 || EVP_DigestFinal_ex(ctx, md, &len) != 1 || len < 16) {
    EVP_MD_CTX_free(ctx);
    internal_error("SHA-256 digest");
  }
  EVP_MD_CTX_free(ctx);
  V5Digest d{};
  std::memcpy(d.data(), md, d.size());
  return d;
}

// ---- header ----

std::vector<uint8_t> v5_header_bytes(uint32_t version, uint32_t flags, uint32_t iterations, double pot,
                                     double eff_stack, double rake_fraction, double rake_cap,
                                     std::span<const Card> board) {
  // After the 8-byte magic come three u32 fields, four f64 fields and the board size, 48 bytes in
  // all, in the order parse_v5_header_start reads them. The board cards start at byte 56.
  std::vector<uint8_t> fields;
  fields.reserve(48);
  put_u32(fields, version);
  put_u32(fields, flags);
  put_u32(fields, iterations);
  put_f64(fields, pot);
  put_f64(fields, eff_stack);
  put_f64(fields, rake_fraction);
  put_f64(fields, rake_cap);
  put_u32(fields, static_cast<uint32_t>(board.size()));
  // A 3-card board gives 59 bytes.
  std::vector<uint8_t> out(8 + fields.size() + board.size());
  static constexpr char MAGIC[8] = {'K', 'V', 'S', 'O', 'L', 'V', 'E', '\0'};
  std::memcpy(out.data(), MAGIC, 8);
  std::memcpy(out.data() + 8, fields.data(), fields.size());
  if (!board.empty()) std::memcpy(out.data() + 8 + fields.size(), board.data(), board.size());
  return out;
}

std::vector<uint8_t> v5_header_bytes(const V5Header& h) {
  return v5_header_bytes(h.version, h.flags, h.iterations, h.pot, h.eff_stack, h.rake_fraction, h.rake_cap, h.board);
}

// ---- index ----

V5Result<void> check_v5_block_size(const std::string& label, uint64_t stored, uint64_t raw) {
  // Both sizes are capped before the expansion test.
  if (stored > V5_MAX_BLOCK_BYTES || raw > V5_MAX_BLOCK_BYTES)
    return v5_invalid("v5 " + label + ": " + fmt_u64(stored) + " bytes stored, " + fmt_u64(raw) +
                      " raw; no block is larger than " + fmt_u64(V5_MAX_BLOCK_BYTES));
  // The test allows V5_MAX_EXPANSION times the stored size plus 4096 bytes of slack. A block
  // storing 0 bytes may therefore still claim up to 4096 raw bytes.
  if (raw > V5_MAX_EXPANSION * stored + 4096)
    return v5_invalid("v5 " + label + ": " + fmt_u64(raw) + " raw bytes from " + fmt_u64(stored) +
                      " stored; no block expands more than " + fmt_u64(V5_MAX_EXPANSION) + " times");
  return {};
}

V5Result<V5Index> parse_v5_index(std::span<const uint8_t> bytes, std::span<const uint8_t> header) {
  if (bytes.size() < 4) return v5_eof();
  V5Index ix;
  // Index layout: u32 length, two u32 hand counts, u32 block count, B entries of V5_ENTRY_BYTES
  // each, a card table of NUM_CARDS bytes right after the entries, and a digest in the last 16
  // bytes.
  ix.length = get_u32(bytes.data());
  const uint32_t L = ix.length;
  if (L < V5_MIN_INDEX_BYTES || L > V5_MAX_INDEX_BYTES) return v5_invalid("v5 index: " + fmt_u64(L) + " bytes");
  if (bytes.size() < L) return v5_eof();
  const uint8_t* p = bytes.data();
  // The digest is compared before any other field is trusted.
  const V5Digest d = v5_digest(header, bytes.subspan(0, L - 16));
  if (std::memcmp(d.data(), p + L - 16, 16) != 0)
    return v5_invalid("v5 index: digest mismatch (a damaged or altered file)");
  ix.hand_counts = {get_u32(p + 4), get_u32(p + 8)};
  if (ix.hand_counts[0] >= 1327 || ix.hand_counts[1] >= 1327) return v5_invalid("v5 index: more hands than combos");
  const uint32_t B = get_u32(p + 12);
  // The length must match the block count exactly, which keeps the entries and the card table
  // inside the digested bytes.
  if (B == 0 || static_cast<uint64_t>(L) != V5_MIN_INDEX_BYTES + uint64_t{V5_ENTRY_BYTES} * B)
    return v5_invalid("v5 index: " + fmt_u64(B) + " blocks in " + fmt_u64(L) + " bytes");
  // Blocks start right after the header and the index, and each entry's offset must equal the
  // previous offset plus that block's stored size. Example: data start 1000 and block 0 storing
  // 300 bytes put block 1 at 1300.
  ix.data_start = header.size() + L;
  uint64_t expected = ix.data_start;
  uint64_t raw_total = 0;
  ix.entries.reserve(B);
  for (uint32_t i = 0; i < B; ++i) {
    // Entry layout: kind, card, two unread bytes, u32 record count, u64 offset, u32 stored and raw
    // sizes, then the block digest at byte 24.
    const uint8_t* e = p + 16 + uint64_t{V5_ENTRY_BYTES} * i;
    V5BlockEntry en;
    en.kind = e[0];
    en.card = e[1];
    en.record_count = get_u32(e + 4);
    en.offset = get_u64(e + 8);
    en.stored = get_u32(e + 16);
    en.raw = get_u32(e + 20);
    std::memcpy(en.digest.data(), e + 24, 16);
    const bool flop_kind = en.kind == 0 && en.card == V5_NO_CARD;
    // Block 0 must be the flop block (kind 0, no card); every later block must be kind 1 with a
    // card below NUM_CARDS.
    const bool ok = i == 0 ? flop_kind : (en.kind == 1 && en.card < NUM_CARDS);
    if (!ok)
      return v5_invalid("v5 index: block " + fmt_u64(i) + " is kind " + fmt_u64(en.kind) + " card " + fmt_u64(en.card));
    if (en.offset != expected)
      return v5_invalid("v5 index: block " + fmt_u64(i) + " at " + fmt_u64(en.offset) + " (" + fmt_u64(en.raw) +
                        " raw bytes)");
    if (auto r = check_v5_block_size("index: block " + fmt_u64(i), en.stored, en.raw); !r)
      return std::unexpected(r.error());
    raw_total += en.raw;
    expected += en.stored;
    ix.entries.push_back(en);
  }
  if (raw_total > V5_MAX_RAW_TOTAL)
    return v5_invalid("v5 index: the blocks expand to " + fmt_u64(raw_total) + " bytes; no file expands past " +
                      fmt_u64(V5_MAX_RAW_TOTAL));
  const uint8_t* table = p + 16 + uint64_t{V5_ENTRY_BYTES} * B;
  for (std::size_t c = 0; c < NUM_CARDS; ++c) {
    const uint8_t b = table[c];
    // Each card byte is either V5_NO_CARD or the index of a turn block. Block 0 can never be a
    // target, since its kind is 0.
    if (b != V5_NO_CARD && (b >= B || ix.entries[b].kind != 1))
      return v5_invalid("v5 index: a card mapped to no turn block");
    ix.card_table[c] = b;
  }
  return ix;
}

V5Result<void> check_v5_decoded_size(const std::string& label, uint64_t records, uint64_t decoded, uint64_t raw) {
  // The check applies only to raw sizes below 2^59. decode_strategy_records passes a saturated sum
  // as decoded.
  if (raw < (uint64_t{1} << 59) && decoded > V5_DECODE_FACTOR * raw)
    return v5_invalid("v5 " + label + ": " + fmt_u64(records) + " strategy records decode to " + fmt_u64(decoded) +
                      " bytes from a block of " + fmt_u64(raw) + "; no block may decode to more than " +
                      fmt_u64(V5_DECODE_FACTOR) + " times its size");
  return {};
}

// ---- block cursor ----

V5Result<std::span<const uint8_t>> BlockCursor::read_bytes(uint64_t n) {
  // Example: with 10 bytes left, a 14-byte read fails, saying the block ends 4 bytes early. The
  // position advances only on success.
  if (n > remaining()) return v5_invalid("v5 " + label_ + ": ends " + fmt_u64(n - remaining()) + " bytes early");
  std::span<const uint8_t> s = raw_.subspan(pos_, n);
  pos_ += n;
  return s;
}

V5Result<uint32_t> BlockCursor::read_u32() {
  auto b = read_bytes(4);
  if (!b) return std::unexpected(b.error());
  return get_u32(b->data());
}

V5Result<uint32_t> BlockCursor::read_count(uint64_t min_size) {
  auto n = read_u32();
  if (!n) return n;
  // The declared entries must fit in what is left at min_size bytes each, so a forged count is
  // refused before any reserve or loop uses it. Example: a count of 1000 with min_size 4 needs
  // 4000 remaining bytes.
  if (uint64_t{*n} * min_size > remaining())
    return v5_invalid("v5 " + label_ + ": declares " + fmt_u64(*n) + " entries, more than the block holds");
  return n;
}

// ---- hand representatives ----

std::vector<uint32_t> v5_hand_map(std::span<const Card> cards, const HandList& oop, const HandList& ip,
                                  uint8_t player) {
  const HandList& own = player == 0 ? oop : ip;
  std::vector<uint32_t> rep(own.size());
  // Starting from the identity keeps each representative at or below its own index, and each
  // symmetry can only lower it.
  for (uint32_t i = 0; i < rep.size(); ++i) rep[i] = i;
  const SymmetrySet syms = board_symmetries(cards, oop, ip);
  for (const SuitSymmetry& s : syms) {
    const std::vector<uint32_t>& map = s.hand_maps[player];
    for (uint32_t i = 0; i < rep.size(); ++i) rep[i] = std::min(rep[i], map[i]);
  }
  return rep;
}

namespace {

std::vector<Card> cards_with_turn(std::span<const Card> board, std::optional<Card> turn) {
  std::vector<Card> cards(board.begin(), board.end());
  if (turn) cards.push_back(*turn);
  return cards;
}

}  // namespace

// ---- strategy records ----

V5Result<void> decode_strategy_records(BlockCursor& cur, const std::array<HandList, 2>& hands,
                                       std::span<const Card> board, std::optional<Card> turn,
                                       std::vector<StrategyRecord>& out) {
  // Each record needs at least 6 bytes: a node id, an actor byte and an action count.
  auto count = cur.read_count(6);
  if (!count) return std::unexpected(count.error());
  const uint32_t N = *count;
  // Layout: node ids, actor bytes, action counts, then one code byte per hand of each record's
  // actor, and last all mixed shares in record-then-hand order.
  auto nodes = cur.read_bytes(uint64_t{4} * N);
  if (!nodes) return std::unexpected(nodes.error());
  auto actors = cur.read_bytes(N);
  if (!actors) return std::unexpected(actors.error());
  auto actions = cur.read_bytes(N);
  if (!actions) return std::unexpected(actions.error());

  // First pass: shapes and code bytes, and the size the weights would take.
  std::vector<std::span<const uint8_t>> codes;
  try {
    codes.reserve(N);
  } catch (const std::bad_alloc&) {
    return v5_oom();
  }
  uint64_t decoded = 0;
  for (uint32_t r = 0; r < N; ++r) {
    const uint32_t node = get_u32(nodes->data() + uint64_t{4} * r);
    const uint8_t actor = (*actors)[r];
    const uint8_t k = (*actions)[r];
    if (actor > 1 || k == 0 || k > V5_MAX_ACTIONS)
      return v5_invalid("v5 strategy record " + fmt_u64(node) + ": actor " + fmt_u64(actor) + " with " + fmt_u64(k) +
                        " actions");
    const uint64_t m = hands[actor].size();
    auto c = cur.read_bytes(m);
    if (!c) return std::unexpected(c.error());
    codes.push_back(*c);
    const uint64_t add = uint64_t{k} * m * 4;
    // The sum saturates at the u64 maximum instead of wrapping.
    decoded =
        decoded > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : decoded + add;
  }
  if (auto r = check_v5_decoded_size(cur.label(), N, decoded, cur.raw_size()); !r) return r;
  try {
    out.reserve(out.size() + N);
  } catch (const std::bad_alloc&) {
    return v5_oom();
  }

  const std::vector<Card> cards = cards_with_turn(board, turn);
  std::array<std::optional<std::vector<uint32_t>>, 2> rep_maps;
  for (uint32_t r = 0; r < N; ++r) {
    const uint32_t node = get_u32(nodes->data() + uint64_t{4} * r);
    const uint8_t actor = (*actors)[r];
    const uint32_t K = (*actions)[r];
    const std::size_t M = hands[actor].size();
    StrategyRecord rec;
    rec.node = node;
    try {
      rec.weights.assign(std::size_t{K} * M, 0.0f);
    } catch (const std::bad_alloc&) {
      return v5_oom();
    }
    // The maps are built lazily per actor; the board and the turn stay fixed for the whole call.
    if (!rep_maps[actor]) rep_maps[actor] = v5_hand_map(cards, hands[0], hands[1], actor);
    const std::vector<uint32_t>& rep = *rep_maps[actor];
    const std::span<const uint8_t> code = codes[r];
    for (std::size_t h = 0; h < M; ++h) {
      const uint8_t c = code[h];
      // Hands that are not stored keep all-zero weights.
      if (c == V5_CODE_NOT_STORED) continue;
      if (c == V5_CODE_TWIN) {
        const uint32_t rh = rep[h];
        // A twin copies its representative, which must come earlier and be stored directly, so the
        // copied weights are already filled in.
        if (rh >= h || code[rh] == V5_CODE_TWIN || code[rh] == V5_CODE_NOT_STORED)
          return v5_invalid("v5 node " + fmt_u64(node) + ": hand " + fmt_u64(h) + " is the twin of a hand not stored");
        for (uint32_t a = 0; a < K; ++a) rec.weights[a * M + h] = rec.weights[a * M + rh];
      } else if (c == V5_CODE_MIXED) {
        // Mixed hands take K-1 u16 shares from the shares section, in encoder order. The last
        // action gets the remainder: with K=3 and shares 100 and 200, it gets V5_SHARE_TOTAL -
        // 300.
        auto sh = cur.read_bytes(uint64_t{2} * (K - 1));
        if (!sh) return std::unexpected(sh.error());
        int64_t left = V5_SHARE_TOTAL;
        for (uint32_t a = 0; a + 1 < K; ++a) {
          const uint16_t s = get_u16(sh->data() + 2 * a);
          rec.weights[a * M + h] = static_cast<float>(s);
          left -= s;
        }
        if (left < 0)
          return v5_invalid("v5 node " + fmt_u64(node) + ": hand " + fmt_u64(h) + "'s shares exceed " +
                            fmt_u64(V5_SHARE_TOTAL));
        rec.weights[(K - 1) * M + h] = static_cast<float>(left);
      } else if (c < K) {
        // A code below K is a pure action that holds the whole share total.
        rec.weights[c * M + h] = static_cast<float>(V5_SHARE_TOTAL);
      } else {
        return v5_invalid("v5 node " + fmt_u64(node) + ": hand " + fmt_u64(h) + " has code " + fmt_u64(c) + " with " +
                          fmt_u64(K) + " actions");
      }
    }
    out.push_back(std::move(rec));
  }
  return {};
}

std::vector<uint8_t> encode_strategy_records(std::span<const DecisionShares> records,
                                             const std::array<HandList, 2>& hands, std::span<const Card> board) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(records.size()));
  for (const DecisionShares& r : records) put_u32(out, r.node);
  for (const DecisionShares& r : records) put_u8(out, r.actor);
  for (const DecisionShares& r : records) put_u8(out, r.actions);
  std::vector<uint8_t> shares_part;
  // Representative maps per (actor, turn card), made once per call.
  std::array<std::array<std::optional<std::vector<uint32_t>>, 256>, 2> maps;
  for (const DecisionShares& r : records) {
    const uint8_t p = r.actor;
    const std::size_t M = hands[p].size();
    const uint32_t K = r.actions;
    if (r.shares.size() != M * K || r.leave_out.size() != M) internal_error("strategy record shape");
    auto& slot = maps[p][r.turn_card];
    if (!slot) {
      std::optional<Card> turn;
      if (r.turn_card != V5_NO_CARD) turn = r.turn_card;
      slot = v5_hand_map(cards_with_turn(board, turn), hands[0], hands[1], p);
    }
    const std::vector<uint32_t>& rep = *slot;
    std::vector<uint8_t> code(M, V5_CODE_NOT_STORED);
    for (std::size_t h = 0; h < M; ++h) {
      // Hands marked leave_out are written as not stored.
      if (r.leave_out[h]) continue;
      const uint16_t* sh = r.shares.data() + h * K;
      const uint32_t rh = rep[h];
      // A hand becomes a twin only if its representative comes earlier, was itself written as pure
      // or mixed, and has identical shares. These are exactly the conditions the decoder accepts.
      if (rh < h && (code[rh] == V5_CODE_MIXED || code[rh] < K) &&
          std::memcmp(sh, r.shares.data() + std::size_t{rh} * K, sizeof(uint16_t) * K) == 0) {
        code[h] = V5_CODE_TWIN;
        continue;
      }
      uint32_t nonzero = 0, last = 0;
      for (uint32_t a = 0; a < K; ++a)
        if (sh[a] != 0) ++nonzero, last = a;
      // Exactly one nonzero share gives a pure code. Otherwise every share but the last goes to
      // the shares section, and the decoder rebuilds the last one from the total.
      if (nonzero == 1) {
        code[h] = static_cast<uint8_t>(last);
      } else {
        code[h] = V5_CODE_MIXED;
        for (uint32_t a = 0; a + 1 < K; ++a) put_u16(shares_part, sh[a]);
      }
    }
    out.insert(out.end(), code.begin(), code.end());
  }
  // The shares follow every record's code run, matching the decoder's two passes.
  out.insert(out.end(), shares_part.begin(), shares_part.end());
  return out;
}

// ---- cut values ----

V5Result<void> decode_cut_values(BlockCursor& cur, std::array<uint64_t, 2> hand_counts, std::vector<CutRecord>& out) {
  // Each cut record needs at least 12 bytes: a node id and two f32 scales.
  auto count = cur.read_count(12);
  if (!count) return std::unexpected(count.error());
  const uint64_t n = *count;
  auto nodes = cur.read_bytes(4 * n);
  if (!nodes) return std::unexpected(nodes.error());
  // Scales are interleaved as OOP, IP for each record.
  auto scales = cur.read_bytes(8 * n);
  if (!scales) return std::unexpected(scales.error());
  for (uint64_t i = 0; i < 2 * n; ++i) {
    const float s = get_f32(scales->data() + 4 * i);
    // The negated form also refuses NaN; only zero or a positive finite scale passes.
    if (!(s == 0.0f || (s > 0.0f && std::isfinite(s)))) return v5_invalid("v5 cut values: a scale of " + fmt_f32(s));
  }
  std::array<std::span<const uint8_t>, 2> planes;
  for (int p = 0; p < 2; ++p) {
    // For each player the codes are split into a high-byte plane and then a low-byte plane. Both
    // are hand-major: hand h of record j sits at h*n + j.
    auto m = cur.read_bytes(2 * n * hand_counts[p]);
    if (!m) return std::unexpected(m.error());
    planes[p] = *m;
  }
  try {
    out.reserve(out.size() + n);
    for (uint64_t j = 0; j < n; ++j) {
      CutRecord rec;
      rec.node = get_u32(nodes->data() + 4 * j);
      rec.scales = {get_f32(scales->data() + 8 * j), get_f32(scales->data() + 8 * j + 4)};
      for (int p = 0; p < 2; ++p) {
        const uint64_t H = hand_counts[p];
        const uint64_t half = n * H;
        rec.codes[p].resize(H);
        for (uint64_t h = 0; h < H; ++h) {
          const uint64_t k = h * n + j;
          // Example: a high byte of 0xFF and a low byte of 0xFE give 65534, read as -2.
          const uint16_t v = static_cast<uint16_t>((planes[p][k] << 8) | planes[p][half + k]);
          rec.codes[p][h] = static_cast<int16_t>(v);
        }
      }
      out.push_back(std::move(rec));
    }
  } catch (const std::bad_alloc&) {
    return v5_oom();
  }
  return {};
}

std::vector<uint8_t> encode_cut_values(std::span<const CutRecord> cuts, std::array<uint64_t, 2> hand_counts) {
  std::vector<uint8_t> out;
  const uint64_t n = cuts.size();
  put_u32(out, static_cast<uint32_t>(n));
  for (const CutRecord& c : cuts) put_u32(out, c.node);
  for (const CutRecord& c : cuts) {
    put_f32(out, c.scales[0]);
    put_f32(out, c.scales[1]);
  }
  for (int p = 0; p < 2; ++p) {
    const uint64_t H = hand_counts[p];
    for (const CutRecord& c : cuts)
      if (c.codes[p].size() != H) internal_error("cut record length");
    std::vector<uint8_t> hi(n * H), lo(n * H);
    for (uint64_t j = 0; j < n; ++j)
      for (uint64_t h = 0; h < H; ++h) {
        const uint16_t v = static_cast<uint16_t>(cuts[j].codes[p][h]);
        hi[h * n + j] = static_cast<uint8_t>(v >> 8);
        lo[h * n + j] = static_cast<uint8_t>(v);
      }
    out.insert(out.end(), hi.begin(), hi.end());
    out.insert(out.end(), lo.begin(), lo.end());
  }
  return out;
}

}  // namespace kv
