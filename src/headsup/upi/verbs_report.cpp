// The verbs that print the report of the last solve.
#include "headsup/upi/verbs_query.h"

namespace kv {

// calc_results: the kept solve report, or "calc_results ok!" before any solve.
KV_VERB(verb_calc_results) {
  if (session.solve_report.lines.empty()) return ok_reply(verb);
  return session.solve_report.lines;
}

// wait_for_solver: the kept report, then "wait_for_solver ok!" (a solve never outlives its line).
KV_VERB(verb_wait_for_solver) {
  Lines out = session.solve_report.lines;
  out.push_back(std::string(verb) + " ok!");
  return out;
}

}  // namespace kv
