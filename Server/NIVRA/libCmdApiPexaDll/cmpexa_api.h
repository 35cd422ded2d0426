/* The four commands of libCmdApiPexaDll. Each returns 1 when the whole message
 * was written to its command manager's pipe, 0 otherwise. */
#ifndef CMPEXA_API_H
#define CMPEXA_API_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define CMPEXA_API __declspec(dllimport)
#else
#define CMPEXA_API
#endif

#ifndef CMPEXA_BUILDING_MODULE
CMPEXA_API bool cmpexaApi_purgeBlackList(void);
CMPEXA_API bool cmpexaApi_putBlackList(const char* first, const char* second);
CMPEXA_API bool cmpexaApi_putTiBlackList(const char* first, const char* second);
CMPEXA_API bool cmpexaApi_requestCertRenew(void);
#endif

/* Types for hosts that load the module at run time. */
typedef bool (*cmpexaApi_noArgs_fn)(void);
typedef bool (*cmpexaApi_twoStrings_fn)(const char*, const char*);

#ifdef __cplusplus
}
#endif

#endif
