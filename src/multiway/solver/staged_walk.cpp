// The staged walk: one pool loop per traversal instead of one per chance node.
//
// The recursive walk runs each chance node's deals as a parallel loop, and the thread
// that posts the loop waits until its last deal is done: with every card dealt a
// traversal has a join per chance node, and the threads idle at the tail of each. The
// staged walk instead
//   1. opens, top-down on the calling thread, every decision and chance node above
//      the last deals (nodes whose board may still get a card): strategies, terminal
//      batches, deal slots and the reaches of the children it opens in turn;
//   2. runs every other child of those nodes (river decisions, runout terminals,
//      folds) as one task of a single pool loop, largest subtrees first, each walked
//      by the recursive walk without nested loops;
//   3. closes each opened node (its values, the update of the traverser's rows) on
//      the thread that finishes its last child, so the closes up the tree overlap the
//      loop's remaining tasks and the caller waits only once.
// Every node is opened and closed by the same functions as in the recursive walk and
// each child writes only its own value slot and its own subtree's rows, so values and
// rows are the recursive walk's bit for bit on any number of threads.
#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/pool.h"
#include "multiway/solver/walk_nodes.h"

namespace kv {
namespace {

// An opened node, waiting for its children.
struct Opened {
  ThreeWayNodeKind kind;
  uint64_t node;
  SeatReaches reach;  // the node's reaches, kept until it closes
  double* out;        // where its values go: its slot in the parent's buffer
  Opened* parent;     // nullptr at the walk's root
  DecisionVisit decision;
  ChanceVisit chance;
  std::atomic<uint64_t> pending{0};  // children not yet done, plus one while opening
};

// A child walked as a task of the loop.
struct Task {
  Opened* parent;
  uint32_t index;  // action (decision parent) or walked deal (chance parent)
  uint32_t child;
  uint64_t size;  // nodes in the child's subtree: the order of the loop
};

template <bool F32>
class Stages {
 public:
  Stages(const Walk& w, WalkFrame& frame) : w_(w), frame_(frame), task_walk_(w) { task_walk_.nested = false; }

  void open(uint64_t node, const SeatReaches& reach, double* out, Opened* parent) {
    const ThreeWayNodes& nodes = w_.s.tree.nodes;
    Opened& o = opened_.emplace_back();
    o.kind = nodes.kind(node);
    o.node = node;
    o.reach = reach;
    o.out = out;
    o.parent = parent;
    const std::span<const uint32_t> children = nodes.children(node);
    if (o.kind == ThreeWayNodeKind::Decision) {
      o.decision = open_decision<F32>(w_, node, reach, frame_);
      const DecisionVisit& v = o.decision;
      uint64_t count = 0;
      for (std::size_t a = 0; a < v.a_count; ++a) count += v.done[a] ? 0 : 1;
      o.pending.store(count + 1, std::memory_order_relaxed);
      for (std::size_t a = 0; a < v.a_count; ++a) {
        if (v.done[a]) continue;
        if (opens(children[a]))
          open(children[a], decision_child_reach<F32>(w_, v, reach, a, frame_), v.cv + a * v.ht, &o);
        else
          add_task(o, a, children[a]);
      }
    } else {
      o.chance = open_chance(w_, node, frame_);
      const ChanceVisit& v = o.chance;
      o.pending.store(v.walked_count + 1, std::memory_order_relaxed);
      for (std::size_t i = 0; i < v.walked_count; ++i) {
        const uint64_t child = deal_child(w_, v, i);
        if (opens(child))
          open(child, deal_reach(w_, v, reach, i, frame_), v.vals + i * v.ht, &o);
        else
          add_task(o, i, child);
      }
    }
    child_done(o);  // the opening's own hold
  }

  // Runs every task; the opened nodes close as their children finish.
  void run() {
    // Largest subtrees first, so the loop's tail is short tasks; ties in walk order.
    std::stable_sort(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) { return a.size > b.size; });
    pool::parallel_for(0, tasks_.size(), [&](size_t i) {
      const Task& t = tasks_[i];
      const Opened& p = *t.parent;
      {
        WalkFrame task_frame;
        if (p.kind == ThreeWayNodeKind::Decision) {
          const SeatReaches r = decision_child_reach<F32>(task_walk_, p.decision, p.reach, t.index, task_frame);
          walk<F32>(task_walk_, t.child, r, p.decision.cv + t.index * p.decision.ht);
        } else {
          const SeatReaches r = deal_reach(task_walk_, p.chance, p.reach, t.index, task_frame);
          walk<F32>(task_walk_, t.child, r, p.chance.vals + t.index * p.chance.ht);
        }
      }
      child_done(*t.parent);
    });
  }

  bool root_closed() const { return root_closed_; }

 private:
  // Opened in the first stage: decisions and chance nodes whose subtree may deal.
  bool opens(uint64_t node) const {
    return w_.s.tree.nodes.kind(node) != ThreeWayNodeKind::Terminal && may_deal_below(w_.s, node);
  }

  void add_task(Opened& parent, std::size_t index, uint64_t child) {
    const uint64_t size = w_.s.tree.nodes.subtree_end(child) - child;
    tasks_.push_back(Task{&parent, static_cast<uint32_t>(index), static_cast<uint32_t>(child), size});
  }

  // One child of o is done: the last one closes o, and so on up the tree.
  void child_done(Opened& first) {
    Opened* o = &first;
    while (o != nullptr && o->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (o->kind == ThreeWayNodeKind::Decision)
        close_decision<F32>(w_, o->decision, o->reach, o->out);
      else
        close_chance<F32>(w_, o->chance, o->out);
      if (w_.wants(o->node))
        w_.recorder->record(o->node, o->reach, std::span<const double>(o->out, w_.s.hands[w_.traverser].size()));
      if (o->parent == nullptr) root_closed_ = true;
      o = o->parent;
    }
  }

  const Walk& w_;
  WalkFrame& frame_;
  Walk task_walk_;
  std::deque<Opened> opened_;
  std::vector<Task> tasks_;
  bool root_closed_ = false;
};

}  // namespace

template <bool F32>
void staged_walk(const Walk& w, uint64_t node, const SeatReaches& reach, double* out) {
  const ThreeWayNodeKind kind = w.s.tree.nodes.kind(node);
  if (kind == ThreeWayNodeKind::Terminal || !may_deal_below(w.s, node)) {
    walk<F32>(w, node, reach, out);
    return;
  }
  WalkFrame frame;
  Stages<F32> stages(w, frame);
  stages.open(node, reach, out, nullptr);
  stages.run();
  if (!stages.root_closed()) internal_error("the staged walk left node " + std::to_string(node) + " open");
}

template void staged_walk<false>(const Walk&, uint64_t, const SeatReaches&, double*);
template void staged_walk<true>(const Walk&, uint64_t, const SeatReaches&, double*);

}  // namespace kv
