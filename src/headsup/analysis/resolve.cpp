#include "headsup/analysis/resolve.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "common/schedule.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/dcfr/cfr_walk.h"
#include "headsup/dcfr/river_walk.h"
#include "headsup/dcfr/walk_stack.h"
#include "headsup/depth/node_paths.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using NodeRange = std::pair<uint64_t, uint64_t>;

std::string too_many_steps(const char* who, uint64_t steps) {
  return std::string(who) + ": " + fmt_u64(steps) + " steps is more than the " + fmt_u64(MAX_RESOLVE_STEPS) +
         " iterations a solve may run";
}

std::string unbuilt_deal_error(const char* who, uint64_t root, uint64_t deal) {
  return std::string(who) + ": deal node " + fmt_u64(deal) + " under node " + fmt_u64(root) +
         " is not built yet (a lazily built tree), so its streets have nothing to solve -- re-solve below it, or "
         "reload without KESTRIVANE_LAZY_RIVERS";
}

// Built subtrees by the chance node they hang from.
std::unordered_map<uint64_t, std::vector<uint64_t>> hanging_starts(const LazyBuild& lazy) {
  std::unordered_map<uint64_t, std::vector<uint64_t>> out;
  for (const BuiltSubtree& b : lazy.built_subtrees) out[b.chance_node].push_back(b.start);
  return out;
}

bool is_member(const DepthSolver& s, uint64_t node) {
  return node < s.iso_member().size() && s.iso_member()[node] != 0;
}

// Zeroes the accumulators of every node of the ranges (locked nodes keep their sums).
void reset_ranges(DepthSolver& s, std::span<const NodeRange> ranges) {
  for (const auto& [begin, end] : ranges) reset_accumulators(s, begin, end);
}

void mark_ranges_solved(DepthSolver& s, std::span<const NodeRange> ranges) {
  for (const auto& [begin, end] : ranges) mark_solved(s, begin, end);
}

// A view of every node whose rows made during the run start at iteration 0, as the
// re-solved nodes do (the solver's default belongs to its own clock).
RowView resolve_view(DepthSolver& s) {
  RowView v = whole_row_view(s);
  v.fresh_last_update = 0;
  return v;
}

// Whether the root's iterations go to the river engine: a decision node on a complete
// board with a ranking row, the engine on and pruning off.
bool river_root(const DepthSolver& s, uint64_t root) {
  if (!s.options().river_engine || s.options().rbp || !s.tree().is_decision(root)) return false;
  if (s.tree().board().size() + s.tree().dealt_count(root) != 5) return false;
  const auto it = s.rank_tables().find(s.tree().dealt_mask(root));
  return it != s.rank_tables().end() && it->second < s.rank_rows().size();
}

// Subtrees built on demand lie outside the index range of the node they hang from,
// where the walk's parallel children would look for them: while a re-solve covers
// any, its walk takes every child in order (which gives the same rows).
class SequentialWalkWhile {
 public:
  SequentialWalkWhile(DepthSolver& s, bool on) : s_(s), saved_(s.options().parallel) {
    if (on) set_parallel(false);
  }
  ~SequentialWalkWhile() { set_parallel(saved_); }
  SequentialWalkWhile(const SequentialWalkWhile&) = delete;
  SequentialWalkWhile& operator=(const SequentialWalkWhile&) = delete;

 private:
  void set_parallel(bool on) {
    EngineOptions o = s_.options();
    o.parallel = on;
    s_.set_engine_options(o);
  }

  DepthSolver& s_;
  bool saved_;
};

std::vector<float> narrow(std::span<const double> v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

// One traverser's walk at a re-solved root: the traverser reach, then the opponent
// reach on a cleared stack. Returns the position of the traverser's root values.
std::size_t walk_root(const DepthSolver& s, uint64_t root, uint8_t trav, std::span<const float> trav_reach,
                      std::span<const float> opp_reach, bool river, WalkStack& stack, const RowView& view) {
  stack.clear();
  const std::size_t tp = stack.push_copy(trav_reach);
  const std::size_t op = stack.push_copy(opp_reach);
  const std::size_t H = trav_reach.size();
  const std::size_t O = opp_reach.size();
  if (river) {
    return resolve_subtrees_river_walk(s, s.tree().dealt_mask(root), trav, stack, op, O, H, tp, root, view);
  }
  return walk_to_stack(s, root, trav, stack, op, O, tp, H, view, nullptr);
}

// What one parallel task of resolve_subtrees works on.
struct SubtreeJob {
  uint64_t root = 0;
  std::array<std::vector<float>, 2> reach;
  std::optional<SafetyGadget> gadget;
  std::vector<NodeRange> ranges;
  RowView view;
  WalkStack stack;
  bool river = false;
};

SafetyGadget build_gadget(const DepthSolver& s, uint64_t root, const std::array<std::vector<double>, 2>& reach,
                          double safety, FinishAlt alt) {
  std::array<double, 2> reach_sum{};
  std::array<double, 2> weight_sum{};
  std::array<double, 2> fraction{};
  for (uint8_t p = 0; p < 2; ++p) {
    for (const double r : reach[p]) reach_sum[p] += r;
    for (const double w : s.hands()[p].weights) weight_sum[p] += w;
    fraction[p] = reach_sum[p] / weight_sum[p];
  }
  SafetyGadget g;
  const bool ip = fraction[1] < fraction[0] || std::isnan(fraction[0]) || std::isnan(fraction[1]);
  const uint8_t p = ip ? 1 : 0;
  g.gadget_player = p;
  g.gadget_reach = reach[p];
  std::vector<uint8_t> holds_dealt(s.hands()[p].size(), 0);
  const CardMask dealt = s.tree().dealt_mask(root);
  for (Card c = 0; c < NUM_CARDS; ++c) {
    if ((dealt & card_bit(c)) == 0) continue;
    for (const uint32_t h : s.blocked()[p][c]) holds_dealt[h] = 1;
  }
  const double widen = safety * (reach_sum[p] / weight_sum[p]);
  for (std::size_t h = 0; h < g.gadget_reach.size(); ++h) {
    if (holds_dealt[h] == 0) g.gadget_reach[h] += widen * s.hands()[p].weights[h];
  }
  // The uncached walk: a given reach need not be the one the average strategies make.
  g.alt_values = value_walk(s, root, p, reach[1 - p], alt == FinishAlt::br ? ValueMode::best_response : ValueMode::ev);
  g.enter_regrets.assign(g.gadget_reach.size(), 0.0);
  g.alt_regrets.assign(g.gadget_reach.size(), 0.0);
  return g;
}

// One iteration of one job: OOP, then IP traverses the job's subtree. With a gadget
// the gadget player's hands enter the opponent's traversal with their enter
// probabilities, and the gadget player's own traversal updates the gadget's regrets.
void resolve_root_iteration(SubtreeJob& job, const DepthSolver& s, double pos, double neg) {
  std::vector<float> gated;
  for (uint8_t f = 0; f < 2; ++f) {
    const uint8_t opp = static_cast<uint8_t>(1 - f);
    std::span<const float> opp_reach = job.reach[opp];
    SafetyGadget* g = job.gadget ? &*job.gadget : nullptr;
    if (g != nullptr && g->gadget_player == opp) {
      gated.resize(g->gadget_reach.size());
      for (std::size_t i = 0; i < gated.size(); ++i) {
        const double e = gadget_enter_probability(g->enter_regrets[i], g->alt_regrets[i]);
        gated[i] = static_cast<float>(e * g->gadget_reach[i]);
      }
      opp_reach = gated;
    }
    const std::size_t vp = walk_root(s, job.root, f, job.reach[f], opp_reach, job.river, job.stack, job.view);
    if (g == nullptr || g->gadget_player != f) continue;
    const float* u = job.stack.at(vp);
    for (std::size_t i = 0; i < g->enter_regrets.size(); ++i) {
      const double e = gadget_enter_probability(g->enter_regrets[i], g->alt_regrets[i]);
      const double ui = static_cast<double>(u[i]);
      const double ai = g->alt_values[i];
      const double value = e * ui + (1.0 - e) * ai;
      const double er = g->enter_regrets[i];
      const double ar = g->alt_regrets[i];
      g->enter_regrets[i] = er * (er > 0.0 ? pos : neg) + (ui - value);
      g->alt_regrets[i] = ar * (ar > 0.0 ? pos : neg) + (ai - value);
    }
  }
}

// Checks that sorted roots' ranges do not overlap: the first root that lies in the
// ranges of another (or is given twice) is named with that other root.
std::expected<void, std::string> check_disjoint(const std::vector<SubtreeJob>& jobs) {
  struct Span {
    uint64_t begin, end, root;
  };
  std::vector<Span> spans;
  for (const SubtreeJob& j : jobs) {
    for (const auto& [b, e] : j.ranges) spans.push_back({b, e, j.root});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      return fail("resolve_subtrees: " + fmt_u64(spans[i].root) + " lies under " + fmt_u64(spans[i - 1].root));
    }
  }
  return {};
}

// One view per root, each covering exactly the root's subtree. The roots must be
// sorted and disjoint (the checks before rule anything else out).
std::vector<RowView> split_disjoint(const RowView& whole, const LineTree& tree, std::span<const uint64_t> roots) {
  for (std::size_t i = 1; i < roots.size(); ++i) {
    if (roots[i] < tree.subtree_end(roots[i - 1])) internal_error("split_disjoint: roots must be sorted and disjoint");
  }
  return split_row_view(whole, tree, roots);
}

}  // namespace

double gadget_enter_probability(double enter_regret, double alt_regret) {
  const double a = std::max(enter_regret, 0.0);
  const double b = std::max(alt_regret, 0.0);
  return a + b > 0.0 ? a / (a + b) : 0.5;
}

std::vector<NodeRange> subtree_ranges(const DepthSolver& s, uint64_t node) {
  const LineTree& t = s.tree();
  std::vector<NodeRange> out{{node, t.subtree_end(node)}};
  const LazyBuild* lazy = t.lazy();
  if (lazy == nullptr || lazy->built_subtrees.empty()) return out;
  const auto hanging = hanging_starts(*lazy);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const auto [begin, end] = out[k];
    for (uint64_t n = begin; n < end; ++n) {
      if (!t.is_chance(n)) continue;
      const auto it = hanging.find(n);
      if (it == hanging.end()) continue;
      for (const uint64_t start : it->second) out.push_back({start, t.subtree_end(start)});
    }
  }
  return out;
}

std::optional<uint64_t> first_unbuilt_deal(const DepthSolver& s, uint64_t node) {
  const LineTree& t = s.tree();
  const LazyBuild* lazy = t.lazy();
  if (lazy == nullptr || lazy->unbuilt.empty()) return std::nullopt;
  std::optional<uint64_t> first;
  for (const auto& [begin, end] : subtree_ranges(s, node)) {
    for (uint64_t n = begin; n < end; ++n) {
      if (t.is_chance(n) && !is_member(s, n) && lazy->unbuilt.contains(n) && (!first || n < *first)) first = n;
    }
  }
  return first;
}

std::expected<void, std::string> resolve_subtree(DepthSolver& s, uint64_t node, uint64_t steps) {
  if (steps > MAX_RESOLVE_STEPS) return fail(too_many_steps("resolve_subtree", steps));
  note_change(s);
  auto rep = representative_node(s, node);
  if (!rep) return fail(std::move(rep.error()));
  const uint64_t r = rep->node;
  if (auto ok = check_path_solved(s, r); !ok) return fail(std::move(ok.error()));
  if (const auto deal = first_unbuilt_deal(s, r)) return fail(unbuilt_deal_error("resolve_subtree", r, *deal));
  std::array<std::vector<float>, 2> reach;
  for (uint8_t p = 0; p < 2; ++p) {
    auto rr = reach_range(s, r, p);
    if (!rr) return fail(std::move(rr.error()));
    reach[p] = narrow(*rr);
  }
  const std::vector<NodeRange> ranges = subtree_ranges(s, r);
  reset_ranges(s, ranges);

  const uint64_t before = s.iteration();
  s.set_iteration(0);
  const SequentialWalkWhile sequential(s, ranges.size() > 1);
  const RowView view = resolve_view(s);
  const bool river = river_root(s, r);
  WalkStack stack;
  for (uint64_t t = 1; t <= steps; ++t) {
    s.extend_discounts(t);
    s.set_clock(static_cast<uint32_t>(t));
    for (uint8_t f = 0; f < 2; ++f) walk_root(s, r, f, reach[f], reach[1 - f], river, stack, view);
    s.set_iteration(t);
  }
  s.set_iteration(std::max(before, steps));
  mark_ranges_solved(s, ranges);
  // Values cached while the iterations ran describe a half-finished state.
  note_change(s);
  return {};
}

std::expected<void, std::string> resolve_subtrees(DepthSolver& s, std::span<const ResolveRoot> roots, uint64_t steps,
                                                  double safety, FinishAlt alt) {
  if (steps > MAX_RESOLVE_STEPS) return fail(too_many_steps("resolve_subtrees", steps));
  note_change(s);
  const LineTree& tree = s.tree();
  std::vector<SubtreeJob> jobs;
  jobs.reserve(roots.size());
  for (const ResolveRoot& root : roots) {
    const uint64_t n = root.node;
    if (n >= tree.node_count()) internal_error("re-solve root " + fmt_u64(n) + " outside the tree");
    if (!s.iso_classes().empty() && tree.is_decision(n) && tree.num_children(n) >= 2 && is_member(s, n)) {
      return fail("resolve_subtrees: node " + fmt_u64(n) + " is an isomorphism member");
    }
    if (auto ok = check_path_solved(s, n); !ok) return fail(std::move(ok.error()));
    if (const auto deal = first_unbuilt_deal(s, n)) return fail(unbuilt_deal_error("resolve_subtrees", n, *deal));
    std::array<std::vector<double>, 2> reach;
    if (root.reaches) {
      reach = *root.reaches;
      for (uint8_t p = 0; p < 2; ++p) {
        if (reach[p].size() != s.hands()[p].size()) internal_error("re-solve reach of the wrong length");
      }
    } else {
      for (uint8_t p = 0; p < 2; ++p) {
        auto rr = reach_range(s, n, p);
        if (!rr) return fail(std::move(rr.error()));
        reach[p] = std::move(*rr);
      }
    }
    SubtreeJob& job = jobs.emplace_back();
    job.root = n;
    // Alternative values measure the strategies as they are, before any reset.
    if (safety > 0.0) job.gadget = build_gadget(s, n, reach, safety, alt);
    for (uint8_t p = 0; p < 2; ++p) job.reach[p] = narrow(reach[p]);
    job.ranges = subtree_ranges(s, n);
    job.river = river_root(s, n);
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const SubtreeJob& a, const SubtreeJob& b) { return a.root < b.root; });
  if (auto ok = check_disjoint(jobs); !ok) return ok;

  for (const SubtreeJob& job : jobs) reset_ranges(s, job.ranges);
  s.extend_discounts(steps);

  const RowView whole = resolve_view(s);
  const bool one_range_each =
      std::all_of(jobs.begin(), jobs.end(), [](const SubtreeJob& j) { return j.ranges.size() == 1; });
  if (one_range_each) {
    std::vector<uint64_t> starts;
    for (const SubtreeJob& j : jobs) starts.push_back(j.root);
    const std::vector<RowView> views = split_disjoint(whole, tree, starts);
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].view = views[i];
  } else {
    // Subtrees built on demand lie outside their root's own range: those jobs walk
    // over the whole view, still writing only the nodes of their own (disjoint) ranges.
    for (SubtreeJob& j : jobs) j.view = whole;
  }
  const SequentialWalkWhile sequential(s, !one_range_each);

  const uint64_t before = s.iteration();
  const DiscountTables& d = s.dcfr().discount;
  for (uint64_t t = 1; t <= steps && !jobs.empty(); ++t) {
    s.set_clock(static_cast<uint32_t>(t));
    const double pos = std::exp(d.positive[t] - d.positive[t - 1]);
    const double neg = std::exp(d.negative[t] - d.negative[t - 1]);
    const DepthSolver& shared = s;
    pool::parallel_for(0, jobs.size(), [&](std::size_t i) { resolve_root_iteration(jobs[i], shared, pos, neg); });
  }
  const uint64_t after = std::max(before, steps);
  s.set_iteration(after);
  s.set_clock(static_cast<uint32_t>(after));
  for (const SubtreeJob& job : jobs) mark_ranges_solved(s, job.ranges);
  note_change(s);
  return {};
}

}  // namespace kv
