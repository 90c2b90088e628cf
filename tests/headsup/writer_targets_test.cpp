// Every writer of kestrivane-upi against the special files a path may name: FIFOs, a
// private twin of the null device, a socket, a folder and another user's link in a
// shared sticky folder are refused and stay what they were; a link it may follow is
// followed, stays a link and the file it names (or, dangling, the file it will name)
// holds the new file; a private file keeps its mode and owner. No writer leaves a
// temporary behind.
#include <gtest/gtest.h>

#include "headsup/temp_dir.h"
#include "headsup/writer_table.h"
#include "special_targets.h"

namespace kv {
namespace {

TEST(WriterTargets, EveryWriterRefusesSpecialFilesAndWritesThroughLinks) {
  HeadsUpSession s = test::solved_flop();
  for (const test::UpiWriter& w : test::upi_writers()) {
    for (test::Special kind : test::all_specials()) {
      TempDir dir;
      const std::string path = dir / "target";
      const std::string why = test::make_special(kind, path);
      if (!why.empty()) {
        ADD_FAILURE() << test::special_name(kind) << ": " << why;
        continue;
      }
      const bool wrote = w.write(s, path);
      const std::string where = w.name + " over a " + test::special_name(kind);
      EXPECT_EQ(wrote, test::is_written(kind)) << where;
      EXPECT_EQ(test::check_after(kind, path, [](const std::string& c) { return !c.empty(); }), "") << where;
      EXPECT_TRUE(test::part_files_in(dir / "").empty()) << where;
    }
  }
}

}  // namespace
}  // namespace kv
