/*
 * junctionUpgrade.cpp - the "import" task built from the backup's records.
 */
#include "junctionUpgrade.h"

#include "adminowner.h"
#include "aznapi.h"
#include "parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The records, freed whatever the path. */
struct Junctions {
    int count = 0;
    char **records = nullptr;
    ~Junctions() { parse_free_records(count, records); }
    Junctions() = default;
    Junctions(const Junctions &) = delete;
    Junctions &operator=(const Junctions &) = delete;
};

/* A junction point name, freed when its owner goes. */
struct Name {
    char *text = nullptr;
    ~Name() { free(text); }
    Name() = default;
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
};

/* What the task call hands back, released once looked at. */
struct TaskReply {
    AdminNames lines;
    AdminOwned<zqadmin_response_t> rsp;
};

/* An attribute list, deleted when its owner goes. */
class AttrList {
public:
    AttrList() = default;
    ~AttrList()
    {
        if (handle != 0)
            azn_attrlist_delete(&handle);
    }
    AttrList(const AttrList &) = delete;
    AttrList &operator=(const AttrList &) = delete;

    /* False when the list cannot be made. */
    bool create() { return azn_attrlist_create(&handle) == AZN_S_COMPLETE; }
    /* Adds one entry at the end (the list copies both texts); false when
     * memory runs out. */
    bool add(const char *name, const char *value)
    {
        return azn_attrlist_add_entry(handle, name, value) == AZN_S_COMPLETE;
    }

    azn_attrlist_h_t handle = 0;
};

/* The refused call with its server, then each message of its response. */
void reportRefusal(const char *server, zqadmin_response_t *rsp)
{
    fprintf(stderr, "zqadmin_server_performtask(%s)\n", server);
    if (rsp == nullptr)
        return;
    for (unsigned long i = 0; i < zqadmin_response_getcount(rsp); ++i) {
        const char *message = zqadmin_response_getmessage(rsp, i);
        fprintf(stderr, "\n%s\n", message ? message : "");
    }
}

} // namespace

int junction_point_name(const char *record, char **name)
{
    *name = nullptr;
    const char *tag = strstr(record, JCTPOINTTAG);
    if (tag == nullptr)
        return 1;
    const char *start = tag + sizeof JCTPOINTTAG - 1;
    size_t length = strcspn(start, "<");
    *name = strndup(start, length);
    return *name != nullptr;
}

namespace {

/* The one line that says why a backup gives nothing to import. */
void reportBackup(const char *backup, const parse_outcome_t &outcome)
{
    switch (outcome.result) {
    case PARSE_CANNOT_OPEN:
    case PARSE_CANNOT_READ:
        fprintf(stderr, "The backup file %s cannot be read: %s.\n", backup,
                strerror(outcome.error));
        break;
    case PARSE_EMPTY:
        fprintf(stderr, "The backup file %s is empty.\n", backup);
        break;
    case PARSE_ZERO_BYTE:
        fprintf(stderr, "The backup file %s is damaged: it holds a zero byte at offset %llu.\n",
                backup, outcome.offset);
        break;
    case PARSE_NO_MEMORY:
        fprintf(stderr, "Out of memory while reading the backup file %s.\n", backup);
        break;
    case PARSE_READ:
        fprintf(stderr, "The backup file %s holds no junction record.\n", backup);
        break;
    }
}

} // namespace

int junction_upgrade(zqadmin_context_t *ctx, const char *server, const char *backup,
                     const char *version)
{
    Junctions junctions;
    parse_outcome_t outcome;
    if (parse_backup(backup, &junctions.count, &junctions.records, &outcome) != 1
        || junctions.count == 0) {
        reportBackup(backup, outcome);
        return 1;
    }

    AttrList input, output;
    if (!input.create() || !output.create() || !input.add(IMPORT_ATTR_VERSION, version)) {
        fputs("Out of memory.\n", stderr);
        return 1;
    }
    /* The list keeps copies: each record goes as soon as it is in, and each
     * junction point name is made only for its own entry, so the backup's
     * text is held about once, not twice, and the names never all at once. */
    for (int i = 0; i < junctions.count; ++i) {
        Name name;
        if (!junction_point_name(junctions.records[i], &name.text) ||
            !input.add(IMPORT_ATTR_DATA, junctions.records[i]) ||
            !input.add(IMPORT_ATTR_POINTS, name.text)) {
            fputs("Out of memory.\n", stderr);
            return 1;
        }
        free(junctions.records[i]);
        junctions.records[i] = nullptr;
    }

    /* The task's result is looked at: an import the server refused must not
     * end as a success. */
    TaskReply reply;
    int result = zqadmin_server_performtask(ctx, server, IMPORT_TASK, &input.handle,
                                            &output.handle, &reply.lines.count,
                                            &reply.lines.names, reply.rsp.out());
    if (result != 1) {
        reportRefusal(server, reply.rsp.get());
        return 1;
    }
    return 0;
}
