/*
 * pgstore.cpp - the policy store in a PostgreSQL database: the server side
 * of the seam that store.cpp describes.  The statements are the SQLite
 * store's own, written with "?" for values; here each becomes a statement
 * prepared once per connection with "$n" in their place.  Columns that
 * hold bytes from a backup are bytea, so that text in any encoding is kept
 * byte for byte: their values travel in binary, and come back in the hex
 * form that is decoded here.
 */
#include "hvadmin_internal.h"

#include "aznstandin.h"
#include "hvadmin_backup.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <unordered_map>

namespace hvadmin {

struct PgConn {
    PGconn *conn = nullptr;
    std::string uri; /* for a second connection that asks why this one waits */
    /* Statements prepared on this connection, by their text. */
    struct Prepared {
        std::string name;
        std::vector<Oid> types;
    };
    std::unordered_map<std::string, Prepared> prepared;
    bool lastConflict = false; /* the last failure was a serialization conflict */
    int attempt = 1;           /* of the call under way, for the conflict's message */
};

namespace {

const Oid kByteaOid = 17;

/* The store's own key for pg_advisory_xact_lock: creating and bringing up
 * to date take it, so that two first users do not both do it. */
const char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7351826640394520)";

struct ResultClear {
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

/* The first line of a libpq or server message, without its final dot or
 * newline (our sentences add their own). */
std::string firstLine(const char *text)
{
    std::string line = text ? text : "";
    size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    while (!line.empty() && (line.back() == '.' || line.back() == ' '))
        line.pop_back();
    return line.empty() ? "the server gave no reason" : line;
}

/* What a failed result means; the server's own sentence as the reason. */
void describe(const Op &op, PGresult *result)
{
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state ? state : "";
    std::string reason = firstLine(result && PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                       ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                                       : PQerrorMessage(op.pg->conn));
    unsigned long number = HVADMIN_MSG_STORE_FAILED;
    std::vector<std::string> args{op.path, reason};
    if (code == "55P03") {
        number = HVADMIN_MSG_STORE_BUSY;
        args = {op.path, std::to_string(waitMs())};
    } else if (code == "40001" || code == "40P01") {
        number = HVADMIN_MSG_STORE_CONFLICT;
        args = {op.path, std::to_string(op.pg->attempt)};
    } else if (code == "53200") {
        number = HVADMIN_MSG_OUT_OF_MEMORY;
        args = {};
    }
    /* A store that stayed busy is named with the reason first, as on a
     * file. */
    if (op.opening || number == HVADMIN_MSG_STORE_BUSY) {
        openFailed(op.r, number, args);
        return;
    }
    say(op.r, HVADMIN_REASON_STORE, HVADMIN_MSG_STORE_UNUSABLE);
    say(op.r, 0, number, args);
}

bool conflict(PGresult *result)
{
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state && (strcmp(state, "40001") == 0 || strcmp(state, "40P01") == 0);
}

/* "?" placeholders as "$1", "$2"...  Our statements hold no "?" in their
 * literals. */
std::string numbered(const char *sql)
{
    std::string out;
    int n = 0;
    for (const char *p = sql; *p; ++p) {
        if (*p == '?')
            out += "$" + std::to_string(++n);
        else
            out += *p;
    }
    return out;
}

/* Whether the connection's session waits for a lock another session
 * holds.  The waiting connection cannot be asked, so a second one is. */
bool waitsForAnother(const PgConn &pg)
{
    PGconn *other = PQconnectdb(pg.uri.c_str());
    bool waits = false;
    if (other != nullptr && PQstatus(other) == CONNECTION_OK) {
        std::string pid = std::to_string(PQbackendPID(pg.conn));
        const char *values[] = {pid.c_str()};
        Result asked(PQexecParams(other, "SELECT cardinality(pg_blocking_pids($1::int)) > 0", 1,
                                  nullptr, values, nullptr, nullptr, 0));
        waits = PQresultStatus(asked.get()) == PGRES_TUPLES_OK && PQntuples(asked.get()) == 1 &&
                strcmp(PQgetvalue(asked.get(), 0, 0), "t") == 0;
    }
    PQfinish(other);
    return waits;
}

/* The result of the statement just sent, as PQexec would give it (the
 * first failure, else the last result).  A statement still running after
 * kBusyNoticeMs because another program holds a lock it needs is said, as
 * a file store says it. */
Result awaited(const Op &op, bool sent)
{
    PGconn *conn = op.pg->conn;
    if (!sent)
        return Result(PQgetResult(conn));
    bool asked = false;
    auto start = std::chrono::steady_clock::now();
    while (PQisBusy(conn)) {
        int timeout = -1;
        if (!asked) {
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
            timeout = waited >= kBusyNoticeMs ? 0 : static_cast<int>(kBusyNoticeMs - waited);
        }
        struct pollfd socket = {PQsocket(conn), POLLIN, 0};
        int ready = poll(&socket, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            asked = true;
            if (waitsForAnother(*op.pg))
                tellWaiting(op.path);
            continue;
        }
        if (ready < 0 || PQconsumeInput(conn) == 0)
            break; /* PQgetResult tells what went wrong */
    }
    Result kept;
    while (PGresult *raw = PQgetResult(conn)) {
        Result next(raw);
        ExecStatusType status = PQresultStatus(raw);
        if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)
            kept = std::move(next);
        /* A COPY waits for its rows: asking again would give it again. */
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
            break;
    }
    return kept;
}

/* The statement prepared on the connection (once); null with the response
 * filled on failure. */
const PgConn::Prepared *prepare(const Op &op, const char *sql)
{
    auto found = op.pg->prepared.find(sql);
    if (found != op.pg->prepared.end())
        return &found->second;
    PgConn::Prepared p;
    p.name = "s" + std::to_string(op.pg->prepared.size() + 1);
    Result made = awaited(
        op, PQsendPrepare(op.pg->conn, p.name.c_str(), numbered(sql).c_str(), 0, nullptr) == 1);
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
        op.pg->lastConflict = conflict(made.get());
        describe(op, made.get());
        return nullptr;
    }
    Result described = awaited(op, PQsendDescribePrepared(op.pg->conn, p.name.c_str()) == 1);
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
        describe(op, described.get());
        return nullptr;
    }
    for (int i = 0; i < PQnparams(described.get()); ++i)
        p.types.push_back(PQparamtype(described.get(), i));
    return &op.pg->prepared.emplace(sql, std::move(p)).first->second;
}

int hexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

/* A column's value as bytes: bytea comes as "\x" and hex digits. */
Value column(PGresult *result, int row, int col)
{
    if (PQgetisnull(result, row, col))
        return std::nullopt;
    const char *text = PQgetvalue(result, row, col);
    size_t length = static_cast<size_t>(PQgetlength(result, row, col));
    if (PQftype(result, col) != kByteaOid || length < 2 || text[0] != '\\' || text[1] != 'x')
        return std::string(text, length);
    std::string bytes((length - 2) / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(hexDigit(text[2 + 2 * i]) << 4 | hexDigit(text[3 + 2 * i]));
    return bytes;
}

/* Runs a prepared statement; the result, or null with the response filled. */
Result runPrepared(const Op &op, const char *sql, size_t count, const char *const *values,
                   const int *lengths)
{
    const PgConn::Prepared *p = prepare(op, sql);
    if (p == nullptr)
        return nullptr;
    std::vector<int> formats(count, 0);
    for (size_t i = 0; i < count && i < p->types.size(); ++i)
        formats[i] = p->types[i] == kByteaOid ? 1 : 0;
    Result result = awaited(op, PQsendQueryPrepared(op.pg->conn, p->name.c_str(),
                                                    static_cast<int>(count), values, lengths,
                                                    formats.data(), 0) == 1);
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        op.pg->lastConflict = conflict(result.get());
        describe(op, result.get());
        return nullptr;
    }
    return result;
}

/* Whether the schema the role works in holds any table at all. */
bool schemaIsEmpty(PGconn *conn)
{
    Result r(PQexec(conn, "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema()"
                          " LIMIT 1"));
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 0;
}

/* Session settings: how long a statement waits for another writer's lock
 * (the store's wait), no notices, bytea in the hex form column() reads. */
bool settle(const Op &op)
{
    std::string settings = "SET lock_timeout = " + std::to_string(waitMs()) +
                           "; SET client_min_messages = warning; SET bytea_output = 'hex'";
    return pgExec(op, settings.c_str());
}

} // namespace

bool isServerUri(const std::string &location)
{
    return hvstore_is_server(location.c_str()) == 1;
}

std::string shownLocation(const std::string &location)
{
    /* Each password shown as **** may make the text longer. */
    std::vector<char> shown(location.size() + 64);
    while (hvstore_shown(location.c_str(), shown.data(), shown.size()) != 0)
        shown.resize(shown.size() * 2);
    return shown.data();
}

PgConn *pgConnect(const std::string &uri, const std::string &shown, zqadmin_response_t *r)
{
    auto pg = std::make_unique<PgConn>();
    pg->conn = PQconnectdb(uri.c_str());
    pg->uri = uri;
    if (pg->conn == nullptr)
        throw std::bad_alloc();
    /* The server's notices (a rollback with nothing to undo) are not the
     * program's to print. */
    PQsetNoticeProcessor(pg->conn, [](void *, const char *) {}, nullptr);
    if (PQstatus(pg->conn) != CONNECTION_OK) {
        openFailed(r, HVADMIN_MSG_STORE_UNREACHABLE, {shown, firstLine(PQerrorMessage(pg->conn))});
        pgClose(pg.release());
        return nullptr;
    }
    Op op{nullptr, shown, r, true, pg.get()};
    if (!settle(op)) {
        pgClose(pg.release());
        return nullptr;
    }
    return pg.release();
}

void pgClose(PgConn *pg)
{
    if (pg == nullptr)
        return;
    PQfinish(pg->conn);
    delete pg;
}

bool pgIsStore(const Op &op, StoreState *state)
{
    /* Asked without an error, so that a transaction under way goes on. */
    std::vector<Row> rows;
    if (!pgQuery(op,
                 "SELECT count(*) FROM information_schema.columns WHERE table_schema ="
                 " current_schema() AND table_name = 'store_info' AND column_name IN"
                 " ('key', 'value')",
                 {}, &rows))
        return false;
    if (rows.at(0).at(0) != Value("2")) {
        *state = schemaIsEmpty(op.pg->conn) ? StoreState::Missing : StoreState::Foreign;
        return true;
    }
    rows.clear();
    if (!pgQuery(op, "SELECT value FROM store_info WHERE key = 'format'", {}, &rows))
        return false;
    bool ours = rows.size() == 1 && rows[0].at(0) == Value("quorvex-policy-store");
    *state = ours ? StoreState::Store : StoreState::Foreign;
    return true;
}

bool pgQuery(const Op &op, const char *sql, const std::vector<Value> &binds, std::vector<Row> *rows)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const Value &v : binds) {
        values.push_back(v ? v->data() : nullptr);
        lengths.push_back(v ? static_cast<int>(v->size()) : 0);
    }
    Result result = runPrepared(op, sql, binds.size(), values.data(), lengths.data());
    if (!result)
        return false;
    if (rows == nullptr)
        return true;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        Row row;
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row.push_back(column(result.get(), i, c));
        rows->push_back(std::move(row));
    }
    return true;
}

bool pgRun(const Op &op, const char *sql, std::initializer_list<const char *> values)
{
    std::vector<const char *> v(values);
    std::vector<int> lengths;
    for (const char *value : values)
        lengths.push_back(value ? static_cast<int>(strlen(value)) : 0);
    return runPrepared(op, sql, v.size(), v.data(), lengths.data()) != nullptr;
}

bool pgExec(const Op &op, const char *sql)
{
    Result result = awaited(op, PQsendQuery(op.pg->conn, sql) == 1);
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    op.pg->lastConflict = conflict(result.get());
    describe(op, result.get());
    return false;
}

void pgQuietly(PgConn *pg, const char *sql)
{
    Result result(PQexec(pg->conn, sql));
}

bool pgInTransaction(PgConn *pg)
{
    return PQtransactionStatus(pg->conn) != PQTRANS_IDLE;
}

bool pgTakeSchemaLock(const Op &op)
{
    return pgExec(op, kSchemaLock);
}

void pgAttempt(PgConn *pg, int attempt)
{
    pg->attempt = attempt;
}

bool pgLastWasConflict(PgConn *pg)
{
    bool was = pg->lastConflict;
    pg->lastConflict = false;
    return was;
}

void pgBackOff(int attempt)
{
    /* Programs that met each other once should not meet again in step. */
    static thread_local std::minstd_rand random(std::random_device{}());
    int ms = 2 + static_cast<int>(random() % static_cast<unsigned>(10 * attempt));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* ---- bulk loading: COPY in PostgreSQL's binary format ---- */

namespace {

/* Rows sent by COPY ... FROM STDIN (FORMAT binary): the header, then each
 * row as its field count and each field as its length and bytes (integers
 * in network order), then the trailer.  Small fields gather in a buffer; a
 * large one goes to libpq as it is. */
class CopyIn {
public:
    CopyIn(const Op &op, const char *sql) : op_(op)
    {
        Result started = awaited(op, PQsendQuery(op.pg->conn, sql) == 1);
        if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
            op_.pg->lastConflict = conflict(started.get());
            describe(op_, started.get());
            return;
        }
        open_ = true;
        buffer_.append("PGCOPY\n\377\r\n\0", 11);
        int32(0); /* flags */
        int32(0); /* header extension */
    }
    void row(int16_t fields)
    {
        uint16_t n = htons(static_cast<uint16_t>(fields));
        buffer_.append(reinterpret_cast<const char *>(&n), 2);
    }
    void integer(long value)
    {
        int32(4);
        int32(static_cast<int32_t>(value));
    }
    void bigint(long long value)
    {
        uint64_t bits = static_cast<uint64_t>(value);
        int32(8);
        int32(static_cast<int32_t>(bits >> 32));
        int32(static_cast<int32_t>(bits & 0xffffffffu));
    }
    void bytes(const char *value)
    {
        if (value == nullptr) {
            int32(-1);
            return;
        }
        size_t length = strlen(value);
        int32(static_cast<int32_t>(length));
        if (length < kBuffer) {
            buffer_.append(value, length);
        } else {
            flush();
            put(value, length);
        }
        if (buffer_.size() >= kBuffer)
            flush();
    }
    /* Ends the COPY; false with the response filled when it failed. */
    bool finish()
    {
        if (!open_)
            return false;
        uint16_t trailer = 0xffff;
        buffer_.append(reinterpret_cast<const char *>(&trailer), 2);
        flush();
        open_ = false;
        if (PQputCopyEnd(op_.pg->conn, failed_ ? "the import was cut short" : nullptr) != 1)
            failed_ = true;
        bool ok = !failed_;
        while (PGresult *raw = PQgetResult(op_.pg->conn)) {
            Result result(raw);
            if (PQresultStatus(raw) != PGRES_COMMAND_OK && ok) {
                op_.pg->lastConflict = conflict(raw);
                describe(op_, raw);
                ok = false;
            }
        }
        if (failed_ && ok)
            describe(op_, nullptr);
        return ok;
    }
    ~CopyIn()
    {
        if (open_) {
            PQputCopyEnd(op_.pg->conn, "abandoned");
            while (PGresult *raw = PQgetResult(op_.pg->conn))
                PQclear(raw);
        }
    }
    CopyIn(const CopyIn &) = delete;
    CopyIn &operator=(const CopyIn &) = delete;

private:
    static constexpr size_t kBuffer = 1u << 20;
    void int32(int32_t value)
    {
        uint32_t n = htonl(static_cast<uint32_t>(value));
        buffer_.append(reinterpret_cast<const char *>(&n), 4);
    }
    void put(const char *data, size_t length)
    {
        if (!failed_ && PQputCopyData(op_.pg->conn, data, static_cast<int>(length)) != 1)
            failed_ = true;
    }
    void flush()
    {
        put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    const Op &op_;
    std::string buffer_;
    bool open_ = false;
    bool failed_ = false;
};

} // namespace

bool pgRecordEntries(const Op &op, const std::string &taskId, azn_attrlist_h_t input,
                     bool records)
{
    unsigned long n = azn_standin_count(input);
    if (n == 0)
        return true;
    CopyIn copy(op, "COPY server_task_attributes(task, position, name, value)"
                    " FROM STDIN (FORMAT binary)");
    long task = std::stol(taskId);
    for (unsigned long i = 0; i < n; ++i) {
        const char *name = nullptr, *value = nullptr;
        if (!azn_standin_entry(input, i, &name, &value))
            continue;
        if (!records && value && name && strcmp(name, "junction data") == 0)
            continue;
        copy.row(4);
        copy.integer(task);
        copy.integer(static_cast<long>(i));
        copy.bytes(name ? name : "");
        copy.bytes(value);
    }
    return copy.finish();
}

bool pgImportJunctions(const Op &op, const std::string &object, const char *version,
                       const std::string &taskId, azn_attrlist_h_t input)
{
    if (!pgExec(op, "CREATE TEMP TABLE import_junctions(ord integer, point bytea, data bytea,"
                    " digest bigint) ON COMMIT DROP;"
                    " CREATE TEMP TABLE import_texts(ord integer, text bigint) ON COMMIT DROP"))
        return false;
    {
        CopyIn copy(op, "COPY import_junctions FROM STDIN (FORMAT binary)");
        unsigned long n = azn_standin_count(input);
        for (unsigned long i = 1; i + 1 < n; i += 2) {
            const char *name, *data = nullptr, *point = nullptr;
            azn_standin_entry(input, i, &name, &data);
            azn_standin_entry(input, i + 1, &name, &point);
            copy.row(4);
            copy.integer(static_cast<long>(i));
            copy.bytes(point);
            copy.bytes(data);
            copy.bigint(textDigest(data, strlen(data)));
        }
        if (!copy.finish())
            return false;
    }
    /* Each record is found among the texts or added to them once, and the
     * task's "junction data" entries refer to it.  Then a merge on the
     * junction's key: the last junction sent for a junction point counts;
     * a stored one that differs from it goes, one that is the same stays
     * as it is; junctions without a junction point are added. */
    return pgExec(op, "ANALYZE import_junctions") &&
           pgQuery(op,
                   "INSERT INTO texts(digest, body) SELECT DISTINCT i.digest, i.data"
                   " FROM import_junctions i WHERE NOT EXISTS"
                   " (SELECT 1 FROM texts x WHERE x.digest = i.digest AND x.body = i.data)",
                   {}) &&
           pgQuery(op,
                   "INSERT INTO import_texts SELECT i.ord, min(x.id) FROM import_junctions i"
                   " JOIN texts x ON x.digest = i.digest AND x.body = i.data GROUP BY i.ord",
                   {}) &&
           pgExec(op, "ANALYZE import_texts") &&
           pgQuery(op,
                   "INSERT INTO server_task_attributes(task, position, name, value, text)"
                   " SELECT CAST(? AS integer), t.ord, CAST('junction data' AS bytea), NULL,"
                   " t.text FROM import_texts t",
                   {taskId}) &&
           pgQuery(op,
                   "DELETE FROM import_junctions WHERE ord IN (SELECT ord FROM"
                   " (SELECT ord, row_number() OVER (PARTITION BY point ORDER BY ord DESC) AS n"
                   " FROM import_junctions WHERE point IS NOT NULL) AS later WHERE n > 1)",
                   {}) &&
           pgQuery(op,
                   "DELETE FROM junctions j USING import_junctions i, import_texts t"
                   " WHERE t.ord = i.ord AND j.server = ? AND j.point = i.point"
                   " AND (j.text <> t.text OR j.version <> ?)",
                   {object, Value(version)}) &&
           pgQuery(op,
                   "INSERT INTO junctions(server, point, text, version, task)"
                   " SELECT CAST(? AS text), i.point, t.text, ?, CAST(? AS integer)"
                   " FROM import_junctions i JOIN import_texts t ON t.ord = i.ord"
                   " WHERE i.point IS NULL OR NOT EXISTS"
                   " (SELECT 1 FROM junctions j WHERE j.server = ? AND j.point = i.point)"
                   " ORDER BY i.ord",
                   {object, Value(version), taskId, object});
}

} // namespace hvadmin
