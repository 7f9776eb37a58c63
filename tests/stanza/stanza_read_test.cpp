// The reading half of the stanza library: the format, the cursor with its
// offsets (which the editing operations insert at), errors and locks.
#include "stanza.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zqtest::ScratchDir;
using zqtest::writeFile;

struct Opened {
    ScratchDir dir;
    stanzaFile *file = nullptr;
    int code = -1;
    explicit Opened(const std::string &bytes, unsigned flags = STZ_READ_ONLY)
    {
        writeFile(dir.file("t.conf"), bytes);
        file = stzFileOpen(dir.file("t.conf").c_str(), flags, &code);
    }
    ~Opened() { stzFileClose(file); }
};

std::string text(const char *p) { return p ? std::string("'") + p + "'" : "none"; }

off_t position(stanzaFile *f) { return ftello(f->stream); }

// One line of a stanza "s" and what the cursor sees: the line's own entry, or
// for a header line the stanza it opens (followed by entry "x = 1").
TEST(StanzaFormat, EachLineReadsAsTheTableSays)
{
    struct Row {
        std::string line;
        const char *stanza, *entry, *value;
        int error;
    };
    const Row rows[] = {
        {"key=value", "s", "key", "value", 0},
        {"  key   =   value  ", "s", "key", "value", 0},
        {"key = value # note", "s", "key", "value", 0},
        {"key =", "s", "key", nullptr, 0},
        {"key = # note", "s", "key", nullptr, 0},
        {"a = b = c", "s", "a", "b = c", 0},
        {"two words = v w  ", "s", "two words", "v w", 0},
        {"#name = v", "s", "x", "1", 0},          // a comment line
        {"na#me = v#x", "s", "na#me", "v", 0},     // '#' is ordinary in a name
        {"key = v\r", "s", "key", "v", 0},         // CR is trailing whitespace
        {"\t\v\f key\t=\tv", "s", "key", "v", 0},
        {"k = \xc3\xa9t\xc3\xa9\xa0", "s", "k", "\xc3\xa9t\xc3\xa9\xa0", 0}, // 0xa0 is no blank
        {"", "s", "x", "1", 0},
        {"   \t", "s", "x", "1", 0},
        {"key", nullptr, nullptr, nullptr, STZ_ERR_NO_SEPARATOR},
        {"= value", nullptr, nullptr, nullptr, STZ_ERR_NO_SEPARATOR},
        {"  =", nullptr, nullptr, nullptr, STZ_ERR_NO_SEPARATOR},
        {"[]", "", "x", "1", 0},
        {"[ a ]", " a ", "x", "1", 0},
        {"[a] # note", "a", "x", "1", 0},
        {"  [a#b] tail", "a#b", "x", "1", 0},
        {"[a]]", "a", "x", "1", 0},
        {"[name", nullptr, nullptr, nullptr, STZ_ERR_NO_BRACKET},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("line '" + row.line + "'");
        Opened t("[s]\n" + row.line + "\nx = 1\n");
        ASSERT_NE(t.file, nullptr);
        EXPECT_EQ(t.code, 0);
        if (t.file->lastError == nullptr && t.file->entryName == nullptr)
            stzMoveNextStanza(t.file);
        EXPECT_EQ(text(t.file->stanzaName), text(row.stanza));
        EXPECT_EQ(text(t.file->entryName), text(row.entry));
        EXPECT_EQ(text(t.file->entryValue), text(row.value));
        EXPECT_EQ(text(t.file->lastError),
                  text(row.error ? stzGetErrorDescription(row.error) : nullptr));
    }
}

TEST(StanzaFormat, LongLinesAreReadIn255BytePieces)
{
    std::string first = "k = " + std::string(251, 'v');   // exactly 255 bytes
    std::string rest = "more = " + std::string(38, 'w');   // 45 bytes
    Opened t("[s]\n" + first + rest + "\n");
    ASSERT_NE(t.file, nullptr);
    EXPECT_EQ(text(t.file->entryValue), text(std::string(251, 'v').c_str()));
    EXPECT_EQ(t.file->currentLine, 4);
    EXPECT_EQ(position(t.file), 4 + 255);
    stzMoveNextEntry(t.file);
    EXPECT_EQ(text(t.file->entryName), "'more'");
    EXPECT_EQ(t.file->currentLine, 4 + 255);
    EXPECT_EQ(position(t.file), 4 + 300 + 1);
}

TEST(StanzaFormat, LinesBeforeTheFirstHeaderAreNeverParsed)
{
    Opened t("junk without separator\n= x\n[name\n[s]\nk = v\n");
    ASSERT_NE(t.file, nullptr);
    // "[name" is a header without bracket: a stanza move meets it.
    EXPECT_EQ(text(t.file->lastError), text(stzGetErrorDescription(STZ_ERR_NO_BRACKET)));
    Opened u("junk without separator\n= x\n[s]\nk = v\n");
    EXPECT_EQ(u.file->lastError, nullptr);
    EXPECT_EQ(text(u.file->entryName), "'k'");
}

TEST(StanzaFormat, FileWithoutHeaderOpensOffTheEnd)
{
    Opened t("k = v\n# c\n");
    ASSERT_NE(t.file, nullptr);
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.file->lastError, nullptr);
    EXPECT_EQ(t.file->stanzaName, nullptr);
    EXPECT_EQ(t.file->stanzaStart, 10);
    EXPECT_EQ(t.file->currentLine, 10);
    EXPECT_EQ(stzMoveStanza(t.file, "s"), 0);
    EXPECT_EQ(t.file->lastError, nullptr);
    EXPECT_EQ(stzMoveStanza(t.file, ""), 0);
}

// Offsets of the lines of the cursor fixture below.
const std::string kCursorFile =
    "# lead\n"      //  0
    "[a]\n"         //  7
    "k1 = v1\n"     // 11
    "k2 = v2\n"     // 19
    "\n"            // 27
    "# tail of a\n" // 28
    "[b]\n"         // 40
    "\n"            // 44
    "[c]\n"         // 45
    "x = 1\n";      // 49, end 55

TEST(StanzaCursor, MovesLeaveTheCurrentLineAndStreamWhereInsertionsRelyOnThem)
{
    Opened t(kCursorFile);
    stanzaFile *f = t.file;
    ASSERT_NE(f, nullptr);
    // Open: on a's first entry.
    EXPECT_EQ(text(f->stanzaName), "'a'");
    EXPECT_EQ(text(f->entryName), "'k1'");
    EXPECT_EQ(f->stanzaStart, 11);
    EXPECT_EQ(f->currentLine, 11);
    EXPECT_EQ(position(f), 19);
    EXPECT_EQ(stzMoveNextEntry(f), 1);
    EXPECT_EQ(text(f->entryName), "'k2'");
    EXPECT_EQ(f->currentLine, 19);
    EXPECT_EQ(position(f), 27);
    // Past a's entries: current line is b's header (behind the comment),
    // the stream stays where the read began; repeating changes nothing.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stzMoveNextEntry(f), 1);
        EXPECT_EQ(text(f->stanzaName), "'a'");
        EXPECT_EQ(f->entryName, nullptr);
        EXPECT_EQ(f->entryValue, nullptr);
        EXPECT_EQ(f->currentLine, 40);
        EXPECT_EQ(position(f), 27);
    }
    // Empty stanza b: past its entries at once.
    EXPECT_EQ(stzMoveNextStanza(f), 1);
    EXPECT_EQ(text(f->stanzaName), "'b'");
    EXPECT_EQ(f->entryName, nullptr);
    EXPECT_EQ(f->stanzaStart, 44);
    EXPECT_EQ(f->currentLine, 45);
    EXPECT_EQ(position(f), 44);
    EXPECT_EQ(stzMoveNextStanza(f), 1);
    EXPECT_EQ(text(f->entryName), "'x'");
    EXPECT_EQ(text(f->entryValue), "'1'");
    EXPECT_EQ(f->currentLine, 49);
    // The end of the file ends the last stanza.
    EXPECT_EQ(stzMoveNextEntry(f), 1);
    EXPECT_EQ(text(f->stanzaName), "'c'");
    EXPECT_EQ(f->entryName, nullptr);
    EXPECT_EQ(f->currentLine, 55);
    EXPECT_EQ(position(f), 55);
    // Off the end.
    EXPECT_EQ(stzMoveNextStanza(f), 1);
    EXPECT_EQ(f->stanzaName, nullptr);
    EXPECT_EQ(f->stanzaStart, 55);
    EXPECT_EQ(f->currentLine, 55);
    EXPECT_EQ(stzMoveNextEntry(f), 1);
    EXPECT_EQ(f->entryName, nullptr);
    // stzMoveFirstEntry with no stanza finds nothing.
    stzMoveFirstEntry(f);
    EXPECT_EQ(f->entryName, nullptr);
    EXPECT_EQ(f->lastError, nullptr);
    // A walk finds b; the first entry of c by name.
    EXPECT_EQ(stzMoveStanza(f, "b"), 1);
    EXPECT_EQ(f->currentLine, 45);
    EXPECT_EQ(stzMoveEntry(f, "c", "x"), 1);
    EXPECT_EQ(f->currentLine, 49);
    EXPECT_EQ(position(f), 55);
    // A missing entry leaves the cursor past the stanza's entries.
    EXPECT_EQ(stzMoveEntry(f, "a", "zz"), 0);
    EXPECT_EQ(f->lastError, nullptr);
    EXPECT_EQ(text(f->stanzaName), "'a'");
    EXPECT_EQ(f->currentLine, 40);
    stzMoveFirstEntry(f);
    EXPECT_EQ(text(f->entryName), "'k1'");
    EXPECT_EQ(stzMoveStanza(f, "zz"), 0);
    EXPECT_EQ(f->stanzaName, nullptr);
    EXPECT_EQ(f->currentLine, 55);
}

TEST(StanzaCursor, ShortcutsForTheCurrentStanzaAndEntryMoveNothing)
{
    Opened t("[a]\nd = 1\nd = 2\ne = 3\n[b]\nd = 4\n");
    stanzaFile *f = t.file;
    ASSERT_NE(f, nullptr);
    stzMoveNextEntry(f);
    ASSERT_EQ(text(f->entryValue), "'2'");
    off_t line = f->currentLine, pos = position(f);
    // The stanza is current: the entry cursor stays on the second d.
    EXPECT_EQ(stzMoveStanza(f, "a"), 1);
    EXPECT_EQ(stzMoveEntryInStanza(f, "d"), 1);
    EXPECT_EQ(stzMoveEntry(f, "a", "d"), 1);
    EXPECT_EQ(text(f->entryValue), "'2'");
    EXPECT_EQ(f->currentLine, line);
    EXPECT_EQ(position(f), pos);
    // The first entry of a name wins a search.
    EXPECT_EQ(stzMoveEntryInStanza(f, "e"), 1);
    EXPECT_EQ(stzMoveEntryInStanza(f, "d"), 1);
    EXPECT_EQ(text(f->entryValue), "'1'");
    // A search by the handle's own text works on a copy.
    EXPECT_EQ(stzMoveStanza(f, "b"), 1);
    EXPECT_EQ(stzMoveEntry(f, "a", f->entryName), 1);
    EXPECT_EQ(text(f->entryValue), "'1'");
}

TEST(StanzaCursor, StanzaSizeCountsAndReturnsToTheFirstEntryOfTheName)
{
    Opened t("[a]\nd = 1\ne = 2\nd = 3\n[b]\n[c]\nbad line\n");
    stanzaFile *f = t.file;
    ASSERT_NE(f, nullptr);
    stzMoveNextEntry(f);
    stzMoveNextEntry(f);
    ASSERT_EQ(text(f->entryValue), "'3'");
    EXPECT_EQ(stzStanzaSize(f), 3u);
    EXPECT_EQ(text(f->entryValue), "'1'");
    EXPECT_EQ(f->currentLine, 4);
    EXPECT_EQ(position(f), 10);
    EXPECT_EQ(stzMoveEntryInStanza(f, "e"), 1);
    EXPECT_EQ(stzStanzaSize(f), 3u);
    EXPECT_EQ(text(f->entryName), "'e'");
    // Past the entries, in an empty stanza, or with an error set: 0.
    stzMoveNextEntry(f);
    stzMoveNextEntry(f);
    EXPECT_EQ(stzStanzaSize(f), 0u);
    EXPECT_EQ(stzMoveStanza(f, "b"), 1);
    EXPECT_EQ(stzStanzaSize(f), 0u);
    EXPECT_EQ(stzMoveStanza(f, "c"), 0);
    EXPECT_NE(f->lastError, nullptr);
    EXPECT_EQ(stzStanzaSize(f), 0u);
    EXPECT_EQ(stzStanzaSize(nullptr), 0u);
}

TEST(StanzaCursor, StanzaSizeStopsAtAMalformedLineWithTheCountSoFar)
{
    Opened t("[a]\nd = 1\ne = 2\noops\nf = 3\n");
    stanzaFile *f = t.file;
    EXPECT_EQ(stzStanzaSize(f), 2u);
    EXPECT_EQ(text(f->lastError), text(stzGetErrorDescription(STZ_ERR_NO_SEPARATOR)));
    EXPECT_EQ(f->stanzaName, nullptr);
    EXPECT_EQ(f->currentLine, 27) << "off the end";
}

TEST(StanzaCursor, MalformedLinesAreReportedOnlyWhereTheyAreRead)
{
    // "key" after a's first entry is skipped by a move to b.
    Opened t("[a]\nk = 1\nkey\n[b]\nk = 2\n");
    stanzaFile *f = t.file;
    EXPECT_EQ(stzMoveStanza(f, "b"), 1);
    EXPECT_EQ(f->lastError, nullptr);
    // ... and reported by an entry move of a.
    EXPECT_EQ(stzMoveEntry(f, "a", "zz"), 0);
    EXPECT_EQ(text(f->lastError), text(stzGetErrorDescription(STZ_ERR_NO_SEPARATOR)));
    EXPECT_EQ(f->stanzaName, nullptr);
    EXPECT_EQ(f->currentLine, 24);
    EXPECT_EQ(position(f), 24);
    // The walk starts again from the top.
    EXPECT_EQ(stzMoveStanza(f, "b"), 1);
    EXPECT_EQ(f->lastError, nullptr);

    // As the first line of a stanza passed over, it ends the move.
    Opened u("[a]\nkey\n[b]\nk = 2\n");
    EXPECT_EQ(text(u.file->lastError), text(stzGetErrorDescription(STZ_ERR_NO_SEPARATOR)));
    EXPECT_EQ(stzMoveStanza(u.file, "b"), 0);
    EXPECT_EQ(text(u.file->lastError), text(stzGetErrorDescription(STZ_ERR_NO_SEPARATOR)));

    // A header without ']' only ends the stanza above while its entries are read.
    Opened v("[a]\nk = 1\n[b\n[c]\n");
    EXPECT_EQ(stzMoveNextEntry(v.file), 1);
    EXPECT_EQ(v.file->lastError, nullptr);
    EXPECT_EQ(v.file->currentLine, 10);
    EXPECT_EQ(stzMoveNextStanza(v.file), 0);
    EXPECT_EQ(text(v.file->lastError), text(stzGetErrorDescription(STZ_ERR_NO_BRACKET)));
}

TEST(StanzaCursor, NullHandleAndNullNames)
{
    stzMoveFirstStanza(nullptr);
    stzMoveFirstEntry(nullptr);
    stzFileClose(nullptr);
    EXPECT_EQ(stzMoveNextStanza(nullptr), 0);
    EXPECT_EQ(stzMoveStanza(nullptr, "a"), 0);
    EXPECT_EQ(stzMoveNextEntry(nullptr), 0);
    EXPECT_EQ(stzMoveEntryInStanza(nullptr, "a"), 0);
    EXPECT_EQ(stzMoveEntry(nullptr, "a", "b"), 0);

    Opened t("[a]\nk = 1\n");
    const char *nullArgument = stzGetErrorDescription(STZ_ERR_NULL_ARGUMENT);
    EXPECT_EQ(stzMoveStanza(t.file, nullptr), 0);
    EXPECT_EQ(text(t.file->lastError), text(nullArgument));
    EXPECT_EQ(t.file->currentLine, 10);
    EXPECT_EQ(stzMoveStanza(t.file, "a"), 1);
    EXPECT_EQ(t.file->lastError, nullptr);
    EXPECT_EQ(stzMoveEntryInStanza(t.file, nullptr), 0);
    EXPECT_EQ(text(t.file->lastError), text(nullArgument));
    EXPECT_EQ(stzMoveEntry(t.file, "a", nullptr), 0);
    EXPECT_EQ(stzMoveEntry(t.file, nullptr, "k"), 0);
    EXPECT_EQ(text(t.file->lastError), text(nullArgument));
}

TEST(StanzaErrors, EveryCodeHasItsCatalogText)
{
    const char *texts[17] = {
        "Unknown internal exception",                 // 0
        "Stanza file is not open",                    // 1
        "NULL argument",                              // 2
        "Could not read from file",                   // 3
        "Could not replace text in file",             // 4
        "No separator between entry name and value",  // 5
        "No terminating bracket on stanza name",      // 6
        "Unknown internal exception",                 // 7
        "Cannot acquire a lock on stanza file",       // 8
        "File was opened in read-only mode",          // 9
        "Could not open stanza file",                 // 10
        "Invalid argument",                           // 11
        "Requested operation would block",            // 12
        "Permissions on stanza file prevent opening", // 13
        "No memory",                                  // 14
        "Unknown internal exception",                 // 15
        "Unknown internal exception",                 // 16
    };
    for (int code = 0; code <= 16; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        EXPECT_STREQ(stzGetErrorDescription(code), texts[code]);
    }
    EXPECT_STREQ(stzGetErrorDescription(-1), "Unknown internal exception");
    // One text per code for the whole process.
    EXPECT_EQ(stzGetErrorDescription(5), stzGetErrorDescription(5));
    EXPECT_EQ(stzGetErrorDescription(15), stzGetErrorDescription(0));
}

TEST(StanzaErrors, AHandleWithoutStreamRecordsCode1)
{
    stanzaFile f = {};
    stzMoveFirstStanza(&f);
    EXPECT_STREQ(f.lastError, "Stanza file is not open");
    EXPECT_EQ(stzMoveNextEntry(&f), 0);
    EXPECT_STREQ(f.lastError, "Stanza file is not open");
    stzMoveFirstEntry(&f);
    EXPECT_STREQ(f.lastError, "Stanza file is not open");
    EXPECT_EQ(stzMoveStanza(&f, "a"), 0);
    EXPECT_STREQ(f.lastError, "Stanza file is not open");
}

TEST(StanzaOpen, BadFlagsMissingFilesAndParseErrorsAtOpen)
{
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a\n");
    for (unsigned flags : {0u, 4u, 8u, 9u, 0x10u | 1u}) {
        int code = -1;
        EXPECT_EQ(stzFileOpen(path.c_str(), flags, &code), nullptr);
        EXPECT_EQ(code, STZ_ERR_INVALID_FLAGS) << "flags " << flags;
    }
    for (unsigned flags : {1u, 2u, 3u, 5u, 6u, 7u}) {
        int code = -1;
        stanzaFile *f = stzFileOpen(path.c_str(), flags, &code);
        ASSERT_NE(f, nullptr) << "flags " << flags;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(f->openFlags, flags);
        // A first header without ']' does not fail the open.
        EXPECT_STREQ(f->lastError, "No terminating bracket on stanza name");
        EXPECT_EQ(f->stanzaName, nullptr);
        EXPECT_EQ(f->currentLine, 3);
        stzFileClose(f);
    }
    int code = -1;
    EXPECT_EQ(stzFileOpen(dir.file("missing").c_str(), 1, &code), nullptr);
    EXPECT_EQ(code, STZ_ERR_OPEN);
    code = -1;
    EXPECT_EQ(stzFileOpen(dir.file("missing").c_str(), 2, &code), nullptr);
    EXPECT_EQ(code, STZ_ERR_OPEN) << "neither mode creates the file";
    EXPECT_FALSE(zqtest::fileExists(dir.file("missing")));
}

// Runs fn in a child process and gives its exit status.
template <typename Fn> int inChild(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StanzaOpen, PermissionRefusalGivesCode13)
{
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a]\n", 0600);
    chmod(dir.path().c_str(), 0755);
    // As an unprivileged user (root reads everything).
    int status = inChild([&] {
        if (getuid() == 0 && setuid(65534) != 0)
            return 99;
        int code = -1;
        stanzaFile *f = stzFileOpen(path.c_str(), 1, &code);
        return f == nullptr ? code : 98;
    });
    EXPECT_EQ(status, STZ_ERR_PERMISSION);
}

// A child process that holds a lock of the given type on the whole file
// until told to let go; it reports "released" on its pipe before unlocking.
struct LockHolder {
    pid_t pid = -1;
    int toChild[2], fromChild[2];
    LockHolder(const std::string &path, short type)
    {
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            ADD_FAILURE() << "pipe";
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
                _exit(1);
            char c = 'L';
            (void)!write(fromChild[1], &c, 1);
            (void)!read(toChild[0], &c, 1);
            usleep(200 * 1000);
            c = 'R';
            (void)!write(fromChild[1], &c, 1);
            _exit(0); // the lock goes with the process
        }
        char c = 0;
        EXPECT_EQ(read(fromChild[0], &c, 1), 1);
        EXPECT_EQ(c, 'L');
    }
    void letGo()
    {
        char c = 'G';
        EXPECT_EQ(write(toChild[1], &c, 1), 1);
    }
    bool released()
    {
        struct pollfd p = {fromChild[0], POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 0) == 1 && read(fromChild[0], &c, 1) == 1 && c == 'R';
    }
    ~LockHolder()
    {
        int status;
        waitpid(pid, &status, 0);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
    }
};

TEST(StanzaOpen, ConflictingLockFailsWithoutWaitAndIsAwaitedOtherwise)
{
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a]\nk = v\n");
    {
        LockHolder writer(path, F_WRLCK);
        for (unsigned flags : {5u, 6u, 7u}) {
            int code = -1;
            EXPECT_EQ(stzFileOpen(path.c_str(), flags, &code), nullptr);
            EXPECT_EQ(code, STZ_ERR_WOULD_BLOCK) << "flags " << flags;
        }
        writer.letGo();
        int code = -1;
        stanzaFile *f = stzFileOpen(path.c_str(), 1, &code);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(writer.released()) << "the open returned before the lock was released";
        EXPECT_STREQ(f->entryValue, "v");
        stzFileClose(f);
    }
    {
        LockHolder reader(path, F_RDLCK);
        int code = -1;
        stanzaFile *shared = stzFileOpen(path.c_str(), 5, &code);
        EXPECT_NE(shared, nullptr) << "readers share the file";
        stzFileClose(shared);
        EXPECT_EQ(stzFileOpen(path.c_str(), 6, &code), nullptr);
        EXPECT_EQ(code, STZ_ERR_WOULD_BLOCK);
        reader.letGo();
        stanzaFile *f = stzFileOpen(path.c_str(), 2, &code);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(reader.released());
        // The handle's lock now keeps another process out until close.
        EXPECT_EQ(inChild([&] {
                      int c = -1;
                      stanzaFile *g = stzFileOpen(path.c_str(), 5, &c);
                      return g == nullptr ? c : 0;
                  }),
                  STZ_ERR_WOULD_BLOCK);
        stzFileClose(f);
        EXPECT_EQ(inChild([&] {
                      int c = -1;
                      stanzaFile *g = stzFileOpen(path.c_str(), 6, &c);
                      stzFileClose(g);
                      return c;
                  }),
                  0);
    }
}

static void onAlarm(int) {}

// A waiting open that a signal interrupts is a refused lock (code 8), not a
// wait that goes on: a caller can bound the wait with an alarm.
TEST(StanzaOpen, AWaitInterruptedByASignalGivesCode8)
{
    ScratchDir dir;
    std::string path = dir.file("t.conf");
    writeFile(path, "[a]\nk = v\n");
    LockHolder writer(path, F_WRLCK);
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_handler = onAlarm; // no SA_RESTART: the wait is interrupted
        sigaction(SIGALRM, &sa, nullptr);
        // Repeated, so that one arriving before the wait began does not matter.
        struct itimerval tick = {{0, 200 * 1000}, {0, 300 * 1000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
        int code = -1;
        stanzaFile *f = stzFileOpen(path.c_str(), STZ_READ_WRITE, &code);
        stzFileClose(f);
        _exit(f == nullptr ? code : 0);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
        usleep(50 * 1000);
        done = waitpid(pid, &status, WNOHANG);
    }
    writer.letGo(); // a child still waiting gets the lock now
    if (done == 0)
        waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), STZ_ERR_LOCK);
}

// A refusal other than "would block" gives code 8: here the kernel's
// deadlock detection.  A child holds y and waits for x, which this process
// holds through a handle; a waiting open of y would close the circle.
TEST(StanzaOpen, ALockRefusedForAnotherReasonGivesCode8)
{
    ScratchDir dir;
    std::string x = dir.file("x.conf"), y = dir.file("y.conf");
    writeFile(x, "[a]\n");
    writeFile(y, "[b]\n");
    int code = -1;
    stanzaFile *fx = stzFileOpen(x.c_str(), 2, &code);
    ASSERT_NE(fx, nullptr);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        int fy = open(y.c_str(), O_RDWR), fdx = open(x.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fcntl(fy, F_SETLK, &lock) != 0)
            _exit(1);
        char c = 'L';
        (void)!write(ready[1], &c, 1);
        fcntl(fdx, F_SETLKW, &lock); // waits for the parent's lock on x
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Wait until the child's request for x shows as blocked.
    bool blocked = false;
    for (int i = 0; i < 500 && !blocked; ++i) {
        std::string locks = zqtest::readFile("/proc/locks");
        blocked = locks.find("-> POSIX  ADVISORY  WRITE " + std::to_string(child) + " ") != std::string::npos;
        if (!blocked)
            usleep(10 * 1000);
    }
    ASSERT_TRUE(blocked);
    EXPECT_EQ(stzFileOpen(y.c_str(), 2, &code), nullptr);
    EXPECT_EQ(code, STZ_ERR_LOCK);
    EXPECT_STREQ(stzGetErrorDescription(code), "Cannot acquire a lock on stanza file");
    stzFileClose(fx); // lets the child have x
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(ready[1]);
}

} // namespace
