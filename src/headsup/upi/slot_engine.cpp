// Engine hooks of the slot. The depth engine is wired; the street engine cannot be
// put into the slot yet (build_tree refuses it), so holding one here is a broken
// invariant until that engine lands and replaces the marked branches.
#include "headsup/upi/slot_engine.h"

#include <cmath>

#include "common/fatal.h"
#include "headsup/depth/depth_solver.h"

namespace kv {

void install_schedule_in_slot(TreeSlot& slot, const DcfrSchedule& schedule) {
  if (slot.empty()) return;
  if (DepthSolver* s = slot.depth()) {
    install_schedule(s->dcfr, schedule);
    return;
  }
  // Street engine: install_street_schedule(*slot.street(), schedule).
  internal_error("install_schedule_in_slot: the street engine is not wired into the tree slot");
}

std::optional<DcfrSchedule> slot_schedule(const TreeSlot& slot) {
  if (slot.empty()) return std::nullopt;
  if (const DepthSolver* s = slot.depth()) return s->dcfr.schedule;
  // Street engine: its own schedule.
  internal_error("slot_schedule: the street engine is not wired into the tree slot");
}

std::expected<void, std::string> apply_rake_to_slot(TreeSlot& slot, double fraction, double cap) {
  if (slot.empty()) return {};
  if (slot.holds_street()) {
    if (fraction > 0) return std::unexpected(std::string("the street engine does not support rake"));
    return {};
  }
  DepthSolver& s = *slot.depth();
  s.rake_fraction = fraction;
  s.rake_cap = std::fmax(cap, 0.0);
  // Values cached under the old rake must not be used again.
  ++s.change_counter;
  return {};
}

}  // namespace kv
