// The loadable biometric library. Its incomplete variants come from the same source with a shorter export list.
#include "sim/Sensor.h"

#include <atomic>

namespace {

constexpr int32_t kNoSensor = 3;
std::atomic<sim::Sensor*> attached;

} // namespace

#pragma GCC visibility push(default)
extern "C" {

void vksim_AttachSensor(sim::Sensor* sensor)
{
    attached = sensor;
}

int32_t vkauth_GetTicketSize(int32_t* size)
{
    sim::Sensor* sensor = attached;
    return sensor ? sensor->GetTicketSize(size) : kNoSensor;
}

int32_t vkauth_Auth(const char* input, uint32_t inputLength, void* context, uint8_t* ticket, uint32_t size)
{
    sim::Sensor* sensor = attached;
    return sensor ? sensor->Auth(input, inputLength, context, ticket, size) : kNoSensor;
}

int32_t vkauth_EnrollAuto(const char* input, void* context)
{
    sim::Sensor* sensor = attached;
    return sensor ? sensor->EnrollAuto(input, context) : kNoSensor;
}
}
#pragma GCC visibility pop
