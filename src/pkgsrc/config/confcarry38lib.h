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
 * Error channel: the returned status, nothing else (no reports, no output
 * on standard error).
 */
#ifndef ZQ_CONFCARRY38LIB_H
#define ZQ_CONFCARRY38LIB_H

#include <stdint.h>

/*
 * Rewrites the 3.8 file at inputPath into outputPath.  Returns 0 when the
 * whole input was read and the whole output written and closed, 1 when
 * either file cannot be opened, read, written or closed, and 1 without
 * touching either file when both paths name the same file (under any
 * spelling, link or symlink).  A created output gets at most the input's
 * permissions; an existing output whose mode is wider than the input's is
 * narrowed to the bits both share before anything is written into it.  On a
 * failure after the output was opened, what was written so far stays.
 */
int32_t migrate38conffiles(const char *inputPath, const char *outputPath);

#endif /* ZQ_CONFCARRY38LIB_H */
