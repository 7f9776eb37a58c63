/*
 * The Ansible collection (contrib/ansible) with the real ansible-playbook,
 * ansible-doc and ansible-lint: a fleet of four local hosts, each its own
 * installation folder copied from examples/ (3.7 and 3.8 mixed, the 3.7
 * hosts sharing one policy store, a database of the PostgreSQL test
 * cluster), upgraded by the upgrade_fleet playbook over the build's
 * programs. A host's objects in a store are
 * compared through "policystore export-host". Every run is verbose (-vvv)
 * and its output and Ansible's log are searched for the administrator's
 * password.
 */
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::RunResult;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::TestStore;
using zqtest::writeFile;

namespace fs = std::filesystem;

namespace {

const char kPassword[] = "fleet-Secret-4417";

std::string sourceRoot()
{
    const char *root = getenv("ZQ_SOURCE_DIR");
    return root ? root : ".";
}

std::string programsFolder()
{
    return fs::path(ZQ_PROGRAM_QUORVEX_UPGRADE).parent_path().string();
}

/* Every file under a folder, by path, with its bytes. */
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().string()] = readFile(entry.path().string());
    return files;
}

RunOptions storeEnvironment(const std::string &store)
{
    RunOptions options;
    options.extraEnv = {"ZQ_POLICY_STORE=" + store};
    return options;
}

/* What "policystore show" lists, without its first line (the store's path). */
std::string storeRows(const std::string &store)
{
    RunResult shown = runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, storeEnvironment(store));
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown.out.substr(shown.out.find('\n') + 1);
}

/* The host's own objects in the store, as "policystore export-host" copies
 * them (a new file each time, so into a scratch folder). */
std::string hostCopy(const std::string &store, const std::string &host)
{
    ScratchDir dir;
    RunResult run = runProgram(ZQ_PROGRAM_POLICYSTORE, {"export-host", host, "quorvexd-" + host, dir.file("copy")},
                               storeEnvironment(store));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? readFile(dir.file("copy")) : "";
}

/* A host copy with its task and junction numbers replaced by their order
 * of first appearance: the numbers are the store's row ids, which depend
 * on what else the store holds, not on what the upgrade did. */
std::string numbersAsOrder(const std::string &copy)
{
    std::map<std::string, std::string> tasks, junctions;
    auto ordinal = [](std::map<std::string, std::string> &seen, const std::string &id) {
        return seen.emplace(id, "#" + std::to_string(seen.size() + 1)).first->second;
    };
    std::istringstream lines(copy);
    std::string line, out;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            f.push_back(word);
        if (f.size() > 1 && (f[0] == "task" || f[0] == "attribute"))
            f[1] = ordinal(tasks, f[1]);
        if (f.size() > 1 && f[0] == "junction") {
            f[1] = ordinal(junctions, f[1]);
            f.back() = ordinal(tasks, f.back());
        }
        for (size_t i = 0; i < f.size(); ++i)
            out += (i ? " " : "") + f[i];
        out += "\n";
    }
    return out;
}

struct Host {
    std::string name;
    bool release37;
};

/* Four hosts in the default waves (one canary, a quarter, the rest):
 * web1 | web2 | web3 web4. */
const Host kHosts[] = {{"web1", true}, {"web2", true}, {"web3", false}, {"web4", true}};

/* A store as the earlier release left it, whose administrator has the
 * fleet's password. */
void makeStore(const std::string &store)
{
    RunOptions options = storeEnvironment(store);
    options.stdinText = std::string(kPassword) + "\n";
    ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options).status, 0);
    options.stdinText.clear();
    ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"old-default-acl"}, options).status, 0);
}

class Fleet {
public:
    Fleet()
    {
        makeStore(shared_.location());
        for (const Host &host : kHosts)
            makeInstallation(dir_.file(host.name), host);
        fs::create_directories(dir_.file("home"));
    }

    std::string folder(const std::string &host) const { return dir_.file(host); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    /* The policy store that the 3.7 hosts share. */
    const std::string &store() const { return shared_.location(); }

    /* Every 3.7 host's objects, by host. */
    std::map<std::string, std::string> hostCopies() const
    {
        std::map<std::string, std::string> copies;
        for (const Host &host : kHosts)
            if (host.release37)
                copies[host.name] = hostCopy(store(), host.name);
        return copies;
    }

    /* A programs folder for one host in which one step program does its
     * work and then fails: a failure that check cannot foresee, after the
     * step has changed the store. */
    void breakStepOf(const std::string &host, const std::string &step)
    {
        std::string broken = dir_.file("broken-programs");
        fs::create_directories(broken);
        for (const char *program : {"quorvex-upgrade", "confcarry37", "confcarry38", "policyseed_tool",
                                    "backfill_tool", "policystore"})
            if (program != step)
                fs::create_symlink(programsFolder() + "/" + program, broken + "/" + program);
        writeFile(broken + "/" + step,
                  "#!/bin/sh\n\"" + programsFolder() + "/" + step + "\" \"$@\" && echo '" + step +
                      ": made to fail after its work' >&2\nexit 1\n",
                  0755);
        hostVars_[host] += "          quorvex_upgrade_programs: " + broken + "\n";
    }

    void setHostVar(const std::string &host, const std::string &line) { hostVars_[host] += "          " + line + "\n"; }

    /* ansible-playbook quorvex.upgrade.upgrade_fleet -vvv [extra...]; the
     * password must be in neither its output nor Ansible's log. */
    RunResult play(const std::vector<std::string> &extra = {})
    {
        writeInventory();
        std::vector<std::string> args = {"-i", dir_.file("inventory.yml"), "-vvv", "quorvex.upgrade.upgrade_fleet"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult run = runProgram("/usr/bin/ansible-playbook", args, ansibleEnvironment());
        std::string log = zqtest::fileExists(dir_.file("ansible.log")) ? readFile(dir_.file("ansible.log")) : "";
        EXPECT_EQ(run.out.find(kPassword), std::string::npos) << "the password is in the output";
        EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password is on standard error";
        EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is in Ansible's log";
        return run;
    }

    RunOptions ansibleEnvironment() const
    {
        RunOptions options;
        options.workingDir = dir_.path();
        options.extraEnv = {"HOME=" + dir_.file("home"),
                            "ANSIBLE_COLLECTIONS_PATH=" + sourceRoot() + "/contrib/ansible",
                            "ANSIBLE_LOCAL_TEMP=" + dir_.file("home/tmp"),
                            "ANSIBLE_LOG_PATH=" + dir_.file("ansible.log"),
                            "ANSIBLE_NOCOLOR=1",
                            "ANSIBLE_RETRY_FILES_ENABLED=0",
                            "LC_ALL=C.UTF-8",
                            "PYTHONDONTWRITEBYTECODE=1"};
        return options;
    }

private:
    void makeInstallation(const std::string &folder, const Host &host)
    {
        const std::string samples = sourceRoot() + "/examples/";
        fs::create_directories(folder);
        std::string vars = "          quorvex_upgrade_quorvexd_conf: " + folder + "/quorvexd.conf\n" +
                           "          quorvex_upgrade_backup_dir: " + folder + "/backups\n" +
                           "          quorvex_upgrade_state_dir: " + dir_.file("state") + "\n";
        if (!host.release37) {
            writeFile(folder + "/quorvexd.conf", readFile(samples + "confcarry38/quorvexd.conf"));
        } else {
            for (const char *name : {"viduviv.conf", "zq.conf", "quorvexd.conf"})
                writeFile(folder + "/" + name, readFile(samples + "confcarry37/" + name));
            writeFile(folder + "/backup-3.7.xml", readFile(samples + "backfill/backup-3.7.xml"));
            vars += "          quorvex_upgrade_viduviv_conf: " + folder + "/viduviv.conf\n" +
                    "          quorvex_upgrade_zq_conf: " + folder + "/zq.conf\n" +
                    "          quorvex_upgrade_store: \"" + store() + "\"\n" +
                    "          quorvex_upgrade_host: " + host.name + "\n" +
                    "          quorvex_upgrade_junctions: " + folder + "/backup-3.7.xml\n";
        }
        hostVars_[host.name] = vars;
    }

    void writeInventory() const
    {
        std::string text = "all:\n  children:\n    quorvex:\n      vars:\n"
                           "        ansible_connection: local\n"
                           "        ansible_python_interpreter: /usr/bin/python3\n"
                           "        quorvex_upgrade_programs: " + programsFolder() + "\n"
                           "        quorvex_upgrade_admin_password: " + kPassword + "\n"
                           "      hosts:\n";
        for (const Host &host : kHosts)
            text += "        " + host.name + ":\n" + hostVars_.at(host.name);
        writeFile(dir_.file("inventory.yml"), text);
    }

    ScratchDir dir_;
    TestStore shared_{zqtest::OnServer{}};
    std::map<std::string, std::string> hostVars_;
};

/* A host's line of the play recap: "web1 : ok=5 changed=1 ..." gives
 * {"ok": 5, "changed": 1, ...}. */
std::map<std::string, int> recap(const std::string &output, const std::string &host)
{
    std::map<std::string, int> counts;
    size_t at = output.rfind("PLAY RECAP");
    std::smatch line;
    std::string tail = at == std::string::npos ? "" : output.substr(at);
    if (!std::regex_search(tail, line, std::regex("\n" + host + " +:([^\n]*)")))
        return counts;
    std::string fields = line[1];
    std::regex field("([a-z]+)=([0-9]+)");
    for (auto it = std::sregex_iterator(fields.begin(), fields.end(), field); it != std::sregex_iterator(); ++it)
        counts[(*it)[1]] = std::stoi((*it)[2]);
    return counts;
}

/* One host after quorvex-upgrade apply run directly on a fresh copy of the
 * same installation, with a new store of its own on the same server:
 * quorvexd.conf, and the host's objects in the store with their numbers as
 * order. */
struct Upgraded {
    std::string conf;
    std::string objects;
};
Upgraded oneDriverRun(const Host &host)
{
    ScratchDir dir;
    const std::string samples = sourceRoot() + "/examples/";
    TestStore own(zqtest::OnServer{});
    const std::string &store = own.location();
    std::vector<std::string> args = {"--quorvexd-conf=" + dir.file("quorvexd.conf"),
                                     "--backup-dir=" + dir.file("backups"), "--state-dir=" + dir.file("state")};
    if (!host.release37) {
        writeFile(dir.file("quorvexd.conf"), readFile(samples + "confcarry38/quorvexd.conf"));
    } else {
        for (const char *name : {"viduviv.conf", "zq.conf", "quorvexd.conf"})
            writeFile(dir.file(name), readFile(samples + "confcarry37/" + name));
        writeFile(dir.file("backup-3.7.xml"), readFile(samples + "backfill/backup-3.7.xml"));
        makeStore(store);
        args.insert(args.end(), {"--viduviv-conf=" + dir.file("viduviv.conf"), "--zq-conf=" + dir.file("zq.conf"),
                                 "--store=" + store, "--host=" + host.name,
                                 "--junctions=" + dir.file("backup-3.7.xml")});
    }
    args.push_back("apply");
    RunOptions options;
    options.extraEnv = {std::string("ZQ_ADMIN_PASSWORD=") + kPassword};
    RunResult run = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, args, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return {readFile(dir.file("quorvexd.conf")), host.release37 ? numbersAsOrder(hostCopy(store, host.name)) : ""};
}

} // namespace

TEST(Collection, AnsibleDocShowsTheModulesDocumentation)
{
    Fleet fleet;
    RunResult doc = runProgram("/usr/bin/ansible-doc", {"quorvex.upgrade.quorvex_upgrade"}, fleet.ansibleEnvironment());
    ASSERT_EQ(doc.status, 0) << doc.err;
    for (const char *parameter : {"state", "quorvexd_conf", "viduviv_conf", "zq_conf", "store", "host", "junctions",
                                  "backup_version", "server", "backup_dir", "state_dir", "programs",
                                  "admin_password", "backup_set"}) {
        SCOPED_TRACE(parameter);
        EXPECT_NE(doc.out.find("\n- " + std::string(parameter) + "\n"), std::string::npos);
    }
    for (const char *part : {"EXAMPLES:", "RETURN VALUES:", "- rc\n", "- release\n", "- backup_set\n"})
        EXPECT_NE(doc.out.find(part), std::string::npos) << part;
}

TEST(Collection, AnsibleLintPassesWithTheProductionProfile)
{
    Fleet fleet;
    RunOptions options = fleet.ansibleEnvironment();
    options.workingDir = sourceRoot() + "/contrib/ansible/ansible_collections/quorvex/upgrade";
    options.extraEnv.push_back("NO_COLOR=1");
    RunResult lint = runProgram("/usr/bin/ansible-lint", {"--profile", "production", "--offline", "-p"}, options);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_NE(lint.err.find("Passed with production profile"), std::string::npos) << lint.out << lint.err;
}

TEST(Fleet, CheckModeChangesNothingAndShowsEachHostsPlan)
{
    Fleet fleet;
    auto before = snapshot(fleet.file(""));
    const std::string rowsBefore = storeRows(fleet.store());
    RunResult run = fleet.play({"--check", "--diff"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto after = snapshot(fleet.file(""));
    after.erase(fleet.file("inventory.yml"));
    after.erase(fleet.file("ansible.log"));
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind(fleet.file("home"), 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_TRUE(before == after) << "check mode changed a file";
    EXPECT_EQ(storeRows(fleet.store()), rowsBefore) << "check mode changed a store";
    for (const Host &host : kHosts) {
        SCOPED_TRACE(host.name);
        EXPECT_EQ(recap(run.out, host.name)["changed"], 1) << run.out;
        EXPECT_NE(run.out.find("+++ " + fleet.folder(host.name) + "/quorvexd.conf"), std::string::npos);
    }
    /* The plan's secrets are masked as the driver masks them: the 3.8
     * sample's bind password, carried into hv-user-pwd, is shown as stars. */
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(\n\+hv-user-pwd = +\*{8}\n)"))) << run.out;
    EXPECT_EQ(run.out.find("sample-ldap-password"), std::string::npos);
}

TEST(Fleet, UpgradesEveryHostAsOneDriverRunWouldAndASecondRunChangesNothing)
{
    Fleet fleet;
    RunResult first = fleet.play();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (const Host &host : kHosts) {
        SCOPED_TRACE(host.name);
        EXPECT_EQ(recap(first.out, host.name)["changed"], 1);
        Upgraded expected = oneDriverRun(host);
        EXPECT_TRUE(readFile(fleet.folder(host.name) + "/quorvexd.conf") == expected.conf);
        if (host.release37) {
            EXPECT_NE(expected.objects.find("\njunction "), std::string::npos) << "no junction imported";
            EXPECT_EQ(numbersAsOrder(hostCopy(fleet.store(), host.name)), expected.objects);
        }
        EXPECT_NE(first.out.find(host.name + ": upgraded, release 3.9, backup set "), std::string::npos);
    }
    auto upgraded = snapshot(fleet.folder("web2"));
    const auto copies = fleet.hostCopies();
    RunResult second = fleet.play();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    for (const Host &host : kHosts) {
        SCOPED_TRACE(host.name);
        EXPECT_EQ(recap(second.out, host.name)["changed"], 0) << second.out;
        EXPECT_NE(second.out.find(host.name + ": already at 3.9, release 3.9"), std::string::npos);
    }
    EXPECT_TRUE(snapshot(fleet.folder("web2")) == upgraded) << "the second run changed a file";
    EXPECT_TRUE(fleet.hostCopies() == copies) << "the second run changed a host's objects";
}

/* web2, in the second wave, fails at its last step, after that step's
 * import went into the shared store: the driver puts its files and its own
 * objects back, the play reports it and counts it failed, the first wave
 * stays upgraded (web1's objects in the same store as web1's upgrade left
 * them) and the third wave is not touched. */
TEST(Fleet, AHostThatFailsIsPutBackAndTheLaterWavesAreUntouched)
{
    Fleet fleet;
    fleet.breakStepOf("web2", "backfill_tool");
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const Host &host : kHosts)
        before[host.name] = snapshot(fleet.folder(host.name));
    const auto copiesBefore = fleet.hostCopies();
    RunResult run = fleet.play();
    EXPECT_EQ(run.status, 2) << run.out << run.err;

    EXPECT_NE(run.out.find("web1: upgraded, release 3.9"), std::string::npos) << run.out;
    EXPECT_EQ(numbersAsOrder(hostCopy(fleet.store(), "web1")), oneDriverRun(kHosts[0]).objects)
        << "putting web2 back changed web1's objects";

    auto web2 = snapshot(fleet.folder("web2"));
    for (const auto &file : before["web2"]) {
        SCOPED_TRACE(file.first);
        EXPECT_TRUE(web2[file.first] == file.second) << "not put back";
    }
    EXPECT_EQ(hostCopy(fleet.store(), "web2"), copiesBefore.at("web2")) << "web2's objects not put back";
    EXPECT_NE(run.out.find("web2: failed, release 3.7, backup set "), std::string::npos);
    EXPECT_NE(run.out.find("quorvex-upgrade apply ended with exit status 3: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("backfill_tool: made to fail after its work"), std::string::npos) << run.out;
    EXPECT_EQ(recap(run.out, "web2")["failed"], 1);
    EXPECT_EQ(recap(run.out, "web2")["rescued"], 1);
    for (const char *host : {"web3", "web4"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(snapshot(fleet.folder(host)) == before[host]) << "a later wave was touched";
        EXPECT_NE(run.out.find(std::string(host) + ": not upgraded"), std::string::npos);
        EXPECT_EQ(recap(run.out, host)["changed"], 0);
    }
    EXPECT_EQ(hostCopy(fleet.store(), "web4"), copiesBefore.at("web4")) << "a later wave was touched";
}

/* web4's check fails (the store does not take the password it is given):
 * the preflight stops the run before any host changes. */
TEST(Fleet, APreflightFailureChangesNoHost)
{
    Fleet fleet;
    fleet.setHostVar("web4", "quorvex_upgrade_admin_password: not-the-password");
    auto before = snapshot(fleet.file(""));
    const std::string rowsBefore = storeRows(fleet.store());
    RunResult run = fleet.play();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("quorvex-upgrade check ended with exit status 1: FAIL"), std::string::npos) << run.out;
    for (const Host &host : kHosts) {
        SCOPED_TRACE(host.name);
        EXPECT_FALSE(fs::exists(fleet.folder(host.name) + "/backups"));
        for (const auto &file : before) {
            if (file.first.rfind(fleet.folder(host.name) + "/", 0) == 0) {
                EXPECT_TRUE(readFile(file.first) == file.second) << file.first;
            }
        }
        EXPECT_EQ(recap(run.out, host.name)["changed"], 0);
    }
    EXPECT_EQ(storeRows(fleet.store()), rowsBefore);
}

/* The module alone (ansible ad hoc, on the 3.8 host web3): applied, then
 * rolled back, then rolled back again, which finds the set rolled back
 * and changes nothing. */
TEST(Module, RollbackPutsTheFilesBackOnceAndThenChangesNothing)
{
    Fleet fleet;
    const std::string conf = fleet.folder("web3") + "/quorvexd.conf";
    const std::string original = readFile(conf);
    std::string inventory = fleet.file("adhoc.ini");
    writeFile(inventory, "web3 ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n");
    auto module = [&](const std::string &state) {
        std::string args = "state=" + state + " quorvexd_conf=" + conf + " backup_dir=" + fleet.folder("web3") +
                           "/backups state_dir=" + fleet.file("state") + " programs=" + programsFolder();
        RunResult run = runProgram("/usr/bin/ansible",
                                   {"web3", "-i", inventory, "-m", "quorvex.upgrade.quorvex_upgrade", "-a", args},
                                   fleet.ansibleEnvironment());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return run.out;
    };
    EXPECT_NE(module("applied").find("web3 | CHANGED"), std::string::npos);
    EXPECT_FALSE(readFile(conf) == original);
    std::string first = module("rolled_back");
    EXPECT_NE(first.find("web3 | CHANGED"), std::string::npos) << first;
    EXPECT_NE(first.find("\"state\": \"rolled back\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"release\": \"3.8\""), std::string::npos) << first;
    EXPECT_TRUE(readFile(conf) == original) << "not put back";
    struct stat before {};
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    std::string second = module("rolled_back");
    EXPECT_NE(second.find("web3 | SUCCESS"), std::string::npos) << second;
    struct stat after {};
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced again";
}
