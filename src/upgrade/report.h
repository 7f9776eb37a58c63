/*
 * report.h - what quorvex-upgrade shows: text for a person, or one JSON
 * document (--json) for fleet tools.
 *
 * Text: one line per check, "ok    <what>" or "FAIL  <what>: <reason>",
 * after a line naming the release found and how.
 *
 * JSON (--json, every verb): one document on standard output, schema 1.
 * Every document: {"schema": 1, "command": "<verb>", "release": "3.7",
 *   "release_reason": "...", "interrupted": null or "<the one line>",
 *   "exit_status": <the exit status>}, then by verb:
 *   check:    "nothing_to_do", "ok", "junctions" (null when none imported),
 *             "checks": [{"id": "file.zq.conf", "status": "ok"|"fail",
 *                         "path": "..." or null, "reason": "..." or null,
 *                         "name": "...", "ok": bool, "detail": "..."}]
 *   plan:     as check, with "diffs": [{"file", "diff"}] and
 *             "steps": [{"id": "confcarry37", "title", "store": bool}]
 *   apply:    as check, with "backup_set" (path or null), "state",
 *             "steps": [{"id", "status": "done"|"failed"|"not run",
 *                        "seconds"}], "files": [{"path", "kind", "sha256_before",
 *                        "sha256_after"}]
 *   rollback: "backup_set", "state", "restored": [{"path", "kind", "sha256"}],
 *             "refused": [{"path", "reason"} (a host copy: "kind": "host")], "removed": ["path", ...]
 *   status:   "run_under_way" (holder or null), "backup_dir", "state_dir",
 *             "backup_sets": [{"name", "path", "release", "created",
 *             "state", "files": [{"original", "size", "sha256", "store",
 *             "kind"}]}]
 * A file's "kind" is "conf", "store" (a store file copied whole) or "host"
 * (a shared store's host copy: "path"/"original" is the store's location
 * with a URI's password as ****, the checksums are the copies')
 * Texts are UTF-8.  A text that held bytes that are not UTF-8 (a file's
 * name or contents) carries each such byte as the four characters \xNN
 * (hex) and each backslash of it doubled, so the bytes can be told back.
 */
#ifndef QUORVEX_UPGRADE_REPORT_H
#define QUORVEX_UPGRADE_REPORT_H

#include "backupset.h"
#include "checks.h"

#include <nlohmann/json.hpp>
#include <cstdio>

namespace upgrade {

/* The first fields of every document. */
nlohmann::json documentHead(const char *command, const Installation &installation,
                            const std::string &interrupted);
/* Prints the document with every text that is not UTF-8 escaped as above. */
void printJson(nlohmann::json doc);
/* The escaping of one text (unchanged when it is UTF-8). */
std::string utf8Escaped(const std::string &text);

/* Every check, or only the failing ones (the plan repeats no passed check). */
void printChecks(const CheckReport &report, FILE *out, bool failuresOnly = false);
/* Adds the check fields to a document. */
void addChecks(nlohmann::json &doc, const CheckReport &report);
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
