// Arbitrary bytes as a stanza file: open it, walk every stanza and entry,
// count and search, and check the cursor's invariants on the way.
#include "stanza.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "../common/scratch_file.h"

namespace {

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


// An independent reading of the format: the stanza names that a walk of
// stzMoveNextStanza meets, and the error code that ends it (0: none).
std::vector<std::string> referenceWalk(const uint8_t *data, size_t size, int *error)
{
    std::vector<std::string> pieces; // each up to its first zero byte
    for (size_t i = 0; i < size;) {
        size_t j = i;
        while (j < size && j - i < 255 && data[j] != '\n')
            ++j;
        if (j < size && j - i < 255 && data[j] == '\n')
            ++j;
        std::string piece(reinterpret_cast<const char *>(data) + i, j - i);
        pieces.push_back(piece.substr(0, piece.find('\0')));
        i = j;
    }
    auto first = [&](size_t k) {
        size_t at = pieces[k].find_first_not_of(" \t\n\v\f\r");
        return at == std::string::npos ? '\0' : pieces[k][at];
    };
    std::vector<std::string> names;
    *error = 0;
    size_t k = 0;
    for (;;) {
        while (k < pieces.size() && first(k) != '[')
            ++k;
        if (k == pieces.size())
            return names;
        const std::string &header = pieces[k];
        size_t open = header.find('['), close = header.find(']', open + 1);
        if (close == std::string::npos) {
            *error = STZ_ERR_NO_BRACKET;
            return names;
        }
        // The move comes to rest on the stanza's first entry: a malformed
        // one ends it with no stanza current.
        std::string name = header.substr(open + 1, close - open - 1);
        ++k;
        size_t m = k;
        while (m < pieces.size() && (first(m) == '\0' || first(m) == '#'))
            ++m;
        if (m == pieces.size()) {
            names.push_back(name);
            return names;
        }
        if (first(m) == '[') {
            names.push_back(name);
            continue; // an empty stanza; the walk goes on behind its header
        }
        size_t at = pieces[m].find_first_not_of(" \t\n\v\f\r");
        size_t eq = pieces[m].find('=');
        if (eq == std::string::npos || eq == at) {
            *error = STZ_ERR_NO_SEPARATOR;
            return names;
        }
        names.push_back(name);
        k = m + 1;
    }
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

    // The walk by stanzas alone must meet what the reference reading meets.
    int expectedError = 0;
    std::vector<std::string> expected = referenceWalk(data, size, &expectedError);
    std::vector<std::string> met;
    stzMoveFirstStanza(f);
    while (f->stanzaName != nullptr) {
        met.push_back(f->stanzaName);
        check(met.size() <= expected.size());
        stzMoveNextStanza(f);
    }
    check(met == expected);
    check(expectedError == 0 ? f->lastError == nullptr
                             : f->lastError != nullptr &&
                                   strcmp(f->lastError, stzGetErrorDescription(expectedError)) == 0);
    stzFileClose(f);
    return 0;
}
