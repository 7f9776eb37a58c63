// In-place editing: written forms, the insertion point after each move,
// checks and their codes, and the mended faults (joined last lines, lines too
// long to read back, deleted entries, read-write flags given with 1).
#include "stanza.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zqtest::readFile;
using zqtest::ScratchDir;
using zqtest::writeFile;

// Lets a null string be compared and printed like any other. Null gives none without quotes, so it
// differs from a string holding the word none, which comes out as 'none'.
std::string text(const char *p) { return p ? std::string("'") + p + "'" : "none"; }

// Collects the names in /tmp that begin with stzlink. A directory that cannot be opened gives an
// empty set, so the caller sees no leftovers rather than an error.
std::set<std::string> scratchFiles()
{
    std::set<std::string> names;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("stzlink", 0) == 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Writes before, opens it with the flags, runs the edits and gives the bytes
// that the file holds after closing.
std::string edited(const std::string &before, const std::function<void(stanzaFile *)> &edits,
                   unsigned flags = STZ_READ_WRITE)
{
    // The directory object must live until the file has been read back in the return statement, so
    // it is declared before everything that uses the path.
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, before);
    // A start value of -1 shows in the failure message whether the open call stored a code at all.
    int code = -1;
    stanzaFile *f = stzFileOpen(path.c_str(), flags, &code);
    // ASSERT_NE cannot be used in a function that returns a value, so the check is followed by a
    // plain return, which keeps the edits from running on a null handle.
    EXPECT_NE(f, nullptr) << "open gave " << code;
    if (f == nullptr)
        return {};
    edits(f);
    // Closing comes before reading back, so the result does not depend on bytes still waiting in
    // the stream's buffer.
    stzFileClose(f);
    return readFile(path);
}

// One row of the whole-file table: the bytes before, the edits to run on the open handle, and the
// exact bytes expected afterwards.
struct EditCase {
    const char *name;
    std::string before;
    std::function<void(stanzaFile *)> edits;
    std::string after;
};

// The rows start from a freshly opened handle, which already stands on the first entry of the
// first stanza. Rows that edit without a move first rely on that.
TEST(StanzaEdit, EditsGiveTheseWholeFiles)
{
    const std::string twoStanzas = "# top\n[a]\nk1 = v1\nk2 = v2\n\n# about b\n[b]\nm = 1\n";
    const EditCase cases[] = {
        {"add stanza that exists writes nothing", twoStanzas,
         [](stanzaFile *f) {
             stzAddStanza(f, "b");
             // Adding a stanza that exists acts as a move to it: its first entry becomes current
             // although nothing is written.
             EXPECT_EQ(text(f->entryName), "'m'");
         },
         twoStanzas},
        // The longest name a header line can hold is found, not measured.
        {"add stanza with a 253-character name that is there writes nothing",
         "[" + std::string(253, 'L') + "]\nk = v\n",
         [](stanzaFile *f) {
             // With its brackets and newline this header would take 253 + 2 + 1 = 256 bytes, one
             // more than may be written. It passes because the name is found before any length
             // check; the check table below has the same length refused for a new name.
             stzAddStanza(f, std::string(253, 'L').c_str());
             EXPECT_EQ(text(f->entryName), "'k'");
         },
         "[" + std::string(253, 'L') + "]\nk = v\n"},
        {"add stanza appends its header, insert goes right behind it", twoStanzas,
         [](stanzaFile *f) {
             stzAddStanza(f, "c");
             // No move is needed in between, since adding the stanza leaves the insertion point
             // directly behind the new header.
             stzInsertEntry(f, "x", "1");
         },
         twoStanzas + "[c]\nx = 1\n"},
        {"insertions without a move come out reversed", twoStanzas,
         [](stanzaFile *f) {
             stzMoveStanza(f, "b");
             // An inserted line becomes the current one, and the next insertion goes in front of
             // the current line. So a lands above m, b above a, and c above b.
             for (const char *n : {"a", "b", "c"})
                 stzInsertEntry(f, n, "v");
         },
         "# top\n[a]\nk1 = v1\nk2 = v2\n\n# about b\n[b]\nc = v\nb = v\na = v\nm = 1\n"},
        {"insert after a walk goes above the first entry", twoStanzas,
         [](stanzaFile *f) {
             // Leaving the stanza and coming back puts the cursor on the first entry again. The
             // null value is written as nothing, which leaves the line ending in "= " with its
             // trailing space.
             stzMoveStanza(f, "b");
             stzMoveStanza(f, "a");
             stzInsertEntry(f, "n", nullptr);
         },
         "# top\n[a]\nn = \nk1 = v1\nk2 = v2\n\n# about b\n[b]\nm = 1\n"},
        {"insert with the stanza already current goes where the cursor is", twoStanzas,
         [](stanzaFile *f) {
             // The step goes from k1 to k2. Moving to the stanza that is already current does not
             // rewind, so the new line lands in front of k2, not k1.
             stzMoveNextEntry(f);
             stzMoveStanza(f, "a");
             stzInsertEntry(f, "n", "2");
         },
         "# top\n[a]\nk1 = v1\nn = 2\nk2 = v2\n\n# about b\n[b]\nm = 1\n"},
        {"add entries keep their order behind the stanza's comment lines", twoStanzas,
         [](stanzaFile *f) {
             // A stanza reaches up to the next header, so the blank line and "# about b" still
             // count as part of a. The names are not found there, and the new lines go directly in
             // front of [b], one behind the other.
             for (const char *n : {"a", "b", "c"})
                 stzAddEntry(f, n, "v");
         },
         "# top\n[a]\nk1 = v1\nk2 = v2\n\n# about b\na = v\nb = v\nc = v\n[b]\nm = 1\n"},
        {"add entry into an empty last stanza", "[a]\n[b]\n",
         [](stanzaFile *f) {
             stzMoveStanza(f, "b");
             // Here the stanza ends at the end of the file and has no entry to stand on, so the
             // second addition must find its place behind the first.
             stzAddEntry(f, "x", "1");
             stzAddEntry(f, "y", "2");
         },
         "[a]\n[b]\nx = 1\ny = 2\n"},
        {"add entry of a present name rewrites that line", "[a]\nfirst = 1\n  key=old   # note\nkey = 2\n",
         [](stanzaFile *f) { stzAddEntry(f, "key", "new"); },
         "[a]\nfirst = 1\nkey = new\nkey = 2\n"},
        {"change value with null", "[a]\nkey = old\nz = 1\n",
         [](stanzaFile *f) { stzChangeValue(f, nullptr); },
         "[a]\nkey = \nz = 1\n"},
        {"delete the only entry of the last stanza", "[a]\nk = 1\n[b]\nonly = 1\n",
         [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "b", "only"), 1); },
         "[a]\nk = 1\n[b]\n"},
        {"delete keeps comments and the other entries", "[a]\nk = 1 # one\n# c\nk = 2\n",
         [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 1); },
         "[a]\n# c\nk = 2\n"},
        // A last line without newline must not be joined with what is appended.
        {"add entry after a last line without newline", "[a]\nk = v",
         [](stanzaFile *f) {
             stzAddEntry(f, "x", "1");
             // The file held 4 + 5 = 9 bytes. The missing newline becomes byte 9, so the added
             // line starts at offset 10.
             EXPECT_EQ(f->currentLine, 10);
         },
         "[a]\nk = v\nx = 1\n"},
        {"insert behind a header without newline", "[a]",
         [](stanzaFile *f) { stzInsertEntry(f, "x", "1"); },
         "[a]\nx = 1\n"},
        {"add stanza after a last line without newline", "[a]\nk = v",
         [](stanzaFile *f) {
             // The unfinished entry line has to be ended before the header is written, or the
             // result would read "k = v[b]".
             stzAddStanza(f, "b");
             stzInsertEntry(f, "x", "1");
         },
         "[a]\nk = v\n[b]\nx = 1\n"},
        {"edits of an empty file", "",
         [](stanzaFile *f) {
             stzAddStanza(f, "s");
             stzAddEntry(f, "k", "v");
         },
         "[s]\nk = v\n"},
        // A line of more than 255 bytes is replaced or removed whole.
        {"change value of an entry on a long line", "[a]\nk = " + std::string(300, 'x') + "\nz = 1\n",
         [](stanzaFile *f) { stzChangeValue(f, "short"); }, "[a]\nk = short\nz = 1\n"},
        {"delete an entry on a long line", "[a]\nk = " + std::string(600, 'x') + "\nz = 1\n",
         [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 1); }, "[a]\nz = 1\n"},
        {"the longest entry line that fits", "[a]\n",
         [](stanzaFile *f) {
             stzAddEntry(f, "n", std::string(250, 'v').c_str()); // 1 + 3 + 250 + 1 = 255
             EXPECT_EQ(f->lastError, nullptr);
         },
         "[a]\nn = " + std::string(250, 'v') + "\n"},
    };
    for (const EditCase &c : cases) {
        // Names the failing row, since the comparisons below share their source lines between all
        // rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edited(c.before, [&](stanzaFile *f) {
                      c.edits(f);
                      // The error is checked while the handle is still open, because it is read
                      // through the handle.
                      EXPECT_EQ(text(f->lastError), "none");
                  }),
                  c.after);
    }
}

// Follows the offsets through a chain of edits on one handle. The current line is the start of the
// line just written, while the stream stands directly behind that line.
TEST(StanzaEdit, CursorAfterEachEditIsWhereTheNextInsertionGoes)
{
    edited("[a]\nk = 1\n\n[b]\n", [](stanzaFile *f) {
        stzInsertEntry(f, "n", "2");
        EXPECT_EQ(text(f->entryName), "'n'");
        EXPECT_EQ(text(f->entryValue), "'2'");
        // The header "[a]\n" fills bytes 0 to 3, so the stanza's content starts at 4. The new line
        // "n = 2\n" takes 6 bytes there and the stream ends up at 10.
        EXPECT_EQ(f->stanzaStart, 4);
        EXPECT_EQ(f->currentLine, 4);
        EXPECT_EQ(ftello(f->stream), 10);
        stzChangeValue(f, "three");
        EXPECT_EQ(text(f->entryValue), "'three'");
        EXPECT_EQ(f->currentLine, 4);
        // "n = three\n" has 10 bytes, so the line that starts at 4 ends at 14, where k now begins.
        EXPECT_EQ(ftello(f->stream), 14);
        stzMoveNextEntry(f);
        EXPECT_EQ(text(f->entryName), "'k'");
        stzAddEntry(f, "k", nullptr); // the current entry: rewritten in place
        EXPECT_EQ(f->entryValue, nullptr);
        EXPECT_EQ(f->currentLine, 14);
        // With a null value the line is "k = \n", 5 bytes from 14 to 19.
        EXPECT_EQ(ftello(f->stream), 19);
        stzAddStanza(f, "c");
        EXPECT_EQ(text(f->stanzaName), "'c'");
        EXPECT_EQ(f->entryName, nullptr);
        // Behind k come the blank line and "[b]\n", which end at 24. The header "[c]\n" then fills
        // 24 to 27, so the empty stanza starts at 28, the end of the file.
        EXPECT_EQ(f->stanzaStart, 28);
        EXPECT_EQ(f->currentLine, 28);
        EXPECT_EQ(ftello(f->stream), 28);
        // The offsets still lead to the file as it now is.
        EXPECT_EQ(stzMoveEntry(f, "a", "k"), 1);
        // The value is read from the file this time, and an empty value comes back as null, the
        // same as after the edit that wrote it.
        EXPECT_EQ(f->entryValue, nullptr);
        EXPECT_EQ(stzMoveNextStanza(f), 1);
        EXPECT_EQ(text(f->stanzaName), "'b'");
    });
}

// After a deletion no entry is current; the current line is where the line
// stood, so the next entry move reads what followed and an insertion takes
// the removed line's place.
TEST(StanzaEdit, AfterADeletionTheHandleNamesNoEntry)
{
    std::string after = edited("[a]\nd = 1\nd = 2\ne = 3\n", [](stanzaFile *f) {
        EXPECT_EQ(stzDeleteEntry(f, "a", "d"), 1);
        EXPECT_EQ(text(f->stanzaName), "'a'");
        EXPECT_EQ(f->entryName, nullptr);
        EXPECT_EQ(f->entryValue, nullptr);
        EXPECT_EQ(f->currentLine, 4);
        // The size reads 0 here although two entries still stand in the stanza.
        EXPECT_EQ(stzStanzaSize(f), 0u);
        stzChangeValue(f, "x");
        EXPECT_EQ(text(f->lastError), "'NULL argument'");
        // The refused change has taken the cursor off the stanza, so the test has to move back
        // before it can go on.
        EXPECT_EQ(stzMoveStanza(f, "a"), 1);
        // The same deletion again acts on the file as it now is.
        EXPECT_EQ(stzDeleteEntry(f, "a", "d"), 1);
        // The second d is gone as well, and its place at offset 4 is now taken by e, which the
        // next entry move reads.
        EXPECT_EQ(stzMoveNextEntry(f), 1);
        EXPECT_EQ(text(f->entryName), "'e'");
        EXPECT_EQ(stzDeleteEntry(f, "a", "e"), 1);
        stzInsertEntry(f, "in", "place");
        // With no d left the deletion gives 0 and records an error. The insertion before it has to
        // survive, as the final comparison shows.
        EXPECT_EQ(stzDeleteEntry(f, "a", "d"), 0);
        EXPECT_STREQ(f->lastError, "Unknown internal exception");
    });
    EXPECT_EQ(after, "[a]\nin = place\n");
}

// The rows pin down which check comes first by breaking two rules at once and expecting the error
// of the earlier one. The file must come back unchanged in all of them.
TEST(StanzaEdit, ChecksRecordTheirCodesInOrderAndWriteNothing)
{
    const std::string before = "[a]\nk = 1\n";
    const char *notOpen = "Stanza file is not open", *nullArg = "NULL argument",
               *readOnly = "File was opened in read-only mode", *replace = "Could not replace text in file";
    // One refused edit: the flags to open with, the call, and the error text it must record.
    struct Check {
        const char *name;
        unsigned flags;
        std::function<void(stanzaFile *)> edit;
        const char *error;
    };
    // With " = " and the newline this name makes a line of 252 + 3 + 1 = 256 bytes even without a
    // value, one over the limit.
    const std::string longName(252, 'n');
    const Check checks[] = {
        {"add stanza read-only, flag before name", 1, [](stanzaFile *f) { stzAddStanza(f, nullptr); }, readOnly},
        {"add stanza with flags 1 and 2", 3, [](stanzaFile *f) { stzAddStanza(f, "z"); }, readOnly},
        {"add stanza null name", 2, [](stanzaFile *f) { stzAddStanza(f, nullptr); }, nullArg},
        {"add entry read-only, name before flag", 1, [](stanzaFile *f) { stzAddEntry(f, nullptr, "v"); }, nullArg},
        {"add entry read-only", 1, [](stanzaFile *f) { stzAddEntry(f, "n", "v"); }, readOnly},
        {"add entry with flags 1 and 2", 3, [](stanzaFile *f) { stzAddEntry(f, "n", "v"); }, readOnly},
        {"insert entry with flags 1, 2 and 4", 7, [](stanzaFile *f) { stzInsertEntry(f, "n", "v"); }, readOnly},
        {"insert entry read-only", 5, [](stanzaFile *f) { stzInsertEntry(f, "n", "v"); }, readOnly},
        {"change value read-only", 1, [](stanzaFile *f) { stzChangeValue(f, "v"); }, readOnly},
        {"delete read-only", 1, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 0); }, readOnly},
        {"delete with flags 1 and 2", 3, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 0); }, readOnly},
        {"insert entry null name", 2, [](stanzaFile *f) { stzInsertEntry(f, nullptr, "v"); }, nullArg},
        {"add entry past the last stanza", 1,
         [](stanzaFile *f) {
             // The file has a single stanza, so this step leaves none current. The handle is
             // read-only too, yet the missing stanza is reported, which shows that it is checked
             // before the flag.
             stzMoveNextStanza(f);
             stzAddEntry(f, "n", "v");
         },
         nullArg},
        {"insert entry after an error", 2,
         [](stanzaFile *f) {
             stzMoveStanza(f, nullptr);
             stzInsertEntry(f, "n", "v");
         },
         nullArg},
        {"change value past the entries", 1,
         [](stanzaFile *f) {
             // k is the only entry, so the step leaves none current. As above, that is reported
             // ahead of the read-only flag.
             stzMoveNextEntry(f);
             stzChangeValue(f, "v");
         },
         nullArg},
        {"delete without a current stanza", 2,
         [](stanzaFile *f) {
             // Deleting needs a current stanza even though the call names the stanza itself, and a
             // and k do exist here.
             stzMoveNextStanza(f);
             EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 0);
         },
         nullArg},
        {"delete null entry name", 2, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", nullptr), 0); }, nullArg},
        {"delete null stanza name", 2,
         [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, nullptr, "k"), 0); }, "Unknown internal exception"},
        {"delete missing entry", 2, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "zz"), 0); },
         "Unknown internal exception"},
        {"delete in a missing stanza", 2, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "zz", "k"), 0); },
         "Unknown internal exception"},
        // Lines that a reader could not take back whole are refused.
        {"entry line over 255 bytes", 2,
         [&](stanzaFile *f) { stzInsertEntry(f, "n", std::string(251, 'v').c_str()); }, replace},
        {"added entry over 255 bytes", 2, [&](stanzaFile *f) { stzAddEntry(f, longName.c_str(), nullptr); },
         replace},
        {"changed value over 255 bytes", 2,
         [&](stanzaFile *f) { stzChangeValue(f, std::string(251, 'v').c_str()); }, replace},
        {"header over 255 bytes", 2, [&](stanzaFile *f) { stzAddStanza(f, std::string(253, 's').c_str()); },
         replace},
    };
    for (const Check &c : checks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edited(before, [&](stanzaFile *f) {
                      c.edit(f);
                      // Both sides go through text() so that an error that was never recorded
                      // fails the comparison instead of being read as a string.
                      EXPECT_EQ(text(f->lastError), text(c.error));
                      EXPECT_EQ(f->stanzaName, nullptr) << "an error leaves the cursor off the end";
                      // The current line is the file size: 4 bytes of header and 6 of "k = 1\n".
                      EXPECT_EQ(f->currentLine, 10);
                  }, c.flags),
                  before);
    }
    // A handle without stream, and a null handle.
    stanzaFile closed = {};
    // Write access is granted so that the missing stream is the only thing left to refuse.
    closed.openFlags = STZ_READ_WRITE;
    stzAddStanza(&closed, "a");
    EXPECT_STREQ(closed.lastError, notOpen);
    // The arguments are null as well, so this also shows that the stream is checked before them.
    stzAddEntry(&closed, nullptr, nullptr);
    EXPECT_STREQ(closed.lastError, notOpen);
    stzInsertEntry(&closed, "a", nullptr);
    EXPECT_STREQ(closed.lastError, notOpen);
    stzChangeValue(&closed, nullptr);
    EXPECT_STREQ(closed.lastError, notOpen);
    EXPECT_EQ(stzDeleteEntry(&closed, "a", "b"), 0);
    EXPECT_STREQ(closed.lastError, notOpen);
    // There is no handle to record an error in, so these calls only have to return, and the
    // deletion has to give 0.
    stzAddStanza(nullptr, "a");
    stzAddEntry(nullptr, "a", "b");
    stzInsertEntry(nullptr, "a", "b");
    stzChangeValue(nullptr, "b");
    EXPECT_EQ(stzDeleteEntry(nullptr, "a", "b"), 0);
}

TEST(StanzaEdit, FailedSearchesStopTheEditWithTheirError)
{
    const std::string badEntry = "[a]\nk = 1\nbroken\n[b]\n";
    EXPECT_EQ(edited(badEntry, [](stanzaFile *f) {
                  // The name is absent, so the search has to read on to the end of the stanza and
                  // meets the line without a separator. Nothing may be appended after such a
                  // failed search.
                  stzAddEntry(f, "new", "v");
                  EXPECT_STREQ(f->lastError, "No separator between entry name and value");
              }),
              badEntry);
    const std::string badHeader = "[a]\nk = 1\n[b\n";
    EXPECT_EQ(edited(badHeader, [](stanzaFile *f) {
                  // Whether c exists is known only after all headers have been read, and the
                  // unclosed one stops that search.
                  stzAddStanza(f, "c");
                  EXPECT_STREQ(f->lastError, "No terminating bracket on stanza name");
              }),
              badHeader);
}

// Covers the three ways an edit can shift what follows it: an insertion and a longer value push
// the tail back, a deletion pulls it forward. The tail holds NUL bytes, 0xff and carriage returns,
// and it ends without a newline.
TEST(StanzaEdit, TheTailMovesByteForByteWhateverItHolds)
{
    std::string tail;
    for (int i = 0; i < 30000; ++i)
        tail += std::string("line ") + std::to_string(i) + (i % 7 ? "\n" : std::string("\0\xff\r\n", 4));
    tail += std::string("\0no newline at the end", 22);
    const std::string head = "[a]\nk = 1\n";
    // Stops the test if the tail ever shrinks to 3 * 65536 = 196608 bytes or less, so that it
    // cannot pass on a small amount of data.
    ASSERT_GT(tail.size(), 3u * 64 * 1024);
    EXPECT_EQ(edited(head + tail, [](stanzaFile *f) { stzInsertEntry(f, "n", "v"); }),
              "[a]\nn = v\nk = 1\n" + tail);
    EXPECT_EQ(edited(head + tail, [](stanzaFile *f) { stzChangeValue(f, "a longer value"); }),
              "[a]\nk = a longer value\n" + tail);
    EXPECT_EQ(edited(head + tail, [](stanzaFile *f) { EXPECT_EQ(stzDeleteEntry(f, "a", "k"), 1); }),
              "[a]\n" + tail);
}

TEST(StanzaEdit, ScratchFilesArePrivateAndNeverLeftBehind)
{
    // Names that are present already are remembered, so that only files appearing during the test
    // can be held against it.
    std::set<std::string> before = scratchFiles();
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a]\nk = 1\n");
    int code;
    stanzaFile *f = stzFileOpen(path.c_str(), 2, &code);
    ASSERT_NE(f, nullptr);
    // A scratch file that cannot be created: code 4, the file untouched.
    int status = 0;
    // The lowered limit includes the hard limit, which an ordinary process cannot raise again. A
    // child takes it on, and the test process keeps its own limits.
    pid_t pid = fork();
    if (pid == 0) {
        // A new descriptor must have a number below the limit. If the stream has number 5 the
        // limit becomes 6, so with the lower numbers in use no further file can be opened, while
        // the stream itself keeps working.
        struct rlimit few = {static_cast<rlim_t>(fileno(f->stream) + 1),
                             static_cast<rlim_t>(fileno(f->stream) + 1)};
        setrlimit(RLIMIT_NOFILE, &few);
        stzInsertEntry(f, "n", "v");
        // Expectations recorded in the child would not reach the parent's test result, so the
        // outcome is gathered into one flag and passed on as the exit status.
        bool ok = f->lastError && std::string(f->lastError) == "Could not replace text in file" &&
                  f->stanzaName == nullptr;
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise be run or written twice.
        _exit(ok ? 0 : 1);
    }
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to trust, so a normal exit is required as
    // well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(path), "[a]\nk = 1\n");
    stzFileClose(f);
    // Successful edits leave no scratch file.
    EXPECT_EQ(edited("[a]\nk = 1\n", [](stanzaFile *g) {
                  // The added entry becomes current, so the change that follows turns x from 1
                  // into 2 and leaves k alone.
                  stzAddEntry(g, "x", "1");
                  stzChangeValue(g, "2");
                  stzDeleteEntry(g, "a", "k");
                  stzAddStanza(g, "b");
              }),
              "[a]\nx = 2\n[b]\n");
    // Other processes (tests running beside this one) may hold a scratch file
    // for the length of one edit; a file of ours would stay for good.
    std::set<std::string> left;
    // Looks up to 50 times with a tenth of a second between, about 5 seconds in all, and stops as
    // soon as no new name is left.
    for (int wait = 0; wait < 50; ++wait) {
        // Names seen in the pass before are dropped, so a file that has disappeared since then
        // does not count as left behind.
        left.clear();
        for (const std::string &name : scratchFiles())
            if (!before.count(name))
                left.insert(name);
        if (left.empty())
            break;
        usleep(100 * 1000);
    }
    for (const std::string &name : left)
        ADD_FAILURE() << "left behind: /tmp/" << name;
}

} // namespace
