// The heads-up session record, its tree slot and the ok reply.
#include "headsup/upi/session.h"

#include <cstdio>
#include <utility>

namespace kv {

// For example, "go" gives the single line "go ok!".
Reply ok_reply(std::string_view verb) {
  std::string line(verb);
  line += " ok!";
  return Lines{std::move(line)};
}

// get_if yields nullptr when another alternative is held. The returned pointer is borrowed from
// the slot's shared_ptr and is only good until the slot is replaced or cleared.
DepthSolver* TreeSlot::depth() const {
  const auto* p = std::get_if<std::shared_ptr<DepthSolver>>(&slot_);
  return p ? p->get() : nullptr;
}

StreetSolver* TreeSlot::street() const {
  const auto* p = std::get_if<std::shared_ptr<StreetSolver>>(&slot_);
  return p ? p->get() : nullptr;
}

// The inputs are reset because they described the old tree. A caller recording inputs must call
// set_inputs after set_depth or set_street, or they are lost.
void TreeSlot::set_depth(std::shared_ptr<DepthSolver> solver) {
  slot_ = std::move(solver);
  inputs_.reset();
}

void TreeSlot::set_street(std::shared_ptr<StreetSolver> solver) {
  slot_ = std::move(solver);
  inputs_.reset();
}

HeadsUpSession new_session(HeadsUpSettings settings) {
  HeadsUpSession s;
  s.settings = std::move(settings);
  return s;
}

const DcfrSchedule& default_schedule(HeadsUpSession& session) {
  // The note is reset after it is written, so it appears at most once per session. Later calls
  // only return the schedule.
  if (std::optional<std::string>& note = session.settings.schedule_note) {
    std::fwrite(note->data(), 1, note->size(), stderr);
    std::fflush(stderr);
    note.reset();
  }
  return session.settings.schedule;
}

Range range_or_uniform(const HeadsUpSession& session, int player) {
  // Player 0 reads index 0; every other value reads index 1.
  const auto& r = session.ranges[player == 0 ? 0 : 1];
  if (r) return *r;
  Range uniform;
  uniform.fill(1.0);
  return uniform;
}

TreeInputs current_tree_inputs(const HeadsUpSession& session) {
  TreeInputs in;
  in.board = session.board;
  in.lines = session.lines;
  in.pot = session.pot;
  in.eff_stack = session.eff_stack;
  // Unset ranges are stored as uniform weights, so a recorded TreeInputs never has an absent
  // range.
  in.ranges = {range_or_uniform(session, 0), range_or_uniform(session, 1)};
  in.rake_on = session.rake_on;
  in.rake_fraction = session.rake_fraction;
  in.rake_cap = session.rake_cap;
  in.isomorphism = session.isomorphism;
  return in;
}

}  // namespace kv
