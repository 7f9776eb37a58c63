/*
 * parser.h - cuts the junction records out of a release-3.7 XML backup.
 *
 * The backup is not parsed as XML: it is read in pieces of at most 99
 * characters, the way a line reader with a 100-byte buffer delivers them (a
 * line of up to 98 characters with its newline is one piece, a longer line
 * arrives as several).  A piece holding both "ZQOBJ" and "QXROUTE" opens a
 * record, a piece holding "/ZQOBJ" closes it; neither piece is kept.  Every
 * piece in between is kept unchanged.  A record still open at the end of
 * the file is dropped.  A backup holding a zero byte anywhere is damaged
 * (the XML it should be cannot hold one) and gives no record at all.
 *
 * Each stored record reads "<JUNCTION>\n", the kept pieces in file order,
 * then "</JUNCTION>\n".  Records are carried whole whatever their length.
 *
 * Calling sequence
 *     int count = 0; char **records = nullptr; parse_outcome_t outcome;
 *     if (parse_backup(path, &count, &records, &outcome) == 1) {
 *         ... records[0] .. records[count - 1], records[count] is null ...
 *         parse_free_records(count, records);    (also when count is 0)
 *     }
 */
#ifndef ZQ_BACKFILL_PARSER_H
#define ZQ_BACKFILL_PARSER_H

/* Wrapping of each stored record. */
#define JUNCTION_OPEN  "<JUNCTION>\n"
#define JUNCTION_CLOSE "</JUNCTION>\n"

/* What reading a backup came to. */
typedef enum {
    PARSE_READ = 0,       /* read to its end: the records are given (maybe none) */
    PARSE_CANNOT_OPEN,    /* `error` holds the open's errno */
    PARSE_CANNOT_READ,    /* `error` holds the read's errno */
    PARSE_EMPTY,          /* the file holds no byte at all */
    PARSE_ZERO_BYTE,      /* `offset` is where its first zero byte stands */
    PARSE_NO_MEMORY
} parse_result_t;

typedef struct {
    parse_result_t result;
    int error;
    unsigned long long offset;
} parse_outcome_t;

/*
 * Reads the backup at `path`.  Returns 1 with outcome->result PARSE_READ
 * when the file was read whole: *records is then a newly allocated array of
 * *count newly allocated record texts followed by a null entry (the null
 * entry alone when there is no record); the caller owns all of them.
 * Otherwise returns 0 with the outcome saying why, and leaves *count and
 * *records untouched: nothing is given rather than a part.
 */
int parse_backup(const char *path, int *count, char ***records, parse_outcome_t *outcome);

/*
 * parse_backup with the older contract: returns 1 when the file was read
 * (possibly holding no record) or could not be opened; in the latter case
 * *count and *records are left untouched, so the caller sets *count to 0
 * beforehand.  Returns 0, leaving both untouched, when the file cannot be
 * read to its end, holds a zero byte, or memory runs out.
 */
int parse_migrate_data(const char *path, int *count, char ***records);

/* Frees `count` records and the array; a null array does nothing. */
void parse_free_records(int count, char **records);

#endif /* ZQ_BACKFILL_PARSER_H */
