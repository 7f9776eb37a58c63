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
