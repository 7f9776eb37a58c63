// Configure, unconfigure and upgrade against the scripted administration
// library: the calls made, where a failure stops or is passed over, the
// exact reports on standard error, the results, and that everything handed
// out is released.
#include "expected_calls.h"
#include "qxconfig.h"
#include "zqadmin_double.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using zqdouble::Outcome;


/* A failure with the given reason and two messages. */
Outcome failure(unsigned long reason, int result = 0)
{
    // The reason comes first in the parameters but second in Outcome: failure(3, 7) is result 7
    // with reason 3.
    return Outcome{result, reason, {{0x38a2c0a4ul, "first message"}, {0x38a2c0a5ul, "second"}}};
}

// A report is the line naming the call followed by this, so an empty line stands before each
// message.
const std::string kTwoMessages = "\nfirst message\n\nsecond\n";

struct Outcomes {
    int result;
    std::string err;
    Calls calls;
};

// Runs one operation and gathers what it returned, wrote and called. The release checks sit here,
// so every scenario that goes through run() makes them, also those that leave early on a failure.
Outcomes run(const std::function<int()> &body)
{
    testing::internal::CaptureStderr();
    int result = body();
    // Braced initialisers are evaluated from left to right, and by then body has finished, so both
    // the captured text and the call list are complete.
    Outcomes r{result, testing::internal::GetCapturedStderr(), zqdouble::callTexts()};
    EXPECT_EQ(zqdouble::liveObjects(), 0u) << "something handed out was not released";
    EXPECT_EQ(zqdouble::badFrees(), 0u);
    return r;
}

class QxConfig : public testing::Test {
protected:
    void SetUp() override
    {
        // The tests also call SetUp() themselves between scenarios, since the framework runs it
        // only once for a whole table; reset() drops the scripts, groups and calls of the scenario
        // before.
        zqdouble::reset();
        // Configure derives the DNs of the two su- groups from this one, so without it the run
        // fails at su-admins.
        zqdouble::setGroup("zqacld-servers", std::string(kDn));
    }
};

TEST_F(QxConfig, ConfigureScenarios)
{
    struct Scenario {
        const char *name;
        std::function<void()> script;
        int result;
        std::string err;
        Calls calls;
    };
    // Positions in kFullConfigure: 3 memberships and the objectspace put the ACL at 4, its 8 calls
    // put the server object at 12, and su-admins follows at 13 with 5 calls, so su-excluded starts
    // at 18. A scenario that fails at position n expects the first n + 1 calls.
    const size_t aclStart = 4, objectAt = 12, adminsAt = 13, excludedAt = 18;
    // Reason 1 means "there already" for the calls that create something or add a member, and
    // configure goes on. The calls that fill in the ACL do not get this leniency: reason 1 stops
    // them like any other. An ACL that exists is not filled in at all, so the expected calls jump
    // from its creation at 4 to the server object at 12. When zqacld-servers has no DN, or one
    // that does not contain its name, the groups are made with an empty DN.
    const Scenario scenarios[] = {
        {"everything new", [] {}, 1, "", kFullConfigure},
        {"everything there already",
         [] {
             // These four calls answer with reason 1, and nothing is reported although messages
             // came with it.
             zqdouble::script("zqadmin_group_addmember", "", failure(1));
             zqdouble::script("zqadmin_objectspace_create", "", failure(1));
             zqdouble::script("zqadmin_acl_create", "", failure(1));
             zqdouble::script("zqadmin_protobj_create", "", failure(1));
             // The group exists but has no DN. Being found is enough: after the lookup nothing
             // more is asked about it.
             zqdouble::setGroup("su-admins", std::nullopt);
             zqdouble::setGroup("su-excluded", std::nullopt);
         },
         1, "",
         join({memberships("quorvexd/web1"), kObjectspace, {kAcl[0]},
               serverObject("/Quorvex/web1"),
               {"zqadmin_group_get(su-admins)", "zqadmin_group_get(su-excluded)"}})},
        {"membership fails",
         [] { zqdouble::script("zqadmin_group_addmember", "quorvex-servers", failure(2)); }, 0,
         "zqadmin_group_addmember(quorvex-servers)\n" + kTwoMessages, first(kFullConfigure, 2)},
        {"membership fails with its own result",
         [] { zqdouble::script("zqadmin_group_addmember", "securitygroup", failure(3, 7)); }, 7,
         "zqadmin_group_addmember(securitygroup)\n" + kTwoMessages, first(kFullConfigure, 1)},
        {"objectspace fails",
         [] { zqdouble::script("zqadmin_objectspace_create", "", failure(2)); },
         0, "zqadmin_objectspace_create(/Quorvex)\n" + kTwoMessages, first(kFullConfigure, 4)},
        {"ACL creation fails",
         [] { zqdouble::script("zqadmin_acl_create", "", failure(2)); }, 0,
         "zqadmin_acl_create(default-quorvex)\n" + kTwoMessages, first(kFullConfigure, aclStart + 1)},
        {"ACL there already is left alone",
         [] { zqdouble::script("zqadmin_acl_create", "", failure(1)); }, 1, "",
         join({first(kFullConfigure, aclStart + 1),
               Calls(kFullConfigure.begin() + objectAt, kFullConfigure.end())})},
        {"ACL description fails",
         [] { zqdouble::script("zqadmin_acl_setdescription", "", failure(2)); }, 0,
         "zqadmin_acl_setdescription(default-quorvex)\n" + kTwoMessages,
         first(kFullConfigure, aclStart + 2)},
        {"zq-admin entry fails",
         [] { zqdouble::script("zqadmin_acl_setgroup", "", failure(2), 1); }, 0,
         "zqadmin_acl_setgroup(zq-admin)\n" + kTwoMessages, first(kFullConfigure, aclStart + 3)},
        {"quorvex-servers entry fails, reason 1 included",
         [] {
             // The last argument limits the outcome to one use. The first call, for zq-admin,
             // therefore succeeds, and the second, for quorvex-servers, meets the failure scripted
             // next.
             zqdouble::script("zqadmin_acl_setgroup", "", Outcome{1, 0, {}}, 1);
             zqdouble::script("zqadmin_acl_setgroup", "", failure(1));
         },
         0, "zqadmin_acl_setgroup(quorvex-servers)\n" + kTwoMessages,
         first(kFullConfigure, aclStart + 4)},
        {"administrator entry fails with reason 1",
         [] { zqdouble::script("zqadmin_acl_setuser", "", failure(1)); }, 0,
         "zqadmin_acl_setuser(vir_arazaz)\n" + kTwoMessages, first(kFullConfigure, aclStart + 5)},
        {"any-other entry fails",
         [] { zqdouble::script("zqadmin_acl_setanyother", "", failure(2)); }, 0,
         "zqadmin_acl_setanyother()\n" + kTwoMessages, first(kFullConfigure, aclStart + 6)},
        {"unauthenticated entry fails, reported with its historic name",
         [] { zqdouble::script("zqadmin_acl_setunauth", "", failure(2)); }, 0,
         "zqadmin_acl_setunuath()\n" + kTwoMessages, first(kFullConfigure, aclStart + 7)},
        {"attach fails",
         [] { zqdouble::script("zqadmin_protobj_attachacl", "", failure(2)); }, 0,
         "zqadmin_protobj_attachacl(/Quorvex)\n" + kTwoMessages, first(kFullConfigure, objectAt)},
        {"server object fails",
         [] { zqdouble::script("zqadmin_protobj_create", "", failure(2)); }, 0,
         "zqadmin_protobj_create(/Quorvex/web1)\n" + kTwoMessages,
         first(kFullConfigure, objectAt + 1)},
        {"server object there already",
         [] { zqdouble::script("zqadmin_protobj_create", "", failure(1)); }, 1, "", kFullConfigure},
        {"su-admins there already, su-excluded made",
         [] { zqdouble::setGroup("su-admins", std::nullopt); }, 1, "",
         join({first(kFullConfigure, adminsAt), {"zqadmin_group_get(su-admins)"},
               newGroup("su-excluded", kExcludedDn, kSuExcluded)})},
        {"zqacld-servers missing",
         [] { zqdouble::reset(); }, 0,
         "zqadmin_group_get(zqacld-servers)\n\ndouble: no such group\n"
         "qxazn_get_group_dn(su-admins) failed.\n",
         first(kFullConfigure, adminsAt + 2)},
        {"zqacld-servers without a DN",
         [] { zqdouble::setGroup("zqacld-servers", std::nullopt); }, 1, "",
         join({first(kFullConfigure, adminsAt), newGroup("su-admins", "", kSuAdmins),
               newGroup("su-excluded", "", kSuExcluded)})},
        {"zqacld-servers DN without its name",
         [] { zqdouble::setGroup("zqacld-servers", std::string("cn=acl,o=acme")); }, 1, "",
         join({first(kFullConfigure, adminsAt), newGroup("su-admins", "", kSuAdmins),
               newGroup("su-excluded", "", kSuExcluded)})},
        {"group creation fails",
         [] { zqdouble::script("zqadmin_group_create2", "su-excluded", failure(2)); }, 0,
         "zqadmin_group_create2(su-excluded)\n" + kTwoMessages,
         first(kFullConfigure, excludedAt + 4)},
        {"group made by another run since the lookup",
         [] { zqdouble::script("zqadmin_group_create2", "su-admins", failure(1)); }, 1, "",
         join({first(kFullConfigure, adminsAt + 4),
               newGroup("su-excluded", kExcludedDn, kSuExcluded)})},
        {"group description fails with 0",
         [] { zqdouble::script("zqadmin_group_setdescription", "su-admins", failure(2)); }, 0,
         "zqadmin_group_setdescription(su-admins)\n" + kTwoMessages,
         first(kFullConfigure, adminsAt + 5)},
        {"group description gives another non-1 result: returned, not reported",
         [] { zqdouble::script("zqadmin_group_setdescription", "su-admins", failure(2, 9)); },
         9, "", first(kFullConfigure, adminsAt + 5)},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        // Before the script, because reset() would wipe what the scenario has just set up.
        SetUp();
        s.script();
        // Host web1 with no registry type and no instance gives the principal quorvexd/web1 and
        // the object /Quorvex/web1, the names that kFullConfigure is built with.
        Outcomes r = run([] { return qxazn_config(nullptr, "web1", nullptr, 0, ""); });
        // The result of the failing call is passed on as it is, so a membership that answers 7
        // makes configure return 7 and not 0.
        EXPECT_EQ(r.result, s.result);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.calls, s.calls);
    }
}

TEST_F(QxConfig, PrincipalAndServerObjectNames)
{
    // Only the exact text active_directory changes the slash of the principal to a dash; other
    // case or a trailing blank does not count. The instance goes in front of the principal but at
    // the end of the object, and is left out when instFlag is 0, as the "ignored" row shows.
    struct Case {
        const char *host;
        const char *regType;
        int instFlag;
        const char *instance;
        const char *principal;
        const char *object;
    } cases[] = {
        {"web1", nullptr, 0, "", "quorvexd/web1", "/Quorvex/web1"},
        {"web1", "ldap", 0, "", "quorvexd/web1", "/Quorvex/web1"},
        {"web1", "active_directory", 0, "", "quorvexd-web1", "/Quorvex/web1"},
        {"web1", "Active_Directory", 0, "", "quorvexd/web1", "/Quorvex/web1"},
        {"web1", "active_directory ", 0, "", "quorvexd/web1", "/Quorvex/web1"},
        {"web1", nullptr, 1, "i2", "i2-quorvexd/web1", "/Quorvex/web1-i2"},
        {"web1", "active_directory", 1, "i2", "i2-quorvexd-web1", "/Quorvex/web1-i2"},
        {"a.example.com", nullptr, 0, "ignored", "quorvexd/a.example.com",
         "/Quorvex/a.example.com"},
    };
    for (const Case &c : cases) {
        // A null registry type is spelled out as "(none)", because adding a null pointer to a
        // std::string is undefined.
        SCOPED_TRACE(std::string(c.host) + " " + (c.regType ? c.regType : "(none)") + " " +
                     c.instance);
        char *principal = qxazn_get_principal(c.host, c.regType, c.instFlag, c.instance);
        ASSERT_NE(principal, nullptr);
        EXPECT_STREQ(principal, c.principal);
        // The caller owns the returned string and releases it with free().
        free(principal);

        SetUp();
        // With both groups there already the run is shorter, and the positions checked below do
        // not move, since the groups come last.
        zqdouble::setGroup("su-admins", std::nullopt);
        zqdouble::setGroup("su-excluded", std::nullopt);
        Outcomes r = run([&] { return qxazn_config(nullptr, c.host, c.regType, c.instFlag, c.instance); });
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(first(r.calls, 3), memberships(c.principal));
        // Position 12 is the server object: 3 memberships, 1 objectspace and 8 ACL calls come
        // before it.
        EXPECT_EQ(r.calls.at(12), serverObject(c.object)[0]);
    }
    // Without a host no name can be formed, and null is the answer that the next test builds on.
    EXPECT_EQ(qxazn_get_principal(nullptr, nullptr, 0, ""), nullptr);
}

TEST_F(QxConfig, NoPrincipalMeansNoCalls)
{
    // The null host makes the principal fail, and it is built before the first administration
    // call, so nothing has been changed when configure gives up.
    Outcomes r = run([] { return qxazn_config(nullptr, nullptr, nullptr, 0, ""); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "qxazn_get_principal failed.\n");
    EXPECT_TRUE(r.calls.empty());

    r = run([] { return qxazn_unconfig(nullptr, nullptr, nullptr, 0, ""); });
    EXPECT_EQ(r.result, 0);
    // Unconfigure writes this message with parentheses after the name and configure without them;
    // both forms are compared exactly.
    EXPECT_EQ(r.err, "qxazn_get_principal() failed.\n");
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(QxConfig, ErrorReportForms)
{
    zqadmin_response_t *rsp = nullptr;
    zqdouble::script("zqadmin_acl_delete", "", failure(2));
    // Serves only to obtain a response that carries two messages; deleting the ACL is not what is
    // tested.
    zqadmin_acl_delete(nullptr, "x", &rsp);
    Outcomes r = run([&] {
        // The four calls cover the combinations: text and messages, messages alone, text alone,
        // and nothing at all, which writes nothing.
        qxazn_log_error2("zqadmin_group_addmember(%s)", "securitygroup", rsp);
        qxazn_log_error(nullptr, rsp);
        qxazn_log_error("zqadmin_acl_setanyother()", nullptr);
        qxazn_log_error2(nullptr, nullptr, nullptr);
        // Must happen inside the body, since run() checks for unreleased objects as soon as the
        // body returns.
        zqadmin_free(rsp);
        return 0;
    });
    // The second kTwoMessages follows without a heading because that report was given no text, and
    // the last call adds nothing.
    EXPECT_EQ(r.err, "zqadmin_group_addmember(securitygroup)\n" + kTwoMessages + kTwoMessages +
                         "zqadmin_acl_setanyother()\n");
}

TEST_F(QxConfig, UnconfigureScenarios)
{
    // The same four calls are expected in every scenario, because unconfigure carries on after a
    // failure.
    const Calls all = {"zqadmin_group_removemember(securitygroup, i2-quorvexd/web1)",
                       "zqadmin_group_removemember(quorvex-servers, i2-quorvexd/web1)",
                       "zqadmin_group_removemember(viduviv-servers, i2-quorvexd/web1)",
                       "zqadmin_protobj_delete(/Quorvex/web1-i2)"};
    struct Scenario {
        const char *name;
        std::function<void()> script;
        std::string err;
    } scenarios[] = {
        {"everything there", [] {}, ""},
        {"one membership gone",
         [] { zqdouble::script("zqadmin_group_removemember", "quorvex-servers", failure(2)); },
         "zqadmin_group_removemember(quorvex-servers)\n" + kTwoMessages},
        {"everything gone already, reason 1 no different",
         [] {
             // Configure takes reason 1 for "there already", but here it is reported just like
             // reason 2.
             zqdouble::script("zqadmin_group_removemember", "securitygroup", failure(1));
             zqdouble::script("zqadmin_group_removemember", "", failure(2));
             zqdouble::script("zqadmin_protobj_delete", "", failure(2));
         },
         "zqadmin_group_removemember(securitygroup)\n" + kTwoMessages +
             "zqadmin_group_removemember(quorvex-servers)\n" + kTwoMessages +
             "zqadmin_group_removemember(viduviv-servers)\n" + kTwoMessages +
             "zqadmin_protobj_delete(/Quorvex/web1-i2)\n" + kTwoMessages},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        SetUp();
        s.script();
        // The registry type "ldap" keeps the slash, and instance i2 gives i2-quorvexd/web1 and
        // /Quorvex/web1-i2.
        Outcomes r = run([] { return qxazn_unconfig(nullptr, "web1", "ldap", 1, "i2"); });
        // 1 even when all four calls fail: what is already gone must not make unconfigure fail.
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.calls, all);
    }

    SetUp();
    // The two helpers are called directly from here on, because unconfigure hides their results
    // behind its own 1.
    zqdouble::script("zqadmin_group_removemember", "viduviv-servers", failure(2));
    zqdouble::script("zqadmin_protobj_delete", "", failure(2, 7));
    // Captured only to keep the expected reports out of the test output; the text is dropped.
    testing::internal::CaptureStderr();
    // One failed removal out of three is enough for 0, even though the other two succeed.
    EXPECT_EQ(qxazn_remove_from_groups(nullptr, "p"), 0);
    // The deletion hands back the library's own result, here 7, and does not reduce it to 0.
    EXPECT_EQ(qxazn_delete_object(nullptr, "/Quorvex/x"), 7);
    testing::internal::GetCapturedStderr();
    // Clears the scripted failures, so that the same two calls now show their result on success.
    SetUp();
    EXPECT_EQ(qxazn_remove_from_groups(nullptr, "p"), 1);
    EXPECT_EQ(qxazn_delete_object(nullptr, "/Quorvex/x"), 1);
}

TEST_F(QxConfig, UpgradeScenarios)
{
    zqdouble::Acl old;
    // The entry cell_admin is listed, but the expected calls neither read it nor copy it to the
    // backup.
    old.users = {{"cell_admin", std::string("TcmdbBvarxls")},
                 {"vir_arazaz", std::string("TcmdbBvarxls")},
                 {"ghost", std::nullopt},
                 {"sec_master", std::string("Tr")}};
    old.groups = {{"zq-admin", std::string("Tcmdbvarxls")}, {"gone", std::nullopt},
                  {"quorvex-servers", std::string("Tgmdbrxls")}};
    old.unauth = std::string("T");
    old.anyother = std::string("Tr");

    // 21 calls in three stages: look for /Quorvex and the old ACL, copy its entries one by one
    // into default-quorvex-bak, then detach and delete the original. The deletion comes last, so a
    // copy that fails leaves the original in place. Scenarios cut this list by position: the first
    // user entry is set by call 6, the groups are listed by call 10 and the unauthenticated entry
    // is set by call 17.
    const Calls full = {
        "zqadmin_objectspace_list()",
        "zqadmin_acl_get(default-quorvex)",
        "zqadmin_acl_create(default-quorvex-bak)",
        "zqadmin_acl_listusers(default-quorvex)",
        "zqadmin_acl_getuser(default-quorvex, vir_arazaz)",
        "zqadmin_acl_setuser(default-quorvex-bak, vir_arazaz, TcmdbBvarxls)",
        "zqadmin_acl_getuser(default-quorvex, ghost)",
        "zqadmin_acl_getuser(default-quorvex, sec_master)",
        "zqadmin_acl_setuser(default-quorvex-bak, sec_master, Tr)",
        "zqadmin_acl_listgroups(default-quorvex)",
        "zqadmin_acl_getgroup(default-quorvex, zq-admin)",
        "zqadmin_acl_setgroup(default-quorvex-bak, zq-admin, Tcmdbvarxls)",
        "zqadmin_acl_getgroup(default-quorvex, gone)",
        "zqadmin_acl_getgroup(default-quorvex, quorvex-servers)",
        "zqadmin_acl_setgroup(default-quorvex-bak, quorvex-servers, Tgmdbrxls)",
        "zqadmin_acl_getunauth(default-quorvex)",
        "zqadmin_acl_setunauth(default-quorvex-bak, T)",
        "zqadmin_acl_getanyother(default-quorvex)",
        "zqadmin_acl_setanyother(default-quorvex-bak, Tr)",
        "zqadmin_protobj_detachacl(/Quorvex)",
        "zqadmin_acl_delete(default-quorvex)",
    };
    struct Scenario {
        const char *name;
        std::function<void()> script;
        int result;
        std::string err;
        Calls calls;
    };
    // Success without further calls needs the exact name /Quorvex; other case, a trailing slash or
    // a missing one does not match. Unlike in configure, reason 1 on the ACL creation is a failure
    // here: an existing backup is not written over, and the original is kept. The two listings are
    // scripted to fail without messages, so their reports are the heading alone.
    const Scenario scenarios[] = {
        {"earlier release: backed up and removed", [] {}, 1, "", full},
        {"/Quorvex there: nothing done",
         [] { zqdouble::setObjectspaces({"/Management", "/Quorvex", "/Quorvex"}); }, 1, "",
         first(full, 1)},
        {"a name that only looks like /Quorvex",
         [] { zqdouble::setObjectspaces({"/quorvex", "/Quorvex/", "Quorvex"}); }, 1, "", full},
        {"list fails",
         [] { zqdouble::script("zqadmin_objectspace_list", "", failure(2, 5)); }, 5,
         "zqadmin_objectspace_list()\n" + kTwoMessages, first(full, 1)},
        {"no default ACL",
         [] { zqdouble::script("zqadmin_acl_get", "", failure(2)); }, 0,
         "zqadmin_acl_get(default-quorvex)\n" + kTwoMessages, first(full, 2)},
        {"backup there already",
         [] { zqdouble::script("zqadmin_acl_create", "", failure(1)); }, 0,
         "zqadmin_acl_create(default-quorvex-bak)\n" + kTwoMessages, first(full, 3)},
        {"users cannot be listed",
         [] { zqdouble::script("zqadmin_acl_listusers", "", Outcome{0, 0, {}}); }, 0,
         "zqadmin_acl_listusers(default-quorvex)\n", first(full, 4)},
        {"user entry fails",
         [] { zqdouble::script("zqadmin_acl_setuser", "", failure(2)); }, 0,
         "zqadmin_acl_setuser(vir_arazaz)\n" + kTwoMessages, first(full, 6)},
        {"groups cannot be listed",
         [] { zqdouble::script("zqadmin_acl_listgroups", "", Outcome{0, 0, {}}); }, 0,
         "zqadmin_acl_listgroups(default-quorvex)\n", first(full, 10)},
        {"group entry fails",
         [] { zqdouble::script("zqadmin_acl_setgroup", "", failure(2, 4), 1); }, 4,
         "zqadmin_acl_setgroup(zq-admin)\n" + kTwoMessages, first(full, 12)},
        {"unauthenticated entry fails",
         [] { zqdouble::script("zqadmin_acl_setunauth", "", failure(2)); }, 0,
         "zqadmin_acl_setunauth(default-quorvex-bak)\n" + kTwoMessages, first(full, 17)},
        {"any-other entry fails",
         [] { zqdouble::script("zqadmin_acl_setanyother", "", failure(2)); }, 0,
         "zqadmin_acl_setanyother(default-quorvex-bak)\n" + kTwoMessages, first(full, 19)},
        {"detach and delete fail unnoticed",
         [] {
             // The results of the last two calls are not looked at: upgrade still returns 1,
             // writes nothing and goes on from the detach to the delete.
             zqdouble::script("zqadmin_protobj_detachacl", "", failure(2));
             zqdouble::script("zqadmin_acl_delete", "", failure(6));
         },
         1, "", full},
    };
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        SetUp();
        // After SetUp(), which empties the library, and before the script, so that each scenario
        // starts from an untouched old ACL.
        zqdouble::setAcl("default-quorvex", old);
        s.script();
        Outcomes r = run([] { return qxazn_upgrade(nullptr, "web1"); });
        EXPECT_EQ(r.result, s.result);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(r.calls, s.calls);
    }

    // This trace stays in force to the end of the function, so it labels the checks that follow
    // the loop.
    SCOPED_TRACE("ACL without unauthenticated or any-other entries");
    SetUp();
    // No users, no groups and neither special entry: each is asked for once, and the backup is
    // created but stays empty.
    zqdouble::setAcl("default-quorvex", zqdouble::Acl{});
    Outcomes r = run([] { return qxazn_upgrade(nullptr, "web1"); });
    EXPECT_EQ(r.result, 1);
    // The parentheses around the list are needed, since the macro would otherwise split it at its
    // commas.
    EXPECT_EQ(r.calls, (Calls{"zqadmin_objectspace_list()", "zqadmin_acl_get(default-quorvex)",
                              "zqadmin_acl_create(default-quorvex-bak)",
                              "zqadmin_acl_listusers(default-quorvex)",
                              "zqadmin_acl_listgroups(default-quorvex)",
                              "zqadmin_acl_getunauth(default-quorvex)",
                              "zqadmin_acl_getanyother(default-quorvex)",
                              "zqadmin_protobj_detachacl(/Quorvex)",
                              "zqadmin_acl_delete(default-quorvex)"}));
}

} // namespace
