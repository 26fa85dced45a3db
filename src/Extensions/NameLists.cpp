/*
 * Turns callers' string pairs into OpenSSL names, request attributes and request extensions.
 * ReadNameList checks the raw array and yields pairs that still point into the caller's strings,
 * which must therefore outlive the list. The other functions take such a list and add its entries
 * in order, throwing at the first one that OpenSSL refuses.
 */
#include "Extensions/NameLists.h"

#include "Extensions/Der.h"

#include <openssl/conf.h>
#include <openssl/x509v3.h>

namespace vk {
namespace {

constexpr int kZeroTerminated = -1;
constexpr int kAtTheEnd = -1;

// OpenSSL has two notations for one string type: the tag that an entry is given, and the bit that
// stands for it in a mask of permitted types.
struct StringPrefix
{
    std::string_view text;
    int type;
    unsigned long mask;
};

constexpr StringPrefix kStringPrefixes[] = {
    {"NUMERICSTRING:", V_ASN1_NUMERICSTRING, B_ASN1_NUMERICSTRING},
    {"UTF8STRING:", V_ASN1_UTF8STRING, B_ASN1_UTF8STRING},
};

const unsigned char* Unsigned(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// The final 0 puts each entry into a relative name of its own.
bool AddEntry(X509_NAME* name, const char* field, int type, const char* value)
{
    return X509_NAME_add_entry_by_txt(name, field, type, Unsigned(value), kZeroTerminated, kAtTheEnd, 0) == 1;
}

// The string type that the value's prefix asks for; the prefix is taken off. Without one OpenSSL chooses.
int TakeStringType(const char* field, const char*& value)
{
    for (const StringPrefix& prefix : kStringPrefixes) {
        if (!std::string_view(value).starts_with(prefix.text))
            continue;
        // Moves the pointer within the caller's string: "NUMERICSTRING:123" becomes "123" without
        // a copy.
        value += prefix.text.size();
        // Fields without rules in OpenSSL's table take either prefix. Where there are rules, the
        // type must be among those permitted: a country name allows only a printable string, so
        // "UTF8STRING:" fails there.
        const ASN1_STRING_TABLE* rules = ASN1_STRING_TABLE_get(OBJ_txt2nid(field));
        Require(!rules || (rules->mask & prefix.mask), CKR_ARGUMENTS_BAD);
        // Without an output this only checks that the text is valid UTF-8 which the type can hold.
        Require(ASN1_mbstring_copy(nullptr, Unsigned(value), kZeroTerminated, MBSTRING_UTF8, prefix.mask) ==
                    prefix.type,
                CKR_ARGUMENTS_BAD);
        // With a concrete type OpenSSL stores the bytes unconverted, which is why they had to be
        // checked above.
        return prefix.type;
    }
    return MBSTRING_UTF8;
}

// The value's first line is the extension; the other lines are configuration sections that it may refer to.
OpenSSLWrapper<X509_EXTENSION> MakeExtension(X509_REQ* request, const NamedValue& extension)
{
    const std::string_view text = extension.value;
    // For "@names\n[names]\nDNS.1=a" this is "@names", and the rest is loaded as configuration. A
    // value without a line break is all first line and leaves the configuration empty.
    const std::string firstLine(text.substr(0, text.find_first_of("\r\n")));

    const OpenSSLWrapper sections(NCONF_new(nullptr), NCONF_free);
    long badLine = 0;
    Require(NCONF_load_bio(sections.Get(), ReadingBuffer(AsBytes(text.substr(firstLine.size()))).Get(), &badLine) > 0,
            CKR_FUNCTION_FAILED);

    X509V3_CTX context{};
    // Gives the extension access to the request, so that a value such as a key identifier can be
    // computed from its key.
    X509V3_set_ctx(&context, nullptr, nullptr, request, nullptr, 0);
    X509V3_set_nconf(&context, sections.Get());
    X509_EXTENSION* made = X509V3_EXT_nconf(sections.Get(), &context, extension.name, firstLine.c_str());
    Require(made, CKR_FUNCTION_FAILED);
    return OpenSSLWrapper(made);
}

} // namespace

NameList ReadNameList(const CK_CHAR_PTR* strings, CK_ULONG count)
{
    NameList list;
    // Tested before the count, so a null list is accepted with any count.
    if (!strings)
        return list;
    Require(count % 2 == 0, CKR_ARGUMENTS_BAD);
    for (size_t i = 0; i < count; i += 2) {
        Require(strings[i] && strings[i + 1], CKR_ARGUMENTS_BAD);
        list.push_back({reinterpret_cast<const char*>(strings[i]), reinterpret_cast<const char*>(strings[i + 1])});
    }
    return list;
}

OpenSSLWrapper<X509_NAME> MakeSubjectName(const NameList& fields)
{
    OpenSSLWrapper name(X509_NAME_new());
    // Iterates over copies, because TakeStringType moves field.value past the prefix and the list
    // is const.
    for (NamedValue field : fields) {
        const int type = TakeStringType(field.name, field.value);
        // The test for an empty value follows the removal of the prefix, so a bare "UTF8STRING:"
        // is refused too.
        Require(*field.value && AddEntry(name.Get(), field.name, type, field.value), CKR_ARGUMENTS_BAD);
    }
    return name;
}

OpenSSLWrapper<X509_NAME> MakeIssuerName(const NameList& fields)
{
    OpenSSLWrapper name(X509_NAME_new());
    for (const NamedValue& field : fields)
        Require(AddEntry(name.Get(), field.name, MBSTRING_UTF8, field.value), CKR_FUNCTION_FAILED);
    return name;
}

void AddAttributes(X509_REQ* request, const NameList& attributes)
{
    for (const NamedValue& attribute : attributes) {
        Require(X509_REQ_add1_attr_by_txt(request, attribute.name, MBSTRING_UTF8, Unsigned(attribute.value),
                                          kZeroTerminated),
                CKR_ARGUMENTS_BAD);
    }
}

ExtensionStack OwnExtensions(STACK_OF(X509_EXTENSION) * extensions)
{
    // Frees the extensions along with the stack, so an extension that has been pushed must have no
    // other owner.
    return {extensions,
            [](STACK_OF(X509_EXTENSION) * owned) { sk_X509_EXTENSION_pop_free(owned, X509_EXTENSION_free); }};
}

void AddExtensions(X509_REQ* request, const NameList& extensions)
{
    // Otherwise the request would get an extension attribute with nothing in it.
    if (extensions.empty())
        return;
    const ExtensionStack stack = OwnExtensions(sk_X509_EXTENSION_new_null());
    for (const NamedValue& extension : extensions) {
        OpenSSLWrapper made = MakeExtension(request, extension);
        Require(sk_X509_EXTENSION_push(stack.Get(), made.Get()) > 0, CKR_FUNCTION_FAILED);
        // The stack owns the extension from here on. Releasing before the push would leak it on
        // failure, and not releasing would free it twice.
        made.Release();
    }
    // The request stores an encoding of the stack, which therefore remains ours to free.
    Require(X509_REQ_add_extensions(request, stack.Get()), CKR_FUNCTION_FAILED);
}

} // namespace vk
