/*
 * parser_internal.h - what the backup reader's tests and fuzz target may
 * set.  Not for the programs.
 */
#ifndef ZQ_BACKFILL_PARSER_INTERNAL_H
#define ZQ_BACKFILL_PARSER_INTERNAL_H

#include <stddef.h>

/* Bytes read from the backup at a time (1 MiB by default; values below 128
 * count as 128).  Tests make it small so that pieces, markers and records
 * straddle the reads. */
extern size_t zq_parse_block_size;

#endif
