// A message digest, on the card or on the host: Init, any number of Update, Final.
#pragma once

#include "Operations/ISessionOperation.h"
#include "Tools/Bytes.h"

namespace vk {

class IDigestOperation : public ISessionOperation
{
public:
    void Init();
    void Update(ByteView data);
    // `out` has room for GetDigestSize() bytes; returns the number written.
    size_t Final(MutableByteView out);
    Bytes Final();

    virtual size_t GetDigestSize() const = 0;

protected:
    virtual void DoInit() = 0;
    virtual void DoUpdate(ByteView data) = 0;
    virtual size_t DoFinal(MutableByteView out) = 0;

private:
    void CheckInitialized() const;

    bool m_Initialized = false;
};

} // namespace vk
