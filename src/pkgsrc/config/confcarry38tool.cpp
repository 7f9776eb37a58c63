/*
 * confcarry38tool.cpp - confcarry38: rewrites a release-3.8 quorvexd.conf
 * into the 3.9 layout.
 *
 *   confcarry38 input-conf-path output-conf-path
 *
 * Exit status 0 on success; 1 after a usage text or a failure line on
 * standard error.
 */
#include "confcarry38lib.h"
#include "webmsg.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

/* The serviceability library looks this handle up in the program; our own
 * code never reads or writes it. */
extern "C" {
dce_svc_handle_s_t *zqauthn_svc_handle = nullptr;
}

namespace {

void usage()
{
    fputs("\nUsage: confcarry38 input-conf-path output-conf-path\n"
          "  input-conf-path         path to the quorvexd.conf of VODez 38\n"
          "  output-conf-path     path to the migrated output conf file\n\n",
          stderr);
    exit(1);
}

/* A stop signal takes the unfinished new file with it, then ends the
 * program as the signal would have. */
void stopped(int signo)
{
    migrate38abandon();
    signal(signo, SIG_DFL);
    raise(signo);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1] == nullptr || argv[2] == nullptr)
        usage();
    /* A file-size limit must show as a failed write, not kill the program
     * with a half-written output and no message. */
    signal(SIGXFSZ, SIG_IGN);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        signal(signo, stopped);
    int32_t status = migrate38conffiles(argv[1], argv[2]);
    if (status != 0 && migrate38cause()[0] != '\0')
        fprintf(stderr, "confcarry38: %s\n", migrate38cause());
    if (status != 0)
        fprintf(stderr, "\nHV 3.8 conf file migration failed (0x%08x): %s.\n\n",
                static_cast<unsigned>(status), zq_i18n_msg(static_cast<unsigned32>(status)));
    return status;
}
