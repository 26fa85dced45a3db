// One pass over the objects of an FX1 token. Nothing is kept between passes: every object is read afresh.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/Ferrox/FX1Apdu.h"

namespace vk::FX1 {

class FSReader : public AppletFSReader
{
public:
    explicit FSReader(Apdu& apdu) : AppletFSReader(apdu), m_Apdu(apdu) {}

    bool IsObjectValid(const ObjectPtr& object) override;
    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override;

private:
    std::optional<AttributeList> Read(ObjectId id);

    Apdu& m_Apdu;
};

} // namespace vk::FX1
