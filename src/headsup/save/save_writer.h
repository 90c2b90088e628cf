// The heads-up save writer: the header, then the body of betting lines, ranges,
// strategy and regret rows, locked nodes, boundary values at the cut of a trimmed dump
// and off-tree best responses, plain or as one zstd stream.
//
// Body layout after the header's board bytes:
//   u32 line count; per line u32 amount count and that many i64 cumulative totals
//   1326 f32 OOP weights, 1326 f32 IP weights
//   u32 entry count n; n strategy entries: u32 node, u32 value count k, k values
//     (f32, or bf16 with FLAG_BF16)
//   n regret entries of the same form (FLAG_WITH_REGRETS)
//   u32 locked count, that many u32 node ids (version >= 3)
//   boundary values (FLAG_BOUNDARY_EV or FLAG_BOUNDARY_PLAYER_SCALES): u32 R, u32 S,
//     u32 U, then R records of u32 node and S + U values (f32; or one f32 scale and
//     i16 codes; or two f32 scales and i16 codes)
//   off-tree best responses (FLAG_OFF_TREE_BR): u32 record count; per record u32 node,
//     u32 action, u32 k, k u16 hands, k f32 values
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/range.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/save_header.h"

namespace kv {

struct DumpOptions {
  bool no_rivers = false;
  bool with_regrets = false;
  bool no_turns = false;
  bool write_boundary = false;
  bool bf16 = false;
  bool zstd = false;
  bool player_scales = false;
  bool off_tree_br = false;
};

// The inputs the tree was built from, as a save records them.
struct SaveSetup {
  double pot = 0.0;
  double eff_stack = 0.0;
  std::vector<std::vector<int64_t>> lines;
  std::array<Range, 2> ranges{};
  bool isomorphism = false;
};

// Writes the solver to path through "<path>.part", replacing path only when the file
// is complete. Every refusal that depends on the tree alone (disabled actions,
// unsolved streets, an iteration count above 10,000,000, off-tree best responses
// over copied boundary values or their failed computation) is made before anything
// is created. The board and rake are the solver's.
SaveResult<void> write_save(const std::string& path, const DepthSolver& solver, const SaveSetup& setup,
                            uint64_t iterations, const DumpOptions& options);

// The largest absolute value, skipping NaN, starting from 0.
float max_abs(std::span<const float> values);
// The i16 code of v under scale s (0 for every value when s is not above 0 or NaN).
int16_t encode_i16(float v, float s);
// v = (s / 32767) x code, in single precision.
float decode_i16(int16_t code, float s);
// The upper 16 bits of the f32 pattern (truncation), and its inverse.
uint16_t to_bf16(float v);
float from_bf16(uint16_t b);

// The writer's refusal texts.
inline constexpr const char* DISABLED_ACTIONS_TEXT =
    "this solve has disabled actions (street-rule pricing); restricted solves are analysis artifacts and the "
    "format does not carry the restriction -- a reload would silently re-learn the removed actions";
inline constexpr const char* UNSOLVED_STREETS_TEXT =
    "the tree has streets nothing has solved (a trimmed load not re-solved); dump with no_rivers/no_turns, or "
    "solve first -- an untrimmed file would reload them as silently solved";
inline constexpr const char* COPIED_BOUNDARY_TEXT =
    "off_tree_br: this tree's boundary values were copied from a file written without it, and a best response "
    "needs the rivers that file dropped";

}  // namespace kv
