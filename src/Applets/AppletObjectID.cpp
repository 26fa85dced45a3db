#include "Applets/AppletObjectID.h"

#include "Tools/ByteReader.h"
#include "Tools/Functions.h"

#include <algorithm>

namespace vk {

bool AppletObjectID::Less::operator()(const AppletObjectID& left, const AppletObjectID& right) const
{
    if (left.m_Bytes.size() != right.m_Bytes.size())
        return left.m_Bytes.size() < right.m_Bytes.size();
    return std::ranges::lexicographical_compare(left.m_Bytes, right.m_Bytes);
}

AppletObjectID AppletObjectID::FromFileId(uint16_t fileId)
{
    return MakeChild({}, fileId);
}

AppletObjectID AppletObjectID::MakeChild(ByteView parent, uint16_t fileId)
{
    return AppletObjectID(Concat({parent, BigEndian16(fileId)}));
}

uint16_t AppletObjectID::GetFileId() const
{
    Require(m_Bytes.size() >= sizeof(uint16_t), CKR_GENERAL_ERROR);
    return ByteReader(GetBytes().last(sizeof(uint16_t)), CKR_GENERAL_ERROR).ReadBigEndian16();
}

std::string AppletObjectID::ToHexString() const
{
    return ToHex(m_Bytes);
}

} // namespace vk
