#include "sim/Biometrics.h"

#include "sim/Crypto.h"
#include "sim/Platform/Platform.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

Bytes MakeTicket(ByteView firstPart, ByteView secondPart, std::u16string_view userName)
{
    constexpr size_t kHeaderSize = 24;
    constexpr size_t kUnusedSize = 4;
    constexpr size_t kNameSize = 60;
    constexpr uint8_t kTag = 1;

    Bytes name;
    for (const char16_t character : userName)
        Append(name, LittleEndian(character, 2));
    name.resize(std::max(name.size(), kNameSize));
    const Bytes body = Join(Bytes(kUnusedSize), firstPart, secondPart, name);
    return Join(Bytes(kHeaderSize, 0xA5), Bytes{kTag}, BigEndian(body.size(), 1), body);
}

Biometrics::Biometrics(std::string path) : m_Path(std::move(path)), m_Library(platform::OpenLibrary(m_Path))
{
    if (!m_Library)
        throw std::runtime_error("cannot load " + m_Path);
    SetTicket(MakeTicket(FromHex("01020304"), FromHex("101112131415161718191A1B1C1D1E1F"), u"user"));
    Attach(this);
}

Biometrics::~Biometrics()
{
    Attach(nullptr);
}

void Biometrics::SetTicket(ByteView decoded)
{
    ticketText = ToBase64(decoded);
}

int32_t Biometrics::GetTicketSize(int32_t* size)
{
    *size = ticketSize.value_or(static_cast<int32_t>(ticketText.size()));
    return ticketSizeResult;
}

int32_t Biometrics::Auth(const char* input, uint32_t inputLength, void* context, uint8_t* ticket, uint32_t size)
{
    Record({"vkauth_Auth", std::string(input, inputLength), context});
    if (authResult == 0)
        std::copy_n(ticketText.begin(), std::min<size_t>(size, ticketText.size()), ticket);
    return authResult;
}

int32_t Biometrics::EnrollAuto(const char* input, void* context)
{
    Record({"vkauth_EnrollAuto", input, context});
    return enrollResult;
}

void Biometrics::Record(const Call& call)
{
    calls.push_back(call);
    if (onCall)
        onCall(call);
}

void Biometrics::Attach(Sensor* sensor) const
{
    reinterpret_cast<void (*)(Sensor*)>(platform::FindSymbol(m_Library.get(), "vksim_AttachSensor"))(sensor);
}

} // namespace sim
