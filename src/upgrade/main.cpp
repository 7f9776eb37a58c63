/*
 * quorvex-upgrade - checks, shows, applies and rolls back the upgrade of a
 * Quorvex 3.7 or 3.8 installation to release 3.9 by running the four
 * upgrade programs in order; see options.h for the command line,
 * backupset.h for what a backup set holds and staterecord.h for where each
 * installation stands.
 */
#include "backupset.h"
#include "checks.h"
#include "fileio.h"
#include "hvadmin_backup.h"
#include "options.h"
#include "paths.h"
#include "report.h"
#include "sharedstore.h"
#include "staterecord.h"
#include "steps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <initializer_list>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace upgrade;

namespace {

int removeOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

/* A private folder (0700) for the plan's copies, which hold the
 * configuration's secrets.  It is removed however the run ends: a small
 * helper process waits for the end of a pipe that only this process holds
 * open and removes the folder when it closes, which happens on a normal
 * exit, a crash and a kill alike. */
struct PrivateFolder {
    std::string path;
    PrivateFolder()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-upgrade.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            return;
        path = buffer.data();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid_t cleaner = fork();
        if (cleaner == 0) {
            close(ends[1]);
            /* A stop signal meant for the run must not take the cleaner
             * with it before the run has ended. */
            for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                signal(signo, SIG_IGN);
            setsid();
            char byte;
            while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
            _exit(0);
        }
        close(ends[0]);
        if (cleaner > 0) {
            cleanerPipe = ends[1];
            cleanerPid = cleaner;
        } else {
            close(ends[1]);
        }
    }
    ~PrivateFolder()
    {
        if (!path.empty())
            nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
        if (cleanerPipe >= 0) {
            close(cleanerPipe);
            waitpid(cleanerPid, nullptr, 0);
        }
    }
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    int cleanerPipe = -1;
    pid_t cleanerPid = -1;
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

/* A private copy: mode 0600 whatever the umask. */
bool copyPrivate(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buffer, sizeof buffer)) > 0)
        ok = write(out, buffer, static_cast<size_t>(n)) == n;
    ok = ok && n == 0;
    close(in);
    if (out >= 0)
        ok = close(out) == 0 && ok;
    return ok;
}

std::string seconds(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

/* What every verb knows first: the installation's record. */
struct Context {
    Options options;
    StateRecord record;
    RecordRead read = RecordRead::None;
    std::string damaged;
    std::string interrupted;

    void load()
    {
        read = readRecord(options, record, damaged);
        if (read != RecordRead::Read)
            record = StateRecord();
        interrupted = read == RecordRead::Read ? interruptedLine(options, record) : std::string();
    }
    const StateRecord *known() const { return read == RecordRead::Read ? &record : nullptr; }
    /* The one line about an interrupted run, on standard error. */
    void tellInterrupted() const
    {
        if (!interrupted.empty())
            fprintf(stderr, "quorvex-upgrade: %s\n", interrupted.c_str());
        if (read == RecordRead::Damaged)
            fprintf(stderr, "quorvex-upgrade: %s\n", damaged.c_str());
    }
};

int check(Context &ctx)
{
    const Options &options = ctx.options;
    ctx.tellInterrupted();
    Installation inst = findRelease(options, ctx.known());
    CheckReport report = runChecks(options, workFor(options, inst.release), inst, ctx.known(), ctx.damaged);
    int status = !report.allOkBesidesRelease() ? kExitRefused
                 : inst.release == Release::R39 ? kExitOk
                 : report.allOk()                ? kExitOk
                                                 : kExitRefused;
    if (options.json) {
        nlohmann::json doc = documentHead("check", inst, ctx.interrupted);
        addChecks(doc, report);
        doc["exit_status"] = status;
        printJson(doc);
    } else {
        printChecks(report, stdout);
    }
    return status;
}

int plan(Context &ctx)
{
    const Options &options = ctx.options;
    ctx.tellInterrupted();
    Installation inst = findRelease(options, ctx.known());
    Work work = workFor(options, inst.release);
    CheckReport report = runChecks(options, work, inst, ctx.known(), ctx.damaged);
    nlohmann::json doc = documentHead("plan", inst, ctx.interrupted);
    addChecks(doc, report);
    doc["diffs"] = nlohmann::json::array();
    doc["steps"] = nlohmann::json::array();
    for (const Step &step : work.steps)
        doc["steps"].push_back({{"id", step.program}, {"title", step.title}, {"store", step.store}});
    auto finish = [&](int status) {
        if (options.json) {
            doc["exit_status"] = status;
            printJson(doc);
        }
        return status;
    };
    FILE *text = options.json ? stderr : stdout;
    if (!options.json)
        printChecks(report, text, true);
    if (inst.release != Release::R37 && inst.release != Release::R38)
        return finish(inst.release == Release::R39 && report.allOkBesidesRelease() ? kExitOk : kExitRefused);

    /* The file programs run on private copies; the installation is not touched. */
    PrivateFolder scratch;
    if (scratch.path.empty()) {
        fprintf(stderr, "quorvex-upgrade: cannot make a private folder: %s\n", strerror(errno));
        return finish(kExitRefused);
    }
    std::string before = scratch.path + "/quorvexd.conf";
    std::string after = scratch.path + "/quorvexd.conf.3.9";
    RunOutcome run;
    bool copied = copyPrivate(options.quorvexdConf, before);
    if (copied && inst.release == Release::R38) {
        run = runProgram(options, "confcarry38", {before, after}, true);
    } else if (copied) {
        std::string viduviv = scratch.path + "/viduviv.conf", zq = scratch.path + "/zq.conf";
        copied = copyPrivate(options.viduvivConf, viduviv) && copyPrivate(options.zqConf, zq) &&
                 copyPrivate(options.quorvexdConf, after);
        if (copied)
            run = runProgram(options, "confcarry37", {viduviv, zq, after}, true);
    }
    if (!copied || run.status != 0) {
        fprintf(stderr, "quorvex-upgrade: the plan cannot be shown: %s\n",
                copied ? ("the file program failed:\n" + run.output).c_str()
                       : "the installation's files cannot be copied");
        return finish(kExitRefused);
    }
    RunOutcome diff = runSystem({"diff", "-u", "--label", options.quorvexdConf, "--label",
                                 options.quorvexdConf + " (3.9)", before, after});
    if (diff.status > 1) {
        fprintf(stderr, "quorvex-upgrade: diff failed (status %d)\n", diff.status);
        return finish(kExitRefused);
    }
    diff.output = hideSecrets(diff.output);
    doc["diffs"].push_back({{"file", options.quorvexdConf}, {"diff", diff.output}});

    if (!options.json) {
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
    return finish(report.allOk() ? kExitOk : kExitRefused);
}

/* Gives the new file the old one's mode and owner, then puts it in its
 * place in one rename, under the lock the programs take on the file. */
bool replaceConf(const std::string &newConf, const std::string &conf, std::string &error)
{
    struct stat st;
    int locked = lockForReplace(conf);
    /* The folder is synced too, or a power cut could undo the rename
     * after the steps that follow it have run. */
    bool ok = stat(conf.c_str(), &st) == 0 && chmod(newConf.c_str(), st.st_mode & 07777) == 0 &&
              (chown(newConf.c_str(), st.st_uid, st.st_gid) == 0 || errno == EPERM) &&
              rename(newConf.c_str(), conf.c_str()) == 0 && zqio::syncFolderOf(conf);
    if (!ok)
        error = "cannot put the new quorvexd.conf in place: " + std::string(strerror(errno));
    if (locked >= 0)
        close(locked);
    return ok;
}

/* What a step of ours may leave behind when it is killed: confcarry37's
 * recovery record of quorvexd.conf (with its half-written ".new"), and the
 * 3.8 step's new file (with confcarry38's own name for it).  Only files
 * of the running user are removed. */
std::vector<std::string> leftovers(const Options &options)
{
    std::vector<std::string> paths;
    for (const std::string &place : recoveryRecordPaths(options.quorvexdConf)) {
        paths.push_back(place);
        paths.push_back(place + ".new");
    }
    std::string converted = "." + baseOf(options.quorvexdConf) + ".quorvex-upgrade-new";
    paths.push_back(folderOf(options.quorvexdConf) + "/" + converted);
    /* confcarry38 names its new file so only when it commits it; a kill
     * between that name and its rename leaves it. */
    paths.push_back(folderOf(options.quorvexdConf) + "/." + converted + ".confcarry38-new");
    return paths;
}

std::vector<std::string> removeLeftovers(const std::vector<std::string> &paths)
{
    std::vector<std::string> removed;
    for (const std::string &path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

/* The set's host copy put back (none: Done).  `after`, when not null, is
 * the copy of what the apply left: the host's rows must still be those, or
 * already those of the set's copy. */
HostRestore putBackHost(const BackupSet &set, const Options &options, const std::string *after,
                        std::string &message)
{
    for (const SetFile &f : set.files) {
        if (!f.host)
            continue;
        std::string copy;
        if (!readHostCopy(set, f.copy, f.sha256, copy, message))
            return HostRestore::Failed;
        HostRestore put = restoreHost(options.store, copy, after, message);
        /* Rows that are neither what the apply left nor what was there
         * before are another program's work; rows as they were before (a
         * rollback killed once it had put them back) lose nothing when
         * they are put back again. */
        std::string again;
        if (put == HostRestore::Changed && restoreHost(options.store, copy, &copy, again) == HostRestore::Done)
            return HostRestore::Done;
        return put;
    }
    return HostRestore::Done;
}

const char *kindOf(bool host, bool store)
{
    return host ? "host" : store ? "store" : "conf";
}

std::string setStateWords(const std::string &token)
{
    if (token == "failed-rolled-back") return "failed, rolled back";
    if (token == "rolled-back") return "rolled back";
    if (token == "restore-failed") return "restore failed";
    return token;
}

int apply(Context &ctx)
{
    const Options &options = ctx.options;
    FILE *text = options.json ? stderr : stdout;
    nlohmann::json doc;
    auto finish = [&](int status) {
        if (options.json) {
            doc["exit_status"] = status;
            printJson(doc);
        }
        return status;
    };
    /* The run's own bookkeeping, timed for the log: the lock and every
     * write of the state record. */
    auto started = std::chrono::steady_clock::now();
    double bookkeeping = 0, inSteps = 0;
    auto timed = [&bookkeeping](auto &&work) {
        auto begin = std::chrono::steady_clock::now();
        auto result = work();
        bookkeeping += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return result;
    };
    InstallLock lock;
    std::string holder;
    if (!timed([&] { return lock.take(options, holder); })) {
        doc = documentHead("apply", Installation(), "");
        fprintf(stderr, "quorvex-upgrade: apply refused: another run on %s is under way: %s\n",
                installationOf(options).c_str(), holder.c_str());
        fprintf(text, "apply: nothing was changed\n");
        return finish(kExitRefused);
    }
    ctx.load();
    ctx.tellInterrupted();
    Installation inst = findRelease(options, ctx.known());
    Work work = workFor(options, inst.release);
    CheckReport report = runChecks(options, work, inst, ctx.known(), ctx.damaged);
    doc = documentHead("apply", inst, ctx.interrupted);
    addChecks(doc, report);
    doc["backup_set"] = nullptr;
    doc["steps"] = nlohmann::json::array();
    doc["files"] = nlohmann::json::array();
    printChecks(report, text);
    if (inst.release == Release::R39 && report.allOkBesidesRelease())
        return finish(kExitOk);
    if (!report.allOk()) {
        fprintf(text, "apply: nothing was changed\n");
        return finish(kExitRefused);
    }

    std::vector<std::string> files;
    std::vector<bool> stores;
    /* A store the fleet shares is kept as this host's own objects. */
    bool shared = false;
    for (const FileUse &use : work.files)
        if (use.store && use.changes && hvstore_is_server(options.store.c_str())) {
            shared = true;
        } else if (use.changes) {
            files.push_back(use.path);
            stores.push_back(use.store);
        }
    HostCopyRequest hostCopy{options.store, shownStore(options.store), options.host, options.server};
    BackupSet set;
    std::string error;
    if (!createSet(options.backupDir, releaseName(inst.release), files, stores,
                   shared ? &hostCopy : nullptr, set, error)) {
        fprintf(stderr, "quorvex-upgrade: the backup set cannot be made: %s\n", error.c_str());
        fprintf(text, "apply: nothing was changed\n");
        return finish(kExitRefused);
    }
    StateRecord &record = ctx.record;
    record.installation = installationOf(options);
    if (record.firstRelease.empty())
        record.firstRelease = releaseName(inst.release);
    record.release = releaseName(inst.release);
    record.run = "apply";
    record.pid = getpid();
    record.sets.push_back({"applying", releaseName(inst.release), set.name, set.path});
    record.steps.clear();
    for (const Step &step : work.steps)
        record.steps.push_back({"pending", step.program});
    /* Each write of the record stands before one step and after another:
     * the first says the first step is under way, each later one that a
     * step ended and the next began, the last how the run ended. */
    if (!record.steps.empty())
        record.steps[0].state = "running";
    record.files.clear();
    for (const SetFile &f : set.files)
        record.files.push_back({f.store, f.host, f.sha256, f.size, "", f.original});
    auto save = [&]() {
        std::string why;
        if (!timed([&] { return writeRecord(options, record, why); }))
            fprintf(stderr, "quorvex-upgrade: the state record cannot be written: %s\n", why.c_str());
    };
    if (!timed([&] { return writeRecord(options, record, error); })) {
        fprintf(stderr, "quorvex-upgrade: the state record cannot be written: %s\n", error.c_str());
        fprintf(text, "apply: nothing was changed\n");
        return finish(kExitRefused);
    }
    catchStopSignals();
    doc["backup_set"] = set.path;
    fprintf(text, "backup set: %s\n", set.path.c_str());
    fflush(text);
    appendLog(set, "apply: release " + std::string(releaseName(inst.release)) + " to 3.9, " +
                       std::to_string(work.steps.size()) + " steps\n");

    size_t n = work.steps.size();
    std::string failure;
    for (size_t i = 0; i < n; ++i)
        doc["steps"].push_back({{"id", work.steps[i].program}, {"status", "not run"}, {"seconds", nullptr}});
    for (size_t i = 0; i < n && failure.empty() && !gStopSignal; ++i) {
        const Step &step = work.steps[i];
        std::string head = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + step.title;
        fprintf(text, "%s ...\n", head.c_str());
        fflush(text);
        appendLog(set, head + "\n");
        RunOutcome run = runProgram(options, step.program, step.args, false);
        inSteps += run.seconds;
        appendLog(set, run.output);
        if (run.status == 0 && inst.release == Release::R38 &&
            !replaceConf(work.newConf, options.quorvexdConf, error))
            failure = step.program + ": " + error;
        else if (run.status != 0)
            failure = step.program + (run.status < 0 ? " could not be started"
                                                     : " ended with status " + std::to_string(run.status));
        record.steps[i].state = failure.empty() ? "done" : "failed";
        if (failure.empty() && i + 1 < n && !gStopSignal)
            record.steps[i + 1].state = "running";
        if (!failure.empty() || i + 1 < n)
            save();
        doc["steps"][i]["status"] = failure.empty() ? "done" : "failed";
        doc["steps"][i]["seconds"] = run.seconds;
        std::string line = head + (failure.empty() ? ": ok, " : ": FAILED, ") + seconds(run.seconds);
        fprintf(text, "%s\n", line.c_str());
        fflush(text);
        appendLog(set, line + "\n");
    }
    std::string why = "step failed: " + failure;
    if (failure.empty() && gStopSignal)
        failure = why = std::string("stopped by a signal (") + strsignal(gStopSignal) + ")";
    /* What the apply left of the host's objects: without it no rollback
     * could tell another program's later work, so the apply cannot stand. */
    std::string afterCopy;
    if (failure.empty() && shared && !takeAfterCopy(set, hostCopy, afterCopy, error))
        failure = why = "the host's objects cannot be copied after the apply: " + error;
    if (failure.empty()) {
        /* What the apply wrote, so that a rollback can tell later work. */
        for (RecordFile &f : record.files) {
            f.after = f.host ? afterCopy : fileSha256(f.path);
            doc["files"].push_back({{"path", f.path}, {"kind", kindOf(f.host, f.store)},
                                    {"sha256_before", f.before}, {"sha256_after", f.after}});
        }
        record.sets.back().state = "applied";
        record.release = releaseName(Release::R39);
        record.run = "none";
        record.pid = 0;
        save();
        writeState(set, "applied");
        double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char figures[160];
        snprintf(figures, sizeof figures,
                 "apply: %.3f s in all, %.3f s in the steps, %.3f s in the lock and state record\n",
                 total, inSteps, bookkeeping);
        appendLog(set, figures);
        appendLog(set, "apply: done\n");
        fprintf(text, "apply: done; the backup set is %s\n", set.path.c_str());
        doc["state"] = "applied";
        return finish(kExitOk);
    }

    fprintf(text, "apply: %s; rolling back\n", why.c_str());
    appendLog(set, "apply: " + why + "; rolling back\n");
    std::vector<std::string> places = leftovers(options);
    std::vector<std::string> problems;
    /* Nothing after the apply exists: the host's objects go back as they
     * were before it, whatever they are now. */
    std::string message;
    if (putBackHost(set, options, nullptr, message) != HostRestore::Done)
        problems.push_back(message);
    for (const std::string &p : restoreSet(set))
        problems.push_back(p);
    for (const std::string &p : problems) {
        fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        appendLog(set, "rollback: " + p + "\n");
    }
    record.run = "none";
    record.pid = 0;
    if (!problems.empty()) {
        record.sets.back().state = "restore-failed";
        save();
        writeState(set, "restore failed");
        fprintf(text, "apply: the rollback failed; the copies are in %s\n", set.path.c_str());
        doc["state"] = "restore failed";
        return finish(kExitRestoreFailed);
    }
    removeLeftovers(places);
    record.sets.back().state = "failed-rolled-back";
    save();
    writeState(set, "failed, rolled back");
    appendLog(set, "rollback: every file put back\n");
    fprintf(text, "apply: every file was put back as it was (backup set %s)\n", set.path.c_str());
    doc["state"] = "failed, rolled back";
    for (const RecordFile &f : record.files)
        doc["files"].push_back({{"path", f.path}, {"kind", kindOf(f.host, f.store)},
                                {"sha256_before", f.before}, {"sha256_after", f.before}});
    return finish(kExitRolledBack);
}

int rollback(Context &ctx)
{
    const Options &options = ctx.options;
    FILE *text = options.json ? stderr : stdout;
    nlohmann::json doc = documentHead("rollback", Installation(), "");
    doc["backup_set"] = nullptr;
    doc["restored"] = nlohmann::json::array();
    doc["refused"] = nlohmann::json::array();
    doc["removed"] = nlohmann::json::array();
    auto finish = [&](int status) {
        if (options.json) {
            doc["exit_status"] = status;
            printJson(doc);
        }
        return status;
    };
    auto refuse = [&](int status, const std::string &why) {
        fprintf(stderr, "quorvex-upgrade: rollback refused: %s\n", why.c_str());
        return finish(status);
    };
    InstallLock lock;
    std::string holder;
    if (!lock.take(options, holder))
        return refuse(kExitRefused, "another run on " + installationOf(options) + " is under way: " + holder);
    ctx.load();
    doc["interrupted"] = ctx.interrupted.empty() ? nlohmann::json() : nlohmann::json(ctx.interrupted);
    if (ctx.read == RecordRead::Damaged)
        return refuse(kExitSetRefused, ctx.damaged);
    StateRecord &record = ctx.record;
    if (ctx.read == RecordRead::None || record.sets.empty())
        return refuse(kExitSetRefused, "no upgrade of " + installationOf(options) + " is recorded in " +
                                           options.stateDir + " (no backup set in " +
                                           options.backupDir + " is taken on trust)");
    bool interrupted = record.run != "none";
    RecordSet *newest = &record.sets.back();
    RecordSet *target = newest;
    if (!options.backupSet.empty()) {
        target = findRecordSet(record, options.backupSet);
        if (target == nullptr)
            return refuse(kExitSetRefused, "backup set " + options.backupSet + " is not one of " +
                                               record.installation + " in its state record");
    }
    doc["backup_set"] = target->path;
    doc["release"] = target->release;
    if (!interrupted && (target->state == "rolled-back" || target->state == "failed-rolled-back")) {
        fprintf(text, "rollback: backup set %s is already rolled back: nothing to do\n", target->path.c_str());
        doc["state"] = setStateWords(target->state);
        return finish(kExitOk);
    }
    if (target != newest)
        return refuse(kExitSetRefused, "backup set " + target->path + " is not the newest of " +
                                           record.installation + "; roll back " + newest->path + " first");
    if (interrupted)
        fprintf(stderr, "quorvex-upgrade: %s\n", ctx.interrupted.c_str());

    BackupSet set;
    std::string error;
    if (!readSet(target->path, set, error))
        return refuse(kExitSetRefused, target->path + ": " + error);
    /* The state record, in a folder only we can write, says which files
     * and which bytes; the set's own manifest must agree with it. */
    std::vector<SetFile> files;
    for (const RecordFile &f : record.files) {
        auto match = std::find_if(set.files.begin(), set.files.end(),
                                  [&](const SetFile &s) { return s.original == f.path; });
        if (match == set.files.end())
            return refuse(kExitSetRefused, "backup set " + set.path + " holds no copy of " + f.path);
        if (match->sha256 != f.before || match->size != f.size)
            return refuse(kExitSetRefused, "the copy of " + f.path + " in " + set.path +
                                               " is not the one the state record names");
        files.push_back(*match);
    }
    for (const SetFile &s : set.files)
        if (std::none_of(record.files.begin(), record.files.end(),
                         [&](const RecordFile &f) { return f.path == s.original; }))
            return refuse(kExitSetRefused, "backup set " + set.path + " names " + s.original +
                                               ", which the state record does not list");
    set.files = files;
    std::vector<std::string> problems = verifySet(set);
    if (!problems.empty()) {
        for (const std::string &p : problems)
            fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        return refuse(kExitSetRefused, "backup set " + set.path + " is damaged; nothing was changed");
    }
    /* A host copy goes back into the store the driver is given now, which
     * must be the one it was taken from (known by its shown location: the
     * set never holds a password). */
    RecordFile *hostRecord = nullptr;
    for (RecordFile &f : record.files)
        if (f.host)
            hostRecord = &f;
    if (hostRecord != nullptr && hostRecord->path != shownStore(options.store))
        return refuse(kExitSetRefused, "backup set " + set.path + " holds objects of the policy store " +
                                           hostRecord->path + ", not of " + shownStore(options.store) +
                                           "; give that store (ZQ_POLICY_STORE or --store) to put them "
                                           "back; nothing was changed");
    std::string after;
    if (hostRecord != nullptr && !hostRecord->after.empty() &&
        !readHostCopy(set, kAfterCopy, hostRecord->after, after, error))
        return refuse(kExitSetRefused, "backup set " + set.path + " is damaged (" + error +
                                           "); nothing was changed");
    /* Never throw away work done since the apply. */
    if (!interrupted) {
        std::vector<std::string> changed;
        for (const RecordFile &f : record.files) {
            if (f.host)
                continue; /* the store tells, when the host's objects are put back */
            std::string now = fileSha256(f.path);
            if (now != f.after && now != f.before) {
                changed.push_back(f.path);
                doc["refused"].push_back({{"path", f.path},
                                          {"reason", "changed since the apply"}});
            }
        }
        if (!changed.empty() && !options.force) {
            for (const std::string &path : changed)
                fprintf(stderr, "quorvex-upgrade: %s changed since the apply (its checksum is not the "
                                "one recorded right after it)\n", path.c_str());
            return refuse(kExitChangedSince, "putting the set back would throw that work away; "
                                             "--force puts it back anyway; nothing was changed");
        }
    }
    record.run = "rollback";
    record.pid = getpid();
    if (!writeRecord(options, record, error))
        return refuse(kExitRefused, "the state record cannot be written: " + error);

    std::vector<std::string> places = leftovers(options);
    problems.clear();
    /* The host's objects first, in one transaction of the store: when
     * another program changed them since the apply, nothing has been
     * touched yet and the rollback can still refuse whole. */
    if (hostRecord != nullptr) {
        std::string message;
        HostRestore put = putBackHost(set, options, after.empty() ? nullptr : &after, message);
        if (put == HostRestore::Changed && !options.force) {
            fprintf(stderr, "quorvex-upgrade: %s\n", message.c_str());
            doc["refused"].push_back({{"path", hostRecord->path}, {"kind", "host"},
                                      {"reason", "changed since the apply"}});
            record.run = "none";
            record.pid = 0;
            if (!writeRecord(options, record, error))
                fprintf(stderr, "quorvex-upgrade: the state record cannot be written: %s\n", error.c_str());
            return refuse(kExitChangedSince, "putting the host's objects back would throw that work "
                                             "away; --force puts them back anyway; nothing was changed");
        }
        if (put == HostRestore::Changed) {
            fprintf(stderr, "quorvex-upgrade: %s\n", message.c_str());
            fprintf(stderr, "quorvex-upgrade: --force: putting them back all the same\n");
            put = putBackHost(set, options, nullptr, message);
        }
        if (put != HostRestore::Done) {
            problems.push_back(message);
        } else {
            /* Put back: a rollback that is run again finds the rows it
             * left, not the apply's, and must not refuse them. */
            hostRecord->after.clear();
            if (!writeRecord(options, record, error))
                fprintf(stderr, "quorvex-upgrade: the state record cannot be written: %s\n", error.c_str());
        }
    }
    for (const std::string &p : restoreSet(set))
        problems.push_back(p);
    for (const std::string &p : problems) {
        fprintf(stderr, "quorvex-upgrade: %s\n", p.c_str());
        appendLog(set, "rollback: " + p + "\n");
    }
    record.run = "none";
    record.pid = 0;
    if (!problems.empty()) {
        target->state = "restore-failed";
        writeRecord(options, record, error);
        writeState(set, "restore failed");
        doc["state"] = "restore failed";
        return finish(kExitRestoreFailed);
    }
    for (const std::string &path : removeLeftovers(places)) {
        fprintf(text, "removed %s\n", path.c_str());
        doc["removed"].push_back(path);
    }
    target->state = "rolled-back";
    record.release = target->release;
    for (RecordStep &step : record.steps)
        if (step.state == "running")
            step.state = "failed";
    if (!writeRecord(options, record, error))
        fprintf(stderr, "quorvex-upgrade: the state record cannot be written: %s\n", error.c_str());
    writeState(set, "rolled back");
    appendLog(set, "rollback: every file put back\n");
    for (const SetFile &f : set.files) {
        fprintf(text, "restored %s\n", f.original.c_str());
        doc["restored"].push_back({{"path", f.original}, {"kind", kindOf(f.host, f.store)},
                                   {"sha256", f.sha256}});
    }
    fprintf(text, "rollback: %zu files put back from %s\n", set.files.size(), set.path.c_str());
    doc["state"] = "rolled back";
    doc["refused"] = nlohmann::json::array();
    return finish(kExitOk);
}

int status(Context &ctx)
{
    const Options &options = ctx.options;
    ctx.tellInterrupted();
    Installation inst = findRelease(options, ctx.known());
    std::string holder = runUnderWay(options);
    nlohmann::json doc = documentHead("status", inst, ctx.interrupted);
    doc["run_under_way"] = holder.empty() ? nlohmann::json() : nlohmann::json(holder);
    doc["backup_dir"] = options.backupDir;
    doc["state_dir"] = options.stateDir;
    doc["backup_sets"] = nlohmann::json::array();
    if (!options.json) {
        printf("installation: release %s (%s)\n", releaseName(inst.release), inst.why.c_str());
        if (!holder.empty())
            printf("a run is under way: %s\n", holder.c_str());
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
    doc["exit_status"] = kExitOk;
    if (options.json)
        printJson(doc);
    else if (names.empty())
        printf("  (none)\n");
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    Context ctx;
    int parsed = parseCommandLine(argc, argv, ctx.options);
    if (parsed >= 0)
        return parsed;
    fillDefaults(ctx.options);
    /* A step's output may end while we still write ours; a closed reader
     * must not end the run in the middle of an apply.  The programs start
     * with SIGPIPE at its default all the same (steps.h). */
    signal(SIGPIPE, SIG_IGN);
    if (ctx.options.command != Command::Apply && ctx.options.command != Command::Rollback)
        ctx.load();
    switch (ctx.options.command) {
    case Command::Check: return check(ctx);
    case Command::Plan: return plan(ctx);
    case Command::Apply: return apply(ctx);
    case Command::Rollback: return rollback(ctx);
    case Command::Status: return status(ctx);
    default: return kExitUsage;
    }
}
