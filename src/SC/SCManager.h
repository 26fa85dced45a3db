// The smart-card service as a whole: which readers exist, what they hold, and when that changes.
#pragma once

#include "SC/SCSender.h"
#include "Tools/Error.h"

#include <map>
#include <memory>
#include <string>

namespace vk {

// Each reader's PC/SC state word, without the "changed" bit.
using ReaderStates = std::map<std::string, uint32_t>;

enum class ReaderChange
{
    CardState,  // the states have been brought up to date
    ReaderList, // the states are as they were: list the readers again
    Cancelled,
    TooManyErrors,
    ServiceStopped,
};

// The failure of a call that found the service not running.
class ServiceUnavailable : public Error
{
public:
    ServiceUnavailable() noexcept : Error(CKR_GENERAL_ERROR) {}
};

class SCManager
{
public:
    virtual ~SCManager() = default;

    virtual ReaderStates ListReaders() = 0;
    // Only one thread waits.
    virtual ReaderChange WaitForChange(ReaderStates& readers) = 0;
    // Returns when the service runs again, or on Cancel.
    virtual void WaitServiceStart() = 0;

    // Ends the wait that runs, and every later one.
    virtual void Cancel() = 0;

    virtual bool IsCardPresent(uint32_t state) const = 0;
    // Whether a card came or went between two state words of one reader, even if both show a card.
    virtual bool HasCardMoved(uint32_t before, uint32_t after) const = 0;
};

std::shared_ptr<SCManager> CreateManager();

// A new connection to the card in the reader.
std::shared_ptr<SCSender> CreateSender(const std::shared_ptr<SCManager>& manager, const std::string& readerName);

} // namespace vk
