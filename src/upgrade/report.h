/*
 * report.h - what quorvex-upgrade shows: text for a person, or one JSON
 * document (--json) for fleet tools.
 *
 * Text: one line per check, "ok    <what>" or "FAIL  <what>: <reason>",
 * after a line naming the release found and how.
 *
 * JSON (check):  {"command": "check", "release": "3.7", "release_reason": "...",
 *                 "nothing_to_do": false, "ok": true, "junctions": 2,
 *                 "checks": [{"name": "...", "ok": true, "detail": "..."}, ...]}
 * JSON (plan):   the same, with "diffs": [{"file": "...", "diff": "..."}] and
 *                "store_steps": ["...", ...]
 * JSON (status): {"command": "status", "release": "...", "release_reason": "...",
 *                 "backup_dir": "...", "backup_sets": [{"name", "path", "release",
 *                 "created", "state", "files": [...]}]}
 */
#ifndef QUORVEX_UPGRADE_REPORT_H
#define QUORVEX_UPGRADE_REPORT_H

#include "backupset.h"
#include "checks.h"

#include <nlohmann/json.hpp>
#include <cstdio>

namespace upgrade {

/* Every check, or only the failing ones (the plan repeats no passed check). */
void printChecks(const CheckReport &report, FILE *out, bool failuresOnly = false);
nlohmann::json checksJson(const char *command, const CheckReport &report);
nlohmann::json setJson(const BackupSet &set, const std::string &state);

/*
 * A unified diff of a configuration file with the values of its secrets
 * replaced by "********": entries (commented out or not) whose name ends in
 * "pwd", "passwd", "password" or "secret", whatever the case.  An empty
 * value stays empty, so that setting or clearing a secret still shows.
 * The plan goes to terminals and logs; the files themselves are not
 * changed.
 */
std::string hideSecrets(const std::string &diff);

} // namespace upgrade

#endif
