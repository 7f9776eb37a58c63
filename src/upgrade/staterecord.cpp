/*
 * Keeps a checksummed text record and a lock file for each installation, both named by a hash of
 * the canonical path of quorvexd.conf. writeRecord and readRecord share one line format, so a
 * change to the order of fields in one must be made in the other. readRecord parses lines only
 * after the trust, head and checksum tests have passed. InstallLock::take and writeRecord each
 * prepare the state folder first, so either can be the first call on a new installation. A lock
 * that is already held is explained through lockHolder, both for take and for runUnderWay.
 */
#include "staterecord.h"
#include "durable.h"
#include "paths.h"
#include "trust.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace upgrade {

namespace {

const char kRecordHead[] = "quorvex-upgrade state 2\n";
/* Records written before host copies existed: read alike. */
const char kRecordHead1[] = "quorvex-upgrade state 1\n";
// readRecord strips strlen(kRecordHead) bytes whichever head matched, so a head of another length
// would shift the first line.
static_assert(sizeof kRecordHead == sizeof kRecordHead1, "the heads are read by one length");

std::string sha256Hex(const std::string &bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: the byte 0xaf becomes "af", so the 32 bytes give 64 digits.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string recordId(const Options &options)
{
    // Hashing the resolved path, not the option as typed, lets two spellings of one configuration
    // file reach the same record and lock.
    return sha256Hex(installationOf(options)).substr(0, 32);
}

// Climbs to the nearest existing ancestor, then makes the missing folders on the way back: with
// only /a present, /a/b/c makes /a/b and then /a/b/c. lstat does not follow a link, so a symbolic
// link at any level it meets counts as no folder. EEXIST is accepted because another process may
// make the same folder between the two calls.
bool makeFolders(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (path == "/" || path == "." || !makeFolders(folderOf(path)))
        return false;
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool validSetState(const std::string &s)
{
    return s == "applying" || s == "applied" || s == "failed-rolled-back" || s == "rolled-back" ||
           s == "restore-failed";
}

} // namespace

// Tries the file, then its folder, then takes the path as given. If /etc/q links to /srv/q and the
// file is missing, /etc/q/quorvexd.conf still becomes /srv/q/quorvexd.conf.
std::string installationOf(const Options &options)
{
    char resolved[PATH_MAX];
    if (realpath(options.quorvexdConf.c_str(), resolved) != nullptr)
        return resolved;
    if (realpath(folderOf(options.quorvexdConf).c_str(), resolved) != nullptr)
        return std::string(resolved) + "/" + baseOf(options.quorvexdConf);
    return options.quorvexdConf;
}

std::string recordPath(const Options &options)
{
    return options.stateDir + "/" + recordId(options) + ".state";
}

std::string lockPath(const Options &options)
{
    return options.stateDir + "/" + recordId(options) + ".lock";
}

// None means that no record file exists, and `record` is then left at its defaults. After Damaged
// it may hold some of the lines already parsed, so its contents count only after Read.
RecordRead readRecord(const Options &options, StateRecord &record, std::string &error)
{
    record = StateRecord();
    std::string path = recordPath(options);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return RecordRead::None;
        error = path + ": " + strerror(errno);
        return RecordRead::Damaged;
    }
    std::string why = untrustedFolder(options.stateDir);
    if (why.empty())
        why = untrustedStat(path, st, false);
    if (!why.empty()) {
        error = "the state record is not trusted: " + why;
        return RecordRead::Damaged;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return RecordRead::Damaged;
    }
    std::string bytes;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    // The search runs from the end because the checksum line is written last. The digest covers
    // the bytes before that line, just as writeRecord hashed them.
    size_t last = bytes.rfind("record-sha256 ");
    bool known = bytes.compare(0, strlen(kRecordHead), kRecordHead) == 0 ||
                 bytes.compare(0, strlen(kRecordHead1), kRecordHead1) == 0;
    // The order of these tests matters: npos is ruled out before `last` is used as an index.
    // "record-sha256 " is 14 characters, so the 64 digits start at last + 14. A known head also
    // guarantees that `last` lies at or beyond the end of the head, which keeps the subtraction
    // below from wrapping.
    if (n < 0 || !known ||
        last == std::string::npos || (last > 0 && bytes[last - 1] != '\n') ||
        bytes.compare(last + 14, 64, sha256Hex(bytes.substr(0, last))) != 0) {
        error = path + " is not a whole state record (cut short or altered)";
        return RecordRead::Damaged;
    }
    std::istringstream lines(bytes.substr(strlen(kRecordHead), last - strlen(kRecordHead)));
    std::string line;
    bool sound = true;
    while (sound && std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        // Extraction with >> stops in front of the separating space, so exactly one space is
        // removed and those inside a path survive: "set applied 3.7 s1 /b/my dir" yields the path
        // "/b/my dir".
        auto rest = [&fields]() {
            std::string text;
            std::getline(fields, text);
            if (!text.empty() && text[0] == ' ')
                text.erase(0, 1);
            return text;
        };
        // A line with an unknown first word is skipped without making the record unsound.
        if (word == "installation") {
            record.installation = rest();
        } else if (word == "first-release") {
            fields >> record.firstRelease;
        } else if (word == "release") {
            fields >> record.release;
        } else if (word == "run") {
            fields >> record.run >> record.pid;
        } else if (word == "set") {
            RecordSet s;
            fields >> s.state >> s.release >> s.name;
            s.path = rest();
            // An unsound entry is still appended, but the loop then stops and the whole record is
            // reported as Damaged.
            sound = validSetState(s.state) && !s.name.empty() && !s.path.empty();
            record.sets.push_back(s);
        } else if (word == "step") {
            RecordStep s;
            fields >> s.state >> s.program;
            record.steps.push_back(s);
        } else if (word == "file") {
            RecordFile f;
            std::string kind;
            fields >> kind >> f.before >> f.size >> f.after;
            f.store = kind == "store";
            f.host = kind == "host";
            // The checksum that is not yet known is written as "-", since an empty field would
            // make >> read the path in its place.
            if (f.after == "-")
                f.after.clear();
            f.path = rest();
            /* A host copy's path is the store's location as shown. */
            sound = !f.path.empty() && (f.host || f.path[0] == '/');
            record.files.push_back(f);
        }
    }
    if (!sound) {
        error = path + ": a line of the state record cannot be read";
        return RecordRead::Damaged;
    }
    // The file name holds only half of the hash, and a record may have been copied to another
    // name; the full path inside settles whose it is.
    if (record.installation != installationOf(options)) {
        error = path + " is the record of " + record.installation + ", not of " +
                installationOf(options);
        return RecordRead::Damaged;
    }
    return RecordRead::Read;
}

namespace {

/* Makes the state folder when it is missing; why it cannot be trusted or
 * made (empty when it can be used). */
std::string stateFolderProblem(const Options &options)
{
    // The parent is examined before anything is made in it, and the folder itself afterwards,
    // whether it was just made or was there before.
    std::string why = untrustedParent(options.stateDir);
    if (why.empty() && !makeFolders(options.stateDir))
        why = options.stateDir + ": " + strerror(errno);
    if (why.empty())
        why = untrustedFolder(options.stateDir);
    return why;
}

} // namespace

bool writeRecord(const Options &options, const StateRecord &record, std::string &error)
{
    std::string why = stateFolderProblem(options);
    if (!why.empty()) {
        error = "the state folder cannot be used: " + why;
        return false;
    }
    // The head written is that of version 2, so a record read as version 1 changes version with
    // its next write.
    std::string text = kRecordHead;
    text += "installation " + record.installation + "\n";
    text += "first-release " + record.firstRelease + "\n";
    text += "release " + record.release + "\n";
    text += "run " + record.run + " " + std::to_string(record.pid) + "\n";
    for (const RecordSet &s : record.sets)
        text += "set " + s.state + " " + s.release + " " + s.name + " " + s.path + "\n";
    for (const RecordStep &s : record.steps)
        text += "step " + s.state + " " + s.program + "\n";
    for (const RecordFile &f : record.files)
        text += std::string("file ") + (f.host ? "host " : f.store ? "store " : "conf ") + f.before + " " +
                std::to_string(f.size) + " " + (f.after.empty() ? "-" : f.after) + " " + f.path + "\n";
    // The right side is evaluated before the append, so the digest covers the text without its own
    // line.
    text += "record-sha256 " + sha256Hex(text) + "\n";
    return writeFileDurably(recordPath(options), text, error);
}

// Searches from the newest set back, so a name that occurs twice means the later set. Trailing
// slashes are dropped ("/b/s1//" matches "/b/s1"), but "/" alone is kept. The pointer refers into
// record.sets and is invalid once that vector grows.
RecordSet *findRecordSet(StateRecord &record, const std::string &which)
{
    std::string name = which;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    for (auto it = record.sets.rbegin(); it != record.sets.rend(); ++it)
        if (it->name == name || it->path == name)
            return &*it;
    // Only text with a slash is resolved as a path; a bare name would otherwise be looked up in
    // the working directory. Both folders must exist for this comparison to match.
    if (name.find('/') != std::string::npos) {
        char resolved[PATH_MAX];
        if (realpath(name.c_str(), resolved) != nullptr)
            for (auto it = record.sets.rbegin(); it != record.sets.rend(); ++it) {
                char other[PATH_MAX];
                if (realpath(it->path.c_str(), other) != nullptr && strcmp(other, resolved) == 0)
                    return &*it;
            }
    }
    return nullptr;
}

// Goes by the record alone and does not look at the lock, so the record of a run still at work
// gives the same line. The newest set is taken as the one concerned.
std::string interruptedLine(const Options &options, const StateRecord &record)
{
    (void)options;
    if (record.run == "none" || record.sets.empty())
        return {};
    const RecordSet &set = record.sets.back();
    std::string where;
    if (record.run == "apply") {
        size_t n = record.steps.size();
        size_t done = 0;
        // The first running or failed step decides and ends the loop: done, running, pending gives
        // "at step 2/3". With done, pending there is none, and the text becomes "after step 1/2".
        for (size_t i = 0; i < n && where.empty(); ++i) {
            if (record.steps[i].state == "running" || record.steps[i].state == "failed")
                where = "at step " + std::to_string(i + 1) + "/" + std::to_string(n) + ", " +
                        record.steps[i].program + ",";
            else if (record.steps[i].state == "done")
                done = i + 1;
        }
        // done == 0 is tested first, which also covers an empty step list, so steps[n - 1] is not
        // reached with n at 0.
        if (where.empty())
            where = done == 0 ? "before its first step"
                    : done == n ? "after its last step, " + record.steps[n - 1].program + ","
                                : "after step " + std::to_string(done) + "/" + std::to_string(n) +
                                      ", " + record.steps[done - 1].program + ",";
    } else {
        where = "while it put back the files";
    }
    return std::string(record.run == "apply" ? "an apply" : "a rollback") + " of " +
           record.installation + " was interrupted " + where + " of backup set " + set.path +
           "; 'quorvex-upgrade rollback' puts everything back";
}

InstallLock::~InstallLock()
{
    release();
}

// Closing gives up this process's descriptor only; a flock belongs to the open file description
// and lasts while a started program still has it open. Setting -1 makes a second call, such as the
// destructor's, do nothing.
void InstallLock::release()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// Call it on an object that holds nothing, because fd_ is overwritten. Each failure after the open
// goes through release(), so false leaves no descriptor behind.
bool InstallLock::take(const Options &options, std::string &holder)
{
    std::string why = stateFolderProblem(options);
    if (!why.empty()) {
        holder = "the state folder cannot be used: " + why;
        return false;
    }
    std::string path = lockPath(options);
    /* Not close-on-exec: the programs a run starts keep the lock held
     * should the driver itself be killed while they work. */
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        holder = path + ": " + strerror(errno);
        release();
        return false;
    }
    why = untrustedStat(path, st, false);
    if (!why.empty()) {
        holder = why;
        release();
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The holder may be gone by the
    // time /proc/locks is read, hence the general text for an empty answer.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        holder = lockHolder(path);
        if (holder.empty())
            holder = "another process holds " + path;
        release();
        return false;
    }
    return true;
}

// Probes with a non-blocking flock: success means that nobody held the lock, and close() gives it
// straight back. A lock file that cannot be opened, as before the first run, counts as no run.
std::string runUnderWay(const Options &options)
{
    std::string path = lockPath(options);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string holder;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        holder = lockHolder(path); /* empty when the holder is this process */
    close(fd);
    return holder;
}

// Matches locks by device and inode, since /proc/locks lists no paths. In "1: FLOCK ADVISORY WRITE
// 812 08:02:131 0 EOF" the sixth field is major 8 and minor 2 in hex and inode 131 in decimal. The
// first match held by another process is returned.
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
        if (pid == std::to_string(getpid()))
            continue;
        // Open file description locks are listed with process -1, as they belong to no single
        // process.
        if (pid == "-1")
            return kind + " lock by an open file description of an unknown process";
        // The listed process is the one that took the lock. If it has ended, its comm file is gone
        // and the name stays empty, while an inherited descriptor can still hold the lock.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return kind + " " + access + " lock held by process " + pid + " (" +
               (name.empty() ? "ended; a program it started still holds it" : name) + ")";
    }
    return {};
}

} // namespace upgrade
