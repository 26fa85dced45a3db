// A reader driver for pcscd. Each reader holds one card, whose kind its DEVICENAME gives as "vksim:N:KIND".
#include "sim/Kinds.h"

#include <algorithm>
#include <cstdio>
#include <map>

#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
}
#pragma GCC visibility pop
#include <reader.h>

namespace {

// Guards the table and not the cards in it, so a long exchange with one card does not hold up the
// other readers.
std::mutex tableMutex;

// Never destroyed: pcscd exits while its reader threads still poll.
std::map<DWORD, std::shared_ptr<sim::Card>>& Cards()
{
    static auto& cards = *std::make_unique<std::map<DWORD, std::shared_ptr<sim::Card>>>().release();
    return cards;
}

// pcscd calls in through a C interface, which exceptions must not cross. Both kinds caught here
// are logged and become a communication error.
template <typename Body>
RESPONSECODE Guarded(Body body)
{
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulated reader: %s\n", error.what());
    } catch (const sim::Refusal& refusal) {
        std::fprintf(stderr, "simulated reader: status %04X\n", refusal.status);
    }
    return IFD_COMMUNICATION_ERROR;
}

// The caller shares ownership, so the card survives a channel that closes in the middle of a call.
// An unknown reader makes at() throw, which Guarded reports.
std::shared_ptr<sim::Card> CardIn(DWORD lun)
{
    const std::scoped_lock lock(tableMutex);
    return Cards().at(lun);
}

// On entry *size is the room in the buffer, and on return the length needed. With room for 16 and
// 20 bytes to give, it becomes 20 and nothing is copied.
RESPONSECODE CopyOut(sim::ByteView bytes, PUCHAR buffer, PDWORD size)
{
    if (std::exchange(*size, bytes.size()) < bytes.size())
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::ranges::copy(bytes, buffer);
    return IFD_SUCCESS;
}

} // namespace

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
    return Guarded([&] {
        const std::string_view device = DeviceName;
        // "vksim:0:fx1" gives "fx1". Without a colon, rfind's npos plus 1 wraps to 0 and the whole
        // name is the kind. The card is made before the lock is taken, so other readers need not
        // wait for it.
        auto card = sim::MakeCard(device.substr(device.rfind(':') + 1));
        const std::scoped_lock lock(tableMutex);
        Cards()[Lun] = std::move(card);
        return IFD_SUCCESS;
    });
}

// A channel number says nothing about the kind of card, so readers can only be opened by name.
RESPONSECODE IFDHCreateChannel(DWORD /*Lun*/, DWORD /*Channel*/)
{
    return IFD_NO_SUCH_DEVICE;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
    const std::scoped_lock lock(tableMutex);
    Cards().erase(Lun);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    return Guarded([&]() -> RESPONSECODE {
        switch (Tag) {
        case TAG_IFD_ATR:
        case SCARD_ATTR_ATR_STRING:
            return CopyOut(CardIn(Lun)->Atr(), Value, Length);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return CopyOut(sim::Bytes{PCSCLITE_MAX_READERS_CONTEXTS}, Value, Length);
        case TAG_IFD_SLOTS_NUMBER:
        // Claiming thread safety lets pcscd call in for several readers at once, which is why the
        // table needs its mutex.
        case TAG_IFD_THREAD_SAFE:
            return CopyOut(sim::Bytes{1}, Value, Length);
        default:
            return IFD_ERROR_TAG;
        }
    });
}

RESPONSECODE IFDHSetCapabilities(DWORD /*Lun*/, DWORD /*Tag*/, DWORD /*Length*/, PUCHAR /*Value*/)
{
    return IFD_ERROR_TAG;
}

// The cards are made with MakeCard's default protocol, T=1, and nothing requested here reaches
// them.
RESPONSECODE IFDHSetProtocolParameters(DWORD /*Lun*/, DWORD /*Protocol*/, UCHAR /*Flags*/, UCHAR /*PTS1*/,
                                       UCHAR /*PTS2*/, UCHAR /*PTS3*/)
{
    return IFD_SUCCESS;
}

// Every action resets the card, powering down included, and that one returns an empty ATR. The
// length passed in is not consulted: the buffer is taken to hold MAX_ATR_SIZE bytes.
RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    return Guarded([&] {
        const auto card = CardIn(Lun);
        card->Reset();
        *AtrLength = MAX_ATR_SIZE;
        return CopyOut(Action == IFD_POWER_DOWN ? sim::Bytes() : card->Atr(), Atr, AtrLength);
    });
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    return Guarded([&] {
        const auto card = CardIn(Lun);
        const sim::Bytes answer = card->Transmit({TxBuffer, TxLength});
        card->ClearCommands(); // nobody can read the record here
        if (RecvPci)
            *RecvPci = SendPci;
        return CopyOut(answer, RxBuffer, RxLength);
    });
}

// Success with zero bytes returned tells a feature request that the reader has no special
// features.
RESPONSECODE IFDHControl(DWORD /*Lun*/, DWORD dwControlCode, PUCHAR /*TxBuffer*/, DWORD /*TxLength*/,
                         PUCHAR /*RxBuffer*/, DWORD /*RxLength*/, LPDWORD pdwBytesReturned)
{
    *pdwBytesReturned = 0;
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD /*Lun*/)
{
    return IFD_ICC_PRESENT;
}
