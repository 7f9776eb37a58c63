// backfill_tool through its real binary against a real policy store: what
// the store holds afterwards, the exit status and every byte written.
#include "hvadmin_store.h"
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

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

// Runs the backfill program as a separate process against a freshly made policy store and checks
// its exit status, both output streams and what the store lists afterwards. The fixture first
// creates a store with a password and two server objects. Its tests then start the tool and read
// the result back through the store program's "show" listing. One test spawns the tool directly so
// that it can inspect the process while it is held at its backup. The last test starts a database
// server of its own, because it has to stop that server in the middle of an import.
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

// Expected byte counts elsewhere derive from this text. The tool keeps a record's inner lines with
// their indentation and puts JUNCTION tags around them, so the /jct1 record becomes 11 + 23 + 20 +
// 12 = 66 bytes. The ACL object must not be imported, and the record without a NAME must arrive as
// a junction without a point. Changing a character here changes those counts.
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
    // The order matters: the store must exist before a context can be opened on it, and the server
    // objects must exist before an import can name their servers. A failed ASSERT here makes the
    // framework skip the test body, so tests can rely on the whole setup.
    void SetUp() override
    {
        store = theStore.location();
        env = {"ZQ_POLICY_STORE=" + store};
        zqtest::RunOptions init;
        init.stdinText = kPassword + "\n";
        init.extraEnv = env;
        ASSERT_EQ(zqtest::runProgram(kStoreCommand, {"init"}, init).status, 0);

        // The calls below run inside the test process and take no store argument, so the variable
        // has to be set here too; extraEnv reaches only the programs being started.
        ASSERT_EQ(setenv("ZQ_POLICY_STORE", store.c_str(), 1), 0);
        zqadmin_context_t *ctx = nullptr;
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_context_local(&ctx, &rsp), 1);
        zqadmin_free(rsp);
        // Imports address these objects by server name: quorvexd-web1 ends up at /Quorvex/web1,
        // and i2-quorvexd-web1 at /Quorvex/web1-i2.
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
        // Takes everything from the heading to the end of the listing, so comparing with just
        // "junctions:\n" proves that no junction is stored. A listing without the heading gives a
        // marker text that no expectation matches.
        size_t at = shown.out.find("junctions:\n");
        return at == std::string::npos ? "(no junctions section)" : shown.out.substr(at);
    }

    /* The number of import tasks the store has received. */
    int importTasks()
    {
        zqtest::RunOptions options;
        options.extraEnv = env;
        std::string shown = zqtest::runProgram(kStoreCommand, {"show"}, options).out;
        int count = 0;
        // Counts the task headings, which look like "  #1 quorvexd-web1: import". Searching again
        // from at + 1 moves past the match just counted, otherwise the loop would not end.
        for (size_t at = shown.find(": import\n"); at != std::string::npos;
             at = shown.find(": import\n", at + 1))
            ++count;
        return count;
    }

    // Must stay declared before theStore, whose initializer uses it. Members are destroyed in
    // reverse order, so the store object goes before its folder does.
    zqtest::ScratchDir scratch;
    zqtest::TestStore theStore{scratch, "policy-store.db"};
    std::string store, backup;
    std::vector<std::string> env;
};

// Imports twice, for two servers and with the options in a different order, then compares the
// complete junction listing. Named junctions are listed by point, so /apps precedes /jct1 although
// it comes later in the backup, and the unnamed one follows them.
TEST_F(BackfillTool, ImportShowsTheJunctionsOfTheServer)
{
    zqtest::RunResult run = tool({"-s", "quorvexd-web1", "-p", kPassword, "-f", backup,
                                  "-v", "HV3.7.1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // The program closed the store: a file's log went into it and is gone.
    struct stat st;
    // The size is read only when stat succeeded: on Postgres or with no log file the condition is
    // already true. The failure message can therefore print st_size without reading an unset
    // value.
    EXPECT_TRUE(zqtest::onPostgres() || stat((store + "-wal").c_str(), &st) != 0 ||
                st.st_size == 0)
        << st.st_size;
    // An instance server, addressed instance first as in its principal.
    zqtest::writeFile(backup, "<ZQOBJ QXROUTE>\n<NAME>/inst</NAME>\n</ZQOBJ>\n");
    // The new backup has unindented lines, so its record counts 11 + 19 + 12 = 42 bytes, where the
    // indented /apps record of the same shape counts 46.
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
    // Searches for a part of the listing, since other sections surround the task and the /apps
    // record follows the text compared here. The outer tags lose their indentation while the inner
    // lines keep theirs, and a record without a name gives an absent point instead of an empty
    // one.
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

// Failures after the login are reported on standard error, while a failed login is reported on
// standard output. The two store cases use a backup without records and still expect the store's
// message, which pins down that the login comes before the backup is judged.
TEST_F(BackfillTool, FailuresEndWithStatusOneAndTheirOwnOutput)
{
    // This record is 16 + 16 + 9 = 41 bytes long. The zero byte inside the second record is
    // therefore expected at 41 + 16 + 7 = 64, and the one after both records at 2 * 41 + 10 = 92.
    const std::string record = "<ZQOBJ QXROUTE>\n<NAME>/z</NAME>\n</ZQOBJ>\n";
    // Built with an explicit length, because a string made from a plain literal would end at the
    // zero byte and the damaged backups would lose it.
    const std::string zero(1, '\0');
    struct Backup {
        const char *file;
        std::string bytes;
    } backups[] = {
        {"empty.xml", ""},
        {"norecord.xml", "<BACKUP>\n</BACKUP>\n"},
        {"zero-before.xml", "<BACKUP>" + zero + "\n" + record + record},
        {"zero-inside.xml", record + "<ZQOBJ QXROUTE>\n<NAME>/" + zero + "</NAME>\n</ZQOBJ>\n"},
        {"zero-after.xml", record + record + "</BACKUP>\n" + zero},
    };
    for (const Backup &b : backups)
        zqtest::writeFile(scratch.file(b.file), b.bytes);
    /* A store never made, and one that is something else: a text file, or
     * a database of another application. */
    zqtest::TestStore none{scratch, "none.db"}, foreign{scratch, "norecord.xml"};
    // With files, the text file norecord.xml written above doubles as the foreign store. On
    // Postgres a database is needed instead, and the table gives it content that is not a policy
    // store's.
    if (zqtest::onPostgres()) {
        ASSERT_EQ(foreign.sql("CREATE TABLE orders(id integer)"), "");
    }
    // A command line that is valid except for the file, so that a failure can only come from the
    // backup or from the store named in the environment. An empty name stands for the scratch
    // folder itself.
    auto args = [&](const std::string &file) {
        return std::vector<std::string>{"-s", "quorvexd-web1", "-p", kPassword, "-f",
                                        scratch.file(file), "-v", "HV3.7.1"};
    };
    auto line = [&](const std::string &file, const std::string &why) {
        return "The backup file " + scratch.file(file) + " " + why + "\n";
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
        std::vector<std::string> env;  /* replaces the test's own */
    } cases[] = {
        {"missing backup file", args("none.xml"), "",
         line("none.xml", "cannot be read: No such file or directory."), {}},
        {"a folder for a backup", args(""), "", line("", "cannot be read: Is a directory."), {}},
        {"empty backup", args("empty.xml"), "", line("empty.xml", "is empty."), {}},
        {"backup without a junction", args("norecord.xml"), "",
         line("norecord.xml", "holds no junction record."), {}},
        {"zero byte before the records", args("zero-before.xml"), "",
         line("zero-before.xml", "is damaged: it holds a zero byte at offset 8."), {}},
        {"zero byte inside a record", args("zero-inside.xml"), "",
         line("zero-inside.xml", "is damaged: it holds a zero byte at offset " +
                                     std::to_string(record.size() + 23) + "."),
         {}},
        {"zero byte after the records", args("zero-after.xml"), "",
         line("zero-after.xml", "is damaged: it holds a zero byte at offset " +
                                    std::to_string(2 * record.size() + 10) + "."),
         {}},
        {"wrong password: the first message on standard output",
         {"-s", "quorvexd-web1", "-p", "wrong", "-f", backup, "-v", "HV3.7.1"},
         "The administrator's user name or password was not accepted.\n", "", {}},
        {"no store: the first message names it and says what to do", args("norecord.xml"),
         "The policy store " + none.location() + " cannot be opened: " +
             (zqtest::onPostgres() ? "the database holds no policy store"
                                   : "No such file or directory") +
             "; create it with \"policystore init\".\n",
         "", {"ZQ_POLICY_STORE=" + none.location()}},
        {"not a store: the first message says so", args("norecord.xml"),
         (zqtest::onPostgres() ? "The database " : "The file ") + foreign.location() +
             " is not a policy store.\n",
         "", {"ZQ_POLICY_STORE=" + foreign.location()}},
        {"unknown server: the refused task and its message",
         {"-s", "quorvexd-nohost", "-p", kPassword, "-f", backup, "-v", "HV3.7.1"}, "",
         "zqadmin_server_performtask(quorvexd-nohost)\n"
         "\nThe server quorvexd-nohost is not known to the policy store.\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::RunOptions options;
        options.extraEnv = c.env.empty() ? env : c.env;  /* another store, or ours */
        zqtest::RunResult run = zqtest::runProgram(kTool, c.args, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // This looks at the fixture's own store after all the cases have run, so one refused run that
    // left a junction behind would show here.
    EXPECT_EQ(junctions(), "junctions:\n") << "nothing was imported";
    EXPECT_FALSE(zqtest::fileExists(scratch.file("none.db"))) << "a failed login makes no store";
}

/* Tests run as root, which reads any file: the unreadable backup is tried
 * by an unprivileged user, with a store of its own that it can use. */
TEST_F(BackfillTool, UnreadableBackupSaysSo)
{
    // Only root can change to another user and give files away, so the test is skipped elsewhere
    // instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // The other user must be able to pass through the scratch folder to reach the store and the
    // backup.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    if (!zqtest::onPostgres()) {
        ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
    }
    // Owning the folder, not just the store file, lets the unprivileged tool create the log that a
    // file store keeps beside itself. Without it the run could fail at the store before reaching
    // the backup.
    ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    const std::string locked = scratch.file("locked.xml");
    // Written after the ownership changes, so the file still belongs to root, and mode 0600 shuts
    // out user 65534.
    zqtest::writeFile(locked, kBackup, 0600);
    zqtest::RunOptions options;
    options.extraEnv = env;
    // Clearing the supplementary groups matters as much as changing the user and group ids, since
    // the process would otherwise keep root's group memberships.
    zqtest::RunResult run = zqtest::runProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", kTool, "-s", "quorvexd-web1", "-p",
         kPassword, "-f", locked, "-v", "HV3.7.1"},
        options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "The backup file " + locked + " cannot be read: Permission denied.\n");
    // The same user reads it once it may.
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
    // Repeats the same command with only the file's owner changed. Its success shows that the
    // earlier refusal came from the backup's permissions and not from the store or the change of
    // user.
    run = zqtest::runProgram("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", kTool, "-s",
                              "quorvexd-web1", "-p", kPassword, "-f", locked, "-v", "HV3.7.1"},
                             options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// A password given with -p takes precedence over the environment even when it is the wrong one. An
// empty variable and an empty server name count as not given, so they lead to the usage text and
// not to a failed login.
TEST_F(BackfillTool, PasswordFromTheEnvironmentOrFromMinusP)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out, err;
    } cases[] = {
        {"from the environment", {"-s", "quorvexd-web1", "-f", backup, "-v", "HV3.7.1"},
         {"ZQ_ADMIN_PASSWORD=" + kPassword}, 0, "", ""},
        {"-p wins over a wrong environment",
         {"-s", "quorvexd-web1", "-p", kPassword, "-f", backup, "-v", "HV3.7.1"},
         {"ZQ_ADMIN_PASSWORD=wrong"}, 0, "", ""},
        {"-p wins with a wrong password",
         {"-s", "quorvexd-web1", "-p", "wrong", "-f", backup, "-v", "HV3.7.1"},
         {"ZQ_ADMIN_PASSWORD=" + kPassword}, 1,
         "The administrator's user name or password was not accepted.\n", ""},
        {"neither", {"-s", "quorvexd-web1", "-f", backup, "-v", "HV3.7.1"}, {}, 1, "", kUsage},
        {"an empty variable is not a password",
         {"-s", "quorvexd-web1", "-f", backup, "-v", "HV3.7.1"}, {"ZQ_ADMIN_PASSWORD="}, 1, "",
         kUsage},
        {"an empty server name", {"-s", "", "-p", kPassword, "-f", backup, "-v", "HV3.7.1"}, {},
         1, "", kUsage},
    };
    int tasks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::RunOptions options;
        options.extraEnv = env;
        options.extraEnv.insert(options.extraEnv.end(), c.env.begin(), c.env.end());
        // Removes a value inherited from whoever runs the tests, which would make the "neither"
        // case succeed. The first case also needs the value in extraEnv to survive this removal.
        options.unsetEnv = {"ZQ_ADMIN_PASSWORD"};
        zqtest::RunResult run = zqtest::runProgram(kTool, c.args, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // The store is shared by all the cases, so the expected count accumulates: it is 1 and 2
        // after the two successful runs and stays at 2 through the four refused ones.
        tasks += c.status == 0 ? 1 : 0;
        EXPECT_EQ(importTasks(), tasks) << "a task is sent only when the run succeeds";
    }
}

// The password "x" is not the store's, yet the usage text is expected and standard output stays
// empty, so options must be checked before the login. In the unknown option case all the required
// options are present, which shows that one bad option is enough to refuse the run.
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
            // Guards the subtraction below: with output shorter than the usage text it would wrap
            // around and substr would throw. Only the end is compared exactly, because getopt's
            // own wording comes first.
            ASSERT_GE(run.err.size(), kUsage.size());
            EXPECT_EQ(run.err.substr(run.err.size() - kUsage.size()), kUsage);
            EXPECT_NE(run.err.find(c.getoptSays), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(junctions(), "junctions:\n");
}

TEST_F(BackfillTool, LaterOptionsReplaceEarlierOnesAndOtherWordsAreIgnored)
{
    // The first server and password would each make the run fail, so success proves that the later
    // values replaced them. The word "stray" stands before further options, so parsing must carry
    // on past it.
    zqtest::RunResult run = tool({"-s", "quorvexd-nohost", "-p", "wrong", "stray", "-f", backup,
                                  "-v", "HV3.7.1", "-s", "quorvexd-web1", "-p", kPassword});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(junctions().find("/Quorvex/web1 /jct1 "), std::string::npos);
}

/* Runs the tool with a FIFO as its backup, so that it waits in the open of
 * the backup, after the login, while its command line, environment and
 * memory are read: the password must be in none of them. */
TEST_F(BackfillTool, ThePasswordIsGoneOnceTheLoginIsDone)
{
    std::string fifo = scratch.file("backup.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string storeEntry = "ZQ_POLICY_STORE=" + store;
    std::string passwordEntry = "ZQ_ADMIN_PASSWORD=" + kPassword;
    // Here args includes the program name as its first element, because posix_spawn is called
    // directly and takes the complete argument vector. The password is attached to -p as one
    // argument, so only a part of that argument has to disappear.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {"-p", {kTool, "-s", "quorvexd-web1", "-p" + kPassword, "-f", fifo, "-v", "HV3.7.1"},
         {storeEntry}},
        {"the environment", {kTool, "-s", "quorvexd-web1", "-f", fifo, "-v", "HV3.7.1"},
         {storeEntry, passwordEntry}},
    };
    // The check can fail: this process holds the password.
    ASSERT_TRUE(zqtest::processMemoryHolds(getpid(), kPassword));
    // Not const, since the argument arrays need writable char pointers. They point into this
    // case's strings, which must stay alive and unmoved until the process has been spawned.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> argv, envp;
        for (std::string &arg : c.args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        for (std::string &entry : c.env)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        pid_t pid = 0;
        // The child receives exactly the entries in envp and inherits none of the test's own
        // environment, so the password can reach it only by the route under test.
        ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

        // The writer's open succeeds once the tool has opened the FIFO to read.
        int fd = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            // ENXIO means that no reader has the FIFO open yet, which is the one error worth
            // waiting out.
            ASSERT_EQ(errno, ENXIO);
            // Polls without blocking, so a tool that dies early is reported at once with its
            // status instead of after the 60 second deadline.
            if (waitpid(pid, &status, WNOHANG) == pid)
                FAIL() << "the tool ended before reading its backup, status " << status;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "the tool never opened its backup";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The three readings must be taken before anything is written. The tool has the FIFO open
        // but finds no data in it, so it cannot finish, and its /proc entries stay available.
        std::string proc = "/proc/" + std::to_string(pid);
        std::string cmdline = zqtest::readFile(proc + "/cmdline");
        std::string environment = zqtest::readFile(proc + "/environ");
        bool inMemory =
            !zqtest::kRuntimeCopiesStartup && zqtest::processMemoryHolds(pid, kPassword);
        // The kernel shows a command line as each argument followed by a zero byte. Rebuilding
        // that form gives the length expected when the password is overwritten in place and not
        // cut out.
        std::string unchanged;
        for (const std::string &arg : c.args)
            unchanged += arg + '\0';
        // Turns blocking mode back on, so that the write delivers the whole backup and does not
        // stop short when the pipe is full.
        ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
        EXPECT_EQ(write(fd, kBackup.data(), kBackup.size()), static_cast<ssize_t>(kBackup.size()));
        // Closing the only writer gives the tool its end of file. Without it the tool would keep
        // reading and the waitpid below would not return.
        close(fd);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << "the password is still shown";
        EXPECT_EQ(cmdline.size(), unchanged.size()) << "only the password's bytes change";
        // The explicit length of 15 covers 13 characters, the zero byte and the dash; a plain
        // literal would end at the zero byte. Finding it shows that the arguments around the
        // password keep their boundaries.
        EXPECT_NE(cmdline.find(std::string("quorvexd-web1\0-", 15)), std::string::npos);
        EXPECT_EQ(environment.find(kPassword), std::string::npos)
            << "the environment still shows it";
        EXPECT_NE(environment.find(storeEntry), std::string::npos) << "the rest stays";
        if (std::string(c.name) == "-p" || !zqtest::kSanitizerCopiesEnvironment) {
            EXPECT_FALSE(inMemory) << "a copy of the password is still in memory";
        }
    }
    EXPECT_NE(junctions().find("/Quorvex/web1 /jct1 "), std::string::npos);
}

/* A cluster of the test's own, started and removed by the project's
 * script, so that stopping its server disturbs no other test. */
struct OwnCluster {
    std::string dir, uri;
    // The script prints the connection URI on its first line. A constructor cannot use ASSERT, so
    // a failed start is only recorded here, and the test must check that uri is not empty before
    // using it.
    explicit OwnCluster(const std::string &folder) : dir(folder)
    {
        zqtest::RunResult r = script({"start", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        uri = r.out.substr(0, r.out.find('\n'));
    }
    // Runs on every way out of the test, including an early return from an ASSERT, so the server
    // does not outlive it.
    ~OwnCluster() { script({"stop", dir}); }
    static zqtest::RunResult script(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {zqtest::sourceFile("../scripts/pgcluster.sh")};
        all.insert(all.end(), args.begin(), args.end());
        return zqtest::runProgram("/bin/bash", all);
    }
    /* Rows of a query on one of its databases, columns joined by '|'. */
    std::vector<std::string> rows(const std::string &database, const std::string &query) const
    {
        std::string at = uri;
        // Swaps the ten characters "/postgres?" for the wanted database, for example "/policy?",
        // and keeps the connection parameters after it. The URI must contain that text, or replace
        // throws.
        at.replace(at.find("/postgres?"), 10, "/" + database + "?");
        std::vector<std::string> out;
        // Each call opens a connection of its own and so sees only committed data. If connecting
        // fails, the status check below reports it and the result has no rows.
        PGconn *conn = PQconnectdb(at.c_str());
        PGresult *result = PQexec(conn, query.c_str());
        // Statements without rows, such as CREATE DATABASE, end with COMMAND_OK and give an empty
        // vector.
        EXPECT_TRUE(PQresultStatus(result) == PGRES_TUPLES_OK ||
                    PQresultStatus(result) == PGRES_COMMAND_OK)
            << PQerrorMessage(conn);
        for (int i = 0; i < PQntuples(result); ++i) {
            std::string row;
            for (int c = 0; c < PQnfields(result); ++c)
                row += (c ? "|" : "") + std::string(PQgetvalue(result, i, c));
            out.push_back(row);
        }
        PQclear(result);
        PQfinish(conn);
        return out;
    }
};

/* The server stops while the import is under way: the program fails with
 * the server's reason, and once the server is back nothing of the import
 * is there. */
TEST(ServerStoreBackfill, AServerThatGoesAwayMidImportLeavesNothingHalfDone)
{
    zqtest::ScratchDir scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    OwnCluster cluster(scratch.file("cluster"));
    ASSERT_FALSE(cluster.uri.empty());
    cluster.rows("postgres", "CREATE DATABASE policy");
    std::string store = cluster.uri;
    store.replace(store.find("/postgres?"), 10, "/policy?");

    zqtest::RunOptions init;
    init.stdinText = kPassword + "\n";
    init.extraEnv = {"ZQ_POLICY_STORE=" + store};
    ASSERT_EQ(zqtest::runProgram(kStoreCommand, {"init"}, init).status, 0);
    ASSERT_EQ(setenv("ZQ_POLICY_STORE", store.c_str(), 1), 0);
    zqadmin_context_t *ctx = nullptr;
    zqadmin_response_t *rsp = nullptr;
    ASSERT_EQ(hvadmin_context_local(&ctx, &rsp), 1);
    zqadmin_free(rsp);
    EXPECT_EQ(zqadmin_protobj_create(ctx, "/Quorvex/web1", 5, "Quorvex Server Object", &rsp), 1);
    zqadmin_free(rsp);
    hvadmin_context_close(ctx);
    // The store has been prepared, and from here on each program gets its address explicitly
    // through extraEnv.
    unsetenv("ZQ_POLICY_STORE");

    std::string backup;
    const std::string filler(1000, 'f');
    // Makes 2000 records of a little over 1000 bytes each, so more than two million bytes have to
    // be undone when the import is broken off.
    for (int i = 0; i < 2000; ++i)
        backup += "<ZQOBJ QXROUTE>\n<NAME>/j" + std::to_string(i) + "</NAME>\n<F>" + filler +
                  "</F>\n</ZQOBJ>\n";
    zqtest::writeFile(scratch.file("backup.xml"), backup);

    // Another session holds the junctions, so the import, its records sent,
    // waits there until the server goes.
    PGconn *holder = PQconnectdb(store.c_str());
    // The transaction stays open, so the lock is held until this session ends. SHARE mode blocks
    // writers but lets readers in, which is why the count further down can run while the import
    // waits.
    PGresult *held = PQexec(holder, "BEGIN; LOCK TABLE junctions IN SHARE MODE");
    EXPECT_EQ(PQresultStatus(held), PGRES_COMMAND_OK) << PQerrorMessage(holder);
    PQclear(held);
    zqtest::RunResult run;
    // The import blocks until the server goes, so it needs its own thread. It writes to run
    // through a reference, and run must not be read before the join.
    std::thread importing([&] {
        zqtest::RunOptions options;
        options.extraEnv = {"ZQ_POLICY_STORE=" + store, "ZQ_POLICY_STORE_WAIT_MS=120000"};
        run = zqtest::runProgram(kTool, {"-s", "quorvexd-web1", "-p", kPassword, "-f",
                                         scratch.file("backup.xml"), "-v", "HV3.7.1"},
                                 options);
    });
    bool underWay = false;
    for (int i = 0; i < 6000 && !underWay; ++i) {
        // Looks for a session on the policy database that is waiting for a lock. The holder does
        // not match, because it already has its lock and is merely idle. With 6000 rounds of 20 ms
        // the loop allows at least 120 seconds.
        underWay = !cluster.rows("postgres", "SELECT 1 FROM pg_stat_activity WHERE datname ="
                                             " 'policy' AND wait_event_type = 'Lock'")
                        .empty();
        if (!underWay)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Deliberately not an ASSERT: returning while the thread is still joinable would terminate the
    // whole test program. The halt's status is likewise checked only after the join.
    EXPECT_TRUE(underWay) << "the import was never seen under way";
    EXPECT_EQ(cluster.rows("policy", "SELECT count(*) FROM junctions"),
              std::vector<std::string>{"0"});
    zqtest::RunResult halted = OwnCluster::script({"halt", cluster.dir});
    importing.join();
    PQfinish(holder);
    EXPECT_EQ(halted.status, 0) << halted.err;
    EXPECT_EQ(run.status, 1);
    // Calling rfind with position 0 tests for a prefix. The text after it is the database's own
    // reason, whose wording is left open.
    EXPECT_EQ(run.err.rfind("zqadmin_server_performtask(quorvexd-web1)\n\n"
                            "The policy store cannot be used.\n\n"
                            "The policy store " + store + " could not complete the operation: ",
                            0),
              0u)
        << run.err;

    ASSERT_EQ(OwnCluster::script({"resume", cluster.dir}).status, 0);
    // Both tables are checked after the restart, since a task row without its junctions would also
    // be a half-finished import.
    EXPECT_EQ(cluster.rows("policy", "SELECT count(*) FROM junctions"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(cluster.rows("policy", "SELECT count(*) FROM server_tasks"),
              std::vector<std::string>{"0"});
}

} // namespace
