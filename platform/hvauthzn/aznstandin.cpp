/*
 * aznstandin.cpp - stand-in for the authorization library's attribute
 * lists.  A handle is an index into a process-wide table; 0 is never valid.
 */
#include "aznstandin.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

/* One entry: its name by number in the names table (an import repeats two
 * names a million times), its value a copy of its own or null when absent.
 * Sixteen bytes an entry, so a list of a million junctions costs little
 * beyond the texts themselves. */
struct Entry {
    char *value;
    unsigned name;
};

struct List {
    std::deque<Entry> entries;   /* grows without moving what it holds */
    ~List()
    {
        for (Entry &e : entries)
            free(e.value);
    }
};

struct Lists {
    std::map<azn_attrlist_h_t, List> live;
    std::vector<std::string> names;
    azn_attrlist_h_t next = 1;
};

Lists &lists()
{
    static Lists *all = new Lists; /* lives as long as the process */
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

} // namespace

extern "C" {

azn_status_t azn_attrlist_create(azn_attrlist_h_t *new_list)
{
    if (new_list == nullptr)
        return kInvalidHandle;
    *new_list = lists().next++;
    lists().live[*new_list];
    return AZN_S_COMPLETE;
}

azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char *name, const char *value)
{
    auto found = lists().live.find(list);
    if (found == lists().live.end() || name == nullptr)
        return kInvalidHandle;
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr)
        return kNoMemory;
    found->second.entries.push_back(Entry{copy, nameNumber(name)});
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

} // extern "C"
