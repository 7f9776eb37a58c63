/*
 * fileio.h - the one place where a file is made to end either wholly new or
 * exactly as it was: a descriptor owner, whole transfers, folder helpers,
 * and a new file that is written beside its target and then committed in
 * one step or abandoned.  Used by confcarry38's output, the recovery record
 * of confcarry37 and the stanza library's scratch copy; C++ only (target
 * zqfileio, which shows its users this header alone).
 *
 * Calling sequence of a new file
 *     zqio::NewFile out;
 *     if (!out.create(target, 0600, ownName))   // beside target
 *         ...;                                   // errno says why
 *     ... write through out.fd() (zqio::writeAt, writev) ...
 *     if (!out.commit(zqio::NewFile::REPLACE)) // or NO_REPLACE
 *         ...;                                   // out.failedStep(), errno
 *     // any return before commit, or a failed commit: ~NewFile abandons
 *
 *   create   Where the file system can (O_TMPFILE), the file has no name
 *            at all until it is committed, so a kill leaves nothing behind.
 *            Elsewhere it is made exclusively under ownName (a name left by
 *            an earlier, killed run under that name is removed first) or,
 *            when ownName holds "XXXXXX", under a fresh name made from it.
 *            Its mode is set with fchmod, so the umask plays no part.
 *            Fails: nothing was made (EACCES, EROFS, ENOENT ... from the
 *            folder).
 *   commit   1. SYNC: fsync the new file.  2. NAME: an unnamed file is
 *            linked to ownName (a stale one removed first).  3. CLOSE: the
 *            descriptor is closed, checked (unless the caller keeps it
 *            open, to read the file back later: takeFd).  4. PLACE: rename over the
 *            target (REPLACE), or a rename that fails on an existing
 *            target (NO_REPLACE; where the file system has no such rename,
 *            a hard link and the removal of the new name).  5. SYNC_FOLDER:
 *            fsync the target's folder.
 *            After a failure in steps 1 to 4 the target is as it was and the
 *            new file is gone (its name removed).  After a failure in step 5
 *            the target holds the new file, which a power cut may yet undo.
 *            A kill between steps 2 and 4 leaves ownName, which the next
 *            create with the same ownName removes; a kill at any other time
 *            leaves nothing new on a file system with O_TMPFILE.
 *   abandon  closes and removes the new file; the target is untouched.
 *   keepAs   (instead of commit) gives the new file a fresh name made from a
 *            "...XXXXXX" pattern and keeps it: for a scratch copy that holds
 *            bytes that are nowhere else.
 *
 *   A stop signal's handler calls zqio::removePendingNewFile(), which is
 *   async-signal-safe: it removes the name of a new file that was created
 *   with create(..., watched = true) and is not yet committed, if it has
 *   one (a named file, or one between steps 2 and 4 of commit).  An unnamed
 *   file goes with the process.  One watched file at a time.
 *
 * Error channel: false with errno set; no message is written here.  Every
 * call keeps errno of the first failure; destructors leave errno alone.
 */
#ifndef ZQ_FILEIO_H
#define ZQ_FILEIO_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>

namespace zqio {

/* The owner of one descriptor: closes it when it goes, leaving errno as it
 * was.  Moved, never copied. */
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /* The descriptor is the caller's from now on. */
    int release();
    /* Closes the present descriptor (errno kept) and owns fd. */
    void reset(int fd = -1);
    /* Closes it and says whether the close failed: 0, or -1 with errno.
     * An interrupted close has still closed the descriptor and is not a
     * lost write. */
    int close();

private:
    int fd_ = -1;
};

/* The folder that holds the path's last name ("." for a bare name). */
std::string folderOf(const std::string &path);

/* fsync, retried after a signal. */
bool syncFile(int fd);

/* Makes a new or removed name in the folder of path durable.  A file
 * system that cannot sync a folder (EINVAL) has nothing more to do. */
bool syncFolderOf(const std::string &path);

/* All of a read or a write at an offset: retried after a signal and after a
 * short transfer; false, with errno set, on an error or when the file ends
 * first (EIO).  transfer is pread, pwrite, or a function of the same shape
 * (a test seam may fail a write before it reaches pwrite). */
template <typename Byte, typename Transfer>
bool wholeAt(Transfer transfer, int fd, Byte *p, size_t len, off_t offset)
{
    while (len > 0) {
        ssize_t n = transfer(fd, p, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool readAt(int fd, void *data, size_t len, off_t offset);
bool writeAt(int fd, const void *data, size_t len, off_t offset);

class NewFile {
public:
    enum Commit { REPLACE, NO_REPLACE };
    /* Where a commit failed (see the header's steps). */
    enum Step { NONE, SYNC, NAME, CLOSE, PLACE, SYNC_FOLDER };

    NewFile() = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() { abandon(); }

    /* Creates the new file in the folder of target, mode mode; ownName is
     * a path in that same folder (see the header).  watched: a stop
     * signal's handler may remove it (removePendingNewFile). */
    bool create(const std::string &target, mode_t mode, const std::string &ownName,
                bool watched = false);
    int fd() const { return fd_.get(); }
    /* True while the file has no name (made with O_TMPFILE). */
    bool unnamed() const { return unnamed_; }

    /* keepOpen: the descriptor stays open after the commit, for takeFd. */
    bool commit(Commit how, bool keepOpen = false);
    Step failedStep() const { return failed_; }
    /* After a commit with keepOpen: the descriptor is the caller's. */
    Fd takeFd() { return std::move(fd_); }
    /* Closes and removes the new file, if there is one.  errno is kept. */
    void abandon();
    /* Names the file after pattern ("...XXXXXX") and leaves it there;
     * false when no name could be given (errno).  The name is name(). */
    bool keepAs(const std::string &pattern);
    /* The file's name while it has one (or the name keepAs gave). */
    const std::string &name() const { return name_; }

private:
    bool nameIt(const std::string &path);
    bool placeOver(Commit how);

    Fd fd_;
    std::string target_, ownName_, name_;
    bool unnamed_ = false;
    bool watched_ = false;
    Step failed_ = NONE;
};

/* Async-signal-safe: removes the name of the watched new file, if it has
 * one, and forgets it. */
void removePendingNewFile();

} // namespace zqio

#endif /* ZQ_FILEIO_H */
