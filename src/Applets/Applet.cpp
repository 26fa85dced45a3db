/*
 * Provides what card applets have in common: the card connection, the login state, the way from a
 * handle to an object, and the preparation of PINs. The operations at the end are defaults that
 * refuse, for applets that do not provide them. They refuse in two ways: those that return an
 * Offer decline through their result, the others throw. Separately, ReadIsdData selects the card
 * manager in place of the applet and reads the text and production date stored there.
 */
#include "Applets/Applet.h"

#include "Tools/ByteReader.h"
#include "Tools/CodePage.h"
#include "Tools/Functions.h"
#include "Tools/Tlv.h"

#include <algorithm>
#include <chrono>

namespace vk {

namespace {

// The card manager answers to GlobalPlatform's identifier or, on older cards, to OpenPlatform's.
constexpr ByteView kSelectCardManager[] = {"00 A4 04 00 07 A0 00 00 01 51 00 00"_hex,
                                           "00 A4 04 00 07 A0 00 00 00 03 00 00"_hex};
constexpr ByteView kGetIsdData = "00 CA 00 01 00"_hex;
// This tag and the next pick the two records that ReadIsdData uses; records under other tags are
// ignored.
constexpr uint8_t kTagIsdText = 1;
constexpr uint8_t kTagProductionTime = 2;

// Used for the length of one ReadIsdData call. Select has to succeed before ReadRecords, because
// the card answers the read for whichever applet is selected.
class CardManagerApdu final : public AppletApdu
{
public:
    explicit CardManagerApdu(std::shared_ptr<SCSender> sender) : AppletApdu(std::move(sender), kSwSuccess, false) {}

    // Tries the identifiers in order and stops at the first that the card accepts. Each refusal is
    // logged, and only when both have failed does the call end in CKR_FUNCTION_NOT_SUPPORTED.
    void Select() override
    {
        for (const ByteView command : kSelectCardManager) {
            // Sent without a check of the status, since a refusal of the first identifier must
            // lead to the second and not to an exception.
            const StatusWord status = SendNoCheck(command);
            if (status == kSwSuccess)
                return;
            Log("%s: Error selecting ISD applet : 0x%X\n", status);
        }
        Raise(CKR_FUNCTION_NOT_SUPPORTED);
    }

    ShortTlvList ReadRecords()
    {
        const Answer answer = Exchange(kGetIsdData);
        // A refused read and an answer that cannot be parsed both become CKR_FUNCTION_FAILED; the
        // log keeps the actual status or code.
        if (answer.status != kSwSuccess) {
            Log("%s: Error reading ISD data : 0x%X\n", answer.status);
            Raise(CKR_FUNCTION_FAILED);
        }

        ShortTlvList records;
        if (const CK_RV rv = ParseShortTlvList(answer.data, records); rv != CKR_OK) {
            Log("%s: Cannot parse isd tlv data: 0x%08.8X\n", rv);
            Raise(CKR_FUNCTION_FAILED);
        }
        return records;
    }
};

// YYYYMMDD in UTC. Every 32-bit time has a year of four digits.
std::string FormatDate(uint32_t secondsSince1970)
{
    using namespace std::chrono;
    // Rounds down to the start of the day, which a calendar date can be made from.
    const year_month_day date(floor<days>(sys_seconds(seconds(secondsSince1970))));
    // The year converts only to int, so it takes two casts to reach unsigned.
    const auto years = static_cast<unsigned>(static_cast<int>(date.year()));
    // The sum puts month and day in fixed places, with leading zeros. For 951782400 it is 2000 *
    // 10000 + 2 * 100 + 29 = 20000229.
    return std::to_string(years * 10000 + static_cast<unsigned>(date.month()) * 100 +
                          static_cast<unsigned>(date.day()));
}

// Returns the error and leaves the throw to the caller, so the compiler sees that the calling
// method ends there. The default argument records the caller's position.
Error NotSupported(SourcePosition where = SourcePosition::Current())
{
    return LoggedError(CKR_FUNCTION_NOT_SUPPORTED, where);
}

} // namespace

Applet::Applet(std::shared_ptr<SCSender> sender, std::shared_ptr<LoginState> loginState,
               std::shared_ptr<ProtectedAuthentification> protectedAuthentification)
    : scComm(std::move(sender)), pLoginState(std::move(loginState)),
      pProtectedAuthentification(std::move(protectedAuthentification))
{
    // The members are tested, not the parameters, which are empty after the moves above.
    Assert(scComm, "scComm");
    Assert(pLoginState, "pLoginState");
    Assert(pProtectedAuthentification, "pProtectedAuthentification");
}

// Keeps a plain pointer and takes no ownership, so the factory must outlive its use here.
void Applet::SetOperationFactory(OperationFactory* factory)
{
    m_pOperationFactory = factory;
}

void Applet::SetHandleProcessor(HandleProcessor processor)
{
    m_HandleProcessor = std::move(processor);
}

OperationFactory& Applet::GetOperationFactory() const
{
    // Asking before SetOperationFactory has been called, or after it was given null, yields
    // CKR_GENERAL_ERROR.
    Require(m_pOperationFactory, CKR_GENERAL_ERROR);
    return *m_pOperationFactory;
}

ProtectedAuthentification& Applet::GetProtectedAuthentification() const
{
    return *pProtectedAuthentification;
}

// The applet keeps no table of handles; it asks the function given to SetHandleProcessor, which
// must have been set by then.
ObjectPtr Applet::GetObjectByHandle(CK_OBJECT_HANDLE handle) const
{
    Assert(m_HandleProcessor, "m_HandleProcessor");
    return m_HandleProcessor(handle);
}

// Makes no distinction between failures: any status but success becomes CKR_GENERAL_ERROR.
void Applet::CheckStatusWord(StatusWord status)
{
    Require(status == kSwSuccess, CKR_GENERAL_ERROR);
}

// Returns the PIN in code page 1251, one byte for each character. Four Cyrillic letters arrive as
// 8 bytes of UTF-8 and leave as 4. The purpose is not used here.
Bytes Applet::PreparePin(CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG pinLength, PinPurpose)
{
    Require(pPin, CKR_ARGUMENTS_BAD);
    // Every PIN, from a standard call or a vendor control, is read here, and only once its length is judged. The
    // slot has judged the session by then, so a caller learns of a bad session before a bad PIN.
    RequirePinLength(pPin, pinLength);
    // The standard user types run from 0 to 2, so a single comparison covers them; 3 and above are
    // refused.
    Require(userType <= CKU_CONTEXT_SPECIFIC, CKR_USER_TYPE_INVALID);

    Bytes pin;
    // UTF-8 can hold characters that the code page lacks. Such a PIN is refused rather than
    // altered.
    if (!utf8toCP1251({pPin, pinLength}, pin)) {
        Log("%s: utf8toCP1251 pin conversion error\n");
        Raise(CKR_PIN_INVALID);
    }
    return pin;
}

void Applet::ReadIsdData(IsdData& data)
{
    CardManagerApdu cardManager(scComm);
    // Selecting and reading must not be separated by another program's commands, which could
    // select a different applet. The transaction covers both and ends with the scope, also when an
    // exception is thrown.
    const ScopedTransaction transaction(scComm);
    cardManager.Select();
    ShortTlvList records = cardManager.ReadRecords();

    // Cleared only after the card has been read, so a failure leaves the caller's data as it was.
    data = {};
    const ByteView text = records[kTagIsdText];
    // A text longer than the field is cut to its size. The minimum is needed because first() must
    // not be asked for more bytes than there are.
    CopyTo(data.text, text.first(std::min(text.size(), sizeof data.text)));

    // A time that is cut short is no time.
    ByteReader time(records[kTagProductionTime], CKR_FUNCTION_FAILED);
    // Needs four bytes, highest first: 00 01 51 80 is 86400 and gives 19700102. With fewer,
    // productionDate stays as cleared above.
    if (time.Remaining() >= sizeof(uint32_t))
        CopyTo(data.productionDate, AsBytes(FormatDate(time.ReadBigEndian32())));
}

// The first of the defaults that throw. Their results have no room for a refusal, so an exception
// is the only way to report one.
void Applet::Login(CK_USER_TYPE, ByteView)
{
    throw NotSupported();
}

void Applet::Logout()
{
    throw NotSupported();
}

void Applet::InitPIN(ByteView)
{
    throw NotSupported();
}

void Applet::SetPIN(CK_USER_TYPE, ByteView, ByteView)
{
    throw NotSupported();
}

void Applet::InitToken(ByteView, ByteView)
{
    throw NotSupported();
}

void Applet::SetTokenLabel(ByteView)
{
    throw NotSupported();
}

void Applet::GetTokenInfo(CK_TOKEN_INFO&)
{
    throw NotSupported();
}

ObjectPtr Applet::CreateObject(const AttributeList&)
{
    throw NotSupported();
}

void Applet::DestroyObject(const ObjectPtr&)
{
    throw NotSupported();
}

void Applet::SetAttributeValue(const ObjectPtr&, const AttributeList&)
{
    throw NotSupported();
}

// The creators of operations decline through the returned Offer instead, so a caller can examine
// the refusal without catching anything.
Offer<std::unique_ptr<IDigestOperation>> Applet::CreateDigestOperation(const CK_MECHANISM&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<std::unique_ptr<ISignatureOperation>> Applet::CreateSignOperation(const CK_MECHANISM&, const ObjectPtr&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<std::unique_ptr<ISignatureOperation>> Applet::CreateVerifyOperation(const CK_MECHANISM&, const ObjectPtr&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<std::unique_ptr<ICryptoOperation>> Applet::CreateEncryptOperation(const CK_MECHANISM&, const ObjectPtr&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<std::unique_ptr<ICryptoOperation>> Applet::CreateDecryptOperation(const CK_MECHANISM&, const ObjectPtr&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<ObjectPtr> Applet::GenerateKey(const CK_MECHANISM&, const AttributeList&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

// Throws, unlike GenerateKey, because a KeyPair cannot carry a refusal.
KeyPair Applet::GenerateKeyPair(const CK_MECHANISM&, const AttributeList&, const AttributeList&)
{
    throw NotSupported();
}

// An Offer without a value still tells done from declined; the output arguments are left
// untouched.
Offer<> Applet::WrapKey(const CK_MECHANISM&, const ObjectPtr&, const ObjectPtr&, const ObjectPtr&, CK_BYTE*, CK_ULONG&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<ObjectPtr> Applet::UnwrapKey(const CK_MECHANISM&, const ObjectPtr&, const ObjectPtr&, ByteView,
                                   const AttributeList&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

Offer<ObjectPtr> Applet::DeriveKey(const CK_MECHANISM&, const ObjectPtr&, const AttributeList&, const KeyCreator&)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

// Declines before writing anything, so the buffer keeps its contents and must not be taken for
// random data.
Offer<> Applet::GenerateRandom(MutableByteView)
{
    return Decline(CKR_FUNCTION_NOT_SUPPORTED);
}

void Applet::Control(CK_ULONG, void*, CK_ULONG*)
{
    throw NotSupported();
}

void Applet::InitPrng()
{
    throw NotSupported();
}

void Applet::DoTests()
{
    throw NotSupported();
}

} // namespace vk
