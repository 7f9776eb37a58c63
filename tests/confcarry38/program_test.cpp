// confcarry38 through its real binary: exit statuses, standard error, the
// output's bytes and mode, and the failures it must not report as success.
#include "blocks.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using zqtest::runProgram;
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

const std::string kInput = "[ssl]\nbind-pwd = s3cret\nhv-user-name = qx\n";
const std::string kOutput =
    blocks::kBlock5 + "[ssl]\nbind-pwd = s3cret\nhv-user-name = qx\nhv-user-pwd =  s3cret\n\n";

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

TEST(Confcarry38Program, FilesThatCannotBeOpenedGiveTheFailureLine)
{
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);

    auto noInput = runProgram(kProgram, {dir.file("missing.conf"), dir.file("out.conf")});
    EXPECT_EQ(noInput.status, 1);
    EXPECT_EQ(noInput.err, kFailure);
    EXPECT_FALSE(zqtest::fileExists(dir.file("out.conf"))) << "nothing is written when the input is missing";

    auto noOutput = runProgram(kProgram, {dir.file("in.conf"), dir.file("no/such/dir/out.conf")});
    EXPECT_EQ(noOutput.status, 1);
    EXPECT_EQ(noOutput.err, kFailure);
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
        EXPECT_EQ(run.err, kFailure);
        EXPECT_EQ(zqtest::readFile(input), kInput);
        EXPECT_EQ(modeOf(input), 0600u);
    }
}

TEST(Confcarry38Program, ReadErrorIsAFailure)
{
    ScratchDir dir;
    // A folder opens for reading but cannot be read.
    auto run = runProgram(kProgram, {dir.path(), dir.file("out.conf")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kFailure);
}

TEST(Confcarry38Program, FullDiskIsAFailure)
{
    if (!zqtest::fileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    ScratchDir dir;
    zqtest::writeFile(dir.file("in.conf"), kInput);
    auto run = runProgram(kProgram, {dir.file("in.conf"), "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kFailure);

    // Nothing to write: nothing fails.
    zqtest::writeFile(dir.file("empty.conf"), "");
    auto empty = runProgram(kProgram, {dir.file("empty.conf"), "/dev/full"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.err, "");
}

TEST(Confcarry38Program, FileSizeLimitIsAFailureNotASignal)
{
    ScratchDir dir;
    std::string big;
    while (big.size() < 300 * 1024)
        big += "[ssl]\n# a comment line that no rule touches\n";
    zqtest::writeFile(dir.file("in.conf"), big);
    for (long long limit : {0LL, 4096LL, 200LL * 1024}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        RunOptions options;
        options.fileSizeLimit = limit;
        auto run = runProgram(kProgram, {dir.file("in.conf"), dir.file("out.conf")}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, kFailure);
        EXPECT_LE(zqtest::readFile(dir.file("out.conf")).size(), static_cast<size_t>(limit));
    }
}

// The output carries the bind password.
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
        {0640, 0604, 0600},
        {0644, 0600, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("input " + std::to_string(c.input) + " existing " + std::to_string(c.existingOutput));
        const std::string in = dir.file("in.conf");
        const std::string out = dir.file("out.conf");
        unlink(out.c_str());
        zqtest::writeFile(in, kInput);
        ASSERT_EQ(chmod(in.c_str(), c.input), 0);
        if (c.existingOutput >= 0) {
            zqtest::writeFile(out, "old contents that are longer than the new ones\n");
            ASSERT_EQ(chmod(out.c_str(), static_cast<mode_t>(c.existingOutput)), 0);
        }
        auto run = runProgram(kProgram, {in, out});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(modeOf(out), c.expected);
        EXPECT_EQ(zqtest::readFile(out), kOutput);
    }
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
