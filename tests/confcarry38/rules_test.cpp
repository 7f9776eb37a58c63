// The rewriter's rules through migrate38conffiles: one table of 3.8 input
// bytes and the 3.9 bytes they must become.
#include "blocks.h"
#include "confcarry38lib.h"
#include "line_model.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace blocks;
using zqtest::ScratchDir;

namespace {

// Runs migrate38conffiles on files written to a scratch directory and compares the result byte for
// byte with the expected text. Short inputs come with hand-written results, one Case per row,
// while the larger tests build the expected bytes beside the input or take them from modelRewrite.
// The rules see pieces, not lines: a piece ends at a newline or after 1023 bytes, whichever comes
// first, and many lengths here are chosen around that number. Each test owns its ScratchDir and
// reuses the names in and out for every run.
struct Case {
    const char *name;
    // A std::string because one row holds NUL bytes; that row passes its length, 6, since
    // conversion from a literal would stop at the first NUL.
    std::string input;
    // The whole output file, doubled blanks included: the text after = in "post-max-read = 4096"
    // starts with a blank, which lands behind the blank the rule writes itself.
    std::string expected;
};

// The newline is part of the anchor: [ssl] ending a file without one gets no block.
const std::string kSsl = "[ssl]\n";
const std::string kPost = "# POST REQUESTS\n";
// Takes the place of kPost in the output, unlike the section headers, which stay and get a block
// in front.
const std::string kPostNew = "# REQUEST BODIES AND CACHING\n";
// Matched inside a longer line too, so the row with other text around these words gives the same
// single blank.
const std::string kFiltered = "# By default, Quorvex records the size of filtered pages\n";

// One repeated character matches no rule, so a run only moves what follows to a chosen offset.
// After xs(1020), "tcp" ends the first piece and "-port = 1" starts the next, and neither matches.
std::string xs(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Rows set a match beside its near-misses, so a rule made looser or stricter fails one of them:
// "tcp-port = 80" becomes a blank, "tcp-port=80" is copied. Rules that consume following lines are
// also run out of input: kPost followed by a single "a" must still end with kBlock1.
std::vector<Case> cases()
{
    // The long rows follow from the 1023-byte piece. "post-max-read =" takes 15 bytes, so 1008 of
    // the 1100 v's fit and the other 92 are copied as plain text after kBlock2. "bind-pwd =" takes
    // 10, so 1013 p's are remembered; that piece has no newline of its own, hence one newline
    // after hv-user-pwd instead of two. In the last row, 1023 * 8 + 5 bytes give eight dropped
    // pieces and leave 5 bytes.
    return {
        // Copying
        {"empty input", "", ""},
        {"lines no rule touches, long ones included",
         "[junction]\n# comment\n" + xs(2500) + "\nkey = value\n" + xs(3000),
         "[junction]\n# comment\n" + xs(2500) + "\nkey = value\n" + xs(3000)},
        {"NUL bytes are copied", std::string("a\0b\n\0\n", 6), std::string("a\0b\n\0\n", 6)},
        {"CR LF lines do not match whole-line anchors", "[ssl]\r\n", "[ssl]\r\n"},

        // Whole-line anchors: the block, then the line
        {"rule 5 [ssl]", "a\n" + kSsl + "b\n", "a\n" + kBlock5 + kSsl + "b\n"},
        {"rule 5 twice writes the block twice", kSsl + kSsl, kBlock5 + kSsl + kBlock5 + kSsl},
        {"[ssl] with a trailing blank", "[ssl] \n", "[ssl] \n"},
        {"[ssl] indented", " [ssl]\n", " [ssl]\n"},
        {"[SSL] in other letter case", "[SSL]\n", "[SSL]\n"},
        {"[ssl] as the last line without newline", "a\n[ssl]", "a\n[ssl]"},
        {"rule 6", "[authentication-mechanisms]\n", kBlock6 + "[authentication-mechanisms]\n"},
        {"rule 7", "[ssl-qop]\n", kBlock7 + "[ssl-qop]\n"},
        {"rule 8", "[content]\n", kBlock8 + "[content]\n"},
        {"rule 9", "# Page displayed after successful logout\n",
         kBlock9 + "# Page displayed after successful logout\n"},
        {"rule 9 needs the whole line", "# Page displayed after successful logout \n",
         "# Page displayed after successful logout \n"},
        {"rule 10", "[cgi]\n", kBlock10 + "[cgi]\n"},
        {"rule 11", "[script-filtering]\n", kBlock11 + "[script-filtering]\n"},
        {"rule 21", "[ldap]\n", kBlock21 + "[ldap]\n"},
        {"rule 24", "[e-community-sso]\n", kBlock24 + "[e-community-sso]\n"},
        {"[E-Community-SSO] in other letter case", "[E-Community-SSO]\n", "[E-Community-SSO]\n"},

        // Rule 1 reads on by itself: 2 lines copied with a newline each, 5 dropped
        {"rule 1", kPost + "a\nb\nc\nd\ne\nf\ng\nh\n",
         kPostNew + "a\n\nb\n\n" + kBlock1 + "h\n"},
        {"rule 1 copies lines that would match a rule as they are", kPost + "[ssl]\ntcp-port = 1\n",
         kPostNew + "[ssl]\n\ntcp-port = 1\n\n" + kBlock1},
        {"rule 1 as the last line", "z\n" + kPost, "z\n" + kPostNew + kBlock1},
        {"rule 1 with one line left, without newline", kPost + "a", kPostNew + "a\n" + kBlock1},
        {"rule 1 with four lines left", kPost + "a\nb\nc\nd\n", kPostNew + "a\n\nb\n\n" + kBlock1},
        {"rule 1 with a trailing blank", "# POST REQUESTS \n", "# POST REQUESTS \n"},
        {"rule 1 copies a long line as two pieces", kPost + xs(1500) + "\nb\n",
         kPostNew + xs(1023) + "\n" + xs(477) + "\n\n" + kBlock1},

        // Rule 2
        {"rule 2", "post-max-read = 4096\n", "request-body-max-read =  4096\n" + kBlock2},
        {"rule 2 takes the rest after the first =", "a=b post-max-read = 5\n",
         "request-body-max-read = b post-max-read = 5\n" + kBlock2},
        {"rule 2 last line without newline", "post-max-read = 7", "request-body-max-read =  7" + kBlock2},
        {"rule 2 drops a comment", "x\n# post-max-read = 4096\ny\n", "x\ny\n"},
        {"rule 2 drops a line with # after the value", "post-max-read = 1 #old\n", ""},
        {"rule 2 needs the blank before =", "post-max-read=4096\n", "post-max-read=4096\n"},
        {"rule 2 on a long line uses its first piece whole",
         "post-max-read =" + xs(1100, 'v') + "\n",
         "request-body-max-read = " + xs(1008, 'v') + kBlock2 + xs(92, 'v') + "\n"},

        // Rules 3, 4 and 14: replaced texts
        {"rule 3", "# By default, the string 'Halvane' is used.\n",
         "# By default, the string 'Verimont' is used.\n"},
        {"rule 3 replaces the whole line", "  ## By default, the string 'Halvane' is used.\n",
         "# By default, the string 'Verimont' is used.\n"},
        {"rule 3 needs the newline", "# By default, the string 'Halvane' is used.",
         "# By default, the string 'Halvane' is used."},
        {"rule 4 keeps an entry", "basic-auth-realm = Halvane\n", "basic-auth-realm = Halvane\n"},
        {"rule 4 replaces a comment", "#basic-auth-realm = Halvane\n", "#basic-auth-realm = Verimont\n"},
        {"rule 4 replaces a # after the value", "basic-auth-realm = Halvane # old\n",
         "#basic-auth-realm = Verimont\n"},
        {"rule 14", "# File containing Halvane configuration info\n",
         "# File containing Verimont configuration info\n"},

        // Rules 12 and 13: the bind password follows hv-user-name
        {"password after the user name", "bind-pwd = s3cret\nx\nhv-user-name = qx\n",
         "bind-pwd = s3cret\nx\nhv-user-name = qx\nhv-user-pwd =  s3cret\n\n"},
        {"user name before any password", "hv-user-name = qx\nbind-pwd = p\n",
         "hv-user-name = qx\nbind-pwd = p\n"},
        {"a password after the user name waits for the next one",
         "hv-user-name = a\nbind-pwd = p\nhv-user-name = b\n",
         "hv-user-name = a\nbind-pwd = p\nhv-user-name = b\nhv-user-pwd =  p\n\n"},
        {"the second password wins", "bind-pwd = one\nbind-pwd = two\nhv-user-name = a\n",
         "bind-pwd = one\nbind-pwd = two\nhv-user-name = a\nhv-user-pwd =  two\n\n"},
        {"a commented password is dropped and changes nothing",
         "bind-pwd = p\n#bind-pwd = q\n#hv-user-name = a\n",
         "bind-pwd = p\n#hv-user-name = a\nhv-user-pwd =  p\n\n"},
        {"the password is written after every user name",
         "bind-pwd = p\nhv-user-name = a\nhv-user-name = b\n",
         "bind-pwd = p\nhv-user-name = a\nhv-user-pwd =  p\n\nhv-user-name = b\nhv-user-pwd =  p\n\n"},
        {"a line with both is the password's alone", "bind-pwd = p hv-user-name = a\nhv-user-name = b\n",
         "bind-pwd = p hv-user-name = a\nhv-user-name = b\nhv-user-pwd =  p hv-user-name = a\n\n"},
        {"a password on the last line without newline", "hv-user-name = a\nbind-pwd = p",
         "hv-user-name = a\nbind-pwd = p"},
        {"a long password line remembers its first piece whole",
         "bind-pwd =" + xs(1100, 'p') + "\nhv-user-name = a\n",
         "bind-pwd =" + xs(1013, 'p') + xs(87, 'p') + "\nhv-user-name = a\nhv-user-pwd = " + xs(1013, 'p') + "\n"},

        // Rules 15 to 20: one blank, no newline, joining the next written line
        {"rule 15 drops 8 lines", "a\n" + kFiltered + "1\n2\n3\n4\n5\n6\n7\n8\nb\n", "a\n b\n"},
        {"rule 15 with three lines left", kFiltered + "1\n2\n3\n", " "},
        {"rule 15 as the last line", kFiltered, " "},
        {"rule 15 as part of a line", "## By default, Quorvex records the size of filtered pages, too\n1\n2\n3\n4\n5\n6\n7\n8\n",
         " "},
        {"rule 16", "log-filtered-pages = yes\nx\n", " x\n"},
        {"rule 17", "# The TCP port for the listener.\nx\n", " x\n"},
        {"rule 18", "tcp-port = 80\nx\n", " x\n"},
        {"rule 18 needs the blank before =", "tcp-port=80\n", "tcp-port=80\n"},
        {"rule 19", "# The UDP port for the listener.\nx\n", " x\n"},
        {"rule 20", "#udp-port\nx\n", " x\n"},
        {"two blanks in a row start the next line", "tcp-port = 80\nudp-port = 81\n[x]\n", "  [x]\n"},
        {"the blank joins a block", "tcp-port = 80\n[ssl]\n", " " + kBlock5 + kSsl},

        // Rules 22 and 23
        {"rule 22", "# The following block of entries enables the configuration of an LDAP\n",
         kBlock22 + "# The following block of entries enables the configuration of an LDAP\n"},
        {"rule 23", "io-buffer-size = 4096\nx\n", "io-buffer-size = 4096\n" + kBlock23 + "x\n"},
        {"rule 23 last line without newline", "io-buffer-size = 4096", "io-buffer-size = 4096" + kBlock23},

        // First match decides
        {"a commented post-max-read with a password is dropped", "# post-max-read = 1 bind-pwd = x\n", ""},
        {"tcp-port before io-buffer-size", "tcp-port = 1 io-buffer-size\n", " "},

        // Pieces of 1023 bytes are lines of their own
        {"a whole-line anchor as the second piece of a long line", xs(1023) + kSsl,
         xs(1023) + kBlock5 + kSsl},
        {"an anchor inside the first piece", xs(1000) + "tcp-port = 1\n", " "},
        {"an anchor cut by a piece boundary", xs(1020) + "tcp-port = 1\n", xs(1020) + "tcp-port = 1\n"},
        {"rule 15 drops pieces, not lines", kFiltered + xs(1023 * 8 + 5) + "\nb\n", " " + xs(5) + "\nb\n"},
    };
}

// All rows share the same two file names, so bytes left over from a longer earlier output would
// show up in a shorter one.
TEST(Confcarry38Rules, EachInputBecomesItsExpectedBytes)
{
    ScratchDir dir;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        zqtest::writeFile(dir.file("in"), c.input);
        // A nonzero return ends the test, while a wrong result below only marks the row and goes
        // on. The remembered password must start empty on each call: the row with the user name
        // first comes right after one that set s3cret, yet expects no hv-user-pwd.
        ASSERT_EQ(migrate38conffiles(dir.file("in").c_str(), dir.file("out").c_str()), 0);
        EXPECT_EQ(zqtest::readFile(dir.file("out")), c.expected);
    }
}

// Around the reader's buffer boundaries: files far larger than any buffer,
// with lines (long ones too) and anchors at every offset, some dense and
// some far apart, must come out as the rules say line by line.
TEST(Confcarry38Rules, LargeInputsMatchTheLineByLineResult)
{
    ScratchDir dir;
    // With 1, a hit follows every filler; with 300, hits lie hundreds of kilobytes apart.
    for (int fillersPerHit : {1, 7, 300}) {
        SCOPED_TRACE(std::to_string(fillersPerHit) + " filler lines per hit");
        std::string input;
        std::string expected;
        for (int i = 0; input.size() < 900 * 1024; ++i) {
            // Filler lengths run through 0..2099, past 1023 and 2046 too.
            std::string filler = xs(static_cast<size_t>(i * 37 % 2100), static_cast<char>('a' + i % 26)) + "\n";
            // Filler goes into both strings unchanged, since its pieces match nothing and join up
            // again when copied. Its newline also makes the next hit start a fresh piece, which
            // the 1023 and 1017 below depend on.
            input += filler;
            expected += filler;
            if (i % fillersPerHit != 0)
                continue;
            // Takes the four kinds in turn by hit number: with 7 fillers per hit, i = 21 gives 21
            // / 7 % 4 = 3, the password.
            switch (i / fillersPerHit % 4) {
            case 0:
                // tcp-port leaves one blank and no newline, so the blank ends up in front of the
                // [ssl] block.
                input += "tcp-port = 80\n[ssl]\nkey-name = value\n";
                expected += " " + kBlock5 + kSsl + "key-name = value\n";
                break;
            case 1: // the second piece of a long line is a line of its own
                input += xs(1023, 'q') + "[cgi]\n";
                expected += xs(1023, 'q') + kBlock10 + "[cgi]\n";
                break;
            case 2: // an anchor cut by a piece boundary matches nothing
                // Six bytes of the piece remain after 1017, so it ends in "io-buf" and the next
                // one starts with "fer-size".
                input += xs(1017, 'r') + "io-buffer-size\n";
                expected += xs(1017, 'r') + "io-buffer-size\n";
                break;
            case 3:
                // The number makes each password different, so one kept from an earlier hit would
                // be noticed.
                input += "bind-pwd = pw" + std::to_string(i) + "\nhv-user-name = u\n";
                expected += "bind-pwd = pw" + std::to_string(i) + "\nhv-user-name = u\nhv-user-pwd =  pw" +
                            std::to_string(i) + "\n\n";
                break;
            }
        }
        zqtest::writeFile(dir.file("in"), input);
        ASSERT_EQ(migrate38conffiles(dir.file("in").c_str(), dir.file("out").c_str()), 0);
        std::string out = zqtest::readFile(dir.file("out"));
        // Must hold before the comparison below, because std::mismatch reads as many bytes of
        // expected as out has.
        ASSERT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "first difference at byte "
                                     << std::mismatch(out.begin(), out.end(), expected.begin()).first - out.begin();
    }
}


// Random inputs built from anchors, near-misses, comments, blanks and long
// runs, so that anchors land at every offset of lines, pieces and buffers.
TEST(Confcarry38Rules, RandomInputsMatchTheLineByLineModel)
{
    // Entries without a newline join whatever is picked next: "bind-pwd = s" before "[ssl]\n"
    // gives a line in which [ssl] is no longer a whole-line anchor. Fragments such as "p-port" and
    // "r-size" repeat the inside of longer entries, to catch a search that compares only part of
    // an anchor.
    const std::vector<std::string> fragments = {
        "# POST REQUESTS\n", "post-max-read = 4096\n", "#post-max-read = 1\n", "a=b post-max-read = 5",
        "# By default, the string 'Halvane' is used.\n", "basic-auth-realm = X\n", "#basic-auth-realm =",
        "[ssl]\n", "[ssl] \n", "[authentication-mechanisms]\n", "[ssl-qop]\n", "[content]\n",
        "# Page displayed after successful logout\n", "[cgi]\n", "[script-filtering]\n", "bind-pwd = s",
        "bind-pwd = t\n", "#bind-pwd = c\n", "hv-user-name = u\n", "# File containing Halvane configuration info\n",
        "# By default, Quorvex records the size of filtered pages\n", "log-filtered-pages = no\n",
        "# The TCP port for the listener.\n", "tcp-port = 80\n", "# The UDP port for the listener.\n",
        "udp-port = 0\n", "[ldap]\n", "# The following block of entries enables the configuration of an LDAP\n",
        "io-buffer-size = 4096\n", "[e-community-sso]\n", "p-port", "r-size", "he TCP", "T REQU", "\n", "#", "=",
        "# a comment about the server\n", "ssl-v3-timeout = 7200\n", "#-------------------------\n",
        std::string("nul\0byte\n", 9),
    };
    ScratchDir dir;
    // Fixed seeds let the same build repeat a failure, and the trace names the seed.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::string input;
        while (input.size() < 400 * 1024) {
            // The three values past the list choose plain text: one allows up to 2499 bytes, the
            // other two up to 59.
            unsigned pick = random() % (fragments.size() + 3);
            if (pick < fragments.size())
                input += fragments[pick];
            else // plain text of any length, past a piece or two at times
                input += std::string(random() % (pick == fragments.size() ? 2500 : 60), 'a' + random() % 26);
        }
        zqtest::writeFile(dir.file("in"), input);
        ASSERT_EQ(migrate38conffiles(dir.file("in").c_str(), dir.file("out").c_str()), 0);
        std::string out = zqtest::readFile(dir.file("out"));
        // A rule changed in the rewriter has to change in this model as well, or the two disagree
        // here.
        std::string expected = modelRewrite(input);
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "first difference at byte "
                                     << std::mismatch(out.begin(), out.end(), expected.begin()).first - out.begin();
    }
}

} // namespace

namespace {

// Headers and keys that start just before the end of the reader's first
// 128 KiB block run on into the next one: they must still be found.
TEST(Confcarry38Rules, AnchorsAcrossTheFirstBlockEndMatch)
{
    ScratchDir dir;
    const size_t kBlock = 128 * 1024;
    for (const std::string anchor : {"[ssl]\n", "[e-community-sso]\n", "udp-port = 1\n", "io-buffer-size = 1\n"})
        for (size_t before = 1; before <= 12; ++before) {
            SCOPED_TRACE(anchor.substr(0, anchor.size() - 1) + " starting " + std::to_string(before) +
                         " bytes before the block end");
            std::string input;
            // Lines of 80 bytes keep piece boundaries away from the anchor. Stopping within 100
            // bytes of the target leaves 20 to 99 x's for the last line, so the unsigned
            // subtraction below cannot wrap.
            while (input.size() < kBlock - before - 100)
                input += xs(79) + "\n";
            // Puts the anchor's first byte at kBlock - before. For before = 1 the loop stops at
            // 131040, then 30 x's and a newline reach 131071, the last byte of the block.
            input += xs(kBlock - before - input.size() - 1) + "\n" + anchor + "tail\n";
            zqtest::writeFile(dir.file("in"), input);
            ASSERT_EQ(migrate38conffiles(dir.file("in").c_str(), dir.file("out").c_str()), 0);
            std::string out = zqtest::readFile(dir.file("out"));
            EXPECT_TRUE(out == modelRewrite(input));
            // Each of these anchors changes the file, so equal bytes mean no rule fired, even if
            // the model had missed it too.
            EXPECT_TRUE(out != input) << "the anchor was missed";
        }
}

} // namespace
