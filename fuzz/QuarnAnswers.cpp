// A Quarn card whose answers the input decides, plain on either protocol or under either kind of secure messaging,
// while an application logs in, searches, reads, makes and uses a key pair, and writes. The card comes ready, or
// straight from the factory or ready to be initialised again, when C_InitToken and C_InitPIN make it the token of the
// link, and open its secure messaging first.
#include "fuzz/Fuzz.h"
#include "sim/Quarn/QuarnApplet.h"

namespace vk::fuzz {
namespace {

struct Link
{
    sim::quarn::Agreement agreement;
    sim::Protocol protocol;
};

constexpr Link kLinks[] = {
    {sim::quarn::Agreement::None, sim::Protocol::T1},
    {sim::quarn::Agreement::None, sim::Protocol::T0},
    {sim::quarn::Agreement::DiffieHellman, sim::Protocol::T1},
    {sim::quarn::Agreement::EllipticCurve, sim::Protocol::T1},
    {sim::quarn::Agreement::EllipticCurve, sim::Protocol::T0},
};

enum class Start
{
    Ready,
    Factory,
    Again,
    Count
};

const sim::Bytes kPrime256 = sim::FromHex("06 08 2A 86 48 CE 3D 03 01 07");

void UseKeyPair(CK_SESSION_HANDLE session, bool rsa)
{
    Template publicKey, privateKey;
    publicKey.Add(CKA_TOKEN, true).Add(CKA_ID, "pair").Add(CKA_VERIFY, true).Add(CKA_ENCRYPT, true);
    privateKey.Add(CKA_TOKEN, true).Add(CKA_PRIVATE, true).Add(CKA_ID, "pair").Add(CKA_SIGN, true);
    if (rsa) {
        publicKey.Add(CKA_MODULUS_BITS, CK_ULONG{1024});
        privateKey.Add(CKA_DECRYPT, true);
    } else {
        publicKey.Add(CKA_EC_PARAMS, kPrime256);
    }
    const CK_MECHANISM generation{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    const auto keys = GeneratePair(session, generation, publicKey.Get(), privateKey.Get());
    if (!keys)
        return;
    const auto [publicHandle, privateHandle] = *keys;
    ReadAttributes(session, publicHandle);
    ReadAttributes(session, privateHandle);
    const sim::Bytes data(32, 0x5A);
    const CK_MECHANISM signature{rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    Sign(session, signature, privateHandle, data);
    if (rsa)
        Decrypt(session, {CKM_RSA_PKCS, nullptr, 0}, privateHandle, sim::Bytes(128, 0x33));
    Functions().C_DestroyObject(session, privateHandle);
    Functions().C_DestroyObject(session, publicHandle);
}

// With the link's secure messaging in the profile, and the user's PIN set by the SO.
void Initialise(CK_SLOT_ID slot, sim::quarn::Agreement agreement)
{
    PersonalizationData profile{};
    Control(slot, VK_CTRL_PKI_GET_COMPLEXITY, &profile, sizeof profile);
    profile.SecureMessagingMode = static_cast<uint32_t>(agreement);
    Control(slot, VK_CTRL_PKI_SET_COMPLEXITY, &profile, sizeof profile);
    if (InitToken(slot, sim::kSoPin, "Fuzz") != CKR_OK)
        return;
    const auto session = Open(slot);
    if (!session)
        return;
    if (Login(*session, CKU_SO, sim::kSoPin) == CKR_OK) {
        InitPin(*session);
        Functions().C_Logout(*session);
    }
    Functions().C_CloseSession(*session);
}

void Exercise(Input& input)
{
    const Link link = kLinks[input.Choose(std::size(kLinks))];
    const uint8_t shape = input.Byte();
    const bool rsa = shape & 1;
    const auto start = static_cast<Start>(shape / 2 % static_cast<uint8_t>(Start::Count));
    const auto card = start == Start::Factory
                          ? sim::quarn::MakeFactoryCard({.protocol = link.protocol})
                          : sim::quarn::MakeReadyCard({.secureMessaging = link.agreement}, {.protocol = link.protocol});
    card->Get<sim::QuarnApplet>().alter = ClearSpoiler(input);
    card->SetHook(Spoiler(input));

    const Run run(card);
    const auto slot = run.Slot();
    if (!slot)
        return;
    ReadToken(*slot);
    if (start != Start::Ready)
        Initialise(*slot, link.agreement);
    const auto session = Open(*slot);
    if (!session)
        return;
    ReadAroundLogin(*session);
    UseKeyPair(*session, rsa);
    WriteData(*session, true);
    const std::string_view pin = kUserPin;
    Functions().C_SetPIN(*session, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), 8,
                         reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), 8);
    Functions().C_Logout(*session);
    Functions().C_CloseSession(*session);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("quarn");
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
