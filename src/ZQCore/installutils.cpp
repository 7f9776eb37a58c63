/*
 * installutils.cpp - the proxy's install directory, set up once per process.
 */
#include "installutils.h"
#include "envtools_internal.h"

#include <cstdlib>
#include <cstring>

static const char kInstallDir[] = "/opt/vodez";

extern "C" {

char *vodez_idir = nullptr;
pthread_once_t idir_once = PTHREAD_ONCE_INIT;

void vodez_idir_init(void)
{
    char *copy = static_cast<char *>(zq_env_malloc(sizeof kInstallDir));
    if (copy != nullptr)
        memcpy(copy, kInstallDir, sizeof kInstallDir);
    vodez_idir = copy;
}

const char *get_vodez_install_dir(void)
{
    /* Without a working once-control the directory's state is unknown. */
    if (pthread_once(&idir_once, vodez_idir_init) != 0)
        abort();
    return vodez_idir;
}

} // extern "C"
