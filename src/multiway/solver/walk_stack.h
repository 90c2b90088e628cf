// Per-thread stack of scratch memory for the traversal: every temporary of a node
// visit (reach copies, strategies, child values, decoded rows) is taken from it and
// given back when the visit ends, so an iteration allocates nothing per node once
// the blocks have grown to the depth of the walk.
//
// A worker that waits for its children in a parallel loop may run other tasks on its
// own stack meanwhile; those finish before the wait returns, so the last-in,
// first-out order holds on every thread. Blocks never move, so pointers stay valid.
#pragma once
#include "common/frame_stack.h"

namespace kv {

// This thread's stack of the traversal.
inline FrameStack& walk_stack() {
  thread_local FrameStack s{std::size_t{1} << 22};
  return s;
}

// Takes this thread's stack mark on entry and gives everything back on exit, also
// when an exception passes through.
class WalkFrame : public StackFrame {
 public:
  WalkFrame() : StackFrame(walk_stack()) {}
};

}  // namespace kv
