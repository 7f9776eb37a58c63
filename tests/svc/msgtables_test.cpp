// The proxy's message and subcomponent tables: order, ranges, the texts the
// programs use, and the subcomponents with their descriptions.
#include "zqmsgtables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row for each message catalog, so that the same checks run over all of them.
struct Component {
    const char *name;
    const dce_msg_table_s_t *messages;
    unsigned32 rows;
    // An upper bound: the table under test may hold fewer rows than this, but not more.
    unsigned32 fullRows; // rows of the complete catalog
    // Lowest and highest message number allowed, both inclusive.
    unsigned32 first, last;
    const dce_svc_subcomp_s_t *subcomponents;
};

// The order matters: the tests below pick components by position, in the component field of the
// text rows and in the outer list of expected subcomponents. A new entry belongs at the end, or
// those positions must change with it.
const Component kComponents[] = {
    {"webcore", webcore_svc_g_table, webcore_svc_g_table_rows, 157, 0x38ad5096, 0x38ad570f,
     webcore_svc_table},
    {"drel", drel_svc_g_table, drel_svc_g_table_rows, 265, 0x38cf0096, 0x38cf07ec, drl_svc_table},
    {"webmisc", webmisc_svc_g_table, webmisc_svc_g_table_rows, 1045, 0x38cfc190, 0x38cfcfbc,
     webmisc_svc_table},
    {"nsupper", nsupper_svc_g_table, nsupper_svc_g_table_rows, 18, 0x38b9a096, 0x38b9a709,
     nsupper_svc_table},
    {"adm", adm_svc_g_table, adm_svc_g_table_rows, 50, 0x38983096, 0x389831c3, adm_svc_table},
};

// Linear search that does not rely on the rows being sorted, since the order is itself under test.
// Gives null when the number is not in the table; the text still belongs to the table.
const char *textOf(const Component &c, unsigned32 number)
{
    for (unsigned32 i = 0; i < c.rows; ++i)
        if (c.messages[i].message == number)
            return c.messages[i].text;
    return nullptr;
}

// Checks each row against its component's bounds and against the row before it, so that a
// misplaced row is reported with its number in hexadecimal.
TEST(MsgTables, RowsAscendWithinTheComponentsRange)
{
    for (const Component &c : kComponents) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(c.rows, 0u);
        EXPECT_LE(c.rows, c.fullRows);
        for (unsigned32 i = 0; i < c.rows; ++i) {
            unsigned32 number = c.messages[i].message;
            // All but the low 12 bits must agree within a component: 0x38ad5096 and 0x38ad570f
            // both reduce to 0x38ad5000.
            EXPECT_EQ(number & 0xfffff000u, c.first & 0xfffff000u) << std::hex << number;
            EXPECT_GE(number, c.first) << std::hex << number;
            EXPECT_LE(number, c.last) << std::hex << number;
            EXPECT_NE(c.messages[i].text, nullptr);
            if (i > 0) {
                // Strictly less, so a duplicate number fails as well as one out of order. The
                // first row has no predecessor to compare with.
                EXPECT_LT(c.messages[i - 1].message, number) << std::hex << number;
            }
        }
    }
}

// The first field is a position in kComponents: 0 is webcore, 2 is webmisc. Texts are compared
// whole, including their printf conversions and line breaks, so a change to the arguments a text
// takes shows up here.
TEST(MsgTables, TextsTheProgramsUseStandAtTheirNumbers)
{
    struct Row { int component; unsigned32 number; const char *text; };
    const Row rows[] = {
        {0, 0x38ad5097, "Could not initialize serviceability component (%s, 0x%8.8lx)"},
        {0, 0x38ad5098, "Could not register serviceability message table (%s, 0x%8.8lx)"},
        {0, 0x38ad509a, "Could not open configuration file (%s, %d)"},
        {0, 0x38ad509c, "Configuration item missing (%s, %s)"},
        {0, 0x38ad51d1, "Error msg returned from stanza function: (%s).\nFor entry: %s/%s."},
        {0, 0x38ad51d2, "Unsupported configuration item type (%d)"},
        {2, 0x38cfc193, "Could not open stanza file"},
        {2, 0x38cfc194, "Stanza file is not open"},
        {2, 0x38cfc195, "NULL argument"},
        {2, 0x38cfc196, "Could not read from file"},
        {2, 0x38cfc197, "Could not replace text in file"},
        {2, 0x38cfc198, "No separator between entry name and value"},
        {2, 0x38cfc199, "No terminating bracket on stanza name"},
        {2, 0x38cfc19a, "Cannot acquire a lock on stanza file"},
        {2, 0x38cfc19b, "File was opened in read-only mode"},
        {2, 0x38cfc19c, "Invalid argument"},
        {2, 0x38cfc19d, "Requested operation would block"},
        {2, 0x38cfc19e, "Permissions on stanza file prevent opening"},
        {2, 0x38cfc19f, "No memory"},
        {2, 0x38cfc1a0, "Unknown internal exception"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const char *text = textOf(kComponents[r.component], r.number);
        // Stops the test at a missing message, before its text is compared.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.text);
    }
}

// The expected rows stand in table order, which is not always the order of their numbers: in drel,
// "mgmt" with 0x38cf070b comes before "locks" with 0x38cf070a. Short and full names can differ
// too, as "locks" and "vodez.drn.lock" do, so neither can be derived from the other.
TEST(MsgTables, SubcomponentsAreListedInOrderAndTheirDescriptionsAreTheirFullNames)
{
    struct Sub { const char *shortName; const char *fullName; unsigned32 description; };
    const std::vector<std::vector<Sub>> expected = {
        {{"general", "vodez.wco.general", 0x38ad5708}, {"login", "vodez.wco.login", 0x38ad5709},
         {"pthread", "vodez.wco.pthread", 0x38ad570a}, {"rpc", "vodez.wco.rpc", 0x38ad570b},
         {"file", "vodez.wco.file", 0x38ad570c}, {"stream", "vodez.wco.stream", 0x38ad570d},
         {"socket", "vodez.wco.socket", 0x38ad570e}, {"ssl", "vodez.wco.ssl", 0x38ad570f}},
        {{"general", "vodez.drn.general", 0x38cf0708}, {"server", "vodez.drn.server", 0x38cf0709},
         {"mgmt", "vodez.drn.mgmt", 0x38cf070b}, {"locks", "vodez.drn.lock", 0x38cf070a},
         {"http", "vodez.drn.http", 0x38cf070c}, {"jct", "vodez.drn.jct", 0x38cf070d},
         {"ssl", "vodez.drn.ssl", 0x38cf070e}, {"idmap", "vodez.drn.idmap", 0x38cf070f},
         {"isv", "vodez.drn.isv", 0x38cf0710}, {"cache", "vodez.drn.cache", 0x38cf0711},
         {"sso", "vodez.drn.sso", 0x38cf0712}, {"cdsso", "vodez.drn.cdsso", 0x38cf0713},
         {"brynt", "vodez.drn.brynt", 0x38cf0714}, {"fsso", "vodez.drn.fsso", 0x38cf0715},
         {"su", "vodez.drn.su", 0x38cf0716}},
        {{"zqcore", "vodez.wms.zqcore", 0x38cfce10}, {"ferolin", "vodez.wms.ferolin", 0x38cfce11},
         {"drel", "vodez.wms.drel", 0x38cfce12}, {"zqmgrd", "vodez.wms.zqmgrd", 0x38cfce13},
         {"zqacld", "vodez.wms.zqacld", 0x38cfce14}, {"libzqacl", "vodez.wms.libzqacl", 0x38cfce15},
         {"zqpolicy", "vodez.wms.zqpolicy", 0x38cfce16}, {"object", "vodez.wms.object", 0x38cfce17},
         {"zqadmin", "vodez.wms.zqadmin", 0x38cfce18}},
        {{"general", "vodez.nsu.general", 0x38b9a708}, {"io", "vodez.nsu.io", 0x38b9a709}},
        {{"general", "vodez.adm.general", 0x38983096}, {"config", "vodez.adm.config", 0x38983097}},
    };
    // The outer index pairs each list with the component at the same position in kComponents.
    for (size_t c = 0; c < expected.size(); ++c) {
        const Component &component = kComponents[c];
        SCOPED_TRACE(component.name);
        const dce_svc_subcomp_s_t *row = component.subcomponents;
        for (const Sub &sub : expected[c]) {
            SCOPED_TRACE(sub.fullName);
            // The table carries no row count, only an end row. Stopping here keeps the walk from
            // running past that row when the table is shorter than expected.
            ASSERT_NE(row->sc_name, nullptr) << "table ends early";
            EXPECT_STREQ(row->sc_name, sub.shortName);
            EXPECT_STREQ(row->sc_descr, sub.fullName);
            EXPECT_EQ(row->sc_descr_msgid, sub.description);
            EXPECT_EQ(row->sc_level, 0u);
            // Ties the two tables together: the description number must exist among the same
            // component's messages and carry the same text. For webcore's "general", 0x38ad5708
            // must lead to "vodez.wco.general".
            const char *text = textOf(component, row->sc_descr_msgid);
            ASSERT_NE(text, nullptr) << "description not in the component's catalog";
            EXPECT_STREQ(text, row->sc_descr);
            ++row;
        }
        // The pointer now stands just behind the last expected row, so a subcomponent added to the
        // table but not to the list above fails here.
        EXPECT_EQ(row->sc_name, nullptr) << "all-zero row ends the table";
        EXPECT_EQ(row->sc_descr, nullptr);
        EXPECT_EQ(row->sc_descr_msgid, 0u);
        EXPECT_EQ(row->sc_level, 0u);
    }
}

} // namespace
