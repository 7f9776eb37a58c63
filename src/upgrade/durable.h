/*
 * durable.h - the one way quorvex-upgrade writes a small file of its own
 * (the state record, a set's manifest and state): a new file beside it,
 * made exclusively and never through a link, written, fsync-ed and renamed
 * over the old one, then the folder fsync-ed.  A reader sees the old bytes
 * or the new ones, never a part, even after a power cut.
 */
#ifndef QUORVEX_UPGRADE_DURABLE_H
#define QUORVEX_UPGRADE_DURABLE_H

#include <string>

namespace upgrade {

/* Replaces `path` with `bytes` (mode 0600) as above.  False with `error`
 * naming the file and the system's reason; the old file is then untouched
 * and no new file is left behind. */
bool writeFileDurably(const std::string &path, const std::string &bytes, std::string &error);

/* fsync of a folder (or file) by path; false with errno set. */
bool syncPath(const std::string &path);

} // namespace upgrade

#endif
