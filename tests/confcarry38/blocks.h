/*
 * blocks.h - the blocks the 3.8 rewriter inserts, byte for byte, as the 3.9
 * file must show them; written out apart from the rewriter's own tables so
 * that a slip in either shows.
 */
#ifndef ZQ_TEST_CONFCARRY38_BLOCKS_H
#define ZQ_TEST_CONFCARRY38_BLOCKS_H

#include <string>

namespace blocks {

// The number in a block's name is that of the rule that inserts it; the gaps (3, 4 and 12 to 20)
// are rules that insert no block. This one has no leading blank line and ends in a bare "#",
// because it goes between the copied heading lines and the input that follows the dropped ones.
inline const std::string kBlock1 =
    "# This parameter specifies the maximum number of bytes to\n"
    "# read in as content from the body of requests for use in\n"
    "# dynurl, authentication, and request caching.\n"
    "#\n"
    "# 1) This impacts dynurl because the query portion of a\n"
    "#    POST request URI is contained in the request body.\n"
    "#\n"
    "# 2) This impacts forms authentication, because this limits\n"
    "#    the size of the POST data that will be processed\n"
    "#    when performing such authentication\n"
    "#\n"
    "# 3) This affects the amount of data that quorvex will cache\n"
    "#    for users who must authenticate before their request can be\n"
    "#    fulfilled. This affects all request that have bodies\n"
    "#    (POSTs, PUTs, etc.).\n"
    "#\n";

// This follows the renamed setting, whose value brings its own newline from the input, so the
// leading newline gives an empty line. With "post-max-read = 4096" the output is
// "request-body-max-read =  4096", with two blanks, then an empty line and this text. If the input
// ends without a newline, the leading one merely ends the setting.
inline const std::string kBlock2 =
    "\n"
    "# When a user is prompted to authenticate before a request\n"
    "# can be fullilled, the data from that request is cached\n"
    "# for processing afer the completion of the authentication.\n"
    "# The maximum amount of data cached per request is determined\n"
    "# by request-max-cache.\n"
    "# If you want to ensure that you will be caching all of\n"
    "# request-body-max-read worth of the body of request, you\n"
    "# must account for the maximum size of all the other request\n"
    "# components in this value.\n"
    "# Example: if you want to cache 2048 bytes of request bodies\n"
    "# and you anticipate that the maximum size of all request headers\n"
    "# and cookies will be 4096 bytes, you would:\n"
    "# 1)  set request-body-max-read = 2048\n"
    "# 2)  set request-max-cache = 2048 + 4096 = 6144\n"
    "request-max-cache = 8192\n\n";

// Two whole stanzas go in front of [ssl], and the closing blank line sets that header apart. The
// text contains "bind-pwd =", which is also an anchor, but inserted text is not matched against
// the rules, so the password carried to hv-user-pwd still comes from the input. Strings defined
// later in a source file that includes this header may be built from the block, as it is
// initialized before them.
inline const std::string kBlock5 =
    "\n"
    "[uraf-ad]\n"
    "###############################\n"
    "# Active Directory Configuration Settings\n"
    "###############################\n"
    "\n"
    "ad-server-config = < AD registry config file for HV>\n"
    "bind-id = <identity for current server\n"
    "bind-pwd = <pwd for current server\n\n"
    "[uraf-tesselar]\n"
    "###############################\n"
    "# Tesselar Configuration Settings\n"
    "###############################\n"
    "\n"
    "tesselar-server-config = <Tesselar registry config file for HV\n"
    "bind-id = <identity for current server\n"
    "bind-pwd = <pwd for current server\n\n";

// The block opens its own stanza, so it must stand completely before [authentication-mechanisms]:
// a setting placed after that header would belong to the wrong stanza. Its three settings leave
// reauthentication off, the lifetime unreset and the extension at 0 seconds.
inline const std::string kBlock6 =
    "\n"
    "[reauthentication]\n"
    "#-------------------------\n"
    "# REAUTHENTICATION\n"
    "#-------------------------\n\n"
    "# Prompt users to reauthenticate if their entry in the Quorvex\n"
    "# credential cache has timed out due to inactivity\n"
    "#\n"
    "# If set to 'no', entries in the cache will be deleted when the\n"
    "# inactive time out is reached.\n"
    "#\n"
    "# If set to 'yes', entries in the cache will be retained until the\n"
    "# cache lifetime timeout is reached. If the inactivity timeout has\n"
    "# been reached and the client mkes another request before the cache\n"
    "# lifetime timeout is reached, they will be prompted to reauthenticate.\n\n"
    "reauth-for-inactive = no\n\n"
    "# Reset the lifetime timer for Quorvex credential cache entries\n"
    "# following successful reauthentication.\n"
    "# This applies to reauthentication resulting from either inactivity or\n"
    "# from security policy\n"
    "reauth-reset-lifetime = no\n\n"
    "# Time in seconds that the credential cache entry lifetime timer should\n"
    "# be extended to allow clients to complete a reauthentication.\n"
    "# A value of 0 indicate that the lifetime timer will not be extended.\n"
    "# This applies to any clients who are required to log in who\n"
    "# already have an existing cache entry, including clients stepping up and\n"
    "# clients performing reauthentication resulting from either inactivity or\n"
    "# from security policy.\n"
    "reauth-extend-lifetime = 0\n\n";

// There is no stanza header here, so these lines join whatever stanza stands before [ssl-qop]. All
// the settings are commented out and so change nothing until someone enables one. The single
// newline at the end puts [ssl-qop] directly under the last line.
inline const std::string kBlock7 =
    "\n"
    "# SWITCH USER\n"
    "#su-password    = <su-password-library>\n"
    "#su-token-card   = <su-token-card-library>\n"
    "#su-http-request = <su-http-request-library>\n"
    "#su-cdsso        = <su-cdsso-library>\n";

// Both settings are active and have no header of their own, so they belong to the stanza that ends
// where [content] begins. Moving the block behind that header would change which stanza they are
// read from.
inline const std::string kBlock8 =
    "\n"
    "#-------------------------\n"
    "# SENDING DOMAIN COOKIES\n"
    "#-------------------------\n\n"
    "# Allow quorvex to send domain cookies from a back-end to a client.\n"
    "# If set to no, then quorvex will filter the cookies and only allow\n"
    "# valid ones to be set as host cookies. If set t yes, all domain\n"
    "# cookies will be permitted\n"
    "allow-backend-domain-cookies = no\n\n"
    "#-------------------------\n"
    "# USER SESSION IDS\n"
    "#-------------------------\n"
    "# Enable/disable the creation and handling of user session ids.\n"
    "user-session-ids = yes\n\n";

// The anchor is a comment line, not a header, so this setting lands inside the stanza that already
// holds the logout page. The blank line at the end separates it from that comment.
inline const std::string kBlock9 =
    "\n"
    "# Page displayed after successful login\n"
    "login-success = login.html\n\n";

// Placed before [cgi], this setting closes the stanza above it. Unlike the login block it ends in
// one newline, so the header follows with no empty line, and a comparison must expect exactly
// that.
inline const std::string kBlock10 =
    "\n"
    "# Switch user management form\n"
    "switch-user = switchuser.html\n";

// The key "type" appears twice on purpose: the stanza is a list in which repeated keys are
// separate entries, so the second line does not replace the first.
inline const std::string kBlock11 =
    "\n"
    "[filter-content-types]\n"
    "#\n"
    "# Document content types that the server will filter in responses from\n"
    "# junctioned servers\n"
    "#\n"
    "# Format is:\n"
    "#    type = type-name\n"
    "#\n"
    "type = text/html\n"
    "type = text/vnd.wap.wml\n"
    "\n";

// This block starts without an empty line, so its ruler follows directly on the input line before
// [ldap]. The blank before the newline after "desirable to" is part of the expected bytes; an
// editor that strips trailing blanks would break the comparison.
inline const std::string kBlock21 =
    "#----------------------\n"
    "# SUPPRESSING SERVER IDENTITY\n"
    "#----------------------\n"
    "# The \"Server: Quorvex/version.number\" line for http requests can\n"
    "# be suppressed by setting this to \"yes.\" It may be desirable to \n"
    "# hide this information.\n"
    "suppress-server-identity = no\n"
    "\n";

// The anchor is the comment that introduces the LDAP entries, so both cache settings come in front
// of it in the same stanza. Zero for the size leaves the cache uninitialized, as the text itself
// says. The line ending in "CRL cache" also has a blank before its newline.
inline const std::string kBlock22 =
    "\n"
    "# The maximum number of entries in the Nimbrel CRL cache\n"
    "# (must be > 0 to initialize CRL Caching)\n"
    "nmr-crl-cache-size = 0\n"
    "\n"
    "# Lifetime timeout for individual entries in the Nimbrel CRL cache \n"
    "# (range: 0-86400 secs)\n"
    "nmr-crl-cache-entry-lifetime = 0\n"
    "\n";

// This one goes after its anchor line, not before it. The leading newline yields an empty line
// when the anchor line has its own newline, and otherwise ends that line. The anchor matches
// anywhere in a line, so a comment mentioning io-buffer-size also brings the block in.
inline const std::string kBlock23 =
    "\n"
    "# Maximum size, in bytes, of Quorvex generated HTTP Headers.\n"
    "# Headers over this size will be split across multiple\n"
    "# HTTP Headers.  A value of 0 disables this support.\n"
    "max-quorvex-header-size = 0\n";

// The header comes first with no empty line before it, and the stanza holds comments alone: it
// shows the format of an entry but sets none. The closing blank line keeps [e-community-sso] apart
// from it.
inline const std::string kBlock24 =
    "[failover-attributes]\n"
    "# Attributes from the user's credential that should be preserved through\n"
    "# failover.\n"
    "# The format of these entries is:\n"
    "#     attribute = <attribute-name>\n"
    "\n";

} // namespace blocks

#endif
