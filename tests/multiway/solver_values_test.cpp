// Values of the three-way solver against independent oracles: a showdown where
// everyone checks against a brute-force enumeration of the deals (with and without
// a folded player), the clairvoyance river against its closed-form value, and a
// two-player river against the heads-up program's game value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/eval.h"
#include "common/fatal.h"
#include "multiway/solver/solver.h"
#include "multiway/solver/traverse.h"
#include "multiway/solver/values.h"
#include "solver_fixtures.h"

namespace kv {
namespace {

using test::cards_of;
using test::make_solver;
using test::make_spot;
using test::random_range;
using test::range_of;

// Each seat's EV (chips won from the layers less chips put in, here only the
// starting pot) per deal: enumerates every triple of card-disjoint hands.
std::vector<double> enumerate_check_down(const std::string& board_text, const std::vector<Range>& ranges, double pot,
                                         uint8_t folded) {
  const std::vector<Card> board = cards_of(board_text);
  const CardMask dead = card_mask(board);
  std::array<Card, 5> b{};
  std::copy(board.begin(), board.end(), b.begin());
  struct Hand {
    CardMask mask;
    double w;
    HandRank rank;
  };
  std::vector<std::vector<Hand>> hands(ranges.size());
  for (std::size_t p = 0; p < ranges.size(); ++p)
    for (ComboIndex c = 0; c < NUM_COMBOS; ++c) {
      const auto cc = combo_cards(c);
      if (ranges[p][c] > 0 && (combo_mask(c) & dead) == 0)
        hands[p].push_back({combo_mask(c), ranges[p][c], evaluate_seven(cc[0], cc[1], b)});
    }
  std::vector<double> won(ranges.size(), 0.0);
  double total = 0.0;
  auto settle = [&](const std::vector<const Hand*>& deal) {
    double w = 1.0;
    for (const Hand* h : deal) w *= h->w;
    total += w;
    HandRank best = 0;
    for (std::size_t p = 0; p < deal.size(); ++p)
      if (!((folded >> p) & 1) && deal[p]->rank > best) best = deal[p]->rank;
    int winners = 0;
    for (std::size_t p = 0; p < deal.size(); ++p)
      if (!((folded >> p) & 1) && deal[p]->rank == best) ++winners;
    for (std::size_t p = 0; p < deal.size(); ++p)
      if (!((folded >> p) & 1) && deal[p]->rank == best) won[p] += w * pot / winners;
  };
  for (const Hand& h0 : hands[0])
    for (const Hand& h1 : hands[1]) {
      if (h0.mask & h1.mask) continue;
      if (ranges.size() == 2) {
        settle({&h0, &h1});
        continue;
      }
      for (const Hand& h2 : hands[2])
        if (!((h0.mask | h1.mask) & h2.mask)) settle({&h0, &h1, &h2});
    }
  for (double& x : won) x /= total;
  return won;
}

const StreetSettings CHECKS_ONLY{{}, {}, 0, false};

TEST(SolverValues, CheckDownMatchesEnumeration) {
  set_internal_error_mode(InternalErrorMode::Throw);
  const std::string board = "Kh 8d 5c 3s 2h";
  const std::vector<Range> ranges = {random_range(1, 5), random_range(2, 5), random_range(3, 5)};
  struct Case {
    const char* name;
    uint8_t folded;
    bool iso;
  };
  for (const Case c : {Case{"all live", 0, false}, Case{"seat 1 folded", 2, false}, Case{"seat 0 folded", 1, false}}) {
    SCOPED_TRACE(c.name);
    const Spot spot = make_spot(board, {50, 50, 50}, 30, {CHECKS_ONLY}, c.folded);
    ThreeWaySolver solver = make_solver(spot, ranges);
    run_solver_iterations(solver, 2);  // nothing to learn; the values must not move
    const std::vector<double> want = enumerate_check_down(board, ranges, 30, c.folded);
    const std::vector<double> got = player_root_evs(solver);
    ASSERT_EQ(got.size(), 3u);
    double sum = 0.0;
    for (int p = 0; p < 3; ++p) {
      EXPECT_NEAR(got[p], want[p], 1e-9 * 30) << "seat " << p;
      sum += got[p];
    }
    EXPECT_NEAR(sum, 30.0, 1e-9);
    if (c.folded) {
      EXPECT_EQ(got[std::countr_zero(c.folded)], 0.0);
    }
    for (double g : solver_root_gains(solver).gains) EXPECT_NEAR(g, 0.0, 1e-9);
  }
}

TEST(SolverValues, TwoPlayerCheckDownMatchesEnumeration) {
  const std::string board = "Ac Td 7h 4s 2c";
  const std::vector<Range> ranges = {random_range(11, 30), random_range(12, 30)};
  const Spot spot = make_spot(board, {50, 50}, 8, {CHECKS_ONLY});
  ThreeWaySolver solver = make_solver(spot, ranges);
  const std::vector<double> want = enumerate_check_down(board, ranges, 8, 0);
  const std::vector<double> got = player_root_evs(solver);
  EXPECT_NEAR(got[0], want[0], 1e-9);
  EXPECT_NEAR(got[1], want[1], 1e-9);
}

// Clairvoyance: seat 0 holds the nuts (KK, a set) or air (JT), seat 1 a bluff
// catcher (QQ) that may only call or fold; one pot-sized bet. With pot P, bet B and a
// nut share v of seat 0's weight, seat 0's value is v (P + P B / (P + B)).
TEST(SolverValues, ClairvoyanceReachesClosedForm) {
  std::vector<std::string> nuts = {"KcKd", "KcKs", "KdKs"};
  std::vector<std::string> air;
  for (char s1 : std::string("cdhs"))
    for (char s2 : std::string("cdhs")) air.push_back(std::string("J") + s1 + "T" + s2);
  std::vector<std::string> bettor = nuts;
  bettor.insert(bettor.end(), air.begin(), air.end());
  const std::vector<Range> ranges = {range_of(bettor), range_of({"QcQd", "QcQh", "QcQs", "QdQh", "QdQs", "QhQs"})};
  Spot spot = make_spot("Kh 8d 5c 3s 2h", {10, 10}, 10, {StreetSettings{{1.0}, {}, 0, false}});
  spot.seat_sizes = {{std::nullopt, SeatSizes{std::vector<double>{}, std::nullopt}}};
  for (AccumulatorStorage storage : {AccumulatorStorage::F32, AccumulatorStorage::Bits16}) {
    ThreeWaySolver solver = make_solver(spot, ranges, storage);
    run_solver_iterations(solver, 3000);
    const double v = 3.0 / 19.0, pot = 10.0, bet = 10.0;
    const double want = v * (pot + pot * bet / (pot + bet));
    const std::vector<double> ev = player_root_evs(solver);
    EXPECT_NEAR(ev[0], want, 0.005 * pot);
    EXPECT_NEAR(ev[0] + ev[1], pot, 1e-9);
    for (double g : solver_root_gains(solver).gains) EXPECT_LT(g, 0.5);
  }
}

std::string weights_text(const Range& r) {
  std::ostringstream o;
  o.precision(17);
  for (std::size_t i = 0; i < NUM_COMBOS; ++i) o << (i ? " " : "") << r[i];
  return o.str();
}

// The heads-up program built beside this test (build/kestrivane-upi).
std::filesystem::path headsup_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    const auto p = dir / "kestrivane-upi";
    if (std::filesystem::is_regular_file(p)) return p;
  }
  return {};
}

TEST(SolverValues, TwoPlayerRiverMatchesHeadsUpGameValue) {
  const auto program = headsup_program();
  if (program.empty()) GTEST_SKIP() << "kestrivane-upi is not built";
  const std::string board = "Kh 8d 5c 3s 2h";
  const std::vector<Range> ranges = {random_range(21, 35), random_range(22, 35)};
  const std::string input_path = std::filesystem::temp_directory_path() / ("kv_solver_upi_" + std::to_string(getpid()));
  {
    std::ofstream in(input_path);
    in << "set_board " << board << "\nset_pot 10\nset_eff_stack 10\n"
       << "set_range OOP " << weights_text(ranges[0]) << "\nset_range IP " << weights_text(ranges[1]) << "\n"
       << "add_line 0 0\nadd_line 10 10\nadd_line 10 0\nadd_line 0 10 10\nadd_line 0 10 0\n"
       << "build_tree\ngo 1500 steps\ncalc_results\nexit\n";
  }
  // Standard error goes to a file of the test's own (no test writes under /dev).
  const std::string err_path = input_path + ".err";
  FILE* out = popen((program.string() + " < " + input_path + " 2>" + err_path).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  pclose(out);
  std::filesystem::remove(input_path);
  std::filesystem::remove(err_path);
  const auto at = text.find("EV OOP: ");
  ASSERT_NE(at, std::string::npos) << text;
  const double upi_ev = std::stod(text.substr(at + 8));

  const Spot spot = make_spot(board, {10, 10}, 10, {StreetSettings{{1.0}, {}, 0, false}});
  ThreeWaySolver solver = make_solver(spot, ranges);
  run_solver_iterations(solver, 1500);
  const std::vector<double> ev = player_root_evs(solver);
  EXPECT_NEAR(ev[0], upi_ev, 0.005 * 10);
  EXPECT_NEAR(ev[0] + ev[1], 10.0, 1e-9);
}

}  // namespace
}  // namespace kv
