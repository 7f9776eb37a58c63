/*
 * aznstandin.cpp - stand-in for the authorization library's attribute
 * lists.  A handle is an index into a process-wide table; 0 is never valid.
 * Memory running out gives the status kNoMemory, never an exception
 * through the C interface.
 */
#include "aznstandin.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

/* One entry: its name by number in the names table (an import repeats two
 * names a million times), its value a copy in the list's blocks or null
 * when absent.  Sixteen bytes an entry, so a list of a million junctions
 * costs little beyond the texts themselves. */
struct Entry {
    char *value;
    unsigned name;
};

/* Values are copied one after another into blocks of kBlock bytes, not each
 * into an allocation of its own: half a million short junction records
 * would otherwise cost a sixth again of their size in allocator overhead.
 * A value too large to share a block gets a block of its own.  Blocks are
 * carved from the space that the records' originals leave behind as
 * backfill_tool frees them: at 128 KiB that reuse left backfill_tool's
 * peak 7 MiB lower on 100,000 records of 1 KB than at 32 KiB (109 against
 * 116 MiB before the store is written). */
constexpr size_t kBlock = 256 * 1024;

struct List {
    std::deque<Entry> entries;   /* grows without moving what it holds */
    std::vector<char *> blocks;
    size_t room = 0;             /* bytes left at the end of the last shared block */

    ~List()
    {
        for (char *block : blocks)
            free(block);
    }
    List() = default;
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    /* A copy of the value in the list's blocks; null when memory runs out
     * (throws std::bad_alloc when the block table cannot grow). */
    char *copy(const char *value)
    {
        size_t size = strlen(value) + 1;
        char *place;
        if (size > kBlock / 4) {
            blocks.reserve(blocks.size() + 1);
            place = static_cast<char *>(malloc(size));
            if (place == nullptr)
                return nullptr;
            /* A block of its own goes before the shared one in use, so that
             * the shared block stays last. */
            blocks.insert(blocks.empty() ? blocks.end() : blocks.end() - 1, place);
        } else {
            if (size > room) {
                blocks.reserve(blocks.size() + 1);
                char *block = static_cast<char *>(malloc(kBlock));
                if (block == nullptr)
                    return nullptr;
                blocks.push_back(block);
                room = kBlock;
            }
            place = blocks.back() + (kBlock - room);
            room -= size;
        }
        memcpy(place, value, size);
        return place;
    }
};

struct Lists {
    std::map<azn_attrlist_h_t, List> live;
    std::vector<std::string> names;
    azn_attrlist_h_t next = 1;
};

Lists &lists()
{
    /* Lives as long as the process, and building it allocates nothing, so
     * no call fails merely by being the first. */
    alignas(Lists) static unsigned char storage[sizeof(Lists)];
    static Lists *all = new (storage) Lists;
    return *all;
}

unsigned nameNumber(const char *name)
{
    std::vector<std::string> &names = lists().names;
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == name)
            return static_cast<unsigned>(i);
    names.emplace_back(name);
    return static_cast<unsigned>(names.size() - 1);
}

constexpr azn_status_t kInvalidHandle = 1;
constexpr azn_status_t kNoMemory = 2;

/* Calls of azn_attrlist_add_entry left before the one that fails; 0: none. */
unsigned long gAddsBeforeFailure = 0;

} // namespace

extern "C" {

azn_status_t azn_attrlist_create(azn_attrlist_h_t *new_list)
{
    if (new_list == nullptr)
        return kInvalidHandle;
    try {
        azn_attrlist_h_t handle = lists().next;
        lists().live[handle];
        ++lists().next;
        *new_list = handle;
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    }
    return AZN_S_COMPLETE;
}

azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char *name, const char *value)
{
    if (gAddsBeforeFailure != 0 && --gAddsBeforeFailure == 0)
        return kNoMemory;
    try {
        auto found = lists().live.find(list);
        if (found == lists().live.end() || name == nullptr)
            return kInvalidHandle;
        List &l = found->second;
        unsigned number = nameNumber(name);
        char *copy = nullptr;
        if (value != nullptr && (copy = l.copy(value)) == nullptr)
            return kNoMemory;
        /* Should this fail, the copy stays in the list's blocks until the
         * list goes. */
        l.entries.push_back(Entry{copy, number});
    } catch (const std::bad_alloc &) {
        return kNoMemory;
    }
    return AZN_S_COMPLETE;
}

azn_status_t azn_attrlist_delete(azn_attrlist_h_t *list)
{
    if (list == nullptr || lists().live.erase(*list) == 0)
        return kInvalidHandle;
    *list = 0;
    return AZN_S_COMPLETE;
}

unsigned long azn_standin_count(azn_attrlist_h_t list)
{
    auto found = lists().live.find(list);
    return found == lists().live.end() ? 0 : found->second.entries.size();
}

int azn_standin_entry(azn_attrlist_h_t list, unsigned long index, const char **name,
                      const char **value)
{
    auto found = lists().live.find(list);
    if (found == lists().live.end() || index >= found->second.entries.size())
        return 0;
    const Entry &entry = found->second.entries[index];
    *name = lists().names[entry.name].c_str();
    *value = entry.value;
    return 1;
}

unsigned long azn_standin_live_lists(void)
{
    return lists().live.size();
}

void azn_standin_fail_add_entry(unsigned long nth)
{
    gAddsBeforeFailure = nth;
}

} // extern "C"
