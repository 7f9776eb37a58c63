/*
 * junctionUpgrade.cpp - the "import" task built from the backup's records.
 */
#include "junctionUpgrade.h"

#include "aznapi.h"
#include "parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The records and their names, freed together whatever the path. */
struct Junctions {
    int count = 0;
    char **records = nullptr;
    char **names = nullptr;
    ~Junctions()
    {
        if (names != nullptr)
            for (int i = 0; i < count; ++i)
                free(names[i]);
        free(names);
        parse_free_records(count, records);
    }
};

/* What the task call hands back, released once looked at. */
struct TaskReply {
    unsigned long lineCount = 0;
    char **lines = nullptr;
    zqadmin_response_t *rsp = nullptr;
    ~TaskReply()
    {
        if (lines != nullptr)
            for (unsigned long i = 0; i < lineCount; ++i)
                zqadmin_free(lines[i]);
        zqadmin_free(lines);
        zqadmin_free(rsp);
    }
};

/* The refused call with its server, then each message of its response. */
void zReportRefusal(const char *server, zqadmin_response_t *rsp)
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
void zReportBackup(const char *backup, const parse_outcome_t &outcome)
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
        zReportBackup(backup, outcome);
        return 1;
    }

    junctions.names = static_cast<char **>(calloc(junctions.count, sizeof(char *)));
    if (junctions.names == nullptr) {
        fputs("Out of memory.\n", stderr);
        return 1;
    }
    for (int i = 0; i < junctions.count; ++i)
        if (!junction_point_name(junctions.records[i], &junctions.names[i])) {
            fputs("Out of memory.\n", stderr);
            return 1;
        }

    azn_attrlist_h_t input = 0;
    azn_attrlist_h_t output = 0;
    azn_attrlist_create(&input);
    azn_attrlist_create(&output);
    azn_attrlist_add_entry(input, IMPORT_ATTR_VERSION, version);
    /* The list keeps copies: each record and name goes as soon as it is in,
     * so the backup's text is held about once, not twice. */
    for (int i = 0; i < junctions.count; ++i) {
        azn_attrlist_add_entry(input, IMPORT_ATTR_DATA, junctions.records[i]);
        azn_attrlist_add_entry(input, IMPORT_ATTR_POINTS, junctions.names[i]);
        free(junctions.records[i]);
        junctions.records[i] = nullptr;
        free(junctions.names[i]);
        junctions.names[i] = nullptr;
    }

    /* The task's result is looked at: an import the server refused must not
     * end as a success. */
    TaskReply reply;
    int result = zqadmin_server_performtask(ctx, server, IMPORT_TASK, &input, &output,
                                            &reply.lineCount, &reply.lines, &reply.rsp);
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);
    if (result != 1) {
        zReportRefusal(server, reply.rsp);
        return 1;
    }
    return 0;
}
