// Benchmark driver for the stanza library (see run.sh).
//   bench_stanza gen <file> <edits> <stanzas>   writes a stanza file and a batch of edits
//   bench_stanza lib <file> <edits>             applies the batch through the library
//   bench_stanza run <program> [args...]        runs a program
// "lib" prints "<seconds> <peak resident KiB>"; "run" prints "<wall seconds>
// <CPU seconds, user and system> <peak resident KiB>" of the program it ran
// (its standard output goes to /dev/null).
// Plain stdio and fixed buffers only, so that the peak memory measured is
// the library's, not the driver's.
#include "stanza.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uint64_t rngState = 0x9e3779b97f4a7c15ull;
unsigned rnd(unsigned n)
{
    rngState ^= rngState << 13;
    rngState ^= rngState >> 7;
    rngState ^= rngState << 17;
    return static_cast<unsigned>(rngState % n);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char *words[] = {"cache", "timeout", "server", "ssl", "junction", "ldap", "trace", "audit",
                       "worker", "session", "cookie", "proxy", "auth", "policy", "replica", "port"};

// Entries per stanza average 32, with a comment block in front of each
// stanza: about 43 lines and 1.3 KB a stanza.
int generate(const char *file, const char *editsFile, unsigned stanzas)
{
    FILE *out = fopen(file, "w");
    FILE *edits = fopen(editsFile, "w");
    if (!out || !edits)
        return 2;
    static unsigned entriesOf[100000];
    if (stanzas > 100000)
        return 2;
    fprintf(out, "# Generated configuration for the stanza benchmark.\n# Do not edit.\n\n");
    for (unsigned s = 0; s < stanzas; ++s) {
        unsigned comments = 2 + rnd(6);
        fprintf(out, "#\n");
        for (unsigned c = 0; c < comments; ++c)
            fprintf(out, "# The %s settings of part %u control the %s of the %s.\n", words[rnd(16)], s,
                    words[rnd(16)], words[rnd(16)]);
        fprintf(out, "#\n[stanza-%u]\n", s);
        unsigned entries = 25 + rnd(15);
        entriesOf[s] = entries;
        for (unsigned e = 0; e < entries; ++e) {
            if (rnd(12) == 0)
                fprintf(out, "# %s %s\n", words[rnd(16)], words[rnd(16)]);
            fprintf(out, "%s-%u = %s/%u/%s\n", words[e % 16], e, words[rnd(16)], rnd(100000),
                    words[rnd(16)]);
        }
        fprintf(out, "\n");
    }
    // 60 value changes, 65 additions at stanza ends, 30 insertions at
    // stanza heads, in a mixed order; then 5 new stanzas at the end.
    unsigned kinds[155];
    for (unsigned i = 0; i < 155; ++i)
        kinds[i] = i < 60 ? 0 : i < 125 ? 1 : 2;
    for (unsigned i = 154; i > 0; --i) {
        unsigned j = rnd(i + 1), t = kinds[i];
        kinds[i] = kinds[j];
        kinds[j] = t;
    }
    for (unsigned i = 0; i < 155; ++i) {
        unsigned s = rnd(stanzas);
        if (kinds[i] == 0) {
            unsigned e = rnd(entriesOf[s]);
            fprintf(edits, "change\tstanza-%u\t%s-%u\tmigrated/%u\n", s, words[e % 16], e, i);
        } else {
            fprintf(edits, "%s\tstanza-%u\tnew-%s-%u\tcarried-%u\n", kinds[i] == 1 ? "add" : "insert", s,
                    words[rnd(16)], i, i);
        }
    }
    for (unsigned i = 0; i < 5; ++i)
        fprintf(edits, "stanza\tnew-stanza-%u\tfirst-%u\tvalue-%u\n", i, i, i);
    if (fclose(out) != 0 || fclose(edits) != 0)
        return 2;
    return 0;
}

long peakKiB()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int applyEdits(const char *file, const char *editsFile)
{
    signal(SIGXFSZ, SIG_IGN);
    FILE *edits = fopen(editsFile, "r");
    if (!edits)
        return 2;
    double start = now();
    int code;
    stanzaFile *f = stzFileOpen(file, STZ_READ_WRITE, &code);
    if (!f) {
        fprintf(stderr, "open failed: %d\n", code);
        return 2;
    }
    char line[1024];
    unsigned count = 0;
    while (fgets(line, sizeof line, edits)) {
        char *kind = strtok(line, "\t\n"), *s = strtok(nullptr, "\t\n"), *e = strtok(nullptr, "\t\n"),
             *v = strtok(nullptr, "\t\n");
        if (!kind || !s || !e || !v)
            continue;
        if (strcmp(kind, "change") == 0) {
            if (stzMoveEntry(f, s, e))
                stzChangeValue(f, v);
        } else if (strcmp(kind, "add") == 0) {
            stzMoveStanza(f, s);
            stzAddEntry(f, e, v);
        } else if (strcmp(kind, "insert") == 0) {
            stzMoveStanza(f, s);
            stzMoveFirstEntry(f); // the head of the stanza, even when it was current
            stzInsertEntry(f, e, v);
        } else {
            stzAddStanza(f, s);
            stzInsertEntry(f, e, v);
        }
        if (f->lastError) {
            fprintf(stderr, "edit %u (%s %s %s): %s\n", count, kind, s, e, f->lastError);
            return 1;
        }
        ++count;
    }
    stzFileClose(f);
    fclose(edits);
    printf("%.6f %ld\n", now() - start, peakKiB());
    return 0;
}

int runProgram(char **argv)
{
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", 1);
        dup2(null, 1);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed\n", argv[0]);
        return 1;
    }
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    printf("%.6f %.6f %ld\n", now() - start, cpu, usage.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "gen") == 0)
        return generate(argv[2], argv[3], static_cast<unsigned>(atoi(argv[4])));
    if (argc == 4 && strcmp(argv[1], "lib") == 0)
        return applyEdits(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "run") == 0)
        return runProgram(argv + 2);
    fprintf(stderr, "usage: bench_stanza gen <file> <edits> <stanzas> | lib <file> <edits> | run <program> [args...]\n");
    return 2;
}
