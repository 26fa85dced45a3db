// What the DLL leaves in its host: an application may load it for each task and free it afterwards, thousands of
// times in one process, and call it from threads that come and go.
#include <windows.h>

#include "Library/LibraryTest.h"
#include "Library/Windows/Departure.h"
#include "Support/Hex.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::test {
namespace {

// Thread-local-storage indexes run out after about a thousand, and then the host can load no library that needs one.
// The lowest free index tells whether the module keeps one.
DWORD LowestFreeTlsIndex()
{
    const DWORD index = TlsAlloc();
    TlsFree(index);
    return index;
}

// Wine answers no handle count, so the handles are counted by asking each possible one for its flags.
size_t CountHandles()
{
    size_t count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++count;
    }
    return count;
}

// The C runtime may keep a heap of its own beside the process's.
size_t HeapBytesInUse()
{
    HANDLE heaps[64];
    const DWORD count = std::min<DWORD>(GetProcessHeaps(std::size(heaps), heaps), std::size(heaps));
    size_t bytes = 0;
    for (DWORD index = 0; index < count; ++index) {
        PROCESS_HEAP_ENTRY entry{};
        HeapLock(heaps[index]);
        while (HeapWalk(heaps[index], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                bytes += entry.cbData;
        }
        HeapUnlock(heaps[index]);
    }
    return bytes;
}

double BytesPerRound(size_t before, size_t after, int rounds)
{
    return (double(after) - double(before)) / rounds;
}

// SHA-1 of "abc" in a session of its own, on the calling thread.
void DigestInSoftware(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot)
{
    // FIPS 180-4.
    const Bytes expected = Hex("A9993E364706816ABA3E25717850C26C9CD0D89D");
    CK_SESSION_HANDLE session = 0;
    CK_MECHANISM mechanism{CKM_SHA_1, nullptr, 0};
    CK_BYTE data[] = {'a', 'b', 'c'};
    Bytes digest(20);
    CK_ULONG length = CK_ULONG(digest.size());
    EXPECT_RV(CKR_OK, functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
    EXPECT_RV(CKR_OK, functions->C_DigestInit(session, &mechanism));
    EXPECT_RV(CKR_OK, functions->C_Digest(session, data, sizeof(data), digest.data(), &length));
    EXPECT_EQ(digest, expected);
    EXPECT_RV(CKR_OK, functions->C_CloseSession(session));
}

// Host threads that live on while the library comes and goes, as the workers of a pool do. Each runs the task it is
// given, all at once, and waits for the next.
class ThreadPool
{
public:
    explicit ThreadPool(int size)
    {
        for (int index = 0; index < size; ++index)
            m_Threads.emplace_back([this] { Serve(); });
    }

    ~ThreadPool()
    {
        RunOnEach({});
        for (std::thread& thread : m_Threads)
            thread.join();
    }

    // An empty task ends the threads.
    void RunOnEach(std::function<void()> task)
    {
        std::unique_lock lock(m_Mutex);
        m_Task = std::move(task);
        m_Busy = m_Threads.size();
        ++m_Round;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Busy == 0; });
    }

private:
    void Serve()
    {
        for (uint64_t done = 0;;) {
            std::unique_lock lock(m_Mutex);
            m_Changed.wait(lock, [&] { return m_Round != done; });
            done = m_Round;
            const std::function<void()> task = m_Task;
            lock.unlock();
            if (task)
                task();
            lock.lock();
            --m_Busy;
            m_Changed.notify_all();
            if (!task)
                return;
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::function<void()> m_Task;
    uint64_t m_Round = 0;
    size_t m_Busy = 0;
    std::vector<std::thread> m_Threads;
};

class LibraryCycleTest : public LibraryTest
{
public:
    void Cycle()
    {
        const size_t threads = CountThreads();
        LoadAndInitialize();
        ASSERT_RV(CKR_OK, functions->C_Finalize(nullptr));
        Unload();
        ASSERT_TRUE(HasLeftTheProcess(threads));
    }
};

TEST_F(LibraryCycleTest, TwoThousandLoadsLeaveNothingBehind)
{
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 2000;
    // What the first cycles leave belongs to Windows, the C runtime and the simulated winscard.dll, which stays
    // loaded and keeps the thread records of a threading library of its own.
    for (int cycle = 0; cycle < kWarmUp && !HasFatalFailure(); ++cycle)
        Cycle();
    const DWORD tlsIndex = LowestFreeTlsIndex();
    const size_t handles = CountHandles();
    const size_t heapBytes = HeapBytesInUse();

    for (int cycle = kWarmUp; cycle < kCycles && !HasFatalFailure(); ++cycle)
        Cycle();

    EXPECT_EQ(LowestFreeTlsIndex(), tlsIndex);
    EXPECT_EQ(CountHandles(), handles);
    // The simulated card keeps a record of the commands that it was sent, some hundred bytes for each cycle. The
    // C++ runtime's reserve for exceptions or OpenSSL's state, left at each unload, would show as tens of kilobytes.
    const double perCycle = BytesPerRound(heapBytes, HeapBytesInUse(), kCycles - kWarmUp);
    std::printf("Heap bytes kept per cycle: %.0f\n", perCycle);
    EXPECT_LT(perCycle, 2048);
}

// The software keeps, for each algorithm it has served, the algorithm and a context that has begun it. Left at the
// unload, with the provider they hold, they would grow the host by some kilobytes at each load.
TEST_F(LibraryCycleTest, LoadsThatDigestEncryptAndSignInSoftwareLeaveNothingBehind)
{
    const ScopedVariable cards("VKSIM_CARDS", "store");
    // FIPS 180-4, RFC 4231 test case 2, NIST SP 800-38A F.2.5.
    const Bytes digestOfAbc = Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const Bytes mac = Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const Bytes aesCipher = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    const auto useSoftware = [&] {
        const size_t threads = CountThreads();
        LoadAndInitialize();
        const CK_SLOT_ID slot = TheOneToken();
        CK_SESSION_HANDLE session = 0;
        ASSERT_RV(CKR_OK, functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
        const auto makeKey = [&](CK_KEY_TYPE type, Bytes value, CK_ATTRIBUTE_TYPE usage) {
            CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
            CK_BBOOL no = CK_FALSE;
            CK_BBOOL yes = CK_TRUE;
            CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                         {CKA_KEY_TYPE, &type, sizeof type},
                                         {CKA_TOKEN, &no, sizeof no},
                                         {CKA_VALUE, value.data(), CK_ULONG(value.size())},
                                         {usage, &yes, sizeof yes}};
            CK_OBJECT_HANDLE key = 0;
            EXPECT_RV(CKR_OK, functions->C_CreateObject(session, attributes, std::size(attributes), &key));
            return key;
        };
        Bytes out(32);
        CK_ULONG length = CK_ULONG(out.size());
        CK_BYTE abc[] = {'a', 'b', 'c'};
        CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
        EXPECT_RV(CKR_OK, functions->C_DigestInit(session, &sha256));
        EXPECT_RV(CKR_OK, functions->C_Digest(session, abc, sizeof abc, out.data(), &length));
        EXPECT_EQ(out, digestOfAbc);

        const CK_OBJECT_HANDLE hmacKey = makeKey(CKK_GENERIC_SECRET, Bytes{'J', 'e', 'f', 'e'}, CKA_SIGN);
        Bytes question = {'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ', 'w', 'a', 'n',
                          't', ' ', 'f', 'o', 'r', ' ', 'n', 'o', 't', 'h', 'i', 'n', 'g', '?'};
        CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0};
        length = CK_ULONG(out.size());
        EXPECT_RV(CKR_OK, functions->C_SignInit(session, &hmac, hmacKey));
        EXPECT_RV(CKR_OK, functions->C_Sign(session, question.data(), CK_ULONG(question.size()), out.data(), &length));
        EXPECT_EQ(out, mac);

        const CK_OBJECT_HANDLE aesKey =
            makeKey(CKK_AES, Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), CKA_ENCRYPT);
        Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
        Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a");
        CK_MECHANISM aes{CKM_AES_CBC, iv.data(), CK_ULONG(iv.size())};
        Bytes encrypted(16);
        length = CK_ULONG(encrypted.size());
        EXPECT_RV(CKR_OK, functions->C_EncryptInit(session, &aes, aesKey));
        EXPECT_RV(CKR_OK,
                  functions->C_Encrypt(session, plain.data(), CK_ULONG(plain.size()), encrypted.data(), &length));
        EXPECT_EQ(encrypted, aesCipher);

        ASSERT_RV(CKR_OK, functions->C_Finalize(nullptr));
        Unload();
        ASSERT_TRUE(HasLeftTheProcess(threads));
    };

    constexpr int kWarmUp = 10;
    constexpr int kCycles = 200;
    for (int cycle = 0; cycle < kWarmUp && !HasFatalFailure(); ++cycle)
        useSoftware();
    const size_t heapBytes = HeapBytesInUse();
    for (int cycle = kWarmUp; cycle < kCycles && !HasFatalFailure(); ++cycle)
        useSoftware();
    // The simulated card's record of commands is some hundred bytes; the software's algorithms would add 1.7 KiB.
    const double perCycle = BytesPerRound(heapBytes, HeapBytesInUse(), kCycles - kWarmUp);
    std::printf("Heap bytes kept per cycle: %.0f\n", perCycle);
    EXPECT_LT(perCycle, 1024);
}

// OpenSSL, linked into the DLL, keeps some state for each thread that it serves. Its clean-up at the unload frees its
// record of the threads that are still alive, but not that state: a host whose pool of threads outlives the loads would
// grow by close to a kilobyte for each thread at each load.
TEST_F(LibraryCycleTest, LoadsServingThreadsThatOutliveThemLeaveNothingBehind)
{
    constexpr int kThreads = 8;
    ThreadPool pool(kThreads); // made before the first load, and alive across every one
    int cycles = 0;
    // Each thread digests in each load, either in the pool or on a thread that ends before the unload.
    const auto cycle = [&](bool inPool) {
        // A card keeps a record of the commands that it was sent, which would grow with each load: each load gets a
        // new one. The simulated service keeps some bytes for each change of its cards.
        const ScopedVariable cards("VKSIM_CARDS", ++cycles % 2 ? "store" : "store,blank");
        const size_t threads = CountThreads();
        LoadAndInitialize();
        const CK_SLOT_ID slot = TheOneToken();
        const auto digest = [&] { DigestInSoftware(functions, slot); };
        if (inPool) {
            pool.RunOnEach(digest);
        } else {
            std::vector<std::thread> ending;
            for (int index = 0; index < kThreads; ++index)
                ending.emplace_back(digest);
            for (std::thread& thread : ending)
                thread.join();
        }
        ASSERT_RV(CKR_OK, functions->C_Finalize(nullptr));
        Unload();
        ASSERT_TRUE(HasLeftTheProcess(threads));
    };
    const auto bytesPerCycle = [&](bool inPool) {
        constexpr int kWarmUp = 10;
        constexpr int kCycles = 100;
        for (int index = 0; index < kWarmUp && !HasFatalFailure(); ++index)
            cycle(inPool);
        const size_t before = HeapBytesInUse();
        for (int index = 0; index < kCycles && !HasFatalFailure(); ++index)
            cycle(inPool);
        return BytesPerRound(before, HeapBytesInUse(), kCycles);
    };

    const double ending = bytesPerCycle(false);
    const double living = bytesPerCycle(true);
    std::printf("Heap bytes kept per cycle: %.0f with threads that end in each load, %.0f with a pool\n", ending,
                living);
    // What OpenSSL keeps for one thread would add some 800 bytes for each thread.
    EXPECT_LT(living, ending + 16);
    EXPECT_LT(ending, 64);
}

// OpenSSL, linked into the DLL, keeps some state for each thread that it serves, and cannot see the thread end.
TEST_F(LibraryTest, ThreadsThatComeAndGoLeaveNoState)
{
    const ScopedVariable cards("VKSIM_CARDS", "store");
    LoadAndInitialize();
    const CK_SLOT_ID slot = TheOneToken();

    const auto digestOnANewThread = [&] { std::thread([&] { DigestInSoftware(functions, slot); }).join(); };

    constexpr int kThreads = 200;
    digestOnANewThread();
    const size_t before = HeapBytesInUse();
    for (int thread = 1; thread < kThreads; ++thread)
        digestOnANewThread();
    EXPECT_LT(BytesPerRound(before, HeapBytesInUse(), kThreads - 1), 64);
    EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
}

// The C++ runtime's static objects, thread-local variables and exceptions stand on the DLL's own threading runtime,
// which must keep the threads apart, and give back its TLS index when the library goes.
TEST(RuntimeThreads, KeepEachThreadsOwnAndLeaveNothingAtTheUnload)
{
    const DWORD tlsIndex = LowestFreeTlsIndex();
    {
        const SharedLibrary probe(VK_RUNTIME_PROBE_FILE, SharedLibrary::Search::Usual);
        ASSERT_TRUE(probe.IsLoaded());
        EXPECT_EQ(probe.Find<int(int)>("RunProbe")(8), 0);
    }
    EXPECT_EQ(LowestFreeTlsIndex(), tlsIndex);
}

// The C++ runtime runs the function of a once-call again, on the next call, when it throws.
TEST(RuntimeThreads, AOnceCallWhoseFunctionThrowsLeavesItToTheNextCall)
{
    const SharedLibrary probe(VK_RUNTIME_PROBE_FILE, SharedLibrary::Search::Usual);
    ASSERT_TRUE(probe.IsLoaded());
    EXPECT_EQ(probe.Find<int()>("RunOnceAfterFailure")(), 0);
}

// Failures travel inside the module as exceptions, whose state the C++ runtime keeps for each thread through the DLL's
// own threading runtime.
TEST_F(LibraryTest, ThreadsThatFailAndSucceedAtOnceEachGetTheirOwnResult)
{
    const ScopedVariable cards("VKSIM_CARDS", "store");
    LoadAndInitialize();
    const CK_SLOT_ID slot = TheOneToken();

    // SHA-1 of "abc", from the standard's examples.
    const Bytes expected = Hex("A9993E364706816ABA3E25717850C26C9CD0D89D");
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                CK_SESSION_HANDLE session = 0;
                wrong +=
                    functions->C_OpenSession(99, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_SLOT_ID_INVALID;
                wrong += functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK;
                CK_MECHANISM mechanism{CKM_SHA_1, nullptr, 0};
                CK_BYTE data[] = {'a', 'b', 'c'};
                Bytes digest(20);
                CK_ULONG length = digest.size();
                wrong += functions->C_DigestInit(session, nullptr) != CKR_ARGUMENTS_BAD;
                wrong += functions->C_DigestInit(session, &mechanism) != CKR_OK;
                wrong += functions->C_Digest(session, data, sizeof(data), digest.data(), &length) != CKR_OK;
                wrong += digest != expected;
                wrong += functions->C_CloseSession(session) != CKR_OK;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_RV(CKR_OK, functions->C_Finalize(nullptr));
}

} // namespace
} // namespace vk::test
