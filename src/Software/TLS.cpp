/*
 * Derives TLS master secrets, key blocks and free pseudo-random output from a base key. Each
 * public function reads its mechanism's parameter record, turns it into a selector for the MD5 and
 * SHA-1 function or the GOST one, and calls a helper shared by both families. The helpers all go
 * through TlsPrf, which builds on TlsPHash and that on TlsHmac, whose digests come from the
 * factory. Nothing is kept between calls; selectors and randoms may refer to the caller's memory,
 * which must last until the call returns.
 */
#include "Software/TLS.h"

#include "Operations/OperationFactory.h"
#include "Software/GostFunctions.h"
#include "Tools/ByteReader.h"
#include "Tools/Functions.h"
#include "Tools/Mechanism.h"

#include <utility>

namespace vk {
namespace {

// In bytes. It is the length of a derived master secret and also the length demanded of the base
// key when a key block is made.
constexpr size_t kMasterSecretSize = 48;
// A TLS connection asks for no more of the function than its key block; other uses of it take a few blocks more.
constexpr CK_ULONG kMaxPrfOutput = 1024;
constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;

// A selector names the pseudo-random function; the GOST one carries the parameter of its digest.
constexpr CK_MECHANISM kTls10Selector{CKM_TLS_PRF, nullptr, 0};

// Works for the GOST records that carry a digest parameter. The selector holds a pointer to that
// parameter, not a copy of its contents.
template <class GostParameter>
CK_MECHANISM GostSelector(const GostParameter& parameter)
{
    const CK_MECHANISM digest = GostDigestMechanism(parameter.pDigestParameter, parameter.ulDigestParameterLen);
    return {CKM_TLS_GOST_PRF, digest.pParameter, digest.ulParameterLen};
}

// HMAC built from plain digest operations. The block is 32 bytes for GOST R 34.11-94 and 64 for
// MD5 and SHA-1, the only other digests that reach this point; one with another block size would
// need its own case.
Bytes TlsHmac(OperationFactory& factory, const CK_MECHANISM& digest, ByteView data, ByteView key)
{
    const size_t blockSize = digest.mechanism == CKM_GOSTR3411 ? 32 : 64;
    // A 48-byte master secret is longer than the GOST block, so it is digested first. Under MD5
    // its 24-byte half fits and gets 40 zeros from the resize.
    Bytes block = key.size() > blockSize ? factory.Digest(digest, key) : ToBytes(key);
    block.resize(blockSize);

    const auto digestAfterKey = [&](uint8_t pad, ByteView message) {
        // Pads a copy, because the same block is needed unchanged for the other pad.
        Bytes padded = block;
        for (uint8_t& byte : padded)
            byte ^= pad;
        const auto operation = factory.CreateDigestOperation(digest);
        operation->Init();
        operation->Update(padded);
        operation->Update(message);
        return operation->Final();
    };
    // The inner digest is finished first and becomes the message of the outer one.
    return digestAfterKey(kOuterPad, digestAfterKey(kInnerPad, data));
}

// P_hash of RFC 2246. The chain starts as the seed and is replaced by its own HMAC each round; the
// HMAC of chain and seed together is the output. For 104 bytes MD5 needs 7 rounds (112 bytes) and
// SHA-1 needs 6 (120), and the surplus is cut off.
Bytes TlsPHash(OperationFactory& factory, const CK_MECHANISM& digest, ByteView secret, ByteView seed, size_t length)
{
    Bytes output;
    Bytes chain = ToBytes(seed);
    while (output.size() < length) {
        chain = TlsHmac(factory, digest, chain, secret);
        // An empty digest would add nothing to the output, and the loop would not end.
        Assert(!chain.empty(), "!chain.empty()");
        Append(output, TlsHmac(factory, digest, Concat({chain, seed}), secret));
    }
    output.resize(length);
    return output;
}

Bytes TlsPrf(OperationFactory& factory, const CK_MECHANISM& selector, ByteView secret, ByteView label,
             std::initializer_list<ByteView> seedParts, size_t length)
{
    // Label and seed are joined with no separator or length between them.
    const Bytes seed = Concat({label, Concat(seedParts)});
    if (selector.mechanism == CKM_TLS_GOST_PRF)
        return TlsPHash(factory, {CKM_GOSTR3411, selector.pParameter, selector.ulParameterLen}, secret, seed, length);

    // The halves of a secret of odd length share its middle byte.
    const size_t half = (secret.size() + 1) / 2;
    // MD5 gets the first half and SHA-1 the last: 48 bytes split into 24 and 24, while 5 bytes
    // give 0 to 2 and 2 to 4. Both outputs are cut to `length`, so they match for the XOR.
    Bytes output = TlsPHash(factory, {CKM_MD5, nullptr, 0}, secret.first(half), seed, length);
    XorBytes(output, TlsPHash(factory, {CKM_SHA_1, nullptr, 0}, secret.last(half), seed, length));
    return output;
}

// Views of the two hello randoms. They hold no bytes of their own, so the caller's buffers must
// stay valid until the derivation is done.
struct Randoms
{
    explicit Randoms(const CK_SSL3_RANDOM_DATA& data)
        : client(ParameterBytes(data.pClientRandom, data.ulClientRandomLen)),
          server(ParameterBytes(data.pServerRandom, data.ulServerRandomLen))
    {
    }

    ByteView client;
    ByteView server;
};

// A derived key can be read out unless its template or the history of its base key says otherwise.
ObjectPtr MakeDerivedKey(const AttributeList& baseKey, AttributeList key, ByteView value)
{
    // Class and type are set whatever the template says; the next two attributes are only
    // defaults.
    key.SetAttributeLong(CKA_CLASS, CKO_SECRET_KEY);
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    key.SetAttributeBoolIfAbsent(CKA_SENSITIVE, false);
    key.SetAttributeBoolIfAbsent(CKA_EXTRACTABLE, true);
    // The base key's history outranks the template: if it was always sensitive, the new key is
    // sensitive even where the template says false. This has to follow the defaults above.
    if (baseKey.HasAttributeBool(CKA_ALWAYS_SENSITIVE, true)) {
        key.SetAttributeBool(CKA_ALWAYS_SENSITIVE, true);
        key.SetAttributeBool(CKA_SENSITIVE, true);
    }
    if (baseKey.HasAttributeBool(CKA_NEVER_EXTRACTABLE, true)) {
        key.SetAttributeBool(CKA_NEVER_EXTRACTABLE, true);
        key.SetAttributeBool(CKA_EXTRACTABLE, false);
    }
    key.SetAttribute(CKA_VALUE, value);
    return std::make_shared<AppletObject>(std::move(key));
}

ObjectPtr DeriveMasterSecret(OperationFactory& factory, const CK_MECHANISM& selector, const Randoms& randoms,
                             const AttributeList& baseKey, const AttributeList& keyTemplate)
{
    // The client's random goes first here; the key expansion has the server's first. Swapping
    // either gives secrets that the peer does not share.
    const Bytes value = TlsPrf(factory, selector, baseKey.GetAttribute(CKA_VALUE), AsBytes("master secret"),
                               {randoms.client, randoms.server}, kMasterSecretSize);
    ObjectPtr key = MakeDerivedKey(baseKey, keyTemplate, value);
    key->SetAttributeLong(CKA_VALUE_LEN, kMasterSecretSize);
    return key;
}

void DeriveOutput(OperationFactory& factory, const CK_MECHANISM& selector, const CK_TLS_PRF_PARAMS& parameter,
                  const AttributeList& baseKey)
{
    const ByteView label = ParameterBytes(parameter.pLabel, parameter.ulLabelLen);
    const ByteView seed = ParameterBytes(parameter.pSeed, parameter.ulSeedLen);
    // Both pointers are checked before the length is read through one of them.
    Require(parameter.pOutput && parameter.pulOutputLen, CKR_MECHANISM_PARAM_INVALID);
    if (*parameter.pulOutputLen > kMaxPrfOutput) {
        Log("%s: Pseudo-random output of %lu bytes is more than %lu\n", *parameter.pulOutputLen, kMaxPrfOutput);
        Raise(CKR_MECHANISM_PARAM_INVALID);
    }

    // The length given by the caller is exactly the number of bytes produced, and it is not
    // written back.
    const MutableByteView output(parameter.pOutput, *parameter.pulOutputLen);
    CopyTo(output, TlsPrf(factory, selector, baseKey.GetAttribute(CKA_VALUE), label, {seed}, output.size()));
}

// The largest sizes, in bits, that a cipher suite of TLS 1.0 has for its MAC secret, its key and its IV: HMAC with
// SHA-1, AES-256 and the AES block; in the GOST suites HMAC with GOST R 34.11-94 and the GOST 28147-89 key and block.
// Nothing larger is of use to a connection, and the key block grows with what the caller asks.
struct KeyMaterialBounds
{
    CK_ULONG macBits;
    CK_ULONG keyBits;
    CK_ULONG ivBits;
};

// In bytes these are 20, 32 and 16, so a key block is at most 2 * (20 + 32 + 16) = 136 bytes. The
// GOST bounds give 2 * (32 + 32 + 8) = 144.
constexpr KeyMaterialBounds kTls10Bounds{160, 256, 128};
constexpr KeyMaterialBounds kGostBounds{256, 256, 64};

// 160 bits become 20 bytes and 0 is accepted, but 12 is refused as not whole bytes. The upper
// bound also keeps the later sum of sizes from overflowing.
size_t SizeInBytes(CK_ULONG bits, CK_ULONG largest)
{
    if (bits % 8 != 0 || bits > largest) {
        Log("%s: Key material of %lu bits is not whole bytes or more than %lu bits\n", bits, largest);
        Raise(CKR_MECHANISM_PARAM_INVALID);
    }
    return bits / 8;
}

// Makes the key block and cuts it into two MAC secrets, two keys and two IVs. The sizes and
// pointers are checked before the first key is created.
void TlsDeriveKeyMaterial(OperationFactory& factory, const CK_MECHANISM& selector,
                          const CK_SSL3_KEY_MAT_PARAMS& parameter, const KeyMaterialBounds& bounds,
                          const AttributeList& baseKey, const AttributeList& keyTemplate, const KeyCreator& keyCreator)
{
    const Bytes& masterSecret = baseKey.GetAttribute(CKA_VALUE);
    Require(masterSecret.size() == kMasterSecretSize, CKR_KEY_SIZE_RANGE);
    const size_t macSize = SizeInBytes(parameter.ulMacSizeInBits, bounds.macBits);
    const size_t keySize = SizeInBytes(parameter.ulKeySizeInBits, bounds.keyBits);
    const size_t ivSize = SizeInBytes(parameter.ulIVSizeInBits, bounds.ivBits);
    const Randoms randoms(parameter.RandomInfo);
    Require(parameter.pReturnedKeyMaterial, CKR_MECHANISM_PARAM_INVALID);
    CK_SSL3_KEY_MAT_OUT& out = *parameter.pReturnedKeyMaterial;
    // A suite without an IV may leave both IV pointers null.
    Require(ivSize == 0 || (out.pIVClient && out.pIVServer), CKR_MECHANISM_PARAM_INVALID);

    const Bytes keyBlock = TlsPrf(factory, selector, masterSecret, AsBytes("key expansion"),
                                  {randoms.server, randoms.client}, 2 * (macSize + keySize + ivSize));

    // The reader moves forward with each read, so the order of the statements below is the layout
    // of the block. For 160, 128 and 128 bits it has 104 bytes: MAC secrets at 0 and 20, keys at
    // 40 and 56, IVs at 72 and 88, the client's first in each pair.
    ByteReader reader(keyBlock, CKR_GENERAL_ERROR);
    const auto nextKey = [&](size_t size) {
        // All four keys take the same template, and the creator returns the handle for each.
        return keyCreator(MakeDerivedKey(baseKey, keyTemplate, reader.Read(size)));
    };
    out.hClientMacSecret = nextKey(macSize);
    out.hServerMacSecret = nextKey(macSize);
    out.hClientKey = nextKey(keySize);
    out.hServerKey = nextKey(keySize);
    if (ivSize != 0) {
        CopyTo({out.pIVClient, ivSize}, reader.Read(ivSize));
        CopyTo({out.pIVServer, ivSize}, reader.Read(ivSize));
    }
}

} // namespace

// The two mechanisms differ only in their parameter record and selector.
ObjectPtr TlsMasterKeyDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                             const AttributeList& keyTemplate)
{
    if (mechanism.mechanism == CKM_TLS_MASTER_KEY_DERIVE) {
        const auto parameter = GetParameter<CK_SSL3_MASTER_KEY_DERIVE_PARAMS>(mechanism);
        return DeriveMasterSecret(factory, kTls10Selector, Randoms(parameter.RandomInfo), baseKey, keyTemplate);
    }
    Require(mechanism.mechanism == CKM_TLS_GOST_MASTER_KEY_DERIVE, CKR_MECHANISM_INVALID);
    const auto parameter = GetParameter<CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS>(mechanism);
    return DeriveMasterSecret(factory, GostSelector(parameter), Randoms(parameter.RandomInfo), baseKey, keyTemplate);
}

void TlsPrfDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey)
{
    if (mechanism.mechanism == CKM_TLS_PRF) {
        DeriveOutput(factory, kTls10Selector, GetParameter<CK_TLS_PRF_PARAMS>(mechanism), baseKey);
        return;
    }
    Require(mechanism.mechanism == CKM_TLS_GOST_PRF, CKR_MECHANISM_INVALID);
    const auto parameter = GetParameter<CK_TLS_GOST_PRF_PARAMS>(mechanism);
    // The GOST record wraps the plain PRF record and adds the digest parameter, so the output step
    // is the same for both.
    DeriveOutput(factory, GostSelector(parameter), parameter.TlsPrfParams, baseKey);
}

void TlsKeyAndMacDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                        const AttributeList& keyTemplate, const KeyCreator& keyCreator)
{
    Require(mechanism.mechanism == CKM_TLS_KEY_AND_MAC_DERIVE, CKR_MECHANISM_INVALID);
    const auto parameter = GetParameter<CK_SSL3_KEY_MAT_PARAMS>(mechanism);
    TlsDeriveKeyMaterial(factory, kTls10Selector, parameter, kTls10Bounds, baseKey, keyTemplate, keyCreator);
}

void TlsGostKeyAndMacDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                            const AttributeList& keyTemplate, const KeyCreator& keyCreator)
{
    Require(mechanism.mechanism == CKM_TLS_GOST_KEY_AND_MAC_DERIVE, CKR_MECHANISM_INVALID);
    const auto parameter = GetParameter<CK_TLS_GOST_KEY_MAT_PARAMS>(mechanism);
    // The common record sits inside the GOST one, and the GOST bounds allow a MAC secret of 256
    // bits where the other family stops at 160.
    TlsDeriveKeyMaterial(factory, GostSelector(parameter), parameter.KeyMatParams, kGostBounds, baseKey, keyTemplate,
                         keyCreator);
}

} // namespace vk
