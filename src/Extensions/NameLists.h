// The lists of (name, value) strings in which callers describe subjects, issuers, attributes and extensions.
#pragma once

#include "Tools/OpenSSLWrappers.h"

namespace vk {

// Both are zero-terminated UTF-8, and the caller's.
struct NamedValue
{
    const char* name;
    const char* value;
};

using NameList = std::vector<NamedValue>;

// A null list is empty. An odd count or a null string is CKR_ARGUMENTS_BAD.
NameList ReadNameList(const CK_CHAR_PTR* strings, CK_ULONG count);

// A prefix of a value may choose its string type. A field or a value that does not fit is CKR_ARGUMENTS_BAD.
OpenSSLWrapper<X509_NAME> MakeSubjectName(const NameList& fields);
// Without prefixes; fails with CKR_FUNCTION_FAILED.
OpenSSLWrapper<X509_NAME> MakeIssuerName(const NameList& fields);

void AddAttributes(X509_REQ* request, const NameList& attributes);
// Extensions may refer to the request's subject and key, so those come first.
void AddExtensions(X509_REQ* request, const NameList& extensions);

using ExtensionStack = OpenSSLWrapper<STACK_OF(X509_EXTENSION)>;
ExtensionStack OwnExtensions(STACK_OF(X509_EXTENSION) * extensions);

} // namespace vk
