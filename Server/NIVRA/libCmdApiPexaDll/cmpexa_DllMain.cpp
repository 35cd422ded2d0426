// The module's entry point. Loading does no work beyond the static objects'
// own initialisation, and unloading tears them down, so every notification
// only reports success.
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) {
    return 1;
}
