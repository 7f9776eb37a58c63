/*
 * Builds the list of named pass or fail results that the check, plan and apply verbs print and act
 * on. runChecks gathers them in a fixed order: first the state of other runs, then programs,
 * files, folders, space, locks and recovery records, and last the policy store. Each helper turns
 * one probe into a Check or a reason string, where an empty reason means the probe passed. A
 * failed check does not stop the ones after it, so one report can show several problems; only the
 * release found cuts the list short. Callers reduce the list to a verdict with allOk or
 * allOkBesidesRelease.
 */
#include "checks.h"
#include "hvadmin_backup.h"
#include "parser.h"
#include "paths.h"
#include "runjournal.h"
#include "sharedstore.h"
#include "staterecord.h"
#include "trust.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace upgrade {

// An unknown release fails even with an empty list, because runChecks returns early for it and may
// have added no check at all.
bool CheckReport::allOk() const
{
    if (installation.release == Release::Unknown)
        return false;
    for (const Check &c : checks)
        if (!c.ok)
            return false;
    return true;
}

// A list without entries passes. For an installation already at 3.9 the list holds at most the one
// check about a run or the state record, so that check alone decides here.
bool CheckReport::allOkBesidesRelease() const
{
    for (const Check &c : checks)
        if (!c.ok)
            return false;
    return true;
}

namespace {

// Folds a program's output into one line for a Check's detail. With the prefix "policystore: ",
// the two lines "policystore: no such user." and "policystore: try again" become "no such user;
// try again".
std::string withoutPrefix(std::string text, const std::string &prefix)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A line shorter than the prefix compares as different and is kept whole.
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = line.substr(prefix.size());
        while (!line.empty() && (line.back() == '.' || line.back() == ' '))
            line.pop_back();
        // Skipping lines that are blank after trimming keeps empty parts from showing up as "; ; "
        // in the result.
        if (line.empty())
            continue;
        out += out.empty() ? line : "; " + line;
    }
    return out;
}

// AT_EACCESS tests with the effective user and group, the ids that open and rename use; a plain
// access() would test the real ones.
bool accessible(const std::string &path, int mode)
{
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The first branch that matches gives the reason, so the order matters: the type test needs the
// lstat result, and the access tests are worth reporting only for a regular file. The shared store
// comes before lstat because its location is not a local file to examine.
Check fileCheck(const Options &options, const FileUse &use)
{
    Check c{"file " + use.role + " (" + use.path + ")", false, "", "file." + use.role, use.path};
    struct stat st;
    if (use.path.empty()) {
        c.detail = "no path given";
    } else if (use.store && hvstore_is_server(options.store.c_str())) {
        /* A database that other hosts share: the set keeps this host's own
         * objects (sharedstore.h), so opening it is what can be checked. */
        std::string why = storeOpenProblem(options.store);
        c.ok = why.empty();
        c.detail = c.ok ? "ok: a shared store; the backup set keeps this host's own objects" : why;
    } else if (lstat(use.path.c_str(), &st) != 0) {
        // lstat does not follow a link at the path itself, so a link reaches the type test below
        // and is refused even when its target is a regular file.
        c.detail = std::string(errno == ENOENT ? "missing: " : "cannot be reached: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        c.detail = S_ISLNK(st.st_mode) ? "a symbolic link, not a regular file" : "not a regular file";
    } else if (!accessible(use.path, R_OK)) {
        c.detail = "not readable";
    } else if (use.changes && !accessible(use.path, W_OK)) {
        c.detail = "not writable, and the upgrade changes it";
    } else if (use.replaced && !accessible(folderOf(use.path), W_OK | X_OK)) {
        // Renaming a new file over the old one needs write and search permission on the folder,
        // whatever the mode of the old file.
        c.detail = "its folder " + folderOf(use.path) + " is not writable, and the upgrade "
                   "writes a new file there";
    } else {
        c.ok = true;
        c.detail = "ok";
    }
    return c;
}

/* Free bytes of the file system that holds the path (or its nearest
 * existing folder), or the test seam's figure. */
bool freeBytes(const std::string &path, unsigned long long &bytes, dev_t &device)
{
    std::string probe = path;
    struct stat st;
    // Climbs until something exists, since a backup folder not yet made will land on its parent's
    // file system. With only /var present, /var/a/b is measured at /var. The device is taken from
    // that same place.
    while (stat(probe.c_str(), &st) != 0) {
        if (probe == "/" || probe == ".")
            return false;
        probe = folderOf(probe);
    }
    // Set before the test figure is looked at, so needs are still grouped by real file system when
    // the free space is a made-up number.
    device = st.st_dev;
    const char *seam = getenv("ZQ_UPGRADE_FREE_BYTES");
    if (seam && *seam) {
        bytes = strtoull(seam, nullptr, 10);
        return true;
    }
    struct statvfs vfs;
    if (statvfs(probe.c_str(), &vfs) != 0)
        return false;
    // f_bavail leaves out the blocks reserved for the superuser, and it is counted in units of
    // f_frsize, not f_bsize. The cast comes first so that the product is computed in 64 bits.
    bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

// Gives 0 for a file that cannot be reached; fileCheck is what reports such a file, so the space
// sum need not fail as well.
unsigned long long sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// Moves to a larger unit only from ten of it upwards, and the shift rounds down: 15000 bytes show
// as 14 KiB, while 9 MiB show as 9216 KiB. The comparison in spaceChecks uses the exact figures,
// not this text.
std::string human(unsigned long long bytes)
{
    char text[64];
    if (bytes >= 10ull << 20)
        snprintf(text, sizeof text, "%llu MiB", bytes >> 20);
    else if (bytes >= 10ull << 10)
        snprintf(text, sizeof text, "%llu KiB", bytes >> 10);
    else
        snprintf(text, sizeof text, "%llu bytes", bytes);
    return text;
}

/* What the upgrade writes, by file system: a copy of every changed file
 * in the backup set; for quorvexd.conf a second whole copy beside it (the
 * 3.8 new file, or confcarry37's recovery record) and a scratch copy in
 * /tmp; for the store, room for the imported junctions and its log.  One
 * MiB more for each place covers manifests, logs and rounding. */
std::vector<Check> spaceChecks(const Options &options, const Work &work)
{
    // Keyed by device, so folders on one file system add up to a single need instead of each
    // passing alone against the same free space. The string is the first place seen on that device
    // and names the check.
    std::map<dev_t, std::pair<std::string, unsigned long long>> need;
    std::map<dev_t, unsigned long long> have;
    std::vector<Check> out;
    // Each call adds its own MiB. A changed quorvexd.conf of 100 KiB, with the backup folder, its
    // own folder and /tmp on one file system, needs 100 + 200 + 100 KiB plus 3 MiB, shown as 3472
    // KiB.
    auto add = [&](const std::string &where, unsigned long long bytes) {
        unsigned long long free = 0;
        dev_t device = 0;
        if (!freeBytes(where, free, device)) {
            // A place that cannot be measured becomes a failed check at once and adds nothing to
            // the sums.
            out.push_back({"free space near " + where, false, "cannot be measured", "space", where});
            return;
        }
        auto &entry = need[device];
        if (entry.first.empty())
            entry.first = where;
        entry.second += bytes + (1ull << 20);
        have[device] = free;
    };
    for (const FileUse &use : work.files) {
        if (!use.changes)
            continue;
        unsigned long long size = sizeOf(use.path);
        add(options.backupDir, size);
        if (use.store && hvstore_is_server(options.store.c_str())) {
            /* The database's room is its server's; the set gets two host
             * copies, the junctions' records in each. */
            add(options.backupDir, 2 * (options.junctions.empty() ? 0 : sizeOf(options.junctions)));
        } else if (use.store) {
            add(folderOf(use.path), size + (options.junctions.empty() ? 0 : sizeOf(options.junctions)));
        } else {
            add(folderOf(use.path), 2 * size);
            add("/tmp", size);
        }
    }
    for (const auto &entry : need) {
        unsigned long long free = have[entry.first];
        // Exactly enough space passes.
        Check c{"free space for " + entry.second.first, free >= entry.second.second, "", "space",
                entry.second.first};
        c.detail = (c.ok ? "ok: " : "too little: ") + human(entry.second.second) + " needed, " +
                   human(free) + " free";
        out.push_back(c);
    }
    return out;
}

/* Whether the file can be locked as the programs lock it (a write lock
 * for a file that changes, a read lock otherwise): empty, or who holds it.
 * The lock is let go at once. */
std::string lockProblem(const FileUse &use)
{
    int fd = open(use.path.c_str(), (use.changes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return {}; /* the file check says why */
    // The zeroed start and length, with SEEK_SET, cover the whole file to its end, however far it
    // grows.
    struct flock lock {};
    lock.l_type = use.changes ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    std::string problem;
    // F_GETLK only asks and takes no lock. It overwrites the structure: l_type becomes F_UNLCK
    // when the lock could be had, otherwise the structure describes a lock that stands in the way.
    if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        problem = lockHolder(use.path);
        if (problem.empty())
            problem = "locked by process " + std::to_string(lock.l_pid);
    } else {
        /* flock and open-file-description locks are not seen by F_GETLK. */
        problem = lockHolder(use.path);
    }
    // Closing any descriptor of a file drops all fcntl locks this process has on it, so this check
    // must run before the process takes such a lock on the same file.
    close(fd);
    return problem;
}

/* A folder the upgrade writes into: trusted when it is there, or made in
 * a trusted folder that the running user may write. */
Check folderCheck(const std::string &id, const std::string &what, const std::string &path)
{
    Check c{what + " " + path, false, "", id, path};
    struct stat st;
    std::string why;
    if (lstat(path.c_str(), &st) == 0) {
        // Making an entry in a folder takes both write and search permission, hence the two bits
        // asked for together.
        why = untrustedFolder(path);
        if (why.empty() && !accessible(path, W_OK | X_OK))
            why = path + " is not writable";
    } else if (errno != ENOENT) {
        why = path + ": " + strerror(errno);
    } else {
        // For a missing folder the permission that counts is that of the nearest existing
        // ancestor, where the first new folder would be made. For /srv/a/b with only /srv present,
        // probe ends at /srv.
        why = untrustedParent(path);
        std::string probe = path;
        while (why.empty() && lstat(probe.c_str(), &st) != 0)
            probe = folderOf(probe);
        if (why.empty() && !accessible(probe, W_OK | X_OK))
            why = path + " cannot be made: " + probe + " is not writable";
    }
    c.ok = why.empty();
    c.detail = c.ok ? "ok" : why;
    return c;
}

std::string ownerName(uid_t uid)
{
    return uid == 0 ? "root" : "user " + std::to_string(uid);
}

} // namespace

// The buffers hold up to four paths, and the returned count says how many of them are turned into
// strings.
std::vector<std::string> recoveryRecordPaths(const std::string &path)
{
    char places[4][4096];
    size_t n = runjournal_places(path.c_str(), places, 4);
    return std::vector<std::string>(places, places + n);
}

// Sets why only when it returns -1, so a caller must look at the count first; an empty why is no
// sign of a result.
long countJunctions(const std::string &path, std::string &why)
{
    int count = 0;
    char **records = nullptr;
    parse_outcome_t outcome{};
    if (parse_backup(path.c_str(), &count, &records, &outcome) == 1) {
        // The records are needed only for their number and are freed here, on the one path that
        // received them.
        parse_free_records(count, records);
        return count;
    }
    switch (outcome.result) {
    case PARSE_CANNOT_OPEN:
    case PARSE_CANNOT_READ: why = std::string("cannot be read: ") + strerror(outcome.error); break;
    case PARSE_EMPTY: why = "is empty"; break;
    case PARSE_ZERO_BYTE:
        why = "holds a zero byte at offset " + std::to_string(outcome.offset) +
              ": backfill_tool would refuse it";
        break;
    // Any result without a case of its own ends up here, so a new parser result needs its own case
    // to get its own wording.
    default: why = "cannot be read: out of memory"; break;
    }
    return -1;
}

// Expects record to be null when none could be read, with damaged giving the reason if one was
// there. Everything found goes into the report; nothing is printed here.
CheckReport runChecks(const Options &options, const Work &work, const Installation &installation,
                      const StateRecord *record, const std::string &damaged)
{
    CheckReport report;
    report.installation = installation;
    auto &checks = report.checks;
    /* A run under way or interrupted stops everything, whatever the release. */
    std::string holder = runUnderWay(options);
    std::string interrupted = record ? interruptedLine(options, *record) : std::string();
    if (!holder.empty())
        checks.push_back({"no other run of quorvex-upgrade", false,
                          "a run on this installation is under way: " + holder, "run",
                          lockPath(options)});
    else if (!interrupted.empty())
        checks.push_back({"no interrupted run", false, interrupted, "run", recordPath(options)});
    else if (!damaged.empty())
        checks.push_back({"state record", false, damaged, "state-record", recordPath(options)});
    // For 3.9 or an unknown release there are no steps to prepare, but a run check added above
    // stays in the report and still makes allOkBesidesRelease fail.
    if (installation.release != Release::R37 && installation.release != Release::R38)
        return report;

    for (const Step &step : work.steps) {
        std::string path = programPath(options, step.program);
        bool ok = accessible(path, X_OK);
        checks.push_back({"program " + step.program, ok, ok ? "ok: " + path : path + " cannot be run",
                          "program." + step.program, path});
    }
    // policystore is checked here because the login and server checks further down run it
    // themselves.
    if (work.release == Release::R37) {
        bool ok = accessible(programPath(options, "policystore"), X_OK);
        checks.push_back({"program policystore", ok,
                          ok ? "ok: " + programPath(options, "policystore")
                             : programPath(options, "policystore") + " cannot be run",
                          "program.policystore", programPath(options, "policystore")});
        checks.push_back({"host name", !options.host.empty(),
                          options.host.empty() ? "no host name given (--host)" : "ok: " + options.host,
                          "host", ""});
    }

    for (const FileUse &use : work.files)
        checks.push_back(fileCheck(options, use));

    checks.push_back(folderCheck("backup-dir", "backup folder", options.backupDir));
    checks.push_back(folderCheck("state-dir", "state folder", options.stateDir));

    for (Check &c : spaceChecks(options, work))
        checks.push_back(c);

    // A file that cannot be opened yields no lock problem and shows "ok" here; its failure stands
    // in the file check above.
    for (const FileUse &use : work.files) {
        std::string problem = lockProblem(use);
        checks.push_back({"no lock on " + use.role, problem.empty(), problem.empty() ? "ok" : problem,
                          "lock." + use.role, use.path});
    }

    /* confcarry37 applies only a record of the running user's own (a
     * regular file, one name, written by no one else) and passes over
     * anything else at those places, so only such a record fails the
     * check; what another user left is named, never blamed on a killed
     * run, and blocks nothing. */
    std::string found, foreign;
    // Holds meaningful values only once found is set.
    struct stat recordStat {};
    for (const std::string &place : recoveryRecordPaths(options.quorvexdConf)) {
        struct stat st;
        if (lstat(place.c_str(), &st) != 0)
            continue;
        // A mode of 0600 or 0644 qualifies; 0664, a second hard link or a symbolic link makes the
        // record foreign even when this user owns it.
        bool own = S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        // Only the first record of each kind is kept for the message.
        if (own && found.empty()) {
            found = place;
            recordStat = st;
        } else if (!own && foreign.empty()) {
            foreign = place + " belongs to " + ownerName(st.st_uid) +
                      (S_ISREG(st.st_mode) ? "" : " and is no regular file") +
                      ": confcarry37 ignores it; find out where it came from";
        }
    }
    // Only a record of our own decides the result. A foreign one alone leaves the check passing,
    // with a note after "ok" and an empty path.
    Check recovery{"no recovery record of a killed confcarry37 run", found.empty(),
                   foreign.empty() ? "ok" : "ok: " + foreign, "recovery-record", found};
    if (!found.empty())
        recovery.detail = found + " (owned by " + ownerName(recordStat.st_uid) +
                          ") holds the bytes " + options.quorvexdConf +
                          " had before a confcarry37 run that was killed; that run's command, "
                          "given again, restores them and finishes the migration";
    checks.push_back(recovery);

    // The checks below concern the policy store and the junctions of a 3.7 upgrade. For 3.8
    // report.junctions therefore stays -1, and plan prints no junction count.
    if (work.release != Release::R37)
        return report;

    const char *password = getenv("ZQ_ADMIN_PASSWORD");
    bool loggedIn = false;
    // An empty password counts as missing, and the program is not started without one.
    if (password == nullptr || *password == '\0') {
        checks.push_back({"policy store login", false,
                          std::string("ZQ_ADMIN_PASSWORD is ") + (password ? "empty" : "not set") +
                              " (the password is never taken from the command line; "
                              "read -rs ZQ_ADMIN_PASSWORD && export ZQ_ADMIN_PASSWORD "
                              "keeps it out of the shell's history)",
                          "login", shownStore(options.store)});
    } else {
        RunOutcome login = runProgram(options, "policystore", {"check-login"}, true);
        loggedIn = login.status == 0;
        checks.push_back({"policy store login", loggedIn,
                          loggedIn ? "ok: " + shownStore(options.store) +
                                         " takes the administrator's password"
                                   : withoutPrefix(login.output, "policystore: "),
                          "login", shownStore(options.store)});
    }

    // Not tied to the login result, so a refused password does not hide a bad junction file.
    if (!options.junctions.empty()) {
        RunOutcome known = runProgram(options, "policystore", {"server-known", options.server}, true);
        Check c{"server " + options.server + " known", false, "", "server", ""};
        if (known.status == 0) {
            c.ok = true;
            c.detail = "ok";
        } else if (options.server == "quorvexd-" + options.host) {
            c.ok = true;
            c.detail = "ok: the policyseed_tool step configures it";
        } else {
            c.detail = withoutPrefix(known.output, "policystore: ");
        }
        checks.push_back(c);

        std::string why;
        long n = countJunctions(options.junctions, why);
        // A backup that cannot be read counts as 0, because -1 is kept for "none is imported". The
        // check below still fails, as it asks for at least one junction.
        report.junctions = n < 0 ? 0 : n;
        checks.push_back({"3.7 backup " + options.junctions, n > 0,
                          n < 0   ? why
                          : n == 0 ? "holds no junction"
                                   : "ok: " + std::to_string(n) + " junction" + (n == 1 ? "" : "s"),
                          "junctions", options.junctions});
    }
    return report;
}

} // namespace upgrade
