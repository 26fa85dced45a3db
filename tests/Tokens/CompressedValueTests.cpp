// A data object or certificate whose CKA_COMPRESSED is true keeps its value compressed on the card, and an empty value
// has no compressed form. The tokens that compress whatever value there is refuse to empty it before they write
// anything, with the line that the compression logs.
#include "Support/LogCapture.h"
#include "Tokens/TokenKinds.h"

namespace vk::test {
namespace {

constexpr std::string_view kValue = "a value that is kept compressed";

// The data store compresses only a value that is not empty, and keeps an emptied one empty (see its own tests).
std::vector<const TokenKind*> CompressingKinds()
{
    std::vector<const TokenKind*> kinds = TokenKinds();
    std::erase_if(kinds, [](const TokenKind* kind) { return std::string_view(kind->Name()) == "Store"; });
    return kinds;
}

class CompressedValue : public ModuleTest, public testing::WithParamInterface<const TokenKind*>
{
public:
    const std::shared_ptr<sim::Card> card = GetParam()->MakeCard();

    CompressedValue()
    {
        Initialize();
        Insert(card);
    }
};

TEST_P(CompressedValue, CannotBeEmptied)
{
    Session session = Session::AsUser();
    const CK_OBJECT_HANDLE object = session.Create(DataObject("packed", kValue).With({{CKA_COMPRESSED, true}}));
    const sim::Bytes before = card->Snapshot();
    LogCapture log;

    for (const Template& emptied : {Template{{CKA_VALUE, ""}}, Template{{CKA_LABEL, "emptied"}, {CKA_VALUE, ""}}}) {
        log.Clear();
        EXPECT_FAILS(CKR_GENERAL_ERROR, session.Set(object, emptied));
        EXPECT_TRUE(log.Contains("Error code 0x5 raised in CompressionWrapper.cpp"));
    }
    EXPECT_EQ(card->Snapshot(), before);

    session.Close();
    Restart();
    session = Session::AsUser();
    EXPECT_EQ(session.Get(session.FindOne({{CKA_LABEL, "packed"}}), CKA_VALUE), Text(kValue));
}

INSTANTIATE_TEST_SUITE_P(, CompressedValue, testing::ValuesIn(CompressingKinds()), KindName);

} // namespace
} // namespace vk::test
