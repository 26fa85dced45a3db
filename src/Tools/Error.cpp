#include "Tools/Error.h"

namespace vk {

void Raise(CK_RV code, SourcePosition where)
{
    Log({"%s: Error code 0x%X raised in %s: %d\n", where}, code, where.FileName(), where.line);
    throw Error(code);
}

void FailAssertion(const char* text, SourcePosition where)
{
    Log({"%s: ASSERTTION FAILED: %s in %s:%d\n", where}, text, where.FileName(), where.line);
    throw Error(CKR_GENERAL_ERROR);
}

} // namespace vk
