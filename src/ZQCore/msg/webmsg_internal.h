/*
 * webmsg_internal.h - what the message cache's tests may see of it.
 * Not for the programs.
 */
#ifndef ZQ_WEBMSG_INTERNAL_H
#define ZQ_WEBMSG_INTERNAL_H

#include <stddef.h>

/* The allocator of the cache array and of fallback texts; calloc by default.
 * Tests swap it for one that fails, to reach the out-of-memory paths. */
extern void *(*zq_i18n_calloc)(size_t count, size_t size);

/* Capacity and use of the cache, in entries. */
int zq_i18n_cache_size(void);
int zq_i18n_cache_used(void);

/* The system log as the serviceability start-up uses it: openlog, a line
 * at a priority, closelog.  Tests swap them to watch the log. */
extern void (*zq_svc_openlog)(const char *ident, int option, int facility);
extern void (*zq_svc_syslog)(int priority, const char *text);
extern void (*zq_svc_closelog)(void);

#endif
