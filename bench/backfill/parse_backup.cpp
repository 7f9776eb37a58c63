// Reads a backup with the junction import's reader and prints the number of
// records and their own size (text and terminator), then frees them.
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
    unsigned long long bytes = 0;
    for (int i = 0; i < count; ++i)
        bytes += strlen(records[i]) + 1;
    printf("%d %llu\n", count, bytes);
    parse_free_records(count, records);
    return 0;
}
