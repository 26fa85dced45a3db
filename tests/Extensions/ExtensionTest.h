// The fixture for the PKCS#7, certificate and request exports, which it calls by their short names.
#pragma once

#include "Extensions/Software.h"
#include "Support/LogCapture.h"
#include "Support/ModuleTest.h"

namespace vk::test {

struct GostCurve
{
    const char* name; // the engine's
    ByteView oid;
};

constexpr GostCurve kGostCurves[] = {
    {"A", "06 07 2A 85 03 02 02 23 01"_hex},  {"B", "06 07 2A 85 03 02 02 23 02"_hex},
    {"C", "06 07 2A 85 03 02 02 23 03"_hex},  {"XA", "06 07 2A 85 03 02 02 24 00"_hex},
    {"XB", "06 07 2A 85 03 02 02 24 01"_hex},
};

struct RsaAlgorithm
{
    CK_MECHANISM_TYPE mechanism;
    const char* name;
};

constexpr RsaAlgorithm kRsaAlgorithms[] = {
    {CKM_RSA_PKCS, "sha1WithRSAEncryption"},          {CKM_SHA1_RSA_PKCS, "sha1WithRSAEncryption"},
    {CKM_SHA256_RSA_PKCS, "sha256WithRSAEncryption"}, {CKM_SHA384_RSA_PKCS, "sha384WithRSAEncryption"},
    {CKM_SHA512_RSA_PKCS, "sha512WithRSAEncryption"},
};

// Takes an output that the module allocates.
struct Allocated
{
    Allocated() = default;
    Allocated(const Allocated&) = delete;
    ~Allocated() { freeBuffer(data); }

    Bytes Get() const { return {data, data + length}; }

    CK_BYTE* data = nullptr;
    CK_ULONG length = 0;
};

// A list of names and values; an empty one is a null pointer.
struct Strings
{
    Strings(std::initializer_list<const char*> strings = {}) : texts(strings) {}

    CK_CHAR** Data() const { return reinterpret_cast<CK_CHAR**>(const_cast<char**>(texts.data())); }
    CK_ULONG Count() const { return static_cast<CK_ULONG>(texts.size()); }

    std::vector<const char*> texts;
};

struct RequestOrder
{
    CK_MECHANISM_TYPE mechanism = CKM_GOSTR3410;
    Strings subject = {"CN", "Holder"};
    Strings attributes;
    Strings extensions;
};

struct CertificateOrder
{
    CK_MECHANISM_TYPE mechanism = CKM_GOSTR3410;
    CK_OBJECT_HANDLE requestKey = CK_INVALID_HANDLE;
    const char* serial = "1";
    Strings issuer;
    CK_ULONG days = 365;
};

// A key pair on the token, with a self-signed certificate of the same CKA_ID.
struct TokenIdentity : KeyHandles
{
    Bytes certificate;
    CK_OBJECT_HANDLE certificateObject;
};

class ExtensionTest : public ModuleTest
{
public:
    ExtensionTest();
    ~ExtensionTest() override;

    // Inserts the card, initialises the module and logs the user in.
    void Use(std::string_view kind);

    KeyHandles MakeGostKeys(std::string_view id, ByteView curve = kGostCurves[0].oid) const;
    KeyHandles MakeRsaKeys(std::string_view id, CK_ULONG bits = 1024) const;
    TokenIdentity MakeIdentity(std::string_view id, ByteView curve = kGostCurves[0].oid) const;
    CK_OBJECT_HANDLE AddCertificate(ByteView certificate, std::string_view id = "none") const;

    // These throw the export's result.
    Bytes Request(CK_OBJECT_HANDLE publicKey, const RequestOrder& order = {}) const;
    Bytes Issue(ByteView request, CK_OBJECT_HANDLE privateKey, const CertificateOrder& order = {}) const;
    Bytes Sign(CK_OBJECT_HANDLE certificate, ByteView data, CK_ULONG flags = 0, Handles extra = {}) const;

    // No `data` is a null pointer.
    static CK_RV Verify(ByteView message, ByteView data = {});
    CK_RV VerifyOnToken(ByteView message, ByteView data = {}, CK_ULONG flags = 0) const;
    CK_RV CheckSignature(ByteView certificate, ByteView signer) const;

    // The standard functions that the function calls, in their order and separated by blanks.
    static std::string TokenCalls(const std::function<void()>& function);
    // From now on the extensions call this copy of the function list, whose entries a test may replace.
    CK_FUNCTION_LIST& Intercept();

    CK_SESSION_HANDLE Handle() const { return session ? session->Handle() : 1; }

    std::optional<Session> session;

private:
    CK_FUNCTION_LIST m_Intercepted = Functions();
};

} // namespace vk::test
