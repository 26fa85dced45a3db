/*
 * The public interface of the Velkor PKCS#11 module, for C and C++: PKCS#11 v2.30 and the vendor additions.
 *
 * Records follow the platform like the standard's own: packed to 1 byte with a 4-byte CK_ULONG on Windows,
 * naturally aligned elsewhere. A Windows program that uses <windows.h> includes it before this header.
 */
#ifndef VKPKCS11_H
#define VKPKCS11_H

#include <stdint.h>

/* The functions declared here are the only ones that the module does not hide. */
#ifdef __ELF__
#pragma GCC visibility push(default)
#endif

/* <windows.h> would rename a field of CK_C_INITIALIZE_ARGS. */
#pragma push_macro("CreateMutex")
#undef CreateMutex
#include <p11-kit/pkcs11.h>
#pragma pop_macro("CreateMutex")

/* p11-kit leaves these macros behind, where they would rename the caller's own variables. */
#undef ck_rsa_pkcs_mgf_type_t
#undef ck_rsa_pkcs_oaep_source_type_t
#undef hash_alg
#undef s_len
#undef source_data
#undef source_data_len
#undef counter_bits
#undef iv_ptr
#undef iv_len
#undef iv_bits
#undef aad_ptr
#undef aad_len
#undef tag_bits
#undef shared_data_len
#undef shared_data
#undef public_data_len
#undef public_data
#undef string_data
#undef string_data_len
#undef data_params

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
#pragma pack(push, vkpkcs11, 1)
#endif

/* ---- PKCS#11 v2.30 names that p11-kit lacks ---- */

#ifndef CKA_SUBPRIME_BITS
#define CKA_SUBPRIME_BITS 0x134UL
#endif
#ifndef CKD_CPDIVERSIFY_KDF
#define CKD_CPDIVERSIFY_KDF 0x9UL
#endif

typedef CK_ULONG CK_MAC_GENERAL_PARAMS;

typedef struct CK_SSL3_RANDOM_DATA
{
    CK_BYTE_PTR pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE_PTR pServerRandom;
    CK_ULONG ulServerRandomLen;
} CK_SSL3_RANDOM_DATA;

typedef struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS
{
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_VERSION_PTR pVersion;
} CK_SSL3_MASTER_KEY_DERIVE_PARAMS;

typedef struct CK_SSL3_KEY_MAT_OUT
{
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE_PTR pIVClient;
    CK_BYTE_PTR pIVServer;
} CK_SSL3_KEY_MAT_OUT;

typedef struct CK_SSL3_KEY_MAT_PARAMS
{
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
} CK_SSL3_KEY_MAT_PARAMS;

typedef struct CK_TLS_PRF_PARAMS
{
    CK_BYTE_PTR pSeed;
    CK_ULONG ulSeedLen;
    CK_BYTE_PTR pLabel;
    CK_ULONG ulLabelLen;
    CK_BYTE_PTR pOutput;
    CK_ULONG_PTR pulOutputLen;
} CK_TLS_PRF_PARAMS;

typedef struct CK_GOSTR3410_DERIVE_PARAMS
{
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;

typedef struct CK_GOSTR3410_KEY_WRAP_PARAMS
{
    CK_BYTE_PTR pWrapOID;
    CK_ULONG ulWrapOIDLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
    CK_OBJECT_HANDLE hKey;
} CK_GOSTR3410_KEY_WRAP_PARAMS;

typedef struct CK_CMS_SIG_PARAMS
{
    CK_OBJECT_HANDLE certificateHandle;
    CK_MECHANISM_PTR pSigningMechanism;
    CK_MECHANISM_PTR pDigestMechanism;
    CK_UTF8CHAR_PTR pContentType;
    CK_BYTE_PTR pRequestedAttributes;
    CK_ULONG ulRequestedAttributesLen;
    CK_BYTE_PTR pRequiredAttributes;
    CK_ULONG ulRequiredAttributesLen;
} CK_CMS_SIG_PARAMS;

/* ---- Flags of CK_C_INITIALIZE_ARGS ---- */

#define CKF_VK_DISABLE_FX1 0x00000004UL
#define CKF_VK_DISABLE_FX2 0x00000008UL
#define CKF_VK_DISABLE_DATASTORE 0x00000010UL
#define CKF_VK_DISABLE_QUARN 0x00000020UL
#define CKF_VK_NO_EXTENDED_TESTS 0x00000040UL
#define CKF_VK_DEVELOPER_MODE 0x80000000UL /* skips the self-tests */

/* ---- User types ---- */

#define CKU_VK_USER4 0x80000001UL
#define CKU_VK_SO_RESPONSE 0x80000002UL /* the "PIN" is the response to the card's challenge */

/* ---- Attributes ---- */

#define CKA_COMPRESSED 0xC000UL
#define CKA_VK_KEY_LOADED 0x80000001UL
#define CKA_VK_OBJECT_FLAG 0x80000010UL
#define CKA_VK_OBJECT_HASH 0x80000013UL
#define CKA_TK26_GOSTR3410_PARAMS 0xC4321001UL

/* ---- Return values ---- */

#define CKR_VK_FX2_STATUS_6706 0x80000011UL
#define CKR_VK_BIO_LIBRARY_ALREADY_LOADED 0x80000012UL
#define CKR_VK_BIO_FUNCTION_MISSING 0x80000013UL
#define CKR_VK_BIO_LIBRARY_LOAD_FAILED 0x80000014UL
#define CKR_VK_USER4_PIN_INCORRECT 0x80000015UL
#define CKR_VK_SECURITY_STATUS_NOT_SATISFIED 0x80000016UL
#define CKR_VK_TLS_WANT_READ 0xC4900003UL
#define CKR_VK_CERT_SIGNATURE_INVALID 0xC4900004UL

/* ---- Mechanisms ---- */

#define CKM_GOSTR3410_12_KEY_PAIR_GEN 0xC4321005UL
#define CKM_GOSTR3410_WITH_GOSTR3411_12_256 0xC4321008UL
#define CKM_GOSTR3411_12_256 0xC4321012UL
#define CKM_GOSTR3411_12_512 0xC4321013UL
#define CKM_GOSTR3411_12_256_HMAC 0xC4321014UL
#define CKM_GOSTR3411_12_512_HMAC 0xC4321015UL
#define CKM_TLS_GOST_MASTER_KEY_DERIVE 0xC4321101UL
#define CKM_TLS_GOST_KEY_AND_MAC_DERIVE 0xC4321102UL
#define CKM_TLS_GOST_PRF 0xC4321103UL
#define CKM_TLS_GOST_PRE_MASTER_KEY_GEN 0xC4321104UL
#define CKM_UEK_DERIVE 0xC4900001UL
#define CKM_VK_CERTIFICATE_VERIFY 0xC4900002UL

/* In the three GOST records, pDigestParameter is the DER identifier of a GOST R 34.11-94 parameter set. */
typedef struct CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS
{
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_BYTE_PTR pDigestParameter;
    CK_ULONG ulDigestParameterLen;
} CK_TLS_GOST_MASTER_KEY_DERIVE_PARAMS;

typedef struct CK_TLS_GOST_PRF_PARAMS
{
    CK_TLS_PRF_PARAMS TlsPrfParams;
    CK_BYTE_PTR pDigestParameter;
    CK_ULONG ulDigestParameterLen;
} CK_TLS_GOST_PRF_PARAMS;

typedef struct CK_TLS_GOST_KEY_MAT_PARAMS
{
    CK_SSL3_KEY_MAT_PARAMS KeyMatParams;
    CK_BYTE_PTR pDigestParameter;
    CK_ULONG ulDigestParameterLen;
} CK_TLS_GOST_KEY_MAT_PARAMS;

/* The derived key is the GOST R 34.11-94 digest of the base key followed by the data. */
typedef struct CK_UEK_DERIVE_PARAMS
{
    CK_BYTE_PTR pData;
    CK_ULONG ulDataLen;
    CK_BYTE_PTR pDigestParameter; /* as above; may be null */
    CK_ULONG ulDigestParameterLen;
} CK_UEK_DERIVE_PARAMS;

/* ---- Vendor control: C_vkCtrl ---- */

/* Served by the module, whatever the slot. */
#define VK_CTRL_SET_MOUNT_INFO 8UL
#define VK_CTRL_GET_MOUNT_INFO 9UL
#define VK_CTRL_BIOMETRIC_SET_CONTEXT 30UL
#define VK_CTRL_BIOMETRIC_SET_LIBRARY 0x8012UL

/* Served for every kind of token. */
#define VK_CTRL_GET_ISD_DATA 10UL /* out: IsdData */
#define VK_CTRL_SET_LABEL 21UL    /* in: up to 32 bytes of UTF-8 */

/* The card manager's data. Both fields are zero-filled and not terminated when full. */
typedef struct IsdData
{
    CK_CHAR text[32];
    CK_CHAR productionDate[8]; /* YYYYMMDD */
} IsdData;

/* FX1 tokens. */
#define VK_CTRL_GET_PROPERTIES 0UL
#define VK_CTRL_YOLM_START 1UL
#define VK_CTRL_YOLM_STOP 2UL
#define VK_CTRL_YOLM_DISPLAY 3UL
#define VK_CTRL_PERSONALIZE 4UL
#define VK_CTRL_ENROLL 5UL
#define VK_CTRL_YOLM_GET_APPLET_SN 6UL
#define VK_CTRL_PIN_VERIFY 7UL
#define VK_CTRL_INIT_FX1_PRNG 14UL
#define VK_CTRL_DO_TESTS_FX1 15UL
#define VK_CTRL_PINPAD_INIT_PIN 18UL
#define VK_CTRL_FX1_SIGN_CHEQUE 0x200UL
#define VK_CTRL_FX1_GET_COUNTERS 0x201UL

/*
 * The pinpad and display reader of FX1 tokens. VK_CTRL_ENROLL gives 64 bytes and VK_CTRL_YOLM_GET_APPLET_SN 8.
 * VK_CTRL_YOLM_STOP ends the display session even when it is only asked for the size of its result, which is then
 * lost: pass a buffer at once. VK_YOLM_MAX_RESULT_LEN bytes always suffice.
 */
#define VK_YOLM_MAX_RESULT_LEN 15996UL
#define VK_YOLM_MAX_TEXT_LEN 11994UL

/* Output of VK_CTRL_GET_PROPERTIES: the fields of the reader's answer, named by their offsets in it. */
typedef struct VascoReaderProperties
{
    CK_BYTE bField0;
    CK_ULONG ulField2;
    CK_ULONG ulField4;
    CK_ULONG ulField6;
    CK_ULONG ulField8;
    CK_BYTE bField10;
    CK_ULONG ulStatus; /* the answer's status word, SW1 in the low byte */
} VascoReaderProperties;

/* Input of VK_CTRL_YOLM_DISPLAY. For this record *pulDataLen is ulTextLen + 5, not its size. */
typedef struct VascoDisplayText
{
    CK_BYTE bMode;
    const char* pText; /* zero-terminated */
    CK_ULONG ulTextLen;
} VascoDisplayText;

/* Input of VK_CTRL_PINPAD_INIT_PIN. */
typedef struct VascoInitPinParams
{
    CK_ULONG ulLanguageId; /* of the prompts, such as 0x0409; at most 0xFFFF */
    CK_BBOOL bConfirm;     /* CK_TRUE: the new PIN is entered twice */
} VascoInitPinParams;

/* VK_CTRL_FX1_SIGN_CHEQUE. Only hKey is input; the other fields receive the card's bytes as they are. */
typedef struct SignCheque
{
    CK_OBJECT_HANDLE hKey; /* a private key with CKA_SIGN */
    CK_BYTE Signature[64];
    CK_BYTE Counter1[8];
    CK_BYTE AppletSN[8];
} SignCheque;

/* Output of VK_CTRL_FX1_GET_COUNTERS. It is passed like an input record: there is no size query. */
typedef struct ChequeCounters
{
    CK_BYTE Counter2[8];
} ChequeCounters;

/* FX2 tokens. */
#define VK_CTRL_FX2_UNBLOCK_PIN 20UL              /* in: PukInfo */
#define VK_CTRL_FX2_SET_PUK 22UL                  /* in: PukInfo */
#define VK_CTRL_FX2_GET_EXTENDED_INFO 23UL        /* out: ExtendedInfo */
#define VK_CTRL_FX2_GET_CHECKSUM 25UL             /* out: 32 bytes */
#define VK_CTRL_FX2_SET_USER_PIN_POLICY 28UL      /* in: PinPolicy */
#define VK_CTRL_FX2_SET_USER_SIGN_PIN_POLICY 29UL /* in: PinPolicy */
#define VK_CTRL_FX2_SET_PROTECTED_CHANNEL 31UL    /* in: ChannelSettings */
#define VK_CTRL_FX2_CHECK_PROTECTED_CHANNEL 32UL  /* out: exactly 1 byte, 0 when the card waits for a channel */
#define VK_CTRL_FX2_CREATE_SM_KEY_PAIR 34UL       /* in: CK_MECHANISM with CKM_GOSTR3410 */

/*
 * VK_CTRL_FX2_UNBLOCK_PIN sets the signature PIN, or changes it when the current one is given.
 * VK_CTRL_FX2_SET_PUK takes no current value: the SO passes the PUK in pNew, and the user receives one there.
 */
typedef struct PukInfo
{
    CK_UTF8CHAR_PTR pCurrent;
    CK_ULONG ulCurrentLen;
    CK_UTF8CHAR_PTR pNew;
    CK_ULONG ulNewLen; /* 6 to 32 */
} PukInfo;

typedef struct PinPolicy
{
    CK_BBOOL flags[5]; /* the last one: the PIN must be changed */
    CK_ULONG value;    /* 0 to 7 */
} PinPolicy;

typedef struct ExtendedInfo
{
    CK_BYTE version[3];
    CK_ULONG unlockCount;
    CK_BYTE personalization[64];
    CK_BYTE checkSum[32];
    CK_BBOOL userPinInitialized;
    CK_ULONG userPinMaxTries;
    CK_ULONG userPinFailedTries;
    CK_BBOOL userSignPinInitialized;
    CK_ULONG userSignPinMaxTries;
    CK_ULONG userSignPinFailedTries;
    CK_BBOOL pukInitialized;
    CK_ULONG pukMaxTries;
    CK_ULONG pukFailedTries;
    CK_BBOOL flag10;
    CK_BBOOL pukEnabled;
    PinPolicy userPinPolicy;
    PinPolicy userSignPinPolicy;
    CK_ULONG channelState; /* 2 or 3: secure messaging is on */
} ExtendedInfo;

typedef struct ChannelSettings
{
    CK_BBOOL enable; /* CK_FALSE closes the channel */
    CK_BBOOL confirmationMode;
    CK_OBJECT_HANDLE hKey;      /* the host's public key on the token; 0 opens a channel at every login instead */
    CK_BYTE hostPrivateKey[32]; /* of hKey, big-endian */
} ChannelSettings;

/* Quarn PKI tokens. */
#define VK_CTRL_PKI_SET_COMPLEXITY 13UL   /* in: PersonalizationData, for the next C_InitToken */
#define VK_CTRL_PKI_GET_COMPLEXITY 16UL   /* out: PersonalizationData */
#define VK_CTRL_PKI_ERASE_CARD 17UL       /* no data; for the SO */
#define VK_CTRL_PKI_GET_PIN_COUNTERS 26UL /* out: VK_PKI_PIN_COUNTERS */
#define VK_CTRL_PKI_GET_CHALLENGE 27UL    /* out: 8 bytes, for a login as CKU_VK_SO_RESPONSE */
#define VK_CTRL_PKI_UNLOCK_USER_PIN 33UL  /* no data; for the SO */

#define VK_CTRL_BIOMETRIC_ENROLL_AUTO 0x800BUL                  /* no data */
#define VK_CTRL_BIOMETRIC_GET_SUPPORTED 0x800CUL                /* in and out: VK_BIOMETRIC_SUPPORT */
#define VK_CTRL_BIOMETRIC_GET_AUTHTYPE 0x800DUL                 /* out: 1 byte, 0x20, 0x23, 0x24 or 0x25 */
#define VK_CTRL_BIOMETRIC_GET_ENROLLED_FINGERS_INDEXES 0x800EUL /* out: 1 byte for each finger */
#define VK_CTRL_BIOMETRIC_GET_PUBLIC_DATA 0x800FUL              /* in: a finger's index; out: its public data */
#define VK_CTRL_BIOMETRIC_ENROLL_FINGER 0x8010UL                /* in: VK_BIOMETRIC_ENROLLMENT */
#define VK_CTRL_BIOMETRIC_DELIST_FINGER 0x8011UL                /* in: 1 to 10 indexes */

/* Values of UserPinType. */
#define VK_PKI_USER_PIN 1U
#define VK_PKI_USER_FINGER 3U
#define VK_PKI_USER_PIN_OR_FINGER 4U
#define VK_PKI_USER_PIN_AND_FINGER 5U

/*
 * The personalisation profile: the same 145 bytes on every platform, numbers little-endian. A field with a value in
 * brackets takes that value when it is left 0 or 255. Flags are 0 or 1. Reserved fields are named by their offsets.
 */
#pragma pack(push, 1)
typedef struct PersonalizationData
{
    CK_BYTE State;
    CK_BYTE Reserved1[2];
    CK_BYTE UserMaxAttempts; /* 1 to 15 [15] */
    CK_BYTE Reserved4;
    CK_BYTE AdminMaxAttempts; /* 1 to 15 [15] */
    CK_BYTE AdminIsChalResp;  /* the SO's secret is a DES key of 8 bytes */
    uint32_t UserPinType;     /* [VK_PKI_USER_PIN] */
    CK_BYTE Reserved11;
    CK_BYTE UserMinChars; /* this and the next: 4 to 16 [4] */
    CK_BYTE UserMaxChars;
    CK_BYTE UserMinAlphaChars; /* this and the next four: 0 to 16 [0] */
    CK_BYTE UserMinLowerChars;
    CK_BYTE UserMinUpperChars;
    CK_BYTE UserMinDigits;
    CK_BYTE UserMinNonAlphaChars;
    CK_BYTE Reserved19;
    CK_BYTE AdminMinChars; /* the SO's seven, like the user's */
    CK_BYTE AdminMaxChars;
    CK_BYTE AdminMinAlphaChars;
    CK_BYTE AdminMinLowerChars;
    CK_BYTE AdminMinUpperChars;
    CK_BYTE AdminMinDigits;
    CK_BYTE AdminMinNonAlphaChars;
    uint32_t Reserved27;
    uint32_t PinValidityDays;   /* 0: no limit */
    CK_BYTE AllowCardWipe;      /* reported as the card was made; a profile cannot change it */
    CK_BYTE BioImageQuality;    /* up to 100 [50] */
    uint32_t BioFalseMatchRate; /* 21474836, 2147483, 214748, 21474 or 2147 [214748] */
    CK_BYTE BioMaxFingers;      /* 1 to 10 [1] */
    CK_BYTE Reserved42;
    CK_BYTE Reserved43;
    CK_BYTE UserMustChangeAfterUnlock;
    CK_BYTE UserMaxRepeatingPin; /* this and the next three: 1 to 16 [16] */
    CK_BYTE UserMaxSequencePin;
    CK_BYTE AdminMaxRepeatingPin;
    CK_BYTE AdminMaxSequencePin;
    CK_BYTE Reserved49[63];
    CK_BYTE Reserved112;
    CK_BYTE BioType; /* 1 to 3 [1] */
    CK_BYTE UserMustChangeAfterFirstUse;
    CK_CHAR StartDate[8]; /* YYYYMMDD in UTC: when the token was initialised or a PIN last changed */
    CK_BYTE Reserved123;
    uint32_t SecureMessagingMode; /* 0 none, 1 Diffie-Hellman, 2 elliptic-curve Diffie-Hellman [0] */
    CK_BYTE NewAdminPinLength;    /* up to 16; with 0 the SO PIN of C_InitToken stays in force [0] */
    CK_BYTE NewAdminPin[16];
} PersonalizationData;
#pragma pack(pop)

/* The tries that remain; 0xFF where the card has no such object. */
typedef struct VK_PKI_PIN_COUNTERS
{
    CK_BYTE bUserPin;
    CK_BYTE bBiometric;
    CK_BYTE bSo;
} VK_PKI_PIN_COUNTERS;

typedef struct VK_BIOMETRIC_SUPPORT
{
    CK_BBOOL bSupported;
    CK_ULONG ulUserPinType;
    CK_ULONG ulDataLen; /* in: the room at pData; out: the length of the card's biometric data */
    CK_BYTE_PTR pData;  /* may be null */
} VK_BIOMETRIC_SUPPORT;

/* The three values go to the card unchanged, under the tags 82, 81 and 84. */
typedef struct VK_BIOMETRIC_ENROLLMENT
{
    CK_BYTE bFingerIndex;
    CK_BYTE_PTR pReferenceData;
    CK_ULONG ulReferenceDataLen;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pMatcherName;
    CK_ULONG ulMatcherNameLen;
} VK_BIOMETRIC_ENROLLMENT;

/*
 * An input record must have exactly its size in *pulDataLen (else CKR_DATA_LEN_RANGE). For output, *pulDataLen
 * always receives the size: a null pData only asks for it, and a short buffer gives CKR_BUFFER_TOO_SMALL.
 */
CK_RV CK_SPEC C_vkCtrl(CK_SLOT_ID slotID, CK_ULONG operation, CK_VOID_PTR pData, CK_ULONG_PTR pulDataLen);

/* ---- What a reader holds: VK_GetTokenProperties ---- */

#define VK_APPLET_FX1 1UL
#define VK_APPLET_FX2 2UL
#define VK_APPLET_QUARN 3UL
#define VK_APPLET_DATASTORE 4UL
#define VK_APPLET_UNHANDLED 5UL
#define VK_APPLET_PLATFORM 6UL
#define VK_APPLET_PLATFORM_ATR 7UL

/* Every length receives the real size. A null pointer only asks for it; a short buffer is left untouched. */
typedef struct VK_TOKEN_PROPERTIES
{
    CK_BYTE_PTR pATR;
    CK_ULONG ulATRLen;
    CK_CHAR_PTR pIsdText; /* not terminated */
    CK_ULONG ulIsdTextLen;
    CK_BYTE_PTR pCardId;
    CK_ULONG ulCardIdLen;
    CK_ULONG ulProductionDate; /* seconds since 1970, UTC */
    CK_ULONG ulAppletCount;
    CK_ULONG_PTR pAppletTypes; /* VK_APPLET_ codes */
} VK_TOKEN_PROPERTIES;

CK_RV CK_SPEC VK_GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES* pProperties);

/* ---- Extensions ---- */

/*
 * Each function is exported under two names; only the short one leaves a line in the call trace. Those that take a
 * session need C_Initialize. Certificates, requests and messages are DER.
 *
 * An output given as a pointer to a pointer is allocated by the module and released with vkPKCS11xFreeBuffer. Text
 * ends with a zero byte, which its length includes. On failure nothing is stored.
 */
#define VK_EXTENSION(name, shortName, parameters)                                                                      \
    CK_RV CK_SPEC name parameters;                                                                                     \
    CK_RV CK_SPEC shortName parameters

/* A null pointer is allowed. */
VK_EXTENSION(vkPKCS11xFreeBuffer, freeBuffer, (CK_BYTE_PTR buffer));

/*
 * With CK_TRUE, and no other value, the token computes the GOST R 34.11-94 digests of vkPKCS11xPKCS7Sign, of the
 * verifications on the token, and of the requests and certificates that it signs. It holds for the whole process.
 */
VK_EXTENSION(vkPKCS11xUseHardwareHash, useHardwareHash, (CK_BBOOL hardware));

/* Flags of the PKCS#7 functions. */
#define VK_PKCS7_DETACHED 0x01UL      /* the content stays out of the message */
#define VK_PKCS7_HARDWARE_HASH 0x02UL /* the token computes the digest */
#define VK_PKCS7_USE_TIME 0x04UL      /* signs with the mechanism parameter "useTime", if the token takes it */
#define VK_PKCS7_DATA_IS_HASH 0x08UL  /* the data is the content's 32-byte digest; the message is detached */

/*
 * Signs with a GOST R 34.10-2001 key, without signed attributes. A privateKey of 0 is the one key with the
 * certificate's CKA_ID. The certificate objects in `certificates` (may be null) are added to the message.
 * When the token refuses to sign, here and below, the result is CKR_FUNCTION_FAILED.
 */
VK_EXTENSION(vkPKCS11xPKCS7Sign, pkcs7Sign,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_OBJECT_HANDLE signCertificate,
              CK_BYTE_PTR* envelope, CK_ULONG_PTR envelopeLength, CK_OBJECT_HANDLE privateKey,
              CK_OBJECT_HANDLE_PTR certificates, CK_ULONG certificatesLength, CK_ULONG flags));

/* Takes the certificate as bytes, needs privateKey, hashes in software, and honours VK_PKCS7_DETACHED alone. */
VK_EXTENSION(vkPKCS11xPKCS7SignEx, pkcs7SignEx,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signCertificate,
              CK_ULONG signCertificateLength, CK_BYTE_PTR* envelope, CK_ULONG_PTR envelopeLength,
              CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE_PTR certificates, CK_ULONG certificatesLength,
              CK_BYTE flags));

/*
 * Checks the signatures in software, with the certificates that the message itself carries.
 * IT DOES NOT CHECK THE SIGNER'S CHAIN: anyone can make a message that passes, so the application must judge the
 * signer. `data` is the content of a detached message, and otherwise null; if given, it is what gets checked.
 */
VK_EXTENSION(vkPKCS11xPKCS7Verify, pkcs7Verify,
             (CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data, CK_ULONG dataLength));

/*
 * The same on the token, for exactly one signer with a GOST R 34.10-2001 key; nor does it check the chain. Honours
 * VK_PKCS7_HARDWARE_HASH. The signer's public key stays behind as an object of the session.
 */
VK_EXTENSION(vkPKCS11xPKCS7VerifyHW, pkcs7VerifyHW,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data,
              CK_ULONG dataLength, CK_ULONG flags));

/* vkPKCS11xCheckCertSignature of the signer's certificate against trustedSigner, then vkPKCS11xPKCS7VerifyHW. */
VK_EXTENSION(vkPKCS11xPKCS7TrustedVerifyHW, pkcs7TrustedVerifyHW,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR data,
              CK_ULONG dataLength, CK_BYTE_PTR trustedSigner, CK_ULONG trustedSignerLen, CK_ULONG flags));

/*
 * Verifies nothing. An output that the message lacks is left untouched, so set both pointers to null first: the
 * certificate unless there is exactly one signer and its certificate is inside, the content if detached or empty.
 */
VK_EXTENSION(vkPKCS11xPKCS7Parse, pkcs7Parse,
             (CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert, CK_ULONG_PTR signerCertLen,
              CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength));

/*
 * Also copies the one signer's signature (64 bytes for GOST). *signatureLength is its room and is never written. With
 * CKR_BUFFER_TOO_SMALL the certificate and the content have been stored, and must be released.
 */
VK_EXTENSION(vkPKCS11xPKCS7ParseEx, pkcs7ParseEx,
             (CK_BYTE_PTR envelope, CK_ULONG envelopeLength, CK_BYTE_PTR* signerCert, CK_ULONG_PTR signerCertLen,
              CK_BYTE_PTR* attachedData, CK_ULONG_PTR dataLength, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength));

/* The whole of a certificate object as text. */
VK_EXTENSION(vkPKCS11xGetCertificateInfo, getCertificateInfo,
             (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, CK_CHAR_PTR* certificateInfo,
              CK_ULONG_PTR certificateInfoLength));

/* A certificate's signature algorithm, validity, subject and key as text. */
VK_EXTENSION(vkPKCS11xGetCertificateInfoEx, getCertificateInfoEx,
             (CK_BYTE_PTR certificate, CK_ULONG certificateLength, CK_CHAR_PTR* certificateInfo,
              CK_ULONG_PTR certificateInfoLength));

/* Values of dataId. A name is one line of UTF-8 text; the serial number is its magnitude, big-endian. */
#define VK_X509_SUBJECT 1
#define VK_X509_ISSUER 2
#define VK_X509_SERIAL 3

VK_EXTENSION(vkPKCS11xGetCertificateAttribute, getCertificateAttribute,
             (CK_BYTE_PTR x509data, CK_ULONG dataLength, CK_BYTE dataId, CK_BYTE_PTR* outputdata,
              CK_ULONG_PTR outputdatalength));

/*
 * Verifies the chain from a certificate object to a trusted root, in software and at the current time;
 * CKR_GENERAL_ERROR if it does not hold. certificateChain (may be null) are untrusted intermediates. Unless crls is
 * null, every certificate of the chain must be covered by one of them.
 */
VK_EXTENSION(vkPKCS11xCertVerify, certVerify,
             (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificateToVerify, CK_OBJECT_HANDLE_PTR trustedCertificates,
              CK_ULONG trustedCertificatesLength, CK_OBJECT_HANDLE_PTR certificateChain,
              CK_ULONG certificateChainLength, CK_BYTE_PTR* crls, CK_ULONG_PTR crlsLengths, CK_ULONG crlsLength));

/*
 * Checks on the token that a GOST R 34.10-2001 key has signed the certificate: CKR_VK_CERT_SIGNATURE_INVALID if not.
 * Dates, names and extensions are not looked at. The signer's public key stays behind as an object of the session.
 */
VK_EXTENSION(vkPKCS11xCheckCertSignature, checkCertSignature,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR certToCheck, CK_ULONG certToCheckLength,
              CK_BYTE_PTR trustedSignerCert, CK_ULONG trustedSignerCertLength));

/*
 * Makes a PKCS#10 request for a GOST R 34.10-2001 key. A privateKey of 0 is the one key with the public key's CKA_ID.
 * The lists hold UTF-8 strings in pairs of name and value, and their lengths count strings; attributes and extensions
 * may be null. A subject's value may begin with "NUMERICSTRING:" or "UTF8STRING:". An extension's value is in
 * OpenSSL's configuration syntax, and its further lines are the sections that it refers to.
 */
VK_EXTENSION(vkPKCS11xCreateCSR, createCSR,
             (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
              CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
              CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength));

/*
 * With CKM_GOSTR3410, or for an RSA key of up to 2048 bits with CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
 * CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS or CKM_RSA_PKCS (SHA-1).
 */
VK_EXTENSION(vkPKCS11xCreateCSREx, createCSREx,
             (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
              CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey, CK_CHAR_PTR* attributes,
              CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength,
              CK_MECHANISM_PTR mechanism));

/* Through the caller's function list, which may be another module's. No other call is affected. */
VK_EXTENSION(vkPKCS11xCreateCSREx2, createCSREx2,
             (CK_FUNCTION_LIST_PTR functionList, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR* dn,
              CK_ULONG dnLength, CK_BYTE_PTR* csr, CK_ULONG_PTR csrLength, CK_OBJECT_HANDLE privateKey,
              CK_CHAR_PTR* attributes, CK_ULONG attributesLength, CK_CHAR_PTR* extensions, CK_ULONG extensionsLength,
              CK_MECHANISM_PTR mechanism));

/* Checks a request's signature with its own key, in software: CKR_SIGNATURE_INVALID if it does not hold. */
VK_EXTENSION(vkPKCS11xVerifyReq, verifyReq, (CK_BYTE_PTR csr, CK_ULONG csrLength));

/* With an RSA mechanism the token checks it, with the object publicKey in place of the request's own key. */
VK_EXTENSION(vkPKCS11xVerifyReqEx, verifyReqEx,
             (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_BYTE_PTR csr, CK_ULONG csrLength,
              CK_MECHANISM_PTR mechanism));

/*
 * Verifies a request and issues its certificate under a GOST R 34.10-2001 key, valid from now. EVERY EXTENSION OF THE
 * REQUEST IS COPIED, also one that makes it an authority. `serial` is decimal text, or hexadecimal after "0x".
 * Without issuerDN the issuer is the subject.
 */
VK_EXTENSION(vkPKCS11xGenCert, genCert,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
              CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength, CK_ULONG days,
              CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength));

/* The mechanism both verifies the request, as vkPKCS11xVerifyReqEx does with publicKey, and signs the certificate. */
VK_EXTENSION(vkPKCS11xGenCertEx, genCertEx,
             (CK_SESSION_HANDLE session, CK_BYTE_PTR csr, CK_ULONG csrLength, CK_OBJECT_HANDLE privateKey,
              CK_OBJECT_HANDLE publicKey, CK_CHAR_PTR serial, CK_CHAR_PTR* issuerDN, CK_ULONG issuerDNLength,
              CK_ULONG days, CK_BYTE_PTR* certificate, CK_ULONG_PTR certificateLength, CK_MECHANISM_PTR mechanism));

/*
 * GOST TLS 1.0, as client or as server, with a GOST R 34.10-2001 key that stays on the token. The application carries
 * the traffic: it passes in what the peer sent, and sends what comes out. One thread at a time may use a connection.
 *
 * ANY PEER CERTIFICATE IS ACCEPTED, and a client may present none. Check the result of vkPKCS11xSslGetPeerCertificate
 * yourself before you send or believe any data.
 *
 * The length of an output brings the buffer's capacity in and takes the size out. When the buffer is too small the
 * result is CKR_HOST_MEMORY with the size needed, and nothing is lost: the next call hands the bytes out, with the
 * result that belongs to them, and does not read its own input. Records wait for the next ...Continue or ...EncodeData,
 * plain text for the next ...DecodeData.
 */

/*
 * Opens a connection and takes the first step of its handshake, as a server when `serverMode` is CK_TRUE.
 * `certificate` is an object on the token; a `privateKey` of 0 means the key with the certificate's CKA_ID. A client's
 * key must be allowed to sign, a server's to derive. The session and the key must stay valid until the connection is
 * closed. `data` is what the peer has sent so far, if anything.
 *
 * CKR_OK                the handshake is complete; send the output
 * CKR_VK_TLS_WANT_READ  send the output, and give the peer's answer to ...Continue
 * CKR_FUNCTION_FAILED   the connection is of no further use
 *
 * Whatever the result, a `*context` that is not null must be closed.
 */
VK_EXTENSION(vkPKCS11xSslEstablishConnectionBegin, TLSEstablishConnectionBegin,
             (void** context, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate, CK_OBJECT_HANDLE privateKey,
              CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR dataOut, CK_ULONG_PTR dataOutLength,
              CK_BBOOL serverMode));

/* The next step of the handshake, with the same `serverMode` and the same results. */
VK_EXTENSION(vkPKCS11xSslEstablishConnectionContinue, TLSEstablishConnectionContinue,
             (void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut, CK_ULONG_PTR dataOutLength,
              CK_BBOOL serverMode));

/* Turns at least one byte of data into records: one for every 16366 bytes, each 9 bytes longer than its data. */
VK_EXTENSION(vkPKCS11xSslEncodeData, TLSEncodeData,
             (void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
              CK_ULONG_PTR dataOutLength));

/*
 * Turns at least 5 bytes of records into data. An incomplete record waits for its rest. Records without data and the
 * peer's close give CKR_OK and no output; a damaged record or a fatal alert gives CKR_FUNCTION_FAILED, for good.
 */
VK_EXTENSION(vkPKCS11xSslDecodeData, TLSDecodeData,
             (void* context, CK_BYTE_PTR dataIn, CK_ULONG dataInLength, CK_BYTE_PTR dataOut,
              CK_ULONG_PTR dataOutLength));

/* CKR_FUNCTION_FAILED when the peer has presented none. It proves nothing until the handshake is complete. */
VK_EXTENSION(vkPKCS11xSslGetPeerCertificate, TLSGetPeerCertificate,
             (void* context, CK_BYTE_PTR certificate, CK_ULONG_PTR certificateLength));

/* That certificate's GOST R 34.10-2001 key as a token's CKA_VALUE: x then y, each 32 bytes little-endian. */
VK_EXTENSION(vkPKCS11xSslGetPeerPublicKeyValue, TLSGetPeerPublicKeyValue,
             (void* context, CK_BYTE_PTR publicKeyValue, CK_ULONG_PTR publicKeyValueLength));

/* Releases the connection without a word to the peer. From then on its context gives CKR_ARGUMENTS_BAD. */
VK_EXTENSION(vkPKCS11xSslCloseConnection, TLSCloseConnection, (void* context));

#undef VK_EXTENSION

#ifdef _WIN32
#pragma pack(pop, vkpkcs11)
#endif

#ifdef __cplusplus
}
#endif

#ifdef __ELF__
#pragma GCC visibility pop
#endif

#endif
