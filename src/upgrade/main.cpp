/*
 * quorvex-upgrade - checks, shows, applies and rolls back the upgrade of a
 * Quorvex 3.7 or 3.8 installation to release 3.9 by running the four
 * upgrade programs in order; see options.h for the command line and
 * backupset.h for what a backup set holds.
 */
#include "backupset.h"
#include "checks.h"
#include "options.h"
#include "report.h"
#include "steps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <initializer_list>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace upgrade;

namespace {

int removeOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

/* A private folder for the plan's copies, removed with what it holds. */
struct PrivateFolder {
    std::string path;
    PrivateFolder()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-upgrade.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr)
            path = buffer.data();
    }
    ~PrivateFolder()
    {
        if (!path.empty())
            nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
};

/* Set by SIGINT, SIGTERM or SIGHUP once apply has made its backup set: the
 * step under way is let finish, then everything is put back.  A rollback
 * is never cut short by them. */
volatile sig_atomic_t gStopSignal = 0;

void noteStop(int signo)
{
    gStopSignal = signo;
}

void catchStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = noteStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &action, nullptr);
}

bool copyPlain(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    if (!in)
        return false;
    FILE *out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char buffer[65536];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
        ok = fwrite(buffer, 1, n, out) == n;
    ok = ok && !ferror(in);
    fclose(in);
    if (out)
        ok = fclose(out) == 0 && ok;
    return ok;
}

std::string seconds(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

int check(const Options &options)
{
    Installation inst = findRelease(options);
    CheckReport report = runChecks(options, workFor(options, inst.release), inst);
    if (options.json)
        printf("%s\n", checksJson("check", report).dump(2).c_str());
    else
        printChecks(report, stdout);
    if (inst.release == Release::R39)
        return kExitOk;
    return report.allOk() ? kExitOk : kExitRefused;
}

int plan(const Options &options)
{
    Installation inst = findRelease(options);
    Work work = workFor(options, inst.release);
    CheckReport report = runChecks(options, work, inst);
    nlohmann::json doc = checksJson("plan", report);
    doc["diffs"] = nlohmann::json::array();
    doc["store_steps"] = nlohmann::json::array();
    FILE *text = options.json ? stderr : stdout;
    if (!options.json)
        printChecks(report, text, true);
    if (inst.release != Release::R37 && inst.release != Release::R38) {
        if (options.json)
            printf("%s\n", doc.dump(2).c_str());
        return inst.release == Release::R39 ? kExitOk : kExitRefused;
    }

    /* The file programs run on private copies; the installation is not touched. */
    PrivateFolder scratch;
    if (scratch.path.empty()) {
        fprintf(stderr, "quorvex-upgrade: cannot make a private folder: %s\n", strerror(errno));
        return kExitRefused;
    }
    std::string before = scratch.path + "/quorvexd.conf";
    std::string after = scratch.path + "/quorvexd.conf.3.9";
    RunOutcome run;
    bool copied = copyPlain(options.quorvexdConf, before);
    if (copied && inst.release == Release::R38) {
        run = runProgram(options, "confcarry38", {before, after}, true);
    } else if (copied) {
        std::string viduviv = scratch.path + "/viduviv.conf", zq = scratch.path + "/zq.conf";
        copied = copyPlain(options.viduvivConf, viduviv) && copyPlain(options.zqConf, zq) &&
                 copyPlain(options.quorvexdConf, after);
        if (copied)
            run = runProgram(options, "confcarry37", {viduviv, zq, after}, true);
    }
    if (!copied || run.status != 0) {
        fprintf(stderr, "quorvex-upgrade: the plan cannot be shown: %s\n",
                copied ? ("the file program failed:\n" + run.output).c_str()
                       : "the installation's files cannot be copied");
        if (options.json)
            printf("%s\n", doc.dump(2).c_str());
        return kExitRefused;
    }
    RunOutcome diff = runSystem({"diff", "-u", "--label", options.quorvexdConf, "--label",
                                 options.quorvexdConf + " (3.9)", before, after});
    if (diff.status > 1) {
        fprintf(stderr, "quorvex-upgrade: diff failed (status %d)\n", diff.status);
        return kExitRefused;
    }
    diff.output = hideSecrets(diff.output);
    doc["diffs"].push_back({{"file", options.quorvexdConf}, {"diff", diff.output}});
    for (const Step &step : work.steps)
        if (step.store)
            doc["store_steps"].push_back(step.title);

    if (options.json) {
        printf("%s\n", doc.dump(2).c_str());
    } else {
        printf("\nchanges to %s:\n%s", options.quorvexdConf.c_str(),
               diff.output.empty() ? "(none)\n" : diff.output.c_str());
        printf("\nsteps apply takes, in order:\n");
        for (size_t i = 0; i < work.steps.size(); ++i)
            printf("  %zu. %s\n", i + 1, work.steps[i].title.c_str());
        if (report.junctions >= 0)
            printf("junctions to import: %ld\n", report.junctions);
        printf("files backed up first:");
        for (const FileUse &use : work.files)
            if (use.changes)
                printf(" %s", use.path.c_str());
        printf("\n");
    }
    return report.allOk() ? kExitOk : kExitRefused;
}

/* Gives the new file the old one's mode and owner, then puts it in its
 * place in one rename. */
bool replaceConf(const std::string &newConf, const std::string &conf, std::string &error)
{
    struct stat st;
    if (stat(conf.c_str(), &st) != 0 || chmod(newConf.c_str(), st.st_mode & 07777) != 0 ||
        (chown(newConf.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) ||
        rename(newConf.c_str(), conf.c_str()) != 0) {
        error = "cannot put the new quorvexd.conf in place: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

int apply(const Options &options)
{
    Installation inst = findRelease(options);
    Work work = workFor(options, inst.release);
    CheckReport report = runChecks(options, work, inst);
    printChecks(report, stdout);
    if (inst.release == Release::R39)
        return kExitOk;
    if (!report.allOk()) {
        printf("apply: nothing was changed\n");
        return kExitRefused;
    }

    std::vector<std::string> files;
    std::vector<bool> stores;
    for (const FileUse &use : work.files)
        if (use.changes) {
            files.push_back(use.path);
            stores.push_back(use.store);
        }
    BackupSet set;
    std::string error;
    if (!createSet(options.backupDir, releaseName(inst.release), files, stores, set, error)) {
        fprintf(stderr, "quorvex-upgrade: the backup set cannot be made: %s\n", error.c_str());
        printf("apply: nothing was changed\n");
        return kExitRefused;
    }
    catchStopSignals();
    printf("backup set: %s\n", set.path.c_str());
    fflush(stdout);
    appendLog(set, "apply: release " + std::string(releaseName(inst.release)) + " to 3.9, " +
                       std::to_string(work.steps.size()) + " steps\n");

    size_t n = work.steps.size();
    std::string failure;
    for (size_t i = 0; i < n && failure.empty() && !gStopSignal; ++i) {
        const Step &step = work.steps[i];
        std::string head = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + step.title;
        printf("%s ...\n", head.c_str());
        fflush(stdout);
        appendLog(set, head + "\n");
        RunOutcome run = runProgram(options, step.program, step.args, false);
        appendLog(set, run.output);
        if (run.status == 0 && inst.release == Release::R38 &&
            !replaceConf(work.newConf, options.quorvexdConf, error))
            failure = step.program + ": " + error;
        else if (run.status != 0)
            failure = step.program + (run.status < 0 ? " could not be started"
                                                     : " ended with status " + std::to_string(run.status));
        std::string line = head + (failure.empty() ? ": ok, " : ": FAILED, ") + seconds(run.seconds);
        printf("%s\n", line.c_str());
        fflush(stdout);
        appendLog(set, line + "\n");
    }
    std::string why = "step failed: " + failure;
    if (failure.empty() && gStopSignal)
        failure = why = std::string("stopped by a signal (") + strsignal(gStopSignal) + ")";
    if (failure.empty()) {
        writeState(set, "applied");
        appendLog(set, "apply: done\n");
        printf("apply: done; the backup set is %s\n", set.path.c_str());
        return kExitOk;
    }

    if (!work.newConf.empty())
        unlink(work.newConf.c_str());
    printf("apply: %s; rolling back\n", why.c_str());
    appendLog(set, "apply: " + why + "; rolling back\n");
    std::vector<std::string> problems = restoreSet(set);
    for (const std::string &p : problems) {
        fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        appendLog(set, "rollback: " + p + "\n");
    }
    if (!problems.empty()) {
        writeState(set, "restore failed");
        printf("apply: the rollback failed; the copies are in %s\n", set.path.c_str());
        return kExitRestoreFailed;
    }
    writeState(set, "failed, rolled back");
    appendLog(set, "rollback: every file put back\n");
    printf("apply: every file was put back as it was (backup set %s)\n", set.path.c_str());
    return kExitRolledBack;
}

int rollback(const Options &options)
{
    std::string path;
    if (options.backupSet.empty()) {
        std::vector<std::string> sets = listSets(options.backupDir);
        if (sets.empty()) {
            fprintf(stderr, "quorvex-upgrade: no backup set in %s\n", options.backupDir.c_str());
            return kExitSetRefused;
        }
        path = options.backupDir + "/" + sets.back();
    } else {
        path = options.backupSet.find('/') == std::string::npos
                   ? options.backupDir + "/" + options.backupSet
                   : options.backupSet;
    }
    BackupSet set;
    std::string error;
    if (!readSet(path, set, error)) {
        fprintf(stderr, "quorvex-upgrade: rollback refused: %s: %s\n", path.c_str(), error.c_str());
        return kExitSetRefused;
    }
    std::vector<std::string> problems = verifySet(set);
    if (!problems.empty()) {
        for (const std::string &p : problems)
            fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        fprintf(stderr, "quorvex-upgrade: rollback refused: backup set %s is damaged; nothing was changed\n",
                set.path.c_str());
        return kExitSetRefused;
    }
    problems = restoreSet(set);
    for (const std::string &p : problems) {
        fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        appendLog(set, "rollback: " + p + "\n");
    }
    if (!problems.empty()) {
        writeState(set, "restore failed");
        return kExitRestoreFailed;
    }
    writeState(set, "rolled back");
    appendLog(set, "rollback: every file put back\n");
    for (const SetFile &f : set.files)
        printf("restored %s\n", f.original.c_str());
    printf("rollback: %zu files put back from %s\n", set.files.size(), set.path.c_str());
    return kExitOk;
}

int status(const Options &options)
{
    Installation inst = findRelease(options);
    nlohmann::json doc{{"command", "status"},
                       {"release", releaseName(inst.release)},
                       {"release_reason", inst.why},
                       {"backup_dir", options.backupDir},
                       {"backup_sets", nlohmann::json::array()}};
    if (!options.json) {
        printf("installation: release %s (%s)\n", releaseName(inst.release), inst.why.c_str());
        printf("backup sets in %s:\n", options.backupDir.c_str());
    }
    std::vector<std::string> names = listSets(options.backupDir);
    for (const std::string &name : names) {
        BackupSet set;
        std::string error;
        bool sound = readSet(options.backupDir + "/" + name, set, error);
        std::string state = sound ? readState(set) : "damaged: " + error;
        doc["backup_sets"].push_back(setJson(set, state));
        if (!options.json)
            printf("  %s  release %s  %zu files  %s\n", name.c_str(),
                   sound ? set.release.c_str() : "?", set.files.size(), state.c_str());
    }
    if (options.json)
        printf("%s\n", doc.dump(2).c_str());
    else if (names.empty())
        printf("  (none)\n");
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    int parsed = parseCommandLine(argc, argv, options);
    if (parsed >= 0)
        return parsed;
    fillDefaults(options);
    /* A step's output may end while we still write ours; a closed reader
     * must not end the run in the middle of an apply. */
    signal(SIGPIPE, SIG_IGN);
    switch (options.command) {
    case Command::Check: return check(options);
    case Command::Plan: return plan(options);
    case Command::Apply: return apply(options);
    case Command::Rollback: return rollback(options);
    case Command::Status: return status(options);
    default: return kExitUsage;
    }
}
