// The configuration item loader, through config_item_load.
#include "cfgfile.h"
#include "zqtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using zqtest::ScratchDir;
using zqtest::writeFile;

namespace {

// Every kind of target, preset to values the loader never produces, so
// that "unchanged" can be told from a stored default.
struct Targets {
    // The cast only makes the types fit. The preset text is a constant and must be neither written
    // nor freed; the loader is expected to replace the pointer.
    char *text = const_cast<char *>(kPresetText);
    std::string string = "preset";
    uint16_t int16 = 0x1234;
    int32_t int32 = 77;
    // Neither 0 nor 1, the two values a boolean item can store.
    unsigned char flag = 0x55;
    char **list = const_cast<char **>(kPresetList);

    static constexpr const char *kPresetText = "preset";
    // Ends in null like a loaded list. It is only declared here and gets its contents after the
    // class.
    static const char *const kPresetList[2];

    // The loader receives an untyped address and writes according to the item's type, so the same
    // type number must be used here, in the item and in render.
    void *of(uint32_t type)
    {
        switch (type) {
        case 0: case 1: return &text;
        case 2: case 10: return &string;
        case 3: case 4: return &int16;
        case 5: case 6: return &int32;
        case 7: return &flag;
        case 8: return &list;
        default: return &int32; // types above 10 must leave it alone
        }
    }

    // The target of the type as text, "unchanged" for the preset.
    std::string render(uint32_t type) const
    {
        // The grouping of types has to match the one in of(), or a case would look at a member
        // that was never handed to the loader.
        switch (type) {
        case 0: case 1:
            // Compares the address, not the characters, so a loaded copy would count as a change
            // even if it read the same.
            if (text == kPresetText) return "unchanged";
            return text ? "'" + std::string(text) + "'" : "null";
        case 2: case 10:
            // An owning string has no pointer to compare, so its contents decide. No case may load
            // the word preset into it.
            return string == "preset" ? "unchanged" : "'" + string + "'";
        case 3: case 4:
            return int16 == 0x1234 ? "unchanged" : std::to_string(int16);
        case 5: case 6:
            return int32 == 77 ? "unchanged" : std::to_string(int32);
        case 7:
            return flag == 0x55 ? "unchanged" : std::to_string(flag);
        case 8: {
            // Three states are kept apart: the preset, a null pointer, and a list without entries,
            // which is shown as []. The last is what a missing list with a default must give.
            if (list == const_cast<char **>(kPresetList)) return "unchanged";
            if (list == nullptr) return "null";
            std::string out = "[";
            for (char **p = list; *p; ++p)
                out += std::string(p == list ? "" : ",") + "'" + *p + "'";
            return out + "]";
        }
        // Unknown types are handed the 32-bit number, so any store through the pointer would most
        // likely show as touched.
        default:
            return int32 == 77 ? "unchanged" : "touched";
        }
    }

    // Frees what the loader allocated and leaves the presets alone. The raw pointers have one
    // owner, so a Targets must not be copied: both copies would free the same memory.
    ~Targets()
    {
        if (text != kPresetText)
            free(text);
        if (list != const_cast<char **>(kPresetList) && list != nullptr) {
            for (char **p = list; *p; ++p)
                free(*p);
            // The array goes last, because the loop above still reads the entries from it.
            free(list);
        }
    }
};
const char *const Targets::kPresetList[2] = {"preset", nullptr};

// Stanza files shared by the cases.
const char kEmptyValue[] = "[s]\nk =\n";
// The stanza exists but the key does not, so the lookup runs through the stanza without a match.
const char kMissing[] = "[s]\nother = 1\n";
// The broken line stands before k. The lookup ends there, so the item counts as missing although k
// = 5 follows.
const char kMalformed[] = "[s]\nno separator here\nk = 5\n";

// One row is one load of a single item, always stanza s and key k. The fields hasDefault and
// result are separate because a missing item succeeds when it has a default.
struct Case {
    uint32_t type;
    const char *file;
    bool hasDefault;
    bool result;
    const char *target;   // the target as rendered afterwards
};

// In numbers: 70000 - 65536 = 4464 for the low 16 bits, and -1 becomes 65535. Types 3 and 4 differ
// only in the default: 3 stores 0, 4 keeps what the caller had. Parsing stops at the first
// character that is no digit, so 12abc gives 12 and none gives 0. An empty value is found, not
// missing, so it needs no default.
const Case kCases[] = {
    // text copies
    {0, "[s]\nk = some text # note\n", false, true, "'some text'"},
    {0, kEmptyValue, false, true, "''"},
    {0, kMissing, false, false, "unchanged"},
    {0, kMissing, true, true, "null"},
    {0, kMalformed, false, false, "unchanged"},
    {0, kMalformed, true, true, "null"},
    {1, "[s]\nk = a = b\n", false, true, "'a = b'"},
    {1, kMissing, true, true, "null"},
    // owning strings
    {2, "[s]\nk = Value\n", false, true, "'Value'"},
    {2, kEmptyValue, false, true, "''"},
    {2, kMissing, true, true, "''"},
    {2, kMissing, false, false, "unchanged"},
    {10, "[s]\nk = Other\n", false, true, "'Other'"},
    {10, kMissing, true, true, "''"},
    {10, kMalformed, false, false, "unchanged"},
    // 16-bit numbers keep the low 16 bits
    {3, "[s]\nk = 70000\n", false, true, "4464"},
    {3, "[s]\nk = -1\n", false, true, "65535"},
    {3, kEmptyValue, false, true, "0"},
    {3, kMissing, true, true, "0"},
    {3, kMissing, false, false, "unchanged"},
    {4, "[s]\nk = 12abc\n", false, true, "12"},
    {4, kEmptyValue, false, true, "0"},
    {4, kMissing, true, true, "unchanged"},   // the caller's preset is type 4's default
    {4, kMalformed, false, false, "unchanged"},
    // 32-bit numbers clamp at the 32-bit limits
    {5, "[s]\nk = 99999999999\n", false, true, "2147483647"},
    {5, "[s]\nk = -99999999999\n", false, true, "-2147483648"},
    {5, "[s]\nk =    -42 seconds\n", false, true, "-42"},
    {5, "[s]\nk = none\n", false, true, "0"},
    {5, kEmptyValue, false, true, "0"},
    {5, kMissing, true, true, "0"},
    {5, kMissing, false, false, "unchanged"},
    {6, "[s]\nk = +17x\n", false, true, "17"},
    {6, kMissing, true, true, "0"},
    // booleans
    {7, "[s]\nk = YES\n", false, true, "1"},
    {7, "[s]\nk = True\n", false, true, "1"},
    {7, "[s]\nk = y\n", false, true, "1"},
    {7, "[s]\nk = T\n", false, true, "1"},
    {7, "[s]\nk = 1\n", false, true, "1"},
    {7, "[s]\nk = on\n", false, true, "0"},
    {7, "[s]\nk = 2\n", false, true, "0"},
    {7, "[s]\nk = yess\n", false, true, "0"},
    {7, kEmptyValue, false, true, "0"},
    {7, kMissing, true, true, "0"},
    {7, kMissing, false, false, "unchanged"},
    // lists: the run of same-named entries from the first one
    {8, "[s]\nk = a\n# between\n\nk = b\nx = 1\nk = c\n", false, true, "['a','b']"},
    {8, "[s]\nfirst = 0\nk = only\n", false, true, "['only']"},
    {8, kEmptyValue, false, true, "['']"},
    {8, kMissing, true, true, "[]"},
    {8, kMissing, false, false, "unchanged"},
    {8, "[s]\nk = a\nbroken\nk = c\n", false, true, "['a']"},  // a read error ends the list
    // unknown types store nothing but are looked up like any other
    {11, "[s]\nk = 5\n", false, true, "unchanged"},
    {11, kMissing, true, true, "unchanged"},
    {11, kMissing, false, false, "unchanged"},
};

TEST(ConfigItemLoad, EachTypeFoundEmptyMissingAndMalformed)
{
    ScratchDir dir;
    for (const Case &c : kCases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.hasDefault ? " with default" : "") +
                     " in:\n" + c.file);
        writeFile(dir.file("x.conf"), c.file);
        // Made anew for each row, so that unchanged refers to this load and not to a value left by
        // the row before.
        Targets targets;
        // The fields are type, stanza, key, target and whether a default applies. The last
        // argument of the load below is the number of items.
        config_item_t item = {c.type, "s", "k", targets.of(c.type), c.hasDefault};
        testing::internal::CaptureStderr();
        bool result = config_item_load(dir.file("x.conf").c_str(), &item, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(targets.render(c.type), c.target);
        // Falling back to a default is silent; only a missing item without one is reported.
        if (c.result) {
            EXPECT_EQ(err, "");
        } else {
            // The pattern stops after the source name and its colon, so the test does not depend
            // on what follows there.
            EXPECT_NE(err.find(": 0x38ad509c: Configuration item missing (s, k) [src/ZQCore/cfgfile:"),
                      std::string::npos) << err;
            // One newline in the text means one report for the one missing item.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

TEST(ConfigItemLoad, NullTargetCountsAsLoadedAndIsStillReportedWhenMissing)
{
    ScratchDir dir;
    writeFile(dir.file("x.conf"), "[s]\nk = 5\n");
    // A null target is accepted for a text, a list and a whole stanza. The last has no key, since
    // type 9 takes all entries of the stanza.
    const config_item_t items[] = {
        {0, "s", "k", nullptr, false},
        {8, "s", "k", nullptr, true},
        {9, "s", nullptr, nullptr, false},
    };
    EXPECT_TRUE(config_item_load(dir.file("x.conf").c_str(), items, 3));
    // Having nowhere to store the value does not excuse the item: it is still looked up, and
    // without a default its absence fails the load.
    const config_item_t missing = {5, "s", "absent", nullptr, false};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_item_load(dir.file("x.conf").c_str(), &missing, 1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Configuration item missing (s, absent)"),
              std::string::npos);
}

TEST(ConfigItemLoad, MissingItemIsReportedAndTheRestAreStillLoaded)
{
    ScratchDir dir;
    writeFile(dir.file("x.conf"), "[a]\nx = 1\n[b]\ny = two\n");
    int32_t x = 0, z = 9;
    char *y = nullptr;
    // Good and missing items alternate, so the test shows that loading goes on after a failure.
    // Both missing ones, one without its key and one without its stanza, share z, which must keep
    // its 9.
    const config_item_t items[] = {
        {5, "a", "x", &x, false},
        {5, "a", "nope", &z, false},
        {0, "b", "y", &y, false},
        {5, "nostanza", "q", &z, false},
    };
    testing::internal::CaptureStderr();
    // One missing item makes the whole result false, yet x and y are filled in. A caller that gets
    // false may therefore still own loaded memory.
    EXPECT_FALSE(config_item_load(dir.file("x.conf").c_str(), items, 4));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x, 1);
    EXPECT_EQ(z, 9);
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(y, "two");
    // The text is a heap copy that the caller has to free, here even though the load returned
    // false.
    free(y);
    size_t first = err.find("Configuration item missing (a, nope)");
    size_t second = err.find("Configuration item missing (nostanza, q)");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_NE(second, std::string::npos) << err;
    // Positions in the captured text show the order; both were found above, so comparing them is
    // meaningful.
    EXPECT_LT(first, second) << "reports in item order";
}

TEST(ConfigItemLoad, UnopenableFileIsReportedOnceAndTouchesNothing)
{
    ScratchDir dir;
    std::string path = dir.file("absent.conf");
    int32_t x = 5;
    // Both items have a default, which for type 5 would store 0. That x keeps its 5 shows that
    // defaults are for missing items and not for a file that cannot be opened.
    const config_item_t items[] = {{5, "a", "x", &x, true}, {5, "a", "y", &x, true}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_item_load(path.c_str(), items, 2));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x, 5);
    EXPECT_NE(err.find(": 0x38ad509a: Could not open configuration file (" + path +
                       ", 10) [src/ZQCore/cfgfile:"),
              std::string::npos) << err;
    // Two items but one line: the file is reported once, not once per item.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Each key and value is its own allocation, and so is the array that holds them. The record is
// then cleared, because its cursor would otherwise point into freed memory. A record without
// entries passes through unharmed.
void freeKv(kvlist_t &list)
{
    for (int32_t i = 0; i < list.count; ++i) {
        free(list.entries[i].key);
        free(list.entries[i].value);
    }
    free(list.entries);
    list = kvlist_t{0, nullptr, nullptr};
}

TEST(ConfigItemLoad, WholeStanzaInFileOrderWithLengths)
{
    ScratchDir dir;
    // Entries before and after the stanza must stay out, and the comment line must not count. A
    // line is split at its first equals sign, so the value a b = c keeps its own, and a key may
    // contain a space.
    writeFile(dir.file("x.conf"), "[other]\nq = 1\n[s]\nfirst = 1\n# note\nsecond key = a b = c\n"
                                  "third =\n[next]\nz = 2\n");
    kvlist_t list = {0, nullptr, nullptr};
    const config_item_t item = {9, "s", nullptr, &list, false};
    ASSERT_TRUE(config_item_load(dir.file("x.conf").c_str(), &item, 1));
    // An ASSERT, since the loop below reads three entries.
    ASSERT_EQ(list.count, 3);
    // After loading, the cursor stands one past the last entry and not on the first.
    EXPECT_EQ(list.cursor, list.entries + 3);
    const char *const expected[3][2] = {{"first", "1"}, {"second key", "a b = c"}, {"third", ""}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(list.entries[i].key, expected[i][0]);
        EXPECT_STREQ(list.entries[i].value, expected[i][1]);
        // Lengths leave out the terminating zero: 10 for the second key, 7 for its value, and 0
        // for the empty value of the third.
        EXPECT_EQ(list.entries[i].keyLength, strlen(expected[i][0]));
        EXPECT_EQ(list.entries[i].valueLength, strlen(expected[i][1]));
    }
    freeKv(list);
}

TEST(ConfigItemLoad, WholeStanzaStartsAtItsFirstEntryWhenAlreadyCurrent)
{
    ScratchDir dir;
    writeFile(dir.file("x.conf"), "[s]\na = 1\nb = 2\nc = 3\n");
    int32_t b = 0;
    kvlist_t list = {0, nullptr, nullptr};
    // The order of the items matters. Loading b first leaves the reader inside the stanza, past a,
    // and the whole-stanza item must still begin at a.
    const config_item_t items[] = {{5, "s", "b", &b, false}, {9, "s", nullptr, &list, false}};
    ASSERT_TRUE(config_item_load(dir.file("x.conf").c_str(), items, 2));
    EXPECT_EQ(b, 2);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.entries[0].key, "a");
    EXPECT_STREQ(list.entries[2].key, "c");
    freeKv(list);
}

TEST(ConfigItemLoad, WholeStanzaMissingOrUnreadableLeavesTheRecord)
{
    ScratchDir dir;
    kvlist_entry_t marker = {}; // only its address is used
    // In turn: the stanza is absent, it breaks off at an unreadable line, and it is there but
    // empty.
    for (const char *file : {"[t]\na = 1\n", "[s]\na = 1\nbroken\n", "[s]\n[t]\na = 1\n"}) {
        SCOPED_TRACE(file);
        writeFile(dir.file("x.conf"), file);
        // Values that no load gives, so that an untouched record can be told from an empty one,
        // whose count is 0.
        kvlist_t list = {-1, nullptr, &marker};
        const config_item_t item = {9, "s", nullptr, &list, false};
        testing::internal::CaptureStderr();
        bool result = config_item_load(dir.file("x.conf").c_str(), &item, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Unlike a single key, a whole stanza that is missing or unreadable is neither reported
        // nor a failure, even without a default. A caller has to preset the record and inspect it
        // to find out.
        EXPECT_TRUE(result);
        // Seven characters cover both stanza lines and pick out the third file alone.
        if (strncmp(file, "[s]\n[t]", 7) == 0) {
            // an empty stanza gives the empty record
            EXPECT_EQ(list.count, 0);
            EXPECT_EQ(list.entries, nullptr);
        } else {
            // For the broken stanza this means that a = 1, read before the bad line, is not handed
            // over: the record is stored whole or not at all.
            EXPECT_EQ(list.count, -1);
            EXPECT_EQ(list.cursor, &marker);
        }
    }
}

} // namespace
