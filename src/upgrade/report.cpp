#include "report.h"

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

} // namespace upgrade
