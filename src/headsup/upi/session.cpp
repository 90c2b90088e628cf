// The heads-up session record, its tree slot and the ok reply.
#include "headsup/upi/session.h"

#include <utility>

namespace kv {

Reply ok_reply(std::string_view verb) {
  std::string line(verb);
  line += " ok!";
  return Lines{std::move(line)};
}

DepthSolver* TreeSlot::depth() const {
  const auto* p = std::get_if<std::shared_ptr<DepthSolver>>(&slot_);
  return p ? p->get() : nullptr;
}

StreetSolver* TreeSlot::street() const {
  const auto* p = std::get_if<std::shared_ptr<StreetSolver>>(&slot_);
  return p ? p->get() : nullptr;
}

void TreeSlot::set_depth(std::shared_ptr<DepthSolver> solver) { slot_ = std::move(solver); }

void TreeSlot::set_street(std::shared_ptr<StreetSolver> solver) { slot_ = std::move(solver); }

HeadsUpSession new_session() { return HeadsUpSession{}; }

Range range_or_uniform(const HeadsUpSession& session, int player) {
  const auto& r = session.ranges[player == 0 ? 0 : 1];
  if (r) return *r;
  Range uniform;
  uniform.fill(1.0);
  return uniform;
}

}  // namespace kv
