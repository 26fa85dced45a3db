// A simulated FX1 card in slot 0, and the templates that its tests share.
#pragma once

#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"
#include "Tools/OID.h"
#include "sim/Ferrox/FerroxApplet.h"
#include "sim/PinpadReader.h"

namespace vk::test {

constexpr ByteView kSelectFx1 = "00 A4 04 00 0A F2 6E 31 C8 5D 01 01 01 06 02"_hex;
constexpr ByteView kVerifyPin = "80 10 20 00"_hex;
constexpr ByteView kWriteAttribute = "80 13 30 00"_hex;
constexpr ByteView kSign = "80 14 10 00"_hex;
constexpr ByteView kRandom = "80 14 40 00"_hex;
// Holds two bytes only, so it matches this command whatever its parameters are.
constexpr ByteView kAnySelfTest = "80 18"_hex;

// An answer in place of the card's: the data, then 90 00.
inline sim::Hook Answers(ByteView data)
{
    return sim::fault::Garbage(sim::Join(data, "90 00"_hex));
}

inline Template Data(ByteView value, std::string_view label = "data")
{
    return {{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_LABEL, label}, {CKA_VALUE, value}};
}

inline Template PublicHalf(ByteView curve = OID::kGostR3410CryptoProA)
{
    return {{CKA_TOKEN, true},
            {CKA_VERIFY, true},
            {CKA_GOSTR3410_PARAMS, curve},
            {CKA_GOSTR3411_PARAMS, OID::kGostR3411CryptoPro}};
}

inline Template PrivateHalf()
{
    return {{CKA_TOKEN, true}, {CKA_PRIVATE, true}, {CKA_DERIVE, true}};
}

// A session object.
inline Template PublicKey(ByteView value, ByteView curve = OID::kGostR3410CryptoProA)
{
    // With replaces the CKA_TOKEN that PublicHalf sets, and a test can turn the result into a card
    // object by passing CKA_TOKEN true in the same way.
    return PublicHalf(curve).With(
        {{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, CKK_GOSTR3410}, {CKA_TOKEN, false}, {CKA_VALUE, value}});
}

inline Mechanism Agreement(ByteView publicKey, ByteView ukm, CK_ULONG kdf = CKD_NULL)
{
    // The parameters hold bare pointers into both views, so the buffers must live until the
    // mechanism is used. A temporary such as Counting(8) lasts only to the end of the full
    // expression that makes it.
    return {CKM_GOSTR3410_DERIVE, CK_GOSTR3410_DERIVE_PARAMS{kdf, Ptr(publicKey), Len(publicKey), Ptr(ukm), Len(ukm)}};
}

// The user is logged in, so the card has passed its basic self-test.
class Ferrox : public ModuleTest
{
protected:
    explicit Ferrox(sim::Protocol protocol = sim::Protocol::T1) : card(Insert("fx1", kReader, protocol)) {}

    // Starts the module afresh, so that later reads show what the card kept. The old session is
    // closed before Restart, and tests look their objects up again afterwards.
    void Reopen(CK_FLAGS flags = 0)
    {
        session.Close();
        Restart(flags);
        session = Session::AsUser();
    }

    KeyHandles NewPair(ByteView curve = OID::kGostR3410CryptoProA) const
    {
        return session.GenerateKeyPair(CKM_GOSTR3410_KEY_PAIR_GEN, PublicHalf(curve), PrivateHalf());
    }

    // An empty prefix matches every command, so Sent() lists them all.
    std::vector<Bytes> Sent(ByteView prefix = {}) const
    {
        std::vector<Bytes> commands;
        for (const sim::Bytes& command : card.Commands()) {
            if (sim::StartsWith(command, prefix))
                commands.push_back(ToBytes(command));
        }
        return commands;
    }

    // Members are set up in this order: the card goes in first, the applet is taken from it, and
    // the comma operator in session runs Initialize before the login.
    sim::Card& card;
    sim::FerroxApplet& applet = card.Get<sim::FerroxApplet>();
    const Token token;
    Session session = (Initialize(), Session::AsUser());
    const Bytes digest = Counting(32, 1);
};

class FerroxOnT0 : public Ferrox
{
protected:
    FerroxOnT0() : Ferrox(sim::Protocol::T0) {}
};

class FerroxOnEither : public testing::WithParamInterface<sim::Protocol>, public Ferrox
{
protected:
    FerroxOnEither() : Ferrox(GetParam()) {}
};

} // namespace vk::test
