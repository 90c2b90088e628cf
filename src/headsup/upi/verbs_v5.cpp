// Version-5 flop files on the line protocol.
#include "headsup/upi/verbs_v5.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/cards.h"
#include "common/numtext.h"
#include "common/platform.h"
#include "common/text.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/install.h"
#include "headsup/save/v5_blocks.h"
#include "headsup/save/v5_install.h"
#include "headsup/save/v5_parts.h"
#include "headsup/save/v5_writer.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/path_arg.h"
#include "headsup/upi/verbs_input.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The session with the file's setup in place of its own.
HeadsUpSession with_file_setup(const HeadsUpSession& session, const V5Header& h, const V5Contents& c) {
  HeadsUpSession trial = session;
  trial.pot = h.pot;
  trial.eff_stack = h.eff_stack;
  trial.board.assign(h.board.begin(), h.board.end());
  trial.lines = c.lines;
  trial.isomorphism = (h.flags & V5_FLAG_ISOMORPHISM) != 0;
  trial.rake_on = h.rake_fraction > 0.0;
  trial.rake_fraction = h.rake_fraction;
  trial.rake_cap = h.rake_cap;
  trial.ranges = {c.ranges[0], c.ranges[1]};
  return trial;
}

// The file's setup goes into a copy of the session, the tree is rebuilt and the
// contents installed there; only a load that succeeds in full replaces the session.
std::expected<void, std::string> rebuild_and_install(HeadsUpSession& session, const std::string& path,
                                                     const V5Header& h, V5Contents contents,
                                                     std::optional<uint64_t> truncate_at,
                                                     std::shared_ptr<LazyTurnState> lazy) {
  if (auto refused = saved_setup_refusal(h.pot, h.eff_stack, h.rake_fraction, h.rake_cap))
    return fail("load_tree " + path + ": " + *refused);
  HeadsUpSession trial = with_file_setup(session, h, contents);
  if (auto r = build_tree(trial, truncate_at); !r) return r;
  DepthSolver* s = trial.tree.depth();
  if (s == nullptr) return fail("load_tree needs the depth engine (unset KESTRIVANE_ENGINE)");
  if (auto r = install_v5_contents(*s, std::move(contents)); !r) return fail(r.error());
  restore_clock(*s, h.iterations);
  if (lazy) trial.lazy_turns = LazyTurns{std::move(lazy), {}};
  session = std::move(trial);
  return {};
}

// The reply to a flop file that cannot be read.
template <class E>
std::string load_error_text(const std::string& path, const E& e) {
  if (e.kind == V5ErrorKind::UnexpectedEof)
    return "load_tree " + path + ": the save is truncated -- it ends before the contents it declares (" + e.text + ")";
  return "load_tree " + path + ": " + e.text;
}

}  // namespace

std::expected<void, std::string> write_v5_tree_file(HeadsUpSession& session, const std::string& path) {
  if (session.tree.holds_street()) return fail("dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)");
  const DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail("no tree to dump: call build_tree first");
  V5WriteInput in;
  in.pot = session.pot;
  in.eff_stack = session.eff_stack;
  in.lines = session.lines;
  in.ranges = {range_or_uniform(session, 0), range_or_uniform(session, 1)};
  in.iterations = static_cast<uint32_t>(s->iteration());
  in.isomorphism = session.isomorphism;
  if (auto r = write_v5(path, *s, in); !r) return fail("dump_tree " + path + ": " + r.error().text);
  return {};
}

bool is_v5_file(const std::string& path) {
  const int fd = platform::open_for_reading(path);
  if (fd < 0) return false;
  uint8_t head[12];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const bool whole = got == sizeof head;
  return whole && std::memcmp(head, "KVSOLVE\0", 8) == 0 && get_u32(head + 8) == V5_VERSION;
}

std::expected<void, std::string> load_v5_tree_file(HeadsUpSession& session, const std::string& path) {
  auto file = load_v5_file(path);
  if (!file) return fail(load_error_text(path, file.error()));
  // A flop file is a no_rivers trim without regrets: with KESTRIVANE_LAZY_RIVERS its
  // rivers are left unbuilt.
  std::optional<uint64_t> truncate_at;
  if (lazy_rivers_setting(platform::environment_value)) truncate_at = 5 - file->header.board.size();
  return rebuild_and_install(session, path, file->header, std::move(file->contents), truncate_at, nullptr);
}

std::expected<void, std::string> load_tree_lazy_turns(HeadsUpSession& session, const std::string& path) {
  auto open = open_v5_lazy(path);
  if (!open) return fail("load_tree " + path + ": " + open.error().text);
  // Every river is left unbuilt: no block carries anything below a river deal.
  const uint64_t truncate_at = 5 - open->header.board.size();
  return rebuild_and_install(session, path, open->header, std::move(open->flop), truncate_at,
                             std::make_shared<LazyTurnState>(std::move(open->state)));
}

std::expected<void, std::string> load_v5_onto(HeadsUpSession& session, const std::string& path,
                                              std::string_view board_text) {
  // The whole file is read and checked first, as a load reads it; then the board, the
  // tree built on it and only then the kind of save: a flop file is a trim, and no
  // trim carries the rows of every node a transplant needs.
  auto file = load_v5_file(path);
  if (!file) return fail(load_error_text(path, file.error()));
  if (auto refused = saved_setup_refusal(file->header.pot, file->header.eff_stack, file->header.rake_fraction,
                                         file->header.rake_cap))
    return fail("load_tree " + path + ": " + *refused);
  auto board = parse_board_text(board_text);
  if (!board) return fail(board.error());
  if (board->size() != file->header.board.size())
    return fail("transplant: donor board has " + fmt_u64(file->header.board.size()) + " cards, target " +
                fmt_u64(board->size()));
  HeadsUpSession trial = with_file_setup(session, file->header, file->contents);
  trial.board = std::move(*board);
  if (auto r = build_tree(trial, std::nullopt); !r) return r;
  if (trial.tree.depth() == nullptr) return fail("load_tree needs the depth engine (unset KESTRIVANE_ENGINE)");
  return fail(TRANSPLANT_NEEDS_FULL_SAVE);
}

// load_turn <card> [<path>]: loads one turn block of a lazily opened flop file, from
// the part file at the path when one is given.
KV_VERB(verb_load_turn) {
  std::string_view card_text = args;
  std::optional<std::string> path;
  const FirstSplit split = split_first_ws(args);
  if (split.has_rest) {
    card_text = split.head;
    auto p = split_path_argument(split.rest);
    if (!p) return fail(p.error());
    path = std::string(p->path);
  }
  const std::optional<Card> card = parse_card(card_text);
  if (!card) return fail("load_turn: '" + std::string(card_text) + "' is not a card");
  if (!session.lazy_turns)
    return fail("load_turn: no v5 tree loaded with lazy_turns (load_tree \"<path>\" lazy_turns)");
  LazyTurns& lazy = *session.lazy_turns;
  const uint8_t block = lazy.state->card_table[*card];
  if (block == V5_NO_CARD) return fail("load_turn: no turn deals " + std::string(card_text) + " here");
  if (lazy.loaded_blocks.contains(block)) return Lines{"load_turn ok! " + std::string(card_text) + " already loaded"};
  if (path) add_part_file(lazy.state->parts, lazy.state->entries[block].offset, *path);
  DepthSolver* s = session.tree.depth();
  if (s == nullptr) return fail("load_turn needs the depth engine");
  auto n = load_turn_block(*s, *lazy.state, block);
  if (!n) return fail(n.error());
  lazy.loaded_blocks.insert(block);
  return Lines{"load_turn ok! " + std::string(card_text) + ": " + fmt_u64(*n) + " decisions"};
}

// show_turn_block <card>: where a turn block lies in the flop file and whether it is loaded.
KV_VERB(verb_show_turn_block) {
  const std::optional<Card> card = parse_card(args);
  if (!card) return fail("show_turn_block: '" + std::string(args) + "' is not a card");
  if (!session.lazy_turns) return fail("show_turn_block: no v5 tree loaded with lazy_turns");
  const LazyTurns& lazy = *session.lazy_turns;
  const uint8_t block = lazy.state->card_table[*card];
  if (block == V5_NO_CARD) return fail("show_turn_block: no turn deals " + std::string(args) + " here");
  const V5BlockEntry& e = lazy.state->entries[block];
  const std::string start = fmt_u64(e.offset), stored = fmt_u64(e.stored);
  return Lines{"turn_block " + std::string(args) + " block " + fmt_u64(block) + " card " + format_card(e.card) +
               " stored " + start + " " + fmt_u64(e.offset + e.stored) + " plain " + start + " " + stored + " loaded " +
               (lazy.loaded_blocks.contains(block) ? "true" : "false")};
}

}  // namespace kv
