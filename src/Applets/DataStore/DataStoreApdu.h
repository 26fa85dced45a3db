// The command set of the data-store applet.
#pragma once

#include "Applets/AppletApdu.h"
#include "Applets/PinCounter.h"

#include <vector>

namespace vk::DataStore {

enum class AuthenticationType : uint8_t
{
    User = 0x00,
    SecurityOfficer = 0x01,
    Initialization = 0x02,
};

struct TokenInfo
{
    uint8_t firmwareMajor;
    uint8_t firmwareMinor;
    uint16_t freeMemory;
    PinCounter user;
    PinCounter securityOfficer;
    uint8_t minPinLength;
    uint8_t maxPinLength;
    Bytes serialNumber;
};

struct FileRecord
{
    uint16_t index; // chosen by the card
    uint16_t id;    // chosen by the host
    bool isPrivate;
    uint16_t size;
};

class Apdu : public AppletApdu
{
public:
    // The most that one ReadFile or WriteBuffer moves.
    static constexpr size_t kMaxChunk = 247;

    explicit Apdu(std::shared_ptr<SCSender> sender);

    static bool IsAppletPresent(const std::shared_ptr<SCSender>& sender);

    void Select() override;
    void CheckStatusWord(StatusWord status) override;

    void Authenticate(ByteView pin, AuthenticationType type);
    void ChangePin(ByteView pin, AuthenticationType type);
    void Logout();
    void Initialize(ByteView firstPin, uint8_t flag, ByteView secondPin);

    Bytes ReadLabel();
    void WriteLabel(ByteView label);
    TokenInfo ReadTokenInfo();

    // A file is written into a buffer on the card, which is then committed as a new file or over an existing one.
    void CreateBuffer(size_t size);
    void WriteBuffer(size_t offset, ByteView bytes);
    uint16_t CommitNewFile(uint16_t id, bool isPrivate);
    void CommitFile(uint16_t index);

    // At least one byte and at most `length`.
    Bytes ReadFile(uint16_t index, size_t offset, size_t length);
    void DeleteFile(uint16_t index);
    std::vector<FileRecord> ListFiles();

private:
    Bytes ReceiveExactly(ByteView command, size_t length);
};

} // namespace vk::DataStore
