/*
 * Drives a simulated card by working directly on the TestToken behind it. Create asks the card for
 * the token's address, and the driver then reads and changes that object in memory. Methods that
 * go through OnCard enter the token under their own name and send a command before their function
 * runs, so an exception from either leaves the token's contents untouched. Reader shows the
 * token's objects to the layers above, matched by file identifier.
 */
#include "Support/TestApplet.h"

#include <cstring>

namespace vk::test {
namespace {

class Reader : public AppletFSReader
{
public:
    Reader(AppletApdu& apdu, TestToken& token) : AppletFSReader(apdu), m_Token(token) {}

    void Refresh() override { m_Token.Enter("Refresh"); }

    bool IsObjectValid(const ObjectPtr& object) override
    {
        m_Token.Enter("IsObjectValid");
        const auto objects = m_Token.Objects();
        const auto stored = objects.find(object->GetID().GetFileId());
        // An object is stale once its file is gone or it no longer contains the attributes stored
        // there, as after a change that bypassed the module.
        return stored != objects.end() && object->Contains(stored->second);
    }

    void ReadNewObjects(const ObjectIdSet& known, const ObjectSink& add) override
    {
        m_Token.Enter("ReadNewObjects");
        for (const auto& [fileId, attributes] : m_Token.Objects()) {
            const AppletObjectID id = AppletObjectID::FromFileId(fileId);
            // A known identifier is skipped even if its attributes have changed, so the caller has
            // to drop a stale object before its new state can be added.
            if (!known.contains(id))
                add(std::make_shared<AppletObject>(attributes, id));
        }
    }

private:
    TestToken& m_Token;
};

} // namespace

void TestApplet::Apdu::Select()
{
    // The last byte of the header is the length of the identifier that follows, so kAid must have
    // eight bytes.
    Send(Concat({"00 A4 04 00 08"_hex, TestToken::kAid}));
}

std::shared_ptr<Applet> TestApplet::Create(const std::shared_ptr<SCSender>& sender,
                                           const std::shared_ptr<LoginState>& loginState,
                                           const std::shared_ptr<ProtectedAuthentification>& protectedAuthentification)
{
    Apdu apdu(sender);
    apdu.Select();
    const Bytes address = apdu.SendReceive(TestToken::kIdentify);
    // A test token answers with its own address, eight bytes on a 64-bit build. An answer of
    // another length comes from some other card.
    if (address.size() != sizeof(uintptr_t))
        return nullptr;
    TestToken* token = nullptr;
    // The address means something only because the simulated card lives in this process. It is
    // copied bytewise, as the answer need not be aligned for a pointer.
    std::memcpy(&token, address.data(), address.size());

    token->Enter("Create");
    // The parts share ownership of the token, and TestApplet keeps that share, so the token cannot
    // disappear under its driver.
    const DriverParts parts{sender, loginState, protectedAuthentification, token->shared_from_this()};
    return token->makeDriver ? token->makeDriver(parts) : std::make_shared<TestApplet>(parts);
}

TestApplet::TestApplet(const DriverParts& parts)
    : Applet(parts.sender, parts.loginState, parts.protectedAuthentification), m_pToken(parts.token),
      m_Apdu(parts.sender)
{
}

void TestApplet::RegisterMechanisms(const MechanismRegistrar& add)
{
    for (const MechanismEntry& entry : m_pToken->mechanisms)
        add(entry);
}

void TestApplet::CheckPin(CK_USER_TYPE userType, ByteView pin)
{
    int& tries = userType == CKU_SO ? m_pToken->soTries : m_pToken->userTries;
    Require(tries > 0, CKR_PIN_LOCKED);
    // The try is spent before the comparison, since a wrong PIN leaves by exception. With two
    // tries left, a wrong PIN leaves one and the right PIN restores kMaxTries; at zero even the
    // right PIN gets CKR_PIN_LOCKED.
    --tries;
    Require(Equal(pin, userType == CKU_SO ? m_pToken->soPin : m_pToken->userPin), CKR_PIN_INCORRECT);
    tries = TestToken::kMaxTries;
}

void TestApplet::EraseObjects()
{
    for (const auto& object : m_pToken->Objects())
        m_pToken->RemoveObject(object.first);
}

void TestApplet::Login(CK_USER_TYPE userType, ByteView pin)
{
    OnCard("Login", [&] { CheckPin(userType, pin); });
}

void TestApplet::Logout()
{
    // Login leaves no state in the token beyond the tries, so there is nothing to undo, but the
    // call is still entered and sends its command.
    OnCard("Logout", [] {});
}

void TestApplet::InitPIN(ByteView pin)
{
    OnCard("InitPIN", [&] {
        m_pToken->userPin = ToBytes(pin);
        // A fresh PIN gets all its tries back, which also unlocks a locked user PIN.
        m_pToken->userTries = TestToken::kMaxTries;
    });
}

void TestApplet::SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin)
{
    OnCard("SetPIN", [&] {
        // A wrong old PIN costs a try, just as in Login, and keeps the new one from being stored.
        CheckPin(userType, oldPin);
        (userType == CKU_SO ? m_pToken->soPin : m_pToken->userPin) = ToBytes(newPin);
    });
}

void TestApplet::InitToken(ByteView soPin, ByteView label)
{
    OnCard("InitToken", [&] {
        // Checked first, so that a wrong PIN erases nothing.
        CheckPin(CKU_SO, soPin);
        EraseObjects();
        m_pToken->label = ToBytes(label);
    });
}

void TestApplet::SetTokenLabel(ByteView label)
{
    OnCard("SetTokenLabel", [&] { m_pToken->label = ToBytes(label); });
}

void TestApplet::GetTokenInfo(CK_TOKEN_INFO& info)
{
    OnCard("GetTokenInfo", [&] {
        CopyTo(info.label, m_pToken->label);
        info.flags = m_pToken->flags;
    });
}

ObjectPtr TestApplet::CreateObject(const AttributeList& objectTemplate)
{
    return OnCard("CreateObject", [&] {
        const TestToken::FileId id = m_pToken->AddObject(objectTemplate);
        // Built from the attributes as the token holds them, not from the template, so that a
        // later IsObjectValid compares like with like.
        return std::make_shared<AppletObject>(m_pToken->Objects().at(id), AppletObjectID::FromFileId(id));
    });
}

void TestApplet::DestroyObject(const ObjectPtr& object)
{
    OnCard("DestroyObject", [&] { m_pToken->RemoveObject(object->GetID().GetFileId()); });
}

void TestApplet::SetAttributeValue(const ObjectPtr& object, const AttributeList& changes)
{
    OnCard("SetAttributeValue", [&] {
        // The token changes first: if that throws, the module's object keeps its old attributes.
        // Without the merge after it, IsObjectValid could take the object for stale.
        m_pToken->ChangeObject(object->GetID().GetFileId(), changes);
        object->MergeAttributes(changes);
    });
}

std::unique_ptr<AppletFSReader> TestApplet::CreateFSReader()
{
    m_pToken->Enter("CreateFSReader");
    // The reader holds a plain reference to the token, so it relies on this driver's share to keep
    // the token alive.
    return std::make_unique<Reader>(m_Apdu, *m_pToken);
}

void TestApplet::Control(CK_ULONG operation, void* /*pData*/, CK_ULONG* /*pulDataLen*/)
{
    OnCard("Control", [&] {
        Require(operation == VK_CTRL_PKI_ERASE_CARD, CKR_FUNCTION_NOT_SUPPORTED);
        EraseObjects();
    });
}

} // namespace vk::test
