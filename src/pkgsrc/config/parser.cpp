/*
 * parser.cpp - junction records of a release-3.7 backup, by text matching.
 *
 * The record being collected lives in one growing buffer that is reused for
 * every record; each finished record is copied out at its exact length, so
 * the list holds no slack however long or short the records are.
 */
#include "parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* A piece is what a line reader with a buffer of this size returns. */
constexpr int kPieceBuffer = 100;

constexpr char kStartMarker1[] = "ZQOBJ";
constexpr char kStartMarker2[] = "QXROUTE";
constexpr char kEndMarker[] = "/ZQOBJ";

/* The record being collected: text of `used` bytes, not terminated. */
struct Area {
    char *text = nullptr;
    size_t used = 0;
    size_t size = 0;
    ~Area() { free(text); }
};

/* The finished records with room for the null entry after the last. */
struct RecordList {
    char **items = nullptr;
    int count = 0;
    size_t size = 0;
    ~RecordList() { parse_free_records(count, items); }
};

/* Appends `length` bytes; 0 when memory runs out. */
int zAreaAppend(Area &area, const char *bytes, size_t length)
{
    if (area.used + length > area.size) {
        size_t wanted = area.size ? area.size : 4096;
        while (wanted < area.used + length)
            wanted *= 2;
        char *grown = static_cast<char *>(realloc(area.text, wanted));
        if (grown == nullptr)
            return 0;
        area.text = grown;
        area.size = wanted;
    }
    memcpy(area.text + area.used, bytes, length);
    area.used += length;
    return 1;
}

/* Copies the area out as a terminated text and adds it at the end of the
 * list, keeping the null entry after it; 0 when memory runs out. */
int zListAdd(RecordList &list, const Area &area)
{
    if (static_cast<size_t>(list.count) + 2 > list.size) {
        size_t wanted = list.size ? list.size * 2 : 16;
        char **grown = static_cast<char **>(realloc(list.items, wanted * sizeof *grown));
        if (grown == nullptr)
            return 0;
        list.items = grown;
        list.size = wanted;
    }
    char *copy = static_cast<char *>(malloc(area.used + 1));
    if (copy == nullptr)
        return 0;
    memcpy(copy, area.text, area.used);
    copy[area.used] = '\0';
    list.items[list.count++] = copy;
    list.items[list.count] = nullptr;
    return 1;
}

/* Closes the file, which was only read. */
struct FileCloser {
    FILE *file;
    ~FileCloser() { fclose(file); }
};

} // namespace

int parse_migrate_data(const char *path, int *count, char ***records)
{
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return 1;
    FileCloser closer{file};

    RecordList list;
    list.items = static_cast<char **>(malloc(sizeof(char *)));
    if (list.items == nullptr)
        return 0;
    list.items[0] = nullptr;
    list.size = 1;

    Area area;
    bool inside = false;
    char piece[kPieceBuffer];
    while (fgets(piece, sizeof piece, file) != nullptr && piece[0] != '\0') {
        if (!inside) {
            if (strstr(piece, kStartMarker1) && strstr(piece, kStartMarker2)) {
                area.used = 0;
                if (!zAreaAppend(area, JUNCTION_OPEN, sizeof JUNCTION_OPEN - 1))
                    return 0;
                inside = true;
            }
        } else if (strstr(piece, kEndMarker)) {
            if (!zAreaAppend(area, JUNCTION_CLOSE, sizeof JUNCTION_CLOSE - 1)
                || !zListAdd(list, area))
                return 0;
            inside = false;
        } else if (!zAreaAppend(area, piece, strlen(piece))) {
            return 0;
        }
    }
    /* A read error would otherwise pass for the end of the file and send
     * whatever came before it as the whole import. */
    if (ferror(file))
        return 0;

    if (list.size > static_cast<size_t>(list.count) + 1) {
        char **fitted = static_cast<char **>(
            realloc(list.items, (static_cast<size_t>(list.count) + 1) * sizeof *fitted));
        if (fitted != nullptr)
            list.items = fitted;
    }
    *count = list.count;
    *records = list.items;
    list.items = nullptr;
    list.count = 0;
    return 1;
}

void parse_free_records(int count, char **records)
{
    if (records == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        free(records[i]);
    free(records);
}
