// The card's end of secure messaging: key agreement, and the protection of commands and answers.
#pragma once

#include "sim/Quarn/File.h"

namespace sim::quarn {

// Numbered as in a token's profile.
enum class Agreement : uint8_t
{
    None,
    DiffieHellman,
    EllipticCurve
};

// ISO/IEC 9797-1 algorithm 3 with DES and padding method 2.
Bytes RetailMac(ByteView key, ByteView message);

class Channel
{
public:
    // The persistent key pairs. `curve` is used by the elliptic one only.
    bool HasKeyPair(Agreement agreement) const;
    void GenerateKeyPair(Agreement agreement, const KeyParts& curve);
    void EraseKeyPairs();
    Bytes PublicKey(Agreement agreement) const;

    // Returns the card's random bytes.
    Bytes Start(Agreement agreement, ByteView hostKey);
    void Stop() { m_Session.reset(); }
    Agreement Active() const { return m_Session ? m_Session->agreement : Agreement::None; }
    // The shared secret and the two keys of the session: nothing outside the card may ever show them.
    std::vector<Bytes> SessionSecrets() const;

    // Anything but the next authentic command of the session ends it, and is refused with 69 88.
    Command Open(const Command& command);
    // A long answer leaves in pieces, each protected on its own; NextPiece serves GET RESPONSE.
    Answer Protect(Answer answer);
    bool HasNextPiece() const { return m_Session && m_Session->rest; }
    Answer NextPiece();

private:
    struct Session
    {
        Agreement agreement = Agreement::None;
        Bytes secret;
        Bytes cipherKey;
        Bytes macKey;
        uint64_t counter = 0;
        std::optional<Answer> rest;
    };

    Command Unprotect(const Command& command);
    Bytes NextMac(ByteView message);

    Bytes m_Exponent;
    KeyParts m_EcKey;
    std::optional<Session> m_Session;
};

} // namespace sim::quarn
