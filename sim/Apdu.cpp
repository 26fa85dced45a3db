#include "sim/Apdu.h"

namespace sim {
namespace {

size_t TakeLength(Cursor& body, bool extended)
{
    return extended ? body.U16() : body.U8();
}

bool ParseBody(ByteView bytes, Command& command)
{
    Cursor body(bytes);
    command.extended = bytes.size() >= 3 && bytes.front() == 0;
    if (command.extended)
        body.U8();
    const size_t width = command.extended ? 2 : 1;
    if (body.Left() > width) {
        const size_t lc = TakeLength(body, command.extended);
        if (body.Left() != lc && body.Left() != lc + width)
            return false;
        command.data = body.Take(lc);
    }
    if (!body.AtEnd()) {
        const size_t le = TakeLength(body, command.extended);
        command.le = le != 0 ? le : size_t{1} << (8 * width);
    }
    return true;
}

} // namespace

Command Command::Parse(ByteView bytes)
{
    Command command;
    command.raw = Copy(bytes);
    Cursor header(bytes);
    command.cla = header.U8();
    command.ins = header.U8();
    command.p1 = header.U8();
    command.p2 = header.U8();
    command.wellFormed = ParseBody(bytes.subspan(4), command);
    if (!command.wellFormed)
        command.data = Copy(bytes.subspan(5));
    return command;
}

Answer Answer::Parse(ByteView bytes)
{
    Require(bytes.size() >= 2, sw::kWrongLength);
    return {Copy(bytes.first(bytes.size() - 2)), Cursor(bytes.last(2)).U16()};
}

} // namespace sim
