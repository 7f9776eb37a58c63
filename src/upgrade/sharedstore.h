/*
 * sharedstore.h - a policy store that a fleet shares (a PostgreSQL URI):
 * no backup set can hold it whole, and putting a whole copy back would
 * undo every other host's work since.  What a set holds instead is a host
 * copy: this host's own objects (its principal's memberships, its server
 * object, its server's tasks and junctions), taken and put back by the
 * store library (hvadmin_store.h) in one transaction each.  Objects the
 * fleet shares (objectspaces, ACLs, groups) are never written back.
 *
 * Each call opens its own context on the store named (the URI as given,
 * its password included, which never leaves this process except in the
 * steps' ZQ_POLICY_STORE); every message shows it with the password as
 * ****, as the library does.
 *
 * Error channel: false or HostRestore::Failed with one line in `error` /
 * `message`; nothing is printed.
 */
#ifndef QUORVEX_UPGRADE_SHAREDSTORE_H
#define QUORVEX_UPGRADE_SHAREDSTORE_H

#include <string>

namespace upgrade {

/* Empty when the store can be opened, else the store's own reason. */
std::string storeOpenProblem(const std::string &store);

/* The host copy as the library writes it, read in one transaction. */
bool exportHost(const std::string &store, const std::string &host, const std::string &server,
                std::string &copy, std::string &error);

enum class HostRestore {
    Done,
    Changed,   /* the host's rows are not those of `expected`: nothing changed */
    Failed,
};
/* Puts the copy's rows in place of the host's in one transaction.  With
 * `expected` (a copy taken right after the apply), only when the host's
 * rows are still those; `message` then names the rows that differ. */
HostRestore restoreHost(const std::string &store, const std::string &copy,
                        const std::string *expected, std::string &message);

} // namespace upgrade

#endif
