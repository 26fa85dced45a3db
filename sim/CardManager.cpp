#include "sim/CardManager.h"

namespace sim {
namespace {

constexpr uint8_t kGetData = 0xCA;
constexpr uint16_t kIssuerData = 0x0001;
constexpr uint16_t kSerialData = 0x0046;

} // namespace

Answer CardManager::Process(const Command& command)
{
    Require(command.ins == kGetData, sw::kUnknownInstruction);
    if (command.P1P2() == kIssuerData && issuerData)
        return *issuerData;
    if (command.P1P2() == kSerialData && serialData)
        return *serialData;
    return sw::kDataNotFound;
}

} // namespace sim
