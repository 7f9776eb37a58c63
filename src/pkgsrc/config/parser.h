/*
 * parser.h - cuts the junction records out of a release-3.7 XML backup.
 *
 * The backup is not parsed as XML: it is read in pieces of at most 99
 * characters, the way a line reader with a 100-byte buffer delivers them (a
 * line of up to 98 characters with its newline is one piece, a longer line
 * arrives as several).  A piece holding both "ZQOBJ" and "QXROUTE" opens a
 * record, a piece holding "/ZQOBJ" closes it; neither piece is kept.  Every
 * piece in between is kept unchanged, up to a zero byte if it holds one.
 * A piece that begins with a zero byte ends the reading.  A record still
 * open at the end of the file is dropped.
 *
 * Each stored record reads "<JUNCTION>\n", the kept pieces in file order,
 * then "</JUNCTION>\n".  Records are carried whole whatever their length.
 *
 * Calling sequence
 *     int count = 0; char **records = nullptr;
 *     if (parse_migrate_data(path, &count, &records) == 1 && records) {
 *         ... records[0] .. records[count - 1], records[count] is null ...
 *         parse_free_records(count, records);    (also when count is 0)
 *     }
 */
#ifndef ZQ_BACKFILL_PARSER_H
#define ZQ_BACKFILL_PARSER_H

/* Wrapping of each stored record. */
#define JUNCTION_OPEN  "<JUNCTION>\n"
#define JUNCTION_CLOSE "</JUNCTION>\n"

/*
 * Reads the backup at `path`.  Returns 1 when the file was read (possibly
 * holding no record) or could not be opened; in the latter case *count and
 * *records are left untouched, so the caller sets *count to 0 beforehand.
 * On success *records is a newly allocated array of *count newly allocated
 * record texts followed by a null entry (the null entry alone when there is
 * no record); the caller owns all of them.
 * Returns 0, leaving both untouched, when memory runs out or the file
 * cannot be read to its end (nothing is given rather than a part).
 */
int parse_migrate_data(const char *path, int *count, char ***records);

/* Frees `count` records and the array; a null array does nothing. */
void parse_free_records(int count, char **records);

#endif /* ZQ_BACKFILL_PARSER_H */
