// The driver of the data-store applet: two PINs, a label, and data objects, certificates and public keys.
#pragma once

#include "Applets/Applet.h"
#include "Applets/DataStore/DataStoreApdu.h"
#include "Applets/DataStore/DataStoreFs.h"

namespace vk::DataStore {

class DataStore : public Applet
{
public:
    using Applet::Applet;

    std::string_view GetAppletName() const override { return "Storage"; }

    void Login(CK_USER_TYPE userType, ByteView pin) override;
    void Logout() override;
    // The applet has no command for it: initialisation has made the SO PIN the user's PIN too.
    void InitPIN(ByteView /*pin*/) override {}
    void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin) override;
    void InitToken(ByteView soPin, ByteView label) override;
    void SetTokenLabel(ByteView label) override;
    void GetTokenInfo(CK_TOKEN_INFO& info) override;

    ObjectPtr CreateObject(const AttributeList& objectTemplate) override;
    void DestroyObject(const ObjectPtr& object) override;
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes) override;
    std::unique_ptr<AppletFSReader> CreateFSReader() override;

private:
    void SelectApplet() override;

    void AuthenticateForInitialization(ByteView soPin, const std::vector<Bytes>& credentials);

    Apdu m_Apdu{scComm};
    Fs m_Fs{m_Apdu, *pLoginState};
};

} // namespace vk::DataStore
