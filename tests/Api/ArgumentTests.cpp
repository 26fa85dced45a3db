/*
 * Checks which error the API calls give for null, zero or unsuitable arguments, before the library
 * is initialised and after. A table of calls, each with good arguments and a string that says
 * which may be missing, drives the first two tests, which zero one argument at a time. The other
 * tests cover calls that need no token, rules outside the table's pattern, templates and functions
 * that aren't offered. They lean on the order of checks: as the slot is empty,
 * CKR_TOKEN_NOT_PRESENT shows that a call got past its own checks.
 */
#include "Support/ModuleTest.h"

#include <tuple>

namespace vk::test {
namespace {

// Both name an empty slot, so a call that passes its own checks ends with CKR_TOKEN_NOT_PRESENT.
constexpr CK_SLOT_ID kSlot = 7;
// The shift binds before the |, so this is 0x70001: slot 7 in the upper half and 1 in the lower.
constexpr CK_SESSION_HANDLE kSession = kSlot << 16 | 1;
// No such key has to exist, since the calls end at the empty slot; it just must not be 0, which
// counts as a missing argument.
constexpr CK_OBJECT_HANDLE kKey = 1;

// One row of the table. Positions count from 0 and are the same in needs and in run.
struct Call
{
    const char* name;
    // One character for each argument: '!' for one that may not be null or 0, 'o' for one that may, '.' to leave it.
    std::string_view needs;
    // Calls with good arguments, but for the one at this position.
    std::function<CK_RV(size_t zeroed)> run;
};

// Converts to the greatest size_t, which no argument position reaches. It also equals
// std::string_view::npos, which the first test relies on.
constexpr size_t kNone = -1;

// The parameter types are deduced from the function alone. Without type_identity_t the good
// arguments would take part too, and a literal such as 8, an int, would clash with CK_ULONG.
template <class... Parameters>
Call MakeCall(const char* name, CK_RV (*function)(Parameters...), std::string_view needs,
              std::type_identity_t<Parameters>... good)
{
    // A string of the wrong length would shift the marks against the arguments or leave some
    // untested.
    EXPECT_EQ(needs.size(), sizeof...(good)) << name;
    // The arguments are captured by copy, but pointers among them still point into the fixture,
    // which must outlive the call.
    return {name, needs, [=](size_t zeroed) {
                size_t position = 0;
                // Counts the arguments as they pass and swaps the chosen one for null or 0 of its
                // own type.
                const auto next = [&](auto value) { return position++ == zeroed ? decltype(value){} : value; };
                // The braces matter: they evaluate their elements from left to right, which next
                // needs for its count. The arguments of a plain function call have no fixed order.
                return std::apply(function, std::tuple<Parameters...>{next(good)...});
            }};
}

#define CALL(function, ...) MakeCall(#function, function, __VA_ARGS__)

// Holds the data that the table points to. Members are initialised in the order of their
// declaration, so calls must stay last: it takes pointers from the mechanisms and templates above
// it.
class Arguments : public ModuleTest
{
public:
    // Serves as PIN, label, input and output alike; 32 bytes is the fixed length of a token label
    // in C_InitToken.
    CK_BYTE bytes[32] = {};
    // Used for handles, counts and lengths that calls write, and as the length of the output
    // buffer that some of them read.
    CK_ULONG number = 1;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    CK_MECHANISM_INFO mechanismInfo{};
    CK_SESSION_INFO sessionInfo{};
    const Mechanism aes{CKM_AES_KEY_GEN};
    const Mechanism rsa{CKM_RSA_PKCS_KEY_PAIR_GEN};
    const Mechanism wrap{CKM_GOST28147_KEY_WRAP};
    const Mechanism derive{CKM_UEK_DERIVE};
    // Names a class and so gets through C_CreateObject, unlike label below, which suits searches
    // and changes.
    const Template data{{CKA_CLASS, CKO_DATA}};
    const Template label{{CKA_LABEL, "x"}};
    const Template length{{CKA_VALUE_LEN, 16}};
    const Template bits{{CKA_MODULUS_BITS, 2048}};
    const Template gostKey{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}};

    // In ".!!o!" for C_Digest, the session is left alone, the input, its length and the pointer to
    // the output length are required, and the output buffer may be null. Counts and key handles
    // are zeroed like pointers. Slots and sessions are mostly marked '.', since 0 would name
    // something other than the empty slot; C_Login is the exception and must refuse session 0 with
    // CKR_ARGUMENTS_BAD.
    const std::vector<Call> calls = {
        CALL(C_GetTokenInfo, ".!", kSlot, &tokenInfo),
        CALL(C_GetMechanismList, ".o!", kSlot, &number, &number),
        CALL(C_GetMechanismInfo, ".o!", kSlot, CKM_SHA_1, &mechanismInfo),
        CALL(C_InitToken, ".oo!", kSlot, bytes, 8, bytes),
        CALL(C_InitPIN, ".oo", kSession, bytes, 8),
        CALL(C_SetPIN, ".!!!!", kSession, bytes, 8, bytes, 8),
        CALL(C_OpenSession, "....!", kSlot, kReadOnly, nullptr, nullptr, &number),
        CALL(C_CloseSession, ".", kSession),
        CALL(C_CloseAllSessions, ".", kSlot),
        CALL(C_GetSessionInfo, ".!", kSession, &sessionInfo),
        CALL(C_Login, "!ooo", kSession, CKU_USER, bytes, 8),
        CALL(C_Logout, ".", kSession),
        CALL(C_CreateObject, ".!!!", kSession, data.Data(), 1, &number),
        CALL(C_DestroyObject, ".!", kSession, kKey),
        CALL(C_GetAttributeValue, ".!!!", kSession, kKey, label.Data(), 1),
        CALL(C_SetAttributeValue, ".!!!", kSession, kKey, label.Data(), 1),
        CALL(C_FindObjectsInit, ".!o", kSession, label.Data(), 1),
        CALL(C_FindObjects, ".!.!", kSession, &number, 1, &number),
        CALL(C_FindObjectsFinal, ".", kSession),
        CALL(C_EncryptInit, ".!!", kSession, aes.Get(), kKey),
        CALL(C_Encrypt, ".oooo", kSession, bytes, 16, bytes, &number),
        CALL(C_EncryptUpdate, ".oooo", kSession, bytes, 16, bytes, &number),
        CALL(C_EncryptFinal, ".oo", kSession, bytes, &number),
        CALL(C_DecryptInit, ".!!", kSession, aes.Get(), kKey),
        CALL(C_Decrypt, ".oooo", kSession, bytes, 16, bytes, &number),
        CALL(C_DecryptUpdate, ".oooo", kSession, bytes, 16, bytes, &number),
        CALL(C_DecryptFinal, ".oo", kSession, bytes, &number),
        CALL(C_DigestInit, ".!", kSession, aes.Get()),
        CALL(C_Digest, ".!!o!", kSession, bytes, 16, bytes, &number),
        CALL(C_DigestUpdate, ".oo", kSession, bytes, 16),
        CALL(C_DigestFinal, ".oo", kSession, bytes, &number),
        CALL(C_SignInit, ".!!", kSession, aes.Get(), kKey),
        CALL(C_Sign, ".!!o!", kSession, bytes, 16, bytes, &number),
        CALL(C_SignUpdate, ".oo", kSession, bytes, 16),
        CALL(C_SignFinal, ".oo", kSession, bytes, &number),
        CALL(C_VerifyInit, ".!!", kSession, aes.Get(), kKey),
        CALL(C_Verify, ".!!!!", kSession, bytes, 16, bytes, 16),
        CALL(C_VerifyUpdate, ".oo", kSession, bytes, 16),
        CALL(C_VerifyFinal, ".oo", kSession, bytes, 16),
        CALL(C_GenerateKey, ".!!!!", kSession, aes.Get(), length.Data(), 1, &number),
        CALL(C_GenerateKeyPair, ".!!!!!!!", kSession, rsa.Get(), bits.Data(), 1, label.Data(), 1, &number, &number),
        CALL(C_WrapKey, ".!!!o!", kSession, wrap.Get(), kKey, kKey, bytes, &number),
        CALL(C_UnwrapKey, ".!!!!!!!", kSession, wrap.Get(), kKey, bytes, 32, gostKey.Data(), 2, &number),
        CALL(C_DeriveKey, ".!!!!o", kSession, derive.Get(), kKey, gostKey.Data(), 2, &number),
        CALL(C_GenerateRandom, ".!!", kSession, bytes, 16),
        CALL(C_vkCtrl, "..oo", kSlot, VK_CTRL_GET_ISD_DATA, bytes, &number),
    };
};

TEST_F(Arguments, AreNotLookedAtBeforeInitialisation)
{
    // Leaves out the first required argument, so the missing initialisation has to win over a bad
    // argument. For a row without '!', find gives npos, which is kNone, and the call runs with
    // good arguments.
    for (const Call& call : calls)
        EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, call.run(call.needs.find('!'))) << call.name;

    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetInfo(nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotList(CK_TRUE, nullptr, nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_GetSlotInfo(kSlot, nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_WaitForSlotEvent(0, nullptr, nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, C_vkCtrl(0, VK_CTRL_BIOMETRIC_SET_LIBRARY, nullptr, nullptr));
    EXPECT_RV(CKR_CRYPTOKI_NOT_INITIALIZED, VK_GetTokenProperties(nullptr, nullptr));
}

TEST_F(Arguments, AreCheckedBeforeTheSlotIsLookedUp)
{
    Initialize();
    for (const Call& call : calls) {
        // The base case: unless the good arguments get as far as the empty slot, the results with
        // one of them missing prove nothing.
        EXPECT_RV(CKR_TOKEN_NOT_PRESENT, call.run(kNone)) << call.name;
        for (size_t position = 0; position < call.needs.size(); ++position) {
            if (call.needs[position] == '.')
                continue;
            // A required argument must be refused before the slot is looked up; an optional one
            // must change nothing. For C_GetTokenInfo with ".!" this makes two runs in all, for
            // C_Encrypt with ".oooo" five.
            EXPECT_RV(call.needs[position] == '!' ? CKR_ARGUMENTS_BAD : CKR_TOKEN_NOT_PRESENT, call.run(position))
                << call.name << " without argument " << position;
        }
    }
}

TEST_F(Arguments, OfCallsThatNeedNoToken)
{
    Initialize();
    VK_TOKEN_PROPERTIES properties{};
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_GetInfo(nullptr));
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_GetSlotList(CK_FALSE, &number, nullptr));
    // Slot 20 is invalid, as the next line shows, yet the null pointer is reported first.
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_GetSlotInfo(20, nullptr));
    EXPECT_RV(CKR_SLOT_ID_INVALID, C_GetSlotInfo(20, &slotInfo));
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(0, nullptr, nullptr));
    // The last parameter is reserved and must be null, so a good pointer is the error here.
    EXPECT_RV(CKR_ARGUMENTS_BAD, C_WaitForSlotEvent(0, &number, bytes));
    // Without CKF_DONT_BLOCK a call with good arguments would wait for an event and hold up the
    // test.
    EXPECT_RV(CKR_NO_EVENT, C_WaitForSlotEvent(CKF_DONT_BLOCK, &number, nullptr));
    EXPECT_RV(CKR_ARGUMENTS_BAD, VK_GetTokenProperties(nullptr, &properties));
    EXPECT_RV(CKR_ARGUMENTS_BAD, VK_GetTokenProperties(kReader, nullptr));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, VK_GetTokenProperties(kReader, &properties));
}

TEST_F(Arguments, WithRulesOfTheirOwn)
{
    Initialize();
    // The table leaves the session of C_Logout alone because 0 has an answer of its own, not
    // CKR_ARGUMENTS_BAD.
    EXPECT_RV(CKR_SESSION_HANDLE_INVALID, C_Logout(CK_INVALID_HANDLE));
    // CKF_SERIAL_SESSION is missing from the flags, and that is refused before the empty slot is
    // noticed.
    EXPECT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED, C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &number));
    // Both PINs may be null together, though the table expects a refusal when just one of them is.
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, C_SetPIN(kSession, nullptr, 8, nullptr, 0));

    // The same mechanism is turned down for verifying but gets past the checks for signing.
    const Mechanism cms(CKM_CMS_SIG);
    EXPECT_RV(CKR_MECHANISM_INVALID, C_VerifyInit(kSession, cms.Get(), kKey));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, C_SignInit(kSession, cms.Get(), kKey));

    Bytes foreignLabel = Text("\u4E2D");
    // Padded to the full 32 bytes, so the refusal is due to the character and not to the length.
    foreignLabel.resize(32, ' ');
    EXPECT_RV(CKR_DATA_INVALID, C_InitToken(kSlot, bytes, 8, foreignLabel.data()));

    // Starts at 5 so that the 0 expected below proves the call wrote it. A request for no handles
    // succeeds even though the slot is empty.
    CK_ULONG found = 5;
    EXPECT_RV(CKR_OK, C_FindObjects(kSession, &number, 0, &found));
    EXPECT_EQ(found, 0u);
}

TEST_F(Arguments, TemplatesPassTheirRulesBeforeTheSlotIsLookedUp)
{
    Initialize();
    const auto create = [&](const Template& object) {
        return C_CreateObject(kSession, object.Data(), object.Count(), &number);
    };
    const auto set = [&](const Template& changes) {
        return C_SetAttributeValue(kSession, kKey, changes.Data(), changes.Count());
    };
    const auto generate = [&](const Template& publicKey, const Template& privateKey) {
        return C_GenerateKeyPair(kSession, rsa.Get(), publicKey.Data(), publicKey.Count(), privateKey.Data(),
                                 privateKey.Count(), &number, &number);
    };

    // The label template names no class, so the object can't be created from it.
    EXPECT_RV(CKR_TEMPLATE_INCOMPLETE, create(label));
    // An empty label is refused when an object is created but may be searched for, and an empty
    // CKA_ID may be set.
    const Template empty = data.With({{CKA_LABEL, ""}});
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(empty));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, set(label.With({{CKA_ID, ""}})));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, C_FindObjectsInit(kSession, empty.Data(), empty.Count()));

    // Read-only types are refused whatever their value. The two loops differ because the first
    // three hold a boolean and the others a number.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_COMPRESSED, CKA_TOKEN, CKA_PRIVATE})
        EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(label.With({{type, false}}))) << type;
    for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE})
        EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(label.With({{type, 0}}))) << type;

    // The public half lacks CKA_MODULUS_BITS, which bits supplies in the calls that follow.
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, generate(label, label));
    // CKA_TOKEN set to true is refused in either half, while false in the public half passes and
    // the call gets as far as the empty slot.
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, generate(bits.With({{CKA_TOKEN, true}}), label));
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, generate(bits, {{CKA_TOKEN, true}}));
    EXPECT_RV(CKR_TOKEN_NOT_PRESENT, generate(bits.With({{CKA_TOKEN, false}}), label));
    // Both halves pass the width checks before either is read: a type named twice in one half comes second.
    CK_ATTRIBUTE twice[] = {{CKA_LABEL, bytes, 1}, {CKA_LABEL, bytes, 1}};
    // CKA_TOKEN holds a single byte, so a length of 2 fails the width check. Its error hides the
    // repeated label in the first call below; with a good second half, the repetition comes to
    // light.
    CK_ATTRIBUTE wide[] = {{CKA_TOKEN, bytes, 2}};
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, C_GenerateKeyPair(kSession, rsa.Get(), twice, 2, wide, 1, &number, &number));
    EXPECT_RV(CKR_GENERAL_ERROR, C_GenerateKeyPair(kSession, rsa.Get(), twice, 2, label.Data(), 1, &number, &number));

    // The table's wrap mechanism has no parameter and passes, so the refusal at the end of this
    // test is due to the parameter given here.
    const Mechanism shortVector(CKM_GOST28147_KEY_WRAP, Counting(7));
    // The template asks for a GOST 28147 key, which contradicts the AES mechanism.
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, C_GenerateKey(kSession, aes.Get(), gostKey.Data(), 2, &number));
    EXPECT_RV(CKR_TEMPLATE_INCOMPLETE,
              C_DeriveKey(kSession, Mechanism(CKM_TLS_MASTER_KEY_DERIVE).Get(), kKey, gostKey.Data(), 2, &number));
    // The label alone gives neither class nor key type, unlike gostKey, with which the same call
    // passes in the table.
    EXPECT_RV(CKR_TEMPLATE_INCONSISTENT, C_UnwrapKey(kSession, wrap.Get(), kKey, bytes, 32, label.Data(), 1, &number));
    EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, C_WrapKey(kSession, shortVector.Get(), kKey, kKey, bytes, &number));
}

// Takes the parameter types from the function and passes null or 0 for each, so functions of any
// signature fit into one list.
template <class... Parameters>
CK_RV WithZeros(CK_RV (*function)(Parameters...))
{
    return function(Parameters{}...);
}

TEST_F(Arguments, DoNotMatterToCallsThatAreNotOffered)
{
    const auto expectFixedAnswers = [] {
        EXPECT_THAT(
            (std::vector{WithZeros(C_CopyObject), WithZeros(C_GetObjectSize), WithZeros(C_GetOperationState),
                         WithZeros(C_SetOperationState), WithZeros(C_DigestKey), WithZeros(C_SeedRandom),
                         WithZeros(C_SignRecoverInit), WithZeros(C_SignRecover), WithZeros(C_VerifyRecoverInit),
                         WithZeros(C_VerifyRecover), WithZeros(C_DigestEncryptUpdate), WithZeros(C_DecryptDigestUpdate),
                         WithZeros(C_SignEncryptUpdate), WithZeros(C_DecryptVerifyUpdate)}),
            testing::Each(CKR_FUNCTION_NOT_SUPPORTED));
        EXPECT_RV(CKR_FUNCTION_NOT_PARALLEL, C_GetFunctionStatus(0));
        EXPECT_RV(CKR_FUNCTION_NOT_PARALLEL, C_CancelFunction(0));
    };
    // Run before and after initialisation, since these answers must not depend on it: the
    // functions report that they aren't offered even where other calls give
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    expectFixedAnswers();
    Initialize();
    expectFixedAnswers();
}

} // namespace
} // namespace vk::test
