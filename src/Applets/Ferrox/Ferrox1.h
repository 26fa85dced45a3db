// The driver of the first-generation GOST applet: GOST R 34.10-2001 keys and GOST R 34.11-94 digests.
#pragma once

#include "Applets/Applet.h"
#include "Applets/Ferrox/FX1Apdu.h"

namespace vk {
class VascoReader;
}

namespace vk::FX1 {

class Ferrox1 : public Applet
{
public:
    using Applet::Applet;

    static bool IsAppletPresent(const std::shared_ptr<SCSender>& sender) { return Apdu::IsAppletPresent(sender); }

    std::string_view GetAppletName() const override { return "GOST"; }
    void SetSkipSelfTests(bool skip) override { m_SkipSelfTests = skip; }
    void SetExtendedSelfTests(bool extended) override { m_ExtendedSelfTests = extended; }
    void RegisterMechanisms(const MechanismRegistrar& add) override;

    void Login(CK_USER_TYPE userType, ByteView pin) override;
    void Logout() override;
    void InitPIN(ByteView pin) override;
    void SetPIN(CK_USER_TYPE userType, ByteView oldPin, ByteView newPin) override;
    void InitToken(ByteView soPin, ByteView label) override;
    void SetTokenLabel(ByteView label) override;
    void GetTokenInfo(CK_TOKEN_INFO& info) override;

    ObjectPtr CreateObject(const AttributeList& objectTemplate) override;
    void DestroyObject(const ObjectPtr& object) override;
    void SetAttributeValue(const ObjectPtr& object, const AttributeList& changes) override;
    std::unique_ptr<AppletFSReader> CreateFSReader() override;

    KeyPair GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                            const AttributeList& privateTemplate) override;
    Offer<ObjectPtr> DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                               const AttributeList& keyTemplate, const KeyCreator& keyCreator) override;
    Offer<> GenerateRandom(MutableByteView out) override;

    Offer<std::unique_ptr<IDigestOperation>> CreateDigestOperation(const CK_MECHANISM& mechanism) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                    const ObjectPtr& key) override;
    Offer<std::unique_ptr<ISignatureOperation>> CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                      const ObjectPtr& key) override;

    void Control(CK_ULONG operation, void* pData, CK_ULONG* pulDataLen) override;
    void InitPrng() override;
    void DoTests() override;

private:
    using AttributeTypes = std::span<const CK_ATTRIBUTE_TYPE>;

    // What a key pair takes of the card's memory, beside its attributes.
    static constexpr size_t kKeyPairOverhead = 820;

    void SelectApplet() override { m_Apdu.Select(); }
    void CheckStatusWord(StatusWord status) override { m_Apdu.CheckStatusWord(status); }

    // The frame of most operations: a transaction with the applet selected, on a card that has passed its self-test.
    template <class Function>
    auto ExecuteOnTestedCard(Function&& function)
    {
        return ExecuteInTransaction([&] {
            RunSelfTestsOnce();
            return function();
        });
    }

    // The card forgets its login when it is reset or another program logs out. Then we log in and try once more.
    template <class Function>
    auto WithRelogin(CK_USER_TYPE userType, Function&& function)
    {
        try {
            return function();
        } catch (const Error& error) {
            if (error.Code() != CKR_USER_NOT_LOGGED_IN || !Relogin(userType))
                throw;
        }
        return function();
    }

    // Deletes a card object when the scope is left, unless it is committed.
    auto DeleteOnExit(ObjectId id)
    {
        return Rollback([this, id] { m_Apdu.DeleteObjectCmd(id); });
    }

    // PINs.
    VascoReader& GetVascoReader() const;
    void CheckPinpadResult(CK_RV result);
    StatusWord VerifyPinWithFallback(ByteView pin, CK_USER_TYPE userType);
    bool Relogin(CK_USER_TYPE userType);

    // Objects and keys. The lists are in card form.
    void RequireRoom(size_t overhead, std::initializer_list<const AttributeList*> lists, size_t released = 0);
    void WriteAttributes(ObjectId id, const AttributeList& attributes, AttributeTypes except = {});
    void ReadBack(ObjectId id, AttributeList& attributes, AttributeTypes setByCard);
    void SyncCardAttributes(ObjectId id, AttributeList& attributes, AttributeTypes setByCard);
    // Puts the old values of these attributes back, as far as the card lets it.
    void WriteBack(ObjectId id, const AttributeList& old, AttributeTypes types);

    // Digests and signatures.
    Bytes SendDigestCommand(ByteView command);
    std::unique_ptr<IDigestOperation> CreateInnerDigest(const CK_MECHANISM& signatureMechanism);
    Bytes SignHash(ObjectId key, ByteView digest);
    void VerifyWithTokenKey(ByteView digest, ByteView signature, ObjectId key);
    void VerifyWithPublicKey(ByteView digest, ByteView signature, ParamSet paramSet, ByteView publicKey);

    // Self-tests.
    void RunSelfTestsOnce();
    void RunSelfTests();
    void RunExtendedSelfTests(ByteView digest, ByteView signature, ObjectId key);
    void TestWithNewKeyPair();
    void ExpectRefusal(StatusWord status, CK_RV refusal);

    // Vendor control.
    void VerifyPinOnPinpad();
    void InitPinOnPinpad(const VascoInitPinParams& parameters);
    SignCheque MakeSignCheque(SignCheque cheque);
    ChequeCounters GetCounters();

    Apdu m_Apdu{scComm};
    const bool m_TrustedInputReader = scComm->GetReaderName().starts_with("TELVANIK");
    bool m_SkipSelfTests = false;
    bool m_ExtendedSelfTests = true;
    bool m_SelfTestsDone = false;
    bool m_ExtendedSelfTestsDone = false;
};

} // namespace vk::FX1
