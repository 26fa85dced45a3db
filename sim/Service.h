// Steers the PC/SC service behind the SCard* functions that are linked into the tests. The service behaves like
// WinSCard in the Windows build and like pcsc-lite in the Linux build. All of this may be called from any thread.
// Naming a reader that is not plugged in throws std::out_of_range.
#pragma once

#include "sim/Reader.h"

#include <limits>

namespace sim::service {

enum class Call
{
    EstablishContext,
    ReleaseContext,
    IsValidContext,
    ListReaders,
    GetStatusChange,
    Cancel,
    Connect,
    Reconnect,
    Disconnect,
    BeginTransaction,
    EndTransaction,
    Status,
    Transmit,
    Control,
    GetAttrib
};

constexpr size_t kAlways = std::numeric_limits<size_t>::max();

// Back to a running service without readers, contexts, planned failures, observers or counts.
void Reset();

void Plug(const std::string& name, std::shared_ptr<Reader> reader = std::make_shared<Reader>());
void Unplug(const std::string& name);
// Plugs in a plain reader if there is none of that name. A card that is in the reader is pulled in the same step.
void Insert(const std::string& reader, std::shared_ptr<Card> card);
void InsertMuteCard(const std::string& reader);
std::shared_ptr<Card> Pull(const std::string& reader);
// As another process would: every connection to the card reports SCARD_W_RESET_CARD until it reconnects.
void ResetCard(const std::string& reader);
// No caller sees the states between the changes, which must not call SCard* functions or wait.
void Atomically(const std::function<void()>& changes);

// Stopping ends all contexts and connections for good and takes the power from the cards.
void Stop();
void Start();

// After `skip` more calls, the function returns `code` for `times` calls, without doing anything. A wait in progress
// counts as a new call. Replaces the function's earlier plan; 0 times only removes that.
void Fail(Call call, long code, size_t times = 1, size_t skip = 0);
// Runs on the caller's thread at the start of each such call, with nothing locked; an empty one ends that.
void Before(Call call, std::function<void()> observer);

size_t CallCount(Call call);
size_t OpenContexts();
size_t OpenConnections();
size_t OpenTransactions();

// Returns once a caller sleeps in SCardGetStatusChange with every change so far behind it: the watcher has done its
// work. False if that has not happened after half a minute.
bool WaitUntilWatched();
// Likewise, once a caller is held up by another connection's transaction.
bool WaitUntilContended();

} // namespace sim::service
