/*
 * Compares the GOST 28147-89 cipher and MAC with two references, libgcrypt and the OpenSSL GOST
 * engine, over a table of parameter sets. Helper functions drive the engine, and a parameterized
 * fixture drives the module's own operations through Init, Update and Final with the data cut into
 * pieces of a chosen size. Where the references behave differently from the module, as in key
 * changes and short MAC messages, the tests choose lengths and starting values that keep the
 * results comparable. The last tests go through a session and check which parameter set encodings
 * a key may carry.
 */
#include "Software/GostMAC.h"
#include "Software/SWCryptoFactory.h"
#include "SoftwareTest.h"
#include "Tools/OpenSSLWrappers.h"
#include "sim/Crypto.h"

namespace vk::test {
namespace {

// Ties the encoded identifier that a key object carries to the settings that make the references
// behave the same way.
struct ParamSet
{
    const char* name;
    ByteView value;
    // Dotted form of the S-box identifier, as the engine and libgcrypt take it. It need not match
    // the set's own identifier: Set101 uses the S-box of A.
    const char* sBox;
    // True selects the engine's counter mode for CKM_GOST28147, false its cipher feedback mode.
    bool counter;
    bool keyMeshing;
};

// The MAC test and the session tests pick sets A and Set101 by their positions 1 and 5, so new
// rows belong at the end.
constexpr ParamSet kParamSets[] = {
    {"Test", "06 07 2A 85 03 02 02 1F 00"_hex, "1.2.643.2.2.31.0", true, false},
    {"A", "06 07 2A 85 03 02 02 1F 01"_hex, "1.2.643.2.2.31.1", false, true},
    {"B", "06 07 2A 85 03 02 02 1F 02"_hex, "1.2.643.2.2.31.2", false, true},
    {"C", "06 07 2A 85 03 02 02 1F 03"_hex, "1.2.643.2.2.31.3", false, true},
    {"D", "06 07 2A 85 03 02 02 1F 04"_hex, "1.2.643.2.2.31.4", false, true},
    {"Set101", "06 07 2A 85 03 02 02 1F 65"_hex, "1.2.643.2.2.31.1", true, true},
    {"Z", "06 07 2A 85 03 07 01 02 05 01 01"_hex, "1.2.643.7.1.2.5.1.1", false, false},
};

Bytes EngineCipher(const char* name, const ParamSet& set, bool keyMeshing, ByteView key, ByteView iv, ByteView data)
{
    const OpenSSLWrapper context(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int size = 0;
    // The cipher has to be set before the two controls below, since they are handed to the cipher
    // that the context holds.
    sim::Check(EVP_EncryptInit_ex(context.Get(), sim::CipherByName(name), sim::GostEngine(), key.data(), iv.data()));
    sim::Check(EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_SET_SBOX, 0, const_cast<char*>(set.sBox)));
    sim::Check(EVP_CIPHER_CTX_ctrl(context.Get(), EVP_CTRL_KEY_MESH, keyMeshing, nullptr));
    // There is no final call: stream modes have nothing left to give, and in CBC mode OpenSSL
    // would by default add a padding block there. The output is therefore as long as the input,
    // provided CBC gets whole blocks.
    sim::Check(EVP_EncryptUpdate(context.Get(), out.data(), &size, data.data(), static_cast<int>(data.size())));
    return out;
}

Bytes EngineEncrypt(const ParamSet& set, ByteView key, ByteView iv, ByteView data)
{
    return EngineCipher(set.counter ? "gost89-cnt" : "gost89", set, set.keyMeshing, key, iv, data);
}

// The engine has no ECB, but CBC over a single block from a zero IV is the same.
Bytes EngineBlocks(const ParamSet& set, ByteView key, ByteView data)
{
    Bytes out;
    // Each block gets a new context, so that no ciphertext is chained into the next one. The data
    // must be whole blocks, because a full block is asked for each time.
    for (size_t done = 0; done < data.size(); done += Gost28147::kBlockSize)
        Append(out, EngineCipher("gost89-cbc", set, false, key, Bytes(8), data.subspan(done, Gost28147::kBlockSize)));
    return out;
}

// The engine's MAC knows the CryptoPro A S-box only. It changes its key after 1024 bytes and gives a message of up to
// eight bytes a second block; ours does neither.
Bytes EngineMac(ByteView key, ByteView data)
{
    const OpenSSLWrapper context(EVP_MD_CTX_new());
    const sim::Key macKey(
        EVP_PKEY_new_mac_key(NID_id_Gost28147_89_MAC, sim::GostEngine(), key.data(), static_cast<int>(key.size())));
    sim::Check(
        EVP_DigestSignInit(context.Get(), nullptr, sim::DigestByName("gost-mac"), sim::GostEngine(), macKey.get()));
    sim::Check(EVP_DigestSignUpdate(context.Get(), data.data(), data.size()));
    Bytes mac(Gost28147Mac::kSize);
    size_t size = mac.size();
    sim::Check(EVP_DigestSignFinal(context.Get(), mac.data(), &size));
    return Part(mac, 0, size);
}

class Gost28147Set : public testing::TestWithParam<ParamSet>
{
protected:
    // Goes through one complete operation and joins what Update and Final return. A partSize of
    // 1023 cuts 4099 bytes into four pieces of 1023 and one of 7. Empty data makes no Update call
    // at all, and partSize must not be zero or the loop would not end.
    Bytes Cipher(const Mechanism& mechanism, bool encrypt, ByteView data, size_t partSize) const
    {
        const auto operation = SWCryptoFactory::Create(mechanism, key, encrypt);
        operation->Init();
        Bytes out;
        for (size_t done = 0; done < data.size(); done += partSize)
            Append(out, operation->Update(data.subspan(done, std::min(partSize, data.size() - done))));
        Append(out, operation->Final());
        return out;
    }

    Bytes Mac(ByteView iv, ByteView data, size_t partSize = 4096) const
    {
        GostMAC operation(Mechanism(CKM_GOST28147_MAC, iv), key);
        operation.Init();
        for (size_t done = 0; done < data.size(); done += partSize)
            operation.Update(data.subspan(done, std::min(partSize, data.size() - done)));
        return operation.SignFinal();
    }

    // Returns libgcrypt's result uncut: the first four bytes are what the module gives as the MAC,
    // and the whole can serve as the IV with which another MAC continues.
    Bytes MacState(ByteView iv, ByteView data) const
    {
        return gcrypt::Mac(GCRY_MAC_GOST28147_IMIT, value, data, iv, GetParam().sBox);
    }

    const Bytes value = Noise(32);
    // Built from value, so it has to stay declared after it.
    const AttributeList key = GostKey(value, GetParam().value).ToList();
};

TEST_P(Gost28147Set, BlocksAgreeWithLibgcryptAndTheEngine)
{
    // 300 blocks, well past the 1024 bytes after which a meshing mode would change its key; ECB
    // must not do so even for sets that mesh.
    const Bytes message = Noise(2400);
    const Bytes expected =
        gcrypt::Encrypt(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, value, {}, message, GetParam().sBox);
    // The references must agree with each other first; otherwise a mismatch below would not tell
    // which side is wrong.
    ASSERT_EQ(EngineBlocks(GetParam(), value, message), expected);
    EXPECT_EQ(Cipher(CKM_GOST28147_ECB, true, message, 24), expected);
    EXPECT_EQ(Cipher(CKM_GOST28147_ECB, false, expected, 2400), message);
    // One whole block and 7 bytes more: ECB does not pad, so a partial block is an error in both
    // directions.
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, Cipher(CKM_GOST28147_ECB, true, message, 15));
    EXPECT_FAILS(CKR_DATA_LEN_RANGE, Cipher(CKM_GOST28147_ECB, false, message, 15));
}

// Long enough for several changes of the key, and for both halves of the counter to wrap.
TEST_P(Gost28147Set, StreamAgreesWithTheEngineAndLibgcryptWhereverItIsCut)
{
    const Bytes message = Noise(4099);
    const Bytes iv = Noise(8);
    const Bytes expected = EngineEncrypt(GetParam(), value, iv, message);
    // Only the feedback sets are checked with libgcrypt as well; for the counter sets the engine
    // is the one reference.
    if (!GetParam().counter) {
        const int algorithm = GetParam().keyMeshing ? GCRY_CIPHER_GOST28147_MESH : GCRY_CIPHER_GOST28147;
        ASSERT_EQ(gcrypt::Encrypt(algorithm, GCRY_CIPHER_MODE_CFB, value, iv, message, GetParam().sBox), expected);
    }
    // 1, 3 and 21 cut inside the 8-byte blocks, 1023 and 1024 fall just before and right on the
    // first change of the key, and 4099 is the message in one piece.
    for (const size_t partSize : {1, 3, 21, 1023, 1024, 4099}) {
        EXPECT_EQ(Cipher({CKM_GOST28147, iv}, true, message, partSize), expected) << partSize;
        EXPECT_EQ(Cipher({CKM_GOST28147, iv}, false, expected, partSize), message) << partSize;
    }
    // A mechanism without a parameter means an IV of eight zero bytes.
    EXPECT_EQ(Cipher(CKM_GOST28147, true, message, 4099), EngineEncrypt(GetParam(), value, Bytes(8), message));
}

TEST_P(Gost28147Set, MacAgreesWithLibgcryptAndNeverMeshes)
{
    const Bytes iv = Noise(8);
    // 9 is the shortest message that libgcrypt does not extend, 16 ends on a block, and 2501
    // passes 1024 bytes twice and leaves a tail of 5 bytes.
    for (const size_t length : {9, 16, 1024, 2501}) {
        const Bytes message = Noise(length);
        for (const size_t partSize : {3, 21, 4096})
            EXPECT_EQ(Mac(iv, message, partSize), Part(MacState(iv, message), 0, 4)) << length << ", " << partSize;
    }
}

// libgcrypt would add a block to a short message, so the short message continues a longer one.
TEST_P(Gost28147Set, MacOfShortMessageGetsNoSecondBlock)
{
    // Two whole blocks, so that the state is taken on a block boundary and nothing of the start is
    // still waiting to be processed.
    const Bytes start = Noise(16);
    const Bytes state = MacState({}, start);
    // With length 0 no block is processed, and the MAC is simply the first four bytes of the state
    // passed in. Both sides call Noise for themselves and count on getting the same bytes for the
    // same length.
    for (const size_t length : {0, 1, 8})
        EXPECT_EQ(Mac(state, Noise(length)), Part(MacState({}, Concat({start, Noise(length)})), 0, 4)) << length;
}

// The names become part of the test names, so they have to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(All, Gost28147Set, testing::ValuesIn(kParamSets),
                         [](const auto& instance) { return instance.param.name; });

// Both sets have the S-box of the engine's MAC, and the MAC ignores their key meshing.
TEST(Gost28147Mac, AgreesWithTheEngineWhereTheEngineDoesTheSame)
{
    const Bytes value = Noise(32);
    for (const ParamSet& set : {kParamSets[1], kParamSets[5]}) {
        GostMAC operation(Mechanism(CKM_GOST28147_MAC), GostKey(value, set.value).ToList());
        // From 9 to 1024 bytes, the range in which the engine neither adds a block nor changes its
        // key.
        for (const size_t length : {9, 16, 100, 1024}) {
            const Bytes message = Noise(length);
            // One operation serves the four lengths, so this also shows that Init clears what the
            // previous message left.
            operation.Init();
            // Five bytes leave a block unfinished, which the next Update has to complete.
            operation.Update(ByteView(message).first(5));
            operation.Update(ByteView(message).subspan(5));
            EXPECT_EQ(operation.SignFinal(), EngineMac(value, message)) << set.name << ", " << length;
        }
    }
}

using SoftwareGost28147 = SoftwareTest;

TEST_F(SoftwareGost28147, ServesTheStandardCalls)
{
    const Bytes value = Noise(32);
    const Bytes iv = Noise(8);
    const Bytes message = Noise(2048);
    // Created without naming a parameter set; the results expected below are those of set A.
    const CK_OBJECT_HANDLE key = session.Create(GostKey(value));
    const Bytes stream = EngineEncrypt(kParamSets[1], value, iv, message);
    const Bytes blocks =
        gcrypt::Encrypt(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, value, {}, message, kParamSets[1].sBox);

    EXPECT_EQ(session.Encrypt({CKM_GOST28147, iv}, key, message), stream);
    // Pieces of 100 bytes are no whole number of blocks, which the stream mode has to bear; the
    // ECB call below uses 64, which is eight blocks.
    EXPECT_EQ(session.Decrypt({CKM_GOST28147, iv}, key, stream, 100), message);
    EXPECT_EQ(session.Encrypt(CKM_GOST28147_ECB, key, message, 64), blocks);
    EXPECT_EQ(session.Decrypt(CKM_GOST28147_ECB, key, blocks), message);
}

TEST_F(SoftwareGost28147, ParameterSetMustMatchByteForByte)
{
    // Three near misses: set Z with another second byte, set Z with a zero byte appended, and set
    // A without its first two bytes.
    for (const ByteView value : {"06 09 2A 85 03 07 01 02 05 01 01"_hex, "06 07 2A 85 03 07 01 02 05 01 01 00"_hex,
                                 "2A 85 03 02 02 1F 01"_hex}) {
        EXPECT_FAILS(CKR_KEY_TYPE_INCONSISTENT,
                     SWCryptoFactory::Encrypt(Mechanism(CKM_GOST28147), GostKey(Noise(32), value).ToList(), Noise(8)));
    }
}

} // namespace
} // namespace vk::test
