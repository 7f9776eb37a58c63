// Makes one edit of a stanza file, for the fault tests that run it under
// injected system-call failures:  stanza_edit_driver <file> <edit>
// Prints "ok" or the recorded error; exit status 0 or 1.
#include "stanza.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: stanza_edit_driver <file> insert|change|delete|addstanza|addentry\n");
        return 2;
    }
    signal(SIGXFSZ, SIG_IGN); /* a file-size limit shows as a failed write */
    int code = 0;
    stanzaFile *f = stzFileOpen(argv[1], STZ_READ_WRITE, &code);
    if (f == nullptr) {
        printf("open failed %d\n", code);
        return 2;
    }
    const char *edit = argv[2];
    if (strcmp(edit, "insert") == 0) {
        stzMoveStanza(f, "a");
        stzInsertEntry(f, "inserted", "a value of some length");
    } else if (strcmp(edit, "change") == 0) {
        stzMoveEntry(f, "a", "k1");
        stzChangeValue(f, "v");
    } else if (strcmp(edit, "delete") == 0) {
        stzDeleteEntry(f, "a", "k1");
    } else if (strcmp(edit, "addstanza") == 0) {
        stzAddStanza(f, "new stanza");
    } else if (strcmp(edit, "addentry") == 0) {
        stzMoveStanza(f, "a");
        stzAddEntry(f, "added", "at the end of a");
    } else {
        fprintf(stderr, "unknown edit %s\n", edit);
        return 2;
    }
    printf("%s\n", f->lastError ? f->lastError : "ok");
    int status = f->lastError ? 1 : 0;
    stzFileClose(f);
    return status;
}
