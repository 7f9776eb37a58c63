/*
 * freshprocess.h - running a scenario that changes process-wide state (the
 * environment, init_svc, the once-controls) in a child process of its own.
 *
 * IN_FRESH_PROCESS(checks, body...) forks; the child runs `body`, which
 * records what it found through `checks`, and exits 0 only when every check
 * held (else it lists the failed ones on standard error, which the test
 * then shows).  The parent's state is never touched.
 */
#ifndef ZQ_TESTS_FRESHPROCESS_H
#define ZQ_TESTS_FRESHPROCESS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>

namespace svctest {

struct Checks {
    std::string failures;

    void that(bool ok, const std::string &what)
    {
        if (!ok)
            failures += "  failed: " + what + "\n";
    }
    /* Two texts, either of which may be null. */
    void same(const char *actual, const char *expected, const std::string &what)
    {
        bool equal = (actual == nullptr || expected == nullptr) ? actual == expected
                                                                : std::string(actual) == expected;
        if (!equal)
            failures += "  " + what + ": got " + shown(actual) + ", want " + shown(expected) + "\n";
    }
    void same(const std::string &actual, const std::string &expected, const std::string &what)
    {
        same(actual.c_str(), expected.c_str(), what);
    }
    void same(long actual, long expected, const std::string &what)
    {
        if (actual != expected)
            failures += "  " + what + ": got " + std::to_string(actual) + ", want " +
                        std::to_string(expected) + "\n";
    }
    int result() const
    {
        if (!failures.empty())
            fputs(failures.c_str(), stderr);
        return failures.empty() ? 0 : 1;
    }
    static std::string shown(const char *text)
    {
        return text ? "\"" + std::string(text) + "\"" : std::string("null");
    }
};

/* Sets or (for null) removes a variable, for a scenario's starting state. */
inline void setVariable(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

/* What `run` writes to standard error (file descriptor 2). */
template <class Run> std::string stderrOf(Run &&run)
{
    fflush(stderr);
    FILE *sink = tmpfile();
    if (sink == nullptr)
        return "<no scratch file for standard error>";
    int saved = dup(2);
    dup2(fileno(sink), 2);
    run();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(sink);
    for (int ch; (ch = fgetc(sink)) != EOF;)
        text += static_cast<char>(ch);
    fclose(sink);
    return text;
}

/* Drops the line numbers of report lines: "[src/x:12]" becomes "[src/x]". */
inline std::string withoutLines(const std::string &text)
{
    static const std::regex line(R"(\[([^\]:]+):[0-9]+\])");
    return std::regex_replace(text, line, "[$1]");
}

} // namespace svctest

#define IN_FRESH_PROCESS(checks, ...)                                                  \
    EXPECT_EXIT(                                                                       \
        {                                                                              \
            svctest::Checks checks;                                                    \
            __VA_ARGS__;                                                               \
            exit(checks.result());                                                     \
        },                                                                             \
        ::testing::ExitedWithCode(0), "")

#endif
