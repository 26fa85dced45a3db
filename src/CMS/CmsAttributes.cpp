#include "CMS/CmsAttributes.h"

#include "Tools/ByteReader.h"
#include "Tools/Tlv.h"

#include <algorithm>

namespace vk {
namespace {

// The complete encodings of the elements inside one.
std::vector<Bytes> MembersOf(ByteView element)
{
    const Bytes content = DecodeTlv(element).value;
    std::vector<Bytes> members;
    for (ByteReader reader(content, CKR_ARGUMENTS_BAD); !reader.AtEnd();) {
        const size_t length = DecodeTlv(ByteReader(reader).ReadRest()).encodedLength;
        members.push_back(ToBytes(reader.Read(length)));
    }
    return members;
}

CmsAttribute ParseCmsAttribute(ByteView der)
{
    const std::vector<Bytes> members = MembersOf(der);
    Require(members.size() >= 2, CKR_ARGUMENTS_BAD);
    return {members[0], MembersOf(members[1])};
}

Bytes EncodeCmsAttribute(const CmsAttribute& attribute)
{
    return EncodeSequence({attribute.type, EncodeSet(attribute.values)});
}

} // namespace

CmsAttributes ParseCmsAttributes(ByteView der)
{
    CmsAttributes attributes;
    for (const Bytes& member : MembersOf(der))
        attributes.push_back(ParseCmsAttribute(member));
    return attributes;
}

bool HasCmsAttribute(const CmsAttributes& attributes, ByteView type)
{
    return std::ranges::any_of(attributes, [&](const CmsAttribute& attribute) { return Equal(attribute.type, type); });
}

void AddCmsAttribute(CmsAttributes& attributes, ByteView type, Bytes value)
{
    attributes.push_back({ToBytes(type), {std::move(value)}});
}

Bytes EncodeCmsAttributes(const CmsAttributes& attributes)
{
    std::vector<Bytes> members;
    for (const CmsAttribute& attribute : attributes)
        members.push_back(EncodeCmsAttribute(attribute));
    return EncodeSet(std::move(members));
}

} // namespace vk
