// A driver for tests of the layers above the drivers. It has PINs and token objects, kept in its TestToken, and
// leaves all cryptography to software. A test that needs more derives from it: see TestToken::UseDriver.
#pragma once

#include "Applets/Applet.h"
#include "Support/TestToken.h"

namespace vk::test {

class TestApplet : public Applet
{
public:
    // The creator for the applet factory. A card of the same type that is no TestToken gets no driver.
    static std::shared_ptr<Applet> Create(const std::shared_ptr<SCSender>& sender,
                                          const std::shared_ptr<LoginState>& loginState,
                                          const std::shared_ptr<ProtectedAuthentification>& protectedAuthentification);

    explicit TestApplet(const DriverParts& parts);

    std::string_view GetAppletName() const override { return "Test"; }
    void SetSkipSelfTests(bool skip) override { m_pToken->skipSelfTests = skip; }
    void SetExtendedSelfTests(bool extended) override { m_pToken->extendedSelfTests = extended; }
    void RegisterMechanisms(const MechanismRegistrar& add) override;

    void Login(CK_USER_TYPE userType, ByteView pin) override;
    void Logout() override;
    void InitPIN(ByteView pin) override;
    void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin) override;
    bool IsPinNotExpired() override { return !m_pToken->pinExpired; }
    void InitToken(ByteView soPin, ByteView label) override;
    void SetTokenLabel(ByteView label) override;
    void GetTokenInfo(CK_TOKEN_INFO& info) override;

    ObjectPtr CreateObject(const AttributeList& objectTemplate) override;
    void DestroyObject(const ObjectPtr& object) override;
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes) override;
    std::unique_ptr<AppletFSReader> CreateFSReader() override;

    // Serves VK_CTRL_PKI_ERASE_CARD alone.
    void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen) override;

protected:
    // One counted call: a transaction, the token's observer and planned failure, a command, then the function.
    template <class Function>
    auto OnCard(const std::string& call, Function&& function)
    {
        return ExecuteInTransaction([&] {
            m_pToken->Enter(call);
            m_Apdu.Send(TestToken::kWork);
            return function();
        });
    }

    void SelectApplet() override { m_Apdu.Select(); }

    const std::shared_ptr<TestToken> m_pToken;

private:
    class Apdu : public AppletApdu
    {
    public:
        explicit Apdu(std::shared_ptr<SCSender> sender) : AppletApdu(std::move(sender), kSwSuccess, false) {}

        void Select() override;
    };

    void CheckPin(CK_USER_TYPE userType, ByteView pin);
    void EraseObjects();

    Apdu m_Apdu;
};

} // namespace vk::test
