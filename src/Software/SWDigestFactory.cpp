#include "Software/SWDigestFactory.h"

#include "Software/GostR3411.h"
#include "Software/OpenSSLCall.h"
#include "Tools/OpenSSLWrappers.h"
#include "Tools/Stripes.h"

#include <algorithm>

namespace vk::SWDigestFactory {
namespace {

struct DigestRow
{
    CK_MECHANISM_TYPE type;
    const char* name;
    size_t size;
};

constexpr DigestRow kDigests[] = {
    {CKM_MD5, "MD5", 16},       {CKM_SHA_1, "SHA1", 20},    {CKM_SHA256, "SHA256", 32},
    {CKM_SHA384, "SHA384", 48}, {CKM_SHA512, "SHA512", 64}, {CKM_GOSTR3411, "GOST R 34.11-94", 32},
};

FetchedAlgorithm<EVP_MD, EVP_MD_fetch, EVP_MD_free> g_Algorithms[std::size(kDigests)];

const DigestRow& FindDigest(CK_MECHANISM_TYPE type, const LogFormat& unknown)
{
    const DigestRow* row = std::ranges::find(kDigests, type, &DigestRow::type);
    if (row == std::end(kDigests)) {
        Log(unknown, type);
        Raise(CKR_MECHANISM_INVALID, unknown.position);
    }
    return *row;
}

const EVP_MD* AlgorithmOf(const DigestRow& row)
{
    auto& fetched = g_Algorithms[&row - kDigests];
    if (const EVP_MD* known = fetched.Known())
        return known;
    const OpenSSLErrorScope errors;
    // An engine's digests cannot be fetched.
    return row.type == CKM_GOSTR3411 ? EVP_get_digestbyname(row.name) : fetched.Get(row.name);
}

using StartedDigest =
    StartedContext<EVP_MD_CTX, EVP_MD, EVP_MD_CTX_new, +[](EVP_MD_CTX* context, const EVP_MD* digest) {
        return EVP_DigestInit_ex(context, digest, nullptr);
    }>;

StartedDigest g_StartedContexts[std::size(kDigests)];

const EVP_MD_CTX* StartedContextOf(const DigestRow& row, const EVP_MD* digest)
{
    // An engine's digest goes its own way.
    return row.type == CKM_GOSTR3411 ? nullptr : g_StartedContexts[&row - kDigests].Get(digest);
}

// A copy of the started context where there is one, which takes no lock of OpenSSL's.
int BeginWith(EVP_MD_CTX* context, const EVP_MD_CTX* started, const EVP_MD* digest)
{
    return started ? EVP_MD_CTX_copy_ex(context, started) : EVP_DigestInit_ex(context, digest, nullptr);
}

// Contexts that ended operations leave, begun again, for the next operation of their algorithm on the same thread. A
// context that had the algorithm keeps its reference to it, so that copying the started context into it again takes
// none: a new context for each message would take and give back a reference, on a count that every thread changes.
class SpareContexts
{
public:
    // Null when there is none to spare.
    EVP_MD_CTX* Take() noexcept { return Own().exchange(nullptr); }

    void GiveBack(EVP_MD_CTX* context) noexcept
    {
        EVP_MD_CTX* none = nullptr;
        if (!Own().compare_exchange_strong(none, context))
            EVP_MD_CTX_free(context);
    }

    void Release() noexcept
    {
        for (Stripe& stripe : m_Stripes)
            EVP_MD_CTX_free(stripe.context.exchange(nullptr));
    }

private:
    static constexpr size_t kStripes = 16;

    struct alignas(kCacheLine) Stripe
    {
        std::atomic<EVP_MD_CTX*> context = nullptr;
    };

    std::atomic<EVP_MD_CTX*>& Own() noexcept { return m_Stripes[ThisThreadStripe<kStripes>()].context; }

    Stripe m_Stripes[kStripes];
};

SpareContexts g_SpareContexts[std::size(kDigests)];

class OpenSSLDigestOperation : public IDigestOperation
{
public:
    explicit OpenSSLDigestOperation(const DigestRow& row)
        : m_Digest(AlgorithmOf(row)), m_Size(row.size), m_IsGost(row.type == CKM_GOSTR3411),
          m_pStarted(StartedContextOf(row, m_Digest)),
          m_pSpares(m_pStarted ? &g_SpareContexts[&row - kDigests] : nullptr),
          m_Context(BegunContext(m_pSpares, m_pStarted)), m_Begun(m_pStarted != nullptr)
    {
    }

    ~OpenSSLDigestOperation() override
    {
        // Digests of PINs and keys pass through here, and for SHA-1 and SHA-2 the state that the context keeps after
        // its last step is the digest itself: a context is left to the next digest only once it is begun again.
        if (m_pSpares && BeginAgain())
            m_pSpares->GiveBack(m_Context.Release());
    }
    OpenSSLDigestOperation(const OpenSSLDigestOperation&) = delete;
    OpenSSLDigestOperation& operator=(const OpenSSLDigestOperation&) = delete;

    bool IsMultiPartSupported() const override { return true; }
    size_t GetDigestSize() const override { return m_Size; }

private:
    void DoInit() override
    {
        if (!m_Begun)
            Begin(m_Context.Get(), m_pStarted, m_Digest);
        m_Begun = false; // from here on, the context is the message's
        m_Empty = true;
    }

    void DoUpdate(ByteView data) override
    {
        CallOpenSSL("%s: EVP_DigestUpdate failed with %s\n",
                    [&] { return EVP_DigestUpdate(m_Context.Get(), data.data(), data.size()); });
        m_Empty = m_Empty && data.empty();
    }

    size_t DoFinal(MutableByteView out) override
    {
        Assert(out.size() >= m_Size, "out.size() >= m_Size");
        const OpenSSLErrorScope errors;
        Require(EVP_DigestFinal_ex(m_Context.Get(), out.data(), nullptr) == 1, CKR_FUNCTION_FAILED);
        // Of the empty message the engine hashes a block of zeros, which the standard does not.
        if (m_IsGost && m_Empty)
            CopyTo(out, GostR3411::DigestOfEmptyMessage(kGostR3411SBoxCryptoPro));
        return m_Size;
    }

    // The copy frees the state of the message, wiped, and keeps the context's reference to the algorithm.
    bool BeginAgain() noexcept
    {
        if (m_Begun)
            return true;
        const OpenSSLErrorScope errors;
        return EVP_MD_CTX_copy_ex(m_Context.Get(), m_pStarted) == 1;
    }

    static void Begin(EVP_MD_CTX* context, const EVP_MD_CTX* started, const EVP_MD* digest)
    {
        CallOpenSSL("%s: EVP_DigestInit_ex failed with %s\n", [&] { return BeginWith(context, started, digest); });
    }

    // Begun where the algorithm has a started context; a spare one is.
    static EVP_MD_CTX* BegunContext(SpareContexts* spares, const EVP_MD_CTX* started)
    {
        EVP_MD_CTX* const spare = spares ? spares->Take() : nullptr;
        if (spare)
            return spare;
        OpenSSLWrapper<EVP_MD_CTX> context(EVP_MD_CTX_new());
        if (started)
            Begin(context.Get(), started, nullptr);
        return context.Release();
    }

    const EVP_MD* const m_Digest;
    const size_t m_Size;
    const bool m_IsGost;
    const EVP_MD_CTX* const m_pStarted;
    SpareContexts* const m_pSpares; // null for an algorithm that starts without a copy
    OpenSSLWrapper<EVP_MD_CTX> m_Context;
    bool m_Begun; // holds the started state and nothing of a message
    bool m_Empty = true;
};

} // namespace

void Register(const MechanismRegistrar& registrar)
{
    for (const DigestRow& row : kDigests)
        registrar({row.type, 0, 0, CKF_DIGEST});
}

std::unique_ptr<IDigestOperation> Create(const CK_MECHANISM& mechanism)
{
    return std::make_unique<OpenSSLDigestOperation>(
        FindDigest(mechanism.mechanism, "%s: Unsupported software digest operation: %X\n"));
}

Bytes Digest(const CK_MECHANISM& mechanism, ByteView data)
{
    const auto operation = Create(mechanism);
    operation->Init();
    operation->Update(data);
    return operation->Final();
}

size_t GetDigestSize(CK_MECHANISM_TYPE type)
{
    return FindDigest(type, "%s: Unsupported software digest operation: 0x%X\n").size;
}

void MGF1(const CK_MECHANISM& hash, ByteView seed, MutableByteView mask)
{
    const auto operation = Create(hash);
    for (uint32_t counter = 0; !mask.empty(); ++counter) {
        operation->Init();
        operation->Update(seed);
        operation->Update(BigEndian32(counter));
        Bytes block = operation->Final();
        block.resize(std::min(block.size(), mask.size()));
        mask = mask.subspan(CopyTo(mask, block));
    }
}

const EVP_MD* GetAlgorithm(CK_MECHANISM_TYPE type)
{
    return AlgorithmOf(FindDigest(type, "%s: Unsupported software digest operation: 0x%X\n"));
}

int BeginDigest(EVP_MD_CTX* context, CK_MECHANISM_TYPE type)
{
    const DigestRow& row = FindDigest(type, "%s: Unsupported software digest operation: 0x%X\n");
    const EVP_MD* digest = AlgorithmOf(row);
    return BeginWith(context, StartedContextOf(row, digest), digest);
}

void ReleaseSpareContexts() noexcept
{
    for (SpareContexts& spares : g_SpareContexts)
        spares.Release();
}

void ReleaseAlgorithms() noexcept
{
    // Each context holds its digest.
    ReleaseSpareContexts();
    for (StartedDigest& context : g_StartedContexts)
        context.Free();
    for (auto& algorithm : g_Algorithms)
        algorithm.Free();
}

} // namespace vk::SWDigestFactory
