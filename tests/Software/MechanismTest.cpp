/*
 * Compares the mechanisms that the token in slot 0 reports with a fixed table, in two passes. The
 * first asks for the details of each table row, and the second compares the complete list of
 * types. Together they catch wrong sizes or flags, a mechanism that is gone and one that was added
 * without a row here.
 */
#include "SoftwareTest.h"

#include <algorithm>

namespace vk::test {
namespace {

using SoftwareMechanisms = SoftwareTest;

// A token that registers nothing shows what software offers: the digests, the ciphers, the MACs and the key
// mechanisms, with key sizes in bytes, except for the key generators, whose sizes are in bits.
TEST_F(SoftwareMechanisms, AreListedWithTheirKeySizesAndFlags)
{
    constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
    constexpr CK_FLAGS kMac = CKF_SIGN | CKF_VERIFY;
    // Flags are compared for equality, so CKF_HW has to be stated where it is reported. The TLS
    // rows carry it, while CKM_UEK_DERIVE and the plain key generators do not.
    constexpr CK_FLAGS kTlsDerive = CKF_HW | CKF_DERIVE;
    constexpr CK_FLAGS kTlsGenerate = CKF_HW | CKF_GENERATE;
    constexpr CK_FLAGS kWrap = CKF_WRAP | CKF_UNWRAP;
    // The two units describe the same keys: AES ciphers take 16 to 32 bytes and the AES generator
    // 128 to 256 bits. For DES3, 24 bytes match 192 bits, so parity bits count. Rows may stand in
    // any order.
    constexpr MechanismEntry kOffered[] = {
        {CKM_MD5, 0, 0, CKF_DIGEST},
        {CKM_SHA_1, 0, 0, CKF_DIGEST},
        {CKM_SHA256, 0, 0, CKF_DIGEST},
        {CKM_SHA384, 0, 0, CKF_DIGEST},
        {CKM_SHA512, 0, 0, CKF_DIGEST},
        {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
        {CKM_DES3_CBC, 24, 24, kCipher},
        {CKM_DES3_ECB, 24, 24, kCipher},
        {CKM_AES_CBC, 16, 32, kCipher},
        {CKM_AES_ECB, 16, 32, kCipher},
        {CKM_GOST28147, 0, 0, kCipher | kWrap},
        {CKM_GOST28147_ECB, 0, 0, kCipher | kWrap},
        {CKM_DES3_MAC, 24, 24, kMac},
        {CKM_DES3_MAC_GENERAL, 24, 24, kMac},
        {CKM_AES_MAC, 16, 32, kMac},
        {CKM_AES_MAC_GENERAL, 16, 32, kMac},
        {CKM_MD5_HMAC, 0, 0, kMac},
        {CKM_SHA_1_HMAC, 0, 0, kMac},
        {CKM_SHA256_HMAC, 0, 0, kMac},
        {CKM_SHA384_HMAC, 0, 0, kMac},
        {CKM_SHA512_HMAC, 0, 0, kMac},
        {CKM_GOST28147_MAC, 0, 0, kMac},
        {CKM_GOST28147_KEY_GEN, 0, 0, CKF_GENERATE},
        {CKM_AES_KEY_GEN, 128, 256, CKF_GENERATE},
        {CKM_DES2_KEY_GEN, 128, 128, CKF_GENERATE},
        {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
        {CKM_TLS_PRE_MASTER_KEY_GEN, 0, 0, kTlsGenerate},
        {CKM_TLS_KEY_AND_MAC_DERIVE, 0, 0, kTlsDerive},
        {CKM_TLS_MASTER_KEY_DERIVE, 0, 0, kTlsDerive},
        {CKM_TLS_PRF, 0, 0, kTlsDerive},
        {CKM_TLS_MASTER_KEY_DERIVE_DH, 0, 0, kTlsDerive},
        {CKM_TLS_GOST_PRE_MASTER_KEY_GEN, 0, 0, kTlsGenerate},
        {CKM_TLS_GOST_KEY_AND_MAC_DERIVE, 0, 0, kTlsDerive},
        {CKM_TLS_GOST_MASTER_KEY_DERIVE, 0, 0, kTlsDerive},
        {CKM_TLS_GOST_PRF, 0, 0, kTlsDerive},
        {CKM_UEK_DERIVE, 0, 0, CKF_DERIVE},
        {CKM_GOSTR3410_KEY_WRAP, 0, 0, kWrap},
        {CKM_GOST28147_KEY_WRAP, 0, 0, kWrap},
    };

    std::vector<CK_MECHANISM_TYPE> expected;
    for (const MechanismEntry& entry : kOffered) {
        // Throws if the token refuses the type, which ends the test before the lists are compared.
        const CK_MECHANISM_INFO info = Token().MechanismInfo(entry.type);
        EXPECT_EQ(info.ulMinKeySize, entry.minKeySize) << std::hex << entry.type;
        EXPECT_EQ(info.ulMaxKeySize, entry.maxKeySize) << std::hex << entry.type;
        EXPECT_EQ(info.flags, entry.flags) << std::hex << entry.type;
        expected.push_back(entry.type);
    }
    std::vector<CK_MECHANISM_TYPE> listed = Token().Mechanisms();
    // Both sides are sorted because the order of listing is not under test. Duplicates stay in, so
    // a type listed twice fails the comparison.
    std::ranges::sort(listed);
    std::ranges::sort(expected);
    EXPECT_EQ(listed, expected);
}

} // namespace
} // namespace vk::test
