// One owner per descriptor or handle: closed once, on every path, and never when given up.
#include "base/unique_fd.h"
#include "base/unique_handle.h"

#include <gtest/gtest.h>
#include <utility>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velk {
namespace {

#ifndef _WIN32

// F_GETFD changes nothing and fails for a number that is not open. The system reuses numbers, so
// ask before anything else is opened, or the answer may concern a newer descriptor.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesOnceWhenTheOwnerGoesAndNeverAfterRelease) {
    const int owned = openNull();
    {
        UniqueFd fd(owned);
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(fd.get(), owned);
    }
    EXPECT_FALSE(isOpen(owned));

    // open() takes the lowest free number, so this may well be the number just closed; the check
    // on owned had to come first.
    const int given = openNull();
    {
        UniqueFd fd(given);
        EXPECT_EQ(fd.release(), given);
        EXPECT_FALSE(fd.valid());
    }
    // release() leaves closing to the caller, hence the explicit close below.
    EXPECT_TRUE(isOpen(given));
    ::close(given);
}

TEST(UniqueFd, MoveAndResetKeepOneOwner) {
    const int first = openNull();
    const int second = openNull();
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);

    UniqueFd c(second);
    // Two things must happen here: second is closed, since c was its sole owner, and first changes
    // hands without being closed on the way.
    c = std::move(b); // c's own descriptor goes
    EXPECT_FALSE(isOpen(second));
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(isOpen(first));

    c.reset();
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(c.get(), -1);
}

TEST(UniqueFd, CloseReportsAFailedCloseAndNegativeValuesHoldNothing) {
    // Any negative number counts as empty and reads back as -1, not as the -5 passed in.
    UniqueFd none(-5);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    EXPECT_TRUE(none.close()); // nothing to close is no failure

    const int fd = openNull();
    UniqueFd stale(fd);
    ::close(fd); // closed behind the owner's back
    // Cleared so that the EBADF checked below can come from nothing but stale.close().
    errno = 0;
    EXPECT_FALSE(stale.close());
    EXPECT_EQ(errno, EBADF);
    // Even a failed close empties the owner. If it kept the number, its destructor would close it
    // again, perhaps after another open had received it.
    EXPECT_FALSE(stale.valid());
}

TEST(UniqueFd, PipeEndsAreCloseOnExecAndOwned) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    for (const UniqueFd* end : {&pipe->read, &pipe->write}) {
        ASSERT_TRUE(end->valid());
        EXPECT_NE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

#else

bool isOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

HANDLE newEvent() {
    // An unnamed event is a cheap kernel object to own; CreateEventW reports failure as null, not
    // as INVALID_HANDLE_VALUE.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

TEST(UniqueHandle, ClosesOnceWhenTheOwnerGoesAndNeverAfterRelease) {
    HANDLE owned = newEvent();
    {
        UniqueHandle h(owned);
        EXPECT_TRUE(h.valid());
        EXPECT_EQ(h.get(), owned);
    }
    EXPECT_FALSE(isOpen(owned));

    HANDLE given = newEvent();
    {
        UniqueHandle h(given);
        EXPECT_EQ(h.release(), given);
    }
    EXPECT_TRUE(isOpen(given));
    CloseHandle(given);
}

TEST(UniqueHandle, MoveAndResetKeepOneOwner) {
    HANDLE first = newEvent();
    HANDLE second = newEvent();
    UniqueHandle a(first);
    UniqueHandle b(std::move(a));
    EXPECT_FALSE(a.valid());
    UniqueHandle c(second);
    c = std::move(b);
    EXPECT_FALSE(isOpen(second));
    EXPECT_EQ(c.get(), first);
    c.reset();
    EXPECT_FALSE(isOpen(first));
}

TEST(UniqueHandle, BothFailureValuesHoldNothing) {
    // Win32 has two failure values: CreateEventW returns null, CreateFileW INVALID_HANDLE_VALUE.
    // Both must end up as an empty owner whose get() is null.
    for (HANDLE failed : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        UniqueHandle h(failed);
        EXPECT_FALSE(h);
        EXPECT_EQ(h.get(), nullptr);
        EXPECT_TRUE(h.close());
    }
}

#endif

} // namespace
} // namespace velk
