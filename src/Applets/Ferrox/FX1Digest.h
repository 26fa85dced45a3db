// GOST R 34.11-94 on an FX1 token: on the card, on a trusted-input reader, or in software.
#pragma once

#include "Applets/Ferrox/FX1Apdu.h"
#include "Operations/IDigestOperation.h"

#include <functional>

namespace vk::FX1 {

class ISHDigest : public IDigestOperation
{
public:
    bool IsMultiPartSupported() const override { return true; }
    size_t GetDigestSize() const override { return GOST_DIGEST_SIZE; }
};

// The device keeps several digests apart by a context byte, so other commands may come between those of one digest.
class HardwareDigest : public ISHDigest
{
public:
    // Sends one command and returns the data of its answer.
    using Sender = std::function<Bytes(ByteView command)>;

    // What comes before the length or the context byte.
    struct Commands
    {
        ByteView init;
        ByteView update;
        ByteView final;
    };

protected:
    HardwareDigest(const Commands& commands, Sender sender) : m_Commands(commands), m_Sender(std::move(sender)) {}

private:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoFinal(MutableByteView out) override;
    virtual size_t OutputResult(ByteView answer, MutableByteView out) const = 0;

    const Commands m_Commands;
    const Sender m_Sender;
    uint8_t m_Context = 0;
};

class TokenDigest : public HardwareDigest
{
public:
    explicit TokenDigest(Sender sender);

private:
    size_t OutputResult(ByteView answer, MutableByteView out) const override;
};

// The trusted-input reader must see the data, but keeps its digest to itself.
class PalmexDigest : public HardwareDigest
{
public:
    explicit PalmexDigest(Sender sender);

private:
    size_t OutputResult(ByteView /*answer*/, MutableByteView /*out*/) const override { return 0; }
};

// Runs a digest that gives no result side by side with one in software, whose result it returns.
class DigestOperation : public ISHDigest
{
public:
    DigestOperation(const CK_MECHANISM& mechanism, std::unique_ptr<ISHDigest> hashDigest);

private:
    void DoInit() override;
    void DoUpdate(ByteView data) override;
    size_t DoFinal(MutableByteView out) override;

    const std::unique_ptr<ISHDigest> m_pHashDigest;
    const std::unique_ptr<IDigestOperation> m_pShadowDigest;
};

} // namespace vk::FX1
