// The Quarn PKI applet: a file tree under access conditions, PINs, keys and secure messaging.
//
//     const auto card = sim::quarn::MakeReadyCard({.secureMessaging = sim::quarn::Agreement::EllipticCurve});
//     auto& applet = card->Get<sim::QuarnApplet>();
//     applet.Object(sim::quarn::id::kUserPin).triesLeft = 1;
//     applet.At("3F00 3000 C000").data.pop_back();
#pragma once

#include "sim/Kinds.h"
#include "sim/Quarn/Channel.h"

#include <set>

namespace sim::quarn {

// In hex. The module learns the first three from Settings().
constexpr std::string_view kBuiltinPin = "32343638";
constexpr std::string_view kInternalPin = "53696D50696E00"; // of object 0002
constexpr std::string_view kCardId = "53696D756C6174656420517561726E31";
constexpr std::string_view kSerialNumber = "0A1B2C3D4E5F6071";
// The two parts of the ticket that opens the biometric object (see MakeTicket).
constexpr std::string_view kTicketHeader = "B1000001";
constexpr std::string_view kTicketSecret = "0123456789ABCDEFFEDCBA9876543210";

// What the factory decides.
struct Model
{
    Protocol protocol = Protocol::T1;
    bool wipeAllowed = false; // the built-in PIN may delete the master file's contents
    bool biometric = false;   // announces match-on-card
};

// What initialisation decides; all else is the module's default profile. The PINs are kUserPin and kSoPin.
struct Profile
{
    std::string label = "Quarn";
    uint8_t userPinType = 1;          // 1 PIN, 3 finger, 4 either, 5 both
    bool soChallengeResponse = false; // kSoPin is then a DES key
    Agreement secureMessaging = Agreement::None;
    uint8_t userTries = 10;
    uint8_t soTries = 3;
    uint32_t pinValidityDays = 0;
    std::string startDate{}; // YYYYMMDD; today in UTC when empty
};

std::shared_ptr<Card> MakeFactoryCard(const Model& model = {});
std::shared_ptr<Card> MakeReadyCard(const Profile& profile = {}, const Model& model = {});
std::vector<Setting> Settings();

} // namespace sim::quarn

namespace sim {

class QuarnApplet : public Applet
{
public:
    // As it leaves the factory: the master file and the built-in PIN.
    explicit QuarnApplet(const quarn::Model& model = {});
    // Leaves a new applet as C_InitToken and C_InitPIN would.
    void Personalise(const quarn::Profile& profile);

    std::vector<Bytes> Aids() const override;
    void Deselect() override;
    Answer Process(const Command& command) override;
    // The secure-messaging keys, which are random, count only by their presence.
    Bytes Snapshot() const override;

    // Paths in hex, such as "3F00 3000 3001". At and Object throw std::out_of_range for a missing file.
    bool Has(std::string_view path) const { return files.contains(FromHex(path)); }
    quarn::File& At(std::string_view path) { return files.at(FromHex(path)); }
    quarn::File& Object(uint16_t id) { return files.at(quarn::ChildPath(quarn::MasterPath(), id)); }
    std::vector<uint16_t> List(std::string_view path) const { return Children(FromHex(path)); }
    bool IsVerified(uint16_t id) const { return m_Verified.contains(id); }
    quarn::Agreement SecureSession() const { return m_Channel.Active(); }
    void DropSecureSession() { m_Channel.Stop(); }
    std::vector<Bytes> SecureSessionSecrets() const { return m_Channel.SessionSecrets(); }
    size_t MemoryUsed() const;

    quarn::Files files;
    size_t memory = size_t{256} * 1024;
    // The answers to GET DATA, by P1 P2. An entry for 0110 or 0111 replaces the true memory count.
    std::map<uint16_t, Bytes> cardData;
    Bytes ticketHeader = FromHex(quarn::kTicketHeader);
    Bytes ticketSecret = FromHex(quarn::kTicketSecret);
    std::set<quarn::Agreement> refusedAgreements;
    // Under secure messaging a refusal travels as a bare status word, not protected inside an outer 90 00.
    bool bareRefusals = false;
    // Sees every command in the clear, with a chain already joined, except those that start and stop secure
    // messaging. An answer from it stands in for the applet's and is protected like one.
    std::function<std::optional<Answer>(const Command& command, bool wasProtected)> intercept;
    // Sees each answer to a protected command in the clear, refusals too, and may change it before it is protected.
    std::function<Answer(const Command& command, Answer answer)> alter;

private:
    Answer ProcessProtected(const Command& command);
    Answer ManageChannel(const Command& command);
    Answer Execute(Command command);
    Answer Dispatch(const Command& command);
    Answer GetData(const Command& command);

    // Files
    Answer SelectFile(const Command& command);
    Answer ListFiles(const Command& command);
    Answer CreateFile(const Command& command);
    Answer DeleteFile(const Command& command);
    Answer ResizeFile(const Command& command);
    Answer ReadBinary(const Command& command);
    Answer UpdateBinary(const Command& command);
    std::vector<uint16_t> Children(const Bytes& path) const;
    quarn::File& Current();
    quarn::File& Current(quarn::FileType type, quarn::Right right);
    Bytes CurrentDirectory();
    void Store(const Bytes& path, quarn::File file);

    // Authentication
    Answer GetChallenge(const Command& command);
    Answer Verify(const Command& command);
    Answer VerifyProtected(const Command& command);
    Answer ExternalAuthenticate(const Command& command);
    Answer PresentTicket(const Command& command);
    Answer ChangeReferenceData(const Command& command);
    Answer ResetRetryCounter(const Command& command);
    Answer ResetStatus(const Command& command);
    quarn::File& Authenticator(quarn::ObjectKind kind);
    Bytes TakeChallenge();
    Answer Judge(quarn::File& object, bool correct);
    bool Satisfied(uint16_t condition) const;
    void Demand(const quarn::File& file, quarn::Right right) const;

    // Keys
    Answer GenerateKeyPair(const Command& command);
    Answer GenerateChannelKeyPair(const Command& command);
    Answer ReadPublicData(const Command& command);
    Answer PerformSecurityOperation(const Command& command);

    quarn::Channel m_Channel;
    Bytes m_Current = quarn::MasterPath();
    std::set<uint16_t> m_Verified;
    Bytes m_Challenge;
    std::optional<Command> m_Chain;
    bool m_Protected = false; // the command in hand came under secure messaging
};

} // namespace sim
