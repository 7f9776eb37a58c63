/*
 * stanza.h - the suite's stanza configuration files: a locked handle with a
 * cursor, and in-place editing.
 *
 * Calling sequence
 *     int code;
 *     stanzaFile *f = stzFileOpen(path, flags, &code);   // 1 read, 2 read-write, |4 no-wait
 *     if (f == NULL) ... code says why (3, 8, 10, 11, 12, 13, 14) ...
 *     stzMoveStanza(f, "ssl");                           // cursor on its first entry
 *     while (f->entryName) { ... f->entryValue ...; stzMoveNextEntry(f); }
 *     if (f->lastError) ... the walk stopped on an error ...
 *     stzFileClose(f);                                   // releases the lock; NULL is harmless
 *
 * Error channel
 *     stzFileOpen reports through its error-code out-parameter.  Every other
 *     operation clears the handle's lastError when it starts and sets it to
 *     the error's description when it fails (null after success); an error
 *     also leaves the cursor off the end.  Callers check lastError after
 *     each call.
 *
 * Public state
 *     lastError, stanzaName, entryName and entryValue are read by callers
 *     after each call and never changed by them; entryValue is null both
 *     when no entry is current and when the entry has no value.  The
 *     handle owns the three texts.
 *
 * Editing
 *     Needs a handle opened with STZ_READ_WRITE alone: with STZ_READ_ONLY as
 *     well the stream is read-only under a shared lock, and every edit
 *     records STZ_ERR_READ_ONLY.  Each edit is in the file when it returns.
 *     - A header "[name]\n" or entry line "name = value\n" of more than 255
 *       bytes could not be read back whole: it is refused with
 *       STZ_ERR_REPLACE and nothing is written.  stzAddStanza looks for the
 *       stanza first: one that is there is found, whatever its length.
 *     - Growth is reserved without changing the size, so a process killed
 *       mid-edit leaves no zero bytes; the file can then be cut short or
 *       hold half-moved text, which only a caller's own record can undo.
 *     - STZ_ERR_REPLACE also reports a failed write, reservation or
 *       truncation (full disk, file-size limit): the file is then as it was
 *       before the edit.  Only if even restoring it fails is the scratch copy
 *       (/tmp/stzlink...) kept, and a line on standard error names it and
 *       the offset its bytes belong at.  Programs that edit should ignore
 *       SIGXFSZ so that a file-size limit shows as this error.
 *     - Text appended behind a last line without newline gets one first.
 *     - A value change or deletion replaces the entry's whole line, however
 *       long.
 *     - After stzDeleteEntry no entry is current: the next insertion goes
 *       where the removed line stood, and stzMoveNextEntry reads on from
 *       the line that followed it.
 *
 *     - A failed read of the file is an error of the operation that met it
 *       (STZ_ERR_READ), never taken for the end of the file, nor for a
 *       missing stanza or entry; that holds for the reads of an edit's
 *       tail move too (the file is then as it was).  A search that gives 0
 *       has found nothing only when lastError is null.
 *     - stzLastSystemError gives the errno behind the last recorded error
 *       (0 when no system call failed), for a message naming the reason.
 *
 * Locks
 *     An open handle holds a whole-file fcntl record lock: shared for a
 *     read-only handle, exclusive for a read-write one.  Such a lock belongs
 *     to the process: two handles of one process on the same file do not
 *     exclude each other, and closing either of them drops the process's
 *     lock on that file.
 */
#ifndef ZQ_STANZA_H
#define ZQ_STANZA_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. */
#define STZ_READ_ONLY  1u
#define STZ_READ_WRITE 2u
#define STZ_NO_WAIT    4u

/* Error codes (the descriptions come from the message catalog). */
#define STZ_ERR_NOT_OPEN        1
#define STZ_ERR_NULL_ARGUMENT   2
#define STZ_ERR_READ            3
#define STZ_ERR_REPLACE         4
#define STZ_ERR_NO_SEPARATOR    5
#define STZ_ERR_NO_BRACKET      6
#define STZ_ERR_LOCK            8
#define STZ_ERR_READ_ONLY       9
#define STZ_ERR_OPEN            10
#define STZ_ERR_INVALID_FLAGS   11
#define STZ_ERR_WOULD_BLOCK     12
#define STZ_ERR_PERMISSION      13
#define STZ_ERR_NO_MEMORY       14
#define STZ_ERR_NO_SUCH_ENTRY   15

typedef struct stanzaFile {
    FILE *stream;
    unsigned openFlags;
    const char *lastError;   /* description of the last recorded error, or null */
    off_t stanzaStart;       /* private: just after the current stanza's header */
    off_t currentLine;       /* private: start of the line the cursor stands on */
    char *entryValue;        /* the current entry's value, or null */
    char *stanzaName;        /* the current stanza's name, or null */
    char *entryName;         /* the current entry's name, or null */
} stanzaFile;

/* Opens and locks the file and puts the cursor on the first stanza's first
 * entry.  Returns the handle with *errorCode 0, or null with the code (and
 * errno): 8, 10, 11, 12, 13, 14, or STZ_ERR_READ when that first read
 * fails.  A malformed line met there does not fail the open: it is left
 * recorded in the handle. */
stanzaFile *stzFileOpen(const char *path, unsigned flags, int *errorCode);

/* Releases the lock, closes the file and frees the handle; null does nothing. */
void stzFileClose(stanzaFile *file);

/* The description of an error code; never null. */
const char *stzGetErrorDescription(int code);

/* Cursor moves.  The moves with a result give 1 when they completed without
 * error (whether anything was found is read from stanzaName and entryName)
 * and 0 after an error; the searches give 1 found, 0 not found or error. */
void stzMoveFirstStanza(stanzaFile *file);
int stzMoveNextStanza(stanzaFile *file);
int stzMoveStanza(stanzaFile *file, const char *stanza);
void stzMoveFirstEntry(stanzaFile *file);
int stzMoveNextEntry(stanzaFile *file);
int stzMoveEntryInStanza(stanzaFile *file, const char *entry);
int stzMoveEntry(stanzaFile *file, const char *stanza, const char *entry);

/* Number of entries in the current stanza, taken right after a successful
 * move; the cursor returns to the first entry bearing the name it stood on. */
unsigned stzStanzaSize(stanzaFile *file);

/* The errno of the system call whose failure the last recorded error
 * reports; 0 when no error is recorded or none came from the system. */
int stzLastSystemError(const stanzaFile *file);

/* Called by an open that has waited about a second for a lock that another
 * process holds, once per open, before it waits on: the path and the
 * holder's process id.  Null (the default) waits silently. */
typedef void (*stzLockWaitNotice)(const char *path, long holderPid);
void stzSetLockWaitNotice(stzLockWaitNotice notice);

/* Test seam: when set, asked before every write that an edit makes (to the
 * file or to its scratch copy); a non-zero result fails that write with
 * that errno.  Null (the default) in every program. */
typedef int (*stzWriteFault)(void);
void stzSetWriteFault(stzWriteFault fault);

/* Editing (read-write handles).  Each change is in the file when the call
 * returns; the outcome is read from lastError. */
void stzAddStanza(stanzaFile *file, const char *stanza);
void stzAddEntry(stanzaFile *file, const char *entry, const char *value);
void stzInsertEntry(stanzaFile *file, const char *entry, const char *value);
void stzChangeValue(stanzaFile *file, const char *value);
int stzDeleteEntry(stanzaFile *file, const char *stanza, const char *entry);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_STANZA_H */
