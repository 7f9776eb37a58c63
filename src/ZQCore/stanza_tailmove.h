/*
 * stanza_tailmove.h - private to the stanza library: replacing a range of an
 * open stanza file by a text, with the rest of the file (its tail) moved
 * through a scratch file.  Not installed; users of stanza.h never include it.
 *
 * Calling sequence
 *     // The handle holds the exclusive lock of a read-write open, so no
 *     // cooperating process reads or writes the file until the call returns.
 *     int replaced = zReplaceText(file->stream, start, end, text, len);
 *     if (replaced <= 0)                           // errno says why
 *         return zFail(file, replaced < 0 ? STZ_ERR_READ : STZ_ERR_REPLACE);
 *     // The stream stands at the end of the file: seek before reading on.
 *
 * The steps, and what is true when one fails
 *     1. Flush the stream, stat the file, check 0 <= start <= end <= size
 *        (EINVAL).  Nothing is written.
 *     2. Create the scratch file in /tmp, private to the caller (mode
 *        0600): unnamed where /tmp can hold such a file (so that a killed
 *        edit leaves nothing there), else a new /tmp/stzlinkXXXXXX made
 *        exclusively.  Nothing is written.
 *     3. Take the copy block (ENOMEM when it cannot be had), copy the bytes
 *        [start, size) to the scratch file, and reserve the room that the file
 *        grows by (EFBIG beyond the file-size limit; a full disk where the
 *        file system can reserve).  The file is untouched and the scratch
 *        file removed.
 *     4. Write the text at start, copy the scratch file's bytes from
 *        end - start behind it, and set the new size.  On a failure here the
 *        whole scratch copy is written back at start and the old size set:
 *        the file is then as it was, the scratch file is removed and errno
 *        names the first failure.  Only when even that fails is the scratch
 *        file kept, the only copy of the old tail, under a fresh
 *        /tmp/stzlinkXXXXXX name: one line on standard error names it and
 *        the offset its bytes belong at.
 *     5. Whatever step 4 gave, seek the stream to the end of the file: this
 *        drops its read-ahead, which the writes have made stale.  Should the
 *        seek fail, the result is 0 even though the file may hold the edit.
 *     Every failure gives 0 with errno set, or -1 when it was a read (of
 *     the file or of its scratch copy) that failed; the caller records
 *     STZ_ERR_REPLACE or STZ_ERR_READ.  A copy block that cannot be
 *     allocated is STZ_ERR_REPLACE too: STZ_ERR_NO_MEMORY belongs to the
 *     open alone.
 *
 * Writes
 *     Every write of an edit, to the file and to the scratch file, goes
 *     through one helper that first asks the test seam of stzSetWriteFault
 *     (stanza.h); a file-size limit shows as EFBIG when the program ignores
 *     SIGXFSZ.
 */
#ifndef ZQ_STANZA_TAILMOVE_H
#define ZQ_STANZA_TAILMOVE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "fileio.h"

/* Replaces the bytes from start up to end by the text; the rest of the file
 * follows unchanged, byte for byte.  1 on success; 0 when a write or another
 * step failed, -1 when a read failed (see above). */
int zReplaceText(FILE *stream, off_t start, off_t end, const char *text, size_t textLen);

/* The owner of one scratch file: it closes the file and removes it when it
 * goes, unless keep() was called, and leaves errno as it found it. */
class zScratchFile {
public:
    /* Creates the file; false (errno set) when it cannot be made. */
    bool create();
    int fd() const { return file_.fd(); }
    /* The file outlives its owner under a fresh /tmp/stzlink name: it holds
     * bytes that are nowhere else.  False (errno) when no name could be
     * given. */
    bool keep();
    const char *name() const { return file_.name().c_str(); }

private:
    zqio::NewFile file_;
};

#endif /* ZQ_STANZA_TAILMOVE_H */
