// Every writer of kestrivane-upi killed (SIGKILL) at fixed points of its system calls,
// with an old file at the path: the old file whole, or the new one complete. The
// child writes its reference from the session it then writes again with the kill.
//
// This file holds fork-only tests on purpose: nothing in the parent starts the pool.
#include <gtest/gtest.h>

#include "headsup/writer_table.h"
#include "writer_kill.h"

namespace kv {
namespace {

TEST(WriterKill, KilledWritersLeaveTheOldFileOrTheNewOneWhole) {
  test::expect_killed_writers_leave_old_or_new(test::upi_writers(), &test::solved_flop, test::ReferenceSession::Same);
}

}  // namespace
}  // namespace kv
