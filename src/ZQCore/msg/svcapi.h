/*
 * svcapi.h - the suite's serviceability and message-catalog library
 * (libhvsvcutl, libhvutil), as the proxy's programs call it.
 *
 * The library itself is outside this system; this header declares the
 * calls we make of it.  Status out-parameters are 0 for success.
 *
 * Every report of the system goes through hv_svc_printf_withfile with
 *   - the web-core handle (null unless webmsg_init ran, which no tool does:
 *     the library then routes the report by its defaults),
 *   - the caller's source file, named by its path below the tree without
 *     extension ("src/ZQCore/cfgfile"), and line,
 *   - a string naming the kinds of the arguments ("%s%d", "%s%lx", ...),
 *     the conversions of the message's catalog text in order,
 *   - subcomponent 0, attribute word 0x20, the message number, the arguments.
 * An argument of kind %lx must be passed as unsigned long.
 */
#ifndef ZQ_SVCAPI_H
#define ZQ_SVCAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t unsigned32;
typedef uint32_t error_status_t;

/* A registered component; opaque to its users. */
typedef struct dce_svc_handle_s_t dce_svc_handle_s_t;

/* One subcomponent of a component; a table ends with an all-zero row. */
typedef struct {
    const char *sc_name;      /* short name, "general" */
    const char *sc_descr;     /* full name, "vodez.wco.general" */
    unsigned32 sc_descr_msgid; /* message whose catalog text is the full name */
    unsigned32 sc_level;      /* always 0 */
} dce_svc_subcomp_s_t;

/* One catalog message; tables stand in ascending order of number. */
typedef struct {
    unsigned32 message;
    const char *text;
} dce_msg_table_s_t;

/* The attribute word that every report of the system passes. */
#define ZQ_SVC_ATTRIBUTES 0x20u

void hv_svc_printf_withfile(dce_svc_handle_s_t *handle, const char *file, int line,
                            const char *argkinds, unsigned32 subcomponent,
                            unsigned32 attributes, unsigned32 message, ...);

/* Registers a component by its three-letter code; returns its handle. */
dce_svc_handle_s_t *hv_svc_register(const dce_svc_subcomp_s_t *table, const char *component,
                                    error_status_t *status);

/* Makes a component's message texts known to the library. */
void hv_msg_define_msg_table(const dce_msg_table_s_t *table, unsigned32 rows,
                             error_status_t *status);

/* Names the program in the library's reports. */
void hv_svc_set_progname(const char *name, error_status_t *status);

/* The catalog text of a number, or null; valid until the process ends. */
const char *hv_msg_get_msg(unsigned32 message, error_status_t *status);

/* The built-in default text of a number, or null. */
const char *hv_msg_get_default_msg(unsigned32 message, error_status_t *status);

/* The path in use for one of the suite's default installation paths, or null. */
const char *hv_get_path(const char *default_path);

/* Tells the national-language layer where its own files are. */
void nlx_set_dir(const char *directory);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_SVCAPI_H */
