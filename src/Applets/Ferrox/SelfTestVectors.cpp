/*
 * Builds the set of known answers from one flat run of bytes. The built-in values are joined in
 * table order and offered to Settings::Value as the default, together with their total length;
 * what comes back is cut up again in the same order. The table is thus the single source of each
 * field's position and length, for the built-in set and for a replacement alike. Reordering or
 * resizing an entry changes the layout that a replacement has to follow.
 */
#include "Applets/Ferrox/SelfTestVectors.h"

#include "Tools/ByteReader.h"
#include "Tools/Settings.h"

namespace vk::FX1 {
namespace {

constexpr const char* kSetting = "VKPKCS11_FX1_SELF_TEST_VECTORS";

struct Field
{
    // A pointer to a member lets Load fill the struct in a loop, so a new field needs an entry in
    // the table and no further code.
    Bytes SelfTestVectors::*member;
    // Serves twice: its bytes are the default, and its size is the field's length even when the
    // setting supplies other bytes.
    ByteView builtIn;
};

// The inputs are arbitrary. None of the results was computed by this module.
// clang-format off
constexpr Field kFields[] = {
    {&SelfTestVectors::hash,
     "ED 6D BA 4B 98 3E 0E 45 03 9B 17 D4 FF 85 C8 1F 9A 82 97 97 DE F8 63 39 DE C4 B4 D0 F5 96 62 5C"_hex},
    {&SelfTestVectors::signingKey,
     "59 43 BB 0F 0A 00 C1 99 0D 9A 10 57 65 6B D9 83 B8 FB F4 43 63 12 7D 15 84 8D 3B A5 4C 35 61 B1"_hex},
    {&SelfTestVectors::nonce,
     "AC 20 C8 33 0B 5C 6C 16 37 47 28 14 30 FA 7A 9C 54 9C A4 9E E7 D6 75 DB B4 51 1B 1C D4 11 A6 15"_hex},
    {&SelfTestVectors::signature,
     "38 02 60 9C 34 66 B2 C8 41 DE 03 D0 20 16 91 15 F0 96 FF EE 92 8D 21 FF 94 FF 7F 00 2A 34 EB DB "
     "FD C4 40 00 F4 FD 96 27 7E C3 EE 8F 7C E6 36 06 D0 8E B2 A8 66 64 5F 84 BE B3 1D FF DA 80 F1 E2"_hex},
    {&SelfTestVectors::verifyingKey,
     "04 FB C9 8F CC 4F EC 51 8A 31 00 67 07 67 4D DA A9 CC 7D 47 2E FD D7 26 CB E8 F0 CB 29 57 5B FD "
     "0A 5D C6 D0 84 D1 78 AF 0A F3 F0 12 7A A6 76 82 E5 C6 BD 59 DC 37 7F 3D 7D 7D 87 A2 FC B6 F4 DF"_hex},
    {&SelfTestVectors::peerKey,
     "11 45 D6 4F B5 62 55 AE 51 EA 28 A8 F5 29 1E 57 9A 52 24 BE A5 8C 61 B4 44 43 62 A6 5B 20 59 01 "
     "22 6B D0 E7 20 3D 9F D0 38 CC E2 08 2F 70 DD DD 48 BE 12 14 54 EA D9 6C B3 9A DA 82 87 97 BA E8"_hex},
    {&SelfTestVectors::ownKey,
     "51 BE A7 D1 32 9F D5 A5 37 50 4B CD AD 07 F7 1D E8 D5 47 0D 74 34 73 72 AB 9A F7 14 C3 50 72 83"_hex},
    {&SelfTestVectors::ukm,
     "B9 A8 5F 16 2D 72 BC AB"_hex},
    {&SelfTestVectors::agreedKey,
     "25 A8 3D EC 0E 95 6A 18 34 AE 2E F1 76 2B FF 8D E2 EC 3C DF DF 52 90 CC 63 2D 06 BB 74 B6 2B 78"_hex},
    {&SelfTestVectors::cipherKey,
     "FD A8 2A ED 34 B0 A5 69 37 A7 11 BE 82 CE ED 0D D5 73 0A 67 26 78 0D B3 CD 0A 12 84 EF B0 23 C2"_hex},
    {&SelfTestVectors::block,
     "B9 C2 4C 43 47 7C 61 F0"_hex},
    {&SelfTestVectors::cipherResult,
     "1F FB 34 BF FB 56 26 41 DB 3A 3C 4B"_hex},
    {&SelfTestVectors::firstInput,
     "95 26 2E CE FB EA E8 83 E6 9A A4 A8 50 1B D4 C1 17 5B 57 0F 5F 0B DE EE F6 53 86 F8 00 79 39 89 "
     "C8 7C 73 56 C4 8E EC D0 60 48 BD 16 5E 0F 97 24 CE C9 F6 3C 6D CB C4 80 DC 6F 19 89 F5 31 41 39 "
     "DA 5D A4 20 DD AA 03 E5 DE E6 33 A5 D6 EB F6 AF A8 99 96 C3 D6 CD 05 A3 21 B5 77 CF AA 88 15 2E"_hex},
    {&SelfTestVectors::secondInput,
     "41 D8 E2 A4 DB 5D C0 C8 1A E2 A0 4F BF AA 66 C3 4C 00 07 7B C3 B5 9B B0 07 C3 30 F7 B9 D3 50 70 "
     "4D 23 05 27 F0 64 54 EF 92 F4 6D 27 8C 52 72 03 D0 3E D2 58 84 1D FD F0 5A 7C 92 8A 3A 6D E1 37 "
     "09 9E A2 95 BC 2F 9F D4 B2 3C 75 B5 FB D3 BF 08 80 C4 2D FF 03 7E 3C 3B 74 38 74 1B D8 AA AB A6"_hex},
    {&SelfTestVectors::thirdInput,
     "39 C6 05 F2 BE 3F 81 1B DE 7F D3 D2 BD 3E 7D EF C7 FD C7 9D 61 98 5B 49 3F B8 B6 54 95 17 2B 70"_hex},
    {&SelfTestVectors::longResult,
     "1F A8 CE 80 1C 03 EE A4 92 C1 F8 61 73 4F CB B6 E0 0D 10 7B A7 B0 35 43 97 32 E9 39 BD 98 FD 5A "
     "6E C8 4F 59 9D 8D 5C A4 6C 3E 0C 12 67 EC A9 74 AF 1A 54 32 1D 06 F9 85 96 09 01 2A F2 AC F3 8C "
     "A8 3A 2B 35 37 7E AB 77 25 F5 DF 26 81 8E CF 1F 55 76 95 B8 47 B1 C6 11 E0 90 58 DB 83 C4 6B A7 "
     "49 D1 AA DE 4A BF EE 43 74 46 38 CE 6F 03 63 FE 57 83 B3 55 11 21 57 E3 4C 14 60 92 D6 B7 96 64 "
     "9E E5 5B D7 FE 9D 10 6E 3E 81 91 B6 F5 41 3B 8B 06 19 CB 0A B1 FD B0 89 85 CE 9A FE D0 8E 5E 51"_hex},
    {&SelfTestVectors::pinCheck,
     "0B 00 04 7E 89 11 56 F6"_hex},
    {&SelfTestVectors::pin,
     "35 38 33 39 31 37"_hex},
};
// clang-format on

} // namespace

SelfTestVectors SelfTestVectors::Load()
{
    Bytes builtIn;
    // This order fixes the offsets: hash takes bytes 0 to 31, signingKey 32 to 63, nonce 64 to 95
    // and signature 96 to 159.
    for (const Field& field : kFields)
        Append(builtIn, field.builtIn);
    // The length passed is the sum of the table's fields, so it follows the table without a
    // constant to keep in step.
    const Bytes all = Settings::Value(kSetting, builtIn.size(), builtIn);

    SelfTestVectors vectors;
    ByteReader reader(all, CKR_GENERAL_ERROR);
    // Must walk the table in the same order as the loop above, or fields would receive each
    // other's bytes. ToBytes gives each field storage of its own, which it needs because `all`
    // ends with this function.
    for (const Field& field : kFields)
        vectors.*field.member = ToBytes(reader.Read(field.builtIn.size()));
    return vectors;
}

} // namespace vk::FX1
