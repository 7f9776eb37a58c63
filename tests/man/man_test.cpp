/*
 * The manual pages against the programs: each page's SYNOPSIS is the
 * program's usage line(s), and its EXIT STATUS lists exactly the statuses
 * the program ends with (for quorvex-upgrade, word for word the list its
 * --help gives); the commands of each page's EXAMPLES run as written, and
 * the files its FILES section names are the ones the program uses.
 */
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::writeFile;
using zqtest::fileExists;

namespace {

std::string page(const std::string &program)
{
    return readFile(zqtest::sourceFile("../man/" + program + ".1.scd"));
}

/* The lines of a section ("# NAME" to the next heading), without blank
 * lines. */
std::vector<std::string> section(const std::string &text, const std::string &name)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            inside = line == "# " + name;
            continue;
        }
        if (inside && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

/* A line as the page shows it: scdoc's bold and underline marks and the
 * line-break mark gone, escaped characters kept. */
std::string plain(std::string line)
{
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "++") == 0)
        line.resize(line.size() - 2);
    /* scdoc's rule: "*" always marks; "_" opens underlining after a
     * character that is no letter or digit and closes it before one, and
     * is a plain underscore inside a word ("ZQ_POLICY_STORE"). */
    std::string out;
    bool underline = false;
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < line.size(); ++i) {
        char before = i > 0 ? line[i - 1] : ' ';
        char after = i + 1 < line.size() ? line[i + 1] : ' ';
        if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[++i];
        } else if (line[i] == '_' && (underline ? !wordChar(after) : !wordChar(before))) {
            underline = !underline;
        } else if (line[i] != '*') {
            out += line[i];
        }
    }
    size_t begin = out.find_first_not_of(" \t");
    return begin == std::string::npos ? std::string() : out.substr(begin);
}

/* Usage lines of a usage text: "Usage: X" and "  or:  X" give X. */
std::vector<std::string> usageLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Usage: ", 0) == 0)
            lines.push_back(line.substr(7));
        else if (line.rfind("  or:  ", 0) == 0)
            lines.push_back(line.substr(7));
    }
    return lines;
}

/* The statuses a page lists: its "*N*" items. */
std::set<int> pageStatuses(const std::string &program)
{
    std::set<int> statuses;
    for (const std::string &line : section(page(program), "EXIT STATUS"))
        if (line.size() > 2 && line.front() == '*' && line.back() == '*' &&
            line.find_first_not_of("0123456789", 1) == line.size() - 1)
            statuses.insert(std::stoi(line.substr(1)));
    return statuses;
}

/* The literal blocks (between "```" lines) of a section, each as the text
 * man shows: roff reads "\\" in them as one backslash. */
std::vector<std::string> literalBlocks(const std::string &text, const std::string &name)
{
    std::vector<std::string> blocks;
    bool inside = false;
    for (const std::string &line : section(text, name)) {
        if (line == "```") {
            if (!inside)
                blocks.emplace_back();
            inside = !inside;
            continue;
        }
        if (!inside)
            continue;
        std::string shown;
        for (size_t i = 0; i < line.size(); ++i) {
            shown += line[i];
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\')
                ++i;
        }
        blocks.back() += shown + "\n";
    }
    return blocks;
}

/* Whether a shell text starts the program as a command: first on a line,
 * or after "|", "||", "&&" or ";", past any "NAME=value" words. */
bool runsProgram(const std::string &text, const std::string &program)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        bool commandPlace = true;
        while (words >> word) {
            if (word == "|" || word == "||" || word == "&&" || word == ";") {
                commandPlace = true;
            } else if (commandPlace && word.find('=') == std::string::npos) {
                if (word == program)
                    return true;
                commandPlace = false;
            }
        }
    }
    return false;
}

/* The item headings of a section (its lines that are not indented), as
 * the page shows them. */
std::vector<std::string> headings(const std::string &text, const std::string &name)
{
    std::vector<std::string> found;
    for (const std::string &line : section(text, name))
        if (line[0] != '\t')
            found.push_back(plain(line));
    return found;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool contains(const std::vector<std::string> &items, const std::string &item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

struct Program {
    const char *name;
    const char *path;
};
const Program kPrograms[] = {
    {"confcarry37", ZQ_PROGRAM_CONFCARRY37},         {"confcarry38", ZQ_PROGRAM_CONFCARRY38},
    {"policyseed_tool", ZQ_PROGRAM_POLICYSEED_TOOL}, {"backfill_tool", ZQ_PROGRAM_BACKFILL_TOOL},
    {"policystore", ZQ_PROGRAM_POLICYSTORE},         {"quorvex-upgrade", ZQ_PROGRAM_QUORVEX_UPGRADE},
};

} // namespace

TEST(ManualPages, SynopsisIsTheUsageText)
{
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        /* A bare run gives the usage text on standard error; quorvex-upgrade
         * gives it with --help. */
        std::string usage = std::string(p.name) == "quorvex-upgrade"
                                ? runProgram(p.path, {"--help"}).out
                                : runProgram(p.path, {}).err;
        std::vector<std::string> expected = usageLines(usage);
        ASSERT_FALSE(expected.empty()) << usage;
        std::vector<std::string> synopsis;
        for (const std::string &line : section(page(p.name), "SYNOPSIS"))
            synopsis.push_back(plain(line));
        EXPECT_EQ(synopsis, expected);
    }
}

TEST(ManualPages, UpgradeExitStatusIsItsHelpText)
{
    std::string help = runProgram(ZQ_PROGRAM_QUORVEX_UPGRADE, {"--help"}).out;
    std::string fromHelp = help.substr(help.find("Exit status:\n") + 13);
    std::vector<std::string> lines = section(page("quorvex-upgrade"), "EXIT STATUS");
    std::string fromPage;
    for (size_t i = 0; i + 1 < lines.size(); i += 2)
        fromPage += " " + plain(lines[i]) + "  " + plain(lines[i + 1]) + "\n";
    EXPECT_EQ(fromPage, fromHelp);
}

/* Each of the other programs ends, over a table of runs, with exactly the
 * statuses its page lists. */
TEST(ManualPages, ExitStatusesAreTheOnesTheProgramsGive)
{
    ScratchDir dir;
    const std::string password = "man-Pass-1234";
    RunOptions store;
    store.extraEnv = {"ZQ_POLICY_STORE=" + dir.file("store.db")};
    RunOptions init = store;
    init.stdinText = password + "\n";
    ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, init).status, 0);
    std::string samples = zqtest::sourceFile("../examples/");
    writeFile(dir.file("out39.conf"), readFile(samples + "confcarry37/quorvexd.conf"));
    /* Host copies of web9 (hex of "web9", "quorvexd-web9"): none of its
     * objects, and one membership the store does not hold. */
    const std::string hostLine = "quorvex-host-copy 1\nhost 77656239 71756f72766578642d77656239\n";
    writeFile(dir.file("web9.none"), hostLine + "end\n");
    writeFile(dir.file("web9.one"), hostLine + "membership 7a712d61646d696e 71756f72766578642f77656239\nend\n");

    struct Run {
        const char *program;
        std::vector<std::string> args;
    };
    const std::vector<Run> runs = {
        {"confcarry38", {}},
        {"confcarry38", {samples + "confcarry38/quorvexd.conf", dir.file("out38.conf")}},
        {"confcarry38", {dir.file("missing.conf"), dir.file("out38b.conf")}},
        {"confcarry37", {}},
        {"confcarry37", {samples + "confcarry37/viduviv.conf", samples + "confcarry37/zq.conf", dir.file("out39.conf")}},
        {"confcarry37", {samples + "confcarry37/viduviv.conf", dir.file("missing.conf"), dir.file("out39.conf")}},
        {"policyseed_tool", {}},
        {"policyseed_tool", {"-c", "-h", "web1", "-p", password, "-b", "FALSE"}},
        {"policyseed_tool", {"-c", "-h", "web1", "-p", "wrong-password"}},
        {"backfill_tool", {}},
        {"backfill_tool", {"-s", "quorvexd-web1", "-p", password, "-f", samples + "backfill/backup-3.7.xml", "-v", "HV3.7.1"}},
        {"backfill_tool", {"-s", "quorvexd-web1", "-p", password, "-f", dir.file("missing.xml"), "-v", "HV3.7.1"}},
        {"policystore", {}},
        {"policystore", {"show"}},
        {"policystore", {"remove-acl", "no-such-acl"}},
        {"policystore", {"restore-host", dir.file("web9.none"), dir.file("web9.none")}},
        {"policystore", {"restore-host", dir.file("web9.none"), dir.file("web9.one")}},
    };
    std::map<std::string, std::set<int>> seen;
    for (const Run &run : runs) {
        for (const Program &p : kPrograms)
            if (std::string(p.name) == run.program)
                seen[run.program].insert(runProgram(p.path, run.args, store).status);
    }
    for (const auto &entry : seen) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(pageStatuses(entry.first), entry.second);
    }
    EXPECT_EQ(seen.size(), 5u);
}

namespace {

/* What a page's examples run in: a scratch folder holding an installation's
 * files under their usual names, PATH leading to the build's programs, the
 * administrator's password in ZQ_ADMIN_PASSWORD and the policy store in
 * ZQ_POLICY_STORE, as the examples' prose assumes. */
enum class Installation { Release37, Release38 };
enum class Store { None, Made };
struct ExamplePage {
    const char *program;
    Installation files;
    Store store;
};
const ExamplePage kExamplePages[] = {
    {"confcarry37", Installation::Release37, Store::None},
    {"confcarry38", Installation::Release38, Store::None},
    {"policyseed_tool", Installation::Release37, Store::Made},
    {"backfill_tool", Installation::Release37, Store::Made},
    {"policystore", Installation::Release37, Store::None},
};

} // namespace

/* Every block of a page's EXAMPLES, run in order by sh -e in one folder,
 * ends with status 0, and the page's program is among the commands. */
TEST(ManualPages, ExamplesRunAsWritten)
{
    const std::string samples = zqtest::sourceFile("../examples/");
    const std::string password = "man-Pass-1234";
    for (const ExamplePage &example : kExamplePages) {
        SCOPED_TRACE(example.program);
        std::vector<std::string> blocks = literalBlocks(page(example.program), "EXAMPLES");
        ASSERT_FALSE(blocks.empty()) << "no example";
        std::string all;
        for (const std::string &block : blocks)
            all += block;
        EXPECT_TRUE(runsProgram(all, example.program)) << all;

        ScratchDir dir;
        if (example.files == Installation::Release37) {
            for (const char *name : {"viduviv.conf", "zq.conf", "quorvexd.conf"})
                writeFile(dir.file(name), readFile(samples + "confcarry37/" + name));
            writeFile(dir.file("backup-3.7.xml"), readFile(samples + "backfill/backup-3.7.xml"));
        } else {
            writeFile(dir.file("quorvexd.conf"), readFile(samples + "confcarry38/quorvexd.conf"));
        }
        RunOptions options;
        options.workingDir = dir.path();
        options.extraEnv = {"PATH=" + zqtest::folderOf(ZQ_PROGRAM_CONFCARRY37) + ":/usr/bin:/bin",
                            "ZQ_POLICY_STORE=" + dir.file("policy-store.db"),
                            "ZQ_ADMIN_PASSWORD=" + password, "HOME=" + dir.path()};
        if (example.store == Store::Made) {
            RunOptions init = options;
            init.stdinText = password + "\n";
            ASSERT_EQ(runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, init).status, 0);
        }
        for (const std::string &block : blocks) {
            zqtest::RunResult run = runProgram("/bin/sh", {"-e", "-c", block}, options);
            EXPECT_EQ(run.status, 0) << block << run.err;
        }
    }
}

/* confcarry37(1) names both places of the recovery record: a record
 * planted at either, damaged, is the one the program finds and refuses,
 * leaving the 3.9 file as it was. */
TEST(ManualPages, RecoveryRecordIsWhereConfcarry37PageSaysItIs)
{
    std::vector<std::string> files = headings(page("confcarry37"), "FILES");
    std::vector<std::string> records;
    for (const std::string &heading : files)
        if (heading.find("confcarry37-journal") != std::string::npos)
            records.push_back(heading);
    ASSERT_EQ(records.size(), 2u) << "the record beside the file and in /tmp";

    ScratchDir dir;
    const std::string samples = zqtest::sourceFile("../examples/confcarry37/");
    const std::string target = dir.file("quorvexd.conf");
    const std::string original = readFile(samples + "quorvexd.conf");
    writeFile(target, original);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    for (const std::string &heading : records) {
        SCOPED_TRACE(heading);
        std::string path = replaced(heading, "DIR", dir.path());
        path = replaced(path, "NAME", "quorvexd.conf");
        path = replaced(path, "DEV", std::to_string(st.st_dev));
        path = replaced(path, "INO", std::to_string(st.st_ino));
        writeFile(path, "not a recovery record\n", 0600);
        zqtest::RunResult run = runProgram(
            ZQ_PROGRAM_CONFCARRY37, {samples + "viduviv.conf", samples + "zq.conf", target});
        unlink(path.c_str());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the recovery record '" + path + "' is damaged"), std::string::npos)
            << run.err;
        EXPECT_TRUE(readFile(target) == original) << "the 3.9 file changed";
    }
}

/* policystore(1)'s FILES give the store's place for each setting of the
 * environment, in the order the program looks; the write-ahead log and
 * its index are gone once the program has closed the store. */
TEST(ManualPages, StoreIsWherePolicystorePageSaysItIs)
{
    std::vector<std::string> files = headings(page("policystore"), "FILES");
    ASSERT_TRUE(contains(files, "STORE-wal, STORE-shm")) << "the log and its index";
    ScratchDir dir;
    const std::string named = dir.file("named.db"), xdg = dir.file("state"), home = dir.file("home");
    struct Case {
        const char *heading;
        std::vector<std::string> set;
        std::vector<std::string> unset;
    };
    const Case cases[] = {
        {"$ZQ_POLICY_STORE", {"ZQ_POLICY_STORE=" + named, "XDG_STATE_HOME=" + xdg, "HOME=" + home}, {}},
        {"$XDG_STATE_HOME/quorvex/policy-store.db", {"XDG_STATE_HOME=" + xdg, "HOME=" + home},
         {"ZQ_POLICY_STORE"}},
        {"~/.local/state/quorvex/policy-store.db", {"HOME=" + home}, {"ZQ_POLICY_STORE", "XDG_STATE_HOME"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.heading);
        EXPECT_TRUE(contains(files, c.heading));
        std::string store = replaced(c.heading, "$ZQ_POLICY_STORE", named);
        store = replaced(store, "$XDG_STATE_HOME", xdg);
        store = replaced(store, "~", home);
        RunOptions options;
        options.extraEnv = c.set;
        options.unsetEnv = c.unset;
        options.stdinText = "man-Pass-1234\n";
        zqtest::RunResult run = runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fileExists(store)) << store;
        EXPECT_FALSE(fileExists(store + "-wal"));
        EXPECT_FALSE(fileExists(store + "-shm"));
    }
}
