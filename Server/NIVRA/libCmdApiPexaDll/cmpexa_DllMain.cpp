// The module's entry point. Loading does no work beyond constant-initialised
// statics. At FreeLibrary the level map lets go of its view and section, so
// that a load and unload cycle leaves nothing behind; at process exit
// (reserved not null) nothing is torn down: other threads may still be inside
// an export, and everything they can reach stays whole until the end.
#include "liblogclient/logcl_CLogLevelMap.h"

namespace {

constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH

}  // namespace

extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
    if (reason == kProcessDetach && reserved == nullptr) logcl::TearDownLevelMapAtUnload();
    return 1;
}
