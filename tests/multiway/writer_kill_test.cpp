// Every writer of kestrivane-mw killed (SIGKILL) at fixed points of its system calls,
// with an old file at the path: the old file whole, or the new one complete. The
// child writes its reference from a session of its own in the same state: the
// interval checkpoint's writer runs an iteration, so a second write from the same
// session would hold a later solve.
//
// This file holds fork-only tests on purpose: nothing in the parent starts the pool.
#include <gtest/gtest.h>

#include "multiway/writer_table.h"
#include "writer_kill.h"

namespace kv::mw {
namespace {

TEST(WriterKill, KilledWritersLeaveTheOldFileOrTheNewOneWhole) {
  kv::test::expect_killed_writers_leave_old_or_new(test::mw_writers(), &test::small_river,
                                                   kv::test::ReferenceSession::Fresh);
}

}  // namespace
}  // namespace kv::mw
