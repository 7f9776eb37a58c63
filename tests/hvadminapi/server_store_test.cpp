// The policy store in a PostgreSQL database: what the database holds or
// refuses, told as the file store tells its states; a transaction that a
// conflict aborts, tried again; two first users of an old store.
#include "hvadmin_store.h"
#include "zqstore.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks a policy store kept in PostgreSQL by two routes. The first test runs the policystore
// program as a child process on databases in different states and compares its exit status and
// full error text. The others call the library in this process through a fixture that names the
// store in ZQ_POLICY_STORE, initialises it and opens a context, in that order. They then use plain
// SQL to force a conflict or an old layout, and read the tables to see what the library did.
const char kPassword[] = "Quartz-Lantern-19";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The store's URI with other parameters in place of its user. */
std::string withLogin(const std::string &uri, const std::string &login)
{
    std::string out = uri;
    size_t at = out.find("&user=");
    return out.substr(0, at) + login;
}

std::string rolePassword()
{
    std::string password = zqtest::readFile(zqtest::clusterDir() + "/password");
    // The password is spliced into a URI and a password file line, where a trailing newline would
    // become part of the text.
    while (!password.empty() && password.back() == '\n')
        password.pop_back();
    return password;
}

zqtest::RunResult policystore(const std::string &location, const std::vector<std::string> &args,
                              std::vector<std::string> env = {}, const std::string &input = "")
{
    zqtest::RunOptions options;
    options.extraEnv = {"ZQ_POLICY_STORE=" + location};
    options.extraEnv.insert(options.extraEnv.end(), env.begin(), env.end());
    // libpq takes login details from these variables, so one set in the tester's own shell could
    // supply the password that a row leaves out. Rows that pass PGPASSFILE in env rely on extraEnv
    // still taking effect for a name listed here.
    options.unsetEnv = {"PGPASSFILE", "PGPASSWORD", "PGUSER", "PGHOST"};
    options.stdinText = input;
    return zqtest::runProgram(ZQ_PROGRAM_POLICYSTORE, args, options);
}

TEST(ServerStoreOpen, EachStateOfTheDatabaseSaysWhatToDo)
{
    zqtest::ScratchDir dir;
    // Three databases give the states: one gets a real store, one stays empty and one holds only
    // tables that are not the store's.
    zqtest::TestStore made{dir}, empty{dir}, foreign{dir};
    ASSERT_EQ(policystore(made.location(), {"init"}, {}, std::string(kPassword) + "\n").status, 0);
    ASSERT_EQ(foreign.sql("CREATE TABLE orders(id integer)"), "");
    /* The role the programs log in as may read the store and nothing more. */
    ASSERT_EQ(made.sql("GRANT SELECT ON ALL TABLES IN SCHEMA public TO zq_store"), "");
    const std::string secret = rolePassword();
    const std::string wrong = "Wrong-Guess-0093";
    const std::string socket = zqtest::clusterDir() + "/socket";
    const std::string passfile = dir.file("pgpass");
    // The fields are host, port, database, user and password, the first three matching anything.
    // The mode matters: libpq ignores a password file that group or others can access.
    zqtest::writeFile(passfile, "*:*:*:zq_store:" + secret + "\n", 0600);
    const std::string check =
        "; check that its server runs and takes this role's login (the password belongs in "
        "PGPASSFILE).\n";

    struct Case {
        const char *name;
        std::string location;
        std::vector<std::string> args;
        std::vector<std::string> env;
        // This is 1 in every row, so the error text is what tells the states apart. The
        // server-known row also ends with 1, but its message can only come after a login that
        // worked.
        int status;
        std::string err;
    } cases[] = {
        {"no server at the socket",
         "postgresql:///db?host=" + dir.file("none") + "&user=zq_store&password=" + secret,
         {"show"}, {}, 1,
         "policystore: The policy store postgresql:///db?host=" + dir.file("none") +
             "&user=zq_store&password=**** cannot be opened: connection to server on socket \"" +
             dir.file("none") + "/.s.PGSQL.5432\" failed: No such file or directory" + check},
        {"a wrong password in the URI",
         withLogin(made.location(), "&user=zq_store&password=" + wrong), {"show"}, {}, 1,
         "policystore: The policy store " +
             withLogin(made.location(), "&user=zq_store&password=****") +
             " cannot be opened: connection to server on socket \"" + socket +
             "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for user "
             "\"zq_store\"" + check},
        {"no password at all", withLogin(made.location(), "&user=zq_store"), {"show"}, {}, 1,
         "policystore: The policy store " + withLogin(made.location(), "&user=zq_store") +
             " cannot be opened: connection to server on socket \"" + socket +
             "/.s.PGSQL.5432\" failed: fe_sendauth: no password supplied" + check},
        {"the password from PGPASSFILE reads the store",
         withLogin(made.location(), "&user=zq_store"), {"server-known", "quorvexd-web1"},
         {"PGPASSFILE=" + passfile}, 1,
         "policystore: The server quorvexd-web1 is not known to the policy store.\n"},
        {"a role that may only read", withLogin(made.location(), "&user=zq_store"),
         {"add-acl", "a"}, {"PGPASSFILE=" + passfile}, 1,
         "policystore: The policy store cannot be used.\n"
         "policystore: The policy store " + withLogin(made.location(), "&user=zq_store") +
             " could not complete the operation: permission denied for table acls.\n"},
        {"a database without the store", empty.location(), {"show"}, {}, 1,
         "policystore: The policy store " + empty.location() +
             " cannot be opened: the database holds no policy store; create it with "
             "\"policystore init\".\n"},
        {"a database of something else", foreign.location(), {"show"}, {}, 1,
         "policystore: The database " + foreign.location() + " is not a policy store.\n"},
        {"init over something else", foreign.location(), {"init"}, {}, 1,
         "policystore: The database " + foreign.location() + " is not a policy store.\n"},
    };
    /* A table of the store's name that is not the store's */
    ASSERT_EQ(foreign.sql("CREATE TABLE store_info(x integer)"), "");
    // The rows above only hold strings and nothing runs until here, so both rows on the foreign
    // database already meet its store_info table.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::RunResult r =
            policystore(c.location, c.args, c.env, c.args[0] == "init" ? "pw\n" : "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(contains(r.out + r.err, secret)) << "the role's password is shown";
        EXPECT_FALSE(contains(r.out + r.err, wrong)) << "a wrong password is shown";
    }
    // The add-acl row was refused for lack of permission, so it must have left no row behind.
    EXPECT_EQ(made.rows("SELECT count(*) FROM acls"), std::vector<std::string>{"0"});
}

class ServerStoreCalls : public testing::Test {
protected:
    // Declared before the store, which is built from it: members are constructed in this order and
    // destroyed in reverse.
    zqtest::ScratchDir dir;
    zqtest::TestStore store{dir};
    // TearDown runs even when SetUp stops at a failed ASSERT, so the pointer needs a value from
    // the start.
    zqadmin_context_t *ctx = nullptr;

    void SetUp() override
    {
        // The calls below take no location, so the variable has to be set before the first of
        // them.
        setenv("ZQ_POLICY_STORE", store.location().c_str(), 1);
        zqadmin_response_t *rsp = nullptr;
        ASSERT_EQ(hvadmin_store_init("vir_arazaz", kPassword, &rsp), 1);
        zqadmin_free(rsp);
        ASSERT_EQ(zqadmin_context_createdefault("vir_arazaz", kPassword, &ctx, &rsp), 1);
        zqadmin_free(rsp);
    }
    void TearDown() override
    {
        // The context is closed while its database is still there; the store member is destroyed
        // only after TearDown.
        hvadmin_context_close(ctx);
        unsetenv("ZQ_POLICY_STORE");
    }
};

/* A trigger aborts the call's transaction as a serialization conflict
 * would while a sequence, which no rollback takes back, counts the tries. */
TEST_F(ServerStoreCalls, AConflictIsTriedAgainThenGivenUp)
{
    // SQLSTATE 40001 is PostgreSQL's serialization failure. For "third-time" the sequence gives 1
    // and 2, which raise, then 3, which lets the row in. For "never" the name keeps the condition
    // true whatever the sequence gives.
    ASSERT_EQ(store.sql("CREATE SEQUENCE tries;"
                        "CREATE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$"
                        " BEGIN IF nextval('tries') < 3 OR NEW.name = 'never' THEN"
                        " RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001';"
                        " END IF; RETURN NEW; END $$;"
                        "CREATE TRIGGER conflict BEFORE INSERT ON acls"
                        " FOR EACH ROW EXECUTE FUNCTION conflict()"),
              "");
    zqadmin_response_t *rsp = nullptr;
    EXPECT_EQ(zqadmin_acl_create(ctx, "third-time", &rsp), 1);
    // The two aborted tries must leave no message in the response of a call that succeeds in the
    // end.
    EXPECT_EQ(zqadmin_response_getcount(rsp), 0u);
    zqadmin_free(rsp);
    EXPECT_EQ(store.rows("SELECT last_value FROM tries"), std::vector<std::string>{"3"});

    EXPECT_EQ(zqadmin_acl_create(ctx, "never", &rsp), 0);
    EXPECT_EQ(zqadmin_response_getreason(rsp), HVADMIN_REASON_STORE);
    ASSERT_EQ(zqadmin_response_getcount(rsp), 2u);
    EXPECT_STREQ(zqadmin_response_getmessage(rsp, 0), "The policy store cannot be used.");
    EXPECT_EQ(std::string(zqadmin_response_getmessage(rsp, 1)),
              "The policy store " + store.location() +
                  " kept meeting other programs' changes: the operation was given up after 10 "
                  "tries.");
    zqadmin_free(rsp);
    // Ten more tries on top of the first three: 3 + 10 = 13.
    EXPECT_EQ(store.rows("SELECT last_value FROM tries"), std::vector<std::string>{"13"});
    EXPECT_EQ(store.rows("SELECT name FROM acls"), std::vector<std::string>{"third-time"});
}

/* Programs that open an old store at once: one brings it up to date under
 * the schema lock, the others find it done. */
TEST_F(ServerStoreCalls, FirstUsersOfAnOldStoreUpgradeItOnce)
{
    // The store as version 1 laid it out: records kept in the junctions,
    // no texts, fewer indexes.
    ASSERT_EQ(store.sql("ALTER TABLE junctions DROP COLUMN text;"
                        "ALTER TABLE junctions ADD COLUMN data BYTEA NOT NULL;"
                        "ALTER TABLE server_task_attributes DROP COLUMN text;"
                        "ALTER TABLE server_tasks DROP COLUMN entries; DROP TABLE texts;"
                        "DROP INDEX junctions_by_point; DROP INDEX acl_entries_by_name;"
                        "UPDATE store_info SET value = '1' WHERE key = 'version'"),
              "");
    const int kUsers = 8;
    // ready is a starting gate: each thread adds one and waits until all eight have, so that the
    // opens overlap. Without it an early thread could finish the upgrade before the last one
    // started.
    std::atomic<int> ready{0}, opened{0};
    std::vector<std::thread> users;
    for (int i = 0; i < kUsers; ++i)
        users.emplace_back([&] {
            ++ready;
            while (ready.load() < kUsers)
                std::this_thread::yield();
            zqadmin_context_t *mine = nullptr;
            zqadmin_response_t *rsp = nullptr;
            if (hvadmin_context_local(&mine, &rsp) == 1)
                ++opened;
            zqadmin_free(rsp);
            hvadmin_context_close(mine);
        });
    // The threads use ready and opened by reference, so they must end before the count is read and
    // before these locals go away.
    for (auto &user : users)
        user.join();
    EXPECT_EQ(opened.load(), kUsers);
    EXPECT_EQ(store.rows("SELECT value FROM store_info WHERE key = 'version'"),
              std::vector<std::string>{"4"});
    // Two of these indexes were dropped by name above, so finding all three shows that the upgrade
    // built them again.
    EXPECT_EQ(store.rows("SELECT count(*) FROM pg_indexes WHERE indexname IN"
                         " ('junctions_by_point', 'acl_entries_by_name', 'texts_by_digest')"),
              std::vector<std::string>{"3"});
}

} // namespace
