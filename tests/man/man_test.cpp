/*
 * The manual pages against the programs: each page's SYNOPSIS is the
 * program's usage line(s), and its EXIT STATUS lists exactly the statuses
 * the program ends with (for quorvex-upgrade, word for word the list its
 * --help gives).
 */
#include "zqtest.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

using zqtest::readFile;
using zqtest::RunOptions;
using zqtest::runProgram;
using zqtest::ScratchDir;
using zqtest::writeFile;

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
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            out += line[++i];
        else if (line[i] != '*' && line[i] != '_')
            out += line[i];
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
