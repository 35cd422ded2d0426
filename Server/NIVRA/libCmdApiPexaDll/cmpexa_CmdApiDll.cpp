// The four exported commands. Each builds one V2 command message on the
// caller's stack, hands it to the sender of its command manager and reports
// whether every byte reached the pipe.
#include "cmpexa_api.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>

#include "CmdAPI/libCmdAPIConsoleV2/cmdao2_OutputCmd.h"
#include "NIVRA/libCmdApiPexa/cmpexa_OutputCmd.h"
#include "libUtilSerialization/cp_CCmdProtocolV2.h"
#include "libUtilSerialization/util_os_exception.h"
#include "liblogclient/logcl_LogPrint.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/error_codes.h"
#include "platform/handle.h"

namespace {

// Source lines of the log lines: log readers and their tooling key on these,
// so they stay fixed whatever the layout of this file.
constexpr int kPutBlackListEntryLine = 8;
constexpr int kPutBlackListInvalidLine = 13;
constexpr int kPutBlackListFailedLine = 20;
constexpr int kPutBlackListExceptionLine = 21;
constexpr int kPutBlackListExitLine = 24;

constexpr int kPutTiBlackListEntryLine = 30;
constexpr int kPutTiBlackListInvalidLine = 35;
constexpr int kPutTiBlackListFailedLine = 42;
constexpr int kPutTiBlackListExceptionLine = 43;
constexpr int kPutTiBlackListExitLine = 46;

constexpr int kPurgeBlackListEntryLine = 52;
constexpr int kPurgeBlackListFailedLine = 58;
constexpr int kPurgeBlackListExceptionLine = 59;
constexpr int kPurgeBlackListExitLine = 62;

constexpr int kRequestCertRenewEntryLine = 68;
constexpr int kRequestCertRenewFailedLine = 74;
constexpr int kRequestCertRenewExceptionLine = 75;
constexpr int kRequestCertRenewExitLine = 78;

// Lines without an invalid-input check carry 0 there.
struct ExportLines {
    int entry;
    int invalid;
    int failed;
    int exception;
    int exit;
};

struct ExportDesc {
    const wchar_t* name;
    const wchar_t* command;
    SendResult (*send)(CMsgSerializer&, const platform::Deadline&);
    const wchar_t* failedFormat;
    ExportLines lines;
};

constexpr ExportDesc kPutBlackList = {
    L"cmpexaApi_putBlackList",
    L"CMPEXAV2_PUT_BLACK_LIST",
    cmpexa_OutputCommand,
    L"%s - Unable to send black list to NIVRA.",
    {kPutBlackListEntryLine, kPutBlackListInvalidLine, kPutBlackListFailedLine,
     kPutBlackListExceptionLine, kPutBlackListExitLine}};

constexpr ExportDesc kPutTiBlackList = {
    L"cmpexaApi_putTiBlackList",
    L"CMPEXAV2_PUT_TI_BLACK_LIST",
    cmpexa_OutputCommand,
    L"%s - Unable to send Threat Intel black list to NIVRA.",
    {kPutTiBlackListEntryLine, kPutTiBlackListInvalidLine, kPutTiBlackListFailedLine,
     kPutTiBlackListExceptionLine, kPutTiBlackListExitLine}};

constexpr ExportDesc kPurgeBlackList = {L"cmpexaApi_purgeBlackList",
                                        L"CMPEXAV2_PURGE_BLACK_LIST",
                                        cmpexa_OutputCommand,
                                        L"%s - Unable to send purge black list command.",
                                        {kPurgeBlackListEntryLine, 0, kPurgeBlackListFailedLine,
                                         kPurgeBlackListExceptionLine, kPurgeBlackListExitLine}};

constexpr ExportDesc kRequestCertRenew = {
    L"cmpexaApi_requestCertRenew",
    L"CMDHOV2_XDR_RENEW_CERT",
    cmdao2_OutputCommand,
    L"%s - Unable to request CERT RENEW.",
    {kRequestCertRenewEntryLine, 0, kRequestCertRenewFailedLine, kRequestCertRenewExceptionLine,
     kRequestCertRenewExitLine}};

void LogException(const platform::Deadline& call, const ExportDesc& desc, const wchar_t* what) {
    LogPrintWithin(call, kLogError, CMPEXA_WFILE, desc.lines.exception, L"%s - exception: %s",
                   desc.name, what);
}

void LogNarrowException(const platform::Deadline& call, const ExportDesc& desc, const char* what) {
    LogPrintWithin(call, kLogError, CMPEXA_WFILE, desc.lines.exception, L"%s - exception: %S",
                   desc.name, what);
}

enum class Outcome { kSent, kNotSent, kException };

// Builds, fills and sends the message. No exception leaves: a host written in
// C cannot take one, so a failure to build the message is logged and counts
// as not sent. *cause gets the error that stopped the call.
Outcome BuildAndSend(const platform::Deadline& call, const ExportDesc& desc, bool withStrings,
                     const char* first, const char* second, std::optional<CMsgSerializer>& message,
                     std::uint32_t* cause) {
    try {
        message.emplace(desc.command, kStorageMemory);
        if (withStrings) *message << first << second;
        const SendResult result = desc.send(*message, call);
        if (result) return Outcome::kSent;
        *cause = result.Code();
        return Outcome::kNotSent;
    } catch (const OS::CException& e) {
        *cause = platform::LastError();
        LogException(call, desc, e.GetDescription().c_str());
    } catch (const std::bad_alloc& e) {
        *cause = platform::kErrorNoMemory;
        LogNarrowException(call, desc, e.what());
    } catch (const std::exception& e) {
        *cause = platform::LastError();
        LogNarrowException(call, desc, e.what());
    } catch (...) {
        *cause = platform::LastError();
        LogException(call, desc, L"unknown");
    }
    return Outcome::kException;
}

// withStrings: the export takes the two block-list strings. On false *cause
// holds the error to leave for the caller.
bool RunExport(const platform::Deadline& call, const ExportDesc& desc, bool withStrings,
               const char* first, const char* second, std::uint32_t* cause) {
    LogPrintWithin(call, kLogDebug, CMPEXA_WFILE, desc.lines.entry, L"%s - >>>", desc.name);
    if (withStrings && (first == nullptr || second == nullptr)) {
        *cause = platform::kErrorInvalidParameter;
        LogPrintWithin(call, kLogError, CMPEXA_WFILE, desc.lines.invalid, L"%s - Invalid input!!",
                       desc.name);
        return false;
    }

    // Declared here so that the message is destroyed after the exit line.
    std::optional<CMsgSerializer> message;
    const Outcome outcome = BuildAndSend(call, desc, withStrings, first, second, message, cause);
    if (outcome == Outcome::kNotSent) {
        LogPrintWithin(call, kLogError, CMPEXA_WFILE, desc.lines.failed, desc.failedFormat,
                       desc.name);
    }
    LogPrintWithin(call, kLogDebug, CMPEXA_WFILE, desc.lines.exit, L"%s - <<<", desc.name);
    return outcome == Outcome::kSent;
}

// The C boundary: nothing may escape, not even from the log calls. The call's
// one deadline starts here, and every wait inside takes what is left of it.
// After a 0 the cause, carried up as a value, becomes the thread's last error
// (errno) here and nowhere else.
bool Guarded(const ExportDesc& desc, bool withStrings, const char* first, const char* second) {
    std::uint32_t cause = 0;
    bool sent = false;
    try {
        const platform::Deadline call =
            platform::Deadline::After(platform::Env::Current().CallBoundMs());
        sent = RunExport(call, desc, withStrings, first, second, &cause);
    } catch (...) {
        sent = false;
    }
    if (!sent) platform::SetLastError(cause);
    return sent;
}

}  // namespace

extern "C" {

bool cmpexaApi_purgeBlackList(void) {
    return Guarded(kPurgeBlackList, false, nullptr, nullptr);
}

bool cmpexaApi_putBlackList(const char* first, const char* second) {
    return Guarded(kPutBlackList, true, first, second);
}

bool cmpexaApi_putTiBlackList(const char* first, const char* second) {
    return Guarded(kPutTiBlackList, true, first, second);
}

bool cmpexaApi_requestCertRenew(void) {
    return Guarded(kRequestCertRenew, false, nullptr, nullptr);
}

}  // extern "C"
