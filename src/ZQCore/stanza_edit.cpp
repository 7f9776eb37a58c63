/*
 * stanza_edit.cpp - the editing calls of the stanza library: adding a
 * stanza, adding, inserting, changing and deleting an entry.  Each changes
 * the file through the tail move (stanza_tailmove.h), then puts the cursor
 * where stanza.h says.
 */
#include "stanza.h"
#include "stanza_handle.h"
#include "stanza_tailmove.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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
        int replaced = zReplaceText(stream, offset, offset, joined, len + 1);
        if (replaced > 0)
            *lineAt = offset + 1;
        return replaced;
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

/* What adding and inserting an entry share: the checks, the line as it
 * will be written, and the name and value copied where no edit moves them. */
struct zNewEntry {
    char line[zPieceSize];
    size_t len;
    char nameCopy[zPieceSize], valueCopy[zPieceSize];
    const char *name, *value;
};

/* True when the entry may be written; otherwise the error is recorded. */
static bool zPrepareEntry(stanzaFile *file, const char *entry, const char *value, zNewEntry *out)
{
    if (file == nullptr)
        return false;
    if (file->stream == nullptr)
        zSetError(file, STZ_ERR_NOT_OPEN);
    else if (entry == nullptr || file->stanzaName == nullptr)
        zSetError(file, STZ_ERR_NULL_ARGUMENT);
    else if (!zWritable(file))
        zSetError(file, STZ_ERR_READ_ONLY);
    else {
        file->lastError = nullptr;
        if (zFormatEntry(out->line, &out->len, entry, value)) {
            out->name = zStableName(file, entry, out->nameCopy);
            out->value = zStableName(file, value, out->valueCopy);
            return true;
        }
        zSetError(file, STZ_ERR_REPLACE);
    }
    return false;
}

void stzInsertEntry(stanzaFile *file, const char *entry, const char *value)
{
    zNewEntry e;
    if (zPrepareEntry(file, entry, value, &e))
        zInsertEntryHere(file, e.line, e.len, e.name, e.value);
}

void stzAddEntry(stanzaFile *file, const char *entry, const char *value)
{
    zNewEntry e;
    if (!zPrepareEntry(file, entry, value, &e))
        return;
    if (stzMoveEntryInStanza(file, e.name))
        return stzChangeValue(file, e.value);
    if (file->lastError != nullptr)
        return;
    /* The search left the current line at the end of the stanza. */
    zInsertEntryHere(file, e.line, e.len, e.name, e.value);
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
    int replaced = zReplaceText(file->stream, file->currentLine, end, line, len);
    if (replaced <= 0)
        return zFail(file, replaced < 0 ? STZ_ERR_READ : STZ_ERR_REPLACE);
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
        /* A search that failed to read has not shown the entry missing. */
        if (file->lastError != stzGetErrorDescription(STZ_ERR_READ))
            zSetError(file, STZ_ERR_NO_SUCH_ENTRY);
        return 0;
    }
    off_t end;
    if (!zReadWholeLine(file->stream, file->currentLine, &end)) {
        zFail(file, STZ_ERR_READ);
        return 0;
    }
    int replaced = zReplaceText(file->stream, file->currentLine, end, "", 0);
    if (replaced <= 0) {
        zFail(file, replaced < 0 ? STZ_ERR_READ : STZ_ERR_REPLACE);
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
