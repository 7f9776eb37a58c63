/*
 * webmsg.h - message texts by number, and the serviceability start-up.
 *
 * Message lookup
 *   zq_i18n_msg(number) gives the text of a message number: from a
 *   process-wide cache, else from the suite's catalog, else a fallback text
 *   naming the number ("Unknown message number (0x00000001).").  Every text
 *   it hands out stays valid until the process ends and is never freed by
 *   the caller; the first answer for a number is final for the process.
 *   The cache is for one thread at a time.
 *
 * Serviceability
 *   The five component handles are null until webmsg_init registers the
 *   components; no tool runs it, so reports pass a null web-core handle and
 *   the library routes them by its defaults.
 *
 * Serviceability start-up
 *   webmsg_init(program name) runs once per process (init_svc): it sets the
 *   locale from the environment, opens the system log, builds NLSPATH,
 *   sets HV_SVC_ROUTING_FILE (only when unset) and HVWEBDIR to the install
 *   directory, names the program to the library and registers the five
 *   components.  It changes process-wide state without a lock: call it at
 *   the start of a single-threaded program.  Failures are written to the
 *   system log and standard error, or reported by message number.
 */
#ifndef ZQ_WEBMSG_H
#define ZQ_WEBMSG_H

#include "svcapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The text of a message number; never null (see the module comment). */
const char *zq_i18n_msg(unsigned32 number);

/* The catalog's default text of a number, uncached; else the fallback. */
const char *zq_i18n_msgC(unsigned32 number);

/* Prints the cache to standard output (a diagnostic). */
void dump_zq_i18n_cache(void);

/* The fallback format, one conversion for the number; writable. */
extern char i18nfailure[35];

/* The components' serviceability handles. */
extern dce_svc_handle_s_t *webcore_svc_handle;
extern dce_svc_handle_s_t *drl_svc_handle;
extern dce_svc_handle_s_t *webmisc_svc_handle;
extern dce_svc_handle_s_t *nsupper_svc_handle;
extern dce_svc_handle_s_t *adm_svc_handle;

/* 1 once webmsg_init has had the program name accepted; never reset. */
extern int init_svc;

/* Brings up serviceability; 1 when it is up (or already was), 0 on
 * failure.  The program name is kept by the system log while it is open,
 * so it must outlive the call (argv[0] does). */
int webmsg_init(const char *progname);

/* Registers one component by its three-letter code with its subcomponent
 * table, then its message table of `count` rows.  The handle goes to
 * *handle; *status is 0 on success, else the failing call's status, which
 * is also reported (0x38ad5097 for the registration, 0x38ad5098 for the
 * message table). */
void webmsg_init_catalog(const char *code, const dce_svc_subcomp_s_t *subcomponents,
                         const dce_msg_table_s_t *messages, unsigned32 count,
                         dce_svc_handle_s_t **handle, error_status_t *status);

/* Puts the suite's and then the install directory's catalog entries in
 * front of NLSPATH (so the install directory's come first); 0 on success,
 * non-zero when a directory is unknown or a prepend failed. */
int init_nlspath(void);

/* Puts "<dir>/nls/msg/%L/%N" and then "<dir>/nls/msg/%L/%N.cat" in front
 * of NLSPATH; 0 on success, 1 for a null directory or a failure. */
int add_dir_to_nlspath(const char *directory);

#ifdef __cplusplus
}
#endif

/*
 * ZQ_REPORT(file, argkinds, message, args...) reports one message on the
 * web-core handle with the caller's line, subcomponent 0 and the attribute
 * word every report passes.  `file` is the unit's path below the tree
 * without extension, for example "src/ZQCore/cfgfile".
 */
#define ZQ_REPORT(file, argkinds, message, ...)                                      \
    hv_svc_printf_withfile(webcore_svc_handle, (file), __LINE__, (argkinds), 0,      \
                           ZQ_SVC_ATTRIBUTES, (message), __VA_ARGS__)

#endif /* ZQ_WEBMSG_H */
