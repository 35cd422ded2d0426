/* The export macro of libCmdApiPexaDll's public functions. The module's own
 * build defines CMPEXA_BUILDING_MODULE, so that the definitions see the same
 * prototypes as every caller and the compiler checks them against each other.
 * A host may define CMPEXA_EXPORT itself (for example empty, when it declares
 * the functions for run-time loading only). */
#ifndef CMPEXA_EXPORT_H
#define CMPEXA_EXPORT_H

#if !defined(CMPEXA_EXPORT)
#if defined(_WIN32)
#if defined(CMPEXA_BUILDING_MODULE)
#define CMPEXA_EXPORT __declspec(dllexport)
#else
#define CMPEXA_EXPORT __declspec(dllimport)
#endif
#else
#if defined(CMPEXA_BUILDING_MODULE)
#define CMPEXA_EXPORT __attribute__((visibility("default")))
#else
#define CMPEXA_EXPORT
#endif
#endif
#endif

#endif
