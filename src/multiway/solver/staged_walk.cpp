// The staged walk: one pool loop of subtree walks per traversal instead of one per
// chance node.
//
// The recursive walk runs each chance node's deals as a parallel loop, and the thread
// that posts the loop waits until its last deal is done: with every card dealt a
// traversal has a join per chance node, and the threads idle at the tail of each. The
// staged walk instead
//   1. opens, top-down, every decision and chance node whose board may still get a
//      card: strategies, terminal batches, deal slots, and the reaches of the children
//      it opens in turn. The nodes above the first deals are opened on the calling
//      thread; the subtrees below each first deal that open further (the turn's
//      decisions under a flop) are opened as the tasks of one pool loop;
//   2. walks every other child of the opened nodes (river decisions, runout
//      terminals, folds) as one task of a single pool loop, largest subtrees first,
//      each with the recursive walk without loops of its own;
//   3. closes each opened node (its values, the update of the traverser's rows) on
//      the thread that finishes its last child, so the closes up the tree overlap the
//      loop's remaining tasks and the caller waits once per loop.
// Every node is opened and closed by the same functions as in the recursive walk, with
// the same reaches, and each child writes only its own value slot and its own
// subtree's rows, so values and rows are the recursive walk's bit for bit on any
// number of threads.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/frame_stack.h"
#include "common/pool.h"
#include "multiway/solver/walk_nodes.h"

namespace kv {
namespace {

// Value buffers of the chance nodes being worked on, handed back at each close and
// reused, so a traversal allocates about as many as there are threads.
class SpareBuffers {
 public:
  struct Buffer {
    std::unique_ptr<double[]> data;
    std::size_t size = 0;
  };
  Buffer take(std::size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t i = 0; i < spare_.size(); ++i)
        if (spare_[i].size >= n) {
          Buffer b = std::move(spare_[i]);
          spare_[i] = std::move(spare_.back());
          spare_.pop_back();
          return b;
        }
    }
    return Buffer{std::make_unique_for_overwrite<double[]>(n), n};
  }
  void give(Buffer b) {
    if (b.data == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    spare_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<Buffer> spare_;
};

SpareBuffers& spare_buffers() {
  static SpareBuffers* s = new SpareBuffers;  // lives for the process, as the pool does
  return *s;
}

// An opened node, waiting for its children.
struct Opened {
  ThreeWayNodeKind kind = ThreeWayNodeKind::Decision;
  uint64_t node = 0;
  SeatReaches reach;         // the node's reaches, kept until it closes
  double* out = nullptr;     // where its values go: its slot in the parent's buffer
  Opened* parent = nullptr;  // nullptr at the walk's root
  DecisionVisit decision;
  ChanceVisit chance;
  std::atomic<uint64_t> pending{0};  // children not yet done, plus one while opening
  // A chance node whose deals are all tasks of the loop gets its value buffer when
  // its first deal starts and gives it back when it closes: the loop takes the tasks
  // largest first and in walk order among equals, so only the chance nodes being
  // worked on hold one, not every chance node of the traversal.
  bool lazy_vals = false;
  std::once_flag vals_once;
  SpareBuffers::Buffer vals_heap;
};

// A child of an opened node: walked as a task of the loop, or (below a first deal)
// opened as a task of the opening loop.
struct Child {
  Opened* parent;
  uint32_t index;  // action (decision parent) or walked deal (chance parent)
  uint32_t node;
  uint64_t size;  // nodes in the child's subtree: the loop's order
};

// Scratch stacks for the subtrees opened in parallel, kept across walks so their
// blocks are allocated once.
class SpareStacks {
 public:
  std::unique_ptr<FrameStack> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) return std::make_unique<FrameStack>(std::size_t{1} << 20);
    std::unique_ptr<FrameStack> s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  void give(std::unique_ptr<FrameStack> s) {
    std::lock_guard<std::mutex> lock(mu_);
    spare_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FrameStack>> spare_;
};

SpareStacks& spare_stacks() {
  static SpareStacks* s = new SpareStacks;  // lives for the process, as the pool does
  return *s;
}

// The opened nodes and pending children of one opener (the calling thread's, or one
// subtree's below a first deal).
struct Opening {
  std::deque<Opened> opened;
  std::vector<Child> tasks;     // children walked in the loop
  std::vector<Child> deferred;  // first deals' children opened in the opening loop
};

// A subtree opened as a task of the opening loop, with the stack its buffers live on.
struct SubOpening {
  std::unique_ptr<FrameStack> stack;
  std::unique_ptr<StackFrame> frame;
  Opening opening;
};

// A lane's next round of the task loop (see Stages::run), on a cache line of its own.
struct alignas(64) Lane {
  std::atomic<std::size_t> round{0};
};

template <bool F32>
class Stages {
 public:
  explicit Stages(const Walk& w) : w_(w), task_walk_(w) { task_walk_.nested = false; }

  ~Stages() {
    for (SubOpening& sub : subs_) {
      sub.frame.reset();
      if (sub.stack) spare_stacks().give(std::move(sub.stack));
    }
  }

  // Opens node and everything above the first deals on this thread, then the
  // subtrees below the first deals in one loop.
  void open_all(uint64_t node, const SeatReaches& reach, double* out, StackFrame& frame) {
    open(top_, frame, node, reach, out, nullptr, true);
    if (top_.deferred.empty()) return;
    // Largest subtrees first here too; each writes only its own opening.
    std::stable_sort(top_.deferred.begin(), top_.deferred.end(),
                     [](const Child& a, const Child& b) { return a.size > b.size; });
    subs_ = std::vector<SubOpening>(top_.deferred.size());
    pool::parallel_for(0, top_.deferred.size(), [&](size_t i) {
      const Child& c = top_.deferred[i];
      SubOpening& sub = subs_[i];
      sub.stack = spare_stacks().take();
      sub.frame = std::make_unique<StackFrame>(*sub.stack);
      const Opened& p = *c.parent;
      open(sub.opening, *sub.frame, c.node, deal_reach(w_, p.chance, p.reach, c.index, *sub.frame),
           p.chance.vals + c.index * p.chance.ht, c.parent, false);
    });
  }

  // Walks every task; the opened nodes close as their children finish.
  void run() {
    std::vector<Child> all = std::move(top_.tasks);
    for (SubOpening& sub : subs_) all.insert(all.end(), sub.opening.tasks.begin(), sub.opening.tasks.end());
    // Largest subtrees first, so the loop ends on short tasks; ties in walk order.
    std::stable_sort(all.begin(), all.end(), [](const Child& a, const Child& b) { return a.size > b.size; });
    // Task i belongs to lane i mod L (L = the loop's bodies), and the pool runs body t on
    // the same thread in every loop: a thread walks the same subtrees in every traversal
    // of a solve and finds their rows in its own caches. The threads still move down the
    // list together, so only the few chance nodes at its front hold a value buffer: a
    // lane more than MAX_LEAD rounds ahead of the slowest one helps the slowest instead
    // (free lanes would drift apart and keep every chance node between the slowest and
    // the fastest open).
    const std::size_t n = all.size();
    const std::size_t lanes = std::min<std::size_t>(pool::current_thread_count(), n);
    std::vector<Lane> next(lanes);
    auto rounds = [&](std::size_t lane) { return (n - lane + lanes - 1) / lanes; };
    // Claims lane j's next round when it is below `below`; the task, or n.
    auto claim = [&](std::size_t j, std::size_t below) {
      std::size_t r = next[j].round.load(std::memory_order_relaxed);
      while (r < below && !next[j].round.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) {
      }
      return r < below ? r * lanes + j : n;
    };
    pool::parallel_for(0, lanes, [&](size_t own) {
      for (;;) {
        // The slowest lane with tasks left.
        std::size_t slow = lanes, slow_round = 0;
        for (std::size_t j = 0; j < lanes; ++j) {
          const std::size_t r = next[j].round.load(std::memory_order_relaxed);
          if (r < rounds(j) && (slow == lanes || r < slow_round)) {
            slow = j;
            slow_round = r;
          }
        }
        if (slow == lanes) return;  // every task is taken
        std::size_t i = claim(own, std::min(rounds(own), slow_round + MAX_LEAD + 1));
        if (i == n) i = claim(slow, rounds(slow));
        if (i < n) run_task(all[i]);
      }
    });
  }

  bool root_closed() const { return root_closed_.load(std::memory_order_acquire); }

 private:
  // Walks one task of the loop and marks it done in its parent.
  void run_task(const Child& t) {
    const Opened& p = *t.parent;
    {
      WalkFrame task_frame;
      if (p.kind == ThreeWayNodeKind::Decision) {
        const SeatReaches r = decision_child_reach<F32>(task_walk_, p.decision, p.reach, t.index, task_frame);
        walk<F32>(task_walk_, t.node, r, p.decision.cv + t.index * p.decision.ht);
      } else {
        Opened& c = *t.parent;
        if (c.lazy_vals)
          std::call_once(c.vals_once, [&c] {
            c.vals_heap = spare_buffers().take(c.chance.walked_count * c.chance.ht);
            c.chance.vals = c.vals_heap.data.get();
          });
        const SeatReaches r = deal_reach(task_walk_, p.chance, p.reach, t.index, task_frame);
        walk<F32>(task_walk_, t.node, r, p.chance.vals + t.index * p.chance.ht);
      }
    }
    child_done(*t.parent);
  }

  // Opened in the first stage: decisions and chance nodes whose subtree may deal.
  bool opens(uint64_t node) const {
    return w_.s.tree.nodes.kind(node) != ThreeWayNodeKind::Terminal && may_deal_below(w_.s, node);
  }

  Child child(Opened& parent, std::size_t index, uint64_t node) const {
    const uint64_t size = w_.s.tree.nodes.subtree_end(node) - node;
    return Child{&parent, static_cast<uint32_t>(index), static_cast<uint32_t>(node), size};
  }

  // Opens node into `into` (buffers from frame). `top`: on the calling thread, where
  // a chance node's children that open are left to the opening loop.
  void open(Opening& into, StackFrame& frame, uint64_t node, const SeatReaches& reach, double* out, Opened* parent,
            bool top) {
    const ThreeWayNodes& nodes = w_.s.tree.nodes;
    Opened& o = into.opened.emplace_back();
    o.kind = nodes.kind(node);
    o.node = node;
    o.reach = reach;
    o.out = out;
    o.parent = parent;
    if (o.kind == ThreeWayNodeKind::Decision) {
      o.decision = open_decision<F32>(w_, node, reach, frame);
      const DecisionVisit& v = o.decision;
      const std::span<const uint32_t> children = nodes.children(node);
      uint64_t count = 0;
      for (std::size_t a = 0; a < v.a_count; ++a) count += v.done[a] ? 0 : 1;
      o.pending.store(count + 1, std::memory_order_relaxed);
      for (std::size_t a = 0; a < v.a_count; ++a) {
        if (v.done[a]) continue;
        if (opens(children[a]))
          open(into, frame, children[a], decision_child_reach<F32>(w_, v, reach, a, frame), v.cv + a * v.ht, &o, top);
        else
          into.tasks.push_back(child(o, a, children[a]));
      }
    } else {
      o.chance = open_chance(w_, node, frame, false);
      bool any_opens = false;
      for (std::size_t i = 0; i < o.chance.walked_count; ++i)
        any_opens = any_opens || opens(deal_child(w_, o.chance, i));
      // Deals that open write into the buffer as they open: it must exist now.
      if (any_opens || o.chance.walked_count == 0)
        o.chance.vals = frame.alloc<double>(o.chance.walked_count * o.chance.ht);
      else
        o.lazy_vals = true;
      const ChanceVisit& v = o.chance;
      o.pending.store(v.walked_count + 1, std::memory_order_relaxed);
      for (std::size_t i = 0; i < v.walked_count; ++i) {
        const uint64_t c = deal_child(w_, v, i);
        if (!opens(c))
          into.tasks.push_back(child(o, i, c));
        else if (top)
          into.deferred.push_back(child(o, i, c));
        else
          open(into, frame, c, deal_reach(w_, v, reach, i, frame), v.vals + i * v.ht, &o, false);
      }
    }
    child_done(o);  // the opening's own hold
  }

  // One child of o is done: the last one closes o, and so on up the tree.
  void child_done(Opened& first) {
    Opened* o = &first;
    while (o != nullptr && o->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (o->kind == ThreeWayNodeKind::Decision)
        close_decision<F32>(w_, o->decision, o->reach, o->out);
      else {
        close_chance<F32>(w_, o->chance, o->out);
        spare_buffers().give(std::move(o->vals_heap));
      }
      if (w_.wants(o->node))
        w_.recorder->record(o->node, o->reach, std::span<const double>(o->out, w_.s.hands[w_.traverser].size()));
      if (o->parent == nullptr) root_closed_.store(true, std::memory_order_release);
      o = o->parent;
    }
  }

  // How many rounds a lane may run ahead of the slowest one (see run).
  static constexpr std::size_t MAX_LEAD = 2;

  const Walk& w_;
  Walk task_walk_;
  Opening top_;
  std::vector<SubOpening> subs_;
  std::atomic<bool> root_closed_{false};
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
  Stages<F32> stages(w);
  stages.open_all(node, reach, out, frame);
  stages.run();
  if (!stages.root_closed()) internal_error("the staged walk left node " + std::to_string(node) + " open");
}

template void staged_walk<false>(const Walk&, uint64_t, const SeatReaches&, double*);
template void staged_walk<true>(const Walk&, uint64_t, const SeatReaches&, double*);

}  // namespace kv
