/*
 * Wraps the module's C interface in calls that return values and throw on failure. Standard
 * functions are mostly reached through the function list, while vendor control is called directly.
 * Results of variable length pass through one helper that asks for the size and then for the data.
 * Token covers calls addressed to a slot, and Session owns a handle and runs whole operations on
 * it, from the init call to the final one.
 */
#include "Support/Client.h"

#include <utility>

// Passes the function's name along with its result, so an error can tell which call failed.
#define CALL(function, ...) Check(Functions().function(__VA_ARGS__), #function)

// Appends the output pointer and its length to the arguments.
#define FETCH(Result, function, ...)                                                                                   \
    Fetch<Result>([&](auto* out, CK_ULONG* size) { CALL(function, __VA_ARGS__, out, size); })

namespace vk::test {
namespace {

// The two-call convention: first the size, then the result.
template <class Result, class Call>
Result Fetch(const Call& call)
{
    // The same call runs twice, so asking for the size must not consume input or end the
    // operation, as PKCS#11 promises. Sizes count elements, not bytes: a mechanism list of three
    // reports 3.
    CK_ULONG size = 0;
    // The cast gives the null pointer a type, which callers with an `auto*` parameter need for
    // deduction.
    call(static_cast<typename Result::value_type*>(nullptr), &size);
    Result result(std::max<size_t>(size, 1)); // A null pointer would ask for the size again.
    call(result.data(), &size);
    // The first answer may be only an upper bound, as when decryption removes padding, so the
    // result shrinks to what was written.
    result.resize(size);
    return result;
}

// The parts are views into `data`, which must outlive them. `partSize` must not be 0, or the loop
// would never advance; callers handle that value first. Empty data gives no parts and so no update
// calls.
std::vector<ByteView> Split(ByteView data, size_t partSize)
{
    std::vector<ByteView> parts;
    for (size_t offset = 0; offset < data.size(); offset += partSize)
        parts.push_back(data.subspan(offset, std::min(partSize, data.size() - offset)));
    return parts;
}

} // namespace

// Fetches the list on first use and keeps it. If that throws, the static stays uninitialized and
// the next call tries again.
const CK_FUNCTION_LIST& Functions()
{
    static const CK_FUNCTION_LIST* const functions = [] {
        CK_FUNCTION_LIST* list = nullptr;
        // CALL cannot be used here, since it would enter Functions() again during its own
        // initialization.
        Check(C_GetFunctionList(&list), "C_GetFunctionList");
        return list;
    }();
    return *functions;
}

// For a field of blanks alone the search gives npos, and adding 1 wraps it to 0, so the result is
// empty.
std::string Unpadded(ByteView field)
{
    const std::string_view text = AsText(field);
    return std::string(text.substr(0, text.find_last_not_of(' ') + 1));
}

Slots GetSlots(bool tokenPresent)
{
    // One call, since a card may arrive between two.
    Slots slots(64);
    // Goes in as the capacity and comes back as the number of slots. More than 64 would be
    // reported as an error, not cut off.
    auto count = static_cast<CK_ULONG>(slots.size());
    CALL(C_GetSlotList, tokenPresent, slots.data(), &count);
    slots.resize(count);
    return slots;
}

std::optional<CK_SLOT_ID> PollSlotEvent()
{
    CK_SLOT_ID slot = 0;
    const CK_RV rv = Functions().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    // An empty queue is an ordinary answer here, so it is sorted out before Check would throw.
    if (rv == CKR_NO_EVENT)
        return std::nullopt;
    Check(rv, "C_WaitForSlotEvent");
    return slot;
}

// Without CKF_DONT_BLOCK the call does not return until there is an event, so a test must be sure
// that one is coming.
CK_SLOT_ID WaitForSlotEvent()
{
    CK_SLOT_ID slot = 0;
    CALL(C_WaitForSlotEvent, 0, &slot, nullptr);
    return slot;
}

CK_SLOT_INFO Token::SlotInfo() const
{
    CK_SLOT_INFO info{};
    CALL(C_GetSlotInfo, m_Slot, &info);
    return info;
}

CK_TOKEN_INFO Token::Info() const
{
    CK_TOKEN_INFO info{};
    CALL(C_GetTokenInfo, m_Slot, &info);
    return info;
}

std::vector<CK_MECHANISM_TYPE> Token::Mechanisms() const
{
    return FETCH(std::vector<CK_MECHANISM_TYPE>, C_GetMechanismList, m_Slot);
}

CK_MECHANISM_INFO Token::MechanismInfo(CK_MECHANISM_TYPE type) const
{
    CK_MECHANISM_INFO info{};
    CALL(C_GetMechanismInfo, m_Slot, type, &info);
    return info;
}

void Token::Init(std::string_view soPin, std::string_view label) const
{
    Bytes padded = Text(label);
    // The label field is exactly 32 bytes, filled with blanks and without a terminating zero. A
    // longer label is cut to fit.
    padded.resize(32, ' ');
    CALL(C_InitToken, m_Slot, Ptr(soPin), Len(soPin), padded.data());
}

void Token::CloseAllSessions() const
{
    CALL(C_CloseAllSessions, m_Slot);
}

void Token::Control(CK_ULONG operation) const
{
    Check(C_vkCtrl(m_Slot, operation, nullptr, nullptr), "C_vkCtrl");
}

void Token::Control(CK_ULONG operation, ByteView input) const
{
    // The control call takes a writable buffer, so it gets a copy and the caller's bytes stay as
    // they are.
    Bytes data = ToBytes(input);
    CK_ULONG length = Len(data);
    Check(C_vkCtrl(m_Slot, operation, Ptr(data), &length), "C_vkCtrl");
}

Bytes Token::Query(CK_ULONG operation) const
{
    return Fetch<Bytes>(
        [&](CK_BYTE* out, CK_ULONG* size) { Check(C_vkCtrl(m_Slot, operation, out, size), "C_vkCtrl"); });
}

// If opening fails the constructor throws, and no destructor runs for a session that never
// existed.
Session::Session(CK_SLOT_ID slot, CK_FLAGS flags)
{
    CALL(C_OpenSession, slot, flags, nullptr, nullptr, &m_Handle);
}

// Leaves the source without a handle, so the session is closed once, by its new owner.
Session::Session(Session&& other) noexcept : m_Handle(std::exchange(other.m_Handle, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept
{
    // After a restart the new session may have the very handle of the old one, which must not be closed then.
    if (m_Handle == other.m_Handle && this != &other)
        m_Handle = CK_INVALID_HANDLE;
    // The previous session moves into `other` and is closed when that is destroyed, which for a
    // temporary is at the end of the statement.
    std::swap(m_Handle, other.m_Handle);
    return *this;
}

Session::~Session()
{
    // The result is ignored and not passed to Check, because an exception leaving a destructor
    // would end the program.
    if (m_Handle != CK_INVALID_HANDLE)
        C_CloseSession(m_Handle); // It may have gone with its card.
}

// The session object exists before the login, so a refused PIN closes the session on the way out.
Session Session::AsUser(CK_SLOT_ID slot, std::string_view pin)
{
    Session session(slot);
    session.Login(CKU_USER, pin);
    return session;
}

Session Session::AsSo(CK_SLOT_ID slot, std::string_view pin)
{
    Session session(slot);
    session.Login(CKU_SO, pin);
    return session;
}

void Session::Close()
{
    // The handle is given up before the call is made. Even if closing throws, the destructor does
    // not try it again.
    CALL(C_CloseSession, std::exchange(m_Handle, CK_INVALID_HANDLE));
}

CK_SESSION_INFO Session::Info() const
{
    CK_SESSION_INFO info{};
    CALL(C_GetSessionInfo, m_Handle, &info);
    return info;
}

void Session::Login(CK_USER_TYPE userType, std::string_view pin) const
{
    CALL(C_Login, m_Handle, userType, Ptr(pin), Len(pin));
}

void Session::Logout() const
{
    CALL(C_Logout, m_Handle);
}

void Session::InitPin(std::string_view pin) const
{
    CALL(C_InitPIN, m_Handle, Ptr(pin), Len(pin));
}

void Session::SetPin(std::string_view oldPin, std::string_view newPin) const
{
    CALL(C_SetPIN, m_Handle, Ptr(oldPin), Len(oldPin), Ptr(newPin), Len(newPin));
}

CK_OBJECT_HANDLE Session::Create(const Template& object) const
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CALL(C_CreateObject, m_Handle, object.Data(), object.Count(), &handle);
    return handle;
}

void Session::Destroy(CK_OBJECT_HANDLE object) const
{
    CALL(C_DestroyObject, m_Handle, object);
}

// Collects matches in batches of eight until a batch comes back empty. Ten matches take three
// calls, giving 8, 2 and 0. The final call ends the search, without which the session could not
// begin another.
Handles Session::Find(const Template& pattern) const
{
    CALL(C_FindObjectsInit, m_Handle, pattern.Data(), pattern.Count());
    Handles found;
    CK_ULONG count = 0;
    do {
        CK_OBJECT_HANDLE batch[8];
        CALL(C_FindObjects, m_Handle, batch, std::size(batch), &count);
        found.insert(found.end(), batch, batch + count);
    } while (count != 0);
    CALL(C_FindObjectsFinal, m_Handle);
    return found;
}

CK_OBJECT_HANDLE Session::FindOne(const Template& pattern) const
{
    const Handles found = Find(pattern);
    if (found.size() != 1)
        throw std::runtime_error(std::to_string(found.size()) + " objects match where one should");
    return found.front();
}

// Fits attribute reading to the two-call helper. The length travels inside the attribute, so it is
// copied in before the call and back out after it. For a sensitive or absent attribute the call
// fails and Check throws before the length is used.
Bytes Session::Get(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    return Fetch<Bytes>([&](CK_BYTE* out, CK_ULONG* size) {
        CK_ATTRIBUTE attribute{type, out, *size};
        CALL(C_GetAttributeValue, m_Handle, object, &attribute, 1);
        *size = attribute.ulValueLen;
    });
}

bool Session::GetBool(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    return BytesToBool(Get(object, type));
}

CK_ULONG Session::GetLong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    return BytesToLong(Get(object, type));
}

std::string Session::GetText(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    return std::string(AsText(Get(object, type)));
}

void Session::Set(CK_OBJECT_HANDLE object, const Template& changes) const
{
    CALL(C_SetAttributeValue, m_Handle, object, changes.Data(), changes.Count());
}

CK_OBJECT_HANDLE Session::GenerateKey(const Mechanism& mechanism, const Template& key) const
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CALL(C_GenerateKey, m_Handle, mechanism.Get(), key.Data(), key.Count(), &handle);
    return handle;
}

KeyHandles Session::GenerateKeyPair(const Mechanism& mechanism, const Template& publicKey,
                                    const Template& privateKey) const
{
    KeyHandles keys;
    CALL(C_GenerateKeyPair, m_Handle, mechanism.Get(), publicKey.Data(), publicKey.Count(), privateKey.Data(),
         privateKey.Count(), &keys.publicKey, &keys.privateKey);
    return keys;
}

Bytes Session::Wrap(const Mechanism& mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) const
{
    return FETCH(Bytes, C_WrapKey, m_Handle, mechanism.Get(), wrappingKey, key);
}

CK_OBJECT_HANDLE Session::Unwrap(const Mechanism& mechanism, CK_OBJECT_HANDLE unwrappingKey, ByteView wrapped,
                                 const Template& key) const
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CALL(C_UnwrapKey, m_Handle, mechanism.Get(), unwrappingKey, Ptr(wrapped), Len(wrapped), key.Data(), key.Count(),
         &handle);
    return handle;
}

CK_OBJECT_HANDLE Session::Derive(const Mechanism& mechanism, CK_OBJECT_HANDLE baseKey, const Template& key) const
{
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CALL(C_DeriveKey, m_Handle, mechanism.Get(), baseKey, key.Data(), key.Count(), &handle);
    return handle;
}

Bytes Session::Random(size_t size) const
{
    Bytes random(size);
    CALL(C_GenerateRandom, m_Handle, Ptr(random), Len(random));
    return random;
}

// The init call is made once, though the result is fetched in two steps: a size query leaves the
// operation active. Empty data with a part size goes from init straight to final.
Bytes Session::Digest(const Mechanism& mechanism, ByteView data, size_t partSize) const
{
    CALL(C_DigestInit, m_Handle, mechanism.Get());
    if (partSize == 0)
        return FETCH(Bytes, C_Digest, m_Handle, Ptr(data), Len(data));
    for (const ByteView part : Split(data, partSize))
        CALL(C_DigestUpdate, m_Handle, Ptr(part), Len(part));
    return FETCH(Bytes, C_DigestFinal, m_Handle);
}

Bytes Session::Sign(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize) const
{
    CALL(C_SignInit, m_Handle, mechanism.Get(), key);
    if (partSize == 0)
        return FETCH(Bytes, C_Sign, m_Handle, Ptr(data), Len(data));
    for (const ByteView part : Split(data, partSize))
        CALL(C_SignUpdate, m_Handle, Ptr(part), Len(part));
    return FETCH(Bytes, C_SignFinal, m_Handle);
}

// Nothing comes back but the result code, so a mismatch shows as an exception. The signature is
// handed over only at the end, after all the data.
void Session::Verify(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, ByteView signature,
                     size_t partSize) const
{
    CALL(C_VerifyInit, m_Handle, mechanism.Get(), key);
    if (partSize == 0)
        return CALL(C_Verify, m_Handle, Ptr(data), Len(data), Ptr(signature), Len(signature));
    for (const ByteView part : Split(data, partSize))
        CALL(C_VerifyUpdate, m_Handle, Ptr(part), Len(part));
    CALL(C_VerifyFinal, m_Handle, Ptr(signature), Len(signature));
}

Bytes Session::Encrypt(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize) const
{
    CALL(C_EncryptInit, m_Handle, mechanism.Get(), key);
    if (partSize == 0)
        return FETCH(Bytes, C_Encrypt, m_Handle, Ptr(data), Len(data));
    // An update may return fewer bytes than it took in, or none, while a block is incomplete. The
    // pieces are joined in order, and the final call adds what was held back.
    Bytes result;
    for (const ByteView part : Split(data, partSize))
        Append(result, FETCH(Bytes, C_EncryptUpdate, m_Handle, Ptr(part), Len(part)));
    Append(result, FETCH(Bytes, C_EncryptFinal, m_Handle));
    return result;
}

// Mirrors Encrypt. The last bytes may come only from the final call, since padding cannot be
// removed until the end of the data is known.
Bytes Session::Decrypt(const Mechanism& mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t partSize) const
{
    CALL(C_DecryptInit, m_Handle, mechanism.Get(), key);
    if (partSize == 0)
        return FETCH(Bytes, C_Decrypt, m_Handle, Ptr(data), Len(data));
    Bytes result;
    for (const ByteView part : Split(data, partSize))
        Append(result, FETCH(Bytes, C_DecryptUpdate, m_Handle, Ptr(part), Len(part)));
    Append(result, FETCH(Bytes, C_DecryptFinal, m_Handle));
    return result;
}

} // namespace vk::test
