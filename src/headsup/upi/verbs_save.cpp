// Saving and loading trees (the flop file's verbs are in verbs_v5).
//
// A load never leaves a half-installed tree: the save's setup is put into a copy of
// the session, the tree is rebuilt and the saved state installed there, and only a
// load that succeeds in full replaces the session. A failed one leaves the session
// with its previous setup and tree; its reply is the refusal's own text.
#include "headsup/upi/verbs_save.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cards.h"
#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"
#include "headsup/dcfr/run.h"
#include "headsup/depth/depth_solver.h"
#include "headsup/save/install.h"
#include "headsup/save/save_reader.h"
#include "headsup/tree/line_tree.h"
#include "headsup/upi/build_tree.h"
#include "headsup/upi/path_arg.h"
#include "headsup/upi/verbs_input.h"
#include "headsup/upi/verbs_v5.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr const char* DEPTH_ENGINE_DUMP = "dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)";
constexpr const char* DEPTH_ENGINE_LOAD = "load_tree needs the depth engine (unset KESTRIVANE_ENGINE)";

// Timing lines of load_tree when KESTRIVANE_TIMING is set.
struct LoadTiming {
  bool on = timing_setting(platform::environment_value);
  void line(std::string_view label, double since) const {
    if (!on) return;
    std::string text =
        "[timing] " + std::string(label) + ": " + fmt_fixed(platform::monotonic_seconds() - since, 3) + "s\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

// The session with the save's setup in place of its own (board as given).
HeadsUpSession with_saved_setup(const HeadsUpSession& session, const LoadedSave& save, std::vector<Card> board) {
  HeadsUpSession trial = session;
  trial.pot = save.header.pot;
  trial.eff_stack = save.header.eff_stack;
  trial.board = std::move(board);
  trial.lines = save.lines;
  trial.isomorphism = (save.header.flags & FLAG_ISOMORPHISM) != 0;
  trial.rake_on = save.header.rake_fraction > 0.0;
  trial.rake_fraction = save.header.rake_fraction;
  trial.rake_cap = save.header.rake_cap;
  trial.ranges = {save.ranges[0], save.ranges[1]};
  return trial;
}

// Opens a save and reads its header and setup, whose pot, stack and rake must pass the
// rules of the verbs that set them. The refusal's text on failure.
std::expected<std::unique_ptr<SaveFile>, std::string> open_save_setup(const std::string& path) {
  auto file = SaveFile::open(path);
  if (!file) return std::unexpected("load_tree " + path + ": " + file.error().text);
  const SaveHeader& h = (*file)->setup().header;
  if (auto refused = saved_setup_refusal(h.pot, h.eff_stack, h.rake_fraction, h.rake_cap))
    return std::unexpected("load_tree " + path + ": " + *refused);
  return std::move(*file);
}

// build_tree on the save's setup. A save of more lines than any tree is built from kept
// only the first of them: the rebuild's refusal names the count the file declares,
// after the checks of the board that the rebuild makes before it counts the lines.
std::expected<void, std::string> rebuild(HeadsUpSession& trial, const LoadedSave& setup,
                                         std::optional<uint64_t> request) {
  if (setup.line_count <= MAX_TREE_LINES || trial.board.empty()) return build_tree(trial, request);
  LineTreeSpec board_only{.board = trial.board,
                          .lines = {Line{}},
                          .starting_pot = trial.pot,
                          .all_in_cap = trial.eff_stack,
                          .streets = 6 - uint64_t{trial.board.size()}};
  if (auto checked = validate_tree_spec(board_only); !checked) return fail(std::move(checked.error()));
  return fail(too_many_lines_text(setup.line_count));
}

// Reads the rest of the save against what the rebuilt tree can hold, then lets the file
// go. A disagreement with the tree reads as the installer's refusals do.
std::expected<LoadedSave, std::string> read_save_contents(std::unique_ptr<SaveFile>& file, const SaveBounds& bounds,
                                                          const std::string& path) {
  auto save = file->read_contents(bounds);
  file.reset();
  if (!save) {
    if (save.error().kind == SaveErrorKind::DoesNotFit) return std::unexpected(save.error().text);
    return std::unexpected("load_tree " + path + ": " + save.error().text);
  }
  return std::move(*save);
}

// load_tree <path>: reads the save, rebuilds its tree and installs its state.
std::expected<void, std::string> load_tree_file(HeadsUpSession& session, const std::string& path) {
  const LoadTiming timing;
  const double t0 = platform::monotonic_seconds();
  // The header and setup first: the tree they rebuild bounds what the rest may hold.
  auto file = open_save_setup(path);
  if (!file) return fail(std::move(file.error()));
  // The file is read up to what the rebuild needs; the rest, which the rebuilt tree
  // bounds, is read with the restore and timed there.
  timing.line("load: read file", t0);
  const LoadedSave& setup = (*file)->setup();
  const uint32_t flags = setup.header.flags;
  const uint32_t iterations = setup.header.iterations;
  HeadsUpSession trial = with_saved_setup(session, setup, setup.header.board);

  const double t1 = platform::monotonic_seconds();
  std::optional<uint64_t> request;
  if (lazy_rivers_setting(platform::environment_value) && is_trimmed(flags) && (flags & FLAG_WITH_REGRETS) == 0) {
    const int64_t board = static_cast<int64_t>(trial.board.size());
    const int64_t a = (flags & FLAG_NO_TURNS) != 0 ? 4 - board : 5 - board;
    if (a >= 1) request = static_cast<uint64_t>(a);
  }
  if (auto built = rebuild(trial, setup, request); !built) return fail(std::move(built.error()));
  timing.line("load: build_tree total", t1);
  const double t2 = platform::monotonic_seconds();
  DepthSolver* solver = trial.tree.depth();
  if (solver == nullptr) return fail(DEPTH_ENGINE_LOAD);
  auto save = read_save_contents(*file, save_bounds(*solver, flags), path);
  if (!save) return fail(std::move(save.error()));
  if (auto err = apply_loaded_save(*solver, std::move(*save))) return fail(*err);
  restore_clock(*solver, iterations);
  session = std::move(trial);
  timing.line("load: restore", t2);
  timing.line("load: TOTAL", t0);
  return {};
}

enum class ClockOption : uint8_t { None, Keep, Set };

// load_tree <path> onto <board> [keep_clock | clock <n>]: the save's lines on another
// board, its rows carried over hand by hand.
std::expected<void, std::string> load_tree_onto(HeadsUpSession& session, const std::string& path,
                                                std::string_view board_text, ClockOption clock_option, uint32_t clock) {
  if (is_v5_file(path)) return load_v5_onto(session, path, board_text);
  // The header and setup first: the tree they build on the target board bounds what
  // the rest may hold.
  auto file = open_save_setup(path);
  if (!file) return fail(std::move(file.error()));
  const LoadedSave& setup = (*file)->setup();
  auto board = parse_board_text(board_text);
  if (!board) return fail(std::move(board.error()));
  if (board->size() != setup.header.board.size())
    return fail("transplant: donor board has " + fmt_u64(setup.header.board.size()) + " cards, target " +
                fmt_u64(board->size()));
  HeadsUpSession trial = with_saved_setup(session, setup, std::move(*board));
  if (auto built = rebuild(trial, setup, std::nullopt); !built) return fail(std::move(built.error()));
  DepthSolver* solver = trial.tree.depth();
  if (solver == nullptr) return fail(DEPTH_ENGINE_LOAD);
  auto save = read_save_contents(*file, transplant_bounds(*solver, setup.header.flags), path);
  if (!save) return fail(std::move(save.error()));
  const bool set_clock = clock_option != ClockOption::None;
  const uint64_t t = clock_option == ClockOption::Keep ? save->header.iterations : clock;
  if (auto err = transplant(*solver, *save, set_clock, t)) return fail(*err);
  session = std::move(trial);
  return {};
}

}  // namespace

DumpOptions dump_options_from(std::string_view rest) {
  const auto has = [&](std::string_view w) { return rest.find(w) != std::string_view::npos; };
  DumpOptions o;
  o.no_rivers = has("no_rivers");
  o.no_turns = has("no_turns");
  o.with_regrets = has("with_regrets");
  o.bf16 = has("bf16");
  o.zstd = has("zstd");
  o.player_scales = has("player_scales");
  o.off_tree_br = has("off_tree_br");
  o.write_boundary = (o.no_rivers || o.no_turns) && !has("no_ev");
  return o;
}

std::expected<void, std::string> write_tree_save(const HeadsUpSession& session, const std::string& path,
                                                 const DumpOptions& options) {
  if (session.tree.holds_street()) return fail(DEPTH_ENGINE_DUMP);
  const DepthSolver* solver = session.tree.depth();
  if (solver == nullptr) return fail("no tree to dump: call build_tree first");
  const TreeInputs fallback = session.tree.inputs() == nullptr ? current_tree_inputs(session) : TreeInputs{};
  const TreeInputs& in = session.tree.inputs() != nullptr ? *session.tree.inputs() : fallback;
  SaveSetup setup;
  setup.pot = in.pot;
  setup.eff_stack = in.eff_stack;
  setup.lines = in.lines;
  setup.ranges = in.ranges;
  setup.isomorphism = in.isomorphism;
  if (auto written = write_save(path, *solver, setup, solver->iteration(), options); !written)
    return fail(std::move(written.error().text));
  return {};
}

// dump_tree <path> [<option>...]: writes the depth-engine tree to a save file.
KV_VERB(verb_dump_tree) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::vector<std::string_view> words = split_ws(path->rest);
  const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("v5") && !has("no_rivers")) return fail("dump_tree v5 writes a no_rivers trim: say no_rivers");
  if (session.tree.holds_street()) return fail("dump_tree needs the depth engine (unset KESTRIVANE_ENGINE)");
  if (has("v5")) {
    if (auto r = write_v5_tree_file(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
  if (session.tree.holds_street()) return fail(DEPTH_ENGINE_DUMP);
  if (session.tree.empty()) return fail("no tree to dump: call build_tree first");
  if (auto written = write_tree_save(session, path->path, dump_options_from(path->rest)); !written)
    return fail("dump_tree " + path->path + ": " + written.error());
  return ok_reply(verb);
}

// load_tree <path> [onto <board> [keep_clock | clock <n>] | lazy_turns]: loads a save.
KV_VERB(verb_load_tree) {
  auto path = split_path_argument(args);
  if (!path) return fail(path.error());
  const std::string_view rest = path->rest;
  if (rest.starts_with("onto")) {
    const std::vector<std::string_view> words = split_ws(rest.substr(4));
    if (words.empty()) return fail("load_tree onto: missing board");
    ClockOption option = ClockOption::None;
    uint32_t clock = 0;
    if (words.size() == 2) {
      if (words[1] != "keep_clock") return fail("load_tree onto: unknown option '" + std::string(words[1]) + "'");
      option = ClockOption::Keep;
    }
    if (words.size() >= 3) {
      if (words[1] != "clock") return fail("load_tree onto: unknown option '" + std::string(words[1]) + "'");
      auto n = parse_u32(words[2]);
      if (!n) return fail("load_tree onto: bad clock '" + std::string(words[2]) + "'");
      option = ClockOption::Set;
      clock = *n;
    }
    if (auto loaded = load_tree_onto(session, path->path, words[0], option, clock); !loaded)
      return fail(std::move(loaded.error()));
    return ok_reply(verb);
  }
  if (rest == "lazy_turns") {
    if (auto r = load_tree_lazy_turns(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
  if (!rest.empty()) return fail("load_tree: unknown option '" + std::string(rest) + "'");
  if (is_v5_file(std::string(path->path))) {
    if (auto r = load_v5_tree_file(session, std::string(path->path)); !r) return fail(r.error());
    return ok_reply(verb);
  }
  if (auto loaded = load_tree_file(session, path->path); !loaded) return fail(std::move(loaded.error()));
  return ok_reply(verb);
}

}  // namespace kv
