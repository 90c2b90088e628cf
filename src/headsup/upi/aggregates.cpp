/*
 * Writes a solved tree's aggregate export: a header, then one N row for each non-terminal node in
 * depth-first preorder, R and A rows for decisions with two or more actions, and optional
 * per-hand-class rows. The walk keeps an explicit stack of AggEntry records, and each entry holds
 * its parent's shared cursor and stored-order strategy. An entry's own cursor is derived only when
 * it is popped. With a line map, class totals gather in ClassSums over the whole walk and are
 * written as G rows at the end; without one, H rows are written at each node. The file is
 * committed only after the whole walk succeeds.
 */
#include "headsup/upi/aggregates.h"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/cards.h"
#include "common/fatal.h"
#include "common/numtext.h"
#include "headsup/analysis/walk_cursor.h"
#include "headsup/upi/export_file.h"
#include "headsup/upi/line_ids.h"
#include "headsup/upi/node_path.h"

namespace kv {

namespace {

using SharedText = std::shared_ptr<const std::string>;

// Shared, so siblings point at one label, key or action text instead of each holding its own.
SharedText shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Tells which walk step derives an entry's cursor from its parent's cursor.
enum class Origin : uint8_t { Root, DecisionChild, ChanceChild };

// A node waiting on the stack. Siblings share their parent's cursor, strategy, key and
// last action label.
struct AggEntry {
  Origin origin = Origin::Root;
  uint32_t step = 0;  // the action index or the dealt card
  std::shared_ptr<const WalkCursor> parent_cursor;
  // Null when the parent had fewer than two actions, since no strategy is read there.
  std::shared_ptr<const std::vector<double>> parent_strategy;  // stored order, hand-major
  SharedText label;
  // The cards dealt so far joined by "|", or "-" before any deal; it selects the entry in the
  // class map.
  SharedText key;
  // Label of the most recent action, interned together with line to name the betting line.
  SharedText last_action;
  uint64_t node = 0;
  // Only the root keeps -1; every child records the ordinal its parent was written under.
  int64_t parent_ordinal = -1;
  // Line id from ids_, or -1 when no line map is given.
  int64_t line = -1;
  // Counts deals, not actions: only chance children add one.
  uint32_t depth = 0;
};

// One (line class, hand class) total of the line-map breakdown.
struct ClassSum {
  uint32_t line_class = 0;
  uint8_t hand_class = 0;
  double reach = 0.0;
  double mass = 0.0;
  double weight = 0.0;
  double value = 0.0;
};

// One position for each possible uint8_t hand class.
constexpr std::size_t HAND_CLASSES = 256;
// Marks a block position that has no ClassSum yet.
constexpr uint32_t NO_SUM = 0xFFFFFFFFu;

// The ClassSums in order of creation, found per (line class, hand class). A block of
// 256 positions is made for a line class only when it first receives a sum.
class ClassSums {
 public:
  explicit ClassSums(uint64_t line_classes) : blocks_(line_classes) {}
  // An out-of-range line class stops the run with internal_error. A new sum starts at zero and
  // keeps its place, so G rows come out in the order their classes were first touched.
  ClassSum& at(uint32_t line_class, uint8_t hand_class) {
    if (line_class >= blocks_.size()) internal_error("line class beyond the line map's class count");
    auto& block = blocks_[line_class];
    if (!block) {
      block = std::make_unique<std::array<uint32_t, HAND_CLASSES>>();
      block->fill(NO_SUM);
    }
    uint32_t& pos = (*block)[hand_class];
    if (pos == NO_SUM) {
      pos = static_cast<uint32_t>(sums_.size());
      sums_.push_back({line_class, hand_class, 0.0, 0.0, 0.0, 0.0});
    }
    return sums_[pos];
  }
  std::span<const ClassSum> list() const { return sums_; }

 private:
  std::vector<std::unique_ptr<std::array<uint32_t, HAND_CLASSES>>> blocks_;
  std::vector<ClassSum> sums_;
};

// The per-node sums of the class breakdown, class-major (class * actions + action).
struct NodeClassSums {
  std::array<double, HAND_CLASSES> reach{};
  std::vector<double> mass, weight, value;
  // reach holds one total per hand class; the other three hold class * actions + action cells,
  // sized to the node's action count.
  void reset(std::size_t actions) {
    reach.fill(0.0);
    mass.assign(HAND_CLASSES * actions, 0.0);
    weight.assign(HAND_CLASSES * actions, 0.0);
    value.assign(HAND_CLASSES * actions, 0.0);
  }
};

// Chance nodes are SPLIT_NODE; decisions are OOP_DEC for player 0 and IP_DEC otherwise.
const char* kind_word(const LineTree& t, uint64_t n) {
  if (t.is_chance(n)) return "SPLIT_NODE";
  return t.player(n) == 0 ? "OOP_DEC" : "IP_DEC";
}

// Whether a matchup sum carries enough opponent weight to be shown.
bool significant(double weight_sum, double opp, double mass) { return weight_sum > opp * (0.001 * mass); }

double sum_of(std::span<const double> v) {
  double total = 0.0;
  for (const double x : v) total += x;
  return total;
}

class AggregateWalk {
 public:
  // Totals each player's hand weights once. A total that isn't positive, NaN included, becomes
  // 1.0, so later divisions by it are by a positive number.
  AggregateWalk(const DepthSolver& s, const AggregateOptions& o, ExportFile& file)
      : s_(s), t_(s.tree()), o_(o), file_(file), sums_(o.line_map != nullptr ? o.line_map->class_count : 0) {
    w_[0] = sum_of(s.hands()[0].weights);
    w_[1] = sum_of(s.hands()[1].weights);
    for (double& w : w_) {
      if (!(w > 0.0)) w = 1.0;
    }
  }

  std::expected<AggregateCounts, std::string> run() {
    if (auto ok = write("aggv 1"); !ok) return std::unexpected(ok.error());
    if (auto ok = write("starting_pot " + fmt_f64(t_.starting_pot())); !ok) return std::unexpected(ok.error());
    AggEntry root;
    root.label = shared_text("-");
    root.key = root.label;
    root.last_action = root.label;
    root.node = t_.root();
    std::vector<AggEntry> stack;
    stack.push_back(std::move(root));
    // Terminal nodes are popped and dropped with no row or ordinal. ordinal_ rises only after a
    // visit, so the children pushed during the visit record the visited node's ordinal.
    while (!stack.empty()) {
      AggEntry e = std::move(stack.back());
      stack.pop_back();
      if (t_.is_terminal(e.node)) continue;
      if (auto ok = visit(e, stack); !ok) return std::unexpected(std::move(ok.error()));
      ++ordinal_;
    }
    // sums_ is filled only when a line map is given; otherwise this list is empty and no G row is
    // written.
    for (const ClassSum& c : sums_.list()) {
      const std::string row = "G " + fmt_u64(c.line_class) + " " + fmt_u64(c.hand_class) + " " + fmt_f64(c.reach) +
                              " " + fmt_f64(c.mass) + " " + fmt_f64(c.weight) + " " + fmt_f64(c.value);
      if (auto ok = write(row); !ok) return std::unexpected(ok.error());
    }
    // Returns how many nodes were written and how many class sums were made.
    return AggregateCounts{ordinal_, sums_.list().size()};
  }

 private:
  std::expected<void, std::string> write(const std::string& row) {
    if (auto ok = file_.write_row(row); !ok) return std::unexpected("dump_aggregates write: " + ok.error());
    return {};
  }

  std::expected<WalkCursor, std::string> cursor_of(const AggEntry& e) const {
    switch (e.origin) {
      case Origin::Root:
        return root_cursor(s_);
      case Origin::DecisionChild:
        // parent_strategy.get() passes null when the parent had fewer than two actions.
        return walk_decision_child(s_, *e.parent_cursor, e.step, e.parent_strategy.get());
      case Origin::ChanceChild:
        return walk_chance_child(s_, *e.parent_cursor, static_cast<Card>(e.step));
    }
    internal_error("aggregate walk entry of no origin");
  }

  std::expected<void, std::string> visit(const AggEntry& e, std::vector<AggEntry>& stack) {
    auto walked = cursor_of(e);
    if (!walked) return std::unexpected(std::move(walked.error()));
    const auto cursor = std::make_shared<const WalkCursor>(std::move(*walked));
    const uint64_t n = e.node;
    const auto committed = t_.committed(n);
    // One N row: the ordinal, the parent's ordinal, the label, the node kind, both committed
    // amounts and the deal depth.
    const std::string row = "N " + fmt_u64(ordinal_) + " " + fmt_i64(e.parent_ordinal) + " " + *e.label + " " +
                            kind_word(t_, n) + " " + fmt_f64(committed[0]) + " " + fmt_f64(committed[1]) + " " +
                            fmt_u64(e.depth);
    if (auto ok = write(row); !ok) return ok;
    if (t_.is_decision(n)) return visit_decision(e, cursor, stack);
    // At the depth limit a chance node's own row is still written, but its deals aren't expanded.
    if (o_.depth_limit && e.depth >= *o_.depth_limit) return {};
    // Children are pushed from the last index down, so they pop, and get their ordinals, in
    // ascending order.
    for (uint32_t i = t_.num_children(n); i-- > 0;) {
      const Card card = t_.dealt_card(n, i);
      const std::string text = format_card(card);
      AggEntry child;
      child.origin = Origin::ChanceChild;
      child.step = card;
      child.parent_cursor = cursor;
      child.label = shared_text(text);
      // The key grows by one card per deal; two deals give a key of the form card1|card2.
      child.key = shared_text(*e.key == "-" ? text : *e.key + "|" + text);
      child.last_action = e.last_action;
      child.node = t_.child(n, i);
      child.parent_ordinal = static_cast<int64_t>(ordinal_);
      child.line = e.line;
      child.depth = e.depth + 1;
      stack.push_back(std::move(child));
    }
    return {};
  }

  std::expected<void, std::string> visit_decision(const AggEntry& e, const std::shared_ptr<const WalkCursor>& cursor,
                                                  std::vector<AggEntry>& stack) {
    const uint64_t n = e.node;
    const uint8_t p = t_.player(n);
    const std::size_t k = t_.num_children(n);
    int64_t line = -1;
    if (o_.line_map != nullptr) {
      // The line id comes from the parent's line and the action just taken. A new id gets an empty
      // cache slot, which keeps line_cache_ indexed like ids_.names.
      const auto [id, is_new] = intern_line_id(ids_, e.line, *e.last_action);
      line = id;
      if (is_new) line_cache_.emplace_back();
    }
    std::vector<SharedText> labels(k);
    for (std::size_t a = 0; a < k; ++a) labels[a] = shared_text(action_token(t_, n, p, a));
    std::shared_ptr<const std::vector<double>> strategy;
    // A single-action node writes no R or A rows, and its children get a null strategy.
    if (k >= 2) {
      auto kept = breakdown(e, *cursor, line, labels);
      if (!kept) return std::unexpected(std::move(kept.error()));
      strategy = std::move(*kept);
    }
    for (std::size_t a = k; a-- > 0;) {
      const uint64_t child_node = t_.child(n, a);
      // Terminal children are never pushed, so they get no row.
      if (t_.is_terminal(child_node)) continue;
      AggEntry child;
      child.origin = Origin::DecisionChild;
      child.step = static_cast<uint32_t>(a);
      child.parent_cursor = cursor;
      child.parent_strategy = strategy;
      child.label = labels[a];
      // Decision children keep the key and depth, since only a deal changes them.
      child.key = e.key;
      child.last_action = labels[a];
      child.node = child_node;
      child.parent_ordinal = static_cast<int64_t>(ordinal_);
      child.line = line;
      child.depth = e.depth;
      stack.push_back(std::move(child));
    }
    return {};
  }

  // The "R", "A" and class rows of a decision with two or more actions; returns the
  // node's stored-order strategy for its children's steps.
  std::expected<std::shared_ptr<const std::vector<double>>, std::string> breakdown(
      const AggEntry& e, const WalkCursor& cursor, int64_t line, const std::vector<SharedText>& labels) {
    const uint64_t n = e.node;
    const uint8_t p = t_.player(n);
    const std::size_t k = labels.size();
    // reach is the acting player's reach per hand. S in real order is hand-major, so hand h's
    // chance of taking action a is S[h * k + a].
    auto reach = cursor_reach(s_, cursor, p);
    if (!reach) return std::unexpected(std::move(reach.error()));
    CursorStrategy strategy = cursor_strategy(s_, cursor);
    const std::vector<double>& S = strategy.in_real_order();
    const std::size_t H = reach->size();
    if (S.size() != H * k) internal_error("dump_aggregates: strategy does not fit the node");
    if (auto ok = write("R " + fmt_f64(sum_of(*reach))); !ok) return std::unexpected(ok.error());
    // opp, the opponent's total reach, scales the weight that significant asks for; norm is the
    // opponent's total hand weight.
    const double opp = sum_of(*cursor.reach[1 - p]);
    const double norm = p == 0 ? w_[1] : w_[0];

    values_.assign(k, {});
    weights_.assign(k, {});
    for (std::size_t a = 0; a < k; ++a) {
      double mass = 0.0;
      // An action's mass is the reach flowing into it: reaches 0.5 and 1.0 with chances 0.2 and
      // 0.6 give 0.1 + 0.6 = 0.7.
      for (std::size_t h = 0; h < H; ++h) mass += (*reach)[h] * S[h * k + a];
      double value_sum = 0.0;
      double weight_sum = 0.0;
      std::string row = "A " + *labels[a] + " " + fmt_f64(mass) + " ";
      // With combo_ev the row holds the reach-weighted EV sum, not normalized, and hands with a
      // non-finite EV are left out.
      if (o_.combo_ev) {
        auto evs = walk_child_evs(s_, cursor, a);
        if (!evs) return std::unexpected(std::move(evs.error()));
        values_[a] = std::move(*evs);
        for (std::size_t h = 0; h < H; ++h) {
          const double v = values_[a][h];
          if (std::isfinite(v)) value_sum += (*reach)[h] * S[h * k + a] * v;
        }
        row += fmt_f64(value_sum);
      } else {
        auto child = walk_child_values(s_, cursor, a);
        if (!child) return std::unexpected(std::move(child.error()));
        values_[a] = std::move(child->values);
        weights_[a] = std::move(child->weights);
        for (std::size_t h = 0; h < H; ++h) {
          const double v = values_[a][h];
          if (!std::isfinite(v)) continue;
          const double m = (*reach)[h] * S[h * k + a];
          value_sum += m * v;
          weight_sum += m * weights_[a][h];
        }
        // Value and weight are divided by norm, or written as 0 0 when the weight doesn't pass opp
        // times a thousandth of mass; opp 10 and mass 2 need a weight above 0.02.
        if (significant(weight_sum, opp, mass)) {
          row += fmt_f64(value_sum / norm) + " " + fmt_f64(weight_sum / norm);
        } else {
          row += "0 0";
        }
      }
      if (auto ok = write(row); !ok) return std::unexpected(ok.error());
    }

    // Class rows are written only when the class map holds this node's board key.
    if (o_.class_map != nullptr) {
      const auto ids = o_.class_map->keys.find(*e.key);
      if (ids != o_.class_map->keys.end()) {
        if (auto ok = class_rows(e, line, ids->second, *reach, S, opp, norm, labels); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
    }
    // The children's cursors use the stored order, not the real order used for the rows above.
    return std::make_shared<const std::vector<double>>(std::move(strategy.stored));
  }

  std::expected<void, std::string> class_rows(const AggEntry& e, int64_t line, const HandClasses& ids,
                                              const std::vector<double>& reach, const std::vector<double>& S,
                                              double opp, double norm, const std::vector<SharedText>& labels) {
    const uint8_t p = t_.player(e.node);
    const std::size_t k = labels.size();
    const HandList& hands = s_.hands()[p];
    node_sums_.reset(k);
    for (std::size_t h = 0; h < reach.size(); ++h) {
      // Hands with no reach, or with NO_HAND_CLASS, add nothing. Each hand that counts adds its
      // reach once to its class and its mass once per action.
      if (!(reach[h] > 0.0)) continue;
      const uint8_t c = ids[hands.combos[h]];
      if (c == NO_HAND_CLASS) continue;
      node_sums_.reach[c] += reach[h];
      for (std::size_t a = 0; a < k; ++a) {
        const std::size_t cell = c * k + a;
        const double m = reach[h] * S[h * k + a];
        node_sums_.mass[cell] += m;
        const double v = values_[a][h];
        // A non-finite value keeps its mass counted but adds nothing to weight or value.
        if (!std::isfinite(v)) continue;
        // In combo_ev mode the weight is the mass itself, since no child weights were read.
        node_sums_.weight[cell] += o_.combo_ev ? m : m * weights_[a][h];
        node_sums_.value[cell] += m * v;
      }
    }
    if (!o_.combo_ev) {
      // Each cell is normalized or zeroed on its own, by the same rule as the A rows.
      for (std::size_t cell = 0; cell < node_sums_.mass.size(); ++cell) {
        if (significant(node_sums_.weight[cell], opp, node_sums_.mass[cell])) {
          node_sums_.weight[cell] /= norm;
          node_sums_.value[cell] /= norm;
        } else {
          node_sums_.weight[cell] = 0.0;
          node_sums_.value[cell] = 0.0;
        }
      }
    }
    // Without a line map, each class that has reach writes one H row per action straight away.
    if (o_.line_map == nullptr) {
      for (std::size_t c = 0; c < NO_HAND_CLASS; ++c) {
        if (!(node_sums_.reach[c] > 0.0)) continue;
        for (std::size_t a = 0; a < k; ++a) {
          const std::size_t cell = c * k + a;
          const std::string row = "H " + *labels[a] + " " + fmt_u64(c) + " " + fmt_f64(node_sums_.reach[c]) + " " +
                                  fmt_f64(node_sums_.mass[cell]) + " " + fmt_f64(node_sums_.weight[cell]) + " " +
                                  fmt_f64(node_sums_.value[cell]);
          if (auto ok = write(row); !ok) return ok;
        }
      }
      return {};
    }
    // With a line map, each action's cells go into the walk-wide sum for that action's line class,
    // and these sums are written as G rows after the walk.
    auto classes = line_classes(line, k);
    if (!classes) return std::unexpected(std::move(classes.error()));
    bool changed = false;
    for (std::size_t c = 0; c < NO_HAND_CLASS; ++c) {
      if (!(node_sums_.reach[c] > 0.0)) continue;
      for (std::size_t a = 0; a < k; ++a) {
        const std::size_t cell = c * k + a;
        ClassSum& sum = sums_.at((**classes)[a], static_cast<uint8_t>(c));
        sum.reach += node_sums_.reach[c];
        sum.mass += node_sums_.mass[cell];
        sum.weight += node_sums_.weight[cell];
        sum.value += node_sums_.value[cell];
        changed = true;
      }
    }
    // An h row marks a decision at deal depth 0 that added to the sums.
    if (changed && e.depth == 0) return write("h");
    return {};
  }

  // The line classes of a line's actions from the line map, looked up once per line.
  std::expected<const std::vector<uint32_t>*, std::string> line_classes(int64_t line, std::size_t actions) {
    // The id must come from the interning in visit_decision; any other value stops the run with
    // internal_error.
    if (line < 0 || static_cast<std::size_t>(line) >= line_cache_.size()) internal_error("line id outside the cache");
    auto& cached = line_cache_[static_cast<std::size_t>(line)];
    const std::string& name = ids_.names[static_cast<std::size_t>(line)];
    // A line's first lookup stores a pointer into the line map, and later lookups reuse it; the
    // action count is checked on every call.
    if (!cached) {
      const auto row = o_.line_map->lines.find(name);
      if (row == o_.line_map->lines.end())
        return std::unexpected("dump_aggregates: line " + name + " is not in the line map");
      cached = &row->second;
    }
    if ((*cached)->size() != actions) {
      return std::unexpected("dump_aggregates: line " + name + " has " + fmt_u64(actions) + " actions, the line map " +
                             fmt_u64((*cached)->size()));
    }
    return *cached;
  }

  const DepthSolver& s_;
  const LineTree& t_;
  const AggregateOptions& o_;
  ExportFile& file_;
  std::array<double, 2> w_{};
  uint64_t ordinal_ = 0;
  LineIds ids_;
  // Holds nullopt until a line's row in the line map has been looked up.
  std::vector<std::optional<const std::vector<uint32_t>*>> line_cache_;
  ClassSums sums_;
  NodeClassSums node_sums_;
  // The current decision's child values and weights per action, kept from breakdown for
  // class_rows; with combo_ev, weights_ stays empty.
  std::vector<std::vector<double>> values_;
  std::vector<std::vector<double>> weights_;
};

}  // namespace

std::expected<AggregateCounts, std::string> dump_aggregates(const DepthSolver& s, const std::string& path,
                                                            const AggregateOptions& options) {
  auto file = ExportFile::create(path);
  if (!file) return std::unexpected("dump_aggregates: " + file.error());
  AggregateWalk walk(s, options, *file);
  auto counts = walk.run();
  // A failed walk returns before commit, so this function leaves the file uncommitted.
  if (!counts) return counts;
  if (auto ok = file->commit(); !ok) return std::unexpected("dump_aggregates flush: " + ok.error());
  return counts;
}

}  // namespace kv
