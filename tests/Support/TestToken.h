// The card's side of the test driver: an applet of the type that has no driver in the module. It keeps what a token
// keeps, counts what its driver is asked, and makes it fail on demand.
#pragma once

#include "Support/Client.h"
#include "Tools/Mechanism.h"
#include "sim/Card.h"

#include <atomic>
#include <map>

namespace vk {
class Applet;
class LoginState;
class ProtectedAuthentification;
class SCSender;
} // namespace vk

namespace vk::test {

class TestToken;

struct DriverParts
{
    std::shared_ptr<SCSender> sender;
    std::shared_ptr<LoginState> loginState;
    std::shared_ptr<ProtectedAuthentification> protectedAuthentification;
    std::shared_ptr<TestToken> token;
};

class TestToken : public sim::Applet, public std::enable_shared_from_this<TestToken>
{
public:
    static constexpr ByteView kAid = "F2 6E 31 C8 5D 00 08 01"_hex;
    // Answered with the token's address, by which its driver finds it.
    static constexpr ByteView kIdentify = "80 01 00 00 08"_hex;
    // Sent for every counted call, so that a driver notices a card that fails or has gone.
    static constexpr ByteView kWork = "80 02 00 00 01 00"_hex;
    static constexpr int kMaxTries = 3;

    std::vector<sim::Bytes> Aids() const override { return {sim::Copy(kAid)}; }
    sim::Answer Process(const sim::Command& command) override;

    // Calls go by the names of the driver's operations: "Login", "CreateObject", "ReadNewObjects".
    size_t Count(const std::string& call) const;
    void FailNext(const std::string& call, CK_RV rv);
    // Runs on the caller's thread, inside the card transaction, before each such call; an empty one ends that.
    void Before(const std::string& call, std::function<void()> observer);
    // The driver's side of the three.
    void Enter(const std::string& call);

    // The objects, as another application would see and change them.
    using FileId = uint16_t;
    FileId AddObject(const AttributeList& attributes);
    FileId AddObject(const Template& attributes) { return AddObject(attributes.ToList()); }
    void ChangeObject(FileId id, const AttributeList& changes);
    void RemoveObject(FileId id);
    std::map<FileId, AttributeList> Objects() const;

    // From the next attachment on, a class derived from TestApplet drives this token.
    template <class Driver>
    void UseDriver()
    {
        makeDriver = [](const DriverParts& parts) { return std::make_shared<Driver>(parts); };
    }

    // The driver touches these inside its transactions: leave them alone while other threads are calling.
    std::function<std::shared_ptr<vk::Applet>(const DriverParts&)> makeDriver;
    std::vector<MechanismEntry> mechanisms; // registered at attachment
    Bytes label = Text("Test token                      ");
    CK_FLAGS flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    Bytes userPin = Text(kUserPin);
    Bytes soPin = Text(kSoPin);
    int userTries = kMaxTries;
    int soTries = kMaxTries;
    std::atomic<bool> pinExpired = false;
    std::atomic<bool> skipSelfTests = false;
    std::atomic<bool> extendedSelfTests = false;

private:
    mutable std::mutex m_Mutex;
    std::map<std::string, size_t> m_Counts;
    std::map<std::string, CK_RV> m_Failures;
    std::map<std::string, std::function<void()>> m_Observers;
    std::map<FileId, AttributeList> m_Objects;
    FileId m_LastId = 0;
};

// A card with a card manager and a TestToken, which card->Get<TestToken>() finds.
std::shared_ptr<sim::Card> MakeTestCard(sim::Protocol protocol = sim::Protocol::T1);

} // namespace vk::test
