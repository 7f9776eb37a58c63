/*
 * fileio.cpp - descriptor owner, whole transfers and the new file of
 * fileio.h, which gives the steps and what each failure leaves.
 */
#include "fileio.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqio {

/* ---- descriptors ------------------------------------------------------ */

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        int cause = errno;
        ::close(fd_);
        errno = cause;
    }
    fd_ = fd;
}

int Fd::close()
{
    int fd = release();
    if (fd < 0)
        return 0;
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

/* ---- folders and transfers -------------------------------------------- */

std::string folderOf(const std::string &path)
{
    size_t end = path.find_last_not_of('/');
    size_t slash = end == std::string::npos ? 0 : path.rfind('/', end);
    if (slash == std::string::npos)
        return ".";
    size_t folderEnd = path.find_last_not_of('/', slash);
    return folderEnd == std::string::npos ? "/" : path.substr(0, folderEnd + 1);
}

bool syncFile(int fd)
{
    while (fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool syncFolderOf(const std::string &path)
{
    Fd dir(open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    return syncFile(dir.get()) || errno == EINVAL;
}

bool readAt(int fd, void *data, size_t len, off_t offset)
{
    return wholeAt(pread, fd, static_cast<char *>(data), len, offset);
}

bool writeAt(int fd, const void *data, size_t len, off_t offset)
{
    return wholeAt(pwrite, fd, static_cast<const char *>(data), len, offset);
}

/* ---- the watched new file --------------------------------------------- */

namespace {

/* A fixed buffer and a flag, since a signal handler may read them at any
 * moment. */
char gWatchedPath[PATH_MAX];
volatile sig_atomic_t gWatched = 0;

void watch(const std::string &path)
{
    gWatched = 0;
    if (path.size() >= sizeof gWatchedPath)
        return; /* no such name could have been made */
    memcpy(gWatchedPath, path.c_str(), path.size() + 1);
    gWatched = 1;
}

/* Fills the XXXXXX at the end of pattern with fresh letters and digits. */
void fillPattern(std::string &name)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        for (unsigned char &r : random)
            r = static_cast<unsigned char>(rand());
    for (size_t i = 0; i < 6; ++i)
        name[name.size() - 6 + i] = kLetters[random[i] % (sizeof kLetters - 1)];
}

bool endsInPattern(const std::string &name)
{
    return name.size() >= 6 && name.compare(name.size() - 6, 6, "XXXXXX") == 0;
}

/* Gives the unnamed file of fd the name path; false (errno) when it cannot,
 * EEXIST when the name is taken. */
bool linkUnnamed(int fd, const std::string &path)
{
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0)
        return false;
    /* Without /proc: the privileged way. */
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

void removePendingNewFile()
{
    if (gWatched) {
        gWatched = 0;
        unlink(gWatchedPath);
    }
}

/* ---- the new file ----------------------------------------------------- */

bool NewFile::create(const std::string &target, mode_t mode, const std::string &ownName,
                     bool watched)
{
    abandon();
    failed_ = NONE;
    target_ = target;
    ownName_ = ownName;
    watched_ = watched;
    const std::string folder = folderOf(target);
#if defined(O_TMPFILE)
    fd_.reset(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.valid()) {
        unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false; /* the folder's own answer: no file can be made there */
    }
#endif
    if (!fd_.valid()) {
        /* A file system without unnamed files: today's named file. */
        std::string name = ownName;
        if (endsInPattern(name)) {
            fd_.reset(mkostemp(&name[0], O_CLOEXEC));
        } else {
            /* Only a run killed before its commit leaves this name. */
            if (unlink(name.c_str()) != 0 && errno != ENOENT)
                return false;
            fd_.reset(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!fd_.valid())
            return false;
        name_ = name;
        if (watched_)
            watch(name_);
    }
    if (fchmod(fd_.get(), mode) != 0) {
        abandon();
        return false;
    }
    return true;
}

bool NewFile::nameIt(const std::string &path)
{
    if (watched_)
        watch(path);
    if (linkUnnamed(fd_.get(), path)) {
        name_ = path;
        unnamed_ = false;
        return true;
    }
    if (errno != EEXIST)
        return false;
    /* A name left by a run killed between naming and placing its file. */
    if (unlink(path.c_str()) != 0 || !linkUnnamed(fd_.get(), path))
        return false;
    name_ = path;
    unnamed_ = false;
    return true;
}

bool NewFile::placeOver(Commit how)
{
    if (how == REPLACE)
        return rename(name_.c_str(), target_.c_str()) == 0;
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    /* Without a no-replace rename: a hard link fails on an existing name. */
    if (link(name_.c_str(), target_.c_str()) != 0)
        return false;
    unlink(name_.c_str());
    return true;
}

bool NewFile::commit(Commit how, bool keepOpen)
{
    failed_ = NONE;
    if (!fd_.valid()) {
        errno = EBADF;
        failed_ = SYNC;
        return false;
    }
    if (!syncFile(fd_.get()))
        failed_ = SYNC;
    else if (unnamed_ && !nameIt(ownName_))
        failed_ = NAME;
    else if (!keepOpen && fd_.close() != 0)
        failed_ = CLOSE;
    else if (!placeOver(how))
        failed_ = PLACE;
    if (failed_ != NONE) {
        abandon();
        return false;
    }
    if (watched_)
        gWatched = 0;
    name_ = target_;
    target_.clear();
    ownName_.clear();
    if (!syncFolderOf(name_)) {
        failed_ = SYNC_FOLDER;
        return false;
    }
    return true;
}

void NewFile::abandon()
{
    int cause = errno;
    if (watched_)
        gWatched = 0;
    watched_ = false;
    bool pending = !target_.empty();
    fd_.reset();
    if (pending && !name_.empty())
        unlink(name_.c_str());
    if (pending)
        name_.clear();
    target_.clear();
    ownName_.clear();
    unnamed_ = false;
    errno = cause;
}

bool NewFile::keepAs(const std::string &pattern)
{
    if (!fd_.valid()) {
        errno = EBADF;
        return false;
    }
    if (unnamed_) {
        std::string name = pattern;
        for (int tries = 0;; ++tries) {
            if (endsInPattern(pattern))
                fillPattern(name);
            if (linkUnnamed(fd_.get(), name))
                break;
            if (errno != EEXIST || tries == 100 || !endsInPattern(pattern))
                return false;
        }
        name_ = name;
        unnamed_ = false;
    }
    if (watched_)
        gWatched = 0;
    watched_ = false;
    /* Kept: no longer pending, so abandon leaves the name. */
    target_.clear();
    ownName_.clear();
    fd_.reset();
    return true;
}

} // namespace zqio
