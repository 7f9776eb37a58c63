// Arbitrary bytes as a stanza file: open it, walk every stanza and entry,
// count and search, and check the cursor's invariants on the way.
#include "stanza.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string scratchPath()
{
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/stzfuzzXXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        path = name;
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

// What holds after every call.
void invariants(const stanzaFile *f)
{
    if (f->entryName)
        check(f->stanzaName != nullptr && strlen(f->entryName) > 0 && strlen(f->entryName) < 256);
    if (f->entryValue)
        check(f->entryName != nullptr && strlen(f->entryValue) > 0);
    if (f->stanzaName)
        check(strlen(f->stanzaName) < 255);
    if (f->lastError)
        check(f->stanzaName == nullptr && f->entryName == nullptr);
    check(f->currentLine >= 0 && f->stanzaStart >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = scratchPath();
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite(data, 1, size, out) != size || fclose(out) != 0)
        abort();
    int code = -1;
    stanzaFile *f = stzFileOpen(path.c_str(), STZ_READ_ONLY, &code);
    check(f != nullptr && code == 0);
    invariants(f);
    // Every stanza move reads at least one line, so the walk is bounded.
    std::string firstStanza;
    bool haveFirst = false;
    for (size_t stanzas = 0; f->stanzaName != nullptr; ++stanzas) {
        check(stanzas <= size);
        if (!haveFirst) {
            firstStanza = f->stanzaName;
            haveFirst = true;
        }
        unsigned size0 = f->entryName ? stzStanzaSize(f) : 0;
        invariants(f);
        unsigned seen = 0;
        while (f->entryName != nullptr && f->lastError == nullptr) {
            ++seen;
            check(seen <= size);
            std::string name = f->entryName;
            stzMoveNextEntry(f);
            invariants(f);
        }
        if (f->lastError == nullptr)
            check(size0 == 0 || seen >= 1);
        if (!stzMoveNextStanza(f))
            check(f->lastError != nullptr);
        invariants(f);
    }
    if (haveFirst) {
        int found = stzMoveStanza(f, firstStanza.c_str());
        invariants(f);
        if (found)
            check(strcmp(f->stanzaName, firstStanza.c_str()) == 0);
    }
    stzMoveEntry(f, "a", "b");
    invariants(f);
    stzFileClose(f);
    return 0;
}
