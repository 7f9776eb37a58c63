/*
 * parser.cpp - junction records of a release-3.7 backup, by text matching.
 *
 * The backup is cut into the pieces that a line reader with a 100-byte
 * buffer would deliver: each line from its start in steps of 99 bytes, the
 * last step ending with the newline.  Rather than calling the line reader
 * for each piece, the file is read in large blocks that end on a piece
 * boundary, and the markers are searched over a whole block: only the piece
 * around a hit needs working out, and the text between is moved in bulk.
 * Each block is first searched for a zero byte, which makes the backup
 * damaged.
 *
 * The record being collected lives in one growing buffer that is reused for
 * every record; each finished record is copied out at its exact length, so
 * the list holds no slack however long or short the records are.  A record
 * of kHandOver bytes or more takes the buffer itself instead (trimmed to
 * its length), so that a very large record is never held twice.
 */
#include "parser.h"
#include "parser_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t zq_parse_block_size = 1u << 20;

namespace {

/* Longest piece: what a line reader with a 100-byte buffer returns. */
constexpr size_t kPiece = 99;
constexpr size_t kMinBlock = 128;
/* From this size on a finished record keeps the collecting buffer. */
constexpr size_t kHandOver = 64 * 1024;

constexpr char kStartMarker1[] = "ZQOBJ";
constexpr char kStartMarker2[] = "QXROUTE";
constexpr char kEndMarker[] = "/ZQOBJ";

/* A growing byte area: the record being collected, or the read block. */
struct Area {
    char *text = nullptr;
    size_t used = 0;
    size_t size = 0;
    ~Area() { free(text); }
    Area() = default;
    Area(const Area &) = delete;
    Area &operator=(const Area &) = delete;
};

/* The finished records with room for the null entry after the last. */
struct RecordList {
    char **items = nullptr;
    int count = 0;
    size_t size = 0;
    ~RecordList() { parse_free_records(count, items); }
    RecordList() = default;
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
};

/* Makes room for `wanted` bytes in all; 0 when memory runs out. */
int areaReserve(Area &area, size_t wanted)
{
    if (wanted <= area.size)
        return 1;
    size_t size = area.size ? area.size : 4096;
    while (size < wanted)
        size *= 2;
    char *grown = static_cast<char *>(realloc(area.text, size));
    if (grown == nullptr)
        return 0;
    area.text = grown;
    area.size = size;
    return 1;
}

/* Appends `length` bytes; 0 when memory runs out. */
int areaAppend(Area &area, const char *bytes, size_t length)
{
    if (!areaReserve(area, area.used + length))
        return 0;
    memcpy(area.text + area.used, bytes, length);
    area.used += length;
    return 1;
}

/* Adds a finished record at the end of the list, keeping the null entry
 * after it; 0 when memory runs out (the record is then freed). */
int listTake(RecordList &list, char *record)
{
    if (static_cast<size_t>(list.count) + 2 > list.size) {
        size_t wanted = list.size ? list.size * 2 : 16;
        char **grown = static_cast<char **>(realloc(list.items, wanted * sizeof *grown));
        if (grown == nullptr) {
            free(record);
            return 0;
        }
        list.items = grown;
        list.size = wanted;
    }
    list.items[list.count++] = record;
    list.items[list.count] = nullptr;
    return 1;
}

/* The area's text as a record of its own, terminated; the area is emptied
 * (and gives up its buffer to a large record).  Null when memory runs out. */
char *areaRecord(Area &area)
{
    if (area.used + 1 >= kHandOver) {
        if (!areaReserve(area, area.used + 1))
            return nullptr;
        area.text[area.used] = '\0';
        char *record = static_cast<char *>(realloc(area.text, area.used + 1));
        if (record == nullptr)
            record = area.text;
        area.text = nullptr;
        area.used = area.size = 0;
        return record;
    }
    char *copy = static_cast<char *>(malloc(area.used + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, area.text, area.used);
    copy[area.used] = '\0';
    area.used = 0;
    return copy;
}

/* The first occurrence of a marker in [from, to), or null.  The scan looks
 * for the marker's 'Z' or 'X' first: those letters are rare in a backup,
 * where the '/' that "/ZQOBJ" begins with closes every element. */
const char *findMarker(const char *from, const char *to, const char *marker, size_t length)
{
    size_t anchor = strcspn(marker, "ZX");
    if (anchor == length)
        anchor = 0;
    const char *scan = from + anchor;
    while (to - scan >= static_cast<long>(length - anchor)) {
        const char *hit = static_cast<const char *>(memchr(scan, marker[anchor], to - scan));
        if (hit == nullptr || to - hit < static_cast<long>(length - anchor))
            return nullptr;
        if (memcmp(hit - anchor, marker, length) == 0)
            return hit - anchor;
        scan = hit + 1;
    }
    return nullptr;
}

/* The reader's state between pieces and blocks. */
struct Reader {
    RecordList list;
    Area record;
    bool inside = false;
    bool failed = false;    /* memory ran out */
};

void startRecord(Reader &reader)
{
    reader.record.used = 0;
    if (!areaAppend(reader.record, JUNCTION_OPEN, sizeof JUNCTION_OPEN - 1))
        reader.failed = true;
    reader.inside = true;
}

void endRecord(Reader &reader)
{
    char *record = nullptr;
    if (!areaAppend(reader.record, JUNCTION_CLOSE, sizeof JUNCTION_CLOSE - 1)
        || (record = areaRecord(reader.record)) == nullptr || !listTake(reader.list, record))
        reader.failed = true;
    reader.inside = false;
}

/* End of the piece that starts at `start`, within text ending at `limit`. */
const char *pieceEnd(const char *start, const char *limit)
{
    const char *end = limit - start > static_cast<long>(kPiece) ? start + kPiece : limit;
    const char *newline = static_cast<const char *>(memchr(start, '\n', end - start));
    return newline ? newline + 1 : end;
}

/* Start of the piece that holds `at`, given that `from` starts a piece. */
const char *pieceStart(const char *from, const char *at)
{
    const char *newline = static_cast<const char *>(memrchr(from, '\n', at - from));
    const char *line = newline ? newline + 1 : from;
    return line + (at - line) / kPiece * kPiece;
}

/* Walks [pos, limit), which starts and ends on piece boundaries. */
void takeText(Reader &reader, const char *pos, const char *limit)
{
    while (pos < limit && !reader.failed) {
        if (!reader.inside) {
            /* Only a piece holding "ZQOBJ" can start a record. */
            const char *hit = findMarker(pos, limit, kStartMarker1, sizeof kStartMarker1 - 1);
            if (hit == nullptr)
                return;
            const char *start = pieceStart(pos, hit);
            const char *end = pieceEnd(start, limit);
            if (hit + sizeof kStartMarker1 - 1 <= end
                && findMarker(start, end, kStartMarker2, sizeof kStartMarker2 - 1))
                startRecord(reader);
            pos = end;
        } else {
            const char *hit = findMarker(pos, limit, kEndMarker, sizeof kEndMarker - 1);
            if (hit == nullptr) {
                if (!areaAppend(reader.record, pos, limit - pos))
                    reader.failed = true;
                return;
            }
            const char *start = pieceStart(pos, hit);
            const char *end = pieceEnd(start, limit);
            if (hit + sizeof kEndMarker - 1 <= end) {
                if (!areaAppend(reader.record, pos, start - pos))
                    reader.failed = true;
                else
                    endRecord(reader);
            } else if (!areaAppend(reader.record, pos, end - pos)) {
                /* the marker runs into the next piece: not a close */
                reader.failed = true;
            }
            pos = end;
        }
    }
}

/* Closes the file, which was only read. */
struct FileCloser {
    explicit FileCloser(FILE *opened) : file(opened) {}
    ~FileCloser() { fclose(file); }
    FileCloser(const FileCloser &) = delete;
    FileCloser &operator=(const FileCloser &) = delete;
    FILE *file;
};

} // namespace

int parse_backup(const char *path, int *count, char ***records, parse_outcome_t *outcome)
{
    *outcome = parse_outcome_t{PARSE_NO_MEMORY, 0, 0};
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        *outcome = parse_outcome_t{PARSE_CANNOT_OPEN, errno, 0};
        return 0;
    }
    FileCloser closer{file};

    Reader reader;
    reader.list.items = static_cast<char **>(malloc(sizeof(char *)));
    if (reader.list.items == nullptr)
        return 0;
    reader.list.items[0] = nullptr;
    reader.list.size = 1;

    size_t blockSize = zq_parse_block_size < kMinBlock ? kMinBlock : zq_parse_block_size;
    Area block;
    if (!areaReserve(block, blockSize))
        return 0;
    unsigned long long offset = 0;   /* of the first byte not yet read */
    bool atEnd = false;
    while (!atEnd && !reader.failed) {
        size_t got = fread(block.text + block.used, 1, block.size - block.used, file);
        if (block.used + got < block.size) {
            /* A read error would otherwise pass for the end of the file and
             * send whatever came before it as the whole import. */
            if (ferror(file)) {
                *outcome = parse_outcome_t{PARSE_CANNOT_READ, errno, 0};
                return 0;
            }
            atEnd = true;
        }
        const char *zero = static_cast<const char *>(memchr(block.text + block.used, '\0', got));
        if (zero != nullptr) {
            *outcome = parse_outcome_t{PARSE_ZERO_BYTE, 0,
                                       offset + (zero - (block.text + block.used))};
            return 0;
        }
        offset += got;
        block.used += got;
        /* Take whole lines; a block without a newline is one long line,
         * taken in whole pieces. */
        const char *limit = block.text + block.used;
        if (!atEnd) {
            const char *newline = static_cast<const char *>(memrchr(block.text, '\n', block.used));
            limit = newline ? newline + 1 : block.text + block.used / kPiece * kPiece;
        }
        takeText(reader, block.text, limit);
        size_t rest = block.text + block.used - limit;
        memmove(block.text, limit, rest);
        block.used = rest;
    }
    if (reader.failed)
        return 0;
    if (offset == 0) {
        *outcome = parse_outcome_t{PARSE_EMPTY, 0, 0};
        return 0;
    }

    RecordList &list = reader.list;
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
    *outcome = parse_outcome_t{PARSE_READ, 0, 0};
    return 1;
}

int parse_migrate_data(const char *path, int *count, char ***records)
{
    parse_outcome_t outcome;
    if (parse_backup(path, count, records, &outcome) == 1)
        return 1;
    if (outcome.result == PARSE_EMPTY) {
        /* Read whole, holding nothing: an empty list. */
        char **none = static_cast<char **>(malloc(sizeof(char *)));
        if (none == nullptr)
            return 0;
        none[0] = nullptr;
        *count = 0;
        *records = none;
        return 1;
    }
    return outcome.result == PARSE_CANNOT_OPEN ? 1 : 0;
}

void parse_free_records(int count, char **records)
{
    if (records == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        free(records[i]);
    free(records);
}
