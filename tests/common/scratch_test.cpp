#include "common/scratch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/fatal.h"

namespace {

struct Rows {
  std::vector<double> v;
};
struct OtherTag {};

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { kv::set_internal_error_mode(kv::InternalErrorMode::Throw); }
  void TearDown() override { kv::set_internal_error_mode(kv::InternalErrorMode::ExitProcess); }
};

TEST_F(ScratchTest, ValueKeptPerThreadAndMarkReleased) {
  using S = kv::ThreadScratch<Rows>;
  {
    auto g = S::borrow("rows");
    EXPECT_TRUE(S::in_use());
    g->v.assign(5, 1.0);
  }
  EXPECT_FALSE(S::in_use());
  {
    auto g = S::borrow("rows");
    EXPECT_EQ(g->v.size(), 5u);  // the same storage comes back on this thread
  }
  // Another thread has its own slot, free while this one is borrowed here.
  auto g = S::borrow("rows");
  std::thread t([] {
    EXPECT_FALSE(S::in_use());
    auto h = S::borrow("rows");
    EXPECT_TRUE(h->v.empty());
  });
  t.join();
  // A different tag is a different slot.
  auto other = kv::ThreadScratch<Rows, OtherTag>::borrow("other rows");
  EXPECT_TRUE(other->v.empty());
}

TEST_F(ScratchTest, DoubleBorrowIsABrokenInvariant) {
  using S = kv::ThreadScratch<Rows>;
  auto g = S::borrow("rows");
  try {
    auto again = S::borrow("rows");
    FAIL() << "second borrow succeeded";
  } catch (const kv::InternalError& e) {
    EXPECT_STREQ(e.what(), "thread scratch already borrowed: rows");
  }
  // The failed borrow did not clear the first one's mark.
  EXPECT_TRUE(S::in_use());
}

TEST_F(ScratchTest, ExceptionReleasesTheMarkAndTheKernelResets) {
  using S = kv::ThreadScratch<Rows>;
  // A kernel that resets its half-written scratch in its own guard.
  struct Reset {
    Rows& r;
    ~Reset() { r.v.clear(); }
  };
  try {
    auto g = S::borrow("rows");
    Reset reset{*g};
    g->v.assign(3, 7.0);
    throw std::runtime_error("mid-kernel");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(S::in_use());
  auto g = S::borrow("rows");
  EXPECT_TRUE(g->v.empty());
  // A moved-from guard does not release the mark.
  auto moved = std::move(g);
  EXPECT_TRUE(S::in_use());
}

TEST(InternalErrorDeathTest, ExitProcessWritesAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kv::set_internal_error_mode(kv::InternalErrorMode::ExitProcess);
        kv::internal_error("node 7 has no children");
      },
      ::testing::ExitedWithCode(101), "^internal error: node 7 has no children\n$");
  EXPECT_EXIT(
      {
        auto g = kv::ThreadScratch<Rows>::borrow("rows");
        auto again = kv::ThreadScratch<Rows>::borrow("rows");
      },
      ::testing::ExitedWithCode(101), "internal error: thread scratch already borrowed: rows");
}

TEST(InternalError, ThrowMode) {
  kv::set_internal_error_mode(kv::InternalErrorMode::Throw);
  EXPECT_THROW(kv::internal_error("x"), kv::InternalError);
  kv::set_internal_error_mode(kv::InternalErrorMode::ExitProcess);
}

}  // namespace
