// Reads a backup with the junction import's reader and prints the number of
// records, their own size (text and terminator) and the largest record's
// size, then frees them.
//   usage: bench_backfill_parse <file>
#include "parser.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: bench_backfill_parse <file>\n", stderr);
        return 2;
    }
    int count = 0;
    char **records = nullptr;
    if (parse_migrate_data(argv[1], &count, &records) != 1 || records == nullptr) {
        fputs("bench_backfill_parse: cannot read the backup\n", stderr);
        return 1;
    }
    unsigned long long bytes = 0, largest = 0;
    for (int i = 0; i < count; ++i) {
        unsigned long long size = strlen(records[i]) + 1;
        bytes += size;
        largest = size > largest ? size : largest;
    }
    printf("%d %llu %llu\n", count, bytes, largest);
    parse_free_records(count, records);
    return 0;
}
