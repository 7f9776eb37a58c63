/*
 * runjournal.h - the recovery record of a run that edits a file in place:
 * the file's original bytes, kept until the run is over, so that the file
 * ends either wholly edited or exactly as it was, even when the run is
 * killed or the machine loses power.
 *
 * Name and place (runjournal_places lists them in this order)
 *     1. Beside the file F, named after F's canonical path (every symlink of
 *        its folder and of F resolved, so that any spelling of F finds it):
 *            <dirname>/.<basename>.confcarry37-journal
 *        Not used when anyone may write that folder.
 *     2. Where it cannot be kept there (a folder the user may not write or
 *        anyone may, a read-only file system), in a folder that only the
 *        running user may write, made 0700 when missing:
 *            root:    /var/lib/confcarry37/journal.<st_dev>.<st_ino>
 *            others:  $XDG_STATE_HOME/confcarry37/journal.<st_dev>.<st_ino>
 *                     or ~/.local/state/confcarry37/... without it
 *        (F's device and inode numbers in decimal); one line on standard
 *        error says so.  A folder that is not the user's, or that others
 *        may write, is no such place; with neither place the run fails
 *        before its first edit, with one line saying why.
 *     3. Looked at, never written: /tmp/confcarry37-journal.<st_dev>.<st_ino>,
 *        where earlier builds kept it.
 *     A record is named only once it is complete (created unnamed where
 *     the file system allows, else as "<name>.new" and renamed), and never
 *     over another one, so a record under its name is whole unless
 *     something damaged it later.
 *
 *     Every candidate is opened without following a symlink and without
 *     waiting (O_NOFOLLOW | O_NONBLOCK) and checked before a byte is read:
 *     anything but a regular file of the running user that no one else may
 *     write (a symlink, a FIFO, a folder, someone else's file) is ignored
 *     with one line, never applied and never a reason to stop.  A record
 *     of the user's with more than one name (a hard link made while a run
 *     was under way) is refused: applied later from the other name it
 *     would undo the edits made since; the line says that F may be half
 *     migrated and which record holds its original bytes.
 *
 * Format (version 1; integers little-endian)
 *     offset  0  8 bytes   magic "QVXRJNL\0"
 *     offset  8  u32       version, 1
 *     offset 12  u32       0 (reserved)
 *     offset 16  u64       st_dev of F
 *     offset 24  u64       st_ino of F
 *     offset 32  u64       n, the size of F before the run
 *     offset 40  n bytes   F's original bytes
 *     offset 40+n  u32     CRC-32 (IEEE 802.3, as zlib's crc32) of the
 *                          40 + n bytes before it
 *     A record is valid when its length is exactly 44 + n, the magic,
 *     version and checksum match, it is a regular file owned by the user
 *     who runs the program, and it names F's device and inode; where the
 *     file system keeps birth times, F must also be older than the record
 *     (an inode number can be used again by a newer file).
 *
 * Life of a record (the caller holds F's exclusive lock throughout)
 *     runjournal_recover   before anything else: a valid record for F at
 *                          one of the places is
 *                          written back into F (same inode), F is fsync-ed,
 *                          the record removed and its folder fsync-ed; one
 *                          line on standard error says so.  A damaged record,
 *                          or one that names another file, is left alone and
 *                          refused.
 *     runjournal_begin     copies F into a new record (mode 0600: it holds
 *                          the configuration's secrets),
 *                          fsyncs it and its folder.
 *     runjournal_commit    after the last edit: fsync F, remove the record,
 *                          fsync its folder.
 *     runjournal_rollback  on failure: write the original bytes back in
 *                          place, cut F to its old size, fsync, remove the
 *                          record, fsync its folder.  F is then byte for byte
 *                          what it was.  If that fails the record is kept
 *                          (and named on standard error): the next run of the
 *                          same command restores from it.
 *
 * Error channel
 *     0 success, -1 failure with errno set; the messages on standard error
 *     begin with the program name given.  No descriptor of F is opened or
 *     closed here: F is reached only through the caller's descriptor, whose
 *     process-wide record lock any close of another descriptor would drop.
 */
#ifndef ZQ_RUNJOURNAL_H
#define ZQ_RUNJOURNAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RUNJOURNAL_SUFFIX ".confcarry37-journal"
#define RUNJOURNAL_SCRATCH_PREFIX "/tmp/confcarry37-journal."
#define RUNJOURNAL_ROOT_FOLDER "/var/lib/confcarry37"

typedef struct runjournal_t {
    int fd;              /* the open record while a run lasts; -1 otherwise */
    char path[4096];     /* where the record is */
    uint64_t dev, ino;   /* the file it belongs to */
    uint64_t size;       /* the file's size before the run */
} runjournal_t;

/* What runjournal_recover found. */
#define RUNJOURNAL_NONE      0  /* no record: nothing to do */
#define RUNJOURNAL_RESTORED  1  /* F was put back from a record */
#define RUNJOURNAL_REFUSED   2  /* a damaged or foreign record: left alone, said so */
#define RUNJOURNAL_FAILED    3  /* a record could not be read or applied (errno) */

/* The record's place beside the file; false when the name does not fit. */
int runjournal_path_beside(const char *filePath, char *out, size_t outSize);
/* The record's old place in the scratch folder (looked at, never written). */
void runjournal_path_scratch(uint64_t dev, uint64_t ino, char *out, size_t outSize);

/* Writes every place a record of the file may be, in lookup order (beside
 * its canonical path, the private folder, the old /tmp name), at most max;
 * returns how many (0 when the file cannot be stat-ed). */
size_t runjournal_places(const char *filePath, char out[][4096], size_t max);

/* Looks for a record of the file (descriptor fd, opened read-write and
 * locked, path as given) at both places and applies a valid one. */
int runjournal_recover(int fd, const char *filePath, const char *program);

/* Creates the record of the file's present bytes; 0, or -1 (errno) when no
 * record could be made, or RUNJOURNAL_NO_PLACE when there is no place for
 * one (the line saying why is written): the file has not been touched. */
#define RUNJOURNAL_NO_PLACE (-2)
int runjournal_begin(runjournal_t *journal, int fd, const char *filePath, const char *program);

/* The run succeeded: the file's new bytes are made durable, then the record
 * goes.  0, or -1 (errno) when the file could not be synced: the record
 * then stays. */
int runjournal_commit(runjournal_t *journal, int fd);

/* The run failed: the file gets its original bytes back, then the record
 * goes.  0, or -1 (errno) when that failed: the record is kept and named. */
int runjournal_rollback(runjournal_t *journal, int fd, const char *program);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_RUNJOURNAL_H */
