/*
 * skipsearch.cpp - the multi-key skip search (see skipsearch.h).
 */
#include "skipsearch.h"

#include <string.h>

namespace {

const size_t kMaxShift = kSkipKeyLen - 1;

/* A pair as one 16-bit load gives it (in the machine's byte order); the
 * tables are built through the same function, so the order does not
 * matter. */
inline unsigned pairAt(const unsigned char *s)
{
    uint16_t pair;
    memcpy(&pair, s, sizeof pair);
    return pair;
}

inline uint64_t load(const char *at)
{
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

/* The first slot to try for a key value: its top bits after a multiply. */
inline size_t slotOf(uint64_t value)
{
    return static_cast<size_t>((value * 0x9E3779B97F4A7C15ull) >> 58) % kSkipSlots;
}

/* The keys that lie at `at` (kSkipKeyLen bytes readable there). */
inline uint32_t keysAt(const skipsearch_t *s, const char *at)
{
    if (!s->starts[pairAt(reinterpret_cast<const unsigned char *>(at))])
        return 0;
    uint64_t window = load(at);
    /* There are fewer keys than slots, so an empty slot ends every probe. */
    for (size_t slot = slotOf(window);; slot = (slot + 1) % kSkipSlots) {
        if (s->keys[slot] == 0)
            return 0;
        if (s->value[slot] == window)
            return s->keys[slot];
    }
}

} // namespace

bool skipsearch_init(skipsearch_t *s, const std::string_view *keys, size_t count)
{
    if (count > kSkipMaxKeys)
        return false;
    memset(s->shift, kMaxShift, sizeof s->shift);
    memset(s->starts, 0, sizeof s->starts);
    memset(s->keys, 0, sizeof s->keys);
    for (size_t k = 0; k < count; ++k) {
        std::string_view key = keys[k];
        if (key.size() != kSkipKeyLen)
            return false;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(key.data());
        s->starts[pairAt(bytes)] = true;
        for (size_t at = 1; at < kSkipKeyLen; ++at) {
            uint8_t shift = static_cast<uint8_t>(kMaxShift - at);
            unsigned pair = pairAt(bytes + at - 1);
            if (shift < s->shift[pair])
                s->shift[pair] = shift;
        }
        uint64_t value = load(key.data());
        size_t slot = slotOf(value);
        while (s->keys[slot] != 0 && s->value[slot] != value)
            slot = (slot + 1) % kSkipSlots;
        s->value[slot] = value;
        s->keys[slot] |= uint32_t(1) << k; /* equal keys share a slot */
    }
    return true;
}

const char *skipsearch_find(const skipsearch_t *s, const char *from, const char *to, uint32_t *found)
{
    if (to - from < static_cast<ptrdiff_t>(kSkipKeyLen))
        return nullptr;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(from);
    const size_t n = static_cast<size_t>(to - from);
    const uint8_t *shift = s->shift;
    /* `last` is the offset of the window's last byte. */
    size_t last = kMaxShift;
    for (;;) {
        /* Each step waits on the loads of the one before, so while the
         * windows ahead are all in the buffer, look at the places one to
         * three full shifts on at once, and move past every full shift in
         * a row and the shift that ends the row.  Whether a pair is a full
         * shift is a toss-up in dense text, so the move is worked out
         * without branches.  Four places, not eight: text full of the keys'
         * pairs rarely shows more than one full shift in a row, and there
         * the loads of the places further on were wasted (eight places
         * took 10 to 25% more time on every generated shape). */
        while (last + 3 * kMaxShift < n) {
            size_t s1 = shift[pairAt(text + last - 1)];
            if (s1 == 0)
                break;
            size_t s2 = shift[pairAt(text + last + kMaxShift - 1)];
            size_t s3 = shift[pairAt(text + last + 2 * kMaxShift - 1)];
            size_t s4 = shift[pairAt(text + last + 3 * kMaxShift - 1)];
            /* fullK: all ones when the shifts 1 to K are all full. */
            size_t full1 = 0 - size_t(s1 == kMaxShift);
            size_t full2 = full1 & (0 - size_t(s2 == kMaxShift));
            size_t full3 = full2 & (0 - size_t(s3 == kMaxShift));
            last += (s1 + (full1 & s2)) + ((full2 & s3) + (full3 & s4));
        }
        if (last >= n)
            return nullptr;
        size_t step = shift[pairAt(text + last - 1)];
        if (step != 0) {
            last += step;
            if (last >= n)
                return nullptr;
            continue;
        }
        /* A pair that ends a key: compare the window with the keys. */
        const char *start = from + last - kMaxShift;
        uint32_t keys = keysAt(s, start);
        if (keys != 0) {
            *found = keys;
            return start;
        }
        ++last;
        if (last >= n)
            return nullptr;
    }
}
