// The administration stand-in through its public calls, over a real policy
// store (a file in a scratch folder, or a database of the test cluster):
// reasons and messages, objects handed out, one transaction per call,
// server tasks, where the store lives.
#include "aznstandin.h"
#include "hvadmin_store.h"
#include "webmsg.h"
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kPassword[] = "Quartz-Lantern-19";

/* The messages of a response, each checked to resolve in the catalog to
 * the text it was filled from. */
std::vector<std::string> messages(zqadmin_response_t *rsp)
{
    std::vector<std::string> out;
    for (unsigned long i = 0; i < zqadmin_response_getcount(rsp); ++i) {
        std::string text = zqadmin_response_getmessage(rsp, i);
        std::string catalog = zq_i18n_msg(static_cast<unsigned32>(zqadmin_response_getcode(rsp, i)));
        EXPECT_EQ(catalog.find("Unknown message number"), std::string::npos) << text;
        /* Every piece of the catalog text between conversions is in the message. */
        size_t from = 0;
        for (size_t at; (at = catalog.find("%s", from)) != std::string::npos; from = at + 2)
            EXPECT_NE(text.find(catalog.substr(from, at - from)), std::string::npos) << text;
        EXPECT_NE(text.find(catalog.substr(from)), std::string::npos) << text;
        out.push_back(text);
    }
    return out;
}

class AdminStore : public testing::Test {
protected:
    zqtest::ScratchDir dir;
    zqtest::TestStore store{dir};
    std::string path = store.location();
    zqadmin_context_t *ctx = nullptr;

    void SetUp() override
    {
        setenv("ZQ_POLICY_STORE", path.c_str(), 1);
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_store_init("vir_arazaz", kPassword, &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", kPassword, &ctx, &rsp), 1);
        EXPECT_EQ(zqadmin_response_getcount(rsp), 0u);
        zqadmin_free(rsp);
    }

    void TearDown() override
    {
        hvadmin_context_close(ctx);
        unsetenv("ZQ_POLICY_STORE");
    }

    /* The result and reason of one call whose response is checked and freed. */
    struct Answer {
        int result;
        unsigned long reason;
        std::vector<std::string> messages;
    };
    Answer answer(int result, zqadmin_response_t *rsp)
    {
        Answer a{result, zqadmin_response_getreason(rsp), messages(rsp)};
        zqadmin_free(rsp);
        return a;
    }
};

#define CALL(expr) [&] { zqadmin_response_t *rsp = nullptr; int r = (expr); return answer(r, rsp); }()

TEST_F(AdminStore, ReasonsAndMessages)
{
    ASSERT_EQ(CALL(zqadmin_group_addmember(ctx, "quorvex-servers", "quorvexd/web1", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_objectspace_create(ctx, "/Quorvex", 10, "Quorvex Objectspace", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_create(ctx, "default-quorvex", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_protobj_attachacl(ctx, "/Quorvex", "default-quorvex", &rsp)).result, 1);

    struct Case {
        const char *name;
        Answer got;
        unsigned long reason;
        std::vector<std::string> messages;
    } cases[] = {
        {"group there", CALL(zqadmin_group_create2(ctx, "zq-admin", "", "zq-admin", nullptr, &rsp)),
         1, {"The group zq-admin already exists."}},
        {"member there", CALL(zqadmin_group_addmember(ctx, "quorvex-servers", "quorvexd/web1", &rsp)),
         1, {"quorvexd/web1 is already a member of the group quorvex-servers."}},
        {"objectspace there", CALL(zqadmin_objectspace_create(ctx, "/Quorvex", 10, "x", &rsp)), 1,
         {"The objectspace /Quorvex already exists."}},
        {"object there", CALL(zqadmin_protobj_create(ctx, "/Quorvex", 5, "x", &rsp)), 1,
         {"The protected object /Quorvex already exists."}},
        {"ACL there", CALL(zqadmin_acl_create(ctx, "default-quorvex", &rsp)), 1,
         {"The ACL default-quorvex already exists."}},
        {"no group", CALL(zqadmin_group_addmember(ctx, "nobody", "p", &rsp)), 2,
         {"The group nobody does not exist."}},
        {"not a member", CALL(zqadmin_group_removemember(ctx, "zq-admin", "p", &rsp)), 2,
         {"p is not a member of the group zq-admin."}},
        {"no object", CALL(zqadmin_protobj_delete(ctx, "/Quorvex/none", &rsp)), 2,
         {"The protected object /Quorvex/none does not exist."}},
        {"no ACL", CALL(zqadmin_acl_setuser(ctx, "none", "u", "T", &rsp)), 2,
         {"The ACL none does not exist."}},
        {"entry for a group that is not there",
         CALL(zqadmin_acl_setgroup(ctx, "default-quorvex", "ghosts", "T", &rsp)), 2,
         {"The group ghosts does not exist."}},
        {"nothing attached", CALL(zqadmin_protobj_detachacl(ctx, "/Quorvex/none", &rsp)), 2,
         {"The protected object /Quorvex/none does not exist."}},
        {"ACL in use", CALL(zqadmin_acl_delete(ctx, "default-quorvex", &rsp)), 6,
         {"The ACL default-quorvex is attached to the protected object /Quorvex."}},
        {"missing argument", CALL(zqadmin_acl_setanyother(ctx, "default-quorvex", nullptr, &rsp)),
         3, {"The argument actions is missing or not valid."}},
        {"no context", CALL(zqadmin_acl_create(nullptr, "x", &rsp)), 3,
         {"The administration context is not valid."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.result, 0);
        EXPECT_EQ(c.got.reason, c.reason);
        EXPECT_EQ(c.got.messages, c.messages);
    }
}

TEST_F(AdminStore, ObjectsHandedOut)
{
    const char *acl = "a";
    ASSERT_EQ(CALL(zqadmin_acl_create(ctx, acl, &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_setuser(ctx, acl, "u2", "Tr", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_setgroup(ctx, acl, "zq-admin", "T", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_setuser(ctx, acl, "u1", "Tx", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_setuser(ctx, acl, "u2", "Trx", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_setunauth(ctx, acl, "T", &rsp)).result, 1);

    zqadmin_acl_t *object = nullptr;
    ASSERT_EQ(CALL(zqadmin_acl_get(ctx, acl, &object, &rsp)).result, 1);
    unsigned long count = 0;
    char **names = nullptr;
    ASSERT_NE(zqadmin_acl_listusers(object, &count, &names), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "u2"); /* first set, first listed; a change keeps the place */
    EXPECT_STREQ(names[1], "u1");
    for (unsigned long i = 0; i < count; ++i)
        zqadmin_free(names[i]);
    zqadmin_free(names);
    ASSERT_NE(zqadmin_acl_listgroups(object, &count, &names), 0);
    ASSERT_EQ(count, 1u);
    zqadmin_free(names[0]);
    zqadmin_free(names);

    char *actions = zqadmin_acl_getuser(object, "u2");
    EXPECT_STREQ(actions, "Trx");
    zqadmin_free(actions);
    actions = zqadmin_acl_getunauth(object);
    EXPECT_STREQ(actions, "T");
    zqadmin_free(actions);
    EXPECT_EQ(zqadmin_acl_getanyother(object), nullptr);
    EXPECT_EQ(zqadmin_acl_getgroup(object, "quorvex-servers"), nullptr);
    zqadmin_free(object);

    zqadmin_group_t *group = nullptr;
    ASSERT_EQ(CALL(zqadmin_group_get(ctx, "zqacld-servers", &group, &rsp)).result, 1);
    EXPECT_STREQ(zqadmin_group_getdn(group),
                 "cn=zqacld-servers,ou=groups,o=verimont");
    zqadmin_free(group);
    ASSERT_EQ(CALL(zqadmin_group_create2(ctx, "g", nullptr, "g", nullptr, &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_group_get(ctx, "g", &group, &rsp)).result, 1);
    EXPECT_EQ(zqadmin_group_getdn(group), nullptr);
    zqadmin_free(group);

    ASSERT_EQ(CALL(zqadmin_objectspace_list(ctx, &count, &names, &rsp)).result, 1);
    EXPECT_EQ(count, 0u);
    zqadmin_free(names);
}

TEST_F(AdminStore, ACallHappensWholeOrNotAtAll)
{
    /* Make the second half of an objectspace creation fail. */
    ASSERT_EQ(store.sql(zqtest::onPostgres()
                            ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                              " $$ BEGIN RAISE EXCEPTION 'refused'; END $$;"
                              " CREATE TRIGGER refuse BEFORE INSERT ON protected_objects"
                              " FOR EACH ROW WHEN (NEW.name = '/Broken') EXECUTE FUNCTION refuse()"
                            : "CREATE TRIGGER refuse BEFORE INSERT ON protected_objects"
                              " WHEN NEW.name = '/Broken' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
    Answer a = CALL(zqadmin_objectspace_create(ctx, "/Broken", 10, "d", &rsp));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reason, 4u);
    EXPECT_EQ(a.messages, (std::vector<std::string>{
                              "The policy store cannot be used.",
                              "The policy store " + path +
                                  " could not complete the operation: refused."}));
    unsigned long count = 9;
    char **names = nullptr;
    ASSERT_EQ(CALL(zqadmin_objectspace_list(ctx, &count, &names, &rsp)).result, 1);
    EXPECT_EQ(count, 0u) << "the objectspace was left without its object";
    zqadmin_free(names);

    /* A batch undone leaves nothing either. */
    ASSERT_EQ(CALL(hvadmin_batch_begin(ctx, &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_create(ctx, "kept-for-now", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_acl_create(ctx, "kept-for-now", &rsp)).reason, 1u);
    ASSERT_EQ(CALL(hvadmin_batch_end(ctx, 0, &rsp)).result, 1);
    EXPECT_EQ(CALL(zqadmin_acl_delete(ctx, "kept-for-now", &rsp)).reason, 2u);
}

TEST_F(AdminStore, ServerTasksGoOnlyToKnownServers)
{
    azn_attrlist_h_t input = 0, output = 0;
    azn_attrlist_create(&input);
    azn_attrlist_create(&output);
    azn_attrlist_add_entry(input, "version", "HV3.7.1");
    azn_attrlist_add_entry(input, "junction data", "");
    azn_attrlist_add_entry(input, "junction points", nullptr);

    unsigned long replyCount = 7;
    char **replies = nullptr;
    Answer a = CALL(zqadmin_server_performtask(ctx, "quorvexd-web1", "import", &input, &output,
                                               &replyCount, &replies, &rsp));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reason, 2u);
    EXPECT_EQ(a.messages,
              std::vector<std::string>{"The server quorvexd-web1 is not known to the policy store."});

    ASSERT_EQ(CALL(zqadmin_protobj_create(ctx, "/Quorvex/web1", 5, "s", &rsp)).result, 1);
    ASSERT_EQ(CALL(zqadmin_protobj_create(ctx, "/Quorvex/web1-i2", 5, "s", &rsp)).result, 1);
    for (const char *server : {"quorvexd-web1", "i2-quorvexd-web1", "quorvexd-web1-i2"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(CALL(zqadmin_server_performtask(ctx, server, "import", &input, &output,
                                                  &replyCount, &replies, &rsp))
                      .result,
                  1);
        EXPECT_EQ(replyCount, 0u);
        EXPECT_EQ(replies, nullptr);
    }
    EXPECT_EQ(CALL(zqadmin_server_performtask(ctx, "i3-quorvexd-web1", "import", &input, &output,
                                              &replyCount, &replies, &rsp))
                  .reason,
              2u);
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);

    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_EQ(CALL(hvadmin_store_show(ctx, out, &rsp)).result, 1);
    fclose(out);
    std::string shown(text, size);
    free(text);
    EXPECT_NE(shown.find("server tasks:\n"
                         "  #1 quorvexd-web1: import\n"
                         "    version = \"HV3.7.1\"\n"
                         "    junction data = \"\"\n"
                         "    junction points = (absent)\n"
                         "  #2 i2-quorvexd-web1: import\n"),
              std::string::npos)
        << shown;
}

TEST_F(AdminStore, InitNeverTouchesAStoreThatIsThere)
{
    auto listing = [&] {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        EXPECT_EQ(CALL(hvadmin_store_show(ctx, out, &rsp)).result, 1);
        fclose(out);
        std::string shown(text, size);
        free(text);
        return shown;
    };
    std::string before = listing();
    Answer a = CALL(hvadmin_store_init("vir_arazaz", "other", &rsp));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.reason, 1u);
    EXPECT_EQ(a.messages, std::vector<std::string>{"The policy store " + path + " already exists."});
    EXPECT_EQ(listing(), before);
    zqadmin_context_t *again = nullptr;
    EXPECT_EQ(CALL(zqadmin_context_createdefault("vir_arazaz", kPassword, &again, &rsp)).result, 1);
    hvadmin_context_close(again);
}

TEST(AdminStorePath, FromTheEnvironment)
{
    struct Case {
        const char *store;
        const char *state;
        const char *home;
        const char *path;
    } cases[] = {
        {"/s/p.db", "/x", "/h", "/s/p.db"},
        {"", "/x", "/h", "/x/quorvex/policy-store.db"},
        {nullptr, "/x", "/h", "/x/quorvex/policy-store.db"},
        {nullptr, "relative", "/h", "/h/.local/state/quorvex/policy-store.db"},
        {nullptr, nullptr, "/h", "/h/.local/state/quorvex/policy-store.db"},
        /* a URI is shown without its password, wherever it is given */
        {"postgresql://zq:S3cret@db1/policy", nullptr, "/h", "postgresql://zq:****@db1/policy"},
        {"postgres://zq@db1:5433/policy?sslmode=verify-full", nullptr, "/h",
         "postgres://zq@db1:5433/policy?sslmode=verify-full"},
        {"postgresql:///policy?host=/run/pg&password=S3cret&user=zq", nullptr, "/h",
         "postgresql:///policy?host=/run/pg&password=****&user=zq"},
        {"postgresql://zq:p@ss@db1/p?password=x", nullptr, "/h",
         "postgresql://zq:****@db1/p?password=****"},
    };
    const char *names[] = {"ZQ_POLICY_STORE", "XDG_STATE_HOME", "HOME"};
    std::vector<std::string> saved;
    for (const char *n : names)
        saved.push_back(getenv(n) ? getenv(n) : std::string("\x01"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *values[] = {c.store, c.state, c.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        char *path = hvadmin_store_path();
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
        free(path);
    }
    for (int i = 0; i < 3; ++i) {
        if (saved[i] == "\x01")
            unsetenv(names[i]);
        else
            setenv(names[i], saved[i].c_str(), 1);
    }
}

TEST(PolicystoreCommand, RefusesWhatDoesNotFit)
{
    zqtest::ScratchDir dir;
    zqtest::TestStore store{dir, "s.db"};
    const std::string missing =
        "policystore: The policy store " + store.location() + " cannot be opened: " +
        (zqtest::onPostgres() ? "the database holds no policy store"
                              : "No such file or directory") +
        "; create it with \"policystore init\".\n";
    zqtest::RunOptions options;
    options.extraEnv = {"ZQ_POLICY_STORE=" + store.location()};
    zqtest::RunResult r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "policystore: no password on standard input\n");

    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"show"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"frobnicate"}, {"add-acl"}, {"show", "extra"},
          {"init", "secret-on-the-command-line"}}) {
        r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Usage: policystore <command>", 0), 0u) << r.err;
    }

    options.stdinText = "pw\n";
    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "policystore: created " + store.location() + "\n");
    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "policystore: The policy store " + store.location() + " already exists.\n");
    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"set-password"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"remove-group", "nothere"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "policystore: The group nothere does not exist.\n");
}

TEST(FileStorePolicystore, AStoreFileIsMadeWholeOrNotAtAll)
{
    zqtest::ScratchDir dir;
    zqtest::RunOptions options;
    options.extraEnv = {"ZQ_POLICY_STORE=" + dir.file("s.db")};
    zqtest::RunResult r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(zqtest::fileExists(dir.file("s.db")));

    options.stdinText = "pw\n";
    zqtest::writeFile(dir.file("plain"), "x");
    options.extraEnv = {"ZQ_POLICY_STORE=" + dir.file("plain/s.db")};
    r = zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, {"init"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "policystore: The policy store " + dir.file("plain/s.db") +
                         " cannot be created: Not a directory.\n");
}

} // namespace
