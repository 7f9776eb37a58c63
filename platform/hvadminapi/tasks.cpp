/*
 * tasks.cpp - server tasks: finding the server a task is for, recording
 * each task with its input entries, and the junctions that an "import"
 * task brings to its server (see hvadmin_store.h, "Server tasks").
 */
#include "hvadmin_internal.h"

#include "aznstandin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace hvadmin {
namespace {

/* The server task whose junctions the store keeps (see importJunctions). */
const char kImportTask[] = "import";

/* The names under which a server object's server may be addressed:
 * "/Quorvex/web1" is quorvexd-web1; "/Quorvex/web1-i2" may also be
 * i2-quorvexd-web1 (host web1, instance i2). */
bool serverMatches(const std::string &object, const std::string &server)
{
    static const std::string prefix = "/Quorvex/";
    if (object.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = object.substr(prefix.size());
    if (rest.empty())
        return false;
    if (server == object || server == "quorvexd-" + rest)
        return true;
    for (size_t dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-', dash + 1)) {
        std::string host = rest.substr(0, dash), instance = rest.substr(dash + 1);
        if (!host.empty() && !instance.empty() && server == instance + "-quorvexd-" + host)
            return true;
    }
    return false;
}

/* Entry i of an attribute list: true with its name (never null) and value
 * (null when absent). */
bool listEntry(azn_attrlist_h_t list, unsigned long i, const char **name, const char **value)
{
    *name = nullptr;
    *value = nullptr;
    return azn_standin_entry(list, i, name, value) && *name != nullptr;
}

/*
 * The "import" task: its input list holds "version", then for each junction
 * "junction data" (the record) followed by "junction points" (its junction
 * point, absent when the record has none).  True when `input` is such a
 * list; false with the response filled.
 */
bool wellFormedImport(const Op &op, const char *server, azn_attrlist_h_t input)
{
    unsigned long n = azn_standin_count(input);
    auto malformed = [&](const std::string &why) {
        say(op.r, HVADMIN_REASON_INVALID, HVADMIN_MSG_TASK_MALFORMED, {kImportTask, server, why});
        return false;
    };
    const char *name, *version;
    if (n == 0 || !listEntry(input, 0, &name, &version) || strcmp(name, "version") != 0 ||
        !present(version))
        return malformed("the first entry is not a \"version\" with a value");
    if (n % 2 != 1)
        return malformed("a \"junction data\" entry has no \"junction points\" entry after it");
    for (unsigned long i = 1; i < n; i += 2) {
        const char *dataName, *data, *pointName, *point;
        if (!listEntry(input, i, &dataName, &data) || strcmp(dataName, "junction data") != 0 ||
            !data)
            return malformed("entry " + std::to_string(i) + " is not \"junction data\" with a value");
        if (!listEntry(input, i + 1, &pointName, &point) ||
            strcmp(pointName, "junction points") != 0)
            return malformed("entry " + std::to_string(i + 1) + " is not \"junction points\"");
    }
    return true;
}

/* The row of the store's texts that holds `body`, added when there is
 * none (SQLite; PostgreSQL finds them all at once). */
class Texts {
public:
    explicit Texts(const Op &op)
        : op_(op), find_(op, "SELECT min(id) FROM texts WHERE digest = ? AND body = ?"),
          add_(op, "INSERT INTO texts(digest, body) VALUES(?, ?)")
    {
    }
    ~Texts() { sqlite3_blob_close(blob_); }
    Texts(const Texts &) = delete;
    Texts &operator=(const Texts &) = delete;

    bool idOf(const char *body, long long *id)
    {
        return idOf(body, textDigest(body, strlen(body)), id);
    }

    /* What is known of the stored texts with a record's digest. */
    static constexpr long long kUnknown = -1; /* nothing: it is looked up */
    static constexpr long long kNone = 0;     /* there is none */
    /* (a row's number: that row is the only one) */

    bool idOf(const char *body, long long digestOfBody, long long *id, long long known = kUnknown)
    {
        size_t length = strlen(body);
        std::string digest = std::to_string(digestOfBody);
        Value found;
        if (known > 0) {
            bool same = false;
            if (!storedAs(known, body, length, &same))
                return false;
            if (same) {
                *id = known;
                return true;
            }
        } else if (known == kUnknown &&
                   (length > kLargeText ? !findLarge(digest, body, length, &found)
                                        : !find_.first({digest.c_str(), body}, &found))) {
            return false;
        }
        if (found && !found->empty()) {
            *id = std::stoll(*found);
            return true;
        }
        /* The row's number from the connection, not by RETURNING, for
         * which SQLite builds and drops a scratch table on every run: that
         * cost more than a quarter of a first import of small records. */
        if (!add_.run({digest.c_str(), body}))
            return false;
        *id = sqlite3_last_insert_rowid(op_.db);
        return true;
    }

private:
    /* A large text is compared where it is stored, a piece at a time: read
     * whole for the comparison, a stored record of 100 MB cost a third of
     * importing it again. */
    static constexpr size_t kLargeText = 1 << 20;

    bool findLarge(const std::string &digest, const char *body, size_t length, Value *found)
    {
        found->reset();
        std::vector<Row> candidates;
        if (!query(op_, "SELECT id FROM texts WHERE digest = ? ORDER BY id", {Value(digest)},
                   &candidates))
            return false;
        for (const Row &row : candidates) {
            bool same = false;
            if (!row.at(0) || !storedAs(std::stoll(*row[0]), body, length, &same))
                return false;
            if (same) {
                *found = row[0];
                return true;
            }
        }
        return true;
    }

    /* Whether row `row` of the texts holds `body`, read a piece at a time
     * through one blob handle moved from row to row (opening one for each
     * costs about what a statement does). */
    bool storedAs(long long row, const char *body, size_t length, bool *same)
    {
        int rc = blob_ ? sqlite3_blob_reopen(blob_, row)
                       : sqlite3_blob_open(op_.db, "main", "texts", "body", row, 0, &blob_);
        if (rc != SQLITE_OK) {
            sqlite3_blob_close(blob_); /* unusable after a failure */
            blob_ = nullptr;
            storeFailed(op_, rc);
            return false;
        }
        *same = static_cast<size_t>(sqlite3_blob_bytes(blob_)) == length;
        char piece[65536];
        for (size_t at = 0; *same && at < length; at += sizeof piece) {
            int n = static_cast<int>(std::min(sizeof piece, length - at));
            if ((rc = sqlite3_blob_read(blob_, piece, n, static_cast<int>(at))) != SQLITE_OK) {
                storeFailed(op_, rc);
                return false;
            }
            *same = memcmp(piece, body + at, static_cast<size_t>(n)) == 0;
        }
        return true;
    }

    const Op &op_;
    Statement find_, add_;
    sqlite3_blob *blob_ = nullptr;
};

/*
 * The junctions of a well-formed import list, stored for the server
 * object, and the list itself kept packed as the task's entries.  One with
 * the junction point of a stored junction of that server replaces it, one
 * without a junction point is always added.
 */
bool importJunctions(const Op &op, const std::string &object, const std::string &taskId,
                     azn_attrlist_h_t input)
{
    unsigned long n = azn_standin_count(input);
    const char *name, *version;
    listEntry(input, 0, &name, &version);
    if (op.pg)
        return pgImportJunctions(op, object, version, taskId, input);
    /* Each record found among the texts or added to them.  A number, not a
     * string, for each: half a million short records would otherwise cost
     * as much again as their list. */
    std::vector<long long> texts(n / 2);
    {
        /* Looked up and added in the order of their digests (texts[k]
         * holds junction k's digest until it gets its number): the digest
         * index is then gone through once from end to end, not at random
         * places past the page cache, and a later import finds them in
         * that order on neighbouring pages. */
        if (texts.size() >= UINT32_MAX)
            throw std::bad_alloc(); /* more than a list can hold */
        std::vector<uint32_t> byDigest(texts.size());
        for (uint32_t k = 0; k < texts.size(); ++k) {
            const char *data;
            listEntry(input, 2 * k + 1, &name, &data);
            texts[k] = textDigest(data, strlen(data));
            byDigest[k] = k;
        }
        std::sort(byDigest.begin(), byDigest.end(), [&](uint32_t a, uint32_t b) {
            return texts[a] < texts[b] || (texts[a] == texts[b] && a < b);
        });
        /* Which digests are stored, and under which row, from one pass
         * over the digest index alone where the store holds not many more
         * texts than the import brings: a lookup for each record cost a
         * ninth of a first import, where there is nothing to find, and
         * most of a second one.  A record whose digest is not there is
         * added without a lookup, one whose digest is on one row is
         * compared with that row; it is looked up as before when its
         * digest is on several rows or an earlier record of this import
         * shares it. */
        std::vector<long long> known(byDigest.size(), Texts::kUnknown);
        std::vector<Row> most;
        if (!query(op, "SELECT coalesce(max(id), 0) FROM texts", {}, &most))
            return false;
        long long storedTexts = std::stoll(most.at(0).at(0).value_or("0"));
        if (!byDigest.empty() && storedTexts / 16 <= static_cast<long long>(byDigest.size())) {
            std::fill(known.begin(), known.end(), Texts::kNone);
            Statement digests(op, "SELECT digest, id FROM texts WHERE digest BETWEEN ? AND ?"
                                  " ORDER BY digest");
            size_t at = 0;
            std::string low = std::to_string(texts[byDigest.front()]);
            std::string high = std::to_string(texts[byDigest.back()]);
            if (!digests.each({low.c_str(), high.c_str()}, [&](sqlite3_stmt *row) {
                    long long digest = sqlite3_column_int64(row, 0);
                    long long id = sqlite3_column_int64(row, 1);
                    while (at < byDigest.size() && texts[byDigest[at]] < digest)
                        ++at;
                    for (size_t i = at; i < byDigest.size() && texts[byDigest[i]] == digest; ++i)
                        known[i] = known[i] == Texts::kNone && id > 0 ? id : Texts::kUnknown;
                }))
                return false;
            for (size_t i = 1; i < byDigest.size(); ++i)
                if (texts[byDigest[i]] == texts[byDigest[i - 1]])
                    known[i] = Texts::kUnknown;
        }
        Texts stored(op);
        for (size_t i = 0; i < byDigest.size(); ++i) {
            uint32_t k = byDigest[i];
            const char *data;
            listEntry(input, 2 * k + 1, &name, &data);
            if (!stored.idOf(data, texts[k], &texts[k], known[i]))
                return false;
        }
    }
    auto pointOf = [&](size_t k) {
        const char *value;
        listEntry(input, 2 * k + 2, &name, &value);
        return value;
    };
    if (!keepImportList(op, taskId,
                        packImportList(version, texts.size(),
                                       [&](size_t k) { return texts[k]; }, pointOf)))
        return false;
    /* The server's junctions read once, in one pass over their index (a
     * lookup for each junction cost a sixth of a first import, where
     * there is nothing to find); those that differ are deleted by number,
     * the rest inserted.  Not an upsert: while the task reference was a
     * foreign key, one that rewrote it could fail halfway through its row,
     * so SQLite kept a statement journal for every row it ran, a copy of
     * each page it touched, which cost the import most of its time.  A
     * plain insert and a delete need none. */
    std::vector<long long> gone;
    PointMerge merge(texts.size(), pointOf, [&](size_t k) { return texts[k]; });
    Statement stored(op, "SELECT point, id, text, version = ? FROM junctions"
                         " WHERE server = ? AND point IS NOT NULL");
    if (!stored.each({version, object.c_str()}, [&](sqlite3_stmt *row) {
            const unsigned char *point = sqlite3_column_text(row, 0);
            std::string_view key(reinterpret_cast<const char *>(point),
                                 static_cast<size_t>(sqlite3_column_bytes(row, 0)));
            if (point && !merge.stays(key, sqlite3_column_int64(row, 2),
                                      sqlite3_column_int(row, 3) == 1))
                gone.push_back(sqlite3_column_int64(row, 1));
        }))
        return false;
    Statement drop(op, "DELETE FROM junctions WHERE id = ?");
    for (long long id : gone)
        if (!drop.run({std::to_string(id).c_str()}))
            return false;
    Statement add(op, "INSERT INTO junctions(server, point, text, version, task)"
                      " VALUES(?, ?, ?, ?, ?)");
    for (size_t k = 0; k < texts.size(); ++k) {
        if (!merge.writes(k))
            continue;
        std::string text = std::to_string(texts[k]);
        if (!add.run({object.c_str(), pointOf(k), text.c_str(), version, taskId.c_str()}))
            return false;
    }
    return true;
}

/* The server object the task's server names; false (with the response
 * filled) when there is none. */
bool findServer(const Op &op, const char *server, std::string *object)
{
    std::vector<Row> objects;
    if (!query(op, "SELECT name FROM protected_objects WHERE type = 5", {}, &objects))
        return false;
    for (const Row &row : objects)
        if (row[0] && serverMatches(*row[0], server)) {
            *object = *row[0];
            return true;
        }
    say(op.r, HVADMIN_REASON_NOT_FOUND, HVADMIN_MSG_SERVER_UNKNOWN, {server});
    return false;
}

/* Records the task with every entry of its input list, when it has one;
 * *id gets its number. */
bool recordTask(const Op &op, const char *server, const char *task, const azn_attrlist_h_t *input,
                std::string *id)
{
    std::vector<Row> rows;
    if (!query(op, "INSERT INTO server_tasks(server, task) VALUES(?, ?) RETURNING id",
               {Value(server), Value(task)}, &rows))
        return false;
    *id = rows.at(0).at(0).value_or("");
    if (input == nullptr)
        return true;
    if (op.pg)
        return pgRecordEntries(op, *id, *input);
    unsigned long n = azn_standin_count(*input);
    Statement record(op, "INSERT INTO server_task_attributes VALUES(?, ?, ?, ?, NULL)");
    for (unsigned long i = 0; i < n; ++i) {
        const char *name = nullptr;
        const char *value = nullptr;
        if (!azn_standin_entry(*input, i, &name, &value))
            continue;
        std::string position = std::to_string(i);
        if (!record.run({id->c_str(), position.c_str(), name ? name : "", value}))
            return false;
    }
    return true;
}

/* Parses a packed import list (see packImportList); false when it is
 * damaged. */
struct ImportList {
    std::string version;
    std::vector<long long> texts;
    std::vector<Value> points;
};

bool unpack(const std::string &body, ImportList *list)
{
    size_t at = 0;
    auto number = [&](unsigned long long *n) {
        size_t from = at;
        *n = 0;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9' && at - from < 18)
            *n = *n * 10 + static_cast<unsigned>(body[at++] - '0');
        return at > from;
    };
    auto bytes = [&](std::string *out) {
        unsigned long long length;
        if (!number(&length) || at >= body.size() || body[at++] != ':' ||
            length > body.size() - at)
            return false;
        out->assign(body, at, length);
        at += length;
        return true;
    };
    if (!bytes(&list->version))
        return false;
    while (at < body.size()) {
        unsigned long long text;
        if (body[at++] != '\n' || !number(&text) || at >= body.size())
            return false;
        list->texts.push_back(static_cast<long long>(text));
        char kind = body[at++];
        if (kind == '-') {
            list->points.emplace_back();
        } else if (kind == '=') {
            std::string point;
            if (!bytes(&point))
                return false;
            list->points.emplace_back(std::move(point));
        } else {
            return false;
        }
    }
    return true;
}

/* The bodies of these texts, by number; false with the response filled
 * (a number that names no text: the store is damaged). */
bool bodiesOf(const Op &op, const std::vector<long long> &ids,
              std::unordered_map<long long, std::string> *bodies)
{
    if (!op.pg) {
        Statement body(op, "SELECT body FROM texts WHERE id = ?");
        for (long long id : ids) {
            if (bodies->count(id))
                continue;
            std::string number = std::to_string(id);
            Value found;
            if (!body.first({number.c_str()}, &found))
                return false;
            if (!found) {
                storeFailed(op, SQLITE_CORRUPT);
                return false;
            }
            (*bodies)[id] = std::move(*found);
        }
        return true;
    }
    /* A round trip to the server for a slice of them at a time. */
    const size_t kSlice = 10000;
    for (size_t from = 0; from < ids.size(); from += kSlice) {
        std::string array = "{";
        for (size_t k = from; k < ids.size() && k < from + kSlice; ++k)
            array += (k > from ? "," : "") + std::to_string(ids[k]);
        array += "}";
        std::vector<Row> rows;
        if (!query(op, "SELECT id, body FROM texts WHERE id = ANY(CAST(? AS bigint[]))",
                   {Value(array)}, &rows))
            return false;
        for (Row &row : rows)
            if (row.at(0) && row.at(1))
                (*bodies)[std::stoll(*row[0])] = std::move(*row[1]);
    }
    for (long long id : ids)
        if (!bodies->count(id)) {
            storeFailed(op, SQLITE_CORRUPT);
            return false;
        }
    return true;
}

} // namespace

bool textOf(const Op &op, const std::string &body, std::string *id)
{
    std::string digest = std::to_string(textDigest(body.data(), body.size()));
    std::vector<Row> rows;
    if (!query(op, "SELECT min(id) FROM texts WHERE digest = ? AND body = ?",
               {Value(digest), Value(body)}, &rows))
        return false;
    if (rows.empty() || !rows[0][0]) {
        rows.clear();
        if (!query(op, "INSERT INTO texts(digest, body) VALUES(?, ?) RETURNING id",
                   {Value(digest), Value(body)}, &rows) ||
            rows.empty() || !rows[0][0])
            return false;
    }
    *id = *rows[0][0];
    return true;
}

std::string packImportList(const char *version, size_t count,
                           const std::function<long long(size_t)> &text,
                           const std::function<const char *(size_t)> &point)
{
    char number[24];
    /* Writes the list, or only counts its bytes when `out` is null. */
    auto write = [&](std::string *out) {
        size_t size = 0;
        auto put = [&](const char *bytes, size_t length) {
            if (out)
                out->append(bytes, length);
            size += length;
        };
        auto counted = [&](const char *value) {
            size_t length = strlen(value);
            put(number, static_cast<size_t>(snprintf(number, sizeof number, "%zu:", length)));
            put(value, length);
        };
        counted(version);
        for (size_t k = 0; k < count; ++k) {
            put(number, static_cast<size_t>(snprintf(number, sizeof number, "\n%lld", text(k))));
            const char *p = point(k);
            if (p == nullptr) {
                put("-", 1);
            } else {
                put("=", 1);
                counted(p);
            }
        }
        return size;
    };
    std::string packed;
    packed.reserve(write(nullptr));
    write(&packed);
    return packed;
}

bool keepImportList(const Op &op, const std::string &taskId, const std::string &packed)
{
    std::string text;
    long long id = 0;
    /* Bound where it is, not copied. */
    bool kept = op.pg ? pgTextOf(op, packed, &text) : Texts(op).idOf(packed.c_str(), &id);
    if (!op.pg)
        text = std::to_string(id);
    return kept &&
           query(op, "UPDATE server_tasks SET entries = ? WHERE id = ?",
                 {Value(text), Value(taskId)});
}

bool taskEntries(const Op &op, const Value &task, const Value &packed, std::vector<Row> *rows)
{
    if (!packed)
        return query(op,
                     "SELECT CAST(a.position AS TEXT), a.name, COALESCE(a.value, x.body)"
                     " FROM server_task_attributes a LEFT JOIN texts x ON x.id = a.text"
                     " WHERE a.task = ? ORDER BY a.position",
                     {task}, rows);
    std::vector<Row> body;
    if (!query(op, "SELECT body FROM texts WHERE id = ?", {packed}, &body))
        return false;
    ImportList list;
    if (body.empty() || !body[0].at(0) || !unpack(*body[0][0], &list)) {
        storeFailed(op, SQLITE_CORRUPT);
        return false;
    }
    body.clear();
    std::unordered_map<long long, std::string> bodies;
    if (!bodiesOf(op, list.texts, &bodies))
        return false;
    /* Each body moved to its last use, so that the bodies are not held
     * twice. */
    std::unordered_map<long long, size_t> uses;
    for (long long text : list.texts)
        ++uses[text];
    rows->push_back({Value("0"), Value("version"), Value(list.version)});
    for (size_t k = 0; k < list.texts.size(); ++k) {
        std::string &record = bodies[list.texts[k]];
        rows->push_back({Value(std::to_string(2 * k + 1)), Value("junction data"),
                         --uses[list.texts[k]] == 0 ? Value(std::move(record)) : Value(record)});
        rows->push_back({Value(std::to_string(2 * k + 2)), Value("junction points"),
                         std::move(list.points[k])});
    }
    return true;
}

PointMerge::PointMerge(size_t count, const std::function<const char *(size_t)> &point,
                       std::function<long long(size_t)> text)
    : points_(count), state_(count, kWrite), text_(std::move(text))
{
    for (size_t k = 0; k < count; ++k)
        if ((points_[k] = point(k)) != nullptr)
            byPoint_.push_back(static_cast<uint32_t>(k));
    std::stable_sort(byPoint_.begin(), byPoint_.end(), [&](uint32_t a, uint32_t b) {
        return strcmp(points_[a], points_[b]) < 0;
    });
    for (size_t i = 0; i + 1 < byPoint_.size(); ++i)
        if (strcmp(points_[byPoint_[i]], points_[byPoint_[i + 1]]) == 0)
            state_[byPoint_[i]] = kPassedOver;
}

bool PointMerge::stays(std::string_view point, long long text, bool sameVersion)
{
    auto sent = [&](uint32_t k) { return std::string_view(points_[k]); };
    auto range = std::equal_range(byPoint_.begin(), byPoint_.end(), UINT32_MAX,
                                  [&](uint32_t a, uint32_t b) {
                                      return (a == UINT32_MAX ? point : sent(a)) <
                                             (b == UINT32_MAX ? point : sent(b));
                                  });
    if (range.first == range.second)
        return true; /* not in this import */
    uint32_t last = *(range.second - 1);
    if (text_(last) != text || !sameVersion)
        return false;
    state_[last] = kKept;
    return true;
}

} // namespace hvadmin

using namespace hvadmin;

extern "C" int zqadmin_server_performtask(zqadmin_context_t *ctx, const char *server,
                                          const char *task, azn_attrlist_h_t *input,
                                          azn_attrlist_h_t *output, unsigned long *replyCount,
                                          char ***replies, zqadmin_response_t **rsp)
{
    (void)output; /* the stand-in's servers send nothing back */
    if (replyCount)
        *replyCount = 0;
    if (replies)
        *replies = nullptr;
    return run(ctx, rsp, true, [&](const Op &op) {
        if (!needArgument(op, server, "server") || !needArgument(op, task, "task"))
            return false;
        std::string object, id;
        if (!findServer(op, server, &object))
            return false;
        /* An import's list is checked first and kept packed. */
        if (strcmp(task, kImportTask) != 0)
            return recordTask(op, server, task, input, &id);
        azn_attrlist_h_t list = input ? *input : 0;
        return wellFormedImport(op, server, list) && recordTask(op, server, task, nullptr, &id) &&
               importJunctions(op, object, id, list);
    });
}
