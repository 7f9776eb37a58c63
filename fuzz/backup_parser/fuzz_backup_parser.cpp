// Feeds arbitrary bytes to the backup reader as a file, with a read size
// taken from the input, and compares what it gives with the plain form of
// the same rules: a line reader with a 100-byte buffer, piece by piece.
#include "parser.h"
#include "parser_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> plainReader(const char *path)
{
    std::vector<std::string> records;
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        abort();
    std::string record;
    bool inside = false;
    char piece[100];
    while (fgets(piece, sizeof piece, file) != nullptr && piece[0] != '\0') {
        if (!inside) {
            if (strstr(piece, "ZQOBJ") && strstr(piece, "QXROUTE")) {
                record = JUNCTION_OPEN;
                inside = true;
            }
        } else if (strstr(piece, "/ZQOBJ")) {
            records.push_back(record + JUNCTION_CLOSE);
            inside = false;
        } else {
            record += piece;
        }
    }
    fclose(file);
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("backup", 0);
    if (fd < 0)
        abort();
    if (size == 0)
        return 0;
    zq_parse_block_size = 128 + data[0] % 64;
    ++data, --size;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    int count = 0;
    char **records = nullptr;
    // A zero byte anywhere makes the backup damaged: nothing at all comes out.
    if (memchr(data, '\0', size) != nullptr) {
        if (parse_migrate_data(path, &count, &records) != 0 || records != nullptr)
            abort();
        return 0;
    }
    if (parse_migrate_data(path, &count, &records) != 1 || count < 0 || records == nullptr
        || records[count] != nullptr)
        abort();
    std::vector<std::string> expected = plainReader(path);
    if (expected.size() != static_cast<size_t>(count))
        abort();
    for (int i = 0; i < count; ++i)
        if (expected[i] != records[i])
            abort();
    parse_free_records(count, records);
    return 0;
}
