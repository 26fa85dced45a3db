// The command set of the FX2 applet. Callers deal in the host's byte order, and hold a transaction.
#pragma once

#include "Applets/AppletApdu.h"
#include "Applets/AppletObjectID.h"
#include "Applets/Ferrox2/FX2Common.h"

#include <map>

namespace vk {
class LoginState;
} // namespace vk

namespace vk::FX2 {

class ProtectedChannel;

struct PinState
{
    uint8_t initialized; // 1 when set
    uint8_t maxTries;
    uint8_t failedTries;
};

struct TokenInfo
{
    Bytes version;
    uint32_t freeMemory;
    uint8_t flag10;
    PinState userPin;
    PinState userSignPin;
    PinState puk;
    uint8_t userPinPolicy;
    uint8_t userSignPinPolicy;
    uint8_t channelState;
    Bytes serialNumber;

    static constexpr size_t kSize = 32;

    static TokenInfo Parse(ByteView record);
};

class Apdu : public AppletApdu
{
public:
    static constexpr size_t CHECK_SUM_SIZE = 32;
    static constexpr size_t RANDOM_CHUNK_SIZE = 96;
    static constexpr size_t kMaxFileSize = 0x7FED;
    static constexpr uint16_t kObjectDirectory = 0x4242;
    static constexpr uint8_t kObjectFileType = 1;

    // Access words.
    static constexpr uint16_t kPublicAccess = 0x1BF;
    static constexpr uint16_t kDirectoryAccess = 0x1B7;
    static constexpr uint16_t kSharedKeyAccess = 0x1B6;
    static constexpr uint16_t kUserAccess = 0x126;
    static constexpr uint16_t kSoAccess = 0x092;

    enum class TokenProperty : uint8_t
    {
        Info = 0,
        Label = 1,
        Personalization = 2,
        CheckSum = 3,
        UnlockCount = 5,
        PukEnabled = 6,
    };

    enum class WriteMode : uint8_t
    {
        NewFile = 1,
        InPlace = 2,
    };

    enum KeyAlgorithm : uint8_t
    {
        KA_Gost3410_2001 = 1,
        KA_Gost3410_2012 = 2,
    };

    enum DigestAlgorithm : uint8_t
    {
        Gost94 = 1,
        Gost94_256 = 2,
        Gost94_512 = 3,
    };

    enum class CipherOperation : uint8_t
    {
        Encrypt = 1,
        Decrypt = 2,
        Mac = 3,
    };

    enum PinPolicyType : uint8_t
    {
        EPPT_User = 2,
        EPPT_UserSign = 3,
    };

    struct FileInfo
    {
        uint8_t type;
        uint16_t access;
        uint16_t size;
    };

    using Directory = std::map<uint16_t, FileInfo>;

    // The card runs one hash, HMAC or cipher at a time. Starting one yields a ticket, and voids all earlier tickets.
    using Ticket = uint64_t;

    // Deletes a file when its scope is left, if it has been told of one.
    class [[nodiscard]] TemporaryFile
    {
    public:
        explicit TemporaryFile(Apdu& apdu) : m_Apdu(apdu) {}
        ~TemporaryFile();
        TemporaryFile(const TemporaryFile&) = delete;
        TemporaryFile& operator=(const TemporaryFile&) = delete;

        void SetPath(AppletObjectID path) { m_Path = std::move(path); }

    private:
        Apdu& m_Apdu;
        AppletObjectID m_Path;
    };

    // The login state is the slot's, for the logins that the card loses when another applet is selected.
    Apdu(std::shared_ptr<SCSender> sender, std::shared_ptr<ProtectedChannel> channel,
         std::shared_ptr<LoginState> loginState);

    static bool IsAppletPresent(const std::shared_ptr<SCSender>& sender);
    static AppletObjectID MakeObjectPath(uint16_t fileId);
    static uint16_t GetAccessMask(CK_USER_TYPE userType, bool isPrivate);

    void Select() override;
    void CheckStatusWord(StatusWord status) override;

    // One step of a session operation, in a transaction of its own.
    template <class Function>
    auto Step(Function&& function)
    {
        const TransactionGuard transaction(*this);
        Select();
        return function();
    }

    // The same for a step that goes on with what the card is running.
    template <class Function>
    auto Continue(Ticket ticket, Function&& function)
    {
        return Step([&] {
            RequireRunning(ticket);
            return function();
        });
    }

    // The token.
    Bytes ReadProperty(TokenProperty id);
    void WriteProperty(TokenProperty id, ByteView data);
    TokenInfo ReadTokenInfo();
    uint32_t GetFreeMemory();
    Bytes GetChecksum(ByteView challenge);
    void FormatToken();
    bool IsSecureMessagingOn();
    bool ProbeProtectedChannel();
    void CreateSmKeyPair();

    // PINs.
    void LoginApdu(CK_USER_TYPE userType, ByteView pin);
    void AfterSoLogin();
    void Logout();
    void ChangePin(CK_USER_TYPE userType, ByteView pin, bool byOwner);
    void SetPuk(ByteView puk);
    Bytes GetPuk(size_t pukSize, bool replace);
    void SetPinPolicy(PinPolicyType type, uint8_t policy);

    // Files.
    void SelectRoot();
    void SelectPath(ByteView path, FileInfo* info = nullptr);
    void SelectFile(uint16_t fileId);
    void CreateDirectory(uint16_t dirId, uint16_t access);
    Directory ListDirectory();
    uint16_t FindFreeFileId();
    // Creates, fills and names a file of the object directory.
    void StoreFile(uint16_t fileId, uint16_t access, ByteView contents);
    void WriteFile(WriteMode mode, ByteView data);
    Bytes ReadFile(size_t offset, size_t length);
    void DeleteFile();
    void FileAction(uint8_t action);

    // Keys. Those that come into being yield their number.
    uint8_t ImportPublicKey(KeyAlgorithm algorithm, ByteView value);
    uint8_t ImportSecretKey(ByteView value);
    uint8_t GenerateSecretKey(Bytes& value);
    uint8_t GenerateKeyPair(KeyAlgorithm algorithm, bool alwaysAuthenticate);
    void DeleteKey(KeyReference key);
    Bytes ReadPublicKey(KeyReference key);
    Bytes WrapKey(uint8_t ownKeyNumber, KeyReference peer);
    void UnwrapKey(uint8_t ownKeyNumber, KeyReference peer, ByteView wrapped);
    Bytes DeriveKey(uint8_t ownKeyNumber, KeyReference peer, ByteView ukm);

    // Cryptography. Without a hash, the card signs or verifies the one that it is running.
    Bytes Sign(uint8_t keyNumber, ByteView pin, ByteView hash);
    void Verify(KeyReference key, ByteView signature, ByteView hash);
    Ticket DigestInit(DigestAlgorithm algorithm);
    void DigestUpdate(ByteView data);
    Bytes DigestFinal();
    Ticket HmacInit(DigestAlgorithm algorithm, uint8_t keyNumber);
    void HmacUpdate(ByteView data);
    Bytes HmacFinal();
    // The MAC takes no IV.
    Ticket CipherInit(CipherOperation operation, ByteView iv = {});
    Bytes CipherUpdate(ByteView data);
    Bytes CipherFinal();
    Bytes GetRandom();

private:
    void SelectInsideChannel();
    void RecoverLogin();
    void RequireRunning(Ticket ticket) const;
    Ticket Start(ByteView command);
    void Stream(ByteView header, ByteView data);
    uint8_t ReceiveKeyNumber(ByteView command);
    void CreateFile(size_t size);
    void SetFileInfo(uint16_t fileId, uint16_t access);

    const std::shared_ptr<ProtectedChannel> m_pChannel;
    const std::shared_ptr<LoginState> m_pLoginState;
    Ticket m_Running = 0;
};

} // namespace vk::FX2
