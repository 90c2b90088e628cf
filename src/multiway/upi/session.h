// The ThreeWaySession: the whole state of a kestrivane-mw process between two input
// lines. Setting verbs only store values here; a Spot is assembled from them when a
// verb needs one (spot_assembly.h), and a built solver keeps the spot it was built
// from until build_tree or a loader replaces it.
//
// The solver seam: the solver slot holds a ThreeWaySolver (multiway/solver/), which
// is only forward-declared here. build_tree fills the slot, the internal-error path
// of the line handler empties it, and verbs reach it through require_tree. The slot
// is a shared_ptr so that this header and the line handler never need the solver's
// definition; it is never shared beyond the length of one verb.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cards.h"
#include "common/pool.h"
#include "common/range.h"
#include "common/schedule.h"
#include "multiway/save/container.h"
#include "multiway/save/spot_text.h"
#include "multiway/tree/buckets.h"
#include "multiway/tree/spot.h"
#include "multiway/upi/settings.h"

namespace kv {
struct ThreeWaySolver;
struct StrategiesOnlySave;
struct PlayerGains;
}  // namespace kv

namespace kv::mw {

inline constexpr uint64_t DEFAULT_STEP_LIMIT = 20000;
inline constexpr double DEFAULT_TIME_LIMIT_SECONDS = 3600.0;
inline constexpr uint64_t DEFAULT_TURN_HISTOGRAM_BINS = 20;
inline constexpr double DEFAULT_BB = 10.0;

// Card abstraction: exact hands, or buckets on the turn (k-means) and river.
using BucketSettings = kv::BucketSettings;

// The gains of the last gain check or root-gains query, with the iteration at which
// they were measured.
struct GainsCache {
  uint64_t iteration = 0;
  std::shared_ptr<const PlayerGains> gains;
};

struct ThreeWaySession {
  BucketSettings buckets;
  std::optional<uint64_t> sampling_turn;   // absent: every turn card
  std::optional<uint64_t> sampling_river;  // absent: every river card
  std::optional<double> gain_target;       // percent of the pot
  std::shared_ptr<ThreeWaySolver> solver;  // the built tree; see the seam note above
  std::vector<double> stacks;
  std::vector<Card> board;
  std::array<std::optional<Range>, 3> ranges;
  std::vector<std::optional<StreetSettings>> streets;             // by street
  std::vector<std::vector<std::optional<SeatSizes>>> seat_sizes;  // by street, then seat
  std::vector<std::optional<double>> allin_gates;                 // by street, % of the pot after the call
  std::vector<std::string> positions;
  std::optional<DcfrSchedule> schedule_override;
  std::optional<std::string> end_string;
  std::shared_ptr<const StrategiesOnlySave> strategies_only;
  std::optional<CommittedSpec> committed;
  std::optional<std::string> checkpoint_path;
  double checkpoint_interval = 0.0;  // seconds; 0 = after every pass
  GainsCache gains_cache;
  std::optional<double> last_checkpoint_time;  // monotonic seconds
  uint64_t players = 3;
  double pot = 0.0;
  double bb = DEFAULT_BB;
  uint64_t sampling_seed = 1;
  std::shared_ptr<pool::PrivatePool> pool;  // absent: the process-wide default pool
  uint64_t step_limit = DEFAULT_STEP_LIMIT;
  double time_limit = DEFAULT_TIME_LIMIT_SECONDS;
  uint64_t save_subtree_threshold = SAVE_SUBTREE_THRESHOLD;
  bool acc16 = true;
  bool isomorphism = false;
  uint8_t folded = 0;
};

// A session with every field at its start value; isomorphism from KESTRIVANE_MW_ISO.
ThreeWaySession new_three_way_session(const MultiwaySettings& settings = {});

// Puts the spot settings (players, pot, stacks, board, ranges, folded, streets, seat
// sizes, all-in gates, bb, accumulator storage, buckets, positions) back to the
// values of a new session; every other field stays.
void reset_spot_settings(ThreeWaySession& session);

inline constexpr const char* NO_TREE = "no tree: build_tree first";

// The held solver, or "no tree: build_tree first". A solver held beside a
// strategies-only save passes.
std::expected<ThreeWaySolver*, std::string> require_tree(ThreeWaySession& session);

}  // namespace kv::mw
