// A program that ends while one of its threads is inside C_Initialize, holding the module's lock, and a DLL of its
// own finalises the module at the end: by then the system has ended that thread, and what it held stays held.
// ExitingHost MODULE PROBE RESULT exits with 3, and the DLL leaves what C_Finalize returned in the shared memory whose
// inherited handle is RESULT.
#include <windows.h>

#include <vkPKCS11.h>

#include <winscard.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The thread's C_Initialize waits at the card for the transaction that the program holds on it.
DWORD WINAPI Initialize(void* functions)
{
    static_cast<CK_FUNCTION_LIST*>(functions)->C_Initialize(nullptr);
    return 0;
}

template <class Function>
Function* Find(HMODULE module, const char* name)
{
    return module ? reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

} // namespace

int main(int argumentCount, char** arguments)
{
    if (argumentCount != 4)
        return 1;
    const HMODULE module = LoadLibraryA(arguments[1]);
    const HMODULE probe = LoadLibraryA(arguments[2]);
    const HMODULE cards = LoadLibraryA("winscard.dll"); // the one that the module uses
    const auto getFunctionList = Find<CK_RV(CK_FUNCTION_LIST**)>(module, "C_GetFunctionList");
    const auto finalizeAtUnload = Find<void(CK_RV*)>(probe, "FinalizeAtUnload");
    const auto establish = Find<decltype(SCardEstablishContext)>(cards, "SCardEstablishContext");
    const auto connect = Find<decltype(SCardConnectA)>(cards, "SCardConnectA");
    const auto begin = Find<decltype(SCardBeginTransaction)>(cards, "SCardBeginTransaction");
    CK_FUNCTION_LIST* functions = nullptr;
    if (!getFunctionList || !finalizeAtUnload || !establish || !connect || !begin ||
        getFunctionList(&functions) != CKR_OK)
        return 1;

    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (establish(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        connect(context, "Simulated reader 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                &protocol) != SCARD_S_SUCCESS ||
        begin(card) != SCARD_S_SUCCESS)
        return 1;

    const auto shared = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(arguments[3], nullptr, 10)));
    void* finalized = MapViewOfFile(shared, FILE_MAP_WRITE, 0, 0, sizeof(CK_RV));
    if (!finalized)
        return 1;
    finalizeAtUnload(static_cast<CK_RV*>(finalized));
    if (!CreateThread(nullptr, 0, Initialize, functions, 0, nullptr))
        return 1;
    Sleep(300); // for the thread to reach the card
    ExitProcess(3);
}
