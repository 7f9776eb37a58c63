// Arbitrary bytes as a 3.8 quorvexd.conf, rewritten whole by the pass and
// compared byte for byte with the plain line-by-line model.  When the first
// byte has its high bit set, it and the next byte are not text but put up
// to 128 KiB of filler lines before the rest, so that the fuzzer's text
// also lands across the end of the pass's first input block.
#include "confcarry38lib.h"
#include "line_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/scratch_file.h"

namespace {

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A folder of this process for the output, which is renamed into place;
// in memory where there is one, since every run syncs the output.
const std::string &outputPath()
{
    static std::string path;
    if (path.empty()) {
        char memory[] = "/dev/shm/cc38fuzzXXXXXX";
        char disk[] = "/tmp/cc38fuzzXXXXXX";
        char *folder = access("/dev/shm", W_OK) == 0 ? memory : disk;
        if (mkdtemp(folder) == nullptr)
            abort();
        path = std::string(folder) + "/out.conf";
        atexit([] {
            unlink(path.c_str());
            rmdir(path.substr(0, path.rfind('/')).c_str());
        });
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input;
    if (size >= 2 && data[0] >= 0x80) {
        size_t filler = (size_t(data[0] & 0x7f) << 8 | data[1]) * 4;
        while (input.size() < filler)
            input += std::string(63, static_cast<char>('a' + input.size() % 26)) + "\n";
        input.resize(filler);
        data += 2;
        size -= 2;
    }
    input.append(reinterpret_cast<const char *>(data), size);

    FILE *f = fopen(scratchPath().c_str(), "w");
    if (f == nullptr || fwrite(input.data(), 1, input.size(), f) != input.size() || fclose(f) != 0)
        abort();
    if (migrate38conffiles(scratchPath().c_str(), outputPath().c_str()) != 0) {
        fprintf(stderr, "pass failed: %s\n", migrate38cause());
        abort();
    }
    if (readAll(outputPath()) != modelRewrite(input)) {
        fprintf(stderr, "output differs from the line-by-line model\n");
        abort();
    }
    return 0;
}
