// The measurement's walks from the root: both players' pair walks, with the children of
// every first deal of both walks walked as one batch of pool tasks.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/analysis/value_walk.h"
#include "headsup/analysis/walk_parts.h"
#include "headsup/analysis/walk_rules.h"
#include "headsup/depth/node_paths.h"

namespace kv {

using namespace walk_parts;

namespace {

// Records the first deals pair_walk meets below n, with the opponent reach it brings
// to each: the same path and the same reach arithmetic, without values. Nothing
// below a cut, a river form, a terminal or a later deal is a first deal.
void collect_first_deals(const DepthSolver& s, uint64_t n, uint8_t p, std::span<const double> r, PairPlan& plan) {
  const LineTree& t = s.tree();
  if (n >= t.node_count()) internal_error("value walk: node " + fmt_u64(n) + " past the tree");
  if (cut_values(s, n, p) != nullptr || river_form_row(s, n)) return;
  switch (t.kind(n)) {
    case NodeKind::Showdown:
    case NodeKind::Fold:
      return;
    case NodeKind::Chance: {
      if (!pooled_deal(t, n)) return;
      const ChanceClasses* classes = chance_classes_of(s, n);
      const auto children = t.children(n);
      if (plan.groups.size() >= UINT32_MAX || plan.tasks.size() + children.size() >= UINT32_MAX) {
        internal_error("too many first deals");
      }
      PairGroup g{
          .node = n, .player = p, .reach = plan.reaches.size(), .first = plan.tasks.size(), .count = 0, .sum = {}};
      plan.reaches.insert(plan.reaches.end(), r.begin(), r.end());
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (is_member_slot(classes, i)) continue;
        plan.tasks.push_back(PairTask{.child = children[i],
                                      .group = static_cast<uint32_t>(plan.groups.size()),
                                      .slot = static_cast<uint32_t>(i)});
        ++g.count;
      }
      plan.walk_order[p].push_back(static_cast<uint32_t>(plan.groups.size()));
      plan.groups.push_back(std::move(g));
      return;
    }
    case NodeKind::Decision:
      break;
  }
  const auto children = t.children(n);
  const std::size_t A = children.size();
  if (A == 1) return collect_first_deals(s, children[0], p, r, plan);
  if (t.player(n) == p) {
    for (std::size_t a = 0; a < A; ++a) collect_first_deals(s, children[a], p, r, plan);
    return;
  }
  const std::vector<double> strat = stored_average_strategy(s, n);
  std::vector<double> child_reach(r.size());
  for (std::size_t a = 0; a < A; ++a) {
    if (opponent_child_reach(r, strat, A, a, child_reach) == 0.0) continue;
    collect_first_deals(s, children[a], p, child_reach, plan);
  }
}

// Walks every recorded task on the pool, largest subtree first (ties in task order,
// which keeps each deal's children together); a child both players' walks take is one
// unit of work for both (chance_child of both sides). Each deal's sum is formed as its
// children finish, in child order as the side walk's chance sums form it: a child that
// finishes before an earlier one waits in the plan until that one is added. With the
// deal's children taken in order by the team's threads, only a few wait at any time.
void run_pair_tasks(const DepthSolver& s, PairPlan& plan) {
  const std::size_t n = plan.tasks.size();
  const std::size_t G = plan.groups.size();
  plan.results.assign(n, ValuePair{});
  plan.ready.assign(n, 0);
  plan.locks = std::make_unique<std::mutex[]>(G);
  plan.added.assign(G, 0);
  for (PairGroup& g : plan.groups) {
    const std::size_t H = s.hands()[g.player].size();
    g.sum = ValuePair{std::vector<double>(H, 0.0), std::vector<double>(H, 0.0)};
  }
  // Adds a finished task's values to its deal's sum in child order: a task that
  // finishes before an earlier child of its deal waits in the plan until that one is
  // added; the last child's addition applies the deal's weight.
  const auto deliver = [&](uint32_t i, const PairOut& v) {
    const PairTask& task = plan.tasks[i];
    const uint32_t gi = task.group;
    PairGroup& g = plan.groups[gi];
    const ChanceClasses* classes = chance_classes_of(s, g.node);
    const auto add = [&](std::size_t slot, std::span<const double> ev, std::span<const double> br) {
      add_chance_child_pair(s, classes, g.player, PairOut{g.sum.ev, g.sum.best_response}, slot, ev, br);
    };
    std::lock_guard<std::mutex> lock(plan.locks[gi]);
    std::size_t& added = plan.added[gi];
    if (g.first + added != i) {
      plan.results[i] = ValuePair{std::vector<double>(v.ev.begin(), v.ev.end()),
                                  std::vector<double>(v.best_response.begin(), v.best_response.end())};
      plan.ready[i] = 1;
      return;
    }
    add(task.slot, v.ev, v.best_response);
    ++added;
    while (added < g.count && plan.ready[g.first + added] != 0) {
      const std::size_t j = g.first + added;
      add(plan.tasks[j].slot, plan.results[j].ev, plan.results[j].best_response);
      plan.results[j] = ValuePair{};
      ++added;
    }
    if (added < g.count) return;
    const double weight = chance_weight(s.tree(), g.node);
    for (double& x : g.sum.ev) x *= weight;
    for (double& x : g.sum.best_response) x *= weight;
  };
  const auto reach_of = [&](uint32_t i) {
    const PairGroup& g = plan.groups[plan.tasks[i].group];
    return std::span<const double>(plan.reaches.data() + g.reach, s.hands()[1 - g.player].size());
  };
  const auto player_of = [&](uint32_t i) { return plan.groups[plan.tasks[i].group].player; };

  // The units of work: a child both players' walks take is walked by both side by side
  // (chance_child of both sides), any other task alone; largest subtree first, ties in
  // task order.
  constexpr uint32_t NONE = UINT32_MAX;
  struct Unit {
    uint64_t size = 0;
    uint32_t first = 0;   // a task of player 0, or the lone task
    uint32_t second = 0;  // the same child's task of player 1, or NONE
  };
  std::unordered_map<uint64_t, uint32_t> player0_task;
  for (std::size_t i = 0; i < n; ++i) {
    if (player_of(static_cast<uint32_t>(i)) == 0) player0_task.emplace(plan.tasks[i].child, static_cast<uint32_t>(i));
  }
  std::vector<uint32_t> partner(n, NONE);
  for (std::size_t i = 0; i < n; ++i) {
    if (player_of(static_cast<uint32_t>(i)) != 1) continue;
    const auto it = player0_task.find(plan.tasks[i].child);
    if (it == player0_task.end() || partner[it->second] != NONE) continue;
    partner[it->second] = static_cast<uint32_t>(i);
    partner[i] = it->second;
  }
  std::vector<Unit> units;
  units.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t other = partner[i];
    if (other != NONE && player_of(static_cast<uint32_t>(i)) == 1) continue;  // walked with its partner
    const uint64_t child = plan.tasks[i].child;
    units.push_back(
        Unit{.size = s.tree().subtree_end(child) - child, .first = static_cast<uint32_t>(i), .second = other});
  }
  std::sort(units.begin(), units.end(),
            [](const Unit& a, const Unit& b) { return a.size != b.size ? a.size > b.size : a.first < b.first; });
  pool::parallel_for(0, units.size(), [&](std::size_t k) {
    const Unit& u = units[k];
    ArenaFrame frame;
    const PairTask& task = plan.tasks[u.first];
    const PairGroup& g = plan.groups[task.group];
    // The unit's task of each side it walks.
    std::array<uint32_t, 2> of{};
    of[g.player] = u.first;
    Sides sides = side(g.player);
    if (u.second != NONE) {
      of[1 - g.player] = u.second;
      sides = BOTH_SIDES;
    }
    Reaches r;
    Outs v;
    for (const uint8_t p : each_side(sides)) {
      const std::size_t H = s.hands()[p].size();
      r[p] = reach_of(of[p]);
      v[p] = PairOut{frame.take(H), frame.take(H)};
    }
    chance_child(s, g.node, sides, r, task.slot, v);
    for (const uint8_t p : each_side(sides)) deliver(of[p], v[p]);
  });
}

}  // namespace

std::array<ValuePair, 2> root_value_pairs(const DepthSolver& s) {
  const uint64_t root = s.tree().root();
  if (s.tree().board().size() != 3) {
    // Below a turn root the first deals deal the river: many small subtrees, which the
    // two walks side by side keep the team busy with, one deal at a time.
    std::array<ValuePair, 2> out;
    const auto walk = [&](uint8_t p) { out[p] = pair_walk(s, root, p, s.hands()[1 - p].weights, nullptr); };
    pool::parallel_invoke([&] { walk(0); }, [&] { walk(1); });
    return out;
  }
  // Each player's first street is walked twice on its own thread, the two players side
  // by side: once to record its first deals, then, after the batch, to form values.
  std::array<PairPlan, 2> part;
  const auto collect = [&](uint8_t p) { collect_first_deals(s, root, p, s.hands()[1 - p].weights, part[p]); };
  pool::parallel_invoke([&] { collect(0); }, [&] { collect(1); });
  PairPlan plan;
  for (uint8_t p = 0; p < 2; ++p) {
    PairPlan& q = part[p];
    const std::size_t reach_at = plan.reaches.size();
    const std::size_t task_at = plan.tasks.size();
    const std::size_t group_at = plan.groups.size();
    if (group_at + q.groups.size() >= UINT32_MAX) internal_error("too many first deals");
    plan.reaches.insert(plan.reaches.end(), q.reaches.begin(), q.reaches.end());
    for (PairTask t : q.tasks) {
      t.group += static_cast<uint32_t>(group_at);
      plan.tasks.push_back(t);
    }
    for (PairGroup& g : q.groups) {
      g.reach += reach_at;
      g.first += task_at;
      plan.groups.push_back(std::move(g));
    }
    for (const uint32_t g : q.walk_order[p]) plan.walk_order[p].push_back(g + static_cast<uint32_t>(group_at));
  }
  part = {};
  run_pair_tasks(s, plan);
  plan.stage = PlanStage::Replay;
  std::array<ValuePair, 2> out;
  const auto replay = [&](uint8_t p) { out[p] = pair_walk(s, root, p, s.hands()[1 - p].weights, &plan); };
  pool::parallel_invoke([&] { replay(0); }, [&] { replay(1); });
  return out;
}

}  // namespace kv
