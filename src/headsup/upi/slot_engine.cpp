// Engine hooks of the slot: each engine keeps its own schedule; only the depth
// engine takes a rake.
#include "headsup/upi/slot_engine.h"

#include "headsup/depth/depth_solver.h"
#include "headsup/street/street_solver.h"

namespace kv {

void install_schedule_in_slot(TreeSlot& slot, const DcfrSchedule& schedule) {
  if (slot.empty()) return;
  if (DepthSolver* s = slot.depth()) {
    s->install_schedule(schedule);
    return;
  }
  install_street_schedule(*slot.street(), schedule);
}

std::optional<DcfrSchedule> slot_schedule(const TreeSlot& slot) {
  if (slot.empty()) return std::nullopt;
  if (const DepthSolver* s = slot.depth()) return s->dcfr().schedule;
  return slot.street()->schedule;
}

std::expected<void, std::string> apply_rake_to_slot(TreeSlot& slot, double fraction, double cap) {
  if (slot.empty()) return {};
  if (slot.holds_street()) {
    if (fraction > 0) return std::unexpected(std::string("the street engine does not support rake"));
    return {};
  }
  set_rake(*slot.depth(), fraction, cap);
  return {};
}

}  // namespace kv
