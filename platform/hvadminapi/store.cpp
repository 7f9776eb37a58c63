/*
 * store.cpp - the administration stand-in's policy store: where it lives,
 * opening and creating it, its schema, the contexts over it, running
 * statements, and each call as one transaction (run).  The store's own
 * calls of hvadmin_store.h that are about the store as a whole (init, the
 * local context, batches) are here too.
 */
#include "hvadmin_internal.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_set>

namespace hvadmin {

const char kNoPath[] =
    "(no path: neither ZQ_POLICY_STORE, XDG_STATE_HOME nor a home folder is set)";

namespace {

/* Argon2id cost of a stored password hash (see hvadmin_store.h). */
const unsigned long long kHashOps = 2;
const size_t kHashMemory = 19u * 1024u * 1024u;

const long kDefaultWaitMs = 15000;

/* The suite's standard groups that a new store holds: name, registry DN,
 * description. */
const struct {
    const char *name;
    const char *dn;
    const char *description;
} kStandardGroups[] = {
    {"securitygroup", "cn=securitygroup,o=verimont", "Security group"},
    {"quorvex-servers", "cn=quorvex-servers,ou=groups,o=verimont",
     "Quorvex servers"},
    {"viduviv-servers", "cn=viduviv-servers,ou=groups,o=verimont",
     "Viduviv servers"},
    {"zq-admin", "cn=zq-admin,ou=groups,o=verimont", "Quorvex administrators"},
    {"zqacld-servers", "cn=zqacld-servers,ou=groups,o=verimont",
     "Authorization servers"},
};

/* The schema of both kinds of store.  Where their words differ it names a
 * type of kDialects: @ID@ a row number given by the store, @TEXT@ text
 * compared and sorted byte by byte, @BYTES@ bytes from a backup, kept as
 * they came whatever their encoding.
 *
 * A junction's record is kept once, in texts, found by its digest (see
 * textDigest): the "import" task's "junction data" entries and the
 * junctions refer to it (the entry's value is then null), so a record
 * imported again, by a later task or for another server, costs a reference
 * and not its bytes again.  Texts are never removed: the tasks that refer
 * to them stay.
 *
 * An "import" task's own list is kept packed, as one text too (see
 * packImportList): its entries would otherwise be two rows a junction, and
 * the same backup imported again would write them all again; packed, it is
 * found among the texts like any record and costs one reference.  Its
 * server_tasks row names it in `entries`; null there (every other task,
 * and imports recorded by version 3 or earlier) means the entries are rows
 * of server_task_attributes.
 *
 * A junction's text and task are not foreign keys: the store would check
 * each junction an import adds against both, and PostgreSQL's check locks
 * the row it finds (a write to the text's page), which took more than half
 * of importing 585,000 junctions.  The import takes both numbers from rows
 * it has just found or added in the same transaction, texts are never
 * removed, and the one place that removes tasks (a host copy put back)
 * removes their junctions first. */
const char kSchema[] =
    "CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE administrators(name @TEXT@ PRIMARY KEY, pwhash TEXT NOT NULL);"
    "CREATE TABLE groups(name @TEXT@ PRIMARY KEY, dn @TEXT@, cn @TEXT@,"
    "  description @TEXT@ NOT NULL DEFAULT '');"
    "CREATE TABLE group_members(grp @TEXT@ NOT NULL REFERENCES groups(name) ON DELETE CASCADE,"
    "  principal @TEXT@ NOT NULL, PRIMARY KEY(grp, principal));"
    "CREATE TABLE objectspaces(name @TEXT@ PRIMARY KEY, type INTEGER NOT NULL,"
    "  description @TEXT@ NOT NULL);"
    "CREATE TABLE acls(name @TEXT@ PRIMARY KEY, description @TEXT@ NOT NULL DEFAULT '');"
    "CREATE TABLE acl_entries(id @ID@,"
    "  acl @TEXT@ NOT NULL REFERENCES acls(name) ON DELETE CASCADE,"
    "  kind @TEXT@ NOT NULL CHECK(kind IN ('user','group','any-other','unauthenticated')),"
    "  name @TEXT@ NOT NULL, actions @TEXT@ NOT NULL, UNIQUE(acl, kind, name));"
    "CREATE TABLE protected_objects(name @TEXT@ PRIMARY KEY, type INTEGER NOT NULL,"
    "  description @TEXT@ NOT NULL, acl @TEXT@ REFERENCES acls(name));"
    "CREATE TABLE texts(id @ID@, digest BIGINT NOT NULL, body @BYTES@ NOT NULL);"
    "CREATE TABLE server_tasks(id @ID@, server @TEXT@ NOT NULL, task @TEXT@ NOT NULL,"
    "  entries INTEGER REFERENCES texts(id));"
    "@TASK_ENTRIES@"
    "@JUNCTIONS@"
    "INSERT INTO store_info VALUES('format', 'quorvex-policy-store'), ('version', '4');";

/* The entries of the tasks' lists, by task and position.  On SQLite the
 * table is its key's index (no row ids besides), as an import writes a
 * row for each entry, each time. */
const char kTaskEntries[] =
    "CREATE TABLE server_task_attributes(task INTEGER NOT NULL REFERENCES server_tasks(id)"
    "  ON DELETE CASCADE, position INTEGER NOT NULL, name @BYTES@ NOT NULL, value @BYTES@,"
    "  text INTEGER REFERENCES texts(id), PRIMARY KEY(task, position))@KEYED@;";

/* The junctions (see kSchema). */
const char kJunctions[] =
    "CREATE TABLE junctions(id @ID@, server @TEXT@ NOT NULL, point @BYTES@,"
    "  text INTEGER NOT NULL, version @BYTES@ NOT NULL, task INTEGER NOT NULL);";

/* The indexes every lookup and every foreign-key check needs, so that no
 * call scans a table that grows with the store: junctions by server and
 * junction point (an import replaces by them), and the child side of each
 * reference that a delete cascades or checks.  A store made before them
 * gets them when it is first opened (store version 2). */
const char kIndexes[] =
    "CREATE UNIQUE INDEX IF NOT EXISTS junctions_by_point ON junctions(server, point);"
    "CREATE INDEX IF NOT EXISTS junctions_by_task ON junctions(task);"
    "CREATE INDEX IF NOT EXISTS protected_objects_by_acl ON protected_objects(acl);"
    "CREATE INDEX IF NOT EXISTS protected_objects_by_type ON protected_objects(type);"
    "CREATE INDEX IF NOT EXISTS acl_entries_by_name ON acl_entries(kind, name);"
    "CREATE INDEX IF NOT EXISTS texts_by_digest ON texts(digest);";
const char kStoreVersion[] = "4";

/* Store version 4 from version 3: imports' lists may be kept packed, and
 * junctions refer to their text and task without foreign keys (SQLite
 * drops a constraint only with its table: the junctions are copied into a
 * table made anew, their numbers kept, and kIndexes indexes it again). */
std::string version4(bool postgresql)
{
    std::string schema = "ALTER TABLE server_tasks ADD COLUMN entries INTEGER REFERENCES texts(id);";
    if (postgresql)
        return schema + "ALTER TABLE junctions DROP CONSTRAINT IF EXISTS junctions_text_fkey;"
                        "ALTER TABLE junctions DROP CONSTRAINT IF EXISTS junctions_task_fkey;";
    std::string junctions = kJunctions;
    junctions.replace(junctions.find("junctions"), strlen("junctions"), "junctions_v4");
    return schema + junctions +
           "INSERT INTO junctions_v4(id, server, point, text, version, task)"
           "  SELECT id, server, point, text, version, task FROM junctions;"
           "DROP TABLE junctions;"
           "ALTER TABLE junctions_v4 RENAME TO junctions;";
}

/* textDigest in SQL, of a column of either kind of store: SQLite has it as
 * a function of the connection's own (see openStore), PostgreSQL computes
 * the same from sha256(). */
std::string digestOf(bool postgresql, const char *column)
{
    if (!postgresql)
        return std::string("text_digest(") + column + ")";
    return std::string("('x' || encode(substring(sha256(") + column +
           ") from 1 for 8), 'hex'))::bit(64)::bigint";
}

/* Store version 3 from version 2 (or 1, whose indexes kIndexes adds
 * after): each record of the junctions and of the "import" tasks' "junction
 * data" entries is moved into texts, once, and they refer to it. */
std::string shareTexts(bool postgresql)
{
    std::string schema = std::string(
        "CREATE TABLE texts(id @ID@, digest BIGINT NOT NULL, body @BYTES@ NOT NULL);"
        "INSERT INTO texts(digest, body) SELECT ") + digestOf(postgresql, "body") +
        ", body FROM (SELECT data AS body FROM junctions UNION"
        "  SELECT a.value FROM server_task_attributes a JOIN server_tasks t ON t.id = a.task"
        "  WHERE t.task = 'import' AND a.name = 'junction data' AND a.value IS NOT NULL)"
        "  AS records;"
        "CREATE INDEX texts_by_digest ON texts(digest);"
        "ALTER TABLE junctions ADD COLUMN text INTEGER REFERENCES texts(id);"
        "UPDATE junctions SET text = (SELECT min(x.id) FROM texts x WHERE x.digest = " +
        digestOf(postgresql, "junctions.data") + " AND x.body = junctions.data);"
        "@NEW_TASK_ENTRIES@"
        "INSERT INTO task_entries_v3 SELECT a.task, a.position, a.name,"
        "  CASE WHEN x.id IS NULL THEN a.value END, x.id FROM server_task_attributes a"
        "  LEFT JOIN texts x ON a.name = 'junction data'"
        "  AND a.task IN (SELECT id FROM server_tasks WHERE task = 'import')"
        "  AND x.digest = " + digestOf(postgresql, "a.value") + " AND x.body = a.value;"
        "DROP TABLE server_task_attributes;"
        "ALTER TABLE task_entries_v3 RENAME TO server_task_attributes;"
        "ALTER TABLE junctions DROP COLUMN data;";
    /* The entries' table made anew (on SQLite it changes kind), under
     * another name while the old one is read. */
    std::string entries = kTaskEntries;
    entries.replace(entries.find("server_task_attributes"), strlen("server_task_attributes"),
                    "task_entries_v3");
    schema.replace(schema.find("@NEW_TASK_ENTRIES@"), strlen("@NEW_TASK_ENTRIES@"), entries);
    /* SQLite adds no column that must be given; the import always gives
     * it. */
    if (postgresql)
        schema += "ALTER TABLE junctions ALTER COLUMN text SET NOT NULL;";
    return schema;
}

/* The schema's words for each kind of store (see kSchema). */
const struct {
    const char *token;
    const char *sqlite;
    const char *postgresql;
} kDialects[] = {
    {"@ID@", "INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
    {"@TEXT@", "TEXT", "TEXT COLLATE \"C\""},
    {"@BYTES@", "TEXT", "BYTEA"},
    {"@KEYED@", " WITHOUT ROWID", ""},
};

/* Statements of the schema in the words of one kind of store. */
std::string schemaFor(bool postgresql, std::string schema = kSchema)
{
    for (size_t at; (at = schema.find("@TASK_ENTRIES@")) != std::string::npos;)
        schema.replace(at, strlen("@TASK_ENTRIES@"), kTaskEntries);
    for (size_t at; (at = schema.find("@JUNCTIONS@")) != std::string::npos;)
        schema.replace(at, strlen("@JUNCTIONS@"), kJunctions);
    for (const auto &d : kDialects)
        for (size_t at; (at = schema.find(d.token)) != std::string::npos;)
            schema.replace(at, strlen(d.token), postgresql ? d.postgresql : d.sqlite);
    return schema;
}

/* octet_length() as PostgreSQL has it, for the listing's junction sizes:
 * a value's length in bytes. */
void octetLength(sqlite3_context *context, int, sqlite3_value **values)
{
    if (sqlite3_value_type(values[0]) == SQLITE_NULL)
        sqlite3_result_null(context);
    else
        sqlite3_result_int64(context, sqlite3_value_bytes(values[0]));
}

/* textDigest for SQLite's statements; null for null. */
void sqlTextDigest(sqlite3_context *context, int, sqlite3_value **values)
{
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const void *bytes = sqlite3_value_blob(values[0]);
    try {
        sqlite3_result_int64(context,
                             textDigest(static_cast<const char *>(bytes),
                                        static_cast<size_t>(sqlite3_value_bytes(values[0]))));
    } catch (const std::bad_alloc &) {
        sqlite3_result_error_nomem(context); /* nothing may leave through SQLite */
    }
}

/* After a checkpoint has emptied it, the write-ahead log is cut back to
 * 4 MiB, so one large import does not leave it large for good.  A page
 * cache of 8 MiB keeps an import's index pages at hand instead of reading
 * them back from the log; at 16 MiB an import of 100 MB of records went
 * past its memory bound (the records, 1.5 times the largest, and 32 MiB)
 * for little gain in time. */
const char kConnectionSettings[] = "PRAGMA journal_size_limit = 4194304; PRAGMA cache_size = -8192";

/* ---- contexts ---- */

std::mutex gContextsLock;

/* The contexts not yet closed.  The programs keep theirs to the end of the
 * process, so the store is closed for them when the process exits. */
std::unordered_set<zqadmin_context_s *> &openContexts()
{
    static auto *contexts = new std::unordered_set<zqadmin_context_s *>; /* process lifetime */
    return *contexts;
}

void closeOpenContexts()
{
    std::vector<zqadmin_context_s *> open;
    {
        std::lock_guard<std::mutex> hold(gContextsLock);
        open.assign(openContexts().begin(), openContexts().end());
    }
    for (zqadmin_context_s *ctx : open)
        hvadmin_context_close(ctx);
}

/* ---- a busy store ---- */

/* Step of the wait for a busy store; the count of SQLite's busy handler
 * then measures the wait. */
const long kBusyStepMs = 10;

/* SQLite's busy handler: sleeps a step and asks again, for waitMs() in all.
 * Its argument is the connection, whose file names the store. */
int waitWhileBusy(void *connection, int count)
{
    long waited = static_cast<long>(count) * kBusyStepMs;
    if (waited >= waitMs())
        return 0;
    if (waited >= kBusyNoticeMs) {
        const char *path = sqlite3_db_filename(static_cast<sqlite3 *>(connection), "main");
        tellWaiting(path ? path : "");
    }
    const struct timespec step = {0, kBusyStepMs * 1000 * 1000};
    nanosleep(&step, nullptr);
    return 1;
}

void setBusyWait(sqlite3 *db)
{
    sqlite3_busy_handler(db, waitWhileBusy, db);
}

/* ---- statements ---- */

/* The message that tells what a failed SQLite call means for the store. */
std::pair<unsigned long, std::vector<std::string>> storeProblem(const Op &op, int rc)
{
    const char *detail = op.db ? sqlite3_errmsg(op.db) : sqlite3_errstr(rc);
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {HVADMIN_MSG_STORE_BUSY, {op.path, std::to_string(waitMs())}};
    case SQLITE_READONLY:
        return {HVADMIN_MSG_STORE_READ_ONLY, {op.path}};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return {HVADMIN_MSG_STORE_NOT_STORE, {op.path}};
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return {HVADMIN_MSG_STORE_UNREADABLE, {op.path, detail}};
    case SQLITE_NOMEM:
        return {HVADMIN_MSG_OUT_OF_MEMORY, {}};
    default:
        return {HVADMIN_MSG_STORE_FAILED, {op.path, detail}};
    }
}

/* Runs a rollback whose own failure changes nothing for the caller. */
void rollbackQuietly(const Op &op, const char *sql)
{
    if (op.pg)
        pgQuietly(op.pg, sql);
    else
        sqlite3_exec(op.db, sql, nullptr, nullptr, nullptr);
}

bool inTransaction(const Op &op)
{
    return op.pg ? pgInTransaction(op.pg) : sqlite3_get_autocommit(op.db) == 0;
}

/* The store's version ("1" to kStoreVersion; empty when it has none). */
bool storeVersion(const Op &op, std::string *version)
{
    std::vector<Row> rows;
    if (!query(op, "SELECT value FROM store_info WHERE key = 'version'", {}, &rows))
        return false;
    *version = !rows.empty() && rows[0][0] ? *rows[0][0] : std::string();
    return true;
}

/* Brings an older store to the current version: version 1 lacks the
 * indexes, version 2 keeps each record twice, version 3 cannot keep a list
 * packed and checks each junction's references. */
bool migrateStore(const Op &op, const std::string &version)
{
    if (version == kStoreVersion)
        return true;
    bool postgresql = op.pg != nullptr;
    if (version != "3" && !execPlain(op, schemaFor(postgresql, shareTexts(postgresql)).c_str()))
        return false;
    return execPlain(op, schemaFor(postgresql, version4(postgresql)).c_str()) &&
           execPlain(op, kIndexes) &&
           query(op, "UPDATE store_info SET value = ? WHERE key = 'version'",
                 {Value(kStoreVersion)});
}

/* Brings a store made by an earlier release up to date, once: the
 * version is read again under the write lock (on PostgreSQL, the schema
 * lock), so a second first user finds the work done. */
bool upgradeStore(const Op &op)
{
    std::string version;
    if (!storeVersion(op, &version))
        return false;
    if (version == kStoreVersion)
        return true;
    if (!execPlain(op, op.pg ? "BEGIN" : "BEGIN IMMEDIATE"))
        return false;
    bool ok = (!op.pg || pgTakeSchemaLock(op)) && storeVersion(op, &version) &&
              migrateStore(op, version) && execPlain(op, "COMMIT");
    if (!ok)
        rollbackQuietly(op, "ROLLBACK");
    return ok;
}

/* Whether the open database says it is a policy store; *rc gets the last
 * SQLite result. */
bool isPolicyStore(sqlite3 *db, int *rc)
{
    sqlite3_stmt *stmt = nullptr;
    *rc = sqlite3_prepare_v2(db, "SELECT value FROM store_info WHERE key = 'format'", -1, &stmt,
                             nullptr);
    bool isStore = false;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(stmt);
        isStore = *rc == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr &&
                  strcmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                         "quorvex-policy-store") == 0;
    }
    sqlite3_finalize(stmt);
    return isStore;
}

void removeStoreFiles(const std::string &path)
{
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    unlink((path + "-journal").c_str());
}

/* mkdir -p for the folders above the file, made private. */
bool makeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

/* Fills a new store inside the transaction under way: schema, standard
 * groups, the administrator.  False with the response filled. */
bool fillStore(const Op &op, const char *admin, const std::string &hash)
{
    bool ok = execPlain(op, schemaFor(op.pg != nullptr).c_str()) && execPlain(op, kIndexes);
    for (const auto &g : kStandardGroups) {
        if (!ok)
            break;
        ok = query(op, "INSERT INTO groups(name, dn, cn, description) VALUES(?, ?, ?, ?)",
                   {Value(g.name), Value(g.dn), Value(g.name), Value(g.description)});
    }
    return ok && query(op, "INSERT INTO administrators VALUES(?, ?)", {Value(admin), hash}) &&
           query(op, "INSERT INTO group_members VALUES('securitygroup', ?)", {Value(admin)});
}

/* Fills a new, empty store file at `path`.  False with the response
 * filled. */
bool fillNewStore(const std::string &path, const char *admin, const std::string &hash,
                  zqadmin_response_t *r)
{
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    Db db(handle);
    Op op{db.get(), path, r};
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return false;
    }
    setBusyWait(db.get());
    /* Pages of 16 KiB, set before anything is written (a store in WAL mode
     * keeps the size it was made with): an import writes each page to the
     * log and then into the file, a system call or two a page, and at 4
     * KiB those calls took a quarter of importing 100 MB of records. */
    return execPlain(op, "PRAGMA page_size = 16384") &&
           execPlain(op, "PRAGMA journal_mode = WAL") && execPlain(op, "BEGIN IMMEDIATE") &&
           fillStore(op, admin, hash) && execPlain(op, "COMMIT");
}

/* hvadmin_store_init's work on PostgreSQL: the database is there already
 * (its administrator made it), so the store is there when its schema is. */
int initServerStore(const std::string &uri, const char *admin, const std::string &hash,
                    zqadmin_response_t *r)
{
    std::string shown = shownLocation(uri);
    PgConn *pg = pgConnect(uri, shown, r);
    if (pg == nullptr)
        return 0;
    std::unique_ptr<PgConn, void (*)(PgConn *)> owner(pg, pgClose);
    Op op{nullptr, shown, r, false, pg};
    StoreState state = StoreState::Missing;
    bool ok = pgExec(op, "BEGIN") && pgTakeSchemaLock(op) && pgIsStore(op, &state);
    /* A database that holds anything is left as it is, as a file that is
     * there is. */
    if (ok && state != StoreState::Missing) {
        say(r, HVADMIN_REASON_EXISTS,
            state == StoreState::Store ? HVADMIN_MSG_STORE_EXISTS : HVADMIN_MSG_DB_NOT_STORE,
            {shown});
        ok = false;
    }
    ok = ok && fillStore(op, admin, hash) && pgExec(op, "COMMIT");
    if (!ok)
        pgQuietly(pg, "ROLLBACK");
    return ok ? 1 : 0;
}

/* hvadmin_store_init's work; the result of the call. */
int initStore(const char *admin, const char *password, zqadmin_response_t *r)
{
    std::string path = defaultPath();
    std::string hash;
    struct stat st;
    if (!present(admin) || !present(password)) {
        say(r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT,
            {present(admin) ? "password" : "administrator"});
        return 0;
    }
    if (path.empty()) {
        openFailed(r, HVADMIN_MSG_STORE_MISSING, {kNoPath, strerror(ENOENT)});
        return 0;
    }
    if (isServerUri(path)) {
        if (!hashPassword(password, &hash)) {
            say(r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
            return 0;
        }
        return initServerStore(path, admin, hash, r);
    }
    if (lstat(path.c_str(), &st) == 0) {
        say(r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_STORE_EXISTS, {path});
        return 0;
    }
    if (!hashPassword(password, &hash)) {
        say(r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
        return 0;
    }
    int fd = -1;
    if (makeParents(path))
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        say(r, error == EEXIST ? HVADMIN_REASON_EXISTS : HVADMIN_REASON_STORE,
            error == EEXIST ? HVADMIN_MSG_STORE_EXISTS : HVADMIN_MSG_STORE_UNCREATABLE,
            {path, strerror(error)});
        return 0;
    }
    close(fd);
    /* Nothing is left behind by a store that could not be filled, whatever
     * stopped it. */
    bool filled = false;
    try {
        filled = fillNewStore(path, admin, hash, r);
    } catch (const std::bad_alloc &) {
        removeStoreFiles(path);
        throw;
    }
    if (!filled)
        removeStoreFiles(path);
    return filled ? 1 : 0;
}

/* The reply to a call on a context that cannot take it. */
int badContext(Response r, zqadmin_response_t **rsp)
{
    say(r.get(), HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_CONTEXT);
    return endCall(std::move(r), rsp, 0);
}

} // namespace

/* Our messages must resolve before any response can be read. */
void setUp()
{
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(closeOpenContexts);
        installMessages();
        if (sodium_init() < 0)
            abort(); /* no safe way to hash or check a password */
    });
}

const long kBusyNoticeMs = 1000;

void tellWaiting(const std::string &shownStore)
{
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        fprintf(stderr, "%s: waiting for the policy store %s, locked by another program\n",
                program_invocation_short_name, shownStore.c_str());
}

long waitMs()
{
    const char *text = getenv("ZQ_POLICY_STORE_WAIT_MS");
    if (text && *text) {
        char *end = nullptr;
        long value = strtol(text, &end, 10);
        if (*end == '\0' && value >= 0 && value <= 3600000)
            return value;
    }
    return kDefaultWaitMs;
}

std::string defaultPath()
{
    const char *store = getenv("ZQ_POLICY_STORE");
    if (store && *store)
        return store;
    const char *state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/quorvex/policy-store.db";
    const char *home = getenv("HOME");
    if (!(home && *home)) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!(home && *home))
        return std::string();
    return std::string(home) + "/.local/state/quorvex/policy-store.db";
}

bool hashPassword(const char *password, std::string *hash)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password, strlen(password), kHashOps, kHashMemory) != 0)
        return false;
    *hash = out;
    return true;
}

void textHash(const char *text, size_t length, unsigned char hash[kTextHashBytes])
{
    /* OpenSSL's SHA-256 uses the processor's SHA instructions where there
     * are some: an import hashes every record it brings, and libsodium's
     * portable one took a fifth of a large import's time. */
    static EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr); /* process lifetime */
    unsigned int size = 0;
    if (sha256 == nullptr || EVP_Digest(text, length, hash, &size, sha256, nullptr) != 1)
        throw std::bad_alloc(); /* the one way it fails with these arguments */
}

long long textDigest(const char *text, size_t length)
{
    unsigned char hash[kTextHashBytes];
    textHash(text, length, hash);
    unsigned long long digest = 0;
    for (int i = 0; i < 8; ++i)
        digest = digest << 8 | hash[i];
    return static_cast<long long>(digest);
}

Db openStore(const std::string &path, zqadmin_response_t *r)
{
    if (path.empty()) {
        openFailed(r, HVADMIN_MSG_STORE_MISSING, {kNoPath, strerror(ENOENT)});
        return nullptr;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int error = errno;
        openFailed(r, error == ENOENT ? HVADMIN_MSG_STORE_MISSING : HVADMIN_MSG_STORE_UNREADABLE,
                   {path, strerror(error)});
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        openFailed(r, HVADMIN_MSG_STORE_NOT_STORE, {path});
        return nullptr;
    }
    if ((st.st_mode & 0444) == 0) {
        openFailed(r, HVADMIN_MSG_STORE_UNREADABLE, {path, strerror(EACCES)});
        return nullptr;
    }
    if ((st.st_mode & 0222) == 0) {
        openFailed(r, HVADMIN_MSG_STORE_READ_ONLY, {path});
        return nullptr;
    }
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    Db db(handle);
    Op op{db.get(), path, r, true};
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return nullptr;
    }
    setBusyWait(db.get());
    sqlite3_create_function(db.get(), "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, octetLength, nullptr, nullptr);
    sqlite3_create_function(db.get(), "text_digest", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                            nullptr, sqlTextDigest, nullptr, nullptr);
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        openFailed(r, HVADMIN_MSG_STORE_READ_ONLY, {path});
        return nullptr;
    }
    if (!isPolicyStore(db.get(), &rc)) {
        /* A missing table, a foreign database, a damaged store or a foreign
         * file all mean the same to the user; locks and I/O trouble are
         * told as such. */
        int primary = rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN ||
            primary == SQLITE_IOERR || primary == SQLITE_NOMEM || primary == SQLITE_READONLY)
            storeFailed(op, rc);
        else
            openFailed(r, HVADMIN_MSG_STORE_NOT_STORE, {path});
        return nullptr;
    }
    if (!execPlain(op, "PRAGMA foreign_keys = ON") || !execPlain(op, kConnectionSettings) ||
        !upgradeStore(op))
        return nullptr;
    return db;
}

PgConn *openServerStore(const std::string &uri, const std::string &shown, zqadmin_response_t *r)
{
    PgConn *pg = pgConnect(uri, shown, r);
    if (pg == nullptr)
        return nullptr;
    std::unique_ptr<PgConn, void (*)(PgConn *)> owner(pg, pgClose);
    Op op{nullptr, shown, r, true, pg};
    StoreState state = StoreState::Missing;
    if (!pgIsStore(op, &state))
        return nullptr;
    if (state == StoreState::Missing) {
        openFailed(r, HVADMIN_MSG_STORE_MISSING, {shown, "the database holds no policy store"});
        return nullptr;
    }
    if (state == StoreState::Foreign) {
        openFailed(r, HVADMIN_MSG_DB_NOT_STORE, {shown});
        return nullptr;
    }
    return upgradeStore(op) ? owner.release() : nullptr;
}

zqadmin_context_t *newContext(Db db, PgConn *pg, const std::string &path)
{
    auto context = std::make_unique<zqadmin_context_s>();
    context->path = path;
    std::lock_guard<std::mutex> hold(gContextsLock);
    openContexts().insert(context.get());
    context->db = db.release();
    context->pg = pg;
    return context.release();
}

void storeFailed(const Op &op, int rc)
{
    auto problem = storeProblem(op, rc);
    /* A store that stayed busy is named with the reason first. */
    if (op.opening || problem.first == HVADMIN_MSG_STORE_BUSY) {
        openFailed(op.r, problem.first, problem.second);
        return;
    }
    say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_STORE_UNUSABLE);
    say(op.r, 0, problem.first, problem.second);
}

bool query(const Op &op, const char *sql, const std::vector<Value> &binds,
           std::vector<Row> *rows)
{
    if (op.pg)
        return pgQuery(op, sql, binds, rows);
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(op.db, sql, -1, &stmt, nullptr);
    /* Finalized whatever way the function is left. */
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> finalize(stmt, sqlite3_finalize);
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return false;
    }
    for (size_t i = 0; i < binds.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        rc = binds[i] ? sqlite3_bind_text(stmt, index, binds[i]->c_str(), -1, SQLITE_TRANSIENT)
                      : sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK) {
            storeFailed(op, rc);
            return false;
        }
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (rows == nullptr)
            continue;
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char *text = sqlite3_column_text(stmt, c);
            row.push_back(text ? Value(reinterpret_cast<const char *>(text)) : std::nullopt);
        }
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        storeFailed(op, rc);
        return false;
    }
    return true;
}

bool exists(const Op &op, const char *sql, const std::vector<Value> &binds, bool *ok)
{
    std::vector<Row> rows;
    *ok = query(op, sql, binds, &rows);
    return *ok && !rows.empty();
}

bool execPlain(const Op &op, const char *sql)
{
    if (op.pg)
        return pgExec(op, sql);
    char *error = nullptr;
    int rc = sqlite3_exec(op.db, sql, nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return false;
    }
    return true;
}

Statement::Statement(const Op &op, const char *sql) : op_(op), sql_(sql)
{
    if (op_.pg)
        return; /* prepared on first use, once per connection */
    int rc = sqlite3_prepare_v2(op_.db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        storeFailed(op_, rc);
    }
}

namespace {

/* Binds the values in order (null for a null pointer) and takes one step;
 * SQLite's code of the first failure or of the step. */
int bindAndStep(sqlite3_stmt *stmt, std::initializer_list<const char *> values)
{
    int index = 0;
    for (const char *value : values) {
        ++index;
        int rc = value ? sqlite3_bind_text(stmt, index, value, -1, SQLITE_STATIC)
                       : sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK)
            return rc;
    }
    return sqlite3_step(stmt);
}

} // namespace

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

void Statement::rewind()
{
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::ended(int rc)
{
    rewind();
    if (rc != SQLITE_DONE) {
        storeFailed(op_, rc);
        return false;
    }
    return true;
}

bool Statement::run(std::initializer_list<const char *> values)
{
    if (op_.pg)
        return pgRun(op_, sql_, values);
    if (stmt_ == nullptr)
        return false;
    return ended(bindAndStep(stmt_, values));
}

bool Statement::first(std::initializer_list<const char *> values, Value *column)
{
    column->reset();
    if (stmt_ == nullptr)
        return false;
    int rc = bindAndStep(stmt_, values);
    if (rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt_, 0);
        *column = text ? Value(reinterpret_cast<const char *>(text)) : Value("");
        rc = SQLITE_DONE;
    }
    return ended(rc);
}

bool Statement::each(std::initializer_list<const char *> values,
                     const std::function<void(sqlite3_stmt *)> &row)
{
    if (stmt_ == nullptr)
        return false;
    int rc = bindAndStep(stmt_, values);
    try {
        for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt_))
            row(stmt_);
    } catch (...) {
        rewind();
        throw;
    }
    return ended(rc);
}

void ResponseFree::operator()(zqadmin_response_t *response) const noexcept
{
    zqadmin_free(response);
}

Response beginCall(zqadmin_response_t **rsp)
{
    if (rsp)
        *rsp = nullptr;
    try {
        setUp();
    } catch (const std::bad_alloc &) {
        return nullptr; /* tried again by the next call */
    }
    zqadmin_response_t *r = responseNew();
    if (r == nullptr)
        return nullptr;
    try {
        handOut(r, Kind::Response);
    } catch (const std::bad_alloc &) {
        responseDelete(r);
        return nullptr;
    }
    return Response(r);
}

int endCall(Response r, zqadmin_response_t **rsp, int result) noexcept
{
    if (rsp)
        *rsp = r.release();
    return result;
}

void outOfMemory(zqadmin_response_t *r) noexcept
{
    try {
        say(r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
    } catch (const std::bad_alloc &) {
        responseSetReason(r, HVADMIN_REASON_STORE);
    }
}

/* One attempt at a call's transaction: 1 done, 0 failed (the response
 * says why). */
int runOnce(zqadmin_context_t *ctx, const Op &op, bool write, BodyRef body)
{
    const char *undo = ctx->batch ? "ROLLBACK TO hvadmin_call; RELEASE hvadmin_call" : "ROLLBACK";
    try {
        const char *begin = ctx->batch ? "SAVEPOINT hvadmin_call"
                            : ctx->pg  ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                            : write    ? "BEGIN IMMEDIATE"
                                       : "BEGIN";
        if (!execPlain(op, begin))
            return 0;
        bool ok = body.call(body.body, op) &&
                  execPlain(op, ctx->batch ? "RELEASE hvadmin_call" : "COMMIT");
        if (!ok)
            rollbackQuietly(op, undo);
        return ok ? 1 : 0;
    } catch (const std::bad_alloc &) {
        outOfMemory(op.r);
        if (!ctx->batch || inTransaction(op))
            rollbackQuietly(op, undo);
        return 0;
    }
}

/* A call on PostgreSQL that a serialization conflict or a deadlock aborted
 * is run again from the start with a new response, up to kConflictTries
 * times; inside a batch the batch is the transaction, so its caller sees
 * the conflict. */
int runBody(zqadmin_context_t *ctx, zqadmin_response_t **rsp, bool write, BodyRef body)
{
    Response r = beginCall(rsp);
    if (!r)
        return 0;
    if (ctx == nullptr || (ctx->db == nullptr && ctx->pg == nullptr))
        return guarded(rsp, [&] { return badContext(std::move(r), rsp); });
    for (int attempt = 1;; ++attempt) {
        Op op{ctx->db, ctx->path, r.get(), false, ctx->pg};
        if (ctx->pg)
            pgAttempt(ctx->pg, attempt);
        int result = runOnce(ctx, op, write, body);
        if (ctx->pg)
            pgAttempt(ctx->pg, 1);
        if (result == 1 || !ctx->pg || ctx->batch || !pgLastWasConflict(ctx->pg) ||
            attempt == kConflictTries)
            return endCall(std::move(r), rsp, result);
        pgBackOff(attempt);
        r.reset();
        r = beginCall(rsp);
        if (!r)
            return 0;
    }
}

bool present(const char *text)
{
    return text != nullptr && *text != '\0';
}

bool needArgument(const Op &op, const char *text, const char *what)
{
    if (present(text))
        return true;
    say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT, {what});
    return false;
}

int openContext(zqadmin_context_t **ctx, zqadmin_response_t **rsp, bool login, const char *user,
                const char *password)
{
    if (ctx)
        *ctx = nullptr;
    return guarded(rsp, [&] {
        Response r = beginCall(rsp);
        if (!r)
            return 0;
        std::string location = defaultPath();
        std::string path = shownLocation(location);
        Db db;
        std::unique_ptr<PgConn, void (*)(PgConn *)> pg(nullptr, pgClose);
        if (isServerUri(location))
            pg.reset(openServerStore(location, path, r.get()));
        else
            db = openStore(path, r.get());
        if (!db && !pg)
            return endCall(std::move(r), rsp, 0);
        if (login) {
            Op op{db.get(), path, r.get(), true, pg.get()};
            if (logIn(op, user, password) != 1)
                return endCall(std::move(r), rsp, 0);
        }
        zqadmin_context_t *context = newContext(std::move(db), pg.get(), path);
        pg.release(); /* the context's now */
        if (ctx)
            *ctx = context;
        else
            hvadmin_context_close(context);
        return endCall(std::move(r), rsp, 1);
    });
}

} // namespace hvadmin

using namespace hvadmin;

extern "C" {

char *hvadmin_store_path(void)
{
    try {
        std::string path = shownLocation(defaultPath());
        return path.empty() ? nullptr : strdup(path.c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int hvadmin_store_init(const char *admin, const char *password, zqadmin_response_t **rsp)
{
    return guarded(rsp, [&] {
        Response r = beginCall(rsp);
        if (!r)
            return 0;
        int result = initStore(admin, password, r.get());
        return endCall(std::move(r), rsp, result);
    });
}

int hvadmin_context_local(zqadmin_context_t **ctx, zqadmin_response_t **rsp)
{
    return openContext(ctx, rsp, false, nullptr, nullptr);
}

void hvadmin_context_close(zqadmin_context_t *ctx)
{
    if (ctx == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(gContextsLock);
        openContexts().erase(ctx);
    }
    if (ctx->pg) {
        pgClose(ctx->pg); /* the server ends an open batch's transaction */
        delete ctx;
        return;
    }
    if (ctx->batch)
        sqlite3_exec(ctx->db, "ROLLBACK", nullptr, nullptr, nullptr);
    /* Copy what the log holds into the store without waiting for anyone;
     * the last connection to close then removes the log altogether. */
    sqlite3_wal_checkpoint_v2(ctx->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close(ctx->db);
    delete ctx;
}

int hvadmin_batch_begin(zqadmin_context_t *ctx, zqadmin_response_t **rsp)
{
    return guarded(rsp, [&] {
        Response r = beginCall(rsp);
        if (!r)
            return 0;
        if (ctx == nullptr || (ctx->db == nullptr && ctx->pg == nullptr) || ctx->batch)
            return badContext(std::move(r), rsp);
        Op op{ctx->db, ctx->path, r.get(), false, ctx->pg};
        bool ok = execPlain(op, ctx->pg ? "BEGIN ISOLATION LEVEL SERIALIZABLE" : "BEGIN IMMEDIATE");
        ctx->batch = ok;
        return endCall(std::move(r), rsp, ok ? 1 : 0);
    });
}

int hvadmin_batch_end(zqadmin_context_t *ctx, int commit, zqadmin_response_t **rsp)
{
    return guarded(rsp, [&] {
        Response r = beginCall(rsp);
        if (!r)
            return 0;
        if (ctx == nullptr || !ctx->batch)
            return badContext(std::move(r), rsp);
        Op op{ctx->db, ctx->path, r.get(), false, ctx->pg};
        ctx->batch = false;
        bool ok = commit ? execPlain(op, "COMMIT") : execPlain(op, "ROLLBACK");
        if (!ok && inTransaction(op))
            rollbackQuietly(op, "ROLLBACK");
        return endCall(std::move(r), rsp, ok ? 1 : 0);
    });
}

} // extern "C"
