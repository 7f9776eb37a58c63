/*
 * quorvex-upgrade through its real binary, over scratch copies of the
 * sample installations and a real policy store: each check failing on its
 * own, apply on 3.7 and 3.8, a failure in each step rolled back, damaged
 * backup sets refused, and the JSON documents read back with a JSON parser.
 */
#include "zqtest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

using nlohmann::json;
using zqtest::fileExists;
using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::writeFile;

namespace {

const char kPassword[] = "demo-Pass-2931";

std::vector<std::string> listFolder(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* A scratch installation: the 3.7 sample (viduviv.conf, zq.conf, a fresh
 * 3.9 quorvexd.conf, the 3.7 XML backup and a store as an earlier release
 * left it) or the 3.8 sample (its quorvexd.conf), with a configuration
 * file that names them. */
class Installation {
public:
    explicit Installation(const std::string &release) : release_(release)
    {
        if (release == "3.7") {
            for (const char *name : {"viduviv.conf", "zq.conf", "quorvexd.conf"})
                writeFile(file(name), readFile(zqtest::exampleFile(std::string("confcarry37/") + name)));
            writeFile(file("backup-3.7.xml"), readFile(zqtest::exampleFile("backfill/backup-3.7.xml")));
            RunOptions init = storeEnv();
            init.stdinText = std::string(kPassword) + "\n";
            EXPECT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, init).status, 0);
            EXPECT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"old-default-acl"}, storeEnv()).status, 0);
            writeFile(file("upgrade.conf"), "# where the installation's files are\n"
                                            "quorvexd-conf = quorvexd.conf\n"
                                            "viduviv-conf = viduviv.conf\n"
                                            "zq-conf = zq.conf\n"
                                            "store = store.db\n"
                                            "host = web1\n"
                                            "junctions = backup-3.7.xml\n"
                                            "backup-dir = backups\n"
                                            "state-dir = state\n");
        } else {
            writeFile(file("quorvexd.conf"), readFile(zqtest::exampleFile("confcarry38/quorvexd.conf")));
            writeFile(file("upgrade.conf"),
                      "quorvexd-conf = quorvexd.conf\nbackup-dir = backups\nstate-dir = state\n");
        }
        programs_ = zqtest::folderOf(ZQ_PROGRAM_QUORVEX_UPGRADE);
    }

    std::string file(const std::string &name) const { return dir_.file(name); }
    const std::string &path() const { return dir_.path(); }

    RunOptions storeEnv() const
    {
        RunOptions o;
        o.extraEnv = {"ZQ_POLICY_STORE=" + file("store.db")};
        return o;
    }

    /* Every file of the installation, by name: its size and a digest of
     * its bytes; the store by its rows, which a rollback puts back through
     * SQLite (a failure shows digests, not the files). */
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        for (const std::string &name : listFolder(path())) {
            struct stat st;
            if (stat(file(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files[name] = name == "store.db" ? "rows " + digest(storeRows()) : digest(readFile(file(name)));
        }
        return files;
    }

    static std::string digest(const std::string &bytes)
    {
        unsigned long long h = 1469598103934665603ull; /* FNV-1a */
        for (unsigned char c : bytes)
            h = (h ^ c) * 1099511628211ull;
        return std::to_string(bytes.size()) + " bytes, " + std::to_string(h);
    }

    /* A programs folder whose `program` runs the real one and then fails,
     * so that what it changed must be undone. */
    void injectFailure(const std::string &program)
    {
        wrapProgram(program, "echo \"injected failure\" >&2\nexit 7\n");
    }

    /* The program runs as itself, then the shell lines of after. */
    void wrapProgram(const std::string &program, const std::string &after)
    {
        wrapProgramScript(program, "\"$REAL\" \"$@\"\n" + after);
    }

    /* The real programs again. */
    void unwrap() { extraArgs_.clear(); }

    /* The program is the shell script, which finds the real one in $REAL. */
    void wrapProgramScript(const std::string &program, const std::string &script)
    {
        std::string folder = file("programs");
        mkdir(folder.c_str(), 0755);
        for (const char *name :
             {"confcarry37", "confcarry38", "policystore", "policyseed_tool", "backfill_tool"}) {
            std::string real = programs_ + "/" + name;
            if (program == name)
                writeFile(folder + "/" + name, "#!/bin/sh\nREAL=\"" + real + "\"\n" + script, 0755);
            else
                ASSERT_EQ(symlink(real.c_str(), (folder + "/" + name).c_str()), 0);
        }
        extraArgs_ = {"--programs=" + folder};
    }

    RunResult upgrade(std::vector<std::string> args, RunOptions options = RunOptions()) const
    {
        return upgradeUnder({}, args, options);
    }

    /* The same run started by another program (strace) given first. */
    RunResult upgradeUnder(std::vector<std::string> prefix, std::vector<std::string> args,
                           RunOptions options = RunOptions()) const
    {
        std::vector<std::string> all = prefix;
        if (!prefix.empty())
            all.push_back(ZQ_PROGRAM_QUORVEX_UPGRADE);
        all.push_back("--config=" + file("upgrade.conf"));
        all.insert(all.end(), extraArgs_.begin(), extraArgs_.end());
        all.insert(all.end(), args.begin(), args.end());
        bool hasPassword = false;
        for (auto &e : options.extraEnv)
            hasPassword = hasPassword || e.rfind("ZQ_ADMIN_PASSWORD=", 0) == 0;
        if (!hasPassword)
            options.extraEnv.push_back(std::string("ZQ_ADMIN_PASSWORD=") + kPassword);
        options.unsetEnv.push_back("ZQ_POLICY_STORE");
        options.unsetEnv.push_back("ZQ_UPGRADE_FREE_BYTES");
        if (prefix.empty())
            return runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, all, options);
        std::string program = all[0];
        all.erase(all.begin());
        return runProgram(program, all, options);
    }

    /* The store's rows as "policystore show" lists them (without its
     * first line, which names the file). */
    std::string storeRows() const
    {
        std::string out = runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, storeEnv()).out;
        return out.substr(out.find('\n') + 1);
    }

    std::vector<std::string> backupSets() const { return listFolder(file("backups")); }

private:
    std::string release_;
    ScratchDir dir_;
    std::string programs_;
    std::vector<std::string> extraArgs_;
};

json parseJson(const RunResult &r)
{
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not JSON:\n" << r.out << r.err;
    return doc;
}

std::vector<json> failedChecks(const json &doc)
{
    std::vector<json> failed;
    if (doc.contains("checks"))
        for (const json &c : doc["checks"])
            if (!c["ok"].get<bool>())
                failed.push_back(c);
    return failed;
}

/* A child process that holds an fcntl write lock on the file until killed. */
pid_t holdLock(const std::string &path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "lockholder");
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &lock);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    close(ready[1]);
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return pid;
}

std::string runAsNobodyPrefix()
{
    return "/usr/bin/setpriv";
}

} // namespace

TEST(UpgradeCommandLine, UsageHelpVersionAndStatuses)
{
    RunResult none = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no command given"), std::string::npos);
    EXPECT_EQ(runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"frobnicate"}).status, 2);
    EXPECT_EQ(runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"--no-such-option", "check"}).status, 2);
    EXPECT_EQ(runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"check", "extra"}).status, 2);
    /* The password is never an option. */
    EXPECT_EQ(runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"--password=x", "check"}).status, 2);
    RunResult help = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quorvex-upgrade", 0), 0u);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    RunResult version = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvex-upgrade 3.9.0\n");

    /* Configuration files: each error names the file, the line and the key. */
    struct Case {
        const char *text, *says;
    } cases[] = {
        {"quorvexd-conf = x\nno-such-key = y\n", "bad.conf:2: no-such-key is not a known key"},
        {"quorvexd-conf = x\nbakup-dir = y\n", "bad.conf:2: bakup-dir is not a known key; did you mean \"backup-dir\"?"},
        {"quorvexd-conf = x\nquorvexd-conf = y\n", "bad.conf:2: quorvexd-conf is given a second time (first on line 1)"},
        {"quorvexd-conf = x # the proxy's file\n", "bad.conf:1: quorvexd-conf holds a \"#\""},
        {"# comment\nhost\n", "bad.conf:2: host is not a \"key = value\" line"},
        {"store = postgresql://zq:s3cret-Pw@db.example/policy\n", "bad.conf:1: store holds a password"},
        {"store = postgres:///policy?host=/run/pg&password=s3cret-Pw\n", "bad.conf:1: store holds a password"},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(dir.file("bad.conf"), c.text);
        RunResult bad = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"-c", dir.file("bad.conf"), "check"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err.rfind("quorvex-upgrade: " + dir.file(c.says), 0), 0u) << bad.err;
        EXPECT_EQ(bad.err.find("s3cret-Pw"), std::string::npos) << bad.err;
    }

    /* A store URI on the command line shows in ps: one with a password is
     * refused before anything is read, pointing to where a password goes. */
    const char *const withPassword[] = {
        "--store=postgresql://zq:s3cret-Pw@db.example/policy",
        "--store=postgres://zq:@db.example/policy",
        "--store=postgresql:///policy?host=/run/pg&password=s3cret-Pw",
    };
    for (const char *store : withPassword) {
        SCOPED_TRACE(store);
        RunResult refused = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {store, "check"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("must not carry a password"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("PGPASSFILE"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("ZQ_POLICY_STORE"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("s3cret-Pw"), std::string::npos) << refused.err;
    }
    /* Without a password the URI is taken, and so is a path named like one
     * of its parts. */
    ScratchDir state;
    for (const char *store : {"--store=postgresql://zq@db.example/policy?sslmode=verify-full",
                              "--store=zq:pw@store.db"}) {
        SCOPED_TRACE(store);
        RunResult taken = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE,
                                     {store, "--state-dir=" + state.path(), "status"});
        EXPECT_NE(taken.status, 2) << taken.err;
    }
}

TEST(UpgradeCheck, SoundInstallationsPassAndChangeNothing)
{
    for (const char *release : {"3.7", "3.8"}) {
        SCOPED_TRACE(release);
        Installation inst(release);
        auto before = inst.snapshot();
        RunResult r = inst.upgrade({"check", "--json"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        json doc = parseJson(r);
        EXPECT_EQ(doc["release"], release);
        EXPECT_TRUE(doc["ok"].get<bool>());
        EXPECT_TRUE(failedChecks(doc).empty()) << doc.dump(2);
        if (std::string(release) == "3.7") {
            EXPECT_EQ(doc["junctions"], 4);
        }
        EXPECT_EQ(inst.snapshot(), before);
        EXPECT_TRUE(inst.backupSets().empty());

        RunResult text = inst.upgrade({"check"});
        EXPECT_EQ(text.status, 0);
        EXPECT_NE(text.out.find("installation: release " + std::string(release)), std::string::npos);
        EXPECT_NE(text.out.find("checks passed"), std::string::npos) << text.out;
    }
}

/* Each precondition broken on its own: check fails with status 1, that
 * check alone says why, and apply refuses without changing anything. */
TEST(UpgradeCheck, EachCheckFailsAlone)
{
    struct Case {
        const char *what;
        std::function<void(Installation &, RunOptions &, std::vector<std::string> &)> breakIt;
        const char *checkName;   /* part of the failing check's name */
        const char *reason;      /* part of its reason */
    };
    const Case cases[] = {
        {"missing file",
         [](Installation &i, RunOptions &, std::vector<std::string> &) { unlink(i.file("zq.conf").c_str()); },
         "file zq.conf", "missing"},
        {"not a regular file",
         [](Installation &i, RunOptions &, std::vector<std::string> &) {
             unlink(i.file("viduviv.conf").c_str());
             mkdir(i.file("viduviv.conf").c_str(), 0755);
         },
         "file viduviv.conf", "not a regular file"},
        {"lock held by another process", nullptr, "no lock on quorvexd.conf", "(lockholder)"},
        {"recovery record beside the file",
         [](Installation &i, RunOptions &, std::vector<std::string> &) {
             writeFile(i.file(".quorvexd.conf.confcarry37-journal"), "journal");
         },
         "recovery record", "that run's command, given again, restores them"},
        {"wrong password",
         [](Installation &, RunOptions &o, std::vector<std::string> &) {
             o.extraEnv.push_back("ZQ_ADMIN_PASSWORD=not-the-password");
         },
         "policy store login", "vir_arazaz"},
        {"no password",
         [](Installation &, RunOptions &o, std::vector<std::string> &) {
             o.extraEnv.push_back("ZQ_ADMIN_PASSWORD=");
         },
         "policy store login", "ZQ_ADMIN_PASSWORD is empty"},
        {"unknown server",
         [](Installation &, RunOptions &, std::vector<std::string> &args) {
             args.push_back("--server=i2-quorvexd-web9");
         },
         "server i2-quorvexd-web9 known", "i2-quorvexd-web9"},
        {"no room for the backups",
         [](Installation &, RunOptions &o, std::vector<std::string> &) {
             o.extraEnv.push_back("ZQ_UPGRADE_FREE_BYTES=4096");
         },
         "free space", "too little"},
        {"backup without junctions",
         [](Installation &i, RunOptions &, std::vector<std::string> &) {
             writeFile(i.file("backup-3.7.xml"), "<BACKUP>\n</BACKUP>\n");
         },
         "3.7 backup", "holds no junction"},
        {"backup with a zero byte, which backfill_tool refuses",
         [](Installation &i, RunOptions &, std::vector<std::string> &) {
             std::string bytes = readFile(i.file("backup-3.7.xml"));
             bytes[bytes.size() / 2] = '\0';
             writeFile(i.file("backup-3.7.xml"), bytes);
         },
         "3.7 backup", "holds a zero byte at offset"},
        {"backup folder made by another user",
         [](Installation &i, RunOptions &, std::vector<std::string> &) {
             mkdir(i.file("backups").c_str(), 0777);
             EXPECT_EQ(chown(i.file("backups").c_str(), 65534, 65534), 0);
         },
         "backup folder", "belongs to user 65534"},
        {"mistyped 3.7 paths",
         [](Installation &i, RunOptions &, std::vector<std::string> &args) {
             args.push_back("--viduviv-conf=" + i.file("viduvif.conf"));
             args.push_back("--zq-conf=" + i.file("zqq.conf"));
         },
         "file ", "missing: No such file or directory"},
        {"backup folder that cannot be made",
         [](Installation &i, RunOptions &, std::vector<std::string> &args) {
             args.push_back("--backup-dir=" + i.file("viduviv.conf") + "/backups");
         },
         "backup folder", "Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst("3.7");
        RunOptions options;
        std::vector<std::string> args;
        pid_t holder = -1;
        if (c.breakIt)
            c.breakIt(inst, options, args);
        else
            holder = holdLock(inst.file("quorvexd.conf"));
        auto before = inst.snapshot();

        std::vector<std::string> checkArgs = args;
        checkArgs.insert(checkArgs.end(), {"--json", "check"});
        RunResult r = inst.upgrade(checkArgs, options);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        json doc = parseJson(r);
        EXPECT_FALSE(doc["ok"].get<bool>());
        std::vector<json> failed = failedChecks(doc);
        ASSERT_FALSE(failed.empty()) << doc.dump(2);
        for (const json &f : failed) {
            EXPECT_NE(f["name"].get<std::string>().find(c.checkName), std::string::npos) << f.dump();
            EXPECT_NE(f["detail"].get<std::string>().find(c.reason), std::string::npos) << f.dump();
            EXPECT_EQ(f["detail"].get<std::string>().find(".;"), std::string::npos) << f.dump();
        }

        std::vector<std::string> applyArgs = args;
        applyArgs.push_back("apply");
        RunResult a = inst.upgrade(applyArgs, options);
        EXPECT_EQ(a.status, 1) << a.out << a.err;
        EXPECT_NE(a.out.find("FAIL  "), std::string::npos);
        EXPECT_NE(a.out.find("apply: nothing was changed"), std::string::npos);
        EXPECT_EQ(inst.snapshot(), before);
        EXPECT_TRUE(inst.backupSets().empty());
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
}

/* A recovery record of the running user's at any place confcarry37 looks
 * (beside the file, its private folder, the old /tmp name) fails the check
 * and is named; what another user left there is named with its owner and
 * blocks nothing, as confcarry37 passes over it. */
TEST(UpgradeCheck, RecoveryRecordsAtEveryPlace)
{
    Installation inst("3.8");
    struct stat st;
    ASSERT_EQ(stat(inst.file("quorvexd.conf").c_str(), &st), 0);
    const std::string inode = std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
    mkdir("/var/lib/confcarry37", 0700);
    const std::string places[] = {inst.file(".quorvexd.conf.confcarry37-journal"),
                                  "/var/lib/confcarry37/journal." + inode,
                                  "/tmp/confcarry37-journal." + inode};
    for (const std::string &record : places) {
        for (bool planted : {false, true}) {
            SCOPED_TRACE(record + (planted ? " planted by another user" : ""));
            writeFile(record, "journal");
            if (planted) {
                ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
            }
            RunResult r = inst.upgrade({"check", "--json"});
            unlink(record.c_str());
            json doc = parseJson(r);
            std::vector<json> failed = failedChecks(doc);
            if (!planted) {
                EXPECT_EQ(r.status, 1);
                ASSERT_EQ(failed.size(), 1u) << r.out;
                EXPECT_NE(failed[0]["detail"].get<std::string>().find(record), std::string::npos);
                EXPECT_NE(failed[0]["detail"].get<std::string>().find("given again, restores them"),
                          std::string::npos);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(failed.empty()) << r.out;
            bool named = false;
            for (const json &c : doc["checks"]) {
                if (c["id"] == "recovery-record")
                    named = c["detail"].get<std::string>().find(record + " belongs to user 65534") !=
                            std::string::npos;
            }
            EXPECT_TRUE(named) << r.out;
        }
    }
}

/* Permission checks, as a user who is not root: a read-only quorvexd.conf,
 * and a 3.8 quorvexd.conf whose folder takes no new file. */
TEST(UpgradeCheck, ReadOnlyFilesAsAnotherUser)
{
    ASSERT_TRUE(fileExists("/usr/bin/setpriv"));
    struct Case {
        const char *release;
        const char *name;   /* chmod-ed to `mode` */
        mode_t mode;
        const char *reason;
    } cases[] = {
        {"3.7", "quorvexd.conf", 0444, "not writable"},
        {"3.8", "", 0555, "is not writable, and the upgrade writes a new file there"},
        {"3.7", "zq.conf", 0200, "not readable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.release) + " " + c.name);
        Installation inst(c.release);
        /* The folders the upgrade writes are there, so that only the file fails. */
        mkdir(inst.file("backups").c_str(), 0700);
        mkdir(inst.file("state").c_str(), 0700);
        std::string chown = "chown -R 65534:65534 " + inst.path();
        ASSERT_EQ(system(chown.c_str()), 0);
        ASSERT_EQ(chmod(inst.file(c.name).c_str(), c.mode), 0);
        RunOptions options;
        options.extraEnv = {std::string("ZQ_ADMIN_PASSWORD=") + kPassword, "HOME=" + inst.path()};
        options.unsetEnv = {"ZQ_POLICY_STORE"};
        RunResult r = runProgram(runAsNobodyPrefix(),
                                 {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  ZQ_PROGRAM_QUORVEX_UPGRADE, "--config=" + inst.file("upgrade.conf"),
                                  "check", "--json"},
                                 options);
        chmod(inst.file(c.name).c_str(), 0755);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<json> failed = failedChecks(parseJson(r));
        ASSERT_EQ(failed.size(), 1u) << r.out;
        EXPECT_NE(failed[0]["detail"].get<std::string>().find(c.reason), std::string::npos) << r.out;
    }
}

/* A quorvexd.conf in a folder the user cannot enter is no release: the
 * path and the system's reason, never "missing" nor "nothing to do". */
TEST(UpgradeCheck, UnreadableFolderAsAnotherUser)
{
    Installation inst("3.8");
    ASSERT_EQ(system(("chown -R 65534:65534 " + inst.path()).c_str()), 0);
    ASSERT_EQ(mkdir(inst.file("private").c_str(), 0700), 0);
    ASSERT_EQ(rename(inst.file("quorvexd.conf").c_str(), inst.file("private/quorvexd.conf").c_str()), 0);
    RunOptions options;
    options.extraEnv = {"HOME=" + inst.path()};
    RunResult r = runProgram(runAsNobodyPrefix(),
                             {"--reuid=65534", "--regid=65534", "--clear-groups", ZQ_PROGRAM_QUORVEX_UPGRADE,
                              "--config=" + inst.file("upgrade.conf"),
                              "--quorvexd-conf=" + inst.file("private/quorvexd.conf"), "check", "--json"},
                             options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    json doc = parseJson(r);
    EXPECT_EQ(doc["release"], "unknown");
    EXPECT_EQ(doc["release_reason"], inst.file("private/quorvexd.conf") + " cannot be read: Permission denied");
    EXPECT_FALSE(doc["nothing_to_do"].get<bool>());
}

TEST(UpgradeCheck, ReleasesAreTold)
{
    Installation inst("3.8");
    struct Case {
        const char *text;
        const char *release;
    } cases[] = {
        {"# Quorvex reverse proxy configuration, release 3.8\n[server]\n", "3.8"},
        {"[server]\n# File containing Halvane configuration info\n", "3.8"},
        {"# release 3.8\n[reauthentication]\nreauth-for-inactive = no\n", "3.9"},
        {"# release 3.9\n[server]\n", "3.9"},
        {"[server]\nhttp = yes\n", "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(inst.file("quorvexd.conf"), c.text);
        RunResult r = inst.upgrade({"check", "--json"});
        json doc = parseJson(r);
        EXPECT_EQ(doc["release"], c.release);
        EXPECT_EQ(r.status, std::string(c.release) == "unknown" ? 1 : 0);
        if (std::string(c.release) == "3.9") {
            EXPECT_TRUE(doc["nothing_to_do"].get<bool>());
        }
    }
}

/* The plan shows the change as diff -u shows it and the store steps, and
 * changes nothing. */
TEST(UpgradePlan, ShowsDiffAndStoreStepsAndChangesNothing)
{
    Installation i38("3.8");
    auto before38 = i38.snapshot();
    RunResult p38 = i38.upgrade({"plan", "--json"});
    EXPECT_EQ(p38.status, 0) << p38.err;
    json d38 = parseJson(p38);
    ASSERT_EQ(d38["diffs"].size(), 1u);
    std::string diff = d38["diffs"][0]["diff"];
    EXPECT_NE(diff.find("-# File containing Halvane configuration info\n"
                        "+# File containing Verimont configuration info\n"),
              std::string::npos) << diff;
    EXPECT_NE(diff.find("+[reauthentication]\n"), std::string::npos);
    /* Secrets are changed but never shown; other entries named like them
     * (passwd-ldap) keep their values. */
    EXPECT_EQ(diff.find("sample-ldap-password"), std::string::npos) << diff;
    EXPECT_EQ(diff.find("an-old-password"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+hv-user-pwd =  ********\n"), std::string::npos) << diff;
    auto storeSteps = [](const json &doc) {
        size_t n = 0;
        for (const json &step : doc["steps"])
            n += step["store"].get<bool>();
        return n;
    };
    EXPECT_EQ(d38["schema"], 1);
    EXPECT_EQ(storeSteps(d38), 0u);
    EXPECT_EQ(i38.snapshot(), before38);
    EXPECT_FALSE(fileExists(i38.file("backups")));

    Installation i37("3.7");
    auto before37 = i37.snapshot();
    RunResult p37 = i37.upgrade({"plan"});
    EXPECT_EQ(p37.status, 0) << p37.err;
    EXPECT_NE(p37.out.find("--- " + i37.file("quorvexd.conf") + "\n"), std::string::npos) << p37.out;
    EXPECT_NE(p37.out.find("2. policyseed_tool: upgrade the policy database"), std::string::npos);
    EXPECT_NE(p37.out.find("3. backfill_tool: import the junctions of the 3.7 backup into quorvexd-web1"),
              std::string::npos);
    EXPECT_NE(p37.out.find("junctions to import: 4\n"), std::string::npos);
    EXPECT_EQ(p37.out.find("= secret"), std::string::npos) << p37.out;
    EXPECT_EQ(p37.out.find("= dummy"), std::string::npos) << p37.out;
    EXPECT_NE(p37.out.find("+ssl-keyfile-pwd = ********\n"), std::string::npos) << p37.out;
    EXPECT_NE(p37.out.find("+passwd-ldap = /opt/quorvex/lib/libldapauthn.so\n"), std::string::npos);
    EXPECT_EQ(i37.snapshot(), before37);
    json d37 = parseJson(i37.upgrade({"plan", "--json"}));
    EXPECT_EQ(d37["steps"].size(), 3u);
    EXPECT_EQ(storeSteps(d37), 2u);
    EXPECT_EQ(d37["junctions"], 4);
}

/* The plan's private copies hold secrets: 0600 in a 0700 folder, and gone
 * however the plan ends, a kill included. */
TEST(UpgradePlan, PrivateCopiesAreClosedAndAlwaysRemoved)
{
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "ends");
        Installation inst("3.8");
        ScratchDir tmp;
        std::string modes = inst.file("modes");
        inst.wrapProgramScript("confcarry38", "stat -c %a \"$(dirname \"$1\")\" \"$1\" > '" + modes +
                                                  "'\n\"$REAL\" \"$@\"\n" + (kill ? "kill -KILL $PPID\n" : ""));
        RunOptions options;
        options.extraEnv = {"TMPDIR=" + tmp.path()};
        RunResult r = inst.upgrade({"plan"}, options);
        EXPECT_EQ(r.status, kill ? 128 + SIGKILL : 0) << r.out << r.err;
        EXPECT_EQ(readFile(modes), "700\n600\n");
        for (int i = 0; i < 500 && !listFolder(tmp.path()).empty(); ++i)
            usleep(10000);
        EXPECT_TRUE(listFolder(tmp.path()).empty());
    }
}

/* --json on every verb: one document, schema 1, the exit status in it;
 * a path that is not UTF-8 comes out escaped, never a crash. */
TEST(UpgradeJson, EveryVerbGivesOneDocument)
{
    Installation inst("3.8");
    const std::string name = "qv\xff\xfe.conf";
    ASSERT_EQ(rename(inst.file("quorvexd.conf").c_str(), inst.file(name).c_str()), 0);
    writeFile(inst.file("upgrade.conf"), "quorvexd-conf = " + name + "\nbackup-dir = backups\nstate-dir = state\n");
    const std::string shown = inst.file("qv\\xff\\xfe.conf");
    for (const char *verb : {"check", "plan", "apply", "status", "rollback", "status", "rollback"}) {
        SCOPED_TRACE(verb);
        RunResult r = inst.upgrade({"--json", verb});
        EXPECT_EQ(r.status, 0) << r.err;
        json doc = parseJson(r);
        EXPECT_EQ(doc["schema"], 1);
        EXPECT_EQ(doc["command"], verb);
        EXPECT_EQ(doc["exit_status"], r.status);
        std::string command = verb;
        if (command == "check" || command == "plan") {
            EXPECT_EQ(doc["release"], "3.8");
            bool found = false;
            for (const json &c : doc["checks"]) {
                EXPECT_TRUE(c["id"].is_string());
                EXPECT_EQ(c["status"], "ok");
                found = found || c["path"] == shown;
            }
            EXPECT_TRUE(found) << doc.dump(2);
        }
        if (command == "plan") {
            EXPECT_EQ(doc["diffs"][0]["file"], shown);
        }
        if (command == "apply") {
            ASSERT_EQ(doc["steps"].size(), 1u);
            EXPECT_EQ(doc["steps"][0]["id"], "confcarry38");
            EXPECT_EQ(doc["steps"][0]["status"], "done");
            EXPECT_TRUE(doc["steps"][0]["seconds"].is_number());
            ASSERT_EQ(doc["files"].size(), 1u);
            EXPECT_NE(doc["files"][0]["sha256_before"], doc["files"][0]["sha256_after"]);
            EXPECT_EQ(doc["state"], "applied");
        }
        if (command == "rollback" && doc["restored"].size() == 1) {
            EXPECT_EQ(doc["state"], "rolled back");
            EXPECT_NE(doc["restored"][0]["path"].get<std::string>().find("\\xff\\xfe"), std::string::npos);
        }
    }
    /* The second rollback found nothing to do. */
    json again = parseJson(inst.upgrade({"--json", "rollback"}));
    EXPECT_TRUE(again["restored"].empty());
    EXPECT_EQ(again["state"], "rolled back");
}

/* A store URI that comes with its password in ZQ_POLICY_STORE (the one
 * place it may) is shown everywhere with the password as ****. */
TEST(UpgradeJson, AStoreUriIsShownWithoutItsPassword)
{
    Installation inst("3.7");
    std::string conf = readFile(inst.file("upgrade.conf"));
    conf.erase(conf.find("store = store.db\n"), 17);
    writeFile(inst.file("upgrade.conf"), conf);
    ScratchDir nowhere;
    RunOptions env;
    env.extraEnv = {"ZQ_ADMIN_PASSWORD=" + std::string(kPassword),
                    "ZQ_POLICY_STORE=postgresql://zq:s3cret-Pw@/policy?host=" + nowhere.path() +
                        "&password=s3cret-Pw&connect_timeout=2"};
    for (const char *verb : {"check", "plan"}) {
        SCOPED_TRACE(verb);
        RunResult r = inst.upgrade({"--json", verb}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find("s3cret-Pw"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("s3cret-Pw"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("postgresql://zq:****@/policy?host="), std::string::npos) << r.out;
        /* A server that is not there fails the store's check, its URI
         * shown as in every message. */
        bool refused = false;
        json doc = parseJson(r);
        for (const json &c : doc["checks"])
            refused = refused || (c["id"] == "file.policy store" && c["status"] == "fail" &&
                                  c["detail"].get<std::string>().find(
                                      "postgresql://zq:****@/policy?host=" + nowhere.path() +
                                      "&password=****&connect_timeout=2 cannot be opened") !=
                                      std::string::npos);
        EXPECT_TRUE(refused) << r.out;
        RunResult text = inst.upgrade({verb}, env);
        EXPECT_EQ(text.out.find("s3cret-Pw"), std::string::npos) << text.out;
        EXPECT_EQ(text.err.find("s3cret-Pw"), std::string::npos) << text.err;
    }
}

TEST(UpgradeApply, Release38ThenRollback)
{
    Installation inst("3.8");
    chmod(inst.file("quorvexd.conf").c_str(), 0640);
    auto before = inst.snapshot();
    /* What confcarry38 alone makes of the file. */
    ScratchDir scratch;
    ASSERT_EQ(runProgram(ZQ_PROGRAM_CONFCARRY38, {inst.file("quorvexd.conf"), scratch.file("out")}).status, 0);

    RunResult r = inst.upgrade({"apply"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[1/1] confcarry38: rewrite quorvexd.conf into the 3.9 layout: ok, "),
              std::string::npos) << r.out;
    EXPECT_EQ(readFile(inst.file("quorvexd.conf")), readFile(scratch.file("out")));
    struct stat st;
    ASSERT_EQ(stat(inst.file("quorvexd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(fileExists(inst.file(".quorvexd.conf.quorvex-upgrade-new")));

    /* The backup set: private, a manifest, the copy, the log. */
    ASSERT_EQ(inst.backupSets().size(), 1u);
    std::string set = inst.file("backups/" + inst.backupSets()[0]);
    ASSERT_EQ(stat(set.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Installation::digest(readFile(set + "/files/1-quorvexd.conf")), before["quorvexd.conf"]);
    EXPECT_NE(readFile(set + "/manifest").find(" 2731 0640 "), std::string::npos);
    EXPECT_NE(readFile(set + "/log").find("confcarry38"), std::string::npos);
    EXPECT_EQ(readFile(set + "/state"), "applied\n");

    json status = parseJson(inst.upgrade({"status", "--json"}));
    EXPECT_EQ(status["release"], "3.9");
    ASSERT_EQ(status["backup_sets"].size(), 1u);
    EXPECT_EQ(status["backup_sets"][0]["state"], "applied");
    EXPECT_EQ(status["backup_sets"][0]["release"], "3.8");
    RunResult again = inst.upgrade({"apply"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("nothing to do"), std::string::npos);
    EXPECT_EQ(inst.backupSets().size(), 1u);

    RunResult back = inst.upgrade({"rollback"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(inst.snapshot(), before);
    ASSERT_EQ(stat(inst.file("quorvexd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(set + "/state"), "rolled back\n");
    EXPECT_EQ(parseJson(inst.upgrade({"status", "--json"}))["release"], "3.8");
}

/* A 3.8 file put back by other means after an apply is not taken for the
 * 3.9 one the state record knows: no verb says the installation is done. */
TEST(UpgradeApply, AFilePutBackBehindTheDriversBackIsNotCalledUpgraded)
{
    Installation inst("3.8");
    const std::string old = readFile(inst.file("quorvexd.conf"));
    ASSERT_EQ(inst.upgrade({"apply"}).status, 0);
    writeFile(inst.file("quorvexd.conf"), old);

    json status = parseJson(inst.upgrade({"status", "--json"}));
    EXPECT_EQ(status["release"], "unknown");
    for (const char *verb : {"check", "apply"}) {
        SCOPED_TRACE(verb);
        RunResult r = inst.upgrade({verb});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("is in the 3.8 layout: it was replaced since"),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("nothing to do"), std::string::npos) << r.out;
    }
    EXPECT_EQ(readFile(inst.file("quorvexd.conf")), old);
    EXPECT_EQ(inst.backupSets().size(), 1u);
}

TEST(UpgradeApply, Release37ThenRollback)
{
    Installation inst("3.7");
    auto before = inst.snapshot();
    ScratchDir scratch;
    writeFile(scratch.file("quorvexd.conf"), readFile(inst.file("quorvexd.conf")));
    ASSERT_EQ(runProgram(ZQ_PROGRAM_CONFCARRY37, {inst.file("viduviv.conf"), inst.file("zq.conf"),
                                                  scratch.file("quorvexd.conf")}).status, 0);

    RunResult r = inst.upgrade({"apply"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line : {"[1/3] confcarry37", "[2/3] policyseed_tool", "[3/3] backfill_tool"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_EQ(readFile(inst.file("quorvexd.conf")), readFile(scratch.file("quorvexd.conf")));
    RunResult show = runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, inst.storeEnv());
    std::string junctions = show.out.substr(show.out.find("junctions:"));
    size_t count = 0;
    for (size_t at = junctions.find("\n  /Quorvex/web1 "); at != std::string::npos;
         at = junctions.find("\n  /Quorvex/web1 ", at + 1))
        ++count;
    EXPECT_EQ(count, 4u) << junctions;
    EXPECT_NE(show.out.find("/Quorvex/web1"), std::string::npos);
    EXPECT_EQ(parseJson(inst.upgrade({"status", "--json"}))["release"], "3.9");
    EXPECT_NE(inst.upgrade({"check"}).out.find("nothing to do"), std::string::npos);

    RunResult back = inst.upgrade({"rollback"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(inst.snapshot(), before);
    EXPECT_EQ(parseJson(inst.upgrade({"status", "--json"}))["release"], "3.7");
}

/* A step that fails after doing its work: the run stops there, says which
 * step failed, passes the program's standard error through, and puts every
 * file and the store back byte for byte. */
void expectStepFailureRolledBack(const char *release, const char *program, const char *failedLine)
{
    SCOPED_TRACE(program);
    Installation inst(release);
    inst.injectFailure(program);
    auto before = inst.snapshot();
    RunResult r = inst.upgrade({"apply"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find(failedLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("apply: step failed: ") + program + " ended with status 7"),
              std::string::npos) << r.out;
    EXPECT_NE(r.err.find("injected failure\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("every file was put back as it was"), std::string::npos);
    EXPECT_EQ(inst.snapshot(), before);
    ASSERT_EQ(inst.backupSets().size(), 1u);
    std::string set = inst.file("backups/" + inst.backupSets()[0]);
    EXPECT_EQ(readFile(set + "/state"), "failed, rolled back\n");
    EXPECT_NE(readFile(set + "/log").find("injected failure"), std::string::npos);
}

TEST(UpgradeApply, FailureInAFileStepIsRolledBack)
{
    expectStepFailureRolledBack("3.8", "confcarry38",
                                "[1/1] confcarry38: rewrite quorvexd.conf into the 3.9 layout: FAILED");
    expectStepFailureRolledBack("3.7", "confcarry37",
                                "[1/3] confcarry37: carry the 3.7 settings into quorvexd.conf: FAILED");
}

/* policyseed_tool's failure comes after its changes to the store,
 * backfill_tool's after the import. */
TEST(UpgradeApply, FailureInAStoreStepIsRolledBack)
{
    expectStepFailureRolledBack("3.7", "policyseed_tool", "[2/3] policyseed_tool: upgrade the policy database");
    expectStepFailureRolledBack("3.7", "backfill_tool", "[3/3] backfill_tool: import the junctions");
}

/* SIGINT, SIGTERM or SIGHUP during apply: the step under way ends, then
 * every file is put back.  Here the signal comes from a step that then
 * succeeds, so only the driver's own handling can undo it. */
TEST(UpgradeApply, AStopSignalRollsBackAfterTheStep)
{
    const struct {
        const char *release, *program, *signal, *name;
    } cases[] = {
        {"3.8", "confcarry38", "TERM", "Terminated"},
        {"3.7", "policyseed_tool", "INT", "Interrupt"},
        {"3.7", "confcarry37", "HUP", "Hangup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " SIG" + c.signal);
        Installation inst(c.release);
        inst.wrapProgram(c.program, std::string("kill -") + c.signal + " $PPID\n");
        auto before = inst.snapshot();
        RunResult r = inst.upgrade({"apply"});
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("apply: stopped by a signal (") + c.name + "); rolling back"),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find("every file was put back as it was"), std::string::npos) << r.out;
        EXPECT_EQ(inst.snapshot(), before);
        ASSERT_EQ(inst.backupSets().size(), 1u);
        EXPECT_EQ(readFile(inst.file("backups/" + inst.backupSets()[0]) + "/state"), "failed, rolled back\n");
    }
}

/* A run killed anywhere: the whole run, the driver alone at its Nth fsync
 * (strace), any process at its Nth fsync, or the driver once a step has
 * done its work.  Every verb then says what was interrupted; check and
 * apply refuse; "quorvex-upgrade rollback" gives back every file and the
 * store byte for byte and removes what the steps left; then check passes
 * and one apply gives exactly what one clean run gives. */
TEST(UpgradeApply, AKilledRunIsToldAndUndoneByOneRollback)
{
    if (!fileExists("/usr/bin/strace") ||
        runProgram("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    struct Clean {
        std::string conf, rows;
    };
    std::map<std::string, Clean> clean;
    for (const char *release : {"3.7", "3.8"}) {
        Installation inst(release);
        EXPECT_EQ(inst.upgrade({"apply"}).status, 0);
        clean[release] = {readFile(inst.file("quorvexd.conf")),
                          std::string(release) == "3.7" ? inst.storeRows() : ""};
    }
    const std::string kWholeRun = "\"$REAL\" \"$@\" & step=$!\nsleep 0.05\nkill -KILL $PPID $step\nexit 137\n";
    const std::string kDriverAfter = "\"$REAL\" \"$@\"\nkill -KILL $PPID\n";
    struct Case {
        const char *release;
        const char *how;       /* "driver": strace on the driver; "any": strace -f; else a step's program */
        int when;              /* the fsync that is killed */
        bool wholeRun;         /* the wrapped program kills the driver and itself mid-step */
    };
    const Case cases[] = {
        {"3.8", "driver", 2, false},  {"3.8", "driver", 7, false},   {"3.8", "driver", 12, false},
        {"3.8", "any", 4, false},     {"3.8", "confcarry38", 0, true}, {"3.8", "confcarry38", 0, false},
        {"3.7", "driver", 6, false},  {"3.7", "driver", 16, false},  {"3.7", "any", 9, false},
        {"3.7", "confcarry37", 0, true}, {"3.7", "backfill_tool", 0, true},
        {"3.7", "policyseed_tool", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.release) + " " + c.how + " " + std::to_string(c.when) +
                     (c.wholeRun ? " whole run" : ""));
        Installation inst(c.release);
        auto before = inst.snapshot();
        std::string how = c.how;
        RunResult killed;
        if (how == "driver" || how == "any") {
            std::vector<std::string> strace{"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                            "inject=fsync:signal=SIGKILL:when=" + std::to_string(c.when)};
            if (how == "any")
                strace.insert(strace.begin() + 1, "-f");
            killed = inst.upgradeUnder(strace, {"apply"});
        } else {
            inst.wrapProgramScript(how, c.wholeRun ? kWholeRun : kDriverAfter);
            killed = inst.upgrade({"apply"});
            inst.unwrap();
        }
        RunResult status = inst.upgrade({"status"});
        bool interrupted = status.err.find("was interrupted") != std::string::npos;
        if (interrupted) {
            EXPECT_NE(status.err.find("'quorvex-upgrade rollback' puts everything back"), std::string::npos);
            RunResult check = inst.upgrade({"check"});
            EXPECT_EQ(check.status, 1) << check.out;
            EXPECT_NE(check.out.find("FAIL  no interrupted run"), std::string::npos) << check.out;
            RunResult again = inst.upgrade({"apply"});
            EXPECT_EQ(again.status, 1) << again.out << again.err;
        }
        if (interrupted || status.out.find("release 3.9") != std::string::npos) {
            RunResult back = inst.upgrade({"rollback"});
            EXPECT_EQ(back.status, 0) << killed.out << killed.err << back.out << back.err;
        }
        EXPECT_EQ(inst.snapshot(), before) << killed.out << killed.err;
        for (const char *left : {".quorvexd.conf.confcarry37-journal", ".quorvexd.conf.quorvex-upgrade-new"})
            EXPECT_FALSE(fileExists(inst.file(left))) << left;
        RunResult check = inst.upgrade({"check"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        RunResult apply = inst.upgrade({"apply"});
        ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
        EXPECT_EQ(readFile(inst.file("quorvexd.conf")), clean[c.release].conf);
        if (std::string(c.release) == "3.7") {
            EXPECT_EQ(inst.storeRows(), clean[c.release].rows);
        }
    }
}

/* A rollback killed part-way is told the same way and finished by the
 * same command: running it again gives every file and the store back. */
TEST(UpgradeRollback, AKilledRollbackIsFinishedByAnother)
{
    if (!fileExists("/usr/bin/strace") ||
        runProgram("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        const char *release;
        int when;   /* the rollback's fsync that is killed */
    } cases[] = {{"3.8", 2}, {"3.8", 3}, {"3.7", 3}, {"3.7", 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.release) + " at fsync " + std::to_string(c.when));
        Installation inst(c.release);
        auto before = inst.snapshot();
        ASSERT_EQ(inst.upgrade({"apply"}).status, 0);
        RunResult killed = inst.upgradeUnder({"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                              "inject=fsync:signal=SIGKILL:when=" + std::to_string(c.when)},
                                             {"rollback"});
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        RunResult status = inst.upgrade({"status"});
        EXPECT_NE(status.err.find("a rollback of " + inst.file("quorvexd.conf") +
                                  " was interrupted while it put back the files of backup set "),
                  std::string::npos) << status.err;
        EXPECT_EQ(inst.upgrade({"check"}).status, 1);
        RunResult back = inst.upgrade({"rollback"});
        EXPECT_EQ(back.status, 0) << back.out << back.err;
        EXPECT_EQ(inst.snapshot(), before);
        EXPECT_EQ(inst.upgrade({"check"}).status, 0);
    }
}

/* Two runs on one installation: while an apply is at any of its steps, a
 * second apply or a rollback refuses at once, naming the process; the
 * first ends as one clean run and one rollback gives the original. */
TEST(UpgradeApply, OneRunAtATime)
{
    struct Case {
        const char *release, *program;
    } cases[] = {
        {"3.8", "confcarry38"}, {"3.7", "confcarry37"}, {"3.7", "policyseed_tool"}, {"3.7", "backfill_tool"},
    };
    std::map<std::string, std::string> cleanConf;
    for (const char *release : {"3.7", "3.8"}) {
        Installation inst(release);
        EXPECT_EQ(inst.upgrade({"apply"}).status, 0);
        cleanConf[release] = readFile(inst.file("quorvexd.conf"));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        Installation inst(c.release);
        auto before = inst.snapshot();
        std::string started = inst.file("started"), go = inst.file("go");
        inst.wrapProgramScript(c.program, "\"$REAL\" \"$@\" || exit $?\n: > '" + started +
                                              "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
        RunResult first;
        std::thread running([&] { first = inst.upgrade({"apply"}); });
        for (int i = 0; i < 1000 && !fileExists(started); ++i)
            usleep(10000);
        for (const char *verb : {"apply", "rollback"}) {
            RunResult second = inst.upgrade({verb});
            EXPECT_EQ(second.status, 1) << verb << second.out << second.err;
            EXPECT_NE(second.err.find("is under way: FLOCK"), std::string::npos) << second.err;
            EXPECT_NE(second.err.find("(quorvex-upgrade)"), std::string::npos) << second.err;
        }
        RunResult status = inst.upgrade({"status"});
        EXPECT_NE(status.out.find("a run is under way"), std::string::npos) << status.out;
        writeFile(go, "");
        running.join();
        EXPECT_EQ(first.status, 0) << first.out << first.err;
        unlink(started.c_str());
        unlink(go.c_str());
        EXPECT_EQ(readFile(inst.file("quorvexd.conf")), cleanConf[c.release]);
        EXPECT_EQ(inst.upgrade({"rollback"}).status, 0);
        EXPECT_EQ(inst.snapshot(), before);
    }
}

/* The programs start as from a shell: no signal ignored or blocked, even
 * though the driver ignores SIGPIPE and catches the stop signals. */
TEST(UpgradeApply, ProgramsStartWithDefaultSignals)
{
    Installation inst("3.8");
    std::string seen = inst.file("signals");
    /* Read by the wrapper's shell itself, with no command forked: a shell
     * blocks signals for a moment around each fork. */
    inst.wrapProgramScript("confcarry38",
                           "while read -r line; do case \"$line\" in Sig[BI][lg][kn]:*) echo \"$line\";; "
                           "esac; done < /proc/self/status > '" + seen + "'\nexec \"$REAL\" \"$@\"\n");
    RunResult r = inst.upgrade({"apply"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    /* Signals 1 to 31; the C library keeps 32 and up for itself. */
    std::string masks = readFile(seen);
    unsigned long long blocked = 1, ignored = 1;
    ASSERT_EQ(sscanf(masks.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << masks;
    EXPECT_EQ(blocked & 0x7fffffffull, 0u) << masks;
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << masks;
}

/* A set whose copies or manifest were altered is refused whole: nothing
 * is put back. */
TEST(UpgradeRollback, DamagedSetsAreRefused)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &set)> damage;
        const char *reason;
    } cases[] = {
        {"a copy altered",
         [](const std::string &set) {
             std::string bytes = readFile(set + "/files/1-quorvexd.conf");
             bytes[10] ^= 1;
             writeFile(set + "/files/1-quorvexd.conf", bytes, 0600);
         },
         "does not match its checksum"},
        {"a copy cut short",
         [](const std::string &set) {
             std::string bytes = readFile(set + "/files/1-quorvexd.conf");
             writeFile(set + "/files/1-quorvexd.conf", bytes.substr(0, 100), 0600);
         },
         "has 100 bytes"},
        {"a copy missing", [](const std::string &set) { unlink((set + "/files/1-quorvexd.conf").c_str()); },
         "is missing"},
        {"the manifest altered",
         [](const std::string &set) {
             std::string bytes = readFile(set + "/manifest");
             bytes.replace(bytes.find(" 2731 "), 6, " 2732 ");
             writeFile(set + "/manifest", bytes, 0600);
         },
         "does not match its own checksum"},
        {"the manifest cut short",
         [](const std::string &set) {
             std::string bytes = readFile(set + "/manifest");
             writeFile(set + "/manifest", bytes.substr(0, bytes.find("manifest-sha256")), 0600);
         },
         "cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst("3.8");
        ASSERT_EQ(inst.upgrade({"apply"}).status, 0);
        std::string set = inst.file("backups/" + inst.backupSets()[0]);
        c.damage(set);
        auto upgraded = inst.snapshot();
        RunResult r = inst.upgrade({"rollback", set});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("rollback refused"), std::string::npos) << r.err;
        EXPECT_EQ(inst.snapshot(), upgraded);
    }
    Installation empty("3.8");
    RunResult none = empty.upgrade({"rollback"});
    EXPECT_EQ(none.status, 4);
    EXPECT_NE(none.err.find("no backup set"), std::string::npos);
}

std::string shell(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

/* Which set rollback puts back, and when it refuses: the state record
 * decides, never the backup folder's contents; a file changed since the
 * apply is kept unless --force; a refusal writes nothing anywhere. */
TEST(UpgradeRollback, WhichSetsAreRestored)
{
    enum Ends { kOriginal, kUpgraded, kEdited };
    struct Case {
        const char *what;
        /* After one apply: prepares the case, returns rollback's arguments. */
        std::function<std::vector<std::string>(Installation &, const std::string &set)> prepare;
        int status;
        const char *says;   /* on standard output or error */
        Ends ends;
    };
    const char kEdit[] = "# edited by hand after the upgrade\n";
    const Case cases[] = {
        {"the newest set by default",
         [](Installation &, const std::string &) { return std::vector<std::string>{"rollback"}; }, 0,
         "rollback: 1 files put back", kOriginal},
        {"a set twice",
         [&](Installation &i, const std::string &) {
             EXPECT_EQ(i.upgrade({"rollback"}).status, 0);
             writeFile(i.file("quorvexd.conf"), kEdit);
             return std::vector<std::string>{"rollback"};
         },
         0, "is already rolled back: nothing to do", kEdited},
        {"an older set",
         [](Installation &i, const std::string &set) {
             EXPECT_EQ(i.upgrade({"rollback"}).status, 0);
             EXPECT_EQ(i.upgrade({"apply"}).status, 0);
             return std::vector<std::string>{"rollback", set};
         },
         0, "is already rolled back: nothing to do", kUpgraded},
        {"over a hand edit",
         [&](Installation &i, const std::string &) {
             writeFile(i.file("quorvexd.conf"), kEdit);
             return std::vector<std::string>{"rollback"};
         },
         6, "changed since the apply", kEdited},
        {"over a hand edit, forced",
         [&](Installation &i, const std::string &) {
             writeFile(i.file("quorvexd.conf"), kEdit);
             return std::vector<std::string>{"rollback", "--force"};
         },
         0, "rollback: 1 files put back", kOriginal},
        {"another installation's set",
         [](Installation &, const std::string &) {
             static Installation other("3.8");
             EXPECT_EQ(other.upgrade({"apply"}).status, 0);
             return std::vector<std::string>{"rollback", other.file("backups/" + other.backupSets().back())};
         },
         4, "is not one of", kUpgraded},
        {"the backup folder removed",
         [](Installation &i, const std::string &) {
             EXPECT_EQ(system(("rm -rf " + i.file("backups")).c_str()), 0);
             EXPECT_EQ(parseJson(i.upgrade({"status", "--json"}))["release"], "3.9");
             EXPECT_EQ(i.upgrade({"check"}).status, 0);
             return std::vector<std::string>{"rollback"};
         },
         4, "No such file or directory", kUpgraded},
        {"a set owned by another user",
         [](Installation &, const std::string &set) {
             EXPECT_EQ(system(("chown -R 65534:65534 " + set).c_str()), 0);
             return std::vector<std::string>{"rollback"};
         },
         4, "belongs to user 65534", kUpgraded},
        {"a backup folder another user made",
         [](Installation &i, const std::string &) {
             EXPECT_EQ(chown(i.file("backups").c_str(), 65534, 65534), 0);
             return std::vector<std::string>{"rollback"};
         },
         4, "belongs to user 65534", kUpgraded},
        {"a backup folder through another user's symbolic link",
         [](Installation &i, const std::string &) {
             EXPECT_EQ(rename(i.file("backups").c_str(), i.file("real-backups").c_str()), 0);
             EXPECT_EQ(symlink("real-backups", i.file("backups").c_str()), 0);
             EXPECT_EQ(lchown(i.file("backups").c_str(), 65534, 65534), 0);
             return std::vector<std::string>{"rollback"};
         },
         4, "is a symbolic link owned by user 65534", kUpgraded},
        {"a set whose manifest names another file",
         [](Installation &i, const std::string &set) {
             writeFile(i.file("victim.conf"), "root's own file\n", 0600);
             std::string manifest = readFile(set + "/manifest");
             size_t at = manifest.find(i.file("quorvexd.conf"));
             manifest.replace(at, i.file("quorvexd.conf").size(), i.file("victim.conf"));
             manifest = manifest.substr(0, manifest.find("manifest-sha256 "));
             writeFile(set + "/body", manifest, 0600);
             std::string sum = shell("sha256sum " + set + "/body").substr(0, 64);
             unlink((set + "/body").c_str());
             writeFile(set + "/manifest", manifest + "manifest-sha256 " + sum + "\n", 0600);
             return std::vector<std::string>{"rollback"};
         },
         4, "holds no copy of", kUpgraded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst("3.8");
        std::string original = readFile(inst.file("quorvexd.conf"));
        ASSERT_EQ(inst.upgrade({"apply"}).status, 0);
        std::string upgraded = readFile(inst.file("quorvexd.conf"));
        std::string set = inst.file("backups/" + inst.backupSets()[0]);
        std::vector<std::string> args = c.prepare(inst, set);
        std::string edited = readFile(inst.file("quorvexd.conf"));
        std::string stateBefore = fileExists(set + "/state") ? readFile(set + "/state") : "";
        RunResult r = inst.upgrade(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        std::string now = readFile(inst.file("quorvexd.conf"));
        switch (c.ends) {
        case kOriginal: EXPECT_EQ(now, original); break;
        case kUpgraded: EXPECT_EQ(now, upgraded); break;
        case kEdited: EXPECT_EQ(now, kEdit); break;
        }
        if (c.status != 0) {
            EXPECT_EQ(now, edited);
            if (fileExists(set + "/state")) {
                EXPECT_EQ(readFile(set + "/state"), stateBefore);
            }
            if (fileExists(inst.file("victim.conf"))) {
                EXPECT_EQ(readFile(inst.file("victim.conf")), "root's own file\n");
            }
        }
    }
}

/* Rollback takes the lock the programs take on quorvexd.conf before it
 * replaces the file: while another process holds it, it waits and says
 * who holds it. */
TEST(UpgradeRollback, WaitsForTheProgramsLockOnTheFile)
{
    Installation inst("3.8");
    std::string original = readFile(inst.file("quorvexd.conf"));
    ASSERT_EQ(inst.upgrade({"apply"}).status, 0);
    std::string upgraded = readFile(inst.file("quorvexd.conf"));
    pid_t holder = holdLock(inst.file("quorvexd.conf"));
    ASSERT_GT(holder, 0);
    RunResult back;
    std::thread rolling([&] { back = inst.upgrade({"rollback"}); });
    usleep(700000);
    EXPECT_EQ(readFile(inst.file("quorvexd.conf")), upgraded);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    rolling.join();
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("waiting for '" + inst.file("quorvexd.conf") + "', POSIX WRITE lock held by process " +
                            std::to_string(holder) + " (lockholder)"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(readFile(inst.file("quorvexd.conf")), original);
}

/* policystore's two verbs for the checks: they answer by the store's own
 * rules and leave the store as it was. */
TEST(UpgradeStoreVerbs, CheckLoginAndServerKnownChangeNothing)
{
    Installation inst("3.7");
    RunOptions env = inst.storeEnv();
    auto run = [&](std::vector<std::string> args, const std::string &password) {
        RunOptions o = env;
        o.extraEnv.push_back("ZQ_ADMIN_PASSWORD=" + password);
        return runProgram(ZQ_PROGRAM_POLICYSTORE, args, o);
    };
    EXPECT_EQ(run({"check-login"}, kPassword).status, 0);
    RunResult wrong = run({"check-login"}, "wrong");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("vir_arazaz"), std::string::npos) << wrong.err;
    EXPECT_EQ(run({"check-login"}, "").status, 1);

    RunResult unknown = run({"server-known", "quorvexd-web1"}, kPassword);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("quorvexd-web1"), std::string::npos) << unknown.err;
    ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSEED_TOOL, {"-c", "-h", "web1", "-p", kPassword, "-b", "FALSE"}, env).status, 0);
    ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSEED_TOOL, {"-c", "-h", "web1", "-p", kPassword, "-b", "x", "-i", "i2"}, env).status, 0);
    /* A listing first: any log a program left behind is folded into the
     * file by then, so the bytes read next are the settled store. */
    std::string shownBefore = runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, env).out;
    std::string before = Installation::digest(readFile(inst.file("store.db")));
    for (const char *server : {"quorvexd-web1", "/Quorvex/web1", "i2-quorvexd-web1", "quorvexd-web1-i2"})
        EXPECT_EQ(run({"server-known", server}, kPassword).status, 0) << server;
    EXPECT_EQ(run({"server-known", "i3-quorvexd-web1"}, kPassword).status, 1);
    EXPECT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, env).out, shownBefore);
    EXPECT_EQ(Installation::digest(readFile(inst.file("store.db"))), before);

    /* With the server known, the upgrade's check says so plainly. */
    json doc = parseJson(inst.upgrade({"check", "--json", "--server=i2-quorvexd-web1"}));
    bool found = false;
    for (const json &c : doc["checks"])
        if (c["name"] == "server i2-quorvexd-web1 known") {
            found = true;
            EXPECT_TRUE(c["ok"].get<bool>());
            EXPECT_EQ(c["detail"], "ok");
        }
    EXPECT_TRUE(found) << doc.dump(2);
}
