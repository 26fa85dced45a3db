// The life of the API object, and the calls that concern the module as a whole.
#include "API.h"

#include "Platform/CryptoLibrary.h"
#include "Platform/Departure.h"
#include "Platform/Platform.h"
#include "ProtectedAuthentification.h"
#include "Slot.h"
#include "Software/SWCryptoFactory.h"
#include "Software/SWDigestFactory.h"
#include "Tools/ConditionVariable.h"
#include "Tools/Functions.h"
#include "Tools/Thread.h"

namespace vk {
namespace {

constexpr CK_VERSION kLibraryVersion = {2, 1};
constexpr std::string_view kLibraryDescription = "Velkor PKCS#11 module";

// How long an exiting process is held up by a call that waits for a card, a keypad or a finger.
constexpr std::chrono::seconds kPatienceAtExit(2);

template <class Function>
uintptr_t AddressOf(Function* function)
{
    return reinterpret_cast<uintptr_t>(function);
}

// The module always uses its own locks, so it can accept a caller's only along with leave to do that.
void CheckMutexCallbacks(const CK_C_INITIALIZE_ARGS& arguments)
{
    Log("%s: Create %d destroy %d lock %d unlock %d\n", AddressOf(arguments.CreateMutex),
        AddressOf(arguments.DestroyMutex), AddressOf(arguments.LockMutex), AddressOf(arguments.UnlockMutex));

    const unsigned given = (arguments.CreateMutex ? 0x1 : 0) | (arguments.DestroyMutex ? 0x2 : 0) |
                           (arguments.LockMutex ? 0x4 : 0) | (arguments.UnlockMutex ? 0x8 : 0);
    if (given != 0x0 && given != 0xF) {
        Log("%s: fcnmap is not 0x00 or 0x0F (it is 0x%02.2X)\n", given);
        throw Error(CKR_ARGUMENTS_BAD);
    }
    Require(given == 0x0 || (arguments.flags & CKF_OS_LOCKING_OK), CKR_CANT_LOCK);
}

CK_FLAGS ReadInitFlags(const CK_C_INITIALIZE_ARGS* pArguments)
{
    if (!pArguments)
        return 0;
    if (pArguments->pReserved) {
        Log("%s: pReserved is not null\n");
        throw Error(CKR_ARGUMENTS_BAD);
    }
    if (pArguments->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
        throw Error(CKR_NEED_TO_CREATE_THREADS);
    CheckMutexCallbacks(*pArguments);
    return pArguments->flags;
}

} // namespace

// A union, so that the object is destroyed only where no thread can be using it.
union API::Holder {
    Holder() : api() {}
    ~Holder()
    {
        switch (platform::GetDeparture()) {
        case platform::Departure::Unload:
            api.~API();
            break;
        case platform::Departure::Exit:
            api.FinalizeAtExit();
            break;
        case platform::Departure::ExitWithoutThreads:
            break;
        }
    }

    API api;
};

API::Holder API::s_Holder;

API& API::Instance() noexcept
{
    return s_Holder.api;
}

API::API() : m_AttributeSizes(AttributeFactory::MakeAttributeSizeTable())
{
    LoadCryptoLibrary();
    m_pSlotManager = std::make_unique<SlotManager>();
}

API::~API()
{
    Log("%s: \n-----------------------\n~API call start\n--------------------\n");
    InDestructor([this] { m_pSlotManager->Stop(); });
    Log("%s: SlotManager stopped ...\n");
    Log("%s: Resetting SlotManager ...\n");
    m_pSlotManager.reset();
    Log("%s: SlotManager reseted...\n");
    // With the slots gone no operation is left to use what the software keeps.
    SWDigestFactory::ReleaseAlgorithms();
    SWCryptoFactory::ReleaseAlgorithms();
    ReleaseCryptoLibrary();
    Log("%s: Destroying log mutex ...\n");
    Log("%s: \n-----------------------\n~API call end\n--------------------\n");
}

// Takes the watcher and the application's threads out of OpenSSL and PC/SC before the process tears those down.
// Finalising waits for every call in progress, and one of them may be the very call that is exiting.
void API::FinalizeAtExit() noexcept
{
    // A forked child has none of its parent's threads, and their card connections are not its to close.
    if (m_InitializingProcess != platform::ProcessId())
        return;
    // Cleared first: the host's own exit handlers are to be turned away, not queued behind a wait that may never end.
    if (!m_Initialized.exchange(false))
        return;
    InDestructor([this] {
        // Shared, since an abandoned thread still reports to it after this call has returned.
        struct Progress
        {
            Mutex mutex;
            ConditionVariable changed;
            bool finished = false;
        };
        const auto progress = std::make_shared<Progress>();
        Thread thread([this, progress] {
            InDestructor([this] { StopSlotManager(); });
            const Mutex::Guard guard(progress->mutex);
            progress->finished = true;
            progress->changed.NotifyAll();
        });
        std::unique_lock lock(progress->mutex);
        const bool finished = progress->changed.WaitFor(lock, kPatienceAtExit, [&] { return progress->finished; });
        lock.unlock();
        if (finished)
            thread.Join();
        else
            thread.Abandon();
    });
}

void API::StopSlotManager()
{
    Log("%s: Stopping SlotManager ...\n");
    m_pSlotManager->Stop();
    Log("%s: SlotManager stopped...\n");
}

void API::CheckInitialized(SourcePosition where) const
{
    Require(m_Initialized.load(), CKR_CRYPTOKI_NOT_INITIALIZED, where);
}

CK_RV API::C_Initialize(CK_VOID_PTR pInitArgs)
{
    return ResultOf([&] {
        const Mutex::Guard guard(m_InitializationLock);
        if (m_Initialized)
            throw Error(CKR_CRYPTOKI_ALREADY_INITIALIZED);

        const CK_FLAGS flags = ReadInitFlags(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        m_pSlotManager->SetInitFlags(flags);
        if (flags & CKF_VK_DEVELOPER_MODE)
            Log("%s: Running in developer mode\n");

        Log("%s: Starting slot manager...\n");
        m_pSlotManager->Start();
        m_InitializingProcess = platform::ProcessId();
        m_Initialized = true;
    });
}

CK_RV API::C_Finalize(CK_VOID_PTR pReserved)
{
    Log("%s: \n-----------------------\nC_Finalize call start\n--------------------\n");
    const Mutex::Guard guard(m_InitializationLock);
    if (m_Initialized && pReserved)
        return CKR_ARGUMENTS_BAD;

    const CK_RV result = Guarded([&] {
        StopSlotManager();
        m_Initialized = false;
        // The sessions are closed, so nothing is left to reuse them before the next C_Initialize.
        SWDigestFactory::ReleaseSpareContexts();
    });
    Log("%s: \n-----------------------\nC_Finalize call end\n--------------------\n");
    return result;
}

CK_RV API::FinalizeWithoutThreads(CK_VOID_PTR pReserved) noexcept
{
    if (pReserved)
        return m_Initialized ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED;
    return m_Initialized.exchange(false) ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV API::C_GetInfo(CK_INFO_PTR pInfo)
{
    return Guarded([&] {
        Require(pInfo, CKR_ARGUMENTS_BAD);
        *pInfo = {};
        pInfo->cryptokiVersion = kCryptokiVersion;
        pInfo->libraryVersion = kLibraryVersion;
        CopyBlankPadded(kManufacturer, pInfo->manufacturerID);
        CopyBlankPadded(kLibraryDescription, pInfo->libraryDescription);
    });
}

CK_RV API::C_vkCtrl(CK_SLOT_ID slotID, CK_ULONG operation, CK_VOID_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return Guarded([&] {
        BIOSupport& biometrics = m_pSlotManager->GetProtectedAuthentification().GetBIOSupport();
        switch (operation) {
        case VK_CTRL_SET_MOUNT_INFO:
            return m_pSlotManager->SetMountInfo();
        case VK_CTRL_GET_MOUNT_INFO:
            return m_pSlotManager->GetMountInfo();
        case VK_CTRL_BIOMETRIC_SET_CONTEXT:
            Require(!pulDataLen, CKR_ARGUMENTS_BAD);
            return biometrics.SetCallerContext(pData);
        case VK_CTRL_BIOMETRIC_SET_LIBRARY:
            Require(pulDataLen, CKR_ARGUMENTS_BAD);
            return biometrics.SetLibrary(pData, *pulDataLen);
        default:
            return TokenIn(slotID)->Control(operation, pData, pulDataLen);
        }
    });
}

CK_RV API::VK_GetTokenProperties(const char* pReaderName, VK_TOKEN_PROPERTIES* pProperties)
{
    const auto call = [&] {
        Require(pReaderName && pProperties, CKR_ARGUMENTS_BAD);
        m_pSlotManager->GetTokenProperties(pReaderName, *pProperties);
    };
    return Guarded(call, kNoLine);
}

std::string API::GetAppletNameBySession(CK_SESSION_HANDLE hSession)
{
    try {
        return SlotOf(hSession)->GetAppletName();
    } catch (...) {
        Log("%s: Cannot find slot for session : %ld\n", hSession);
        return {};
    }
}

std::string API::GetAppletNameBySlot(CK_SLOT_ID slotID)
{
    try {
        return m_pSlotManager->GetSlot(slotID, false)->GetAppletName();
    } catch (...) {
        Log("%s: Cannot find slot: %ld\n", slotID);
        return {};
    }
}

} // namespace vk
