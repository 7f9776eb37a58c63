/*
 * junctionUpgrade.h - sends the junctions of a release-3.7 backup to a
 * release-3.9 Quorvex server in one "import" task.
 *
 * The task's input attribute list holds, in this order: "version" with the
 * backup's release text, then for each junction record in file order
 * "junction data" with the whole record text (see parser.h) and "junction
 * points" with the record's junction point name.  A record without a name
 * gets its "junction points" entry with an absent (null) value, which the
 * attribute list keeps distinct from an empty name.
 *
 * Error channel: the result, and standard error: the backup's problem, or
 * the refused task (the call with its server, then each message of its
 * response).
 */
#ifndef ZQ_BACKFILL_JUNCTIONUPGRADE_H
#define ZQ_BACKFILL_JUNCTIONUPGRADE_H

#include "zqadminapi.h"

/* Precedes the junction point name inside a record. */
#define JCTPOINTTAG "<NAME>"

/* Attribute names of the "import" task's input list. */
#define IMPORT_TASK          "import"
#define IMPORT_ATTR_VERSION  "version"
#define IMPORT_ATTR_DATA     "junction data"
#define IMPORT_ATTR_POINTS   "junction points"

/*
 * Reads the backup and sends its junctions to `server`.  Returns 1 when
 * there is nothing to import (the file cannot be opened or read, is empty,
 * holds a zero byte or no junction record: nothing is sent, and one line on
 * standard error names the file and the reason), 1 after writing the
 * server's messages to standard error when the task fails, and 0 once the
 * server has taken the task.
 */
int junction_upgrade(zqadmin_context_t *ctx, const char *server, const char *backup,
                     const char *version);

/*
 * The junction point name of a record: the characters after its first
 * JCTPOINTTAG up to, not including, the next '<' (or the end of the text),
 * taken as they stand.  Returns 1 with *name a newly allocated text that
 * the caller frees, or null when the record has no JCTPOINTTAG; 0 when
 * memory runs out.
 */
int junction_point_name(const char *record, char **name);

#endif /* ZQ_BACKFILL_JUNCTIONUPGRADE_H */
