// What PINs, secret keys, fingerprints and combinations hold, and the rules for changing it.
#pragma once

#include "sim/Quarn/File.h"

#include <set>

namespace sim::quarn {

// Completes an object from the contents of the template 62 of CREATE FILE.
void FillObject(File& object, ByteView parameters);
// Takes the contents of the template 62 of CHANGE REFERENCE DATA.
void ChangeObject(File& object, ByteView parameters);
bool CombinationHolds(const File& composite, const std::set<uint16_t>& verified);

// DES in CBC mode, single or triple by the length of the key.
Bytes DesEncrypt(ByteView key, ByteView data, ByteView iv = Bytes(8));
Bytes DesDecrypt(ByteView key, ByteView data, ByteView iv = Bytes(8));

} // namespace sim::quarn
