// What stands behind the entry points of the simulated biometric library. The library holds no logic of its own, so
// that a test in the loading process can steer it.
#pragma once

#include <cstdint>

namespace sim {

class Sensor
{
public:
    virtual int32_t GetTicketSize(int32_t* size) = 0;
    virtual int32_t Auth(const char* input, uint32_t inputLength, void* context, uint8_t* ticket, uint32_t size) = 0;
    virtual int32_t EnrollAuto(const char* input, void* context) = 0;

protected:
    ~Sensor() = default;
};

} // namespace sim
