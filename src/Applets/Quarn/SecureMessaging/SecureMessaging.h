// The secure-messaging channel to the PKI applet. It stands in front of the card sender, and while a session is
// active it protects every command. A session that was interrupted is agreed on again before the next command that
// it would protect, which never goes plain instead. It is used inside card transactions only.
#pragma once

#include "Applets/Quarn/SecureMessaging/SMAlgorithm.h"
#include "Applets/Quarn/SecureMessaging/SMEncryptDecrypt.h"
#include "SC/SCSender.h"

namespace vk {

class SecureMessaging final : public SCSenderProxy
{
public:
    // Chooses the key agreement of the sessions to come.
    void setSecureMessagingMode(uint32_t mode);
    uint32_t GetMode() const { return m_Mode; }
    bool IsActive() const { return m_Active; }
    // A session is active, or was interrupted and is agreed on again before the next command that it protects.
    bool IsEngaged() const { return m_Active || m_Interrupted; }

    // The result is kSwSuccess, the status word with which the card refused, or the CK_RV of a failure.
    uint32_t StartSecureMessaging() noexcept;
    uint32_t StopSecureMessaging() noexcept;

    StatusWord Transmit(ByteView command, Bytes& response, bool raw) override;

private:
    friend class ScopedSecureMessagingPause;

    StatusWord AgreeOnKeys();
    // Starts again a session that had to be interrupted.
    uint32_t Resume() noexcept;
    // Fails with the card's error where the session cannot be resumed.
    void ResumeBeforeCommand();
    StatusWord SelectInPlain(ByteView command, Bytes& response, bool raw);
    StatusWord TransmitProtected(ByteView command, Bytes& response, bool raw);
    SMEncryptDecrypt::ProtectedCommand Wrap(ByteView command);
    Bytes Unwrap(ByteView answer, bool expectsData);
    [[noreturn]] void AbandonCommand();

    uint32_t m_Mode = kSecureMessagingOff;
    std::unique_ptr<SMAlgorithm> m_pAlgorithm;
    SMEncryptDecrypt m_Crypto;
    bool m_Active = false;
    // An interrupted session could not be resumed, as when another applet is selected or the card did not answer. The
    // next command that it would protect, or the next selection, tries again.
    bool m_Interrupted = false;
};

// Interrupts an active session for a scope in which another applet is used.
class [[nodiscard]] ScopedSecureMessagingPause
{
public:
    explicit ScopedSecureMessagingPause(SecureMessaging& channel);
    ~ScopedSecureMessagingPause();
    ScopedSecureMessagingPause(const ScopedSecureMessagingPause&) = delete;
    ScopedSecureMessagingPause& operator=(const ScopedSecureMessagingPause&) = delete;

private:
    SecureMessaging& m_Channel;
    const uint32_t m_SavedMode;
    const bool m_Restore;
};

// Opens a session for a scope, unless one is active or waits to be resumed, or the card will have none.
class [[nodiscard]] ScopedSecureMessagingSession
{
public:
    explicit ScopedSecureMessagingSession(SecureMessaging& channel);
    ~ScopedSecureMessagingSession();
    ScopedSecureMessagingSession(const ScopedSecureMessagingSession&) = delete;
    ScopedSecureMessagingSession& operator=(const ScopedSecureMessagingSession&) = delete;

private:
    SecureMessaging& m_Channel;
    const uint32_t m_SavedMode;
    bool m_Restore = false;
};

} // namespace vk
