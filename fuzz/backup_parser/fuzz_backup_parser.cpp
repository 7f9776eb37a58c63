// Feeds arbitrary bytes to the backup reader as a file and checks the shape
// of what it gives back: a terminated list of wrapped records whose bodies
// together never exceed the input.
#include "parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("backup", 0);
    if (fd < 0)
        abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    int count = 0;
    char **records = nullptr;
    if (parse_migrate_data(path, &count, &records) != 1)
        abort();
    if (count < 0 || records == nullptr)
        abort();
    const size_t open = strlen(JUNCTION_OPEN), close = strlen(JUNCTION_CLOSE);
    size_t bodies = 0;
    for (int i = 0; i < count; ++i) {
        size_t length = strlen(records[i]);
        if (length < open + close || memcmp(records[i], JUNCTION_OPEN, open) != 0
            || memcmp(records[i] + length - close, JUNCTION_CLOSE, close) != 0)
            abort();
        bodies += length - open - close;
    }
    if (records[count] != nullptr || bodies > size)
        abort();
    parse_free_records(count, records);
    return 0;
}
