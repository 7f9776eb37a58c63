/*
 * Copies a list of files, and on request an exported host copy, into a new folder of their own,
 * and later reads, checks and puts back such a folder. createSet fills files/ first, then writes a
 * manifest that ends in its own SHA-256, and last marks the state "applying". In a later run
 * readSet turns the manifest back into a BackupSet, verifySet compares the copies with it, and
 * restoreSet writes them over the originals. The manifest is what links those runs, so the code
 * that writes its lines and the code that parses them must change together.
 */
#include "backupset.h"
#include "durable.h"
#include "fileio.h"
#include "hvadmin_backup.h"
#include "paths.h"
#include "sharedstore.h"
#include "staterecord.h"
#include "trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sodium.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace upgrade {

namespace {

// The line break belongs to the head, so the comparison in readSet covers the whole first line and
// a longer version number does not match.
const char kManifestHead[] = "quorvex-upgrade backup set 2\n";
/* Sets made before host copies existed: read alike. */
const char kManifestHead1[] = "quorvex-upgrade backup set 1\n";
// readSet skips strlen(kManifestHead) bytes whichever head it found; with unequal lengths parsing
// would start in the middle of a line.
static_assert(sizeof kManifestHead == sizeof kManifestHead1, "the heads are read by one length");

// High half first, in lower case: 0x3f gives "3f". Digests are compared as strings, so a change of
// case here would make existing manifests fail.
std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256(const std::string &bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return hex(digest, sizeof digest);
}

// Reads errno when called, so it must run before any close or other call that could overwrite the
// failed call's code.
std::string errnoText(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// write may take less than it was given: of 65536 bytes it may take 4096, and the loop then offers
// the other 61440. A result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* Copies the open source into the open target, hashing what passes;
 * returns false on a read or write error. */
bool copyStream(int from, int to, std::string &digestHex, unsigned long long &size)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    size = 0;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        // A block is hashed and counted after it has been written in full. When false is returned,
        // digestHex is untouched and size holds a partial count, so neither may be used.
        if (!writeAll(to, buffer, static_cast<size_t>(n)))
            return false;
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char *>(buffer),
                                  static_cast<unsigned long long>(n));
        size += static_cast<unsigned long long>(n);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    digestHex = hex(digest, sizeof digest);
    return true;
}

// Fills only sha256 and size of `file`; the caller sets the rest. The digest is that of the bytes
// read from the source.
bool copyFile(const std::string &from, const std::string &to, SetFile &file, std::string &error)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = errnoText(from);
        return false;
    }
    // O_EXCL makes a name already in the set an error instead of overwriting it. The copy stays
    // 0600; the original's mode is kept in the manifest.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        error = errnoText(to);
        close(in);
        return false;
    }
    bool ok = copyStream(in, out, file.sha256, file.size);
    // The message is built before the descriptors are closed, as close may change errno.
    if (!ok)
        error = errnoText("copying " + from);
    else if (fsync(out) != 0) {
        error = errnoText(to);
        ok = false;
    }
    close(in);
    // close runs in any case, but its error is reported only when nothing failed earlier, so the
    // first cause is kept.
    if (close(out) != 0 && ok) {
        error = errnoText(to);
        ok = false;
    }
    return ok;
}

/* The store's committed state, through the store library; then the
 * copy's checksum, as for any file. */
bool copyStore(const std::string &from, const std::string &to, SetFile &file, std::string &error)
{
    char why[512];
    if (hvstore_copy(from.c_str(), to.c_str(), why, sizeof why) != 0) {
        error = why;
        return false;
    }
    // Reads the finished copy back with /dev/null as the target, just to get its digest and size.
    // They describe the copy, not the live store file.
    int in = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool ok = in >= 0 && sink >= 0 && copyStream(in, sink, file.sha256, file.size);
    if (!ok)
        error = errnoText(to);
    if (in >= 0)
        close(in);
    if (sink >= 0)
        close(sink);
    return ok;
}

/* A host copy into the set: a new file (unnamed until it is placed where
 * the file system allows), synced and renamed into place, so that a kill
 * leaves the whole copy or none. */
bool writeHostCopy(const std::string &path, const std::string &bytes, std::string &sha256Hex,
                   std::string &error)
{
    zqio::NewFile out;
    std::string own = folderOf(path) + "/." + baseOf(path) + ".new-XXXXXX";
    if (!out.create(path, 0600, own) || !zqio::writeAt(out.fd(), bytes.data(), bytes.size(), 0) ||
        !out.commit(zqio::NewFile::NO_REPLACE)) {
        error = errnoText(path);
        return false;
    }
    // Taken from the bytes in memory; readHostCopy later holds the file's content against it.
    sha256Hex = sha256(bytes);
    return true;
}

// A non-zero result stops the nftw walk, so the first entry that cannot be removed leaves the rest
// in place.
int removeOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void removeTree(const std::string &path)
{
    // FTW_DEPTH visits a folder after its contents, as remove fails on a folder that is not empty.
    // FTW_PHYS removes a link itself and does not follow it.
    nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Works upwards to the nearest folder that exists, then creates downwards: with only /a there,
// /a/b/c makes /a/b and then /a/b/c.
bool makeFolders(const std::string &path)
{
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!makeFolders(folderOf(path)))
        return false;
    // EEXIST means that another process made the folder after the stat above, which is as good.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The result must fit in 63 characters; the two formats in use give 16 and 20. UTC keeps set names
// in order when local clocks change for summer time.
std::string utcNow(const char *format)
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[64];
    strftime(text, sizeof text, format, &tm);
    return text;
}

bool writeFileAtomically(const std::string &path, const std::string &bytes)
{
    std::string error;
    return writeFileDurably(path, bytes, error);
}

/* Reads a file of a set: never through a link, and only one that is ours
 * and that no one else may write. */
bool readWhole(const std::string &path, std::string &bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    // The check is made on the open descriptor, so the file that is judged is the file that is
    // read, even if the name is pointed elsewhere meanwhile.
    if (fstat(fd, &st) != 0 || !untrustedStat(path, st, false).empty()) {
        close(fd);
        // Set after the close, so that a caller's errnoText gives a refusal as its reason and not
        // a stale code.
        errno = EPERM;
        return false;
    }
    char buffer[1 << 16];
    ssize_t n;
    bytes.clear();
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    // 0 is the end of the file and a negative value a read error; after an error `bytes` holds
    // only the part read so far.
    return n == 0;
}

/* Puts one file back: a new file beside the original, filled from the
 * copy, given the recorded mode and owner, synced and renamed over it. */
bool restoreOne(const BackupSet &set, const SetFile &file, std::string &problem)
{
    std::string copy = set.path + "/files/" + file.copy;
    if (file.store) {
        /* The store library puts the pages back in place, under the
         * store's own locking; the copy was verified before. */
        char why[512];
        // hvstore_put_back gets a path and no digest, so a changed copy must be caught before the
        // call. An unreadable copy hashes to an empty string and is refused here too.
        if (fileSha256(copy) != file.sha256) {
            problem = copy + " changed while it was being restored";
            return false;
        }
        if (hvstore_put_back(copy.c_str(), file.original.c_str(), why, sizeof why) != 0) {
            problem = why;
            return false;
        }
        return true;
    }
    /* Unnamed until it is put in place where the file system allows, so
     * a kill leaves nothing beside the original. */
    zqio::NewFile out;
    std::string temp = folderOf(file.original) + "/." + baseOf(file.original) + ".quorvex-upgrade.XXXXXX";
    // Set-id and sticky bits are held back until the owner is right: a recorded 04755 starts as
    // 0755 and gets the rest from fchmod below.
    if (!out.create(file.original, file.mode & 0777, temp)) {
        problem = errnoText("a new file beside " + file.original);
        return false;
    }
    zqio::Fd in(open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string digest;
    unsigned long long size = 0;
    // The digest is taken from the very bytes that go into the new file, and the original is not
    // touched until commit, so a bad copy costs nothing.
    bool ok = in.valid() && copyStream(in.get(), out.fd(), digest, size);
    if (!ok)
        problem = errnoText("copying " + copy + " beside " + file.original);
    else if (digest != file.sha256 || size != file.size)
        problem = copy + " changed while it was being restored", ok = false;
    // A failed fchown is accepted when the new file already has the recorded uid and gid, as when
    // user 1000 restores a file of 1000:1000.
    if (ok && fchown(out.fd(), file.uid, file.gid) != 0) {
        struct stat st;
        /* Someone who is not root can only restore files that are theirs. */
        if (fstat(out.fd(), &st) != 0 || st.st_uid != file.uid || st.st_gid != file.gid)
            problem = errnoText("owner of " + file.original), ok = false;
    }
    /* After the owner: a change of owner drops the set-id bits. */
    if (ok && fchmod(out.fd(), file.mode) != 0)
        problem = errnoText("mode of " + file.original), ok = false;
    if (!ok)
        return false; /* the new file goes with `out` */
    /* The lock the programs take on a configuration file: none of them is
     * left editing it when it is replaced. */
    int locked = lockForReplace(file.original);
    ok = out.commit(zqio::NewFile::REPLACE);
    if (!ok)
        problem = errnoText("putting back " + file.original);
    // `locked` is -1 when the original could not be opened, for example because it was deleted;
    // the file is put back all the same. Closing releases the lock, so it comes after the commit.
    if (locked >= 0)
        close(locked);
    /* A failed folder sync leaves the restored file in place. */
    if (!ok && out.failedStep() != zqio::NewFile::SYNC_FOLDER)
        return false;
    // A failed folder sync has left its text here although the file is in place; from now on the
    // checksum of the file read back decides.
    problem.clear();
    if (fileSha256(file.original) != file.sha256) {
        problem = file.original + " does not match its copy after the restore";
        return false;
    }
    return true;
}

/* Names sort by time; sets made in the same second carry -2, -3, ... */
bool setBefore(const std::string &a, const std::string &b)
{
    // "S" gives (S, 1) and "S-10" gives (S, 10). The suffix is compared as a number, so S-2 comes
    // before S-10, which plain string order would reverse.
    auto split = [](const std::string &n) {
        size_t dash = n.find('-');
        long suffix = dash == std::string::npos ? 1 : strtol(n.c_str() + dash + 1, nullptr, 10);
        return std::make_pair(n.substr(0, dash), suffix);
    };
    return split(a) < split(b);
}

} // namespace

// Copies made by createSet start with a number and a dash, so this name cannot collide with one of
// them.
const char kAfterCopy[] = "host-copy-after";

// The manifest is already sealed by its checksum and does not list this copy. The caller has to
// keep sha256Hex, which readHostCopy needs to check the file.
bool takeAfterCopy(const BackupSet &set, const HostCopyRequest &host, std::string &sha256Hex,
                   std::string &error)
{
    std::string copy;
    if (!exportHost(host.store, host.host, host.server, copy, error))
        return false;
    return writeHostCopy(set.path + "/files/" + kAfterCopy, copy, sha256Hex, error);
}

// The digest is checked on the bytes handed back, so what was checked is what the caller uses.
// `bytes` is also filled when the checksum differs; use it only after true.
bool readHostCopy(const BackupSet &set, const std::string &copy, const std::string &sha256Hex,
                  std::string &bytes, std::string &error)
{
    std::string path = set.path + "/files/" + copy;
    if (!readWhole(path, bytes)) {
        error = errnoText(path);
        return false;
    }
    if (sha256(bytes) != sha256Hex) {
        error = path + " does not match its checksum";
        return false;
    }
    return true;
}

// Returns a descriptor that the caller closes to release the lock, or -1 when the file is missing,
// is a link or cannot be opened for writing. A write lock needs a descriptor open for writing,
// hence O_RDWR.
int lockForReplace(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Start and length stay zero, which locks the whole file however far it grows. Such a lock
    // belongs to the process: closing any other descriptor of the same file drops it, so do not
    // open and close the file while the lock is needed.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The first try does not wait, so the message appears only when someone else holds the lock.
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        std::string holder = lockHolder(path);
        fprintf(stderr, "quorvex-upgrade: waiting for '%s', %s\n", path.c_str(),
                holder.empty() ? "locked by another process" : holder.c_str());
        // A signal ends the wait with EINTR, and the wait then starts again; there is no time
        // limit.
        while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
        }
    }
    return fd;
}

// Gives 64 hex digits, or an empty string when the file cannot be opened or read, which then
// differs from any real digest. Unlike readWhole, it follows links.
std::string fileSha256(const std::string &path)
{
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buffer[1 << 16];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    close(in);
    if (n < 0)
        return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(digest, sizeof digest);
}

// stores runs parallel to files and needs an entry for each; host may be null. Entries are
// appended to set.files, so pass a fresh set. After a failure the new folder is removed and
// `error` tells why.
bool createSet(const std::string &backupDir, const std::string &release,
               const std::vector<std::string> &files, const std::vector<bool> &stores,
               const HostCopyRequest *host, BackupSet &set, std::string &error)
{
    // sodium_init gives 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    // The parent is judged before anything is created under it; the folder itself can only be
    // judged once it exists.
    std::string why = untrustedParent(backupDir);
    if (!why.empty()) {
        error = why;
        return false;
    }
    if (!makeFolders(backupDir)) {
        error = errnoText(backupDir);
        return false;
    }
    why = untrustedFolder(backupDir);
    if (!why.empty()) {
        error = why;
        return false;
    }
    /* The set is named in the state record by a path that stays right
     * whatever folder a later run starts in. */
    char resolved[PATH_MAX];
    std::string folder = realpath(backupDir.c_str(), resolved) ? resolved : backupDir;
    // The stamp must hold no dash, because setBefore cuts the name at the first one to find the
    // suffix.
    std::string stamp = utcNow("%Y%m%dT%H%M%SZ");
    set.created = utcNow("%Y-%m-%dT%H:%M:%SZ");
    set.release = release;
    // mkdir both tests and claims the name, so two runs in one second cannot share a folder: the
    // first gets the bare stamp, the next "-2". It gives up when attempt 1001 is taken too.
    for (int n = 1;; ++n) {
        set.name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        set.path = folder + "/" + set.name;
        if (mkdir(set.path.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || n > 1000) {
            error = errnoText(set.path);
            return false;
        }
    }
    /* Private to its owner whatever the umask made of it. */
    chmod(set.path.c_str(), 0700);
    bool ok = mkdir((set.path + "/files").c_str(), 0700) == 0;
    if (!ok)
        error = errnoText(set.path + "/files");
    // Collected in memory and written last, so a folder without a manifest is an unfinished set,
    // and listSets passes over it.
    std::string manifest = kManifestHead;
    manifest += "release " + release + "\ncreated " + set.created + "\n";
    for (size_t i = 0; ok && i < files.size(); ++i) {
        SetFile file;
        char resolved[PATH_MAX];
        struct stat st;
        // Links are resolved now, so that a restore replaces the real file and not a link that
        // points to it.
        if (realpath(files[i].c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
            error = errnoText(files[i]);
            ok = false;
            break;
        }
        file.original = resolved;
        // The number keeps files of the same name apart: two called a.conf become 1-a.conf and
        // 2-a.conf.
        file.copy = std::to_string(i + 1) + "-" + baseOf(file.original);
        file.mode = st.st_mode & 07777;
        file.uid = st.st_uid;
        file.gid = st.st_gid;
        file.store = stores[i];
        std::string target = set.path + "/files/" + file.copy;
        ok = file.store ? copyStore(file.original, target, file, error)
                        : copyFile(file.original, target, file, error);
        if (!ok)
            break;
        // The fields formatted here need at most 124 characters. The names have no such bound and
        // are appended as strings, with the original last because readSet takes the rest of the
        // line for it.
        char line[256];
        snprintf(line, sizeof line, "file %s %llu %04o %u %u %s ", file.sha256.c_str(), file.size,
                 static_cast<unsigned>(file.mode), static_cast<unsigned>(file.uid),
                 static_cast<unsigned>(file.gid), file.store ? "store" : "conf");
        manifest += line + file.copy + " " + file.original + "\n";
        set.files.push_back(file);
    }
    // The manifest has one entry per line, so a line break in the location would split this one.
    if (ok && host != nullptr && host->shown.find('\n') != std::string::npos) {
        error = "the store's location holds a line break";
        ok = false;
    }
    if (ok && host != nullptr) {
        SetFile file;
        // Marks an entry that restoreSet skips. Its mode and owner are those of the copy, not of
        // the store. The numbering goes on from the files: after three files it is 4-host-copy.
        file.host = true;
        file.original = host->shown;
        file.copy = std::to_string(files.size() + 1) + "-host-copy";
        file.mode = 0600;
        file.uid = geteuid();
        file.gid = getegid();
        std::string copy;
        ok = exportHost(host->store, host->host, host->server, copy, error) &&
             writeHostCopy(set.path + "/files/" + file.copy, copy, file.sha256, error);
        file.size = copy.size();
        char line[256];
        snprintf(line, sizeof line, "file %s %llu 0600 %u %u host ", file.sha256.c_str(), file.size,
                 static_cast<unsigned>(file.uid), static_cast<unsigned>(file.gid));
        if (ok) {
            manifest += line + file.copy + " " + file.original + "\n";
            set.files.push_back(file);
        }
    }
    if (ok) {
        // The digest covers all bytes before this line, the same range that readSet hashes, so
        // nothing may be added to the manifest after it.
        manifest += "manifest-sha256 " + sha256(manifest) + "\n";
        // The folders are synced from the inside out once the manifest is written, so the names of
        // the copies, the manifest and the set itself are on disk before success is reported.
        ok = writeFileAtomically(set.path + "/manifest", manifest) &&
             syncPath(set.path + "/files") && syncPath(set.path) && syncPath(folder);
        if (!ok && error.empty())
            error = errnoText(set.path + "/manifest");
    }
    // Written only once the set is complete, so this state never stands beside a half-made set.
    if (ok)
        writeState(set, "applying");
    if (!ok)
        removeTree(set.path);
    return ok;
}

bool readSet(const std::string &path, BackupSet &set, std::string &error)
{
    set = BackupSet();
    set.path = path;
    // Trailing slashes go so that the last part is the set's name; the size test keeps a lone "/"
    // from becoming empty.
    while (set.path.size() > 1 && set.path.back() == '/')
        set.path.pop_back();
    set.name = baseOf(set.path);
    // Checked from the outside in, and the first complaint is kept: whoever can write to a folder
    // can swap what lies below it, so a good manifest alone proves little.
    std::string why = untrustedFolder(folderOf(set.path));
    if (why.empty())
        why = untrustedFolder(set.path);
    if (why.empty())
        why = untrustedFolder(set.path + "/files");
    if (why.empty())
        why = untrustedFile(set.path + "/manifest");
    if (!why.empty()) {
        error = "the backup set is not trusted: " + why;
        return false;
    }
    std::string bytes;
    if (!readWhole(set.path + "/manifest", bytes)) {
        error = errnoText(set.path + "/manifest");
        return false;
    }
    // The last occurrence is taken, since a path in a file line could hold the same words; the
    // test below also requires it to start a line.
    size_t last = bytes.rfind("manifest-sha256 ");
    bool known = bytes.compare(0, strlen(kManifestHead), kManifestHead) == 0 ||
                 bytes.compare(0, strlen(kManifestHead1), kManifestHead1) == 0;
    if (!known || last == std::string::npos ||
        (last > 0 && bytes[last - 1] != '\n')) {
        error = "the manifest is not a backup set's manifest, or is cut short";
        return false;
    }
    // 16 is the length of "manifest-sha256 " with its space.
    std::string recorded = bytes.substr(last + 16);
    while (!recorded.empty() && recorded.back() == '\n')
        recorded.pop_back();
    if (sha256(bytes.substr(0, last)) != recorded) {
        error = "the manifest does not match its own checksum";
        return false;
    }
    // The head has matched and does not contain the checksum word, so `last` is at least the
    // head's length and the subtraction cannot wrap.
    std::istringstream lines(bytes.substr(strlen(kManifestHead), last - strlen(kManifestHead)));
    std::string line;
    // Lines that start with an unknown word are skipped without an error.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "release") {
            fields >> set.release;
        } else if (word == "created") {
            fields >> set.created;
        } else if (word == "file") {
            SetFile f;
            std::string kind, mode;
            unsigned uid = 0, gid = 0;
            fields >> f.sha256 >> f.size >> mode >> uid >> gid >> kind >> f.copy;
            // Takes the rest of the line, so an original may contain spaces; the one separating
            // space it starts with is removed below.
            std::getline(fields, f.original);
            if (!f.original.empty() && f.original[0] == ' ')
                f.original.erase(0, 1);
            // The mode was written in octal: "0640" becomes 416.
            f.mode = static_cast<mode_t>(strtoul(mode.c_str(), nullptr, 8));
            f.uid = uid;
            f.gid = gid;
            f.store = kind == "store";
            f.host = kind == "host";
            // Catches a field of the wrong form, such as letters for the size. A line that merely
            // ends too early also sets eof and is refused below for its empty original.
            if (!fields && !fields.eof()) {
                error = "a file line of the manifest cannot be read";
                return false;
            }
            /* A host copy's original is a store's location, not a path. */
            if (f.copy.empty() || f.copy.find('/') != std::string::npos || f.original.empty() ||
                (!f.host && f.original[0] != '/')) {
                // A copy is a single name inside files/; one with a slash, such as ../x, would
                // lead a restore out of the set.
                error = "a file line of the manifest names no usable paths";
                return false;
            }
            set.files.push_back(f);
        }
    }
    return true;
}

// An empty result means that all copies match. Each file adds at most one problem, with the cheap
// tests first and the hash, which reads the whole file, last.
std::vector<std::string> verifySet(const BackupSet &set)
{
    std::vector<std::string> problems;
    // Without this an empty set would pass, as the loop would find nothing to object to.
    if (set.files.empty())
        problems.push_back("the set holds no file");
    for (const SetFile &f : set.files) {
        std::string copy = set.path + "/files/" + f.copy;
        struct stat st;
        if (lstat(copy.c_str(), &st) != 0)
            problems.push_back(copy + " is missing");
        else if (!untrustedStat(copy, st, false).empty())
            problems.push_back(untrustedStat(copy, st, false));
        else if (static_cast<unsigned long long>(st.st_size) != f.size)
            problems.push_back(copy + " has " + std::to_string(st.st_size) + " bytes, not " +
                               std::to_string(f.size));
        else if (fileSha256(copy) != f.sha256)
            problems.push_back(copy + " does not match its checksum");
    }
    return problems;
}

// Goes on after a failure, so one bad file does not hold back the others; those already put back
// stay so.
std::vector<std::string> restoreSet(const BackupSet &set)
{
    std::vector<std::string> problems;
    for (const SetFile &f : set.files) {
        std::string problem;
        // A host copy's original is a store's location, so there is no file to replace.
        if (f.host)
            continue;
        if (!restoreOne(set, f, problem))
            problems.push_back(problem);
    }
    return problems;
}

// A folder that cannot be opened gives the same empty list as one without sets. The oldest set
// comes first and the newest last.
std::vector<std::string> listSets(const std::string &backupDir)
{
    std::vector<std::string> names;
    DIR *dir = opendir(backupDir.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat st;
        if (name[0] != '.' && stat((backupDir + "/" + name + "/manifest").c_str(), &st) == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), setBefore);
    return names;
}

// Drops the line break that writeState adds, so the result can be compared with the plain word;
// "unknown" also stands for a state file that is missing or refused by readWhole.
std::string readState(const BackupSet &set)
{
    std::string state;
    if (!readWhole(set.path + "/state", state))
        return "unknown";
    while (!state.empty() && state.back() == '\n')
        state.pop_back();
    return state;
}

void writeState(const BackupSet &set, const std::string &state)
{
    writeFileAtomically(set.path + "/state", state + "\n");
}

// The text is added as it is, so the caller supplies the line breaks. Each call syncs the file, so
// earlier entries outlast a crash; a log that cannot be opened is passed over in silence.
void appendLog(const BackupSet &set, const std::string &text)
{
    int fd = open((set.path + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeAll(fd, text.data(), text.size());
    fsync(fd);
    close(fd);
}

} // namespace upgrade
