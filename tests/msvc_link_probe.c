/* Links as an MSVC program does (clang for the msvc target, lld-link, the MSVC
 * import library libCmdApiPexaDll.lib), without MSVC's headers or C runtime:
 * no C library, an entry point of its own. Sends the purge command; the exit
 * status is 0 when it was sent. */
#include "cmpexa_api.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void __stdcall ProbeMain(void) {
    ExitProcess(cmpexaApi_purgeBlackList() ? 0u : 1u);
}
