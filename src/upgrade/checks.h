/*
 * checks.h - the preconditions of an upgrade, each on its own line with
 * "ok" or the reason it fails.  Nothing here changes a file or the store.
 *
 *   programs    each program the steps run is there and executable
 *   files       each file the upgrade reads or changes is there, a regular
 *               file, readable, and writable (its folder too, where a new
 *               file replaces it) when it changes
 *   space       each file system has room for the backup copies and the
 *               edits (ZQ_UPGRADE_FREE_BYTES, when set, stands for every
 *               file system's free space: a seam for tests)
 *   locks       no other process holds a lock on a file (/proc/locks
 *               names the process)
 *   recovery    no recovery record of a killed confcarry37 run
 *   store       the store is reachable and takes the password in
 *               ZQ_ADMIN_PASSWORD ("policystore check-login")
 *   server      the server that receives the junctions is known, or is the
 *               host's own server that the policyseed_tool step configures
 *   junctions   the 3.7 backup holds junctions, and how many
 */
#ifndef QUORVEX_UPGRADE_CHECKS_H
#define QUORVEX_UPGRADE_CHECKS_H

#include "options.h"
#include "steps.h"

#include <string>
#include <vector>

namespace upgrade {

struct Check {
    std::string name;    /* what is checked, e.g. "file /etc/quorvexd.conf" */
    bool ok = false;
    std::string detail;  /* "ok", or the reason it fails; extra facts after ok */
};

struct CheckReport {
    Installation installation;
    std::vector<Check> checks;
    long junctions = -1;   /* junctions in the 3.7 backup; -1 when none is imported */
    bool allOk() const;
};

CheckReport runChecks(const Options &options, const Work &work, const Installation &installation);

/* Counts the junction records of a 3.7 backup the way backfill_tool cuts
 * them out: pieces of at most 98 characters and a newline; a piece holding
 * "ZQOBJ" and "QXROUTE" opens a record, one holding "/ZQOBJ" closes it.
 * -1 when the file cannot be read. */
long countJunctions(const std::string &path);

/* The recovery records that a killed confcarry37 run may have left for
 * the file: beside it, or in /tmp by device and inode. */
std::vector<std::string> recoveryRecordPaths(const std::string &path);

} // namespace upgrade

#endif
