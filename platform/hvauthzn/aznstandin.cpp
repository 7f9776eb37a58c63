/*
 * aznstandin.cpp - stand-in for the authorization library's attribute
 * lists.  A handle is an index into a process-wide table; 0 is never valid.
 */
#include "aznstandin.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, std::optional<std::string>>;

struct Lists {
    std::map<azn_attrlist_h_t, std::vector<Entry>> live;
    azn_attrlist_h_t next = 1;
};

Lists &lists()
{
    static Lists *all = new Lists; /* lives as long as the process */
    return *all;
}

constexpr azn_status_t kInvalidHandle = 1;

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
    found->second.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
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
    return found == lists().live.end() ? 0 : found->second.size();
}

int azn_standin_entry(azn_attrlist_h_t list, unsigned long index, const char **name,
                      const char **value)
{
    auto found = lists().live.find(list);
    if (found == lists().live.end() || index >= found->second.size())
        return 0;
    const Entry &entry = found->second[index];
    *name = entry.first.c_str();
    *value = entry.second ? entry.second->c_str() : nullptr;
    return 1;
}

unsigned long azn_standin_live_lists(void)
{
    return lists().live.size();
}

} // extern "C"
