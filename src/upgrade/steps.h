/*
 * steps.h - what an upgrade does, and running the programs that do it.
 *
 * 3.8: confcarry38 quorvexd.conf <folder>/.quorvexd.conf.quorvex-upgrade-new;
 *      when it succeeds the new file takes the old one's mode and owner and
 *      is renamed over quorvexd.conf.
 * 3.7: confcarry37 viduviv.conf zq.conf quorvexd.conf (in place); then
 *      policyseed_tool -h <host> (its upgrade mode, which then configures
 *      the host's server); then, when a 3.7 backup is given,
 *      backfill_tool -s <server> -f <backup> -v <version>.
 * The programs are started with posix_spawn from the programs folder, with
 * ZQ_POLICY_STORE set to the store and the password only in
 * ZQ_ADMIN_PASSWORD, every signal at its default disposition and none
 * blocked; both their output streams are passed through to standard error
 * and kept for the log.
 */
#ifndef QUORVEX_UPGRADE_STEPS_H
#define QUORVEX_UPGRADE_STEPS_H

#include "options.h"

#include <string>
#include <vector>

namespace upgrade {

struct FileUse {
    std::string role;     /* "quorvexd.conf", "viduviv.conf", ... */
    std::string path;
    bool changes = false;
    bool replaced = false; /* a new file is renamed over it: its folder must be writable */
    bool store = false;
    bool optional = false;
};

struct Step {
    std::string program;            /* file name in the programs folder */
    std::vector<std::string> args;  /* after argv[0] */
    std::string title;              /* one line for plans and progress */
    bool store = false;             /* works on the policy store */
};

struct Work {
    Release release = Release::Unknown;
    std::vector<FileUse> files;
    std::vector<Step> steps;
    std::string newConf;   /* 3.8: the file confcarry38 writes before the rename */
};

Work workFor(const Options &options, Release release);

struct RunOutcome {
    int status = -1;       /* exit status, 128 + signal, or -1 when it could not start */
    std::string output;    /* standard output and error as they came */
    double seconds = 0;
};

/* Runs a program of the programs folder to its end.  Its output goes to
 * standard error as it comes unless `quiet`. */
RunOutcome runProgram(const Options &options, const std::string &program,
                      const std::vector<std::string> &args, bool quiet);
/* Runs a program found in PATH (diff), standard output captured. */
RunOutcome runSystem(const std::vector<std::string> &argv);

std::string programPath(const Options &options, const std::string &program);

} // namespace upgrade

#endif
