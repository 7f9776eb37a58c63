/*
 * trust.h - which folders and files quorvex-upgrade may believe.
 *
 * A backup set is put back over root's files and the state record decides
 * what is put back, so neither may be something another local user could
 * have made or can still change.  As OpenSSH's StrictModes does, every
 * folder on the way is checked:
 *   - a symbolic link on the way is owned by root or by the running user;
 *   - every folder of the resolved path is owned by root or by the running
 *     user and no group or other may write it, except a sticky folder such
 *     as /tmp, whose entries only their owners can change;
 *   - the folder or file itself belongs to the running user and no group
 *     or other may write it.
 * Each function returns an empty text when the path can be trusted, or one
 * line saying which path and why not.
 */
#ifndef QUORVEX_UPGRADE_TRUST_H
#define QUORVEX_UPGRADE_TRUST_H

#include <string>
#include <sys/stat.h>

namespace upgrade {

/* A folder of our own (the backup folder, a set, the state folder). */
std::string untrustedFolder(const std::string &path);

/* A file we made inside a trusted folder: a regular file, not a link,
 * ours, no write for group or other. */
std::string untrustedFile(const std::string &path);

/* The same for what fstat or lstat said of it. */
std::string untrustedStat(const std::string &path, const struct stat &st, bool folder);

/* The folder that `path` would be made in: the nearest existing folder on
 * its way, which must be trusted (used before a folder is created). */
std::string untrustedParent(const std::string &path);

} // namespace upgrade

#endif
