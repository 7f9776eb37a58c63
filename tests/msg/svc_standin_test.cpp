// The serviceability stand-in: what the system relies on it for.
#include "hvsvc_standin.h"
#include "webmsg.h"
#include "zqmsgnums.h"
#include "zqmsgtables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SvcStandin, ReportIsOneLineWithNumberFilledTextAndSource)
{
    testing::internal::CaptureStderr();
    // The macro reports the line it is expanded on, so this line must stay directly above the
    // ZQ_REPORT call.
    int line = __LINE__ + 1;
    ZQ_REPORT("src/ZQCore/cfgfile", "%s%d", ZQ_MSG_CONFIG_OPEN_FAILED, "/etc/zq.conf", 10);
    // Called without the macro, file and line are given by hand. The "%lx" in the argument format
    // needs an unsigned long, hence 0x2aul, which the catalog text shows as 0x0000002a.
    hv_svc_printf_withfile(nullptr, "src/x", 7, "%s%lx", 0, ZQ_SVC_ATTRIBUTES,
                           ZQ_MSG_COMPONENT_INIT_FAILED, "wdl", 0x2aul);
    // The empty last argument still fills its place, which leaves "ssl/." in the expected text.
    hv_svc_printf_withfile(nullptr, "src/x", 8, "%s%s%s", 0, ZQ_SVC_ATTRIBUTES,
                           ZQ_MSG_STANZA_FUNCTION_ERROR, "No memory", "ssl", "");
    std::string err = testing::internal::GetCapturedStderr();
    // The report starts with the name of the running program, so the expectation takes it from the
    // C library and survives a renamed test binary.
    std::string self = program_invocation_short_name;
    EXPECT_EQ(err,
              self + ": 0x38ad509a: Could not open configuration file (/etc/zq.conf, 10) "
                     "[src/ZQCore/cfgfile:" + std::to_string(line) + "]\n" +
              self + ": 0x38ad5097: Could not initialize serviceability component "
                     "(wdl, 0x0000002a) [src/x:7]\n" +
              self + ": 0x38ad51d1: Error msg returned from stanza function: (No memory). "
                     "For entry: ssl/. [src/x:8]\n");
}

TEST(SvcStandin, ArgumentTextsAreNeverReadAsFormats)
{
    testing::internal::CaptureStderr();
    // If an argument were used as a format, "%n" would make printf write through an argument that
    // does not exist. The expected text shows the characters copied as they are.
    ZQ_REPORT("src/t", "%s%s", ZQ_MSG_CONFIG_ITEM_MISSING, "%s%n%x", "100%");
    // Number 1 has no catalog text, so the arguments are printed after the notice, parted by
    // blanks, and are not lost.
    ZQ_REPORT("src/t", "%s%d", 0x1u, "lost", 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Configuration item missing (%s%n%x, 100%)"), std::string::npos) << err;
    EXPECT_NE(err.find("0x00000001: (no catalog text) lost 3"), std::string::npos) << err;
}

TEST(SvcStandin, CatalogKnowsEveryRowOfTheProxyTablesAndNothingElse)
{
    struct Table { const dce_msg_table_s_t *rows; unsigned32 count; };
    const Table tables[] = {{webcore_svc_g_table, webcore_svc_g_table_rows},
                            {drel_svc_g_table, drel_svc_g_table_rows},
                            {webmisc_svc_g_table, webmisc_svc_g_table_rows},
                            {nsupper_svc_g_table, nsupper_svc_g_table_rows},
                            {adm_svc_g_table, adm_svc_g_table_rows}};
    for (const Table &t : tables) {
        for (unsigned32 i = 0; i < t.count; ++i) {
            error_status_t status = 0;
            SCOPED_TRACE(t.rows[i].message);
            // Two pointers are compared: the catalog must hand out the table's own text, not a
            // copy.
            EXPECT_EQ(hv_msg_get_msg(t.rows[i].message, &status), t.rows[i].text);
            // The first row of a table has no row before it to compare with.
            if (i > 0) {
                EXPECT_LT(t.rows[i - 1].message, t.rows[i].message) << "rows in ascending order";
            }
        }
    }
    error_status_t status = 0;
    EXPECT_EQ(hv_msg_get_msg(1, &status), nullptr);
    // This number falls inside the range in use, between 0x38ad5097 and 0x38ad509a, so a lookup
    // that settles for the nearest row would be caught.
    EXPECT_EQ(hv_msg_get_msg(0x38ad5099, &status), nullptr);
}

TEST(SvcStandin, NamedCallFailsOnceOnTheRequestedCall)
{
    hv_standin_reset();
    // The count starts at the next call: 2 lets one registration through and fails the one after
    // it with status 0x1234.
    ASSERT_EQ(hv_standin_fail_call("hv_svc_register", 2, 0x1234), 0);
    // 99 is neither outcome, so reading 0 afterwards proves that the call wrote the status.
    error_status_t status = 99;
    EXPECT_NE(hv_svc_register(webcore_svc_table, "wzq", &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(hv_svc_register(drl_svc_table, "wdl", &status), nullptr);
    EXPECT_EQ(status, 0x1234u);
    // The same call succeeds now, because a requested failure is used up when it happens.
    EXPECT_NE(hv_svc_register(drl_svc_table, "wdl", &status), nullptr);
    EXPECT_EQ(status, 0u);

    // This call has no status argument, so its failure shows only as a null result.
    ASSERT_EQ(hv_standin_fail_call("hv_get_path", 1, 0), 0);
    EXPECT_EQ(hv_get_path("/opt/Halvane"), nullptr);
    EXPECT_STREQ(hv_get_path("/opt/Halvane"), "/opt/Halvane");
    EXPECT_EQ(hv_standin_fail_call("no_such_call", 1, 1), -1);
    hv_standin_reset();
}

TEST(SvcStandin, SeveralPendingFailuresOfOneCallEachFailTheirOwnCall)
{
    hv_standin_reset();
    // Asked in either order, failures due at the 1st and 2nd next call
    // fail exactly those two calls.
    for (bool nearestFirst : {true, false}) {
        SCOPED_TRACE(nearestFirst ? "nearest asked first" : "nearest asked last");
        if (nearestFirst) {
            ASSERT_EQ(hv_standin_fail_call("hv_svc_set_progname", 1, 0xa), 0);
            ASSERT_EQ(hv_standin_fail_call("hv_svc_set_progname", 2, 0xb), 0);
        } else {
            // Asked in this order, the later request is the nearer one. It must neither replace
            // the pending one nor shift its count.
            ASSERT_EQ(hv_standin_fail_call("hv_svc_set_progname", 2, 0xb), 0);
            ASSERT_EQ(hv_standin_fail_call("hv_svc_set_progname", 1, 0xa), 0);
        }
        error_status_t status = 0;
        hv_svc_set_progname("p", &status);
        EXPECT_EQ(status, 0xau);
        hv_svc_set_progname("p", &status);
        EXPECT_EQ(status, 0xbu);
        // Both failures are used up, so the third call succeeds and the next round of the loop
        // starts with nothing pending.
        hv_svc_set_progname("p", &status);
        EXPECT_EQ(status, 0u);
    }
    hv_standin_reset();
}

} // namespace
