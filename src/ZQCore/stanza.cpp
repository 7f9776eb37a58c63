/*
 * stanza.cpp - the suite's stanza configuration files: reading through a
 * locked handle with a cursor, and in-place editing through a scratch file.
 *
 * The file is read in pieces of at most 255 bytes, so every text that the
 * handle names (stanza name, entry name, entry value) fits in 256 bytes.  The
 * handle therefore carries three fixed buffers of that size and its public
 * text pointers point into them (or are null): a scan of a large file makes
 * no allocation per line.
 */
#include "stanza.h"

#include "webmsg.h"
#include "zqmsgnums.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

/* The read buffer of one piece: 255 bytes and the terminator. */
constexpr int zPieceSize = 256;
/* The stream's buffer: large, so that rescans of big files cost few reads. */
constexpr size_t zStreamBufferSize = 128 * 1024;

enum zMode { zStanzaMode, zEntryMode };

/* What stzFileOpen allocates: the public handle first, then its buffers. */
struct zHandle {
    stanzaFile pub;
    char stanzaBuf[zPieceSize];
    char entryBuf[zPieceSize];
    char valueBuf[zPieceSize];
    char *streamBuffer;
    int systemError; /* errno of the last failed system call that failed an operation */
};

struct zErrorDesc {
    int code;
    const char *text;
};

/* Rows in message-number order: row i's text is message 0x38cfc193 + i.  The
 * built-in texts are replaced from the catalog before any is handed out. */
zErrorDesc zErrorDescs[] = {
    {10, "Could not open stanza file"},
    {1, "Stanza file is not open"},
    {2, "NULL argument"},
    {3, "Could not read from file"},
    {4, "Could not replace text in file"},
    {5, "No separator between entry name and value"},
    {6, "No terminating bracket on stanza name"},
    {8, "Cannot acquire a lock on stanza file"},
    {9, "File was opened in read-only mode"},
    {11, "Invalid argument"},
    {12, "Requested operation would block"},
    {13, "Permissions on stanza file prevent opening"},
    {14, "No memory"},
    {0, nullptr}, /* end of the table */
};
/* Every code without a row (0, 7, 15 among them). */
const char *zDodgyError = "Unknown internal exception";
bool zTextsReady = false; /* one thread: a plain once-flag */

} // namespace

/* Replaces the table's texts by the catalog's, once per process. */
static void stzDynamicInit(void)
{
    if (zTextsReady)
        return;
    zTextsReady = true;
    for (unsigned row = 0; zErrorDescs[row].text != nullptr; ++row)
        zErrorDescs[row].text = zq_i18n_msg(ZQ_MSG_STANZA_FIRST_ERROR + row);
    zDodgyError = zq_i18n_msg(ZQ_MSG_STANZA_DODGY_ERROR);
}

const char *stzGetErrorDescription(int code)
{
    stzDynamicInit();
    for (const zErrorDesc *row = zErrorDescs; row->text != nullptr; ++row)
        if (row->code == code)
            return row->text;
    return zDodgyError;
}

/* ---- small helpers ---------------------------------------------------- */

/* isspace in the POSIX locale; bytes of 0x80 and above never are. */
static inline bool zIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static inline zHandle *zOwner(stanzaFile *file)
{
    return reinterpret_cast<zHandle *>(file);
}

/* Sets one of the handle's texts to a copy of len bytes (at most 255). */
static char *zSetText(char *buffer, const char *text, size_t len)
{
    if (len > zPieceSize - 1)
        len = zPieceSize - 1;
    memmove(buffer, text, len);
    buffer[len] = '\0';
    return buffer;
}

static void zClearEntry(stanzaFile *file)
{
    file->entryName = nullptr;
    file->entryValue = nullptr;
}

/* Records an error: no stanza or entry is current and the cursor is off the
 * end of the file. */
static void zSetError(stanzaFile *file, int code)
{
    file->stanzaName = nullptr;
    zClearEntry(file);
    if (file->stream != nullptr) {
        if (fseeko(file->stream, 0, SEEK_END) == 0) {
            off_t end = ftello(file->stream);
            if (end >= 0) {
                file->stanzaStart = end;
                file->currentLine = end;
            }
        }
    }
    file->lastError = stzGetErrorDescription(code);
    /* Only a handle that stzFileOpen made (it has a stream) has the field. */
    if (file->stream != nullptr)
        zOwner(file)->systemError = 0;
}

/* Records an error that a failed system call caused, keeping its errno. */
static void zFail(stanzaFile *file, int code)
{
    int cause = errno;
    zSetError(file, code);
    if (file->stream != nullptr)
        zOwner(file)->systemError = cause;
}

int stzLastSystemError(const stanzaFile *file)
{
    return file != nullptr && file->stream != nullptr && file->lastError != nullptr
               ? reinterpret_cast<const zHandle *>(file)->systemError
               : 0;
}

/* Reads one piece of at most 255 bytes into buf (which must hold 256) and
 * moves *pos on by the bytes it took: 1.  At the end of the file 0; when the
 * read fails -1 (errno says why): a failed read is never taken for the end,
 * or a migration would go on with the rest of the file unseen.  Zero bytes
 * in a line are counted like any other byte. */
static int zReadPiece(FILE *stream, char *buf, off_t *pos)
{
#if defined(__GLIBC__)
    /* The stream's own buffer, searched with memchr, as the library's inline
     * getc_unlocked reads it: a rescan of a large file costs one copy of each
     * line and no call per character. */
    size_t n = 0;
    for (;;) {
        char *next = stream->_IO_read_ptr, *end = stream->_IO_read_end;
        if (next >= end) {
            int c = __uflow(stream); /* refills the buffer */
            if (c == EOF) {
                bool failed = ferror_unlocked(stream) != 0;
                clearerr_unlocked(stream);
                if (failed)
                    return -1;
                if (n == 0)
                    return 0;
                break;
            }
            buf[n++] = static_cast<char>(c);
            if (c == '\n' || n == zPieceSize - 1)
                break;
            continue;
        }
        size_t take = static_cast<size_t>(end - next);
        if (take > zPieceSize - 1 - n)
            take = zPieceSize - 1 - n;
        const char *newline = static_cast<const char *>(memchr(next, '\n', take));
        if (newline != nullptr)
            take = static_cast<size_t>(newline - next) + 1;
        memcpy(buf + n, next, take);
        stream->_IO_read_ptr = next + take;
        n += take;
        if (newline != nullptr || n == zPieceSize - 1)
            break;
    }
    buf[n] = '\0';
    *pos += static_cast<off_t>(n);
    return 1;
#else
    if (fgets(buf, zPieceSize, stream) == nullptr) {
        bool failed = ferror(stream) != 0;
        clearerr(stream);
        return failed ? -1 : 0;
    }
    /* Ended at a newline or full: strlen is the count; else ask the stream
     * (a last line without newline, or a zero byte in the line). */
    size_t len = strlen(buf);
    if (len == zPieceSize - 1 || (len > 0 && buf[len - 1] == '\n'))
        *pos += static_cast<off_t>(len);
    else
        *pos = ftello(stream);
    return *pos >= 0 ? 1 : -1;
#endif
}

#if defined(__GLIBC__)
/* In stanza mode only headers matter: a piece that is not one is passed
 * over where it lies in the stream's buffer, uncopied.  False when the piece
 * may be a header, or runs to the buffer's end: zReadPiece then reads it. */
static bool zSkipPiece(FILE *stream, off_t *pos)
{
    const char *p = stream->_IO_read_ptr;
    if (stream->_IO_read_end - p < zPieceSize)
        return false;
    const char *q = p, *limit = p + zPieceSize - 1;
    while (q < limit && *q != '\n' && zIsSpace(*q))
        ++q;
    if (q < limit && *q == '[')
        return false;
    const char *newline = static_cast<const char *>(memchr(p, '\n', zPieceSize - 1));
    size_t n = newline != nullptr ? static_cast<size_t>(newline - p) + 1 : zPieceSize - 1;
    stream->_IO_read_ptr += n;
    *pos += static_cast<off_t>(n);
    return true;
}
#endif

/* Skips the piece's leading whitespace.  The newline that may end the piece
 * is whitespace too, so the parsers below never need it removed: a blank
 * line reads as empty, and trailing whitespace is trimmed where it counts. */
static char *zSkipSpace(char *buf)
{
    while (zIsSpace(*buf))
        ++buf;
    return buf;
}

/* Splits an entry line (leading whitespace already skipped) into the name
 * and the value (null: no value).  False for a line without '=' or with an
 * empty name. */
static bool zParseEntry(char *p, const char **name, size_t *nameLen, const char **value,
                        size_t *valueLen)
{
    char *eq = strchr(p, '=');
    if (eq == nullptr || eq == p)
        return false;
    char *nameEnd = eq;
    while (nameEnd > p && zIsSpace(nameEnd[-1]))
        --nameEnd;
    *name = p;
    *nameLen = static_cast<size_t>(nameEnd - p);
    char *v = eq + 1;
    while (zIsSpace(*v))
        ++v;
    if (*v == '\0' || *v == '#') {
        *value = nullptr;
        *valueLen = 0;
        return true;
    }
    char *end = strchr(v, '#');
    if (end == nullptr)
        end = v + strlen(v);
    while (end > v && zIsSpace(end[-1]))
        --end;
    *value = v;
    *valueLen = static_cast<size_t>(end - v);
    return true;
}

/* Reads on to the next line of interest: in stanza mode the next header and
 * then that stanza's first entry, in entry mode the next entry of the current
 * stanza.  1 when it completed (found something or ran out), 0 when it
 * recorded an error. */
static int zMoveNextLine(stanzaFile *file, zMode mode)
{
    if (file->stream == nullptr) {
        zSetError(file, STZ_ERR_NOT_OPEN);
        return 0;
    }
    zHandle *h = zOwner(file);
    FILE *stream = file->stream;
    file->lastError = nullptr;
    off_t returnPoint = ftello(stream);
    off_t lineStart = returnPoint;
    char buf[zPieceSize];
    off_t after = returnPoint;
    while (lineStart >= 0) {
#if defined(__GLIBC__)
        if (mode == zStanzaMode) {
            while (zSkipPiece(stream, &after)) {
            }
            lineStart = after;
        }
#endif
        int got = zReadPiece(stream, buf, &after);
        if (got < 0) {
            zFail(file, STZ_ERR_READ);
            return 0;
        }
        if (got == 0)
            break;
        char *p = zSkipSpace(buf);
        if (*p == '\0' || *p == '#') {
            lineStart = after;
            continue;
        }
        if (*p == '[') {
            zClearEntry(file);
            file->currentLine = lineStart;
            if (mode == zEntryMode) {
                /* The stanza has no further entries; a later stanza move
                 * must still meet this header. */
                fseeko(stream, returnPoint, SEEK_SET);
                return 1;
            }
            char *close = strchr(p + 1, ']');
            if (close == nullptr) {
                zSetError(file, STZ_ERR_NO_BRACKET);
                return 0;
            }
            file->stanzaName = zSetText(h->stanzaBuf, p + 1, static_cast<size_t>(close - p - 1));
            file->stanzaStart = after;
            file->currentLine = after;
            returnPoint = after;
            mode = zEntryMode;
            lineStart = after;
            continue;
        }
        if (mode == zStanzaMode) {
            lineStart = after;
            continue;
        }
        const char *name, *value;
        size_t nameLen, valueLen;
        if (!zParseEntry(p, &name, &nameLen, &value, &valueLen)) {
            zSetError(file, STZ_ERR_NO_SEPARATOR);
            return 0;
        }
        file->entryName = zSetText(h->entryBuf, name, nameLen);
        file->entryValue = value ? zSetText(h->valueBuf, value, valueLen) : nullptr;
        file->currentLine = lineStart;
        return 1;
    }
    off_t end = ftello(stream);
    if (end < 0)
        end = lineStart >= 0 ? lineStart : 0;
    if (mode == zStanzaMode) {
        file->stanzaName = nullptr;
        file->stanzaStart = end;
    }
    file->currentLine = end;
    zClearEntry(file);
    return 1;
}

/* ---- open and close --------------------------------------------------- */

static struct flock zWholeFile(short type)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; /* however far the file grows */
    return lock;
}

namespace {
stzLockWaitNotice zLockWaitNotice = nullptr;
} // namespace

void stzSetLockWaitNotice(stzLockWaitNotice notice)
{
    zLockWaitNotice = notice;
}

/* Takes the lock, waiting for it without the no-wait flag.  With a notice
 * set, a lock that another process still holds after about a second is
 * announced once (path and holder) before the wait goes on.  A signal that
 * interrupts the wait fails it, so that a caller can bound it with an alarm.
 * 0, or -1 with errno set. */
static int zLock(int fd, short type, bool noWait, const char *path)
{
    struct flock lock = zWholeFile(type);
    if (noWait || zLockWaitNotice == nullptr)
        return fcntl(fd, noWait ? F_SETLK : F_SETLKW, &lock);
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (int tries = 0; tries < 50; ++tries) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            return 0;
        if (errno != EAGAIN && errno != EACCES)
            return -1;
        if (nanosleep(&pause, nullptr) != 0)
            return -1; /* EINTR: a signal ends the wait */
    }
    struct flock holder = zWholeFile(type);
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
        zLockWaitNotice(path, static_cast<long>(holder.l_pid));
    return fcntl(fd, F_SETLKW, &lock);
}

stanzaFile *stzFileOpen(const char *path, unsigned flags, int *errorCode)
{
    int scratchCode;
    if (errorCode == nullptr)
        errorCode = &scratchCode;
    stzDynamicInit();
    if ((flags & (STZ_READ_ONLY | STZ_READ_WRITE)) == 0 ||
        (flags & ~(STZ_READ_ONLY | STZ_READ_WRITE | STZ_NO_WAIT)) != 0) {
        *errorCode = STZ_ERR_INVALID_FLAGS;
        errno = EINVAL;
        return nullptr;
    }
    if (path == nullptr) {
        *errorCode = STZ_ERR_OPEN;
        errno = EFAULT;
        return nullptr;
    }
    zHandle *h = static_cast<zHandle *>(calloc(1, sizeof(zHandle)));
    if (h == nullptr) {
        *errorCode = STZ_ERR_NO_MEMORY;
        errno = ENOMEM;
        return nullptr;
    }
    stanzaFile *file = &h->pub;
    file->openFlags = flags;
    bool readOnly = (flags & STZ_READ_ONLY) != 0;
    /* Close-on-exec: a lock-holding descriptor must not leak into children. */
    file->stream = fopen(path, readOnly ? "re" : "r+e");
    if (file->stream == nullptr) {
        int cause = errno; /* the caller may name the reason */
        *errorCode = cause == EACCES ? STZ_ERR_PERMISSION : STZ_ERR_OPEN;
        free(h);
        errno = cause;
        return nullptr;
    }
    h->streamBuffer = static_cast<char *>(malloc(zStreamBufferSize));
    if (h->streamBuffer != nullptr)
        setvbuf(file->stream, h->streamBuffer, _IOFBF, zStreamBufferSize);
    if (zLock(fileno(file->stream), readOnly ? F_RDLCK : F_WRLCK, (flags & STZ_NO_WAIT) != 0,
              path) == -1) {
        int cause = errno;
        *errorCode = cause == EAGAIN ? STZ_ERR_WOULD_BLOCK : STZ_ERR_LOCK;
        fclose(file->stream);
        free(h->streamBuffer);
        free(h);
        errno = cause;
        return nullptr;
    }
    *errorCode = 0;
    stzMoveFirstStanza(file);
    return file;
}

void stzFileClose(stanzaFile *file)
{
    if (file == nullptr)
        return;
    zHandle *h = zOwner(file);
    if (file->stream != nullptr) {
        struct flock lock = zWholeFile(F_UNLCK);
        fcntl(fileno(file->stream), F_SETLK, &lock);
        fclose(file->stream);
        file->stream = nullptr;
    }
    free(h->streamBuffer);
    free(h);
}

/* ---- cursor operations ------------------------------------------------ */

/* The handle's own texts change while a search runs: a name that points at
 * one of them is copied first. */
static const char *zStableName(stanzaFile *file, const char *name, char *copy)
{
    if (name == nullptr || file->stream == nullptr)
        return name;
    zHandle *h = zOwner(file);
    for (const char *buffer : {h->stanzaBuf, h->entryBuf, h->valueBuf}) {
        if (name >= buffer && name < buffer + zPieceSize) {
            strcpy(copy, name);
            return copy;
        }
    }
    return name;
}

void stzMoveFirstStanza(stanzaFile *file)
{
    if (file == nullptr)
        return;
    if (file->stream == nullptr) {
        zSetError(file, STZ_ERR_NOT_OPEN);
        return;
    }
    file->lastError = nullptr;
    if (fseeko(file->stream, 0, SEEK_SET) != 0) {
        zFail(file, STZ_ERR_READ);
        return;
    }
    zMoveNextLine(file, zStanzaMode);
}

int stzMoveNextStanza(stanzaFile *file)
{
    if (file == nullptr)
        return 0;
    return zMoveNextLine(file, zStanzaMode);
}

int stzMoveStanza(stanzaFile *file, const char *stanza)
{
    if (file == nullptr)
        return 0;
    if (stanza == nullptr) {
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
        return 0;
    }
    file->lastError = nullptr;
    if (file->stanzaName != nullptr && strcmp(file->stanzaName, stanza) == 0)
        return 1;
    char copy[zPieceSize];
    stanza = zStableName(file, stanza, copy);
    stzMoveFirstStanza(file);
    while (file->stanzaName != nullptr) {
        if (strcmp(file->stanzaName, stanza) == 0)
            return 1;
        if (!stzMoveNextStanza(file))
            return 0;
    }
    return 0;
}

void stzMoveFirstEntry(stanzaFile *file)
{
    if (file == nullptr)
        return;
    if (file->stream == nullptr) {
        zSetError(file, STZ_ERR_NOT_OPEN);
        return;
    }
    file->lastError = nullptr;
    if (fseeko(file->stream, file->stanzaStart, SEEK_SET) != 0) {
        zFail(file, STZ_ERR_READ);
        return;
    }
    zMoveNextLine(file, zEntryMode);
}

int stzMoveNextEntry(stanzaFile *file)
{
    if (file == nullptr)
        return 0;
    file->lastError = nullptr;
    return zMoveNextLine(file, zEntryMode);
}

int stzMoveEntryInStanza(stanzaFile *file, const char *entry)
{
    if (file == nullptr)
        return 0;
    if (entry == nullptr) {
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
        return 0;
    }
    file->lastError = nullptr;
    if (file->entryName != nullptr && strcmp(file->entryName, entry) == 0)
        return 1;
    char copy[zPieceSize];
    entry = zStableName(file, entry, copy);
    stzMoveFirstEntry(file);
    while (file->entryName != nullptr) {
        if (strcmp(file->entryName, entry) == 0)
            return 1;
        if (!stzMoveNextEntry(file))
            return 0;
    }
    return 0;
}

int stzMoveEntry(stanzaFile *file, const char *stanza, const char *entry)
{
    if (file == nullptr)
        return 0;
    if (stanza == nullptr || entry == nullptr) {
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
        return 0;
    }
    char copy[zPieceSize];
    entry = zStableName(file, entry, copy);
    if (!stzMoveStanza(file, stanza))
        return 0;
    return stzMoveEntryInStanza(file, entry);
}

unsigned stzStanzaSize(stanzaFile *file)
{
    if (file == nullptr || file->stanzaName == nullptr || file->entryName == nullptr ||
        file->lastError != nullptr)
        return 0;
    char kept[zPieceSize];
    strcpy(kept, file->entryName);
    stzMoveFirstEntry(file);
    if (file->lastError != nullptr)
        return 0;
    unsigned count = 0;
    while (file->entryName != nullptr) {
        ++count;
        stzMoveNextEntry(file);
        if (file->lastError != nullptr)
            return count;
    }
    stzMoveEntryInStanza(file, kept);
    return count;
}

/* ---- editing ---------------------------------------------------------- */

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

/* Writes all of len bytes at offset; false on any failure or short write,
 * with errno saying why. */
static bool zWriteAt(int fd, const char *data, size_t len, off_t offset)
{
    while (len > 0) {
        if (zWriteFault != nullptr) {
            int injected = zWriteFault();
            if (injected != 0) {
                errno = injected;
                return false;
            }
        }
        ssize_t n = pwrite(fd, data, len, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

/* Copies len bytes from one descriptor's offset to another's, byte for byte. */
static bool zCopyRange(int from, off_t fromOffset, int to, off_t toOffset, off_t len,
                       char *block)
{
    while (len > 0) {
        size_t want = len < static_cast<off_t>(zCopyBlock) ? static_cast<size_t>(len) : zCopyBlock;
        ssize_t n = pread(from, block, want, fromOffset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; /* the bytes to move must all be there */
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
 * leaves the writes themselves to find out. */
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

/*
 * Replaces the bytes from start up to end by the text; the rest of the file
 * follows unchanged, byte for byte.  1 on success, with the stream at the end
 * of the file; 0 on failure, with the file as it was and errno naming the
 * first failure.
 *
 * Everything after start is first copied to a private scratch file in /tmp,
 * and the room the file grows by is reserved, before the file is touched.
 * If a later write or truncation still fails, the scratch copy puts the file
 * back; only when even that fails is the copy kept, and its name written on
 * standard error so that nothing is lost.
 */
static int zReplaceText(FILE *stream, off_t start, off_t end, const char *text, size_t textLen)
{
    if (fflush(stream) != 0)
        return 0;
    int fd = fileno(stream);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (start < 0 || start > end || end > st.st_size) {
        errno = EINVAL;
        return 0;
    }
    const off_t oldSize = st.st_size;
    const off_t saved = oldSize - start; /* the scratch copy: [start, oldSize) */
    const off_t newSize = start + static_cast<off_t>(textLen) + (oldSize - end);

    char scratchName[] = "/tmp/stzlinkXXXXXX";
    int scratch = mkstemp(scratchName); /* O_EXCL, mode 0600 */
    if (scratch < 0)
        return 0;
    char *block = static_cast<char *>(malloc(zCopyBlock));
    if (block == nullptr)
        errno = ENOMEM;
    bool ready = block != nullptr && zCopyRange(fd, start, scratch, 0, saved, block) &&
                 zReserve(fd, oldSize, newSize, static_cast<off_t>(st.st_blocks) * 512);
    if (!ready) {
        int cause = errno;
        free(block);
        close(scratch);
        unlink(scratchName);
        errno = cause;
        return 0;
    }

    bool done = zWriteAt(fd, text, textLen, start) &&
                zCopyRange(scratch, end - start, fd, start + static_cast<off_t>(textLen),
                           oldSize - end, block) &&
                zSetSize(fd, newSize);
    int cause = errno;
    bool keepScratch = false;
    if (!done) {
        bool restored = zCopyRange(scratch, 0, fd, start, saved, block) && zSetSize(fd, oldSize);
        if (!restored) {
            keepScratch = true;
            fprintf(stderr,
                    "stanza: an edit failed and the file could not be restored; its bytes "
                    "from offset %lld to the end are kept in %s\n",
                    static_cast<long long>(start), scratchName);
        }
    }
    free(block);
    close(scratch);
    if (!keepScratch)
        unlink(scratchName);
    /* The stream's buffer was emptied by the flush; this seek re-reads. */
    if (fseeko(stream, 0, SEEK_END) != 0)
        return 0;
    errno = cause;
    return done ? 1 : 0;
}

/* Whether the byte before offset is a newline (or there is none): 1 yes,
 * 0 no, -1 when it cannot be read.  A failed read is not taken for "no":
 * that would put a blank line into the file. */
static int zAtLineStart(int fd, off_t offset)
{
    if (offset == 0)
        return 1;
    char c = '\n';
    ssize_t n;
    do
        n = pread(fd, &c, 1, offset - 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) {
        if (n == 0)
            errno = EIO;
        return -1;
    }
    return c == '\n' ? 1 : 0;
}

/* Inserts a whole line at offset.  At the end of a file whose last line has
 * no newline, a newline goes first so that the two lines stay apart; *lineAt
 * then names where the new line begins.  1 done; 0 the write failed (the
 * file is as it was); -1 the file could not be read.  errno says why. */
static int zInsertLine(FILE *stream, off_t offset, const char *line, size_t len, off_t *lineAt)
{
    *lineAt = offset;
    if (fflush(stream) != 0)
        return 0;
    int fd = fileno(stream);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    int atLineStart = offset == st.st_size ? zAtLineStart(fd, offset) : 1;
    if (atLineStart < 0)
        return -1;
    if (atLineStart == 0) {
        char joined[zPieceSize + 1];
        joined[0] = '\n';
        memcpy(joined + 1, line, len);
        if (!zReplaceText(stream, offset, offset, joined, len + 1))
            return 0;
        *lineAt = offset + 1;
        return 1;
    }
    return zReplaceText(stream, offset, offset, line, len);
}

/* Seeks to offset and reads the physical line that starts there, through
 * all its 255-byte pieces; *after is the offset behind its newline (or the
 * end of the file).  False when not even one piece can be read, or when a
 * read fails. */
static bool zReadWholeLine(FILE *stream, off_t offset, off_t *after)
{
    char buf[zPieceSize];
    *after = offset;
    if (fseeko(stream, offset, SEEK_SET) != 0)
        return false;
    int got = zReadPiece(stream, buf, after);
    if (got == 0)
        errno = EIO; /* the line the cursor stands on is gone */
    if (got <= 0)
        return false;
    for (;;) {
        off_t len = *after - offset;
        /* Only a full piece that does not end at a newline goes on. */
        if (len < zPieceSize - 1 || buf[len - 1] == '\n')
            return true;
        offset = *after;
        got = zReadPiece(stream, buf, after);
        if (got <= 0)
            return got == 0;
    }
}

/* Seeks to offset and reads the one piece there, leaving the stream behind it. */
static bool zReread(FILE *stream, off_t offset)
{
    char buf[zPieceSize];
    off_t after = offset;
    if (fseeko(stream, offset, SEEK_SET) != 0)
        return false;
    int got = zReadPiece(stream, buf, &after);
    if (got == 0)
        errno = EIO;
    return got > 0;
}

/* "%s = %s\n" into line; false when it would not fit the 255 bytes that a
 * reader takes as one line. */
static bool zFormatEntry(char *line, size_t *len, const char *name, const char *value)
{
    int n = snprintf(line, zPieceSize, "%s = %s\n", name, value ? value : "");
    if (n < 0 || n > zPieceSize - 1)
        return false;
    *len = static_cast<size_t>(n);
    return true;
}

/* Editing needs flag 2; a handle opened with 1 and 2 together has a
 * read-only stream under a shared lock, so it may not edit either. */
static bool zWritable(const stanzaFile *file)
{
    return (file->openFlags & STZ_READ_WRITE) != 0 && (file->openFlags & STZ_READ_ONLY) == 0;
}

/* Writes the entry line at the current line and puts the cursor on it. */
static void zInsertEntryHere(stanzaFile *file, const char *line, size_t len, const char *name,
                             const char *value)
{
    zHandle *h = zOwner(file);
    file->entryName = zSetText(h->entryBuf, name, strlen(name));
    file->entryValue = value ? zSetText(h->valueBuf, value, strlen(value)) : nullptr;
    off_t lineAt;
    int inserted = zInsertLine(file->stream, file->currentLine, line, len, &lineAt);
    if (inserted <= 0)
        return zFail(file, inserted < 0 ? STZ_ERR_READ : STZ_ERR_REPLACE);
    file->currentLine = lineAt;
    if (!zReread(file->stream, file->currentLine))
        zFail(file, STZ_ERR_READ);
}

void stzAddStanza(stanzaFile *file, const char *stanza)
{
    if (file == nullptr)
        return;
    if (file->stream == nullptr)
        return zSetError(file, STZ_ERR_NOT_OPEN);
    if (!zWritable(file))
        return zSetError(file, STZ_ERR_READ_ONLY);
    if (stanza == nullptr)
        return zSetError(file, STZ_ERR_NULL_ARGUMENT);
    file->lastError = nullptr;
    char copy[zPieceSize];
    stanza = zStableName(file, stanza, copy);
    /* A stanza that is there is found whatever its length: only a header
     * that would have to be written is held to the line length. */
    if (stzMoveStanza(file, stanza) || file->lastError != nullptr)
        return;
    char header[zPieceSize];
    int n = snprintf(header, sizeof header, "[%s]\n", stanza);
    if (n < 0 || n > zPieceSize - 1) /* a reader could not take it back */
        return zSetError(file, STZ_ERR_REPLACE);
    if (fseeko(file->stream, 0, SEEK_END) != 0)
        return zFail(file, STZ_ERR_REPLACE);
    off_t end = ftello(file->stream), lineAt;
    if (end < 0)
        return zFail(file, STZ_ERR_REPLACE);
    int inserted = zInsertLine(file->stream, end, header, static_cast<size_t>(n), &lineAt);
    if (inserted <= 0)
        return zFail(file, inserted < 0 ? STZ_ERR_READ : STZ_ERR_REPLACE);
    file->stanzaName = zSetText(zOwner(file)->stanzaBuf, stanza, strlen(stanza));
    zClearEntry(file);
    file->stanzaStart = file->currentLine = ftello(file->stream);
}

/* The checks that adding and inserting share; true when they pass. */
static bool zEntryChecks(stanzaFile *file, const char *entry)
{
    if (file->stream == nullptr)
        zSetError(file, STZ_ERR_NOT_OPEN);
    else if (entry == nullptr || file->stanzaName == nullptr)
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
    else if (!zWritable(file))
        zSetError(file, STZ_ERR_READ_ONLY);
    else {
        file->lastError = nullptr;
        return true;
    }
    return false;
}

void stzInsertEntry(stanzaFile *file, const char *entry, const char *value)
{
    if (file == nullptr || !zEntryChecks(file, entry))
        return;
    char line[zPieceSize];
    size_t len;
    if (!zFormatEntry(line, &len, entry, value))
        return zSetError(file, STZ_ERR_REPLACE);
    char nameCopy[zPieceSize], valueCopy[zPieceSize];
    entry = zStableName(file, entry, nameCopy);
    value = zStableName(file, value, valueCopy);
    zInsertEntryHere(file, line, len, entry, value);
}

void stzAddEntry(stanzaFile *file, const char *entry, const char *value)
{
    if (file == nullptr || !zEntryChecks(file, entry))
        return;
    char line[zPieceSize];
    size_t len;
    if (!zFormatEntry(line, &len, entry, value))
        return zSetError(file, STZ_ERR_REPLACE);
    char nameCopy[zPieceSize], valueCopy[zPieceSize];
    entry = zStableName(file, entry, nameCopy);
    value = zStableName(file, value, valueCopy);
    if (stzMoveEntryInStanza(file, entry))
        return stzChangeValue(file, value);
    if (file->lastError != nullptr)
        return;
    /* The search left the current line at the end of the stanza. */
    zInsertEntryHere(file, line, len, entry, value);
}

void stzChangeValue(stanzaFile *file, const char *value)
{
    if (file == nullptr)
        return;
    if (file->stream == nullptr)
        return zSetError(file, STZ_ERR_NOT_OPEN);
    if (file->stanzaName == nullptr || file->entryName == nullptr)
        return zSetError(file, STZ_ERR_NULL_ARGUMENT);
    if (!zWritable(file))
        return zSetError(file, STZ_ERR_READ_ONLY);
    file->lastError = nullptr;
    char line[zPieceSize];
    size_t len;
    if (!zFormatEntry(line, &len, file->entryName, value))
        return zSetError(file, STZ_ERR_REPLACE);
    /* The whole physical line goes, however long: no remnant of it may
     * stay behind to be read as a line of its own. */
    off_t end;
    if (!zReadWholeLine(file->stream, file->currentLine, &end))
        return zFail(file, STZ_ERR_READ);
    if (value != nullptr)
        file->entryValue = zSetText(zOwner(file)->valueBuf, value, strlen(value));
    else
        file->entryValue = nullptr;
    if (!zReplaceText(file->stream, file->currentLine, end, line, len))
        return zFail(file, STZ_ERR_REPLACE);
    if (!zReread(file->stream, file->currentLine))
        zFail(file, STZ_ERR_READ);
}

int stzDeleteEntry(stanzaFile *file, const char *stanza, const char *entry)
{
    if (file == nullptr)
        return 0;
    if (file->stream == nullptr) {
        zSetError(file, STZ_ERR_NOT_OPEN);
        return 0;
    }
    if (entry == nullptr || file->stanzaName == nullptr) {
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
        return 0;
    }
    if (!zWritable(file)) {
        zSetError(file, STZ_ERR_READ_ONLY);
        return 0;
    }
    file->lastError = nullptr;
    char stanzaCopy[zPieceSize], entryCopy[zPieceSize];
    stanza = zStableName(file, stanza, stanzaCopy);
    entry = zStableName(file, entry, entryCopy);
    if (stanza == nullptr || !stzMoveEntry(file, stanza, entry)) {
        zSetError(file, STZ_ERR_NO_SUCH_ENTRY);
        return 0;
    }
    off_t end;
    if (!zReadWholeLine(file->stream, file->currentLine, &end)) {
        zFail(file, STZ_ERR_READ);
        return 0;
    }
    if (!zReplaceText(file->stream, file->currentLine, end, "", 0)) {
        zFail(file, STZ_ERR_REPLACE);
        return 0;
    }
    /* No entry is current any more: the current line is where the removed
     * line stood, now the start of what followed it, and the next entry
     * move reads on from there. */
    zClearEntry(file);
    if (fseeko(file->stream, file->currentLine, SEEK_SET) != 0) {
        zFail(file, STZ_ERR_READ);
        return 0;
    }
    return 1;
}
