// policyseed_tool end to end: the real program over a real policy store
// made by the store's own command (a file in a scratch folder, or a
// database of the test cluster).
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <memory>
#include <unistd.h>

namespace {

using zqtest::RunResult;

// An array and not a pointer, because the memory test uses sizeof on it: 17 characters and the
// closing NUL make 18 bytes. init() gives this text to the new store, so a run that passes it is
// expected to log in.
const char kPassword[] = "Cobalt-Ferry-4471";

// Holds one store for each test and the ways to reach it: policystore() and the helpers on it
// prepare and print the store, tool() runs the program under test, and sql() changes rows behind
// both programs' backs. A test usually calls init() first, since the store has no content to
// configure until then. Expected results are compared with the text of show(), so a change in that
// printout breaks many tests at once.
class PolicyseedTool : public testing::Test {
protected:
    // The order of these three members matters: they are built from top to bottom, so theStore can
    // use dir and store can ask theStore. They are destroyed in reverse, so the scratch folder
    // outlives the store object made with it.
    zqtest::ScratchDir dir;
    zqtest::TestStore theStore{dir};
    std::string store = theStore.location();

    // Programs find the store through this environment, which is built from the member store at
    // each call. BadStores relies on that: it assigns another path to store, and later runs go
    // there while theStore stays as it was.
    zqtest::RunOptions env(std::vector<std::string> more = {}) const
    {
        zqtest::RunOptions options;
        options.extraEnv = {"ZQ_POLICY_STORE=" + store};
        options.extraEnv.insert(options.extraEnv.end(), more.begin(), more.end());
        return options;
    }

    RunResult policystore(const std::vector<std::string> &args, const std::string &input = "")
    {
        zqtest::RunOptions options = env();
        options.stdinText = input;
        return zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, args, options);
    }

    // The password goes in on standard input with a newline, not as an argument. ASSERT_EQ needs a
    // function returning void, and on failure it leaves init() alone: the calling test goes on,
    // with the failure recorded.
    void init()
    {
        RunResult r = policystore({"init"}, std::string(kPassword) + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* A store command that must succeed. */
    void prepare(const std::vector<std::string> &args)
    {
        RunResult r = policystore(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Uses EXPECT_EQ because ASSERT_EQ cannot stand in a function that returns a value. After a
    // failed command the caller still gets whatever was printed, so its own comparison may fail as
    // well.
    std::string show()
    {
        RunResult r = policystore({"show"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The strings in more are NAME=value pairs, placed after the store's own variable. No password
    // is added here: a caller passes -p in args or ZQ_ADMIN_PASSWORD in more.
    RunResult tool(std::vector<std::string> args, std::vector<std::string> more = {})
    {
        return zqtest::runProgram(ZQ_PROGRAM_POLICYSEED_TOOL, args, env(more));
    }

    RunResult configure(const std::string &host)
    {
        return tool({"-c", "-h", host, "-p", kPassword});
    }

    // Reaches the rows without either program, for states their commands do not produce in these
    // tests, such as a missing administrator. An empty answer counts as success; other text is
    // shown as the failure.
    void sql(const char *statement) { ASSERT_EQ(theStore.sql(statement), ""); }
};

/* Cases about store files (SQLite), and about database servers
 * (PostgreSQL). */
class FileStorePolicyseed : public PolicyseedTool {};
// Neither subclass adds anything to the fixture. What differs is the suite name in front of each
// test, by which a GoogleTest filter can pick the cases for one kind of store.
class ServerStorePolicyseed : public PolicyseedTool {};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Replaces from left to right and goes on searching behind the inserted text, so a value of to
// that contains from is not replaced again. With "@P @P" and "/a", the match at 0 gives "/a @P",
// the search resumes at 2, finds 3 and gives "/a /a". The text in from must not be empty: an empty
// string matches everywhere and the loop would not end.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The first run is held against a stored printout and the second against the first, so the test
// fixes both what is made and that repeating it adds, removes and reports nothing.
TEST_F(PolicyseedTool, ConfigureTwiceChangesNothing)
{
    init();
    RunResult r = configure("web1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    std::string once = show();
    // The printout names the store's location, which differs from run to run. The fixture file has
    // @STORE@ in that place, filled in here before comparing.
    EXPECT_EQ(once, replaced(zqtest::readFile(zqtest::sourceFile(
                                 "policyseed/fixtures/show-configured-web1.txt")),
                             "@STORE@", store));

    r = configure("web1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(show(), once);
}

TEST_F(PolicyseedTool, InstanceAndRegistryTypeShapeTheNames)
{
    init();
    // The instance lands in two different places: in front of the member name, i2-quorvexd-web1,
    // and behind the host in the object name, /Quorvex/web1-i2. The member also has dashes where a
    // plain configure writes quorvexd/web1.
    RunResult r = tool({"-c", "-h", "web1", "-p", kPassword, "-r", "active_directory", "-b",
                        "TRUE", "-i", "i2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string s = show();
    EXPECT_TRUE(contains(s, "    member: i2-quorvexd-web1\n")) << s;
    EXPECT_TRUE(contains(s, "  /Quorvex/web1-i2 (type 5) Quorvex Server Object\n")) << s;
}

TEST_F(PolicyseedTool, WhatIsThereBeforeConfigure)
{
    // Each case spoils a new store with one command and then configures. Only the missing group is
    // fatal, and even there /Quorvex/web1 remains: the steps before the failure are not taken
    // back. A group whose DN is absent or does not fit gives su-admins and su-excluded an empty dn
    // with status 0. An ACL named default-quorvex that exists beforehand is left without
    // description or entries, and /Quorvex gets no ACL attached.
    struct Case {
        const char *name;
        std::vector<std::string> setup;
        int status;
        std::string err;
        std::vector<std::string> shown;  /* parts of the store afterwards */
    } cases[] = {
        {"no zqacld-servers", {"remove-group", "zqacld-servers"}, 1,
         "zqadmin_group_get(zqacld-servers)\n\nThe group zqacld-servers does not exist.\n"
         "qxazn_get_group_dn(su-admins) failed.\n",
         {"  /Quorvex/web1 (type 5)"}},
        {"zqacld-servers without a DN", {"set-group-dn", "zqacld-servers"}, 0, "",
         {"  su-admins\n    dn: \n", "  su-excluded\n    dn: \n"}},
        {"a DN without the name", {"set-group-dn", "zqacld-servers", "cn=acl,o=acme"}, 0, "",
         {"  su-admins\n    dn: \n", "  su-excluded\n    dn: \n"}},
        {"a default ACL of its own", {"add-acl", "default-quorvex"}, 0, "",
         {"acls:\n  default-quorvex\n    description: \nserver tasks:\n",
          "  /Quorvex (type 10) Quorvex Objectspace\n    acl: (none)\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is built once for the whole test, not for each case, so the store has to be
        // dropped and made anew here. Otherwise one case's objects would decide the next one's
        // result.
        theStore.remove();
        init();
        prepare(c.setup);
        RunResult r = configure("web1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::string s = show();
        for (const std::string &part : c.shown)
            EXPECT_TRUE(contains(s, part)) << part << "\nin\n" << s;
        // The DN lookup that fails comes before the group is made, so su-admins must be absent.
        // The two leading spaces and the newline tie the search to the group's own heading line.
        if (c.status != 0) {
            EXPECT_FALSE(contains(s, "  su-admins\n")) << "made after the failure";
        }
    }
}

TEST_F(PolicyseedTool, UnconfigureLeavesWhatServersShare)
{
    init();
    // Two hosts are needed: web2 shows that removing web1 spares a neighbour as well as the shared
    // groups, objectspace and ACL.
    ASSERT_EQ(configure("web1").status, 0);
    ASSERT_EQ(configure("web2").status, 0);
    RunResult r = tool({"-u", "-h", "web1", "-p", kPassword});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string s = show();
    EXPECT_FALSE(contains(s, "quorvexd/web1")) << s;
    // The blank after the name is part of the check. The printout continues with " (type 5)", so
    // this matches web1 itself and not a longer name such as /Quorvex/web1-i2.
    EXPECT_FALSE(contains(s, "/Quorvex/web1 ")) << s;
    for (const char *kept : {"member: quorvexd/web2", "  /Quorvex/web2 (type 5)", "  su-admins\n",
                             "  su-excluded\n", "objectspaces:\n  /Quorvex (type 10)",
                             "  /Quorvex (type 10) Quorvex Objectspace\n    acl: default-quorvex\n",
                             "  default-quorvex\n    description: Default Quorvex ACL\n"})
        EXPECT_TRUE(contains(s, kept)) << kept;

    // Removing a host that is already gone is not a failure: each of the three memberships and the
    // object gets its message, the run goes through all four, and the status stays 0 with the
    // store unchanged.
    r = tool({"-u", "-h", "web1", "-p", kPassword});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "zqadmin_group_removemember(securitygroup)\n\n"
              "quorvexd/web1 is not a member of the group securitygroup.\n"
              "zqadmin_group_removemember(quorvex-servers)\n\n"
              "quorvexd/web1 is not a member of the group quorvex-servers.\n"
              "zqadmin_group_removemember(viduviv-servers)\n\n"
              "quorvexd/web1 is not a member of the group viduviv-servers.\n"
              "zqadmin_protobj_delete(/Quorvex/web1)\n\n"
              "The protected object /Quorvex/web1 does not exist.\n");
    EXPECT_EQ(show(), s);
}

// The whole printed block of the default ACL as the program makes it, including the order of
// entries and of permission letters. Tests put "acls:\n" before it and the next heading after it,
// so an extra entry or an extra ACL in between makes the match fail.
const char kFreshAcl[] = "  default-quorvex\n"
                         "    description: Default Quorvex ACL\n"
                         "    group zq-admin: Tcmdbvarxls\n"
                         "    group quorvex-servers: Tgmdbrxls\n"
                         "    user vir_arazaz: TcmdbBvarxls\n"
                         "    any-other: rTx\n"
                         "    unauthenticated: T\n";

TEST_F(PolicyseedTool, UpgradeOfAConfiguredStoreOnlyConfigures)
{
    init();
    ASSERT_EQ(configure("web1").status, 0);
    std::string before = show();
    // None of -c, -g and -u is given, and the run does the upgrade's work, as the failure cases
    // further down also show. On a store that is already configured it must leave the same text as
    // before.
    RunResult r = tool({"-h", "web1", "-p", kPassword});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(show(), before);
}

TEST_F(PolicyseedTool, UpgradeOfAnEarlierReleaseBacksUpTheDefaultAcl)
{
    init();
    prepare({"old-default-acl"});
    RunResult r = tool({"-g", "-h", "web1", "-p", kPassword});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string s = show();
    // One unbroken match from "acls:" to "server tasks:" shows that exactly these two ACLs exist.
    // The old entries move to default-quorvex-bak in their old order, with any-other still at Tr,
    // while default-quorvex is made fresh and has rTx there. Editing the old ACL in place would
    // not give this text.
    EXPECT_TRUE(contains(s, std::string("acls:\n") + kFreshAcl +
                                "  default-quorvex-bak\n"
                                "    description: \n"
                                "    user vir_arazaz: TcmdbBvarxls\n"
                                "    group zq-admin: Tcmdbvarxls\n"
                                "    group quorvex-servers: Tgmdbrxls\n"
                                "    unauthenticated: T\n"
                                "    any-other: Tr\n"
                                "server tasks:\n"))
        << s;
    EXPECT_TRUE(contains(s, "objectspaces:\n  /Quorvex (type 10) Quorvex Objectspace\n"));
    EXPECT_TRUE(contains(s, "  /Quorvex (type 10) Quorvex Objectspace\n    acl: default-quorvex\n"));
    EXPECT_TRUE(contains(s, "    member: quorvexd/web1\n"));
    EXPECT_FALSE(contains(s, "cell_admin"));
}

TEST_F(PolicyseedTool, UpgradeFailuresStopBeforeConfigure)
{
    // Here setup is a list of commands, run in order, and may be empty. The second case is a store
    // straight from init: with no default ACL there is nothing to back up, and the upgrade ends
    // with the lookup's error.
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> setup;
        std::string err;
    } cases[] = {
        {"backup ACL there already",
         {{"old-default-acl"}, {"add-acl", "default-quorvex-bak"}},
         "zqadmin_acl_create(default-quorvex-bak)\n\n"
         "The ACL default-quorvex-bak already exists.\n"},
        {"neither /Quorvex nor its default ACL", {},
         "zqadmin_acl_get(default-quorvex)\n\nThe ACL default-quorvex does not exist.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        theStore.remove();
        init();
        for (const auto &command : c.setup)
            prepare(command);
        // Taken after the setup commands, so the comparison at the end covers just what the
        // upgrade did. Both failures must come before the first lasting change.
        std::string before = show();
        RunResult r = tool({"-h", "web1", "-p", kPassword});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(show(), before);
    }
}

TEST_F(PolicyseedTool, LoginFailures)
{
    init();
    std::string before = show();
    // The general message comes first and is the same in both failures of this test; the second
    // one tells a wrong password from an unknown administrator.
    RunResult r = tool({"-c", "-h", "web1", "-p", "Wrong-Guess-0093"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "\nThe administrator's user name or password was not accepted.\n"
              "\nThe password given for the administrator vir_arazaz is not correct.\n");
    EXPECT_EQ(show(), before);

    // With the administrator's row gone the correct password is refused too. This has to come
    // after the comparison with before, since it changes the store itself.
    sql("DELETE FROM administrators");
    r = configure("web1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nThe administrator's user name or password was not accepted.\n"
              "\nThe administrator vir_arazaz is not defined in the policy store.\n");
}

TEST_F(FileStorePolicyseed, PasswordIsNeverKeptInClear)
{
    init();
    ASSERT_EQ(configure("web1").status, 0);
    // SQLite in write-ahead mode keeps recent pages in the file with the -wal suffix until they
    // are copied into the main file, so looking at the main file alone could miss a password. The
    // second file need not exist.
    for (const char *suffix : {"", "-wal"}) {
        std::string path = store + suffix;
        if (zqtest::fileExists(path)) {
            EXPECT_FALSE(contains(zqtest::readFile(path), kPassword)) << path;
        }
    }
    RunResult r = tool({"-c", "-h", "web1", "-p", "Wrong-Guess-0093"});
    EXPECT_FALSE(contains(r.err + r.out, "Wrong-Guess-0093"));
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

/* Runs the program while the test holds the store's write lock, so that it
 * waits inside its first write, after the login; once it sleeps there its
 * command line, environment and memory are read.  The password must be in
 * none of them. */
TEST_F(PolicyseedTool, ThePasswordIsGoneOnceTheLoginIsDone)
{
    // The expected command lines contain NUL bytes, so their lengths are given: 16+3+3+5+3 = 30
    // bytes up to and including "-p", and 27 without it. The -p case then adds 18 zero bytes, the
    // 17 characters of the password and its terminator. So the argument is blanked in place and
    // the command line keeps its length.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string cmdline;  /* what /proc shows */
    } cases[] = {
        {"-p", {"policyseed_tool", "-c", "-h", "web1", "-p", kPassword}, {},
         std::string("policyseed_tool\0-c\0-h\0web1\0-p\0", 30) +
             std::string(sizeof kPassword, '\0')},
        {"the environment", {"policyseed_tool", "-c", "-h", "web1"},
         {std::string("ZQ_ADMIN_PASSWORD=") + kPassword},
         std::string("policyseed_tool\0-c\0-h\0web1\0", 27)},
    };
    init();
    // The check can fail: this process holds the password.
    ASSERT_TRUE(zqtest::processMemoryHolds(getpid(), kPassword));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the fork, so that the child cannot get its first write done early. It is
        // held by pointer because it must be released in the middle of the loop body, before
        // waiting for the child.
        auto lock = std::make_unique<zqtest::StoreWriteLock>(theStore);

        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // These changes are made in the child after the fork, so the test's own environment
            // stays clear for the next case.
            setenv("ZQ_POLICY_STORE", store.c_str(), 1);
            // Must be longer than the polling below, which sleeps 1000 times 10 ms, about 10
            // seconds. With a shorter wait the program could give up on the lock before it is
            // examined.
            setenv("ZQ_POLICY_STORE_WAIT_MS", "20000", 1);
            // putenv keeps the pointer it is given instead of copying the text. That is fine here
            // because the strings belong to the table and live until execv hands the environment
            // to the new program.
            for (const std::string &e : c.env)
                putenv(const_cast<char *>(e.c_str()));
            // The first entry of args is the program's name, unlike in tool(), because the full
            // command line is compared later. The pointers refer to strings in the table, and
            // execv needs the closing null pointer.
            std::vector<char *> argv;
            for (const std::string &a : c.args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZQ_PROGRAM_POLICYSEED_TOOL, argv.data());
            // Reached only if execv fails. _exit leaves without running the exit handlers and
            // buffer flushes inherited from the test process, and status 127 makes the last check
            // of the loop fail.
            _exit(127);
        }
        // The store's busy wait sleeps, and the server shows its waiting
        // session; the login before never waits.
        std::string proc = "/proc/" + std::to_string(pid);
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // On PostgreSQL the lock object can tell that a session is queued behind it. For a
            // file store /proc/<pid>/wchan names the kernel function the process sleeps in, and a
            // name with nanosleep in it means the busy wait has begun.
            waiting = zqtest::onPostgres() ? lock->someoneWaits()
                                           : contains(zqtest::readFile(proc + "/wchan"), "nanosleep");
        }
        // EXPECT and not ASSERT: returning from here would skip waitpid and leave the child
        // unreaped.
        EXPECT_TRUE(waiting) << "the program never waited for the store";
        std::string cmdline = zqtest::readFile(proc + "/cmdline");
        std::string environment = zqtest::readFile(proc + "/environ");
        // Where kRuntimeCopiesStartup is set the scan is skipped and the answer is false, so on
        // such builds the command line and the environment are the checks that remain.
        bool inMemory =
            !zqtest::kRuntimeCopiesStartup && zqtest::processMemoryHolds(pid, kPassword);
        // Read last on purpose. If the process is no zombie now, it was alive during the three
        // readings above, and an empty command line or environment cannot come from a program that
        // had ended.
        std::string state = zqtest::readFile(proc + "/stat");
        // Lets the child finish its write. Waiting for it with the lock still held would last
        // until its own 20 seconds had run out, and it would then fail.
        lock.reset();
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);

        // In /proc/<pid>/stat the state letter follows the program name in parentheses, so ") Z "
        // marks a process that has ended but has not been waited for.
        EXPECT_FALSE(contains(state, ") Z ")) << "the program ended before the check: " << state;
        EXPECT_EQ(cmdline, c.cmdline);
        EXPECT_FALSE(contains(environment, kPassword)) << "the environment still shows it";
        // The memory result is left out just when the password came through the environment and a
        // sanitizer keeps its own copy of it. The -p case is checked regardless.
        if (c.env.empty() || !zqtest::kSanitizerCopiesEnvironment) {
            EXPECT_FALSE(inMemory) << "a copy of the password is still in memory";
        }
        // Status 0 shows that the program got past the login and finished its work, so what was
        // examined was a working run and not one about to fail.
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    }
}

TEST_F(PolicyseedTool, PasswordFromTheEnvironmentOrFromMinusP)
{
    const std::string usage =
        "Usage: policyseed_tool <-c|-u> -h <hostname> -p <password> [-v]\n"
        "  -c                 Configure\n"
        "  -g                 Upgrade\n"
        "  -u                 Unconfigure\n"
        "  -h <hostname>      Host to configure\n"
        "  -p <password>      Administrator password\n"
        "  -v                 Verbose mode\n"
        "  -r <regType>       User Registry Type\n"
        "  -b <boolInst>      Boolean Instance\n"
        "  -i <instance>      Instance\n";
    const std::string wrong = "Wrong-Guess-0093";
    const std::string loginFailed =
        "\nThe administrator's user name or password was not accepted.\n"
        "\nThe password given for the administrator vir_arazaz is not correct.\n";
    // The names of 254 and 253 characters mark the limit from both sides. The longer one gets the
    // usage text, the other reaches the login although it is one unbroken label. In the non-ASCII
    // name the literal is split before "b1" because b and 1 are hex digits and would otherwise be
    // read as part of the \xa9 escape.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"from the environment", {"-c", "-h", "web1"}, {"ZQ_ADMIN_PASSWORD=" + std::string(kPassword)},
         0, ""},
        {"-p wins over a wrong environment", {"-c", "-h", "web1", "-p", kPassword},
         {"ZQ_ADMIN_PASSWORD=" + wrong}, 0, ""},
        {"-p wins with a wrong password", {"-c", "-h", "web1", "-p", wrong},
         {"ZQ_ADMIN_PASSWORD=" + std::string(kPassword)}, 1, loginFailed},
        {"neither", {"-c", "-h", "web1"}, {}, 1, usage},
        {"an empty variable is not a password", {"-c", "-h", "web1"}, {"ZQ_ADMIN_PASSWORD="}, 1,
         usage},
        {"an empty host name", {"-c", "-h", "", "-p", kPassword}, {}, 1, usage},
        {"an empty host name, password from the environment", {"-u", "-h", ""},
         {"ZQ_ADMIN_PASSWORD=" + std::string(kPassword)}, 1, usage},
        // Host names are DNS names, checked before the login: with a wrong
        // password, a refused name gives the usage text, an accepted one
        // reaches the login.
        {"a blank host name", {"-c", "-h", " ", "-p", wrong}, {}, 1, usage},
        {"a host name with a slash", {"-c", "-h", "a/b", "-p", wrong}, {}, 1, usage},
        {"a host name with a newline", {"-c", "-h", "web1\n", "-p", wrong}, {}, 1, usage},
        {"a host name beyond ASCII", {"-c", "-h", "w\xc3\xa9" "b1", "-p", wrong}, {}, 1, usage},
        {"a host name of 254 characters", {"-c", "-h", std::string(254, 'a'), "-p", wrong}, {}, 1,
         usage},
        {"a host name of 253 characters", {"-c", "-h", std::string(253, 'a'), "-p", wrong}, {}, 1,
         loginFailed},
        {"letters, digits, '-', '_' and '.'", {"-c", "-h", "Web-1_a.example.COM", "-p", wrong}, {},
         1, loginFailed},
    };
    init();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = show();
        zqtest::RunOptions options = env(c.env);
        // Drops a password variable that the test run itself may have inherited; with it the
        // "neither" case would log in. Values from the table travel in extraEnv and are still
        // expected to reach the program. tool() has no way to unset a variable, so the program is
        // run directly.
        options.unsetEnv = {"ZQ_ADMIN_PASSWORD"};
        RunResult r = zqtest::runProgram(ZQ_PROGRAM_POLICYSEED_TOOL, c.args, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        std::string after = show();
        if (c.status == 0) {
            EXPECT_TRUE(contains(after, "    member: quorvexd/web1\n")) << after;
        } else {
            EXPECT_EQ(after, before);
            // A member line ending right after the slash would be the trace of an empty host name
            // taken as valid.
            EXPECT_FALSE(contains(after, "quorvexd/\n")) << after;
        }
        // Start each case from a store without web1.
        theStore.remove();
        init();
    }
}

// Each case builds something unusable at a path and expects status 1, no output, and one message
// that names the path. The wording separates a store that is absent, one that cannot be read, one
// that cannot be written, and a file that is something else.
TEST_F(FileStorePolicyseed, BadStores)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        std::string path;  /* relative to the scratch folder */
        std::string message;
    } cases[] = {
        {"missing", [](const std::string &) {}, "store.db",
         "The policy store @P cannot be opened: No such file or directory; create it with "
         "\"policystore init\".\n"},
        {"in a folder that is missing", [](const std::string &) {}, "none/store.db",
         "The policy store @P cannot be opened: No such file or directory; create it with "
         "\"policystore init\".\n"},
        {"below a plain file",
         [&](const std::string &) { zqtest::writeFile(dir.file("plain"), "x"); }, "plain/store.db",
         "The policy store @P cannot be read: Not a directory.\n"},
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "store.db",
         "The file @P is not a policy store.\n"},
        {"empty", [](const std::string &p) { zqtest::writeFile(p, ""); }, "store.db",
         "The file @P is not a policy store.\n"},
        {"text", [](const std::string &p) { zqtest::writeFile(p, "[stanza]\nkey = value\n"); },
         "store.db", "The file @P is not a policy store.\n"},
        {"another database",
         [](const std::string &p) {
             // A sound SQLite file with a foreign table: being a database is not enough to be
             // accepted as a policy store.
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
         },
         "store.db", "The file @P is not a policy store.\n"},
        {"damaged past its header",
         [&](const std::string &p) {
             init();
             std::string bytes = zqtest::readFile(p);
             // SQLite's file header is the first 100 bytes. It is kept, and the 3000 bytes after
             // it are overwritten with the same number of bytes, so the file still looks like a
             // database by its header and its size.
             bytes.replace(100, 3000, std::string(3000, '\x5a'));
             zqtest::writeFile(p, bytes, 0600);
         },
         "store.db", "The file @P is not a policy store.\n"},
        {"read-only",
         [&](const std::string &p) {
             init();
             chmod(p.c_str(), 0444);
         },
         "store.db", "The policy store @P is read-only.\n"},
        {"unreadable",
         [&](const std::string &p) {
             init();
             chmod(p.c_str(), 0);
         },
         "store.db", "The policy store @P cannot be read: Permission denied.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.path);
        // Has to come before make(): several of the lambdas call init(), which finds its target
        // through store. With the old value they would make the store somewhere else and then
        // change a path that does not exist.
        store = path;
        c.make(path);
        RunResult r = configure("web1");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "\n" + replaced(c.message, "@P", path));
        // Most cases share the name store.db, so the path must be free again for the next one.
        // unlink removes a file and rmdir the folder case; whichever does not apply fails, and the
        // results are ignored for that reason.
        chmod(path.c_str(), 0600);
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

/* A wait past a second is said once, before the failure; the failure
 * names the store and the reason first. */
TEST_F(PolicyseedTool, StoreLockedTooLongFailsWithoutHalfMadeObjects)
{
    init();
    // 200 ms ends before the notice is due, so just the failure is expected. 1500 ms passes the
    // one second mark and, on a file store, the notice comes first. On PostgreSQL neither row
    // expects one.
    const struct {
        const char *waitMs;
        bool told; // the file store's wait says so after about a second
    } rows[] = {{"200", false}, {"1500", !zqtest::onPostgres()}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("wait ") + row.waitMs + " ms");
        // The lock is held by a transaction that has also inserted a member called holder. That
        // row must be absent at the end, so releasing the lock has to undo it.
        auto lock = std::make_unique<zqtest::StoreWriteLock>(
            theStore, "INSERT INTO group_members VALUES('zq-admin', 'holder')");
        RunResult r = tool({"-c", "-h", "web1", "-p", kPassword},
                           {std::string("ZQ_POLICY_STORE_WAIT_MS=") + row.waitMs});
        lock.reset();
        EXPECT_EQ(r.status, 1);
        std::string notice = row.told ? "policyseed_tool: waiting for the policy store " + store +
                                            ", locked by another program\n"
                                      : "";
        // The login succeeds under the lock because it just reads. The first write, adding to
        // securitygroup, is where the program waits and stops, so nothing naming web1 may be in
        // the store afterwards.
        EXPECT_EQ(r.err, notice + "zqadmin_group_addmember(securitygroup)\n\n"
                                  "The policy store " + store +
                             " stayed locked by another program for more than " + row.waitMs +
                             " milliseconds.\n");
        std::string s = show();
        EXPECT_FALSE(contains(s, "web1")) << s;
        EXPECT_FALSE(contains(s, "holder")) << s;
    }
}

/* Configures every host at once, each in a program of its own started
 * together; each run's result. */
std::vector<RunResult> configureAtOnce(const std::vector<std::string> &hosts,
                                       const std::function<RunResult(const std::string &)> &run)
{
    // Sized before any thread starts and not resized later, so each thread can write its own
    // element without a lock. The order of results is the order of hosts, whichever run ends
    // first.
    std::vector<RunResult> results(hosts.size());
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts.size(); ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds since all threads are joined before this function returns.
        threads.emplace_back([&, i] {
            // A starting line: each thread counts itself in and yields until the count reaches the
            // number of hosts. Without it the early threads could be done before the last one is
            // created, and the runs would hardly overlap. It also means that run is called from
            // many threads at once and must not change shared state.
            ++ready;
            while (ready.load() < hosts.size())
                std::this_thread::yield();
            results[i] = run(hosts[i]);
        });
    }
    for (auto &thread : threads)
        thread.join();
    return results;
}

/* Every host configured, each with all its objects, and the shared ones
 * once. */
void expectConfigured(const std::string &s, const std::vector<std::string> &hosts)
{
    for (const std::string &host : hosts) {
        SCOPED_TRACE(host);
        // Three is the number of groups a host joins: securitygroup, quorvex-servers and
        // viduviv-servers. The newline at the end of the searched text keeps a host from being
        // counted for another whose name merely begins the same way.
        size_t count = 0;
        for (size_t at = s.find("    member: quorvexd/" + host + "\n"); at != std::string::npos;
             at = s.find("    member: quorvexd/" + host + "\n", at + 1))
            ++count;
        EXPECT_EQ(count, 3u);
        EXPECT_TRUE(contains(s, "  /Quorvex/" + host + " (type 5) Quorvex Server Object\n"));
    }
    // Matching the section from its heading to the next one shows that concurrent runs left one
    // default ACL with each entry once.
    EXPECT_TRUE(contains(s, std::string("acls:\n") + kFreshAcl + "server tasks:\n")) << s;
    EXPECT_TRUE(contains(s, "  su-admins\n    dn: cn=su-admins,ou=groups,"
                            "o=verimont\n    description: USE WITH CAUTION"));
    EXPECT_TRUE(contains(s, "  su-excluded\n    dn: cn=su-excluded,ou=groups,"
                            "o=verimont\n    description: Members of this group"));
}

// Numbers start at 10, so all names have the same length for the counts used here: 16 gives web10
// to web25, 32 gives web10 to web41. No name is the beginning of another.
std::vector<std::string> hostNames(int count)
{
    std::vector<std::string> hosts;
    for (int i = 0; i < count; ++i)
        hosts.push_back("web" + std::to_string(i + 10));
    return hosts;
}

TEST_F(PolicyseedTool, SixteenConfiguresAtOnce)
{
    init();
    std::vector<std::string> hosts = hostNames(16);
    std::vector<RunResult> results = configureAtOnce(hosts, [&](const std::string &h) { return configure(h); });
    // a run that waited long for the others may say so, and nothing else
    static const std::regex notice("policyseed_tool: waiting for the policy store [^\n]*, "
                                   "locked by another program\n");
    for (size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(results[i].status, 0);
        // Every notice is cut out and the remainder must be empty, so any error a run reports
        // about losing a race still fails the test.
        EXPECT_EQ(std::regex_replace(results[i].err, notice, ""), "");
    }
    expectConfigured(show(), hosts);
}

/* A fleet's proxies upgraded at once against one policy server. */
TEST_F(ServerStorePolicyseed, ThirtyTwoHostsConfigureAtOnce)
{
    init();
    std::vector<std::string> hosts = hostNames(32);
    std::vector<RunResult> results = configureAtOnce(hosts, [&](const std::string &h) { return configure(h); });
    for (size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(results[i].status, 0);
        // Stricter than the test with sixteen hosts: the waiting notice belongs to file stores, so
        // here nothing at all may be reported.
        EXPECT_EQ(results[i].err, "");
    }
    expectConfigured(show(), hosts);
}

/* Runs for one host at once end as one run does: whichever comes second
 * to an object finds it there (the "already" answers it passes over). */
TEST_F(ServerStorePolicyseed, EightRunsForOneHostLeaveWhatOneRunLeaves)
{
    init();
    ASSERT_EQ(configure("web1").status, 0);
    // The printout of a single run is the yardstick. The store is then removed and made again, so
    // that the eight runs start from nothing and really compete to create the objects.
    std::string once = show();
    theStore.remove();
    init();
    std::vector<RunResult> results =
        configureAtOnce(std::vector<std::string>(8, "web1"),
                        [&](const std::string &h) { return configure(h); });
    for (const RunResult &r : results)
        EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(show(), once);
}

} // namespace

/* A host copy on a store that hosts share: putting one host's objects back
 * touches no other host's objects and nothing the hosts share; a copy
 * whose host was changed by another program since is refused, naming the
 * rows, with nothing changed. */
/* A host copy carries the host's imported junctions and its import task
 * (records kept among the store's shared texts) and puts them back as they
 * were, but for the task's new number. */
TEST_F(PolicyseedTool, HostCopyCarriesImportedJunctions)
{
    init();
    ASSERT_EQ(configure("web1").status, 0);
    zqtest::RunOptions options = env();
    RunResult imported = zqtest::runProgram(
        ZQ_PROGRAM_BACKFILL_TOOL,
        {"-s", "quorvexd-web1", "-p", kPassword, "-f",
         zqtest::sourceFile("../examples/backfill/backup-3.7.xml"),
         "-v", "HV3.7.1"},
        options);
    ASSERT_EQ(imported.status, 0) << imported.err;
    // Restored tasks get new numbers, so each number is masked before printouts are compared:
    // "#12" and "#7" both become "#N".
    const std::regex number("#[0-9]+");
    std::string withJunctions = std::regex_replace(show(), number, "#N");
    // Makes sure that the import left its task in the store. Without that, the comparison after
    // the restore could succeed with nothing to restore.
    ASSERT_TRUE(contains(withJunctions, "bytes from HV3.7.1, task #N)")) << withJunctions;
    RunResult r = policystore({"export-host", "web1", "quorvexd-web1", dir.file("copy")});
    ASSERT_EQ(r.status, 0) << r.err;
    sql("DELETE FROM junctions; DELETE FROM server_task_attributes; DELETE FROM server_tasks");
    r = policystore({"restore-host", dir.file("copy")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::regex_replace(show(), number, "#N"), withJunctions);

    /* Rows are known by content: put back under new numbers (another
     * server's task came in between), they are still the copy's rows. */
    sql("INSERT INTO server_tasks(server, task) VALUES('quorvexd-web9', 'probe')");
    r = policystore({"restore-host", dir.file("copy")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = policystore({"export-host", "web1", "quorvexd-web1", dir.file("renumbered")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Guards the next step: if the numbers had not changed, the two files would be equal and the
    // following restore would not show that rows are matched by content.
    ASSERT_NE(zqtest::readFile(dir.file("renumbered")), zqtest::readFile(dir.file("copy")));
    // The first file is what to put back, the second is what the store is expected to hold now.
    // The same copy serves as both, and it is accepted although the rows carry other numbers.
    r = policystore({"restore-host", dir.file("copy"), dir.file("copy")});
    EXPECT_EQ(r.status, 0) << r.err;
    sql("UPDATE junctions SET version = 'HV3.7.9' WHERE point = '/mail'");
    r = policystore({"restore-host", dir.file("copy"), dir.file("copy")});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "since the upgrade: junction /mail changed.\n")) << r.err;
}

TEST_F(PolicyseedTool, HostCopyPutsBackOneHostsObjectsOnly)
{
    init();
    ASSERT_EQ(configure("web2").status, 0);
    // Exports one host and returns the file's text. The command refuses to write over an existing
    // file, which is why the test unlinks a name before using it again.
    auto copy = [&](const std::string &host, const std::string &name) {
        RunResult r = policystore({"export-host", host, "quorvexd-" + host, dir.file(name)});
        EXPECT_EQ(r.status, 0) << r.err;
        return zqtest::readFile(dir.file(name));
    };
    // Made while web1 has no objects. Such a copy is valid, and restoring it later means removing
    // whatever web1 has by then.
    copy("web1", "before");
    ASSERT_EQ(configure("web1").status, 0);
    std::string after = copy("web1", "after");
    EXPECT_TRUE(contains(after, "\nobject ")) << after;
    /* Another host's run after this one's. */
    ASSERT_EQ(configure("web3").status, 0);
    std::string web2 = copy("web2", "web2"), web3 = copy("web3", "web3");
    std::string configured = show();

    RunResult r = policystore({"restore-host", dir.file("before"), dir.file("after")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string s = show();
    EXPECT_FALSE(contains(s, "quorvexd/web1")) << s;
    EXPECT_FALSE(contains(s, "/Quorvex/web1 ")) << s;
    // Takes web1's member lines and its object out of the full printout and expects exactly the
    // restored state. Anything lost or altered for web2, web3 or the shared objects would show up
    // as a difference.
    EXPECT_EQ(replaced(replaced(configured, "    member: quorvexd/web1\n", ""),
                       "  /Quorvex/web1 (type 5) Quorvex Server Object\n    acl: (none)\n", ""),
              s);
    ASSERT_EQ(unlink(dir.file("web2").c_str()), 0);
    ASSERT_EQ(unlink(dir.file("web3").c_str()), 0);
    EXPECT_EQ(copy("web2", "web2"), web2);
    EXPECT_EQ(copy("web3", "web3"), web3);

    /* Upgraded again, then changed by another program: refused. */
    ASSERT_EQ(configure("web1").status, 0);
    ASSERT_EQ(unlink(dir.file("after").c_str()), 0);
    copy("web1", "after");
    // Two edits of different kinds, a changed object and a removed membership, to check that the
    // refusal lists them both and does not stop at the first.
    sql("UPDATE protected_objects SET description = 'edited' WHERE name = '/Quorvex/web1';"
        "DELETE FROM group_members WHERE principal = 'quorvexd/web1' AND grp = 'securitygroup'");
    std::string changed = show();
    r = policystore({"restore-host", dir.file("before"), dir.file("after")});
    // Status 3 stands apart from the 1 that unusable files give below, so a caller can tell a
    // refusal because of changes from a copy that cannot be used.
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "policystore: The objects of host web1 in the policy store")) << r.err;
    EXPECT_TRUE(contains(r.err, "were changed by another program since the upgrade: "
                                "membership of quorvexd/web1 in securitygroup removed, "
                                "server object /Quorvex/web1 changed.\n"))
        << r.err;
    EXPECT_EQ(show(), changed);
    /* Without the second copy the host's objects are put back whatever. */
    r = policystore({"restore-host", dir.file("before")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(show(), "/Quorvex/web1 "));

    /* A damaged copy, and a copy over an existing file, change nothing. */
    std::string now = show();
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"restore-host", dir.file("web2.bad")}, "The host copy cannot be used: it is not a host copy."},
        {{"restore-host", dir.file("web2.cut")}, "The host copy cannot be used: it is cut short"},
        {{"export-host", "web2", "quorvexd-web2", dir.file("web2")}, "File exists"},
    };
    zqtest::writeFile(dir.file("web2.bad"), "junction 1\n");
    // Dropping the last 4 bytes leaves a proper beginning, so the file is recognised as a host
    // copy and refused for being cut short, unlike web2.bad, which is not recognised at all.
    zqtest::writeFile(dir.file("web2.cut"), web2.substr(0, web2.size() - 4));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        r = policystore(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    // The refused export must not have emptied or rewritten the file it found, so its bytes are
    // compared as well as the store.
    EXPECT_EQ(zqtest::readFile(dir.file("web2")), web2);
    EXPECT_EQ(show(), now);
}
