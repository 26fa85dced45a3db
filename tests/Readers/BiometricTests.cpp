/*
 * Checks how BIOSupport loads a biometric library, has it enroll and authenticate, and turns the
 * ticket it hands back into a PIN blob. The first two tests load libraries themselves; the
 * fixture's tests start with a simulated one loaded, whose results and tickets they set and whose
 * recorded calls they can compare. A ticket travels from the library through Authenticate to
 * PackBioPin, and UnpackBioPin takes such a blob apart again.
 */
#include "BIOSupport.h"
#include "Support/Client.h"
#include "Support/LogCapture.h"
#include "sim/Biometrics.h"

#include <filesystem>

namespace vk::test {
namespace {

namespace fs = std::filesystem;

const Bytes kHeader = Counting(4, 0xA1);
const Bytes kSecret = Counting(16, 0xB1);

// Hands over the length with the pointer, since a view need not end in a zero byte.
void Load(BIOSupport& bio, std::string_view name)
{
    bio.SetLibrary(name.data(), static_cast<CK_ULONG>(name.size()));
}

TEST(BiometricLibrary, OnlyACompleteOneStays)
{
    BIOSupport bio;
    EXPECT_FAILS(CKR_VK_BIO_FUNCTION_MISSING, bio.Authenticate("Reader"));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, bio.SetLibrary(nullptr, 1));
    EXPECT_FAILS(CKR_VK_BIO_LIBRARY_LOAD_FAILED, Load(bio, "NoSuchLibrary"));
    // A refused library must not linger: Authenticate still finds no function afterwards.
    for (const char* incomplete : {VKSIM_BIO_LIBRARY_WITHOUT_AUTH, VKSIM_BIO_LIBRARY_WITHOUT_TICKET_SIZE}) {
        EXPECT_FAILS(CKR_VK_BIO_LIBRARY_LOAD_FAILED, Load(bio, incomplete));
        EXPECT_FAILS(CKR_VK_BIO_FUNCTION_MISSING, bio.Authenticate("Reader"));
    }

    // Lacking only enrolment, the library is reported as a failed load but stays in use:
    // Authenticate works, and EnrollAuto alone misses its function.
    sim::Biometrics withoutEnrolment(VKSIM_BIO_LIBRARY_WITHOUT_ENROLL);
    withoutEnrolment.SetTicket(sim::MakeTicket(kHeader, kSecret, u""));
    EXPECT_FAILS(CKR_VK_BIO_LIBRARY_LOAD_FAILED, Load(bio, withoutEnrolment.Path()));
    EXPECT_EQ(bio.Authenticate("Reader").secret, kSecret);
    EXPECT_FAILS(CKR_VK_BIO_FUNCTION_MISSING, bio.EnrollAuto("Reader"));

    // The name is followed in memory by "more" and not by a terminator, so this load works only if
    // the given length is respected. It also shows that a complete library may take the place of
    // the partial one, but not of another complete one.
    const std::string_view followedByMore = VKSIM_BIO_LIBRARY "more";
    Load(bio, followedByMore.substr(0, followedByMore.size() - 4));
    EXPECT_FAILS(CKR_VK_BIO_LIBRARY_ALREADY_LOADED, Load(bio, VKSIM_BIO_LIBRARY));
}

TEST(BiometricLibrary, NameOfOurOwnIsNeverTakenFromTheCurrentDirectory)
{
    const fs::path home = fs::current_path();
    const fs::path folder = home / "planted-library";
    const std::string name = SharedLibrary::FileName("Planted");
    // Removes leftovers of an interrupted run; copy_file fails when its target exists.
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::copy_file(VKSIM_BIO_LIBRARY, folder / name);

    fs::current_path(folder);
    const ScopedVariable path("PATH", ".");
    EXPECT_FALSE(SharedLibrary(name, SharedLibrary::Search::TrustedPlaces).IsLoaded());
    // Proves that the copy can be loaded at all, so the refusal above is due to its place and not
    // to its content.
    EXPECT_TRUE(SharedLibrary("./" + name, SharedLibrary::Search::Usual).IsLoaded());
    fs::current_path(home);
    fs::remove_all(folder);
}

class Biometric : public testing::Test
{
public:
    Biometric() { Load(bio, library.Path()); }

    Bytes BlobOf(ByteView ticket)
    {
        library.SetTicket(ticket);
        return PackBioPin(bio.Authenticate("Reader"));
    }

    // Declared before bio, so that it exists when the constructor asks for its path and is
    // destroyed after bio.
    sim::Biometrics library{VKSIM_BIO_LIBRARY};
    BIOSupport bio;
};

// A ticket whose length byte is right for its body.
Bytes TicketWith(ByteView body)
{
    return Concat({Bytes(24, 0x77), Bytes{0x01, static_cast<uint8_t>(body.size())}, body});
}

TEST_F(Biometric, LibraryGetsTheReaderAndTheCallersContext)
{
    int context = 0;
    bio.SetCallerContext(&context);
    bio.EnrollAuto("Reader");
    BlobOf(sim::MakeTicket(kHeader, kSecret, u""));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, bio.EnrollAuto(""));
    EXPECT_FAILS(CKR_ARGUMENTS_BAD, bio.Authenticate(""));
    // Just two calls are recorded, so the empty reader names were refused before they reached the
    // library.
    EXPECT_THAT(library.calls, testing::ElementsAre(testing::FieldsAre("vkauth_EnrollAuto", "Reader", &context),
                                                    testing::FieldsAre("vkauth_Auth", "Reader", &context)));
}

TEST_F(Biometric, RefusalsAreToldApart)
{
    const std::pair<int32_t, CK_RV> results[] = {
        {1, CKR_FUNCTION_CANCELED}, {2, CKR_PIN_INCORRECT}, {7, CKR_FUNCTION_FAILED}};
    for (const auto& result : results) {
        library.authResult = library.enrollResult = result.first;
        EXPECT_FAILS(result.second, bio.Authenticate("Reader"));
        EXPECT_FAILS(result.second, bio.EnrollAuto("Reader"));
    }
    // Authentication has to succeed again, or the ticket size would not be what makes the next
    // calls fail.
    library.authResult = 0;
    for (const int32_t absurd : {-1, INT32_MAX}) {
        library.ticketSize = absurd;
        EXPECT_FAILS(CKR_FUNCTION_FAILED, bio.Authenticate("Reader"));
    }
    library.ticketSize.reset();
    library.ticketSizeResult = 1;
    EXPECT_FAILS(CKR_FUNCTION_FAILED, bio.Authenticate("Reader"));
}

TEST_F(Biometric, TicketBecomesAPinBlob)
{
    const Bytes parts = Concat({kHeader, kSecret});
    const auto blob = [&](ByteView name) { return Concat({"01"_hex, parts, name}); };
    // The body is four filler bytes, the header, the secret and a UTF-16 little-endian name. The
    // blob keeps one byte per character and stops at a zero: 4100 E900 0000 4200 gives 41 E9. An
    // odd byte at the end is dropped.
    const auto ticket = [&](const std::string& name) { return TicketWith(Concat({Bytes(4, 0x77), parts, Hex(name)})); };

    EXPECT_EQ(BlobOf(ticket("4100 E900 0000 4200")), blob("41 E9"_hex));
    EXPECT_EQ(BlobOf(ticket("4100 42")), blob("41"_hex));
    EXPECT_EQ(BlobOf(ticket("")), blob({}));
    EXPECT_EQ(BlobOf(sim::MakeTicket(Bytes(4), Bytes(16), u"ab")), Hex("00 61 62"));
    std::string overlong;
    for (int i = 0; i < 31; ++i)
        overlong += "6100";
    // Of 31 letters, 30 are kept. The name after it, 1004, is U+0410, which does not fit in one
    // byte and is refused instead of being cut down.
    EXPECT_EQ(BlobOf(ticket(overlong)), blob(Bytes(30, 0x61)));
    EXPECT_FAILS(CKR_GENERAL_ERROR, BlobOf(ticket("1004")));
}

TEST_F(Biometric, MalformedTicketIsRefused)
{
    // The first 24 bytes are skipped, and the messages count what is left: 25 bytes leave 1, and
    // 60 leave 36. In the last ticket the body has 23 bytes, one less than filler, header and
    // secret need (4 + 4 + 16), and 25 are left with tag and length.
    const std::pair<Bytes, const char*> tickets[] = {
        {{}, "too small #1: 0"},
        {Bytes(23, 1), "too small #1: 0"},
        {Bytes(25, 1), "too small #1: 1"},
        {Bytes(60, 2), "ticket tag: 0x2"},
        {Bytes(60, 1), "too small #2: 36 (in ticket: 1)"},
        {TicketWith(Bytes(23, 1)), "too small #2: 25 (in ticket: 23)"},
    };
    for (const auto& ticket : tickets) {
        const LogCapture log;
        EXPECT_FAILS(CKR_GENERAL_ERROR, BlobOf(ticket.first));
        EXPECT_TRUE(log.Contains(ticket.second)) << ticket.second;
    }
}

TEST(BiometricPin, BlobIsUnpackedOrRefusedForItsLength)
{
    using testing::FieldsAre;
    EXPECT_THAT(UnpackBioPin("00 31 32"_hex), FieldsAre(false, Bytes(), Bytes(), Text("12")));
    EXPECT_THAT(UnpackBioPin(Concat({"01"_hex, kHeader, kSecret})), FieldsAre(true, kHeader, kSecret, Bytes()));
    EXPECT_THAT(UnpackBioPin(Concat({"02"_hex, kHeader, kSecret, "31"_hex})),
                FieldsAre(true, kHeader, kSecret, Text("1")));
    // Kind 00 carries only a PIN, which must not be empty. The other kinds need 1 + 4 + 16 = 21
    // bytes, so 20 are one too few.
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, UnpackBioPin("00"_hex));
    EXPECT_FAILS(CKR_PIN_LEN_RANGE, UnpackBioPin(Bytes(20, 1)));
}

} // namespace
} // namespace vk::test
