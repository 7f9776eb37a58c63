// Writes one new file beside a target and commits it, for the fault tests
// that run it under injected system-call failures and signals:
//     fileio_driver <target> <own name> <bytes> replace|noreplace
// Exit status 0 after a commit; 1 with the failed step on standard error.
// SIGTERM removes a pending new file's name, then ends the program as the
// signal would.
#include "fileio.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void stopped(int signo)
{
    zqio::removePendingNewFile();
    signal(signo, SIG_DFL);
    raise(signo);
}

const char *stepName(zqio::NewFile::Step step)
{
    static const char *const kNames[] = {"none", "sync", "name", "close", "place", "sync the folder"};
    return kNames[step];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: fileio_driver <target> <own name> <bytes> replace|noreplace\n");
        return 2;
    }
    signal(SIGTERM, stopped);
    zqio::NewFile file;
    if (!file.create(argv[1], 0640, argv[2], true)) {
        fprintf(stderr, "create: %s\n", strerror(errno));
        return 1;
    }
    if (!zqio::writeAt(file.fd(), argv[3], strlen(argv[3]), 0)) {
        fprintf(stderr, "write: %s\n", strerror(errno));
        return 1;
    }
    bool replace = strcmp(argv[4], "replace") == 0;
    if (!file.commit(replace ? zqio::NewFile::REPLACE : zqio::NewFile::NO_REPLACE)) {
        fprintf(stderr, "%s: %s\n", stepName(file.failedStep()), strerror(errno));
        return 1;
    }
    return 0;
}
