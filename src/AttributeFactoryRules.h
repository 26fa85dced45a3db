// The vocabulary in which AttributeFactory's tables are written. A table's rules run in order, and the first that is
// broken decides the log line and the result.
#pragma once

#include "AttributeFactory.h"
#include "Tools/OID.h"

namespace vk::AttributeFactory {

struct Rule
{
    enum class Kind
    {
        Present,
        NonEmpty,
        Absent,
        Size, // an absent attribute has no bytes
        Oid,
    };

    Kind kind;
    CK_ATTRIBUTE_TYPE type;
    CK_RV result;
    const char* message; // of a Size rule: given the actual and the largest size
    size_t minSize;
    size_t maxSize;
    std::span<const OID::Entry> oids;
};

using Rules = std::span<const Rule>;

// Macros, because the log lines spell the attributes' names.
#define VK_PRESENT(type, result)                                                                                       \
    Rule                                                                                                               \
    {                                                                                                                  \
        Rule::Kind::Present, type, result, "%s: Template must have " #type " attribute\n"                              \
    }
#define VK_NON_EMPTY(type, result)                                                                                     \
    Rule                                                                                                               \
    {                                                                                                                  \
        Rule::Kind::NonEmpty, type, result, "%s: Template must have " #type " attribute\n"                             \
    }
#define VK_ABSENT(type)                                                                                                \
    Rule                                                                                                               \
    {                                                                                                                  \
        Rule::Kind::Absent, type, CKR_TEMPLATE_INCONSISTENT, "%s: Attribute " #type " must be absent\n"                \
    }

constexpr Rule Sized(CK_ATTRIBUTE_TYPE type, size_t minSize, size_t maxSize, CK_RV result, const char* message)
{
    return {Rule::Kind::Size, type, result, message, minSize, maxSize};
}

constexpr Rule OneOf(CK_ATTRIBUTE_TYPE type, std::span<const OID::Entry> oids)
{
    return {.kind = Rule::Kind::Oid, .type = type, .oids = oids};
}

void CheckRules(const AttributeList& attributes, Rules rules);

// `result` is the failure for any other size than AES has.
void CheckAesKeySize(size_t size, CK_RV result);

} // namespace vk::AttributeFactory
