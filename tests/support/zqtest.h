/*
 * zqtest.h - what the tests share: scratch folders, whole-file reads and
 * writes, and running a real program with its exit status and output.
 */
#ifndef ZQ_TEST_SUPPORT_H
#define ZQ_TEST_SUPPORT_H

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zqtest {

/* A fresh folder below $TMPDIR (or /tmp), removed with all it holds. */
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    /* path() + "/" + name */
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

/* The whole file as bytes; fails the current test if it cannot be read. */
std::string readFile(const std::string &path);
/* Writes the bytes, creating or emptying the file with the given mode. */
void writeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);
bool fileExists(const std::string &path);

/* A test-data file of the source tree: $ZQ_SOURCE_DIR/tests/<relative>
 * (the source tree the tests were built from when it is not set). */
std::string sourceFile(const std::string &relative);
/* A file of the source tree's examples/ folder. */
std::string exampleFile(const std::string &relative);
/* The folder part of a path (all before its last '/'). */
std::string folderOf(const std::string &path);

struct RunOptions {
    std::string stdinText;                 /* fed to the program, then closed */
    std::vector<std::string> extraEnv;     /* "NAME=value", added or replacing */
    std::vector<std::string> unsetEnv;     /* names removed from the environment */
    std::string workingDir;                /* empty: the test's own */
    long long fileSizeLimit = -1;          /* RLIMIT_FSIZE in bytes; -1: unchanged */
};

struct RunResult {
    int status = -1;      /* exit status, or 128 + signal number */
    std::string out;
    std::string err;
};

/* Whether the bytes are anywhere in the readable memory of the process
 * (its heap, stacks, data and mapped files; not mappings of 1 GiB or more,
 * which are sanitizer shadow), read through /proc/<pid>/mem: for checking
 * that a running program holds no copy of a secret. */
bool processMemoryHolds(pid_t pid, const std::string &bytes);

/* A sanitizer's runtime reads the process's initial command line and
 * environment into buffers of its own at start-up, so a program built with
 * it holds copies that the program cannot reach; memory checks for secrets
 * mean something only without it. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRuntimeCopiesStartup = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRuntimeCopiesStartup = true;
#else
constexpr bool kRuntimeCopiesStartup = false;
#endif
#else
constexpr bool kRuntimeCopiesStartup = false;
#endif

/* Runs the program with the arguments (argv[0] is the path) and collects its
 * exit status, standard output and standard error. */
RunResult runProgram(const std::string &path, const std::vector<std::string> &args,
                     const RunOptions &options = RunOptions());

/* Whether strace can trace here (it needs ptrace); fault tests that inject
 * system-call failures skip without it. */
bool straceWorks();

/* The names in a folder, "." and ".." left out; none when it cannot be
 * read. */
std::set<std::string> namesIn(const std::string &folder);

/* True in a build with AddressSanitizer: its runtime keeps its own copy of
 * the environment, read from /proc/self/environ at start-up, which the
 * program cannot wipe, so a password handed over in the environment is
 * always found in such a process's memory. */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerCopiesEnvironment = true;
#else
constexpr bool kSanitizerCopiesEnvironment = false;
#endif

} // namespace zqtest

#endif
