#include "report.h"

#include <cctype>
#include <cstring>

namespace upgrade {

namespace {

bool nothingToDo(const CheckReport &report)
{
    return report.installation.release == Release::R39;
}

} // namespace

void printChecks(const CheckReport &report, FILE *out, bool failuresOnly)
{
    const Installation &inst = report.installation;
    fprintf(out, "installation: release %s (%s)\n", releaseName(inst.release), inst.why.c_str());
    if (nothingToDo(report)) {
        fputs("nothing to do: the installation is already 3.9\n", out);
        return;
    }
    size_t failed = 0;
    for (const Check &c : report.checks) {
        if (c.ok && failuresOnly) {
            continue;
        } else if (c.ok) {
            std::string extra = c.detail.compare(0, 4, "ok: ") == 0 ? " (" + c.detail.substr(4) + ")" : "";
            fprintf(out, "ok    %s%s\n", c.name.c_str(), extra.c_str());
        } else {
            ++failed;
            fprintf(out, "FAIL  %s: %s\n", c.name.c_str(), c.detail.c_str());
        }
    }
    if (inst.release == Release::Unknown)
        fputs("check: the installation's release is not known; nothing can be checked\n", out);
    else if (failed == 0)
        fprintf(out, "check: all %zu checks passed\n", report.checks.size());
    else
        fprintf(out, "check: %zu of %zu checks failed\n", failed, report.checks.size());
}

nlohmann::json checksJson(const char *command, const CheckReport &report)
{
    nlohmann::json doc;
    doc["command"] = command;
    doc["release"] = releaseName(report.installation.release);
    doc["release_reason"] = report.installation.why;
    doc["nothing_to_do"] = nothingToDo(report);
    doc["ok"] = nothingToDo(report) || report.allOk();
    doc["junctions"] = report.junctions < 0 ? nlohmann::json() : nlohmann::json(report.junctions);
    doc["checks"] = nlohmann::json::array();
    for (const Check &c : report.checks)
        doc["checks"].push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    return doc;
}

nlohmann::json setJson(const BackupSet &set, const std::string &state)
{
    nlohmann::json files = nlohmann::json::array();
    for (const SetFile &f : set.files)
        files.push_back({{"original", f.original}, {"size", f.size}, {"sha256", f.sha256},
                         {"store", f.store}});
    return {{"name", set.name},       {"path", set.path}, {"release", set.release},
            {"created", set.created}, {"state", state},   {"files", files}};
}

namespace {

bool endsWith(const std::string &text, const char *tail)
{
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

/* One line of the diff, its first character (' ', '-' or '+') kept. */
std::string hideSecretInLine(const std::string &line)
{
    size_t equals = line.find('=');
    if (line.empty() || equals == std::string::npos)
        return line;
    size_t start = line.find_first_not_of(" \t#", 1);
    if (start == std::string::npos || start >= equals)
        return line;
    size_t end = line.find_last_not_of(" \t", equals - 1);
    std::string name;
    for (size_t k = start; k <= end; ++k)
        name += static_cast<char>(tolower(static_cast<unsigned char>(line[k])));
    if (!endsWith(name, "pwd") && !endsWith(name, "passwd") && !endsWith(name, "password") &&
        !endsWith(name, "secret"))
        return line;
    size_t value = line.find_first_not_of(" \t", equals + 1);
    if (value == std::string::npos)
        return line;
    return line.substr(0, value) + "********";
}

} // namespace

std::string hideSecrets(const std::string &diff)
{
    std::string shown;
    size_t at = 0;
    for (int number = 0; at < diff.size(); ++number) {
        size_t newline = diff.find('\n', at);
        size_t end = newline == std::string::npos ? diff.size() : newline;
        std::string line = diff.substr(at, end - at);
        /* The two file names, then hunk heads and lines. */
        bool header = number < 2 || line.rfind("@@", 0) == 0;
        shown += header ? line : hideSecretInLine(line);
        if (newline != std::string::npos)
            shown += '\n';
        at = end + 1;
    }
    return shown;
}

} // namespace upgrade
