// What the fuzz targets that edit files share: reading a file back whole,
// and the stanza library's write-fault seam armed at a write of the
// fuzzer's choosing.
#ifndef ZQ_FUZZ_FILE_FAULT_H
#define ZQ_FUZZ_FILE_FAULT_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// The whole file; a file that cannot be read stops the target.
inline std::string contents(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        abort();
    char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        bytes.append(block, n);
    fclose(f);
    return bytes;
}

// The write numbered failAt (from 1) fails with ENOSPC, once; 0: none.
inline unsigned writesSeen = 0, failAt = 0;
inline bool faultFired = false;
inline int writeFault(void)
{
    if (failAt != 0 && ++writesSeen == failAt) {
        faultFired = true;
        return ENOSPC;
    }
    return 0;
}

#endif
