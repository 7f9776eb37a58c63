/*
 * backupset.h - backup sets: a copy of every file an upgrade changes,
 * taken before the first change, and the way back to them.
 *
 * Layout
 *   <backup-dir>/                     mode 0700, made when missing
 *     <YYYYMMDDTHHMMSSZ>[-N]/         one set per apply run, mode 0700
 *       manifest                      what the set holds (below), mode 0600
 *       files/<n>-<file name>         the copies, mode 0600
 *       files/<n>-host-copy           on a shared store: this host's own
 *                                     objects before the apply (sharedstore.h)
 *       files/host-copy-after         and right after it, mode 0600; its
 *                                     checksum is in the state record
 *       state                         "applying", "applied", "failed, rolled back",
 *                                     "rolled back", or "restore failed"
 *       log                           the run: each step with its time and
 *                                     the programs' own output
 *
 * Manifest (text, one record a line)
 *   quorvex-upgrade backup set 2
 *   release <3.7|3.8>
 *   created <YYYY-MM-DDTHH:MM:SSZ>
 *   file <sha256> <size> <mode, octal> <uid> <gid> <conf|store|host> <copy> <original path>
 *   ...
 *   manifest-sha256 <sha256 of every byte above this line>
 * The original path is the rest of the line; a path with a newline is
 * refused when the set is made.  A "host" line is a host copy: its
 * original is the store's location as messages show it (a URI's password
 * as ****), never the password.  Sets of version 1 (no host lines) are
 * read as well.
 *
 * Every folder and file of a set must belong to the running user and be
 * writable by no one else, reached through no link or folder another user
 * can change (trust.h); sets are read and written without following links.
 *
 * A set is written in full and fsync-ed (copies, manifest, folders) before
 * the upgrade changes anything.  The policy store is copied and put back
 * by the store library (hvadmin_backup.h, SQLite's online backup API): the
 * copy is the store's committed state, and putting it back restores that
 * content in place, in one transaction of the store.  A store that a fleet
 * shares is kept as a host copy instead (sharedstore.h), written through
 * a new file that is fsync-ed and renamed into place like every file of
 * the set.
 */
#ifndef QUORVEX_UPGRADE_BACKUPSET_H
#define QUORVEX_UPGRADE_BACKUPSET_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace upgrade {

struct SetFile {
    std::string original;  /* absolute path of the installation's file */
    std::string copy;      /* name below files/ */
    std::string sha256;    /* hex */
    unsigned long long size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool store = false;    /* an SQLite store: copied and restored as one */
    bool host = false;     /* a host copy of a shared store (original: its shown location) */
};

/* What a set takes of a shared store: the host's own objects. */
struct HostCopyRequest {
    std::string store;     /* the location, as the steps get it */
    std::string shown;     /* as messages show it */
    std::string host;
    std::string server;
};

/* The name below files/ of the copy taken right after the apply. */
extern const char kAfterCopy[];

struct BackupSet {
    std::string path;      /* the set's folder */
    std::string name;      /* its last path element */
    std::string release;
    std::string created;
    std::vector<SetFile> files;
};

/* Makes a new set in `backupDir` holding copies of the files; `stores`
 * marks which of them are policy stores; `host`, when not null, adds a
 * host copy of a shared store, taken after the files.  False with `error`
 * set when it could not be made whole (what was made is removed). */
bool createSet(const std::string &backupDir, const std::string &release,
               const std::vector<std::string> &files, const std::vector<bool> &stores,
               const HostCopyRequest *host, BackupSet &set, std::string &error);

/* Takes the host copy of what the apply left (files/host-copy-after) and
 * gives its checksum.  False with `error` when it cannot be taken whole. */
bool takeAfterCopy(const BackupSet &set, const HostCopyRequest &host, std::string &sha256,
                   std::string &error);

/* Reads a host copy of the set (a name below files/): only one that is ours,
 * never through a link, and only when its checksum is `sha256`. */
bool readHostCopy(const BackupSet &set, const std::string &copy, const std::string &sha256,
                  std::string &bytes, std::string &error);

/* Reads a set's manifest; false with `error` when it is missing, cut short
 * or altered (its own checksum does not match). */
bool readSet(const std::string &path, BackupSet &set, std::string &error);

/* Checks every copy against the manifest: present, same size, same
 * checksum.  Returns the problems found, none for a sound set. */
std::vector<std::string> verifySet(const BackupSet &set);

/* Puts every file back byte for byte, with its mode and owner, each
 * through a new file renamed over the original; a store's content is put
 * back in place by the store library.  A host copy is not one of them: it
 * is put back through sharedstore.h by the caller, first.  Returns the
 * problems met (none on success). */
std::vector<std::string> restoreSet(const BackupSet &set);

/* The sets in the folder, oldest first (their names sort by time). */
std::vector<std::string> listSets(const std::string &backupDir);

/* The set's state word(s), and setting it (written and fsync-ed). */
std::string readState(const BackupSet &set);
void writeState(const BackupSet &set, const std::string &state);
/* Appends text to the set's log. */
void appendLog(const BackupSet &set, const std::string &text);

/* Opens the file and takes the whole-file write lock that the programs
 * take before they edit it, waiting (with one line on standard error
 * naming the holder) while another process holds it.  The descriptor, or
 * -1 when the file cannot be opened; closing it releases the lock. */
int lockForReplace(const std::string &path);

/* SHA-256 of a file, in hex; empty when it cannot be read. */
std::string fileSha256(const std::string &path);

} // namespace upgrade

#endif
