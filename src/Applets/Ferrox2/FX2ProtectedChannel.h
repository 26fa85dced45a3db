// Encrypts and authenticates the traffic with an FX2 card while it is active, and passes it on unchanged otherwise.
// Everything here runs inside the driver's card transactions.
#pragma once

#include "Applets/AppletObject.h"
#include "SC/SCSender.h"
#include "Trace/Log.h"

#include <atomic>

namespace vk::FX2 {

class ProtectedChannel : public SCSenderProxy
{
public:
    // The card has refused a protected command, and has closed its side.
    static constexpr StatusWord kSwBadCommand = 0x6721;

    // `onLost` learns that an active channel has ended without being closed.
    explicit ProtectedChannel(std::function<void()> onLost) : m_OnLost(std::move(onLost)) {}

    StatusWord Transmit(ByteView command, Bytes& response, bool raw) override;

    // What the application has asked for. A channel at every SO or user login stays asked for once it is, also
    // when the channel is closed; the confirmation mode holds for every channel that the driver opens.
    void RequireAtLogin() { m_RequiredAtLogin = true; }
    bool IsRequiredAtLogin() const { return m_RequiredAtLogin; }
    void SetConfirmationMode(bool on) { m_ConfirmationMode = on; }
    bool ConfirmationMode() const { return m_ConfirmationMode; }

    // Before a login that presents `pin`, also one that the driver renews on its own: a PIN goes through the channel
    // whenever it is asked for at login, and is not presented at all when the channel cannot be opened.
    void OpenForLogin(CK_USER_TYPE userType, ByteView pin);
    // Agrees on a key that depends on the PIN, so a wrong PIN fails here.
    void OpenChannelOnLogin(ByteView pin, bool securityOfficer, bool confirmationMode);
    // Receives a key that the card wraps for the public key in `publicKey`.
    void OpenChannel(const ObjectPtr& publicKey, ByteView hostPrivateKey, bool confirmationMode);
    void CloseChannel();
    // For a channel that the card no longer has.
    void Abandon();

    bool IsActive() const { return m_Active; }

private:
    enum class Mode : uint8_t
    {
        Closed = 0x00,
        Confirmation = 0x03,
    };

    void CloseIfActive();
    Bytes SendSetUp(ByteView command, LogFormat report);
    Bytes InitChannelHostKey(ByteView keyData, bool securityOfficer);
    Bytes InitChannelCardKey(uint8_t keyNumber);
    Bytes ReadCardPublicKey();
    Bytes SendKeyConfirmation(ByteView ab);
    void ConfirmChannelKey(ByteView challenge, bool confirmationMode);
    bool SetChannelMode(Mode mode);

    void StepCounter();
    Bytes MakeChannelMac(ByteView data) const;
    Bytes WrapCommand(ByteView command);
    Bytes UnwrapResponse(ByteView response);

    const std::function<void()> m_OnLost;
    // Also read by the logins that the command layer renews in the steps of session operations.
    std::atomic<bool> m_RequiredAtLogin = false;
    std::atomic<bool> m_ConfirmationMode = false;
    bool m_Active = false;
    Bytes m_A; // the IV of each message; its last two bytes count them
    Bytes m_Key;
    Bytes m_MacKey;
};

// A channel for the length of one driver operation.
class [[nodiscard]] ScopedChannel
{
public:
    ScopedChannel(ProtectedChannel& channel, ByteView pin, bool securityOfficer, bool confirmationMode);
    ~ScopedChannel();
    ScopedChannel(const ScopedChannel&) = delete;
    ScopedChannel& operator=(const ScopedChannel&) = delete;

private:
    ProtectedChannel& m_Channel;
};

} // namespace vk::FX2
