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
#include <string>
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

/* CRC-32 (IEEE) of len bytes, continuing from crc (0 to start). */
uint32_t crcOf(uint32_t crc, const void *data, size_t len)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef *>(data), len));
}

/* All of len bytes at offset; false (errno set) on failure or a short file. */
bool readAt(int fd, void *data, size_t len, off_t offset)
{
    return zqio::wholeAt(pread, fd, static_cast<char *>(data), len, offset);
}

bool writeAt(int fd, const void *data, size_t len, off_t offset)
{
    return zqio::wholeAt(pwrite, fd, static_cast<const char *>(data), len, offset);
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

bool syncFile(int fd)
{
    while (fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

/* Makes a new or removed name in the folder of path durable.  A file
 * system that cannot sync a folder (EINVAL) has nothing more to do. */
bool syncFolderOf(const char *path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos)
        folder = ".";
    else
        folder.resize(slash == 0 ? 1 : slash);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool ok = syncFile(dir) || errno == EINVAL;
    int cause = errno;
    close(dir);
    errno = cause;
    return ok;
}

/* Renames a complete record to its final name, never over another one. */
bool publish(const char *from, const char *to)
{
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    /* Without a no-replace rename: a hard link fails on an existing name. */
    if (link(from, to) != 0)
        return false;
    unlink(from);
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

/* Writes a whole record of the file into a new file at place. */
bool writeRecord(const char *place, int fd, uint64_t dev, uint64_t ino, uint64_t size, int *out)
{
    std::string pending = std::string(place) + ".new";
    /* A ".new" left by a killed run was never complete, and the file was
     * not touched after it: only a run holding the file's lock writes it. */
    unlink(pending.c_str());
    int rfd = open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (rfd < 0)
        return false;
    unsigned char header[kHeaderSize] = {};
    memcpy(header, kMagic, sizeof kMagic);
    put32(header + 8, kVersion);
    put64(header + 16, dev);
    put64(header + 24, ino);
    put64(header + 32, size);
    uint32_t crc = crcOf(0, header, kHeaderSize);
    unsigned char trailer[kTrailerSize];
    bool ok = fchmod(rfd, 0600) == 0 && writeAt(rfd, header, kHeaderSize, 0) &&
              copyRange(fd, 0, rfd, kHeaderSize, size, &crc);
    if (ok) {
        put32(trailer, crc);
        ok = writeAt(rfd, trailer, kTrailerSize, static_cast<off_t>(kHeaderSize + size)) &&
             syncFile(rfd) && publish(pending.c_str(), place) && syncFolderOf(place);
    }
    if (!ok) {
        int cause = errno;
        close(rfd);
        unlink(pending.c_str());
        errno = cause;
        return false;
    }
    *out = rfd;
    return true;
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

extern "C" int runjournal_recover(int fd, const char *filePath, const char *program)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return RUNJOURNAL_FAILED;
    const uint64_t dev = st.st_dev, ino = st.st_ino;
    char places[2][4096];
    int count = 0;
    if (runjournal_path_beside(filePath, places[count], sizeof places[0]))
        ++count;
    runjournal_path_scratch(dev, ino, places[count++], sizeof places[0]);

    int found[2] = {-1, -1};
    int seen = 0;
    for (int i = 0; i < count; ++i) {
        found[i] = open(places[i], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (found[i] >= 0) {
            ++seen;
        } else if (errno == ELOOP) {
            fprintf(stderr, "%s: '%s' is a symbolic link, not a recovery record: it is left "
                            "alone and '%s' is not changed\n", program, places[i], filePath);
            for (int fdOpen : found)
                if (fdOpen >= 0)
                    close(fdOpen);
            return RUNJOURNAL_REFUSED;
        } else if (errno != ENOENT) {
            int cause = errno;
            for (int fdOpen : found)
                if (fdOpen >= 0)
                    close(fdOpen);
            errno = cause;
            return RUNJOURNAL_FAILED;
        }
    }
    if (seen == 0)
        return RUNJOURNAL_NONE;
    if (seen > 1) {
        fprintf(stderr, "%s: two recovery records for '%s' ('%s' and '%s'): both are left alone "
                        "and the file is not changed\n", program, filePath, places[0], places[1]);
        close(found[0]);
        close(found[1]);
        return RUNJOURNAL_REFUSED;
    }
    int which = found[0] >= 0 ? 0 : 1;
    int rfd = found[which];
    const char *place = places[which];
    uint64_t size = 0;
    Check check = checkRecord(rfd, fd, dev, ino, &size);
    if (check != VALID) {
        int cause = errno;
        close(rfd);
        if (check == UNREADABLE) {
            errno = cause;
            return RUNJOURNAL_FAILED;
        }
        fprintf(stderr, "%s: the recovery record '%s' %s: it is left alone and '%s' is not "
                        "changed\n", program, place,
                check == DAMAGED ? "is damaged" : "belongs to another file or user", filePath);
        return RUNJOURNAL_REFUSED;
    }
    if (!restoreFrom(rfd, fd, size)) {
        int cause = errno;
        close(rfd);
        errno = cause;
        return RUNJOURNAL_FAILED;
    }
    close(rfd);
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
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    journal->dev = st.st_dev;
    journal->ino = st.st_ino;
    journal->size = static_cast<uint64_t>(st.st_size);
    int cause = ENAMETOOLONG;
    if (runjournal_path_beside(filePath, journal->path, sizeof journal->path)) {
        if (writeRecord(journal->path, fd, journal->dev, journal->ino, journal->size, &journal->fd))
            return 0;
        cause = errno;
    }
    char scratch[sizeof journal->path];
    runjournal_path_scratch(journal->dev, journal->ino, scratch, sizeof scratch);
    fprintf(stderr, "%s: cannot keep the recovery record beside '%s' (%s); keeping it in '%s'\n",
            program, filePath, strerror(cause), scratch);
    memcpy(journal->path, scratch, sizeof scratch);
    if (writeRecord(journal->path, fd, journal->dev, journal->ino, journal->size, &journal->fd))
        return 0;
    journal->path[0] = '\0';
    return -1;
}

extern "C" int runjournal_commit(runjournal_t *journal, int fd)
{
    /* Until the record is gone the run can still be rolled back. */
    if (!syncFile(fd) || unlink(journal->path) != 0)
        return -1;
    close(journal->fd);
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
    close(journal->fd);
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
