#include "Applets/AppletApdu.h"

#include "Tools/Error.h"

#include <algorithm>

namespace vk {

namespace {

constexpr size_t kStatusWordSize = 2;

} // namespace

Bytes LengthAndValue(ByteView value)
{
    return Concat({Byte(value.size()), value});
}

Bytes Command(ByteView header, std::initializer_list<ByteView> data)
{
    return Concat({header, LengthAndValue(Concat(data))});
}

AppletApdu::AppletApdu(std::shared_ptr<SCSender> sender, StatusWord expected, bool raw)
    : m_pSender(std::move(sender)), m_Expected(expected), m_Raw(raw)
{
}

void AppletApdu::CheckStatusWord(StatusWord status)
{
    Require(status == m_Expected, CKR_DEVICE_ERROR);
}

Bytes AppletApdu::MakeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2)
{
    return {cla, ins, p1, p2};
}

Bytes AppletApdu::MakeApduWithP3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t p3)
{
    return {cla, ins, p1, p2, p3};
}

void AppletApdu::AppendByte(Bytes& command, uint8_t byte)
{
    command.push_back(byte);
}

void AppletApdu::AppendWord(Bytes& command, uint16_t word)
{
    Append(command, BigEndian16(word));
}

void AppletApdu::AppendBytes(Bytes& command, ByteView bytes)
{
    Append(command, bytes);
}

void AppletApdu::SetByte(Bytes& command, size_t index, uint8_t byte)
{
    Require(index < command.size(), CKR_GENERAL_ERROR);
    command[index] = byte;
}

void AppletApdu::Send(ByteView command)
{
    CheckStatusWord(SendNoCheck(command));
}

Bytes AppletApdu::SendReceive(ByteView command)
{
    Answer answer = Exchange(command);
    CheckStatusWord(answer.status);
    return std::move(answer.data);
}

StatusWord AppletApdu::SendNoCheck(ByteView command)
{
    return Exchange(command).status;
}

AppletApdu::Answer AppletApdu::Exchange(ByteView command)
{
    Answer answer;
    answer.status = m_pSender->Transmit(command, answer.data, m_Raw);
    answer.data.resize(answer.data.size() - std::min(answer.data.size(), kStatusWordSize));
    return answer;
}

} // namespace vk
