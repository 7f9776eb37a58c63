/*
 * aznapi.h - the attribute lists of the suite's authorization library
 * (libhvauthzn), as backfill_tool uses them: an ordered list of named
 * string values.
 */
#ifndef ZQ_AZNAPI_H
#define ZQ_AZNAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long azn_status_t;
typedef unsigned long azn_attrlist_h_t;
typedef char *azn_string_t;

#define AZN_S_COMPLETE 0ul

/* Creates an empty list. */
azn_status_t azn_attrlist_create(azn_attrlist_h_t *new_list);

/* Adds one entry at the end of the list; the name and value are copied. */
azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char *name,
                                    const char *value);

/* Releases the list and sets the handle to an invalid value. */
azn_status_t azn_attrlist_delete(azn_attrlist_h_t *list);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_AZNAPI_H */
