/*
 * stanza.cpp - the suite's stanza configuration files: error texts, the
 * piece reader, the line format, the line search under every cursor move,
 * open and close, and the cursor moves.  The editing calls are in
 * stanza_edit.cpp, the tail move under them in stanza_tailmove.cpp;
 * stanza_handle.h shows the handle that all three share.
 */
#include "stanza.h"
#include "stanza_handle.h"

#include "webmsg.h"
#include "zqmsgnums.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

/* The stream's buffer: large, so that rescans of big files cost few reads. */
constexpr size_t zStreamBufferSize = 128 * 1024;

enum zMode { zStanzaMode, zEntryMode };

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

/* ---- error recording -------------------------------------------------- */

void zSetError(stanzaFile *file, int code)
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

void zFail(stanzaFile *file, int code)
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

/* isspace in the POSIX locale; bytes of 0x80 and above never are. */
static inline bool zIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/******************************************************************************
** THE PIECE READER, AND ITS GLIBC FAST PATH
**
** This section holds the reader's one platform assumption and the only #if
** of the reader and the cursor (the tail move has its own, for Linux's
** fallocate).  Both readers give the same pieces and leave the stream at the
** same position:
**
**   zReadPiece   one piece: up to and including the next newline, at most
**                255 bytes, or what is left before the end of the file;
**   zSkipPieces  passes over the pieces ahead that cannot be a header, for
**                the stanza search; it may pass over none.
**
** Assumption: glibc's FILE.  On glibc, unless the build sets
** ZQ_PORTABLE_STDIO, the reader takes its bytes straight out of the
** stream's own read buffer, and relies on what glibc's inline getc_unlocked
** relies on, and on nothing else:
**
**   _IO_read_ptr   the next unread byte of the buffer; the reader moves it
**                  forward over the bytes it takes, never past _IO_read_end;
**   _IO_read_end   the end of the bytes read ahead from the file;
**   __uflow        refills an empty buffer and takes its first byte, or gives
**                  EOF with the stream's error flag set when the read failed;
**   ferror_unlocked, clearerr_unlocked   that flag, as the portable reader
**                  reads it with ferror and clearerr.
**
** Taking n bytes this way is, to the stream, n calls of getc_unlocked:
** ftello counts them (the descriptor's offset less the unread rest of the
** buffer), and fseeko and fflush drop the rest.  That holds because the
** library keeps the buffer a plain read buffer: it never writes through the
** stream (edits go to the descriptor, after an fflush), never calls ungetc
** (glibc's backup area) or a wide-character function, and one thread uses a
** handle (hence the _unlocked calls).
**
** Why the stream stays the reader.  A reader of its own (read into a private
** buffer, or a mapping) would need no glibc field, but the FILE is what the
** handle's parts share, and they rely on its position and its descriptor:
**   - the cursor is the stream's position: a move reads on from ftello,
**     stanzaStart and currentLine are stream offsets that later moves and
**     edits fseeko to, and the tests read the position with ftello;
**   - the lock is held through the stream's descriptor; an fcntl lock belongs
**     to the process and the file, so a second descriptor on the file, once
**     closed, would drop it;
**   - the tail move (stanza_tailmove.h) and confcarry37's recovery record
**     write through that descriptor, then fflush and seek the stream: that is
**     what drops read-ahead that their writes made stale.  A buffer of the
**     reader's own would be a second cache for each of them to forget.
** So the fast path changes only how bytes are copied out of the buffer,
** never which bytes the stream holds or where it stands.
**
** What it buys.  A move to another stanza searches from the top of the file,
** so a batch of edits on a big file reads it about once per edit.
** zSkipPieces passes over the lines that cannot be headers where they lie,
** uncopied, and zReadPiece copies a line with one memchr and one memcpy; the
** portable reader takes every line with fgets (the stream's lock, a copy)
** and strlen, and calls ftello after a last line without newline.  The
** batch of bench/stanza/run.sh (160 edits), medians of 11 (8 MB) and 21
** (80 KB) runs of both builds taken in turn on an idle two-core machine,
** where wall and CPU time agree:
**                            fast path     ZQ_PORTABLE_STDIO=ON
**     80 KB, 60 stanzas      0.023 s       0.026 s
**     8 MB, 6000 stanzas     0.91 s        1.20 s
** that is a quarter less time on a big file, at the same peak resident
** size (3.2 MiB).
**
** Anywhere else (another C library, or ZQ_PORTABLE_STDIO=ON) the readers are
** fgets and ftello, and zSkipPieces passes over nothing.
******************************************************************************/
#if defined(__GLIBC__) && !defined(ZQ_PORTABLE_STDIO)

int zReadPiece(FILE *stream, char *buf, off_t *pos)
{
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
}

/* Passes over one piece that is whole in the buffer and cannot be a header;
 * false when the piece may be one, or runs to the buffer's end: zReadPiece
 * then reads it. */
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

static void zSkipPieces(FILE *stream, off_t *pos)
{
    while (zSkipPiece(stream, pos)) {
    }
}

#else /* the portable reader */

int zReadPiece(FILE *stream, char *buf, off_t *pos)
{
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
}

/* Every piece is read and looked at. */
static void zSkipPieces(FILE *, off_t *)
{
}

#endif /* end of the piece reader */

/* ---- the line format -------------------------------------------------- */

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

/* ---- the line search -------------------------------------------------- */

namespace {
/* How a search ended.  zFound: it put the cursor on what it looked for (an
 * entry search also ends there when it meets the next stanza's header, which
 * ends the current stanza).  zEndOfFile: it ran out of file.  zFailed: it
 * recorded an error. */
enum zSearch { zFound, zEndOfFile, zFailed };
} // namespace

/* Reads on from *lineStart to the next header and makes that stanza current,
 * with *lineStart just behind the header.  Other lines are passed over
 * unparsed: only headers matter here. */
static zSearch zFindHeader(stanzaFile *file, off_t *lineStart)
{
    FILE *stream = file->stream;
    char buf[zPieceSize];
    off_t after = *lineStart;
    for (;;) {
        zSkipPieces(stream, &after);
        *lineStart = after;
        int got = zReadPiece(stream, buf, &after);
        if (got < 0) {
            zFail(file, STZ_ERR_READ);
            return zFailed;
        }
        if (got == 0)
            return zEndOfFile;
        char *p = zSkipSpace(buf);
        if (*p != '[')
            continue;
        zClearEntry(file);
        file->currentLine = *lineStart;
        char *close = strchr(p + 1, ']');
        if (close == nullptr) {
            zSetError(file, STZ_ERR_NO_BRACKET);
            return zFailed;
        }
        file->stanzaName =
            zSetText(zOwner(file)->stanzaBuf, p + 1, static_cast<size_t>(close - p - 1));
        file->stanzaStart = after;
        file->currentLine = after;
        *lineStart = after;
        return zFound;
    }
}

/* Reads on from *lineStart to the next entry of the current stanza and makes
 * it current.  At the next header the stanza has no further entries: no
 * entry is current, the current line is that header's, and the stream goes
 * back to where the search began, so that a later stanza move still meets
 * the header. */
static zSearch zFindEntry(stanzaFile *file, off_t *lineStart)
{
    FILE *stream = file->stream;
    const off_t returnPoint = *lineStart;
    char buf[zPieceSize];
    off_t after = *lineStart;
    for (;;) {
        int got = zReadPiece(stream, buf, &after);
        if (got < 0) {
            zFail(file, STZ_ERR_READ);
            return zFailed;
        }
        if (got == 0)
            return zEndOfFile;
        char *p = zSkipSpace(buf);
        if (*p == '\0' || *p == '#') {
            *lineStart = after;
            continue;
        }
        if (*p == '[') {
            zClearEntry(file);
            file->currentLine = *lineStart;
            if (fseeko(stream, returnPoint, SEEK_SET) != 0) {
                zFail(file, STZ_ERR_READ);
                return zFailed;
            }
            return zFound;
        }
        const char *name, *value;
        size_t nameLen, valueLen;
        if (!zParseEntry(p, &name, &nameLen, &value, &valueLen)) {
            zSetError(file, STZ_ERR_NO_SEPARATOR);
            return zFailed;
        }
        zHandle *h = zOwner(file);
        file->entryName = zSetText(h->entryBuf, name, nameLen);
        file->entryValue = value ? zSetText(h->valueBuf, value, valueLen) : nullptr;
        file->currentLine = *lineStart;
        return zFound;
    }
}

/* A search that ran out of file leaves the cursor at the end: no entry is
 * current, nor, when it was looking for a stanza, any stanza.  False when
 * the end's offset cannot be had (errno set). */
static bool zAtEnd(stanzaFile *file, zMode mode)
{
    off_t end = ftello(file->stream);
    if (end < 0)
        return false;
    if (mode == zStanzaMode) {
        file->stanzaName = nullptr;
        file->stanzaStart = end;
    }
    file->currentLine = end;
    zClearEntry(file);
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
    file->lastError = nullptr;
    /* A position that cannot be had is a failed read, not the end. */
    off_t lineStart = ftello(file->stream);
    if (lineStart < 0) {
        zFail(file, STZ_ERR_READ);
        return 0;
    }
    zSearch search = zFound;
    if (mode == zStanzaMode) {
        search = zFindHeader(file, &lineStart);
        if (search == zFound)
            mode = zEntryMode;
    }
    if (search == zFound)
        search = zFindEntry(file, &lineStart);
    if (search == zFailed)
        return 0;
    if (search == zEndOfFile && !zAtEnd(file, mode)) {
        zFail(file, STZ_ERR_READ);
        return 0;
    }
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

/* Frees a handle and what it holds: the stream (closing it drops the lock),
 * then the buffer the stream used, then the handle.  errno is kept, for
 * the open's failures that return through it. */
struct zHandleRelease {
    void operator()(zHandle *h) const
    {
        int cause = errno;
        if (h->pub.stream != nullptr)
            fclose(h->pub.stream);
        free(h->streamBuffer);
        free(h);
        errno = cause;
    }
};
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
    /* Every failure below returns through the owner, which frees what was
     * taken; only a complete handle is released to the caller. */
    std::unique_ptr<zHandle, zHandleRelease> h(static_cast<zHandle *>(calloc(1, sizeof(zHandle))));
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
        /* the caller may name the reason */
        *errorCode = errno == EACCES ? STZ_ERR_PERMISSION : STZ_ERR_OPEN;
        return nullptr;
    }
    /* Without this buffer the stream keeps its own, smaller one. */
    h->streamBuffer = static_cast<char *>(malloc(zStreamBufferSize));
    if (h->streamBuffer != nullptr)
        setvbuf(file->stream, h->streamBuffer, _IOFBF, zStreamBufferSize);
    if (zLock(fileno(file->stream), readOnly ? F_RDLCK : F_WRLCK, (flags & STZ_NO_WAIT) != 0,
              path) == -1) {
        *errorCode = errno == EAGAIN ? STZ_ERR_WOULD_BLOCK : STZ_ERR_LOCK;
        return nullptr;
    }
    /* A parse error met here is left in the handle for the caller's first
     * move; a failed read is not, or the file would look as if it held
     * no stanza at all. */
    stzMoveFirstStanza(file);
    if (file->lastError == stzGetErrorDescription(STZ_ERR_READ)) {
        *errorCode = STZ_ERR_READ;
        errno = h->systemError != 0 ? h->systemError : EIO;
        return nullptr;
    }
    *errorCode = 0;
    h.release();
    return file;
}

void stzFileClose(stanzaFile *file)
{
    if (file == nullptr)
        return;
    if (file->stream != nullptr) {
        struct flock lock = zWholeFile(F_UNLCK);
        fcntl(fileno(file->stream), F_SETLK, &lock);
    }
    zHandleRelease()(zOwner(file));
}

/* ---- cursor operations ------------------------------------------------ */

const char *zStableName(stanzaFile *file, const char *name, char *copy)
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
