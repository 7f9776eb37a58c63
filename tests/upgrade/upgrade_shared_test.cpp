/*
 * quorvex-upgrade on a policy store that several hosts share (a database
 * of the test cluster): each host's backup set keeps that host's own
 * objects, a rollback puts back exactly those and refuses when another
 * program changed them since the apply, the other hosts' objects are never
 * touched, and no password given with the store is shown or kept.
 * Hosts are compared by "policystore export-host", byte for byte.
 */
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::TestStore;
using zqtest::writeFile;

namespace {

const char kPassword[] = "demo-Pass-2931";

/* A store that the hosts share, laid out as an earlier release left it. */
class SharedStore {
public:
    SharedStore() : store_(dir_)
    {
        RunOptions init = env();
        init.stdinText = std::string(kPassword) + "\n";
        EXPECT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, init).status, 0);
        EXPECT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"old-default-acl"}, env()).status, 0);
    }
    const std::string &location() const { return store_.location(); }
    const TestStore &store() const { return store_; }

    RunOptions env() const
    {
        RunOptions o;
        o.extraEnv = {"ZQ_POLICY_STORE=" + location()};
        return o;
    }

    /* The host's own objects as the store library copies them. */
    std::string hostCopy(const std::string &host) const
    {
        ScratchDir out;
        RunResult r = runProgram(ZQ_PROGRAM_POLICYSTORE,
                                 {"export-host", host, "quorvexd-" + host, out.file("copy")}, env());
        EXPECT_EQ(r.status, 0) << r.err;
        return readFile(out.file("copy"));
    }

    /* Everything the store lists that is no host's own: the objectspace,
     * the ACLs, the groups (without their members). */
    std::string sharedObjects() const
    {
        std::string out = runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, env()).out;
        std::string kept;
        bool inShared = false;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            if (!line.empty() && line[0] != ' ')
                inShared = line.rfind("objectspaces", 0) == 0 || line.rfind("acls", 0) == 0 ||
                           line.rfind("ACL", 0) == 0;
            if (inShared)
                kept += line + "\n";
        }
        EXPECT_NE(kept.find("default-quorvex"), std::string::npos) << out;
        return kept;
    }

private:
    ScratchDir dir_;
    TestStore store_;
};

/* One proxy host's 3.7 installation, upgraded against the shared store. */
class Host {
public:
    Host(const std::string &name, const SharedStore &store) : name_(name), store_(store.location())
    {
        for (const char *file : {"viduviv.conf", "zq.conf", "quorvexd.conf"})
            writeFile(this->file(file), readFile(zqtest::exampleFile(std::string("confcarry37/") + file)));
        writeFile(file("backup-3.7.xml"), readFile(zqtest::exampleFile("backfill/backup-3.7.xml")));
        writeFile(file("upgrade.conf"), "quorvexd-conf = quorvexd.conf\n"
                                        "viduviv-conf = viduviv.conf\n"
                                        "zq-conf = zq.conf\n"
                                        "host = " + name + "\n"
                                        "junctions = backup-3.7.xml\n"
                                        "backup-dir = backups\n"
                                        "state-dir = state\n");
    }

    std::string file(const std::string &name) const { return dir_.file(name); }

    /* The store comes in ZQ_POLICY_STORE, as a fleet's hosts get it. */
    RunResult upgrade(std::vector<std::string> args, const std::string &store = "") const
    {
        std::vector<std::string> all{"--config=" + file("upgrade.conf")};
        all.insert(all.end(), extra_.begin(), extra_.end());
        all.insert(all.end(), args.begin(), args.end());
        RunOptions o;
        o.extraEnv = {std::string("ZQ_ADMIN_PASSWORD=") + kPassword,
                      "ZQ_POLICY_STORE=" + (store.empty() ? store_ : store)};
        o.unsetEnv = {"ZQ_UPGRADE_FREE_BYTES", "PGPASSFILE", "PGPASSWORD"};
        if (tracer_.empty())
            return runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, all, o);
        std::vector<std::string> traced(tracer_.begin() + 1, tracer_.end());
        traced.push_back(ZQ_PROGRAM_QUORVEX_UPGRADE);
        traced.insert(traced.end(), all.begin(), all.end());
        return runProgram(tracer_[0], traced, o);
    }

    /* The next runs start under this program (strace ...); none: empty. */
    void traceWith(std::vector<std::string> tracer) { tracer_ = std::move(tracer); }

    /* The program is the shell script, which finds the real one in $REAL. */
    void wrapProgram(const std::string &program, const std::string &script)
    {
        std::string folder = file("programs");
        mkdir(folder.c_str(), 0755);
        std::string programs = zqtest::folderOf(ZQ_PROGRAM_QUORVEX_UPGRADE);
        for (const char *name :
             {"confcarry37", "confcarry38", "policystore", "policyseed_tool", "backfill_tool"}) {
            std::string real = programs + "/" + name, own = folder + "/" + name;
            unlink(own.c_str());
            if (program == name)
                writeFile(own, "#!/bin/sh\nREAL=\"" + real + "\"\n" + script, 0755);
            else
                ASSERT_EQ(symlink(real.c_str(), own.c_str()), 0);
        }
        extra_ = {"--programs=" + folder};
    }
    void unwrap() { extra_.clear(); }

    std::string conf() const { return readFile(file("quorvexd.conf")); }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    std::string store_;
    ScratchDir dir_;
    std::vector<std::string> extra_;
    std::vector<std::string> tracer_;
};

/* web1 and web2 on one store, both upgraded; web1's quorvexd.conf and
 * objects as they were before. */
struct BothUpgraded {
    SharedStore store;
    Host web1{"web1", store}, web2{"web2", store};
    const std::string conf1 = web1.conf();
    const std::string before1 = store.hostCopy("web1");
    BothUpgraded()
    {
        EXPECT_EQ(web1.upgrade({"apply"}).status, 0);
        EXPECT_EQ(web2.upgrade({"apply"}).status, 0);
    }
};

json parseJson(const RunResult &r)
{
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not JSON:\n" << r.out << r.err;
    return doc;
}

/* Every regular file below the folder, by path. */
std::vector<std::string> filesBelow(const std::string &folder)
{
    static std::vector<std::string> *found;
    std::vector<std::string> files;
    found = &files;
    nftw(folder.c_str(),
         [](const char *path, const struct stat *st, int, struct FTW *) {
             if (S_ISREG(st->st_mode))
                 found->push_back(path);
             return 0;
         },
         16, FTW_PHYS);
    return files;
}

std::string rolePassword()
{
    std::string password = readFile(zqtest::clusterDir() + "/password");
    while (!password.empty() && password.back() == '\n')
        password.pop_back();
    return password;
}

} // namespace

/* Two hosts upgraded against one store, one rolled back: its objects are
 * as they were before its apply (a membership it had before included), the
 * other host's and the fleet's shared objects as they were. */
TEST(ServerStoreUpgrade, TwoHostsShareOneStoreAndOneIsRolledBack)
{
    SharedStore store;
    /* web1 was a member of a group before: the rollback keeps that. */
    ASSERT_EQ(store.store().sql("INSERT INTO group_members VALUES('zq-admin', 'quorvexd/web1')"), "");
    Host web1("web1", store), web2("web2", store);
    const std::string conf1 = web1.conf();
    const std::string before1 = store.hostCopy("web1");

    RunResult a1 = web1.upgrade({"apply"});
    ASSERT_EQ(a1.status, 0) << a1.out << a1.err;
    RunResult a2 = web2.upgrade({"apply"});
    ASSERT_EQ(a2.status, 0) << a2.out << a2.err;
    const std::string applied1 = store.hostCopy("web1");
    const std::string applied2 = store.hostCopy("web2");
    EXPECT_NE(applied1, before1);
    EXPECT_NE(applied1.find("junction"), std::string::npos) << applied1;
    const std::string shared = store.sharedObjects();

    json status = parseJson(web1.upgrade({"--json", "status"}));
    ASSERT_EQ(status["backup_sets"].size(), 1u);
    bool hostCopy = false;
    for (const json &f : status["backup_sets"][0]["files"])
        hostCopy = hostCopy || (f["kind"] == "host" && f["original"] == store.location());
    EXPECT_TRUE(hostCopy) << status.dump(1);

    RunResult back = web1.upgrade({"--json", "rollback"});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    json doc = parseJson(back);
    EXPECT_EQ(doc["state"], "rolled back");
    bool restored = false;
    for (const json &f : doc["restored"])
        restored = restored || (f["kind"] == "host" && f["path"] == store.location());
    EXPECT_TRUE(restored) << back.out;

    EXPECT_EQ(store.hostCopy("web1"), before1);
    EXPECT_EQ(web1.conf(), conf1);
    EXPECT_EQ(store.hostCopy("web2"), applied2);
    EXPECT_EQ(store.sharedObjects(), shared);
    EXPECT_EQ(parseJson(web1.upgrade({"--json", "status"}))["release"], "3.7");
    EXPECT_EQ(parseJson(web2.upgrade({"--json", "status"}))["release"], "3.9");

    /* Once more: nothing to do, nothing touched. */
    RunResult again = web1.upgrade({"rollback"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already rolled back"), std::string::npos) << again.out;
    EXPECT_EQ(store.hostCopy("web2"), applied2);

    /* The host upgrades again as a fresh one would. */
    RunResult reapply = web1.upgrade({"apply"});
    ASSERT_EQ(reapply.status, 0) << reapply.out << reapply.err;
}

/* After the apply another program changes one of the host's rows: the
 * rollback refuses with status 6 naming that row, changes nothing (store
 * and files), and --force then puts everything back. */
TEST(ServerStoreUpgrade, AChangeToTheHostsRowsRefusesTheRollbackUntilForced)
{
    struct Case {
        const char *what;
        const char *sql;        /* another program's change, on the store */
        bool reimport;          /* or another import for the host's server */
        const char *named;      /* what the refusal names */
    } cases[] = {
        {"a membership removed",
         "DELETE FROM group_members WHERE principal = 'quorvexd/web1' AND grp = 'quorvex-servers'",
         false, "membership of quorvexd/web1 in quorvex-servers removed"},
        {"a junction changed",
         "UPDATE junctions SET version = 'HV3.7.9' WHERE server = '/Quorvex/web1'"
         " AND point = '/mail'",
         false, "junction /mail changed"},
        {"a task of another import", nullptr, true, "(import) added"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BothUpgraded both;
        SharedStore &store = both.store;
        Host &web1 = both.web1;
        const std::string &conf1 = both.conf1, &before1 = both.before1;
        ASSERT_FALSE(HasFailure());
        if (c.sql != nullptr) {
            ASSERT_EQ(store.store().sql(c.sql), "");
        } else {
            RunOptions o = store.env();
            o.extraEnv.push_back(std::string("ZQ_ADMIN_PASSWORD=") + kPassword);
            ASSERT_EQ(runProgram(ZQ_PROGRAM_BACKFILL_TOOL,
                                 {"-s", "quorvexd-web1", "-p", kPassword, "-f", web1.file("backup-3.7.xml"),
                                  "-v", "HV3.7.1"}, o).status, 0);
        }
        const std::string changed1 = store.hostCopy("web1");
        const std::string copy2 = store.hostCopy("web2");
        const std::string conf39 = web1.conf();

        RunResult refused = web1.upgrade({"--json", "rollback"});
        EXPECT_EQ(refused.status, 6) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("The objects of host web1 in the policy store " + store.location() +
                                   " were changed by another program since the upgrade: "),
                  std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.named), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--force puts them back anyway; nothing was changed"),
                  std::string::npos) << refused.err;
        json doc = parseJson(refused);
        ASSERT_EQ(doc["refused"].size(), 1u) << refused.out;
        EXPECT_EQ(doc["refused"][0]["kind"], "host");
        EXPECT_EQ(store.hostCopy("web1"), changed1);
        EXPECT_EQ(store.hostCopy("web2"), copy2);
        EXPECT_EQ(web1.conf(), conf39);
        /* Refused, not interrupted: the next command is told nothing odd. */
        RunResult status = web1.upgrade({"status"});
        EXPECT_EQ(status.err.find("interrupted"), std::string::npos) << status.err;
        EXPECT_NE(status.out.find("applied"), std::string::npos) << status.out;

        RunResult forced = web1.upgrade({"rollback", "--force"});
        EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
        EXPECT_EQ(store.hostCopy("web1"), before1);
        EXPECT_EQ(store.hostCopy("web2"), copy2);
        EXPECT_EQ(web1.conf(), conf1);
    }
}

/* A rollback puts a host copy back only into the store it came from. */
TEST(ServerStoreUpgrade, ARollbackNeedsTheStoreTheSetWasTakenFrom)
{
    SharedStore store, other;
    Host web1("web1", store);
    ASSERT_EQ(web1.upgrade({"apply"}).status, 0);
    const std::string applied = store.hostCopy("web1");
    const std::string conf39 = web1.conf();
    const std::string elsewhere = other.hostCopy("web1");
    RunResult r = web1.upgrade({"rollback"}, other.location());
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("holds objects of the policy store " + store.location() + ", not of " +
                         other.location()),
              std::string::npos) << r.err;
    EXPECT_EQ(store.hostCopy("web1"), applied);
    EXPECT_EQ(other.hostCopy("web1"), elsewhere);
    EXPECT_EQ(web1.conf(), conf39);
    EXPECT_EQ(web1.upgrade({"rollback"}).status, 0);
}

/* Killed anywhere in an apply, the driver leaves a record that one
 * rollback undoes: the host's objects as before, the other host's as they
 * were; then check passes and apply works. */
TEST(ServerStoreUpgrade, AKilledRunIsUndoneByOneRollback)
{
    const std::string kWholeRun = "\"$REAL\" \"$@\" & step=$!\nsleep 0.05\nkill -KILL $PPID $step\nexit 137\n";
    const std::string kDriverAfter = "\"$REAL\" \"$@\"\nkill -KILL $PPID\n";
    struct Case {
        const char *program;
        const std::string *script;
    } cases[] = {
        {"policyseed_tool", &kDriverAfter},
        {"backfill_tool", &kWholeRun},
        {"backfill_tool", &kDriverAfter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.script == &kWholeRun ? " whole run" : " after"));
        SharedStore store;
        Host web1("web1", store), web2("web2", store);
        ASSERT_EQ(web2.upgrade({"apply"}).status, 0);
        const std::string conf1 = web1.conf();
        const std::string before1 = store.hostCopy("web1");
        const std::string copy2 = store.hostCopy("web2");
        web1.wrapProgram(c.program, *c.script);
        RunResult killed = web1.upgrade({"apply"});
        EXPECT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
        web1.unwrap();
        RunResult status = web1.upgrade({"status"});
        EXPECT_NE(status.err.find("was interrupted"), std::string::npos) << status.err;
        RunResult back = web1.upgrade({"rollback"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_EQ(store.hostCopy("web1"), before1);
        EXPECT_EQ(store.hostCopy("web2"), copy2);
        EXPECT_EQ(web1.conf(), conf1);
        RunResult check = web1.upgrade({"check"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        RunResult apply = web1.upgrade({"apply"});
        EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    }
}

/* A password that comes with the store in ZQ_POLICY_STORE reaches the
 * steps and nothing else: no verb shows it, text or JSON, and no file of
 * the backup set or the state folder holds it. */
TEST(ServerStoreUpgrade, NoPasswordOfTheStoreIsShownOrKept)
{
    SharedStore store;
    /* The programs log in as a role of their own, by password. */
    ASSERT_EQ(store.store().sql("GRANT ALL ON ALL TABLES IN SCHEMA public TO zq_store;"
                                "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO zq_store"),
              "");
    const std::string secret = rolePassword();
    ASSERT_FALSE(secret.empty());
    std::string base = store.location().substr(0, store.location().find("&user="));
    const std::string uri = base + "&user=zq_store&password=" + secret;
    const std::string shown = base + "&user=zq_store&password=****";
    Host web1("web1", store);
    const std::string before1 = store.hostCopy("web1");

    const struct {
        std::vector<std::string> args;
        int status;
    } runs[] = {
        {{"check"}, 0},          {{"--json", "check"}, 0},  {{"--json", "plan"}, 0},
        {{"--json", "apply"}, 0}, {{"status"}, 0},           {{"--json", "status"}, 0},
        {{"--json", "rollback"}, 0}, {{"rollback"}, 0},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.args.back() + (run.args.size() > 1 ? " --json" : ""));
        RunResult r = web1.upgrade(run.args, uri);
        EXPECT_EQ(r.status, run.status) << r.out << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        if (run.args.back() == "apply") {
            EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(store.hostCopy("web1"), before1);
    std::vector<std::string> kept = filesBelow(web1.file("backups"));
    std::vector<std::string> state = filesBelow(web1.file("state"));
    kept.insert(kept.end(), state.begin(), state.end());
    ASSERT_GE(kept.size(), 5u);
    bool manifestShowsStore = false;
    for (const std::string &path : kept) {
        SCOPED_TRACE(path);
        std::string bytes = readFile(path);
        EXPECT_EQ(bytes.find(secret), std::string::npos);
        manifestShowsStore = manifestShowsStore || (bytes.find(" host ") != std::string::npos &&
                                                        bytes.find(shown) != std::string::npos);
    }
    EXPECT_TRUE(manifestShowsStore);
}

/* A step that fails after its work puts the host's objects back at once,
 * from the copy taken before the apply; the other host's stay. */
TEST(ServerStoreUpgrade, AFailedStepPutsTheHostsObjectsBackAtOnce)
{
    for (const char *program : {"policyseed_tool", "backfill_tool"}) {
        SCOPED_TRACE(program);
        SharedStore store;
        Host web1("web1", store), web2("web2", store);
        ASSERT_EQ(web2.upgrade({"apply"}).status, 0);
        const std::string conf1 = web1.conf();
        const std::string before1 = store.hostCopy("web1");
        const std::string copy2 = store.hostCopy("web2");
        web1.wrapProgram(program, "\"$REAL\" \"$@\"\necho \"injected failure\" >&2\nexit 7\n");
        RunResult r = web1.upgrade({"apply"});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.out.find("every file was put back as it was"), std::string::npos) << r.out;
        EXPECT_EQ(store.hostCopy("web1"), before1);
        EXPECT_EQ(store.hostCopy("web2"), copy2);
        EXPECT_EQ(web1.conf(), conf1);
    }
}

/* A rollback killed once the host's objects are back is finished by the
 * next one, which neither refuses those rows as another program's work nor
 * touches the other host. */
TEST(ServerStoreUpgrade, AKilledRollbackIsFinishedByAnother)
{
    if (!zqtest::straceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    for (int when : {1, 2, 3}) {
        SCOPED_TRACE("rollback killed at its fsync " + std::to_string(when));
        BothUpgraded both;
        SharedStore &store = both.store;
        Host &web1 = both.web1;
        const std::string &conf1 = both.conf1, &before1 = both.before1;
        ASSERT_FALSE(HasFailure());
        const std::string copy2 = store.hostCopy("web2");
        web1.traceWith({"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                        "inject=fsync:signal=SIGKILL:when=" + std::to_string(when)});
        RunResult killed = web1.upgrade({"rollback"});
        web1.traceWith({});
        EXPECT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
        RunResult back = web1.upgrade({"rollback"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_EQ(store.hostCopy("web1"), before1);
        EXPECT_EQ(store.hostCopy("web2"), copy2);
        EXPECT_EQ(web1.conf(), conf1);
    }
}
