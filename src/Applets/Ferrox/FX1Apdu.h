// The commands of the FX1 applet, of its companion applet and of the trusted-input reader.
//
// Digests, public keys and signatures pass through here as PKCS#11 orders them; only the self-test commands take the
// card's own order. A command that returns a StatusWord leaves it to its caller; the others throw when it is bad.
// The caller holds the transaction and has selected the applet.
#pragma once

#include "Applets/AppletApdu.h"
#include "Applets/PinCounter.h"
#include "AttributeList.h"

namespace vk::FX1 {

constexpr size_t GOST_DIGEST_SIZE = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 64;
constexpr size_t kUkmSize = 8;
constexpr size_t kMaxRandomSize = 96;

// Apart from a few words like this one, the applet's status words are CK_RV values.
constexpr StatusWord kSwUsePinpad = 0x6985;
constexpr StatusWord kSwAppletFailure = 0x6F00;

using ObjectId = uint16_t;

enum class ObjectType : uint8_t
{
    PublicKey = 2,
    Certificate = 3,
    Data = 4,
};

enum class ParamSet : uint8_t
{
    CryptoProA = 1,
    CryptoProB = 2,
    CryptoProC = 3,
};

struct KeyPairIds
{
    ObjectId privateKey;
    ObjectId publicKey;
};

struct Status
{
    uint16_t freeMemory = 0;
    PinCounter user;
    PinCounter securityOfficer;
    uint16_t flags = 0; // as in CK_TOKEN_INFO
    Bytes serialNumber;
};

class Apdu : public AppletApdu
{
public:
    explicit Apdu(std::shared_ptr<SCSender> sender);

    static bool IsAppletPresent(const std::shared_ptr<SCSender>& sender);
    void Select() override;
    void CheckStatusWord(StatusWord status) override;

    // The companion applet.
    StatusWord SelectCompanionApplet();
    StatusWord CompanionBeforeRetry();
    StatusWord CompanionAfterRetry();

    // The token and its PINs.
    [[nodiscard]] StatusWord VerifyPinCmd(ByteView pin, uint8_t userType);
    [[nodiscard]] StatusWord ChangePinCmd(uint8_t userType, ByteView oldPin, ByteView newPin);
    [[nodiscard]] StatusWord InitPinCmd(ByteView pin);
    void LogoutCmd();
    void InitTokenCmd(ByteView soPin, ByteView label);
    Status GetStatusCmd();
    Bytes ReadLabelCmd();
    void WriteLabelCmd(ByteView label);
    Bytes GetCountersCmd();

    // Objects. Attributes are in card form.
    std::vector<ObjectId> ListCreatedObjects();
    std::vector<ObjectId> ListGeneratedObjects();
    ObjectId CreateObjectCmd(ObjectType type);
    StatusWord DeleteObjectCmd(ObjectId id);
    // Nothing when the card has no such object.
    std::optional<AttributeList> ReadObjectAttributes(ObjectId id);
    Bytes ReadAttribute(ObjectId id, CK_ATTRIBUTE_TYPE type);
    void WriteCardAttribute(ObjectId id, CK_ATTRIBUTE_TYPE type, ByteView value);
    // The longest value of the type that can be written over this link.
    size_t GetMaxValueSize(CK_ATTRIBUTE_TYPE type) const;

    // Cryptography. The caller checks the size of a signature.
    KeyPairIds GenerateKeyPairCmd(ParamSet paramSet, CK_RV onBadAnswer = CKR_DEVICE_ERROR);
    ObjectId DeriveKeyCmd(ObjectId key, ByteView ukm, ByteView publicKey);
    Bytes SignCmd(ObjectId key, ByteView digest);
    Bytes SignChequeCmd(ObjectId key);
    [[nodiscard]] StatusWord VerifyCmd(ObjectId key, ByteView hash, ByteView signature);
    [[nodiscard]] StatusWord VerifyExPubCmd(ByteView hash, ByteView signature, ParamSet paramSet, ByteView publicKey);
    Bytes GenerateRandomCmd(size_t count);

    // Self-tests.
    Bytes SelfTestSignCmd(ParamSet paramSet, ByteView hash, ByteView privateKey, ByteView nonce);
    Bytes SelfTestCmd20(ParamSet paramSet, ByteView publicKey, ByteView privateKey, ByteView ukm);
    Bytes SelfTestCmd30(ByteView key, ByteView block);
    Bytes SelfTestCmd40(ByteView first, ByteView second, ByteView third);
    [[nodiscard]] StatusWord SelfTestPinCmd(ByteView pin, ByteView value);
    [[nodiscard]] StatusWord SelfTestVerifyExPubCmd(ByteView hash, ByteView signature, ByteView publicKey,
                                                    ParamSet paramSet);

private:
    bool Probe();
    std::optional<AttributeList> ReadObject(ObjectId id);
    std::optional<std::vector<CK_ATTRIBUTE_TYPE>> ReadAttributeTypes(ObjectId id);
    void WriteAttributeCmd(ObjectId id, uint32_t type, ByteView value);
};

} // namespace vk::FX1
