/*
 * stanza_handle.h - private to the stanza library: the handle behind a
 * stanzaFile, and what the library's files share (error recording, the
 * piece reader).  Not installed; users of stanza.h never include it.
 *
 * The library's files
 *     stanza.cpp           error texts, the piece reader (its glibc fast path
 *                          fenced in one section), the line format, the line
 *                          search, open and close, the cursor moves
 *     stanza_edit.cpp      the editing calls
 *     stanza_tailmove.cpp  the tail move under every edit (stanza_tailmove.h)
 *
 * The file is read in pieces of at most 255 bytes, so every text that the
 * handle names (stanza name, entry name, entry value) fits in 256 bytes.  The
 * handle therefore carries three fixed buffers of that size and its public
 * text pointers point into them (or are null): a scan of a large file makes
 * no allocation per line.
 */
#ifndef ZQ_STANZA_HANDLE_H
#define ZQ_STANZA_HANDLE_H

#include "stanza.h"

#include <string.h>

/* The read buffer of one piece: 255 bytes and the terminator. */
constexpr int zPieceSize = 256;

/* What stzFileOpen allocates: the public handle first, then its buffers. */
struct zHandle {
    stanzaFile pub;
    char stanzaBuf[zPieceSize];
    char entryBuf[zPieceSize];
    char valueBuf[zPieceSize];
    char *streamBuffer;
    int systemError; /* errno of the last failed system call that failed an operation */
};

inline zHandle *zOwner(stanzaFile *file)
{
    return reinterpret_cast<zHandle *>(file);
}

/* Sets one of the handle's texts to a copy of len bytes (at most 255). */
inline char *zSetText(char *buffer, const char *text, size_t len)
{
    if (len > zPieceSize - 1)
        len = zPieceSize - 1;
    memmove(buffer, text, len);
    buffer[len] = '\0';
    return buffer;
}

inline void zClearEntry(stanzaFile *file)
{
    file->entryName = nullptr;
    file->entryValue = nullptr;
}

/* Records an error: no stanza or entry is current and the cursor is off the
 * end of the file. */
void zSetError(stanzaFile *file, int code);

/* Records an error that a failed system call caused, keeping its errno. */
void zFail(stanzaFile *file, int code);

/* Reads one piece of at most 255 bytes into buf (which must hold 256) and
 * moves *pos on by the bytes it took: 1.  At the end of the file 0; when the
 * read fails -1 (errno says why): a failed read is never taken for the end,
 * or a migration would go on with the rest of the file unseen.  Zero bytes
 * in a line are counted like any other byte.  (stanza.cpp, in the section
 * that holds the glibc fast path.) */
int zReadPiece(FILE *stream, char *buf, off_t *pos);

/* The handle's own texts change while a search runs: a name that points at
 * one of them is copied into copy (256 bytes) and the copy given back. */
const char *zStableName(stanzaFile *file, const char *name, char *copy);

#endif /* ZQ_STANZA_HANDLE_H */
