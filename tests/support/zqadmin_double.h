/*
 * zqadmin_double.h - a scripted test double of the administration library
 * (src/pkgsrc/config/zqadminapi.h), linked into a test in place of the
 * library.
 *
 * What it does
 *   - Records every administration call, in order, with its arguments as
 *     texts (integers in decimal, absent strings kept absent).  For
 *     zqadmin_server_performtask it also records the entries of the input
 *     attribute list, read back through the attribute-list stand-in, with
 *     absent values kept distinct from empty ones.  Reading a response and
 *     zqadmin_free are not recorded as calls.
 *   - Answers every call with success (result 1, an empty response with
 *     reason 0) unless a scripted outcome matches it.  Lookups answer from
 *     the data the test gave: objectspaces, groups with their DNs, ACLs with
 *     their entries; an unknown group or ACL fails with reason 2.
 *   - Tracks what it hands out, so that a test can see that the caller
 *     released every response, group, ACL, name array, name and action
 *     string exactly once.
 *
 * Calling sequence in a test
 *     zqdouble::reset();
 *     zqdouble::script("zqadmin_group_addmember", "securitygroup",
 *                      {0, 2, {{0x38a2c0a4ul, "The group securitygroup does not exist."}}});
 *     ... run the code under test ...
 *     EXPECT_EQ(zqdouble::callTexts(), (std::vector<std::string>{...}));
 *     EXPECT_EQ(zqdouble::liveObjects(), 0u);
 *
 * The double is for one thread at a time.
 */
#ifndef ZQADMIN_DOUBLE_H
#define ZQADMIN_DOUBLE_H

#include "zqadminapi.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zqdouble {

struct Message {
    unsigned long code;  /* what zqadmin_response_getcode gives */
    std::string text;    /* what zqadmin_response_getmessage gives */
};

/* What a call gives: its result, and the reason and messages of its
 * response. */
struct Outcome {
    int result = 0;
    unsigned long reason = 0;
    std::vector<Message> messages;
};

struct Attribute {
    std::string name;
    std::optional<std::string> value;  /* absent when the entry had no value */
    bool operator==(const Attribute &other) const
    {
        return name == other.name && value == other.value;
    }
};

struct Call {
    std::string name;                               /* "zqadmin_acl_setuser" */
    std::vector<std::optional<std::string>> args;   /* the arguments after the context */
    std::vector<Attribute> attributes;              /* performtask: the input list */
    /* "zqadmin_acl_setuser(default-quorvex, vir_arazaz, TcmdbBvarxls)";
     * an absent argument shows as (null). */
    std::string text() const;
};

/* An ACL as zqadmin_acl_get gives it; an entry whose action is absent makes
 * its getter give null. */
struct Acl {
    std::vector<std::pair<std::string, std::optional<std::string>>> users;
    std::vector<std::pair<std::string, std::optional<std::string>>> groups;
    std::optional<std::string> anyother;
    std::optional<std::string> unauth;
};

/* Forgets every call, script and datum; releases nothing the caller holds. */
void reset();

/*
 * Calls of `call` whose first argument after the context (the group, ACL,
 * object or server; for the ACL-object calls, the ACL's name) equals
 * `object`, or any when `object` is empty, give `outcome`.  `times` limits
 * how many matching calls it answers (0: all).  Scripts are tried in the
 * order given; the first one with answers left wins.
 */
void script(const std::string &call, const std::string &object, const Outcome &outcome,
            unsigned times = 0);

/* The names zqadmin_objectspace_list gives (none at first). */
void setObjectspaces(const std::vector<std::string> &names);
/* A group that zqadmin_group_get finds, with its DN or none. */
void setGroup(const std::string &name, const std::optional<std::string> &dn);
/* An ACL that zqadmin_acl_get finds. */
void setAcl(const std::string &name, const Acl &acl);
/* The reply lines zqadmin_server_performtask gives (none at first). */
void setReplies(const std::vector<std::string> &lines);

/* The administration calls so far, in order. */
const std::vector<Call> &calls();
/* The same as texts (Call::text). */
std::vector<std::string> callTexts();

/* Things handed out and not yet released with zqadmin_free. */
unsigned long liveObjects();
/* zqadmin_free calls with a pointer the double did not hand out (or had
 * already taken back). */
unsigned long badFrees();

} // namespace zqdouble

#endif
