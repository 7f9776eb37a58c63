/*
 * editbatch - the yardstick for the migration benchmark: makes a given
 * number of edits through the stanza library on one file, with one
 * read-write open, spread evenly over the file's entries.  Each edit
 * rewrites an entry with its own value (stzAddStanza, then stzAddEntry),
 * so the file keeps its size and every edit moves the file's tail from the
 * edited line on, as the migration's edits do.
 *
 *     editbatch file edits
 */
#include "stanza.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct Entry {
    std::string stanza, name, value;
};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: editbatch file edits\n");
        return 2;
    }
    long edits = strtol(argv[2], nullptr, 10);
    int code = 0;
    stanzaFile *file = stzFileOpen(argv[1], STZ_READ_WRITE, &code);
    if (file == nullptr) {
        fprintf(stderr, "editbatch: %s: %s\n", argv[1], stzGetErrorDescription(code));
        return 1;
    }
    std::vector<Entry> entries;
    for (stzMoveFirstStanza(file); file->stanzaName != nullptr; stzMoveNextStanza(file)) {
        for (; file->entryName != nullptr; stzMoveNextEntry(file))
            entries.push_back({file->stanzaName, file->entryName,
                               file->entryValue ? file->entryValue : ""});
        if (file->lastError != nullptr)
            break;
    }
    if (file->lastError != nullptr || entries.empty()) {
        fprintf(stderr, "editbatch: cannot walk %s\n", argv[1]);
        stzFileClose(file);
        return 1;
    }
    for (long i = 0; i < edits; ++i) {
        const Entry &e = entries[static_cast<size_t>(i) * entries.size() / static_cast<size_t>(edits)];
        stzAddStanza(file, e.stanza.c_str());
        if (file->lastError == nullptr)
            stzAddEntry(file, e.name.c_str(), e.value.c_str());
        if (file->lastError != nullptr) {
            fprintf(stderr, "editbatch: edit %ld: %s\n", i, file->lastError);
            stzFileClose(file);
            return 1;
        }
    }
    stzFileClose(file);
    return 0;
}
