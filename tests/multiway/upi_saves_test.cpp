// The words of the save layer's refusals: each code with its details becomes the one
// reply text the loaders and savers of kestrivane-mw give for it.
#include "multiway/upi/saves.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::mw {
namespace {

TEST(SaveErrorText, EachCodeHasItsReply) {
  const std::string p = "dir/s.kvc";
  // PositionsMismatch takes its text from the named and players counts rather than the detail
  // strings, and it is the only reply without the path in front.
  SaveError positions{SaveErrorCode::PositionsMismatch, {}, {}};
  positions.named = 2;
  positions.players = 3;
  // Most codes give the path, a colon, and then their text; Refused prints its detail unchanged.
  // Encoder and Training put the path before "was written" or "was trained", quote both detail
  // strings, and name the variable that chooses the mode.
  const struct {
    SaveError error;
    std::string text;
  } cases[] = {
      {{SaveErrorCode::CorruptBody, "incomplete frame", {}}, "dir/s.kvc: corrupt or truncated body (incomplete frame)"},
      {{SaveErrorCode::Refused, "node 4 holds 2 values, the rebuilt tree has 6", {}},
       "dir/s.kvc: node 4 holds 2 values, the rebuilt tree has 6"},
      {positions, "set_positions names 2 seats for 3 players"},
      {{SaveErrorCode::SpecHash, "ab12", {}},
       "dir/s.kvc: the spec in its header hashes to ab12, not the hash it records -- corrupt"},
      {{SaveErrorCode::IsoTurnBuckets, {}, {}}, "dir/s.kvc: an isomorphic checkpoint with turn buckets -- corrupt"},
      {{SaveErrorCode::IsoNoSymmetry, {}, {}},
       "dir/s.kvc: an isomorphic checkpoint of a spot with no symmetry -- corrupt"},
      {{SaveErrorCode::Encoder, "keep-positive", "r77"},
       "dir/s.kvc was written by the keep-positive 16-bit encoder and this process runs r77 "
       "(KESTRIVANE_MW_KEEP_POSITIVE): a resume would not be the same solve"},
      {{SaveErrorCode::Training, "f32", "double"},
       "dir/s.kvc was trained in f32 precision and this process trains in double (KESTRIVANE_MW_F32): a resume "
       "would not be the same solve"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_error_text(p, c.error), c.text);
}

}  // namespace
}  // namespace kv::mw
