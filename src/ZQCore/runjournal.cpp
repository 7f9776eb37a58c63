/*
 * runjournal.cpp - the recovery record of an in-place run (see runjournal.h
 * for its name, place and format).
 *
 * Everything is streamed in 64 KiB blocks: the record costs one extra copy
 * of the file on disk and a few fsyncs, never the file's size in memory.
 */
#include "runjournal.h"
#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <pwd.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char kMagic[8] = {'Q', 'V', 'X', 'R', 'J', 'N', 'L', '\0'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 40;
constexpr size_t kTrailerSize = 4;
constexpr size_t kBlock = 64 * 1024;

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

using zqio::readAt;
using zqio::syncFile;
using zqio::syncFolderOf;
using zqio::writeAt;

/* CRC-32 (IEEE) of len bytes, continuing from crc (0 to start). */
uint32_t crcOf(uint32_t crc, const void *data, size_t len)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef *>(data), len));
}

/* Copies len bytes between descriptors, adding them to *crc when given. */
bool copyRange(int from, off_t fromOffset, int to, off_t toOffset, uint64_t len, uint32_t *crc)
{
    std::string block(kBlock, '\0');
    while (len > 0) {
        size_t want = len < kBlock ? static_cast<size_t>(len) : kBlock;
        if (!readAt(from, &block[0], want, fromOffset))
            return false;
        if (crc != nullptr)
            *crc = crcOf(*crc, block.data(), want);
        if (to >= 0 && !writeAt(to, block.data(), want, toOffset))
            return false;
        fromOffset += static_cast<off_t>(want);
        toOffset += static_cast<off_t>(want);
        len -= want;
    }
    return true;
}

enum Check { VALID, DAMAGED, FOREIGN, UNREADABLE };

/* True when the file came into being after the record was last written: a
 * record of a file since deleted, whose inode number the file now has.
 * Known only where the file system keeps birth times. */
bool bornAfter(int fileFd, const struct stat &record)
{
#if defined(STATX_BTIME)
    struct statx sx;
    if (statx(fileFd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return false;
    if (sx.stx_btime.tv_sec != record.st_mtim.tv_sec)
        return sx.stx_btime.tv_sec > record.st_mtim.tv_sec;
    return sx.stx_btime.tv_nsec > static_cast<uint32_t>(record.st_mtim.tv_nsec);
#else
    (void)fileFd;
    (void)record;
    return false;
#endif
}

/* Checks an open record against the file's device and inode; *size gets
 * the original size. */
Check checkRecord(int rfd, int fileFd, uint64_t dev, uint64_t ino, uint64_t *size)
{
    struct stat st;
    if (fstat(rfd, &st) != 0)
        return UNREADABLE;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return FOREIGN; /* someone else's file is never applied */
    unsigned char header[kHeaderSize];
    if (static_cast<uint64_t>(st.st_size) < kHeaderSize + kTrailerSize)
        return DAMAGED;
    if (!readAt(rfd, header, kHeaderSize, 0))
        return errno == EIO ? DAMAGED : UNREADABLE;
    uint64_t n = get64(header + 32);
    if (memcmp(header, kMagic, sizeof kMagic) != 0 || get32(header + 8) != kVersion ||
        n > static_cast<uint64_t>(st.st_size) ||
        static_cast<uint64_t>(st.st_size) != kHeaderSize + n + kTrailerSize)
        return DAMAGED;
    uint32_t crc = crcOf(0, header, kHeaderSize);
    if (!copyRange(rfd, kHeaderSize, -1, 0, n, &crc))
        return UNREADABLE;
    unsigned char trailer[kTrailerSize];
    if (!readAt(rfd, trailer, kTrailerSize, static_cast<off_t>(kHeaderSize + n)))
        return UNREADABLE;
    if (get32(trailer) != crc)
        return DAMAGED;
    if (get64(header + 16) != dev || get64(header + 24) != ino)
        return FOREIGN;
    if (bornAfter(fileFd, st))
        return FOREIGN; /* an inode number used again by a newer file */
    *size = n;
    return VALID;
}

/* Puts the record's bytes back into the file, in place, and syncs it. */
bool restoreFrom(int rfd, int fd, uint64_t size)
{
    if (!copyRange(rfd, kHeaderSize, fd, 0, size, nullptr))
        return false;
    while (ftruncate(fd, static_cast<off_t>(size)) != 0)
        if (errno != EINTR)
            return false;
    return syncFile(fd);
}

/* Writes a whole record of the file into a new file at place, never over
 * another record; *out gets its descriptor. */
bool writeRecord(const char *place, int fd, uint64_t dev, uint64_t ino, uint64_t size, int *out)
{
    /* Named only when complete.  A ".new" left by a killed run was never
     * complete, and the file was not touched after it: only a run holding
     * the file's lock writes it. */
    zqio::NewFile record;
    if (!record.create(place, 0600, std::string(place) + ".new"))
        return false;
    unsigned char header[kHeaderSize] = {};
    memcpy(header, kMagic, sizeof kMagic);
    put32(header + 8, kVersion);
    put64(header + 16, dev);
    put64(header + 24, ino);
    put64(header + 32, size);
    uint32_t crc = crcOf(0, header, kHeaderSize);
    unsigned char trailer[kTrailerSize];
    if (!writeAt(record.fd(), header, kHeaderSize, 0) ||
        !copyRange(fd, 0, record.fd(), kHeaderSize, size, &crc))
        return false;
    put32(trailer, crc);
    if (!writeAt(record.fd(), trailer, kTrailerSize, static_cast<off_t>(kHeaderSize + size)))
        return false;
    if (!record.commit(zqio::NewFile::NO_REPLACE, true)) {
        if (record.failedStep() == zqio::NewFile::SYNC_FOLDER) {
            /* A record whose name may not survive a power cut is no
             * record: it goes, and the caller tries the next place. */
            int cause = errno;
            unlink(place);
            errno = cause;
        }
        return false;
    }
    *out = record.takeFd().release();
    return true;
}

/* ---- places ------------------------------------------------------------ */

/* What a candidate found at a place is, before its bytes are read. */
enum Kind { ABSENT, OURS, NOT_OURS, OPEN_FAILED };

/* The canonical path of the open file (symlinks of the folder and of the
 * file resolved); false when it cannot be told. */
bool canonicalOf(int fd, const char *filePath, std::string &out)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && target[0] == '/') {
        out.assign(target, static_cast<size_t>(n));
        return true;
    }
    char *resolved = realpath(filePath, nullptr);
    if (resolved == nullptr)
        return false;
    out = resolved;
    free(resolved);
    return true;
}

/* The folder only the running user may write: its path, not made here. */
bool privateFolder(std::string &out)
{
    if (geteuid() == 0) {
        out = RUNJOURNAL_ROOT_FOLDER;
        return true;
    }
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        out = std::string(state) + "/confcarry37";
        return true;
    }
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        struct passwd *pw = getpwuid(geteuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return false;
    out = std::string(home) + "/.local/state/confcarry37";
    return true;
}

std::string privateName(const std::string &folder, uint64_t dev, uint64_t ino)
{
    return folder + "/journal." + std::to_string(dev) + "." + std::to_string(ino);
}

/* Why a folder is no place for a record ("" when it is one). */
const char *unfitFolder(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != geteuid())
        return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    return "";
}

/* Makes the private folder (and the folders above it that are missing,
 * mode 0700) and checks it; "" when it is fit, else why not. */
std::string makePrivateFolder(const std::string &folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return strerror(errno);
        if (slash == std::string::npos)
            break;
    }
    zqio::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) != 0)
        return errno == ELOOP || errno == ENOTDIR ? "not a folder" : strerror(errno);
    return unfitFolder(st);
}

/* Every place a record of the file may be, in lookup order. */
std::vector<std::string> placesOf(const char *filePath, const std::string &canonical, uint64_t dev,
                                  uint64_t ino)
{
    std::vector<std::string> places;
    char beside[4096];
    if (runjournal_path_beside(canonical.empty() ? filePath : canonical.c_str(), beside, sizeof beside))
        places.push_back(beside);
    std::string folder;
    if (privateFolder(folder))
        places.push_back(privateName(folder, dev, ino));
    char scratch[4096];
    runjournal_path_scratch(dev, ino, scratch, sizeof scratch);
    places.push_back(scratch);
    return places;
}

/* Opens what is at place without following a link or waiting on it, and
 * tells whether it can be a record of this user's: a regular file of the
 * running user that nobody else may write.  why says what else it is. */
Kind openCandidate(const std::string &place, zqio::Fd &out, const char *&why)
{
    out.reset(open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ABSENT;
        if (errno == ELOOP) {
            why = "a symbolic link";
            return NOT_OURS;
        }
        return OPEN_FAILED;
    }
    struct stat st;
    if (fstat(out.get(), &st) != 0)
        return OPEN_FAILED;
    why = !S_ISREG(st.st_mode)                        ? "not a regular file"
          : st.st_uid != geteuid()                    ? "owned by another user"
          : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? "writable by others"
                                                      : nullptr;
    if (why != nullptr) {
        out.reset();
        return NOT_OURS;
    }
    return OURS;
}

} // namespace


extern "C" int runjournal_path_beside(const char *filePath, char *out, size_t outSize)
{
    const char *slash = strrchr(filePath, '/');
    int n = slash == nullptr
                ? snprintf(out, outSize, ".%s%s", filePath, RUNJOURNAL_SUFFIX)
                : snprintf(out, outSize, "%.*s/.%s%s", static_cast<int>(slash - filePath),
                           filePath, slash + 1, RUNJOURNAL_SUFFIX);
    return n > 0 && static_cast<size_t>(n) < outSize;
}

extern "C" void runjournal_path_scratch(uint64_t dev, uint64_t ino, char *out, size_t outSize)
{
    snprintf(out, outSize, "%s%llu.%llu", RUNJOURNAL_SCRATCH_PREFIX,
             static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
}

extern "C" size_t runjournal_places(const char *filePath, char out[][4096], size_t max)
{
    struct stat st;
    if (filePath == nullptr || stat(filePath, &st) != 0)
        return 0;
    std::string canonical;
    char *resolved = realpath(filePath, nullptr);
    if (resolved != nullptr) {
        canonical = resolved;
        free(resolved);
    }
    size_t count = 0;
    for (const std::string &place : placesOf(filePath, canonical, st.st_dev, st.st_ino)) {
        if (count == max)
            break;
        if (place.size() >= 4096)
            continue;
        memcpy(out[count++], place.c_str(), place.size() + 1);
    }
    return count;
}

extern "C" int runjournal_recover(int fd, const char *filePath, const char *program)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return RUNJOURNAL_FAILED;
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    std::string canonical;
    canonicalOf(fd, filePath, canonical);

    struct Candidate {
        std::string place;
        zqio::Fd fd;
    };
    std::vector<Candidate> found;
    std::string privateDir, privatePlace;
    if (privateFolder(privateDir))
        privatePlace = privateName(privateDir, dev, ino);
    for (const std::string &place : placesOf(filePath, canonical, dev, ino)) {
        zqio::Fd rfd;
        const char *why = nullptr;
        switch (openCandidate(place, rfd, why)) {
        case ABSENT:
            break;
        case NOT_OURS:
            /* Anyone may have put it there: never applied, never a reason
             * to stop. */
            fprintf(stderr, "%s: '%s' is no recovery record of this user (%s): it is ignored\n",
                    program, place.c_str(), why);
            break;
        case OPEN_FAILED:
            if (errno != EACCES && errno != EPERM)
                return RUNJOURNAL_FAILED;
            /* The user's own records are theirs to read: what they may not
             * open is someone else's.  A private folder of another user's
             * (a home the user cannot enter) holds none of theirs. */
            if (place != privatePlace)
                fprintf(stderr, "%s: '%s' is no recovery record of this user (%s): it is ignored\n",
                        program, place.c_str(), strerror(errno));
            break;
        case OURS:
            found.push_back({place, std::move(rfd)});
            break;
        }
    }
    if (found.empty())
        return RUNJOURNAL_NONE;
    if (found.size() > 1) {
        fprintf(stderr, "%s: two recovery records for '%s' ('%s' and '%s'): both are left alone "
                        "and the file is not changed\n",
                program, filePath, found[0].place.c_str(), found[1].place.c_str());
        return RUNJOURNAL_REFUSED;
    }
    const char *place = found[0].place.c_str();
    int rfd = found[0].fd.get();
    struct stat rst;
    if (fstat(rfd, &rst) != 0)
        return RUNJOURNAL_FAILED;
    if (rst.st_nlink != 1) {
        /* A second name made while a run was under way: applied later from
         * there, it would undo the edits made since. */
        fprintf(stderr, "%s: the recovery record '%s' has %llu names: it is left alone and '%s' is "
                        "not changed; '%s' may be half migrated, and '%s' holds its original bytes\n",
                program, place, static_cast<unsigned long long>(rst.st_nlink), filePath, filePath,
                place);
        return RUNJOURNAL_REFUSED;
    }
    uint64_t size = 0;
    Check check = checkRecord(rfd, fd, dev, ino, &size);
    if (check == UNREADABLE)
        return RUNJOURNAL_FAILED;
    if (check != VALID) {
        fprintf(stderr, "%s: the recovery record '%s' %s: it is left alone and '%s' is not "
                        "changed\n", program, place,
                check == DAMAGED ? "is damaged" : "belongs to another file or user", filePath);
        return RUNJOURNAL_REFUSED;
    }
    if (!restoreFrom(rfd, fd, size))
        return RUNJOURNAL_FAILED;
    found[0].fd.reset();
    if (unlink(place) != 0 || !syncFolderOf(place))
        return RUNJOURNAL_FAILED;
    fprintf(stderr, "%s: '%s' was put back as it was before an interrupted run, from '%s'\n",
            program, filePath, place);
    return RUNJOURNAL_RESTORED;
}

extern "C" int runjournal_begin(runjournal_t *journal, int fd, const char *filePath,
                                const char *program)
{
    journal->fd = -1;
    journal->path[0] = '\0';
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    journal->dev = st.st_dev;
    journal->ino = st.st_ino;
    journal->size = static_cast<uint64_t>(st.st_size);
    std::string canonical;
    canonicalOf(fd, filePath, canonical);

    /* Beside the file, unless others may write its folder. */
    std::string besideWhy;
    char beside[sizeof journal->path];
    struct stat folder;
    if (!runjournal_path_beside(canonical.empty() ? filePath : canonical.c_str(), beside,
                                sizeof beside)) {
        besideWhy = strerror(ENAMETOOLONG);
    } else if (stat(zqio::folderOf(beside).c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0) {
        besideWhy = "a folder anyone may write";
    } else if (writeRecord(beside, fd, journal->dev, journal->ino, journal->size, &journal->fd)) {
        memcpy(journal->path, beside, sizeof beside);
        return 0;
    } else {
        besideWhy = strerror(errno);
    }

    /* Else in the running user's own folder. */
    std::string privateDir, privateWhy = "no home folder";
    if (privateFolder(privateDir)) {
        privateWhy = makePrivateFolder(privateDir);
        std::string place = privateName(privateDir, journal->dev, journal->ino);
        if (privateWhy.empty() && place.size() < sizeof journal->path) {
            fprintf(stderr, "%s: cannot keep the recovery record beside '%s' (%s); keeping it in '%s'\n",
                    program, filePath, besideWhy.c_str(), place.c_str());
            if (writeRecord(place.c_str(), fd, journal->dev, journal->ino, journal->size, &journal->fd)) {
                memcpy(journal->path, place.c_str(), place.size() + 1);
                return 0;
            }
            return -1;
        }
    }
    fprintf(stderr, "%s: no place for the recovery record of '%s': not beside it (%s), nor in '%s' "
                    "(%s)\n",
            program, filePath, besideWhy.c_str(), privateDir.empty() ? "a private folder" : privateDir.c_str(),
            privateWhy.c_str());
    errno = EACCES;
    return RUNJOURNAL_NO_PLACE;
}

extern "C" int runjournal_commit(runjournal_t *journal, int fd)
{
    /* Until the record is gone the run can still be rolled back. */
    if (!syncFile(fd) || unlink(journal->path) != 0)
        return -1;
    zqio::Fd(journal->fd).reset();
    journal->fd = -1;
    /* Should the removal be lost to a power cut, the next run restores the
     * original and migrates it again, to the same bytes. */
    syncFolderOf(journal->path);
    return 0;
}

extern "C" int runjournal_rollback(runjournal_t *journal, int fd, const char *program)
{
    bool ok = restoreFrom(journal->fd, fd, journal->size);
    int cause = errno;
    zqio::Fd(journal->fd).reset();
    journal->fd = -1;
    if (ok) {
        /* The file is whole again; a record that stays only makes the next
         * run restore the same bytes once more. */
        if (unlink(journal->path) != 0)
            fprintf(stderr, "%s: cannot remove the recovery record '%s' (%s)\n", program,
                    journal->path, strerror(errno));
        else
            syncFolderOf(journal->path);
        return 0;
    }
    fprintf(stderr, "%s: the file could not be put back (%s); its original bytes are kept in "
                    "'%s': run the same command again to restore it\n",
            program, strerror(cause), journal->path);
    errno = cause;
    return -1;
}
