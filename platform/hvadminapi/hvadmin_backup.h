/*
 * hvadmin_backup.h - a consistent copy of a policy store, and putting one
 * back, for programs that keep a store's state aside (quorvex-upgrade's
 * backup sets).  Both go through SQLite's online backup API, so the caller
 * never reads or writes the store's files behind SQLite's back and never
 * needs to know its write-ahead log or index files.
 *
 *   hvstore_copy      the store's committed state, page by page, into a
 *                     new file (made exclusively, mode 0600, never through
 *                     a link), written whole and fsync-ed; a writer that
 *                     commits meanwhile only makes the copy start again.
 *   hvstore_put_back  the copy's pages into the store in one write
 *                     transaction of the store (same file, mode and owner),
 *                     then a checkpoint that leaves the file holding it all;
 *                     another program sees the old content or the restored
 *                     one, never a mix.
 *
 * Error channel: 0 on success; -1 with one line in `why` (the file and the
 * reason).  Nothing is printed.  A copy that fails part-way is removed.
 *
 * A store's location, without opening it (location.cpp):
 *   hvstore_is_server     1 when it is a postgresql:// or postgres:// URI
 *                         (the store is then a database that a fleet may
 *                         share, which no page copy can take), else 0.
 *   hvstore_has_password  1 when such a URI carries a password (user:pw@
 *                         or a password= parameter), else 0.
 *   hvstore_shown         the location as messages show it, a URI's
 *                         password as ****; -1 when `shown` is too small.
 */
#ifndef HVADMIN_BACKUP_H
#define HVADMIN_BACKUP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int hvstore_copy(const char *storePath, const char *copyPath, char *why, size_t whySize);
int hvstore_put_back(const char *copyPath, const char *storePath, char *why, size_t whySize);

int hvstore_is_server(const char *location);
int hvstore_has_password(const char *location);
int hvstore_shown(const char *location, char *shown, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* HVADMIN_BACKUP_H */
