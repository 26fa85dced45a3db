// One pass over the objects of an FX2 token: its files, and the two objects that stand for key registers.
#pragma once

#include "Applets/AppletFSReader.h"
#include "Applets/Ferrox2/FX2Object.h"

namespace vk::FX2 {

class FSReader : public AppletFSReader
{
public:
    FSReader(std::shared_ptr<Apdu> apdu, TokenObjectPtr virtualSecretKey, TokenObjectPtr virtualCertificatePublicKey);

    bool IsObjectValid(const ObjectPtr& object) override;
    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override;

private:
    const std::shared_ptr<Apdu> m_pAPDU;
    const TokenObjectPtr m_pVirtualSecretKey;
    const TokenObjectPtr m_pVirtualCertificatePublicKey;
};

} // namespace vk::FX2
