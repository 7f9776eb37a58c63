// confcarry37 runs that are killed, stopped or fail part-way: the 3.9 file
// ends either wholly migrated or byte for byte as it was, and the same
// command run again finishes the job.  Through the real binary, with real
// faults: strace injects signals and system-call errors, a file-size limit
// is a real limit, and the unprivileged runs are real (setpriv).
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zqtest::fileExists;
using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::namesIn;
using zqtest::straceWorks;
using zqtest::ScratchDir;
using zqtest::writeFile;

namespace {

const std::string kProgram = ZQ_PROGRAM_CONFCARRY37;

std::string sample(const std::string &name)
{
    const char *root = getenv("ZQ_SOURCE_DIR");
    return readFile(std::string(root ? root : ".") + "/examples/confcarry37/" + name);
}

std::string failureLine(unsigned status)
{
    char line[128];
    snprintf(line, sizeof line,
             "\nHV 3.7 conf file migration failed (0x%08x): Unknown message number (0x%08x)..\n\n",
             status, status);
    return line;
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string journalOf(const ScratchDir &dir, const std::string &name = "quorvexd.conf")
{
    return dir.file("." + name + ".confcarry37-journal");
}

std::string scratchJournalOf(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    return "/tmp/confcarry37-journal." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
}


// Where /tmp cannot hold unnamed files a killed edit leaves its scratch
// copy there: the names that a traced run opened are read from its log and
// removed, so that tests leave nothing.  Gives how many that were.
int removeScratchCopies(const std::string &log)
{
    static const std::regex name("\"(/tmp/stzlink[A-Za-z0-9]{6})\"");
    std::string text = fileExists(log) ? readFile(log) : "";
    int count = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m, ++count)
        unlink((*m)[1].str().c_str());
    unlink(log.c_str());
    return count;
}

// Whether /tmp can hold a file without a name (then a kill leaves none).
bool tmpHoldsUnnamedFiles()
{
    int fd = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}


// The sample installation in a scratch folder, and the bytes of one clean run.
struct Installation {
    ScratchDir dir;
    std::string before = sample("quorvexd.conf");
    std::string clean;
    Installation()
    {
        writeFile(dir.file("viduviv.conf"), sample("viduviv.conf"));
        writeFile(dir.file("zq.conf"), sample("zq.conf"));
        writeFile(dir.file("quorvexd.conf"), before);
        RunResult run = migrate();
        EXPECT_EQ(run.status, 0) << run.err;
        clean = readFile(out());
        EXPECT_NE(clean, before);
        writeFile(out(), before);
    }
    std::string out() const { return dir.file("quorvexd.conf"); }
    // The 3.9 file as given on the command line: out() or another spelling.
    std::vector<std::string> args(const std::string &output = "") const
    {
        return {dir.file("viduviv.conf"), dir.file("zq.conf"), output.empty() ? out() : output};
    }
    RunResult migrate(const RunOptions &options = RunOptions(), const std::string &output = "") const
    {
        return runProgram(kProgram, args(output), options);
    }
    // The program under strace with one injection (none when empty), the
    // 3.9 file given as `output` (out() when empty); *scratchNamed counts
    // the scratch files it gave a name in /tmp, *calls the traced calls of
    // the kind in `trace`.
    RunResult injected(const std::string &inject, const std::string &output = "",
                       int *scratchNamed = nullptr, const std::string &trace = "pwrite64,pread64",
                       int *calls = nullptr) const
    {
        const std::string log = dir.file("strace.log");
        std::vector<std::string> a = {"-f", "-qq", "-o", log, "-e", "signal=none",
                                      "-e", "trace=openat," + trace};
        if (!inject.empty())
            a.insert(a.end(), {"-e", "inject=" + inject});
        a.push_back(kProgram);
        for (const std::string &arg : args(output))
            a.push_back(arg);
        RunOptions traced;
        traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"}; // the leak checker cannot run traced
        RunResult r = runProgram("/usr/bin/strace", a, traced);
        if (calls != nullptr) {
            const std::regex call("^[0-9]+ +" + trace + "\\(");
            std::istringstream lines(fileExists(log) ? readFile(log) : "");
            *calls = 0;
            for (std::string line; std::getline(lines, line);)
                *calls += std::regex_search(line, call) ? 1 : 0;
        }
        int named = removeScratchCopies(log);
        if (scratchNamed != nullptr)
            *scratchNamed = named;
        return r;
    }
    void checkInputs() const
    {
        EXPECT_EQ(readFile(dir.file("viduviv.conf")), sample("viduviv.conf"));
        EXPECT_EQ(readFile(dir.file("zq.conf")), sample("zq.conf"));
    }
};

TEST(Confcarry37Safe, AKilledRunIsFinishedByTheSameCommandAgain)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    Installation inst;
    const bool unnamed = tmpHoldsUnnamedFiles();
    const std::set<std::string> inputs = {"quorvexd.conf", "viduviv.conf", "zq.conf"};
    int killed = 0, damaged = 0, restored = 0;
    // Every fourth write of the run, until the run outlives the count.
    for (int n = 1; n < 2000; n += 4) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        writeFile(inst.out(), inst.before);
        int scratchNamed = 0;
        RunResult k = inst.injected("pwrite64:signal=SIGKILL:when=" + std::to_string(n), "", &scratchNamed);
        // Nothing new by name but the record: no scratch copy in /tmp, no
        // half-written record.
        if (unnamed) {
            EXPECT_EQ(scratchNamed, 0);
        }
        std::set<std::string> left = namesIn(inst.dir.path());
        left.erase(".quorvexd.conf.confcarry37-journal");
        EXPECT_EQ(left, inputs);
        if (k.status == 0) {
            EXPECT_EQ(readFile(inst.out()), inst.clean);
            break;
        }
        ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
        ++killed;
        std::string bytes = readFile(inst.out());
        if (bytes != inst.before && bytes != inst.clean)
            ++damaged;
        RunResult again = inst.migrate();
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(readFile(inst.out()) == inst.clean);
        if (again.err.find("was put back as it was before an interrupted run") != std::string::npos)
            ++restored;
        EXPECT_FALSE(fileExists(journalOf(inst.dir)));
        EXPECT_FALSE(fileExists(journalOf(inst.dir) + ".new"));
        inst.checkInputs();
    }
    EXPECT_GT(killed, 50);
    EXPECT_GT(damaged, 0) << "no kill left a half-edited file: the test proves nothing";
    EXPECT_GT(restored, 0);
}

// The record belongs to the file, not to the name it was given: a run
// killed under one spelling is finished under any other.
TEST(Confcarry37Safe, AKilledRunIsFinishedUnderAnySpellingOfTheFile)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    Installation inst;
    ScratchDir other;
    ASSERT_EQ(symlink(inst.dir.path().c_str(), other.file("folder-link").c_str()), 0);
    ASSERT_EQ(symlink(inst.out().c_str(), other.file("file-link.conf").c_str()), 0);
    char *real = realpath(inst.dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string record = std::string(real) + "/.quorvexd.conf.confcarry37-journal";
    free(real);
    const std::string viaFolder = other.file("folder-link/quorvexd.conf");
    const std::string viaFile = other.file("file-link.conf");
    const struct {
        std::string killed, again;
    } rows[] = {
        {viaFolder, inst.out()},
        {inst.out(), viaFolder},
        {viaFile, inst.out()},
        {inst.out(), viaFile},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("killed as " + row.killed + ", run again as " + row.again);
        writeFile(inst.out(), inst.before);
        RunResult k = inst.injected("pwrite64:signal=SIGKILL:when=100", row.killed);
        ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
        ASSERT_TRUE(fileExists(record));
        EXPECT_FALSE(fileExists(other.file(".folder-link.confcarry37-journal")));
        EXPECT_FALSE(fileExists(other.file(".file-link.conf.confcarry37-journal")));
        RunResult again = inst.migrate(RunOptions(), row.again);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "confcarry37: '" + row.again +
                                 "' was put back as it was before an interrupted run, from '" + record + "'\n");
        EXPECT_TRUE(readFile(inst.out()) == inst.clean);
        EXPECT_FALSE(fileExists(record));
    }
}

// What another user (nobody) can put where a record is looked for: the old
// /tmp name, and beside a file whose folder anyone may write.  Each kind is
// ignored with one line: the run is neither blocked nor hung, migrates, and
// writes through nothing.
TEST(Confcarry37Safe, WhatAnotherUserPlantsNeitherBlocksNorHangsARun)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    // A well-formed record of the file, as a killed run of root's leaves it.
    std::string forged;
    {
        Installation inst;
        RunResult k = inst.injected("pwrite64:signal=SIGKILL:when=100");
        ASSERT_EQ(k.status, 128 + SIGKILL);
        forged = readFile(journalOf(inst.dir));
    }
    const struct {
        const char *kind, *why;
        std::function<int(const std::string &place, const std::string &file)> plant;
    } kinds[] = {
        {"a file", "owned by another user",
         [](const std::string &place, const std::string &) {
             int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd >= 0 && write(fd, "planted\n", 8) == 8 && close(fd) == 0 ? 0 : -1;
         }},
        {"a symlink to the file", "a symbolic link",
         [](const std::string &place, const std::string &file) { return symlink(file.c_str(), place.c_str()); }},
        {"a FIFO", "not a regular file",
         [](const std::string &place, const std::string &) { return mkfifo(place.c_str(), 0666); }},
        {"a folder", "not a regular file",
         [](const std::string &place, const std::string &) { return mkdir(place.c_str(), 0777); }},
        {"a forged record", "owned by another user",
         [&forged](const std::string &place, const std::string &) {
             int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             bool ok = fd >= 0 && write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size());
             return ok && close(fd) == 0 ? 0 : -1;
         }},
    };
    for (bool beside : {false, true}) {
        for (const auto &kind : kinds) {
            SCOPED_TRACE(std::string(kind.kind) + (beside ? " beside the file" : " at the old /tmp name"));
            Installation inst;
            if (beside) {
                ASSERT_EQ(chmod(inst.dir.path().c_str(), 01777), 0);
            }
            const std::string place = beside ? journalOf(inst.dir) : scratchJournalOf(inst.out());
            pid_t planter = fork();
            ASSERT_GE(planter, 0);
            if (planter == 0) {
                if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0)
                    _exit(2);
                _exit(kind.plant(place, inst.out()) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(planter, &status, 0), planter);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could not plant it";
            struct stat planted;
            ASSERT_EQ(lstat(place.c_str(), &planted), 0);
            const std::string plantedBytes = S_ISREG(planted.st_mode) ? readFile(place) : "";

            std::vector<std::string> a = {"30", kProgram};
            for (const std::string &arg : inst.args())
                a.push_back(arg);
            RunResult r = runProgram("/usr/bin/timeout", a);
            EXPECT_NE(r.status, 124) << "the run hung";
            EXPECT_EQ(r.status, 0) << r.err;
            std::string expected = "confcarry37: '" + place + "' is no recovery record of this user (" +
                                   kind.why + "): it is ignored\n";
            if (beside) {
                struct stat st;
                ASSERT_EQ(stat(inst.out().c_str(), &st), 0);
                expected += "confcarry37: cannot keep the recovery record beside '" + inst.out() +
                            "' (a folder anyone may write); keeping it in '/var/lib/confcarry37/journal." +
                            std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + "'\n";
            }
            EXPECT_EQ(r.err, expected);
            EXPECT_TRUE(readFile(inst.out()) == inst.clean);
            struct stat after;
            ASSERT_EQ(lstat(place.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_mode, planted.st_mode);
            EXPECT_EQ(after.st_size, planted.st_size);
            if (S_ISREG(after.st_mode)) {
                EXPECT_TRUE(readFile(place) == plantedBytes);
            }
            if (S_ISDIR(after.st_mode))
                rmdir(place.c_str());
            else
                unlink(place.c_str());
        }
    }
}

TEST(Confcarry37Safe, StopSignalsRollBackAndEndWithStatus1)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    Installation inst;
    const struct {
        const char *name;
        int number;
    } signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto &sig : signals) {
        for (int n : {30, 140, 270}) {
            SCOPED_TRACE(std::string(sig.name) + " at write " + std::to_string(n));
            writeFile(inst.out(), inst.before);
            RunResult r = inst.injected(std::string("pwrite64:signal=") + sig.name + ":when=" +
                                        std::to_string(n));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(readFile(inst.out()) == inst.before);
            EXPECT_TRUE(endsWith(r.err, "confcarry37: stopped by signal " + std::to_string(sig.number) +
                                            " (" + strsignal(sig.number) + ")\n" + failureLine(1)))
                << r.err;
            EXPECT_FALSE(fileExists(journalOf(inst.dir)));
        }
    }
}

// A write or read that fails anywhere in the run: status 1, the file as it
// was, the reason just before the failure line.  A failure while the record
// itself is written moves the record to /tmp, and the run goes on.
TEST(Confcarry37Safe, AFailedWriteOrReadLeavesTheFileAsItWasAndSaysWhy)
{
    Installation inst;
    const std::regex cause("confcarry37: cannot (read|write) '" + inst.out() + "': (.*)\n");

    // A real file-size limit: the record (44 bytes more than the file) fits,
    // the migrated file does not.
    RunOptions limit;
    limit.fileSizeLimit = static_cast<long long>(inst.before.size()) + 44;
    RunResult r = inst.migrate(limit);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(readFile(inst.out()) == inst.before);
    EXPECT_TRUE(endsWith(r.err, "confcarry37: cannot write '" + inst.out() +
                                    "': File too large\n" + failureLine(1))) << r.err;
    EXPECT_FALSE(fileExists(journalOf(inst.dir)));

    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    const struct {
        const char *call, *error, *text;
    } faults[] = {
        {"pwrite64", "ENOSPC", "No space left on device"},
        {"pwrite64", "EFBIG", "File too large"},
        {"pread64", "EIO", "Input/output error"},
    };
    for (const auto &fault : faults) {
        int failed = 0, moved = 0;
        // Each of the first writes or reads (the record's among them), then
        // every sixth.
        for (int n = 1; n < 2000; n += n < 30 ? 1 : 6) {
            SCOPED_TRACE(std::string(fault.call) + " number " + std::to_string(n) + " fails with " +
                         fault.error);
            writeFile(inst.out(), inst.before);
            RunResult f = inst.injected(std::string(fault.call) + ":error=" + fault.error +
                                        ":when=" + std::to_string(n));
            EXPECT_FALSE(fileExists(journalOf(inst.dir)));
            EXPECT_FALSE(fileExists(scratchJournalOf(inst.out())));
            if (f.err.find("cannot keep the recovery record beside") != std::string::npos)
                ++moved;
            if (f.status == 127 && f.err.find("error while loading shared libraries") != std::string::npos)
                continue; // the loader's own read: the program never started
            if (f.status == 0) {
                EXPECT_TRUE(readFile(inst.out()) == inst.clean);
                if (f.err.find("cannot keep the recovery record beside") == std::string::npos)
                    break; // the run outlived the count
                continue;
            }
            ++failed;
            EXPECT_EQ(f.status, 1);
            EXPECT_TRUE(readFile(inst.out()) == inst.before) << f.err;
            std::smatch m;
            std::string last = f.err.substr(0, f.err.size() - failureLine(1).size());
            last = last.substr(last.rfind('\n', last.size() - 2) + 1);
            EXPECT_TRUE(endsWith(f.err, failureLine(1))) << f.err;
            EXPECT_TRUE(std::regex_match(last, m, cause) && m[2] == fault.text) << f.err;
        }
        EXPECT_GT(failed, 10) << fault.call;
        EXPECT_GT(moved, 0) << fault.call << ": no failure reached the record";
    }
}

// A read of a 3.7 file that fails is not a missing value: the run stops
// with the read error's code before the 3.9 file is opened.
TEST(Confcarry37Safe, AFailedReadOfA37FileStopsTheRun)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    Installation inst;
    for (const std::string input : {"viduviv.conf", "zq.conf"}) {
        // Every read from the n-th on fails (a single failed read can be
        // made good by the next search's rescan).
        int failures = 0;
        for (int n : {1, 7, 12, 40, 67, 1000}) {
            SCOPED_TRACE(input + ", reads from " + std::to_string(n) + " on");
            std::vector<std::string> a = {"-f", "-qq", "-o", "/dev/null", "-e", "signal=none",
                                          "-e", "trace=read", "-P", inst.dir.file(input), "-e",
                                          "inject=read:error=EIO:when=" + std::to_string(n) + "+", kProgram};
            for (const std::string &arg : inst.args())
                a.push_back(arg);
            RunOptions traced;
            traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
            RunResult r = runProgram("/usr/bin/strace", a, traced);
            if (r.status == 0) {
                // fewer reads than n: a clean run
                EXPECT_TRUE(readFile(inst.out()) == inst.clean);
                writeFile(inst.out(), inst.before);
                continue;
            }
            ++failures;
            EXPECT_EQ(r.status, 3);
            EXPECT_TRUE(endsWith(r.err, "confcarry37: cannot read '" + inst.dir.file(input) +
                                            "': Input/output error\n" + failureLine(3))) << r.err;
            EXPECT_TRUE(readFile(inst.out()) == inst.before);
            inst.checkInputs();
        }
        // viduviv.conf is read 12 times, zq.conf 67 (the last for the lists)
        EXPECT_EQ(failures, input == "zq.conf" ? 5 : 3);
    }
}

// One failed read at each read-side call of a run in turn, read() (the
// 3.7 files, and the record) and pread64() (the tail moves of the 3.9
// file): the run either makes the failure good and gives the clean bytes,
// or fails, says "cannot read" and leaves the file as it was.  Never
// status 0 with something missing.
TEST(Confcarry37Safe, OneFailedReadAnywhereEndsCleanOrLeavesTheFileAsItWas)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    Installation inst;
    const std::regex cause("confcarry37: cannot read '([^']*)': Input/output error\n");
    for (const std::string call : {"read", "pread64"}) {
        int calls = 0;
        RunResult clean = inst.injected("", "", nullptr, call, &calls);
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_GT(calls, 10) << call;
        writeFile(inst.out(), inst.before);
        int failed = 0;
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(call + " number " + std::to_string(n) + " of " + std::to_string(calls));
            RunResult r = inst.injected(call + ":error=EIO:when=" + std::to_string(n), "", nullptr, call);
            EXPECT_FALSE(fileExists(journalOf(inst.dir)));
            inst.checkInputs();
            if (r.status == 0) {
                EXPECT_TRUE(readFile(inst.out()) == inst.clean) << r.err;
                writeFile(inst.out(), inst.before);
                continue;
            }
            if (r.err.find("HV 3.7 conf file migration failed") == std::string::npos) {
                // A read of the loader's or the sanitizer runtime's own,
                // before main or after it returned: the file as it was or
                // wholly migrated.
                std::string left = readFile(inst.out());
                EXPECT_TRUE(left == inst.before || left == inst.clean) << r.err;
                writeFile(inst.out(), inst.before);
                continue;
            }
            EXPECT_TRUE(readFile(inst.out()) == inst.before) << r.err;
            ++failed;
            // the cause, then the failure line: 3 for a 3.7 file; for the
            // 3.9 file 3 when its open fails to read, 1 when an edit does
            ASSERT_TRUE(endsWith(r.err, failureLine(r.status))) << r.err;
            std::string last = r.err.substr(0, r.err.size() - failureLine(r.status).size());
            last = last.substr(last.rfind('\n', last.size() - 2) + 1);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(last, m, cause)) << r.err;
            if (m.empty()) {
                writeFile(inst.out(), inst.before);
                continue;
            }
            if (m[1] != inst.out()) {
                EXPECT_EQ(r.status, 3) << r.err;
            } else {
                EXPECT_TRUE(r.status == 1 || r.status == 3) << r.err;
            }
            writeFile(inst.out(), inst.before);
        }
        EXPECT_GT(failed, 0) << call << ": no failed read stopped a run";
    }
}

// A record left by a killed run, then damaged, cut short or put beside
// another file: never applied, the run stops with status 1, both stay.
TEST(Confcarry37Safe, DamagedOrForeignRecordsAreNotApplied)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    const struct {
        const char *name;
        std::function<void(const std::string &record)> change;
        bool otherFile;
        const char *said;
        bool halfMigrated; // the line says the file may be half migrated
    } rows[] = {
        {"a flipped byte", [](const std::string &rec) {
             std::string b = readFile(rec);
             b[b.size() / 2] ^= 0x20;
             writeFile(rec, b, 0600);
         }, false, "is damaged", false},
        {"cut short", [](const std::string &rec) {
             std::string b = readFile(rec);
             writeFile(rec, b.substr(0, b.size() - 10), 0600);
         }, false, "is damaged", false},
        {"another file's", [](const std::string &) {}, true, "belongs to another file or user", false},
        // a second name made while the run was under way: applied later
        // from there, it would undo the edits made since
        {"hard-linked", [](const std::string &rec) {
             ASSERT_EQ(link(rec.c_str(), (rec + ".copy").c_str()), 0);
         }, false, "has 2 names", true},
        // as if the file had been deleted and its inode number given to a
        // newer file: the record is older than the file
        {"older than the file", [](const std::string &rec) {
             struct timespec old[2] = {{1000, 0}, {1000, 0}};
             utimensat(AT_FDCWD, rec.c_str(), old, 0);
         }, false, "belongs to another file or user", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Installation inst;
        struct statx sx;
        if (std::string(row.name) == "older than the file" &&
            (statx(AT_FDCWD, inst.out().c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)))
            continue; // no birth times on this file system
        RunResult k = inst.injected("pwrite64:signal=SIGKILL:when=100");
        ASSERT_EQ(k.status, 128 + SIGKILL);
        ASSERT_TRUE(fileExists(journalOf(inst.dir)));
        std::string target = inst.out(), record = journalOf(inst.dir);
        if (row.otherFile) {
            // the record beside a copy of the file: another inode
            target = inst.dir.file("other.conf");
            writeFile(target, readFile(inst.out()));
            std::string moved = journalOf(inst.dir, "other.conf");
            ASSERT_EQ(rename(record.c_str(), moved.c_str()), 0);
            record = moved;
        }
        row.change(record);
        const std::string fileBefore = readFile(target), recordBefore = readFile(record);
        RunResult r = runProgram(kProgram, {inst.dir.file("viduviv.conf"), inst.dir.file("zq.conf"), target});
        EXPECT_EQ(r.status, 1);
        std::string note = row.halfMigrated ? "; '" + target + "' may be half migrated, and '" + record +
                                                  "' holds its original bytes"
                                            : "";
        EXPECT_TRUE(endsWith(r.err, "confcarry37: the recovery record '" + record + "' " + row.said +
                                        ": it is left alone and '" + target + "' is not changed" + note +
                                        "\n" + failureLine(1))) << r.err;
        EXPECT_TRUE(readFile(target) == fileBefore);
        EXPECT_TRUE(readFile(record) == recordBefore);
    }
}

// A folder that the user may not write: the record goes to the user's own
// folder (made 0700), named by the file's device and inode, and a killed
// run is finished from there.  No such folder that is the user's alone:
// the run fails before its first edit, with one line.
TEST(Confcarry37Safe, ARecordThatCannotBeBesideTheFileIsKeptInTheUsersOwnFolder)
{
    Installation inst;
    ASSERT_EQ(chmod(inst.dir.path().c_str(), 0755), 0); // root's, not writable by 65534
    ASSERT_EQ(chown(inst.out().c_str(), 65534, 65534), 0);
    ScratchDir home;
    ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.file("nobody").c_str(), 0755), 0);
    ASSERT_EQ(chown(home.file("nobody").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(home.file("roots").c_str(), 0777), 0); // writable, but root's
    struct stat st;
    ASSERT_EQ(stat(inst.out().c_str(), &st), 0);
    const std::string name = "journal." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
    const std::string state = home.file("nobody/state");
    const std::string record = state + "/confcarry37/" + name;
    std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
    for (const std::string &arg : inst.args())
        asNobody.push_back(arg);
    RunOptions ownState;
    ownState.extraEnv = {"XDG_STATE_HOME=" + state};
    const std::string notice = "confcarry37: cannot keep the recovery record beside '" + inst.out() +
                               "' (Permission denied); keeping it in '" + record + "'\n";

    RunResult r = runProgram("/usr/bin/setpriv", asNobody, ownState);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, notice);
    EXPECT_TRUE(readFile(inst.out()) == inst.clean);
    EXPECT_FALSE(fileExists(record));
    ASSERT_EQ(stat((state + "/confcarry37").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No folder of the user's own: nothing is edited.
    const struct {
        const char *name;
        std::vector<std::string> env, unset;
        std::string folder, why;
    } noPlace[] = {
        {"no home folder to make it in", {"HOME=/nonexistent"}, {"XDG_STATE_HOME"},
         "/nonexistent/.local/state/confcarry37", "Permission denied"},
        {"a state folder that is root's", {"XDG_STATE_HOME=" + home.file("roots/s")}, {},
         home.file("roots/s/confcarry37"), "owned by another user"},
    };
    ASSERT_EQ(mkdir(home.file("roots/s").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.file("roots/s/confcarry37").c_str(), 0777), 0);
    ASSERT_EQ(chmod(home.file("roots/s/confcarry37").c_str(), 0777), 0);
    for (const auto &row : noPlace) {
        SCOPED_TRACE(row.name);
        writeFile(inst.out(), inst.before);
        ASSERT_EQ(chown(inst.out().c_str(), 65534, 65534), 0);
        RunOptions options;
        options.extraEnv = row.env;
        options.unsetEnv = row.unset;
        RunResult n = runProgram("/usr/bin/setpriv", asNobody, options);
        EXPECT_EQ(n.status, 1);
        EXPECT_EQ(n.err, "confcarry37: no place for the recovery record of '" + inst.out() +
                             "': not beside it (Permission denied), nor in '" + row.folder + "' (" +
                             row.why + ")\n" + failureLine(1));
        EXPECT_TRUE(readFile(inst.out()) == inst.before);
    }

    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    writeFile(inst.out(), inst.before);
    ASSERT_EQ(chown(inst.out().c_str(), 65534, 65534), 0);
    const std::string log = "/tmp/confcarry37-safe-test-" + std::to_string(getpid()) + ".log";
    std::vector<std::string> traced = {"-f", "-qq", "-o", log, "-e", "signal=none", "-e",
                                       "trace=openat,pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=120",
                                       "/usr/bin/setpriv"};
    traced.insert(traced.end(), asNobody.begin(), asNobody.end());
    RunOptions noLeaks = ownState;
    noLeaks.extraEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
    RunResult k = runProgram("/usr/bin/strace", traced, noLeaks);
    removeScratchCopies(log);
    ASSERT_EQ(k.status, 128 + SIGKILL) << k.err;
    ASSERT_TRUE(fileExists(record));
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    RunResult again = runProgram("/usr/bin/setpriv", asNobody, ownState);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "confcarry37: '" + inst.out() +
                             "' was put back as it was before an interrupted run, from '" + record +
                             "'\n" + notice);
    EXPECT_TRUE(readFile(inst.out()) == inst.clean);
    EXPECT_FALSE(fileExists(record));
}

// A 3.9 path that names an input, under any spelling or link, or that is
// no regular file, and a viduviv.conf that cannot be read: refused before
// anything is written.
TEST(Confcarry37Safe, InputsDevicesFoldersAndPipesAreRefused)
{
    Installation inst;
    const ScratchDir &dir = inst.dir;
    ASSERT_EQ(symlink(dir.file("zq.conf").c_str(), dir.file("zq-link.conf").c_str()), 0);
    ASSERT_EQ(link(dir.file("viduviv.conf").c_str(), dir.file("viduviv-hard.conf").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    const struct {
        std::string path, why;
        bool relative;
    } rows[] = {
        {dir.file("zq.conf"), "it is the 3.7 file '" + dir.file("zq.conf") + "'", false},
        {"./zq.conf", "it is the 3.7 file '" + dir.file("zq.conf") + "'", true},
        {dir.file("zq-link.conf"), "it is the 3.7 file '" + dir.file("zq.conf") + "'", false},
        {dir.file("viduviv-hard.conf"), "it is the 3.7 file '" + dir.file("viduviv.conf") + "'", false},
        {"/dev/full", "not a regular file", false},
        {"/dev/zero", "not a regular file", false},
        {dir.file("folder"), "not a regular file", false},
        {dir.file("pipe"), "not a regular file", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        RunOptions options;
        if (row.relative)
            options.workingDir = dir.path();
        RunResult r = runProgram(kProgram, {dir.file("viduviv.conf"), dir.file("zq.conf"), row.path}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "confcarry37: cannot edit '" + row.path + "': " + row.why + "\n" + failureLine(1));
        inst.checkInputs();
    }
    EXPECT_TRUE(readFile(inst.out()) == inst.before);

    // A viduviv.conf that cannot be read fails the run with one line before
    // anything is written: a run that carried none of its values would
    // otherwise end with success.
    const struct {
        std::string path, why;
    } inputs[] = {
        {dir.file("absent.conf"), "cannot open '" + dir.file("absent.conf") + "': No such file or directory"},
        {dir.file("folder"), "cannot read '" + dir.file("folder") + "': Is a directory"},
    };
    for (const auto &row : inputs) {
        SCOPED_TRACE(row.path);
        RunResult r = runProgram(kProgram, {row.path, dir.file("zq.conf"), inst.out()});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "confcarry37: " + row.why + "\n" + failureLine(3));
        EXPECT_TRUE(readFile(inst.out()) == inst.before);
        EXPECT_FALSE(fileExists(journalOf(inst.dir)));
    }
}

// A run that waits for another process's lock says once which file and
// which process, then waits and migrates.
TEST(Confcarry37Safe, ALockWaitNamesTheFileAndItsHolder)
{
    Installation inst;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(inst.out().c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
            _exit(1);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        usleep(1800 * 1000);
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    RunResult r = inst.migrate();
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "confcarry37: waiting for '" + inst.out() + "', locked by process " +
                         std::to_string(holder) + "\n");
    EXPECT_TRUE(readFile(inst.out()) == inst.clean);
}

// A stop signal ends a run wherever it waits: here for another process's
// lock, before anything was written.
TEST(Confcarry37Safe, AStopSignalEndsARunThatWaitsForALock)
{
    Installation inst;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        int ready[2], release[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        pid_t holder = fork();
        if (holder == 0) {
            close(release[1]); // the holder waits for the test's end of it to close
            int fd = open(inst.out().c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            char c;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1 ||
                read(release[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        pid_t run = fork();
        if (run == 0) {
            execl(kProgram.c_str(), kProgram.c_str(), inst.dir.file("viduviv.conf").c_str(),
                  inst.dir.file("zq.conf").c_str(), inst.out().c_str(), (char *)nullptr);
            _exit(127);
        }
        usleep(300 * 1000);
        kill(run, signo);
        int status = 0;
        ASSERT_EQ(waitpid(run, &status, 0), run); // a run that went on waiting hangs here
        close(release[1]);
        waitpid(holder, nullptr, 0);
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signo) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
        EXPECT_TRUE(readFile(inst.out()) == inst.before);
        EXPECT_FALSE(fileExists(journalOf(inst.dir)));
    }
}

} // namespace
