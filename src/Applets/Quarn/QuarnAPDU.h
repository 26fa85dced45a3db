// The commands of the PKI applet, one method each. The caller holds a transaction. Commands that carry PINs, keys,
// cipher data or random bytes keep them out of the log themselves; for file contents that is up to the caller.
#pragma once

#include "Applets/AppletApdu.h"
#include "Applets/Quarn/QuarnTools.h"

#include <optional>
#include <set>

namespace vk {

class QuarnAPDU : public AppletApdu
{
public:
    static constexpr size_t MAX_APDU_DATALEN = 220;

    enum class FileType : uint8_t
    {
        Any = 0x00,
        Elementary = 0x01,
        Key = 0x08, // also PINs and the other authentication objects
        Dedicated = 0x38,
    };

    enum class KeyAlgorithm : uint8_t
    {
        Rsa1024 = 0x06,
        Rsa2048 = 0x07,
        EllipticCurve0E = 0x0E,
        EllipticCurve = 0x11,
    };

    struct GeneratedKey
    {
        Bytes modulus;     // empty for an elliptic curve
        Bytes publicValue; // the exponent or the point
    };

    explicit QuarnAPDU(std::shared_ptr<SCSender> sender);

    void Select() override;
    void CheckStatusWord(StatusWord status) override;

    // Whether a command that failed so got no valid answer. Unlike a refusal, that tells nothing about the card.
    static bool IsLinkFailure(CK_RV code) { return code == CKR_FUNCTION_FAILED || code == CKR_GENERAL_ERROR; }

    StatusWord SelectByAid();
    // True when the applet had to be selected anew, which makes the card forget who is verified.
    bool EnsureSelected();

    // The Try forms take any refusal for a missing file. The IfPresent forms take only "file not found" for one, and
    // fail on any other refusal: what they find decides about a PIN or a key. An FCP is the value of kTagFcp.
    void SelectFileWithPath(ByteView path);
    Bytes SelectFileWithFcp(ByteView path);
    bool TrySelectFile(ByteView path);
    std::optional<Bytes> TrySelectFileWithFcp(ByteView path);
    bool SelectIfPresent(ByteView path);
    std::optional<Bytes> SelectWithFcpIfPresent(ByteView path);
    void SelectMF();

    // These act on the current file.
    std::set<uint16_t> ListFiles(FileType type);
    Bytes ReadBinary(uint16_t offset, size_t count);
    Bytes ReadFile();
    // The whole of the elementary file at the path, or nothing when the card reports it missing. Any other refusal
    // fails, since it tells nothing of the file.
    std::optional<Bytes> ReadFileIfPresent(ByteView path);
    void WriteFile(ByteView data);
    void CreateFile(FileType type, const TlvObject& fcp);
    void DeleteFile(FileType type);

    // Fails for a size that WriteFile would refuse.
    static void CheckFileSize(size_t size);

    void SendWithData(uint8_t cla, uint8_t ins, ByteView data);
    void ChangePin(ByteView newPin);
    void ChangeReferenceData(ByteView data);
    void ResetRetryCounter();
    void ResetPinStatus(uint16_t fileId);
    void SendTicket(ByteView header, ByteView ticket);
    // Exactly `size` bytes.
    Bytes GetChallenge(size_t size);
    void GetRandom(MutableByteView buffer);

    Bytes GetCardData(uint16_t tag);
    Bytes GetData(uint16_t tag);
    Bytes ReadPublicKey();
    Bytes ReadPublicData(uint8_t index);
    GeneratedKey GenerateKeyPair(KeyAlgorithm algorithm, ByteView parameters);
    void GenerateSMKeyPair(uint32_t mode);
    Bytes PerformSecurityOperation(uint8_t p1, uint8_t p2, ByteView data);

private:
    Answer SendSelect(ByteView path, bool withFcp);
    bool IsPresent(StatusWord selectStatus);
    // The current file, and the status word of its last piece.
    Answer ReadCurrentFile();
    Answer ExchangeRaw(ByteView command);
    // Sends data of any length behind a header of four bytes, and returns the answer to the last piece.
    Bytes ChainableSend(ByteView header, ByteView data, std::optional<uint8_t> le = std::nullopt);
};

} // namespace vk
