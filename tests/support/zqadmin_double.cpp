/*
 * zqadmin_double.cpp - the scripted administration library for tests; see
 * zqadmin_double.h.
 */
#include "zqadmin_double.h"

#include "aznstandin.h"
#include "hvadmin_response.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

// Stands in for the administration library in a test by logging calls, giving scripted or default
// answers, and keeping an account of what it hands out. An entry point passes its arguments to
// record, which logs them and returns the matching script or null; answer then turns that into a
// result and a response. Lookups with no script are served from data the test set beforehand.
// Everything lives in one State: objects, arrays and strings given to the caller are entered in
// its live map by track, and zqadmin_free takes them out again. A test starts with reset, then
// sets scripts and data, then runs its code.
struct zqadmin_context_s {
    int unused;
};

struct zqadmin_group_s {
    std::string name;
    std::optional<std::string> dn;
};

struct zqadmin_acl_s {
    std::string name;
    zqdouble::Acl data;
};

namespace zqdouble {
namespace {

// Tells zqadmin_free how a pointer was allocated, since the caller passes only a void pointer. A
// new kind of object needs a value here and a matching release in that switch.
enum class Kind { Response, Group, Acl, Memory };

struct Script {
    std::string call;
    std::string object;
    Outcome outcome;
    unsigned left;  /* 0: unlimited */
    // Needed beside left because 0 there already means unlimited: a limited script that has
    // counted down to 0 would otherwise start answering without end.
    bool spent;
};

struct State {
    std::vector<Call> calls;
    std::vector<Script> scripts;
    std::vector<std::string> objectspaces;
    std::map<std::string, std::optional<std::string>> groups;
    std::map<std::string, Acl> acls;
    std::vector<std::string> replies;
    // Keyed by address, one entry for each pointer the caller still has to release. Its size is
    // what liveObjects reports.
    std::map<void *, Kind> live;
    unsigned long badFrees = 0;
    // Handed out by address and never entered in live, so passing it to zqadmin_free counts as a
    // bad free.
    zqadmin_context_s context{0};
};

State &state()
{
    // Reached through a pointer that is never deleted, so no static destructor can take the state
    // away from code that still calls in while the process ends.
    static State *s = new State; /* lives as long as the test process */
    return *s;
}

using Arg = std::optional<std::string>;

// Keeps a null pointer distinct from an empty string, so a test can tell which of the two the
// caller passed.
Arg text(const char *s)
{
    return s ? Arg(s) : std::nullopt;
}

Arg number(long value)
{
    return std::to_string(value);
}

/* Records the call and finds the outcome scripted for it, if any. */
const Outcome *record(const char *name, std::vector<Arg> args,
                      std::vector<Attribute> attributes = {})
{
    State &s = state();
    // Taken before args is moved into the log on the next line. With no arguments, or a null first
    // one, object is empty and only scripts without an object can match.
    std::string object = !args.empty() && args[0] ? *args[0] : std::string();
    s.calls.push_back(Call{name, std::move(args), std::move(attributes)});
    for (Script &script : s.scripts) {
        if (script.spent || script.call != name)
            continue;
        if (!script.object.empty() && script.object != object)
            continue;
        // With times 2 the first match leaves 1, the second leaves 0 and marks the script spent,
        // and a third call falls through to later scripts. With times 0 the first test fails, so
        // nothing is counted.
        if (script.left != 0 && --script.left == 0)
            script.spent = true;
        // Points into the scripts vector, so it holds only until script or reset changes that
        // vector. Callers use it within the same entry point.
        return &script.outcome;
    }
    return nullptr;
}

// Returns the pointer it was given, so that an allocation can be registered and handed out in one
// expression. The kind must fit the way the object was allocated, because the release depends on
// it.
template <typename T> T *track(T *object, Kind kind)
{
    state().live[object] = kind;
    return object;
}

// Allocated with strdup to pair with free in zqadmin_free. As a C string, the copy ends at the
// first zero byte.
char *copy(const std::string &s)
{
    return track(strdup(s.c_str()), Kind::Memory);
}

// An absent value becomes a null pointer with nothing tracked, so the caller has nothing to
// release for it.
char *copy(const std::optional<std::string> &s)
{
    return s ? copy(*s) : nullptr;
}

// The array and each string in it are tracked as separate allocations, and freeing the array does
// not free the names. Three names add four live entries, so the caller has to make four
// zqadmin_free calls. An empty list gives null and adds none.
char **copyArray(const std::vector<std::string> &names)
{
    if (names.empty())
        return nullptr;
    char **array = static_cast<char **>(calloc(names.size(), sizeof(char *)));
    track(array, Kind::Memory);
    for (size_t i = 0; i < names.size(); ++i)
        array[i] = copy(names[i]);
    return array;
}

/* A response of the shared response object, with the reason and messages
 * given. */
zqadmin_response_t *newResponse(unsigned long reason = 0, const std::vector<Message> &messages = {})
{
    // The owner holds the response while reason and messages are filled in; release gives it up
    // only when it is complete and about to be tracked for the caller.
    hvadmin::ResponseOwner r(hvadmin::responseNew());
    if (!r)
        throw std::bad_alloc();
    hvadmin::responseSetReason(r.get(), reason);
    for (const Message &m : messages)
        hvadmin::responseAddMessage(r.get(), m.code, m.text);
    return track(r.release(), Kind::Response);
}

/* Gives the scripted outcome (or success) through the response. */
int answer(const Outcome *scripted, zqadmin_response_t **rsp)
{
    // Null means no script matched, which is the success case: result 1 with an empty response.
    // The response is created only if the caller passed a place for it, as otherwise nobody could
    // release it.
    if (scripted == nullptr) {
        if (rsp)
            *rsp = newResponse();
        return 1;
    }
    if (rsp)
        *rsp = newResponse(scripted->reason, scripted->messages);
    return scripted->result;
}

// Builds the failure of a lookup whose name is not in the test's data: result 0, and reason 2
// repeated as the code of the single message.
int notFound(const std::string &what, zqadmin_response_t **rsp)
{
    if (rsp)
        *rsp = newResponse(2, {{2ul, "double: no such " + what}});
    return 0;
}

std::vector<std::string> namesOf(
    const std::vector<std::pair<std::string, std::optional<std::string>>> &entries)
{
    std::vector<std::string> names;
    for (const auto &e : entries)
        names.push_back(e.first);
    return names;
}

// Returns a pointer to the optional so that an unknown name (null) stays apart from an entry
// without an action (pointer to an empty optional). The pointer refers into the ACL's own list and
// ends with it. If a name occurs twice, the first entry is used.
const std::optional<std::string> *findEntry(
    const std::vector<std::pair<std::string, std::optional<std::string>>> &entries,
    const char *name)
{
    for (const auto &e : entries)
        if (name && e.first == name)
            return &e.second;
    return nullptr;
}

} // namespace

// A call without arguments reads as the name followed by "()". An absent argument and the literal
// text "(null)" look alike here; compare args when that difference matters.
std::string Call::text() const
{
    std::string out = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ", ";
        out += args[i] ? *args[i] : "(null)";
    }
    return out + ")";
}

void reset()
{
    State &s = state();
    s.calls.clear();
    s.scripts.clear();
    s.objectspaces.clear();
    s.groups.clear();
    s.acls.clear();
    s.replies.clear();
    // Only the bookkeeping is dropped. An object handed out earlier is unknown from here on, so
    // freeing it later raises badFrees instead of releasing it; release objects before calling
    // reset.
    s.live.clear();
    s.badFrees = 0;
}

void script(const std::string &call, const std::string &object, const Outcome &outcome,
            unsigned times)
{
    // Appended at the end, and record searches from the front, so a narrow script has to be added
    // before a catch-all for the same call.
    state().scripts.push_back(Script{call, object, outcome, times, false});
}

void setObjectspaces(const std::vector<std::string> &names) { state().objectspaces = names; }
void setGroup(const std::string &name, const std::optional<std::string> &dn)
{
    // Setting the same name again replaces the DN. Group objects already handed out hold their own
    // copy and do not change.
    state().groups[name] = dn;
}
void setAcl(const std::string &name, const Acl &acl) { state().acls[name] = acl; }
void setReplies(const std::vector<std::string> &lines) { state().replies = lines; }

// Refers to the log itself, not a snapshot: it grows with later calls and is emptied by reset.
const std::vector<Call> &calls() { return state().calls; }

std::vector<std::string> callTexts()
{
    std::vector<std::string> out;
    for (const Call &c : state().calls)
        out.push_back(c.text());
    return out;
}

unsigned long liveObjects() { return state().live.size(); }
unsigned long badFrees() { return state().badFrees; }

} // namespace zqdouble

using namespace zqdouble;

extern "C" {

int zqadmin_context_createdefault(const char *user, const char *password,
                                  zqadmin_context_t **ctx, zqadmin_response_t **rsp)
{
    const Outcome *o = record("zqadmin_context_createdefault", {text(user), text(password)});
    int result = answer(o, rsp);
    // The context depends on the result alone, so a scripted outcome with result 1 still yields
    // one, while other results give null.
    if (ctx)
        *ctx = result == 1 ? &state().context : nullptr;
    return result;
}

int zqadmin_group_get(zqadmin_context_t *, const char *group, zqadmin_group_t **object,
                      zqadmin_response_t **rsp)
{
    const Outcome *o = record("zqadmin_group_get", {text(group)});
    // Cleared before anything can return, so a scripted or failed lookup leaves null instead of an
    // old pointer. A script with result 1 therefore still gives no group.
    if (object)
        *object = nullptr;
    if (o)
        return answer(o, rsp);
    // A null name must not reach find, which would build a std::string from it; it is treated as
    // an unknown group.
    auto found = group ? state().groups.find(group) : state().groups.end();
    if (found == state().groups.end())
        return notFound("group", rsp);
    // Copies name and DN, so the object stays valid after setGroup or reset changes the map.
    // Without an out pointer nothing is allocated, yet the call still succeeds.
    if (object)
        *object = track(new zqadmin_group_s{found->first, found->second}, Kind::Group);
    return answer(nullptr, rsp);
}

const char *zqadmin_group_getdn(zqadmin_group_t *group)
{
    // The result of record is ignored: a matching script does not alter the DN, though the call
    // still uses up one of its limited answers.
    record("zqadmin_group_getdn", {group ? Arg(group->name) : std::nullopt});
    // Points into the group object, so it is valid until that group is freed and must not be
    // passed to zqadmin_free itself.
    return group && group->dn ? group->dn->c_str() : nullptr;
}

int zqadmin_group_create2(zqadmin_context_t *, const char *group, const char *dn, const char *cn,
                          const char *container, zqadmin_response_t **rsp)
{
    // Records and answers only. The group does not become visible to zqadmin_group_get, which sees
    // just what setGroup supplied; the other calls that create, change or delete work the same
    // way.
    return answer(record("zqadmin_group_create2",
                         {text(group), text(dn), text(cn), text(container)}),
                  rsp);
}

int zqadmin_group_setdescription(zqadmin_context_t *, const char *group, const char *description,
                                 zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_group_setdescription", {text(group), text(description)}), rsp);
}

int zqadmin_group_addmember(zqadmin_context_t *, const char *group, const char *principal,
                            zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_group_addmember", {text(group), text(principal)}), rsp);
}

int zqadmin_group_removemember(zqadmin_context_t *, const char *group, const char *principal,
                               zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_group_removemember", {text(group), text(principal)}), rsp);
}

int zqadmin_objectspace_create(zqadmin_context_t *, const char *name, int type,
                               const char *description, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_objectspace_create",
                         {text(name), number(type), text(description)}),
                  rsp);
}

int zqadmin_objectspace_list(zqadmin_context_t *, unsigned long *count, char ***names,
                             zqadmin_response_t **rsp)
{
    // Recorded without arguments, so only a script with an empty object can match this call.
    const Outcome *o = record("zqadmin_objectspace_list", {});
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    if (o)
        return answer(o, rsp);
    if (count)
        *count = state().objectspaces.size();
    if (names)
        *names = copyArray(state().objectspaces);
    return answer(nullptr, rsp);
}

int zqadmin_protobj_create(zqadmin_context_t *, const char *object, int type,
                           const char *description, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_protobj_create", {text(object), number(type), text(description)}),
                  rsp);
}

int zqadmin_protobj_delete(zqadmin_context_t *, const char *object, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_protobj_delete", {text(object)}), rsp);
}

int zqadmin_protobj_attachacl(zqadmin_context_t *, const char *object, const char *acl,
                              zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_protobj_attachacl", {text(object), text(acl)}), rsp);
}

int zqadmin_protobj_detachacl(zqadmin_context_t *, const char *object, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_protobj_detachacl", {text(object)}), rsp);
}

int zqadmin_acl_create(zqadmin_context_t *, const char *acl, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_create", {text(acl)}), rsp);
}

int zqadmin_acl_delete(zqadmin_context_t *, const char *acl, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_delete", {text(acl)}), rsp);
}

int zqadmin_acl_get(zqadmin_context_t *, const char *acl, zqadmin_acl_t **object,
                    zqadmin_response_t **rsp)
{
    const Outcome *o = record("zqadmin_acl_get", {text(acl)});
    if (object)
        *object = nullptr;
    if (o)
        return answer(o, rsp);
    // Same handling of null and unknown names as in zqadmin_group_get, with reason 2 on failure.
    auto found = acl ? state().acls.find(acl) : state().acls.end();
    if (found == state().acls.end())
        return notFound("ACL", rsp);
    // The object gets a full copy of the entries, so the list and get calls on it keep showing the
    // ACL as it was at this moment.
    if (object)
        *object = track(new zqadmin_acl_s{found->first, found->second}, Kind::Acl);
    return answer(nullptr, rsp);
}

int zqadmin_acl_setdescription(zqadmin_context_t *, const char *acl, const char *description,
                               zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_setdescription", {text(acl), text(description)}), rsp);
}

int zqadmin_acl_setuser(zqadmin_context_t *, const char *acl, const char *user,
                        const char *actions, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_setuser", {text(acl), text(user), text(actions)}), rsp);
}

int zqadmin_acl_setgroup(zqadmin_context_t *, const char *acl, const char *group,
                         const char *actions, zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_setgroup", {text(acl), text(group), text(actions)}), rsp);
}

int zqadmin_acl_setanyother(zqadmin_context_t *, const char *acl, const char *actions,
                            zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_setanyother", {text(acl), text(actions)}), rsp);
}

int zqadmin_acl_setunauth(zqadmin_context_t *, const char *acl, const char *actions,
                          zqadmin_response_t **rsp)
{
    return answer(record("zqadmin_acl_setunauth", {text(acl), text(actions)}), rsp);
}

} // extern "C"

namespace {

/* The user or group names of an ACL object, as the list calls give them. */
int listEntries(const char *call, zqadmin_acl_t *acl, bool users, unsigned long *count,
                       char ***names)
{
    const Outcome *o = record(call, {acl ? Arg(acl->name) : std::nullopt});
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    // These calls have no response parameter, so only the result of a script takes effect; its
    // reason and messages go nowhere. Count and names stay at 0 and null.
    if (o)
        return o->result;
    if (acl == nullptr)
        return 0;
    // Only names are listed, in the order the test gave them. The actions come one at a time from
    // the getuser and getgroup calls.
    std::vector<std::string> list = namesOf(users ? acl->data.users : acl->data.groups);
    if (count)
        *count = list.size();
    if (names)
        *names = copyArray(list);
    return 1;
}

} // namespace

extern "C" {

int zqadmin_acl_listusers(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listEntries("zqadmin_acl_listusers", acl, true, count, names);
}

int zqadmin_acl_listgroups(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listEntries("zqadmin_acl_listgroups", acl, false, count, names);
}

char *zqadmin_acl_getuser(zqadmin_acl_t *acl, const char *user)
{
    record("zqadmin_acl_getuser", {acl ? Arg(acl->name) : std::nullopt, text(user)});
    const std::optional<std::string> *entry = acl ? findEntry(acl->data.users, user) : nullptr;
    // The caller gets a tracked copy to release with zqadmin_free. Null covers a null ACL, an
    // unknown or null user, and an entry without an action.
    return entry ? copy(*entry) : nullptr;
}

char *zqadmin_acl_getgroup(zqadmin_acl_t *acl, const char *group)
{
    record("zqadmin_acl_getgroup", {acl ? Arg(acl->name) : std::nullopt, text(group)});
    const std::optional<std::string> *entry = acl ? findEntry(acl->data.groups, group) : nullptr;
    return entry ? copy(*entry) : nullptr;
}

char *zqadmin_acl_getunauth(zqadmin_acl_t *acl)
{
    record("zqadmin_acl_getunauth", {acl ? Arg(acl->name) : std::nullopt});
    // The optional overload of copy is chosen here, so an ACL without this entry gives null rather
    // than an empty string.
    return acl ? copy(acl->data.unauth) : nullptr;
}

char *zqadmin_acl_getanyother(zqadmin_acl_t *acl)
{
    record("zqadmin_acl_getanyother", {acl ? Arg(acl->name) : std::nullopt});
    return acl ? copy(acl->data.anyother) : nullptr;
}

int zqadmin_server_performtask(zqadmin_context_t *, const char *server, const char *task,
                               azn_attrlist_h_t *input, azn_attrlist_h_t *output,
                               unsigned long *replyCount, char ***replies,
                               zqadmin_response_t **rsp)
{
    (void)output;
    std::vector<Attribute> attributes;
    if (input) {
        unsigned long n = azn_standin_count(*input);
        for (unsigned long i = 0; i < n; ++i) {
            const char *name = nullptr;
            const char *value = nullptr;
            if (azn_standin_entry(*input, i, &name, &value))
                attributes.push_back(Attribute{name ? name : "", text(value)});
        }
    }
    // Runs after the input list is read, because the attributes are moved into the logged call.
    const Outcome *o = record("zqadmin_server_performtask", {text(server), text(task)},
                              std::move(attributes));
    // Reply lines belong to the unscripted success only. Any matching script, even one with result
    // 1, gives a count of 0 and a null array.
    if (replyCount)
        *replyCount = o ? 0 : state().replies.size();
    if (replies)
        *replies = o ? nullptr : copyArray(state().replies);
    return answer(o, rsp);
}

void zqadmin_free(void *object)
{
    if (object == nullptr)
        return;
    auto &live = state().live;
    auto found = live.find(object);
    // An unknown pointer is counted and left alone, so a second free of the same object shows up
    // as a number in the test instead of corrupting the heap.
    if (found == live.end()) {
        ++state().badFrees;
        return;
    }
    // Copied out first, because erasing the entry invalidates the iterator.
    Kind kind = found->second;
    live.erase(found);
    // Each kind is released by the counterpart of its allocation: new with delete, strdup and
    // calloc with free, and shared responses through their own delete function.
    switch (kind) {
    case Kind::Response: hvadmin::responseDelete(static_cast<zqadmin_response_t *>(object)); break;
    case Kind::Group: delete static_cast<zqadmin_group_s *>(object); break;
    case Kind::Acl: delete static_cast<zqadmin_acl_s *>(object); break;
    case Kind::Memory: free(object); break;
    }
}

} // extern "C"
