// policyseed_tool's command line and dispatch, run in a child process over
// the scripted administration library: exit status, standard error and the
// administration calls made, for each way the program can be called.
#include "expected_calls.h"
#include "zqadmin_double.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// The tool's main function under a name of its own, so that it can be linked into the test program
// and called like any function.
int policyseed_tool_main(int argc, char **argv);

namespace {

using zqdouble::Outcome;

// Compared character by character with standard error, so a change to the tool's usage text has to
// be made here too.
const char kUsage[] =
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

// The recorded login, which holds the password as the tool passed it on. It therefore also shows
// that the right word of the command line was used.
const std::string kLogin = "zqadmin_context_createdefault(vir_arazaz, pw)";

// What one child run left behind, put together by the parent from the exit status and the files
// the child wrote.
struct MainRun {
    int status = -1;
    std::string err;
    Calls calls;
    std::string argvAfter;  /* the argument words once main returned, joined by '|' */
};

// A global, because a function registered with atexit takes no arguments.
const char *gCallsPath;

// Runs at exit, so the calls are written whether main returns or ends the process itself. One call
// goes on one line, the form that lines() reads back.
void dumpCalls()
{
    FILE *out = fopen(gCallsPath, "w");
    if (out == nullptr)
        return;
    for (const std::string &call : zqdouble::callTexts())
        fprintf(out, "%s\n", call.c_str());
    fclose(out);
}

// The newline at the end adds no empty last element, and an empty text gives an empty list. A run
// without calls therefore compares equal to {}.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

/* Runs main in a child with a fresh program state and the double scripted. */
MainRun runMain(const std::vector<std::string> &args, const std::function<void()> &script)
{
    // Made before the fork, so that parent and child use the same paths. The child leaves through
    // exit(), which does not destroy local objects, so only the parent runs this destructor.
    zqtest::ScratchDir dir;
    std::string errPath = dir.file("err"), callsPath = dir.file("calls"),
                argvPath = dir.file("argv");
    // A process of its own keeps what a run changes, such as the position getopt has reached and
    // the recorded calls, out of the next scenario.
    pid_t pid = fork();
    if (pid == 0) {
        zqdouble::reset();
        zqdouble::setGroup("zqacld-servers", std::string(kDn));
        // The script comes after the defaults, so a scenario can override them.
        script();
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 itself is redirected, so the messages getopt prints land in the file along
        // with the tool's own.
        dup2(fd, 2);
        close(fd);
        // The pointer stays valid in the exit handler, because callsPath is a local that exit()
        // does not destroy.
        gCallsPath = callsPath.c_str();
        atexit(dumpCalls);
        // Each word gets its own writable buffer with its closing zero, since main overwrites the
        // password in place.
        std::vector<std::vector<char>> words;
        // The program name; getopt puts it before its messages, as in "ps: invalid option".
        words.push_back({'p', 's', '\0'});
        for (const std::string &a : args)
            words.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        std::vector<char *> argv;
        // Pointers are taken only once words is complete, so no later growth of it can disturb
        // them.
        for (auto &w : words)
            argv.push_back(w.data());
        // C promises main a null pointer after the last argument, and getopt code may rely on it.
        argv.push_back(nullptr);
        int status = policyseed_tool_main(static_cast<int>(words.size()), argv.data());
        // Reached only if main returns. When it ends the process itself there is no such file, and
        // argvAfter stays empty.
        FILE *out = fopen(argvPath.c_str(), "w");
        for (size_t i = 1; out && i < words.size(); ++i) {
            /* Whatever main left in the argument memory, up to its first zero. */
            fprintf(out, "%s%s", i > 1 ? "|" : "", words[i].data());
        }
        if (out)
            fclose(out);
        // exit() and not _exit(), because the handler that writes the calls must run. Returning
        // instead would let the child carry on with the remaining tests.
        exit(status);
    }
    MainRun r;
    int wstatus = 0;
    // The files are complete only once the child has ended, so the wait must come before the
    // reads.
    waitpid(pid, &wstatus, 0);
    // Follows the shell's convention for a child killed by a signal: SIGABRT, number 6, gives 134,
    // which no scenario expects.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = zqtest::readFile(errPath);
    r.calls = lines(zqtest::readFile(callsPath));
    if (zqtest::fileExists(argvPath))
        r.argvAfter = zqtest::readFile(argvPath);
    return r;
}

// Result 0 with the given reason and a single message; the reports below show the message text but
// not its number.
Outcome failure(unsigned long reason)
{
    return Outcome{0, reason, {{0x38a2c0a4ul, "it failed"}}};
}

// When /Quorvex is in the list, upgrade has nothing to do and stops after this one call.
const Calls kUpgradeFound = {"zqadmin_objectspace_list()"};

// Unconfigure makes these four calls even when some of them fail.
const Calls kUnconfigure = {"zqadmin_group_removemember(securitygroup, quorvexd/web1)",
                            "zqadmin_group_removemember(quorvex-servers, quorvexd/web1)",
                            "zqadmin_group_removemember(viduviv-servers, quorvexd/web1)",
                            "zqadmin_protobj_delete(/Quorvex/web1)"};

Calls withLogin(const Calls &calls)
{
    return join({{kLogin}, calls});
}

TEST(PolicyseedDispatch, CommandLines)
{
    auto none = [] {};
    auto quorvexThere = [] { zqdouble::setObjectspaces({"/Quorvex"}); };
    // The whole of standard error and the whole call list are compared. first(kFullConfigure, 4)
    // is the three memberships and the objectspace, so a failure there must stop the run. Only the
    // exact word FALSE turns instance mode off: "-b false" with "-i i2" yields the principal
    // i2-quorvexd/web1. Where the usage text is expected, the empty call list shows that not even
    // a login was tried.
    struct Scenario {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> script;
        int status;
        std::string err;
        Calls calls;
    } scenarios[] = {
        {"configure", {"-c", "-h", "web1", "-p", "pw"}, none, 0, "", withLogin(kFullConfigure)},
        {"configure in one word each", {"-c", "-hweb1", "-ppw", "-rldap"}, none, 0, "",
         withLogin(kFullConfigure)},
        {"configure fails",
         {"-c", "-h", "web1", "-p", "pw"},
         [] { zqdouble::script("zqadmin_objectspace_create", "", failure(2)); }, 1,
         "zqadmin_objectspace_create(/Quorvex)\n\nit failed\n",
         withLogin(first(kFullConfigure, 4))},
        {"configure with -v writes the same",
         {"-v", "-c", "-h", "web1", "-p", "pw"},
         [] { zqdouble::script("zqadmin_objectspace_create", "", failure(2)); }, 1,
         "zqadmin_objectspace_create(/Quorvex)\n\nit failed\n",
         withLogin(first(kFullConfigure, 4))},
        {"active_directory registry", {"-c", "-h", "web1", "-p", "pw", "-r", "active_directory"},
         none, 0, "", withLogin(configureCalls("quorvexd-web1", "/Quorvex/web1"))},
        {"instance: -b other than FALSE", {"-c", "-h", "web1", "-p", "pw", "-b", "false", "-i", "i2"},
         none, 0, "", withLogin(configureCalls("i2-quorvexd/web1", "/Quorvex/web1-i2"))},
        {"-b FALSE ignores -i", {"-c", "-h", "web1", "-p", "pw", "-b", "FALSE", "-i", "i2"}, none,
         0, "", withLogin(kFullConfigure)},
        {"instance mode without -i refused", {"-c", "-h", "web1", "-p", "pw", "-b", "TRUE"}, none,
         1, kUsage, {}},
        {"unconfigure instance mode without -i refused", {"-u", "-h", "web1", "-p", "pw", "-b", "x"},
         none, 1, kUsage, {}},
        {"unconfigure, everything gone: status 0",
         {"-u", "-h", "web1", "-p", "pw"},
         [] {
             // One scripted failure answers all three removals. The four reports are written, yet
             // the exit status stays 0.
             zqdouble::script("zqadmin_group_removemember", "", failure(2));
             zqdouble::script("zqadmin_protobj_delete", "", failure(2));
         },
         0,
         "zqadmin_group_removemember(securitygroup)\n\nit failed\n"
         "zqadmin_group_removemember(quorvex-servers)\n\nit failed\n"
         "zqadmin_group_removemember(viduviv-servers)\n\nit failed\n"
         "zqadmin_protobj_delete(/Quorvex/web1)\n\nit failed\n",
         withLogin(kUnconfigure)},
        {"-g with -c configures only", {"-g", "-c", "-h", "web1", "-p", "pw"}, none, 0, "",
         withLogin(kFullConfigure)},
        {"-g with -u unconfigures only", {"-u", "-g", "-h", "web1", "-p", "pw"}, none, 0, "",
         withLogin(kUnconfigure)},
        {"neither: upgrade, then configure", {"-h", "web1", "-p", "pw", "-r", "ldap"}, quorvexThere,
         0, "", withLogin(join({kUpgradeFound, kFullConfigure}))},
        {"upgrade ignores -b and -i, and needs no -i",
         {"-g", "-h", "web1", "-p", "pw", "-b", "TRUE"}, quorvexThere, 0, "",
         withLogin(join({kUpgradeFound, kFullConfigure}))},
        {"upgrade configures the default server", {"-h", "web1", "-p", "pw", "-b", "x", "-i", "i2"},
         quorvexThere, 0, "", withLogin(join({kUpgradeFound, kFullConfigure}))},
        {"upgrade fails: no configure",
         {"-h", "web1", "-p", "pw"}, [] { zqdouble::script("zqadmin_acl_get", "", failure(2)); },
         1, "zqadmin_acl_get(default-quorvex)\n\nit failed\n",
         withLogin({"zqadmin_objectspace_list()", "zqadmin_acl_get(default-quorvex)"})},
        {"upgrade succeeds, configure fails",
         {"-h", "web1", "-p", "pw"},
         [] {
             // The upgrade passes with its single call because /Quorvex is there; then the first
             // membership fails, so one call of configure follows.
             zqdouble::setObjectspaces({"/Quorvex"});
             zqdouble::script("zqadmin_group_addmember", "", failure(2));
         },
         1, "zqadmin_group_addmember(securitygroup)\n\nit failed\n",
         withLogin(join({kUpgradeFound, first(kFullConfigure, 1)}))},
        {"login fails: messages only, status 1",
         {"-c", "-h", "web1", "-p", "pw"},
         [] {
             // A failed login is reported by its messages alone, without a line naming the call,
             // and no other call is made after it.
             zqdouble::script("zqadmin_context_createdefault", "",
                              Outcome{0, 5, {{1ul, "bad login"}, {2ul, "no such admin"}}});
         },
         1, "\nbad login\n\nno such admin\n", {kLogin}},
        {"repeated options: the last wins",
         {"-c", "-h", "old", "-p", "first", "-h", "web1", "-p", "pw"}, none, 0, "",
         withLogin(kFullConfigure)},
        {"words that are not options are ignored",
         {"stray", "-c", "-h", "web1", "other", "-p", "pw"}, none, 0, "",
         withLogin(kFullConfigure)},
        {"-c with -u", {"-c", "-u", "-h", "web1", "-p", "pw"}, none, 1, kUsage, {}},
        {"no -h", {"-c", "-p", "pw"}, none, 1, kUsage, {}},
        {"no -p", {"-c", "-h", "web1"}, none, 1, kUsage, {}},
        {"unknown option", {"-c", "-x", "-h", "web1", "-p", "pw"}, none, 1,
         std::string("ps: invalid option -- 'x'\n") + kUsage, {}},
        {"option without its argument", {"-c", "-h", "web1", "-p"}, none, 1,
         std::string("ps: option requires an argument -- 'p'\n") + kUsage, {}},
    };
    for (const Scenario &s : scenarios) {
        // Names the scenario in failure output, since the same three checks serve the whole table.
        SCOPED_TRACE(s.name);
        MainRun r = runMain(s.args, s.script);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.calls, s.calls);
    }
}

TEST(PolicyseedDispatch, PasswordArgumentIsBlankedOnceCopied)
{
    MainRun r = runMain({"-c", "-h", "web1", "-p", "pw"}, [] {});
    EXPECT_EQ(r.status, 0);
    // The login still carries "pw", so the copy was taken before the argument was wiped. at()
    // throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(r.calls.at(0), kLogin);
    // The password word is now empty, but its separator remains, so the text ends in "-p|".
    EXPECT_EQ(r.argvAfter, "-c|-h|web1|-p|");

    r = runMain({"-c", "-h", "web1", "-ppw"}, [] {});
    EXPECT_EQ(r.calls.at(0), kLogin);
    // Written in one word, "-ppw" loses only the part after the option letter.
    EXPECT_EQ(r.argvAfter, "-c|-h|web1|-p");
}

} // namespace
