/*
 * zqmsgtables.h - the proxy's five message components: for each, its
 * subcomponent table (ended by an all-zero row) and its message table
 * (rows in ascending order of number), with the message table's row count.
 *
 * These tables are the one copy of the proxy's catalog texts.  webmsg_init
 * registers them with the serviceability library; the suite's installed
 * catalogs are built from the same tables.
 */
#ifndef ZQ_MSGTABLES_H
#define ZQ_MSGTABLES_H

#include "svcapi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const dce_svc_subcomp_s_t webcore_svc_table[];
extern const dce_msg_table_s_t webcore_svc_g_table[];
extern const unsigned32 webcore_svc_g_table_rows;

extern const dce_svc_subcomp_s_t drl_svc_table[];
extern const dce_msg_table_s_t drel_svc_g_table[];
extern const unsigned32 drel_svc_g_table_rows;

extern const dce_svc_subcomp_s_t webmisc_svc_table[];
extern const dce_msg_table_s_t webmisc_svc_g_table[];
extern const unsigned32 webmisc_svc_g_table_rows;

extern const dce_svc_subcomp_s_t nsupper_svc_table[];
extern const dce_msg_table_s_t nsupper_svc_g_table[];
extern const unsigned32 nsupper_svc_g_table_rows;

extern const dce_svc_subcomp_s_t adm_svc_table[];
extern const dce_msg_table_s_t adm_svc_g_table[];
extern const unsigned32 adm_svc_g_table_rows;

#ifdef __cplusplus
}
#endif

#endif /* ZQ_MSGTABLES_H */
