// The serviceability start-up, each scenario in a child process of its own:
// it changes the environment, the locale, init_svc and the install
// directory's once-control, and registers components with the stand-in.
#include "envtools_internal.h"
#include "freshprocess.h"
#include "hvsvc_standin.h"
#include "installutils.h"
#include "webmsg.h"
#include "webmsg_internal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <syslog.h>

namespace {

// Goes to webmsg_init and is expected back as the log ident and as the library's program name. The
// expected texts below spell it out as "svcprog", so they must change together with it.
const char kProgram[] = "svcprog";
// Two directories with two entries each, the first ending in .cat and the second without. The
// order is part of the expectation, because a catalogue search takes the first entry that matches:
// the install directory comes before the suite's.
const char kFullNlspath[] =
    "/opt/vodez/nls/msg/%L/%N.cat:/opt/vodez/nls/msg/%L/%N:"
    "/opt/Halvane/nls/msg/%L/%N.cat:/opt/Halvane/nls/msg/%L/%N";
// Compared character for character. On standard error the tests expect a status in brackets and a
// newline after it, while the system log line carries this text alone.
const char kSvcFailed[] = "Cannot initialize DCE servicibility messages";

// What start-up did with the system log, one line per call.
std::string systemLog;

// Option and facility are turned into words so that a mismatch reads clearly in the failure text.
// The options are compared for equality, so one flag more or less than LOG_CONS and LOG_NDELAY
// gives "other-options".
void watchOpen(const char *ident, int option, int facility)
{
    systemLog += std::string("open ") + ident +
                 (option == (LOG_CONS | LOG_NDELAY) ? " cons|ndelay" : " other-options") +
                 (facility == LOG_USER ? " user\n" : " other-facility\n");
}
// The priority must be exactly LOG_CRIT. With a facility combined into it, as in LOG_CRIT |
// LOG_USER (2 | 8 = 10), the line would be recorded as "other". The text is kept just as it is
// handed over.
void watchLine(int priority, const char *text)
{
    systemLog += (priority == LOG_CRIT ? std::string("crit ") : std::string("other ")) + text + "\n";
}
void watchClose(void) { systemLog += "close\n"; }

// Puts the three recorders in place of the system log calls and empties the record. The hooks are
// not put back afterwards, so this belongs inside a fresh process, where they end with the child.
void watchSystemLog()
{
    zq_svc_openlog = watchOpen;
    zq_svc_syslog = watchLine;
    zq_svc_closelog = watchClose;
    systemLog.clear();
}

// The usual starting state: nothing set, another web directory.
void startFromCleanEnvironment()
{
    // The child inherits the environment of whoever runs the tests, so these two must be removed
    // before a case can rely on them being unset.
    unsetenv("HV_SVC_ROUTING_FILE");
    unsetenv("NLSPATH");
    // A value that start-up would not choose by itself. Afterwards "/opt/vodez" proves that the
    // variable was replaced, and "/elsewhere" proves that the step was skipped.
    setenv("HVWEBDIR", "/elsewhere", 1);
    watchSystemLog();
}

// Runs webmsg_init with standard error captured; gives the result.
int startUp(std::string &err)
{
    // Neither 0 nor 1, the two results the tests expect, so a result that was never assigned
    // cannot pass for a real one.
    int result = -1;
    // The lambda stores the result by reference while its output is being captured. The captured
    // text replaces what err held, so one string can serve several start-ups in a row.
    err = svctest::withoutLines(svctest::stderrOf([&] { result = webmsg_init(kProgram); }));
    return result;
}

// Expects the first `registered` handles to be set and the rest to be null; with 2, webcore and
// drl are set and the other three null. The value runs from 0 to 5.
void checkHandles(svctest::Checks &check, int registered)
{
    // Listed in the order in which start-up registers the components. The check depends on it,
    // since registration stops at the first failure.
    dce_svc_handle_s_t *const handles[] = {webcore_svc_handle, drl_svc_handle, webmisc_svc_handle,
                                           nsupper_svc_handle, adm_svc_handle};
    for (int i = 0; i < 5; ++i)
        check.that((handles[i] != nullptr) == (i < registered),
                   "handle " + std::to_string(i) + (i < registered ? " set" : " still null"));
}

// Both calls must share one process, because the second is a no-op only through the state the
// first one left, with init_svc at 1.
TEST(SvcStartup, FullStartUpSetsEverythingAndASecondCallTouchesNothing)
{
    // Before the second call, the locale and the variables get values that a real start-up would
    // overwrite, so any step that ran would show. The armed failure works as a probe: it is used
    // up by the next hv_svc_set_progname, so getting 0x99 from the direct call at the end proves
    // that start-up did not make that call.
    IN_FRESH_PROCESS(check, {
        startFromCleanEnvironment();
        setenv("LC_ALL", "C.UTF-8", 1);
        std::string err;
        check.same(startUp(err), 1, "result");
        check.same(err, "", "standard error");
        check.same(init_svc, 1, "init_svc");
        check.same(setlocale(LC_ALL, nullptr), "C.UTF-8", "locale from the environment");
        check.same(systemLog, "open svcprog cons|ndelay user\nclose\n", "system log");
        check.same(getenv("HV_SVC_ROUTING_FILE"), "/opt/vodez/etc/routing", "routing file");
        check.same(getenv("HVWEBDIR"), "/opt/vodez", "HVWEBDIR");
        check.same(getenv("NLSPATH"), kFullNlspath, "NLSPATH");
        check.same(hv_standin_nlx_dir(), "/opt/Halvane/nls/NLX", "national-language directory");
        check.same(hv_standin_progname(), kProgram, "program name");
        check.same(hv_standin_registrations(), 5, "registrations");
        checkHandles(check, 5);

        // Once up, a second call is a no-op.
        setlocale(LC_ALL, "C");
        unsetenv("HV_SVC_ROUTING_FILE");
        setenv("HVWEBDIR", "/again", 1);
        setenv("NLSPATH", "/mine", 1);
        systemLog.clear();
        hv_standin_fail_call("hv_svc_set_progname", 1, 0x99);
        check.same(startUp(err), 1, "second result");
        check.same(err, "", "second standard error");
        check.same(systemLog, "", "second system log");
        check.same(setlocale(LC_ALL, nullptr), "C", "locale untouched");
        check.same(getenv("HV_SVC_ROUTING_FILE"), nullptr, "routing file untouched");
        check.same(getenv("HVWEBDIR"), "/again", "HVWEBDIR untouched");
        check.same(getenv("NLSPATH"), "/mine", "NLSPATH untouched");
        check.same(hv_standin_registrations(), 5, "no new registrations");
        error_status_t status = 0;
        hv_svc_set_progname("other", &status);
        check.same(status, 0x99, "the library was not called: its pending failure is still due");
    });
}

// An empty value counts as set: "" stays "", and only a missing variable receives the default
// below the install directory. HVWEBDIR follows another rule and is replaced in all three cases.
TEST(SvcStartup, RoutingFileIsSetOnlyWhenUnset)
{
    // A null `before` means that the variable is not set at all, which is a different case from
    // the empty string.
    struct Case { const char *before; const char *after; };
    const Case cases[] = {
        {nullptr, "/opt/vodez/etc/routing"},
        {"", ""},
        {"/var/my/routing", "/var/my/routing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(svctest::Checks::shown(c.before));
        // A process for each case is required: after one successful start-up init_svc is 1, and
        // the next call would return 1 without looking at the variable.
        IN_FRESH_PROCESS(check, {
            startFromCleanEnvironment();
            svctest::setVariable("HV_SVC_ROUTING_FILE", c.before);
            std::string err;
            check.same(startUp(err), 1, "result");
            check.same(getenv("HV_SVC_ROUTING_FILE"), c.after, "routing file");
            check.same(getenv("HVWEBDIR"), "/opt/vodez", "HVWEBDIR replaced");
        });
    }
}

// Here an empty value is treated like a missing one, unlike the routing file, so no stray colon is
// left at the end. A value that is not empty follows the four standard entries after one colon.
TEST(SvcStartup, SearchPathPutsTheInstallDirectoryFirstAndKeepsAnEarlierValueLast)
{
    struct Case { const char *before; std::string after; };
    const Case cases[] = {
        {nullptr, kFullNlspath},
        {"", kFullNlspath},
        {"/usr/share/%L/%N", std::string(kFullNlspath) + ":/usr/share/%L/%N"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(svctest::Checks::shown(c.before));
        IN_FRESH_PROCESS(check, {
            startFromCleanEnvironment();
            svctest::setVariable("NLSPATH", c.before);
            std::string err;
            check.same(startUp(err), 1, "result");
            check.same(err, "", "standard error");
            check.same(getenv("NLSPATH"), c.after, "NLSPATH");
        });
    }
}

// An incomplete search path is reported but does not change the result: start-up still returns 1
// and registers all five components.
TEST(SvcStartup, UnknownDirectoriesLeaveTheSearchPathShortButStartUpGoesOn)
{
    // The failure is armed by call number, so this block relies on start-up asking for the
    // national-language directory first and the suite's second. Without the suite's directory
    // NLSPATH is not set at all, even though the install directory is known.
    IN_FRESH_PROCESS(check, {
        // The suite's directory unknown: the second path asked for.
        startFromCleanEnvironment();
        hv_standin_fail_call("hv_get_path", 2, 0);
        std::string err;
        check.same(startUp(err), 1, "result");
        check.same(err, "Cannot initialize NLSPATH.", "standard error, without a newline");
        check.same(systemLog,
                   "open svcprog cons|ndelay user\ncrit Cannot initialize NLSPATH.\nclose\n",
                   "system log");
        check.same(getenv("NLSPATH"), nullptr, "NLSPATH");
        check.same(getenv("HVWEBDIR"), "/opt/vodez", "HVWEBDIR");
        check.same(hv_standin_registrations(), 5, "registrations");
        checkHandles(check, 5);
    });
    // Failing the first path request instead leaves only the national-language directory null.
    // This loss is silent: the search path is complete and nothing is written to standard error.
    IN_FRESH_PROCESS(check, {
        // The national-language directory unknown: nothing else changes.
        startFromCleanEnvironment();
        hv_standin_fail_call("hv_get_path", 1, 0);
        std::string err;
        check.same(startUp(err), 1, "result");
        check.same(err, "", "standard error");
        check.same(hv_standin_nlx_dir(), nullptr, "national-language directory");
        check.same(getenv("NLSPATH"), kFullNlspath, "NLSPATH");
    });
    // The order matters. The install directory is asked for while allocation fails, and that null
    // answer is remembered. The allocator is restored before start-up, so the short path comes
    // from the remembered answer and not from new allocation failures.
    IN_FRESH_PROCESS(check, {
        // The install directory unknown: only the suite's entries, and
        // neither directory variable is touched.
        startFromCleanEnvironment();
        zq_env_malloc = [](size_t) -> void * { return nullptr; };
        check.same(get_vodez_install_dir(), nullptr, "install directory");
        zq_env_malloc = malloc;
        std::string err;
        check.same(startUp(err), 1, "result");
        check.same(err, "Cannot initialize NLSPATH.", "standard error");
        check.same(getenv("NLSPATH"), "/opt/Halvane/nls/msg/%L/%N.cat:/opt/Halvane/nls/msg/%L/%N",
                   "NLSPATH");
        check.same(getenv("HV_SVC_ROUTING_FILE"), nullptr, "routing file");
        check.same(getenv("HVWEBDIR"), "/elsewhere", "HVWEBDIR");
        check.same(hv_standin_registrations(), 5, "registrations");
    });
}

// The reverse of the unknown install directory: the directory is looked up while allocation still
// works, so it is known, and only the later allocations for the variables fail. The earlier values
// must survive, "/mine" included, and the registrations do not depend on this allocator.
TEST(SvcStartup, FailedEnvironmentAllocationsLeaveTheVariablesAsTheyWere)
{
    IN_FRESH_PROCESS(check, {
        startFromCleanEnvironment();
        setenv("NLSPATH", "/mine", 1);
        check.same(get_vodez_install_dir(), "/opt/vodez", "install directory");
        zq_env_malloc = [](size_t) -> void * { return nullptr; };
        std::string err;
        check.same(startUp(err), 1, "result");
        zq_env_malloc = malloc;
        check.same(err, "Cannot initialize NLSPATH.", "standard error");
        check.same(getenv("NLSPATH"), "/mine", "NLSPATH");
        check.same(getenv("HV_SVC_ROUTING_FILE"), nullptr, "routing file step skipped");
        check.same(getenv("HVWEBDIR"), "/elsewhere", "HVWEBDIR");
        check.same(hv_standin_registrations(), 5, "registrations");
    });
}

// A refused name leaves init_svc at 0, and that is what makes the next call run the whole start-up
// again instead of returning early. Steps done before the refusal, such as setting HVWEBDIR, are
// not undone.
TEST(SvcStartup, RefusedProgramNameEndsStartUpAndLetsALaterCallTryAgain)
{
    // The failure is armed for the first call only, so the second start-up gets through. The
    // status is printed in hexadecimal, padded with spaces to eight places: 0x5a becomes "0x", six
    // spaces and "5a".
    IN_FRESH_PROCESS(check, {
        startFromCleanEnvironment();
        hv_standin_fail_call("hv_svc_set_progname", 1, 0x5a);
        std::string err;
        check.same(startUp(err), 0, "result");
        check.same(err, std::string(kSvcFailed) + "(status 0x      5a)\n", "standard error");
        check.same(systemLog, std::string("open svcprog cons|ndelay user\ncrit ") + kSvcFailed + "\n",
                   "system log: stays open");
        check.same(init_svc, 0, "init_svc");
        check.same(hv_standin_registrations(), 0, "registrations");
        check.same(getenv("HVWEBDIR"), "/opt/vodez", "HVWEBDIR set before the name");

        check.same(startUp(err), 1, "second result");
        check.same(err, "", "second standard error");
        check.same(hv_standin_registrations(), 5, "second registrations");
    });
}

// Whichever of the two calls is refused, webcore's failure gives a result of 0 although init_svc
// is already 1. A later call therefore returns 1 without registering the components that are still
// missing.
TEST(SvcStartup, WebcoreFailingEndsStartUpWithItsReportAndTheTwoLines)
{
    // `call` is the library call refused on its first use, and `report` is the line expected ahead
    // of the general failure line. The same status appears in two forms: 0x00000bad in the report,
    // padded with spaces in the general line.
    struct Case { const char *call; std::string report; };
    const Case cases[] = {
        {"hv_svc_register",
         "svcprog: 0x38ad5097: Could not initialize serviceability component (wzq, 0x00000bad) "
         "[src/ZQCore/msg/webmsg]\n"},
        {"hv_msg_define_msg_table",
         "svcprog: 0x38ad5098: Could not register serviceability message table (wzq, 0x00000bad) "
         "[src/ZQCore/msg/webmsg]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // The registration count is read before the second start-up instead of being fixed,
        // because it depends on the case: a refused registration is not counted, while a refused
        // message table comes after one that was.
        IN_FRESH_PROCESS(check, {
            startFromCleanEnvironment();
            hv_standin_fail_call(c.call, 1, 0xbad);
            std::string err;
            check.same(startUp(err), 0, "result");
            check.same(err, c.report + kSvcFailed + "(status 0x     bad)\n", "standard error");
            check.same(systemLog, std::string("open svcprog cons|ndelay user\ncrit ") + kSvcFailed + "\n",
                       "system log: stays open");
            check.same(init_svc, 1, "init_svc");
            check.that(drl_svc_handle == nullptr, "drel not registered");

            // Serviceability counts as up from the accepted name on.
            unsigned before = hv_standin_registrations();
            check.same(startUp(err), 1, "second result");
            check.same(err, "", "second standard error");
            check.same(hv_standin_registrations(), before, "no new registrations");
        });
    }
}

// Unlike a webcore failure, this writes no critical line to the system log and no general failure
// line. Standard error gets two reports with the same status, for example one with "wdl" and then
// one with "drn".
TEST(SvcStartup, LaterComponentFailingIsReportedByCodeAndByName)
{
    // `nth` counts uses of `call`, and `registered` is how many registrations succeeded. Refusing
    // registration 4 leaves 3, but refusing message table 4 leaves 4, because a component is
    // registered before its table is defined.
    struct Case { const char *call; unsigned nth; int registered; std::string err; };
    const char *const init = "svcprog: 0x38ad5097: Could not initialize serviceability component ";
    const char *const table = "svcprog: 0x38ad5098: Could not register serviceability message table ";
    const char *const at = " [src/ZQCore/msg/webmsg]\n";
    // The std::string in the middle of each sum is needed, since the pieces around it are plain
    // pointers and cannot be added to each other. In the last case only the first line speaks of
    // the message table; the second keeps the initialization text.
    const Case cases[] = {
        {"hv_svc_register", 2, 1,
         init + std::string("(wdl, 0x00000077)") + at + init + "(drn, 0x00000077)" + at},
        {"hv_svc_register", 3, 2,
         init + std::string("(wwm, 0x00000077)") + at + init + "(wms, 0x00000077)" + at},
        {"hv_svc_register", 4, 3,
         init + std::string("(wns, 0x00000077)") + at + init + "(nsu, 0x00000077)" + at},
        {"hv_svc_register", 5, 4,
         init + std::string("(wad, 0x00000077)") + at + init + "(adm, 0x00000077)" + at},
        // The message table refused after a successful registration.
        {"hv_msg_define_msg_table", 4, 4,
         table + std::string("(wns, 0x00000077)") + at + init + "(nsu, 0x00000077)" + at},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        IN_FRESH_PROCESS(check, {
            startFromCleanEnvironment();
            hv_standin_fail_call(c.call, c.nth, 0x77);
            std::string err;
            check.same(startUp(err), 0, "result");
            check.same(err, c.err, "standard error");
            check.same(systemLog, "open svcprog cons|ndelay user\n", "system log: stays open");
            check.same(init_svc, 1, "init_svc");
            check.same(hv_standin_registrations(), c.registered, "registrations");
            if (std::string(c.call) == "hv_svc_register")
                checkHandles(check, c.registered);
            else
                check.that(nsupper_svc_handle != nullptr && adm_svc_handle == nullptr,
                           "registered nsupper kept its handle, adm not reached");
        });
    }
}

} // namespace
