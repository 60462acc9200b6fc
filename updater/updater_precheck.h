// Pieces shared by the files of the compatibility precheck (-p): the answer
// file, the localized texts and the formatting of one text into another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olibc_list.h"

// Answer file of the precheck, read by the web interface.
constexpr const char* UPDT_PRECHECK_RESULT_FILE = "/tmp/customized_reason";

// Exit code of a precheck that has something to tell or failed.
constexpr int UPDT_PRECHECK_REPORT = 62;

// Owner of a string list (null allowed); the list may be replaced through
// &list while owned.
struct UPDTPrecheckList {
    explicit UPDTPrecheckList(OLIBCSzList* l = nullptr) : list(l) {}
    ~UPDTPrecheckList() { OLIBCSzListFree(list); }
    UPDTPrecheckList(const UPDTPrecheckList&) = delete;
    UPDTPrecheckList& operator=(const UPDTPrecheckList&) = delete;
    OLIBCSzList* list;
};

// Reads key from the strings file into buf (size bytes). A text that cannot
// be read (missing key, file error, too long) is logged and left empty.
void UPDTPrecheckReadText(const char* stringsPath, const char* key, char* buf, int32_t size);

// Writes "can_continue" and "reason" into the answer file; a failed write is
// logged and the run goes on. With logCanContinue false a failed write of
// "can_continue" is not logged.
void UPDTPrecheckWriteVerdict(const char* canContinue, const char* reason,
                              bool logCanContinue = true);

// snprintf into out: the text is cut to fit, which is what the fixed-size
// texts of the precheck want.
void UPDTPrecheckPrint(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats a localized text that takes one string, as snprintf would with
// format and arg for a text holding one "%s": the first "%s" becomes arg and
// "%%" a single "%". Any other conversion is copied as it stands, so a text
// from the strings file can never read past its one argument. The result is
// cut to fit out (size bytes, at least 1).
void UPDTPrecheckFormatText(char* out, size_t size, const char* format, const char* arg);

// The informing checks, run when no blocking check fired: packages, volume
// space, the suite package, the virtual-machine cluster. Writes the answer
// "yes" with the joined texts. 0 nothing to tell; 62 something to tell or an
// internal failure.
int UPDTPrecheckInform(const char* stringsPath);
