/*
 * hvadminapi.cpp - stand-in for the suite's administration library: the
 * calls of zqadminapi.h over a policy store of our own in one SQLite file.
 * See hvadmin_store.h for the store, its location and its messages.
 */
#include "hvadmin_store.h"

#include "aznstandin.h"
#include "hvsvc_standin.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// Serves the administration calls from one SQLite connection per context. Opening the store or
// logging in yields a context; the calls that read or change policy through it go through run(),
// which opens a transaction (a savepoint inside a batch), hands the body an Op and commits or
// undoes by the body's answer. Bodies check arguments, look rows up and write with query() or
// Statement, which describe SQLite failures in the response. Responses, groups and ACLs handed out
// are recorded in live(), so zqadmin_free can tell them from plain strings and arrays, which go to
// free().
struct zqadmin_context_s {
    sqlite3 *db = nullptr;
    std::string path;
    bool batch = false;  /* inside hvadmin_batch_begin/end */
};

// Messages stay in the order they were added, and callers address them by index.
// zqadmin_response_getmessage returns a pointer into these strings, so it holds until the response
// is freed or another message is added.
struct zqadmin_response_s {
    unsigned long reason = 0;
    std::vector<std::pair<unsigned long, std::string>> messages;  /* number, filled text */
};

// A copy of the group's row taken by zqadmin_group_get; later changes to the store do not show in
// it.
struct zqadmin_group_s {
    std::string name;
    // Empty when the column is SQL NULL, which zqadmin_group_getdn reports as a null pointer.
    std::optional<std::string> dn;
};

namespace {

// One ACL entry as read from acl_entries. The kind is compared as text by listKind and
// entryActions, so the spelling must match the CHECK constraint in kSchema.
struct AclEntry {
    std::string kind;  /* "user", "group", "any-other", "unauthenticated" */
    std::string name;  /* empty for any-other and unauthenticated */
    std::string actions;
};

} // namespace

// A detached copy of an ACL: zqadmin_acl_get fills it once, and the list and get calls on it read
// this memory without touching the database. Entries are in id order, which is the order they were
// first set.
struct zqadmin_acl_s {
    std::string name;
    std::vector<AclEntry> entries;
};

namespace {

/* The stand-in's message catalog; rows in ascending order of number. */
const dce_msg_table_s_t kMessages[] = {
    {HVADMIN_MSG_LOGIN_FAILED, "The administrator's user name or password was not accepted."},
    {HVADMIN_MSG_ADMIN_UNKNOWN, "The administrator %s is not defined in the policy store."},
    {HVADMIN_MSG_PASSWORD_WRONG, "The password given for the administrator %s is not correct."},
    {HVADMIN_MSG_STORE_UNUSABLE, "The policy store cannot be used."},
    {HVADMIN_MSG_STORE_MISSING,
     "The policy store %s cannot be opened: %s; create it with \"policystore init\"."},
    {HVADMIN_MSG_STORE_NOT_STORE, "The file %s is not a policy store."},
    {HVADMIN_MSG_STORE_UNREADABLE, "The policy store %s cannot be read: %s."},
    {HVADMIN_MSG_STORE_READ_ONLY, "The policy store %s is read-only."},
    {HVADMIN_MSG_STORE_BUSY,
     "The policy store %s stayed locked by another program for more than %s milliseconds."},
    {HVADMIN_MSG_STORE_FAILED, "The policy store %s could not complete the operation: %s."},
    {HVADMIN_MSG_STORE_EXISTS, "The policy store %s already exists."},
    {HVADMIN_MSG_BAD_CONTEXT, "The administration context is not valid."},
    {HVADMIN_MSG_BAD_ARGUMENT, "The argument %s is missing or not valid."},
    {HVADMIN_MSG_GROUP_EXISTS, "The group %s already exists."},
    {HVADMIN_MSG_GROUP_MISSING, "The group %s does not exist."},
    {HVADMIN_MSG_MEMBER_EXISTS, "%s is already a member of the group %s."},
    {HVADMIN_MSG_MEMBER_MISSING, "%s is not a member of the group %s."},
    {HVADMIN_MSG_OBJSPACE_EXISTS, "The objectspace %s already exists."},
    {HVADMIN_MSG_OBJSPACE_MISSING, "The objectspace %s does not exist."},
    {HVADMIN_MSG_PROTOBJ_EXISTS, "The protected object %s already exists."},
    {HVADMIN_MSG_PROTOBJ_MISSING, "The protected object %s does not exist."},
    {HVADMIN_MSG_PROTOBJ_NO_ACL, "No ACL is attached to the protected object %s."},
    {HVADMIN_MSG_ACL_EXISTS, "The ACL %s already exists."},
    {HVADMIN_MSG_ACL_MISSING, "The ACL %s does not exist."},
    {HVADMIN_MSG_ACL_IN_USE, "The ACL %s is attached to the protected object %s."},
    {HVADMIN_MSG_SERVER_UNKNOWN, "The server %s is not known to the policy store."},
    {HVADMIN_MSG_OUT_OF_MEMORY, "Out of memory."},
    {HVADMIN_MSG_TASK_MALFORMED, "The task %s for the server %s is not well formed: %s."},
    {HVADMIN_MSG_STORE_UNCREATABLE, "The policy store %s cannot be created: %s."},
};

/* Argon2id cost of a stored password hash (see hvadmin_store.h). */
const unsigned long long kHashOps = 2;
// 19 * 1024 * 1024 = 19922944 bytes. Each hash or check needs this much memory for its duration,
// so many logins at once add up.
const size_t kHashMemory = 19u * 1024u * 1024u;

// Used when ZQ_POLICY_STORE_WAIT_MS is unset, empty, malformed or out of range (see waitMs).
const long kDefaultWaitMs = 15000;

/* The server task whose junctions the store keeps (see importJunctions). */
const char kImportTask[] = "import";

/* The suite's standard groups that a new store holds: name, registry DN,
 * description. */
const struct {
    // hvadmin_store_init writes this name into both the name and the cn column, and adds the first
    // administrator to "securitygroup" by that literal name, so that row has to stay in the table.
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

// Run inside the transaction of hvadmin_store_init, followed by kIndexes, which raises the version
// from 1 to 2. Members, ACL entries, task attributes and junctions cascade with their parent row;
// protected_objects.acl does not, so an attached ACL cannot be deleted while foreign keys are on.
// The integer primary keys double as insertion order, which the readers sort by.
const char kSchema[] =
    "CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE administrators(name TEXT PRIMARY KEY, pwhash TEXT NOT NULL);"
    "CREATE TABLE groups(name TEXT PRIMARY KEY, dn TEXT, cn TEXT,"
    "  description TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE group_members(grp TEXT NOT NULL REFERENCES groups(name) ON DELETE CASCADE,"
    "  principal TEXT NOT NULL, PRIMARY KEY(grp, principal));"
    "CREATE TABLE objectspaces(name TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    "  description TEXT NOT NULL);"
    "CREATE TABLE acls(name TEXT PRIMARY KEY, description TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE acl_entries(id INTEGER PRIMARY KEY,"
    "  acl TEXT NOT NULL REFERENCES acls(name) ON DELETE CASCADE,"
    "  kind TEXT NOT NULL CHECK(kind IN ('user','group','any-other','unauthenticated')),"
    "  name TEXT NOT NULL, actions TEXT NOT NULL, UNIQUE(acl, kind, name));"
    "CREATE TABLE protected_objects(name TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    "  description TEXT NOT NULL, acl TEXT REFERENCES acls(name));"
    "CREATE TABLE server_tasks(id INTEGER PRIMARY KEY, server TEXT NOT NULL, task TEXT NOT NULL);"
    "CREATE TABLE server_task_attributes(task INTEGER NOT NULL REFERENCES server_tasks(id)"
    "  ON DELETE CASCADE, position INTEGER NOT NULL, name TEXT NOT NULL, value TEXT,"
    "  PRIMARY KEY(task, position));"
    "CREATE TABLE junctions(id INTEGER PRIMARY KEY, server TEXT NOT NULL, point TEXT,"
    "  data TEXT NOT NULL, version TEXT NOT NULL,"
    "  task INTEGER NOT NULL REFERENCES server_tasks(id) ON DELETE CASCADE);"
    "INSERT INTO store_info VALUES('format', 'quorvex-policy-store'), ('version', '1');";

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
    "UPDATE store_info SET value = '2' WHERE key = 'version';";
// Must equal the version that the UPDATE at the end of kIndexes writes. If the two differed,
// upgradeStore would run the upgrade again at every opening.
const char kStoreVersion[] = "2";

/* After a checkpoint has emptied it, the write-ahead log is cut back to
 * this size, so one large import does not leave it large for good. */
const char kLogLimit[] = "PRAGMA journal_size_limit = 4194304";

/* ---- process-wide set-up and the objects handed out ---- */

enum class Kind { Response, Group, Acl };

// Guards both live() and openContexts(). It is not recursive, so nothing that locks it itself,
// such as zqadmin_free or hvadmin_context_close, may be called while it is held.
std::mutex gLiveLock;
// Maps each tracked object handed out to its concrete type, because zqadmin_free gets a bare void
// pointer. The caller must hold gLiveLock.
std::unordered_map<void *, Kind> &live()
{
    // Allocated and left undestroyed so that the map still works while the process exits and
    // static objects are being torn down.
    static auto *objects = new std::unordered_map<void *, Kind>; /* process lifetime */
    return *objects;
}

// Records an object so that zqadmin_free deletes it with the right type. An object that skipped
// this step would be passed to free() although it was made with new.
template <typename T> T *track(T *object, Kind kind)
{
    std::lock_guard<std::mutex> hold(gLiveLock);
    live()[object] = kind;
    return object;
}

/* The contexts not yet closed.  The programs keep theirs to the end of the
 * process, so the store is closed for them when the process exits. */
std::unordered_map<zqadmin_context_s *, bool> &openContexts()
{
    // Kept to the end of the process because closeOpenContexts, an exit handler, still reads and
    // edits it.
    static auto *contexts = new std::unordered_map<zqadmin_context_s *, bool>; /* process lifetime */
    return *contexts;
}

// Exit handler that closes the contexts the program left open, so that an unfinished batch is
// rolled back and the log is checkpointed.
void closeOpenContexts()
{
    // The pointers are copied first because hvadmin_context_close takes gLiveLock and erases from
    // the map: calling it inside the locked loop would deadlock, and without the lock it would
    // invalidate the iteration.
    std::vector<zqadmin_context_s *> open;
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        for (const auto &entry : openContexts())
            open.push_back(entry.first);
    }
    for (zqadmin_context_s *ctx : open)
        hvadmin_context_close(ctx);
}

// Wraps an opened database in a context and takes over the connection, which hvadmin_context_close
// later closes. The context is entered in openContexts() so that the exit handler finds it if the
// caller does not close it.
zqadmin_context_s *newContext(sqlite3 *db, const std::string &path)
{
    auto *context = new zqadmin_context_s;
    context->db = db;
    context->path = path;
    std::lock_guard<std::mutex> hold(gLiveLock);
    openContexts()[context] = true;
    return context;
}

/* Our messages must resolve before any response can be read. */
void setUp()
{
    // Every public call that can make a response comes through here first. After the first time
    // the once_flag makes it a cheap check, also with several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        atexit(closeOpenContexts);
        hv_standin_install_catalog(kMessages, sizeof kMessages / sizeof kMessages[0]);
        // sodium_init returns 1 when the library was already initialised, so only a negative value
        // counts as failure.
        if (sodium_init() < 0)
            abort(); /* no safe way to hash or check a password */
    });
}

// Finds the template by a linear search. A number without a row gives an empty text, so fill()
// then produces an empty message instead of failing.
const char *catalogText(unsigned long number)
{
    for (const auto &row : kMessages)
        if (row.message == number)
            return row.text;
    return "";
}

/* The catalog text with each %s replaced by the next argument. */
std::string fill(unsigned long number, const std::vector<std::string> &args)
{
    // Copies the template character by character. With {"amy", "staff"} the text "%s is not a
    // member of the group %s." becomes "amy is not a member of the group staff."
    std::string out;
    size_t next = 0;
    for (const char *p = catalogText(number); *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            // A missing argument becomes nothing and surplus arguments are ignored. Inserted text
            // is not scanned again, so a "%s" inside a name stays as it is.
            out += next < args.size() ? args[next++] : std::string();
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The response belongs to the call until give() hands it over or frees it.
zqadmin_response_s *newResponse()
{
    return track(new zqadmin_response_s, Kind::Response);
}

/* Sets the reason (the first one set wins) and adds a message. */
void say(zqadmin_response_s *r, unsigned long reason, unsigned long number,
         const std::vector<std::string> &args = {})
{
    // A follow-up message passes reason 0, which leaves the reason of the message before it in
    // place.
    if (r->reason == 0)
        r->reason = reason;
    r->messages.emplace_back(number, fill(number, args));
}

// Ends the call's ownership of the response: it goes to the caller when there is somewhere to put
// it and is freed otherwise. The response must not be touched by the call after this. It may lock
// gLiveLock through zqadmin_free.
void give(zqadmin_response_s *r, zqadmin_response_t **rsp)
{
    if (rsp)
        *rsp = r;
    else
        zqadmin_free(r);
}

// The busy timeout in milliseconds, read from the environment at each use: when a connection is
// opened and again when a busy store is described.
long waitMs()
{
    const char *text = getenv("ZQ_POLICY_STORE_WAIT_MS");
    if (text && *text) {
        char *end = nullptr;
        long value = strtol(text, &end, 10);
        // The whole text must be a number from 0 to 3600000 (one hour). "500" gives 500, while
        // "500ms" stops at the "m" and "-5" is below the range, so both fall back to 15000. The
        // upper limit also keeps the value within int for sqlite3_busy_timeout.
        if (*end == '\0' && value >= 0 && value <= 3600000)
            return value;
    }
    return kDefaultWaitMs;
}

// Picks the location in a fixed order: ZQ_POLICY_STORE, then XDG_STATE_HOME, then the home folder.
// An empty result means that no location could be found, and callers have to test for it.
std::string defaultPath()
{
    const char *store = getenv("ZQ_POLICY_STORE");
    if (store && *store)
        return store;
    const char *state = getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over, since the store would otherwise depend on the
    // folder the program was started in.
    if (state && state[0] == '/')
        return std::string(state) + "/quorvex/policy-store.db";
    const char *home = getenv("HOME");
    if (!(home && *home)) {
        // Without a usable HOME the user database supplies the home folder. A user without an
        // entry there leaves home null, which the next test catches.
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!(home && *home))
        return std::string();
    return std::string(home) + "/.local/state/quorvex/policy-store.db";
}

/* ---- store access ---- */

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

/* One call's view of the store: where failures are described. */
struct Op {
    // Borrowed from the context, or from the function that is opening the store. An Op does not
    // close it.
    sqlite3 *db;
    // A reference, so the string must outlive the Op; in run() it is the context's own path.
    const std::string &path;
    // Receives the messages of every failure below this call. The helpers return false after
    // filling it, so a caller just passes the false on without adding a second message.
    zqadmin_response_s *r;
    bool opening = false;  /* failures are told as a store that cannot be opened */
};

/* The message that tells what a failed SQLite call means for the store. */
std::pair<unsigned long, std::vector<std::string>> storeProblem(const Op &op, int rc)
{
    // sqlite3_errmsg tells of the latest call on the connection, so this has to run before any
    // other call on it. Without a connection only the general text for the code is available.
    const char *detail = op.db ? sqlite3_errmsg(op.db) : sqlite3_errstr(rc);
    // The low byte is the primary result code, so extended codes are handled too: 517 (busy, stale
    // snapshot) & 0xff = 5, which is SQLITE_BUSY.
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


/* Numbers given to the filled texts of store-open failures (see
 * openFailed); the component's numbers above its fixed ones. */
const unsigned long kFilledFirst = 0x38a2c100u;
// The range holds 0xfff - 0x100 + 1 = 3840 numbers, one for each distinct text. It is kept apart
// from the fixed numbers so that a filled text cannot take the place of a template.
const unsigned long kFilledLast = 0x38a2cfffu;

/* A number whose catalog text is exactly `text`, installed on first use;
 * `fallback` once the range is used up. */
unsigned long ownNumber(const std::string &text, unsigned long fallback)
{
    // The sentences already given a number. Both members are deques because push_back leaves the
    // addresses of existing elements unchanged, and the installed catalog keeps referring to them.
    struct Filled {
        std::deque<std::string> texts;           /* never moved: the catalog points in */
        std::deque<dce_msg_table_s_t> rows;
    };
    static auto *filled = new Filled; /* process lifetime, as catalog texts are */
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // The same text gets the same number again, so a program that retries a failing open does not
    // use up the range.
    for (const dce_msg_table_s_t &row : filled->rows)
        if (text == row.text)
            return row.message;
    // Numbers follow the position in rows: the first text gets 0x38a2c100, the second 0x38a2c101.
    // Rows must therefore not be removed.
    unsigned long number = kFilledFirst + filled->rows.size();
    if (number > kFilledLast)
        return fallback;
    // The text is stored before the row because the row points at the stored copy, not at the
    // caller's string.
    filled->texts.push_back(text);
    filled->rows.push_back({static_cast<unsigned32>(number), filled->texts.back().c_str()});
    hv_standin_install_catalog(&filled->rows.back(), 1);
    return number;
}

/* A store that cannot be opened: one message that names the store, says
 * what is wrong and what to do.  A login's caller may print only the
 * catalog text of the first message, so the message gets a number whose
 * catalog text is the filled sentence itself. */
void openFailed(zqadmin_response_s *r, unsigned long number, const std::vector<std::string> &args)
{
    // Filled first, because the finished sentence is both the message and the key by which
    // ownNumber finds or assigns its number.
    std::string text = fill(number, args);
    if (r->reason == 0)
        r->reason = HVADMIN_REASON_STORE;
    r->messages.emplace_back(ownNumber(text, number), text);
}

/* Describes a failed SQLite call in the response. */
void storeFailed(const Op &op, int rc)
{
    // Worked out before anything else touches the connection, since the detail text comes from its
    // latest error.
    auto problem = storeProblem(op, rc);
    if (op.opening) {
        openFailed(op.r, problem.first, problem.second);
        return;
    }
    // Outside opening, two messages are given: the general one that carries the reason, then the
    // specific one with reason 0.
    say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_STORE_UNUSABLE);
    say(op.r, 0, problem.first, problem.second);
}

/* Runs one statement with its bound values; rows, when wanted, receive the
 * result.  False (with the response filled) on failure. */
bool query(const Op &op, const char *sql, const std::vector<Value> &binds,
           std::vector<Row> *rows = nullptr)
{
    // Serves reads and writes alike. Rows are appended to the vector, not put in place of its
    // contents, so a caller that reuses a vector must clear it first.
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(op.db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        sqlite3_finalize(stmt);
        return false;
    }
    for (size_t i = 0; i < binds.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        // Values go in as text or NULL. Where a column is declared INTEGER, SQLite's type affinity
        // turns text such as "5" into the number 5 on storing and comparing. SQLITE_TRANSIENT
        // makes SQLite take its own copy, so the strings need not outlive the bind.
        rc = binds[i] ? sqlite3_bind_text(stmt, index, binds[i]->c_str(), -1, SQLITE_TRANSIENT)
                      : sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK) {
            storeFailed(op, rc);
            sqlite3_finalize(stmt);
            return false;
        }
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Stepping goes on even when the caller wants no rows, because the statement is complete
        // only at SQLITE_DONE.
        if (rows == nullptr)
            continue;
        Row row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char *text = sqlite3_column_text(stmt, c);
            // A null pointer here stands for SQL NULL and becomes an empty optional, which keeps
            // it apart from an empty string. The text is copied because SQLite's buffer lasts only
            // until the next step.
            row.push_back(text ? Value(reinterpret_cast<const char *>(text)) : std::nullopt);
        }
        rows->push_back(std::move(row));
    }
    // Finalized before the result is judged, so that neither path leaves an open statement; one
    // left open would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        storeFailed(op, rc);
        return false;
    }
    return true;
}

/* Whether a row answers the query; false with *ok false on a failure. */
bool exists(const Op &op, const char *sql, const std::vector<Value> &binds, bool *ok)
{
    std::vector<Row> rows;
    *ok = query(op, sql, binds, &rows);
    // False has two meanings, no row and a failed lookup. Callers look at ok before they say that
    // something is missing or go on to insert; after a failed lookup the response is already
    // filled.
    return *ok && !rows.empty();
}

// For SQL without values to bind, including scripts of several statements such as kSchema. It
// stops at the first statement that fails and leaves any open transaction to the caller.
bool execPlain(const Op &op, const char *sql)
{
    char *error = nullptr;
    int rc = sqlite3_exec(op.db, sql, nullptr, nullptr, &error);
    // The text is dropped because storeFailed reads the same detail from the connection. Freeing
    // null does nothing.
    sqlite3_free(error);
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return false;
    }
    return true;
}

/* One statement prepared once and run for many rows (the import's
 * inserts), finalized at the end of its scope.  Texts are bound without a
 * copy: each stays alive until the row has been written. */
struct Statement {
    // A reference, so the Op must live longer than the statement.
    const Op &op;
    sqlite3_stmt *stmt = nullptr;
    Statement(const Op &o, const char *sql) : op(o)
    {
        int rc = sqlite3_prepare_v2(op.db, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            // A failed prepare is reported here, once. The statement then stays null, and run()
            // returns false without adding a second message.
            storeFailed(op, rc);
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    /* Runs it once with these values (null: SQL NULL); false with the
     * response filled on failure. */
    bool run(std::initializer_list<const char *> values)
    {
        // The values are matched to the placeholders by position, so their number and order must
        // follow the SQL text given to the constructor.
        if (stmt == nullptr)
            return false;
        int index = 0, rc = SQLITE_OK;
        for (const char *value : values) {
            ++index;
            rc = value ? sqlite3_bind_text(stmt, index, value, -1, SQLITE_STATIC)
                       : sqlite3_bind_null(stmt, index);
            if (rc != SQLITE_OK)
                break;
        }
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt);
        // Reset before the result is examined, so the statement can be used for the next row
        // whatever happened. Clearing the bindings drops the pointers to the caller's strings,
        // which may be gone by then.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // The statements run this way return no rows, so SQLITE_DONE is the sole success. A failed
        // bind skipped the step and arrives here with its own code.
        if (rc != SQLITE_DONE) {
            storeFailed(op, rc);
            return false;
        }
        return true;
    }
};

/* Gives a store made before the current indexes what it lacks. */
bool upgradeStore(const Op &op)
{
    std::vector<Row> rows;
    if (!query(op, "SELECT value FROM store_info WHERE key = 'version'", {}, &rows))
        return false;
    // A store that is already current leaves here after one read and without taking the write
    // lock, so opening it does not wait for a writer.
    if (!rows.empty() && rows[0][0] && *rows[0][0] == kStoreVersion)
        return true;
    // The version was read before this lock, so another process may have upgraded in between. That
    // does no harm: the indexes are created with IF NOT EXISTS and the version is set to the same
    // value.
    if (!execPlain(op, "BEGIN IMMEDIATE"))
        return false;
    if (!execPlain(op, kIndexes)) {
        sqlite3_exec(op.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // If the commit fails, openStore closes the connection, and that undoes whatever is still
    // open.
    return execPlain(op, "COMMIT");
}

/* Opens the store for use: it must exist, be readable and writable, and be
 * a policy store.  Null with the response filled otherwise. */
sqlite3 *openStore(const std::string &path, zqadmin_response_s *r)
{
    // The file is examined from the outside first, since SQLite's own errors would not tell a
    // missing file from an unreadable one clearly. Each failure gives one message through
    // openFailed.
    if (path.empty()) {
        openFailed(r, HVADMIN_MSG_STORE_MISSING,
                   {"(no path: neither ZQ_POLICY_STORE, XDG_STATE_HOME nor a home folder is set)",
                    strerror(ENOENT)});
        return nullptr;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int error = errno;
        // Only ENOENT is told as a missing store, whose message suggests creating one. Others,
        // such as a folder that may not be searched, are told as unreadable.
        openFailed(r, error == ENOENT ? HVADMIN_MSG_STORE_MISSING : HVADMIN_MSG_STORE_UNREADABLE,
                   {path, strerror(error)});
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        openFailed(r, HVADMIN_MSG_STORE_NOT_STORE, {path});
        return nullptr;
    }
    // The mode bits are tested instead of trying access, which root would pass regardless. Mode
    // 0200 has no read bit and stops here; mode 0444 passes here and stops at the write test
    // below.
    if ((st.st_mode & 0444) == 0) {
        openFailed(r, HVADMIN_MSG_STORE_UNREADABLE, {path, strerror(EACCES)});
        return nullptr;
    }
    if ((st.st_mode & 0222) == 0) {
        openFailed(r, HVADMIN_MSG_STORE_READ_ONLY, {path});
        return nullptr;
    }
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE, so a file that vanished since the stat is an error and no empty
    // database is made in its place.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // With opening set, the failures below come out as a single message that names the store.
    Op op{db, path, r, true};
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        sqlite3_close(db);
        return nullptr;
    }
    // Set before the first statement, because even the format check can meet a lock held by
    // another process.
    sqlite3_busy_timeout(db, static_cast<int>(waitMs()));
    // SQLite falls back to a read-only connection when the system refuses write access, even
    // though read and write were asked for. This catches that case now, not at the first write.
    if (sqlite3_db_readonly(db, "main") == 1) {
        openFailed(r, HVADMIN_MSG_STORE_READ_ONLY, {path});
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_stmt *stmt = nullptr;
    // SQLite reads the file lazily, so this is the first point where a file that is not a database
    // shows up. A database without the store_info table already fails in the prepare.
    rc = sqlite3_prepare_v2(db, "SELECT value FROM store_info WHERE key = 'format'", -1, &stmt,
                            nullptr);
    bool isStore = false;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        // The row must exist, hold a value and name this very format. When the row is missing, rc
        // is SQLITE_DONE, and the code below tells it as a file that is not a policy store.
        isStore = rc == SQLITE_ROW &&
                  sqlite3_column_text(stmt, 0) != nullptr &&
                  strcmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                         "quorvex-policy-store") == 0;
    }
    sqlite3_finalize(stmt);
    if (!isStore) {
        /* A missing table, a foreign database, a damaged store or a foreign
         * file all mean the same to the user; locks and I/O trouble are
         * told as such. */
        int primary = rc & 0xff;
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CANTOPEN ||
            primary == SQLITE_IOERR || primary == SQLITE_NOMEM || primary == SQLITE_READONLY)
            storeFailed(op, rc);
        else
            openFailed(r, HVADMIN_MSG_STORE_NOT_STORE, {path});
        sqlite3_close(db);
        return nullptr;
    }
    if (!execPlain(op, "PRAGMA foreign_keys = ON") || !execPlain(op, kLogLimit) ||
        !upgradeStore(op)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

/*
 * Runs one call as one transaction (a savepoint inside a batch): writes
 * take the write lock at the start, so a busy store is waited for there.
 * The body fills the response and returns false on failure, which undoes
 * all it did.
 */
int run(zqadmin_context_t *ctx, zqadmin_response_t **rsp, bool write,
        const std::function<bool(const Op &)> &body)
{
    // Must come before the first response, whose numbers the caller may look up in the catalog.
    setUp();
    zqadmin_response_s *r = nullptr;
    try {
        r = newResponse();
    } catch (const std::bad_alloc &) {
        // With no memory for a response there is nothing to describe the failure in, so the caller
        // gets 0 and a null response.
        if (rsp)
            *rsp = nullptr;
        return 0;
    }
    int result = 0;
    // Bodies may rely on an open database. This test and its message cover every call that goes
    // through here, so they need not repeat it.
    if (ctx == nullptr || ctx->db == nullptr) {
        say(r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_CONTEXT);
        give(r, rsp);
        return 0;
    }
    Op op{ctx->db, ctx->path, r};
    try {
        // A transaction cannot be started inside another, so in a batch each call gets a
        // savepoint: its failure undoes its own work and leaves the earlier calls of the batch
        // alone. The batch already holds the write lock, so the write flag matters only outside
        // one.
        const char *begin = ctx->batch ? "SAVEPOINT hvadmin_call"
                                       : write ? "BEGIN IMMEDIATE" : "BEGIN";
        if (execPlain(op, begin)) {
            bool ok = body(op);
            if (ok) {
                // The body's success is not yet the call's: a commit can still fail, and then the
                // result stays 0 and the work is undone below. Inside a batch the release merely
                // folds the changes into the outer transaction.
                ok = execPlain(op, ctx->batch ? "RELEASE hvadmin_call" : "COMMIT");
                result = ok ? 1 : 0;
            }
            if (!ok) {
                // ROLLBACK TO undoes the work but leaves the savepoint on the stack, hence the
                // RELEASE after it. The result is ignored because the response already holds the
                // failure that led here.
                sqlite3_exec(op.db,
                             ctx->batch ? "ROLLBACK TO hvadmin_call; RELEASE hvadmin_call"
                                        : "ROLLBACK",
                             nullptr, nullptr, nullptr);
            }
        }
    } catch (const std::bad_alloc &) {
        // A body may throw while it builds strings or rows. The exception is caught here so that
        // it does not cross the C interface, and what the body wrote is undone.
        say(r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
        // Autocommit is on when no transaction is open. In a batch whose transaction SQLite has
        // already ended there is no savepoint left to go back to.
        if (!ctx->batch || sqlite3_get_autocommit(op.db) == 0)
            sqlite3_exec(op.db, ctx->batch ? "ROLLBACK TO hvadmin_call; RELEASE hvadmin_call"
                                           : "ROLLBACK",
                         nullptr, nullptr, nullptr);
        result = 0;
    }
    give(r, rsp);
    return result;
}

bool present(const char *text)
{
    return text != nullptr && *text != '\0';
}

// Checks a required text, treating null and empty alike. It must come before any Value is built
// from the pointer, because a std::string cannot be made from null.
bool needArgument(const Op &op, const char *text, const char *what)
{
    if (present(text))
        return true;
    say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT, {what});
    return false;
}

/* True when the named row exists; otherwise the response says it is missing. */
bool needRow(const Op &op, const char *sql, const char *name, unsigned long missingMessage)
{
    // The SQL must take the name as its single placeholder, and the message template names the row
    // with its first %s. The name must not be null.
    bool ok = false;
    if (exists(op, sql, {Value(name)}, &ok))
        return true;
    // A failed lookup has already described itself, and a "does not exist" added to it would be
    // false.
    if (ok)
        say(op.r, HVADMIN_REASON_NOT_FOUND, missingMessage, {name});
    return false;
}

// Also the null check for the group name, so bodies call it before they use the pointer. The
// lookup runs in the caller's transaction; for writes the lock is already held, so the group
// cannot disappear before the change.
bool needGroup(const Op &op, const char *group)
{
    return needArgument(op, group, "group") &&
           needRow(op, "SELECT 1 FROM groups WHERE name = ?", group, HVADMIN_MSG_GROUP_MISSING);
}

bool needAcl(const Op &op, const char *acl)
{
    return needArgument(op, acl, "ACL") &&
           needRow(op, "SELECT 1 FROM acls WHERE name = ?", acl, HVADMIN_MSG_ACL_MISSING);
}

bool needObject(const Op &op, const char *object)
{
    return needArgument(op, object, "protected object") &&
           needRow(op, "SELECT 1 FROM protected_objects WHERE name = ?", object,
                   HVADMIN_MSG_PROTOBJ_MISSING);
}

/* Sets (or replaces) one entry of an ACL, keeping its place. */
bool setEntry(const Op &op, const char *acl, const char *kind, const char *name,
              const char *actions)
{
    // The name is not checked here: it is empty for any-other and unauthenticated, and
    // zqadmin_acl_setuser and zqadmin_acl_setgroup have checked theirs before they call.
    if (!needAcl(op, acl) || !needArgument(op, actions, "actions"))
        return false;
    // The conflict clause changes the actions in the existing row and keeps its id, and the
    // readers sort by id. Deleting and inserting again would move the entry to the end of the
    // list.
    return query(op,
                 "INSERT INTO acl_entries(acl, kind, name, actions) VALUES(?, ?, ?, ?)"
                 " ON CONFLICT(acl, kind, name) DO UPDATE SET actions = excluded.actions",
                 {Value(acl), Value(kind), Value(name), Value(actions)});
}

/* The names under which a server object's server may be addressed:
 * "/Quorvex/web1" is quorvexd-web1; "/Quorvex/web1-i2" may also be
 * i2-quorvexd-web1 (host web1, instance i2). */
bool serverMatches(const std::string &object, const std::string &server)
{
    static const std::string prefix = "/Quorvex/";
    // Objects of the same type under another prefix do not name a server; neither does the bare
    // prefix, whose rest is empty.
    if (object.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = object.substr(prefix.size());
    if (rest.empty())
        return false;
    if (server == object || server == "quorvexd-" + rest)
        return true;
    // A host name may itself contain dashes, so each dash is tried as the border. For
    // "/Quorvex/web-1-i2" the first split accepts "1-i2-quorvexd-web" and the second
    // "i2-quorvexd-web-1".
    for (size_t dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-', dash + 1)) {
        std::string host = rest.substr(0, dash), instance = rest.substr(dash + 1);
        if (!host.empty() && !instance.empty() && server == instance + "-quorvexd-" + host)
            return true;
    }
    return false;
}

// Made with strdup, so it is released with free(), directly or through zqadmin_free, which passes
// untracked pointers on. Null when memory runs out.
char *copyText(const std::string &text)
{
    return strdup(text.c_str());
}

/* A null-terminated array of copies; null when memory runs out. */
char **copyNames(const std::vector<std::string> &names)
{
    // The extra element, zeroed by calloc, ends the array. It also makes an empty list a real
    // allocation, so null can mean nothing but lack of memory.
    char **array = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        array[i] = copyText(names[i]);
        // The copies made so far are released with the array, so a caller has nothing to clean up
        // after null.
        if (array[i] == nullptr) {
            for (size_t j = 0; j < i; ++j)
                free(array[j]);
            free(array);
            return nullptr;
        }
    }
    return array;
}

// The output text carries the salt and the cost parameters along with the hash, so one column is
// enough to check a password later. A failure of the hash call is reported by the callers as lack
// of memory.
bool hashPassword(const char *password, std::string *hash)
{
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password, strlen(password), kHashOps, kHashMemory) != 0)
        return false;
    *hash = out;
    return true;
}

// Removes the database and the files SQLite may put beside it. The connection must be closed
// first. Files that do not exist are ignored.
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
    // The search starts at 1 to skip the root's slash: "/a/b/store.db" makes "/a" and then "/a/b".
    // The last component is left out because no slash follows it, and a bare file name makes
    // nothing.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        // An existing folder is accepted and keeps its mode. On any other error errno is left for
        // the caller, which builds its message from it.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

/* ---- the store's own operations ---- */

char *hvadmin_store_path(void)
{
    std::string path = defaultPath();
    return path.empty() ? nullptr : copyText(path);
}

// Each branch of the chain is one reason to stop before anything exists on disk. The password is
// hashed ahead of the file's creation, so a failure there leaves nothing to remove.
int hvadmin_store_init(const char *admin, const char *password, zqadmin_response_t **rsp)
{
    setUp();
    zqadmin_response_s *r = newResponse();
    std::string path = defaultPath();
    std::string hash;
    struct stat st;
    if (!present(admin) || !present(password)) {
        say(r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT,
            {present(admin) ? "password" : "administrator"});
    } else if (path.empty()) {
        openFailed(r, HVADMIN_MSG_STORE_MISSING,
                   {"(no path: neither ZQ_POLICY_STORE, XDG_STATE_HOME nor a home folder is set)",
                    strerror(ENOENT)});
    } else if (lstat(path.c_str(), &st) == 0) {
        say(r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_STORE_EXISTS, {path});
    } else if (!hashPassword(password, &hash)) {
        say(r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
    } else {
        int fd = -1;
        // O_EXCL makes creation fail when another process made the file after the lstat above, so
        // two simultaneous inits cannot both fill one store. Creating the file here and not in
        // SQLite also fixes its mode at 0600 from the start.
        if (makeParents(path))
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Saved at once, before building the message can change errno. It comes either from
            // the failed mkdir or from open.
            int error = errno;
            // Both templates get the same two arguments; the one for an existing store has a
            // single %s and ignores the error text.
            say(r, error == EEXIST ? HVADMIN_REASON_EXISTS : HVADMIN_REASON_STORE,
                error == EEXIST ? HVADMIN_MSG_STORE_EXISTS : HVADMIN_MSG_STORE_UNCREATABLE,
                {path, strerror(error)});
            give(r, rsp);
            return 0;
        }
        close(fd);
        sqlite3 *db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        Op op{db, path, r};
        bool ok = rc == SQLITE_OK;
        if (!ok)
            storeFailed(op, rc);
        if (ok) {
            sqlite3_busy_timeout(db, static_cast<int>(waitMs()));
            // The journal mode cannot be changed inside a transaction, so it is set before BEGIN;
            // it is stored in the file and holds for later connections. Everything after it forms
            // one transaction, so no other process sees a half-filled store.
            ok = execPlain(op, "PRAGMA journal_mode = WAL") &&
                 execPlain(op, "BEGIN IMMEDIATE") && execPlain(op, kSchema) &&
                 execPlain(op, kIndexes);
        }
        // Once ok is false, the remaining steps are skipped and control falls through to the close
        // and the removal of the files.
        for (const auto &g : kStandardGroups) {
            if (!ok)
                break;
            ok = query(op, "INSERT INTO groups(name, dn, cn, description) VALUES(?, ?, ?, ?)",
                       {Value(g.name), Value(g.dn), Value(g.name), Value(g.description)});
        }
        // The administrator joins securitygroup in the same transaction that made the group, so
        // the login and its membership appear together.
        ok = ok && query(op, "INSERT INTO administrators VALUES(?, ?)", {Value(admin), hash}) &&
             query(op, "INSERT INTO group_members VALUES('securitygroup', ?)", {Value(admin)}) &&
             execPlain(op, "COMMIT");
        // Closed on both paths. On failure this comes before the files are removed and drops the
        // uncommitted transaction.
        sqlite3_close(db);
        if (!ok) {
            removeStoreFiles(path);
        } else {
            give(r, rsp);
            return 1;
        }
    }
    give(r, rsp);
    return 0;
}

// Opens the store as a login does but asks for no password. The context is cleared first, so the
// caller finds null there after any failure.
int hvadmin_context_local(zqadmin_context_t **ctx, zqadmin_response_t **rsp)
{
    setUp();
    if (ctx)
        *ctx = nullptr;
    zqadmin_response_s *r = newResponse();
    std::string path = defaultPath();
    sqlite3 *db = openStore(path, r);
    if (db == nullptr) {
        give(r, rsp);
        return 0;
    }
    // From here the connection belongs to the context. A caller that passed no place for it gets
    // the store checked and closed again.
    auto *context = newContext(db, path);
    if (ctx)
        *ctx = context;
    else
        hvadmin_context_close(context);
    give(r, rsp);
    return 1;
}

void hvadmin_context_close(zqadmin_context_t *ctx)
{
    if (ctx == nullptr)
        return;
    {
        // Taken off the list before it is deleted, so the exit handler cannot close it a second
        // time. The lock is released before the database work, which may take a while.
        std::lock_guard<std::mutex> hold(gLiveLock);
        openContexts().erase(ctx);
    }
    // A batch that was not ended is undone, not kept.
    if (ctx->batch)
        sqlite3_exec(ctx->db, "ROLLBACK", nullptr, nullptr, nullptr);
    /* Copy what the log holds into the store without waiting for anyone;
     * the last connection to close then removes the log altogether. */
    sqlite3_wal_checkpoint_v2(ctx->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Closes fully only when no statement is left open, which query() and Statement see to by
    // finalizing theirs. The caller must not use the context afterwards.
    sqlite3_close(ctx->db);
    delete ctx;
}

int hvadmin_batch_begin(zqadmin_context_t *ctx, zqadmin_response_t **rsp)
{
    setUp();
    zqadmin_response_s *r = newResponse();
    // Batches do not nest: a second begin on the same context is refused and the running batch
    // goes on unchanged.
    if (ctx == nullptr || ctx->db == nullptr || ctx->batch) {
        say(r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_CONTEXT);
        give(r, rsp);
        return 0;
    }
    Op op{ctx->db, ctx->path, r};
    // The write lock is taken here and held until hvadmin_batch_end, so other writers wait for the
    // whole batch. If it cannot be had, the flag stays false and later calls run as transactions
    // of their own.
    bool ok = execPlain(op, "BEGIN IMMEDIATE");
    ctx->batch = ok;
    give(r, rsp);
    return ok ? 1 : 0;
}

int hvadmin_batch_end(zqadmin_context_t *ctx, int commit, zqadmin_response_t **rsp)
{
    setUp();
    zqadmin_response_s *r = newResponse();
    if (ctx == nullptr || !ctx->batch) {
        say(r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_CONTEXT);
        give(r, rsp);
        return 0;
    }
    Op op{ctx->db, ctx->path, r};
    // Cleared before the outcome is known, so the context goes back to single transactions even
    // when the commit fails.
    ctx->batch = false;
    bool ok = commit ? execPlain(op, "COMMIT") : execPlain(op, "ROLLBACK");
    // A failed commit, for instance on a busy store, can leave the transaction open. It is rolled
    // back here, since the next call's BEGIN would otherwise fail.
    if (!ok && sqlite3_get_autocommit(ctx->db) == 0)
        sqlite3_exec(ctx->db, "ROLLBACK", nullptr, nullptr, nullptr);
    give(r, rsp);
    return ok ? 1 : 0;
}

int hvadmin_objectspace_delete(zqadmin_context_t *ctx, const char *name, zqadmin_response_t **rsp)
{
    // Only the objectspaces row goes; the protected object of the same name that
    // zqadmin_objectspace_create made stays.
    return run(ctx, rsp, true, [&](const Op &op) {
        return needArgument(op, name, "objectspace") &&
               needRow(op, "SELECT 1 FROM objectspaces WHERE name = ?", name,
                       HVADMIN_MSG_OBJSPACE_MISSING) &&
               query(op, "DELETE FROM objectspaces WHERE name = ?", {Value(name)});
    });
}

int hvadmin_group_delete(zqadmin_context_t *ctx, const char *group, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        // acl_entries names groups by plain text without a foreign key, so the group's entries are
        // deleted by hand. Its memberships go through the cascade when the group's row is deleted.
        return needGroup(op, group) &&
               query(op, "DELETE FROM acl_entries WHERE kind = 'group' AND name = ?",
                     {Value(group)}) &&
               query(op, "DELETE FROM groups WHERE name = ?", {Value(group)});
    });
}

int hvadmin_group_setdn(zqadmin_context_t *ctx, const char *group, const char *dn,
                        zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) &&
               query(op, "UPDATE groups SET dn = ? WHERE name = ?",
                     {dn ? Value(dn) : std::nullopt, Value(group)});
    });
}

int hvadmin_admin_setpassword(zqadmin_context_t *ctx, const char *admin, const char *password,
                              zqadmin_response_t **rsp)
{
    setUp();
    std::string hash;
    // Hashed before run() takes the write lock, so the slow computation does not hold up other
    // writers. Missing arguments are still reported inside, ahead of the check on hashed, so a
    // missing password is not told as lack of memory.
    bool hashed = present(password) && hashPassword(password, &hash);
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needArgument(op, admin, "administrator") ||
            !needArgument(op, password, "password"))
            return false;
        if (!hashed) {
            say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
            return false;
        }
        return query(op,
                     "INSERT INTO administrators VALUES(?, ?)"
                     " ON CONFLICT(name) DO UPDATE SET pwhash = excluded.pwhash",
                     {Value(admin), hash});
    });
}

int hvadmin_store_show(zqadmin_context_t *ctx, FILE *out, zqadmin_response_t **rsp)
{
    // The whole listing is gathered in memory and written after the transaction has ended. A slow
    // reader of the output thus does not hold the transaction open, and a query that fails halfway
    // prints nothing.
    std::string text;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        // Shows SQL NULL as "(none)", so that a missing DN differs from an empty one.
        auto v = [](const Value &value) { return value ? *value : std::string("(none)"); };
        text = "policy store " + op.path + "\n";
        text += "administrators:\n";
        if (!query(op, "SELECT name FROM administrators ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows)
            text += "  " + v(row[0]) + "\n";
        text += "groups:\n";
        // query() appends, so the shared vector is emptied before each section; otherwise the
        // previous section's rows would be listed again.
        rows.clear();
        if (!query(op, "SELECT name, dn, description FROM groups ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows) {
            text += "  " + v(row[0]) + "\n    dn: " + v(row[1]) + "\n    description: " +
                    v(row[2]) + "\n";
            std::vector<Row> members;
            if (!query(op, "SELECT principal FROM group_members WHERE grp = ? ORDER BY principal",
                       {row[0]}, &members))
                return false;
            for (const Row &m : members)
                text += "    member: " + v(m[0]) + "\n";
        }
        text += "objectspaces:\n";
        rows.clear();
        if (!query(op, "SELECT name, type, description FROM objectspaces ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows)
            text += "  " + v(row[0]) + " (type " + v(row[1]) + ") " + v(row[2]) + "\n";
        text += "protected objects:\n";
        rows.clear();
        if (!query(op, "SELECT name, type, description, acl FROM protected_objects ORDER BY name",
                   {}, &rows))
            return false;
        for (const Row &row : rows)
            text += "  " + v(row[0]) + " (type " + v(row[1]) + ") " + v(row[2]) +
                    "\n    acl: " + v(row[3]) + "\n";
        text += "acls:\n";
        rows.clear();
        if (!query(op, "SELECT name, description FROM acls ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows) {
            text += "  " + v(row[0]) + "\n    description: " + v(row[1]) + "\n";
            std::vector<Row> entries;
            if (!query(op, "SELECT kind, name, actions FROM acl_entries WHERE acl = ? ORDER BY id",
                       {row[0]}, &entries))
                return false;
            for (const Row &e : entries)
                text += "    " + v(e[0]) + (v(e[1]).empty() ? "" : " " + v(e[1])) + ": " +
                        v(e[2]) + "\n";
        }
        text += "server tasks:\n";
        rows.clear();
        if (!query(op, "SELECT id, server, task FROM server_tasks ORDER BY id", {}, &rows))
            return false;
        for (const Row &row : rows) {
            text += "  #" + v(row[0]) + " " + v(row[1]) + ": " + v(row[2]) + "\n";
            std::vector<Row> attributes;
            if (!query(op,
                       "SELECT name, value FROM server_task_attributes WHERE task = ?"
                       " ORDER BY position",
                       {row[0]}, &attributes))
                return false;
            for (const Row &a : attributes)
                text += "    " + v(a[0]) + " = " + (a[1] ? "\"" + *a[1] + "\"" : "(absent)") +
                        "\n";
        }
        text += "junctions:\n";
        rows.clear();
        // "point IS NULL" is 0 or 1, which puts a server's junctions without a junction point
        // after those with one. The cast to BLOB makes length count bytes, where text would be
        // counted in characters.
        if (!query(op,
                   "SELECT server, point, version, task, length(CAST(data AS BLOB)) FROM junctions"
                   " ORDER BY server, point IS NULL, point, id",
                   {}, &rows))
            return false;
        for (const Row &row : rows)
            text += "  " + v(row[0]) + " " + (row[1] ? *row[1] : "(no junction point)") +
                    " (" + v(row[4]) + " bytes from " + v(row[2]) + ", task #" + v(row[3]) +
                    ")\n";
        return true;
    });
    // Flushed here so that a full disk or a closed pipe shows up in this call's result and not
    // later.
    if (result == 1 && (fputs(text.c_str(), out) == EOF || fflush(out) != 0))
        return 0;
    return result;
}

/*
 * The "import" task: its input list holds "version", then for each junction
 * "junction data" (the record) followed by "junction points" (its junction
 * point, absent when the record has none).  Each junction is stored for the
 * server object; one with the junction point of a stored junction of that
 * server replaces it, one without a junction point is always added.
 */
bool importJunctions(const Op &op, const std::string &object, const char *server,
                     const std::string &taskId, azn_attrlist_h_t input)
{
    // Entry 0 is the version and each junction takes two more, so a well-formed list has an odd
    // count: two junctions give 1 + 2 * 2 = 5 entries.
    unsigned long n = azn_standin_count(input);
    // False when the entry cannot be read or has no name, so the strcmp calls below get a real
    // string. The value may still be null and is checked where one is required.
    auto entry = [&](unsigned long i, const char **name, const char **value) {
        *name = nullptr;
        *value = nullptr;
        return azn_standin_entry(input, i, name, value) && *name != nullptr;
    };
    // Returns false so that it can end the function directly. That makes run() undo the whole
    // task, including the task row and attributes already written.
    auto malformed = [&](const std::string &why) {
        say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED, {kImportTask, server, why});
        return false;
    };
    const char *name, *version;
    if (n == 0 || !entry(0, &name, &version) || strcmp(name, "version") != 0 || !present(version))
        return malformed("the first entry is not a \"version\" with a value");
    // An even count means the last pair is cut short. After this test the loop can read i + 1 for
    // every i below n.
    if (n % 2 != 1)
        return malformed("a \"junction data\" entry has no \"junction points\" entry after it");
    /* One lookup by server and junction point per junction, through their
     * index: a known junction point has its row replaced in place. */
    Statement store(op, "INSERT INTO junctions(server, point, data, version, task)"
                        " VALUES(?, ?, ?, ?, ?) ON CONFLICT(server, point) DO UPDATE SET"
                        " data = excluded.data, version = excluded.version,"
                        " task = excluded.task");
    for (unsigned long i = 1; i < n; i += 2) {
        const char *dataName, *data, *pointName, *point;
        if (!entry(i, &dataName, &data) || strcmp(dataName, "junction data") != 0 || !data)
            return malformed("entry " + std::to_string(i) + " is not \"junction data\" with a value");
        // A null value is allowed here and stands for a junction without a junction point.
        if (!entry(i + 1, &pointName, &point) || strcmp(pointName, "junction points") != 0)
            return malformed("entry " + std::to_string(i + 1) + " is not \"junction points\"");
        // A unique index treats NULLs as distinct, so a null point does not conflict and is
        // inserted as a new row. With a point sent twice in one list, the second run updates the
        // row of the first, so the last one counts.
        if (!store.run({object.c_str(), point, data, version, taskId.c_str()}))
            return false;
    }
    return true;
}

/* ---- the administration library's calls ---- */

int zqadmin_context_createdefault(const char *user, const char *password,
                                  zqadmin_context_t **ctx, zqadmin_response_t **rsp)
{
    setUp();
    if (ctx)
        *ctx = nullptr;
    zqadmin_response_s *r = newResponse();
    // No name or password is looked at until the store is open and known to be a policy store, so
    // a store problem is not mistaken for a refused login.
    std::string path = defaultPath();
    sqlite3 *db = openStore(path, r);
    if (db == nullptr) {
        give(r, rsp);
        return 0;
    }
    // Opening is set, so a query that fails during login also gives one message naming the store.
    Op op{db, path, r, true};
    std::vector<Row> rows;
    bool ok = query(op, "SELECT pwhash FROM administrators WHERE name = ?",
                    {user ? Value(user) : Value("")}, &rows);
    // Both login failures start with the same general message, which carries the reason; the
    // second one, with reason 0, tells which part was wrong.
    if (ok && (rows.empty() || !rows[0][0])) {
        say(r, HVADMIN_REASON_LOGIN, HVADMIN_MSG_LOGIN_FAILED);
        say(r, 0, HVADMIN_MSG_ADMIN_UNKNOWN, {user ? user : "(none)"});
        // The check takes the salt and the cost from the stored text, so hashes made with other
        // settings still verify. A null password is refused before strlen could read it.
        ok = false;
    } else if (ok && (password == nullptr ||
                      crypto_pwhash_str_verify(rows[0][0]->c_str(), password,
                                               strlen(password)) != 0)) {
        say(r, HVADMIN_REASON_LOGIN, HVADMIN_MSG_LOGIN_FAILED);
        say(r, 0, HVADMIN_MSG_PASSWORD_WRONG, {user});
        ok = false;
    }
    if (!ok) {
        // No context exists yet to own the connection, so it is closed here. After newContext that
        // becomes the job of hvadmin_context_close.
        sqlite3_close(db);
        give(r, rsp);
        return 0;
    }
    auto *context = newContext(db, path);
    if (ctx)
        *ctx = context;
    else
        hvadmin_context_close(context);
    give(r, rsp);
    return 1;
}

int zqadmin_group_get(zqadmin_context_t *ctx, const char *group, zqadmin_group_t **object,
                      zqadmin_response_t **rsp)
{
    if (object)
        *object = nullptr;
    // Kept outside the body because the group may be handed out only after the transaction has
    // ended well; otherwise, or when the caller gave no place for it, it is deleted below.
    zqadmin_group_s *found = nullptr;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        if (!needArgument(op, group, "group") ||
            !query(op, "SELECT dn FROM groups WHERE name = ?", {Value(group)}, &rows))
            return false;
        if (rows.empty()) {
            say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_GROUP_MISSING, {group});
            return false;
        }
        found = new zqadmin_group_s{group, rows[0][0]};
        return true;
    });
    if (found) {
        if (result == 1 && object)
            *object = track(found, Kind::Group);
        else
            delete found;
    }
    return result;
}

const char *zqadmin_group_getdn(zqadmin_group_t *group)
{
    // Points into the group object and is valid until that is freed. Unlike the strings from the
    // ACL get calls, it must not be passed to zqadmin_free.
    return group && group->dn ? group->dn->c_str() : nullptr;
}

int zqadmin_group_create2(zqadmin_context_t *ctx, const char *group, const char *dn,
                          const char *cn, const char *container, zqadmin_response_t **rsp)
{
    (void)container; /* the stand-in's registry has no containers */
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, group, "group"))
            return false;
        // On false, ok separates "no such group", where the insert goes ahead, from a failed
        // lookup, where it must not. The write lock is already held, so no other process can add
        // the name between the check and the insert.
        if (exists(op, "SELECT 1 FROM groups WHERE name = ?", {Value(group)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_GROUP_EXISTS, {group});
            return false;
        }
        return ok && query(op, "INSERT INTO groups(name, dn, cn) VALUES(?, ?, ?)",
                           {Value(group), dn ? Value(dn) : std::nullopt,
                            cn ? Value(cn) : std::nullopt});
    });
}

int zqadmin_group_setdescription(zqadmin_context_t *ctx, const char *group,
                                 const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needGroup(op, group) &&
               query(op, "UPDATE groups SET description = ? WHERE name = ?",
                     {Value(description ? description : ""), Value(group)});
    });
}

int zqadmin_group_addmember(zqadmin_context_t *ctx, const char *group, const char *principal,
                            zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needGroup(op, group) || !needArgument(op, principal, "principal"))
            return false;
        // Checked ahead of the insert so that the caller gets the "already a member" message and
        // reason; the primary key alone would give a general store failure.
        if (exists(op, "SELECT 1 FROM group_members WHERE grp = ? AND principal = ?",
                   {Value(group), Value(principal)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_MEMBER_EXISTS, {principal, group});
            return false;
        }
        return ok && query(op, "INSERT INTO group_members VALUES(?, ?)",
                           {Value(group), Value(principal)});
    });
}

int zqadmin_group_removemember(zqadmin_context_t *ctx, const char *group, const char *principal,
                               zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needGroup(op, group) || !needArgument(op, principal, "principal"))
            return false;
        // A DELETE that matches nothing is a success in SQLite, so a missing membership has to be
        // found first to be reported.
        if (!exists(op, "SELECT 1 FROM group_members WHERE grp = ? AND principal = ?",
                    {Value(group), Value(principal)}, &ok)) {
            if (ok)
                say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_MEMBER_MISSING,
                    {principal, group});
            return false;
        }
        return query(op, "DELETE FROM group_members WHERE grp = ? AND principal = ?",
                     {Value(group), Value(principal)});
    });
}

int zqadmin_objectspace_create(zqadmin_context_t *ctx, const char *name, int type,
                               const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, name, "objectspace"))
            return false;
        // Names are absolute paths, as with protected objects. The index is valid because
        // needArgument has ruled out null and empty.
        if (name[0] != '/') {
            say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT, {name});
            return false;
        }
        if (exists(op, "SELECT 1 FROM objectspaces WHERE name = ?", {Value(name)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_OBJSPACE_EXISTS, {name});
            return false;
        }
        Value desc(description ? description : "");
        /* An objectspace is rooted in a protected object of its own name;
         * one left from an earlier release is taken over as it is. */
        return ok &&
               query(op, "INSERT INTO objectspaces VALUES(?, ?, ?)",
                     {Value(name), std::to_string(type), desc}) &&
               query(op,
                     "INSERT INTO protected_objects(name, type, description) VALUES(?, ?, ?)"
                     " ON CONFLICT(name) DO NOTHING",
                     {Value(name), std::to_string(type), desc});
    });
}

int zqadmin_objectspace_list(zqadmin_context_t *ctx, unsigned long *count, char ***names,
                             zqadmin_response_t **rsp)
{
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    std::vector<std::string> list;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        if (!query(op, "SELECT name FROM objectspaces ORDER BY name", {}, &rows))
            return false;
        for (const Row &row : rows)
            list.push_back(row[0].value_or(""));
        return true;
    });
    // On failure the response already says why, and the outputs still hold the 0 and null set
    // above.
    if (result != 1)
        return result;
    // Copied after the transaction has ended, so lack of memory here turns a call that had
    // succeeded into a failure. The message is added to the response that run() has already handed
    // to the caller.
    char **array = copyNames(list);
    if (array == nullptr) {
        if (rsp) {
            say(*rsp, HVADMIN_REASON_STORE, HVADMIN_MSG_OUT_OF_MEMORY);
        }
        return 0;
    }
    if (count)
        *count = list.size();
    if (names) {
        *names = array;
    } else {
        // The caller asked only for the count, so the copies are released here. A caller that
        // takes the array has to free each name as well as the array.
        for (size_t i = 0; i < list.size(); ++i)
            free(array[i]);
        free(array);
    }
    return 1;
}

int zqadmin_protobj_create(zqadmin_context_t *ctx, const char *object, int type,
                           const char *description, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, object, "protected object"))
            return false;
        if (object[0] != '/') {
            say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_BAD_ARGUMENT, {object});
            return false;
        }
        if (exists(op, "SELECT 1 FROM protected_objects WHERE name = ?", {Value(object)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_PROTOBJ_EXISTS, {object});
            return false;
        }
        // The acl column is left out and so starts as NULL: a new object has no ACL until
        // zqadmin_protobj_attachacl sets one.
        return ok && query(op,
                           "INSERT INTO protected_objects(name, type, description)"
                           " VALUES(?, ?, ?)",
                           {Value(object), std::to_string(type),
                            Value(description ? description : "")});
    });
}

int zqadmin_protobj_delete(zqadmin_context_t *ctx, const char *object, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needObject(op, object) &&
               query(op, "DELETE FROM protected_objects WHERE name = ?", {Value(object)});
    });
}

int zqadmin_protobj_attachacl(zqadmin_context_t *ctx, const char *object, const char *acl,
                              zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        // An ACL attached earlier is replaced without an error, since an object has a single acl
        // column.
        return needObject(op, object) && needAcl(op, acl) &&
               query(op, "UPDATE protected_objects SET acl = ? WHERE name = ?",
                     {Value(acl), Value(object)});
    });
}

int zqadmin_protobj_detachacl(zqadmin_context_t *ctx, const char *object,
                              zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needObject(op, object))
            return false;
        // An object with no ACL is reported as such; the update by itself would succeed without
        // changing anything.
        if (!exists(op, "SELECT 1 FROM protected_objects WHERE name = ? AND acl IS NOT NULL",
                    {Value(object)}, &ok)) {
            if (ok)
                say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_PROTOBJ_NO_ACL, {object});
            return false;
        }
        return query(op, "UPDATE protected_objects SET acl = NULL WHERE name = ?",
                     {Value(object)});
    });
}

int zqadmin_acl_create(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        bool ok = false;
        if (!needArgument(op, acl, "ACL"))
            return false;
        if (exists(op, "SELECT 1 FROM acls WHERE name = ?", {Value(acl)}, &ok)) {
            say(op.r, HVADMIN_REASON_EXISTS, HVADMIN_MSG_ACL_EXISTS, {acl});
            return false;
        }
        return ok && query(op, "INSERT INTO acls(name) VALUES(?)", {Value(acl)});
    });
}

int zqadmin_acl_delete(zqadmin_context_t *ctx, const char *acl, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needAcl(op, acl))
            return false;
        std::vector<Row> users;
        // One object is enough to refuse the deletion and name it in the message; sorting makes it
        // the same one each time. The foreign key would also stop the delete, but with a general
        // store failure.
        if (!query(op, "SELECT name FROM protected_objects WHERE acl = ? ORDER BY name LIMIT 1",
                   {Value(acl)}, &users))
            return false;
        if (!users.empty()) {
            say(op.r, HVADMIN_REASON_IN_USE, HVADMIN_MSG_ACL_IN_USE, {acl, users[0][0].value_or("")});
            return false;
        }
        // The ACL's entries go with it through the cascade.
        return query(op, "DELETE FROM acls WHERE name = ?", {Value(acl)});
    });
}

int zqadmin_acl_get(zqadmin_context_t *ctx, const char *acl, zqadmin_acl_t **object,
                    zqadmin_response_t **rsp)
{
    if (object)
        *object = nullptr;
    zqadmin_acl_s *found = nullptr;
    int result = run(ctx, rsp, false, [&](const Op &op) {
        std::vector<Row> rows;
        // needAcl separates a missing ACL, which is an error, from one without entries, which
        // gives an object with an empty list.
        if (!needAcl(op, acl) ||
            !query(op, "SELECT kind, name, actions FROM acl_entries WHERE acl = ? ORDER BY id",
                   {Value(acl)}, &rows))
            return false;
        // Assigned before it is filled: if a later push_back throws, run() catches the exception
        // and the code below still deletes the object.
        found = new zqadmin_acl_s;
        found->name = acl;
        for (const Row &row : rows)
            found->entries.push_back(
                AclEntry{row[0].value_or(""), row[1].value_or(""), row[2].value_or("")});
        return true;
    });
    if (found) {
        if (result == 1 && object)
            *object = track(found, Kind::Acl);
        else
            delete found;
    }
    return result;
}

int zqadmin_acl_setdescription(zqadmin_context_t *ctx, const char *acl, const char *description,
                               zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        return needAcl(op, acl) &&
               query(op, "UPDATE acls SET description = ? WHERE name = ?",
                     {Value(description ? description : ""), Value(acl)});
    });
}

int zqadmin_acl_setuser(zqadmin_context_t *ctx, const char *acl, const char *user,
                        const char *actions, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        // The user needs only to be named: administrators and group members are not consulted. A
        // group entry, in contrast, requires the group to exist.
        return needArgument(op, user, "user") && setEntry(op, acl, "user", user, actions);
    });
}

int zqadmin_acl_setgroup(zqadmin_context_t *ctx, const char *acl, const char *group,
                         const char *actions, zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true, [&](const Op &op) {
        // Works together with hvadmin_group_delete, which removes a group's entries, so that an
        // ACL does not keep naming a group that is gone.
        return needGroup(op, group) && setEntry(op, acl, "group", group, actions);
    });
}

int zqadmin_acl_setanyother(zqadmin_context_t *ctx, const char *acl, const char *actions,
                            zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true,
               [&](const Op &op) { return setEntry(op, acl, "any-other", "", actions); });
}

int zqadmin_acl_setunauth(zqadmin_context_t *ctx, const char *acl, const char *actions,
                          zqadmin_response_t **rsp)
{
    return run(ctx, rsp, true,
               [&](const Op &op) { return setEntry(op, acl, "unauthenticated", "", actions); });
}

static int listKind(zqadmin_acl_t *acl, const char *kind, unsigned long *count, char ***names)
{
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
    // Both outputs are needed here, unlike in zqadmin_objectspace_list. No response is involved,
    // so 0 stands for a bad argument as well as for lack of memory.
    if (acl == nullptr || count == nullptr || names == nullptr)
        return 0;
    std::vector<std::string> list;
    for (const AclEntry &e : acl->entries)
        if (e.kind == kind)
            list.push_back(e.name);
    // An ACL without entries of this kind gives 1, a count of 0 and an array holding just its null
    // end mark, which still has to be freed.
    char **array = copyNames(list);
    if (array == nullptr)
        return 0;
    *count = list.size();
    *names = array;
    return 1;
}

int zqadmin_acl_listusers(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listKind(acl, "user", count, names);
}

int zqadmin_acl_listgroups(zqadmin_acl_t *acl, unsigned long *count, char ***names)
{
    return listKind(acl, "group", count, names);
}

static char *entryActions(zqadmin_acl_t *acl, const char *kind, const char *name)
{
    if (acl == nullptr || name == nullptr)
        return nullptr;
    // The table allows one row for each kind and name in an ACL, so the first match is the only
    // one. Null means no entry, a null argument or no memory; an entry with empty actions gives an
    // empty string.
    for (const AclEntry &e : acl->entries)
        if (e.kind == kind && e.name == name)
            return copyText(e.actions);
    return nullptr;
}

char *zqadmin_acl_getuser(zqadmin_acl_t *acl, const char *user)
{
    return entryActions(acl, "user", user);
}

char *zqadmin_acl_getgroup(zqadmin_acl_t *acl, const char *group)
{
    return entryActions(acl, "group", group);
}

char *zqadmin_acl_getunauth(zqadmin_acl_t *acl)
{
    return entryActions(acl, "unauthenticated", "");
}

char *zqadmin_acl_getanyother(zqadmin_acl_t *acl)
{
    return entryActions(acl, "any-other", "");
}

int zqadmin_server_performtask(zqadmin_context_t *ctx, const char *server, const char *task,
                               azn_attrlist_h_t *input, azn_attrlist_h_t *output,
                               unsigned long *replyCount, char ***replies,
                               zqadmin_response_t **rsp)
{
    (void)output; /* the stand-in's servers send nothing back */
    if (replyCount)
        *replyCount = 0;
    if (replies)
        *replies = nullptr;
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needArgument(op, server, "server") || !needArgument(op, task, "task"))
            return false;
        std::vector<Row> objects;
        if (!query(op, "SELECT name FROM protected_objects WHERE type = 5", {}, &objects))
            return false;
        // Points into objects, which therefore has to stay alive and unchanged until
        // importJunctions has used it. The first matching object is kept.
        const std::string *known = nullptr;
        for (const Row &row : objects)
            if (!known && row[0] && serverMatches(*row[0], server))
                known = &*row[0];
        if (!known) {
            say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_SERVER_UNKNOWN, {server});
            return false;
        }
        // The task keeps the server name as the caller wrote it, while junctions are stored under
        // the object's name. Two spellings of one server thus share their junctions.
        if (!query(op, "INSERT INTO server_tasks(server, task) VALUES(?, ?)",
                   {Value(server), Value(task)}))
            return false;
        // Read at once, because the connection remembers just its latest insert and the attribute
        // rows below would overwrite the value.
        std::string id = std::to_string(sqlite3_last_insert_rowid(op.db));
        unsigned long n = input ? azn_standin_count(*input) : 0;
        Statement record(op, "INSERT INTO server_task_attributes VALUES(?, ?, ?, ?)");
        for (unsigned long i = 0; i < n; ++i) {
            const char *name = nullptr;
            const char *value = nullptr;
            // An entry that cannot be read is skipped without renumbering the rest, so positions
            // may have gaps: with entry 1 unreadable, 0 and 2 are stored.
            if (!azn_standin_entry(*input, i, &name, &value))
                continue;
            std::string position = std::to_string(i);
            // The id and position are bound as text and turned into numbers by the INTEGER
            // columns. Both strings live until run() returns, as Statement requires.
            if (!record.run({id.c_str(), position.c_str(), name ? name : "", value}))
                return false;
        }
        // Comes after the task and its attributes are written because each junction refers to the
        // task's id. If the list turns out malformed, those rows are undone with the rest. A
        // missing input list is passed as 0.
        if (strcmp(task, kImportTask) == 0)
            return importJunctions(op, *known, server, id, input ? *input : 0);
        return true;
    });
}

unsigned long zqadmin_response_getreason(zqadmin_response_t *rsp)
{
    // Reads 0 for a null response too, so callers have to judge success by the call's own result.
    return rsp ? rsp->reason : 0;
}

unsigned long zqadmin_response_getcount(zqadmin_response_t *rsp)
{
    return rsp ? rsp->messages.size() : 0;
}

const char *zqadmin_response_getmessage(zqadmin_response_t *rsp, unsigned long index)
{
    if (rsp == nullptr || index >= rsp->messages.size())
        return nullptr;
    return rsp->messages[index].second.c_str();
}

unsigned long zqadmin_response_getcode(zqadmin_response_t *rsp, unsigned long index)
{
    if (rsp == nullptr || index >= rsp->messages.size())
        return 0;
    // The number under which the catalog holds the text. For a store that could not be opened it
    // is one assigned by ownNumber, so looking it up gives the filled sentence.
    return rsp->messages[index].first;
}

// Releases anything these calls hand out except contexts, which go through hvadmin_context_close.
// The pointer must be one the caller owns, not one that points into a response or group.
void zqadmin_free(void *object)
{
    if (object == nullptr)
        return;
    Kind kind;
    {
        std::lock_guard<std::mutex> hold(gLiveLock);
        auto found = live().find(object);
        if (found == live().end()) {
            free(object); /* a name, a name array or an action string */
            return;
        }
        // The entry is copied and removed before the object is deleted. If it stayed, a later
        // malloc could return the same address, and freeing that string would be taken for
        // deleting an old response.
        kind = found->second;
        live().erase(found);
    }
    // Deleted outside the lock, through the concrete type, so that the members' destructors run.
    switch (kind) {
    case Kind::Response: delete static_cast<zqadmin_response_s *>(object); break;
    case Kind::Group: delete static_cast<zqadmin_group_s *>(object); break;
    case Kind::Acl: delete static_cast<zqadmin_acl_s *>(object); break;
    }
}

} // extern "C"
