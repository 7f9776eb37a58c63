/*
 * zqmsgnums.h - the message numbers that the proxy's programs report with
 * or look up.  Their texts are in the component message tables
 * (zqmsgtables.h); the numbers of one component share their upper 20 bits.
 */
#ifndef ZQ_MSGNUMS_H
#define ZQ_MSGNUMS_H

/* webcore */
#define ZQ_MSG_COMPONENT_INIT_FAILED  0x38ad5097u /* (%s, 0x%8.8lx) */
#define ZQ_MSG_TABLE_REGISTER_FAILED  0x38ad5098u /* (%s, 0x%8.8lx) */
#define ZQ_MSG_CONFIG_OPEN_FAILED     0x38ad509au /* (%s, %d) */
#define ZQ_MSG_CONFIG_ITEM_MISSING    0x38ad509cu /* (%s, %s) */
#define ZQ_MSG_STANZA_FUNCTION_ERROR  0x38ad51d1u /* (%s) ... %s/%s */
#define ZQ_MSG_UNSUPPORTED_ITEM_TYPE  0x38ad51d2u /* (%d) */

/* webmisc: the stanza library's error descriptions, one per table row */
#define ZQ_MSG_STANZA_FIRST_ERROR     0x38cfc193u
#define ZQ_MSG_STANZA_DODGY_ERROR     0x38cfc1a0u

#endif /* ZQ_MSGNUMS_H */
