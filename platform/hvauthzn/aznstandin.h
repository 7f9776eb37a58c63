/*
 * aznstandin.h - what the attribute-list stand-in offers beyond the
 * authorization library's own calls (declared in
 * src/pkgsrc/config/aznapi.h): reading a list back, for the administration
 * stand-in that receives it and for tests.
 *
 * Kept of the real contract: a list is an ordered sequence of entries, each
 * a name and a string value, added at the end; names and values are copied.
 * A value given as null is kept as absent, distinct from the empty string.
 */
#ifndef AZN_STANDIN_H
#define AZN_STANDIN_H

#include "aznapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of entries, or 0 for an unknown handle. */
unsigned long azn_standin_count(azn_attrlist_h_t list);

/* Entry i: 1 with *name and *value set (value null when absent), 0 when out
 * of range.  The texts belong to the list. */
int azn_standin_entry(azn_attrlist_h_t list, unsigned long index, const char **name,
                      const char **value);

/* Number of lists created and not yet deleted (leak checks in tests). */
unsigned long azn_standin_live_lists(void);

/* Test seam: the nth call of azn_attrlist_add_entry from now (1 for the
 * next) fails as if memory had run out; 0 takes a pending failure back. */
void azn_standin_fail_add_entry(unsigned long nth);

#ifdef __cplusplus
}
#endif

#endif
