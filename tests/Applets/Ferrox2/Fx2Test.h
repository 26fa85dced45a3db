// The fixture for FX2 tokens, and GOST keys on the host by which OpenSSL judges what the token does.
#pragma once

#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "Tools/OID.h"
#include "Tools/OpenSSLWrappers.h"
#include "sim/Ferrox2/Fx2Applet.h"

namespace vk::test {

struct Edition
{
    const char* name;
    int keyType;
    ByteView keyOid;
    const char* digestName;
    ByteView digestOid;
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE signature;
};

constexpr Edition k2001 = {
    "2001",        NID_id_GostR3410_2001,       "06 06 2A 85 03 02 02 13"_hex, "md_gost94", OID::kGostR3411CryptoPro,
    CKM_GOSTR3411, CKM_GOSTR3410_WITH_GOSTR3411};
constexpr Edition k2012 = {"2012",
                           NID_id_GostR3410_2012_256,
                           "06 08 2A 85 03 07 01 01 01 01"_hex,
                           "md_gost12_256",
                           OID::kGostR3411_2012_256,
                           CKM_GOSTR3411_12_256,
                           CKM_GOSTR3410_WITH_GOSTR3411_12_256};

class OpenSSLKey
{
public:
    // A new pair, or the public key with this CKA_VALUE.
    explicit OpenSSLKey(const Edition& edition = k2001, const char* curve = "A");
    OpenSSLKey(const Edition& edition, ByteView value);

    EVP_PKEY* Get() const { return m_Key.Get(); }
    Bytes PublicValue() const;
    Bytes PrivateValue() const;
    Template TokenObject() const;

    Bytes Sign(ByteView data) const;
    bool Verifies(ByteView data, ByteView signature) const;
    Bytes Agree(const OpenSSLKey& peer, ByteView ukm) const;
    Bytes Certify(EVP_PKEY* subject) const;

private:
    Edition m_Edition;
    OpenSSLWrapper<EVP_PKEY> m_Key;
};

// Starts initialised, with a ready FX2 token in slot 0 and a read-write session on it. Nobody is logged in.
class Fx2Test : public ModuleTest
{
public:
    using PinId = sim::fx2::PinId;

    static Template Data(std::string_view label, ByteView value = "01"_hex);
    static Template SecretKey(ByteView value);
    static Template UnwrappedKey();
    static Mechanism Transport(CK_OBJECT_HANDLE ownKey);

    // A freshly started module, with the user logged in.
    void StartOver();
    KeyHandles GeneratePair(const Edition& edition = k2001, const Template& both = {},
                            const Template& privateOnly = {}) const;
    // The SO creates the object, and the user logs in afterwards.
    CK_OBJECT_HANDLE Import(const Template& key) const;
    CK_OBJECT_HANDLE FindById(std::string_view id) const { return session.FindOne({{CKA_ID, id}}); }
    // Loads the key into the card, wrapped by OpenSSL and libgcrypt. The user is logged in afterwards.
    CK_OBJECT_HANDLE LoadSessionKey(ByteView value);
    CK_OBJECT_HANDLE Derive(CK_OBJECT_HANDLE base, CK_OBJECT_HANDLE peer, ByteView ukm) const;
    void UseChannelAtLogin(bool confirmationMode = false) const;
    void SetSignaturePin(std::string_view pin, std::string_view current = {}) const;
    // The applet answers so to every command that starts with the prefix, also inside the channel.
    void Answer(ByteView prefix, const sim::Answer& answer);

    sim::Card& card = Insert("fx2");
    sim::Fx2Applet& applet = card.Get<sim::Fx2Applet>();
    const Token token;
    Session session = Open();

private:
    Session Open();
};

} // namespace vk::test
