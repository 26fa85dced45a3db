/*
 * Checks known objects and finds new ones by reading their files from the card. A refused read
 * makes an object invalid or leaves it out, while a ChannelError passes through Attempt and ends
 * the whole pass.
 */
#include "Applets/Ferrox2/FX2FSReader.h"

namespace vk::FX2 {

// The base is initialised before the members, so *apdu is used before the pointer is moved from.
FSReader::FSReader(std::shared_ptr<Apdu> apdu, TokenObjectPtr virtualSecretKey,
                   TokenObjectPtr virtualCertificatePublicKey)
    : AppletFSReader(*apdu), m_pAPDU(std::move(apdu)), m_pVirtualSecretKey(std::move(virtualSecretKey)),
      m_pVirtualCertificatePublicKey(std::move(virtualCertificatePublicKey))
{
}

bool FSReader::IsObjectValid(const ObjectPtr& object)
{
    const TokenObjectPtr tokenObject = std::dynamic_pointer_cast<TokenObject>(object);
    return tokenObject && (!tokenObject->HasFile() || Attempt([&] { tokenObject->Read(*m_pAPDU); }));
}

void FSReader::ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add)
{
    // ListDirectory takes no path, so the object directory must be selected first.
    m_pAPDU->SelectFile(Apdu::kObjectDirectory);
    for (const auto& [fileId, info] : m_pAPDU->ListDirectory()) {
        const AppletObjectID id = Apdu::MakeObjectPath(fileId);
        if (info.type != Apdu::kObjectFileType || known.contains(id))
            continue;

        const auto object = std::make_shared<TokenObject>(id, info.size, info.access);
        if (Attempt([&] { object->Read(*m_pAPDU); }))
            add(object);
        else
            Log("%s: Cannot read file with id: %d\n", fileId);
    }

    // They have no identifier; the slot recognises them when it has them already.
    add(m_pVirtualSecretKey);
    add(m_pVirtualCertificatePublicKey);
}

} // namespace vk::FX2
