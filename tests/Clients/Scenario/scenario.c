// A client of the built library, as an application is one: it finds the one token in a real PC/SC service, logs in,
// searches, keeps a private data object, finds and reads it back, destroys it and logs out, and then checks that the
// token hides private objects again. Built with the sanitizers, it lets them watch the module and the reader driver
// on the path that stock clients take.

#include <vkPKCS11.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define COUNT(array) (sizeof(array) / sizeof *(array))
#define TEXT_AND_LENGTH(text) (CK_UTF8CHAR*)(text), (CK_ULONG)strlen(text)
#define CHECK(call) Check(call, #call)

static void Check(CK_RV rv, const char* call)
{
    if (rv != CKR_OK) {
        fprintf(stderr, "%s failed with 0x%lX\n", call, rv);
        exit(EXIT_FAILURE);
    }
}

static void Expect(int holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "Expected %s\n", what);
        exit(EXIT_FAILURE);
    }
}

static CK_ULONG Find(CK_SESSION_HANDLE session, CK_ATTRIBUTE* pattern, CK_ULONG count, CK_OBJECT_HANDLE* found,
                     CK_ULONG room)
{
    CK_ULONG total = 0;
    CHECK(C_FindObjectsInit(session, pattern, count));
    for (CK_ULONG got = 1; got > 0 && total < room; total += got)
        CHECK(C_FindObjects(session, found + total, room - total, &got));
    CHECK(C_FindObjectsFinal(session));
    return total;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: scenario USER-PIN\n");
        return EXIT_FAILURE;
    }

    CHECK(C_Initialize(NULL));
    CK_SLOT_ID slots[20];
    CK_ULONG slotCount = COUNT(slots);
    CHECK(C_GetSlotList(CK_TRUE, slots, &slotCount));
    Expect(slotCount == 1, "one token");

    CK_SESSION_HANDLE session;
    CHECK(C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session));
    CHECK(C_Login(session, CKU_USER, TEXT_AND_LENGTH(argv[1])));

    CK_OBJECT_HANDLE found[64];
    const CK_ULONG before = Find(session, NULL, 0, found, COUNT(found));

    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const char label[] = "Scenario";
    CK_BYTE value[1500];
    for (size_t i = 0; i < sizeof value; ++i)
        value[i] = (CK_BYTE)(i * 7 + 3);
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &data, sizeof data},  {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},  {CKA_LABEL, (void*)label, sizeof label - 1},
        {CKA_VALUE, value, sizeof value},
    };
    CK_OBJECT_HANDLE created;
    CHECK(C_CreateObject(session, object, COUNT(object), &created));

    CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, (void*)label, sizeof label - 1}};
    Expect(Find(session, byLabel, COUNT(byLabel), found, COUNT(found)) == 1, "the new object to be found");
    CK_BYTE copy[sizeof value];
    CK_ATTRIBUTE read = {CKA_VALUE, copy, sizeof copy};
    CHECK(C_GetAttributeValue(session, found[0], &read, 1));
    Expect(read.ulValueLen == sizeof value && memcmp(copy, value, sizeof value) == 0, "the value that was stored");

    // Logged out, the token hides the private object; logged in again, the destroyed one is gone for good.
    CHECK(C_Logout(session));
    Expect(Find(session, byLabel, COUNT(byLabel), found, COUNT(found)) == 0, "the private object to be hidden");
    CHECK(C_Login(session, CKU_USER, TEXT_AND_LENGTH(argv[1])));
    Expect(Find(session, byLabel, COUNT(byLabel), found, COUNT(found)) == 1, "the object to be found again");
    CHECK(C_DestroyObject(session, found[0]));
    Expect(Find(session, NULL, 0, found, COUNT(found)) == before, "as many objects as before");
    CHECK(C_Logout(session));

    CHECK(C_CloseSession(session));
    CHECK(C_Finalize(NULL));
    puts("Logged in, searched, kept, read and destroyed a private data object, and logged out");
    return EXIT_SUCCESS;
}
