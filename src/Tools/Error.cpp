/*
 * Writes a failure's log line before its exception is thrown. Raise throws what LoggedError
 * returns; FailAssertion logs the condition's text and throws CKR_GENERAL_ERROR.
 */
#include "Tools/Error.h"

namespace vk {

Error LoggedError(CK_RV code, SourcePosition where) noexcept
{
    Log({"%s: Error code 0x%X raised in %s: %d\n", where}, code, where.FileName(), where.line);
    return Error(code);
}

void Raise(CK_RV code, SourcePosition where)
{
    throw LoggedError(code, where);
}

void FailAssertion(const char* text, SourcePosition where)
{
    Log({"%s: ASSERTTION FAILED: %s in %s:%d\n", where}, text, where.FileName(), where.line);
    throw Error(CKR_GENERAL_ERROR);
}

} // namespace vk
