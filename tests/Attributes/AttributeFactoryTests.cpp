/*
 * Checks the rules by which attribute templates are accepted or refused when objects are created
 * and keys are generated, derived or unwrapped, along with the sizes of values and mechanism
 * parameters, the words logged for a broken rule and the defaults of absent attributes. Many tests
 * build an Accepted from a template that must pass and chain calls on it, each of which breaks the
 * template in one way and expects one return code. The others walk through tables of cases. The
 * exact code and the first line logged both count, so the order in which some rules run is pinned
 * as well.
 */
#include "AttributeFactory.h"
#include "Support/Expect.h"
#include "Support/LogCapture.h"
#include "Support/Template.h"
#include "Tools/AttributeTypes.h"

namespace vk::test {
namespace {

using namespace AttributeFactory;

constexpr ByteView kCurveXchB = "06 07 2A 85 03 02 02 24 01"_hex;
constexpr ByteView kDigest94 = "06 07 2A 85 03 02 02 1E 01"_hex;
constexpr ByteView kDigest2012 = "06 08 2A 85 03 07 01 01 02 02"_hex;
constexpr ByteView kSBoxA = "06 07 2A 85 03 02 02 1F 01"_hex;
constexpr ByteView kSBoxB = "06 07 2A 85 03 02 02 1F 02"_hex;

constexpr CK_RV kIncomplete = CKR_TEMPLATE_INCOMPLETE;
constexpr CK_RV kInconsistent = CKR_TEMPLATE_INCONSISTENT;

using Types = std::initializer_list<CK_ATTRIBUTE_TYPE>;

// Starts from a template that passes a check, and breaks it in one way at a time.
class Accepted
{
public:
    using Function = std::function<void(const AttributeList&)>;

    // The unchanged template has to pass at once. Otherwise a refusal seen later might come from a
    // fault in the template itself and not from the change under test.
    Accepted(Function check, const Template& good) : m_Check(std::move(check)), m_Good(good) { Gives(CKR_OK, {}); }

    // Applies the changes to the good template and not to the result of an earlier call, so the
    // links of a chain are independent and can be reordered. `where` defaults to the caller's
    // position, which tells the links apart in a failure.
    const Accepted& Gives(CK_RV expected, const Template& changes,
                          SourcePosition where = SourcePosition::Current()) const
    {
        EXPECT_FAILS(expected, m_Check(m_Good.With(changes).ToList())) << "line " << where.line;
        return *this;
    }

    // Leaves out one type at a time with all the others present, so each listed attribute is shown
    // to be required by itself. The message names the type too, as a whole list shares one
    // position.
    const Accepted& Needs(CK_RV expected, Types types, SourcePosition where = SourcePosition::Current()) const
    {
        for (const CK_ATTRIBUTE_TYPE type : types)
            EXPECT_FAILS(expected, m_Check(m_Good.Without(type).ToList())) << "line " << where.line << ", " << type;
        return *this;
    }

    // Adds each type with an empty value: being present is enough to be refused. `where` is passed
    // on, or a failure would point at the call below instead of the test.
    const Accepted& Forbids(Types types, SourcePosition where = SourcePosition::Current()) const
    {
        for (const CK_ATTRIBUTE_TYPE type : types)
            Gives(kInconsistent, {{type, ""}}, where);
        return *this;
    }

private:
    Function m_Check;
    Template m_Good;
};

Accepted Created(CK_OBJECT_CLASS objectClass, const Template& good)
{
    // The class becomes part of the good template, so a test can still drop it with Needs or
    // replace it with Gives.
    return {CheckCreateObjectTemplate, good.With({{CKA_CLASS, objectClass}})};
}

Accepted With(void (*check)(const CK_MECHANISM&, const AttributeList&), const Mechanism& mechanism,
              const Template& good)
{
    return {[=](const AttributeList& attributes) { check(mechanism, attributes); }, good};
}

TEST(TemplateWidths, FixedWidthsAndPointersAreChecked)
{
    const AttributeSizeTable sizes = MakeAttributeSizeTable();
    // An attribute that gains or loses its entry in the table has to change this number too.
    EXPECT_EQ(sizes.size(), 52U);

    CK_BYTE value[64] = {};
    // A template's value is itself checked as a template.
    CK_ATTRIBUTE inner[2] = {{CKA_ID, nullptr, 0}, {CKA_ID, nullptr, 0}};
    // The record under test stands behind a valid label, so the check must look past the first
    // record. Besides success, only CKR_ATTRIBUTE_VALUE_INVALID is tolerated; a false result thus
    // can't hide some other error.
    const auto passes = [&](CK_ATTRIBUTE last, bool allowEmpty = true) {
        const CK_ATTRIBUTE records[] = {{CKA_LABEL, value, 7}, last};
        const CK_RV rv = RvOf([&] { CheckTemplate(sizes, records, 2, allowEmpty); });
        EXPECT_THAT(rv, testing::AnyOf(CKR_OK, CKR_ATTRIBUTE_VALUE_INVALID));
        return rv == CKR_OK;
    };

    const std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG> widths[] = {
        {CKA_TOKEN, 1},
        {CKA_CLASS, sizeof(CK_ULONG)},
        {CKA_END_DATE, 8},
        {CKA_ALLOWED_MECHANISMS, 2 * sizeof(CK_ULONG)},
        {CKA_WRAP_TEMPLATE, sizeof(CK_ATTRIBUTE)},
    };
    // Each width passes exactly, and half of it fails: CKA_END_DATE takes 8 bytes but neither 4
    // nor 16. Only the template attribute passes at double size, because that is two whole
    // records, which is why `inner` has two; half a record fails there as well. For CKA_TOKEN the
    // half is 0, so a fixed width is not waived for an empty value even though empty values are
    // allowed.
    for (const auto& [type, width] : widths) {
        void* const pValue = type == CKA_WRAP_TEMPLATE ? static_cast<void*>(inner) : value;
        EXPECT_TRUE(passes({type, pValue, width})) << type;
        EXPECT_FALSE(passes({type, pValue, width / 2})) << type;
        EXPECT_EQ(passes({type, pValue, 2 * width}), type == CKA_WRAP_TEMPLATE) << type;
    }
    // Without a fixed width, an empty value is a matter of `allowEmpty`, while a null pointer with
    // a length of 4 is refused even when empty values are allowed. A null record array is an error
    // of another kind, even with a count of 0.
    EXPECT_TRUE(passes({CKA_ID, nullptr, 0}));
    EXPECT_FALSE(passes({CKA_ID, value, 0}, false));
    EXPECT_FALSE(passes({CKA_ID, nullptr, 4}));
    EXPECT_FAILS(CKR_GENERAL_ERROR, CheckTemplate(sizes, nullptr, 0, true));
}

TEST(TemplateWidths, FlagsAreTrueOrFalseAtEveryDepth)
{
    const AttributeSizeTable sizes = MakeAttributeSizeTable();
    const auto check = [&](const CK_ATTRIBUTE& record) {
        return RvOf([&] { CheckTemplate(sizes, &record, 1, true); });
    };

    // The module's own flags too.
    const Types ownFlags = {CKA_COMPRESSED, CKA_VK_KEY_LOADED, CKA_VK_OBJECT_FLAG};
    std::vector<CK_ATTRIBUTE_TYPE> flags(std::begin(kBoolAttributes), std::end(kBoolAttributes));
    flags.insert(flags.end(), ownFlags);
    for (const CK_ATTRIBUTE_TYPE type : flags) {
        for (CK_BBOOL flag : std::initializer_list<CK_BBOOL>{0, 1, 2, 0x80, 0xFF}) {
            const CK_RV expected = flag <= CK_TRUE ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
            CK_ATTRIBUTE record{type, &flag, 1};
            EXPECT_RV(expected, check(record)) << type << ' ' << +flag;
            // The same record is tried alone, inside one template and inside two. It stands behind
            // a label there, so the nested check has to reach beyond the first record, and the
            // verdict must be the same at each depth.
            for (const CK_ATTRIBUTE_TYPE outer : {CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE}) {
                CK_ATTRIBUTE inner[] = {{CKA_LABEL, nullptr, 0}, record};
                CK_ATTRIBUTE middle{CKA_UNWRAP_TEMPLATE, inner, sizeof inner};
                EXPECT_RV(expected, check({outer, inner, sizeof inner})) << type << ' ' << +flag;
                EXPECT_RV(expected, check({outer, &middle, sizeof middle})) << type << ' ' << +flag;
            }
        }
    }

    // Those have no fixed width, so a search may name them empty; a value is still one byte.
    const CK_BBOOL two[2] = {CK_TRUE, CK_FALSE};
    for (const CK_ATTRIBUTE_TYPE type : ownFlags) {
        EXPECT_RV(CKR_OK, check({type, nullptr, 0})) << type;
        EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, check({type, const_cast<CK_BBOOL*>(two), 2})) << type;
    }

    // A template that holds itself ends where its copy would end, instead of exhausting the stack.
    CK_ATTRIBUTE itself{CKA_WRAP_TEMPLATE, nullptr, sizeof(CK_ATTRIBUTE)};
    itself.pValue = &itself;
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, check(itself));
}

TEST(CreateRules, OtherClasses)
{
    Created(CKO_DATA, {}).Needs(kIncomplete, {CKA_CLASS}).Gives(kInconsistent, {{CKA_CLASS, CKO_MECHANISM}});
    Created(CKO_HW_FEATURE, {{CKA_HW_FEATURE_TYPE, 1}})
        .Needs(kIncomplete, {CKA_HW_FEATURE_TYPE})
        .Forbids({CKA_COMPRESSED});
    Created(CKO_DOMAIN_PARAMETERS, {{CKA_KEY_TYPE, CKK_DSA}})
        .Needs(kIncomplete, {CKA_KEY_TYPE})
        .Forbids({CKA_LOCAL, CKA_COMPRESSED});
}

TEST(CreateRules, Certificates)
{
    // Both types follow the same rules and come in two forms: with a value, or with a URL and the
    // hashes of both public keys.
    for (const CK_CERTIFICATE_TYPE type : {CKC_X_509, CKC_WTLS}) {
        const Template named{{CKA_CERTIFICATE_TYPE, type}, {CKA_SUBJECT, "s"}};
        // An empty subject counts as a missing one. Adding a URL brings in the demand for the two
        // hashes even though the value is still there, hence kIncomplete; with neither value nor
        // URL the code is kInconsistent.
        Created(CKO_CERTIFICATE, named.With({{CKA_VALUE, "v"}, {CKA_COMPRESSED, true}}))
            .Needs(kIncomplete, {CKA_CERTIFICATE_TYPE, CKA_SUBJECT})
            .Needs(kInconsistent, {CKA_VALUE})
            .Gives(kIncomplete, {{CKA_SUBJECT, ""}})
            .Gives(kIncomplete, {{CKA_URL, "u"}});
        Created(
            CKO_CERTIFICATE,
            named.With({{CKA_URL, "u"}, {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "h"}, {CKA_HASH_OF_ISSUER_PUBLIC_KEY, "h"}}))
            .Needs(kIncomplete, {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, CKA_HASH_OF_ISSUER_PUBLIC_KEY});
    }
    // For an attribute certificate a missing value is incomplete, not inconsistent; a vendor's
    // type, below, is asked for nothing further.
    Created(CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT}, {CKA_OWNER, "o"}, {CKA_VALUE, "v"}})
        .Needs(kIncomplete, {CKA_OWNER, CKA_VALUE});
    Created(CKO_CERTIFICATE, {{CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED}});
}

TEST(CreateRules, PublicKeys)
{
    // The exponent may have 1 to 8 bytes, so 8 is the last size to pass and 9 the first to fail. A
    // missing modulus or exponent is reported as inconsistent; of the attributes tried here, only
    // the key type is incomplete when absent.
    Created(CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, CKK_RSA}, {CKA_MODULUS, "n"}, {CKA_PUBLIC_EXPONENT, Bytes(8)}})
        .Needs(kIncomplete, {CKA_KEY_TYPE})
        .Needs(kInconsistent, {CKA_MODULUS, CKA_PUBLIC_EXPONENT})
        .Forbids({CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_COMPRESSED, CKA_MODULUS_BITS})
        .Gives(CKR_KEY_SIZE_RANGE, {{CKA_PUBLIC_EXPONENT, Bytes(9)}})
        .Gives(CKR_KEY_TYPE_INCONSISTENT, {{CKA_KEY_TYPE, CKK_DSA}});
    Created(CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, CKK_EC}, {CKA_EC_POINT, "q"}, {CKA_EC_PARAMS, "p"}})
        .Needs(kInconsistent, {CKA_EC_POINT, CKA_EC_PARAMS});
    // Leaving out the value gives the same code as a wrong size. A public key goes with either
    // digest, unlike the private key in the next test, and one zero byte after the curve's
    // identifier is enough to refuse it.
    Created(CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, CKK_GOSTR3410},
                             {CKA_GOSTR3410_PARAMS, kCurveXchB},
                             {CKA_GOSTR3411_PARAMS, kDigest2012},
                             {CKA_VALUE, Bytes(64)}})
        .Needs(kIncomplete, {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS})
        .Needs(CKR_KEY_SIZE_RANGE, {CKA_VALUE})
        .Gives(CKR_OK, {{CKA_GOSTR3411_PARAMS, kDigest94}})
        .Gives(kInconsistent, {{CKA_GOSTR3410_PARAMS, Concat({kCurveXchB, "00"_hex})}});
}

TEST(CreateRules, PrivateKeys)
{
    // All four numbers are demanded one by one; the CRT exponents and the coefficient are absent
    // from the good template, so they are optional.
    Created(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, CKK_RSA},
                              {CKA_MODULUS, "n"},
                              {CKA_PRIVATE_EXPONENT, "d"},
                              {CKA_PRIME_1, "p"},
                              {CKA_PRIME_2, "q"}})
        .Needs(kInconsistent, {CKA_MODULUS, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2})
        .Forbids({CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        .Gives(CKR_KEY_TYPE_INCONSISTENT, {{CKA_KEY_TYPE, CKK_DSA}});
    Created(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, CKK_EC}, {CKA_VALUE, "d"}, {CKA_EC_PARAMS, "p"}})
        .Needs(kInconsistent, {CKA_VALUE, CKA_EC_PARAMS});
    // The private value is 32 bytes, half the public key's 64, so a value of the public size
    // fails. kDigest2012, accepted for the public key, is refused here.
    Created(CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, CKK_GOSTR3410},
                              {CKA_GOSTR3410_PARAMS, kCurveXchB},
                              {CKA_GOSTR3411_PARAMS, kDigest94},
                              {CKA_VALUE, Bytes(32)}})
        .Gives(kInconsistent, {{CKA_GOSTR3411_PARAMS, kDigest2012}})
        .Gives(CKR_KEY_SIZE_RANGE, {{CKA_VALUE, Bytes(64)}});
}

TEST(CreateRules, SecretKeys)
{
    Created(CKO_SECRET_KEY, {{CKA_KEY_TYPE, CKK_GENERIC_SECRET}, {CKA_VALUE, "k"}})
        .Needs(kIncomplete, {CKA_KEY_TYPE, CKA_VALUE})
        .Forbids({CKA_LOCAL})
        .Gives(kInconsistent, {{CKA_KEY_TYPE, CKK_RC4}});

    const std::pair<CK_KEY_TYPE, size_t> keys[] = {
        {CKK_DES2, 16}, {CKK_DES3, 24}, {CKK_AES, 16}, {CKK_AES, 24}, {CKK_AES, 32}, {CKK_GOST28147, 32},
    };
    for (const auto& [type, size] : keys) {
        // The parameters stand in each good template, though only the GOST key looks at them: it
        // refuses kSBoxB, while the DES and AES keys ignore the change. CKA_VALUE_LEN works the
        // other way: AES refuses it even if it agrees with the value, such as 16 for a 16-byte
        // key, and the rest let it pass. A value one byte shorter or longer fails for every type
        // listed.
        Created(CKO_SECRET_KEY, {{CKA_KEY_TYPE, type}, {CKA_VALUE, Bytes(size)}, {CKA_GOST28147_PARAMS, kSBoxA}})
            .Gives(kInconsistent, {{CKA_VALUE, Bytes(size - 1)}})
            .Gives(kInconsistent, {{CKA_VALUE, Bytes(size + 1)}})
            .Gives(type == CKK_AES ? kInconsistent : CKR_OK, {{CKA_VALUE_LEN, size}})
            .Gives(type == CKK_GOST28147 ? kInconsistent : CKR_OK, {{CKA_GOST28147_PARAMS, kSBoxB}});
    }
}

TEST(CreateRules, LogNamesTheFirstBrokenRule)
{
    LogCapture log;
    const auto logOf = [&](const Template& attributes) {
        log.Clear();
        RvOf([&] { CheckCreateObjectTemplate(attributes.ToList()); });
        return log.Lines().at(0);
    };
    // The value is wrong in all three cases, as a public key needs 64 bytes. The later cases add a
    // second mistake, and its line comes first: the key type and the forbidden attribute are thus
    // judged before the size.
    const Template key{{CKA_CLASS, CKO_PUBLIC_KEY},
                       {CKA_KEY_TYPE, CKK_GOSTR3410},
                       {CKA_GOSTR3410_PARAMS, kCurveXchB},
                       {CKA_GOSTR3411_PARAMS, kDigest94},
                       {CKA_VALUE, Bytes(32)}};

    EXPECT_THAT(logOf(key), testing::EndsWith(": Incorrect key value size: 32 (must be 64)"));
    EXPECT_THAT(logOf(key.With({{CKA_LOCAL, true}})), testing::EndsWith(": Attribute CKA_LOCAL must be absent"));
    EXPECT_THAT(logOf(key.Without(CKA_KEY_TYPE)), testing::EndsWith(": Template must have CKA_KEY_TYPE attribute"));
}

// The first line of the log that a broken rule leaves, without the source position.
std::string FirstLogLine(const std::function<void()>& check)
{
    // A capture of its own for each check keeps out the lines of the one before. If nothing is
    // logged the result is empty, so the comparison fails with both texts shown instead of
    // throwing.
    const LogCapture log;
    RvOf(check);
    const std::vector<std::string> lines = log.Lines();
    return lines.empty() ? "" : lines.front().substr(lines.front().find(": ") + 2);
}

// Readers of the log search for these words, misspellings and all.
TEST(TemplateRules, BrokenRulesAreLoggedInTheirOwnWords)
{
    const Template gostPublicKey{{CKA_CLASS, CKO_PUBLIC_KEY},
                                 {CKA_KEY_TYPE, CKK_GOSTR3410},
                                 {CKA_GOSTR3410_PARAMS, kCurveXchB},
                                 {CKA_GOSTR3411_PARAMS, kDigest94},
                                 {CKA_VALUE, Bytes(64)}};
    const Template gostPrivateKey = gostPublicKey.With({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_VALUE, Bytes(64)}});
    const auto secretKey = [](CK_KEY_TYPE type, size_t size) {
        return Template{{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, type}, {CKA_VALUE, Bytes(size)}}.ToList();
    };
    // These builders return checks that have not run yet, as FirstLogLine must open its capture
    // first. They hold copies of their arguments because the temporaries in the table's rows are
    // gone by the time the loop calls them.
    const auto created = [](const Template& attributes) {
        return [attributes] { CheckCreateObjectTemplate(attributes.ToList()); };
    };
    const auto generated = [](const Mechanism& mechanism, const Template& attributes) {
        return [mechanism, attributes] { CheckGenerateKeyTemplate(mechanism, attributes.ToList()); };
    };
    // Three bytes fit none of the parameter structures named below, so those rows end in the
    // complaint about the parameter. CKM_TLS_MASTER_KEY_DERIVE, given no attributes, stops at the
    // attribute rule before that; the row for its DH variant sets CKA_SENSITIVE to get past it.
    const auto derived = [](CK_MECHANISM_TYPE type, const Template& attributes = {}) {
        return [type, attributes] { CheckDeriveKeyTemplate(Mechanism(type, Bytes(3)), attributes.ToList()); };
    };
    // This copies the mechanism but not the bytes it points at, so `value` has to live as long as
    // the table.
    const auto wrapped = [](const CK_MECHANISM& mechanism) { return [mechanism] { CheckWrapMechanism(mechanism); }; };
    const AttributeSizeTable sizes = MakeAttributeSizeTable();
    const auto widths = [&sizes](CK_ATTRIBUTE record, bool allowEmpty = true) {
        return [&sizes, record, allowEmpty] { CheckTemplate(sizes, &record, 1, allowEmpty); };
    };
    CK_BYTE value[20] = {};

    // Numbers are part of the wording, and their format differs from rule to rule: CKK_DSA appears
    // as 0x1, CKK_RC4 as 0x00000012 and CKM_AES_CBC as 00001082.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {created({}), "Template must have CKA_CLASS attribute"},
        {created({{CKA_CLASS, 9}}), "Object with objectClass 0x9 cnot supproted"},
        {created({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, CKC_X_509}, {CKA_SUBJECT, "s"}}),
         "Template must have CKA_URL or CKA_VALUE attribute"},
        {created({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, CKK_DSA}}), "Unsupproted CKA_KEY_TYPE value: 0x1"},
        {created({{CKA_CLASS, CKO_PUBLIC_KEY},
                  {CKA_KEY_TYPE, CKK_RSA},
                  {CKA_MODULUS, "n"},
                  {CKA_PUBLIC_EXPONENT, Bytes(9)}}),
         "Incorrect exponent value size: 9 (must be 1 to 8)"},
        {created(gostPublicKey.Without(CKA_GOSTR3410_PARAMS)), "Attribute with type 0x250 required for this template"},
        {created(gostPublicKey.With({{CKA_GOSTR3411_PARAMS, kSBoxA}})), "Incompatible value for attribute 0x251"},
        {created(gostPublicKey.With({{CKA_VALUE, Bytes(32)}})), "Incorrect key value size: 32 (must be 64)"},
        {created(gostPrivateKey), "Incorrect key value size: 64 (must be 32)"},
        {[&] { CheckCreateObjectTemplate(secretKey(CKK_RC4, 16)); }, "Unsupported secret key type 0x00000012"},
        {[&] { CheckCreateObjectTemplate(secretKey(CKK_DES2, 15)); }, "DES2 incorrect key size: 15"},
        {[&] { CheckCreateObjectTemplate(secretKey(CKK_DES3, 23)); }, "DES3 incorrect key size: 23"},
        {[&] { CheckCreateObjectTemplate(secretKey(CKK_AES, 40)); }, "Unsupported AES key size: 40"},
        {created({{CKA_CLASS, CKO_SECRET_KEY},
                  {CKA_KEY_TYPE, CKK_GOST28147},
                  {CKA_GOST28147_PARAMS, kSBoxA},
                  {CKA_VALUE, Bytes(31)}}),
         "GOST incorrect key size: 31"},

        {generated({CKM_AES_KEY_GEN, Bytes(1)}, {{CKA_VALUE_LEN, 16}}), "Mechanism doest not have a parameter"},
        {generated(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 20}}), "Unsupported AES key size: 20"},
        {generated({CKM_TLS_PRE_MASTER_KEY_GEN, Bytes(2)}, {{CKA_TOKEN, true}}),
         "Object cannot have CK_TRUE in CKA_TOKEN"},
        {generated({CKM_TLS_PRE_MASTER_KEY_GEN, Bytes(3)}, {}), "Mechanism must have a parameter CK_VERSION"},
        {generated(CKM_RC4_KEY_GEN, {}), "Unsupported mechanism: 0x110"},
        {[] { CheckGenerateKeyPairPrivateTemplate(Mechanism(CKM_DSA_KEY_PAIR_GEN), {}); },
         "Unsupported mechanism: 0x10"},

        {derived(CKM_TLS_MASTER_KEY_DERIVE), "Attributes CKA_SENSITIVE and CKA_EXTRACTABLE must be set or not set"},
        {derived(CKM_TLS_MASTER_KEY_DERIVE_DH, {{CKA_SENSITIVE, true}}),
         "Mechanism must have parameter CK_SSL3_MASTER_KEY_DERIVE_PARAMS"},
        {derived(CKM_TLS_PRF), "Mechanism must have parameter CK_TLS_PRF_PARAMS"},
        {derived(CKM_TLS_KEY_AND_MAC_DERIVE), "Mechanism must have parameter CK_SSL3_KEY_MAT_PARAMS"},
        {derived(CKM_GOSTR3410_DERIVE), "Mechanism must have parameter CK_GOSTR3410_DERIVE_PARAMS"},
        {derived(CKM_TLS_GOST_MASTER_KEY_DERIVE), "Mechanism must have parameter CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS"},
        {derived(CKM_TLS_GOST_PRF), "Mechanism must have parameter CK_TLS_GOST_PRF_PARAMS"},

        {wrapped({CKM_GOSTR3410_KEY_WRAP}), "Mechanism must have a parameter CK_GOSTR3410_KEY_WRAP_PARAMS"},
        {wrapped({CKM_GOST28147_KEY_WRAP, value, 7}),
         "Mechanism must have a parameter - initialization vector 8 bytes length"},
        {wrapped({CKM_GOST28147_KEY_WRAP, nullptr, 8}), "Non zero parameter length with NULL paramater"},
        {wrapped({CKM_AES_CBC}), "Invalid wrap mechanism (00001082)"},

        {widths({CKA_TOKEN, nullptr, 1}), "Attribute 0x1 value is NULL but size 1 is not zero"},
        {widths({CKA_LABEL, value, 0}, false), "Attribute with empty value disabled within this function"},
        {widths({CKA_CLASS, value, 2}),
         "Attribute 0x0 value size 2 not equal desired size " + std::to_string(sizeof(CK_ULONG))},
        {widths({CKA_UNWRAP_TEMPLATE, value, 20}), "Invalid CKA_WRAP_TEMPLATE value size"},
        {[] { GetDefaultValue({}, CKA_ID); }, "Cannot define object class"},
    };
    for (const auto& [check, line] : cases)
        EXPECT_EQ(FirstLogLine(check), line);
}

TEST(GenerationRules, SecretKeys)
{
    // A length of 24 is an AES key size and 20 is not. Even the key type and the class are
    // refused, as the mechanism already decides both.
    With(CheckGenerateKeyTemplate, CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, 24}})
        .Needs(kIncomplete, {CKA_VALUE_LEN})
        .Gives(CKR_KEY_TYPE_INCONSISTENT, {{CKA_VALUE_LEN, 20}})
        .Forbids({CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE,
                  CKA_KEY_TYPE, CKA_CLASS});
    // Generation takes kSBoxB, which the creation of a GOST key refuses, but not just any
    // identifier: the other one here is inconsistent.
    With(CheckGenerateKeyTemplate, CKM_GOST28147_KEY_GEN, {{CKA_GOST28147_PARAMS, kSBoxB}})
        .Needs(kIncomplete, {CKA_GOST28147_PARAMS})
        .Gives(kInconsistent, {{CKA_GOST28147_PARAMS, Hex("06 07 2A 85 03 07 01 02 05 01 01")}});
    // This key may not be a token object, and the code for that is CKR_MECHANISM_INVALID, not one
    // of the template codes.
    With(CheckGenerateKeyTemplate, {CKM_TLS_GOST_PRE_MASTER_KEY_GEN, Bytes(2)}, {{CKA_TOKEN, false}})
        .Gives(CKR_MECHANISM_INVALID, {{CKA_TOKEN, true}});
    EXPECT_FAILS(CKR_MECHANISM_INVALID, CheckGenerateKeyTemplate(Mechanism(CKM_RC4_KEY_GEN), {}));
}

TEST(GenerationRules, KeyPairs)
{
    With(CheckGenerateKeyPairPublicTemplate, CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, 2048}})
        .Needs(kInconsistent, {CKA_MODULUS_BITS})
        .Forbids({CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_VALUE, CKA_CLASS, CKA_MODULUS});
    // The private template may state its class, though the public one above refuses CKA_CLASS when
    // it is empty. None of the key's numbers may be supplied, since generation produces them.
    With(CheckGenerateKeyPairPrivateTemplate, CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_CLASS, CKO_PRIVATE_KEY}})
        .Forbids({CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE})
        .Forbids({CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                  CKA_EXPONENT_2, CKA_COEFFICIENT});

    With(CheckGenerateKeyPairPublicTemplate, CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, "p"}})
        .Needs(kInconsistent, {CKA_EC_PARAMS})
        .Forbids({CKA_EC_POINT});
    With(CheckGenerateKeyPairPrivateTemplate, CKM_EC_KEY_PAIR_GEN, {}).Forbids({CKA_EC_POINT, CKA_EC_PARAMS});

    // The value "any" passes, so at this point the parameters need only be present, unlike in
    // creation, where their values are judged.
    for (const CK_MECHANISM_TYPE type : {CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410_12_KEY_PAIR_GEN}) {
        With(CheckGenerateKeyPairPublicTemplate, type, {{CKA_GOSTR3410_PARAMS, "any"}, {CKA_GOSTR3411_PARAMS, "any"}})
            .Needs(kInconsistent, {CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS});
    }
    for (const auto check : {CheckGenerateKeyPairPublicTemplate, CheckGenerateKeyPairPrivateTemplate})
        EXPECT_FAILS(CKR_MECHANISM_INVALID, check(Mechanism(CKM_DSA_KEY_PAIR_GEN), {}));
}

TEST(MechanismRules, DerivedAndUnwrappedKeys)
{
    const Bytes randoms(sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS));
    for (const CK_MECHANISM_TYPE type : {CKM_TLS_MASTER_KEY_DERIVE, CKM_TLS_MASTER_KEY_DERIVE_DH}) {
        With(CheckDeriveKeyTemplate, {type, randoms}, {{CKA_EXTRACTABLE, true}})
            .Needs(kIncomplete, {CKA_EXTRACTABLE})
            .Gives(kIncomplete, {{CKA_SENSITIVE, false}});
    }
    With(CheckDeriveKeyTemplate, {CKM_UEK_DERIVE, Bytes(3)}, {});

    // The template has to say what the unwrapped bytes will be, so both the class and the key type
    // are required, and leaving out either is inconsistent.
    With(CheckUnwrapKeyTemplate, CKM_GOST28147_KEY_WRAP, {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_GOST28147}})
        .Needs(kInconsistent, {CKA_CLASS, CKA_KEY_TYPE})
        .Forbids({CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE});
    EXPECT_FAILS(CKR_MECHANISM_INVALID, CheckWrapMechanism(Mechanism(CKM_AES_ECB)));
}

TEST(MechanismRules, ParametersHaveTheirExactSize)
{
    const auto wrap = [](const CK_MECHANISM& mechanism, const AttributeList&) { CheckWrapMechanism(mechanism); };
    const struct
    {
        void (*check)(const CK_MECHANISM&, const AttributeList&);
        CK_MECHANISM_TYPE type;
        CK_ULONG size;
    } cases[] = {
        {CheckGenerateKeyTemplate, CKM_DES2_KEY_GEN, 0},
        {CheckGenerateKeyTemplate, CKM_TLS_PRE_MASTER_KEY_GEN, 2},
        {CheckGenerateKeyPairPrivateTemplate, CKM_GOSTR3410_KEY_PAIR_GEN, 0},
        {CheckDeriveKeyTemplate, CKM_TLS_PRF, sizeof(CK_TLS_PRF_PARAMS)},
        {CheckDeriveKeyTemplate, CKM_TLS_KEY_AND_MAC_DERIVE, sizeof(CK_SSL3_KEY_MAT_PARAMS)},
        {CheckDeriveKeyTemplate, CKM_GOSTR3410_DERIVE, sizeof(CK_GOSTR3410_DERIVE_PARAMS)},
        {CheckDeriveKeyTemplate, CKM_TLS_GOST_MASTER_KEY_DERIVE, sizeof(CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS)},
        {CheckDeriveKeyTemplate, CKM_TLS_GOST_PRF, sizeof(CK_TLS_GOST_PRF_PARAMS)},
        {wrap, CKM_GOSTR3410_KEY_WRAP, sizeof(CK_GOSTR3410_KEY_WRAP_PARAMS)},
        {wrap, CKM_GOST28147_KEY_WRAP, 8},
    };
    CK_BYTE parameter[128] = {};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.type);
        // A mechanism without a parameter wants a null pointer and a length of 0; the others want
        // a pointer and the exact length. Each row tries the right pair, then a length one too
        // large, then the right length with the pointer swapped. For CKM_GOST28147_KEY_WRAP these
        // are 8 bytes, 9 bytes, and null with 8; for CKM_DES2_KEY_GEN they are null with 0, null
        // with 1, and a pointer with 0.
        CK_BYTE* const right = row.size ? parameter : nullptr;
        CK_BYTE* const wrong = row.size ? nullptr : parameter;
        EXPECT_FAILS(CKR_OK, row.check({row.type, right, row.size}, {}));
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, row.check({row.type, right, row.size + 1}, {}));
        EXPECT_FAILS(CKR_MECHANISM_PARAM_INVALID, row.check({row.type, wrong, row.size}, {}));
    }
}

TEST(DefaultValues, DependOnWhatTheObjectIs)
{
    const Template certificate{{CKA_CLASS, CKO_CERTIFICATE}};
    const auto certificateOf = [&](CK_ULONG type) { return certificate.With({{CKA_CERTIFICATE_TYPE, type}}); };
    const Template privateKey{{CKA_CLASS, CKO_PRIVATE_KEY}}, secretKey{{CKA_CLASS, CKO_SECRET_KEY}};
    // An empty value and nullopt differ: the first is a default of no bytes, the second means that
    // there is no default to give.
    const Bytes empty, no{0}, yes{1};

    // CKA_ID shows how the object decides: an X.509 certificate has an empty default, while a WTLS
    // certificate, one without a type and an object without a class have none. Likewise a secret
    // key is extractable by default, until CKA_NEVER_EXTRACTABLE turns that to false.
    const struct
    {
        Template object;
        CK_ATTRIBUTE_TYPE type;
        std::optional<Bytes> value;
    } cases[] = {
        {{}, CKA_TOKEN, no},
        {{}, CKA_MODIFIABLE, yes},
        {{}, CKA_ID, std::nullopt},
        {{{CKA_CLASS, CKO_DATA}}, CKA_VALUE, empty},
        {certificate, CKA_CERTIFICATE_CATEGORY, LongToBytes(0)},
        {certificate, CKA_ID, std::nullopt},
        {certificateOf(CKC_X_509), CKA_ID, empty},
        {certificateOf(CKC_X_509), CKA_ISSUER, empty},
        {certificateOf(CKC_WTLS), CKA_ID, std::nullopt},
        {certificateOf(CKC_WTLS), CKA_NAME_HASH_ALGORITHM, LongToBytes(6)},
        {certificateOf(CKC_X_509_ATTR_CERT), CKA_AC_ISSUER, empty},
        {certificateOf(CKC_X_509_ATTR_CERT), CKA_OWNER, std::nullopt},
        {privateKey, CKA_SUBJECT, empty},
        {secretKey, CKA_SUBJECT, std::nullopt},
        {secretKey, CKA_VALUE, std::nullopt},
        {secretKey, CKA_EXTRACTABLE, yes},
        {secretKey.With({{CKA_NEVER_EXTRACTABLE, true}}), CKA_EXTRACTABLE, no},
        {privateKey.With({{CKA_ALWAYS_SENSITIVE, true}}), CKA_SENSITIVE, no},
        {privateKey.With({{CKA_ALWAYS_AUTHENTICATE, true}}), CKA_SENSITIVE, yes},
    };
    for (const auto& row : cases)
        EXPECT_EQ(GetDefaultValue(row.object.ToList(), row.type), row.value) << "row " << &row - cases;
}

} // namespace
} // namespace vk::test
