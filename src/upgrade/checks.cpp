#include "checks.h"
#include "paths.h"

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

bool CheckReport::allOk() const
{
    if (installation.release == Release::Unknown)
        return false;
    for (const Check &c : checks)
        if (!c.ok)
            return false;
    return true;
}

namespace {

std::string withoutPrefix(std::string text, const std::string &prefix)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = line.substr(prefix.size());
        if (line.empty())
            continue;
        out += out.empty() ? line : "; " + line;
    }
    return out;
}

bool accessible(const std::string &path, int mode)
{
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

Check fileCheck(const FileUse &use)
{
    Check c{"file " + use.role + " (" + use.path + ")", false, ""};
    struct stat st;
    if (use.path.empty()) {
        c.detail = "no path given";
    } else if (lstat(use.path.c_str(), &st) != 0) {
        c.detail = std::string("missing: ") + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        c.detail = S_ISLNK(st.st_mode) ? "a symbolic link, not a regular file" : "not a regular file";
    } else if (!accessible(use.path, R_OK)) {
        c.detail = "not readable";
    } else if (use.changes && !accessible(use.path, W_OK)) {
        c.detail = "not writable, and the upgrade changes it";
    } else if (use.replaced && !accessible(folderOf(use.path), W_OK | X_OK)) {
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
    while (stat(probe.c_str(), &st) != 0) {
        if (probe == "/" || probe == ".")
            return false;
        probe = folderOf(probe);
    }
    device = st.st_dev;
    const char *seam = getenv("ZQ_UPGRADE_FREE_BYTES");
    if (seam && *seam) {
        bytes = strtoull(seam, nullptr, 10);
        return true;
    }
    struct statvfs vfs;
    if (statvfs(probe.c_str(), &vfs) != 0)
        return false;
    bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

unsigned long long sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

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
    std::map<dev_t, std::pair<std::string, unsigned long long>> need;
    std::map<dev_t, unsigned long long> have;
    std::vector<Check> out;
    auto add = [&](const std::string &where, unsigned long long bytes) {
        unsigned long long free = 0;
        dev_t device = 0;
        if (!freeBytes(where, free, device)) {
            out.push_back({"free space near " + where, false, "cannot be measured"});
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
        if (use.store) {
            add(folderOf(use.path), size + (options.junctions.empty() ? 0 : sizeOf(options.junctions)));
        } else {
            add(folderOf(use.path), 2 * size);
            add("/tmp", size);
        }
    }
    for (const auto &entry : need) {
        unsigned long long free = have[entry.first];
        Check c{"free space for " + entry.second.first, free >= entry.second.second, ""};
        c.detail = (c.ok ? "ok: " : "too little: ") + human(entry.second.second) + " needed, " +
                   human(free) + " free";
        out.push_back(c);
    }
    return out;
}

/* Who holds a lock on the file, from /proc/locks (fcntl, flock and
 * open-file-description locks alike); empty when nobody does. */
std::string lockHolder(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return {};
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos)
            continue; /* a waiter, not a holder */
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id;
        fields >> number >> kind >> mode >> access >> pid >> id;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (makedev(major, minor) != st.st_dev || inode != st.st_ino)
            continue;
        if (pid == "-1" || pid == std::to_string(getpid()))
            return pid == "-1" ? kind + " lock by an open file description of an unknown process"
                               : std::string();
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return kind + " " + access + " lock held by process " + pid + " (" +
               (name.empty() ? "name unknown" : name) + ")";
    }
    return {};
}

} // namespace

std::vector<std::string> recoveryRecordPaths(const std::string &path)
{
    std::vector<std::string> paths{folderOf(path) + "/." + baseOf(path) + ".confcarry37-journal"};
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        paths.push_back("/tmp/confcarry37-journal." + std::to_string(st.st_dev) + "." +
                        std::to_string(st.st_ino));
    return paths;
}

long countJunctions(const std::string &path)
{
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr)
        return -1;
    char piece[100];
    long count = 0;
    bool inside = false;
    while (fgets(piece, sizeof piece, in) != nullptr && piece[0] != '\0') {
        if (!inside && strstr(piece, "ZQOBJ") && strstr(piece, "QXROUTE"))
            inside = true;
        else if (inside && strstr(piece, "/ZQOBJ")) {
            inside = false;
            ++count;
        }
    }
    fclose(in);
    return count;
}

CheckReport runChecks(const Options &options, const Work &work, const Installation &installation)
{
    CheckReport report;
    report.installation = installation;
    if (installation.release != Release::R37 && installation.release != Release::R38)
        return report;
    auto &checks = report.checks;

    for (const Step &step : work.steps) {
        std::string path = programPath(options, step.program);
        bool ok = accessible(path, X_OK);
        checks.push_back({"program " + step.program, ok, ok ? "ok: " + path : path + " cannot be run"});
    }
    if (work.release == Release::R37) {
        bool ok = accessible(programPath(options, "policystore"), X_OK);
        checks.push_back({"program policystore", ok,
                          ok ? "ok: " + programPath(options, "policystore")
                             : programPath(options, "policystore") + " cannot be run"});
        checks.push_back({"host name", !options.host.empty(),
                          options.host.empty() ? "no host name given (--host)" : "ok: " + options.host});
    }

    for (const FileUse &use : work.files)
        checks.push_back(fileCheck(use));

    for (Check &c : spaceChecks(options, work))
        checks.push_back(c);

    for (const FileUse &use : work.files) {
        std::string holder = lockHolder(use.path);
        checks.push_back({"no lock on " + use.role, holder.empty(), holder.empty() ? "ok" : holder});
    }

    std::string found;
    for (const std::string &record : recoveryRecordPaths(options.quorvexdConf)) {
        struct stat st;
        if (found.empty() && lstat(record.c_str(), &st) == 0)
            found = record;
    }
    checks.push_back({"no recovery record of a killed confcarry37 run", found.empty(),
                      found.empty() ? "ok"
                                    : found + " is left by a killed confcarry37 run; running "
                                      "confcarry37 again with the same arguments restores " +
                                      options.quorvexdConf + " from it"});

    if (work.release != Release::R37)
        return report;

    const char *password = getenv("ZQ_ADMIN_PASSWORD");
    bool loggedIn = false;
    if (password == nullptr || *password == '\0') {
        checks.push_back({"policy store login", false,
                          "ZQ_ADMIN_PASSWORD is not set (the password is never taken from "
                          "the command line)"});
    } else {
        RunOutcome login = runProgram(options, "policystore", {"check-login"}, true);
        loggedIn = login.status == 0;
        checks.push_back({"policy store login", loggedIn,
                          loggedIn ? "ok: " + options.store + " takes the administrator's password"
                                   : withoutPrefix(login.output, "policystore: ")});
    }

    if (!options.junctions.empty()) {
        RunOutcome known = runProgram(options, "policystore", {"server-known", options.server}, true);
        Check c{"server " + options.server + " known", false, ""};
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

        long n = countJunctions(options.junctions);
        report.junctions = n < 0 ? 0 : n;
        checks.push_back({"3.7 backup " + options.junctions, n > 0,
                          n < 0   ? "cannot be read"
                          : n == 0 ? "holds no junction"
                                   : "ok: " + std::to_string(n) + " junction" + (n == 1 ? "" : "s")});
    }
    return report;
}

} // namespace upgrade
