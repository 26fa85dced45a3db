/*
 * Plays the card's side of the tests and keeps their bookkeeping. A driver calls Enter for each
 * counted operation, which counts it, runs the observer set for that name and then throws the
 * failure set for it, if there is one. Tests may set these and change the objects from other
 * threads, so one mutex guards the maps and the last id. Process takes no lock, as it answers from
 * the command and the token's address alone.
 */
#include "Support/TestToken.h"

#include "sim/Kinds.h"

#include <utility>

namespace vk::test {

sim::Answer TestToken::Process(const sim::Command& command)
{
    // Only the instruction byte, the second of the header, is compared: 01 for kIdentify, 02 for
    // kWork.
    if (command.ins == kIdentify[1])
        return sim::LittleEndian(reinterpret_cast<uintptr_t>(this), sizeof(uintptr_t));
    return command.ins == kWork[1] ? sim::sw::kOk : sim::sw::kUnknownInstruction;
}

size_t TestToken::Count(const std::string& call) const
{
    const std::lock_guard lock(m_Mutex);
    return m_Counts.contains(call) ? m_Counts.at(call) : 0;
}

void TestToken::FailNext(const std::string& call, CK_RV rv)
{
    const std::lock_guard lock(m_Mutex);
    m_Failures[call] = rv;
}

void TestToken::Before(const std::string& call, std::function<void()> observer)
{
    const std::lock_guard lock(m_Mutex);
    m_Observers[call] = std::move(observer);
}

void TestToken::Enter(const std::string& call)
{
    std::unique_lock lock(m_Mutex);
    ++m_Counts[call];
    // For a name not seen before, operator[] adds an empty observer here and CKR_OK below, so
    // Enter then only counts.
    const std::function<void()> observer = m_Observers[call];
    // Put back to CKR_OK as it is read, so that one FailNext fails one call.
    const CK_RV failure = std::exchange(m_Failures[call], CKR_OK);
    // The observer may call Count or ChangeObject, which would deadlock on this mutex if it were
    // still held.
    lock.unlock();

    if (observer)
        observer();
    if (failure != CKR_OK)
        throw Error(failure);
}

TestToken::FileId TestToken::AddObject(const AttributeList& attributes)
{
    const std::lock_guard lock(m_Mutex);
    AttributeList& object = m_Objects[++m_LastId] = attributes;
    // Set after the copy, so it overrides a CKA_TOKEN that the caller gave.
    object.SetAttributeBool(CKA_TOKEN, true);
    return m_LastId;
}

void TestToken::ChangeObject(FileId id, const AttributeList& changes)
{
    const std::lock_guard lock(m_Mutex);
    Require(m_Objects.contains(id), CKR_OBJECT_HANDLE_INVALID);
    m_Objects[id].Merge(changes);
}

void TestToken::RemoveObject(FileId id)
{
    const std::lock_guard lock(m_Mutex);
    Require(m_Objects.erase(id), CKR_OBJECT_HANDLE_INVALID);
}

std::map<TestToken::FileId, AttributeList> TestToken::Objects() const
{
    const std::lock_guard lock(m_Mutex);
    return m_Objects;
}

std::shared_ptr<sim::Card> MakeTestCard(sim::Protocol protocol)
{
    auto card = sim::MakeBlankCard(protocol);
    card->Add<TestToken>();
    return card;
}

} // namespace vk::test
