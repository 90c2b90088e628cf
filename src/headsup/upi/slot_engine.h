// The few places where protocol verbs that work without a tree still reach into a
// solver held in the tree slot: the schedule override, the schedule shown by
// show_dcfr_schedule, and the rake of set_rake. Kept in one file so that the engines
// connect here and nowhere else in the settings and input verbs.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "common/schedule.h"
#include "headsup/upi/session.h"

namespace kv {

// Installs the schedule into the solver of the slot (each engine does nothing when
// its schedule is already equal). Not called for an empty slot.
void install_schedule_in_slot(TreeSlot& slot, const DcfrSchedule& schedule);

// The schedule of the solver in the slot; nothing for an empty slot.
std::optional<DcfrSchedule> slot_schedule(const TreeSlot& slot);

// Applies an accepted rake to the solver in the slot: the depth engine takes the
// fraction and the cap (raised to at least 0) at once; the street engine refuses a
// fraction above 0 with "the street engine does not support rake"; no tree: nothing.
std::expected<void, std::string> apply_rake_to_slot(TreeSlot& slot, double fraction, double cap);

}  // namespace kv
