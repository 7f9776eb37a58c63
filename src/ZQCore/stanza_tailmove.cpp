/*
 * stanza_tailmove.cpp - the tail move behind every edit of a stanza file:
 * copy out to a scratch file, reserve, write, copy back, restore on failure.
 * stanza_tailmove.h gives the calling sequence and what a failure leaves.
 */
#include "stanza_tailmove.h"
#include "fileio.h"

#include "stanza.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
/* Block size of the tail moves: few system calls, little memory. */
constexpr size_t zCopyBlock = 64 * 1024;
/* The test seam: asked before every write of an edit (see stanza.h). */
stzWriteFault zWriteFault = nullptr;
} // namespace

void stzSetWriteFault(stzWriteFault fault)
{
    zWriteFault = fault;
}

/* ---- the scratch file ------------------------------------------------- */

/* Unnamed where /tmp can hold such a file, so that a killed edit leaves
 * nothing behind; elsewhere a fresh "stzlink" name. */
static const char zScratchPattern[] = "/tmp/stzlinkXXXXXX";

bool zScratchFile::create()
{
    return file_.create(zScratchPattern, 0600, zScratchPattern);
}

bool zScratchFile::keep()
{
    return file_.keepAs(zScratchPattern);
}

/* ---- descriptor helpers ----------------------------------------------- */

/* Writes all of len bytes at offset; false on any failure or short write,
 * with errno saying why. */
static bool zWriteAt(int fd, const char *data, size_t len, off_t offset)
{
    /* The test seam is asked before every write, retries included. */
    auto write = [](int to, const char *bytes, size_t count, off_t at) -> ssize_t {
        if (zWriteFault != nullptr) {
            int injected = zWriteFault();
            if (injected != 0) {
                errno = injected;
                return -1;
            }
        }
        return pwrite(to, bytes, count, at);
    };
    return zqio::wholeAt(write, fd, data, len, offset);
}

/* Copies len bytes from one descriptor's offset to another's, byte for byte.
 * When a read fails, *readFailed is set: the caller says "cannot read". */
static bool zCopyRange(int from, off_t fromOffset, int to, off_t toOffset, off_t len,
                       char *block, bool *readFailed)
{
    while (len > 0) {
        size_t want = len < static_cast<off_t>(zCopyBlock) ? static_cast<size_t>(len) : zCopyBlock;
        ssize_t n = pread(from, block, want, fromOffset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; /* the bytes to move must all be there */
            *readFailed = true;
            return false;
        }
        if (!zWriteAt(to, block, static_cast<size_t>(n), toOffset))
            return false;
        fromOffset += n;
        toOffset += n;
        len -= n;
    }
    return true;
}

/* Sets the file's size, when it is not that already. */
static bool zSetSize(int fd, off_t size)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size == size)
        return true;
    while (ftruncate(fd, size) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

/* Reserves the room that the file grows into, without changing its size:
 * a process killed during the edit never leaves a stretch of zero bytes
 * behind, since the size only grows as bytes are written.  False (errno
 * set) when the room cannot be had; a file system that cannot reserve
 * leaves the writes themselves to find out.  Reserving without a size
 * change is Linux's fallocate flag; elsewhere the writes find out alone. */
static bool zReserve(int fd, off_t oldSize, off_t newSize, off_t allocated)
{
    if (newSize <= oldSize)
        return true;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(newSize) > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
#if defined(FALLOC_FL_KEEP_SIZE)
    if (newSize <= allocated)
        return true; /* the last block's slack already holds the growth */
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, oldSize, newSize - oldSize) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
    }
#else
    (void)fd;
    (void)allocated;
#endif
    return true;
}

/* ---- the tail move ---------------------------------------------------- */

namespace {
/* How far zMoveTail got.  The stream's read-ahead needs dropping only once
 * the file has been written to: after zMoved, and after zMoveFailed (the file
 * restored, or the scratch file kept and named). */
enum zMoveOutcome { zUntouched, zMoveFailed, zMoved };
} // namespace

/* Steps 1 to 4 of stanza_tailmove.h on the descriptor; errno names the first
 * failure whatever the outcome.  The scratch file and the copy block are
 * owned here, so every return is the one clean-up path. */
static zMoveOutcome zMoveTail(int fd, off_t start, off_t end, const char *text, size_t textLen,
                              bool *readFailed)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return zUntouched;
    if (start < 0 || start > end || end > st.st_size) {
        errno = EINVAL;
        return zUntouched;
    }
    const off_t oldSize = st.st_size;
    const off_t saved = oldSize - start; /* the scratch copy: [start, oldSize) */
    const off_t newSize = start + static_cast<off_t>(textLen) + (oldSize - end);

    zScratchFile scratch;
    if (!scratch.create())
        return zUntouched;
    std::unique_ptr<char[]> block(new (std::nothrow) char[zCopyBlock]);
    if (block == nullptr) {
        errno = ENOMEM;
        return zUntouched;
    }
    if (!zCopyRange(fd, start, scratch.fd(), 0, saved, block.get(), readFailed) ||
        !zReserve(fd, oldSize, newSize, static_cast<off_t>(st.st_blocks) * 512))
        return zUntouched;

    bool done = zWriteAt(fd, text, textLen, start) &&
                zCopyRange(scratch.fd(), end - start, fd, start + static_cast<off_t>(textLen),
                           oldSize - end, block.get(), readFailed) &&
                zSetSize(fd, newSize);
    if (done)
        return zMoved;
    int cause = errno;
    bool restoreRead = false; /* the edit's own failure is the one to name */
    bool restored = zCopyRange(scratch.fd(), 0, fd, start, saved, block.get(), &restoreRead) &&
                    zSetSize(fd, oldSize);
    if (!restored && scratch.keep()) {
        fprintf(stderr,
                "stanza: an edit failed and the file could not be restored; its bytes "
                "from offset %lld to the end are kept in %s\n",
                static_cast<long long>(start), scratch.name());
    } else if (!restored) {
        fprintf(stderr,
                "stanza: an edit failed and the file could not be restored; its bytes "
                "from offset %lld to the end are lost: the scratch copy could not be "
                "kept (%s)\n",
                static_cast<long long>(start), strerror(errno));
    }
    errno = cause;
    return zMoveFailed;
}

int zReplaceText(FILE *stream, off_t start, off_t end, const char *text, size_t textLen)
{
    if (fflush(stream) != 0)
        return 0;
    bool readFailed = false;
    zMoveOutcome outcome = zMoveTail(fileno(stream), start, end, text, textLen, &readFailed);
    int failed = readFailed ? -1 : 0;
    if (outcome == zUntouched)
        return failed;
    int cause = errno;
    /* The stream's buffer was emptied by the flush; this seek re-reads. */
    if (fseeko(stream, 0, SEEK_END) != 0)
        return 0;
    errno = cause;
    return outcome == zMoved ? 1 : failed;
}
