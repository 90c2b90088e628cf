// Building the line tree: whole, truncated at a street, and on-demand expansion.
//
// Node sizes are known before anything is built (the memoised counter), so every
// array is sized once and the subtree under each card of a chance node is written
// straight into its own slice: the parallel first layer gives exactly the numbering
// of the sequential build, without a second copy of the arrays.
#include <algorithm>
#include <unordered_map>

#include "common/fatal.h"
#include "common/numtext.h"
#include "common/pool.h"
#include "headsup/tree/tree_internal.h"

namespace kv {

using namespace tree_detail;

namespace {

using Commit = std::array<int64_t, 2>;

// Mixes both commitments into one value, so pairs that differ in either entry hash apart.
struct CommitHash {
  size_t operator()(const Commit& c) const {
    uint64_t h = static_cast<uint64_t>(c[0]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(c[1]) * 0xC2B2AE3D27D4EB4Full + (h >> 7);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Distinct commitment pairs in order of first appearance.
struct CommitTable {
  std::vector<Commit> pairs;
  std::unordered_map<Commit, uint32_t, CommitHash> ids;
  // try_emplace offers the next free id, which sticks only for a new pair. Interning {0,0}, {5,0},
  // {0,0} gives ids 0, 1, 0.
  uint32_t intern(const Commit& c) {
    auto [it, fresh] = ids.try_emplace(c, static_cast<uint32_t>(pairs.size()));
    if (fresh) pairs.push_back(c);
    return it->second;
  }
};

// What every builder of one tree shares (read only while builders run).
struct BuildContext {
  const PrefixSets* ps = nullptr;
  int64_t cap = 0;
  uint64_t streets = 0;
  CardMask board_mask = 0;
  uint64_t board_size = 0;
  // The street at which chance nodes are left without children and recorded instead; unset means a
  // full build.
  std::optional<uint64_t> truncate;
  // The arrays every builder writes; each builder touches only its own node and slot slices.
  LineTree::Arrays* a = nullptr;
};

// The two dealt cards are packed one per byte, each stored as card + 1 so that a zero byte means
// no card. For example, (3 << 8) | 1 gives cards 0 and 2.
CardMask dealt_bits(uint16_t d) {
  CardMask m = 0;
  if (d & 0xFFu) m |= card_bit(static_cast<Card>((d & 0xFFu) - 1));
  if (d >> 8) m |= card_bit(static_cast<Card>((d >> 8) - 1));
  return m;
}

// Lists the cards from 51 down to 0 that are not excluded. A chance node's k-th child is therefore
// the k-th highest available card.
DealtCards cards_to_deal(CardMask excluded) {
  DealtCards out;
  for (int c = 51; c >= 0; --c)
    if (!(excluded & card_bit(static_cast<Card>(c)))) out.cards[out.count++] = static_cast<Card>(c);
  return out;
}

// One builder writes one contiguous slice of the node array and of the child pool.
class Builder {
 public:
  // Node and slot ranges are half-open, and every write is checked against them, so concurrent
  // builders cannot overlap.
  Builder(const BuildContext& cx, uint64_t node_begin, uint64_t node_end, uint64_t slot_begin, uint64_t slot_end,
          CommitTable& commits, std::vector<UnbuiltSubtree>& records, NodeCounter* parallel_counter)
      : cx_(cx),
        next_node_(node_begin),
        node_end_(node_end),
        next_slot_(slot_begin),
        slot_end_(slot_end),
        commits_(commits),
        records_(records),
        counter_(parallel_counter) {}

  Line& line() { return line_; }
  uint64_t next_node() const { return next_node_; }
  uint64_t next_slot() const { return next_slot_; }

  uint32_t decision(uint8_t p, const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t);
  uint32_t street_end(const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t);
  // The child under one card of a chance node.
  uint32_t card_child(const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t) {
    // While either player is below the cap, the next street opens with a player 0 decision. Once
    // both are all in, betting is skipped and the next street end follows.
    return (c[0] < cx_.cap || c[1] < cx_.cap) ? decision(0, c, cid, d + 1, dealt, t)
                                              : street_end(c, cid, d + 1, dealt, t);
  }

 private:
  // Kind goes in the low two bits and the player above them. subtree_end is provisionally i + 1
  // and child_count 0, which is final for leaves; parents overwrite both.
  uint32_t append(NodeKind kind, uint8_t player, uint32_t cid, uint16_t dealt) {
    if (next_node_ >= node_end_) internal_error("line tree build overran its node range");
    const uint64_t i = next_node_++;
    LineTree::Arrays& a = *cx_.a;
    a.kind_player[i] = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (player << 2));
    a.subtree_end[i] = static_cast<uint32_t>(i + 1);
    a.child_first[i] = static_cast<uint32_t>(next_slot_);
    a.child_count[i] = 0;
    a.commit[i] = cid;
    a.dealt[i] = dealt;
    return static_cast<uint32_t>(i);
  }
  uint64_t reserve_slots(uint64_t n) {
    // The check is written as n > end − next so it cannot overflow.
    if (n > slot_end_ - next_slot_) internal_error("line tree build overran its child range");
    const uint64_t s = next_slot_;
    next_slot_ += n;
    return s;
  }
  void set_slot(uint64_t s, uint32_t child, ActionKind k) {
    cx_.a->pool_child[s] = child;
    cx_.a->pool_action[s] = static_cast<uint8_t>(k);
  }
  uint32_t parallel_cards(uint32_t i, const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t,
                          const DealtCards& cards, uint64_t slot_base);
  // Builds the bets or raises of player p above `from` chips, smallest first, into
  // the slots just below `top`: the smallest in top - 1, each larger one a slot lower.
  void build_raises(uint8_t p, const Commit& c, uint64_t d, uint16_t dealt, uint32_t t, int64_t from, uint64_t top,
                    ActionKind kind);

  const BuildContext& cx_;
  uint64_t next_node_, node_end_, next_slot_, slot_end_;
  CommitTable& commits_;
  std::vector<UnbuiltSubtree>& records_;
  NodeCounter* counter_;  // set only for the top-level builder of a parallel build
  Line line_;
};

uint32_t Builder::decision(uint8_t p, const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t) {
  const PrefixSets& ps = *cx_.ps;
  const uint32_t i = append(NodeKind::Decision, p, cid, dealt);
  // Comparing commitments decides whether the player faces a bet (opp > own) or may check.
  const int64_t own = c[p], opp = c[1 - p];
  // Actions end up ordered: bets/raises by descending amount, check or call, fold.
  // Children are built fold first, then check/call, then bets by ascending amount.
  if (opp <= own) {
    const uint32_t bets = count_raises(ps, t, own, cx_.cap);
    // Check is dropped only when bets exist and the prefix sets mark it removed, so a node never
    // ends with no actions.
    const bool check = !(bets > 0 && ps.is_removed(t, own));
    const uint32_t k = bets + (check ? 1 : 0);
    if (k > MAX_NODE_ACTIONS) internal_error("decision node with more than 16 actions");
    const uint64_t s0 = reserve_slots(k);
    cx_.a->child_first[i] = static_cast<uint32_t>(s0);
    cx_.a->child_count[i] = static_cast<uint8_t>(k);
    if (check) {
      const uint32_t tc = ps.child(t, own);
      line_.push_back(own);
      // A check by player 0 hands the action to player 1, while a check by player 1 closes the
      // street.
      const uint32_t ch = p == 0 ? decision(1, c, cid, d, dealt, tc) : street_end(c, cid, d, dealt, tc);
      line_.pop_back();
      set_slot(s0 + bets, ch, ActionKind::Check);
    }
    build_raises(p, c, d, dealt, t, own, s0 + bets, ActionKind::Bet);
  } else {
    // The call amount is capped: a bet past the cap is called for cap chips.
    const int64_t kc = std::min(cx_.cap, opp);
    const bool call = !ps.is_removed(t, kc);
    const uint32_t raises = count_raises(ps, t, opp, cx_.cap);
    // For example, 2 raises plus call plus fold give k = 4: raises at s0 and s0+1 with the larger
    // first, call at s0+2, fold at s0+3.
    const uint32_t k = raises + 1 + (call ? 1 : 0);
    if (k > MAX_NODE_ACTIONS) internal_error("decision node with more than 16 actions");
    const uint64_t s0 = reserve_slots(k);
    cx_.a->child_first[i] = static_cast<uint32_t>(s0);
    cx_.a->child_count[i] = static_cast<uint8_t>(k);
    // The fold leaf is appended right after the decision, so it gets the next preorder index ahead
    // of the call and raise subtrees.
    const uint32_t f = append(NodeKind::Fold, p, cid, dealt);
    set_slot(s0 + k - 1, f, ActionKind::Fold);
    if (call) {
      Commit ck = c;
      ck[p] = kc;
      const uint32_t ckid = commits_.intern(ck);
      // line_ holds the amounts on the path, so it must be pushed before and popped after each
      // child. Both prefix-set lookups and unbuilt records read it.
      line_.push_back(kc);
      const uint32_t ch = street_end(ck, ckid, d, dealt, ps.child(t, kc));
      line_.pop_back();
      set_slot(s0 + raises, ch, ActionKind::Call);
    }
    build_raises(p, c, d, dealt, t, opp, s0 + raises, ActionKind::Raise);
  }
  // Set after all children are built, so [i, subtree_end) spans the node's whole preorder subtree.
  cx_.a->subtree_end[i] = static_cast<uint32_t>(next_node_);
  return i;
}

void Builder::build_raises(uint8_t p, const Commit& c, uint64_t d, uint16_t dealt, uint32_t t, int64_t from,
                           uint64_t top, ActionKind kind) {
  const uint8_t q = static_cast<uint8_t>(1 - p);
  uint64_t j = 0;
  // for_each_raise yields amounts in ascending order, so j counts down from top − 1 and the
  // largest raise lands in the lowest slot.
  for_each_raise(*cx_.ps, t, from, cx_.cap, [&](int64_t u, uint32_t tu) {
    Commit cu = c;
    cu[p] = u;
    const uint32_t cuid = commits_.intern(cu);
    line_.push_back(u);
    const uint32_t ch = decision(q, cu, cuid, d, dealt, tu);
    line_.pop_back();
    set_slot(top - 1 - j, ch, kind);
    ++j;
  });
}

uint32_t Builder::street_end(const Commit& c, uint32_t cid, uint64_t d, uint16_t dealt, uint32_t t) {
  // After the last betting street comes showdown, with no deal.
  if (d + 1 >= cx_.streets) return append(NodeKind::Showdown, 0, cid, dealt);
  const uint32_t i = append(NodeKind::Chance, 0, cid, dealt);
  const DealtCards cards = cards_to_deal(cx_.board_mask | dealt_bits(dealt));
  // At the truncation street the chance node is recorded with its path and commitments and keeps
  // zero children, to be filled by expand.
  if (cx_.truncate && d + 1 == *cx_.truncate) {
    records_.push_back(UnbuiltSubtree{i, line_, c, d});
    return i;
  }
  const uint64_t s0 = reserve_slots(cards.count);
  cx_.a->child_first[i] = static_cast<uint32_t>(s0);
  cx_.a->child_count[i] = static_cast<uint8_t>(cards.count);
  // Only the top-level builder of a parallel build holds a counter, so card jobs never start
  // further parallel jobs; fewer than 8 cards stay sequential.
  if (counter_ != nullptr && cards.count >= 8) return parallel_cards(i, c, cid, d, dealt, t, cards, s0);
  for (uint32_t j = 0; j < cards.count; ++j) {
    const uint32_t ch = card_child(c, cid, d, add_dealt(dealt, cards[j]), t);
    // Chance children carry ActionKind::Check as their action label.
    set_slot(s0 + j, ch, ActionKind::Check);
  }
  cx_.a->subtree_end[i] = static_cast<uint32_t>(next_node_);
  return i;
}

// Result of building the subtrees under the cards of one chance node, one per card.
struct CardJob {
  CommitTable commits;
  std::vector<UnbuiltSubtree> records;
};

// Builds the subtree under each card of a chance node on the worker pool, card j
// writing nodes [nb + j X, nb + (j+1) X) and child slots [sb + j, ...), where X
// is the (equal) size of every card's subtree. Each job interns commitment pairs in a
// table of its own; the tables are merged in card order, which gives the ids of the
// sequential build, and the jobs' ids are rewritten where they differ.
void build_card_subtrees(const BuildContext& cx, uint64_t nb, uint64_t sb, uint64_t x, const Commit& c, uint64_t d,
                         uint16_t dealt, uint32_t t, const Line& line, const DealtCards& cards, CommitTable& commits,
                         std::vector<UnbuiltSubtree>& records) {
  // Every card's subtree has x nodes and x − 1 child slots, because a tree of x nodes has x − 1
  // edges. This fixes each job's slices up front.
  const uint32_t n = cards.count;
  std::vector<CardJob> jobs(n);
  pool::parallel_for(0, n, [&](size_t j) {
    CardJob& job = jobs[j];
    const uint64_t b = nb + j * x, s = sb + j * (x - 1);
    Builder sub(cx, b, b + x, s, s + (x - 1), job.commits, job.records, nullptr);
    sub.line() = line;
    // Each job's table starts with the parent's pair c, so id 0 means c in every job.
    const uint32_t cid = job.commits.intern(c);
    const uint32_t root = sub.card_child(c, cid, d, add_dealt(dealt, cards[j]), t);
    if (root != b || sub.next_node() != b + x || sub.next_slot() != s + (x - 1))
      internal_error("card subtree size differs from its count");
  });
  std::vector<std::vector<uint32_t>> remap(n);
  // Merging in card order assigns ids in the order a sequential build would first meet them. When
  // a job's ids all map to themselves, its remap is cleared and its nodes are left as they are.
  for (uint32_t j = 0; j < n; ++j) {
    bool identity = true;
    for (size_t l = 0; l < jobs[j].commits.pairs.size(); ++l) {
      const uint32_t g = commits.intern(jobs[j].commits.pairs[l]);
      remap[j].push_back(g);
      identity = identity && g == l;
    }
    if (identity) remap[j].clear();
    // Records are appended in card order. This keeps them in ascending node order, which the trunk
    // mapping in build relies on.
    for (UnbuiltSubtree& r : jobs[j].records) records.push_back(std::move(r));
  }
  pool::parallel_for(0, n, [&](size_t j) {
    if (remap[j].empty()) return;
    uint32_t* ids = cx.a->commit.data();
    // Each job rewrites only its own node range, so the parallel rewrite needs no locking.
    for (uint64_t k = nb + j * x; k < nb + (j + 1) * x; ++k) ids[k] = remap[j][ids[k]];
  });
}

uint32_t Builder::parallel_cards(uint32_t i, const Commit& c, uint32_t, uint64_t d, uint16_t dealt, uint32_t t,
                                 const DealtCards& cards, uint64_t s0) {
  // Uses the same choice as card_child, so the counted size matches what each card job builds.
  const uint64_t x =
      (c[0] < cx_.cap || c[1] < cx_.cap) ? counter_->decision(0, c, d + 1, t) : counter_->street_end(c, d + 1, t);
  const uint64_t n = cards.count;
  // Fails if the count is zero or the n slices would overrun this builder's node or slot range.
  if (x == 0 || n * x > node_end_ - next_node_ || n * (x - 1) > slot_end_ - next_slot_)
    internal_error("card subtrees do not fit the counted tree");
  build_card_subtrees(cx_, next_node_, next_slot_, x, c, d, dealt, t, line_, cards, commits_, records_);
  // Card j's subtree root is the first node of its slice.
  for (uint32_t j = 0; j < n; ++j) set_slot(s0 + j, static_cast<uint32_t>(next_node_ + j * x), ActionKind::Check);
  next_node_ += n * x;
  next_slot_ += n * (x - 1);
  cx_.a->subtree_end[i] = static_cast<uint32_t>(next_node_);
  return i;
}

template <class T>
void resize_to(FlatArray<T>& v, uint64_t n) {
  v.resize(static_cast<size_t>(n));
}

// A tree of `nodes` nodes needs one child slot per non-root node, so the caller passes nodes − 1.
void size_arrays(LineTree::Arrays& a, uint64_t nodes, uint64_t slots) {
  resize_to(a.kind_player, nodes);
  resize_to(a.subtree_end, nodes);
  resize_to(a.child_first, nodes);
  resize_to(a.child_count, nodes);
  resize_to(a.commit, nodes);
  resize_to(a.dealt, nodes);
  resize_to(a.pool_child, slots);
  resize_to(a.pool_action, slots);
}

}  // namespace

struct LineTreeBuilderAccess {
  static LineTree::Arrays& arrays(LineTree& t) { return t.a_; }
  static std::vector<std::array<int64_t, 2>>& commits(LineTree& t) { return t.commits_; }
  static std::unique_ptr<LazyBuild>& lazy(LineTree& t) { return t.lazy_; }

  static LineTree build(const LineTreeSpec& spec, std::optional<uint64_t> truncate_at, LineTreeBuildOptions opts,
                        std::unique_ptr<PrefixSets> sets, NodeCounter& full_counter) {
    if (spec.streets == 0) internal_error("need at least one betting street");
    // For example, a flop board of 3 with 3 betting streets deals 2 cards, making 3 + 3 − 1 = 5.
    if (spec.board.size() + spec.streets - 1 != 5)
      internal_error("board plus dealt cards must make a complete 5-card runout");
    LineTree tree;
    tree.streets_ = spec.streets;
    tree.board_ = spec.board;
    tree.board_mask_ = card_mask(spec.board);
    tree.starting_pot_ = spec.starting_pot;
    tree.all_in_cap_ = spec.all_in_cap;
    tree.cap_ = cap_chips(spec.all_in_cap);

    BuildContext cx;
    cx.ps = sets.get();
    cx.cap = tree.cap_;
    cx.streets = spec.streets;
    cx.board_mask = tree.board_mask_;
    cx.board_size = spec.board.size();
    cx.truncate = truncate_at;
    cx.a = &tree.a_;

    // Sizes: the full count, or the trunk count of a truncated build.
    std::optional<NodeCounter> trunk_counter;
    NodeCounter* counter = &full_counter;
    if (truncate_at) {
      trunk_counter.emplace(*sets, tree.cap_, spec.streets, spec.board.size(), truncate_at);
      counter = &*trunk_counter;
    }
    // The root is a player 0 decision with nothing committed, on street 0, at prefix-set node 0.
    const uint64_t nodes = counter->decision(0, {0, 0}, 0, 0);
    // Node indexes are stored as uint32_t, so a count above that range cannot be represented.
    if (nodes == 0 || nodes > 0xFFFFFFFFull) internal_error("line tree node count out of range");
    size_arrays(tree.a_, nodes, nodes - 1);

    CommitTable commits;
    std::vector<UnbuiltSubtree> records;
    Builder b(cx, 0, nodes, 0, nodes - 1, commits, records, opts.parallel ? counter : nullptr);
    const uint32_t root_cid = commits.intern({0, 0});
    // Both the node and the slot counts must come out exactly as counted; otherwise the preset
    // array sizes or parallel slices would be wrong.
    b.decision(0, {0, 0}, root_cid, 0, 0, 0);
    if (b.next_node() != nodes || b.next_slot() != nodes - 1) internal_error("line tree size differs from its count");
    tree.commits_ = std::move(commits.pairs);

    if (truncate_at) {
      auto lazy = std::make_unique<LazyBuild>();
      lazy->streets = spec.streets;
      lazy->truncate_at = *truncate_at;
      lazy->trunk_len = nodes;
      lazy->trunk_to_full.resize(nodes);
      // Records come in ascending node order (preorder, card jobs merged in order).
      uint64_t q = 0;
      size_t r = 0;
      for (uint64_t i = 0; i < nodes; ++i) {
        // Maps each trunk node to its index in the full tree, shifted by q, the full size of all
        // unbuilt subtrees before it. If node 5 defers 44 cards × x = 10, node 6 maps to 6 + 440.
        lazy->trunk_to_full[i] = static_cast<uint32_t>(i + q);
        if (r < records.size() && records[r].node == i) {
          const UnbuiltSubtree& rec = records[r++];
          const uint32_t t = sets->find(rec.line);
          const uint64_t cards = cards_to_deal(tree.board_mask_ | tree.dealt_mask(i)).count;
          const uint64_t x = (rec.committed[0] < tree.cap_ || rec.committed[1] < tree.cap_)
                                 ? full_counter.decision(0, rec.committed, rec.street + 1, t)
                                 : full_counter.street_end(rec.committed, rec.street + 1, t);
          // Saturating arithmetic keeps a huge full size from wrapping.
          q = sat_add(q, sat_mul(cards, x));
        }
      }
      if (r != records.size()) internal_error("unbuilt subtree records out of order");
      lazy->unbuilt_nodes = q;
      lazy->unbuilt.reserve(records.size());
      for (UnbuiltSubtree& rec : records) {
        const uint64_t key = rec.node;
        lazy->unbuilt.emplace(key, std::move(rec));
      }
      lazy->prefix_sets = std::move(*sets);
      tree.lazy_ = std::move(lazy);
    }
    return tree;
  }

  static std::expected<std::pair<uint64_t, uint64_t>, std::string> expand(LineTree& tree, uint64_t n) {
    LazyBuild* lazy = tree.lazy_.get();
    // A tree built without truncation has no lazy state and nothing to expand.
    if (lazy == nullptr) return std::unexpected(std::string("tree was not built lazily"));
    auto it = lazy->unbuilt.find(n);
    if (it == lazy->unbuilt.end()) return std::unexpected("node " + fmt_u64(n) + " has no unbuilt subtree");
    // The record is moved out and erased first, so a node can be expanded only once.
    const UnbuiltSubtree rec = std::move(it->second);
    lazy->unbuilt.erase(it);

    const PrefixSets& ps = lazy->prefix_sets;
    const uint32_t t = ps.find(rec.line);
    NodeCounter counter(ps, tree.cap_, tree.streets_, tree.board_.size());
    const bool live = rec.committed[0] < tree.cap_ || rec.committed[1] < tree.cap_;
    const uint64_t x = live ? counter.decision(0, rec.committed, rec.street + 1, t)
                            : counter.street_end(rec.committed, rec.street + 1, t);
    const uint16_t dealt = tree.a_.dealt[n];
    const DealtCards cards = cards_to_deal(tree.board_mask_ | tree.dealt_mask(n));
    const uint64_t old_nodes = tree.size();
    const uint64_t old_slots = tree.a_.pool_child.size();
    // The new slots total cards.count for the chance node itself plus cards.count × (x − 1) inside
    // the subtrees, which equals `added`; so one count sizes both arrays.
    const uint64_t added = cards.count * x;
    if (x == 0 || old_nodes + added > 0xFFFFFFFFull) internal_error("expanded tree out of range");
    size_arrays(tree.a_, old_nodes + added, old_slots + added);

    BuildContext cx;
    cx.ps = &ps;
    cx.cap = tree.cap_;
    cx.streets = tree.streets_;
    cx.board_mask = tree.board_mask_;
    cx.board_size = tree.board_.size();
    cx.truncate = lazy->truncate_at;
    cx.a = &tree.a_;

    CommitTable commits;
    // The table is seeded with the tree's existing pairs in order, so existing ids stay valid and
    // new pairs get ids after them.
    commits.pairs = tree.commits_;
    commits.ids.reserve(commits.pairs.size());
    for (size_t k = 0; k < commits.pairs.size(); ++k) commits.ids.emplace(commits.pairs[k], static_cast<uint32_t>(k));
    std::vector<UnbuiltSubtree> records;
    // Subtree slots start after the chance node's own cards.count slots, which occupy old_slots
    // onwards.
    build_card_subtrees(cx, old_nodes, old_slots + cards.count, x, rec.committed, rec.street, dealt, t, rec.line, cards,
                        commits, records);
    // Expanding one record must not leave new deferred chance nodes, because nothing would record
    // them.
    if (!records.empty()) internal_error("expanded subtree left a chance node unbuilt");
    tree.commits_ = std::move(commits.pairs);
    tree.a_.child_first[n] = static_cast<uint32_t>(old_slots);
    tree.a_.child_count[n] = static_cast<uint8_t>(cards.count);
    for (uint32_t j = 0; j < cards.count; ++j) {
      const uint64_t start = old_nodes + j * x;
      tree.a_.pool_child[old_slots + j] = static_cast<uint32_t>(start);
      tree.a_.pool_action[old_slots + j] = static_cast<uint8_t>(ActionKind::Check);
      // New subtrees are always appended past all old nodes, so built_subtrees stays sorted by
      // start, as built_subtree_of's binary search needs.
      lazy->built_subtrees.push_back(BuiltSubtree{start, start + x, n, j});
    }
    // Clamped at zero because unbuilt_nodes may have saturated when it was counted.
    lazy->unbuilt_nodes -= std::min(lazy->unbuilt_nodes, added);
    return std::pair<uint64_t, uint64_t>{old_nodes, tree.size()};
  }
};

LineTree build_line_tree(const LineTreeSpec& spec, std::optional<uint64_t> truncate_at, LineTreeBuildOptions opts) {
  // Builds without validate_full and relies on the caller's spec.
  auto sets = std::make_unique<PrefixSets>(build_prefix_sets(spec.lines));
  NodeCounter counter(*sets, cap_chips(spec.all_in_cap), spec.streets, spec.board.size());
  return LineTreeBuilderAccess::build(spec, truncate_at, opts, std::move(sets), counter);
}

std::expected<LineTree, std::string> build_tree_full(LineTreeSpec spec, LineTreeBuildOptions opts) {
  auto v = validate_full(spec);
  if (!v) return std::unexpected(std::move(v.error()));
  return LineTreeBuilderAccess::build(spec, std::nullopt, opts, std::move(v->sets), *v->counter);
}

std::expected<LineTree, std::string> build_tree_truncated(LineTreeSpec spec, uint64_t truncate_at,
                                                          LineTreeBuildOptions opts) {
  auto v = validate_full(spec);
  if (!v) return std::unexpected(std::move(v.error()));
  // Only streets that deal cards, 1 to streets − 1, can be truncated.
  if (truncate_at < 1 || truncate_at >= spec.streets)
    return std::unexpected("truncate_at must name a dealt street (1.." + fmt_u64(spec.streets) + ")");
  return LineTreeBuilderAccess::build(spec, truncate_at, opts, std::move(v->sets), *v->counter);
}

std::expected<std::pair<uint64_t, uint64_t>, std::string> expand_unbuilt_subtree(LineTree& tree, uint64_t n) {
  return LineTreeBuilderAccess::expand(tree, n);
}

// ---- LineTree and LazyBuild ----

LineTree LineTree::clone() const {
  // The lazy state is copied into a fresh object, so the clone can expand subtrees without
  // touching the original.
  LineTree t;
  t.a_ = a_;
  t.commits_ = commits_;
  t.streets_ = streets_;
  t.board_ = board_;
  t.board_mask_ = board_mask_;
  t.starting_pot_ = starting_pot_;
  t.all_in_cap_ = all_in_cap_;
  t.cap_ = cap_;
  if (lazy_) t.lazy_ = std::make_unique<LazyBuild>(*lazy_);
  return t;
}

std::vector<Action> LineTree::actions(uint64_t n) const {
  std::vector<Action> out;
  for (uint32_t i = 0; i < num_actions(n); ++i) out.push_back(action(n, i));
  return out;
}

DealtCards LineTree::dealt_cards(uint64_t n) const {
  if (!is_chance(n)) return {};
  return cards_to_deal(board_mask_ | dealt_mask(n));
}

TreeNode LineTree::node(uint64_t n) const {
  TreeNode r;
  if (is_decision(n)) r.actions = actions(n);
  for (uint32_t c : children(n)) r.children.push_back(c);
  if (is_chance(n)) {
    const DealtCards d = dealt_cards(n);
    r.dealt_cards.assign(d.begin(), d.end());
  }
  r.committed = committed(n);
  r.dealt_mask = dealt_mask(n);
  r.subtree_end = subtree_end(n);
  r.kind = kind(n);
  r.player = (kind(n) == NodeKind::Decision || kind(n) == NodeKind::Fold) ? player(n) : 0;
  return r;
}

// Counts capacities rather than sizes, so reserved but unused space is included; each unbuilt
// record is estimated from its struct size and path length.
size_t LineTree::memory_bytes() const {
  size_t b = a_.kind_player.capacity() + a_.subtree_end.capacity() * 4 + a_.child_first.capacity() * 4 +
             a_.child_count.capacity() + a_.commit.capacity() * 4 + a_.dealt.capacity() * 2 +
             a_.pool_child.capacity() * 4 + a_.pool_action.capacity() + commits_.capacity() * sizeof(commits_[0]) +
             board_.capacity();
  if (lazy_) {
    b += lazy_->trunk_to_full.capacity() * 4 + lazy_->built_subtrees.capacity() * sizeof(BuiltSubtree) +
         lazy_->prefix_sets.memory_bytes();
    for (const auto& [k, rec] : lazy_->unbuilt) b += sizeof(rec) + 16 + rec.line.capacity() * sizeof(int64_t);
  }
  return b;
}

// Compares the node arrays and the commitment table only; board, pot, cap and lazy state are not
// compared.
bool LineTree::same_arrays(const LineTree& o) const {
  auto eq = [](const auto& x, const auto& y) { return std::ranges::equal(x, y); };
  return eq(a_.kind_player, o.a_.kind_player) && eq(a_.subtree_end, o.a_.subtree_end) &&
         eq(a_.child_first, o.a_.child_first) && eq(a_.child_count, o.a_.child_count) && eq(a_.commit, o.a_.commit) &&
         eq(a_.dealt, o.a_.dealt) && eq(a_.pool_child, o.a_.pool_child) && eq(a_.pool_action, o.a_.pool_action) &&
         commits_ == o.commits_;
}

std::optional<uint32_t> LazyBuild::full_to_trunk(uint64_t full) const {
  // Binary search needs trunk_to_full ascending, which holds because q never decreases. A full
  // index inside an unbuilt subtree has no trunk node.
  auto it = std::lower_bound(trunk_to_full.begin(), trunk_to_full.end(), full);
  if (it == trunk_to_full.end() || *it != full) return std::nullopt;
  return static_cast<uint32_t>(it - trunk_to_full.begin());
}

std::optional<size_t> LazyBuild::built_subtree_of(uint64_t n) const {
  // Finds the last subtree whose start is at most n, then checks that n is below its end.
  auto it = std::upper_bound(built_subtrees.begin(), built_subtrees.end(), n,
                             [](uint64_t v, const BuiltSubtree& b) { return v < b.start; });
  if (it == built_subtrees.begin()) return std::nullopt;
  --it;
  if (n >= it->end) return std::nullopt;
  return static_cast<size_t>(it - built_subtrees.begin());
}

}  // namespace kv
