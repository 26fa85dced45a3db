// The attributes of a CMS SignerInfo (RFC 5652), read from and written as a DER SET OF Attribute.
#pragma once

#include "Tools/Bytes.h"

namespace vk {

// Type and values are complete DER encodings.
struct CmsAttribute
{
    Bytes type;
    std::vector<Bytes> values;
};

using CmsAttributes = std::vector<CmsAttribute>;

// Malformed input fails with CKR_ARGUMENTS_BAD.
CmsAttributes ParseCmsAttributes(ByteView der);
bool HasCmsAttribute(const CmsAttributes& attributes, ByteView type);
void AddCmsAttribute(CmsAttributes& attributes, ByteView type, Bytes value);
Bytes EncodeCmsAttributes(const CmsAttributes& attributes);

} // namespace vk
