// backfill_tool through its real binary against a real policy store: what
// the store holds afterwards, the exit status and every byte written.
#include "hvadmin_store.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const std::string kTool = ZQ_PROGRAM_BACKFILL_TOOL;
const std::string kStoreCommand = ZQ_PROGRAM_POLICYSTORE;
const std::string kPassword = "demo-secret";

const std::string kUsage =
    "Usage: backfill_tool -s <servername> -p <password> -f <backup file name> -v <version>\n"
    "  -s <servername>          Quorvex server to import junctions too: quorvexd-<hostname>\n"
    "  -p <password>            Administrator password\n"
    "  -f <backup file name>    XML file containing HV3.7.x backup\n"
    "  -v <version>             Halvane version of backup file: HVX.X.X\n"
    "EXAMPLE: ./backfill_tool -s quorvexd-<hostname> -p password -f ./backup.xml -v HV3.7.1\n";

const std::string kBackup =
    "<?xml version=\"1.0\"?>\n<BACKUP>\n"
    "  <ZQOBJ type=\"QXROUTE\">\n    <NAME>/jct1</NAME>\n    <HOST>h1</HOST>\n  </ZQOBJ>\n"
    "  <OBJ type=\"ACL\"><NAME>acl</NAME></OBJ>\n"
    "  <ZQOBJ type=\"QXROUTE\">\n    <HOST>unnamed</HOST>\n  </ZQOBJ>\n"
    "  <ZQOBJ type=\"QXROUTE\">\n    <NAME>/apps</NAME>\n  </ZQOBJ>\n"
    "</BACKUP>\n";

/* A store with the administrator's password and the server objects that
 * configuring hosts web1 (default server and instance i2) leaves behind. */
class BackfillTool : public testing::Test {
protected:
    void SetUp() override
    {
        store = scratch.file("policy-store.db");
        env = {"ZQ_POLICY_STORE=" + store};
        zqtest::RunOptions init;
        init.stdinText = kPassword + "\n";
        init.extraEnv = env;
        ASSERT_EQ(zqtest::runProgram(kStoreCommand, {"init"}, init).status, 0);

        ASSERT_EQ(setenv("ZQ_POLICY_STORE", store.c_str(), 1), 0);
        zqadmin_context_t *ctx = nullptr;
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_context_local(&ctx, &rsp), 1);
        zqadmin_free(rsp);
        for (const char *object : {"/Quorvex/web1", "/Quorvex/web1-i2"}) {
            EXPECT_EQ(zqadmin_protobj_create(ctx, object, 5, "Quorvex Server Object", &rsp), 1);
            zqadmin_free(rsp);
        }
        hvadmin_context_close(ctx);
        backup = scratch.file("backup.xml");
        zqtest::writeFile(backup, kBackup);
    }

    zqtest::RunResult tool(const std::vector<std::string> &args)
    {
        zqtest::RunOptions options;
        options.extraEnv = env;
        return zqtest::runProgram(kTool, args, options);
    }

    /* The junctions part of the store's listing. */
    std::string junctions()
    {
        zqtest::RunOptions options;
        options.extraEnv = env;
        zqtest::RunResult shown = zqtest::runProgram(kStoreCommand, {"show"}, options);
        EXPECT_EQ(shown.status, 0) << shown.err;
        size_t at = shown.out.find("junctions:\n");
        return at == std::string::npos ? "(no junctions section)" : shown.out.substr(at);
    }

    zqtest::ScratchDir scratch;
    std::string store, backup;
    std::vector<std::string> env;
};

TEST_F(BackfillTool, ImportShowsTheJunctionsOfTheServer)
{
    zqtest::RunResult run = tool({"-s", "quorvexd-web1", "-p", kPassword, "-f", backup,
                                  "-v", "HV3.7.1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // An instance server, addressed instance first as in its principal.
    zqtest::writeFile(backup, "<ZQOBJ QXROUTE>\n<NAME>/inst</NAME>\n</ZQOBJ>\n");
    run = tool({"-v", "HV3.7.2", "-f", backup, "-p", kPassword, "-s", "i2-quorvexd-web1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(junctions(), "junctions:\n"
                           "  /Quorvex/web1 /apps (46 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 /jct1 (66 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1 (no junction point) (48 bytes from HV3.7.1, task #1)\n"
                           "  /Quorvex/web1-i2 /inst (42 bytes from HV3.7.2, task #2)\n");
}

TEST_F(BackfillTool, TheTaskCarriesTheRecordsWhole)
{
    ASSERT_EQ(tool({"-s", "quorvexd-web1", "-p", kPassword, "-f", backup, "-v", "HV3.7.1"}).status,
              0);
    zqtest::RunOptions options;
    options.extraEnv = env;
    std::string shown = zqtest::runProgram(kStoreCommand, {"show"}, options).out;
    EXPECT_NE(shown.find("  #1 quorvexd-web1: import\n"
                         "    version = \"HV3.7.1\"\n"
                         "    junction data = \"<JUNCTION>\n    <NAME>/jct1</NAME>\n"
                         "    <HOST>h1</HOST>\n</JUNCTION>\n\"\n"
                         "    junction points = \"/jct1\"\n"
                         "    junction data = \"<JUNCTION>\n    <HOST>unnamed</HOST>\n</JUNCTION>\n\"\n"
                         "    junction points = (absent)\n"),
              std::string::npos)
        << shown;
}

TEST_F(BackfillTool, FailuresEndWithStatusOneAndTheirOwnOutput)
{
    const std::string emptyBackup = scratch.file("empty.xml");
    zqtest::writeFile(emptyBackup, "<BACKUP>\n</BACKUP>\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"missing backup file: silent",
         {"-s", "quorvexd-web1", "-p", kPassword, "-f", scratch.file("none.xml"), "-v", "HV3.7.1"},
         "", ""},
        {"backup without a junction: silent",
         {"-s", "quorvexd-web1", "-p", kPassword, "-f", emptyBackup, "-v", "HV3.7.1"}, "", ""},
        {"wrong password: the first message on standard output",
         {"-s", "quorvexd-web1", "-p", "wrong", "-f", backup, "-v", "HV3.7.1"},
         "The administrator's user name or password was not accepted.\n", ""},
        {"unknown server: the refused task and its message",
         {"-s", "quorvexd-nohost", "-p", kPassword, "-f", backup, "-v", "HV3.7.1"}, "",
         "zqadmin_server_performtask(quorvexd-nohost)\n"
         "\nThe server quorvexd-nohost is not known to the policy store.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::RunResult run = tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(junctions(), "junctions:\n") << "nothing was imported";
}

TEST_F(BackfillTool, OptionErrorsGiveTheUsageText)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *getoptSays;  /* getopt's own diagnostic before the usage */
    } cases[] = {
        {"no options", {}, nullptr},
        {"-v missing", {"-s", "quorvexd-web1", "-p", "x", "-f", backup}, nullptr},
        {"-s missing", {"-p", "x", "-f", backup, "-v", "HV3.7.1"}, nullptr},
        {"unknown option", {"-s", "a", "-p", "x", "-f", backup, "-v", "v", "-x"}, "invalid option"},
        {"option without its argument", {"-s", "a", "-p", "x", "-f", backup, "-v"},
         "requires an argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::RunResult run = tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        if (c.getoptSays == nullptr) {
            EXPECT_EQ(run.err, kUsage);
        } else {
            ASSERT_GE(run.err.size(), kUsage.size());
            EXPECT_EQ(run.err.substr(run.err.size() - kUsage.size()), kUsage);
            EXPECT_NE(run.err.find(c.getoptSays), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(junctions(), "junctions:\n");
}

TEST_F(BackfillTool, LaterOptionsReplaceEarlierOnesAndOtherWordsAreIgnored)
{
    zqtest::RunResult run = tool({"-s", "quorvexd-nohost", "-p", "wrong", "stray", "-f", backup,
                                  "-v", "HV3.7.1", "-s", "quorvexd-web1", "-p", kPassword});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(junctions().find("/Quorvex/web1 /jct1 "), std::string::npos);
}

/* Runs the tool with a FIFO as its backup, so that it waits in the open of
 * the backup, after the login, while its command line is read. */
TEST_F(BackfillTool, PasswordLeavesTheCommandLineOnceCopied)
{
    std::string fifo = scratch.file("backup.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(setenv("ZQ_POLICY_STORE", store.c_str(), 1), 0);
    std::vector<std::string> args = {kTool, "-s", "quorvexd-web1", "-p" + kPassword,
                                     "-f", fifo, "-v", "HV3.7.1"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    // The writer's open succeeds once the tool has opened the FIFO to read.
    int fd = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        ASSERT_EQ(errno, ENXIO);
        if (waitpid(pid, &status, WNOHANG) == pid)
            FAIL() << "the tool ended before reading its backup, status " << status;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the tool never opened its backup";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string cmdline = zqtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::string unchanged;
    for (const std::string &arg : args)
        unchanged += arg + '\0';
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    EXPECT_EQ(write(fd, kBackup.data(), kBackup.size()), static_cast<ssize_t>(kBackup.size()));
    close(fd);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << "the password is still shown";
    EXPECT_EQ(cmdline.size(), unchanged.size()) << "only the password's bytes change";
    EXPECT_NE(cmdline.find(std::string("quorvexd-web1\0-p", 16)), std::string::npos);
    EXPECT_NE(junctions().find("/Quorvex/web1 /jct1 "), std::string::npos);
}

} // namespace
