/*
 * confcarry38lib.h - rewrites a release-3.8 quorvexd.conf into the 3.9 layout.
 *
 * One pass over the input's lines writes a new file.  Each line is tested
 * against a fixed, ordered list of textual rules (case-sensitive, no stanza
 * parsing); the first rule that matches decides what is written in the
 * line's place, before it or after it, and a line no rule matches is copied
 * unchanged.  The rules insert the stanzas, entries and comment blocks that
 * 3.9 added, rename post-max-read, carry the bind-pwd value into a new
 * hv-user-pwd entry after hv-user-name, and blank out entries 3.9 dropped.
 *
 * Lines are read as by a 1024-byte line buffer: a line longer than 1023
 * bytes arrives as several pieces of at most 1023 bytes, and each piece is
 * treated as a line of its own.  Bytes are bytes: a NUL inside a line is
 * copied like any other.
 *
 * Calling sequence: migrate38conffiles(input, output) once per file pair.
 * Error channel: the returned status, and migrate38cause() for the reason
 * of a failure (nothing is written on standard error here).
 */
#ifndef ZQ_CONFCARRY38LIB_H
#define ZQ_CONFCARRY38LIB_H

#include <stdint.h>

/*
 * Rewrites the 3.8 file at inputPath into outputPath.  Returns 0 when the
 * whole input was read and the whole output written, synced and in place;
 * 1 when either file cannot be opened, read, written or closed, or memory
 * runs out, and 1
 * without touching either file when both paths name the same file (under
 * any spelling, link or symlink).
 *
 * The output is written completely or not at all (fileio.h): a new file
 * is made in the output's folder, written, fsync-ed and renamed over
 * outputPath, and the folder is fsync-ed; on any failure it is removed and
 * an existing output keeps its bytes.  The new file has no name until it is
 * complete (O_TMPFILE), then ".<output name>.confcarry38-new" until the
 * rename; where the file system has no unnamed files it is made under that
 * name from the start.  A name a killed run left is removed by the next.  Whatever
 * is at outputPath, a symlink included, is replaced, never written
 * through.  The new file's mode is the input's read and write bits (under
 * the umask), and always readable and writable by its owner.
 *
 * Written directly instead: a device or pipe at outputPath, or at the end
 * of a symlink there (/dev/stdout), and an existing output in a folder
 * where no file can be made (EACCES, EPERM, EROFS).  That last is written
 * in place as the rules do, once the input has been opened and its first
 * block read: a symlink there is not followed, group and other bits the
 * input lacks are taken away first, and on a later failure what was written
 * so far stays.
 */
int32_t migrate38conffiles(const char *inputPath, const char *outputPath);

/*
 * Why the last migrate38conffiles call failed, as "cannot read 'x.conf':
 * Is a directory": the file and the system's reason.  Empty after success.
 * Valid until the next call.
 */
const char *migrate38cause(void);

/*
 * Removes the name of the new file of a migrate38conffiles call that is
 * under way, if it has one, so that a run stopped by a signal leaves no
 * new name behind; the old output is untouched either way.
 * Async-signal-safe: meant for a stop signal's handler, which then ends
 * the program.
 */
void migrate38abandon(void);

/* The layout of a quorvexd.conf, as the rewriter's own rules tell it. */
typedef enum {
    CONF38_LAYOUT_UNKNOWN = 0, /* neither can be told */
    CONF38_LAYOUT_38,          /* a 3.8 file: the rewriter has work to do */
    CONF38_LAYOUT_39           /* a 3.9 file */
} conf38_layout_t;

/*
 * Tells the layout of the file at path: 3.9 when it holds a line that only
 * 3.9 has (a stanza header the rules insert, or the name post-max-read
 * becomes); otherwise 3.8 when it holds a comment the rules reword (the
 * old suite name's) or a heading comment among its first five lines names
 * "release 3.8"; 3.9 when that heading names "release 3.9"; else unknown.
 * Returns 0 with *layout set, or -1 with errno when the file cannot be
 * read (a folder gives EISDIR).
 */
int conf38_layout(const char *path, conf38_layout_t *layout);

#endif /* ZQ_CONFCARRY38LIB_H */
