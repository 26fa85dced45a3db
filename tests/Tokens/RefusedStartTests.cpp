// A start refused because an operation of its kind runs sends the card nothing, and the running operation ends as it
// would have without it, whether the card or software does its work.
#include "Tokens/SoftwareBehindToken.h"
#include "sim/Gost.h"

#include <functional>
#include <vector>

namespace vk::test {
namespace {

class RefusedStart : public SoftwareBehindToken
{
public:
    struct Case
    {
        const char* name;
        std::function<CK_RV()> start;
        std::function<void()> feed;   // before the refused start; none for an operation of one part
        std::function<void()> finish; // and check
    };

    // The result of a call that fills a buffer.
    static Bytes Fetch(const std::function<CK_RV(CK_BYTE*, CK_ULONG*)>& call)
    {
        Bytes out(256);
        CK_ULONG length = Len(out);
        EXPECT_RV(CKR_OK, call(out.data(), &length));
        out.resize(length);
        return out;
    }

    // One half of the data through an update call.
    template <class Update>
    void Feed(const Update& update, ByteView data, bool secondHalf) const
    {
        const size_t half = data.size() / 2;
        const ByteView part = secondHalf ? data.subspan(half) : data.first(half);
        EXPECT_RV(CKR_OK, update(session, Ptr(part), Len(part)));
    }
};

TEST_P(RefusedStart, SendsNothingAndLeavesTheRunningOperationWhole)
{
    const TokenKind& kind = *GetParam();
    const Bytes message = Text("abcdef");
    const Bytes hash = Counting(32);
    const Mechanism digest(CKM_GOSTR3411);
    const Mechanism hmac(CKM_SHA256_HMAC);
    const Mechanism cbc(CKM_AES_CBC, kAesIv);
    const CK_OBJECT_HANDLE verifyKey = CreateKey(CKK_GENERIC_SECRET, AsBytes("Jefe"), CKA_VERIFY);
    const CK_OBJECT_HANDLE decryptKey = CreateKey(CKK_AES, kAesKey, CKA_DECRYPT);

    std::vector<Case> cases = {
        {"digest", [&] { return C_DigestInit(session, digest.Get()); }, [&] { Feed(C_DigestUpdate, message, false); },
         [&] {
             Feed(C_DigestUpdate, message, true);
             EXPECT_EQ(Fetch([&](CK_BYTE* out, CK_ULONG* length) { return C_DigestFinal(session, out, length); }),
                       ToBytes(sim::Digest(sim::gost::kDigest94, message)));
         }},
        {"HMAC", [&] { return C_SignInit(session, hmac.Get(), hmacKey); }, [&] { Feed(C_SignUpdate, kMacData, false); },
         [&] {
             Feed(C_SignUpdate, kMacData, true);
             EXPECT_EQ(Fetch([&](CK_BYTE* out, CK_ULONG* length) { return C_SignFinal(session, out, length); }), kMac);
         }},
        {"verification", [&] { return C_VerifyInit(session, hmac.Get(), verifyKey); },
         [&] { Feed(C_VerifyUpdate, kMacData, false); },
         [&] {
             Feed(C_VerifyUpdate, kMacData, true);
             EXPECT_RV(CKR_OK, C_VerifyFinal(session, Ptr(kMac), Len(kMac)));
         }},
        {"encryption", [&] { return C_EncryptInit(session, cbc.Get(), aesKey); }, nullptr,
         [&] {
             EXPECT_EQ(Fetch([&](CK_BYTE* out, CK_ULONG* length) {
                           return C_Encrypt(session, Ptr(kAesPlain), Len(kAesPlain), out, length);
                       }),
                       kAesCipher);
         }},
        {"decryption", [&] { return C_DecryptInit(session, cbc.Get(), decryptKey); }, nullptr,
         [&] {
             EXPECT_EQ(Fetch([&](CK_BYTE* out, CK_ULONG* length) {
                           return C_Decrypt(session, Ptr(kAesCipher), Len(kAesCipher), out, length);
                       }),
                       kAesPlain);
         }},
    };
    const KeyHandles pair = kind.HasKeys() ? kind.GenerateKeyPair(session, "signer") : KeyHandles{};
    if (kind.HasKeys()) {
        cases.push_back({"signature",
                         [&] { return C_SignInit(session, Mechanism(kind.HashSignature()).Get(), pair.privateKey); },
                         nullptr,
                         [&] {
                             const Bytes signature = Fetch([&](CK_BYTE* out, CK_ULONG* length) {
                                 return C_Sign(session, Ptr(hash), Len(hash), out, length);
                             });
                             EXPECT_TRUE(kind.Verifies(session, pair.publicKey, hash, signature));
                         }});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_RV(CKR_OK, test.start());
        if (test.feed)
            test.feed();
        card.ClearCommands();
        EXPECT_RV(CKR_OPERATION_ACTIVE, test.start());
        EXPECT_EQ(card.CountCommands(), 0U);
        test.finish();
    }
}

INSTANTIATE_TEST_SUITE_P(, RefusedStart, testing::ValuesIn(TokenKinds()), KindName);

} // namespace
} // namespace vk::test
