// The per-thread working record of river work: the opponent's live hands on the
// runout being walked, the node tables and pools of the non-recursive river walk,
// the two eight-lane terminal batches and the table of the terminal pre-pass.
//
// Every worker thread owns one, created empty at its first use and kept until the
// thread ends; its lists keep their capacity, so river work allocates only while
// they grow. An entry borrows it for its whole duration (borrow_river_scratch);
// borrowing it again on the same thread meanwhile stops the process.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "common/scratch.h"
#include "headsup/dcfr/river_passes.h"
#include "headsup/depth/terminal.h"

namespace kv {

inline constexpr uint32_t NO_POS = 0xFFFFFFFFu;

// Where a flush of the terminal batches writes.
enum class BatchOutput : uint8_t {
  PrePassTable = 0,  // terminal_rows at the nodes' pre-pass slots (also when the record is new)
  ValuePool = 1,     // value_pool at the queued rows, while a river walk runs
};

struct RiverScratch {
  LiveHands live_hands;                 // the opponent's live hands at the runout
  std::vector<uint32_t> terminal_slot;  // per node of [first_node, end_node): pre-pass slot
  std::vector<uint8_t> slot_written;    // per slot: 1 once its row is computed
  std::vector<float> terminal_rows;     // (K + 1) x H; row K is the pre-pass sink
  std::vector<float> showdown_lanes;    // 8 x L, element j * 8 + k
  std::vector<float> fold_lanes;        // 8 x L
  std::vector<float> opp_reach_stack;   // the pre-pass's opponent reaches and strategies
  std::vector<NodeState> node_state;    // per node of the river walk
  std::vector<uint32_t> opp_reach_at;   // per node: position in reach_pool (O values)
  std::vector<uint32_t> trav_reach_at;  // per node: position in reach_pool (H values)
  std::vector<uint32_t> strategy_at;    // per traverser decision: position in strategy_pool
  std::vector<uint32_t> value_row_at;   // per node: row number in value_pool
  std::vector<float> reach_pool;
  std::vector<float> strategy_pool;
  std::vector<float> opp_strategy;
  std::vector<float> value_pool;  // rows of H values; row 0 is the walk's sink
  uint64_t first_node = 0;
  uint64_t end_node = 0;
  uint64_t trav_hands = 0;
  ShowdownBatch showdown_batch;
  FoldBatch fold_batch;
  uint64_t sink_row = 0;
  uint64_t reach_top = 0;
  uint64_t value_top = 0;
  uint64_t strategy_top = 0;
  BatchOutput batch_output = BatchOutput::PrePassTable;
  std::vector<float> root_out;  // the root output of river_root_walk
};

struct RiverScratchTag {};
using RiverScratchSlot = ThreadScratch<RiverScratch, RiverScratchTag>;

// Borrows the calling thread's river scratch until the guard goes out of scope.
inline RiverScratchSlot::Guard borrow_river_scratch() { return RiverScratchSlot::borrow("river scratch"); }

}  // namespace kv
