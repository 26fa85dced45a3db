// The biometric library, loaded into the module and ready to vouch for the simulated card's finger.
#pragma once

#include "Support/Client.h"
#include "sim/Biometrics.h"
#include "sim/Quarn/QuarnApplet.h"

namespace vk::test {

class Finger
{
public:
    Finger()
    {
        // The module keeps the library of an earlier test in this process.
        const CK_RV rv = RvOf([&] { Token().Control(VK_CTRL_BIOMETRIC_SET_LIBRARY, AsBytes(library.Path())); });
        EXPECT_THAT(rv, testing::AnyOf(CKR_OK, CKR_VK_BIO_LIBRARY_ALREADY_LOADED));
    }

    // The library may ask for the PIN too, and passes it on in its ticket.
    CK_RV Login(const Session& session, std::u16string_view pin = u"",
                std::string_view secret = sim::quarn::kTicketSecret)
    {
        library.SetTicket(sim::MakeTicket(Hex(sim::quarn::kTicketHeader), Hex(secret), pin));
        return Functions().C_Login(session, CKU_USER, nullptr, 0);
    }

    sim::Biometrics library{VKSIM_BIO_LIBRARY};
};

} // namespace vk::test
