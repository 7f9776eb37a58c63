// The "import" task built by junction_upgrade, against the scripted
// administration double: the entries sent, what is released, and how a
// refused task ends.
#include "aznstandin.h"
#include "junctionUpgrade.h"
#include "zqadmin_double.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using zqdouble::Attribute;

// Gives the form in which a record is expected to reach the task. The body brings its own newline,
// so an empty body gives just the opening and closing lines.
std::string wrap(const std::string &body) { return "<JUNCTION>\n" + body + "</JUNCTION>\n"; }

// One line holding both ZQOBJ and QXROUTE opens a junction record. The marker lines themselves are
// not part of the data sent, which is why the expected entries are built from the bodies alone.
const std::string kStart = "  <ZQOBJ type=\"QXROUTE\">\n";
const std::string kEnd = "  </ZQOBJ>\n";

/* The context is opaque to junction_upgrade; the double never reads it. */
zqadmin_context_t *const kContext = reinterpret_cast<zqadmin_context_t *>(0x1);

struct Outcome {
    int result;
    std::string err;
};

// The result is stored before the captured text is fetched, so the capture spans the whole import
// and ends with it. Anything the import prints on stderr lands in err, to be compared in full.
Outcome upgrade(const std::string &backupPath, const char *server = "quorvexd-web1")
{
    testing::internal::CaptureStderr();
    int result = junction_upgrade(kContext, server, backupPath.c_str(), "HV3.7.1");
    return {result, testing::internal::GetCapturedStderr()};
}

class ImportTask : public testing::Test {
protected:
    void SetUp() override
    {
        zqdouble::reset();
        listsBefore = azn_standin_live_lists();
    }
    void TearDown() override
    {
        // These checks run after each test of the fixture, also when an ASSERT has left the body
        // early, so the failing imports are held to the same release rules as the successful one.
        EXPECT_EQ(zqdouble::liveObjects(), 0u) << "every response and reply line is released";
        EXPECT_EQ(zqdouble::badFrees(), 0u);
        EXPECT_EQ(azn_standin_live_lists(), listsBefore) << "both attribute lists are deleted";
    }
    std::string write(const std::string &bytes)
    {
        // The name is fixed, so a test that loops over cases writes each backup to the same path.
        std::string path = scratch.file("backup.xml");
        zqtest::writeFile(path, bytes);
        return path;
    }
    zqtest::ScratchDir scratch;
    unsigned long listsBefore = 0;
};

TEST_F(ImportTask, ThreeRecordsSendOneTaskWithSevenEntriesInFileOrder)
{
    const std::string a = "    <NAME>/jct1</NAME>\n    <HOST>h1</HOST>\n";
    const std::string b = "    <HOST>unnamed</HOST>\n";
    const std::string c = "    <NAME>/a&amp;b</NAME>\n";
    // Four records are opened but three are closed. The last one is dropped, which leaves one
    // version entry plus 3 x 2 record entries, seven in all.
    std::string path = write("<BACKUP>\n" + kStart + a + kEnd + kStart + b + kEnd + kStart + c +
                             kEnd + kStart + "unterminated\n");
    zqdouble::setReplies({"imported", "3 junctions"});

    Outcome run = upgrade(path);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    // An ASSERT, because the next check indexes the first call and needs it to exist.
    ASSERT_EQ(zqdouble::callTexts(),
              (std::vector<std::string>{"zqadmin_server_performtask(quorvexd-web1, import)"}));
    // Each record gives a data entry followed by a point entry. Record b has no NAME but still
    // gets its point, with an absent value, so data and points stay paired by position. The
    // escaped ampersand in the last name is passed on undecoded.
    EXPECT_EQ(zqdouble::calls()[0].attributes,
              (std::vector<Attribute>{{"version", "HV3.7.1"},
                                      {"junction data", wrap(a)},
                                      {"junction points", "/jct1"},
                                      {"junction data", wrap(b)},
                                      {"junction points", std::nullopt},
                                      {"junction data", wrap(c)},
                                      {"junction points", "/a&amp;b"}}));
}

/* An entry the attribute list cannot take (memory run out) ends the
 * import before anything is sent: a task without it would lose junctions. */
TEST_F(ImportTask, AnEntryTheListCannotTakeSendsNothing)
{
    // Three of these make seven additions to the list: the version, then two per record. The
    // chosen numbers therefore hit the first, the second, the third and the very last addition.
    const std::string record = kStart + "    <NAME>/j</NAME>\n" + kEnd;
    std::string path = write("<BACKUP>\n" + record + record + record);
    /* 1: the version; 2, 3: the first record's data and point; 7: the last point. */
    for (unsigned long nth : {1ul, 2ul, 3ul, 7ul}) {
        SCOPED_TRACE(nth);
        // Clears the calls of the round before, so the empty call list checked below speaks for
        // this round alone.
        zqdouble::reset();
        azn_standin_fail_add_entry(nth);
        Outcome run = upgrade(path);
        // Set back to 0 before the checks, so the forced failure is confined to the one import
        // above.
        azn_standin_fail_add_entry(0);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.err, "Out of memory.\n");
        EXPECT_TRUE(zqdouble::callTexts().empty());
    }
}

TEST_F(ImportTask, NothingToImportSendsNoTaskAndSaysWhy)
{
    const std::string record = kStart + "<NAME>/j</NAME>\n" + kEnd;
    // Built by count and character, since a string made from the literal "\0" would stop at the
    // zero and be empty.
    const std::string zero(1, '\0');
    // Offsets count bytes from the start of the file, from 0. The text <BACKUP> is 8 bytes, so a
    // zero right after it is at 8. With a start line of 25 bytes and a record of 52, the zero
    // inside the second record is at 52 + 25 + 8 = 85, and the one after two records at 104.
    struct Case {
        const char *name;
        std::optional<std::string> backup;  /* absent: no file */
        std::string why;                    /* after "The backup file <path> " */
    } cases[] = {
        {"missing file", std::nullopt, "cannot be read: No such file or directory.\n"},
        {"no junction record", std::string("<BACKUP>\n<OBJ/>\n</BACKUP>\n"),
         "holds no junction record.\n"},
        {"only an unterminated record", kStart + "<NAME>/x</NAME>\n",
         "holds no junction record.\n"},
        {"empty file", std::string(), "is empty.\n"},
        {"zero byte before the records", "<BACKUP>" + zero + "\n" + record + record,
         "is damaged: it holds a zero byte at offset 8.\n"},
        {"zero byte inside a record", record + kStart + "<NAME>/k" + zero + "</NAME>\n" + kEnd,
         "is damaged: it holds a zero byte at offset " +
             std::to_string(record.size() + kStart.size() + 8) + ".\n"},
        {"zero byte after the records", record + record + zero,
         "is damaged: it holds a zero byte at offset " + std::to_string(2 * record.size()) +
             ".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zqdouble::reset();
        // The missing file gets a name that no case writes, because backup.xml may be there from
        // another round.
        std::string path = c.backup ? write(*c.backup) : scratch.file("absent.xml");
        Outcome run = upgrade(path);
        EXPECT_EQ(run.result, 1);
        // Compares the complete text, so an extra message would fail the case as much as a wrong
        // one.
        EXPECT_EQ(run.err, "The backup file " + path + " " + c.why);
        EXPECT_TRUE(zqdouble::calls().empty());
    }
}

TEST_F(ImportTask, RefusedTaskIsReportedWithItsMessagesAndFails)
{
    std::string path = write(kStart + "<NAME>/j</NAME>\n" + kEnd);
    // The scripted answer is tied to this function and server name, so the import below must be
    // given the same server.
    zqdouble::script("zqadmin_server_performtask", "quorvexd-nohost",
                     {0, 2,
                      {{0x38a2c0aful, "The server quorvexd-nohost is not known to the policy store."},
                       {0x38a2c0b1ul, "Second message."}}});
    Outcome run = upgrade(path, "quorvexd-nohost");
    EXPECT_EQ(run.result, 1);
    // The function and server come first, then each message in the order scripted, with an empty
    // line before it.
    EXPECT_EQ(run.err, "zqadmin_server_performtask(quorvexd-nohost)\n"
                       "\nThe server quorvexd-nohost is not known to the policy store.\n"
                       "\nSecond message.\n");
    // One call in all: a refused task is not sent again.
    EXPECT_EQ(zqdouble::calls().size(), 1u);
}

// Needs no fixture, as junction_point_name is called directly and no task is sent. The name runs
// from the first NAME tag to its closing tag, or to the closing wrap when there is none, and
// spaces, newlines and entities inside it are kept.
TEST(JunctionPointName, RecordsGiveTheirNames)
{
    const std::string longName = "/" + std::string(300, 'n');
    struct Case {
        const char *name;
        std::string record;
        std::optional<std::string> point;
    } cases[] = {
        {"plain", wrap("<NAME>/jct1</NAME>\n"), "/jct1"},
        {"no name tag: absent", wrap("<HOST>h</HOST>\n"), std::nullopt},
        {"empty name: empty, not absent", wrap("<NAME></NAME>\n"), ""},
        {"first tag wins", wrap("<NAME>/one</NAME>\n<NAME>/two</NAME>\n"), "/one"},
        {"taken as it stands", wrap("<NAME> /a&amp;b\n c </NAME>\n"), " /a&amp;b\n c "},
        {"longer than 99 characters, whole", wrap("<NAME>" + longName + "</NAME>\n"), longName},
        {"the closing wrap ends an unclosed name", wrap("<NAME>/open\n"), "/open\n"},
        {"tag is case-sensitive", wrap("<name>/x</name>\n"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value that must not be read. If the function left it alone, the null
        // check for a record without a name would fail.
        char *name = reinterpret_cast<char *>(1);
        // A record without a name also returns 1, so the caller has to look at the pointer to
        // learn whether there is one. The ASSERT keeps the invalid start value from being read
        // below.
        ASSERT_EQ(junction_point_name(c.record.c_str(), &name), 1);
        if (c.point) {
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name), *c.point);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        // The name is a heap copy that belongs to the caller. For an absent name this is free of a
        // null pointer, which does nothing.
        free(name);
    }
}

} // namespace
