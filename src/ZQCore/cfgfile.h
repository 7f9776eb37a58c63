/*
 * cfgfile.h - configuration items: tables that bind stanza entries to
 * program variables, with typed conversion, and their loader.
 *
 * Calling sequence
 *     static char *user;
 *     static int32_t timeout;
 *     static const config_item_t items[] = {
 *         {CFG_TYPE_TEXT,    "server", "unix-user", &user,    false},
 *         {CFG_TYPE_INT32,   "server", "timeout",   &timeout, true},
 *     };
 *     bool complete = config_item_load("/etc/x.conf", items, 2);
 *
 * Error channel
 *     The result is false when the file cannot be opened (one report,
 *     0x38ad509a, with the path and the stanza library's open code, 3 when
 *     its first read failed; no target touched) or when at least one item was missing without a
 *     default (one report, 0x38ad509c, per such item; its target keeps
 *     its value, the other items are still loaded).  Reports go through
 *     the serviceability library under the name "src/ZQCore/cfgfile".
 *
 * Ownership
 *     The tables and the texts they point to belong to the caller; the
 *     loader only reads them.  What the loader stores (copied texts, lists
 *     of texts, key/value lists) belongs to the caller from then on and is
 *     released with free(): every text, every list array and every
 *     key/value array comes from malloc.  The loader never frees what a
 *     target held before: a target that owns something must be released
 *     by the caller before it is loaded again.
 *
 * Type codes (what `target` points at, and what a missing entry with
 * `hasDefault` set stores)
 *     0, 1  char *            a new copy of the value          null
 *     2, 10 std::string       assigned the value               ""
 *     3     uint16_t          low 16 bits of the number        0
 *     4     uint16_t          low 16 bits of the number        nothing: the
 *                             target keeps the value the caller put there,
 *                             which is this type's whole point next to 3
 *     5, 6  int32_t           the number                       0
 *     7     one byte (bool or 1 for yes/y/true/t/1 in any case 0
 *           unsigned char)    else 0
 *     8     char **           null-ended array of new copies of the values
 *                             of the run of same-named entries  empty array
 *     9     kvlist_t          the whole stanza                 (never)
 *     >10   anything          nothing is stored                nothing
 *
 *     The suite's own builds bind types 2 and 10 to its two platform
 *     string classes; this build binds both to std::string, the owning
 *     string type of the standard library, so a table that uses them can
 *     only be declared from C++.
 *
 *     A value text is the entry's value, or "" for an entry without one.
 *     Numbers convert like strtol base 10 on a 32-bit long: leading blanks,
 *     an optional sign, digits up to the first other character, no digits
 *     give 0, numbers out of range give the nearest 32-bit limit.
 */
#ifndef ZQ_CFGFILE_H
#define ZQ_CFGFILE_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CFG_TYPE_TEXT = 0,
    CFG_TYPE_TEXT_ALT = 1,
    CFG_TYPE_STRING = 2,
    CFG_TYPE_INT16 = 3,
    CFG_TYPE_INT16_KEEP = 4,
    CFG_TYPE_INT32 = 5,
    CFG_TYPE_INT32_ALT = 6,
    CFG_TYPE_BOOL = 7,
    CFG_TYPE_TEXT_LIST = 8,
    CFG_TYPE_KVLIST = 9,
    CFG_TYPE_ZSTRING = 10
};

/* One configuration item. */
typedef struct config_item_t {
    uint32_t type;          /* type code, above */
    const char *stanza;     /* the stanza that holds the entry */
    const char *entry;      /* the entry's name (not used by type 9) */
    void *target;           /* the variable that receives the value; null receives nothing */
    bool hasDefault;        /* a missing entry stores the type's default instead of a report */
} config_item_t;

/* One entry of a key/value list. */
typedef struct kvlist_entry_t {
    char *key;              /* owned copy of the entry's name; null once removed */
    char *value;            /* owned copy of the value, "" for none; null once removed */
    uint32_t keyLength;     /* strlen(key) */
    uint32_t valueLength;   /* strlen(value) */
} kvlist_entry_t;

/*
 * The entries of a whole stanza.  The array holds as many slots as the
 * stanza had entries; `count` is the number of slots that hold an entry
 * (a slot whose key is null holds none).  An empty list has count 0 and no
 * array.  The loader fills the slots from the first forwards, so the
 * entries stand in file order and the cursor ends just past the last.
 */
typedef struct kvlist_t {
    int32_t count;
    kvlist_entry_t *entries;
    kvlist_entry_t *cursor; /* the slot to be filled next */
} kvlist_t;

/* Fills one slot of a key/value list with copies of an entry's name and
 * value ("" for an entry without one) and their lengths; false when memory
 * runs out, the slot then untouched.  The one fill that every loader of a
 * whole stanza uses, whichever way it walks the array. */
bool kvlist_fill_slot(kvlist_entry_t *slot, const char *key, const char *value);

/* Loads `count` items from the stanza file at `path`, in array order; true
 * when every item was found, defaulted or (type 9) processed.  A type-9
 * item always counts as processed: a missing stanza, or one whose entries
 * cannot be counted for a malformed line, leaves the record as it was;
 * otherwise the record is overwritten with the stanza's entries from its
 * first one (also when an earlier item left the cursor inside it), and a
 * malformed line met while they are copied ends the list there. */
bool config_item_load(const char *path, const config_item_t *items, unsigned count);

/* The errno of a read failure (not the end of the file) that
 * config_item_load met since the last call, or 0.  The item it met it on
 * made the result false without a report: a search's item is left as it
 * was, a list of texts is stored as null, and a whole stanza's record is
 * left as it was or emptied (never a part of the stanza).  A caller that must not go on without the
 * item asks here.  Clears. */
int config_item_read_failure(void);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_CFGFILE_H */
