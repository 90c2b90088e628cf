// The heads-up save header, its checks, and the version a writer chooses.
#include "headsup/save/save_header.h"

#include <array>
#include <cstring>

#include "common/numtext.h"
#include "headsup/save/save_io.h"

namespace kv {

// The kind stays UnexpectedEof, so code that branches on the kind still sees a short read; only
// the text changes, with the original description kept in parentheses.
SaveError truncated_save(const std::string& what) {
  return SaveError{SaveErrorKind::UnexpectedEof,
                   "the save is truncated -- it ends before the contents it declares (" + what + ")"};
}

// It takes a u64 but the bound of 10,000,000 fits in a u32, so the cast below never truncates:
// 10,000,000 passes, and 10,000,001 is refused as corrupt.
SaveResult<uint32_t> check_iteration_count(uint64_t iterations) {
  if (iterations > MAX_SAVED_ITERATIONS)
    return invalid_save("the save declares " + fmt_u64(iterations) + " iterations; no solve runs more than " +
                        fmt_u64(MAX_SAVED_ITERATIONS) + ", so the file is corrupt");
  return static_cast<uint32_t>(iterations);
}

namespace {

// A betting line whose first amount is this value is a remove_line record; its amounts follow the
// marker.
constexpr int64_t REMOVE_MARKER = -1;

// Whether the amounts after a remove_line marker end in a call (a check or call
// alternates the actor, a call closes the street; a fold or an amount that is no
// raise and no call ends the scan).
bool record_ends_in_call(std::span<const int64_t> amounts) {
  // Each player's running total. Totals are not reset after a call, so the amounts are cumulative
  // across streets. Trace {0, 10, 10}: the 0 is a check and passes the turn, the 10 raises player
  // 1 to 10, and the last 10 calls, so the result is true.
  std::array<int64_t, 2> total{0, 0};
  int actor = 0;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    const int64_t a = amounts[i];
    const int64_t own = total[actor];
    const int64_t opp = total[1 - actor];
    // Only a check: matching your own total is legal when you are not behind.
    if (a == own && own >= opp) {
      actor = 1 - actor;
    } else if (a == opp && own < opp) {
      total[actor] = a;
      if (i + 1 == amounts.size()) return true;
      // After a call that is not the last amount, player 0 acts first on the next street.
      actor = 0;
    } else if (a <= opp) {
      return false;  // a fold (a == own < opp) or no legal action
    } else {
      total[actor] = a;
      actor = 1 - actor;
    }
  }
  // The amounts ran out without a call, as in {0, 0}, or the list was empty.
  return false;
}

}  // namespace

// Lines without the marker are skipped, including empty ones. With no records the result is any
// false and version 6.
RemoveLineVersion remove_line_version(std::span<const std::vector<int64_t>> lines) {
  RemoveLineVersion out;
  for (const auto& line : lines) {
    if (line.empty() || line[0] != REMOVE_MARKER) continue;
    out.any = true;
    // The scan stops at the first record that ends in a call. Earlier records have already set
    // any.
    if (record_ends_in_call(std::span(line).subspan(1))) {
      out.version = 7;
      return out;
    }
  }
  return out;
}

uint32_t save_version_for(std::span<const std::vector<int64_t>> lines, uint32_t flags) {
  const RemoveLineVersion r = remove_line_version(lines);
  // Records settle the version whatever the flags hold, so flags alone never lift it past 4. This
  // function never picks 1, 2 or 5.
  if (r.any) return r.version;
  return (flags & (FLAG_BF16 | FLAG_ZSTD)) != 0 ? 4 : 3;
}

// 56 is 8 magic bytes, three u32 fields, four f64 fields and the u32 count; 40 drops the rake
// pair. For example, version 3 with 5 cards gives 61 bytes.
uint64_t save_header_size(uint32_t version, std::size_t board_count) { return (version >= 2 ? 56 : 40) + board_count; }

std::vector<uint8_t> encode_save_header(const SaveHeader& h) {
  // The field order below must match read_save_header exactly.
  std::vector<uint8_t> out(SAVE_MAGIC, SAVE_MAGIC + 8);
  put_le<uint32_t>(out, h.version);
  put_le<uint32_t>(out, h.flags);
  put_le<uint32_t>(out, h.iterations);
  put_le<double>(out, h.pot);
  put_le<double>(out, h.eff_stack);
  // A version-1 header drops the rake pair even when it is nonzero.
  if (h.version >= 2) {
    put_le<double>(out, h.rake_fraction);
    put_le<double>(out, h.rake_cap);
  }
  // The board size is not checked here; the reader refuses more than 5 cards.
  put_le<uint32_t>(out, static_cast<uint32_t>(h.board.size()));
  for (Card c : h.board) out.push_back(static_cast<uint8_t>(c));
  return out;
}

SaveResult<SaveHeader> read_save_header(ByteSource& in) {
  uint8_t magic[8];
  if (auto r = in.read_exact(magic); !r) return std::unexpected(std::move(r.error()));
  // The three-way magic is tested first, so that such a file gets its own message instead of the
  // bad-magic one.
  if (std::memcmp(magic, THREE_WAY_MAGIC, 8) == 0)
    return invalid_save(
        "this is a 3-way save (kestrivane-mw); kestrivane-upi solves heads-up only -- open it with kestrivane-mw");
  if (std::memcmp(magic, SAVE_MAGIC, 8) != 0) return invalid_save("not a kestrivane save (bad magic)");
  SaveHeader h;
  auto version = read_le<uint32_t>(in);
  if (!version) return std::unexpected(std::move(version.error()));
  // Version 5 passes this range check.
  if (*version < 1 || *version > NEWEST_SAVE_VERSION)
    return invalid_save("save is version " + fmt_u64(*version) +
                        ", this build reads 1..=" + fmt_u64(NEWEST_SAVE_VERSION));
  h.version = *version;
  auto flags = read_le<uint32_t>(in);
  if (!flags) return std::unexpected(std::move(flags.error()));
  h.flags = *flags;
  auto iterations = read_le<uint32_t>(in);
  if (!iterations) return std::unexpected(std::move(iterations.error()));
  auto checked = check_iteration_count(*iterations);
  if (!checked) return std::unexpected(std::move(checked.error()));
  h.iterations = *checked;
  // The order matches the write order. Version 1 reads only the first two, leaving the rake pair
  // at 0.0.
  double* f64s[] = {&h.pot, &h.eff_stack, &h.rake_fraction, &h.rake_cap};
  const int f64_count = h.version >= 2 ? 4 : 2;
  for (int i = 0; i < f64_count; ++i) {
    auto v = read_le<double>(in);
    if (!v) return std::unexpected(std::move(v.error()));
    *f64s[i] = *v;
  }
  auto count = read_le<uint32_t>(in);
  if (!count) return std::unexpected(std::move(count.error()));
  // Checked before the read, so the count never exceeds the fixed array below. A count of 0 reads
  // nothing.
  if (*count > MAX_BOARD_CARDS) return invalid_save("board has " + fmt_u64(*count) + " cards");
  uint8_t cards[MAX_BOARD_CARDS];
  if (auto r = in.read_exact(std::span(cards, *count)); !r) return std::unexpected(std::move(r.error()));
  for (uint32_t i = 0; i < *count; ++i) {
    if (cards[i] >= NUM_CARDS)
      return invalid_save("board has card index " + fmt_u64(cards[i]) + "; cards are 0..=" + fmt_u64(NUM_CARDS - 1));
    h.board.push_back(static_cast<Card>(cards[i]));
  }
  return h;
}

}  // namespace kv
