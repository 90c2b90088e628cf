// Every writer of kestrivane-mw against the special files a path may name: FIFOs, a
// private twin of the null device, a socket, a folder and another user's link in a
// shared sticky folder are refused and stay what they were; a link it may follow is
// followed, stays a link and the file it names (or, dangling, the file it will name)
// holds the new file; a private file keeps its mode and owner. No writer leaves a
// temporary behind.
#include <gtest/gtest.h>

#include "multiway/writer_table.h"
#include "special_targets.h"
#include "temp_dir.h"

namespace kv::mw {
namespace {

TEST(WriterTargets, EveryWriterRefusesSpecialFilesAndWritesThroughLinks) {
  ThreeWaySession s = test::small_river();
  for (const test::MwWriter& w : test::mw_writers()) {
    for (kv::test::Special kind : kv::test::all_specials()) {
      TempDir dir;
      const std::string path = dir / "target";
      const std::string why = kv::test::make_special(kind, path);
      if (!why.empty()) {
        ADD_FAILURE() << kv::test::special_name(kind) << ": " << why;
        continue;
      }
      const bool wrote = w.write(s, path);
      const std::string where = w.name + " over a " + kv::test::special_name(kind);
      EXPECT_EQ(wrote, kv::test::is_written(kind)) << where;
      EXPECT_EQ(kv::test::check_after(kind, path, [](const std::string& c) { return !c.empty(); }), "") << where;
      EXPECT_TRUE(kv::test::part_files_in(dir / "").empty()) << where;
    }
  }
}

}  // namespace
}  // namespace kv::mw
