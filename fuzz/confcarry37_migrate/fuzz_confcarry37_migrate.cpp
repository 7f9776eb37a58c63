// The whole confcarry37 migration on fuzzed 3.7 and 3.9 files, with one
// write of the run failing where the fuzzer says (the stanza library's
// write-fault seam).  Whatever the input: the 3.7 files are never changed;
// a run that fails leaves the 3.9 file byte for byte as it was; a failed
// write always fails the run; no recovery record is ever left behind.
//
// Input: one byte choosing the failing write (0: none), then the
// viduviv.conf, zq.conf and 3.9 file texts, separated by zero bytes.
#include "confcarry37lib.h"
#include "runjournal.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../common/file_fault.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string folderPath;

/* The run's folder goes when the fuzzer exits. */
void removeFolder()
{
    for (const char *name : {"/viduviv.conf", "/zq.conf", "/quorvexd.conf"})
        unlink((folderPath + name).c_str());
    rmdir(folderPath.c_str());
}

const std::string &folder()
{
    if (folderPath.empty()) {
        char name[] = "/tmp/cc37fuzzXXXXXX";
        check(mkdtemp(name) != nullptr);
        folderPath = name;
        atexit(removeFolder);
    }
    return folderPath;
}

void put(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    check(fclose(f) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    failAt = data[0] % 3 == 0 ? 0 : data[0] / 3 + 1;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1), parts[3];
    for (int i = 0; i < 3; ++i) {
        size_t zero = rest.find('\0');
        parts[i] = rest.substr(0, zero);
        rest = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
    }
    const std::string viduviv = folder() + "/viduviv.conf", zq = folder() + "/zq.conf",
                      out = folder() + "/quorvexd.conf";
    put(viduviv, parts[0]);
    put(zq, parts[1]);
    put(out, parts[2]);

    writesSeen = 0;
    faultFired = false;
    stzSetWriteFault(writeFault);
    memset(&migration_state, 0, sizeof migration_state);
    int status = migrate37conffiles(viduviv.c_str(), zq.c_str(), out.c_str());
    stzSetWriteFault(nullptr);

    check(contents(viduviv) == parts[0] && contents(zq) == parts[1]);
    if (status != 0)
        check(contents(out) == parts[2]);
    if (faultFired)
        check(status == 1);
    char record[4096];
    check(runjournal_path_beside(out.c_str(), record, sizeof record));
    check(access(record, F_OK) != 0);
    check(access((std::string(record) + ".new").c_str(), F_OK) != 0);
    return 0;
}
