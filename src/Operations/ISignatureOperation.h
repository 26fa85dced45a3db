// A signature or a MAC, made or checked: Init, any number of Update, then SignFinal or VerifyFinal.
#pragma once

#include "Operations/ISessionOperation.h"
#include "Tools/Bytes.h"

namespace vk {

class ISignatureOperation : public ISessionOperation
{
public:
    void Init();
    void Update(ByteView data);
    // `out` has room for GetSignatureSize() bytes; returns the number written.
    size_t SignFinal(MutableByteView out);
    Bytes SignFinal();
    // Fails unless the signature matches.
    void VerifyFinal(ByteView signature);

    // Exact, except for a signature in DER, where it is the upper bound.
    virtual size_t GetSignatureSize() const = 0;

    // The digest of the data, for operations that hash it themselves; others give CKR_FUNCTION_NOT_SUPPORTED.
    virtual const Bytes& GetDigest() const;
    virtual size_t GetDigestSize() const;

    virtual bool IsSignSupported() const { return true; }
    virtual bool IsVerifySupported() const { return true; }

protected:
    virtual void DoInit() = 0;
    virtual void DoUpdate(ByteView data) = 0;
    virtual size_t DoSignFinal(MutableByteView out) = 0;
    virtual void DoVerifyFinal(ByteView signature) = 0;

private:
    void CheckInitialized() const;

    bool m_Initialized = false;
};

} // namespace vk
