// The new file of fileio.h through a small driver and real faults: each
// step of a commit failing (strace injects the system call's error) leaves
// the target as it was and no new name behind; a stop signal before the
// commit is done removes the new file.
#include "zqtest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zqtest::fileExists;
using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::namesIn;
using zqtest::straceWorks;
using zqtest::ScratchDir;
using zqtest::writeFile;

const std::string kDriver = ZQ_PROGRAM_FILEIO_DRIVER;
const std::string kOld = "the target as it was\n", kNew = "the new file\n";



bool holdsUnnamedFiles(const std::string &folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

enum Target { OLD, NEW, ABSENT };

TEST(FileIo, EachFailingStepLeavesTheTargetAsItWasAndNoNewName)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    const struct {
        const char *name;
        std::string inject; // strace's inject= expression; empty: none
        bool replace, targetThere;
        int status;
        std::string err;
        Target after;
        bool needsUnnamed; // the step exists only for an unnamed file
    } rows[] = {
        {"a commit", "", true, true, 0, "", NEW, false},
        {"a commit where no target was", "", false, false, 0, "", NEW, false},
        {"no-replace onto a target", "", false, true, 1, "place: File exists\n", OLD, false},
        {"the write fails", "pwrite64:error=ENOSPC:when=1", true, true, 1,
         "write: No space left on device\n", OLD, false},
        {"the fsync fails", "fsync:error=EIO:when=1", true, true, 1, "sync: Input/output error\n", OLD, false},
        {"naming fails", "linkat:error=ENOSPC:when=1", true, true, 1, "name: No space left on device\n", OLD, true},
        {"the rename fails", "rename:error=EXDEV:when=1", true, true, 1, "place: Invalid cross-device link\n",
         OLD, false},
        {"the no-replace rename fails", "renameat2:error=EIO:when=1", false, false, 1,
         "place: Input/output error\n", ABSENT, false},
        // the new file is in place; only its name may not survive a power cut
        {"the folder's fsync fails", "fsync:error=EIO:when=2", true, true, 1,
         "sync the folder: Input/output error\n", NEW, false},
        // a stop signal in the middle of a step, the call cut short
        {"SIGTERM while syncing", "fsync:error=EINTR:signal=SIGTERM:when=1", true, true, 128 + SIGTERM, "", OLD,
         false},
        {"SIGTERM between naming and placing", "rename:error=EINTR:signal=SIGTERM:when=1", true, true,
         128 + SIGTERM, "", OLD, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        if (row.needsUnnamed && !holdsUnnamedFiles(dir.path()))
            continue;
        const std::string target = dir.file("t.conf");
        if (row.targetThere)
            writeFile(target, kOld, 0600);
        std::vector<std::string> args = {target, dir.file(".t.conf.new"), kNew, row.replace ? "replace" : "noreplace"};
        RunResult r;
        if (row.inject.empty()) {
            r = runProgram(kDriver, args);
        } else {
            std::string call = row.inject.substr(0, row.inject.find(':'));
            std::vector<std::string> a = {"-f", "-qq", "-o", "/dev/null", "-e", "signal=none",
                                          "-e", "trace=" + call, "-e", "inject=" + row.inject, kDriver};
            a.insert(a.end(), args.begin(), args.end());
            RunOptions traced;
            traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
            r = runProgram("/usr/bin/strace", a, traced);
        }
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.err, row.err);
        switch (row.after) {
        case OLD:
            EXPECT_EQ(readFile(target), kOld);
            break;
        case NEW: {
            EXPECT_EQ(readFile(target), kNew);
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode given, whatever the umask";
            break;
        }
        case ABSENT:
            EXPECT_FALSE(fileExists(target));
            break;
        }
        EXPECT_EQ(namesIn(dir.path()),
                  row.after == ABSENT ? std::set<std::string>{} : std::set<std::string>{"t.conf"});
    }
}

// A name that a run killed between naming and placing its file left is
// removed by the next commit under that name.
TEST(FileIo, AStaleOwnNameIsReplacedByTheNextCommit)
{
    ScratchDir dir;
    const std::string target = dir.file("t.conf"), own = dir.file(".t.conf.new");
    writeFile(target, kOld);
    writeFile(own, "left by a killed run\n");
    RunResult r = runProgram(kDriver, {target, own, kNew, "replace"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(target), kNew);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"t.conf"});
}

// No new file where none can be made: the folder's own reason.
TEST(FileIo, NoFolderNoNewFile)
{
    ScratchDir dir;
    RunResult r = runProgram(kDriver, {dir.file("no/t.conf"), dir.file("no/.t.conf.new"), kNew, "replace"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "create: No such file or directory\n");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
}

} // namespace
