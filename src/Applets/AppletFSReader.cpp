#include "Applets/AppletFSReader.h"

namespace vk {

AppletFSReader::AppletFSReader(AppletApdu& apdu) : AppletFSReader(apdu, [&] { apdu.Select(); }) {}

AppletFSReader::AppletFSReader(AppletApdu& apdu, const std::function<void()>& select) : m_Transaction(apdu)
{
    select();
}

} // namespace vk
