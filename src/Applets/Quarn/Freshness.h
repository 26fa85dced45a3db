// The cache file, whose two counters tell a minidriver that the card has changed. Together they also make the stamp
// of an object file: a change takes ReadNext, writes its objects, and ends with Write of the last stamp that it used.
#pragma once

#include "Applets/Quarn/QuarnAPDU.h"

namespace vk::Freshness {

// Fills the file of a token that is being initialised.
void CreateDefault(QuarnAPDU& apdu);

uint32_t ReadNext(QuarnAPDU& apdu);
uint32_t NextStamp(uint32_t stamp);
void Write(QuarnAPDU& apdu, uint32_t stamp);

} // namespace vk::Freshness
