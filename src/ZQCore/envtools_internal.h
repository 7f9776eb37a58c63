/*
 * envtools_internal.h - what the environment and install-directory tests
 * may see.  Not for the programs.
 */
#ifndef ZQ_ENVTOOLS_INTERNAL_H
#define ZQ_ENVTOOLS_INTERNAL_H

#include <stddef.h>

/* The allocator of every text composed for the environment (here, in the
 * search-path set-up and in the serviceability start-up) and of the install
 * directory's copy; malloc by default.  Tests swap it for one that fails. */
extern void *(*zq_env_malloc)(size_t size);

#endif
