// Takes a token from the factory to its first signature: initialises it, generates an RSA key pair and signs a file.
// WHATEVER THE TOKEN HELD IS ERASED. `./dev demo` runs this against a simulated one.

#include <vkPKCS11.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Prepares a token and signs one file with a key generated on it. The steps build on each other:
// InitializeToken returns a session with the user logged in, GenerateKeyPair creates the key
// through it, and SignFile signs with that key in the same session. CHECK and Fail end the process
// on the first error, so each step may rely on the ones before it.
#define COUNT(array) (sizeof(array) / sizeof *(array))
// Expands to two arguments or two initialisers, since PKCS #11 takes text with a length and no
// terminator. It evaluates the text twice.
#define TEXT_AND_LENGTH(text) (CK_UTF8CHAR*)(text), (CK_ULONG)strlen(text)
#define CHECK(call) Check(call, #call)

static void Check(CK_RV rv, const char* call)
{
    if (rv != CKR_OK) {
        fprintf(stderr, "%s failed with 0x%lX\n", call, rv);
        exit(EXIT_FAILURE);
    }
}

static void Fail(const char* path)
{
    perror(path);
    exit(EXIT_FAILURE);
}

static CK_SLOT_ID FindToken(void)
{
    CK_SLOT_ID slots[20];
    // Goes in as the room in the array and comes back as the number of slots. More than 20 make
    // the call fail.
    CK_ULONG count = COUNT(slots);
    CHECK(C_GetSlotList(CK_TRUE, slots, &count));
    // With several tokens present the program stops before it erases any of them.
    if (count != 1) {
        fprintf(stderr, "Expected one token, found %lu\n", count);
        exit(EXIT_FAILURE);
    }
    return slots[0];
}

// Returns a session in which the user is logged in.
static CK_SESSION_HANDLE InitializeToken(CK_SLOT_ID slot, const char* soPin, const char* userPin)
{
    CK_UTF8CHAR label[] = "Demo token                      "; // 32 bytes, padded with blanks
    CHECK(C_InitToken(slot, TEXT_AND_LENGTH(soPin), label));

    CK_SESSION_HANDLE session;
    // Opened only now, because C_InitToken is refused while a session with the token is open. It
    // must be read-write for the login of the security officer and for creating token objects.
    CHECK(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session));
    CHECK(C_Login(session, CKU_SO, TEXT_AND_LENGTH(soPin)));
    CHECK(C_InitPIN(session, TEXT_AND_LENGTH(userPin)));
    // The officer sets the user's PIN but can't use private objects. One role has to log out
    // before the other can log in.
    CHECK(C_Logout(session));
    CHECK(C_Login(session, CKU_USER, TEXT_AND_LENGTH(userPin)));
    return session;
}

// Returns the private key. The templates name no CKA_CLASS: the module sets it, and refuses a caller's.
static CK_OBJECT_HANDLE GenerateKeyPair(CK_SESSION_HANDLE session)
{
    // The templates hold pointers to these variables, which must live until C_GenerateKeyPair
    // returns.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG bits = 2048;
    CK_BYTE id[] = {0x01};
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},
        {CKA_LABEL, TEXT_AND_LENGTH("Demo key")},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},          {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, id, sizeof id},       {CKA_LABEL, TEXT_AND_LENGTH("Demo key")},
    };

    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE publicKey, privateKey;
    CHECK(C_GenerateKeyPair(session, &mechanism, publicTemplate, COUNT(publicTemplate), privateTemplate,
                            COUNT(privateTemplate), &publicKey, &privateKey));
    return privateKey;
}

static void SignFile(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const char* path, const char* signaturePath)
{
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    CHECK(C_SignInit(session, &mechanism, key));

    FILE* file = fopen(path, "rb");
    if (!file)
        Fail(path);
    CK_BYTE piece[4096];
    // A file of 10,000 bytes arrives as 4096, 4096 and 1808. fread returns 0 at the end and on an
    // error alike, so ferror has to tell them apart afterwards.
    for (size_t size; (size = fread(piece, 1, sizeof piece, file)) > 0;)
        CHECK(C_SignUpdate(session, piece, (CK_ULONG)size));
    if (ferror(file) || fclose(file) != 0)
        Fail(path);

    // An RSA signature is as long as the modulus: 2048 bits are 256 bytes. A larger key needs a
    // larger buffer.
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    CHECK(C_SignFinal(session, signature, &length));

    file = fopen(signaturePath, "wb");
    // Buffered bytes may reach the disk only in fclose, so its result counts as part of the
    // writing.
    if (!file || fwrite(signature, 1, length, file) != length || fclose(file) != 0)
        Fail(signaturePath);
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "Usage: sign-file SO-PIN USER-PIN FILE SIGNATURE\nErases the token!\n");
        return EXIT_FAILURE;
    }

    CHECK(C_Initialize(NULL));
    const CK_SESSION_HANDLE session = InitializeToken(FindToken(), argv[1], argv[2]);
    puts("Initialised the token");
    const CK_OBJECT_HANDLE key = GenerateKeyPair(session);
    puts("Generated an RSA key pair on it");
    SignFile(session, key, argv[3], argv[4]);
    printf("Signed %s\n", argv[3]);
    // Also ends the login and closes the session, which is why neither is done separately.
    CHECK(C_Finalize(NULL));
    return EXIT_SUCCESS;
}
