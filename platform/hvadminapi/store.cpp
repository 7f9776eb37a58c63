/*
 * store.cpp - the administration stand-in's policy store: where it lives,
 * opening and creating it, its schema, the contexts over it, running
 * statements, and each call as one transaction (run).  The store's own
 * calls of hvadmin_store.h that are about the store as a whole (init, the
 * local context, batches) are here too.
 */
#include "hvadmin_internal.h"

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
const char kStoreVersion[] = "2";

/* After a checkpoint has emptied it, the write-ahead log is cut back to
 * 4 MiB, so one large import does not leave it large for good.  A page
 * cache of 16 MiB keeps an import's index pages at hand instead of reading
 * them back from the log. */
const char kConnectionSettings[] = "PRAGMA journal_size_limit = 4194304; PRAGMA cache_size = -16384";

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
/* A wait this long is said once per process, so that a run held up by
 * another program is not taken for a hung one. */
const long kBusyNoticeMs = 1000;

/* SQLite's busy handler: sleeps a step and asks again, for waitMs() in all.
 * Its argument is the connection, whose file names the store. */
int waitWhileBusy(void *connection, int count)
{
    static std::atomic<bool> told{false};
    long waited = static_cast<long>(count) * kBusyStepMs;
    if (waited >= waitMs())
        return 0;
    if (waited >= kBusyNoticeMs && !told.exchange(true)) {
        const char *path = sqlite3_db_filename(static_cast<sqlite3 *>(connection), "main");
        fprintf(stderr, "%s: waiting for the policy store %s, locked by another program\n",
                program_invocation_short_name, path ? path : "");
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

/* Gives a store made before the current indexes what it lacks. */
bool upgradeStore(const Op &op)
{
    std::vector<Row> rows;
    if (!query(op, "SELECT value FROM store_info WHERE key = 'version'", {}, &rows))
        return false;
    if (!rows.empty() && rows[0][0] && *rows[0][0] == kStoreVersion)
        return true;
    if (!execPlain(op, "BEGIN IMMEDIATE"))
        return false;
    if (!execPlain(op, kIndexes)) {
        sqlite3_exec(op.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return execPlain(op, "COMMIT");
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

/* Fills a new, empty store file at `path`: schema, standard groups, the
 * administrator.  False with the response filled. */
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
    bool ok = execPlain(op, "PRAGMA journal_mode = WAL") && execPlain(op, "BEGIN IMMEDIATE") &&
              execPlain(op, kSchema) && execPlain(op, kIndexes);
    for (const auto &g : kStandardGroups) {
        if (!ok)
            break;
        ok = query(op, "INSERT INTO groups(name, dn, cn, description) VALUES(?, ?, ?, ?)",
                   {Value(g.name), Value(g.dn), Value(g.name), Value(g.description)});
    }
    return ok && query(op, "INSERT INTO administrators VALUES(?, ?)", {Value(admin), hash}) &&
           query(op, "INSERT INTO group_members VALUES('securitygroup', ?)", {Value(admin)}) &&
           execPlain(op, "COMMIT");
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

zqadmin_context_t *newContext(Db db, const std::string &path)
{
    auto context = std::make_unique<zqadmin_context_s>();
    context->path = path;
    std::lock_guard<std::mutex> hold(gContextsLock);
    openContexts().insert(context.get());
    context->db = db.release();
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
    char *error = nullptr;
    int rc = sqlite3_exec(op.db, sql, nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) {
        storeFailed(op, rc);
        return false;
    }
    return true;
}

Statement::Statement(const Op &op, const char *sql) : op_(op)
{
    int rc = sqlite3_prepare_v2(op_.db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        storeFailed(op_, rc);
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

bool Statement::run(std::initializer_list<const char *> values)
{
    if (stmt_ == nullptr)
        return false;
    int index = 0, rc = SQLITE_OK;
    for (const char *value : values) {
        ++index;
        rc = value ? sqlite3_bind_text(stmt_, index, value, -1, SQLITE_STATIC)
                   : sqlite3_bind_null(stmt_, index);
        if (rc != SQLITE_OK)
            break;
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (rc != SQLITE_DONE) {
        storeFailed(op_, rc);
        return false;
    }
    return true;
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

int runBody(zqadmin_context_t *ctx, zqadmin_response_t **rsp, bool write, BodyRef body)
{
    Response r = beginCall(rsp);
    if (!r)
        return 0;
    if (ctx == nullptr || ctx->db == nullptr)
        return guarded(rsp, [&] { return badContext(std::move(r), rsp); });
    const char *undo = ctx->batch ? "ROLLBACK TO hvadmin_call; RELEASE hvadmin_call" : "ROLLBACK";
    Op op{ctx->db, ctx->path, r.get()};
    int result = 0;
    try {
        const char *begin = ctx->batch ? "SAVEPOINT hvadmin_call"
                                       : write ? "BEGIN IMMEDIATE" : "BEGIN";
        if (execPlain(op, begin)) {
            bool ok = body.call(body.body, op);
            if (ok) {
                ok = execPlain(op, ctx->batch ? "RELEASE hvadmin_call" : "COMMIT");
                result = ok ? 1 : 0;
            }
            if (!ok)
                sqlite3_exec(op.db, undo, nullptr, nullptr, nullptr);
        }
    } catch (const std::bad_alloc &) {
        outOfMemory(r.get());
        if (!ctx->batch || sqlite3_get_autocommit(op.db) == 0)
            sqlite3_exec(op.db, undo, nullptr, nullptr, nullptr);
        result = 0;
    }
    return endCall(std::move(r), rsp, result);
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
        std::string path = defaultPath();
        Db db = openStore(path, r.get());
        if (!db)
            return endCall(std::move(r), rsp, 0);
        if (login) {
            Op op{db.get(), path, r.get(), true};
            if (logIn(op, user, password) != 1)
                return endCall(std::move(r), rsp, 0);
        }
        zqadmin_context_t *context = newContext(std::move(db), path);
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
        std::string path = defaultPath();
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
        if (ctx == nullptr || ctx->db == nullptr || ctx->batch)
            return badContext(std::move(r), rsp);
        Op op{ctx->db, ctx->path, r.get()};
        bool ok = execPlain(op, "BEGIN IMMEDIATE");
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
        Op op{ctx->db, ctx->path, r.get()};
        ctx->batch = false;
        bool ok = commit ? execPlain(op, "COMMIT") : execPlain(op, "ROLLBACK");
        if (!ok && sqlite3_get_autocommit(ctx->db) == 0)
            sqlite3_exec(ctx->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return endCall(std::move(r), rsp, ok ? 1 : 0);
    });
}

} // extern "C"
