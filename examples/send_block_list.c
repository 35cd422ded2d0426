/* Sends a block list to the module's command manager and, when that fails,
 * says why: after a 0 return the library leaves the cause in errno (Linux) or
 * GetLastError() (Windows).
 *
 *   send_block_list [FIRST [SECOND]]
 *
 * Exit status: 0 sent, 1 not sent. */
#include <stdio.h>
#include <string.h>

#include "cmpexa_api.h"

#if defined(_WIN32)
#include <windows.h>

/* The failed call's error code and the system's text for it. */
static unsigned long LastError(char* text, size_t size) {
    const DWORD code = GetLastError();
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        NULL, code, 0, text, (DWORD)size, NULL);
    if (length == 0) {
        snprintf(text, size, "unknown error");
    }
    /* FormatMessage ends its text with a line break. */
    text[strcspn(text, "\r\n")] = '\0';
    return code;
}
#else
#include <errno.h>

static unsigned long LastError(char* text, size_t size) {
    const int code = errno;
    snprintf(text, size, "%s", strerror(code));
    return (unsigned long)code;
}
#endif

int main(int argc, char** argv) {
    const char* first = argc > 1 ? argv[1] : "192.0.2.1,198.51.100.0/24";
    const char* second = argc > 2 ? argv[2] : "203.0.113.7";

    printf("libCmdApiPexaDll %s\n", CMPEXA_VERSION_STRING);
    if (cmpexaApi_putBlackList(first, second)) {
        printf("block list sent\n");
        return 0;
    }
    {
        /* Read the cause before anything else can change it. */
        char text[256];
        const unsigned long code = LastError(text, sizeof text);
        fprintf(stderr, "block list not sent: %s (error %lu)\n", text, code);
    }
    return 1;
}
