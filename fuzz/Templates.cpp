// Templates that the input writes, given to the calls that take them, on a token of each kind: creating, copying,
// changing, reading and searching objects, and generating keys and key pairs on the token and in software.
#include "fuzz/Fuzz.h"
#include "sim/Kinds.h"

namespace vk::fuzz {
namespace {

constexpr CK_MECHANISM_TYPE kKeyGenerations[] = {
    CKM_AES_KEY_GEN,
    CKM_DES2_KEY_GEN,
    CKM_DES3_KEY_GEN,
    CKM_GOST28147_KEY_GEN,
    CKM_GENERIC_SECRET_KEY_GEN,
    CKM_TLS_PRE_MASTER_KEY_GEN,
    CKM_TLS_GOST_PRE_MASTER_KEY_GEN,
};
constexpr CK_MECHANISM_TYPE kPairGenerations[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN,
                                                  CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410_12_KEY_PAIR_GEN};

// Makes one call, reading the input in a fixed order: a template, an index into made if it holds
// anything, the number of the call, then whatever that call needs besides. Each handle that a
// successful call returns joins made, so that later calls can copy, change or read the object.
void Call(Input& input, CK_SESSION_HANDLE session, Handles& made)
{
    Arena arena;
    std::vector<CK_ATTRIBUTE> first = ReadTemplate(input, arena);
    const auto count = static_cast<CK_ULONG>(first.size());
    // Until something has been made, the calls on an object get CK_INVALID_HANDLE, and no input is
    // spent on the choice.
    const CK_OBJECT_HANDLE object = made.empty() ? CK_INVALID_HANDLE : made[input.Choose(made.size())];
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE second = CK_INVALID_HANDLE;
    // Numbers 0 to 5 have a case of their own; 6 and 7 both reach the default, which generates a
    // key pair.
    switch (input.Choose(8)) {
    case 0:
        if (Functions().C_CreateObject(session, first.data(), count, &handle) == CKR_OK)
            made.push_back(handle);
        break;
    case 1:
        if (Functions().C_CopyObject(session, object, first.data(), count, &handle) == CKR_OK)
            made.push_back(handle);
        break;
    case 2:
        Functions().C_SetAttributeValue(session, object, first.data(), count);
        break;
    case 3:
        // The values' buffers as the input sizes them.
        Functions().C_GetAttributeValue(session, object, first.data(), count);
        break;
    case 4:
        Find(session, first);
        break;
    case 5: {
        CK_MECHANISM mechanism{kKeyGenerations[input.Choose(std::size(kKeyGenerations))], nullptr, 0};
        CK_VERSION version{3, 1};
        // The flag byte is read for this mechanism alone, since && stops before it for the others.
        // version is declared outside the if because mechanism points at it until C_GenerateKey
        // returns.
        if (mechanism.mechanism == CKM_TLS_PRE_MASTER_KEY_GEN && input.Byte() & 1)
            mechanism = {mechanism.mechanism, &version, sizeof version};
        if (Functions().C_GenerateKey(session, &mechanism, first.data(), count, &handle) == CKR_OK)
            made.push_back(handle);
        break;
    }
    default: {
        CK_MECHANISM mechanism{kPairGenerations[input.Choose(std::size(kPairGenerations))], nullptr, 0};
        std::vector<CK_ATTRIBUTE> privateHalf = ReadTemplate(input, arena);
        if (Functions().C_GenerateKeyPair(session, &mechanism, first.data(), count, privateHalf.data(),
                                          static_cast<CK_ULONG>(privateHalf.size()), &handle, &second) == CKR_OK) {
            made.push_back(handle);
            made.push_back(second);
        }
        break;
    }
    }
}

void Exercise(Input& input)
{
    const Run run(ChooseCard(input));
    const auto session = OpenChosenSession(run, input);
    if (!session)
        return;
    Handles made;
    // Eight calls bound the work for one input, and a short input stops the loop as soon as it
    // runs out.
    for (int calls = 0; calls < 8 && !input.AtEnd(); ++calls)
        Call(input, *session, made);
    // Reading comes before destroying, so that ReadAll can still meet the objects made above.
    ReadAll(*session);
    for (const CK_OBJECT_HANDLE object : made)
        Functions().C_DestroyObject(*session, object);
}

} // namespace
} // namespace vk::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sim::ApplySettings("quarn");
    sim::ApplySettings("store");
    return 0;
}

VK_FUZZ_TARGET(vk::fuzz::Exercise)
