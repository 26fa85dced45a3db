// A small PKCS#11 application. It goes through the module's function list and throws an Error for any result but
// CKR_OK, so a test states only the failures that it expects, with EXPECT_FAILS.
#pragma once

#include "Support/Expect.h"
#include "Support/Hex.h"
#include "Support/ScopedVariable.h"
#include "Support/Template.h"

#include <optional>

namespace vk::test {

// The PINs of every simulated card that comes ready for use.
constexpr std::string_view kUserPin = "12345678";
constexpr std::string_view kSoPin = "87654321";

constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

using Handles = std::vector<CK_OBJECT_HANDLE>;
using Slots = std::vector<CK_SLOT_ID>;

struct KeyHandles
{
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
};

const CK_FUNCTION_LIST& Functions();

// A fixed-width text field without its padding.
std::string Unpadded(ByteView field);

Slots GetSlots(bool tokenPresent = true);
// The next queued event, without waiting for one.
std::optional<CK_SLOT_ID> PollSlotEvent();
CK_SLOT_ID WaitForSlotEvent();

// The calls that name a slot.
class Token
{
public:
    explicit Token(CK_SLOT_ID slot = 0) : m_Slot(slot) {}

    CK_SLOT_ID Id() const { return m_Slot; }

    CK_SLOT_INFO SlotInfo() const;
    CK_TOKEN_INFO Info() const;
    std::string Label() const { return Unpadded(Info().label); }
    std::vector<CK_MECHANISM_TYPE> Mechanisms() const;
    CK_MECHANISM_INFO MechanismInfo(CK_MECHANISM_TYPE type) const;
    void Init(std::string_view soPin, std::string_view label) const;
    void CloseAllSessions() const;

    // Vendor control: without data, with bytes or a record going in, and with bytes or a record coming out.
    void Control(CK_ULONG operation) const;
    void Control(CK_ULONG operation, ByteView input) const;
    template <class Record>
    void ControlRecord(CK_ULONG operation, Record&& record) const
    {
        CK_ULONG length = sizeof record;
        Check(C_vkCtrl(m_Slot, operation, const_cast<std::remove_cvref_t<Record>*>(&record), &length), "C_vkCtrl");
    }
    Bytes Query(CK_ULONG operation) const;
    template <class Record>
    Record Query(CK_ULONG operation) const
    {
        Record record{};
        ControlRecord(operation, record);
        return record;
    }

private:
    CK_SLOT_ID m_Slot;
};

// An open session, closed with its scope. It passes for its handle in direct calls.
class Session
{
public:
    explicit Session(CK_SLOT_ID slot = 0, CK_FLAGS flags = kReadWrite);
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;
    ~Session();

    static Session AsUser(CK_SLOT_ID slot = 0, std::string_view pin = kUserPin);
    static Session AsSo(CK_SLOT_ID slot = 0, std::string_view pin = kSoPin);

    CK_SESSION_HANDLE Handle() const { return m_Handle; }
    operator CK_SESSION_HANDLE() const { return m_Handle; }

    void Close();
    CK_SESSION_INFO Info() const;
    CK_STATE State() const { return Info().state; }

    void Login(CK_USER_TYPE userType = CKU_USER, std::string_view pin = kUserPin) const;
    void Logout() const;
    void InitPin(std::string_view pin) const;
    void SetPin(std::string_view oldPin, std::string_view newPin) const;

    CK_OBJECT_HANDLE Create(const Template& object) const;
    void Destroy(CK_OBJECT_HANDLE object) const;
    Handles Find(const Template& pattern = {}) const;
    // Throws unless exactly one object matches.
    CK_OBJECT_HANDLE FindOne(const Template& pattern) const;
    Bytes Get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    bool GetBool(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG GetLong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    std::string GetText(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
    void Set(CK_OBJECT_HANDLE object, const Template& changes) const;

    CK_OBJECT_HANDLE GenerateKey(const Mechanism& mechanism, const Template& key) const;
    KeyHandles GenerateKeyPair(const Mechanism& mechanism, const Template& publicKey, const Template& privateKey) const;
    Bytes Wrap(const Mechanism& mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) const;
    CK_OBJECT_HANDLE Unwrap(const Mechanism& mechanism, CK_OBJECT_HANDLE unwrappingKey, ByteView wrapped,
                            const Template& key) const;
    CK_OBJECT_HANDLE Derive(const Mechanism& mechanism, CK_OBJECT_HANDLE baseKey, const Template& key) const;
    Bytes Random(size_t size) const;

    // Whole operations, which ask for the size of each result first. With a `partSize` the data goes in through
    // update calls, so many bytes at a time.
    Bytes Digest(const Mechanism& mechanism, ByteView data, size_t partSize = 0) const;
    Bytes Sign(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize = 0) const;
    void Verify(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, ByteView signature,
                size_t partSize = 0) const;
    Bytes Encrypt(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize = 0) const;
    Bytes Decrypt(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize = 0) const;

private:
    CK_SESSION_HANDLE m_Handle = CK_INVALID_HANDLE;
};

} // namespace vk::test
