// One call of an SCard* function: it holds the service's lock, and ends early by throwing its result code.
#pragma once

#include "sim/Pcsc/State.h"

namespace sim::pcsc {

struct Failure
{
    LONG code;
};

inline void Demand(bool condition, LONG code)
{
    if (!condition)
        throw Failure{code};
}

class Request
{
public:
    explicit Request(service::Call call);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void FailIfPlanned();

    std::shared_ptr<Context> FindContext(SCARDCONTEXT handle) const;
    // These two wait for the context where it serves one call at a time, and keep it until the request ends.
    std::shared_ptr<Context> EnterContext(SCARDCONTEXT handle);
    std::shared_ptr<Connection> EnterConnection(SCARDHANDLE handle);
    void DemandService() const;

    // Waits until no other connection has a transaction or an exchange on the reader.
    void AwaitTurn(const Bay& bay, SCARDHANDLE handle);
    // The connection must still lead to the card that it was made to, with no reset since.
    void DemandCard(const Connection& connection) const;

    State& state = State::Get();
    Lock lock{state.mutex};

private:
    void Enter(std::shared_ptr<Context> context);

    service::Call m_Call;
    std::shared_ptr<Context> m_Context;
};

template <typename Body>
LONG Serve(service::Call call, Body body)
{
    try {
        Request request(call);
        request.FailIfPlanned();
        body(request);
        return SCARD_S_SUCCESS;
    } catch (const Failure& failure) {
        return failure.code;
    }
}

// The size is always reported; a null buffer asks for nothing else.
void CopyOut(ByteView bytes, void* buffer, DWORD* size);

} // namespace sim::pcsc
