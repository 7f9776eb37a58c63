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
 *   run         no run of quorvex-upgrade is under way on the installation,
 *               and none was interrupted (the state record says so)
 *   folders     the backup folder and the state folder can be made, are
 *               trusted (trust.h) and writable
 *   locks       each file can be locked as the programs lock it (when
 *               not, /proc/locks names the process that holds it)
 *   recovery    no recovery record of a killed confcarry37 run (its
 *               owner named)
 *   store       the store is reachable and takes the password in
 *               ZQ_ADMIN_PASSWORD ("policystore check-login")
 *   server      the server that receives the junctions is known, or is the
 *               host's own server that the policyseed_tool step configures
 *   junctions   the 3.7 backup holds junctions, and how many, read by
 *               backfill_tool's own reader (parser.h)
 *
 * Each check has a stable id ("file.quorvexd.conf", "space", ...) and the
 * path it is about, for --json.
 */
#ifndef QUORVEX_UPGRADE_CHECKS_H
#define QUORVEX_UPGRADE_CHECKS_H

#include "options.h"
#include "steps.h"

#include <string>
#include <vector>

namespace upgrade {

struct Check {
    std::string name;    /* what is checked, e.g. "file quorvexd.conf (/etc/quorvexd.conf)" */
    bool ok = false;
    std::string detail;  /* "ok", or the reason it fails; extra facts after ok */
    std::string id;      /* stable: "program.confcarry37", "file.zq.conf", "space", ... */
    std::string path;    /* the file or folder it is about; empty when none */
};

struct CheckReport {
    Installation installation;
    std::vector<Check> checks;
    long junctions = -1;   /* junctions in the 3.7 backup; -1 when none is imported */
    bool allOk() const;
    /* No failed check, whatever the release (a run under way fails even
     * an installation with nothing to do). */
    bool allOkBesidesRelease() const;
};

struct StateRecord;
/* `record`: the installation's state record, null when it has none;
 * `damaged`: why a record that is there cannot be read (empty: sound). */
CheckReport runChecks(const Options &options, const Work &work, const Installation &installation,
                      const StateRecord *record, const std::string &damaged);

/* Counts the junction records of a 3.7 backup with backfill_tool's own
 * reader; -1 with `why` when it cannot be read whole. */
long countJunctions(const std::string &path, std::string &why);

/* The places a recovery record of the file may be (confcarry37's names,
 * from runjournal.h). */
std::vector<std::string> recoveryRecordPaths(const std::string &path);

} // namespace upgrade

#endif
