/*
 * skipsearch.h - finds where any of a few fixed 8-byte keys occurs in a
 * buffer, looking at only a fraction of its bytes.
 *
 * Why it exists: confcarry38 must find, in files of tens of MiB, the few
 * lines that one of its rules can touch; everything else is copied as it
 * is.  Each rule's anchor holds an 8-byte key, so a line no key occurs in
 * needs no rule.  Measured on 64 MiB of generated configuration text (the
 * sample repeated, and a file of short lines with a stanza header every
 * 45 lines): trying each of the 24 anchors on every line with
 * std::string_view::find took 0.37 and 0.49 s of processor time; this
 * search over the same bytes takes 0.019 and 0.024 s (bench/confcarry38
 * gives the whole rewrite's figures against cat and sed).
 *
 * How: a multi-key Horspool search over two-byte blocks.  The window of 8
 * bytes is judged by its last two bytes: a pair that occurs in no key lets
 * the window move 7 bytes at once; a pair that occurs in a key moves it
 * just far enough to line the pair up with its last place in any key.
 * Only a pair that ends some key makes the window be compared with the
 * keys.  Configuration text mostly shows pairs no key holds, so most bytes
 * are never read.  The shifts are kept for every one of the 65536 pairs, so
 * no pair borrows a smaller shift from another; text touches only a few
 * hundred of their cache lines.
 *
 * Contract:
 * - At most kSkipMaxKeys keys, each exactly kSkipKeyLen bytes, any bytes
 *   (NUL included); equal keys are allowed and are reported together.
 * - skipsearch_find(s, from, to, &found) returns the lowest position p in
 *   [from, to - kSkipKeyLen] at which some key lies wholly, with bit i of
 *   found set for each key i that lies at p; null (found untouched) when
 *   there is none.  It reads no byte outside [from, to).
 * - The table holds no pointer into the keys: they may go once built.
 */
#ifndef ZQ_SKIPSEARCH_H
#define ZQ_SKIPSEARCH_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

const size_t kSkipKeyLen = 8;
const size_t kSkipMaxKeys = 32;

/* Slots of the table of key values: twice the keys, so that a lookup
 * mostly ends at its first slot. */
const size_t kSkipSlots = 2 * kSkipMaxKeys;

struct skipsearch_t {
    uint8_t shift[65536];          /* by the window's last pair: how far it may move */
    bool starts[65536];            /* the pairs that start some key */
    uint64_t value[kSkipSlots];    /* the keys' bytes as numbers, open addressing */
    uint32_t keys[kSkipSlots];     /* the keys with that value; 0: an empty slot */
};

/* Builds the tables for the keys.  False, and nothing usable, when there
 * are more than kSkipMaxKeys keys or one is not kSkipKeyLen bytes long. */
bool skipsearch_init(skipsearch_t *s, const std::string_view *keys, size_t count);

const char *skipsearch_find(const skipsearch_t *s, const char *from, const char *to, uint32_t *found);

#endif /* ZQ_SKIPSEARCH_H */
