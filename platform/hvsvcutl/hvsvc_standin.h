/*
 * hvsvc_standin.h - what the serviceability stand-in offers beyond the
 * suite library's own calls (declared in src/ZQCore/msg/svcapi.h).
 *
 * The stand-in keeps the library's contract as the programs rely on it:
 *   - a report is written as one line on standard error,
 *       "<program>: 0x<number>: <catalog text, filled in> [<file>:<line>]"
 *     with the catalog text's conversions filled from the arguments as
 *     their kinds string describes them (never by using a catalog text as
 *     a printf format), embedded newlines folded to blanks;
 *   - hv_msg_get_msg knows every number of the proxy's installed catalogs
 *     (built from the same tables the programs carry), every table that
 *     hv_msg_define_msg_table was given, and every catalog that another
 *     stand-in installed; any other number gives null;
 *   - hv_get_path gives the default path back.
 */
#ifndef HVSVC_STANDIN_H
#define HVSVC_STANDIN_H

#include "svcapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Makes the nth next call (1 = the very next) of the named stand-in call
 * fail once with the given status.  Calls that can fail this way:
 * "hv_svc_register", "hv_msg_define_msg_table", "hv_svc_set_progname"
 * (status set), and "hv_get_path" (returns null; the status is unused).
 * Returns 0, or -1 for a name it does not know.
 */
int hv_standin_fail_call(const char *call, unsigned nth, error_status_t status);

/* Forgets every pending failure, registration, table and program name. */
void hv_standin_reset(void);

/* Adds a catalog, as installing another library's message files would. */
void hv_standin_install_catalog(const dce_msg_table_s_t *table, unsigned32 rows);

/* What the stand-in has seen: the last nlx_set_dir argument (or null), the
 * program name in use (or null), the number of successful registrations. */
const char *hv_standin_nlx_dir(void);
const char *hv_standin_progname(void);
unsigned hv_standin_registrations(void);
/* How many times hv_msg_get_msg was called. */
unsigned hv_standin_msg_lookups(void);

#ifdef __cplusplus
}
#endif

#endif /* HVSVC_STANDIN_H */
