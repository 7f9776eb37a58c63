/*
 * staterecord.h - where each installation stands: one record per
 * installation, and the lock that lets one run at a time change it.
 *
 * Place
 *   <state-dir>/<id>.state and <state-dir>/<id>.lock, where <id> is the
 *   first 32 hex digits of the SHA-256 of quorvexd.conf's canonical path
 *   (the installation is known by that path).  <state-dir> is --state-dir,
 *   by default /var/lib/quorvex-upgrade for root and
 *   $XDG_STATE_HOME/quorvex-upgrade (or ~/.local/state/quorvex-upgrade) for
 *   anyone else; it is made 0700 and must be trusted (trust.h).  It is
 *   never beside the installation's files and outlives the backup folder.
 *
 * Format (text, one item a line; a path is the rest of its line)
 *   quorvex-upgrade state 2            (records of version 1 are read alike)
 *   installation <canonical path of quorvexd.conf>
 *   first-release <3.7|3.8>             the release before the first apply
 *   release <3.7|3.8|3.9>               the release now
 *   run <none|apply|rollback> <pid>     a run under way (none: idle)
 *   set <state> <release> <name> <path> every set of this installation, oldest first;
 *                                       state: applying, applied,
 *                                       failed-rolled-back, rolled-back, restore-failed
 *   step <pending|running|done|failed> <program>     the newest set's steps
 *   file <conf|store> <sha256 before> <size before> <sha256 after|-> <path>
 *                                       every file the newest set's apply writes,
 *                                       its copy's checksum and the one right
 *                                       after the apply ("-" until then)
 *   file host <sha256 before> <size before> <sha256 after|-> <shown location>
 *                                       on a shared store, the host copies'
 *                                       checksums (after: of files/host-copy-after;
 *                                       "-" again once a rollback has put the
 *                                       host's objects back); the location with
 *                                       a URI's password as ****
 *   record-sha256 <SHA-256 of every byte above this line>
 * The record is rewritten whole (durable.h) before and after each step.
 *
 * The lock
 *   apply and rollback hold an exclusive flock(2) on <id>.lock for their
 *   whole run.  The descriptor is inherited by the programs they start, so
 *   a step that outlives a killed driver still holds the lock until it
 *   ends; /proc/locks names the holder.
 */
#ifndef QUORVEX_UPGRADE_STATERECORD_H
#define QUORVEX_UPGRADE_STATERECORD_H

#include "options.h"

#include <string>
#include <vector>

namespace upgrade {

struct RecordSet {
    std::string state;     /* applying, applied, failed-rolled-back, rolled-back, restore-failed */
    std::string release;   /* the release it was made from */
    std::string name;
    std::string path;
};

struct RecordStep {
    std::string state;     /* pending, running, done, failed */
    std::string program;
};

struct RecordFile {
    bool store = false;
    bool host = false;     /* a shared store's host copy (path: its shown location) */
    std::string before;    /* the copy's SHA-256 */
    unsigned long long size = 0;
    std::string after;     /* right after the apply; empty until then */
    std::string path;
};

struct StateRecord {
    std::string installation;
    std::string firstRelease;
    std::string release;
    std::string run = "none";
    long pid = 0;
    std::vector<RecordSet> sets;
    std::vector<RecordStep> steps;
    std::vector<RecordFile> files;
};

/* The installation's identity: quorvexd.conf's canonical path (its folder
 * resolved when the file itself is missing). */
std::string installationOf(const Options &options);

/* <state-dir>/<id>.state and .lock */
std::string recordPath(const Options &options);
std::string lockPath(const Options &options);

enum class RecordRead { None, Read, Damaged };
/* Reads the installation's record.  Damaged (with `error`) when it is cut
 * short, altered, not trusted, or names another installation. */
RecordRead readRecord(const Options &options, StateRecord &record, std::string &error);

/* Writes it durably, making the state folder when missing. */
bool writeRecord(const Options &options, const StateRecord &record, std::string &error);

/* The set of the record named by `which` (a name or a path), or null. */
RecordSet *findRecordSet(StateRecord &record, const std::string &which);

/* One line about an interrupted run, or empty when none is recorded. */
std::string interruptedLine(const Options &options, const StateRecord &record);

/* The installation lock.  take() returns true when held; otherwise `holder`
 * names who holds it (or why it could not be taken). */
class InstallLock {
public:
    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock &) = delete;
    InstallLock &operator=(const InstallLock &) = delete;
    bool take(const Options &options, std::string &holder);
    void release();

private:
    int fd_ = -1;
};

/* Whether another process holds the installation's lock (without taking
 * it): its holder, or empty. */
std::string runUnderWay(const Options &options);

/* Who holds a lock on the file, from /proc/locks (fcntl, flock and
 * open-file-description locks alike); empty when nobody but us does. */
std::string lockHolder(const std::string &path);

} // namespace upgrade

#endif
