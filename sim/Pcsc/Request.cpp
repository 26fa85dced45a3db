#include "sim/Pcsc/Request.h"

#include <algorithm>

namespace sim::pcsc {

Request::Request(service::Call call) : m_Call(call)
{
    ++state.plans[call].calls;
    if (const auto observer = state.plans[call].observer) {
        lock.unlock();
        (*observer)();
        lock.lock();
    }
}

Request::~Request()
{
    if (m_Context) {
        m_Context->busy = false;
        state.wake.notify_all();
    }
}

void Request::FailIfPlanned()
{
    Plan& plan = state.plans[m_Call];
    if (plan.times == 0)
        return;
    if (plan.skip != 0) {
        --plan.skip;
        return;
    }
    --plan.times;
    throw Failure{plan.code};
}

std::shared_ptr<Context> Request::FindContext(SCARDCONTEXT handle) const
{
    const auto found = state.contexts.find(handle);
    Demand(found != state.contexts.end(), kBadHandle);
    return found->second;
}

std::shared_ptr<Context> Request::EnterContext(SCARDCONTEXT handle)
{
    Enter(FindContext(handle));
    return m_Context;
}

std::shared_ptr<Connection> Request::EnterConnection(SCARDHANDLE handle)
{
    const auto found = state.connections.find(handle);
    Demand(found != state.connections.end(), kBadHandle);
    std::shared_ptr<Connection> connection = found->second;
    Enter(connection->context);
    Demand(state.connections.contains(handle), kBadHandle);
    return connection;
}

void Request::Enter(std::shared_ptr<Context> context)
{
    if (kOneCallPerContext) {
        state.wake.wait(lock, [&] { return !context->busy; });
        context->busy = true;
    }
    m_Context = std::move(context);
}

void Request::DemandService() const
{
    Demand(!m_Context->released, kBadHandle);
    if (m_Context->dead)
        throw Failure{std::exchange(m_Context->deathReported, true) ? kStillStopped : kJustStopped};
}

void Request::AwaitTurn(const Bay& bay, SCARDHANDLE handle)
{
    for (DemandService(); bay.exchanging || (bay.owner != 0 && bay.owner != handle); DemandService()) {
        const size_t contends = bay.owner != 0 && bay.owner != handle ? 1 : 0;
        if (contends != 0 && state.contenders == 0)
            state.wake.notify_all();
        state.contenders += contends;
        state.wake.wait(lock);
        state.contenders -= contends;
    }
}

void Request::DemandCard(const Connection& connection) const
{
    DemandService();
    Demand(connection.bay->plugged, SCARD_E_READER_UNAVAILABLE);
    Demand(connection.bay->events == connection.events, SCARD_W_REMOVED_CARD);
    Demand(connection.bay->resets == connection.resets, SCARD_W_RESET_CARD);
}

void CopyOut(ByteView bytes, void* buffer, DWORD* size)
{
    Demand(size != nullptr, SCARD_E_INVALID_PARAMETER);
    const DWORD room = std::exchange(*size, static_cast<DWORD>(bytes.size()));
    if (!buffer)
        return;
    Demand(room != SCARD_AUTOALLOCATE, SCARD_E_UNSUPPORTED_FEATURE);
    Demand(room >= bytes.size(), SCARD_E_INSUFFICIENT_BUFFER);
    std::ranges::copy(bytes, static_cast<uint8_t*>(buffer));
}

} // namespace sim::pcsc
