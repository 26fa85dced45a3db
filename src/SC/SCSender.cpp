#include "SC/SCSender.h"

#include "Tools/Error.h"

namespace vk {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kShortDataOffset = 5;
constexpr size_t kMaxShortData = 0xFF;
constexpr size_t kMaxExtendedData = 0xFFFF;

} // namespace

StatusWord SCSenderProxy::RawTransmit(ByteView command, Bytes& response, bool raw)
{
    Assert(m_RawFunction, "m_RawFunction");
    return m_RawFunction(command, response, raw);
}

SCSender::SCSender(std::string readerName) : m_ReaderName(std::move(readerName)) {}

void SCSender::BeginTransaction()
{
    auto lock = Lock();
    DoBeginTransaction();
    lock.release();
}

void SCSender::EndTransaction()
{
    const std::lock_guard lock(m_Mutex, std::adopt_lock);
    DoEndTransaction();
}

StatusWord SCSender::Transmit(ByteView command, Bytes& response, bool raw)
{
    const auto lock = Lock();
    return m_pProxy ? m_pProxy->Transmit(command, response, raw) : DoTransmit(command, response, raw);
}

void SCSender::SetProxy(std::shared_ptr<SCSenderProxy> proxy)
{
    const auto lock = Lock();
    m_pProxy = std::move(proxy);
    if (m_pProxy)
        m_pProxy->m_RawFunction = std::bind_front(&SCSender::DoTransmit, this);
}

void SCSender::SetNewConnectionHandler(std::function<void()> handler)
{
    const auto lock = Lock();
    m_OnNewConnection = std::move(handler);
}

void SCSender::NotifyNewConnection() const
{
    if (m_OnNewConnection)
        m_OnNewConnection();
}

void SCSender::NormalizeApdu(Bytes& command, bool raw)
{
    if (raw)
        return;
    if (command.size() < kShortDataOffset) {
        // The applets expect every command to have a body.
        Append(command, "01 01"_hex);
    } else if (const ByteView data = ByteView(command).subspan(kShortDataOffset); data.size() > kMaxShortData) {
        Require(data.size() <= kMaxExtendedData, CKR_DATA_LEN_RANGE);
        command = Concat({ByteView(command).first(kHeaderSize), "00"_hex, BigEndian16(data.size()), data});
    }
}

ScopedTransaction::ScopedTransaction(std::shared_ptr<SCSender> sender) : m_pSender(std::move(sender))
{
    m_pSender->BeginTransaction();
}

ScopedTransaction::~ScopedTransaction()
{
    InDestructor([&] { m_pSender->EndTransaction(); });
}

} // namespace vk
