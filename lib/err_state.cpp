// The per-thread error record.
#include "olibc_error.h"

namespace {

struct OLIBCErrRecord {
    uint32_t code;
    const char* file;
    int32_t line;
};

thread_local OLIBCErrRecord t_errRecord = {0, nullptr, 0};

}  // namespace

// Defined beside the fork handlers; the reference keeps them in the link.
extern "C" void OLIBCForkHandlersLinked();
__attribute__((used)) static void (*const s_keepForkHandlers)() = OLIBCForkHandlersLinked;

void OLIBCErrSetEx(uint32_t code, const char* file, int32_t line) {
    t_errRecord.code = code;
    t_errRecord.file = file;
    t_errRecord.line = line;
}

uint32_t OLIBCErrGet() { return t_errRecord.code; }

const char* OLIBCErrGetFile() { return t_errRecord.file; }

int32_t OLIBCErrGetLine() { return t_errRecord.line; }
