// confcarry38 through its real binary: exit statuses, standard error, the
// output's bytes and mode, and the failures it must not report as success.
#include "blocks.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zqtest::runProgram;
using zqtest::namesIn;
using zqtest::RunOptions;
using zqtest::ScratchDir;

namespace {

const std::string kProgram = ZQ_PROGRAM_CONFCARRY38;

const std::string kUsage =
    "\nUsage: confcarry38 input-conf-path output-conf-path\n"
    "  input-conf-path" + std::string(9, ' ') + "path to the quorvexd.conf of VODez 38\n"
    "  output-conf-path" + std::string(5, ' ') + "path to the migrated output conf file\n\n";

const std::string kFailure =
    "\nHV 3.8 conf file migration failed (0x00000001): Unknown message number (0x00000001)..\n\n";

const std::string kOld = "old contents that are longer than the new ones, and must stay\n";

const std::string kInput = "[ssl]\nbind-pwd = s3cret\nhv-user-name = qx\n";
const std::string kOutput =
    blocks::kBlock5 + "[ssl]\nbind-pwd = s3cret\nhv-user-name = qx\nhv-user-pwd =  s3cret\n\n";

std::string failure(const std::string &cause)
{
    return "confcarry38: " + cause + "\n" + kFailure;
}

// The names in a folder: a run leaves no file of its own behind.

// Whether the process holds a file of the folder open other than the
// named ones: its new file, named or not (an unnamed one shows as
// "<folder>/#<inode> (deleted)").
bool holdsNewFileIn(pid_t pid, const std::string &folder, const std::set<std::string> &known)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool holds = false;
    while (dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string path(target, static_cast<size_t>(n));
        if (path.rfind(folder + "/", 0) == 0 && known.count(path.substr(folder.size() + 1)) == 0)
            holds = true;
    }
    closedir(d);
    return holds;
}

const uid_t kNobody = 65534;

zqtest::RunResult runAsNobody(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/setpriv", all);
}

mode_t modeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Confcarry38Program, RewritesTheFileAndSaysNothing)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    auto run = runProgram(kProgram, {dir.file("in.conf"), dir.file("out.conf")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(zqtest::readFile(dir.file("out.conf")), kOutput);
    EXPECT_EQ(zqtest::readFile(dir.file("in.conf")), kInput);
}

TEST(Confcarry38Program, WrongArgumentCountsGiveTheUsage)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    const std::vector<std::vector<std::string>> argLists = {
        {},
        {dir.file("in.conf")},
        {dir.file("in.conf"), dir.file("out.conf"), dir.file("more.conf")},
    };
    for (const auto &args : argLists) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        auto run = runProgram(kProgram, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, kUsage);
        EXPECT_FALSE(zqtest::fileExists(dir.file("out.conf")));
    }
}

// Every failure names the file and the system's reason on one line, then
// gives the failure line unchanged; an existing output keeps its bytes.
TEST(Confcarry38Program, EachFailureSaysWhyAndLeavesTheOutput)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string input, output, cause;
    };
    const Case cases[] = {
        {"missing input", dir.file("missing.conf"), dir.file("out.conf"),
         "cannot open '" + dir.file("missing.conf") + "': No such file or directory"},
        {"a folder as input", dir.path(), dir.file("out.conf"),
         "cannot read '" + dir.path() + "': Is a directory"},
        {"output in a missing folder", dir.file("in.conf"), dir.file("no/such/out.conf"),
         "cannot create a file in '" + dir.file("no/such") + "': No such file or directory"},
        {"a folder as output", dir.file("in.conf"), dir.file("folder"),
         "cannot write '" + dir.file("folder") + "': Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::writeFile(dir.file("out.conf"), kOld);
        auto run = runProgram(kProgram, {c.input, c.output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failure(c.cause));
        EXPECT_EQ(zqtest::readFile(dir.file("out.conf")), kOld);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"folder", "in.conf", "out.conf"}));
    }
    EXPECT_EQ(namesIn(dir.file("folder")), std::set<std::string>{});
}

// A run stopped by SIGINT, SIGTERM or SIGHUP while its new file is being
// written takes that file with it; the old output keeps its bytes.  The
// input is a pipe kept open, so the run is surely stopped part-way.
TEST(Confcarry38Program, StopSignalsLeaveTheOldOutputAndNoNewFile)
{
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signo));
        ScratchDir dir;
        const std::string pipe = dir.file("in.fifo"), out = dir.file("out.conf");
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        zqtest::writeFile(out, kOld);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(kProgram.c_str(), kProgram.c_str(), pipe.c_str(), out.c_str(), (char *)nullptr);
            _exit(127);
        }
        int writer = open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        std::string input;
        while (input.size() < 300 * 1024)
            input += kInput;
        ASSERT_EQ(write(writer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // Wait for the new file to be made beside the output.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::set<std::string> known = {"in.fifo", "out.conf"};
        while (!holdsNewFileIn(child, dir.path(), known) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(holdsNewFileIn(child, dir.path(), known)) << "no new file was made";
        kill(child, signo);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(writer);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        EXPECT_EQ(zqtest::readFile(out), kOld);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.fifo", "out.conf"}));
    }
}

// SIGKILL anywhere in a run: the output is its old bytes or the whole new
// ones, and no new name is left, but for the one a kill just before the
// rename leaves (or, on a file system without unnamed files, the new file's
// own name), which the next run over the output removes.
TEST(Confcarry38Program, AKilledRunLeavesNoNewNameOnceRunAgain)
{
    if (runProgram("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    ScratchDir dir;
    std::string input;
    while (input.size() < 1024 * 1024)
        input += kInput;
    zqtest::writeFile(dir.file("in.conf"), input);
    const std::string out = dir.file("out.conf"), own = ".out.conf.confcarry38-new";
    auto clean = runProgram(kProgram, {dir.file("in.conf"), out});
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::string newBytes = zqtest::readFile(out);
    const std::set<std::string> files = {"in.conf", "out.conf"};
    const struct {
        const char *call;
        int when;
    } points[] = {{"writev", 1}, {"writev", 3}, {"writev", 6}, {"fsync", 1}, {"linkat", 1}, {"rename", 1}};
    for (const auto &point : points) {
        SCOPED_TRACE(std::string("killed at ") + point.call + " number " + std::to_string(point.when));
        zqtest::writeFile(out, kOld);
        RunOptions traced;
        traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
        auto k = runProgram("/usr/bin/strace",
                            {"-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e",
                             "trace=writev,fsync,linkat,rename", "-e",
                             std::string("inject=") + point.call + ":signal=SIGKILL:when=" +
                                 std::to_string(point.when),
                             kProgram, dir.file("in.conf"), out},
                            traced);
        EXPECT_EQ(k.status, 128 + SIGKILL) << k.err;
        const std::string left = zqtest::readFile(out);
        EXPECT_TRUE(left == kOld || left == newBytes);
        std::set<std::string> names = namesIn(dir.path());
        if (names.count(own) != 0) {
            // named only once whole
            EXPECT_TRUE(zqtest::readFile(dir.file(own)) == newBytes);
        }
        names.erase(own);
        EXPECT_EQ(names, files);
        auto again = runProgram(kProgram, {dir.file("in.conf"), out});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(zqtest::readFile(out) == newBytes);
        EXPECT_EQ(namesIn(dir.path()), files);
    }
    // Where the folder holds unnamed files, only the kill just before the
    // rename leaves a name.
    zqtest::writeFile(out, kOld);
    RunOptions traced;
    traced.extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
    auto k = runProgram("/usr/bin/strace",
                        {"-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=fsync", "-e",
                         "inject=fsync:signal=SIGKILL:when=1", kProgram, dir.file("in.conf"), out},
                        traced);
    EXPECT_EQ(k.status, 128 + SIGKILL);
    int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe >= 0) {
        close(probe);
        EXPECT_EQ(namesIn(dir.path()), files);
    }
}

// Memory that runs out: address-space limits around the point where the
// pass's buffers no longer fit.  The output is its old bytes or the whole
// new ones, a run that reports success wrote the new ones, and a run that
// could not have its buffers says so on one line before the failure line.
TEST(Confcarry38Program, RunningOutOfMemoryFailsTheRunAndSaysSo)
{
    if (zqtest::kRuntimeCopiesStartup)
        GTEST_SKIP() << "a sanitizer's runtime needs far more address space than any limit here";
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    const std::string out = dir.file("out.conf");
    const std::string cause =
        failure("cannot read '" + dir.file("in.conf") + "': Cannot allocate memory");
    int saidSo = 0, succeeded = 0;
    for (int kib = 2048; kib <= 16384; kib += 32) {
        SCOPED_TRACE("address space " + std::to_string(kib) + " KiB");
        zqtest::writeFile(out, kOld);
        auto r = runProgram("/usr/bin/prlimit", {"--as=" + std::to_string(kib * 1024), kProgram,
                                                 dir.file("in.conf"), out});
        const std::string left = zqtest::readFile(out);
        EXPECT_TRUE(left == kOld || left == kOutput);
        if (r.status == 0) {
            EXPECT_EQ(left, kOutput);
            ++succeeded;
        }
        if (r.err.rfind(cause.substr(0, cause.find('\n') + 1), 0) == 0) {
            ++saidSo;
            EXPECT_EQ(left, kOld);
            EXPECT_NE(r.status, 0);
        }
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.conf", "out.conf"}));
    }
    EXPECT_GT(saidSo, 0) << "no limit reached the pass's buffers: the test proves nothing";
    EXPECT_GT(succeeded, 0);
}

// Opening the output would empty the input before it is read.
TEST(Confcarry38Program, RefusesToWriteOverItsInputUnderAnyName)
{
    ScratchDir dir;
    const std::string input = dir.file("in.conf");
    zqtest::writeFile(input, kInput, 0600);
    ASSERT_EQ(link(input.c_str(), dir.file("hard.conf").c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), dir.file("soft.conf").c_str()), 0);
    const std::vector<std::vector<std::string>> pairs = {
        {input, input},
        {input, dir.path() + "/./in.conf"},
        {input, dir.path() + "//in.conf"},
        {input, dir.file("hard.conf")},
        {input, dir.file("soft.conf")},
        {dir.file("soft.conf"), input},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair[0] + " -> " + pair[1]);
        auto run = runProgram(kProgram, pair);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failure("cannot write '" + pair[1] + "': it is the input '" + pair[0] + "'"));
        EXPECT_EQ(zqtest::readFile(input), kInput);
        EXPECT_EQ(modeOf(input), 0600u);
    }
}

// Devices and pipes are written directly, also behind a symlink such as
// /dev/stdout.
TEST(Confcarry38Program, DevicesAndPipesAreWrittenDirectly)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    auto toStdout = runProgram(kProgram, {dir.file("in.conf"), "/dev/stdout"});
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, kOutput);

    if (!zqtest::fileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    auto full = runProgram(kProgram, {dir.file("in.conf"), "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, failure("cannot write '/dev/full': No space left on device"));

    // Nothing to write: nothing fails.
    zqtest::writeFile(dir.file("empty.conf"), "");
    auto empty = runProgram(kProgram, {dir.file("empty.conf"), "/dev/full"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "");
}

// A write that fails part-way leaves the old output whole and no new file.
TEST(Confcarry38Program, FileSizeLimitLeavesTheOldOutput)
{
    ScratchDir dir;
    std::string big;
    while (big.size() < 300 * 1024)
        big += "[ssl]\n# a comment line that no rule touches\n";
    zqtest::writeFile(dir.file("in.conf"), big);
    for (long long limit : {0LL, 4096LL, 200LL * 1024}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        zqtest::writeFile(dir.file("out.conf"), kOld);
        RunOptions options;
        options.fileSizeLimit = limit;
        auto run = runProgram(kProgram, {dir.file("in.conf"), dir.file("out.conf")}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failure("cannot write '" + dir.file("out.conf") + "': File too large"));
        EXPECT_EQ(zqtest::readFile(dir.file("out.conf")), kOld);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.conf", "out.conf"}));
    }
}

// Whatever was planted at the output path is replaced, never written
// through: the symlink's target keeps its bytes, or is not created.
TEST(Confcarry38Program, PlantedSymlinkIsReplacedNotFollowed)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput, 0600);
    zqtest::writeFile(dir.file("victim"), kOld, 0644);
    for (const char *target : {"victim", "not-there"}) {
        SCOPED_TRACE(target);
        unlink(dir.file("out.conf").c_str());
        ASSERT_EQ(symlink(dir.file(target).c_str(), dir.file("out.conf").c_str()), 0);
        auto run = runProgram(kProgram, {dir.file("in.conf"), dir.file("out.conf")});
        EXPECT_EQ(run.status, 0) << run.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.file("out.conf").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(zqtest::readFile(dir.file("out.conf")), kOutput);
        EXPECT_EQ(zqtest::readFile(dir.file("victim")), kOld);
        EXPECT_EQ(modeOf(dir.file("victim")), 0644u);
        EXPECT_FALSE(zqtest::fileExists(dir.file("not-there")));
    }
}

// The output carries the bind password: its mode is the input's read and
// write bits, never wider for group and other, and always the owner's to
// read and write, whatever the old output's mode was.
TEST(Confcarry38Program, OutputIsNoMoreOpenThanTheInput)
{
    ScratchDir dir;
    umask(022);
    struct Case {
        mode_t input;
        int existingOutput; // -1: none
        mode_t expected;
    };
    const Case cases[] = {
        {0600, -1, 0600},
        {0640, -1, 0640},
        {0600, 0666, 0600},
        {0640, 0604, 0640},
        {0644, 0600, 0644},
        {0666, -1, 0644},   // under the umask
        {0444, 0444, 0644}, // a read-only input's output stays writable
        {0755, -1, 0644},   // a configuration file is not a program
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("input " + std::to_string(c.input) + " existing " + std::to_string(c.existingOutput));
        const std::string in = dir.file("in.conf");
        const std::string out = dir.file("out.conf");
        unlink(out.c_str());
        zqtest::writeFile(in, kInput);
        ASSERT_EQ(chmod(in.c_str(), c.input), 0);
        if (c.existingOutput >= 0) {
            zqtest::writeFile(out, kOld);
            ASSERT_EQ(chmod(out.c_str(), static_cast<mode_t>(c.existingOutput)), 0);
        }
        auto run = runProgram(kProgram, {in, out});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(modeOf(out), c.expected);
        EXPECT_EQ(zqtest::readFile(out), kOutput);
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"in.conf", "out.conf"}));
    }
}

// As a user who is not root: a read-only input's output is written again
// on a second run; in a folder the user may not write, an existing output
// is written in place, and only once the input has been read.
TEST(Confcarry38Program, UnprivilegedRuns)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const std::string own = scratch.file("own");
    const std::string locked = scratch.file("locked");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
    umask(022);

    // Read-only input, run twice.
    zqtest::writeFile(own + "/in.conf", kInput, 0444);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto run = runAsNobody({own + "/in.conf", own + "/out.conf"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(zqtest::readFile(own + "/out.conf"), kOutput);
        EXPECT_EQ(modeOf(own + "/out.conf"), 0644u);
    }

    // No new file can be made beside the output: written in place.
    const std::string out = locked + "/out.conf";
    zqtest::writeFile(locked + "/in.conf", kInput, 0640);
    zqtest::writeFile(out, kOld, 0666);
    ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((locked + "/in.conf").c_str(), kNobody, kNobody), 0);
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);

    auto folderInput = runAsNobody({own, out});
    EXPECT_EQ(folderInput.status, 1);
    EXPECT_EQ(folderInput.err, failure("cannot read '" + own + "': Is a directory"));
    EXPECT_EQ(zqtest::readFile(out), kOld);

    auto inPlace = runAsNobody({locked + "/in.conf", out});
    EXPECT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_EQ(zqtest::readFile(out), kOutput);
    struct stat after;
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u) << "group and other bits the input lacks are taken away";
    EXPECT_EQ(namesIn(locked), (std::set<std::string>{"in.conf", "out.conf"}));

    auto noOutput = runAsNobody({locked + "/in.conf", locked + "/new.conf"});
    EXPECT_EQ(noOutput.status, 1);
    EXPECT_EQ(noOutput.err, failure("cannot create a file in '" + locked + "': Permission denied"));
}

} // namespace

namespace {

// The demo's sample must keep exercising every rule.
TEST(Confcarry38Program, DemoSampleFiresEveryRule)
{
    ScratchDir dir;
    const std::string sample = zqtest::sourceFile("../examples/confcarry38/quorvexd.conf");
    auto run = runProgram(kProgram, {sample, dir.file("out.conf")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string out = zqtest::readFile(dir.file("out.conf"));
    using namespace blocks;
    const std::vector<std::pair<int, std::string>> marks = {
        {1, "# REQUEST BODIES AND CACHING\n#-------------------------\n\n#\n\n" + kBlock1},
        {2, "request-body-max-read =  4096\n" + kBlock2},
        {3, "# By default, the string 'Verimont' is used.\n"},
        {4, "#basic-auth-realm = Verimont\n"},
        {5, kBlock5 + "[ssl]\n"},
        {6, kBlock6 + "[authentication-mechanisms]\n"},
        {7, kBlock7 + "[ssl-qop]\n"},
        {8, kBlock8 + "[content]\n"},
        {9, kBlock9 + "# Page displayed after successful logout\n"},
        {10, kBlock10 + "[cgi]\n"},
        {11, kBlock11 + "[script-filtering]\n"},
        {12, "hv-user-name = web01-quorvexd/proxy.example.com\nhv-user-pwd =  sample-ldap-password\n\n"}, // and 13
        {14, "# File containing Verimont configuration info\n"},
        {15, "referers = yes\n  max-size"}, // and 16
        {17, "http = yes\n  https = yes\n"}, // and 18
        {19, "https-port = 443\n\n  \n# Size"}, // and 20
        {21, kBlock21 + "[ldap]\n"},
        {22, kBlock22 + "# The following block of entries enables the configuration of an LDAP\n"},
        {23, "io-buffer-size = 4096\n" + kBlock23},
        {24, kBlock24 + "[e-community-sso]\n"},
    };
    for (const auto &mark : marks)
        EXPECT_NE(out.find(mark.second), std::string::npos) << "rule " << mark.first;
    for (const char *gone : {"post-max-read", "an-old-password", "tcp-port", "udp-port", "log-filtered",
                             "filtered pages", "Halvane configuration", "'Halvane'"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone;
}

} // namespace
