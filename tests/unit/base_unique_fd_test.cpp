/*
 * Checks that UniqueFd closes its descriptor when destroyed, carries it through a move assignment
 * and leaves the source empty, and that release gives it back unclosed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "base/unique_fd.h"

namespace base {
namespace {

// F_GETFD fails with -1 on a descriptor that is not open.
bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnDestructionAndFollowsMoves) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd outer;
        {
            UniqueFd inner(raw);
            outer = std::move(inner);
            EXPECT_FALSE(inner);
        }
        EXPECT_TRUE(FdIsOpen(raw));
        EXPECT_EQ(outer.get(), raw);
    }
    EXPECT_FALSE(FdIsOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    UniqueFd released(raw);
    EXPECT_EQ(released.release(), raw);
    EXPECT_FALSE(released);
    EXPECT_TRUE(FdIsOpen(raw));
    ::close(raw);
}

}  // namespace
}  // namespace base
