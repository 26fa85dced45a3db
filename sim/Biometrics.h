// Steers the simulated biometric library for as long as it lives. Give Path() to the module. `path` is one of the
// definitions VKSIM_BIO_LIBRARY, VKSIM_BIO_LIBRARY_WITHOUT_AUTH, ..._WITHOUT_TICKET_SIZE and ..._WITHOUT_ENROLL.
#pragma once

#include "sim/Bytes.h"
#include "sim/Sensor.h"

#include <functional>
#include <memory>

namespace sim {

// A decoded ticket. The parts have 4 and 16 bytes; all zeros stand for a plain PIN.
Bytes MakeTicket(ByteView firstPart, ByteView secondPart, std::u16string_view userName);

class Biometrics final : private Sensor
{
public:
    struct Call
    {
        std::string function; // "vkauth_Auth" or "vkauth_EnrollAuto"
        std::string input;
        void* context = nullptr;
    };

    explicit Biometrics(std::string path);
    ~Biometrics();
    Biometrics(const Biometrics&) = delete;
    Biometrics& operator=(const Biometrics&) = delete;

    const std::string& Path() const { return m_Path; }
    // Any bytes, short or malformed ones too; the library hands them out in Base64.
    void SetTicket(ByteView decoded);

    // Not guarded: the module calls the library from one thread at a time.
    int32_t ticketSizeResult = 0;
    int32_t authResult = 0; // 1 is a cancel, 2 a finger that does not match
    int32_t enrollResult = 0;
    std::string ticketText;
    std::optional<int32_t> ticketSize;       // what the library announces, if not the text's length
    std::function<void(const Call&)> onCall; // runs first, and may change the members above
    std::vector<Call> calls;

private:
    int32_t GetTicketSize(int32_t* size) override;
    int32_t Auth(const char* input, uint32_t inputLength, void* context, uint8_t* ticket, uint32_t size) override;
    int32_t EnrollAuto(const char* input, void* context) override;
    void Record(const Call& call);
    void Attach(Sensor* sensor) const;

    std::string m_Path;
    std::shared_ptr<void> m_Library;
};

} // namespace sim
