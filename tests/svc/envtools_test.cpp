// Environment functions, the catalog search entries of one directory and
// the install directory.  Each scenario runs in a child process of its own,
// since all of them change process-wide state.
#include "envtools.h"
#include "envtools_internal.h"
#include "freshprocess.h"
#include "installutils.h"
#include "webmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Put in place of zq_env_malloc to make the allocations of the environment functions fail.
void *noMemory(size_t) { return nullptr; }

// Each case starts from its own value, and both the result and the variable are read back. Unset
// and empty must give the same "/new", while "/old" gives "/new:/old".
TEST(Envtools, PrependPathJoinsWithOneColonOnlyWhenThereIsAnEarlierValue)
{
    struct Case { const char *before; const char *after; };
    const Case cases[] = {
        {nullptr, "/new"},          // unset
        {"", "/new"},               // empty: no stray ":"
        {"/old", "/new:/old"},
        {"/a:/b", "/new:/a:/b"},
    };
    for (const Case &c : cases) {
        // The trace tells the unset case, shown as null, from the empty one, shown as a pair of
        // quotes.
        SCOPED_TRACE(svctest::Checks::shown(c.before));
        IN_FRESH_PROCESS(check, {
            svctest::setVariable("ZQ_TEST_PATH", c.before);
            check.same(envtools_prepend_path("ZQ_TEST_PATH", "/new"), 0, "result");
            check.same(getenv("ZQ_TEST_PATH"), c.after, "ZQ_TEST_PATH");
        });
    }
}

// The pointer from the first putenv is kept across a replacement and read again, so an
// implementation that freed or overwrote the old string would fail here. The last value holds "="
// and printf conversions to show that it is neither split nor used as a format.
TEST(Envtools, PutenvSetsAndReplacesAndOldValuesStayValid)
{
    IN_FRESH_PROCESS(check, {
        unsetenv("ZQ_TEST_VAR");
        check.same(envtools_getenv("ZQ_TEST_VAR"), nullptr, "unset variable");
        check.same(envtools_putenv("ZQ_TEST_VAR", "one"), 0, "first putenv");
        const char *first = envtools_getenv("ZQ_TEST_VAR");
        check.same(first, "one", "after first putenv");
        check.same(envtools_putenv("ZQ_TEST_VAR", ""), 0, "second putenv");
        check.same(getenv("ZQ_TEST_VAR"), "", "after second putenv");
        // A replaced value belongs to the environment for good: still readable.
        check.same(first, "one", "earlier value after replacement");
        check.same(envtools_putenv("ZQ_TEST_VAR", "a=b:%s%n"), 0, "third putenv");
        check.same(envtools_getenv("ZQ_TEST_VAR"), "a=b:%s%n", "value taken literally");
        check.same(envtools_getenv(nullptr), nullptr, "null name");
    });
}

// The null arguments are tried first, with the real allocator, so their result of 1 cannot come
// from a failed allocation. The known values "kept" and "/old" then show that a refused call
// leaves the variable as it was.
TEST(Envtools, NullArgumentsAndFailedAllocationsChangeNothing)
{
    IN_FRESH_PROCESS(check, {
        setenv("ZQ_TEST_VAR", "kept", 1);
        check.same(envtools_putenv(nullptr, "x"), 1, "putenv null name");
        check.same(envtools_putenv("ZQ_TEST_VAR", nullptr), 1, "putenv null value");
        check.same(envtools_prepend_path(nullptr, "x"), 1, "prepend null name");
        check.same(envtools_prepend_path("ZQ_TEST_VAR", nullptr), 1, "prepend null value");
        check.same(add_dir_to_nlspath(nullptr), 1, "add_dir_to_nlspath null");
        check.same(getenv("ZQ_TEST_VAR"), "kept", "after null arguments");

        zq_env_malloc = noMemory;
        setenv("NLSPATH", "/old", 1);
        check.same(envtools_putenv("ZQ_TEST_VAR", "x"), 1, "putenv without memory");
        check.same(envtools_prepend_path("ZQ_TEST_VAR", "x"), 1, "prepend without memory");
        check.same(add_dir_to_nlspath("/d"), 1, "add_dir_to_nlspath without memory");
        zq_env_malloc = malloc;
        check.same(getenv("ZQ_TEST_VAR"), "kept", "after failed allocations");
        check.same(getenv("NLSPATH"), "/old", "NLSPATH after failed allocation");
    });
}

// The ".cat" entry comes first, then the plain one, then any earlier value. %L and %N are left for
// the catalog search to fill in and must arrive unexpanded, and so must the "%s%n" in the last
// directory, which a format string built from it would consume.
TEST(Envtools, DirectoryEntriesArePrependedCatFirstWithTheDirectoryTakenLiterally)
{
    struct Case { const char *before; const char *directory; const char *after; };
    const Case cases[] = {
        {nullptr, "/d", "/d/nls/msg/%L/%N.cat:/d/nls/msg/%L/%N"},
        {"", "/d", "/d/nls/msg/%L/%N.cat:/d/nls/msg/%L/%N"},
        {"/old/%N", "/d", "/d/nls/msg/%L/%N.cat:/d/nls/msg/%L/%N:/old/%N"},
        {nullptr, "/p%s%n", "/p%s%n/nls/msg/%L/%N.cat:/p%s%n/nls/msg/%L/%N"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " over " + svctest::Checks::shown(c.before));
        IN_FRESH_PROCESS(check, {
            svctest::setVariable("NLSPATH", c.before);
            check.same(add_dir_to_nlspath(c.directory), 0, "result");
            check.same(getenv("NLSPATH"), c.after, "NLSPATH");
        });
    }
}

// Pointers are compared, not texts, so a second copy with equal contents would fail. The main
// thread has already made the copy when the others start. The vector has its full size beforehand
// and each thread writes only its own slot, so no lock is needed; the joins come before the slots
// are read.
TEST(InstallDir, FixedSetUpOnceAndSharedByEveryThread)
{
    IN_FRESH_PROCESS(check, {
        setenv("HVWEBDIR", "/elsewhere", 1); // no variable moves the directory
        check.same(vodez_idir, nullptr, "before the first call");
        const char *first = get_vodez_install_dir();
        check.same(first, "/opt/vodez", "install directory");
        check.that(first == vodez_idir, "the module's copy is handed out");

        std::vector<const char *> seen(4, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = get_vodez_install_dir(); });
        for (std::thread &t : threads)
            t.join();
        for (const char *p : seen)
            check.that(p == first, "every thread gets the one copy");
    });
}

// The second call has a working allocator and must still give null: the one attempt is spent even
// when it failed. This needs a process in which the directory was never asked for.
TEST(InstallDir, FailedCopyLeavesItUnknownForGood)
{
    IN_FRESH_PROCESS(check, {
        zq_env_malloc = noMemory;
        check.same(get_vodez_install_dir(), nullptr, "without memory");
        zq_env_malloc = malloc;
        check.same(get_vodez_install_dir(), nullptr, "set up only once");
    });
}

} // namespace
