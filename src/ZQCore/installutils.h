/*
 * installutils.h - where the proxy is installed.
 *
 * The install directory is fixed ("/opt/vodez"); no environment variable or
 * setting changes it.  It is set up once per process, from any thread, and
 * kept until the process ends.
 */
#ifndef ZQ_INSTALLUTILS_H
#define ZQ_INSTALLUTILS_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The proxy's install directory, "/opt/vodez"; owned by this module and
 * never freed.  Null when its copy could not be made.  Aborts the process
 * when the once-only set-up itself fails. */
const char *get_vodez_install_dir(void);

/* Module state: the directory's copy (null until set up, or when the copy
 * failed) and the once-control that guards vodez_idir_init.  Read them
 * through get_vodez_install_dir. */
extern char *vodez_idir;
extern pthread_once_t idir_once;

/* Stores a fresh copy of "/opt/vodez" in vodez_idir; run through idir_once. */
void vodez_idir_init(void);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_INSTALLUTILS_H */
