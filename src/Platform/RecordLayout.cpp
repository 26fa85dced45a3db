// Programs built for the DLL rely on these sizes and offsets. The Linux library follows its platform instead.
#include <vkPKCS11.h>

#include <cstddef>

// Plain byte images are the same everywhere.
static_assert(sizeof(CK_VERSION) == 2);
static_assert(sizeof(CK_DATE) == 8);
static_assert(sizeof(ChequeCounters) == 8);
static_assert(sizeof(IsdData) == 40 && offsetof(IsdData, productionDate) == 32);
static_assert(sizeof(PersonalizationData) == 145 && offsetof(PersonalizationData, UserPinType) == 7);
static_assert(offsetof(PersonalizationData, AllowCardWipe) == 35 && offsetof(PersonalizationData, StartDate) == 115);
static_assert(sizeof(VK_PKI_PIN_COUNTERS) == 3);

#ifdef _WIN32

static_assert(sizeof(CK_ULONG) == 4 && sizeof(CK_VOID_PTR) == 8);

static_assert(sizeof(CK_ATTRIBUTE) == 16 && offsetof(CK_ATTRIBUTE, pValue) == 4);
static_assert(sizeof(CK_MECHANISM) == 16 && offsetof(CK_MECHANISM, pParameter) == 4);
static_assert(sizeof(CK_INFO) == 72 && offsetof(CK_INFO, flags) == 34);
static_assert(sizeof(CK_SLOT_INFO) == 104);
static_assert(sizeof(CK_TOKEN_INFO) == 160);
static_assert(sizeof(CK_SESSION_INFO) == 16);
static_assert(sizeof(CK_MECHANISM_INFO) == 12);
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 44 && offsetof(CK_C_INITIALIZE_ARGS, pReserved) == 36);
static_assert(sizeof(CK_FUNCTION_LIST) == 546 && offsetof(CK_FUNCTION_LIST, C_Initialize) == 2);

static_assert(sizeof(CK_MAC_GENERAL_PARAMS) == 4);
static_assert(sizeof(CK_GOSTR3410_DERIVE_PARAMS) == 28 && offsetof(CK_GOSTR3410_DERIVE_PARAMS, pUKM) == 16);
static_assert(sizeof(CK_GOSTR3410_KEY_WRAP_PARAMS) == 28 && offsetof(CK_GOSTR3410_KEY_WRAP_PARAMS, hKey) == 24);
static_assert(sizeof(CK_CMS_SIG_PARAMS) == 52 && offsetof(CK_CMS_SIG_PARAMS, pContentType) == 20);

static_assert(sizeof(CK_SSL3_RANDOM_DATA) == 24);
static_assert(sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 32);
static_assert(sizeof(CK_SSL3_KEY_MAT_OUT) == 32);
static_assert(sizeof(CK_SSL3_KEY_MAT_PARAMS) == 45 && offsetof(CK_SSL3_KEY_MAT_PARAMS, RandomInfo) == 13);
static_assert(sizeof(CK_TLS_PRF_PARAMS) == 40);

static_assert(sizeof(CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS) == 36);
static_assert(offsetof(CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS, pDigestParameter) == 24);
static_assert(sizeof(CK_TLS_GOST_PRF_PARAMS) == 52 && offsetof(CK_TLS_GOST_PRF_PARAMS, pDigestParameter) == 40);
static_assert(sizeof(CK_TLS_GOST_KEY_MAT_PARAMS) == 57 && offsetof(CK_TLS_GOST_KEY_MAT_PARAMS, pDigestParameter) == 45);
static_assert(sizeof(CK_UEK_DERIVE_PARAMS) == 24 && offsetof(CK_UEK_DERIVE_PARAMS, pDigestParameter) == 12);

static_assert(sizeof(VK_BIOMETRIC_SUPPORT) == 17 && offsetof(VK_BIOMETRIC_SUPPORT, pData) == 9);
static_assert(sizeof(VK_BIOMETRIC_ENROLLMENT) == 37 && offsetof(VK_BIOMETRIC_ENROLLMENT, pPublicData) == 13);

static_assert(sizeof(VK_TOKEN_PROPERTIES) == 52);
static_assert(offsetof(VK_TOKEN_PROPERTIES, pIsdText) == 12);
static_assert(offsetof(VK_TOKEN_PROPERTIES, pCardId) == 24);
static_assert(offsetof(VK_TOKEN_PROPERTIES, ulProductionDate) == 36);
static_assert(offsetof(VK_TOKEN_PROPERTIES, ulAppletCount) == 40);
static_assert(offsetof(VK_TOKEN_PROPERTIES, pAppletTypes) == 44);

static_assert(sizeof(VascoReaderProperties) == 22 && offsetof(VascoReaderProperties, bField10) == 17);
static_assert(sizeof(VascoDisplayText) == 13 && offsetof(VascoDisplayText, ulTextLen) == 9);
static_assert(sizeof(VascoInitPinParams) == 5);

static_assert(sizeof(PukInfo) == 24 && offsetof(PukInfo, pNew) == 12);
static_assert(sizeof(PinPolicy) == 9);
static_assert(sizeof(ExtendedInfo) == 154 && offsetof(ExtendedInfo, userPinInitialized) == 103);
static_assert(offsetof(ExtendedInfo, flag10) == 130 && offsetof(ExtendedInfo, channelState) == 150);
static_assert(sizeof(ChannelSettings) == 38 && offsetof(ChannelSettings, hostPrivateKey) == 6);
static_assert(sizeof(SignCheque) == 84 && offsetof(SignCheque, Signature) == 4);

#endif
