/* libCmdApiPexaDll: four commands to the command managers on this machine.
 *
 * Each function builds one command message and writes it, in pieces of at
 * most 1024 bytes, to its command manager's named pipe. It returns 1 when
 * every byte of the message was written, 0 otherwise; a 1 says nothing about
 * whether the receiver accepted or carried out the command, and no reply is
 * ever read.
 *
 *   cmpexaApi_purgeBlackList()            CMPEXAV2_PURGE_BLACK_LIST, no arguments,
 *                                         to the pipe Global\PexaModuleCommandManager
 *   cmpexaApi_putBlackList(first, second) CMPEXAV2_PUT_BLACK_LIST with the two
 *                                         strings, to Global\PexaModuleCommandManager
 *   cmpexaApi_putTiBlackList(first, second)
 *                                         CMPEXAV2_PUT_TI_BLACK_LIST (a threat-
 *                                         intelligence block list) with the two
 *                                         strings, to Global\PexaModuleCommandManager
 *   cmpexaApi_requestCertRenew()          CMDHOV2_XDR_RENEW_CERT, no arguments, to
 *                                         the pipe Corvane Quarle Command Handler Manager
 *
 * Strings: first and second are zero-terminated 8-bit strings. They travel
 * byte for byte, with no conversion of character set and no check of their
 * content (their meaning is the receiver's), first before second. Neither is
 * changed or kept after the call. A message past 2 MiB is written to a
 * temporary file, and only that file's path travels on the pipe.
 *
 * Blocking: a call returns once the whole message has been written or the
 * write has failed, and within 60 seconds in any case, whatever the command
 * manager does (busy, silent, reading slowly) and whatever signals the
 * process takes meanwhile. While every instance of the pipe is busy it waits
 * for one to come free, up to 5 seconds at a time (a wait that runs out ends
 * the call); a write that makes no progress for 30 seconds fails sooner.
 * The call's log lines wait at most 100 ms each, never past the bound.
 *
 * Threads: any number of calls may run at the same time, from any threads;
 * each builds its own message and opens its own connection.
 *
 * Errors: after a 0 return, errno (Linux) or GetLastError() (Windows) holds the
 * cause, one of:
 *
 *   cause                                     Linux (errno)   Windows
 *   no command manager is listening           ENOENT (2)      ERROR_FILE_NOT_FOUND (2)
 *   every instance stayed busy for 5          ETIMEDOUT       ERROR_TIMEOUT (1460)
 *   seconds, the manager took no data for
 *   30 seconds, or the 60-second bound ran
 *   out (it took the data too slowly)
 *   the manager closed its end while the      EPIPE,          ERROR_NO_DATA (232),
 *   message was being written                 ECONNRESET      ERROR_BROKEN_PIPE (109)
 *   the system had no resources for a write   ENOBUFS         ERROR_NO_SYSTEM_RESOURCES
 *   for about two seconds                                     (1450)
 *   the temporary file of a large message     EIO (5)         ERROR_WRITE_FAULT (29)
 *   could not be written whole
 *   a string argument is null                 EINVAL          ERROR_INVALID_PARAMETER (87)
 *   memory ran out                            ENOMEM          ERROR_NOT_ENOUGH_MEMORY (8)
 *   the pipe was refused otherwise            the system's code for the open (for
 *                                             example EMFILE; ERROR_ACCESS_DENIED)
 *
 * After a 1 return the value is unspecified.
 *
 * The header compiles as C89, C99 and later, and C++. */
#ifndef CMPEXA_API_H
#define CMPEXA_API_H

#include "cmpexa_export.h"
#include "cmpexa_version.h"

#if defined(__cplusplus)
#define CMPEXA_BOOL bool
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
#define CMPEXA_BOOL bool
#else
/* C89 has no boolean type. The functions return C's and C++'s bool, one byte
 * holding 0 or 1 on every ABI the library is built for. */
#define CMPEXA_BOOL unsigned char
#endif

#ifdef __cplusplus
extern "C" {
#endif

CMPEXA_EXPORT CMPEXA_BOOL cmpexaApi_purgeBlackList(void);
CMPEXA_EXPORT CMPEXA_BOOL cmpexaApi_putBlackList(const char* first, const char* second);
CMPEXA_EXPORT CMPEXA_BOOL cmpexaApi_putTiBlackList(const char* first, const char* second);
CMPEXA_EXPORT CMPEXA_BOOL cmpexaApi_requestCertRenew(void);

/* Types for hosts that load the module at run time. */
typedef CMPEXA_BOOL (*cmpexaApi_noArgs_fn)(void);
typedef CMPEXA_BOOL (*cmpexaApi_twoStrings_fn)(const char*, const char*);

#ifdef __cplusplus
}
#endif

#endif
