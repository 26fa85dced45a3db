// RSA encryption and decryption with a key of the PKI applet: one card operation for the whole input.
#pragma once

#include "Applets/Offer.h"
#include "Applets/Quarn/CardKey.h"
#include "Operations/ICryptoOperation.h"

namespace vk {

class PSOEncryptDecrypt : public ICryptoOperation
{
public:
    // What the card does about padding.
    enum class Padding : uint8_t
    {
        Pkcs1 = 0x0A,
        None = 0x0C,
    };

    static Offer<std::unique_ptr<ICryptoOperation>> Create(const CK_MECHANISM& mechanism, const CardKey& key,
                                                           bool encrypt);

    PSOEncryptDecrypt(CardKey key, bool encrypt, Padding padding);

    bool IsMultiPartSupported() const override { return false; }
    size_t GetBlockSize() const override { return m_BlockSize; }

protected:
    virtual Bytes Encipher(ByteView plainText) const;
    virtual Bytes Decipher(ByteView cryptogram) const;

    bool IsEncrypting() const { return m_Encrypt; }

private:
    void DoInit() override {}
    size_t DoUpdate(ByteView in, MutableByteView out) override;
    size_t DoFinal(MutableByteView /*out*/) override { return 0; }

    Bytes Perform(uint8_t inputTag, ByteView input, uint8_t outputTag) const;

    const CardKey m_Key;
    const bool m_Encrypt;
    const Padding m_Padding;
    const size_t m_BlockSize;
};

} // namespace vk
