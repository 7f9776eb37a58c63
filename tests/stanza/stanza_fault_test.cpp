// Failed writes, reservations and truncations while an edit moves the tail
// of the file: the edit reports code 4 and the file is back byte for byte,
// or the edit is complete; no scratch file of the run is left behind.  The
// faults are real: injected system-call errors (strace) in a driver program,
// and a file-size limit.
#include "stanza.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zqtest::readFile;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::straceWorks;
using zqtest::ScratchDir;
using zqtest::writeFile;

const char *kDriver = ZQ_PROGRAM_STANZA_EDIT_DRIVER;
const std::string kReplaceError = "Could not replace text in file";

// A file whose tail takes several 64 KiB blocks to move.
std::string fixture()
{
    std::string bytes = "# head\n[a]\nk1 = old\nk2 = 2\n\n[b]\n";
    for (int i = 0; bytes.size() < 200 * 1024; ++i)
        bytes += "entry" + std::to_string(i) + " = value " + std::to_string(i * 7) + "\n";
    return bytes;
}


// An unnamed scratch file, as scratchNames lists it: it has no name to
// leave behind.
const std::string kUnnamed = "/tmp (unnamed)";

// The scratch files that the traced run created or named.
std::set<std::string> scratchNames(const std::string &log)
{
    std::set<std::string> names;
    std::ifstream in(log);
    std::string line;
    std::regex name("\"(/tmp/stzlink[^\"]*)\"");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, name))
            names.insert(m[1]);
        else if (line.find("\"/tmp\", ") != std::string::npos && line.find("O_TMPFILE") != std::string::npos)
            names.insert(kUnnamed);
    }
    return names;
}

struct Outcome {
    RunResult run;
    std::string bytes;
    std::set<std::string> scratch;
    Outcome() = default;
    Outcome(const Outcome &) = delete;
    // A scratch file that a failing check found is not left in /tmp.
    ~Outcome()
    {
        for (const std::string &name : scratch)
            if (name != kUnnamed)
                unlink(name.c_str());
    }
};

void runInjected(Outcome &o, const ScratchDir &dir, const std::string &edit, const std::string &inject,
                 const std::string &trace = "pwrite64,ftruncate,fallocate")
{
    std::string path = dir.file("t.conf"), log = dir.file("strace.log");
    writeFile(path, fixture());
    // The leak checker cannot run under ptrace; the untraced runs check leaks.
    zqtest::RunOptions traced;
    traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
    o.run = runProgram("/usr/bin/strace",
                       {"-f", "-qq", "-o", log, "-e", "signal=none", "-e",
                        "trace=openat,linkat,unlink," + trace, "-e", "inject=" + inject,
                        kDriver, path, edit},
                       traced);
    o.bytes = readFile(path);
    o.scratch = scratchNames(log);
}

// How many calls of one kind an edit makes, all of them, the loader's too.
int countCalls(const ScratchDir &dir, const std::string &edit, const std::string &call)
{
    std::string path = dir.file("count.conf"), log = dir.file("count.log");
    writeFile(path, fixture());
    zqtest::RunOptions traced;
    traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
    RunResult r = runProgram("/usr/bin/strace", {"-f", "-qq", "-o", log, "-e", "trace=" + call, kDriver, path, edit},
                             traced);
    EXPECT_EQ(r.out, "ok\n");
    std::ifstream in(log);
    const std::regex line("^[0-9]+ +" + call + "\\(");
    int calls = 0;
    for (std::string text; std::getline(in, text);)
        calls += std::regex_search(text, line) ? 1 : 0;
    return calls;
}

std::string cleanResult(const ScratchDir &dir, const std::string &edit)
{
    std::string path = dir.file("clean.conf");
    writeFile(path, fixture());
    RunResult r = runProgram(kDriver, {path, edit});
    EXPECT_EQ(r.out, "ok\n");
    return readFile(path);
}

TEST(StanzaFaults, EveryFailingWriteTruncateOrReservationLeavesTheFileAsItWas)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here; the file-size limit test covers the same paths";
    ScratchDir dir;
    const std::string before = fixture();
    for (const std::string edit : {"insert", "change", "delete", "addstanza", "addentry"}) {
        const std::string after = cleanResult(dir, edit);
        ASSERT_TRUE(after != before);
        for (const std::string call : {"pwrite64", "ftruncate", "fallocate"}) {
            int failures = 0;
            bool completed = false;
            for (int n = 1; n <= 40 && !completed; ++n) {
                SCOPED_TRACE(edit + ", " + call + " number " + std::to_string(n) + " fails");
                Outcome o;
                runInjected(o, dir, edit, call + ":error=ENOSPC:when=" + std::to_string(n));
                if (o.run.status == 0) {
                    EXPECT_EQ(o.run.out, "ok\n");
                    EXPECT_TRUE(o.bytes == after) << "a reported success holds the edit";
                    completed = true;
                } else {
                    ++failures;
                    EXPECT_EQ(o.run.out, kReplaceError + "\n");
                    EXPECT_TRUE(o.bytes == before) << "a failed edit leaves the file as it was";
                    EXPECT_EQ(o.run.err, "");
                }
                EXPECT_FALSE(o.scratch.empty()) << "the edit went through a scratch file";
                for (const std::string &name : o.scratch)
                    EXPECT_TRUE(name == kUnnamed || !zqtest::fileExists(name)) << name << " was left behind";
            }
            EXPECT_TRUE(completed);
            if (call == "pwrite64") {
                // Out to the scratch file, the text, back: the appended
                // header has no tail and writes once.
                EXPECT_GE(failures, edit == "addstanza" ? 1 : 3);
            }
        }
    }
}

// A failed read anywhere in an edit (the search, the tail's copy out to
// the scratch file or back from it, the re-read) fails it with code 3 and
// the file as it was, or is made good by a later read; never taken for the
// end of the file or a missing entry (which would give "no such entry" or
// a short file).
TEST(StanzaFaults, EveryFailingReadFailsTheEditWithCode3)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    const std::string before = fixture();
    for (const std::string edit : {"insert", "change", "delete", "addstanza", "addentry"}) {
        const std::string after = cleanResult(dir, edit);
        for (const std::string call : {"read", "pread64"}) {
            const int calls = countCalls(dir, edit, call);
            ASSERT_GT(calls, 0);
            int failures = 0;
            bool completed = false;
            // one more than there are: the edit runs clean
            for (int n = 1; n <= calls + 1; ++n) {
                SCOPED_TRACE(edit + ", " + call + " number " + std::to_string(n) + " fails");
                Outcome o;
                runInjected(o, dir, edit, call + ":error=EIO:when=" + std::to_string(n), call);
                if (o.run.status != 0 && o.run.out.empty()) {
                    // a read of the loader's or the sanitizer runtime's own,
                    // before main or after it returned
                    EXPECT_TRUE(o.bytes == before || o.bytes == after);
                    continue;
                }
                if (o.run.status == 0) {
                    EXPECT_EQ(o.run.out, "ok\n");
                    EXPECT_TRUE(o.bytes == after) << "a reported success holds the edit";
                    completed = true;
                    continue;
                }
                ++failures;
                // the open's own first read fails the open with code 3
                EXPECT_TRUE(o.run.out == "Could not read from file\n" || o.run.out == "open failed 3\n")
                    << o.run.out;
                EXPECT_TRUE(o.bytes == before) << "a failed edit leaves the file as it was";
                for (const std::string &name : o.scratch)
                    EXPECT_FALSE(zqtest::fileExists(name)) << name << " was left behind";
            }
            EXPECT_TRUE(completed);
            // the tail moves read through pread64; the appended header moves none
            if (call == "pread64" && edit != "addstanza") {
                EXPECT_GE(failures, 2);
            }
            if (call == "read") {
                EXPECT_GE(failures, 1);
            }
        }
    }
}

// When the restoring writes fail too, the scratch copy is all that holds the
// old bytes: it is kept, and its name is given on standard error.
TEST(StanzaFaults, WhenRestoringFailsTooTheScratchCopyIsKeptAndNamed)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    const std::string before = fixture();
    const std::regex kept("stanza: an edit failed and the file could not be restored; its bytes from "
                          "offset ([0-9]+) to the end are kept in (/tmp/stzlink[A-Za-z0-9]{6})\n");
    bool sawKept = false, completed = false;
    for (int n = 1; n <= 40 && !completed; ++n) {
        SCOPED_TRACE("pwrite64 from number " + std::to_string(n) + " on fails");
        Outcome o;
        runInjected(o, dir, "insert", "pwrite64:error=ENOSPC:when=" + std::to_string(n) + "+");
        if (o.run.status == 0) {
            completed = true; // no write of this edit came that late
            continue;
        }
        EXPECT_EQ(o.run.out, kReplaceError + "\n");
        std::smatch m;
        if (std::regex_match(o.run.err, m, kept)) {
            sawKept = true;
            std::string scratch = m[2];
            size_t offset = std::stoul(m[1]);
            EXPECT_EQ(o.scratch.count(scratch), 1u);
            struct stat st;
            ASSERT_EQ(stat(scratch.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_TRUE(readFile(scratch) == before.substr(offset));
        } else {
            EXPECT_EQ(o.run.err, "");
            EXPECT_TRUE(o.bytes == before);
            for (const std::string &name : o.scratch)
                EXPECT_TRUE(name == kUnnamed || !zqtest::fileExists(name)) << name << " was left behind";
        }
    }
    EXPECT_TRUE(sawKept);
    EXPECT_TRUE(completed);
}

// The one-byte look for a final newline before an append is a read like any
// other: when it fails the edit fails with code 3, and no blank line is
// guessed into the file.
TEST(StanzaFaults, AFailedLookForTheFinalNewlineFailsTheAppend)
{
    if (!straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    ScratchDir dir;
    const std::string path = dir.file("t.conf"), before = "[a]\nk1 = v";
    for (const std::string edit : {"addstanza", "addentry"}) {
        SCOPED_TRACE(edit);
        writeFile(path, before);
        zqtest::RunOptions traced;
        traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
        // -P: only calls on the file count, so the first pread64 is that look.
        RunResult r = runProgram("/usr/bin/strace",
                                 {"-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
                                  "trace=pread64", "-e", "inject=pread64:error=EIO:when=1", "-P", path,
                                  kDriver, path, edit},
                                 traced);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Could not read from file\n");
        EXPECT_EQ(readFile(path), before);
    }
}

// A real limit on the file size: growing edits fail before they touch the
// file; shrinking ones still work.
TEST(StanzaFaults, AFileSizeLimitRefusesGrowthAndKeepsTheFile)
{
    ScratchDir dir;
    const std::string before = fixture();
    for (const std::string edit : {"insert", "change", "delete", "addstanza", "addentry"}) {
        SCOPED_TRACE(edit);
        const std::string after = cleanResult(dir, edit);
        std::string path = dir.file("t.conf");
        writeFile(path, before);
        zqtest::RunOptions limit;
        limit.fileSizeLimit = static_cast<long long>(before.size());
        RunResult r = runProgram(kDriver, {path, edit}, limit);
        if (after.size() > before.size()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kReplaceError + "\n");
            EXPECT_TRUE(readFile(path) == before);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(readFile(path) == after);
        }
        EXPECT_EQ(r.err, "");
    }
}

// The same in this process, through the library: the handle stays usable.
TEST(StanzaFaults, AfterARefusedGrowthTheHandleEditsAgain)
{
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a]\nk = 1\n");
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {12, 12};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code;
        stanzaFile *f = stzFileOpen(path.c_str(), 2, &code);
        stzInsertEntry(f, "n", "too long");
        bool refused = f->lastError && kReplaceError == f->lastError;
        stzMoveStanza(f, "a");
        stzChangeValue(f, "2"); // same size: fits
        bool changed = f->lastError == nullptr;
        stzFileClose(f);
        _exit(refused && changed ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(path), "[a]\nk = 2\n");
}

} // namespace
