// A generated well-formed stanza file and a random run of moves and edits:
// after every edit the file must still read back whole, with the number of
// stanzas and entries that the edit implies, and the cursor on what it wrote.
// The file may be padded past one 64 KiB copy block, and one write of the
// run (the fuzzer picks which, through the library's write-fault seam) may
// fail: the edit that meets it must then report code 4 and leave the file
// byte for byte as it was.
#include "stanza.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../common/file_fault.h"
#include "../common/scratch_file.h"

namespace {

struct Bytes {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    unsigned next() { return at < size ? data[at++] : 0; }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string stanzaName(Bytes &in) { return "s" + std::to_string(in.next() % 6); }
std::string entryName(Bytes &in) { return "e" + std::to_string(in.next() % 8); }

// A value, no value, or one too long to fit a line.
std::string value(Bytes &in, bool *none)
{
    unsigned b = in.next();
    *none = b % 5 == 0;
    if (b % 11 == 1)
        return std::string(240 + b % 20, 'w');
    return "v" + std::to_string(b) + (b % 3 ? " x=y" : "");
}

std::string generate(Bytes &in)
{
    std::string file;
    unsigned lines = in.next() % 40;
    for (unsigned i = 0; i < lines; ++i) {
        switch (in.next() % 6) {
        case 0: file += "[" + stanzaName(in) + "]" + (in.next() % 2 ? " # c" : "") + "\n"; break;
        case 1: file += entryName(in) + " = v" + std::to_string(in.next()) + "\n"; break;
        case 2: {
            file += "#";
            for (unsigned n = in.next() % 30; n > 0; --n) {
                char c = static_cast<char>(in.next());
                file += (c == '\n' || c == '\0') ? ' ' : c;
            }
            file += "\n";
            break;
        }
        case 3: file += " \t\n"; break;
        case 4: file += "  " + entryName(in) + "=x   # note\n"; break;
        default: file += entryName(in) + " =\n"; break;
        }
    }
    if (in.next() % 3 == 0) {
        // Comment lines in the middle, past one copy block: edits above
        // them move a tail of several blocks.
        std::string pad;
        size_t target = 64 * 1024 + (in.next() * 512u);
        while (pad.size() < target)
            pad += "# padding line " + std::to_string(pad.size()) + " of the fuzzed file\n";
        size_t middle = file.find('\n', file.size() / 2);
        middle = middle == std::string::npos ? file.size() : middle + 1;
        if (middle == file.size() && !file.empty() && file.back() != '\n')
            file += '\n';
        file.insert(middle, pad);
    }
    if (!file.empty() && in.next() % 4 == 0)
        file.pop_back(); // a last line without newline
    return file;
}

struct Counts {
    long stanzas = 0, entries = 0;
};

// Reads the whole file through a second handle; it must read without error.
Counts readBack(const std::string &path)
{
    int code = -1;
    stanzaFile *g = stzFileOpen(path.c_str(), STZ_READ_ONLY, &code);
    check(g != nullptr);
    Counts c;
    while (g->stanzaName != nullptr) {
        ++c.stanzas;
        while (g->entryName != nullptr) {
            ++c.entries;
            check(stzMoveNextEntry(g) == 1);
        }
        check(stzMoveNextStanza(g) == 1);
    }
    check(g->lastError == nullptr);
    stzFileClose(g);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in{data, size};
    const std::string path = scratchPath();
    const std::string initial = generate(in);
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite(initial.data(), 1, initial.size(), out) != initial.size() ||
        fclose(out) != 0)
        abort();
    Counts counts = readBack(path);
    writesSeen = 0;
    faultFired = false;
    failAt = in.next();
    failAt = failAt % 4 == 0 ? 0 : failAt % 24 + 1;
    stzSetWriteFault(writeFault);
    int code = -1;
    stanzaFile *f = stzFileOpen(path.c_str(), STZ_READ_WRITE, &code);
    check(f != nullptr && f->lastError == nullptr);
    for (int ops = 0; in.more() && ops < 64; ++ops) {
        unsigned op = in.next() % 9;
        std::string s = stanzaName(in), e = entryName(in);
        bool none = false;
        std::string v = value(in, &none);
        const char *vp = none ? nullptr : v.c_str();
        bool fits = e.size() + 3 + (none ? 0 : v.size()) + 1 <= 255;
        bool hadStanza = f->stanzaName != nullptr, hadEntry = f->entryName != nullptr;
        bool known = false;
        Counts expect = counts;
        const bool faultPending = failAt != 0 && !faultFired;
        const std::string bytesBefore = faultPending && op <= 4 ? contents(path) : std::string();
        switch (op) {
        case 0:
            known = stzMoveStanza(f, s.c_str()) == 1;
            stzAddStanza(f, s.c_str());
            expect.stanzas += known ? 0 : 1;
            if (!faultFired)
                check(f->lastError == nullptr && s == f->stanzaName);
            break;
        case 1:
            if (hadStanza)
                known = stzMoveEntryInStanza(f, e.c_str()) == 1;
            stzAddEntry(f, e.c_str(), vp);
            expect.entries += (!hadStanza || !fits || known) ? 0 : 1;
            break;
        case 2:
            stzInsertEntry(f, e.c_str(), vp);
            expect.entries += (hadStanza && fits) ? 1 : 0;
            break;
        case 3:
            stzChangeValue(f, vp);
            if (!faultFired)
                check((f->lastError == nullptr) == (hadStanza && hadEntry && fits));
            break;
        case 4: {
            int deleted = stzDeleteEntry(f, s.c_str(), e.c_str());
            expect.entries -= deleted;
            if (deleted)
                check(f->entryName == nullptr && f->lastError == nullptr);
            break;
        }
        case 5: stzMoveStanza(f, s.c_str()); break;
        case 6: stzMoveNextEntry(f); break;
        case 7: stzMoveEntry(f, s.c_str(), e.c_str()); break;
        default: stzMoveNextStanza(f); break;
        }
        if (f->lastError == nullptr && (op == 1 || op == 2)) {
            check(hadStanza && fits);
            check(e == f->entryName);
            check(none ? f->entryValue == nullptr : v == f->entryValue);
        }
        if (faultPending && faultFired) {
            // The failed write was this edit's: reported, and undone whole.
            check(f->lastError != nullptr &&
                  strcmp(f->lastError, stzGetErrorDescription(STZ_ERR_REPLACE)) == 0);
            check(contents(path) == bytesBefore);
            counts = readBack(path);
            continue;
        }
        if (op <= 4) {
            Counts now = readBack(path);
            check(now.stanzas == expect.stanzas && now.entries == expect.entries);
            counts = now;
        }
    }
    stzFileClose(f);
    stzSetWriteFault(nullptr);
    return 0;
}
