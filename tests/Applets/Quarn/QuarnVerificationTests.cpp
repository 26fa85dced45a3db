/*
 * Checks that a signature whose numbers are right is still refused when its length is not the
 * key's own. Each test imports a key made by OpenSSL, signs with it outside the token and hands
 * ExpectOnlyItsOwnLength the good signature together with reshaped ones.
 */
#include "Applets/Quarn/QuarnTest.h"
#include "Applets/Quarn/ReferenceKey.h"

namespace vk::test {
namespace {

using QuarnVerification = QuarnTest;

// A good signature, padded or cut to another length, is refused for its length in one part and in many.
void ExpectOnlyItsOwnLength(const Session& session, const KeyHandles& keys, CK_MECHANISM_TYPE mechanism, ByteView data,
                            const Bytes& signature, std::initializer_list<Bytes> reshaped)
{
    // The good signature must pass first, or the refusals below could have another cause.
    session.Verify(mechanism, keys.publicKey, data, signature);
    session.Verify(mechanism, keys.publicKey, data, signature, 2);
    for (const Bytes& other : reshaped) {
        SCOPED_TRACE(other.size());
        EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(mechanism, keys.publicKey, data, other));
        EXPECT_FAILS(CKR_SIGNATURE_LEN_RANGE, session.Verify(mechanism, keys.publicKey, data, other, 2));
    }
}

TEST_F(QuarnVerification, RsaSignatureOfAnotherLengthIsRefused)
{
    Start();
    const Session session = Session::AsUser();
    const ReferenceKey reference = ReferenceKey::Rsa(1024);
    const KeyHandles keys = reference.Import(session);

    // A signature that starts with a zero byte is the same number without it.
    Bytes data;
    Bytes signature;
    // About one signature in 256 starts with a zero byte, so 5000 tries are ample; the empty
    // signature only lets the first round begin.
    for (int attempt = 0; signature.empty() || signature.front() != 0; ++attempt) {
        ASSERT_LT(attempt, 5000);
        data = Text("message " + std::to_string(attempt));
        signature = reference.Sign("sha256", data);
    }
    // With 1024 bits the signature has 128 bytes, so the two others have 129 and 127 and stand for
    // the same number.
    ExpectOnlyItsOwnLength(session, keys, CKM_SHA256_RSA_PKCS, data, signature,
                           {Concat({Hex("00"), signature}), ToBytes(ByteView(signature).subspan(1))});
}

TEST_F(QuarnVerification, EcSignatureWithWidenedHalvesIsRefused)
{
    Start();
    const Session session = Session::AsUser();
    const ReferenceKey reference = ReferenceKey::Ec("prime256v1");
    const KeyHandles keys = reference.Import(session);

    const Bytes data = Text("abcdef");
    const Bytes signature = reference.Sign("sha1", data);
    ASSERT_EQ(signature.size(), 64u);
    const ByteView halves(signature);
    // Each 32-byte half gets a leading zero, 66 bytes in all: both numbers keep their values, and
    // cutting the whole in the middle still separates them.
    const Bytes widened = Concat({Hex("00"), halves.first(32), Hex("00"), halves.last(32)});
    ExpectOnlyItsOwnLength(session, keys, CKM_ECDSA_SHA1, data, signature, {widened, Concat({signature, Hex("00")})});
}

} // namespace
} // namespace vk::test
