/*
 * confcarry37tool.cpp - confcarry37: migrates a release-3.7 configuration
 * (viduviv.conf and zq.conf) into an existing release-3.9 configuration
 * file.
 *
 *     confcarry37 viduviv-conf-path zq-conf-path output-conf-path
 *
 * Exit status: 0, 1 for a wrong command line, a refused 3.9 path, a failed
 * write or a stop signal (the 3.9 file is then as it was), else the stanza
 * library's code for a file it could not open or read.
 */
#include "confcarry37lib.h"

#include "webmsg.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

/* The authentication component's serviceability handle, which the suite's
 * libraries look for in every program that links them; this tool never
 * registers the component. */
extern "C" {
dce_svc_handle_s_t *zqauthn_svc_handle = nullptr;
}

[[noreturn]] static void usage(void)
{
    fputs("\nUsage: confcarry37 viduviv-conf-path zq-conf-path output-conf-path\n"
          "  viduviv-conf-path    path to the 3.7 viduviv.conf\n"
          "  zq-conf-path         path to the 3.7 zq.conf\n"
          "  output-conf-path     path to the migrated output conf file\n\n",
          stderr);
    exit(1);
}

/* Says once per file which process holds the lock that a run waits for
 * (the 3.7 files are opened once per item). */
static void lockWaitNotice(const char *path, long holderPid)
{
    static std::set<std::string> told;
    if (told.insert(path).second)
        fprintf(stderr, "confcarry37: waiting for '%s', locked by process %ld\n", path, holderPid);
}

int main(int argc, char **argv)
{
    if (argc != 4)
        usage();

    /* A file-size limit then shows as a failed write, which the migration
     * reports, instead of killing the process half-way through an edit. */
    signal(SIGXFSZ, SIG_IGN);
    stzSetLockWaitNotice(lockWaitNotice);

    int status = migrate37conffiles(argv[1], argv[2], argv[3]);
    if (status != 0)
        fprintf(stderr, "\nHV 3.7 conf file migration failed (0x%08x): %s.\n\n",
                static_cast<unsigned>(status), zq_i18n_msg(static_cast<unsigned32>(status)));
    return status;
}
