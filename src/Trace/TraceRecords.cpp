// Entries for the standard's records.
#include "Trace/TraceEntry.h"

#include "Trace/TraceText.h"

namespace vk::trace {
namespace {

// For text that is empty or made of blanks alone, find_last_not_of gives npos; npos + 1 wraps to
// 0, so the result is empty.
std::string_view TrimTrailingBlanks(std::string_view text)
{
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string VersionText(CK_VERSION version)
{
    return Printed("%u::%u", version.major, version.minor);
}

// A static_cast can't turn a function pointer into a pointer to void, hence the reinterpret_cast;
// a null callback stays null.
template <class Function>
const void* Address(Function* function)
{
    return reinterpret_cast<const void*>(function);
}

std::string StateText(CK_STATE state)
{
    // The state is the index: 0 gives the first name, 4 the number at the end. The bounds check
    // below keeps a larger value from reading past the array and yields empty text.
    constexpr std::array kStates = {"CKS_RO_PUBLIC_SESSION", "CKS_RO_USER_FUNCTIONS", "CKS_RW_PUBLIC_SESSION",
                                    "CKS_RW_USER_FUNCTIONS", "0x00000004"};
    return state < kStates.size() ? kStates[state] : "";
}

std::string RecordText(const CK_C_INITIALIZE_ARGS& args)
{
    return Printed("Create: %p; Destroy: %p; Lock: %p; Unlock: %p; Flags: 0x%08x; Reserved: %p",
                   Address(args.CreateMutex), Address(args.DestroyMutex), Address(args.LockMutex),
                   Address(args.UnlockMutex), args.flags, args.pReserved);
}

std::string RecordText(const CK_INFO& info)
{
    return Printed("Cryptoki version: %s; Manufacturer: %s; Flags: 0x%08x Library Description: %s; Library version: %s",
                   VersionText(info.cryptokiVersion), AsText(info.manufacturerID), info.flags,
                   AsText(info.libraryDescription), VersionText(info.libraryVersion));
}

std::string RecordText(const CK_SLOT_INFO& info)
{
    return Printed(
        "Slot description: %s; Manufacturer ID: %s; Flags: 0x%08x; Hardware Version: %s; Firmware Version: %s",
        TrimTrailingBlanks(AsText(info.slotDescription)), TrimTrailingBlanks(AsText(info.manufacturerID)), info.flags,
        VersionText(info.hardwareVersion), VersionText(info.firmwareVersion));
}

std::string RecordText(const CK_TOKEN_INFO& info)
{
    // The label is cut at its first NUL and then trimmed; the other order would keep blanks that
    // stand before the NUL. "Key  \0xyz" becomes "Key". Without a NUL, find gives npos and the
    // whole field is kept.
    const std::string_view label = AsText(info.label);
    return Printed("Label: %s; Manufacturer: %s; S/N: %s; Flags: 0x%08x; ",
                   TrimTrailingBlanks(label.substr(0, label.find('\0'))), AsText(info.manufacturerID),
                   FormatBytes(info.serialNumber), info.flags) +
           Printed("Max sessions: 0x%08x; Session count: 0x%08x; ", info.ulMaxSessionCount, info.ulSessionCount) +
           Printed("Max R/W sessions: 0x%08x; R/W: sessions count: 0x%08x; ", info.ulMaxRwSessionCount,
                   info.ulRwSessionCount) +
           Printed("Max PIN len: 0x%08x; Min PIN len: 0x%08x; ", info.ulMaxPinLen, info.ulMinPinLen) +
           Printed("Total public memory: 0x%08x; Free public memory: 0x%08x; ", info.ulTotalPublicMemory,
                   info.ulFreePublicMemory) +
           Printed("Total private memory: 0x%08x; Free private memory: 0x%08x; ", info.ulTotalPrivateMemory,
                   info.ulFreePrivateMemory) +
           Printed("Hardware Version: %s; Firmware Version: %s; UTC time: %s", VersionText(info.hardwareVersion),
                   VersionText(info.firmwareVersion), AsText(info.utcTime));
}

std::string RecordText(const CK_SESSION_INFO& info)
{
    // Two flags are named ahead of the full value, so flags 0x6 read "CKF_RW_SESSION;
    // CKF_SERIAL_SESSION; 0x00000006".
    return Printed("slotID: 0x%08x state: %s; flags: %s%s0x%08x; ulDeviceError0x%08x", info.slotID,
                   StateText(info.state), info.flags & CKF_RW_SESSION ? "CKF_RW_SESSION; " : "",
                   info.flags & CKF_SERIAL_SESSION ? " CKF_SERIAL_SESSION; " : "", info.flags, info.ulDeviceError);
}

std::string RecordText(const CK_MECHANISM_INFO& info)
{
    return Printed("MinKeySize = 0x%08x; MaxKeySize = 0x%08x; Flags: 0x%08x", info.ulMinKeySize, info.ulMaxKeySize,
                   info.flags);
}

// The entry keeps an untyped pointer, so the type lives on in the callback through Record. The
// RecordText overloads must be declared above: the records are global C types, so lookup at
// instantiation wouldn't search this namespace again.
template <class Record>
TraceEntry OutputRecord(const char* name, const Record* record)
{
    const auto format = [](const TraceEntry& entry, CK_RV result) {
        // After a failed call the record may not have been written, so it is read just for CKR_OK
        // and a non-null pointer, and is otherwise shown as "<empty>".
        const bool filled = result == CKR_OK && entry.pointer;
        return Named(entry.name, filled ? RecordText(*static_cast<const Record*>(entry.pointer)) : kEmpty);
    };
    return {format, name, record};
}

// Gives no text at all, not even a name, for arguments that were passed as null.
TraceEntry EmptyEntry()
{
    return {[](const TraceEntry&, CK_RV) { return std::string(); }, "", nullptr};
}

} // namespace

TraceEntry FormatInitArgs(const void* pInitArgs) noexcept
{
    // This record is input, filled before the call, so the result isn't looked at. The pointer
    // needs no check here because null takes the EmptyEntry path below.
    const auto format = [](const TraceEntry& entry, CK_RV) {
        return Named(entry.name, RecordText(*static_cast<const CK_C_INITIALIZE_ARGS*>(entry.pointer)));
    };
    return pInitArgs ? TraceEntry(format, "pInitArgs", pInitArgs) : EmptyEntry();
}

TraceEntry FormatInfo(const CK_INFO* pInfo) noexcept
{
    return OutputRecord("pInfo", pInfo);
}

TraceEntry FormatSlotInfo(const CK_SLOT_INFO* pInfo) noexcept
{
    return OutputRecord(" pInfo", pInfo);
}

TraceEntry FormatTokenInfo(const CK_TOKEN_INFO* pInfo) noexcept
{
    return OutputRecord("pInfo", pInfo);
}

TraceEntry FormatSessionInfo(const CK_SESSION_INFO* pInfo) noexcept
{
    return OutputRecord("pInfo", pInfo);
}

TraceEntry FormatMechanismInfo(const CK_MECHANISM_INFO* pInfo) noexcept
{
    // Null gives no text here, whereas the other output records print their name with "<empty>"; a
    // failed call with a non-null pointer does so here too.
    return pInfo ? OutputRecord(" pInfo", pInfo) : EmptyEntry();
}

} // namespace vk::trace
